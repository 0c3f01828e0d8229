/*
 * Puts bars in time order and keeps one bar for each start instant, with a warning that counts the
 * dropped ones.
 */
#include "market_data/bars.h"

#include <algorithm>

#include <fmt/format.h>

namespace priceloom::market_data {

std::pair<std::vector<NormalizedBar>, std::vector<std::string>> sort_and_dedupe(std::vector<NormalizedBar> bars) {
  // The stable sort lets the earliest input win: 09:01 A, 09:00 B, 09:01 C becomes B, A.
  std::stable_sort(bars.begin(), bars.end(), [](const NormalizedBar& a, const NormalizedBar& b) {
    return a.start_at.instant < b.start_at.instant;
  });
  std::vector<NormalizedBar> kept;
  kept.reserve(bars.size());
  std::size_t dropped = 0;
  for (auto& bar : bars) {
    // Equal instants are neighbours after sorting, so comparing with the last kept bar is enough.
    if (!kept.empty() && kept.back().start_at.instant == bar.start_at.instant) {
      ++dropped;
      continue;
    }
    kept.push_back(std::move(bar));
  }
  std::vector<std::string> warnings;
  if (dropped > 0) warnings.push_back(fmt::format("중복 timestamp 봉 {}개를 제거했어요.", dropped));
  return {std::move(kept), std::move(warnings)};
}

}  // namespace priceloom::market_data
