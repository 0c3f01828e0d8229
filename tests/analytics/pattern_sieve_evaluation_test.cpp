/*
 * Checks the record that evaluate() builds from daily price rows, moving-average periods and a set
 * of options. Too few bars or an unreadable price yields no record at all, while an optional
 * measure that cannot be computed is null inside a record that stands. The first test pins each
 * field for one 60-bar series; the later ones vary length, row order, value types and window sizes
 * around the limits. Two sources feed them: test::rows() for a fixed series, and from_closes()
 * where the expected number should be easy to work out by hand.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "analytics/pattern_sieve_evaluation.h"
#include "analytics/screener_series.h"

namespace priceloom::analytics {
namespace {

// With table periods of 5, 20 and 40, the 10 from trend_ma and the 30 from extra_ma are not in the
// table, so they appear in all_ma but not in ma.
EvaluateOptions everything() {
  EvaluateOptions o;
  o.extra_ma = {30};
  o.cross_pair = std::make_pair(5, 20);
  o.cross_within = 3;
  o.volume_ma = 20;
  o.trend_ma = 10;
  o.high_low_days = 20;
  o.change_days = 5;
  o.range_days = 10;
  o.macd_within = 2;
  o.rsi_period = 14;
  return o;
}

TEST(ScreenerEvaluate, MetricsMatchIndependentlyComputedNumbers) {
  const auto record = evaluate(test::rows(60), {5, 20, 40}, everything());
  ASSERT_TRUE(record.has_value());
  const Json& m = *record;
  std::vector<std::string> keys;
  // Keys are collected in iteration order, so moving a field fails the test just as dropping one
  // does.
  for (const auto& [key, value] : m.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{
                      "close", "bars", "last_date", "ma", "all_ma", "ma_trend", "macd", "macd_cross",
                      "macd_cross_bars_ago", "rsi", "is_new_high", "is_new_low", "change_pct", "range_position",
                      "ma_spread", "ma_order", "volatility_pct", "band_width", "contraction", "range_recent",
                      "range_previous", "dist_center", "cross", "cross_bars_ago", "volume_ratio"}));

  EXPECT_EQ(m["close"], Json(1376.0));
  // The comparison above would also pass for the integer 1376, so the type is checked separately.
  EXPECT_TRUE(m["close"].is_number_float());
  EXPECT_EQ(m["bars"], 60);
  EXPECT_EQ(m["last_date"], "20240304");
  EXPECT_EQ(m["ma"].dump(), R"({"5":1312.8,"20":1266.1,"40":1239.575})");
  // the table's periods, then the further ones in ascending order
  std::vector<std::string> all_ma;
  for (const auto& [key, value] : m["all_ma"].items()) all_ma.push_back(key);
  EXPECT_EQ(all_ma, (std::vector<std::string>{"5", "20", "40", "10", "30"}));
  EXPECT_NEAR(m["all_ma"]["10"].get<double>(), 1290.6, 1e-9);
  EXPECT_NEAR(m["all_ma"]["30"].get<double>(), 1249.8, 1e-9);

  EXPECT_EQ(m["ma_trend"], "상승");
  EXPECT_NEAR(m["macd"].get<double>(), 33.910658334896425, 1e-9);
  EXPECT_EQ(m["macd_cross"], "골든크로스");
  EXPECT_EQ(m["macd_cross_bars_ago"], 1);
  EXPECT_NEAR(m["rsi"].get<double>(), 52.940879514612853, 1e-9);
  EXPECT_EQ(m["is_new_high"], false);
  EXPECT_EQ(m["is_new_low"], false);
  // The close five bars back is 1218, and 1376 / 1218 - 1 gives 12.97%.
  EXPECT_NEAR(m["change_pct"].get<double>(), 12.972085385878485, 1e-9);
  EXPECT_NEAR(m["range_position"].get<double>(), 70.4, 1e-9);
  // Distance between the highest and lowest table average as a share of the close: (1312.8 -
  // 1239.575) / 1376 = 5.32%. The further averages 10 and 30 play no part.
  EXPECT_NEAR(m["ma_spread"].get<double>(), 5.3215843023255749, 1e-9);
  EXPECT_EQ(m["ma_order"], "정배열");
  // Windows of 20 bars over 60 bars give 60 - 20 + 1 = 41 band widths, of which 11 are at or below
  // the latest one.
  EXPECT_NEAR(m["volatility_pct"].get<double>(), 100.0 * 11 / 41, 1e-9);
  EXPECT_NEAR(m["band_width"].get<double>(), 38.906965976060121, 1e-9);
  // This is range_recent / range_previous, 27.25 / 15.77 = 1.73, so a value above 1 means the
  // range has widened.
  EXPECT_NEAR(m["contraction"].get<double>(), 1.728110599078341, 1e-9);
  EXPECT_NEAR(m["range_recent"].get<double>(), 27.252906976744185, 1e-9);
  EXPECT_NEAR(m["range_previous"].get<double>(), 15.770348837209303, 1e-9);
  // The centre is the mean of the table averages, (1312.8 + 1266.1 + 1239.575) / 3 = 1272.825, and
  // the close lies 103.175 above it, 7.50% of 1376.
  EXPECT_NEAR(m["dist_center"].get<double>(), 7.4981831395348975, 1e-9);
  EXPECT_EQ(m["cross"], "골든크로스");
  // Two bars back lies within cross_within = 3; a later test narrows that window to 0 and loses
  // the same cross.
  EXPECT_EQ(m["cross_bars_ago"], 2);
  EXPECT_NEAR(m["volume_ratio"].get<double>(), 0.67796610169491522, 1e-9);
}

TEST(ScreenerEvaluate, OptionalMeasuresStayNullUnlessAskedFor) {
  const auto record = evaluate(test::rows(60), {5, 20});
  ASSERT_TRUE(record.has_value());
  for (const char* key : {"ma_trend", "macd", "macd_cross", "macd_cross_bars_ago", "rsi", "is_new_high", "is_new_low",
                          "change_pct", "range_position", "cross", "cross_bars_ago", "volume_ratio"}) {
    EXPECT_TRUE((*record)[key].is_null()) << key;
  }
  // Without further periods from the options, both maps hold the same averages.
  EXPECT_EQ((*record)["ma"], (*record)["all_ma"]);
}

TEST(ScreenerEvaluate, MinimumBarsAndWidthCount) {
  // (5, 20) with the defaults needs vol_window + 2 = 22 bars
  EXPECT_EQ(evaluate(test::rows(21), {5, 20}), std::nullopt);
  const auto record = evaluate(test::rows(22), {5, 20});
  ASSERT_TRUE(record.has_value());
  // three widths: 49.387, 49.013, 49.051 -> two of three at or below the latest
  EXPECT_NEAR((*record)["band_width"].get<double>(), 49.051224956424555, 1e-9);
  EXPECT_NEAR((*record)["volatility_pct"].get<double>(), 200.0 / 3, 1e-9);
  // the longest period needs one bar more than itself; the look-back one bar more than itself
  EXPECT_EQ(evaluate(test::rows(40), {5, 40}), std::nullopt);
  EXPECT_TRUE(evaluate(test::rows(41), {5, 40}).has_value());
  EvaluateOptions change;
  change.change_days = 40;
  EXPECT_EQ(evaluate(test::rows(40), {5}, change), std::nullopt);
  EXPECT_TRUE(evaluate(test::rows(41), {5}, change).has_value());
  EvaluateOptions wide;
  // Two adjoining windows of 12 bars, the recent one and the previous one, need 2 * 12 = 24 bars.
  wide.contraction_window = 12;
  EXPECT_EQ(evaluate(test::rows(23), {5}, wide), std::nullopt);
  EXPECT_TRUE(evaluate(test::rows(24), {5}, wide).has_value());
  EXPECT_EQ(evaluate(Json::array(), {5}), std::nullopt);
}

TEST(ScreenerEvaluate, InputOrderDuplicatesAndTextValues) {
  const Json rows = test::rows(60);
  Json reversed = Json::array();
  for (auto it = rows.rbegin(); it != rows.rend(); ++it) reversed.push_back(*it);
  // Rows are put in date order before anything is computed, so callers may pass them newest first.
  EXPECT_EQ(evaluate(reversed, {5, 20, 40}, everything()), evaluate(rows, {5, 20, 40}, everything()));

  // a repeated date is kept and counted; equal dates keep their input order
  Json doubled = rows;
  // The copy shares the last date but is appended after it, so it becomes the latest bar and its
  // close of 1500 is the one reported.
  Json copy = rows[59];
  copy["close"] = 1500;
  doubled.push_back(copy);
  const auto with_copy = evaluate(doubled, {5, 20});
  ASSERT_TRUE(with_copy.has_value());
  EXPECT_EQ((*with_copy)["bars"], 61);
  EXPECT_EQ((*with_copy)["close"], 1500.0);

  Json text = rows;
  for (auto& row : text) {
    row["close"] = std::to_string(row["close"].get<int>());
    // Numeric text may carry a leading space and a decimal part and still has to give the same
    // record as plain numbers.
    row["high"] = " " + std::to_string(row["high"].get<int>()) + ".0";
  }
  EXPECT_EQ(evaluate(text, {5, 20, 40}, everything()), evaluate(rows, {5, 20, 40}, everything()));

  // Bar 10 is far from the latest of 60, yet one bad close there voids the whole record. A
  // thousands separator is not parsed, and true is not taken as 1.
  for (const Json& bad : {Json(nullptr), Json("1,376"), Json("abc"), Json(true)}) {
    Json broken = rows;
    broken[10]["close"] = bad;
    EXPECT_EQ(evaluate(broken, {5, 20}), std::nullopt) << bad.dump();
  }
  Json no_low = rows;
  no_low[3].erase("low");
  EXPECT_EQ(evaluate(no_low, {5, 20}), std::nullopt);
  Json zero_last = rows;
  // The latest close is the divisor of the percentage measures, so a zero there leaves no usable
  // record.
  zero_last[59]["close"] = 0;
  EXPECT_EQ(evaluate(zero_last, {5, 20}), std::nullopt);
}

TEST(ScreenerEvaluate, VolumeRatio) {
  EvaluateOptions volume;
  volume.volume_ma = 20;
  Json rows = test::rows(30);
  for (auto& row : rows) row["volume"] = 500;
  EXPECT_EQ((*evaluate(rows, {5}, volume))["volume_ratio"], 1.0);
  // missing, null and empty volumes count as 0; twenty zeros give no ratio, not 0
  for (int i = 10; i < 30; ++i) rows[static_cast<std::size_t>(i)]["volume"] = (i % 3 == 0) ? Json("") : Json(0);
  rows[12].erase("volume");
  rows[13]["volume"] = nullptr;
  const auto zeros = evaluate(rows, {5}, volume);
  ASSERT_TRUE(zeros.has_value());
  EXPECT_TRUE((*zeros)["volume_ratio"].is_null());
  // one unreadable volume leaves only the ratio null
  Json unreadable = test::rows(30);
  // Bar 0 lies outside the last 20 bars, yet its volume still makes the ratio null: readability is
  // required of the entire series.
  unreadable[0]["volume"] = "n/a";
  const auto record = evaluate(unreadable, {5}, volume);
  ASSERT_TRUE(record.has_value());
  EXPECT_TRUE((*record)["volume_ratio"].is_null());
  // more bars averaged than there are
  volume.volume_ma = 31;
  EXPECT_TRUE((*evaluate(test::rows(30), {5}, volume))["volume_ratio"].is_null());
}

// Rows built from closes alone, with highs and lows a fixed distance away.
Json from_closes(const std::vector<double>& closes, double spread = 1.0) {
  Json rows = Json::array();
  for (std::size_t i = 0; i < closes.size(); ++i) {
    // Starting at 1000 keeps the numbers at four digits, so sorting the dates as text follows the
    // index. These dates are not calendar days, which evaluate() accepts.
    rows.push_back({{"date", "D" + std::to_string(1000 + i)},
                    {"high", closes[i] + spread},
                    {"low", closes[i] - spread},
                    {"close", closes[i]},
                    {"volume", 100}});
  }
  return rows;
}

TEST(ScreenerEvaluate, PercentileRanksTheLatestWidthAmongAll) {
  std::vector<double> calm(40, 100.0);
  // Closes alternate between 99 and 101, so the windows before the final jump are equally wide.
  for (std::size_t i = 0; i < calm.size(); ++i) calm[i] += (i % 2) ? 1 : -1;
  std::vector<double> wild = calm;
  wild.back() = 140;  // the widest window ends on the latest bar
  EXPECT_EQ((*evaluate(from_closes(wild), {5}))["volatility_pct"], 100.0);
  std::vector<double> quieting;
  // The swing shrinks from 40 to 1, so each window is narrower than the one before it. The latest
  // ranks lowest and counts only itself among 40 - 20 + 1 = 21 widths.
  for (int i = 0; i < 40; ++i) quieting.push_back(100 + (i % 2 ? 1 : -1) * (40 - i));
  // the narrowest, unshared, window is the latest: 100 / 21 widths
  EXPECT_NEAR((*evaluate(from_closes(quieting), {5}))["volatility_pct"].get<double>(), 100.0 / 21, 1e-12);
}

TEST(ScreenerEvaluate, ShapeMeasuresOnSmallSeries) {
  std::vector<double> closes(30, 100.0);
  const auto single = evaluate(from_closes(closes), {5});
  ASSERT_TRUE(single.has_value());
  // With a single average the highest and lowest are the same, so the spread is 0, and the order
  // counts as ascending because no pair contradicts it.
  EXPECT_EQ((*single)["ma_spread"], 0.0);
  EXPECT_EQ((*single)["ma_order"], "정배열");
  EXPECT_EQ((*single)["dist_center"], 0.0);

  // flat highs and lows over the previous window: no contraction, ranges still numbers
  Json rows = from_closes(closes, 0.0);
  // Only the last five bars move, so the recent range is (102 - 99) / 100 = 3% and the previous
  // one is 0, which cannot serve as the divisor of the contraction.
  for (std::size_t i = 25; i < 30; ++i) {
    rows[i]["high"] = 102;
    rows[i]["low"] = 99;
  }
  const auto flat = evaluate(rows, {5});
  ASSERT_TRUE(flat.has_value());
  EXPECT_TRUE((*flat)["contraction"].is_null());
  EXPECT_EQ((*flat)["range_recent"], 3.0);
  EXPECT_EQ((*flat)["range_previous"], 0.0);

  // new high on closes: equal to the best earlier close counts, an earlier intraday high does not matter
  std::vector<double> highs(30, 100.0);
  highs[10] = 120;
  highs.back() = 120;
  Json peak = from_closes(highs);
  // Bar 20 is the oldest of the last ten, so its high of 200 sets the top for range_position, (120
  // - 99) / (200 - 99) = 20.8%, while is_new_high looks at closes and ignores it.
  peak[20]["high"] = 200;
  EvaluateOptions o;
  o.high_low_days = 20;
  o.change_days = 1;
  o.range_days = 10;
  const auto record = evaluate(peak, {5}, o);
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ((*record)["is_new_high"], true);
  EXPECT_EQ((*record)["is_new_low"], false);
  EXPECT_NEAR((*record)["change_pct"].get<double>(), 20.0, 1e-9);
  EXPECT_NEAR((*record)["range_position"].get<double>(), (120.0 - 99.0) / (200.0 - 99.0) * 100, 1e-12);
}

TEST(ScreenerEvaluate, WindowsBelowOneAndTooFewBarsForOneMeasure) {
  const Json rows = test::rows(60);
  // cross_within 0 searches the latest bar only; macd_within 0 leaves MACD off
  EvaluateOptions o;
  o.cross_pair = std::make_pair(5, 20);
  o.cross_within = 0;
  o.macd_within = 0;
  const auto record = evaluate(rows, {5, 20}, o);
  ASSERT_TRUE(record.has_value());
  EXPECT_TRUE((*record)["cross"].is_null());  // the cross lies two bars back
  EXPECT_TRUE((*record)["macd"].is_null());
  Json shifted = Json::array();
  // Dropping the last two bars makes the bar with the cross the latest one, where a window of 0
  // finds it.
  for (std::size_t i = 0; i < 58; ++i) shifted.push_back(rows[i]);
  EXPECT_EQ((*evaluate(shifted, {5, 20}, o))["cross"], "골든크로스");

  // 34 bars: MACD null in a record that stands
  EvaluateOptions macd;
  macd.macd_within = 3;
  const auto short_macd = evaluate(test::rows(34), {5, 20}, macd);
  ASSERT_TRUE(short_macd.has_value());
  EXPECT_TRUE((*short_macd)["macd"].is_null());
  EXPECT_TRUE((*short_macd)["macd_cross"].is_null());
  EXPECT_TRUE((*short_macd)["macd_cross_bars_ago"].is_null());
  EXPECT_TRUE((*evaluate(test::rows(35), {5, 20}, macd))["macd"].is_number());

  // a trend average with too few bars for trend_count + 1 means: null trend, record stands
  EvaluateOptions trend;
  // Three means of 25 bars need 25 + 2 = 27 bars, one more than the 26 given below.
  trend.trend_ma = 25;
  trend.trend_count = 2;
  const auto short_trend = evaluate(test::rows(26), {5}, trend);
  ASSERT_TRUE(short_trend.has_value());
  EXPECT_TRUE((*short_trend)["ma_trend"].is_null());

  EvaluateOptions rsi;
  // Thirty price changes need 31 closes, so 30 bars fall one short.
  rsi.rsi_period = 30;
  EXPECT_TRUE((*evaluate(test::rows(30), {5}, rsi))["rsi"].is_null());
  EXPECT_TRUE((*evaluate(test::rows(31), {5}, rsi))["rsi"].is_number());
}

}  // namespace
}  // namespace priceloom::analytics
