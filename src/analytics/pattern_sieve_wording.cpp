/*
 * Puts conditions, the settings behind them and a stock's measured values into Korean text for
 * display. condition_labels is the centre: it returns each label with the condition keys it
 * covers, and condition_actual and condition_gap take such a key list to report the measured value
 * and the distance to a missed bound. describe_conditions joins the same labels into one sentence,
 * and indicator_basis gives the settings as JSON. Periods are filled in by the same helper
 * throughout, so labels and basis name the same numbers.
 */
#include "analytics/pattern_sieve_wording.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "analytics/pattern_sieve_values.h"
#include "analytics/pattern_sieve_vocabulary.h"
#include "platform/pytext.h"

namespace priceloom::analytics {

namespace {

const Json kNull = nullptr;

const Json& field(const Json& object, std::string_view key) {
  if (!object.is_object()) return kNull;
  auto found = object.find(std::string(key));
  return found == object.end() ? kNull : *found;
}

// A key with a null value still counts as present, unlike in the ranking code, where null switches
// a condition off.
bool present(const Json& conditions, std::string_view key) {
  return conditions.is_object() && conditions.contains(std::string(key));
}

// str(value): integers as digits, floats in their shortest form with a point ("5.0"), text as is
std::string plain(const Json& value) { return pytext::py_str(value); }

// Reads through to_float, so text such as "35" works and anything unreadable throws.
std::string no_decimals(const Json& value) { return pytext::format_fixed(detail::to_float(value), 0); }

// A missing or zero period means the default; a truthy value that is no whole number throws
// instead of falling back.
std::int64_t period_or(const Json& value, std::int64_t fallback) {
  return pytext::truthy(value) ? detail::to_whole(value) : fallback;
}

// The unit "일" marks daily bars, whose last bar is today; other units speak of the current bar.
std::string basis_word(std::string_view unit) { return unit == "일" ? "당일" : "현재 봉"; }

}  // namespace

// With no volume_ma and unit "일" this gives "거래량 20일 평균(당일 포함)". The note in brackets says that
// the average includes the latest bar.
std::string volume_basis_label(const Json& volume_ma, std::string_view unit) {
  return "거래량 " + std::to_string(period_or(volume_ma, DEFAULT_VOLUME_MA)) + std::string(unit) + " 평균(" +
         basis_word(unit) + " 포함)";
}

std::string volume_column_label(const Json& volume_ma, std::string_view unit) {
  return "거래량배수(" + std::to_string(period_or(volume_ma, DEFAULT_VOLUME_MA)) + std::string(unit) + ")";
}

std::string rsi_label(const Json& period, std::string_view unit) {
  return "RSI(" + std::to_string(period_or(period, DEFAULT_RSI_PERIOD)) + std::string(unit) + ")";
}

std::string macd_label(std::string_view unit) {
  return "MACD(" + std::to_string(MACD_FAST) + "·" + std::to_string(MACD_SLOW) + "·" + std::to_string(MACD_SIGNAL) +
         std::string(unit) + ")";
}

std::vector<ConditionLabel> condition_labels(const Json& conditions, std::string_view unit, const Json& spans_in) {
  // Anything but an object becomes null, so each lookup in spans misses and the default wording is
  // used.
  const Json& spans = spans_in.is_object() ? spans_in : kNull;
  const std::string u(unit);
  std::vector<ConditionLabel> labels;
  const auto single = [&](const char* key, std::string text) { labels.push_back({{key}, std::move(text)}); };
  // The explicit reference return avoids a copy and lets range hold on to lo and hi.
  const auto value = [&](const char* key) -> const Json& { return field(conditions, key); };

  // The labels follow the order of these statements, not the order of keys in conditions.
  if (present(conditions, "ma_spread_max")) single("ma_spread_max", "이평폭 " + plain(value("ma_spread_max")) + "% 이하");
  if (present(conditions, "ma_order")) single("ma_order", plain(value("ma_order")));
  if (present(conditions, "above_ma")) single("above_ma", "종가가 " + plain(value("above_ma")) + u + "선 위");
  if (present(conditions, "below_ma")) single("below_ma", "종가가 " + plain(value("below_ma")) + u + "선 아래");
  if (present(conditions, "ma_trend")) {
    const Json& trend_ma = field(spans, "ma_trend_ma");
    const Json& trend_count = field(spans, "ma_trend_count");
    // With ma 20, count 2, unit "일" and the word "상승" the label is "20일선 상승추세 2회 연속"; without the
    // two spans it is "이평 상승추세".
    const std::string ma = pytext::truthy(trend_ma) ? plain(trend_ma) + u + "선 " : "이평 ";
    const std::string count = pytext::truthy(trend_count) ? " " + plain(trend_count) + "회 연속" : "";
    single("ma_trend", ma + plain(value("ma_trend")) + "추세" + count);
  }
  if (present(conditions, "cross")) single("cross", plain(value("cross")));
  if (present(conditions, "macd")) single("macd", macd_label(unit) + " " + plain(value("macd")));
  if (present(conditions, "macd_zone")) single("macd_zone", macd_label(unit) + " " + plain(value("macd_zone")));
  // The condition value doubles as the look-back length, so 60 with unit "일" reads "60일 신고가", and
  // a falsy value gives no label.
  if (pytext::truthy(value("new_high"))) single("new_high", plain(value("new_high")) + u + " 신고가");
  if (pytext::truthy(value("new_low"))) single("new_low", plain(value("new_low")) + u + " 신저가");
  if (present(conditions, "volatility_pct_max")) {
    single("volatility_pct_max", "변동성 하위 " + no_decimals(value("volatility_pct_max")) + "%");
  }
  if (present(conditions, "contraction_max")) {
    const double c = detail::to_float(value("contraction_max"));
    // Wrapped again as a float so that 2, 2.0 and "2" all print as "2.0".
    const std::string text = plain(Json(c));
    // Below 1 the range has to shrink, at exactly 1 it may just not grow, and above 1 only a
    // ceiling is left to state.
    single("contraction_max", c < 1    ? "고저폭 " + text + "배 이하로 축소"
                              : c == 1 ? std::string("고저폭이 늘지 않음")
                                       : "고저폭 " + text + "배 이하");
  }
  if (present(conditions, "dist_center_max")) {
    single("dist_center_max", "종가가 이평 뭉치에서 " + plain(value("dist_center_max")) + "% 이내");
  }

  // A minimum and a maximum of one measure make one label.
  using Format = std::string (*)(const Json&);
  // With rsi_min 30 and rsi_max 50 the default label is "RSI(14일) 30~50", and with the minimum
  // alone "RSI(14일) 30 이상". A joint label carries both keys, so condition_gap can test each bound.
  // Null bounds are treated as absent here, and two of them add no label.
  const auto range = [&](const char* low_key, const char* high_key, const std::string& prefix, Format format) {
    const Json& lo = value(low_key);
    const Json& hi = value(high_key);
    const std::string head = prefix.empty() ? "" : prefix + " ";
    if (!lo.is_null() && !hi.is_null()) {
      labels.push_back({{low_key, high_key}, head + format(lo) + "~" + format(hi)});
    } else if (!lo.is_null()) {
      labels.push_back({{low_key}, head + format(lo) + " 이상"});
    } else if (!hi.is_null()) {
      labels.push_back({{high_key}, head + format(hi) + " 이하"});
    }
  };
  const Json& change_days = field(spans, "change_days");
  // The percent sign belongs to the format, so it appears on both ends, as in "3%~5%".
  range("change_min", "change_max", pytext::truthy(change_days) ? plain(change_days) + u + " 등락률" : "등락률",
        [](const Json& v) { return plain(v) + "%"; });
  const Json& range_days = field(spans, "range_days");
  range("range_position_min", "range_position_max",
        pytext::truthy(range_days) ? plain(range_days) + u + " 구간 위치" : "기간내 위치", no_decimals);
  range("rsi_min", "rsi_max", rsi_label(field(spans, "rsi_period"), unit), no_decimals);
  range("volume_ratio_min", "volume_ratio_max", volume_basis_label(field(spans, "volume_ma"), unit) + "의",
        [](const Json& v) { return plain(v) + "배"; });
  range("price_min", "price_max", "주가",
        [](const Json& v) { return pytext::format_thousands(detail::to_whole(v)) + "원"; });
  return labels;
}

// Periods 5, 20 and 60 with unit "일" and ma_order "정배열" give "이평 5·20·60일 + 정배열". The averages
// come first even when there are no conditions.
std::string describe_conditions(const Json& conditions, const std::vector<int>& ma_periods, std::string_view unit,
                                const Json& spans) {
  std::vector<std::string> periods;
  for (int period : ma_periods) periods.push_back(std::to_string(period));
  std::vector<std::string> parts{"이평 " + pytext::join(periods, "·") + std::string(unit)};
  // The labels are a temporary owned by this loop, so their text can be moved out.
  for (auto& label : condition_labels(conditions, unit, spans)) parts.push_back(std::move(label.text));
  return pytext::join(parts, " + ");
}

Json indicator_basis(const Json& conditions, std::string_view unit, const Json& spans_in) {
  const Json& spans = spans_in.is_object() ? spans_in : kNull;
  const std::string u(unit);
  // Starts as an object so that conditions using none of these measures give {} and not null.
  Json basis = Json::object();
  // Either bound is enough, since both are measured against the same average.
  if (present(conditions, "volume_ratio_min") || present(conditions, "volume_ratio_max")) {
    const Json& volume_ma = field(spans, "volume_ma");
    basis["volume_ratio"] = {{"average_period", period_or(volume_ma, DEFAULT_VOLUME_MA)},
                             {"unit", u},
                             {"includes_last_bar", true},
                             {"label", volume_basis_label(volume_ma, unit)}};
  }
  if (present(conditions, "rsi_min") || present(conditions, "rsi_max")) {
    const Json& period = field(spans, "rsi_period");
    basis["rsi"] = {{"period", period_or(period, DEFAULT_RSI_PERIOD)}, {"unit", u}, {"label", rsi_label(period, unit)}};
  }
  if (present(conditions, "macd") || present(conditions, "macd_zone")) {
    basis["macd"] = {{"fast", MACD_FAST}, {"slow", MACD_SLOW}, {"signal", MACD_SIGNAL}, {"unit", u},
                     {"label", macd_label(unit)}};
  }
  if (present(conditions, "change_min") || present(conditions, "change_max")) {
    const std::int64_t period = period_or(field(spans, "change_days"), 1);
    // a one-day change on daily bars is measured against the reference price, not the bars
    basis["change"] = {{"period", period},
                       {"unit", u},
                       {"base", period == 1 && unit == "일" ? "reference_price" : "bar_close"}};
  }
  return basis;
}

std::string format_percentile(double value) {
  const std::int64_t whole = pytext::py_round_int(value);
  // Never below 1: a percentile of 0.3 rounds to 0 and is shown as 1.
  return std::to_string(std::max<std::int64_t>(whole, 1));
}

namespace detail {

std::string format_metric(std::string_view metric, const Json& value) {
  // Must come first, because to_float throws on null.
  if (value.is_null()) return "없음";
  // Kept as a lambda so that the conversion runs only for numeric metrics; a word such as a cross
  // kind would throw.
  const auto x = [&] { return to_float(value); };
  if (metric == "change_pct") {
    std::string text = pytext::format_fixed(x(), 2);
    // Only a minus sign comes with the formatted number, so 1.234 becomes "+1.23%" and 0 becomes
    // "+0.00%".
    if (text.empty() || text[0] != '-') text.insert(0, "+");
    return text + "%";
  }
  if (metric == "ma_spread" || metric == "dist_center") return pytext::format_fixed(x(), 2) + "%";
  if (metric == "volatility_pct") return "하위 " + format_percentile(x()) + "%";
  if (metric == "contraction" || metric == "volume_ratio") return pytext::format_fixed(x(), 2) + "배";
  if (metric == "range_position") return pytext::format_fixed(x(), 0);
  if (metric == "rsi") return pytext::format_fixed(x(), 1);
  if (metric == "macd") {
    const double v = x();
    return pytext::format_fixed(v, 0, true) + " (" + (v > 0 ? "0선 위" : "0선 아래") + ")";
  }
  if (metric == "close") return pytext::format_fixed(x(), 0, true) + "원";
  if (metric == "is_new_high" || metric == "is_new_low") return value == Json(true) ? "맞음" : "아님";
  // Word metrics such as ma_order and cross are shown as they stand.
  return plain(value);
}

}  // namespace detail

// The first key that can be resolved decides the text. That is enough for a label with a minimum
// and a maximum, because both keys read the same metric.
std::optional<std::string> condition_actual(const std::vector<std::string>& keys, const Json& metrics,
                                            const Json& conditions) {
  for (const auto& key : keys) {
    if (key == "above_ma" || key == "below_ma") {
      const Json& condition = field(conditions, key);
      const std::int64_t period = pytext::truthy(condition) ? detail::to_whole(condition) : 0;
      // The table is keyed by the period as text, and field passes a missing all_ma on as null, so
      // one number check below covers a missing table and a missing period.
      const Json& average = field(field(metrics, "all_ma"), std::to_string(period));
      const Json& close = field(metrics, "close");
      // A missing average or close gives no text at all, while the metrics below show "없음" for
      // null.
      if (!average.is_number() || !close.is_number()) return std::nullopt;
      return "종가 " + pytext::format_fixed(close.get<double>(), 0, true) + " / " + std::to_string(period) + "선 " +
             pytext::format_fixed(average.get<double>(), 0, true);
    }
    if (auto metric = detail::condition_metric(key)) return detail::format_metric(*metric, field(metrics, *metric));
  }
  return std::nullopt;
}

// Returns how far the metric lies outside a bound, as a positive number in the metric's own unit.
// For keys rsi_min and rsi_max with limits 30 and 50, an RSI of 56 passes the first and misses the
// second by 6; an RSI of 45 gives nullopt.
std::optional<double> condition_gap(const std::vector<std::string>& keys, const Json& metrics,
                                    const Json& conditions) {
  for (const auto& key : keys) {
    if (key == "above_ma" || key == "below_ma") continue;
    const auto metric = detail::condition_metric(key);
    if (!metric) continue;
    const Json& value = field(metrics, *metric);
    if (!value.is_number()) return std::nullopt;  // null, a word or a flag has no distance
    const Json& limit = field(conditions, key);
    // Only this key is skipped, since the label's other bound may still be a number. A limit given
    // as text is not converted here.
    if (!limit.is_number()) continue;
    const double v = value.get<double>(), l = limit.get<double>();
    // The key's suffix tells the direction; a key with neither suffix never yields a gap.
    if (pytext::ends_with(key, "_max") && v > l) return v - l;
    if (pytext::ends_with(key, "_min") && v < l) return l - v;
  }
  return std::nullopt;
}

// Counts of 3 for "우선주" and 5 for "스팩" give "스팩 5·우선주 3 — 모두 8종목을 후보에서 뺐습니다". A missing or empty
// object gives empty text.
std::string describe_dropped(const Json& dropped) {
  if (!dropped.is_object() || dropped.empty()) return "";
  std::vector<std::pair<std::string, std::int64_t>> entries;
  std::int64_t total = 0;
  for (const auto& [reason, count] : dropped.items()) {
    // Counts may be numbers or whole-number text; anything else throws and no sentence is built.
    const std::int64_t n = detail::to_whole(count);
    entries.emplace_back(reason, n);
    total += n;
  }
  // most first; equal counts by reason text (byte order of UTF-8 is code-point order)
  std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
    // Reasons are object keys and so distinct, which leaves no ties and makes the result
    // independent of the input order.
    return a.second != b.second ? a.second > b.second : a.first < b.first;
  });
  std::vector<std::string> parts;
  for (const auto& [reason, count] : entries) parts.push_back(reason + " " + std::to_string(count));
  return pytext::join(parts, "·") + " — 모두 " + std::to_string(total) + "종목을 후보에서 뺐습니다";
}

}  // namespace priceloom::analytics
