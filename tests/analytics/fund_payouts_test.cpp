/*
 * Checks a fund's twelve-month payout totals, payout frequency, closes rebuilt without the
 * distribution adjustment, and total return over a period. The helpers build small JSON inputs
 * with hyphenated ex-dates and compact bar dates, which the calculations have to match up. The
 * return tests lean on the rebuilt closes: an adjusted 90 before a payout of 10 turns into a start
 * price of 100. Where a test compares dumped text, it pins key order and the integer or floating
 * form of numbers as well as the values.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "analytics/fund_payouts.h"
#include "platform/error.h"

namespace priceloom::analytics {
namespace {

Day ymd(int y, unsigned m, unsigned d) { return Day{date::year(y), date::month(m), date::day(d)}; }

// Going through a serial day count lets the subtraction carry across months and years. A negative
// n gives a day after d, which the frequency test uses for a payout in the future.
Day days_before(Day d, int n) { return Day{date::sys_days(d) - date::days(n)}; }

Json dist(const std::string& ex_date, const Json& amount) { return {{"ex_date", ex_date}, {"amount", amount}}; }

Json bar(const std::string& day, const Json& close) { return {{"date", day}, {"close", close}}; }

TEST(Trailing12m, WindowExcludesTheBoundDayAndIncludesToday) {
  // Only 2025-12-31 and the two rows on 2025-01-01 fall inside, giving 40 + 30 + 5 = 75. Rows with
  // equal dates count separately here.
  const Json rows = Json::array({dist("2026-01-01", 50.0), dist("2025-12-31", 40.0), dist("2025-01-01", 30.0),
                                 dist("2025-01-01", 5.0), dist("2024-12-31", 20.0)});
  const Json got = trailing_12m(rows, ymd(2025, 12, 31));
  EXPECT_EQ(got.dump(), R"({"start":"2024-12-31","end":"2025-12-31","count":3,"total":75.0})");

  const Json none = trailing_12m(Json::array({dist("2024-12-31", 20.0)}), ymd(2025, 12, 31));
  EXPECT_EQ(none["count"], 0);
  // The comparison with 0 below would accept 0.0 as well, so the integer type needs its own check.
  EXPECT_TRUE(none["total"].is_number_integer());
  EXPECT_EQ(none["total"], 0);
}

TEST(Trailing12m, UnreadableExDateReachesTheCaller) {
  EXPECT_THROW(trailing_12m(Json::array({dist("2025/01/01", 1.0)}), ymd(2025, 12, 31)), InvalidValueError);
  EXPECT_EQ(payout_day("2025-01-03T00:00:00"), ymd(2025, 1, 3));
}

TEST(DistributionFrequency, MedianGapThresholds) {
  const Day today = ymd(2025, 12, 31);
  // The gaps sit on both sides of the limits 45, 120 and 200. A gap of 0 is two payouts on one
  // day, which still count as two events.
  const std::vector<std::pair<int, std::string>> cases = {
      {45, "월분배"},    {46, "분기분배"}, {120, "분기분배"},   {121, "반기분배"},
      {200, "반기분배"}, {201, "연 1회 분배"}, {0, "월분배"}};
  for (const auto& [gap, label] : cases) {
    const Json rows = Json::array({dist(format_iso_day(today), 1.0), dist(format_iso_day(days_before(today, gap)), 1.0)});
    const Json got = distribution_frequency(rows, today);
    EXPECT_EQ(got["label"], label) << gap;
    EXPECT_EQ(got["median_gap_days"], gap);
    EXPECT_EQ(got["events_2y"], 2);
  }
}

TEST(DistributionFrequency, WindowEdgeAndMedian) {
  const Day today = ymd(2025, 12, 31);
  // Keeps the distances in the order given, so that a case can pass unsorted rows.
  auto rows_at = [&](std::vector<int> back) {
    Json rows = Json::array();
    for (int n : back) rows.push_back(dist(format_iso_day(days_before(today, n)), 1.0));
    return rows;
  };
  // 730 days back is outside the two-year window, 729 inside
  EXPECT_EQ(distribution_frequency(rows_at({10, 730}), today).dump(),
            R"j({"label":"판정 불가(최근 2년 분배 1회)","median_gap_days":null,"events_2y":1})j");
  EXPECT_EQ(distribution_frequency(rows_at({10, 729}), today)["median_gap_days"], 719);
  // No payout at all has its own label, apart from the one for a single payout; the median is null
  // in both because a gap needs two.
  EXPECT_EQ(distribution_frequency(Json::array(), today).dump(),
            R"({"label":"최근 2년 분배 없음","median_gap_days":null,"events_2y":0})");
  EXPECT_EQ(distribution_frequency(rows_at({-5}), today)["events_2y"], 0);  // after today
  // gaps 30 and 31: the mean 30.5 is cut to 30; rows out of order are sorted first
  EXPECT_EQ(distribution_frequency(rows_at({31, 0, 61}), today)["median_gap_days"], 30);
  // odd number of gaps: the middle one
  EXPECT_EQ(distribution_frequency(rows_at({0, 30, 120, 215}), today)["median_gap_days"], 90);
}

TEST(UnadjustedCloses, WorkedExample) {
  // The close before the ex-date plus the payout is 90 + 10 = 100, so the factor is 90 / 100 = 0.9
  // and the older close becomes 90 / 0.9 = 100. The ex-date's own close stays as it is, since a
  // factor acts only on bars before it.
  const Json bars = Json::array({bar("20250102", 90), bar("20250103", 100)});
  const Json rows = Json::array({dist("2025-01-03", 10.0)});
  const auto got = unadjusted_closes(bars, rows);
  EXPECT_EQ(got.closes.dump(), R"({"20250103":100.0,"20250102":100.0})");
  EXPECT_TRUE(got.missing.empty());

  const auto empty = unadjusted_closes(Json::array(), rows);
  EXPECT_TRUE(empty.closes.empty());
  EXPECT_TRUE(empty.missing.empty());

  // a zero amount leaves the factor alone
  EXPECT_EQ(unadjusted_closes(bars, Json::array({dist("2025-01-03", 0.0)})).closes.dump(),
            R"({"20250103":100.0,"20250102":90.0})");
  // of two rows on one ex-date the last one counts
  const auto dup = unadjusted_closes(bars, Json::array({dist("2025-01-03", 10.0), dist("2025-01-03", 20.0)}));
  // 90 + 20 = 110; adding both payouts would have given 120.
  EXPECT_DOUBLE_EQ(dup.closes["20250102"].get<double>(), 110.0);
}

TEST(UnadjustedCloses, FactorsCompoundBackwards) {
  // Works from the newest payout back. The first factor is 90 / (90 + 10) = 0.9, so 80 must become
  // 80 / 0.9 = 88.89 before the older payout of 5 is added; adding 5 to the adjusted 80 would mix
  // two price scales.
  const Json bars = Json::array({bar("20250102", 80), bar("20250103", 90), bar("20250106", 100)});
  const Json rows = Json::array({dist("2025-01-06", 10.0), dist("2025-01-03", 5.0)});
  const auto got = unadjusted_closes(bars, rows);
  EXPECT_DOUBLE_EQ(got.closes["20250106"].get<double>(), 100.0);
  EXPECT_DOUBLE_EQ(got.closes["20250103"].get<double>(), 100.0);
  EXPECT_DOUBLE_EQ(got.closes["20250102"].get<double>(), 80 / 0.9 + 5);
}

TEST(UnadjustedCloses, MissingExDatesWithinTheBarsOnly) {
  const Json bars = Json::array({bar("20250102", 90), bar("20250106", 95), bar("20250107", 96)});
  // January 8 and December 30 lie outside the bars and are not reported. January 2 is a bar day
  // without an earlier close to take a factor from.
  const Json rows = Json::array({dist("2025-01-08", 1.0), dist("2025-01-03", 2.0), dist("2025-01-02", 3.0),
                                 dist("2024-12-30", 4.0), dist("2025-01-05", 1.0)});
  const auto got = unadjusted_closes(bars, rows);
  EXPECT_EQ(got.missing, (std::vector<std::string>{"2025-01-03", "2025-01-05"}));
  // no factor from ex-dates that are no bar day, nor from one on the first bar
  EXPECT_EQ(got.closes.dump(), R"({"20250107":96.0,"20250106":95.0,"20250102":90.0})");
}

TEST(UnadjustedCloses, NoPriceBeforeAnExDateStopsTheRebuild) {
  // a close of 0 would make the factor 0 and every older close infinite
  const Json bars = Json::array({bar("20250102", 50), bar("20250103", 0), bar("20250106", 100), bar("20250107", 101)});
  const Json rows = Json::array({dist("2025-01-06", 10.0)});
  // The ex-date counts as missing even though it has a bar, and closes older than it are left out
  // instead of being given wrong values.
  const auto got = unadjusted_closes(bars, rows);
  EXPECT_EQ(got.closes.dump(), R"({"20250107":101.0,"20250106":100.0})");
  EXPECT_EQ(got.missing, (std::vector<std::string>{"2025-01-06"}));

  // This start needs a close that the rebuild left out; a start on the ex-date uses only the
  // closes that were kept.
  EXPECT_TRUE(simple_total_return(bars, rows, ymd(2025, 1, 2)).is_null());
  const Json after = simple_total_return(bars, rows, ymd(2025, 1, 6));
  ASSERT_FALSE(after.is_null());
  EXPECT_DOUBLE_EQ(after["price_return_pct"].get<double>(), (101.0 / 100.0 - 1) * 100);
  for (const auto& [key, value] : after.items()) {
    if (value.is_number_float()) {
      EXPECT_TRUE(std::isfinite(value.get<double>())) << key;
    }
  }
}

TEST(SimpleTotalReturn, WorkedExample) {
  const Json bars = Json::array({bar("20250102", 90), bar("20250103", 100)});
  const Json rows = Json::array({dist("2025-01-03", 10.0)});
  // The payout is measured against the rebuilt start price, 10 / 100 = 10%. That price came
  // through a factor and not straight from a bar, hence start_estimated.
  EXPECT_EQ(simple_total_return(bars, rows, ymd(2025, 1, 2)).dump(),
            R"({"start_date":"2025-01-02","end_date":"2025-01-03","start_price":100.0,"end_price":100.0,)"
            R"("price_return_pct":0.0,"distribution_total":10.0,"distribution_count":1,"distribution_return_pct":10.0,)"
            R"("total_return_pct":10.0,"listed_after_start":false,"start_estimated":true})");
  // A start on the last bar leaves no later bar to measure against.
  EXPECT_TRUE(simple_total_return(bars, rows, ymd(2025, 1, 3)).is_null());
}

TEST(SimpleTotalReturn, MissingExDateOnlyMattersAfterTheStart) {
  const Json bars = Json::array({bar("20250102", 90), bar("20250106", 95), bar("20250107", 96)});
  const Json rows = Json::array({dist("2025-01-03", 10.0)});
  EXPECT_TRUE(simple_total_return(bars, rows, ymd(2025, 1, 2)).is_null());
  // January 4 has no bar, so the start moves forward to January 6, past the missing ex-date.
  const Json from_6 = simple_total_return(bars, rows, ymd(2025, 1, 4));
  ASSERT_FALSE(from_6.is_null());
  EXPECT_EQ(from_6["start_date"], "2025-01-06");
  EXPECT_EQ(from_6["distribution_count"], 0);
  EXPECT_TRUE(from_6["distribution_total"].is_number_integer());
  EXPECT_EQ(from_6["start_estimated"], false);
}

TEST(SimpleTotalReturn, ListedAfterStartAndPeriodBounds) {
  const Json bars = Json::array({bar("20250102", 100), bar("20250103", 98), bar("20250106", 99)});
  // on the start day: not received; on the end day: received
  const Json rows = Json::array({dist("2025-01-06", 1.0), dist("2025-01-02", 2.0)});
  const Json got = simple_total_return(bars, rows, ymd(2024, 12, 1));
  ASSERT_FALSE(got.is_null());
  EXPECT_EQ(got["start_date"], "2025-01-02");
  EXPECT_EQ(got["listed_after_start"], true);
  EXPECT_EQ(got["distribution_count"], 1);
  EXPECT_EQ(got["distribution_total"], 1.0);
  const double start = got["start_price"].get<double>();
  EXPECT_NEAR(start, 100 / (1 - 1.0 / 99.0), 1e-9);  // factor from 98 + 1 = 99 before the ex-date
  EXPECT_EQ(got["start_estimated"], true);
  // The total is the plain sum of both parts, without reinvesting payouts.
  EXPECT_DOUBLE_EQ(got["total_return_pct"].get<double>(),
                   got["price_return_pct"].get<double>() + got["distribution_return_pct"].get<double>());

  // a start price of 0 gives no result
  EXPECT_TRUE(simple_total_return(Json::array({bar("20250102", 0), bar("20250103", 5)}), Json::array(), ymd(2025, 1, 2))
                  .is_null());
}

}  // namespace
}  // namespace priceloom::analytics
