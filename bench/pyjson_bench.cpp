// Python-compatible JSON text of a large daily-bar list.
#include <benchmark/benchmark.h>

#include "platform/pyjson.h"

namespace {

// Times turning a 10,000-row JSON array into text. The rows are built once before the timed loop,
// each pass serialises them into a fresh string, and the length of that string gives the
// throughput figure.
priceloom::Json bar_list(int rows) {
  priceloom::Json bars = priceloom::Json::array();
  for (int i = 0; i < rows; ++i) {
    // Depends on the row index alone, so the input is the same in every run: from 50000.0 up to
    // 62450.0 at i = 996, then back to 50000.0 at i = 997.
    const double base = 50000.0 + (i % 997) * 12.5;
    bars.push_back(priceloom::Json{{"date", "2024-01-" + std::to_string(1 + i % 28)},
                                   {"open", base},
                                   {"high", base * 1.013},
                                   {"low", base * 0.987},
                                   {"close", base + 25.0},
                                   {"volume", 1000000 + i * 37},
                                   {"change_pct", 0.0125 * (i % 7 - 3)}});
  }
  return bars;
}

void BM_PyjsonDumpsBars(benchmark::State& state) {
  const priceloom::Json bars = bar_list(10000);
  std::size_t bytes = 0;
  for (auto _ : state) {
    const std::string text = priceloom::pyjson::dumps(bars);
    bytes = text.size();
    benchmark::DoNotOptimize(text.data());
  }
  // The same rows give the same length in each pass, so the last length stands for all of them.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_PyjsonDumpsBars)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
