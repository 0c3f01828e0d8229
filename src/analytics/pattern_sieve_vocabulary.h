#pragma once
// Chart condition screener: the vocabulary every part of the screener and the screening tool
// share — limits, default periods, the canonical choice words and the words accepted for them,
// the condition keys, the presets and the exclusion kinds. Built once, read-only afterwards.
#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/error.h"
#include "platform/json.h"

namespace priceloom::analytics {

// A condition the user gave makes no sense. The Korean message names the caller's argument and
// the values that would be accepted; it is shown to the user unchanged.
PRICELOOM_ERROR_CLASS(ScreenerInputError, InvalidValueError, "ScreenerInputError");

// ---------------------------------------------------------------- limits and default periods
inline constexpr int MIN_MA_PERIOD = 2;
inline constexpr int MAX_MA_PERIOD = 240;
inline constexpr int MAX_MA_COUNT = 5;
inline constexpr int DEFAULT_VOL_WINDOW = 20;
inline constexpr int DEFAULT_CONTRACTION_WINDOW = 5;
// meant for minute bars; the screener's own defaults are the daily ones
inline constexpr int INTRADAY_CONTRACTION_WINDOW = 20;
inline constexpr int DEFAULT_VOLUME_MA = 20;
inline constexpr int DEFAULT_TREND_COUNT = 2;
inline constexpr int DEFAULT_RSI_PERIOD = 14;
inline constexpr int MACD_FAST = 12;
inline constexpr int MACD_SLOW = 26;
inline constexpr int MACD_SIGNAL = 9;
inline constexpr double REFERENCE_PRICE_TOLERANCE_PCT = 0.5;

// ---------------------------------------------------------------- canonical choice words
inline constexpr std::string_view ORDER_ASCENDING = "정배열";
inline constexpr std::string_view ORDER_DESCENDING = "역배열";
inline constexpr std::string_view ORDER_MIXED = "뒤엉킴";
inline constexpr std::string_view CROSS_GOLDEN = "골든크로스";
inline constexpr std::string_view CROSS_DEAD = "데드크로스";
inline constexpr std::string_view TREND_UP = "상승";
inline constexpr std::string_view TREND_DOWN = "하락";
inline constexpr std::string_view MACD_ABOVE = "0선위";  // no blank: the display text "0선 위" differs
inline constexpr std::string_view MACD_BELOW = "0선아래";

// One canonical word of a choice kind with the further words accepted for it.
struct ChoiceWord {
  std::string_view canonical;
  std::vector<std::string_view> accepted;
};
struct ChoiceKind {
  std::string_view kind;
  std::vector<ChoiceWord> words;
};
// Kinds "cross", "trend", "macd_zone", "ma_order", "market" in this order; the order shows in
// the refusal messages.
extern const std::vector<ChoiceKind> CHOICE_ALIASES;

// The 23 condition keys a conditions dictionary may hold, in order.
inline constexpr std::array<std::string_view, 23> CONDITION_KEYS = {
    "ma_spread_max",      "ma_order",           "volatility_pct_max", "contraction_max",
    "dist_center_max",    "price_min",          "price_max",          "above_ma",
    "below_ma",           "cross",              "volume_ratio_min",   "volume_ratio_max",
    "ma_trend",           "new_high",           "new_low",            "change_min",
    "change_max",         "range_position_min", "range_position_max", "macd",
    "macd_zone",          "rsi_min",            "rsi_max"};

struct Preset {
  std::string_view name;
  Json conditions;  // condition key -> value, in the preset's order
};
// "이평수렴", "정배열", "역배열", "변동성수축" in this order.
extern const std::vector<Preset> PRESETS;

// Kinds of stock that can be taken out of the candidates before screening; all by default.
inline constexpr std::array<std::string_view, 8> EXCLUDE_KINDS = {
    "관리종목", "우선주", "거래정지", "스팩", "리츠펀드", "시장경보", "정리매매", "투자주의환기종목"};
// The kinds that come from the KRX listing flags; the words are the flag labels themselves.
inline constexpr std::array<std::string_view, 3> LISTED_EXCLUDE_KINDS = {"정리매매", "투자주의환기종목",
                                                                         "관리종목"};

namespace detail {

inline constexpr std::array<std::string_view, 2> CROSS_KINDS = {CROSS_GOLDEN, CROSS_DEAD};
inline constexpr std::array<std::string_view, 2> TREND_KINDS = {TREND_UP, TREND_DOWN};
inline constexpr std::array<std::string_view, 2> MACD_ZONES = {MACD_ABOVE, MACD_BELOW};

// Words meaning that a choice condition is not given (compared as matching keys).
inline constexpr std::array<std::string_view, 6> CHOICE_NONE = {"", "없음", "none", "무관", "any", "상관없음"};

// Condition key -> the metric it reads; none for above_ma and below_ma.
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 21> CONDITION_METRIC = {{
    {"ma_spread_max", "ma_spread"},
    {"ma_order", "ma_order"},
    {"volatility_pct_max", "volatility_pct"},
    {"contraction_max", "contraction"},
    {"dist_center_max", "dist_center"},
    {"price_min", "close"},
    {"price_max", "close"},
    {"cross", "cross"},
    {"volume_ratio_min", "volume_ratio"},
    {"volume_ratio_max", "volume_ratio"},
    {"ma_trend", "ma_trend"},
    {"new_high", "is_new_high"},
    {"new_low", "is_new_low"},
    {"change_min", "change_pct"},
    {"change_max", "change_pct"},
    {"range_position_min", "range_position"},
    {"range_position_max", "range_position"},
    {"macd", "macd_cross"},
    {"macd_zone", "macd"},
    {"rsi_min", "rsi"},
    {"rsi_max", "rsi"},
}};

std::optional<std::string_view> condition_metric(std::string_view key);

// Whole-list words of the exclusion argument: "기본" (everything) or "없음" (nothing).
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 6> EXCLUDE_ALIASES = {{
    {"all", "기본"},
    {"전부", "기본"},
    {"default", "기본"},
    {"none", "없음"},
    {"off", "없음"},
    {"", "없음"},
}};
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 2> EXCLUDE_KIND_ALIASES = {{
    {"투자주의환기", "투자주의환기종목"},
    {"환기종목", "투자주의환기종목"},
}};

}  // namespace detail

}  // namespace priceloom::analytics
