/*
 * Checks market hours, status reports and date parsing against exact results, mostly at the minute
 * where a session opens or closes. The small helpers come first (durations, session windows, the
 * walk between trading days), then the full JSON state, then the lighter probes that each answer
 * one question about a moment. Moments are written as Seoul, New York or UTC times, and the tables
 * pair each with its expected answer. Where the tested code reads the current time itself, a
 * ScopedClock has to be set up before the call. Rows of the state tables pass through krx_state or
 * us_state into check, which compares just the keys a row lists.
 */
#include <gtest/gtest.h>

#include "calendar_test_util.h"

namespace priceloom::calendar {
namespace {

using testing::day;
using testing::et;
using testing::kst;
using testing::ScopedClock;
using testing::utc;
using testing::wall;

// Durations round down and show at most two units. Minutes disappear once there is a whole day, so
// one day, one hour and one minute gives "1일 1시간", and two days plus 59 minutes gives just "2일"
// because the hour part is zero. A negative duration gives no text, the same as a missing one,
// while zero gives "0분".
TEST(Duration, Text) {
  struct Case {
    std::optional<double> s;
    std::optional<std::string> text;
  } cases[] = {
      {std::nullopt, std::nullopt},
      {-1.0, std::nullopt},
      {0.0, "0분"},
      {59.9, "0분"},
      {60.0, "1분"},
      {3600.0, "1시간"},
      {5 * 3600.0 + 20 * 60, "5시간 20분"},
      {86400.0, "1일"},
      {86400.0 + 3600 + 60, "1일 1시간"},
      {2 * 86400.0 + 59 * 60, "2일"},
      {3 * 86400.0 + 23 * 3600 + 59 * 60 + 59.99, "3일 23시간"},
  };
  for (const auto& c : cases) {
    // The -999 appears just in the failure message, standing for a row without a duration.
    EXPECT_EQ(fmt_duration(c.s), c.text) << (c.s ? *c.s : -999);
  }
}

TEST(ViewerTime, CarriesTheViewerZoneWithItsRules) {
  {
    // Noon UTC in July is 08:00 in New York, four hours behind. Each clock sits in its own block,
    // so one is gone before the next is made.
    ScopedClock clock(utc(2026, 7, 15, 12).instant, "America/New_York");
    Moment v = viewer_now();
    EXPECT_EQ(iso_seconds(v), "2026-07-15T08:00:00-04:00");
    auto change = next_offset_change(v.zone, v.instant);
    ASSERT_TRUE(change);
    // The change is reported as the wall time after it, with the new offset: 02:00 at -04:00 on 1
    // November becomes 01:00 at -05:00. A zone reduced to a bare offset could not answer this.
    EXPECT_EQ(change->at, "2026-11-01T01:00-05:00");
  }
  {
    ScopedClock clock(utc(2026, 1, 15, 12).instant, "America/New_York");
    EXPECT_EQ(iso_seconds(viewer_now()), "2026-01-15T07:00:00-05:00");
  }
  {
    ScopedClock clock(utc(2026, 1, 15, 12).instant, "Asia/Seoul");
    EXPECT_EQ(iso_seconds(viewer_now()), "2026-01-15T21:00:00+09:00");
  }
}

TEST(CoerceDatetime, NullNaiveAndAware) {
  // The process zone is deliberately New York, to show that coerce_datetime ignores it: a missing
  // value becomes the current instant in Seoul time, 13:30 UTC plus nine hours, which is 22:30.
  ScopedClock clock(utc(2026, 8, 17, 13, 30).instant, "America/New_York");
  Moment now = coerce_datetime(std::nullopt);
  EXPECT_EQ(now.zone, KST());
  EXPECT_EQ(iso_seconds(now), "2026-08-17T22:30:00+09:00");
  // A wall time without a zone is read as Seoul time, so the digits stay the same and +09:00 is
  // attached.
  Moment naive = coerce_datetime(wall(2026, 8, 17, 22, 30));
  EXPECT_EQ(iso_seconds(naive), "2026-08-17T22:30:00+09:00");
  Moment ny = et(2026, 8, 17, 22, 30);
  EXPECT_EQ(coerce_datetime(ny), ny);
}

TEST(SessionPieces, ListsWindowsAndStatus) {
  auto list = session_list(US_HOURS);
  ASSERT_EQ(list.size(), 3u);
  // Comparing dumped text rather than parsed values also fixes the key order and the two-digit
  // hours.
  EXPECT_EQ(list[0].to_json().dump(), R"({"name":"pre_market","open":"04:00","close":"09:30"})");
  EXPECT_EQ(list[2].to_json().dump(), R"({"name":"after_market","open":"16:00","close":"20:00"})");
  // These hours leave gaps on both sides of the regular session. Pre-market runs 07:00 to 07:50,
  // regular 09:00 to 15:30, after-market 16:00 to 20:00. The last two arguments are the early end
  // of pre-market and the late start of after-market, so a mix-up with the regular open and close
  // would show in the checks below.
  SessionHours custom{TimeOfDay{7, 0}, {9, 0}, {15, 30}, TimeOfDay{20, 0}, TimeOfDay{7, 50}, TimeOfDay{16, 0}};
  // Sessions are looked up by time since midnight in Micros, so this turns hours and minutes into
  // that unit.
  auto t = [](int h, int m) { return std::chrono::duration_cast<Micros>(std::chrono::hours{h} + std::chrono::minutes{m}); };
  EXPECT_EQ(current_session(t(7, 49), custom), SESSION_PRE_MARKET);
  // A session includes its first minute and excludes its end: 07:49 is pre-market, 07:50 already
  // belongs to no session, and 16:00 is after-market.
  EXPECT_EQ(current_session(t(7, 50), custom), std::nullopt);
  EXPECT_EQ(current_session(t(15, 59), custom), std::nullopt);
  EXPECT_EQ(current_session(t(16, 0), custom), SESSION_AFTER_MARKET);
  // 08:00 falls in the gap between 07:50 and 09:00. The status matches the one for 06:00 below,
  // and just the reason tells the two apart.
  EXPECT_EQ(session_status(t(8, 0), custom, false, std::nullopt),
            (SessionStatus{"closed_before_open", "Pre-market ended, before regular session"}));
  EXPECT_EQ(session_status(t(6, 0), custom, false, std::nullopt),
            (SessionStatus{"closed_before_open", "Before pre-market or opening session"}));
  // The weekend wins when a holiday name is passed too, so "X" must not show up as the reason. On
  // a weekday the holiday name itself becomes the reason, even at noon when the regular session
  // would be running.
  EXPECT_EQ(session_status(t(12, 0), custom, true, std::string("X")), (SessionStatus{"closed_weekend", "Weekend"}));
  EXPECT_EQ(session_status(t(12, 0), custom, false, std::string("Chuseok")), (SessionStatus{"closed_holiday", "Chuseok"}));
  EXPECT_EQ(hhmm({7, 5}), "07:05");
  EXPECT_EQ(parse_hhmm("23:59"), (TimeOfDay{23, 59}));
  EXPECT_EQ(parse_hhmm("24:00"), std::nullopt);
  // The hour needs two digits, so a missing leading zero is refused and not padded.
  EXPECT_EQ(parse_hhmm("9:00"), std::nullopt);
}

// "Next" means strictly later than now and on the same day. At 09:00 the regular session is
// already current, so the answer is the after-market at 16:00, seven hours away; at 16:00 nothing
// later is left.
TEST(SessionPieces, NextSessionSkipsTheOneStartingNow) {
  auto sessions = session_list(krx_hours(day(2026, 9, 15)));
  auto next = next_session_today(kst(2026, 9, 15, 9, 0), sessions);
  ASSERT_TRUE(next);
  EXPECT_EQ(next->name, SESSION_AFTER_MARKET);
  EXPECT_EQ(next->to_json().dump(), R"({"name":"after_market","opens_at_local":"2026-09-15T16:00+09:00","opens_in":"7시간"})");
  EXPECT_FALSE(next_session_today(kst(2026, 9, 15, 16, 0), sessions));
}

TEST(SessionPieces, TradingDayWalk) {
  // Friday 14 August to Tuesday 18 August steps over a weekend and the Monday substitute holiday,
  // and the walk must give the same pair in both directions.
  EXPECT_EQ(shift_trading_day(day(2026, 8, 18), -1, krx_holiday_name), day(2026, 8, 14));
  EXPECT_EQ(shift_trading_day(day(2026, 8, 14), +1, krx_holiday_name), day(2026, 8, 18));
  // A longer run: from Friday 13 February the walk passes the weekend and three weekday holidays,
  // and stops on Thursday the 19th.
  EXPECT_EQ(shift_trading_day(day(2026, 2, 13), +1, krx_holiday_name), day(2026, 2, 19));
  // The walk must rule out weekends by itself before asking for a holiday name. From Monday 24
  // August it goes back past Sunday and Saturday to Friday the 21st, and the counter shows that
  // the rule was not called for those two days.
  int asked_on_weekend = 0;
  HolidayNameFunc rule = [&](Day d) -> std::optional<std::string> {
    if (weekday_index(d) >= 5) ++asked_on_weekend;
    return std::nullopt;
  };
  EXPECT_EQ(shift_trading_day(day(2026, 8, 24), -1, rule), day(2026, 8, 21));
  EXPECT_EQ(asked_on_weekend, 0);
}

// One row of a state table: the moment, and the keys to check.
struct StateCase {
  const char* what;
  Moment now;
  // Keys left out of a row are not compared, so a row can stay limited to what its moment is meant
  // to show.
  Json expect;  // subset of keys
};

// The moment is turned into Seoul time before its day is taken, because the hours depend on the
// local date. Taking the day from a New York moment could select the wrong day's schedule.
Json krx_state(const Moment& now) {
  Moment local = now.in(KST());
  return build_market_state("KRX", "Asia/Seoul", local, krx_hours(local.day()), krx_holiday_name, KST());
}
// The viewer zone stays Seoul here, which makes next_open_viewer differ from next_open_local in
// the New York rows.
Json us_state(const Moment& now) {
  Moment local = now.in(ET());
  return build_market_state("NYSE/NASDAQ", "America/New_York", local, us_hours(local.day()), us_holiday_name, KST());
}

// Loops over the expected keys and not the state's, so an extra key in the state goes unnoticed
// here. The test of the full key list covers that.
void check(const Json& state, const StateCase& c) {
  for (auto it = c.expect.begin(); it != c.expect.end(); ++it) {
    EXPECT_EQ(state.at(it.key()), it.value()) << c.what << " key " << it.key() << "\nstate: " << state.dump();
  }
}

// Both the set of keys and their order are part of the output, so adding, dropping or moving one
// has to be matched here.
TEST(MarketState, HasTheTwentyOneKeysInOrder) {
  Json s = krx_state(kst(2026, 8, 18, 9, 0));
  std::vector<std::string> keys;
  for (auto it = s.begin(); it != s.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"market", "timezone", "status", "is_open", "is_trading_day", "is_weekend",
                                            "is_holiday", "reason", "last_trading_day", "next_trading_day",
                                            "regular_open", "regular_close", "next_open_local", "next_open_viewer",
                                            "opens_in", "closes_in", "sessions", "current_session",
                                            "extended_session_open", "session_closes_in", "next_session"}));
}

TEST(MarketState, KrxAroundEachBoundary) {
  // Used where a key must be present but hold null, as opposed to being left out of the row.
  const Json null;
  // August dates have no after-market session and the September ones do, so 15:30 is tested under
  // both schedules. Before the open, last_trading_day is the previous trading day and
  // next_trading_day is today; from 09:00 on they become today and the following one. opens_in
  // counts to the next regular open and not to an extended session: at 16:00 it is 17 hours, to
  // 09:00 the next morning. At 15:29:59 the market is still open, but the remaining second rounds
  // down to "0분".
  const StateCase cases[] = {
      {"08:59 before the after-market era", kst(2026, 8, 18, 8, 59),
       {{"status", "closed_before_open"}, {"reason", "Before regular session"}, {"is_open", false},
        {"last_trading_day", "2026-08-14"}, {"next_trading_day", "2026-08-18"}, {"opens_in", "1분"},
        {"closes_in", null}, {"current_session", null},
        {"next_session", {{"name", "regular"}, {"opens_at_local", "2026-08-18T09:00+09:00"}, {"opens_in", "1분"}}},
        {"next_open_local", "2026-08-18T09:00+09:00"}}},
      {"09:00 open", kst(2026, 8, 18, 9, 0),
       {{"status", "regular"}, {"is_open", true}, {"last_trading_day", "2026-08-18"},
        {"next_trading_day", "2026-08-19"}, {"opens_in", null}, {"closes_in", "6시간 30분"},
        {"current_session", "regular"}, {"extended_session_open", false}, {"session_closes_in", null},
        {"next_session", null}, {"next_open_local", "2026-08-19T09:00+09:00"}}},
      {"15:29:59", kst(2026, 8, 18, 15, 29, 59), {{"status", "regular"}, {"closes_in", "0분"}}},
      {"15:30 before the after-market era", kst(2026, 8, 18, 15, 30),
       {{"status", "closed_after_hours"}, {"reason", "Regular session ended"}, {"next_session", null},
        {"opens_in", "17시간 30분"}, {"sessions", Json::parse(R"([{"name":"regular","open":"09:00","close":"15:30"}])")}}},
      {"15:30 with the after-market", kst(2026, 9, 15, 15, 30),
       {{"status", "closed_after_hours"}, {"reason", "Regular session ended, after-hours session opens later"},
        {"current_session", null},
        {"next_session", {{"name", "after_market"}, {"opens_at_local", "2026-09-15T16:00+09:00"}, {"opens_in", "30분"}}}}},
      {"16:00 after-market", kst(2026, 9, 15, 16, 0),
       {{"status", "after_hours"}, {"reason", "After-hours session"}, {"is_open", false},
        {"current_session", "after_market"}, {"extended_session_open", true}, {"session_closes_in", "4시간"},
        {"opens_in", "17시간"}, {"closes_in", null}, {"next_session", null}}},
      {"20:00 after everything", kst(2026, 9, 15, 20, 0),
       {{"status", "closed_after_hours"}, {"reason", "Regular and after-hours sessions ended"},
        {"current_session", null}, {"extended_session_open", false}, {"opens_in", "13시간"}}},
      {"Saturday that is also Liberation Day", kst(2026, 8, 15, 11, 0),
       {{"status", "closed_weekend"}, {"reason", "Weekend"}, {"is_trading_day", false}, {"is_weekend", true},
        {"is_holiday", true}, {"last_trading_day", "2026-08-14"}, {"next_trading_day", "2026-08-18"},
        {"current_session", null}, {"next_session", null},
        {"sessions", Json::parse(R"([{"name":"regular","open":"09:00","close":"15:30"}])")}}},
      {"weekday holiday", kst(2026, 8, 17, 10, 0),
       {{"status", "closed_holiday"}, {"reason", "Substitute holiday for Liberation Day"}, {"is_holiday", true},
        {"is_weekend", false}, {"is_trading_day", false}, {"last_trading_day", "2026-08-14"},
        {"next_trading_day", "2026-08-18"}, {"next_session", null}, {"opens_in", "23시간"}}},
      {"Monday morning after a Friday holiday", kst(2026, 10, 12, 8, 0),
       {{"last_trading_day", "2026-10-08"}, {"next_trading_day", "2026-10-12"}}},
  };
  for (const auto& c : cases) check(krx_state(c.now), c);
}

TEST(MarketState, UsAroundEachBoundary) {
  const Json null;
  // On an early-close day the after-market starts at the shortened close, so 13:00 to 20:00 leaves
  // seven hours. In the spring-change row the real gap is 44 and a half hours, since one hour is
  // skipped, and it prints as "1일 20시간"; subtracting the wall times would give 45 and a half hours
  // and "1일 21시간".
  const StateCase cases[] = {
      {"03:59", et(2026, 3, 3, 3, 59),
       {{"status", "closed_before_open"}, {"reason", "Before pre-market or opening session"}, {"opens_in", "5시간 31분"},
        {"next_session", {{"name", "pre_market"}, {"opens_at_local", "2026-03-03T04:00-05:00"}, {"opens_in", "1분"}}}}},
      {"04:00 pre-market", et(2026, 3, 3, 4, 0),
       {{"status", "pre_market"}, {"reason", "Before regular session"}, {"current_session", "pre_market"},
        {"extended_session_open", true}, {"session_closes_in", "5시간 30분"}, {"opens_in", "5시간 30분"},
        {"next_session", {{"name", "regular"}, {"opens_at_local", "2026-03-03T09:30-05:00"}, {"opens_in", "5시간 30분"}}}}},
      {"09:30 regular", et(2026, 3, 3, 9, 30),
       {{"status", "regular"}, {"is_open", true}, {"closes_in", "6시간 30분"}, {"last_trading_day", "2026-03-03"},
        {"next_session", {{"name", "after_market"}, {"opens_at_local", "2026-03-03T16:00-05:00"}, {"opens_in", "6시간 30분"}}}}},
      {"16:00 after-hours", et(2026, 3, 3, 16, 0),
       {{"status", "after_hours"}, {"current_session", "after_market"}, {"session_closes_in", "4시간"},
        {"next_session", null}}},
      {"20:00 closed", et(2026, 3, 3, 20, 0),
       {{"status", "closed_after_hours"}, {"reason", "Regular and after-hours sessions ended"},
        {"next_open_local", "2026-03-04T09:30-05:00"}}},
      {"early close 12:59", et(2026, 11, 27, 12, 59), {{"status", "regular"}, {"closes_in", "1분"}, {"regular_close", "13:00"}}},
      {"early close 13:00", et(2026, 11, 27, 13, 0),
       {{"status", "after_hours"}, {"current_session", "after_market"}, {"session_closes_in", "7시간"},
        {"sessions", Json::parse(R"([{"name":"pre_market","open":"04:00","close":"09:30"},
                                    {"name":"regular","open":"09:30","close":"13:00"},
                                    {"name":"after_market","open":"13:00","close":"20:00"}])")}}},
      {"Christmas", et(2026, 12, 25, 10, 0),
       {{"status", "closed_holiday"}, {"reason", "Christmas Day"}, {"last_trading_day", "2026-12-24"},
        {"next_trading_day", "2026-12-28"}}},
      // elapsed time across New York's spring change: Saturday 12:00 EST to Monday 09:30 EDT
      {"weekend over the spring change", et(2026, 3, 7, 12, 0),
       {{"status", "closed_weekend"}, {"opens_in", "1일 20시간"}, {"next_open_local", "2026-03-09T09:30-04:00"},
        {"next_open_viewer", "2026-03-09T22:30+09:00"}}},
  };
  for (const auto& c : cases) check(us_state(c.now), c);
}

TEST(KrxProbes, Table) {
  struct Case {
    const char* what;
    Moment now;
    // Stays true for ten minutes after the regular close, when session is already empty: 15:39:59
    // is live and 15:40 is not. An early or late schedule shifts this tail along with the close.
    bool live;
    std::optional<std::string_view> session;
    // Counts to the next session start on the same Seoul day and is empty when none is left, even
    // if the market opens tomorrow. It can be set while a session runs: at 09:00 with an
    // after-market still to come it is seven hours.
    std::optional<double> seconds;
  } cases[] = {
      {"08:59:59", kst(2026, 8, 18, 8, 59, 59), false, std::nullopt, 1.0},
      {"09:00 before the after-market era", kst(2026, 8, 18, 9, 0), true, "regular", std::nullopt},
      {"09:00 with the after-market", kst(2026, 9, 15, 9, 0), true, "regular", 7 * 3600.0},
      {"15:30 settling", kst(2026, 8, 18, 15, 30), true, std::nullopt, std::nullopt},
      {"15:39:59 settling", kst(2026, 8, 18, 15, 39, 59), true, std::nullopt, std::nullopt},
      {"15:40", kst(2026, 8, 18, 15, 40), false, std::nullopt, std::nullopt},
      {"15:45 with the after-market", kst(2026, 9, 14, 15, 45), false, std::nullopt, 900.0},
      {"16:00 after-market", kst(2026, 9, 14, 16, 0), true, "after_market", std::nullopt},
      {"16:00 before the after-market era", kst(2026, 8, 18, 16, 0), false, std::nullopt, std::nullopt},
      {"20:00", kst(2026, 9, 14, 20, 0), false, std::nullopt, std::nullopt},
      {"Saturday", kst(2026, 8, 22, 10, 0), false, std::nullopt, std::nullopt},
      {"Sunday", kst(2026, 8, 23, 10, 0), false, std::nullopt, std::nullopt},
      {"holiday", kst(2026, 8, 17, 10, 0), false, std::nullopt, std::nullopt},
      {"Monday 20:00 New York summer = Tuesday 09:00 Seoul", et(2026, 8, 17, 20, 0), true, "regular", std::nullopt},
      {"Monday 20:00 New York winter = Tuesday 10:00 Seoul", et(2026, 1, 12, 20, 0), true, "regular", std::nullopt},
      {"Monday 18:59 New York summer = Tuesday 07:59 Seoul", et(2026, 8, 17, 18, 59), false, std::nullopt, 3660.0},
      {"09:30 on the year's first trading day", kst(2026, 1, 2, 9, 30), false, std::nullopt, 1800.0},
      {"15:45 on the year's first trading day", kst(2026, 1, 2, 15, 45), false, std::nullopt, std::nullopt},
      {"09:30 on the exam day", kst(2024, 11, 14, 9, 30), false, std::nullopt, 1800.0},
      {"16:00 on the exam day", kst(2024, 11, 14, 16, 0), true, "regular", std::nullopt},
      {"16:39 on the exam day, settling", kst(2024, 11, 14, 16, 39), true, std::nullopt, std::nullopt},
      {"16:40 on the exam day", kst(2024, 11, 14, 16, 40), false, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(krx_quotes_live(c.now), c.live) << c.what;
    EXPECT_EQ(krx_session_now(c.now), c.session) << c.what;
    EXPECT_EQ(krx_seconds_to_next_session(c.now), c.seconds) << c.what;
  }
}

// Called without a moment, the probes take the instant from the clock and apply their own market's
// zone, so the clock's "UTC" has no influence.
TEST(Probes, NullMomentReadsTheProcessClock) {
  ScopedClock clock(kst(2026, 8, 18, 10, 0).instant, "UTC");
  EXPECT_TRUE(krx_quotes_live());
  EXPECT_EQ(krx_session_now(), SESSION_REGULAR);
  EXPECT_EQ(us_session_now(), std::nullopt);  // 21:00 in New York on Monday
  // Moves the same clock without replacing it. 19:59 in New York is 08:59 on Tuesday in Seoul, one
  // minute before the end of one market's last session and before the other's open.
  clock.get().set(et(2026, 8, 17, 19, 59).instant);
  EXPECT_EQ(us_session_now(), SESSION_AFTER_MARKET);
  EXPECT_FALSE(krx_quotes_live());
}

TEST(UsProbe, Sessions) {
  EXPECT_EQ(us_session_now(et(2026, 3, 3, 3, 59)), std::nullopt);
  EXPECT_EQ(us_session_now(et(2026, 3, 3, 4, 0)), SESSION_PRE_MARKET);
  EXPECT_EQ(us_session_now(et(2026, 3, 3, 9, 30)), SESSION_REGULAR);
  // Early-close day: 13:00 would be regular hours under the usual schedule.
  EXPECT_EQ(us_session_now(et(2026, 11, 27, 13, 0)), SESSION_AFTER_MARKET);
  EXPECT_EQ(us_session_now(et(2026, 3, 3, 20, 0)), std::nullopt);
  EXPECT_EQ(us_session_now(et(2026, 12, 25, 10, 0)), std::nullopt);
  EXPECT_EQ(us_session_now(kst(2026, 3, 4, 0, 0)), SESSION_REGULAR);  // 10:00 in New York
}

}  // namespace
}  // namespace priceloom::calendar

namespace priceloom::calendar {
namespace {

// The readable forms describe one instant in many spellings and are compared after conversion to
// Seoul time. For example, 05:30 at +0530 is midnight UTC, which is 09:00 in Seoul. Surrounding
// spaces are accepted, but a trailing zone name, a lone decimal point and impossible dates or
// hours make the whole text unreadable.
TEST(IsoDateTimeText, ReadsTheUsualForms) {
  struct Case {
    const char* text;
    const char* seoul;  // the moment in Seoul time, or nullptr when unreadable
  } cases[] = {
      {"2026-08-18T09:00:00+09:00", "2026-08-18T09:00:00+09:00"},
      {"2026-08-18T09:00+09:00", "2026-08-18T09:00:00+09:00"},
      {"2026-08-17T20:00:00-04:00", "2026-08-18T09:00:00+09:00"},
      {"2026-08-18T00:00:00Z", "2026-08-18T09:00:00+09:00"},
      {"2026-08-18T05:30:00+0530", "2026-08-18T09:00:00+09:00"},
      {"2026-08-18T09:00:00+09", "2026-08-18T09:00:00+09:00"},
      {"2026-08-18 09:00", "2026-08-18T09:00:00+09:00"},  // zone-less: Seoul time
      {"2026-08-18T09:00:00.123456", "2026-08-18T09:00:00+09:00"},
      {"2026-08-18T09", "2026-08-18T09:00:00+09:00"},
      {"20260818T090000", "2026-08-18T09:00:00+09:00"},
      {"2026-08-18", "2026-08-18T00:00:00+09:00"},
      {" 2026-08-18T09:00 ", "2026-08-18T09:00:00+09:00"},
      {"", nullptr},
      {"now", nullptr},
      {"2026-13-01", nullptr},
      {"2026-02-30T09:00", nullptr},
      {"2026-08-18T24:00", nullptr},
      {"2026-08-18T09:60", nullptr},
      {"2026-08-18T09:00+25:00", nullptr},
      {"2026-08-18T09:00:00.", nullptr},
      {"2026-08-18T09:00 KST", nullptr},
      {"2026/08/18 09:00", nullptr},
      {"18-08-2026", nullptr},
  };
  for (const auto& c : cases) {
    auto parsed = parse_iso_datetime(c.text);
    if (!c.seoul) {
      EXPECT_FALSE(parsed) << c.text;
      continue;
    }
    // Has to stop the test here, because the next line reads through the parsed value.
    ASSERT_TRUE(parsed) << c.text;
    EXPECT_EQ(iso_seconds(parsed->moment().in(KST())), c.seoul) << c.text;
  }
  // The fraction is a decimal part of a second, so ".5" means 500000 microseconds and not 5. The
  // table cannot show this, as its texts end at whole seconds.
  EXPECT_EQ(parse_iso_datetime("2026-08-18T09:00:00.5")->local, testing::wall(2026, 8, 18, 9, 0, 0, 500000));
  // A text without a zone leaves the offset empty, although moment() then assumes Seoul. Callers
  // can thus tell an assumed zone from a written one.
  EXPECT_FALSE(parse_iso_datetime("2026-08-18T09:00")->utc_offset);
  EXPECT_EQ(parse_iso_datetime("2026-08-18T09:00-04:00")->utc_offset, std::chrono::seconds{-4 * 3600});
}

}  // namespace
}  // namespace priceloom::calendar
