#include "hanweb/chart_stats.h"

#include <cmath>
#include <mutex>

#include "hanweb/charts.h"
#include "hanweb/fanout.h"
#include "platform/error.h"
#include "platform/parallel.h"
#include "platform/pytext.h"
#include "surface/indicators.h"

namespace priceloom::hanweb {

namespace {

double as_double(const Json& v) { return v.get<double>(); }

// index of the first greatest (or least) value among rows [0, end) under `key`
std::size_t extreme_index(const Json& rows, const char* key, std::size_t end, bool greatest) {
  std::size_t best = 0;
  for (std::size_t i = 1; i < end; ++i) {
    const double v = as_double(rows[i][key]), b = as_double(rows[best][key]);
    if (greatest ? v > b : v < b) best = i;
  }
  return best;
}

Json pct(double now, double base) { return base > 0 ? pytext::py_round((now - base) / base * 100, 2) : 0.0; }

}  // namespace

std::optional<Json> chart_stats_row(const std::string& code, const Json& bars, int days) {
  if (!bars.is_array() || bars.empty()) return std::nullopt;
  auto [valid, excluded] = surface::split_valid_bars(bars);
  if (valid.empty()) return std::nullopt;
  const std::size_t n_valid = valid.size();
  const std::size_t window_size = std::min<std::size_t>(n_valid, static_cast<std::size_t>(days));
  std::optional<double> base_close;
  if (n_valid > static_cast<std::size_t>(days)) base_close = as_double(valid[n_valid - days - 1]["close"]);

  Json window = Json::array();
  for (std::size_t i = n_valid - window_size; i < n_valid; ++i) window.push_back(std::move(valid[i]));
  const std::size_t n = window.size();
  const Json& first = window[0];
  const Json& last = window[n - 1];
  const double current = as_double(last["close"]);

  const std::size_t hi = extreme_index(window, "high", n, true);
  const std::size_t lo = extreme_index(window, "low", n, false);
  const std::size_t rise = extreme_index(window, "low", hi + 1, false);
  const double high = as_double(window[hi]["high"]);
  const double low = as_double(window[lo]["low"]);
  const double rise_low = as_double(window[rise]["low"]);

  long double volume_sum = 0;
  for (const auto& bar : window) volume_sum += bar["volume"].get<double>();
  const auto avg_volume = static_cast<std::int64_t>(std::floor(volume_sum / static_cast<long double>(n)));

  Json row = Json::object();
  row["code"] = code;
  row["bars_count"] = n;
  row["current_price"] = last["close"];
  row["current_date"] = last["date"];
  row["start_date"] = first["date"];
  row["high"] = window[hi]["high"];
  row["high_date"] = window[hi]["date"];
  row["low"] = window[lo]["low"];
  row["low_date"] = window[lo]["date"];
  row["drawdown_pct"] = pct(current, high);
  row["recovery_pct"] = pct(current, low);
  row["period_return_pct"] = pct(current, as_double(first["open"]));
  row["close_change_pct"] =
      base_close && *base_close != 0 ? Json(pytext::py_round((current - *base_close) / *base_close * 100, 2)) : Json();
  row["avg_volume"] = avg_volume;
  row["rise_low"] = window[rise]["low"];
  row["rise_low_date"] = window[rise]["date"];
  row["rise_multiple"] = rise_low > 0 ? Json(pytext::py_round(high / rise_low, 3)) : Json();
  row["excluded_bars"] = excluded.size();
  row["adjustment"] = surface::detect_adjusted_krx_prices(window);
  return row;
}

void raise_if_all_failed(const Json& ok, const std::vector<std::string>& codes,
                         const std::vector<std::exception_ptr>& failures) {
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
          return chart_stats_row(code, get_ohlcv(code, "day", days + 1), days);
        } catch (...) {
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
