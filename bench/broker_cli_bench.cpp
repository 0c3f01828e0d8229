// Broker command line: the "status" action handled in process over a memory keychain with three
// connected providers, as the desktop manager asks for it (goal: under 1 ms).
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "console/link_dispatch.h"
#include "platform/keychain.h"

namespace {

namespace fs = std::filesystem;
using priceloom::Json;
namespace console = priceloom::console;
namespace connections = priceloom::connections;

// Saves one real profile for each provider before the loop, so the timed part is the request
// handling alone.
void BM_StatusActionThreeProviders(benchmark::State& state) {
  ::setenv("HARBORLINE_ENABLE_EXPERIMENTAL_BROKERS", "1", 1);
  std::string tmpl = (fs::temp_directory_path() / "priceloom-cli-bench-XXXXXX").string();
  // mkdtemp replaces the X's in the string's own buffer, which is why tmpl is not const.
  const fs::path home = ::mkdtemp(tmpl.data());
  auto keychain = std::make_shared<priceloom::MemoryKeychain>();
  console::BrokerService service(keychain, home);
  const Json verdicts{{"auth", "ok"}, {"kr_intraday", "available"}, {"us_intraday", "available"}};
  // Paired with providers below by index, so both arrays must keep the same order. The field names
  // differ because each entry is read through its own provider's credential schema.
  const Json creds[] = {Json{{"app_key", "k1"}, {"app_secret", "s1"}}, Json{{"app_key", "k2"}, {"secret_key", "s2"}},
                        Json{{"client_id", "c3"}, {"client_secret", "s3"}}};
  const char* providers[] = {"kis", "kiwoom", "toss"};
  for (int i = 0; i < 3; ++i) {
    const auto payload = connections::SecretPayload::from_request(connections::registry().require(providers[i]).credential_schema, &creds[i]);
    service.save_verified(providers[i], "real", payload, verdicts);
  }
  const Json request{{"contract_version", 1}, {"action", "status"}, {"provider", "kis"}};
  for (auto _ : state) {
    Json answer = console::handle_request(request, &service);
    // The request names kis, yet the answer must list all three saved providers. Checking each
    // answer makes a failed or partial status end the run with an error instead of being reported
    // as a fast one.
    if (answer["ok"] != true || answer["status"]["providers"].size() != 3) state.SkipWithError("status failed");
    benchmark::DoNotOptimize(answer);
  }
  fs::remove_all(home);
  ::unsetenv("HARBORLINE_ENABLE_EXPERIMENTAL_BROKERS");
}
BENCHMARK(BM_StatusActionThreeProviders)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
