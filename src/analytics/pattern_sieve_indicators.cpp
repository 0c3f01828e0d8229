/*
 * Turns a series of closes, oldest first, into moving-average, cross, MACD and RSI readings.
 * sma_at is the base of the average helpers: find_cross and ma_trend slide its exclusive end back
 * one bar at a time. macd_series builds its fast, slow and signal lines with ema_series, and
 * macd_cross scans a histogram such as the one it returns. Nothing is kept between calls, and the
 * functions that return an optional answer nullopt when the series is too short.
 */
#include "analytics/pattern_sieve_indicators.h"

namespace priceloom::analytics {

namespace detail {

std::optional<double> sma(std::span<const double> values, int n) {
  return sma_at(values, n, static_cast<long>(values.size()));
}

std::optional<double> sma_at(std::span<const double> values, int n, long end) {
  // end is signed and checked here because callers pass length - ago, which can fall below n or
  // below zero. Once n >= 1 and end >= n hold, end - n is a valid first index.
  if (n < 1 || end < n || end > static_cast<long>(values.size())) return std::nullopt;
  double sum = 0.0;
  for (long i = end - n; i < end; ++i) sum += values[static_cast<std::size_t>(i)];
  return sum / n;
}

std::optional<Cross> find_cross(std::span<const double> close, int short_period, int long_period, int within) {
  const long length = static_cast<long>(close.size());
  for (int ago = 0; ago < within; ++ago) {
    const long end = length - ago;
    const auto short_now = sma_at(close, short_period, end);
    const auto long_now = sma_at(close, long_period, end);
    const auto short_before = sma_at(close, short_period, end - 1);
    const auto long_before = sma_at(close, long_period, end - 1);
    // Stepping back only shortens the prefix, so once an average is missing, older bars would miss
    // it too and the search can stop.
    if (!short_now || !long_now || !short_before || !long_before) return std::nullopt;
    // Averages that go below, equal, above over three bars match neither step, so a touch hides
    // the cross.
    if (*short_before < *long_before && *short_now > *long_now) return Cross{CROSS_GOLDEN, ago};
    if (*short_before > *long_before && *short_now < *long_now) return Cross{CROSS_DEAD, ago};
  }
  return std::nullopt;
}

std::vector<double> ema_series(std::span<const double> values, int span) {
  std::vector<double> out;
  if (values.empty()) return out;
  out.reserve(values.size());
  // With span 3, k is 0.5, so the values 10 and 16 give 10 and then 13.
  const double k = 2.0 / (span + 1);
  double previous = values[0];
  out.push_back(previous);
  for (std::size_t i = 1; i < values.size(); ++i) {
    previous = (values[i] - previous) * k + previous;
    out.push_back(previous);
  }
  return out;
}

std::optional<Cross> macd_cross(std::span<const double> hist, int within) {
  const long length = static_cast<long>(hist.size());
  for (int ago = 0; ago < within; ++ago) {
    const long i = length - 1 - ago;
    if (i < 1) return std::nullopt;
    const double prev = hist[static_cast<std::size_t>(i - 1)];
    const double cur = hist[static_cast<std::size_t>(i)];
    // A zero on the older bar counts as either side, so -1, 0, 2 turns golden on the last bar, and
    // so does 1, 0, 2.
    if (prev <= 0 && cur > 0) return Cross{CROSS_GOLDEN, ago};
    if (prev >= 0 && cur < 0) return Cross{CROSS_DEAD, ago};
  }
  return std::nullopt;
}

std::optional<std::string_view> ma_trend(std::span<const double> close, int period, int count) {
  if (count < 0) return std::nullopt;
  // count steps need count + 1 averages: count 2 compares three of them, and one equal pair clears
  // both flags.
  std::vector<double> averages(static_cast<std::size_t>(count) + 1);
  const long length = static_cast<long>(close.size());
  for (int ago = 0; ago <= count; ++ago) {
    const auto average = sma_at(close, period, length - ago);
    if (!average) return std::nullopt;
    averages[static_cast<std::size_t>(count - ago)] = *average;  // oldest first
  }
  bool rising = true, falling = true;
  for (std::size_t i = 0; i + 1 < averages.size(); ++i) {
    rising = rising && averages[i] < averages[i + 1];
    falling = falling && averages[i] > averages[i + 1];
  }
  if (rising) return TREND_UP;
  if (falling) return TREND_DOWN;
  return std::nullopt;
}

std::string_view order_of(std::span<const double> mas) {
  bool descending_values = true, ascending_values = true;
  for (std::size_t i = 0; i + 1 < mas.size(); ++i) {
    descending_values = descending_values && mas[i] > mas[i + 1];
    ascending_values = ascending_values && mas[i] < mas[i + 1];
  }
  if (descending_values) return ORDER_ASCENDING;  // shorter averages above longer ones
  if (ascending_values) return ORDER_DESCENDING;
  return ORDER_MIXED;
}

}  // namespace detail

std::optional<MacdSeries> macd_series(std::span<const double> close) {
  if (close.size() < static_cast<std::size_t>(MACD_SLOW + MACD_SIGNAL)) return std::nullopt;
  const auto fast = detail::ema_series(close, MACD_FAST);
  const auto slow = detail::ema_series(close, MACD_SLOW);
  MacdSeries out;
  out.macd.resize(close.size());
  // Both averages are seeded with close[0], so the line, its signal and the histogram start at 0.
  for (std::size_t i = 0; i < close.size(); ++i) out.macd[i] = fast[i] - slow[i];
  out.signal = detail::ema_series(out.macd, MACD_SIGNAL);
  out.hist.resize(close.size());
  for (std::size_t i = 0; i < close.size(); ++i) out.hist[i] = out.macd[i] - out.signal[i];
  return out;
}

std::optional<double> rsi_at(std::span<const double> close, int period) {
  if (period < 1 || close.size() < static_cast<std::size_t>(period) + 1) return std::nullopt;
  const double alpha = 1.0 / period;
  double avg_gain = 0.0, avg_loss = 0.0;
  for (std::size_t i = 1; i < close.size(); ++i) {
    const double diff = close[i] - close[i - 1];
    const double gain = diff >= 0 ? diff : 0.0;
    const double loss = -diff >= 0 ? -diff : 0.0;
    if (i == 1) {
      // seeded with the first change itself
      avg_gain = gain;
      avg_loss = loss;
    } else {
      avg_gain = avg_gain + alpha * (gain - avg_gain);
      avg_loss = avg_loss + alpha * (loss - avg_loss);
    }
  }
  // Without losses the ratio below would divide by zero, so gains alone read 100 and a flat series
  // 50. Otherwise, with period 2 and closes 10, 12, 11, the average gain goes from 2 to 1 and the
  // average loss from 0 to 0.5, so rs is 2 and the RSI about 66.7.
  if (avg_loss == 0) return avg_gain > 0 ? 100.0 : 50.0;
  const double rs = avg_gain / avg_loss;
  return 100.0 - 100.0 / (1.0 + rs);
}

}  // namespace priceloom::analytics
