// Storing into the result cache while it holds many entries, as a 3,000-stock screen does: a
// store must cost about the same whether 300 or 3,000 entries are kept (goal: a few microseconds
// a store, flat in the number of entries).
#include <benchmark/benchmark.h>

#include <string>

#include "platform/cache.h"

namespace {

namespace cache = priceloom::cache;
using priceloom::Json;

Json small_value(int seed) { return Json{{"code", std::to_string(seed)}, {"close", 70000 + seed}}; }

void BM_StoreBesideManyEntries(benchmark::State& state) {
  const int kept = static_cast<int>(state.range(0));
  cache::clear();
  cache::set_capacity(static_cast<std::size_t>(kept) + 1);
  cache::set_byte_capacity(std::size_t{1} << 30);
  for (int i = 0; i < kept; ++i)
    cache::cached<Json>("get_ohlcv", Json{{"code", i}}, {300, 3600}, cache::Market::Krx, [i] { return small_value(i); });
  int next = kept;
  for (auto _ : state) {
    // a new key each time: the least recently used entry leaves, the new one comes in
    const int seed = next++;
    benchmark::DoNotOptimize(cache::cached<Json>("get_ohlcv", Json{{"code", seed}}, {300, 3600}, cache::Market::Krx,
                                                 [seed] { return small_value(seed); }));
  }
  cache::clear();
}
BENCHMARK(BM_StoreBesideManyEntries)->Arg(300)->Arg(3000)->Arg(30000)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
