/*
 * Turns dividend events and daily closes into trailing yields and places the latest yield within
 * its own past. ttm_from_events gives one dividend sum per requested day, yield_series joins those
 * sums to the closes by index, band condenses the points into a YieldBand, and position_text
 * prints its top_pct. On a second path, calendar_year_totals groups the same events by year in the
 * form increase_streak reads. No state is shared, but order matters: band, increase_streak and
 * price_change_1y take the last element as the latest, so their input must run oldest first.
 */
#include "analytics/yield_range.h"

#include <algorithm>
#include <cmath>
#include <map>

#include "platform/pytext.h"

namespace priceloom::analytics {
namespace {

Day shift(Day d, std::int64_t days) { return Day{date::sys_days(d) + date::days(days)}; }

std::int64_t days_between(Day from, Day to) { return (date::sys_days(to) - date::sys_days(from)).count(); }

int year_of(Day d) { return static_cast<int>(d.year()); }

}  // namespace

// Separators are dropped after the cut to ten characters, so "2026-10-07T00:00" yields 20261007.
// "2026-1-5" leaves six digits and "202610081530" leaves ten, and both return null.
std::optional<Day> parse_day(const Json& text) {
  const std::string whole = pytext::truthy(text) ? pytext::py_str(text) : std::string();
  std::string digits;
  for (char c : pytext::slice(whole, 0, 10)) {
    if (c >= '0' && c <= '9') digits.push_back(c);
  }
  if (digits.size() != 8) return std::nullopt;
  const int y = std::stoi(digits.substr(0, 4));
  const unsigned m = static_cast<unsigned>(std::stoi(digits.substr(4, 2)));
  const unsigned d = static_cast<unsigned>(std::stoi(digits.substr(6, 2)));
  const Day day{date::year(y), date::month(m), date::day(d)};
  // year 0 is no calendar year of the sources
  if (!day.ok() || y < 1) return std::nullopt;
  return day;
}

std::vector<std::optional<double>> ttm_from_events(const std::vector<Day>& days, const std::vector<DividendEvent>& events,
                                                   Day history_start) {
  std::vector<DividendEvent> sorted = events;
  // The binary search below needs ascending days. Pairs order by day and then amount, so the sums
  // also do not depend on the order of the input.
  std::sort(sorted.begin(), sorted.end());
  std::vector<std::optional<double>> out;
  out.reserve(days.size());
  for (const Day d : days) {
    const Day start = shift(d, -365);
    // A start equal to history_start is accepted because counting begins the day after start. For
    // 2024-03-01 the start is 2023-03-02, as the leap day lies in between, and a dividend on that
    // start day is left out.
    if (start < history_start) {
      out.push_back(std::nullopt);
      continue;
    }
    // events with start < ex-date <= d, summed in sorted order
    auto first = std::upper_bound(sorted.begin(), sorted.end(), start,
                                  [](Day value, const DividendEvent& e) { return value < e.first; });
    // A covered day without dividends gets 0, not null, and yield_series then keeps it as a 0%
    // point.
    double sum = 0;
    for (auto it = first; it != sorted.end() && it->first <= d; ++it) sum += it->second;
    out.push_back(sum);
  }
  return out;
}

// Element i of dps must belong to the day of closes[i]; nothing checks this, and the longer list's
// tail is ignored.
std::vector<YieldPoint> yield_series(const std::vector<ClosePair>& closes, const std::vector<std::optional<double>>& dps) {
  std::vector<YieldPoint> out;
  const std::size_t n = std::min(closes.size(), dps.size());
  for (std::size_t i = 0; i < n; ++i) {
    const auto& [day, close] = closes[i];
    // Written as !(close > 0) so that a NaN close is skipped along with zero and negative ones.
    if (!dps[i] || !close || !(*close > 0)) continue;
    out.emplace_back(day, *dps[i] / *close * 100);
  }
  return out;
}

std::optional<YieldBand> band(const std::vector<YieldPoint>& series, int years) {
  if (series.empty() || years <= 0) return std::nullopt;
  const std::int64_t span = pytext::py_round_int(365.25 * years);
  if (span <= 0) return std::nullopt;
  const Day last_day = series.back().first;
  // Counted back from the last point rather than from today. Three years give 1095.75, rounded to
  // 1096 days, and a point exactly that far back falls outside because the test below is strict.
  const Day cutoff = shift(last_day, -span);

  std::vector<YieldPoint> window;
  for (const auto& point : series) {
    if (point.first > cutoff) window.push_back(point);
  }
  if (window.empty()) return std::nullopt;

  YieldBand b;
  b.start = window.front().first;
  b.end = window.back().first;
  b.current = window.back().second;
  b.days = static_cast<std::int64_t>(window.size());
  // Measures what the window really covers: a series two years long asked for five years reports
  // about 2.0 here beside requested_years 5.
  b.span_years = pytext::py_round(static_cast<double>(days_between(b.start, b.end)) / 365.25, 1);
  b.requested_years = years;

  // Strict comparisons keep the earliest day when several points share the lowest or highest
  // yield.
  std::size_t lo = 0, hi = 0;
  for (std::size_t i = 1; i < window.size(); ++i) {
    if (window[i].second < window[lo].second) lo = i;
    if (window[i].second > window[hi].second) hi = i;
  }
  b.min = window[lo].second;
  b.min_date = window[lo].first;
  b.max = window[hi].second;
  b.max_date = window[hi].first;

  std::vector<double> yields;
  yields.reserve(window.size());
  for (const auto& point : window) yields.push_back(point.second);
  std::sort(yields.begin(), yields.end());
  const std::size_t mid = yields.size() / 2;
  b.median = yields.size() % 2 == 1 ? yields[mid] : (yields[mid - 1] + yields[mid]) / 2;

  // The current point counts itself, so the share cannot reach 0: the single highest of 20 points
  // gives 1 / 20 = 5%, the single lowest gives 100%.
  const auto at_or_above =
      std::count_if(window.begin(), window.end(), [&](const YieldPoint& p) { return p.second >= b.current; });
  b.top_pct = static_cast<double>(at_or_above) / static_cast<double>(window.size()) * 100;
  return b;
}

YearlyTotals calendar_year_totals(const std::vector<DividendEvent>& events, int before_year) {
  std::map<int, double> totals;
  for (const auto& [day, amount] : events) {
    if (year_of(day) < before_year) totals[year_of(day)] += amount;
  }
  YearlyTotals out;
  // Returning here also keeps std::next below from stepping past the end of an empty map. With one
  // year the loop adds nothing; 2021 to 2023 leaves 2022 and 2023.
  if (totals.empty()) return out;
  // the first year may be covered only in part by the fetched history
  for (auto it = std::next(totals.begin()); it != totals.end(); ++it) {
    out.emplace_back(std::to_string(it->first), pytext::py_round(it->second, 4));
  }
  return out;
}

Json calendar_year_counts(const std::vector<DividendEvent>& events, int before_year) {
  Json counts = Json::object();
  for (const auto& [day, amount] : events) {
    (void)amount;
    if (year_of(day) >= before_year) continue;
    // Same label text as in calendar_year_totals, so a count can be looked up by the label of a
    // total.
    const std::string label = std::to_string(year_of(day));
    counts[label] = counts.contains(label) ? counts[label].get<std::int64_t>() + 1 : 1;
  }
  return counts;
}

std::pair<int, int> increase_streak(const YearlyTotals& history) {
  int streak = 0;
  // Walks back from the newest pair and stops at the first year that did not rise: 1.0, 1.2, 1.1,
  // 1.3, 1.5 gives a streak of 2 out of 4 comparisons. An earlier value of 0 or NaN also ends the
  // run.
  for (std::size_t i = history.size(); i >= 2; --i) {
    const double earlier = history[i - 2].second;
    const double later = history[i - 1].second;
    if (earlier == 0 || std::isnan(earlier)) break;
    if (later > earlier) {
      ++streak;
    } else {
      break;
    }
  }
  const int comparisons = std::max(static_cast<int>(history.size()) - 1, 0);
  return {streak, comparisons};
}

std::optional<double> price_change_1y(const std::vector<ClosePair>& closes) {
  if (closes.empty()) return std::nullopt;
  const auto& [last_day, last] = closes.back();
  if (!last) return std::nullopt;
  const Day target = shift(last_day, -365);
  const ClosePair* base = nullptr;
  for (const auto& pair : closes) {
    // The last match wins, which is the nearest day at or before the target when the closes
    // ascend. If its close is null, the result is null; no older close is tried.
    if (pair.first <= target) base = &pair;
  }
  if (!base || !base->second || *base->second == 0) return std::nullopt;
  return (*last / *base->second - 1) * 100;
}

std::string position_text(const YieldBand& b) {
  const double pct = b.top_pct;
  return "상위 " + pytext::format_fixed(pct, pct >= 1 ? 0 : 1) + "%";
}

}  // namespace priceloom::analytics
