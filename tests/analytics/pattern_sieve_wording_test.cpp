/*
 * Pins the Korean text and JSON that explain a screening result: labels for conditions and
 * indicators, a stock's actual values, the gap to a missed limit and the summary of dropped
 * stocks. condition_labels() ties each text to the condition keys it covers, and
 * condition_actual() and condition_gap() take such key groups, so a pair like rsi_min and rsi_max
 * is handled as one. The unit, 일 or 봉, and the optional spans change the wording without changing
 * the conditions. Some inputs come from resolve_conditions(), which ties preset values to their
 * wording.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "analytics/pattern_sieve_grammar.h"
#include "analytics/pattern_sieve_wording.h"

namespace priceloom::analytics {
namespace {

using Labels = std::vector<ConditionLabel>;

TEST(ScreenerWording, IndicatorLabels) {
  EXPECT_EQ(volume_basis_label(nullptr), "거래량 20일 평균(당일 포함)");
  EXPECT_EQ(volume_basis_label(nullptr, "봉"), "거래량 20봉 평균(현재 봉 포함)");
  EXPECT_EQ(volume_basis_label(5.0, "일"), "거래량 5일 평균(당일 포함)");
  // A period of 0 falls back to the default of 20, the same as null.
  EXPECT_EQ(volume_basis_label(0), "거래량 20일 평균(당일 포함)");
  EXPECT_EQ(volume_column_label(nullptr), "거래량배수(20일)");
  EXPECT_EQ(volume_column_label(10, "봉"), "거래량배수(10봉)");
  EXPECT_EQ(rsi_label(nullptr), "RSI(14일)");
  EXPECT_EQ(rsi_label(9, "봉"), "RSI(9봉)");
  EXPECT_EQ(macd_label(), "MACD(12·26·9일)");
  EXPECT_EQ(macd_label("봉"), "MACD(12·26·9봉)");
}

TEST(ScreenerWording, PresetHeaders) {
  // The contraction wording depends on the value: 1.0 reads as not widening, a value below 1 such
  // as 0.8 as narrowed, and 1.5 as a plain upper limit. Numbers such as 3.0 keep their decimal
  // here, while the volatility percentile is printed whole.
  EXPECT_EQ(describe_conditions(resolve_conditions("이평수렴", Json::object()), {5, 20, 60}),
            "이평 5·20·60일 + 이평폭 2.5% 이하 + 변동성 하위 35% + 고저폭이 늘지 않음 + 종가가 이평 뭉치에서 3.0% 이내");
  EXPECT_EQ(describe_conditions(resolve_conditions("정배열", Json::object()), {5, 20}, "봉"),
            "이평 5·20봉 + 정배열 + 종가가 이평 뭉치에서 5.0% 이내");
  EXPECT_EQ(condition_labels(resolve_conditions("변동성수축", Json::object())),
            (Labels{{{"volatility_pct_max"}, "변동성 하위 20%"}, {{"contraction_max"}, "고저폭 0.8배 이하로 축소"}}));
  EXPECT_EQ(condition_labels({{"contraction_max", 1.5}}), (Labels{{{"contraction_max"}, "고저폭 1.5배 이하"}}));
  EXPECT_EQ(condition_labels({{"contraction_max", 1}}), (Labels{{{"contraction_max"}, "고저폭이 늘지 않음"}}));
  EXPECT_EQ(describe_conditions(Json::object(), {20}), "이평 20일");
}

TEST(ScreenerWording, EveryLabelInItsOrder) {
  const Json conditions = {
      {"rsi_max", 70},          {"price_max", 12345.6},   {"volume_ratio_min", 3.0}, {"range_position_min", 45},
      {"range_position_max", 85.5}, {"change_min", -3.0}, {"change_max", 8.0},       {"dist_center_max", 4},
      {"contraction_max", 0.5}, {"volatility_pct_max", 12.5}, {"new_low", 0},         {"new_high", 60},
      {"macd_zone", "0선위"},   {"macd", "골든크로스"},    {"cross", "데드크로스"},    {"ma_trend", "상승"},
      {"below_ma", 60},         {"above_ma", 20},          {"ma_order", "역배열"},     {"ma_spread_max", 2},
      {"rsi_min", 30},
  };
  const Json spans = {{"ma_trend_ma", 20}, {"ma_trend_count", 2}, {"change_days", 5}};
  // The labels follow a fixed order, whatever the order of the keys. Three pairs of limits merge
  // into one label each and new_low 0 gives none, so 21 conditions make 17 labels. Rounding
  // differs by label: the position 85.5 goes to the even 86, while the price 12345.6 is cut to
  // 12,345.
  EXPECT_EQ(condition_labels(conditions, "일", spans),
            (Labels{
                {{"ma_spread_max"}, "이평폭 2% 이하"},
                {{"ma_order"}, "역배열"},
                {{"above_ma"}, "종가가 20일선 위"},
                {{"below_ma"}, "종가가 60일선 아래"},
                {{"ma_trend"}, "20일선 상승추세 2회 연속"},
                {{"cross"}, "데드크로스"},
                {{"macd"}, "MACD(12·26·9일) 골든크로스"},
                {{"macd_zone"}, "MACD(12·26·9일) 0선위"},
                {{"new_high"}, "60일 신고가"},
                {{"volatility_pct_max"}, "변동성 하위 12%"},  // halves to even
                {{"contraction_max"}, "고저폭 0.5배 이하로 축소"},
                {{"dist_center_max"}, "종가가 이평 뭉치에서 4% 이내"},
                {{"change_min", "change_max"}, "5일 등락률 -3.0%~8.0%"},
                {{"range_position_min", "range_position_max"}, "기간내 위치 45~86"},
                {{"rsi_min", "rsi_max"}, "RSI(14일) 30~70"},
                {{"volume_ratio_min"}, "거래량 20일 평균(당일 포함)의 3.0배 이상"},
                {{"price_max"}, "주가 12,345원 이하"},
            }));
}

TEST(ScreenerWording, LabelVariants) {
  EXPECT_EQ(condition_labels({{"rsi_min", 30}}), (Labels{{{"rsi_min"}, "RSI(14일) 30 이상"}}));
  EXPECT_EQ(condition_labels({{"ma_trend", "하락"}}), (Labels{{{"ma_trend"}, "이평 하락추세"}}));
  EXPECT_EQ(condition_labels({{"new_high", 60}}, "봉"), (Labels{{{"new_high"}, "60봉 신고가"}}));
  EXPECT_EQ(condition_labels({{"new_low", 20}}), (Labels{{{"new_low"}, "20일 신저가"}}));
  EXPECT_TRUE(condition_labels({{"new_high", 0}}).empty());
  // range_days turns the general position label into one that names the 60 bars. Without
  // change_days the change label names no period, and rsi_period has no effect because no RSI
  // condition is set.
  EXPECT_EQ(condition_labels({{"range_position_max", 30}, {"change_max", 2.5}, {"price_min", 1000000}},
                             "봉", {{"range_days", 60}, {"rsi_period", 9}}),
            (Labels{{{"change_max"}, "등락률 2.5% 이하"},
                    {{"range_position_max"}, "60봉 구간 위치 30 이하"},
                    {{"price_min"}, "주가 1,000,000원 이상"}}));
  EXPECT_EQ(condition_labels({{"rsi_max", 25.5}, {"volume_ratio_max", 0.5}}, "봉", {{"rsi_period", 9}, {"volume_ma", 5}}),
            (Labels{{{"rsi_max"}, "RSI(9봉) 26 이하"}, {{"volume_ratio_max"}, "거래량 5봉 평균(현재 봉 포함)의 0.5배 이하"}}));
}

TEST(ScreenerWording, IndicatorBasis) {
  // Order and cross conditions rest on none of the indicators described here, so the result is an
  // empty object, not null.
  EXPECT_EQ(indicator_basis({{"ma_order", "정배열"}, {"cross", "골든크로스"}}), Json::object());
  EXPECT_EQ(indicator_basis({{"volume_ratio_min", 2}, {"rsi_max", 70}, {"macd_zone", "0선위"}, {"change_min", 3}},
                            "일", {{"rsi_period", 9}})
                .dump(),
            R"j({"volume_ratio":{"average_period":20,"unit":"일","includes_last_bar":true,"label":"거래량 20일 평균(당일 포함)"},)j"
            R"j("rsi":{"period":9,"unit":"일","label":"RSI(9일)"},)j"
            R"j("macd":{"fast":12,"slow":26,"signal":9,"unit":"일","label":"MACD(12·26·9일)"},)j"
            R"j("change":{"period":1,"unit":"일","base":"reference_price"}})j");
  // The base is reference_price for a change over one day. A longer span, or bars as the unit, is
  // measured from bar_close instead.
  EXPECT_EQ(indicator_basis({{"change_min", 3}}, "일", {{"change_days", 5}})["change"].dump(),
            R"j({"period":5,"unit":"일","base":"bar_close"})j");
  EXPECT_EQ(indicator_basis({{"change_max", 3}}, "봉")["change"].dump(), R"({"period":1,"unit":"봉","base":"bar_close"})");
}

// Works on its own copy, so the const metrics shared by the gap checks stay as they were.
Json with_value(Json metrics, const char* key, const Json& value) {
  metrics[key] = value;
  return metrics;
}

Json metrics() {
  return {{"close", 71500.0},     {"all_ma", {{"5", 71000.0}, {"20", 70120.4}}},
          {"rsi", 71.26},         {"change_pct", 1.25},
          {"macd", -1234.4},      {"volatility_pct", 0.38},
          {"is_new_high", false}, {"ma_order", "뒤엉킴"},
          {"cross", nullptr},     {"volume_ratio", 2.345},
          {"range_position", 86.5}, {"ma_spread", 1.874}};
}

TEST(ScreenerWording, ActualValues) {
  const Json m = metrics();
  const Json c = {{"above_ma", 20}, {"below_ma", 120}, {"rsi_min", 30}, {"rsi_max", 70}};
  EXPECT_EQ(condition_actual({"rsi_min", "rsi_max"}, m, c), "71.3");
  // The period comes from the conditions and the average from all_ma, so the key alone isn't
  // enough. The next line asks for a 120 average that all_ma lacks and gets no value instead of a
  // text.
  EXPECT_EQ(condition_actual({"above_ma"}, m, c), "종가 71,500 / 20선 70,120");
  EXPECT_EQ(condition_actual({"below_ma"}, m, c), std::nullopt);
  EXPECT_EQ(condition_actual({"change_min"}, m, c), "+1.25%");
  EXPECT_EQ(condition_actual({"macd_zone"}, m, c), "-1,234 (0선 아래)");
  EXPECT_EQ(condition_actual({"volatility_pct_max"}, m, c), "하위 1%");
  EXPECT_EQ(condition_actual({"new_high"}, m, c), "아님");
  EXPECT_EQ(condition_actual({"ma_order"}, m, c), "뒤엉킴");
  // A metric that is present but null reads 없음, whereas a key that isn't known gives nullopt.
  EXPECT_EQ(condition_actual({"cross"}, m, c), "없음");
  EXPECT_EQ(condition_actual({"volume_ratio_min"}, m, c), "2.35배");  // 2.345 lies just above the tie in binary
  EXPECT_EQ(condition_actual({"range_position_max"}, m, c), "86");
  EXPECT_EQ(condition_actual({"ma_spread_max"}, m, c), "1.87%");
  EXPECT_EQ(condition_actual({"price_min", "price_max"}, m, c), "71,500원");
  EXPECT_EQ(condition_actual({"unknown"}, m, c), std::nullopt);

  EXPECT_EQ(detail::format_metric("change_pct", 0.0), "+0.00%");
  EXPECT_EQ(detail::format_metric("change_pct", -1.0), "-1.00%");
  EXPECT_EQ(detail::format_metric("macd", 0.0), "0 (0선 아래)");
  EXPECT_EQ(detail::format_metric("macd", 1234.4), "1,234 (0선 위)");
  EXPECT_EQ(detail::format_metric("contraction", 0.64), "0.64배");
  EXPECT_EQ(detail::format_metric("is_new_low", true), "맞음");
  EXPECT_EQ(detail::format_metric("rsi", nullptr), "없음");
  EXPECT_EQ(detail::format_metric("ma_trend", "상승"), "상승");
}

TEST(ScreenerWording, Percentiles) {
  // Halves go to the even number, so 1.5 and 2.5 both give 2. The result is then at least 1: 0.38
  // rounds to 0 and is shown as 1.
  const std::pair<double, const char*> cases[] = {{0.38, "1"}, {1.5, "2"}, {2.5, "2"}, {12.7, "13"}, {0.0, "1"}, {100.0, "100"}};
  for (const auto& [value, text] : cases) EXPECT_EQ(format_percentile(value), text) << value;
}

TEST(ScreenerWording, Gaps) {
  const Json m = metrics();
  // The gap is the distance to the limit that was missed, here 3.0 - 1.25 = 1.75. It is positive
  // on either side of a band: an RSI of 75 is 5 above 70 and one of 25 is 5 below 30. A condition
  // that is met, a null metric and conditions on words or flags give nullopt.
  EXPECT_EQ(condition_gap({"change_min"}, m, {{"change_min", 3.0}}), 1.75);
  EXPECT_EQ(condition_gap({"change_min"}, with_value(m, "change_pct", 4.0), {{"change_min", 3.0}}), std::nullopt);
  const Json band = {{"rsi_min", 30}, {"rsi_max", 70}};
  EXPECT_EQ(condition_gap({"rsi_min", "rsi_max"}, with_value(m, "rsi", 75), band), 5.0);
  EXPECT_EQ(condition_gap({"rsi_min", "rsi_max"}, with_value(m, "rsi", 25), band), 5.0);
  EXPECT_EQ(condition_gap({"rsi_min", "rsi_max"}, with_value(m, "rsi", 50), band), std::nullopt);
  EXPECT_EQ(condition_gap({"rsi_min", "rsi_max"}, with_value(m, "rsi", nullptr), band), std::nullopt);
  EXPECT_EQ(condition_gap({"cross"}, m, {{"cross", "골든크로스"}}), std::nullopt);
  EXPECT_EQ(condition_gap({"new_high"}, m, {{"new_high", 20}}), std::nullopt);
  EXPECT_EQ(condition_gap({"macd_zone"}, m, {{"macd_zone", "0선위"}}), std::nullopt);
  EXPECT_EQ(condition_gap({"above_ma"}, m, {{"above_ma", 5}}), std::nullopt);
  EXPECT_EQ(condition_gap({"price_min"}, m, {{"price_min", 80000}}), 8500.0);
  // The gap needs a JSON number as the limit, unlike matches(), which also reads "2.5" as one.
  EXPECT_EQ(condition_gap({"price_max"}, m, {{"price_max", "70000"}}), std::nullopt);  // not a number
}

TEST(ScreenerWording, DroppedCounts) {
  EXPECT_EQ(describe_dropped(Json::object()), "");
  EXPECT_EQ(describe_dropped(nullptr), "");
  EXPECT_EQ(describe_dropped({{"스팩", 3}}), "스팩 3 — 모두 3종목을 후보에서 뺐습니다");
  EXPECT_EQ(describe_dropped({{"스팩", 3}, {"우선주", 12}}), "우선주 12·스팩 3 — 모두 15종목을 후보에서 뺐습니다");
  // Larger counts come first. The two fives don't keep their input order: 관리종목 is printed before
  // 우선주. The total is 7 + 5 + 5 = 17.
  EXPECT_EQ(describe_dropped({{"우선주", 5}, {"관리종목", 5}, {"봉 부족", 7}}),
            "봉 부족 7·관리종목 5·우선주 5 — 모두 17종목을 후보에서 뺐습니다");
}

}  // namespace
}  // namespace priceloom::analytics
