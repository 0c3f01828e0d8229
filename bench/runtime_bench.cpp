// Provider runtime snapshots: with the state file unchanged and settled (goal: under 5 µs),
// and right after a 4 KB state with three providers changed (goal: under 300 µs).
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include "market_data/runtime.h"
#include "platform/clock.h"
#include "platform/keychain.h"
#include "platform/pyjson.h"

namespace {

namespace fs = std::filesystem;
using priceloom::Json;
namespace md = priceloom::market_data;

Json rt_bench_state() {
  Json state = md::default_state_v2();
  state["data_source_mode"] = "auto";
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
  return state;
}

struct RtBenchHome {
  RtBenchHome() {
    std::string tmpl = (fs::temp_directory_path() / "priceloom-bench-XXXXXX").string();
    path = ::mkdtemp(tmpl.data());
    md::save_state_v2(state, path);
  }
  ~RtBenchHome() { fs::remove_all(path); }
  Json state = rt_bench_state();
  fs::path path;
  // ahead of the wall clock, so the file counts as settled
  std::shared_ptr<priceloom::FixedClock> clock = std::make_shared<priceloom::FixedClock>(
      date::floor<priceloom::Micros>(std::chrono::system_clock::now()) + std::chrono::hours(1));
};

void BM_SnapshotUnchanged(benchmark::State& bench) {
  RtBenchHome home;
  md::ProviderRuntime rt(md::RuntimeOptions{home.path, std::make_shared<priceloom::MemoryKeychain>(),
                                            std::make_shared<priceloom::http::FakeTransport>(), nullptr, home.clock});
  rt.snapshot();
  const auto reads = rt.watcher().reads();
  for (auto _ : bench) benchmark::DoNotOptimize(rt.snapshot());
  if (rt.watcher().reads() != reads) bench.SkipWithError("the unchanged file was read again");
}
BENCHMARK(BM_SnapshotUnchanged);

void BM_SnapshotAfterChange(benchmark::State& bench) {
  RtBenchHome home;
  md::ProviderRuntime rt(md::RuntimeOptions{home.path, std::make_shared<priceloom::MemoryKeychain>(),
                                            std::make_shared<priceloom::http::FakeTransport>(), nullptr, home.clock});
  rt.snapshot();
  Json state = home.state;
  std::int64_t routing = 100;
  for (auto _ : bench) {
    bench.PauseTiming();
    state["routing_generation"] = ++routing;
    md::save_state_v2(state, home.path);
    bench.ResumeTiming();
    const md::ProviderSnapshot snap = rt.snapshot();
    benchmark::DoNotOptimize(snap);
    if (snap.view()->state()["routing_generation"] != routing) bench.SkipWithError("the change was not seen");
  }
  bench.counters["file_bytes"] = static_cast<double>(fs::file_size(home.path / "broker_state.json"));
}
BENCHMARK(BM_SnapshotAfterChange)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
