/*
 * Turns one stock's bars into a single metrics record, or nullopt when the stock has to be
 * dropped. Rows are read once, sorted by date text, then unpacked into parallel arrays of closes,
 * highs and lows whose last element is the latest bar. The length test runs before any measure,
 * because the later blocks index back from the end without checking again. Measures needed for
 * each stock drop it when they fail, while the optional ones just stay null.
 */
#include "analytics/pattern_sieve_evaluation.h"

#include <algorithm>
#include <cmath>
#include <deque>
#include <string>

#include "analytics/pattern_sieve_indicators.h"
#include "analytics/pattern_sieve_values.h"
#include "platform/pytext.h"

namespace priceloom::analytics {

namespace {

Json optional_number(const std::optional<double>& value) { return value ? Json(*value) : Json(nullptr); }

// (highest high - lowest low) of bars [begin, end) as percent of the latest close
double range_pct(const std::vector<double>& highs, const std::vector<double>& lows, std::size_t begin,
                 std::size_t end, double last) {
  // The range must hold at least one bar, since max_element on an empty range gives an iterator
  // that may not be dereferenced. evaluate ensures this by requiring a window of at least 1 and
  // twice that many bars.
  const double highest = *std::max_element(highs.begin() + static_cast<long>(begin), highs.begin() + static_cast<long>(end));
  const double lowest = *std::min_element(lows.begin() + static_cast<long>(begin), lows.begin() + static_cast<long>(end));
  return (highest - lowest) / last * 100;
}

}  // namespace

std::optional<Json> evaluate(const Json& rows, const std::vector<int>& ma_periods, const EvaluateOptions& options) {
  if (!rows.is_array() || rows.empty()) return std::nullopt;
  if (ma_periods.empty() || options.vol_window < 1 || options.contraction_window < 1) return std::nullopt;

  // One pass over each row's fields; then a stable sort by the text of `date` (rows with equal
  // dates keep their order and all count).
  struct Bar {
    // The view and the pointers refer into `rows` or `date_texts`, so both must outlive the sorted
    // list.
    std::string_view date;
    const Json* close = nullptr;
    const Json* high = nullptr;
    const Json* low = nullptr;
    const Json* volume = nullptr;
  };
  std::vector<Bar> sorted;
  sorted.reserve(rows.size());
  // A deque leaves existing elements in place when it grows. A vector would move its strings and
  // leave the views held in earlier bars dangling.
  std::deque<std::string> date_texts;  // dates that are not text, written out (stable addresses)
  for (const auto& row : rows) {
    if (!row.is_object()) return std::nullopt;
    Bar bar;
    for (const auto& [name, value] : row.get_ref<const Json::object_t&>()) {
      const std::string_view key = name;
      if (key == "date") {
        if (value.is_string()) {
          bar.date = value.get_ref<const std::string&>();
        } else if (pytext::truthy(value)) {
          // A falsy date leaves the view empty, and an empty text sorts ahead of all dated bars.
          bar.date = date_texts.emplace_back(pytext::py_str(value));
        }
      } else if (key == "close") {
        bar.close = &value;
      } else if (key == "high") {
        bar.high = &value;
      } else if (key == "low") {
        bar.low = &value;
      } else if (key == "volume") {
        bar.volume = &value;
      }
    }
    sorted.push_back(bar);
  }
  // Text order matches time order only when dates share one fixed-width format with the year
  // first: "2024-9-1" would sort after "2024-10-1".
  const auto by_date = [](const Bar& a, const Bar& b) { return a.date < b.date; };
  if (!std::is_sorted(sorted.begin(), sorted.end(), by_date)) std::stable_sort(sorted.begin(), sorted.end(), by_date);

  const std::size_t n = sorted.size();
  std::vector<double> closes(n), highs(n), lows(n);
  for (std::size_t i = 0; i < n; ++i) {
    const Bar& bar = sorted[i];
    // One missing or unreadable price rejects the whole stock. Skipping just that bar would shift
    // every window counted back from the end.
    if (bar.close == nullptr || bar.high == nullptr || bar.low == nullptr) return std::nullopt;
    const auto close = detail::read_number(*bar.close), high = detail::read_number(*bar.high),
               low = detail::read_number(*bar.low);
    if (!close || !high || !low) return std::nullopt;
    closes[i] = *close;
    highs[i] = *high;
    lows[i] = *low;
  }

  // Every period the record needs; periods are positive by contract, a bad one spoils the stock.
  std::vector<int> needed(ma_periods);
  needed.insert(needed.end(), options.extra_ma.begin(), options.extra_ma.end());
  if (options.cross_pair) {
    needed.push_back(options.cross_pair->first);
    needed.push_back(options.cross_pair->second);
  }
  if (options.trend_ma > 0) needed.push_back(options.trend_ma);
  // Checked before the first average is taken, so detail::sma receives only periods of 1 or more.
  if (std::any_of(needed.begin(), needed.end(), [](int period) { return period < 1; })) return std::nullopt;
  const long longest = *std::max_element(needed.begin(), needed.end());

  // The 0 keeps the lookback from going negative. Looking back N bars takes N + 1 of them: with
  // change_days 20 the base is closes[n - 21], so 21 bars are the least that will do.
  long lookback = std::max({options.high_low_days, options.change_days, options.range_days, 0});
  if (options.trend_ma > 0) lookback = std::max<long>(lookback, options.trend_count);

  const long bars = static_cast<long>(n);
  // With vol_window 20 this asks for at least 22 bars, which gives 3 band-width windows to rank
  // against each other. volume_ma, macd_within and rsi_period are not part of this test, so too
  // short a history for them does not drop the stock here.
  if (bars < lookback + 1 || bars < longest + 1 || bars < options.vol_window + 2 ||
      bars < 2L * options.contraction_window) {
    return std::nullopt;
  }
  const double last = closes.back();
  // The latest close is the divisor of the range, spread and distance measures below, so it has to
  // be positive.
  if (last <= 0) return std::nullopt;

  Json ma = Json::object();
  // Holds the means in the order of ma_periods, which is the order detail::order_of receives them
  // in.
  std::vector<double> table_means;
  table_means.reserve(ma_periods.size());
  for (int period : ma_periods) {
    const auto mean = detail::sma(closes, period);
    if (!mean || *mean <= 0) return std::nullopt;
    table_means.push_back(*mean);
    ma[std::to_string(period)] = *mean;
  }
  // Copied before the other periods are added, so `ma` stays limited to the table while `all_ma`
  // also covers what the conditions need.
  Json all_ma = ma;
  std::vector<int> further;
  for (int period : needed) {
    // Keeps each period outside the table once. With table 5, 20, 60 and a cross pair of 20 and
    // 120, only 120 is added.
    if (std::find(ma_periods.begin(), ma_periods.end(), period) == ma_periods.end() &&
        std::find(further.begin(), further.end(), period) == further.end()) {
      further.push_back(period);
    }
  }
  std::sort(further.begin(), further.end());
  for (int period : further) {
    const auto mean = detail::sma(closes, period);
    if (!mean || *mean <= 0) return std::nullopt;
    all_ma[std::to_string(period)] = *mean;
  }

  // Band width of every window: two population standard deviations either side of the mean,
  // as percent of the mean.
  const std::size_t window = static_cast<std::size_t>(options.vol_window);
  std::vector<double> widths;
  widths.reserve(n - window + 1);
  // `end` is exclusive and moves towards the latest bar, so the last width stored belongs to the
  // newest window that was kept.
  for (std::size_t end = window; end <= n; ++end) {
    double sum = 0.0;
    for (std::size_t i = end - window; i < end; ++i) sum += closes[i];
    const double mean = sum / options.vol_window;
    if (mean <= 0) continue;
    double squares = 0.0;
    for (std::size_t i = end - window; i < end; ++i) squares += (closes[i] - mean) * (closes[i] - mean);
    const double sd = std::sqrt(squares / options.vol_window);
    // The band runs from mean - 2 sd to mean + 2 sd, hence 4 sd. A mean of 100 with an sd of 2
    // gives 96 to 104, a width of 8 percent.
    widths.push_back(4 * sd / mean * 100);
  }
  if (widths.empty()) return std::nullopt;
  const double band_width = widths.back();
  // The current width counts itself, so the rank is above 0. Among 100 distinct widths the
  // narrowest scores 1 and the widest 100.
  const auto at_or_below = std::count_if(widths.begin(), widths.end(), [&](double w) { return w <= band_width; });
  const double volatility_pct = static_cast<double>(at_or_below) / static_cast<double>(widths.size()) * 100;

  // With means 100, 104 and 110 and a close of 100, the spread is 10 percent. The distance to
  // their average of about 104.67 is about 4.67 percent.
  const double largest = *std::max_element(table_means.begin(), table_means.end());
  const double smallest = *std::min_element(table_means.begin(), table_means.end());
  const double ma_spread = (largest - smallest) / last * 100;
  double mean_sum = 0.0;
  for (double mean : table_means) mean_sum += mean;
  const double dist_center = std::fabs(last - mean_sum / static_cast<double>(table_means.size())) / last * 100;

  const std::size_t cw = static_cast<std::size_t>(options.contraction_window);
  // The two ranges sit side by side without overlapping. With 100 bars and a window of 20, the
  // recent one covers indexes 80 to 99 and the previous one 60 to 79.
  const double range_recent = range_pct(highs, lows, n - cw, n, last);
  const double range_previous = range_pct(highs, lows, n - 2 * cw, n - cw, last);
  // Below 1 means the range has narrowed: 6 percent after 12 percent gives 0.5. A flat previous
  // range would be a zero divisor, so the ratio stays null.
  const std::optional<double> contraction =
      range_previous > 0 ? std::optional<double>(range_recent / range_previous) : std::nullopt;

  Json cross = nullptr, cross_bars_ago = nullptr;
  if (options.cross_pair) {
    if (auto found = detail::find_cross(closes, options.cross_pair->first, options.cross_pair->second,
                                        std::max(options.cross_within, 1))) {
      cross = std::string(found->kind);
      cross_bars_ago = found->bars_ago;
    }
  }

  std::optional<double> volume_ratio;
  if (options.volume_ma > 0) {
    std::vector<double> volumes;
    volumes.reserve(n);
    for (const auto& bar : sorted) {
      // A missing or falsy volume counts as a bar with nothing traded, unlike an unreadable one,
      // which discards the whole series.
      if (bar.volume == nullptr || !pytext::truthy(*bar.volume)) {
        volumes.push_back(0.0);
        continue;
      }
      const auto volume = detail::read_number(*bar.volume);
      if (!volume) {
        volumes.clear();  // one unreadable volume: no volumes at all
        break;
      }
      volumes.push_back(*volume);
    }
    const std::size_t span = static_cast<std::size_t>(options.volume_ma);
    // Also false after the list was cleared, since the span is at least 1. The mean includes the
    // latest bar: volumes 100, 100, 400 over 3 bars average 200, a ratio of 2.
    if (volumes.size() >= span) {
      double sum = 0.0;
      for (std::size_t i = volumes.size() - span; i < volumes.size(); ++i) sum += volumes[i];
      const double mean = sum / options.volume_ma;
      if (mean > 0) volume_ratio = volumes.back() / mean;
    }
  }

  Json ma_trend = nullptr;
  if (options.trend_ma > 0) {
    if (auto trend = detail::ma_trend(closes, options.trend_ma, std::max(options.trend_count, 1))) {
      ma_trend = std::string(*trend);
    }
  }

  Json macd = nullptr, macd_cross = nullptr, macd_cross_bars_ago = nullptr;
  if (options.macd_within > 0) {
    if (auto series = macd_series(closes)) {
      macd = series->macd.back();
      // The value itself is set even when no cross turns up within the allowed bars.
      if (auto found = detail::macd_cross(series->hist, std::max(options.macd_within, 1))) {
        macd_cross = std::string(found->kind);
        macd_cross_bars_ago = found->bars_ago;
      }
    }
  }

  std::optional<double> rsi;
  if (options.rsi_period > 0) rsi = rsi_at(closes, options.rsi_period);

  Json is_new_high = nullptr, is_new_low = nullptr;
  if (options.high_low_days > 0) {
    // Takes the h closes before the latest one. With 100 bars and h = 20 that is indexes 79 to 98,
    // compared with index 99. If all of them are equal, both flags are true.
    const std::size_t h = static_cast<std::size_t>(options.high_low_days);
    // compared on closes; equal to the extreme still counts
    const auto begin = closes.end() - static_cast<long>(h + 1);
    const auto before_last = closes.end() - 1;
    is_new_high = last >= *std::max_element(begin, before_last);
    is_new_low = last <= *std::min_element(begin, before_last);
  }

  std::optional<double> change_pct;
  if (options.change_days > 0) {
    const double base = closes[n - 1 - static_cast<std::size_t>(options.change_days)];
    if (base > 0) change_pct = (last / base - 1) * 100;
  }

  std::optional<double> range_position;
  if (options.range_days > 0) {
    const std::size_t r = static_cast<std::size_t>(options.range_days);
    // Unlike the new-high test, this uses highs and lows and includes the latest bar. Between 80
    // and 120, a close of 110 stands at 75. A range without height gives null.
    const double highest = *std::max_element(highs.end() - static_cast<long>(r), highs.end());
    const double lowest = *std::min_element(lows.end() - static_cast<long>(r), lows.end());
    if (highest > lowest) range_position = (last - lowest) / (highest - lowest) * 100;
  }

  // Each key is written whether or not its measure was asked for, so a reader finds null instead
  // of a missing entry.
  Json record = Json::object();
  record["close"] = last;
  record["bars"] = static_cast<std::int64_t>(n);
  record["last_date"] = std::string(sorted.back().date);
  record["ma"] = std::move(ma);
  record["all_ma"] = std::move(all_ma);
  record["ma_trend"] = std::move(ma_trend);
  record["macd"] = std::move(macd);
  record["macd_cross"] = std::move(macd_cross);
  record["macd_cross_bars_ago"] = std::move(macd_cross_bars_ago);
  record["rsi"] = optional_number(rsi);
  record["is_new_high"] = std::move(is_new_high);
  record["is_new_low"] = std::move(is_new_low);
  record["change_pct"] = optional_number(change_pct);
  record["range_position"] = optional_number(range_position);
  record["ma_spread"] = ma_spread;
  record["ma_order"] = std::string(detail::order_of(table_means));
  record["volatility_pct"] = volatility_pct;
  record["band_width"] = band_width;
  record["contraction"] = optional_number(contraction);
  record["range_recent"] = range_recent;
  record["range_previous"] = range_previous;
  record["dist_center"] = dist_center;
  record["cross"] = std::move(cross);
  record["cross_bars_ago"] = std::move(cross_bars_ago);
  record["volume_ratio"] = optional_number(volume_ratio);
  return record;
}

}  // namespace priceloom::analytics
