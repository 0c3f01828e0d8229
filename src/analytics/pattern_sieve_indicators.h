#pragma once
// Chart condition screener: indicator arithmetic over a series of closes, oldest first.
//
// These are the screener's own definitions and deliberately not the textbook ones: the EMA is
// seeded with the first value (not an SMA of the first span), the MACD keeps its warm-up
// values, the RSI averages start from the first change (not the mean of the first `period`
// changes) and smooth with 1/period over the whole series, and crosses are strict on both
// bars. The chart pages' indicator calculator (surface/indicators) differs on purpose: Wilder's
// RSI, and a volume ratio against the bars before the latest where the screener's average
// includes the latest bar. Only the plain SMA coincides, and that one is kept local to avoid a
// dependency for a three-line mean.
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "analytics/pattern_sieve_vocabulary.h"

namespace priceloom::analytics {

struct MacdSeries {
  std::vector<double> macd;    // EMA(fast) - EMA(slow)
  std::vector<double> signal;  // EMA(signal) of the MACD line
  std::vector<double> hist;    // MACD - signal
};

// The three lists, each as long as `close`; nullopt below MACD_SLOW + MACD_SIGNAL closes.
std::optional<MacdSeries> macd_series(std::span<const double> close);
// RSI at the latest close; nullopt below period + 1 closes.
std::optional<double> rsi_at(std::span<const double> close, int period = DEFAULT_RSI_PERIOD);

namespace detail {

// A cross found `bars_ago` bars before the latest (0 = on the latest bar).
struct Cross {
  std::string_view kind;  // CROSS_GOLDEN or CROSS_DEAD
  int bars_ago = 0;
  bool operator==(const Cross&) const = default;
};

// Mean of the last n values; nullopt when there are fewer.
std::optional<double> sma(std::span<const double> values, int n);
// Mean of the n values ending at the exclusive position `end`.
std::optional<double> sma_at(std::span<const double> values, int n, long end);
// Most recent strict cross of SMA(short) against SMA(long) within the latest `within` bars.
std::optional<Cross> find_cross(std::span<const double> close, int short_period, int long_period, int within);
// Recursive EMA seeded with the first value, k = 2 / (span + 1).
std::vector<double> ema_series(std::span<const double> values, int span);
// Most recent sign change of the histogram within the latest `within` bars: from <= 0 to > 0
// is golden, from >= 0 to < 0 dead.
std::optional<Cross> macd_cross(std::span<const double> hist, int within);
// TREND_UP / TREND_DOWN when the SMA(period) rose / fell strictly on each of the last `count`
// bars.
std::optional<std::string_view> ma_trend(std::span<const double> close, int period, int count);
// ORDER_ASCENDING when each average (shortest period first) lies strictly above the next,
// ORDER_DESCENDING when strictly below, ORDER_MIXED otherwise.
std::string_view order_of(std::span<const double> mas);

}  // namespace detail

}  // namespace priceloom::analytics
