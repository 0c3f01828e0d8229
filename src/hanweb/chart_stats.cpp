/*
 * Reduces each stock's daily bars to one summary row, reading many stocks in parallel. Invalid
 * bars are filtered out first, and the window is then the newest `days` of what remains, with one
 * older bar serving as the base of the close change. Workers share just the failure list, guarded
 * by a mutex; once all are done, that list decides whether an empty result is returned or raised
 * as an error.
 */
#include "hanweb/chart_stats.h"

#include <cmath>
#include <mutex>

#include "hanweb/charts.h"
#include "hanweb/fanout.h"
#include "platform/error.h"
#include "platform/parallel.h"
#include "platform/pytext.h"
#include "platform/lazy_library.h"
#include "surface/indicators.h"

namespace priceloom::hanweb {

namespace {

// Numeric copy of a window bar for comparing and dividing; the prices put in the row come from the
// original JSON, so their number type is kept.
struct Prices {
  double open, high, low, close, volume;
};


// index of the first greatest (or least) of `pick` over [0, end)
template <class Pick>
std::size_t extreme_index(const std::vector<Prices>& bars, std::size_t end, bool greatest, Pick pick) {
  std::size_t best = 0;
  for (std::size_t i = 1; i < end; ++i) {
    const double v = pick(bars[i]), b = pick(bars[best]);
    // Strict comparison keeps the earliest bar on a tie: highs 10, 12, 12 give index 1.
    if (greatest ? v > b : v < b) best = i;
  }
  return best;
}

// A base of zero or less gives 0.0 instead of a division. A close of 90 against a high of 120
// gives -25.0.
Json pct(double now, double base) { return base > 0 ? pytext::py_round((now - base) / base * 100, 2) : 0.0; }

}  // namespace

std::optional<Json> chart_stats_row(const std::string& code, const Json& bars, int days) {
  if (!bars.is_array() || bars.empty()) return std::nullopt;
  // the rows stay where they are: the window is a list of pointers into `bars`
  std::vector<const Json*> valid;
  // Runs parallel to `valid`: the same index means the same bar in both.
  std::vector<surface::BarFields> fields;
  valid.reserve(bars.size());
  fields.reserve(bars.size());
  std::size_t excluded = 0;
  for (const auto& row : bars) {
    surface::BarFields f = surface::bar_fields(row);
    if (surface::is_valid_bar(f)) {
      valid.push_back(&row);
      fields.push_back(f);
    } else {
      ++excluded;
    }
  }
  if (valid.empty()) return std::nullopt;
  const std::size_t n_valid = valid.size();
  // days must be at least 1, or the window would be empty and front() and back() below undefined.
  const std::size_t n = std::min<std::size_t>(n_valid, static_cast<std::size_t>(days));
  std::optional<double> base_close;
  // Close of the bar just before the window: with 253 valid bars and days 252, n is 252 and the
  // index 0. One invalid bar among those 253 leaves no base, and close_change_pct becomes null.
  if (n_valid > static_cast<std::size_t>(days)) base_close = fields[n_valid - n - 1].close->get<double>();

  const std::vector<const Json*> window(valid.end() - static_cast<std::ptrdiff_t>(n), valid.end());
  std::vector<Prices> p;
  p.reserve(n);
  for (std::size_t i = n_valid - n; i < n_valid; ++i) {
    const auto& f = fields[i];
    p.push_back({f.open->get<double>(), f.high->get<double>(), f.low->get<double>(), f.close->get<double>(),
                 f.volume->get<double>()});
  }
  const Json& first = *window.front();
  const Json& last = *window.back();
  const double current = p.back().close;

  const std::size_t hi = extreme_index(p, n, true, [](const Prices& b) { return b.high; });
  const std::size_t lo = extreme_index(p, n, false, [](const Prices& b) { return b.low; });
  // Searches up to and including the bar of the high, so this low never comes after it. With lows
  // 5, 3, 4, 2 and the high at index 2, it finds 3 while the window's low is 2.
  const std::size_t rise = extreme_index(p, hi + 1, false, [](const Prices& b) { return b.low; });

  long double volume_sum = 0;
  for (const auto& b : p) volume_sum += b.volume;
  const auto avg_volume = static_cast<std::int64_t>(std::floor(volume_sum / static_cast<long double>(n)));

  Json row = Json::object();
  row["code"] = code;
  row["bars_count"] = n;
  row["current_price"] = last["close"];
  row["current_date"] = last["date"];
  row["start_date"] = first["date"];
  row["high"] = (*window[hi])["high"];
  row["high_date"] = (*window[hi])["date"];
  row["low"] = (*window[lo])["low"];
  row["low_date"] = (*window[lo])["date"];
  row["drawdown_pct"] = pct(current, p[hi].high);
  row["recovery_pct"] = pct(current, p[lo].low);
  // Measured from the first bar's open, unlike close_change_pct, which starts from the close
  // before the window.
  row["period_return_pct"] = pct(current, p.front().open);
  row["close_change_pct"] =
      base_close && *base_close != 0 ? Json(pytext::py_round((current - *base_close) / *base_close * 100, 2)) : Json();
  row["avg_volume"] = avg_volume;
  row["rise_low"] = (*window[rise])["low"];
  row["rise_low_date"] = (*window[rise])["date"];
  row["rise_multiple"] = p[rise].low > 0 ? Json(pytext::py_round(p[hi].high / p[rise].low, 3)) : Json();
  // Counts invalid bars in the whole input, including any older than the window.
  row["excluded_bars"] = excluded;
  row["adjustment"] = surface::detect_adjusted_krx_prices(
      std::vector<surface::BarFields>(fields.end() - static_cast<std::ptrdiff_t>(n), fields.end()));
  return row;
}

void raise_if_all_failed(const Json& ok, const std::vector<std::string>& codes,
                         const std::vector<std::exception_ptr>& failures) {
  // With three codes, two failures and one stock without valid bars, the empty result is returned,
  // not raised. The size tests also ensure that front() exists.
  if (ok.empty() && !codes.empty() && failures.size() >= codes.size()) std::rethrow_exception(failures.front());
}

Json get_multi_chart_stats(const std::vector<std::string>& codes, int days) {
  if (days < 1 || days > MAX_WINDOW_DAYS) throw InvalidValueError("days는 1 이상 " + std::to_string(MAX_WINDOW_DAYS) + " 이하여야 해요.");
  const std::vector<std::string> kept(codes.begin(), codes.begin() + std::min(codes.size(), CHART_STATS_MAX));
  std::mutex mu;
  std::vector<std::exception_ptr> failures;  // in the order they happened
  auto outcomes = parallel_map(
      kept,
      [&](const std::string& code) -> std::optional<Json> {
        try {
          // The extra bar supplies the base close.
          return chart_stats_row(code, get_ohlcv(code, "day", days + 1), days);
        } catch (...) {
          // Comes before the recording, so an exception thrown here is not added to the failures.
          lazy::rethrow_if_library_missing();
          std::lock_guard lock(mu);
          failures.push_back(std::current_exception());
          return std::nullopt;
        }
      },
      batch_parallelism());
  Json rows = Json::array();
  for (auto& o : outcomes)
    if (o.value && *o.value) rows.push_back(std::move(**o.value));
  raise_if_all_failed(rows, kept, failures);
  return rows;
}

}  // namespace priceloom::hanweb
