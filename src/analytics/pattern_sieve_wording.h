#pragma once
// Chart condition screener: the Korean wording of the conditions (one label per condition, the
// screen header, the indicator periods behind the numbers) and of the results (each stock's
// value and distance per condition, the candidates left out before testing).
//
// `unit` is the word after every period: "일" for daily bars, "봉" for minute bars.
// `spans` holds the periods behind the conditions that have one (volume_ma, rsi_period,
// change_days, range_days, ma_trend_ma, ma_trend_count); null or {} means none.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json.h"

namespace priceloom::analytics {

// "거래량 20일 평균(당일 포함)"; a null or zero period falls back to DEFAULT_VOLUME_MA.
std::string volume_basis_label(const Json& volume_ma, std::string_view unit = "일");
// "거래량배수(20일)"
std::string volume_column_label(const Json& volume_ma, std::string_view unit = "일");
// "RSI(14일)"; a null or zero period falls back to DEFAULT_RSI_PERIOD.
std::string rsi_label(const Json& period, std::string_view unit = "일");
// "MACD(12·26·9일)"
std::string macd_label(std::string_view unit = "일");

// One label of the conditions with the condition keys it stands for (two for a merged range),
// so that a caller can take exactly that condition out of the conditions dictionary.
struct ConditionLabel {
  std::vector<std::string> keys;
  std::string text;
  bool operator==(const ConditionLabel&) const = default;
};
std::vector<ConditionLabel> condition_labels(const Json& conditions, std::string_view unit = "일",
                                             const Json& spans = nullptr);
// "이평 5·20·60일 + 이평폭 2.5% 이하 + ..."
std::string describe_conditions(const Json& conditions, const std::vector<int>& ma_periods,
                                std::string_view unit = "일", const Json& spans = nullptr);
// The periods behind the volume, RSI, MACD and change conditions, for the result's meta.
Json indicator_basis(const Json& conditions, std::string_view unit = "일", const Json& spans = nullptr);

// The stock's actual value at the condition of one label, as display text; nullopt when there
// is none to show.
std::optional<std::string> condition_actual(const std::vector<std::string>& keys, const Json& metrics,
                                            const Json& conditions);
// How far the stock lies outside the condition's numeric threshold, in the metric's own unit;
// nullopt when it is within, or the condition has no nearness (words, crosses, flags).
std::optional<double> condition_gap(const std::vector<std::string>& keys, const Json& metrics,
                                    const Json& conditions);
// A volatility percentile as a whole number, never below 1.
std::string format_percentile(double value);
// "우선주 12·스팩 3 — 모두 15종목을 후보에서 뺐습니다"; empty when nothing was dropped.
// `dropped`: reason -> count.
std::string describe_dropped(const Json& dropped);

namespace detail {
// One metric value for display ("없음" for null).
std::string format_metric(std::string_view metric, const Json& value);
}  // namespace detail

}  // namespace priceloom::analytics
