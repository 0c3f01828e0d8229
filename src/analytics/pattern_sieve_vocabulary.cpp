/*
 * Holds the choice-word aliases and preset conditions that are too large for inline constants,
 * plus the lookup from a condition key to the metric it reads. The tables are filled during static
 * initialization, so initializers in other source files must not read them.
 */
#include "analytics/pattern_sieve_vocabulary.h"

namespace priceloom::analytics {

const std::vector<ChoiceKind> CHOICE_ALIASES = {
    {"cross",
     {{CROSS_GOLDEN, {"골든", "골크", "golden", "goldencross"}}, {CROSS_DEAD, {"데드", "dead", "deadcross"}}}},
    {"trend", {{TREND_UP, {"상향", "up", "rising"}}, {TREND_DOWN, {"하향", "down", "falling"}}}},
    {"macd_zone", {{MACD_ABOVE, {"위", "0선위", "above"}}, {MACD_BELOW, {"아래", "0선아래", "below"}}}},
    {"ma_order",
     {{ORDER_ASCENDING, {"ascending", "bullish"}},
      {ORDER_DESCENDING, {"descending", "bearish"}},
      {ORDER_MIXED, {"엉킴", "혼조", "mixed"}}}},
    {"market",
     {{"KOSPI", {"코스피", "유가증권", "유가"}}, {"KOSDAQ", {"코스닥"}}, {"ALL", {"전체", "전부", "모두", "all"}}}},
};

// Thresholds are stored as floats and order words in canonical form, which is what matches
// compares against.
const std::vector<Preset> PRESETS = {
    {"이평수렴",
     Json{{"ma_spread_max", 2.5}, {"volatility_pct_max", 35.0}, {"contraction_max", 1.0}, {"dist_center_max", 3.0}}},
    {"정배열", Json{{"ma_order", std::string(ORDER_ASCENDING)}, {"dist_center_max", 5.0}}},
    {"역배열", Json{{"ma_order", std::string(ORDER_DESCENDING)}, {"dist_center_max", 5.0}}},
    {"변동성수축", Json{{"volatility_pct_max", 20.0}, {"contraction_max", 0.8}}},
};

namespace detail {

// above_ma and below_ma give nullopt like an unknown key, so callers must handle those two before
// asking.
std::optional<std::string_view> condition_metric(std::string_view key) {
  for (const auto& [condition, metric] : CONDITION_METRIC) {
    if (condition == key) return metric;
  }
  return std::nullopt;
}

}  // namespace detail

}  // namespace priceloom::analytics
