// Connection state: reading a 4 KB version-2 file and the capability records of three
// providers, as the server does when the file changed (goal: under 150 µs).
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "market_data/link_ledger.h"
#include "platform/pyjson.h"

namespace {

namespace fs = std::filesystem;
using priceloom::Json;
namespace md = priceloom::market_data;

fs::path make_home() {
  std::string tmpl = (fs::temp_directory_path() / "priceloom-bench-XXXXXX").string();
  fs::path home = ::mkdtemp(tmpl.data());
  Json state = md::default_state_v2();
  const Json caps{{"auth", "ok"}, {"kr_intraday", "available"}, {"us_intraday", "unavailable"}};
  for (const char* provider : {"kis", "kiwoom", "toss"}) {
    for (const char* profile : {"real", "demo"}) {
      if (std::string(provider) == "toss" && std::string(profile) == "demo") continue;
      state = md::connect_profile_v2(state, provider, profile,
                                     md::ProfileUpdate{std::string("r0123456789abcdef0123456") + profile[0], true,
                                                       "2026-01-02T03:04:05Z", caps});
    }
  }
  priceloom::pyjson::DumpOptions layout;
  layout.ensure_ascii = false;
  layout.indent = 2;
  while (priceloom::pyjson::dumps(state, layout).size() < 4096 - 260) {
    state["pending_operations"].push_back(Json{{"op", "retire"},
                                               {"provider", "kis"},
                                               {"profile", "real"},
                                               {"credential_ref", "r0123456789abcdef01234567"},
                                               {"retired_ref", "r76543210fedcba9876543210"},
                                               {"created_at", "2026-01-02T03:04:05Z"}});
  }
  md::save_state_v2(state, home);
  return home;
}

void BM_LoadStateAndCapabilities(benchmark::State& bench) {
  const fs::path home = make_home();
  for (auto _ : bench) {
    const Json state = md::load_state_v2(home);
    for (const char* provider : {"kis", "kiwoom", "toss"}) {
      benchmark::DoNotOptimize(md::provider_capabilities_v2(state, provider));
    }
  }
  bench.counters["file_bytes"] = static_cast<double>(fs::file_size(home / "broker_state.json"));
  fs::remove_all(home);
}
BENCHMARK(BM_LoadStateAndCapabilities)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
