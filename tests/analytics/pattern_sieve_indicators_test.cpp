#include <gtest/gtest.h>

#include <vector>

#include "analytics/pattern_sieve_indicators.h"
#include "analytics/screener_series.h"

namespace priceloom::analytics {
namespace {

using detail::Cross;

TEST(ScreenerIndicators, SimpleMovingAverages) {
  const std::vector<double> v{1, 2, 3};
  EXPECT_EQ(detail::sma(v, 3), 2.0);
  EXPECT_EQ(detail::sma(v, 4), std::nullopt);
  EXPECT_EQ(detail::sma_at(v, 2, 2), 1.5);  // end = n: the first n values
  EXPECT_EQ(detail::sma_at(v, 2, 3), 2.5);
  EXPECT_EQ(detail::sma_at(v, 2, 1), std::nullopt);
  EXPECT_EQ(detail::sma_at(v, 2, 4), std::nullopt);
}

TEST(ScreenerIndicators, MovingAverageCrossIsStrictAndMostRecentFirst) {
  // SMA(1) against SMA(2): the short line is the close itself
  const std::vector<double> golden_now{10, 10, 9, 12};  // before: 9 < 9.5; now: 12 > 10.5
  EXPECT_EQ(detail::find_cross(golden_now, 1, 2, 1), (Cross{CROSS_GOLDEN, 0}));
  const std::vector<double> golden_before{10, 10, 9, 12, 13};
  EXPECT_EQ(detail::find_cross(golden_before, 1, 2, 1), std::nullopt);
  EXPECT_EQ(detail::find_cross(golden_before, 1, 2, 2), (Cross{CROSS_GOLDEN, 1}));
  // dead cross on the latest bar, golden one bar earlier: the latest wins
  const std::vector<double> both{10, 10, 9, 12, 8};
  EXPECT_EQ(detail::find_cross(both, 1, 2, 5), (Cross{CROSS_DEAD, 0}));
  // equal on the bar before the latest (10 == 10), apart on the latest: no cross at all
  const std::vector<double> touch{10, 10, 10, 12};
  EXPECT_EQ(detail::find_cross(touch, 1, 2, 1), std::nullopt);
  // a window reaching past the first full long average ends the search quietly
  EXPECT_EQ(detail::find_cross(touch, 1, 2, 50), std::nullopt);
  EXPECT_EQ(detail::find_cross(golden_now, 1, 2, 0), std::nullopt);

  // the generated series: 5/20 golden cross two bars ago (independently computed)
  const auto closes = test::closes(60);
  EXPECT_EQ(detail::find_cross(closes, 5, 20, 3), (Cross{CROSS_GOLDEN, 2}));
  EXPECT_EQ(detail::find_cross(closes, 5, 20, 2), std::nullopt);
}

TEST(ScreenerIndicators, EmaIsSeededWithTheFirstValue) {
  EXPECT_EQ(detail::ema_series(std::vector<double>{10, 20}, 1), (std::vector<double>{10, 20}));
  EXPECT_EQ(detail::ema_series(std::vector<double>{10, 20}, 3), (std::vector<double>{10, 15}));
  // k = 0.5: 10, 15, 12.5, 16.25
  EXPECT_EQ(detail::ema_series(std::vector<double>{10, 20, 10, 20}, 3), (std::vector<double>{10, 15, 12.5, 16.25}));
  EXPECT_TRUE(detail::ema_series(std::vector<double>{}, 3).empty());
}

TEST(ScreenerIndicators, MacdNeeds35ClosesAndKeepsItsWarmUp) {
  EXPECT_EQ(macd_series(std::vector<double>(34, 100.0)), std::nullopt);
  const auto flat = macd_series(std::vector<double>(35, 100.0));
  ASSERT_TRUE(flat.has_value());
  EXPECT_EQ(flat->macd.size(), 35u);
  EXPECT_EQ(flat->signal.size(), 35u);
  EXPECT_EQ(flat->hist.size(), 35u);
  EXPECT_EQ(flat->macd.back(), 0.0);

  // independently computed on the generated series
  const auto closes = test::closes(60);
  const auto m = macd_series(closes);
  ASSERT_TRUE(m.has_value());
  EXPECT_NEAR(m->macd.back(), 33.910658334896425, 1e-9);
  EXPECT_NEAR(m->signal.back(), 23.191623263389562, 1e-9);
  EXPECT_NEAR(m->hist.back(), 10.719035071506863, 1e-9);
  EXPECT_NEAR(m->macd[34], 19.02522038995653, 1e-9);
  EXPECT_NEAR(m->hist[34], -5.3299653073892941, 1e-9);
  EXPECT_EQ(detail::macd_cross(m->hist, 1), std::nullopt);
  EXPECT_EQ(detail::macd_cross(m->hist, 2), (Cross{CROSS_GOLDEN, 1}));
}

TEST(ScreenerIndicators, MacdCrossReadsTheHistogramSign) {
  EXPECT_EQ(detail::macd_cross(std::vector<double>{-0.5, 0, 0.3}, 1), (Cross{CROSS_GOLDEN, 0}));
  EXPECT_EQ(detail::macd_cross(std::vector<double>{0.3, 0}, 1), std::nullopt);  // zero on the later bar
  EXPECT_EQ(detail::macd_cross(std::vector<double>{0.3, 0, -0.1}, 1), (Cross{CROSS_DEAD, 0}));
  EXPECT_EQ(detail::macd_cross(std::vector<double>{-1, 1, 2, 3}, 3), (Cross{CROSS_GOLDEN, 2}));
  EXPECT_EQ(detail::macd_cross(std::vector<double>{-1, 1, 2, 3}, 2), std::nullopt);
  EXPECT_EQ(detail::macd_cross(std::vector<double>{1, 2}, 10), std::nullopt);  // runs out of bars
}

TEST(ScreenerIndicators, RsiAveragesFromTheFirstChange) {
  // gains 1, 0, 2 and losses 0, 1, 0 with alpha 1/2: averages 1.25 and 0.25, rs 5
  EXPECT_NEAR(*rsi_at(std::vector<double>{10, 11, 10, 12}, 2), 100.0 - 100.0 / 6.0, 1e-12);
  EXPECT_EQ(rsi_at(std::vector<double>(14, 5.0)), std::nullopt);
  EXPECT_EQ(rsi_at(std::vector<double>(15, 5.0)), 50.0);  // flat
  std::vector<double> rising, falling;
  for (int i = 0; i < 20; ++i) {
    rising.push_back(100 + i);
    falling.push_back(100 - i);
  }
  EXPECT_EQ(rsi_at(rising), 100.0);
  EXPECT_EQ(rsi_at(falling), 0.0);
  const auto closes = test::closes(60);
  EXPECT_NEAR(*rsi_at(closes), 52.940879514612853, 1e-9);
  EXPECT_NEAR(*rsi_at(closes, 9), 53.212024656609906, 1e-9);
}

TEST(ScreenerIndicators, TrendAndOrder) {
  const auto closes = test::closes(60);  // SMA(10) three latest: 1259.6 < 1275.1 < 1290.6
  EXPECT_EQ(detail::ma_trend(closes, 10, 2), TREND_UP);
  EXPECT_EQ(detail::ma_trend(std::vector<double>{5, 4, 3, 2}, 1, 3), TREND_DOWN);
  EXPECT_EQ(detail::ma_trend(std::vector<double>{5, 4, 4, 2}, 1, 3), std::nullopt);  // an equal pair
  EXPECT_EQ(detail::ma_trend(std::vector<double>{1, 2, 1, 2}, 1, 3), std::nullopt);  // direction changes
  EXPECT_EQ(detail::ma_trend(std::vector<double>{1, 2, 3}, 2, 2), std::nullopt);     // too short for 3 averages

  EXPECT_EQ(detail::order_of(std::vector<double>{10, 9, 8}), ORDER_ASCENDING);
  EXPECT_EQ(detail::order_of(std::vector<double>{8, 9, 10}), ORDER_DESCENDING);
  EXPECT_EQ(detail::order_of(std::vector<double>{10, 10, 8}), ORDER_MIXED);
  EXPECT_EQ(detail::order_of(std::vector<double>{10, 8, 9}), ORDER_MIXED);
  EXPECT_EQ(detail::order_of(std::vector<double>{10}), ORDER_ASCENDING);
}

}  // namespace
}  // namespace priceloom::analytics
