// Capability projection: the evidence block of three providers' status entries, as the broker
// command line builds it for each status answer (goal: under 50 µs for the three).
#include <benchmark/benchmark.h>

#include "investor_flow/capabilities.h"
#include "market_data/adapter_index.h"

namespace {

using priceloom::Json;
namespace capabilities = priceloom::investor_flow::capabilities;

void BM_EvidenceProjectionThreeProviders(benchmark::State& state) {
  const Json connected{{"connected", true},          {"kr_intraday", true},         {"us_intraday", false},
                       {"kr_daily", false},          {"us_daily", false},           {"kr_intraday_state", "available"},
                       {"us_intraday_state", "verifying"}};
  const Json not_connected{{"connected", false},       {"kr_intraday", false},        {"us_intraday", false},
                           {"kr_daily", false},        {"us_daily", false},           {"kr_intraday_state", "unknown"},
                           {"us_intraday_state", "unknown"}};
  const auto catalogue = priceloom::market_data::product_catalogue();
  for (auto _ : state) {
    benchmark::DoNotOptimize(capabilities::evidence_projection("kis", connected, catalogue));
    benchmark::DoNotOptimize(capabilities::evidence_projection("kiwoom", connected, catalogue));
    benchmark::DoNotOptimize(capabilities::evidence_projection("toss", not_connected, catalogue));
  }
}
BENCHMARK(BM_EvidenceProjectionThreeProviders)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
