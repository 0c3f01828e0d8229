#include "bars/ordering.h"

#include <algorithm>

#include <fmt/format.h>

namespace priceloom::bars {

std::pair<std::vector<NormalizedBar>, std::vector<std::string>> sort_and_dedupe(std::vector<NormalizedBar> bars) {
  // Sort (instant, position) pairs rather than the large records (equal instants keep their
  // input order), then put the records in place: no second copy of a year of bars is made.
  const std::size_t n = bars.size();
  std::vector<std::pair<Instant, std::size_t>> order(n);
  for (std::size_t i = 0; i < n; ++i) order[i] = {bars[i].start_at.instant, i};
  std::sort(order.begin(), order.end());
  std::vector<bool> placed(n, false);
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
    if (kept > 0 && bars[kept - 1].start_at.instant == bars[i].start_at.instant) {
      ++dropped;
      continue;
    }
    if (kept != i) bars[kept] = std::move(bars[i]);
    ++kept;
  }
  bars.erase(bars.begin() + static_cast<std::ptrdiff_t>(kept), bars.end());
  std::vector<std::string> warnings;
  if (dropped > 0) warnings.push_back(fmt::format("중복 timestamp 봉 {}개를 제거했어요.", dropped));
  return {std::move(bars), std::move(warnings)};
}

}  // namespace priceloom::bars
