// Investor-flow service: a 30-stock batch of 20 days answered wholly from the evidence cache
// (goal: under 20 ms).
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <stdexcept>

#include <fmt/format.h>

#include "market_data/investor_flow_service.h"
#include "market_data/runtime.h"
#include "platform/decimal.h"
#include "stand_in_brokers.h"

namespace {

namespace fs = std::filesystem;
namespace fd = priceloom::market_data::flow_service;
using namespace priceloom::investor_flow;
using namespace priceloom::market_data;
using priceloom::Day;
using priceloom::Decimal;
using priceloom::Json;

using BenchAdapter = bench_brokers::FlowAdapter;

// Gives every caller the same snapshot and the one shared adapter, whatever provider is asked for,
// and reports no credential issue. Because each port is that same object, `adapter->calls` is a
// single running count the benchmark can compare before and after its loop.
class BenchRuntime : public ProviderRuntimeInterface {
 public:
  BenchRuntime() {
    Json profile{{"credential_ref", "r1"}, {"verified", true}, {"verified_at", "2026-01-01T00:00:00+00:00"},
                 {"capabilities", Json{{"auth", "available"}}}};
    // `primary_provider` names a key of `providers`, and `active_profile` a key of `profiles`, so
    // these names have to change together.
    Json state{{"state_version", 2}, {"routing_generation", 1}, {"primary_provider", "kiwoom"},
               {"data_source_mode", "auto"}, {"pending_operations", Json::array()},
               {"providers", Json{{"kiwoom", Json{{"generation", 1}, {"lifecycle", "connected"},
                                                 {"active_profile", "real"}, {"profiles", Json{{"real", profile}}}}}}}};
    snapshot_ = ProviderSnapshot::of_state(state);
  }
  ProviderSnapshot snapshot() override { return snapshot_; }
  PinnedSet pin(std::string_view, const ProviderSnapshot&) override { return PinnedSet{}; }
  std::shared_ptr<MarketEvidenceProvider> flow_port_for(std::string_view, const ProviderSnapshot&) override {
    return adapter;
  }
  std::optional<std::string> credential_issue(std::string_view) override { return std::nullopt; }

  std::shared_ptr<BenchAdapter> adapter = std::make_shared<BenchAdapter>();

 private:
  ProviderSnapshot snapshot_;
};

void BM_FlowBatchFromCache(benchmark::State& state) {
  // mkdtemp overwrites the six X characters in place, hence a writable string and not a constant.
  // The new directory is empty, so no evidence from an earlier run can be there.
  std::string tmpl = (fs::temp_directory_path() / "priceloom-bench-XXXXXX").string();
  const fs::path home = ::mkdtemp(tmpl.data());
  auto runtime = std::make_shared<BenchRuntime>();
  fd::EvidenceServiceOptions options;
  // A fixed day keeps the batch from depending on the date the benchmark is run.
  options.base_date = Day{date::year{2026}, date::month{12}, date::day{16}};
  options.cache = std::make_shared<const EvidenceCache>(home);
  fd::EvidenceService service(runtime, std::move(options));
  std::vector<std::string> codes;
  // Padding to six digits turns 5930 into 005930; the thirty codes run on to 005959.
  for (int i = 0; i < 30; ++i) codes.push_back(fmt::format("{:06}", 5930 + i));
  service.investor_flow_batch(codes, {});  // fills the cache
  // Read after the filling call, so any later rise comes from the timed loop.
  const int fetched = runtime->adapter->calls;
  for (auto _ : state) {
    auto result = service.investor_flow_batch(codes, {});
    benchmark::DoNotOptimize(result);
  }
  // Compared once after the loop, which keeps the check out of the timing; a single adapter call
  // in any iteration is enough to fail the run.
  if (runtime->adapter->calls != fetched) state.SkipWithError("the batch was not served from the cache");
  // With an error code, remove_all reports a failed clean-up without throwing.
  std::error_code ec;
  fs::remove_all(home, ec);
}
BENCHMARK(BM_FlowBatchFromCache)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
