#pragma once
// One summary row per stock instead of its daily bars, for screens over many KRX stocks: high
// and low with their dates, distance of the last close from both, return over the window,
// average volume, the low before the high and the multiple of the high over it.
#include <exception>
#include <string>
#include <vector>

#include "platform/json.h"

namespace priceloom::hanweb {

// most codes read by one call
inline constexpr std::size_t CHART_STATS_MAX = 200;
inline constexpr int CHART_STATS_DEFAULT_DAYS = 252;

// ChartStatsRow of one code from its daily bars (oldest first, as get_ohlcv gives `days` + 1 of
// them): {code, bars_count, current_price, current_date, start_date, high, high_date, low,
// low_date, drawdown_pct, recovery_pct, period_return_pct, close_change_pct, avg_volume,
// rise_low, rise_low_date, rise_multiple, excluded_bars, adjustment}. nullopt when no valid bar
// is left. Throws for bar rows without one of the six keys.
std::optional<Json> chart_stats_row(const std::string& code, const Json& bars, int days);

// get_multi_chart_stats: rows in the order of the first 200 codes (used as given), one per code
// that yielded statistics. Codes that fail are left out; when nothing was obtained and every
// code failed, the first failure is raised. Throws InvalidValueError for days below 1.
Json get_multi_chart_stats(const std::vector<std::string>& codes, int days = CHART_STATS_DEFAULT_DAYS);

// _raise_if_all_failed: rethrows failures[0] when `ok` is empty, `codes` is not and there are at
// least as many failures as codes.
void raise_if_all_failed(const Json& ok, const std::vector<std::string>& codes,
                         const std::vector<std::exception_ptr>& failures);

}  // namespace priceloom::hanweb
