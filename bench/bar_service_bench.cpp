// The bar path: get_bars of a KRX session already cached, aggregated to 5m. Goal: < 2 ms,
// from the memory cache and from the disk cache of a fresh service.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>

#include "market_data/bar_service.h"
#include "connections/state_file.h"
#include "platform/clock.h"
#include "stand_in_brokers.h"

namespace {

using namespace priceloom;
using namespace priceloom::bars;
using namespace priceloom::connections;
using namespace priceloom::investor_flow;
using namespace priceloom::market_data;

using bench_brokers::kDay;
using bench_brokers::SessionProvider;

class BenchRuntime : public ProviderRuntimeInterface {
 public:
  // Connects kis, makes it primary and turns on automatic routing, all on a local state. The
  // snapshot is taken last so that it carries all three settings, and each later snapshot() call
  // returns this same one.
  BenchRuntime() {
    Json state = default_state_v2();
    state = connect_profile_v2(state, "kis", "real",
                               {"r000000000000000000000000", true, nullptr,
                                Json{{"kr_intraday", "available"}, {"us_intraday", "available"}}});
    state = set_primary_v2(state, "kis");
    state["data_source_mode"] = "auto";
    snapshot_ = ProviderSnapshot::of_state(state);
  }
  ProviderSnapshot snapshot() override { return snapshot_; }
  // Wraps the one shared kr_ provider in a new ClientSet on each call and fills no other bar port.
  // The provider name is copied as asked, without being compared with the snapshot.
  PinnedSet pin(std::string_view provider, const ProviderSnapshot&) override {
    auto set = std::make_shared<ClientSet>();
    set->provider_id = std::string(provider);
    set->profile = "real";
    set->bars.kr = kr_;
    return PinnedSet{set, std::nullopt};
  }
  std::shared_ptr<MarketEvidenceProvider> flow_port_for(std::string_view, const ProviderSnapshot&) override {
    return nullptr;
  }
  std::optional<std::string> credential_issue(std::string_view) override { return std::nullopt; }

 private:
  ProviderSnapshot snapshot_;
  std::shared_ptr<BarProvider> kr_ = std::make_shared<SessionProvider>();
};

struct BenchHome {
  std::filesystem::path path;
  BenchHome() {
    char tmpl[] = "/tmp/bar_service_bench_XXXXXX";
    path = ::mkdtemp(tmpl);
  }
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  ~BenchHome() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
};

BarServiceOptions options_for(const std::filesystem::path& home) {
  BarServiceOptions o;
  o.home = home;
  // The clock stands still at 18:00 in Seoul on the session's own day, after the regular close at
  // 15:30, so no iteration sees a different market state.
  o.clock = std::make_shared<FixedClock>(calendar::at_local(calendar::KST(), kDay, {18, 0}).instant);
  return o;
}

const BarQuery kQuery{"005930", "KR", "5m", kDay, std::nullopt, "auto", 120};

void BM_GetBarsMemoryHit(benchmark::State& state) {
  // Declared before the service so that it is destroyed after it: the folder is removed only once
  // the service is gone.
  BenchHome home;
  auto runtime = std::make_shared<BenchRuntime>();
  BarService service(runtime, options_for(home.path));
  service.get_bars(kQuery);  // fetched once, then cached
  for (auto _ : state) benchmark::DoNotOptimize(service.get_bars(kQuery));
}
BENCHMARK(BM_GetBarsMemoryHit)->Unit(benchmark::kMicrosecond);

void BM_GetBarsDiskHit(benchmark::State& state) {
  BenchHome home;
  auto runtime = std::make_shared<BenchRuntime>();
  // This temporary service fetches the session and is destroyed at the end of the statement,
  // leaving the bars on disk under home for the loop.
  BarService(runtime, options_for(home.path)).get_bars(kQuery);
  for (auto _ : state) {
    state.PauseTiming();
    // A new service for each iteration, built with the timer paused, so the timed call cannot be
    // answered from what an earlier service held in memory.
    auto service = std::make_unique<BarService>(runtime, options_for(home.path));
    state.ResumeTiming();
    benchmark::DoNotOptimize(service->get_bars(kQuery));
  }
}
BENCHMARK(BM_GetBarsDiskHit)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
