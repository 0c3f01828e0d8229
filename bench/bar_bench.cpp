// Bar layer: resampling and ordering a year of KRX one-minute bars, and a disk-cache hit of
// one session. Goals: resample < 50 ms, sort_and_dedupe < 10 ms, cache hit < 2 ms.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>

#include "calendar/bourse_hours.h"
#include "market_data/bar_vault.h"
#include "market_data/bars.h"
#include "market_data/resample.h"
#include "market_data/sessions.h"
#include "market_data/study_feed.h"

namespace {

using namespace priceloom;
using namespace priceloom::market_data;

NormalizedBar minute(const calendar::Moment& start, int price) {
  NormalizedBar bar;
  bar.start_at = start;
  bar.end_at = calendar::Moment{start.instant + std::chrono::minutes{1}, start.zone};
  bar.open = Decimal::from_int(price);
  bar.high = Decimal::from_int(price + 20);
  bar.low = Decimal::from_int(price - 10);
  bar.close = Decimal::from_int(price + 10);
  bar.volume = 1000 + price % 97;
  bar.interval = "1m";
  bar.session = "regular";
  bar.complete = true;
  bar.expected_minutes = 1;
  bar.actual_minutes = 1;
  bar.data_integrity = "complete";
  bar.source_gap_status = "none";
  return bar;
}

// every continuous-trading minute and the closing-price row of one KRX day
void add_day(std::vector<NormalizedBar>& bars, Day day) {
  for (int m = 0; m < 380; ++m)
    bars.push_back(minute(calendar::at_local(calendar::KST(), day, {9 + m / 60, m % 60}), 70000 + m * 10));
  bars.push_back(minute(calendar::at_local(calendar::KST(), day, {15, 30}), 73000));
}

const BarDataset& year_of_minutes() {
  static const BarDataset dataset = [] {
    BarDataset d;
    Day day{date::year{2025}, date::month{1}, date::day{1}};
    while (day.year() == date::year{2025}) {
      if (session_window("KR", day)) add_day(d.bars, day);
      day = Day{date::sys_days{day} + date::days{1}};
    }
    d.market = "KR";
    d.symbol = "005930";
    d.provider = "kis";
    d.profile = "real";
    d.venue = "KRX";
    d.timezone = "Asia/Seoul";
    d.session = "regular";
    d.requested_interval = "1m";
    d.source_interval = "1m";
    d.aggregation_method = "provider_native";
    d.adjustment_basis = "unadjusted";
    d.source_endpoint = "domestic_minute";
    d.coverage = Json{{"requested_rows", d.bars.size()}, {"returned_rows", d.bars.size()}};
    return d;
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
