// Bar layer: resampling and ordering a year of KRX one-minute bars, and a disk-cache hit of
// one session. Goals: resample < 50 ms, sort_and_dedupe < 10 ms, cache hit < 2 ms.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>

#include "calendar/bourse_hours.h"
#include "bars/cache.h"
#include "bars/ordering.h"
#include "bars/resample.h"
#include "bars/sessions.h"
#include "bars/indicator_feed.h"
// the bar builders of the tests
#include "../tests/bars/test_util.h"

namespace {

using namespace priceloom;
using namespace priceloom::bars;

// every continuous-trading minute and the closing-price row of one KRX day
void add_day(std::vector<NormalizedBar>& bars, Day day) {
  auto session = testing::krx_day(day);
  bars.insert(bars.end(), session.begin(), session.end());
}

const BarDataset& year_of_minutes() {
  static const BarDataset dataset = [] {
    std::vector<NormalizedBar> bars;
    Day day{date::year{2025}, date::month{1}, date::day{1}};
    while (day.year() == date::year{2025}) {
      if (session_window("KR", day)) add_day(bars, day);
      day = Day{date::sys_days{day} + date::days{1}};
    }
    return testing::minute_dataset(std::move(bars));
  }();
  return dataset;
}

void BM_ResampleYear(benchmark::State& state, const char* interval) {
  const auto& input = year_of_minutes();
  calendar::Moment now = calendar::at_local(calendar::KST(), Day{date::year{2026}, date::month{1}, date::day{2}}, {9, 0});
  for (auto _ : state) benchmark::DoNotOptimize(resample_intraday(input, interval, now));
  state.counters["bars"] = static_cast<double>(input.bars.size());
}
BENCHMARK_CAPTURE(BM_ResampleYear, to_5m, "5m")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ResampleYear, to_60m, "60m")->Unit(benchmark::kMillisecond);

void BM_SortAndDedupeYear(benchmark::State& state) {
  // newest first, as sources page
  std::vector<NormalizedBar> reversed(year_of_minutes().bars.rbegin(), year_of_minutes().bars.rend());
  for (auto _ : state) {
    state.PauseTiming();
    auto copy = reversed;
    state.ResumeTiming();
    auto result = sort_and_dedupe(std::move(copy));
    benchmark::DoNotOptimize(result);
    state.PauseTiming();  // freeing the result is not the sort's cost
    result = {};
    state.ResumeTiming();
  }
}
BENCHMARK(BM_SortAndDedupeYear)->Unit(benchmark::kMillisecond);

void BM_ProviderCacheHit(benchmark::State& state) {
  char tmpl[] = "/tmp/bar_bench_XXXXXX";
  if (!mkdtemp(tmpl)) {
    state.SkipWithError("no temporary folder");
    return;
  }
  std::filesystem::path home = tmpl;
  {
    std::vector<NormalizedBar> session;
    add_day(session, Day{date::year{2025}, date::month{1}, date::day{2}});
    ProviderCache cache(home);
    Json key = {{"provider", "kis"}, {"profile", "real"}, {"market", "KR"}, {"symbol", "005930"},
                {"session", "regular"}, {"source_interval", "1m"}, {"trading_date", "2025-01-02"},
                {"adjustment", "unadjusted"}};
    cache.put(key, Json{{"bars", bars_to_ohlcv(session)}}, true);
    for (auto _ : state) benchmark::DoNotOptimize(cache.get(key, true));
  }
  std::filesystem::remove_all(home);
}
BENCHMARK(BM_ProviderCacheHit)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
