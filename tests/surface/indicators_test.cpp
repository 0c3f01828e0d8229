/*
 * Tests the indicator calculations on price series simple enough to work out by hand.
 * bars_from_closes turns closes, often made by ramp, into bars, and compute_indicators returns one
 * object per requested name. A value that cannot be computed, for lack of bars or because of a
 * zero divisor, has to come back as null and not as 0. The last test feeds a regular swing into
 * compute_support_resistance and checks the zones around its turning points.
 */
#include "surface/indicators.h"

#include <cmath>

#include <gtest/gtest.h>

#include "platform/error.h"

namespace priceloom::surface {
namespace {

// High and low lie 1 above and below each close, so an expected high is the close plus 1. The
// dates merely count up from 20200101 and leave the calendar after 31 rows; they serve as rising
// labels.
Json bars_from_closes(const std::vector<double>& closes, double volume = 100) {
  Json rows = Json::array();
  for (std::size_t i = 0; i < closes.size(); ++i) {
    const double c = closes[i];
    rows.push_back({{"date", std::to_string(20200101 + i)},
                    {"open", c},
                    {"high", c + 1},
                    {"low", c - 1},
                    {"close", c},
                    {"volume", volume}});
  }
  return rows;
}

std::vector<double> ramp(int n, double start, double step) {
  std::vector<double> out;
  for (int i = 0; i < n; ++i) out.push_back(start + step * i);
  return out;
}

const std::vector<std::string> ALL{"ma_phase", "rsi", "volume", "position"};

TEST(ComputeIndicators, ShortWindowsAreNullNeverZero) {
  const Json out = compute_indicators(bars_from_closes(ramp(14, 100, 1)), ALL);
  // The last five closes are 109 to 113, with a mean of 111. RSI stays null because 14 closes give
  // only 13 moves.
  EXPECT_EQ(out["ma_phase"]["ma5"], 111.0);
  EXPECT_TRUE(out["ma_phase"]["ma20"].is_null());
  EXPECT_TRUE(out["ma_phase"]["phase_label"].is_null());
  EXPECT_TRUE(out["rsi"]["value"].is_null());
  EXPECT_TRUE(out["volume"]["ratio_vs_avg_20b"].is_null());
  EXPECT_TRUE(out["position"]["pct_from_high_52w"].is_null());
  EXPECT_EQ(compute_indicators(Json::array(), ALL)["rsi"]["value"], nullptr);
}

TEST(ComputeIndicators, TrendsAndRsi) {
  Json up = compute_indicators(bars_from_closes(ramp(60, 100, 1)), ALL);
  EXPECT_EQ(up["ma_phase"]["phase"], "bullish");
  EXPECT_EQ(up["ma_phase"]["phase_label"], "정배열");
  // Without a single loss the RSI takes its upper end instead of failing on a division by zero.
  EXPECT_EQ(up["rsi"]["value"], 100.0);
  EXPECT_EQ(up["rsi"]["state"], "과매수");
  Json down = compute_indicators(bars_from_closes(ramp(60, 200, -1)), ALL);
  EXPECT_EQ(down["ma_phase"]["phase"], "bearish");
  EXPECT_EQ(down["rsi"]["value"], 0.0);
  EXPECT_EQ(down["rsi"]["state"], "과매도");
  // prices that never move: RSI cannot be computed
  EXPECT_TRUE(compute_indicators(bars_from_closes(std::vector<double>(30, 50)), {"rsi"})["rsi"]["value"].is_null());
  // alternating +2 / -1 moves: Wilder's average after 15 bars
  std::vector<double> zig{100};
  for (int i = 1; i < 15; ++i) zig.push_back(zig.back() + (i % 2 ? 2 : -1));
  const Json rsi = compute_indicators(bars_from_closes(zig), {"rsi"})["rsi"];
  // 7 gains of 2 and 7 losses of 1 over 14 moves: RS = 2, RSI = 66.67
  EXPECT_EQ(rsi["value"], 66.67);
  EXPECT_EQ(rsi["state"], "중립");
}

TEST(ComputeIndicators, VolumeRatio) {
  Json bars = bars_from_closes(ramp(21, 100, 0.5));
  bars[20]["volume"] = 300;
  // The average covers the 20 bars before the last: 300 / 100 = 3.0. With the last bar included it
  // would be 300 / 110 = 2.73.
  EXPECT_EQ(compute_indicators(bars, {"volume"})["volume"]["ratio_vs_avg_20b"], 3.0);
  bars = bars_from_closes(ramp(21, 100, 0.5), 0);
  // An average volume of 0 leaves nothing to divide by.
  EXPECT_TRUE(compute_indicators(bars, {"volume"})["volume"]["ratio_vs_avg_20b"].is_null());
}

TEST(ComputeIndicators, YearPosition) {
  std::vector<double> closes = ramp(252, 100, 0);
  closes[10] = 200;  // the high of the year: 201
  // Measured from the highest high, not the highest close: 150.75 / 201 - 1 = -0.25.
  closes.back() = 150.75;
  const Json pos = compute_indicators(bars_from_closes(closes), {"position"})["position"];
  EXPECT_EQ(pos["high_52w"], 201.0);
  EXPECT_EQ(pos["pct_from_high_52w"], -25.0);
}

TEST(ComputeIndicators, BadInput) {
  EXPECT_THROW(compute_indicators(bars_from_closes({1, 2}), {"macd"}), InvalidValueError);
  Json bars = bars_from_closes({1, 2});
  bars[1].erase("close");
  EXPECT_THROW(compute_indicators(bars, {"rsi"}), LookupFailedError);
}

TEST(ComputeSupportResistance, ZonesAroundSwings) {
  // a range between about 10,000 and 11,000 won, swinging every 8 bars, ending in the middle
  Json rows = Json::array();
  for (int i = 0; i < 60; ++i) {
    // One cycle is 16 bars: up by 125 a bar from 10,000 to 11,000 at phase 8, then down again. The
    // lows bottom out at 9,980 and the highs peak at 11,020.
    const int phase = i % 16;
    const int mid = phase < 8 ? 10000 + phase * 125 : 11000 - (phase - 8) * 125;
    rows.push_back({{"date", std::to_string(20260101 + i)},
                    {"open", mid},
                    {"high", mid + 20},
                    {"low", mid - 20},
                    {"close", mid},
                    {"volume", 1},
                    {"extra", "kept"}});
  }
  // The last close separates the two lists: zones under it are support, those over it resistance.
  rows.back()["close"] = 10500;
  const Json out = compute_support_resistance(rows);
  ASSERT_FALSE(out["support_levels"].empty());
  ASSERT_FALSE(out["resistance_levels"].empty());
  const Json& s = out["support_levels"][0];
  const Json& r = out["resistance_levels"][0];
  EXPECT_EQ(s["kind"], "support");
  EXPECT_EQ(r["kind"], "resistance");
  EXPECT_TRUE(s["price_range"][0].is_number_integer());
  // Only asks that the zone contains the turning price, which leaves its width open.
  EXPECT_LE(s["price_range"][0].get<int>(), 9980);
  EXPECT_GE(s["price_range"][1].get<int>(), 9980);
  EXPECT_LE(r["price_range"][0].get<int>(), 11020);
  EXPECT_GE(r["price_range"][1].get<int>(), 11020);
  EXPECT_GE(s["touches"].get<int>(), 3);
  EXPECT_EQ(s["strength"], "strong");
  EXPECT_TRUE(compute_support_resistance(Json::array())["support_levels"].empty());
}

}  // namespace
}  // namespace priceloom::surface
