/*
 * Computes chart figures from price bars and judges whether the bars themselves can be relied on.
 * Indicator requests are dispatched by name to small functions that pull out the columns they
 * need; support and resistance come from swing points that are sorted, grouped into zones and
 * split around the last close. The second half checks single bars and scans a series for prices
 * off the tick grid or moves beyond the daily limit. Bars must run oldest first, since the last
 * element is taken as the latest. Too little history gives nulls or empty lists, while malformed
 * rows raise errors in the calculations.
 */
#include "surface/indicators.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "platform/error.h"
#include "platform/pytext.h"

namespace priceloom::surface {

namespace {

constexpr int RSI_PERIOD = 14;
constexpr std::size_t VOLUME_WINDOW = 20;
constexpr std::size_t YEAR_BARS = 252;
constexpr std::size_t PIVOT_SPAN = 3;           // bars on each side of a swing high or low
constexpr double CLUSTER_TOLERANCE = 0.015;     // swings within 1.5% form one zone
constexpr double MIN_ZONE_HALF_WIDTH = 0.003;   // thinner zones are widened to +-0.3%
constexpr std::size_t MAX_ZONES_PER_SIDE = 3;

// Strict on purpose: a missing or non-numeric value raises an error that names the key, so one bad
// row fails the whole calculation instead of shifting a window without notice.
double number(const Json& row, const char* key) {
  if (!row.is_object()) throw InvalidValueError("봉 데이터 행이 객체가 아닙니다.");
  auto it = row.find(key);
  if (it == row.end()) throw LookupFailedError(std::string("봉 데이터 행에 '") + key + "' 값이 없습니다.");
  if (!it->is_number()) throw InvalidValueError(std::string("봉 데이터의 '") + key + "' 값이 숫자가 아닙니다: " +
                                                pytext::py_repr(*it));
  return it->get<double>();
}

std::vector<double> column(const Json& rows, const char* key) {
  std::vector<double> out;
  out.reserve(rows.size());
  for (const auto& row : rows) out.push_back(number(row, key));
  return out;
}

Json rounded(std::optional<double> v, int digits = 2) {
  // JSON has no NaN or infinity, so those become null in the same way as a value that could not be
  // computed.
  if (!v || !std::isfinite(*v)) return nullptr;
  return pytext::py_round(*v, digits);
}

// Averages `window` values after leaving out the newest `skip_last`. With 21 values, a window of
// 20 and one skipped, it covers indexes 0 to 19. The size check also keeps the unsigned
// subtractions from wrapping.
std::optional<double> mean_last(const std::vector<double>& xs, std::size_t window, std::size_t skip_last = 0) {
  if (xs.size() < window + skip_last) return std::nullopt;
  const std::size_t end = xs.size() - skip_last;
  double sum = 0;
  for (std::size_t i = end - window; i < end; ++i) sum += xs[i];
  return sum / static_cast<double>(window);
}

Json ma_phase(const Json& bars) {
  const auto closes = column(bars, "close");
  const auto ma5 = mean_last(closes, 5), ma20 = mean_last(closes, 20), ma60 = mean_last(closes, 60);
  Json out = Json::object();
  out["ma5"] = rounded(ma5);
  out["ma20"] = rounded(ma20);
  out["ma60"] = rounded(ma60);
  // All three averages are needed, so fewer than 60 bars give a null phase even though the shorter
  // averages may be filled in. Equal averages count as mixed because the comparisons are strict.
  if (ma5 && ma20 && ma60) {
    if (*ma5 > *ma20 && *ma20 > *ma60) {
      out["phase"] = "bullish";
      out["phase_label"] = "정배열";
    } else if (*ma5 < *ma20 && *ma20 < *ma60) {
      out["phase"] = "bearish";
      out["phase_label"] = "역배열";
    } else {
      out["phase"] = "mixed";
      out["phase_label"] = "혼조";
    }
  } else {
    out["phase"] = nullptr;
    out["phase_label"] = nullptr;
  }
  return out;
}

// Wilder's RSI: the first 14 changes are averaged plainly, then each later change enters with a
// weight of 1/14. It takes 15 closes to have 14 changes. An average gain of 2 against a loss of 1
// gives 100 - 100/3 = 66.67.
Json rsi(const Json& bars) {
  const auto closes = column(bars, "close");
  Json out = Json::object();
  out["period"] = RSI_PERIOD;
  std::optional<double> value;
  if (closes.size() > static_cast<std::size_t>(RSI_PERIOD)) {
    double gain = 0, loss = 0;
    for (int i = 1; i <= RSI_PERIOD; ++i) {
      const double ch = closes[i] - closes[i - 1];
      (ch > 0 ? gain : loss) += std::abs(ch);
    }
    gain /= RSI_PERIOD;
    loss /= RSI_PERIOD;
    for (std::size_t i = RSI_PERIOD + 1; i < closes.size(); ++i) {
      const double ch = closes[i] - closes[i - 1];
      gain = (gain * (RSI_PERIOD - 1) + std::max(ch, 0.0)) / RSI_PERIOD;
      loss = (loss * (RSI_PERIOD - 1) + std::max(-ch, 0.0)) / RSI_PERIOD;
    }
    // A zero loss would divide by zero, so a series that only rose is set to 100 directly.
    if (loss > 0) value = 100.0 - 100.0 / (1.0 + gain / loss);
    else if (gain > 0) value = 100.0;
    // no move at all: RSI is undefined, left null
  }
  out["value"] = rounded(value);
  // The state is taken from the unrounded value: 69.996 is shown as 70.0 but still counts as
  // neutral.
  if (value) out["state"] = *value >= 70 ? "과매수" : *value <= 30 ? "과매도" : "중립";
  else out["state"] = nullptr;
  return out;
}

Json volume(const Json& bars) {
  const auto vols = column(bars, "volume");
  Json out = Json::object();
  out["last"] = vols.empty() ? Json(nullptr) : Json(vols.back());
  const auto avg = mean_last(vols, VOLUME_WINDOW, 1);  // the 20 bars before the last
  out["avg_20b"] = rounded(avg);
  // An average exists only with at least 21 bars, so back() is valid here. An average of zero
  // leaves the ratio null.
  out["ratio_vs_avg_20b"] = avg && *avg > 0 ? rounded(vols.back() / *avg) : Json(nullptr);
  return out;
}

Json position(const Json& bars) {
  Json out = Json::object();
  // A shorter series gives nulls, since its extremes would not cover the full window the keys
  // promise.
  if (bars.size() < YEAR_BARS) {
    for (const char* k : {"high_52w", "low_52w", "pct_from_high_52w", "pct_from_low_52w"}) out[k] = nullptr;
    return out;
  }
  const auto highs = column(bars, "high"), lows = column(bars, "low"), closes = column(bars, "close");
  // The window includes the latest bar. With a high of 120, a low of 60 and a last close of 90,
  // the distances are -25 and +50 percent.
  const std::size_t from = bars.size() - YEAR_BARS;
  const double hi = *std::max_element(highs.begin() + from, highs.end());
  const double lo = *std::min_element(lows.begin() + from, lows.end());
  const double last = closes.back();
  out["high_52w"] = hi;
  out["low_52w"] = lo;
  out["pct_from_high_52w"] = hi != 0 ? rounded((last - hi) / hi * 100) : Json(nullptr);
  out["pct_from_low_52w"] = lo != 0 ? rounded((last - lo) / lo * 100) : Json(nullptr);
  return out;
}

// Tells whether prices are whole numbers, which decides how zone bounds are rounded. A float such
// as 100.0 counts as whole. Call it after the columns are read, because at() relies on the keys
// being there.
bool integral(const Json& rows) {
  for (const auto& row : rows)
    for (const char* k : {"high", "low", "close"}) {
      const Json& v = row.at(k);
      if (v.is_number_float() && std::floor(v.get<double>()) != v.get<double>()) return false;
    }
  return true;
}

}  // namespace

// One unknown name fails the whole request, even if earlier names were already computed. A
// repeated name is computed again and written to the same key.
Json compute_indicators(const Json& bars, const std::vector<std::string>& names) {
  if (!bars.is_array()) throw InvalidValueError("봉 데이터는 목록이어야 합니다.");
  Json out = Json::object();
  for (const auto& name : names) {
    if (name == "ma_phase") out[name] = ma_phase(bars);
    else if (name == "rsi") out[name] = rsi(bars);
    else if (name == "volume") out[name] = volume(bars);
    else if (name == "position") out[name] = position(bars);
    else throw InvalidValueError("알 수 없는 지표 이름: " + pytext::py_repr(std::string_view(name)));
  }
  return out;
}

Json compute_support_resistance(const Json& table) {
  if (!table.is_array()) throw InvalidValueError("봉 데이터는 목록이어야 합니다.");
  Json out = Json::object();
  out["support_levels"] = Json::array();
  out["resistance_levels"] = Json::array();
  const std::size_t n = table.size();
  // A swing needs three bars on each side, so seven is the least that can hold one.
  if (n < 2 * PIVOT_SPAN + 1) return out;
  const auto highs = column(table, "high"), lows = column(table, "low"), closes = column(table, "close");
  const bool whole = integral(table);

  // swing highs and lows: the first extreme of a window of PIVOT_SPAN bars on each side
  std::vector<double> swings;
  // Adding to i instead of subtracting from n keeps the unsigned bound from wrapping. The three
  // bars at either end never qualify, so the newest swing is at least three bars old.
  for (std::size_t i = PIVOT_SPAN; i + PIVOT_SPAN < n; ++i) {
    bool top = true, bottom = true;
    for (std::size_t j = i - PIVOT_SPAN; j <= i + PIVOT_SPAN; ++j) {
      if (j == i) continue;
      // On a tie the earlier bar wins: with equal highs at bars 5 and 7, only bar 5 counts, so a
      // flat top is not counted twice within one window.
      if (highs[j] > highs[i] || (j < i && highs[j] == highs[i])) top = false;
      if (lows[j] < lows[i] || (j < i && lows[j] == lows[i])) bottom = false;
    }
    if (top) swings.push_back(highs[i]);
    if (bottom) swings.push_back(lows[i]);
  }
  // Highs and lows go into one list, so an old high and a later low at the same price strengthen
  // the same zone. The grouping below needs ascending order.
  std::sort(swings.begin(), swings.end());

  struct Zone {
    double low, high;
    int touches;
  };
  std::vector<Zone> zones;
  for (std::size_t i = 0; i < swings.size();) {
    // The reach is measured from the zone's lowest swing, not from the previous one, so zones
    // cannot grow by chaining. Swings of 100, 101 and 102 give a limit of 101.5, hence one zone of
    // 100 to 101 and another starting at 102.
    const double anchor = swings[i];
    std::size_t j = i;
    while (j < swings.size() && swings[j] <= anchor * (1 + CLUSTER_TOLERANCE)) ++j;
    Zone z{swings[i], swings[j - 1], static_cast<int>(j - i)};
    const double mid = (z.low + z.high) / 2;
    // A lone swing at 1000 has no width and becomes 997 to 1003. The touch count is not affected.
    if (z.high - z.low < 2 * MIN_ZONE_HALF_WIDTH * std::abs(mid)) {
      z.low = std::min(z.low, mid * (1 - MIN_ZONE_HALF_WIDTH));
      z.high = std::max(z.high, mid * (1 + MIN_ZONE_HALF_WIDTH));
    }
    zones.push_back(z);
    i = j;
  }

  const double last = closes.back();
  std::vector<Zone> support, resistance;
  // The zone's middle decides the side, so a zone that spans the last close still lands on exactly
  // one; a middle equal to the close is support.
  for (const auto& z : zones) ((z.low + z.high) / 2 <= last ? support : resistance).push_back(z);
  // Sorting puts the zones nearest the price first, which the cut to three per side depends on.
  // Comparing low + high orders by the middle without halving.
  std::sort(support.begin(), support.end(), [](const Zone& a, const Zone& b) { return a.low + a.high > b.low + b.high; });
  std::sort(resistance.begin(), resistance.end(),
            [](const Zone& a, const Zone& b) { return a.low + a.high < b.low + b.high; });

  auto bound = [&](double v, bool upper) -> Json {
    // Rounding goes outward so the zone never shrinks: a lone swing at 70100 spans 69889.7 to
    // 70310.3 and is given as 69889 to 70311. Other prices are rounded normally, with four digits
    // below 1 so that small values keep their detail.
    if (whole) return static_cast<std::int64_t>(upper ? std::ceil(v) : std::floor(v));
    return pytext::py_round(v, std::abs(v) >= 1 ? 2 : 4);
  };
  auto emit = [&](const std::vector<Zone>& side, const char* kind, Json& list) {
    for (std::size_t i = 0; i < side.size() && i < MAX_ZONES_PER_SIDE; ++i) {
      const Zone& z = side[i];
      Json level = Json::object();
      level["price_range"] = Json::array({bound(z.low, false), bound(z.high, true)});
      level["kind"] = kind;
      level["strength"] = z.touches >= 3 ? "strong" : z.touches == 2 ? "medium" : "weak";
      level["touches"] = z.touches;
      list.push_back(std::move(level));
    }
  };
  emit(support, "support", out["support_levels"]);
  emit(resistance, "resistance", out["resistance_levels"]);
  return out;
}


// ---- bar validity and adjusted-price check ------------------------------------------------

namespace {

constexpr const char* BAR_KEYS[] = {"date", "open", "high", "low", "close", "volume"};
// a move this far past the limit cannot come from trading (the limit itself is cut to ticks)
constexpr double LIMIT_SLACK = 0.01;
constexpr std::size_t MAX_BREAKS = 3;

// Gives nothing for a non-number, a non-finite value, zero or a negative, so callers can treat all
// unusable prices alike.
std::optional<double> positive_price(const Json& v) {
  if (!v.is_number()) return std::nullopt;
  const double d = v.get<double>();
  if (!std::isfinite(d) || d <= 0) return std::nullopt;
  return d;
}

// Checks the shape only, not the calendar: "20231399" passes.
bool eight_digits(const Json& v) {
  if (!v.is_string()) return false;
  const auto& s = v.get_ref<const std::string&>();
  return s.size() == 8 && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}


// The coarsest grid every KRX price lies on, whatever the market, the period's tick table or
// the product (ETFs trade in 5-won steps): 1 won below 2,000 won, 5 won from there up. A price
// off it was never traded: it is a retro-adjusted price.
bool off_tick(double price) {
  // Examples: 1999 is on the grid, 2003 leaves 3 and is off, and 1234.5 is off because it is not
  // whole.
  if (price != std::floor(price)) return true;
  if (price < 2000) return false;
  return std::fmod(price, 5.0) != 0;
}

}  // namespace

// Collects all six fields in one pass over the row. The result points into the row and does not
// own anything, so it is valid only while that row lives unchanged. Other keys are ignored.
BarFields bar_fields(const Json& row) {
  if (!row.is_object()) throw LookupFailedError("봉 데이터 행이 객체가 아닙니다.");
  BarFields f;
  for (const auto& [key, value] : row.get_ref<const Json::object_t&>()) {
    const std::string_view k = key;
    if (k == "date") f.date = &value;
    else if (k == "open") f.open = &value;
    else if (k == "high") f.high = &value;
    else if (k == "low") f.low = &value;
    else if (k == "close") f.close = &value;
    else if (k == "volume") f.volume = &value;
  }
  // This order must match BAR_KEYS, or the error would name the wrong field.
  const Json* found[] = {f.date, f.open, f.high, f.low, f.close, f.volume};
  for (std::size_t i = 0; i < 6; ++i)
    if (!found[i]) throw LookupFailedError(std::string("봉 데이터 행에 '") + BAR_KEYS[i] + "' 값이 없습니다.");
  return f;
}

bool is_valid_bar(const BarFields& f) {
  if (!eight_digits(*f.date)) return false;
  auto open = positive_price(*f.open), high = positive_price(*f.high);
  auto low = positive_price(*f.low), close = positive_price(*f.close);
  if (!open || !high || !low || !close) return false;
  // Open and close must lie within low and high, both ends included, so a bar with four equal
  // prices is valid.
  if (*low > *high || *open < *low || *open > *high || *close < *low || *close > *high) return false;
  const Json& volume = *f.volume;
  // Unlike a price, a volume of zero is accepted.
  return volume.is_number() && std::isfinite(volume.get<double>()) && volume.get<double>() >= 0;
}

bool is_valid_bar(const Json& row) { return is_valid_bar(bar_fields(row)); }

// Keeps the original order in both lists. Bad values send a row to `excluded`, but a row that is
// not an object or lacks a key raises an error and ends the split.
std::pair<Json, Json> split_valid_bars(const Json& bars) {
  if (!bars.is_array()) throw InvalidValueError("봉 데이터가 목록이 아닙니다.");
  Json valid = Json::array(), excluded = Json::array();
  for (const auto& row : bars) (is_valid_bar(row) ? valid : excluded).push_back(row);
  return {std::move(valid), std::move(excluded)};
}

// Fixed-width digit dates compare correctly as text. An empty date sorts first and so gets the
// narrower limit.
double krx_price_limit(std::string_view date) { return date >= std::string_view("20150615") ? 0.30 : 0.15; }

// Lenient where split_valid_bars is strict: unusable rows are skipped, and input that is not an
// array gives the same result as an empty series. The collected pointers refer to `bars`, which
// outlives the call below.
Json detect_adjusted_krx_prices(const Json& bars) {
  std::vector<BarFields> rows;
  if (bars.is_array()) {
    for (const auto& row : bars) {
      try {
        rows.push_back(bar_fields(row));
      } catch (const LookupFailedError&) {
        // not a bar: nothing to judge
      }
    }
  }
  return detect_adjusted_krx_prices(rows);
}

// Gathers two separate signs: bars with any price off the grid, and closes that jump beyond the
// daily limit.
Json detect_adjusted_krx_prices(const std::vector<BarFields>& bars) {
  std::int64_t off_tick_bars = 0;
  std::vector<Json> breaks;
  std::optional<double> prev_close;
  const Json* prev_close_value = nullptr;
  for (const BarFields& f : bars) {
    bool off = false;
    for (const Json* v : {f.open, f.high, f.low, f.close}) {
      auto p = positive_price(*v);
      // Unusable prices are passed over here, and a bar counts once however many of its prices are
      // off.
      if (p && off_tick(*p)) off = true;
    }
    if (off) ++off_tick_bars;
    const Json& close_value = *f.close;
    auto close = positive_price(close_value);
    const std::string_view date = f.date->is_string() ? std::string_view(f.date->get_ref<const std::string&>()) : "";
    if (close && prev_close) {
      const double change = *close / *prev_close - 1;
      // The later bar's date selects the limit. At 0.30, a move from 10000 to 13000 stays within
      // 0.31, while 10000 to 5000 is a break of -50.0 percent.
      if (std::abs(change) > krx_price_limit(date) + LIMIT_SLACK) {
        Json b = Json::object();
        b["date"] = std::string(date);
        b["prev_close"] = *prev_close_value;
        b["close"] = close_value;
        b["change_pct"] = pytext::py_round(change * 100, 2);
        breaks.push_back(std::move(b));
      }
    }
    // A bar without a usable close does not reset the comparison; the next good close is measured
    // against the last good one. The pointer keeps the original JSON value, so a break reports it
    // in its own number type.
    if (close) {
      prev_close = close;
      prev_close_value = &close_value;
    }
  }
  // Keeps the newest three, so the last element is the latest break, which the note below cites.
  if (breaks.size() > MAX_BREAKS) breaks.erase(breaks.begin(), breaks.end() - MAX_BREAKS);

  std::vector<std::string> notes;
  if (off_tick_bars > 0)
    notes.push_back("호가 단위에 맞지 않는 가격이 " + std::to_string(off_tick_bars) +
                    "개 봉에 있어요. 수정주가(권리락·분할 등 소급 조정)로 보여 실제 체결가와 다를 수 있어요.");
  if (!breaks.empty())
    notes.push_back("하루 가격제한폭을 넘는 종가 변동이 있어요(" + breaks.back()["date"].get<std::string>() +
                    "). 액면분할·병합·감자 등이 반영되지 않은 가격이 섞였을 수 있어 고점·저점·수익률 비교에 주의하세요.");
  Json out = Json::object();
  // Rests on the tick grid alone; breaks are reported beside it and do not set this flag.
  out["adjusted_prices"] = off_tick_bars > 0;
  out["off_tick_bars"] = off_tick_bars;
  out["breaks"] = Json(breaks);
  out["note"] = notes.empty() ? Json(nullptr) : Json(pytext::join(notes, " "));
  return out;
}

}  // namespace priceloom::surface
