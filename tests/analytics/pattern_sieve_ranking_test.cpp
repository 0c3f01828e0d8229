/*
 * Checks how a stock's metrics are held against a set of conditions and how stocks are put in
 * order. matches() joins the conditions with AND, rank_score() turns the metrics into a number
 * where lower comes first, and sort_label() names that order in words. Score and label both depend
 * on which conditions are in force, so they are tested side by side. The rows start from the one
 * sample in stock() and use with() to change just the metrics they are about.
 */
#include <gtest/gtest.h>

#include <limits>

#include "analytics/pattern_sieve_ranking.h"

namespace priceloom::analytics {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

// The base sample that the expected results below are worked out from, so changing a number here
// shifts many rows. The close equals the 20 average, lies above the 5 and below the 60. The 60
// average is in all_ma but not in ma, which lets a row show which of the two was read.
Json stock() {
  return {{"close", 71500.0},
          {"bars", 120},
          {"last_date", "20240621"},
          {"ma", {{"5", 71000.0}, {"20", 71500.0}}},
          {"all_ma", {{"5", 71000.0}, {"20", 71500.0}, {"60", 72000.0}}},
          {"ma_trend", "상승"},
          {"macd", 12.5},
          {"macd_cross", "골든크로스"},
          {"macd_cross_bars_ago", 4},
          {"rsi", 28.4},
          {"is_new_high", true},
          {"is_new_low", false},
          {"change_pct", 6.5},
          {"range_position", 87.0},
          {"ma_spread", 1.5},
          {"ma_order", "정배열"},
          {"volatility_pct", 40.0},
          {"band_width", 8.0},
          {"contraction", 0.7},
          {"range_recent", 3.0},
          {"range_previous", 4.2},
          {"dist_center", 1.2},
          {"cross", "골든크로스"},
          {"cross_bars_ago", 3},
          {"volume_ratio", 2.5}};
}

// Takes the metrics by value, so a row can't affect the next one. A changed key is replaced as a
// whole: {"all_ma", {}} empties the averages and doesn't merge with them, and null is stored as a
// null metric.
Json with(Json metrics, const Json& changes) {
  for (const auto& [key, value] : changes.items()) metrics[key] = value;
  return metrics;
}

TEST(ScreenerMatches, EveryConditionAndItsBoundary) {
  struct Case {
    Json conditions;
    Json changes;  // applied to the stock's metrics
    bool passes;
  };
  // Limits are inclusive: a spread of 2.5 passes a maximum of 2.5 and 2.51 fails. The MACD zones
  // are strict instead, so a value of exactly 0 lies in neither. A null metric fails the condition
  // that reads it, except that a null all_ma falls back to ma. A new_high of 0 counts as not asked
  // for, so it passes even with is_new_high false.
  const Case cases[] = {
      {Json::object(), Json::object(), true},
      {{{"ma_spread_max", 2.5}}, {{"ma_spread", 2.5}}, true},
      {{{"ma_spread_max", 2.5}}, {{"ma_spread", 2.51}}, false},
      {{{"ma_spread_max", "2.5"}}, {{"ma_spread", 2.5}}, true},  // thresholds read as numbers
      {{{"ma_order", "정배열"}}, Json::object(), true},
      {{{"ma_order", "역배열"}}, Json::object(), false},
      {{{"volatility_pct_max", 35}}, Json::object(), false},
      {{{"contraction_max", 0.7}}, Json::object(), true},
      {{{"contraction_max", 1}}, {{"contraction", nullptr}}, false},
      {{{"dist_center_max", 1.0}}, Json::object(), false},
      {{{"price_min", 71500}, {"price_max", 71500}}, Json::object(), true},
      {{{"price_min", 71501}}, Json::object(), false},
      {{{"price_max", 71499}}, Json::object(), false},
      // a close equal to the average passes both sides
      {{{"above_ma", 20}, {"below_ma", 20}}, Json::object(), true},
      {{{"above_ma", 20.9}}, Json::object(), true},  // period cut toward zero
      {{{"above_ma", 60}}, Json::object(), false},
      {{{"below_ma", 5}}, Json::object(), false},
      {{{"above_ma", 120}}, Json::object(), false},  // no such average
      {{{"above_ma", 60}}, {{"all_ma", Json::object()}}, false},
      {{{"above_ma", 5}}, {{"all_ma", nullptr}}, true},  // falls back to the table's averages
      {{{"above_ma", 5}}, {{"all_ma", nullptr}, {"ma", nullptr}}, false},
      {{{"cross", "골든크로스"}}, Json::object(), true},
      {{{"cross", "골든크로스"}}, {{"cross", nullptr}}, false},
      {{{"cross", "데드크로스"}}, Json::object(), false},
      {{{"volume_ratio_min", 2}}, {{"volume_ratio", nullptr}}, false},
      {{{"volume_ratio_min", 2.5}, {"volume_ratio_max", 2.5}}, Json::object(), true},
      {{{"volume_ratio_max", 2}}, Json::object(), false},
      {{{"ma_trend", "하락"}}, Json::object(), false},
      {{{"ma_trend", "상승"}}, {{"ma_trend", nullptr}}, false},
      {{{"new_high", 20}}, Json::object(), true},
      {{{"new_high", 20}}, {{"is_new_high", nullptr}}, false},
      {{{"new_high", 0}}, {{"is_new_high", false}}, true},  // 0 is not asked for
      {{{"new_low", 20}}, Json::object(), false},
      {{{"new_low", true}}, {{"is_new_low", true}}, true},
      {{{"change_min", 6.5}, {"change_max", 6.5}}, Json::object(), true},
      {{{"change_min", 7}}, Json::object(), false},
      {{{"change_max", 5}}, {{"change_pct", nullptr}}, false},
      {{{"macd", "골든크로스"}}, Json::object(), true},
      {{{"macd", "데드크로스"}}, Json::object(), false},
      {{{"macd_zone", "0선위"}}, Json::object(), true},
      {{{"macd_zone", "0선아래"}}, Json::object(), false},
      {{{"macd_zone", "0선위"}}, {{"macd", 0.0}}, false},
      {{{"macd_zone", "0선아래"}}, {{"macd", 0.0}}, false},
      {{{"macd_zone", "0선아래"}}, {{"macd", -0.1}}, true},
      {{{"macd_zone", "0선위"}}, {{"macd", nullptr}}, false},
      {{{"rsi_min", 30}}, Json::object(), false},
      {{{"rsi_max", 28.4}}, Json::object(), true},
      {{{"rsi_max", 70}}, {{"rsi", nullptr}}, false},
      {{{"range_position_min", 87}, {"range_position_max", 87}}, Json::object(), true},
      {{{"range_position_max", 80}}, Json::object(), false},
      {{{"range_position_min", 10}}, {{"range_position", nullptr}}, false},
      // every condition joined by AND: one failing spoils the rest
      {{{"ma_order", "정배열"}, {"cross", "골든크로스"}, {"rsi_max", 20}}, Json::object(), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(matches(with(stock(), c.changes), c.conditions), c.passes)
        << c.conditions.dump() << " with " << c.changes.dump();
  }
}

// The conditions form a ladder, and the highest one in force decides. Most rows pair a condition
// with the next one down, so swapping two rungs breaks a row: rsi_max with rsi_min must rank by
// low RSI, and rsi_min with change_min by high RSI.
TEST(ScreenerRanking, TheLadderDecidesScoreAndLabel) {
  struct Row {
    Json conditions;
    double score;
    std::string_view label;
  };
  // Orders that put large values first use the negated metric, since lower scores lead: a volume
  // ratio of 2.5 scores -2.5. The long row near the end holds conditions without a rung of their
  // own, plus a new_high of 0, and falls through to dist_center, 1.2, just as an empty set does.
  const Row rows[] = {
      {{{"ma_spread_max", 2.5}, {"volatility_pct_max", 50}}, 5.0, "이평폭과 변동성을 함께 본 순"},
      {{{"ma_spread_max", 2.5}, {"contraction_max", 1}}, 1.5, "이평선이 많이 모인 순"},
      {{{"volatility_pct_max", 50}, {"contraction_max", 1}}, 40.0, "변동성이 낮은 순"},
      {{{"contraction_max", 1}, {"volume_ratio_min", 2}}, 0.7, "고저폭이 많이 좁아진 순"},
      {{{"volume_ratio_min", 2}, {"cross", "골든크로스"}}, -2.5, "거래량이 많이 늘어난 순"},
      {{{"cross", "골든크로스"}, {"macd", "골든크로스"}}, 3.0, "크로스가 최근에 난 순"},
      {{{"macd", "골든크로스"}, {"rsi_max", 70}}, 4.0, "MACD 크로스가 최근에 난 순"},
      {{{"rsi_min", 30}, {"rsi_max", 70}}, 28.4, "RSI 가 낮은 순"},
      {{{"rsi_min", 30}, {"change_min", 1}}, -28.4, "RSI 가 높은 순"},
      {{{"change_min", 1}, {"change_max", 9}}, -6.5, "많이 오른 순"},
      {{{"change_max", 9}, {"new_high", 20}}, 6.5, "많이 내린 순"},
      {{{"new_high", 20}, {"new_low", 20}}, -87.0, "기간 고점에 가까운 순"},
      {{{"new_low", 20}, {"range_position_max", 90}}, 87.0, "기간 저점에 가까운 순"},
      {{{"range_position_max", 90}, {"range_position_min", 10}}, 87.0, "기간 저점에 가까운 순"},
      {{{"range_position_min", 10}, {"ma_order", "정배열"}}, -87.0, "기간 고점에 가까운 순"},
      {{{"ma_order", "정배열"},
        {"ma_trend", "상승"},
        {"macd_zone", "0선위"},
        {"above_ma", 20},
        {"below_ma", 60},
        {"dist_center_max", 3},
        {"price_min", 1000},
        {"price_max", 100000},
        {"volume_ratio_max", 5},
        {"new_high", 0}},
       1.2,
       "종가가 이평 뭉치에 가까운 순"},
      {Json::object(), 1.2, "종가가 이평 뭉치에 가까운 순"},
  };
  for (const auto& row : rows) {
    // The score and the label are checked on the same row, because a label from another rung would
    // describe an order the list doesn't have.
    EXPECT_DOUBLE_EQ(rank_score(stock(), row.conditions), row.score) << row.conditions.dump();
    EXPECT_EQ(sort_label(row.conditions), row.label) << row.conditions.dump();
  }
}

// A missing metric scores positive infinity even where the metric is normally negated. Negating
// the infinity too would give the lowest score of all and move stocks without data to the front.
TEST(ScreenerRanking, NullMetricsComeLast) {
  const std::pair<Json, const char*> cases[] = {
      {{{"volume_ratio_min", 2}}, "volume_ratio"}, {{{"contraction_max", 1}}, "contraction"},
      {{{"cross", "골든크로스"}}, "cross_bars_ago"},  {{{"macd", "데드크로스"}}, "macd_cross_bars_ago"},
      {{{"rsi_min", 30}}, "rsi"},                    {{{"change_max", 3}}, "change_pct"},
      {{{"new_high", 20}}, "range_position"},        {{{"new_low", 20}}, "range_position"},
  };
  for (const auto& [conditions, metric] : cases) {
    EXPECT_EQ(rank_score(with(stock(), {{metric, nullptr}}), conditions), kInf) << metric;
  }
  // a null condition value is not in force
  EXPECT_EQ(sort_label({{"ma_spread_max", nullptr}}), "종가가 이평 뭉치에 가까운 순");
}

}  // namespace
}  // namespace priceloom::analytics
