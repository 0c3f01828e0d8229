/*
 * Fixes the market-hours report from its parts up to the finished text: the next change of a
 * zone's UTC offset, the outlook that sets a market's change against the viewer's, the report
 * object, and the Korean lines with the JSON between two markers. The moment reported on is passed
 * as an argument, while the viewer's zone comes from the process clock, so tests install a
 * ScopedClock before they build a report. Its destructor clears the process clock, so two of them
 * must not overlap. Expected strings are exact, since wording, key order and rounding are all part
 * of the result.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "calendar_test_util.h"
#include "platform/pyjson.h"
#include "platform/pytext.h"

namespace priceloom::calendar {
namespace {

using testing::day;
using testing::et;
using testing::kst;
using testing::ScopedClock;
using testing::utc;
using testing::wall;

Zone zone_named(const char* name) { return date::locate_zone(name); }

TEST(OffsetChange, NewYorkChanges) {
  // From 05:00 UTC on 1 March to 07:00 UTC on 8 March is 7 days and 2 hours, reported as 7. The
  // reported time is the wall clock right after the change, already in the new offset, so it reads
  // 03:00 and not 02:00.
  auto spring = next_offset_change(ET(), et(2026, 3, 1, 0, 0).instant);
  ASSERT_TRUE(spring);
  EXPECT_EQ(*spring, (OffsetChange{"2026-03-08T03:00-04:00", 7, 60, "EST", "EDT", "start"}));
  // Comparing the dumped text and not the object also fixes the key order.
  EXPECT_EQ(spring->to_json().dump(),
            R"({"at":"2026-03-08T03:00-04:00","days_until":7,"shift_minutes":60,"from_abbr":"EST","to_abbr":"EDT","kind":"start"})");

  auto autumn = next_offset_change(ET(), kst(2026, 10, 30, 10, 0).instant);
  ASSERT_TRUE(autumn);
  EXPECT_EQ(*autumn, (OffsetChange{"2026-11-01T01:00-05:00", 2, -60, "EDT", "EST", "end"}));

  // "after" is strict: at the change itself the next one is reported
  auto at_change = next_offset_change(ET(), utc(2026, 3, 8, 7, 0).instant);
  ASSERT_TRUE(at_change);
  EXPECT_EQ(at_change->at, "2026-11-01T01:00-05:00");
  // 8 March 07:00 UTC to 1 November 06:00 UTC is 238 days less one hour, and that counts as 237:
  // an hour short does not earn another day, unlike the ten seconds below.
  EXPECT_EQ(at_change->days_until, 237);
  auto just_before = next_offset_change(ET(), utc(2026, 3, 8, 7, 0).instant - Micros{1});
  ASSERT_TRUE(just_before);
  EXPECT_EQ(just_before->at, "2026-03-08T03:00-04:00");
  EXPECT_EQ(just_before->days_until, 0);

  // ten seconds short of three whole days counts the third day
  auto short_of_three = next_offset_change(ET(), utc(2026, 3, 5, 7, 0, 10).instant);
  ASSERT_TRUE(short_of_three);
  EXPECT_EQ(short_of_three->days_until, 3);
}

TEST(OffsetChange, ZonesWithoutChanges) {
  EXPECT_FALSE(next_offset_change(KST(), kst(2026, 1, 1).instant));
  EXPECT_FALSE(next_offset_change(zone_named("Etc/GMT-9"), kst(2026, 1, 1).instant));
  // The third argument is the number of days to search; zero or less searches nothing and gives an
  // empty result.
  EXPECT_FALSE(next_offset_change(ET(), kst(2026, 1, 1).instant, 0));
  EXPECT_FALSE(next_offset_change(ET(), kst(2026, 1, 1).instant, -3));
  // the change lies 7 days and 2 hours ahead: a probe of day 8 is needed to see it
  EXPECT_FALSE(next_offset_change(ET(), et(2026, 3, 1).instant, 7));
  EXPECT_TRUE(next_offset_change(ET(), et(2026, 3, 1).instant, 8));
}

TEST(OffsetChange, SydneyStart) {
  // The search starts at 03:00 UTC on 25 September and the change comes at 16:00 UTC on 3 October,
  // so 8 whole days pass although the local dates are 9 apart.
  auto c = next_offset_change(zone_named("Australia/Sydney"), kst(2026, 9, 25, 12, 0).instant);
  ASSERT_TRUE(c);
  EXPECT_EQ(*c, (OffsetChange{"2026-10-04T03:00+11:00", 8, 60, "AEST", "AEDT", "start"}));
}

TEST(OffsetChange, OpenTimeIn) {
  // The viewer's zone comes first, then the market's, and the opening is given in market time:
  // 09:30 EDT is 13:30 UTC and 22:30 in Seoul, but 09:30 EST is 14:30 UTC and 23:30.
  EXPECT_EQ(open_time_in(KST(), ET(), day(2026, 10, 30), {9, 30}), "22:30");
  EXPECT_EQ(open_time_in(KST(), ET(), day(2026, 11, 2), {9, 30}), "23:30");
  // 19:00 falls on the evening before, 1 November; the text carries the time of day alone.
  EXPECT_EQ(open_time_in(ET(), KST(), day(2026, 11, 2), {9, 0}), "19:00");
}

// Builds a whole report and copies out its outlook. The moment serves both as the report's time
// and as the process clock, and that clock is cleared again on return, so the caller needs none of
// its own.
Json outlook_for(const Moment& now, const char* viewer_zone) {
  ScopedClock clock(now.instant, viewer_zone);
  return get_bourse_hours(now).at("dst");
}

TEST(DstOutlook, SeoulViewerBeforeNewYorkAutumnChange) {
  Json dst = outlook_for(kst(2026, 10, 30, 10, 0), "Asia/Seoul");
  // Comparing whole objects also shows that a zone without changes gets no other keys, neither a
  // date nor a cause.
  EXPECT_EQ(dst.at("viewer"), (Json{{"has_dst", false}}));
  EXPECT_EQ(dst.at("krx"), (Json{{"has_dst", false}, {"market_has_dst", false}}));
  EXPECT_EQ(dst.at("us").dump(),
            R"({"at":"2026-11-01T01:00-05:00","days_until":2,"shift_minutes":-60,"from_abbr":"EDT","to_abbr":"EST",)"
            R"("kind":"end","has_dst":true,"market_has_dst":true,"cause":"market","imminent":true,)"
            R"("open_in_viewer_now":"22:30","open_in_viewer_after":"23:30","open_time_shifts":true})");
  std::vector<std::string> keys;
  for (auto it = dst.begin(); it != dst.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"viewer", "krx", "us"}));
}

TEST(DstOutlook, SydneyViewerChangeComesFirst) {
  Moment now = kst(2026, 9, 25, 12, 0);
  Json dst = outlook_for(now, "Australia/Sydney");
  EXPECT_EQ(dst.at("viewer").at("at"), "2026-10-04T03:00+11:00");
  EXPECT_EQ(dst.at("viewer").at("has_dst"), true);
  const Json& krx = dst.at("krx");
  EXPECT_EQ(krx.at("market_has_dst"), false);
  EXPECT_EQ(krx.at("cause"), "viewer");
  EXPECT_EQ(krx.at("days_until"), 8);
  EXPECT_EQ(krx.at("open_in_viewer_now"), "10:00");
  EXPECT_EQ(krx.at("open_in_viewer_after"), "11:00");
  const Json& us = dst.at("us");
  EXPECT_EQ(us.at("market_has_dst"), true);
  // New York's own change waits until 1 November, so Sydney's on 4 October is the next one to move
  // the US opening for this viewer.
  EXPECT_EQ(us.at("cause"), "viewer");
  EXPECT_EQ(us.at("open_in_viewer_now"), "23:30");
  EXPECT_EQ(us.at("open_in_viewer_after"), "00:30");

  // The function needs no more than the dst entry, so a small wrapper will do. Here each market
  // gives one sentence, KRX first, and the viewer's entry gives none of its own.
  std::vector<std::string> warnings = dst_warnings(Json{{"dst", dst}});
  ASSERT_EQ(warnings.size(), 2u);
  EXPECT_EQ(warnings[0], "현지 서머타임 시작까지 8일 (2026-10-04, AEST→AEDT) — 이후 한국장 개장이 사용자 기준 10:00 → 11:00 로 바뀝니다");
  EXPECT_EQ(warnings[1], "현지 서머타임 시작까지 8일 (2026-10-04, AEST→AEDT) — 이후 미국장 개장이 사용자 기준 23:30 → 00:30 로 바뀝니다");
}

TEST(DstOutlook, NewYorkViewerTieGoesToTheMarket) {
  Json dst = outlook_for(kst(2026, 10, 30, 10, 0), "America/New_York");
  // Viewer and market change at the same instant here, and the market is named as the cause. The
  // opening stays 09:30 for this viewer, so open_time_shifts is false and the second sentence says
  // the time does not move.
  EXPECT_EQ(dst.at("us").at("cause"), "market");
  EXPECT_EQ(dst.at("us").at("open_time_shifts"), false);
  EXPECT_EQ(dst.at("krx").at("cause"), "viewer");
  EXPECT_EQ(dst.at("krx").at("open_in_viewer_now"), "20:00");
  EXPECT_EQ(dst.at("krx").at("open_in_viewer_after"), "19:00");
  std::vector<std::string> warnings = dst_warnings(Json{{"dst", dst}});
  ASSERT_EQ(warnings.size(), 2u);
  EXPECT_EQ(warnings[0], "현지 서머타임 해제까지 2일 (2026-11-01, EDT→EST) — 이후 한국장 개장이 사용자 기준 20:00 → 19:00 로 바뀝니다");
  EXPECT_EQ(warnings[1], "미국장 서머타임 해제까지 2일 (2026-11-01, EDT→EST) — 미국장 개장 시각은 그대로입니다");
}

TEST(DstOutlook, LondonViewerSpringChange) {
  // By 20 March New York has already changed, so London's change on 29 March is the next one for
  // both markets. 03:00 UTC on the 20th to 01:00 UTC on the 29th is 8 days and 22 hours, hence 8.
  Json dst = outlook_for(kst(2026, 3, 20, 12, 0), "Europe/London");
  EXPECT_EQ(dst.at("viewer").at("at"), "2026-03-29T02:00+01:00");
  std::vector<std::string> warnings = dst_warnings(Json{{"dst", dst}});
  ASSERT_EQ(warnings.size(), 2u);
  EXPECT_EQ(warnings[0], "현지 서머타임 시작까지 8일 (2026-03-29, GMT→BST) — 이후 한국장 개장이 사용자 기준 00:00 → 01:00 로 바뀝니다");
  EXPECT_EQ(warnings[1], "현지 서머타임 시작까지 8일 (2026-03-29, GMT→BST) — 이후 미국장 개장이 사용자 기준 13:30 → 14:30 로 바뀝니다");
}

TEST(DstOutlook, NoticeWindowIsFourteenDaysInclusive) {
  // New York's spring change is 2026-03-08 07:00 UTC
  Json in14 = outlook_for(utc(2026, 2, 21, 12, 0), "Asia/Seoul");
  // The gap is really 14 days and 19 hours; the window is judged on whole days, so this still
  // counts as within fourteen, and one day earlier does not.
  EXPECT_EQ(in14.at("us").at("days_until"), 14);
  EXPECT_EQ(in14.at("us").at("imminent"), true);
  EXPECT_EQ(dst_warnings(Json{{"dst", in14}}).size(), 1u);
  Json in15 = outlook_for(utc(2026, 2, 20, 12, 0), "Asia/Seoul");
  EXPECT_EQ(in15.at("us").at("days_until"), 15);
  EXPECT_EQ(in15.at("us").at("imminent"), false);
  EXPECT_TRUE(dst_warnings(Json{{"dst", in15}}).empty());
  // missing or empty entries give no sentence
  EXPECT_TRUE(dst_warnings(Json{{"dst", Json{{"krx", Json::object()}}}}).empty());
}

TEST(BourseHours, SeoulMorningReport) {
  ScopedClock clock(utc(2030, 1, 1).instant, "Asia/Seoul");  // the call's own time plays no part
  // 09:00 is the opening itself and already counts as regular, while in New York it is 20:00, the
  // end of the after-market, which already counts as closed: sessions include their start and not
  // their end.
  Json r = get_bourse_hours(kst(2026, 8, 18, 9, 0));
  std::vector<std::string> keys;
  for (auto it = r.begin(); it != r.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"dst", "source", "now_kst", "now_et", "viewer", "krx", "us", "warnings"}));
  EXPECT_EQ(r.at("source"), "priceloom.bourse_hours");
  EXPECT_EQ(r.at("now_kst"), "2026-08-18T09:00:00+09:00");
  EXPECT_EQ(r.at("now_et"), "2026-08-17T20:00:00-04:00");
  EXPECT_EQ(r.at("krx").at("status"), "regular");
  EXPECT_EQ(r.at("krx").at("last_trading_day"), "2026-08-18");
  EXPECT_EQ(r.at("krx").at("next_trading_day"), "2026-08-19");
  EXPECT_EQ(r.at("us").at("market"), "NYSE/NASDAQ");
  EXPECT_EQ(r.at("us").at("timezone"), "America/New_York");
  EXPECT_EQ(r.at("us").at("status"), "closed_after_hours");
  EXPECT_EQ(r.at("us").at("reason"), "Regular and after-hours sessions ended");
  EXPECT_EQ(r.at("us").at("last_trading_day"), "2026-08-17");
  EXPECT_EQ(r.at("us").at("next_trading_day"), "2026-08-18");
  EXPECT_EQ(r.at("viewer"), (Json{{"now", "2026-08-18T09:00:00+09:00"}, {"tz", "KST"}, {"utc_offset", "+0900"},
                                  {"same_as_kst", true}}));
  EXPECT_EQ(r.at("warnings"),
            (Json{"Holiday calendars include regular exchange holidays and known 2025-2027 KRX date-specific closures.",
                  "Unexpected exchange closures are not knowable until the exchange announces them."}));

  Json early = get_bourse_hours(kst(2026, 8, 18, 8, 30));
  // Until the opening, today is the next trading day and not yet the last. The last is Friday the
  // 14th, since the 17th is a substitute holiday after a weekend.
  EXPECT_EQ(early.at("krx").at("last_trading_day"), "2026-08-14");
  EXPECT_EQ(early.at("krx").at("next_trading_day"), "2026-08-18");

  // a zone-less moment is Seoul time; any zone gives the same report for the same instant
  EXPECT_EQ(get_bourse_hours(coerce_datetime(wall(2026, 8, 18, 9, 0))), r);
  EXPECT_EQ(get_bourse_hours(et(2026, 8, 17, 20, 0)), r);
}

TEST(BourseHours, KrxLateOpeningDays) {
  ScopedClock clock(utc(2030, 1, 1).instant, "Asia/Seoul");
  // A row with this value asks for a key that is present and null; at() would throw if the key
  // were absent.
  const Json null = nullptr;
  struct Case {
    const char* what;
    Moment now;
    const char* status;
    const char* regular_open;
    const char* regular_close;
    const char* last_trading_day;
    const char* next_open_local;
    // Exactly one of the two countdowns is set in each row: closes_in during the regular session,
    // opens_in otherwise, the after-market included.
    Json opens_in, closes_in, current_session;
  } cases[] = {
      {"first trading day 09:30", kst(2026, 1, 2, 9, 30), "closed_before_open", "10:00", "15:30", "2025-12-30",
       "2026-01-02T10:00+09:00", "30분", null, null},
      {"first trading day 10:00", kst(2026, 1, 2, 10, 0), "regular", "10:00", "15:30", "2026-01-02",
       "2026-01-05T09:00+09:00", null, "5시간 30분", "regular"},
      {"evening before the first trading day", kst(2025, 12, 30, 20, 0), "closed_after_hours", "09:00", "15:30",
       "2025-12-30", "2026-01-02T10:00+09:00", "2일 14시간", null, null},
      {"New Year's Day", kst(2027, 1, 1, 12, 0), "closed_holiday", "09:00", "15:30", "2026-12-30",
       "2027-01-04T10:00+09:00", "2일 22시간", null, null},
      {"exam day 09:30", kst(2025, 11, 13, 9, 30), "closed_before_open", "10:00", "16:30", "2025-11-12",
       "2025-11-13T10:00+09:00", "30분", null, null},
      {"exam day 16:00", kst(2025, 11, 13, 16, 0), "regular", "10:00", "16:30", "2025-11-13",
       "2025-11-14T09:00+09:00", null, "30분", "regular"},
      {"exam day 16:30", kst(2025, 11, 13, 16, 30), "closed_after_hours", "10:00", "16:30", "2025-11-13",
       "2025-11-14T09:00+09:00", "16시간 30분", null, null},
      {"eve of the exam day", kst(2026, 11, 18, 20, 0), "closed_after_hours", "09:00", "15:30", "2026-11-18",
       "2026-11-19T10:00+09:00", "14시간", null, null},
      {"exam day with the after-market 16:40", kst(2026, 11, 19, 16, 40), "after_hours", "10:00", "16:30",
       "2026-11-19", "2026-11-20T09:00+09:00", "16시간 20분", null, "after_market"},
  };
  for (const auto& c : cases) {
    const Json krx = get_bourse_hours(c.now).at("krx");
    EXPECT_EQ(krx.at("status"), c.status) << c.what;
    EXPECT_EQ(krx.at("regular_open"), c.regular_open) << c.what;
    EXPECT_EQ(krx.at("regular_close"), c.regular_close) << c.what;
    EXPECT_EQ(krx.at("last_trading_day"), c.last_trading_day) << c.what;
    // The next opening lies strictly later than the moment: at 10:00 on Friday 2 January it is
    // Monday's 09:00. The hours come from the day that opens, so the eve of an exam day points to
    // 10:00.
    EXPECT_EQ(krx.at("next_open_local"), c.next_open_local) << c.what;
    EXPECT_EQ(krx.at("opens_in"), c.opens_in) << c.what;
    EXPECT_EQ(krx.at("closes_in"), c.closes_in) << c.what;
    EXPECT_EQ(krx.at("current_session"), c.current_session) << c.what;
  }
  // the moved hours reach the session list and the text
  const Json exam = get_bourse_hours(kst(2026, 11, 19, 12, 0));
  EXPECT_EQ(exam.at("krx").at("sessions"),
            (Json{Json{{"name", "regular"}, {"open", "10:00"}, {"close", "16:30"}},
                  Json{{"name", "after_market"}, {"open", "16:30"}, {"close", "20:00"}}}));
  EXPECT_NE(format_bourse_hours(exam).find("정규장 10:00~16:30 · 애프터마켓 16:30~20:00"), std::string::npos);
}

TEST(BourseHours, NullMomentIsTheProcessClock) {
  ScopedClock clock(kst(2026, 8, 18, 9, 0).instant, "Asia/Seoul");
  EXPECT_EQ(get_bourse_hours(), get_bourse_hours(kst(2026, 8, 18, 9, 0)));
}

TEST(BourseHours, ViewerMapFollowsTheMomentsSeason) {
  struct Case {
    const char* zone;
    Moment now;
    const char* offset;
    const char* abbr;
    bool same;
  } cases[] = {
      {"Asia/Tokyo", kst(2026, 8, 18, 9, 0), "+0900", "JST", true},
      {"America/New_York", kst(2026, 8, 18, 9, 0), "-0400", "EDT", false},
      {"America/New_York", kst(2026, 1, 13, 9, 0), "-0500", "EST", false},
      {"Asia/Kolkata", kst(2026, 1, 13, 9, 0), "+0530", "IST", false},
  };
  for (const auto& c : cases) {
    ScopedClock clock(utc(2026, 8, 1).instant, c.zone);  // summer at the call, whatever the moment's season
    Json v = get_bourse_hours(c.now).at("viewer");
    EXPECT_EQ(v.at("utc_offset"), c.offset) << c.zone;
    EXPECT_EQ(v.at("tz"), c.abbr) << c.zone;
    // Equality with Seoul goes by the offset and not by the name: Tokyo shows JST and still counts
    // as the same.
    EXPECT_EQ(v.at("same_as_kst"), c.same) << c.zone;
  }
}

TEST(BourseHours, UsChangeDays) {
  ScopedClock clock(utc(2026, 1, 1).instant, "Asia/Seoul");
  // the Saturday before the spring change
  Json sat = get_bourse_hours(et(2026, 3, 7, 12, 0));
  EXPECT_EQ(sat.at("now_et"), "2026-03-07T12:00:00-05:00");
  EXPECT_EQ(sat.at("us").at("next_open_local"), "2026-03-09T09:30-04:00");
  // The clock time between the two is 45 hours 30 minutes, but the change takes one hour out,
  // leaving 44 hours 30 minutes. With whole days in the text the minutes are dropped, hence 1 day
  // 20 hours.
  EXPECT_EQ(sat.at("us").at("opens_in"), "1일 20시간");
  EXPECT_EQ(dst_warnings(sat),
            (std::vector<std::string>{
                "미국장 서머타임 시작까지 0일 (2026-03-08, EST→EDT) — 이후 미국장 개장이 사용자 기준 23:30 → 22:30 로 바뀝니다"}));
  // the change day itself, after the change
  Json sun = get_bourse_hours(et(2026, 3, 8, 12, 0));
  EXPECT_EQ(sun.at("now_et"), "2026-03-08T12:00:00-04:00");
  EXPECT_EQ(sun.at("us").at("status"), "closed_weekend");
  EXPECT_EQ(sun.at("us").at("opens_in"), "21시간 30분");
  EXPECT_EQ(sun.at("dst").at("us").at("at"), "2026-11-01T01:00-05:00");
  EXPECT_EQ(sun.at("dst").at("us").at("imminent"), false);
  // Friday evening before the autumn change, and the change day
  Json fri = get_bourse_hours(et(2026, 10, 30, 20, 0));
  EXPECT_EQ(fri.at("us").at("next_open_local"), "2026-11-02T09:30-05:00");
  // Here the change adds an hour: 61 hours 30 minutes by the clock are 62 hours 30 minutes in
  // fact, or 2 days 14 hours with the minutes dropped.
  EXPECT_EQ(fri.at("us").at("opens_in"), "2일 14시간");
  EXPECT_EQ(fri.at("us").at("next_open_viewer"), "2026-11-02T23:30+09:00");
  Json nov1 = get_bourse_hours(et(2026, 11, 1, 12, 0));
  EXPECT_EQ(nov1.at("now_et"), "2026-11-01T12:00:00-05:00");
  EXPECT_EQ(nov1.at("dst").at("us").at("at"), "2027-03-14T03:00-04:00");
  EXPECT_TRUE(dst_warnings(nov1).empty());
}

// The report of 2026-10-30 10:00 Seoul time, seen from Seoul.
TEST(BourseHoursText, GoldenSeoulViewer) {
  ScopedClock clock(kst(2026, 10, 30, 10, 0).instant, "Asia/Seoul");
  Json report = get_bourse_hours(kst(2026, 10, 30, 10, 0));
  const std::string expected_head =
      "시장 캘린더\n"
      "- 기준: 2026-10-30T10:00:00+09:00 KST / 2026-10-29T21:00:00-04:00 ET\n"
      "- 한국장: 정규장 (Regular session)\n"
      "  세션(현지 시장시각): 정규장 09:00~15:30 · 애프터마켓 16:00~20:00 · 프리마켓 미시행\n"
      "  정규장 마감까지 5시간 30분 남음\n"
      "  최근 거래일: 2026-10-30 / 다음 개장: 2026-11-02T09:00+09:00 (현지 시장시각)\n"
      "- 미국장: 장마감 (Regular and after-hours sessions ended)\n"
      "  세션(현지 시장시각): 프리마켓 04:00~09:30 · 정규장 09:30~16:00 · 애프터마켓 16:00~20:00\n"
      "  정규장 개장까지 12시간 30분 남음\n"
      "  최근 거래일: 2026-10-29 / 다음 개장: 2026-10-30T09:30-04:00 (현지 시장시각)\n"
      "  → 사용자 현지(KST) 기준 개장: 2026-10-30T22:30+09:00\n"
      "- ⏰ 미국장 서머타임 해제까지 2일 (2026-11-01, EDT→EST) — 이후 미국장 개장이 사용자 기준 22:30 → 23:30 로 바뀝니다\n"
      "\n"
      "BOURSE_HOURS_JSON_START\n";
  const std::string text = format_bourse_hours(report);
  // The head is asserted, not just expected, because the cuts below rely on its length; a shorter
  // text would put them out of range.
  ASSERT_EQ(text.substr(0, expected_head.size()), expected_head);
  const std::string tail = "\nBOURSE_HOURS_JSON_END";
  ASSERT_EQ(text.substr(text.size() - tail.size()), tail);
  const std::string json_line = text.substr(expected_head.size(), text.size() - expected_head.size() - tail.size());
  EXPECT_EQ(json_line.find('\n'), std::string::npos);
  // keys sorted at every level, Korean unescaped, Python separators
  EXPECT_EQ(json_line.rfind(R"({"dst": {"krx": {"has_dst": false, "market_has_dst": false}, "us": {"at": "2026-11-01T01:00-05:00", )", 0), 0u)
      << json_line;
  EXPECT_NE(json_line.find(R"("closes_in": "5시간 30분", "current_session": "regular", )"), std::string::npos);
  EXPECT_NE(json_line.find(R"(}, "now_et": "2026-10-29T21:00:00-04:00", "now_kst": "2026-10-30T10:00:00+09:00", "source": "priceloom.bourse_hours", "us": {)"),
            std::string::npos);
  // nlohmann::json keeps keys sorted, so parsing both sides compares the contents without regard
  // to the report's own key order.
  EXPECT_EQ(nlohmann::json::parse(json_line), nlohmann::json::parse(report.dump()));
  EXPECT_EQ(json_line, pyjson::dumps_sorted_unicode(report));
}

TEST(BourseHoursText, NewYorkAndTokyoViewers) {
  {
    ScopedClock clock(kst(2026, 10, 30, 10, 0).instant, "America/New_York");
    std::string text = format_bourse_hours(get_bourse_hours(kst(2026, 10, 30, 10, 0)));
    auto lines = pytext::split(text, "\n");
    // This viewer's offset differs from Seoul's, so an extra line is put in at index 2 and the
    // blocks after it move down by one.
    EXPECT_EQ(lines[2], "- 사용자 현지: 2026-10-29T21:00:00-04:00 (EDT) — 아래 '개장까지 남은 시간'은 어디서 보든 동일합니다");
    EXPECT_EQ(lines[3], "- 한국장: 정규장 (Regular session)");
    EXPECT_EQ(lines[7], "  → 사용자 현지(EDT) 기준 개장: 2026-11-01T19:00-05:00");
    EXPECT_EQ(lines[8], "- 미국장: 장마감 (Regular and after-hours sessions ended)");
    EXPECT_EQ(lines[11], "  최근 거래일: 2026-10-29 / 다음 개장: 2026-10-30T09:30-04:00 (현지 시장시각)");
    // The US block leaves out its viewer line for a viewer who shares New York's time, so the
    // notice follows at once.
    EXPECT_EQ(lines[12].rfind("- ⏰ ", 0), 0u);  // no viewer line in the US block
  }
  {
    ScopedClock clock(kst(2026, 10, 30, 10, 0).instant, "Asia/Tokyo");
    std::string text = format_bourse_hours(get_bourse_hours(kst(2026, 10, 30, 10, 0)));
    auto lines = pytext::split(text, "\n");
    // Tokyo shares Seoul's offset, so neither the local-time line nor the viewer line of the KRX
    // block appears; only the US block has one.
    EXPECT_EQ(lines[2], "- 한국장: 정규장 (Regular session)");
    EXPECT_EQ(lines[5], "  최근 거래일: 2026-10-30 / 다음 개장: 2026-11-02T09:00+09:00 (현지 시장시각)");
    EXPECT_EQ(lines[6], "- 미국장: 장마감 (Regular and after-hours sessions ended)");
    EXPECT_EQ(lines[10], "  → 사용자 현지(JST) 기준 개장: 2026-10-30T22:30+09:00");
  }
}

TEST(BourseHoursText, MarketBlocks) {
  const Json viewer_seoul{{"now", "x"}, {"tz", "KST"}, {"utc_offset", "+0900"}, {"same_as_kst", true}};
  // Reports on one moment with the clock set to it and formats a single market. Its clock is
  // cleared when the lambda returns.
  auto block = [&](const char* label, const char* key, const Moment& now) {
    ScopedClock clock(now.instant, "Asia/Seoul");
    Json r = get_bourse_hours(now);
    return market_lines(label, key, r.at(key), r.at("viewer"));
  };
  // US at 03:00 in New York: pre-market announcement and regular opening, no closing line
  auto us3 = block("미국장", "us", et(2026, 3, 3, 3, 0));
  EXPECT_EQ(us3[0], "- 미국장: 개장 전 (Before pre-market or opening session)");
  EXPECT_EQ(us3[2], "  프리마켓 개장까지 1시간 남음");
  EXPECT_EQ(us3[3], "  정규장 개장까지 6시간 30분 남음");
  // US pre-market: 장전, closing line naming the session, no next-session line
  auto us5 = block("미국장", "us", et(2026, 3, 3, 5, 0));
  EXPECT_EQ(us5[0], "- 미국장: 장전 (Before regular session)");
  // The countdown goes to the end of the pre-market at 09:30, while the bracket names the regular
  // close at 16:00.
  EXPECT_EQ(us5[2], "  프리마켓 진행 중 - 종료까지 4시간 30분 남음 (정규장은 16:00에 마감, 정규장 수치와 섞지 마세요)");
  EXPECT_EQ(us5[3], "  정규장 개장까지 4시간 30분 남음");
  EXPECT_EQ(us5[4].rfind("  최근 거래일: ", 0), 0u);
  // KRX after-market reads 애프터마켓, not 시간외
  auto krx_after = block("한국장", "krx", kst(2026, 9, 15, 17, 0));
  EXPECT_EQ(krx_after[0], "- 한국장: 애프터마켓 (After-hours session)");
  EXPECT_EQ(krx_after[2], "  애프터마켓 진행 중 - 종료까지 3시간 남음 (정규장은 15:30에 마감, 정규장 수치와 섞지 마세요)");
  EXPECT_EQ(krx_after[3], "  정규장 개장까지 16시간 남음");
  // KRX before the after-market era
  auto krx_old = block("한국장", "krx", kst(2026, 8, 18, 16, 0));
  // Before 14 September 2026 the sessions hold the regular one alone, so the after-market is
  // missing from the line, while the note on the pre-market stays.
  EXPECT_EQ(krx_old[1], "  세션(현지 시장시각): 정규장 09:00~15:30 · 프리마켓 미시행");
  // Saturday and a US holiday
  auto sat = block("한국장", "krx", kst(2026, 8, 22, 10, 0));
  EXPECT_EQ(sat[0], "- 한국장: 주말 휴장 (Weekend)");
  EXPECT_EQ(sat[1].rfind("  세션(현지 시장시각): 정규장", 0), 0u);
  auto xmas = block("미국장", "us", et(2026, 12, 25, 10, 0));
  EXPECT_EQ(xmas[0], "- 미국장: 휴장 (Christmas Day)");

  // empty or missing sessions: no session line, nothing else changes
  ScopedClock clock(kst(2026, 8, 18, 10, 0).instant, "Asia/Seoul");
  // The clock above has to come after the last use of block, whose own clock clears the process
  // clock on leaving.
  Json state = get_bourse_hours(kst(2026, 8, 18, 10, 0)).at("krx");
  auto full = market_lines("한국장", "krx", state, viewer_seoul);
  state["sessions"] = Json::array();
  auto without = market_lines("한국장", "krx", state, viewer_seoul);
  ASSERT_EQ(without.size() + 1, full.size());
  state.erase("sessions");
  // A missing session list is treated as an empty one and not as an error, unlike the bad name and
  // the missing key below.
  EXPECT_EQ(market_lines("한국장", "krx", state, viewer_seoul), without);
  // an unknown session name is an error, and so is a missing required key
  Json bad = get_bourse_hours(kst(2026, 8, 18, 10, 0)).at("krx");
  bad["sessions"][0]["name"] = "lunch";
  // An unknown session name must throw, whereas status_label hands an unknown status back
  // unchanged.
  EXPECT_ANY_THROW(market_lines("한국장", "krx", bad, viewer_seoul));
  Json missing = get_bourse_hours(kst(2026, 8, 18, 10, 0));
  missing.at("krx").erase("last_trading_day");
  EXPECT_ANY_THROW(format_bourse_hours(missing));
}

TEST(BourseHoursText, NoNoticeKeepsTheBlankLineBeforeTheMarker) {
  ScopedClock clock(kst(2026, 8, 18, 10, 0).instant, "Asia/Seoul");
  std::string text = format_bourse_hours(get_bourse_hours(kst(2026, 8, 18, 10, 0)));
  EXPECT_EQ(text.find("- ⏰ "), std::string::npos);
  auto lines = pytext::split(text, "\n");
  auto start = std::find(lines.begin(), lines.end(), "BOURSE_HOURS_JSON_START");
  ASSERT_NE(start, lines.end());
  // This guards the steps back from start, which would leave the vector if the marker stood among
  // the first two lines.
  ASSERT_GE(start - lines.begin(), 2);
  EXPECT_EQ(*(start - 1), "");
  EXPECT_EQ((start - 2)->rfind("  ", 0), 0u);  // the last line of the US block
}

// The optional second argument picks a market's own wording: pre_market reads 장전 without it and
// 프리마켓 for krx, and after_hours differs between krx and us. A status outside the table comes back
// as it was given.
TEST(StatusLabel, Table) {
  EXPECT_EQ(status_label("pre_market"), "장전");
  EXPECT_EQ(status_label("pre_market", "krx"), "프리마켓");
  EXPECT_EQ(status_label("after_hours", "krx"), "애프터마켓");
  EXPECT_EQ(status_label("after_hours", "us"), "시간외");
  EXPECT_EQ(status_label("closed_weekend"), "주말 휴장");
  EXPECT_EQ(status_label("closed_holiday", "krx"), "휴장");
  EXPECT_EQ(status_label("closed_before_open"), "개장 전");
  EXPECT_EQ(status_label("regular"), "정규장");
  EXPECT_EQ(status_label("closed_after_hours"), "장마감");
  EXPECT_EQ(status_label("lunch_break"), "lunch_break");
}

}  // namespace
}  // namespace priceloom::calendar
