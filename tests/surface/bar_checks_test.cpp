/*
 * Pins down two checks on daily bars: split_valid_bars, which parts usable bars from broken ones,
 * and detect_adjusted_krx_prices, which looks for prices that could not have been traded as
 * written. Rows come from the bar helper, apart from the malformed ones. The second check judges a
 * bar by its price steps and by its move from the previous close, so there the order of the rows
 * matters.
 */
#include <gtest/gtest.h>

#include "platform/error.h"
#include "surface/indicators.h"

namespace priceloom::surface {
namespace {

// Takes prices as Json rather than numbers so that a row can hold integers, decimals or null.
Json bar(const std::string& date, Json o, Json h, Json l, Json c, Json v = 100) {
  return Json{{"date", date}, {"open", o}, {"high", h}, {"low", l}, {"close", c}, {"volume", v}};
}

TEST(SplitValidBars, KeepsOrderAndSetsAsideBrokenBars) {
  Json bars = Json::array({bar("20260105", 100, 110, 90, 105),
                           bar("20260106", 0, 0, 0, 105, 0),         // halted day
                           bar("20260107", 100, 99, 101, 100),       // low above high
                           bar("20260108", 100, 110, 95, 111),       // close above high
                           bar("2026-01-09", 100, 110, 90, 105),     // date of another form
                           bar("20260112", 100, 110, 90, nullptr),   // no close
                           bar("20260113", 100, 110, 90, 105, -1),   // negative volume
                           bar("20260114", 100.5, 110, 90, 105.25, 0)});
  auto [valid, excluded] = split_valid_bars(bars);
  ASSERT_EQ(valid.size(), 2u);
  EXPECT_EQ(valid[0], bars[0]);
  // bars[7] has zero volume, so zero volume alone does not set a bar aside; decimal prices pass
  // too.
  EXPECT_EQ(valid[1], bars[7]);
  EXPECT_EQ(excluded.size(), 6u);
  EXPECT_EQ(split_valid_bars(Json::array()).first, Json::array());
  // A missing field or a row that is no object throws, whereas a close that is present but null
  // only sets the bar aside.
  EXPECT_THROW(split_valid_bars(Json::array({Json{{"date", "20260105"}, {"open", 1}}})), LookupFailedError);
  EXPECT_THROW(split_valid_bars(Json::array({1})), LookupFailedError);
  EXPECT_THROW(split_valid_bars(Json::object()), InvalidValueError);
}

TEST(AdjustedPrices, TradedPricesAreClean) {
  // 1-won steps below 2,000, 5-won steps and coarser above; a 29% limit-up day
  Json bars = Json::array({bar("20260105", 1999, 1999, 1990, 1991), bar("20260106", 2000, 2570, 2000, 2565),
                           bar("20260107", 2565, 3310, 2565, 3305)});
  Json finding = detect_adjusted_krx_prices(bars);
  // The closes rise by about 28.8% each day, under the 30% limit, so no break is listed.
  EXPECT_EQ(finding, Json({{"adjusted_prices", false}, {"off_tick_bars", 0}, {"breaks", Json::array()}, {"note", nullptr}}));
}

TEST(AdjustedPrices, OffTickPricesAndLimitBreaks) {
  Json bars = Json::array({bar("20260105", 51233, 51500, 51000, 51233),  // 51,233: never a traded price
                           bar("20260106", 51300, 51500, 51000, 51400), bar("20260107", 1000.5, 1001, 1000, 1001),
                           // a 50:1 split left unadjusted: -98% in a day
                           bar("20260108", 1000, 1010, 990, 1000)});
  Json finding = detect_adjusted_krx_prices(bars);
  EXPECT_EQ(finding["adjusted_prices"], true);
  // Counts bars, not prices: the first bar holds 51,233 twice, as open and close, yet adds one.
  EXPECT_EQ(finding["off_tick_bars"], 2);
  ASSERT_EQ(finding["breaks"].size(), 1u);
  // 1,001 / 51,400 - 1 = -0.9805, given as a percentage with two decimals.
  EXPECT_EQ(finding["breaks"][0], Json({{"date", "20260107"}, {"prev_close", 51400}, {"close", 1001}, {"change_pct", -98.05}}));
  EXPECT_NE(finding["note"].get<std::string>().find("수정주가"), std::string::npos);
  EXPECT_NE(finding["note"].get<std::string>().find("가격제한폭"), std::string::npos);

  // before 2015-06-15 the limit was 15%: a 20% day then is a break, today it is not
  Json old_day = Json::array({bar("20140102", 10000, 10000, 10000, 10000), bar("20140103", 12000, 12000, 12000, 12000)});
  Json new_day = Json::array({bar("20260102", 10000, 10000, 10000, 10000), bar("20260105", 12000, 12000, 12000, 12000)});
  EXPECT_EQ(detect_adjusted_krx_prices(old_day)["breaks"].size(), 1u);
  EXPECT_EQ(detect_adjusted_krx_prices(new_day)["breaks"].size(), 0u);
  // The two calls sit on either side of the change: the new limit holds from its first day on.
  EXPECT_EQ(krx_price_limit("20150615"), 0.30);
  EXPECT_EQ(krx_price_limit("20150612"), 0.15);
}

}  // namespace
}  // namespace priceloom::surface
