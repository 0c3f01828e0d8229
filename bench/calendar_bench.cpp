// Market clock costs: the full report with its text, and the light probes the result cache asks
// on every cached call.
#include <benchmark/benchmark.h>

#include <memory>

#include "calendar/bourse_hours.h"
#include "platform/cache.h"
#include "platform/clock.h"

namespace {

using namespace priceloom;
using namespace priceloom::calendar;

// Takes wall-clock time in Seoul, whatever the time zone of the machine.
Moment seoul(int y, unsigned m, unsigned d, int hh, int mm) {
  return at_local(KST(), Day{date::year{y}, date::month{m}, date::day{d}}, TimeOfDay{hh, mm});
}

// Replaces the process-wide clock for the life of one benchmark and resets it on destruction, so
// the next benchmark does not inherit the time or the viewer's zone. Keep it as a named local: a
// temporary would reset the clock at once.
struct FixedProcessClock {
  explicit FixedProcessClock(const char* viewer_zone) {
    set_clock(std::make_shared<FixedClock>(seoul(2026, 10, 30, 10, 0).instant, date::locate_zone(viewer_zone)));
  }
  ~FixedProcessClock() { set_clock(nullptr); }
};

void BM_GetBourseHours(benchmark::State& state) {
  FixedProcessClock clock("Asia/Seoul");
  const Moment now = seoul(2026, 10, 30, 10, 0);
  for (auto _ : state) benchmark::DoNotOptimize(get_bourse_hours(now));
}
BENCHMARK(BM_GetBourseHours)->Unit(benchmark::kMicrosecond);

void BM_GetAndFormatBourseHours(benchmark::State& state) {
  // Argument 0 is a viewer in Seoul and 1 a viewer in New York; the instant is the same for both.
  FixedProcessClock clock(state.range(0) == 0 ? "Asia/Seoul" : "America/New_York");
  const Moment now = seoul(2026, 10, 30, 10, 0);
  for (auto _ : state) benchmark::DoNotOptimize(format_bourse_hours(get_bourse_hours(now)));
}
BENCHMARK(BM_GetAndFormatBourseHours)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

void BM_CacheMarketOpenKrx(benchmark::State& state) {
  FixedProcessClock clock("Asia/Seoul");
  // Installed before the loop, so that market_open has its predicates from the first timed call
  // and their setup is not measured.
  install_cache_market_predicates();
  for (auto _ : state) benchmark::DoNotOptimize(cache::market_open(cache::Market::Krx));
}
BENCHMARK(BM_CacheMarketOpenKrx);

void BM_CacheMarketOpenUs(benchmark::State& state) {
  // 10:00 in Seoul on 30 October is 21:00 on the 29th in New York (daylight time), so this asks
  // about a US market whose regular session is over, while the KRX case above asks during trading
  // hours.
  FixedProcessClock clock("Asia/Seoul");
  install_cache_market_predicates();
  for (auto _ : state) benchmark::DoNotOptimize(cache::market_open(cache::Market::Us));
}
BENCHMARK(BM_CacheMarketOpenUs);

void BM_KrxQuotesLive(benchmark::State& state) {
  // The moment is passed in as an argument, so no process clock is replaced here.
  const Moment now = seoul(2026, 10, 30, 10, 0);
  for (auto _ : state) benchmark::DoNotOptimize(krx_quotes_live(now));
}
BENCHMARK(BM_KrxQuotesLive);

}  // namespace

BENCHMARK_MAIN();
