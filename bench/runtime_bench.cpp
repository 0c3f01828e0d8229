// Provider runtime snapshots: with the state file unchanged and settled (goal: under 5 µs),
// and right after a 4 KB state with three providers changed (goal: under 300 µs).
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include "broker_state_fixture.h"
#include "market_data/runtime.h"
#include "platform/clock.h"
#include "platform/keychain.h"

namespace {

namespace fs = std::filesystem;
using priceloom::Json;
namespace connections = priceloom::connections;
namespace market_data = priceloom::market_data;

// Times taking a provider snapshot, once with the state file left alone and once just after it was
// rewritten. The fixture saves a state into a fresh temporary directory and removes it at the end;
// each benchmark builds a runtime over that directory with an in-memory keychain, a fake transport
// and the fixture's fixed clock. Both take one snapshot before the loop, so the first load is not
// timed, and both check inside the run that the intended case was measured.
struct RtBenchHome {
  RtBenchHome() {
    std::string tmpl = (fs::temp_directory_path() / "priceloom-bench-XXXXXX").string();
    path = ::mkdtemp(tmpl.data());
    connections::save_state_v2(state, path);
  }
  ~RtBenchHome() { fs::remove_all(path); }
  Json state = priceloom::bench::four_kb_broker_state("auto");
  fs::path path;
  // ahead of the wall clock, so the file counts as settled
  std::shared_ptr<priceloom::FixedClock> clock = std::make_shared<priceloom::FixedClock>(
      date::floor<priceloom::Micros>(std::chrono::system_clock::now()) + std::chrono::hours(1));
};

void BM_SnapshotUnchanged(benchmark::State& bench) {
  RtBenchHome home;
  market_data::ProviderRuntime rt(market_data::RuntimeOptions{home.path, std::make_shared<priceloom::MemoryKeychain>(),
                                                              std::make_shared<priceloom::http::FakeTransport>(), nullptr, home.clock});
  rt.snapshot();
  // Taken after the first snapshot has loaded the file; a higher count after the loop means some
  // pass read it again, and the time is then not that of the unchanged case.
  const auto reads = rt.watcher().reads();
  for (auto _ : bench) benchmark::DoNotOptimize(rt.snapshot());
  if (rt.watcher().reads() != reads) bench.SkipWithError("the unchanged file was read again");
}
BENCHMARK(BM_SnapshotUnchanged);

void BM_SnapshotAfterChange(benchmark::State& bench) {
  RtBenchHome home;
  market_data::ProviderRuntime rt(market_data::RuntimeOptions{home.path, std::make_shared<priceloom::MemoryKeychain>(),
                                                              std::make_shared<priceloom::http::FakeTransport>(), nullptr, home.clock});
  rt.snapshot();
  Json state = home.state;
  std::int64_t routing = 100;
  for (auto _ : bench) {
    bench.PauseTiming();
    // A new number in each pass, 101, 102 and so on, so no save repeats the content before it.
    state["routing_generation"] = ++routing;
    connections::save_state_v2(state, home.path);
    bench.ResumeTiming();
    const market_data::ProviderSnapshot snap = rt.snapshot();
    benchmark::DoNotOptimize(snap);
    // Guards against a stale snapshot, which would look fast while missing the new state.
    if (snap.view()->state()["routing_generation"] != routing) bench.SkipWithError("the change was not seen");
  }
  // Reports the real size on disk after the last save, to read the timing against.
  bench.counters["file_bytes"] = static_cast<double>(fs::file_size(home.path / "broker_state.json"));
}
BENCHMARK(BM_SnapshotAfterChange)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
