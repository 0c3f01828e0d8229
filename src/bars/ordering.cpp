/*
 * Puts bars in time order with one bar per start instant, the first received winning, and words
 * the warning for instants that arrived with conflicting values. sort_and_dedupe counts the
 * dropped duplicates in its own warning and, when given a list, adds the start of each conflicting
 * instant to it. differing_minutes_warning turns such a list into text.
 */
#include "bars/ordering.h"

#include <algorithm>

#include <fmt/format.h>

namespace priceloom::bars {

namespace {

// Only prices and volume count: bars that differ in another field, such as `complete`, are no
// conflict.
bool same_figures(const NormalizedBar& a, const NormalizedBar& b) {
  return a.open == b.open && a.high == b.high && a.low == b.low && a.close == b.close && a.volume == b.volume;
}

}  // namespace

std::pair<std::vector<NormalizedBar>, std::vector<std::string>> sort_and_dedupe(std::vector<NormalizedBar> bars,
                                                                                  std::vector<Moment>* differing) {
  // Sort (instant, position) pairs rather than the large records (equal instants keep their
  // input order), then put the records in place: no second copy of a year of bars is made.
  const std::size_t n = bars.size();
  std::vector<std::pair<Instant, std::size_t>> order(n);
  for (std::size_t i = 0; i < n; ++i) order[i] = {bars[i].start_at.instant, i};
  // std::sort is not stable; the position as second pair member settles ties, which lets the first
  // received bar win below.
  std::sort(order.begin(), order.end());
  std::vector<bool> placed(n, false);
  // Follows each cycle of the permutation with one bar held aside. For instants 3, 1, 2 the
  // sources are 1, 2, 0: slot 0 takes bar 1, slot 1 takes bar 2, and slot 2 gets the held bar.
  for (std::size_t start = 0; start < n; ++start) {
    if (placed[start] || order[start].second == start) continue;
    NormalizedBar held = std::move(bars[start]);
    std::size_t at = start;
    while (true) {
      placed[at] = true;
      std::size_t from = order[at].second;
      if (from == start) {
        bars[at] = std::move(held);
        break;
      }
      bars[at] = std::move(bars[from]);
      at = from;
    }
  }
  std::size_t kept = 0, dropped = 0;
  for (std::size_t i = 0; i < n; ++i) {
    // Equal instants are adjacent after the sort, so comparing with the last kept bar finds every
    // duplicate.
    if (kept > 0 && bars[kept - 1].start_at.instant == bars[i].start_at.instant) {
      ++dropped;
      const NormalizedBar& first = bars[kept - 1];
      // Checking the last entry lists an instant once, even when several of its copies differ from
      // the kept bar.
      if (differing && !same_figures(first, bars[i]) &&
          (differing->empty() || differing->back().instant != first.start_at.instant))
        differing->push_back(first.start_at);
      continue;
    }
    // Skips moving a bar onto itself while nothing has been dropped yet.
    if (kept != i) bars[kept] = std::move(bars[i]);
    ++kept;
  }
  bars.erase(bars.begin() + static_cast<std::ptrdiff_t>(kept), bars.end());
  std::vector<std::string> warnings;
  if (dropped > 0) warnings.push_back(fmt::format("중복 timestamp 봉 {}개를 제거했어요.", dropped));
  return {std::move(bars), std::move(warnings)};
}

std::string differing_minutes_warning(const std::vector<Moment>& starts) {
  constexpr std::size_t kNamed = 3;
  std::string named;
  for (std::size_t i = 0; i < starts.size() && i < kNamed; ++i) {
    const auto local = starts[i].local();
    const auto midnight = date::floor<date::days>(local);
    const date::hh_mm_ss<std::chrono::minutes> clock(date::floor<std::chrono::minutes>(local - midnight));
    named += fmt::format("{}{} {:02}:{:02}", i ? ", " : "", format_iso_day(starts[i].day()), clock.hours().count(),
                         clock.minutes().count());
  }
  // Five starts name the first three and add a count of 2.
  if (starts.size() > kNamed) named += fmt::format(" 외 {}개", starts.size() - kNamed);
  return fmt::format(
      "{} 봉이 서로 다른 값으로 두 번 왔어요. 어느 쪽이 맞는지 알 수 없어 먼저 받은 값을 돌려주고, 온전한 결과로 보지 않아요.",
      named);
}

}  // namespace priceloom::bars
