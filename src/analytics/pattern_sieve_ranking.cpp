/*
 * Decides whether one stock's metrics satisfy a set of conditions and gives the passing stocks a
 * sort key. Both inputs are loose JSON objects, read through small lookups that turn a missing key
 * into null. matches checks the conditions one after another and stops at the first failure.
 * rank_score and sort_label share ladder, which picks one ordering from the conditions alone, so
 * the key and its on-screen name cannot drift apart. Conditions must already hold canonical words,
 * since choices are compared exactly.
 */
#include "analytics/pattern_sieve_ranking.h"

#include <limits>
#include <optional>
#include <string>

#include "analytics/pattern_sieve_values.h"
#include "analytics/pattern_sieve_vocabulary.h"
#include "platform/pytext.h"

namespace priceloom::analytics {

namespace {

// Lives at namespace scope so that field can return a reference to it for a missing key.
const Json kNull = nullptr;

// The result refers into object, or to kNull, so it must not outlive the object passed in.
const Json& field(const Json& object, const char* key) {
  if (!object.is_object()) return kNull;
  auto found = object.find(key);
  return found == object.end() ? kNull : *found;
}

// A condition in force: present with a non-null value.
const Json* given(const Json& conditions, const char* key) {
  const Json& value = field(conditions, key);
  return value.is_null() ? nullptr : &value;
}

// Words and true/false flags are not JSON numbers, so they give nullopt just as null does.
std::optional<double> number(const Json& metrics, const char* key) {
  const Json& value = field(metrics, key);
  if (!value.is_number()) return std::nullopt;
  return value.get<double>();
}

// The moving average of a period at the last bar: from all_ma, else from ma.
std::optional<double> moving_average(const Json& metrics, const Json& period_value) {
  // Periods are keyed as text; going through to_whole makes 20, 20.0 and "20" all look up "20". A
  // value that is no whole number throws InvalidValueError.
  const std::string period = std::to_string(detail::to_whole(period_value));
  const Json* table = &field(metrics, "all_ma");
  // The fallback is for the whole table: a filled all_ma that lacks this period gives nullopt
  // without a look at ma.
  if (!table->is_object() || table->empty()) table = &field(metrics, "ma");
  if (!table->is_object()) return std::nullopt;
  auto found = table->find(period);
  if (found == table->end() || !found->is_number()) return std::nullopt;
  return found->get<double>();
}

enum class Bound { kMin, kMax };

// Fails (false) when the metric is null or on the wrong side of the threshold.
bool within(const Json& metrics, const char* metric, const Json& threshold, Bound bound) {
  const auto value = number(metrics, metric);
  // Tested before the threshold is read, so a null metric fails quietly and to_float can throw
  // only when there is a value to compare.
  if (!value) return false;
  const double limit = detail::to_float(threshold);
  return bound == Bound::kMin ? *value >= limit : *value <= limit;
}

struct Rung {
  std::string_view label;
  double score;
};

// Sorts after every finite score, which puts stocks without the ordering metric at the end.
constexpr double kLast = std::numeric_limits<double>::infinity();

// The first rung whose condition is in force decides both the score and the label.
Rung ladder(const Json* metrics, const Json& conditions) {
  // A null metrics pointer means only the label is wanted, so the score is a dummy 0. A sign of -1
  // makes larger values sort first; it is applied to the value alone, so a missing metric stays at
  // +infinity instead of jumping to the front.
  const auto metric = [&](const char* key, double sign = 1.0) {
    if (metrics == nullptr) return 0.0;
    const auto value = number(*metrics, key);
    return value ? sign * *value : kLast;
  };
  const bool spread = given(conditions, "ma_spread_max") != nullptr;
  const bool volatility = given(conditions, "volatility_pct_max") != nullptr;
  // Must come before the single-condition rungs, which would otherwise take this case.
  if (spread && volatility) {
    double score = 0.0;
    if (metrics != nullptr) {
      const auto s = number(*metrics, "ma_spread"), v = number(*metrics, "volatility_pct");
      // A spread of 1.5 and a volatility of 40 give 3 + 2 = 5; if either one is missing the stock
      // goes last.
      score = (s && v) ? *s * 2 + *v / 20 : kLast;
    }
    return {"이평폭과 변동성을 함께 본 순", score};
  }
  if (spread) return {"이평선이 많이 모인 순", metric("ma_spread")};
  if (volatility) return {"변동성이 낮은 순", metric("volatility_pct")};
  // From here the order of the lines is the priority: with both rsi_max and change_min given,
  // stocks are sorted by RSI and the change is ignored.
  if (given(conditions, "contraction_max")) return {"고저폭이 많이 좁아진 순", metric("contraction")};
  if (given(conditions, "volume_ratio_min")) return {"거래량이 많이 늘어난 순", metric("volume_ratio", -1.0)};
  if (given(conditions, "cross")) return {"크로스가 최근에 난 순", metric("cross_bars_ago")};
  if (given(conditions, "macd")) return {"MACD 크로스가 최근에 난 순", metric("macd_cross_bars_ago")};
  if (given(conditions, "rsi_max")) return {"RSI 가 낮은 순", metric("rsi")};
  if (given(conditions, "rsi_min")) return {"RSI 가 높은 순", metric("rsi", -1.0)};
  if (given(conditions, "change_min")) return {"많이 오른 순", metric("change_pct", -1.0)};
  if (given(conditions, "change_max")) return {"많이 내린 순", metric("change_pct")};
  // Tested with truthy rather than given, so a value that is present but falsy leaves the
  // condition off, as in matches.
  if (pytext::truthy(field(conditions, "new_high"))) return {"기간 고점에 가까운 순", metric("range_position", -1.0)};
  if (pytext::truthy(field(conditions, "new_low"))) return {"기간 저점에 가까운 순", metric("range_position")};
  if (given(conditions, "range_position_max")) return {"기간 저점에 가까운 순", metric("range_position")};
  if (given(conditions, "range_position_min")) return {"기간 고점에 가까운 순", metric("range_position", -1.0)};
  // Reached when no condition above is in force, for example with only ma_order or price bounds.
  return {"종가가 이평 뭉치에 가까운 순", metric("dist_center")};
}

}  // namespace

bool matches(const Json& metrics, const Json& conditions) {
  // A missing metric reads as null, which differs from the non-null condition word, so it fails.
  const auto word_differs = [&](const char* key, const char* metric) {
    const Json* value = given(conditions, key);
    return value != nullptr && field(metrics, metric) != *value;
  };
  const auto fails = [&](const char* key, const char* metric, Bound bound) {
    const Json* value = given(conditions, key);
    return value != nullptr && !within(metrics, metric, *value, bound);
  };

  if (fails("ma_spread_max", "ma_spread", Bound::kMax)) return false;
  if (word_differs("ma_order", "ma_order")) return false;
  if (fails("volatility_pct_max", "volatility_pct", Bound::kMax)) return false;
  if (fails("contraction_max", "contraction", Bound::kMax)) return false;
  if (fails("dist_center_max", "dist_center", Bound::kMax)) return false;
  if (fails("price_min", "close", Bound::kMin)) return false;
  if (fails("price_max", "close", Bound::kMax)) return false;
  const auto close = number(metrics, "close");
  if (const Json* period = given(conditions, "above_ma")) {
    const auto average = moving_average(metrics, *period);
    // Equality passes here and in below_ma, so a close exactly on the average satisfies both.
    if (!average || !close || *close < *average) return false;
  }
  if (const Json* period = given(conditions, "below_ma")) {
    const auto average = moving_average(metrics, *period);
    if (!average || !close || *close > *average) return false;
  }
  if (word_differs("cross", "cross")) return false;
  if (fails("volume_ratio_min", "volume_ratio", Bound::kMin)) return false;
  if (fails("volume_ratio_max", "volume_ratio", Bound::kMax)) return false;
  if (word_differs("ma_trend", "ma_trend")) return false;
  // Only a literal true passes; a missing or null flag fails like any other null metric.
  if (pytext::truthy(field(conditions, "new_high")) && field(metrics, "is_new_high") != Json(true)) return false;
  if (pytext::truthy(field(conditions, "new_low")) && field(metrics, "is_new_low") != Json(true)) return false;
  if (fails("change_min", "change_pct", Bound::kMin)) return false;
  if (fails("change_max", "change_pct", Bound::kMax)) return false;
  if (word_differs("macd", "macd_cross")) return false;
  if (const Json* zone = given(conditions, "macd_zone")) {
    const auto macd = number(metrics, "macd");
    if (!macd) return false;
    // A value that is not text becomes an empty word, because get<std::string> would throw on it.
    const std::string word = zone->is_string() ? zone->get<std::string>() : std::string();
    // Both sides are strict, so a MACD of exactly 0 is in neither zone.
    if (word == MACD_ABOVE && !(*macd > 0)) return false;
    if (word == MACD_BELOW && !(*macd < 0)) return false;
  }
  if (fails("rsi_min", "rsi", Bound::kMin)) return false;
  if (fails("rsi_max", "rsi", Bound::kMax)) return false;
  if (fails("range_position_min", "range_position", Bound::kMin)) return false;
  if (fails("range_position_max", "range_position", Bound::kMax)) return false;
  return true;
}

double rank_score(const Json& metrics, const Json& conditions) { return ladder(&metrics, conditions).score; }

std::string_view sort_label(const Json& conditions) { return ladder(nullptr, conditions).label; }

}  // namespace priceloom::analytics
