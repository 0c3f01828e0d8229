#pragma once
// Where a US stock's dividend yield stands within its own history: trailing-twelve-month
// dividends over each day's close, the band of the last N years, the yearly dividend history,
// the run of yearly increases and the one-year price change. Pure functions, no clock.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/clock.h"
#include "platform/json.h"

namespace priceloom::analytics {

// (ex-dividend day, amount per share)
using DividendEvent = std::pair<Day, double>;
// (day, close); the close is null where it is missing
using ClosePair = std::pair<Day, std::optional<double>>;
// (day, yield in percent)
using YieldPoint = std::pair<Day, double>;
// (year label such as "2023", total of that calendar year), oldest first
using YearlyTotals = std::vector<std::pair<std::string, double>>;

struct YieldBand {
  Day start{};
  Day end{};
  std::int64_t days = 0;   // yield points in the window (trading days)
  double span_years = 0;   // start..end in years, one decimal
  int requested_years = 0;
  double current = 0;
  double min = 0;
  Day min_date{};
  double median = 0;
  double max = 0;
  Day max_date{};
  double top_pct = 0;      // share of the window's points at or above `current`, in percent
  bool operator==(const YieldBand&) const = default;
};

// A day from the sources' date texts ("20261008", "2026-10-07T00:00:00-04:00", "2026.10.08"):
// the digits of the first ten characters must be exactly eight and a valid date.
std::optional<Day> parse_day(const Json& text);

// Dividends of the 365 days ending on each day (that day included); null for a day whose year
// reaches back before `history_start`, where earlier dividends may be missing.
std::vector<std::optional<double>> ttm_from_events(const std::vector<Day>& days, const std::vector<DividendEvent>& events,
                                                   Day history_start);

// Trailing dividends over the close, in percent; days without a dividend figure or a positive
// close are skipped.
std::vector<YieldPoint> yield_series(const std::vector<ClosePair>& closes, const std::vector<std::optional<double>>& dps);

// The band of the last `years` years of the series (oldest first); null for an empty series
// or a number of years that leaves no window.
std::optional<YieldBand> band(const std::vector<YieldPoint>& series, int years);

// Totals per complete calendar year before `before_year`, the first (possibly partial) year
// dropped, rounded to four decimals.
YearlyTotals calendar_year_totals(const std::vector<DividendEvent>& events, int before_year);

// Number of dividends per calendar year before `before_year` (the first year kept), as an
// object from year label to count, years in the order first met.
Json calendar_year_counts(const std::vector<DividendEvent>& events, int before_year);

// (consecutive yearly increases ending with the latest year, comparisons the history holds)
std::pair<int, int> increase_streak(const YearlyTotals& history);

// Percent change of the last close against the last close on or before one year earlier.
std::optional<double> price_change_1y(const std::vector<ClosePair>& closes);

// "상위 5%" (one decimal below 1%: "상위 0.4%").
std::string position_text(const YieldBand& b);

}  // namespace priceloom::analytics
