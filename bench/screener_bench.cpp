// Chart screen computing cost: evaluate + matches over a market-sized universe. The screen's
// time should be the sources', not ours (goal: well under 200 ms for 2,000 stocks of 250 bars).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <vector>

#include "analytics/pattern_sieve.h"

namespace {

using priceloom::Json;
namespace sieve = priceloom::analytics;

// A deterministic random walk per stock, bars newest first as the portal lists them.
Json make_stock(unsigned seed, int bars) {
  Json rows = Json::array();
  unsigned state = seed * 2654435761u + 1;
  // The seed picks one of 97 starting prices, from 5000 to 91400.
  double close = 5000 + (seed % 97) * 900;
  std::vector<Json> oldest_first;
  oldest_first.reserve(static_cast<std::size_t>(bars));
  for (int i = 0; i < bars; ++i) {
    state = state * 1664525u + 1013904223u;
    // The remainder is 0 to 200, so a step lies between -2.5% and +2.5%: a remainder of 150 gives
    // 50 / 4000, or +1.25%.
    const double step = (static_cast<int>(state >> 16) % 201 - 100) / 4000.0;
    // The floor of 100 keeps prices positive, since the low is set at most 49 under the close.
    close = std::max(100.0, close * (1 + step));
    const long c = static_cast<long>(close);
    char date[16];
    // Months have 28 days here, so every date exists and a year is 336 bars. Bar 249 gets month 1
    // + 8 and day 1 + 25: 20240926.
    std::snprintf(date, sizeof date, "%04d%02d%02d", 2024 + i / 336, 1 + (i / 28) % 12, 1 + i % 28);
    oldest_first.push_back({{"date", date},
                            {"open", c},
                            {"high", c + static_cast<long>(state % 50)},
                            {"low", c - static_cast<long>((state >> 8) % 50)},
                            {"close", c},
                            {"volume", static_cast<long>(10000 + (state >> 4) % 90000)}});
  }
  // Each close builds on the one before, so the walk runs oldest first and is turned round only
  // here.
  for (auto it = oldest_first.rbegin(); it != oldest_first.rend(); ++it) rows.push_back(*it);
  return rows;
}

void BM_ScreenUniverse(benchmark::State& state) {
  const int stocks = static_cast<int>(state.range(0));
  const int bars = static_cast<int>(state.range(1));
  std::vector<Json> universe;
  universe.reserve(static_cast<std::size_t>(stocks));
  for (int s = 0; s < stocks; ++s) universe.push_back(make_stock(static_cast<unsigned>(s), bars));

  const std::vector<int> ma_periods{5, 20, 60};
  sieve::EvaluateOptions options;
  options.cross_pair = std::make_pair(5, 20);
  options.cross_within = 5;
  options.volume_ma = 20;
  options.trend_ma = 20;
  options.high_low_days = 60;
  options.change_days = 5;
  options.range_days = 60;
  options.macd_within = 5;
  options.rsi_period = 14;
  // Universe, options and conditions are made before the timed loop, so only evaluate and matches
  // are measured.
  const Json conditions = sieve::resolve_conditions("이평수렴", {{"rsi_max", 70}, {"volume_ratio_min", 0.5}});

  for (auto _ : state) {
    int matched = 0;
    for (const auto& rows : universe) {
      auto metrics = sieve::evaluate(rows, ma_periods, options);
      // evaluate can come back empty for a stock, so its result is tested before it is
      // dereferenced.
      if (metrics && sieve::matches(*metrics, conditions)) ++matched;
    }
    // Without a use of the count the compiler could drop the work being timed.
    benchmark::DoNotOptimize(matched);
  }
  state.SetItemsProcessed(state.iterations() * stocks);
}

BENCHMARK(BM_ScreenUniverse)->Args({2000, 250})->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
