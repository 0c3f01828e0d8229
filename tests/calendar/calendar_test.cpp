/*
 * Pins the calendar arithmetic of both markets against literal dates: a day's session hours,
 * whether it trades, when it closes, and which bar period it falls in. The results build on one
 * another, since a period counts as closed from the close moment of its last trading day, and the
 * search for an earlier closed period needs that answer. Moments to judge are passed in as
 * arguments, so no process clock is installed here. Days without trading are asked about too, to
 * fix which answers are nominal and which are empty.
 */
#include <gtest/gtest.h>

#include "calendar_test_util.h"

namespace priceloom::calendar {
namespace {

using testing::day;
using testing::et;
using testing::kst;
using testing::utc;

TEST(KrxHours, AfterMarketFromItsStartDateAndNoPreMarket) {
  // The 11th is a Friday and the 14th the Monday after it, so these are neighbouring trading days
  // on the two sides of the after-market's start.
  SessionHours before = krx_hours(day(2026, 9, 11));
  EXPECT_EQ(before, KRX_HOURS);
  SessionHours from = krx_hours(day(2026, 9, 14));
  EXPECT_EQ(from.after_open, (TimeOfDay{16, 0}));
  EXPECT_EQ(from.after_close, (TimeOfDay{20, 0}));
  EXPECT_FALSE(from.pre_open);
  EXPECT_FALSE(from.pre_close);
  EXPECT_EQ(from.regular_open, (TimeOfDay{9, 0}));
  EXPECT_EQ(from.regular_close, (TimeOfDay{15, 30}));
}

TEST(KrxHours, LateOpeningDays) {
  // the first trading day of a year opens at 10:00; the exam day runs 10:00-16:30
  struct Case {
    // The expected after-market opening is empty before 14 September 2026; from then on it is
    // 16:00, or 16:30 on exam days, when the regular session ends later.
    Day d;
    TimeOfDay open, close;
    std::optional<TimeOfDay> after_open;
  } cases[] = {
      {day(2025, 1, 2), {10, 0}, {15, 30}, std::nullopt},  // Thursday after New Year's Day
      {day(2026, 1, 2), {10, 0}, {15, 30}, std::nullopt},  // Friday
      {day(2027, 1, 4), {10, 0}, {15, 30}, TimeOfDay{16, 0}},  // 1 January a Friday, then the weekend
      {day(2029, 1, 2), {10, 0}, {15, 30}, TimeOfDay{16, 0}},
      {day(2026, 1, 5), {9, 0}, {15, 30}, std::nullopt},   // the second trading day
      {day(2026, 1, 1), {9, 0}, {15, 30}, std::nullopt},   // a holiday keeps the usual times
      {day(2027, 1, 3), {9, 0}, {15, 30}, TimeOfDay{16, 0}},  // Sunday before the first trading day
      {day(2016, 11, 17), {10, 0}, {16, 30}, std::nullopt},
      {day(2017, 11, 16), {10, 0}, {16, 30}, std::nullopt},  // the exam moved, the late session stayed
      {day(2017, 11, 23), {10, 0}, {16, 30}, std::nullopt},
      {day(2017, 11, 17), {9, 0}, {15, 30}, std::nullopt},
      {day(2020, 12, 3), {10, 0}, {16, 30}, std::nullopt},
      {day(2024, 11, 14), {10, 0}, {16, 30}, std::nullopt},
      {day(2025, 11, 13), {10, 0}, {16, 30}, std::nullopt},
      {day(2026, 11, 19), {10, 0}, {16, 30}, TimeOfDay{16, 30}},  // the after-market waits for the close
      {day(2026, 11, 18), {9, 0}, {15, 30}, TimeOfDay{16, 0}},
      {day(2024, 11, 15), {9, 0}, {15, 30}, std::nullopt},
      {day(2027, 11, 18), {10, 0}, {16, 30}, TimeOfDay{16, 30}},
      {day(2027, 11, 19), {9, 0}, {15, 30}, TimeOfDay{16, 0}},
  };
  const MarketCalendar krx = krx_calendar();
  for (const auto& c : cases) {
    const SessionHours h = krx_hours(c.d);
    EXPECT_EQ(h.regular_open, c.open) << format_iso_day(c.d);
    EXPECT_EQ(h.regular_close, c.close) << format_iso_day(c.d);
    EXPECT_EQ(h.after_open, c.after_open) << format_iso_day(c.d);
    // The calendar has to look its hours up per day as the free function does; fixed hours would
    // turn the late openings back into 09:00.
    EXPECT_EQ(krx.session_hours(c.d), h) << format_iso_day(c.d);
    EXPECT_EQ(krx.open_datetime(c.d).instant, at_local(KST(), c.d, c.open).instant) << format_iso_day(c.d);
    EXPECT_EQ(krx.close_datetime(c.d).instant, at_local(KST(), c.d, c.close).instant) << format_iso_day(c.d);
  }
  // exam days trade: they carry no holiday name
  EXPECT_TRUE(krx.is_trading_day(day(2026, 11, 19)));
  EXPECT_FALSE(krx_holiday_name(day(2026, 11, 19)));
  EXPECT_EQ(krx_calendar(true).close_datetime(day(2026, 11, 19)).instant, kst(2026, 11, 19, 20, 0).instant);
}

TEST(MarketCalendar, TradingDays) {
  const MarketCalendar krx = krx_calendar();
  EXPECT_TRUE(krx.is_trading_day(day(2026, 8, 14)));
  EXPECT_FALSE(krx.is_trading_day(day(2026, 8, 17)));  // substitute holiday
  EXPECT_FALSE(krx.is_trading_day(day(2026, 8, 22)));  // Saturday

  // This rule names no holiday and counts its calls, so a refusal can come only from the weekday
  // check.
  int asked = 0;
  MarketCalendar custom{KST(), KRX_HOURS, [&asked](Day) -> std::optional<std::string> {
                          ++asked;
                          return std::nullopt;
                        },
                        {}, false};
  EXPECT_FALSE(custom.is_trading_day(day(2026, 8, 22)));
  EXPECT_FALSE(custom.is_trading_day(day(2026, 8, 23)));
  EXPECT_EQ(asked, 0);  // weekends never reach the holiday rule
  EXPECT_TRUE(custom.is_trading_day(day(2026, 8, 24)));
  EXPECT_EQ(asked, 1);
}

TEST(MarketCalendar, CloseMoments) {
  struct Case {
    MarketCalendar cal;
    Day d;
    Moment expected;
  } cases[] = {
      {krx_calendar(), day(2026, 8, 17), kst(2026, 8, 17, 15, 30)},  // holiday: nominal close
      {krx_calendar(), day(2026, 8, 22), kst(2026, 8, 22, 15, 30)},  // Saturday
      {krx_calendar(true), day(2026, 9, 11), kst(2026, 9, 11, 15, 30)},
      {krx_calendar(true), day(2026, 9, 14), kst(2026, 9, 14, 20, 0)},
      {us_calendar(), day(2026, 7, 15), et(2026, 7, 15, 16, 0)},
      {us_calendar(), day(2026, 1, 15), et(2026, 1, 15, 16, 0)},
      {us_calendar(), day(2025, 11, 28), et(2025, 11, 28, 13, 0)},
      {us_calendar(true), day(2025, 11, 28), et(2025, 11, 28, 20, 0)},
  };
  for (const auto& c : cases) {
    Moment got = c.cal.close_datetime(c.d);
    EXPECT_EQ(got.instant, c.expected.instant) << iso_seconds(got);
    EXPECT_EQ(got.zone, c.cal.tz);
  }
  EXPECT_EQ(iso_seconds(us_calendar().close_datetime(day(2026, 7, 15))), "2026-07-15T16:00:00-04:00");
  EXPECT_EQ(iso_seconds(us_calendar().close_datetime(day(2026, 1, 15))), "2026-01-15T16:00:00-05:00");

  // without hours_func the record's hours serve; extended close without an after-market: regular close
  MarketCalendar plain{KST(), US_HOURS, krx_holiday_name, {}, false};
  // us_hours ends this day at 13:00, but nothing looks the day up here, so the record's 16:00
  // stands, and it is read in Seoul time because the zone comes from the record too.
  EXPECT_EQ(plain.close_datetime(day(2025, 11, 28)).instant, kst(2025, 11, 28, 16, 0).instant);
  MarketCalendar extended_without_after{KST(), KRX_HOURS, krx_holiday_name, {}, true};
  // krx_hours would give this day an after-market; the plain record has none, so the flag has
  // nothing to extend to.
  EXPECT_EQ(extended_without_after.close_datetime(day(2027, 1, 4)).instant, kst(2027, 1, 4, 15, 30).instant);
}

TEST(BarPeriods, Bounds) {
  using P = std::pair<Day, Day>;
  // Weeks run from Monday to Sunday with both ends included, so Sunday the 27th still belongs to
  // the week begun on the 21st.
  EXPECT_EQ(MarketCalendar::period_bounds(day(2026, 9, 23), "week"), (P{day(2026, 9, 21), day(2026, 9, 27)}));
  EXPECT_EQ(MarketCalendar::period_bounds(day(2026, 9, 27), "week"), (P{day(2026, 9, 21), day(2026, 9, 27)}));
  EXPECT_EQ(MarketCalendar::period_bounds(day(2026, 9, 23), "month"), (P{day(2026, 9, 1), day(2026, 9, 30)}));
  EXPECT_EQ(MarketCalendar::period_bounds(day(2028, 2, 10), "month"), (P{day(2028, 2, 1), day(2028, 2, 29)}));
  // None of these spellings raises an error: each yields the single day as its own period, and
  // case and spaces count.
  for (const char* tf : {"day", "weekly", "", "Week", " week"}) {
    EXPECT_EQ(MarketCalendar::period_bounds(day(2026, 9, 23), tf), (P{day(2026, 9, 23), day(2026, 9, 23)})) << tf;
  }
}

TEST(BarPeriods, LastTradingDayAndClosedState) {
  const MarketCalendar krx = krx_calendar();
  // Chuseok Thursday and Friday: the week ends on Wednesday
  for (unsigned d = 21; d <= 27; ++d) {
    // The answer depends on the week and not on the day asked, so the holidays and the weekend
    // after Wednesday give it too.
    EXPECT_EQ(krx.period_last_trading_day(day(2026, 9, d), "week"), day(2026, 9, 23));
  }
  // The result is an optional, so it is compared with false outright; a bare truth test would only
  // ask whether there is an answer. The close itself counts: 15:29:59 is open, 15:30:00 closed.
  EXPECT_EQ(krx.is_period_closed(day(2026, 9, 21), "week", kst(2026, 9, 23, 15, 29, 59)), false);
  EXPECT_EQ(krx.is_period_closed(day(2026, 9, 21), "week", kst(2026, 9, 23, 15, 30)), true);
  // the same instant in New York time or UTC gives the same answer
  EXPECT_EQ(krx.is_period_closed(day(2026, 9, 21), "week", kst(2026, 9, 23, 15, 30).in(ET())), true);
  EXPECT_EQ(krx.is_period_closed(day(2026, 9, 21), "week", utc(2026, 9, 23, 6, 29, 59)), false);

  const MarketCalendar krx_ext = krx_calendar(true);
  EXPECT_EQ(krx_ext.is_period_closed(day(2026, 9, 21), "week", kst(2026, 9, 23, 19, 59, 59)), false);
  EXPECT_EQ(krx_ext.is_period_closed(day(2026, 9, 21), "week", kst(2026, 9, 23, 20, 0)), true);

  EXPECT_EQ(krx.period_last_trading_day(day(2026, 8, 22), "day"), std::nullopt);
  // Without a trading day there is no close to wait for, so the answer stays empty even eight days
  // later.
  EXPECT_EQ(krx.is_period_closed(day(2026, 8, 22), "day", kst(2026, 8, 30)), std::nullopt);
  EXPECT_EQ(krx.period_last_trading_day(day(2026, 8, 17), "day"), std::nullopt);

  // an ordinary week closes at Friday's close, not at the end of Sunday
  EXPECT_EQ(krx.is_period_closed(day(2026, 8, 19), "week", kst(2026, 8, 21, 15, 30)), true);
  EXPECT_EQ(krx.is_period_closed(day(2026, 8, 19), "week", kst(2026, 8, 21, 15, 29)), false);

  // December 2026 ends on the 30th (the 31st is the year-end closure)
  EXPECT_EQ(krx.period_last_trading_day(day(2026, 12, 5), "month"), day(2026, 12, 30));
  EXPECT_EQ(krx.is_period_closed(day(2026, 12, 5), "month", kst(2026, 12, 30, 15, 30)), true);
  EXPECT_EQ(krx.is_period_closed(day(2026, 12, 5), "month", kst(2026, 12, 30, 15, 29)), false);
}

TEST(BarPeriods, PreviousClosedPeriodEnd) {
  const MarketCalendar krx = krx_calendar();
  // over the Lunar New Year holidays and the weekend before them
  EXPECT_EQ(krx.previous_closed_period_end(day(2026, 2, 19), "day", kst(2026, 2, 19, 10, 0)), day(2026, 2, 13));
  // On Monday the 28th the new week is still running at each of these hours, so the answer is the
  // last trading day of the week before: Wednesday the 23rd, not Sunday the 27th.
  for (int h : {0, 9, 23}) {
    EXPECT_EQ(krx.previous_closed_period_end(day(2026, 9, 28), "week", kst(2026, 9, 28, h, 0)), day(2026, 9, 23));
  }
  // The moment may lie before the day asked about: at 15:30 the 22nd has just closed, a second
  // earlier the search falls back to the 21st.
  EXPECT_EQ(krx.previous_closed_period_end(day(2026, 9, 23), "day", kst(2026, 9, 22, 15, 30)), day(2026, 9, 22));
  EXPECT_EQ(krx.previous_closed_period_end(day(2026, 9, 23), "day", kst(2026, 9, 22, 15, 29, 59)), day(2026, 9, 21));
  // never the period of `day` itself, even when it has closed
  EXPECT_EQ(krx.previous_closed_period_end(day(2026, 9, 22), "day", kst(2026, 9, 25, 12, 0)), day(2026, 9, 21));
  EXPECT_EQ(krx.previous_closed_period_end(day(2026, 10, 15), "month", kst(2026, 10, 15, 12, 0)), day(2026, 9, 30));
  // nothing closed within 400 periods
  EXPECT_EQ(krx.previous_closed_period_end(day(2026, 9, 23), "day", kst(2024, 1, 1)), std::nullopt);
  // 400 weeks reach back to January 2019, so in 2010 not one of the weeks tried had closed.
  EXPECT_EQ(krx.previous_closed_period_end(day(2026, 9, 23), "week", kst(2010, 1, 1)), std::nullopt);
}

}  // namespace
}  // namespace priceloom::calendar
