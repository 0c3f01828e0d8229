// Connection state: reading a 4 KB version-2 file and the capability records of three
// providers, as the server does when the file changed (goal: under 150 µs).
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "broker_state_fixture.h"
#include "connections/state_file.h"

namespace {

namespace fs = std::filesystem;
using priceloom::Json;
namespace connections = priceloom::connections;

fs::path make_home() {
  std::string tmpl = (fs::temp_directory_path() / "priceloom-bench-XXXXXX").string();
  fs::path home = ::mkdtemp(tmpl.data());
  const Json state = priceloom::bench::four_kb_broker_state("legacy");
  connections::save_state_v2(state, home);
  return home;
}

void BM_LoadStateAndCapabilities(benchmark::State& bench) {
  const fs::path home = make_home();
  for (auto _ : bench) {
    const Json state = connections::load_state_v2(home);
    for (const char* provider : {"kis", "kiwoom", "toss"}) {
      benchmark::DoNotOptimize(connections::provider_capabilities_v2(state, provider));
    }
  }
  bench.counters["file_bytes"] = static_cast<double>(fs::file_size(home / "broker_state.json"));
  fs::remove_all(home);
}
BENCHMARK(BM_LoadStateAndCapabilities)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
