// US minute bars through the real KIS client over a scripted fake broker (KEYB paging, the
// regular-session and trading-date filters, partial results), and the exchange resolution.
#include "brokers/kis/us_bars.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "brokers/bar_page_util.h"
#include "bars/test_util.h"
#include "connections/client_util.h"
#include "brokers/kis/venues.h"

namespace priceloom::brokers::kis {

using bars::BarDataset;
using bars::BarRequest;
using bars::NormalizedBar;
using bars::ProviderCapabilities;

namespace {

using namespace brokers::test;
using namespace connections::test;
using bars::testing::ny;
using bars::testing::ymd;

// Used both to script the fake's pages and to pick this endpoint's requests out of what was sent,
// so the two must stay the same path.
constexpr const char* kUsMinutePath = "/uapi/overseas-price/v1/quotations/inquire-time-itemchartprice";

// one row of the KIS overseas minute chart
Json kis_us_row(const std::string& ymd_text, int hh, int mm, int ss = 0) {
  // The volume encodes the minute as 100 + mm, so a 09:30 row carries 130 and a test can tell
  // which row a bar came from. The khms field stays at 000000 whatever hh and mm are, so the bar
  // times the tests expect can only come from the xhms clock. Prices are the same in every row.
  return Json{{"tymd", ymd_text},
              {"xymd", ymd_text},
              {"xhms", fmt::format("{:02}{:02}{:02}", hh, mm, ss)},
              {"kymd", ymd_text},
              {"khms", "000000"},
              {"open", "187.5000"},
              {"high", "188.1000"},
              {"low", "187.2500"},
              {"last", "187.9000"},
              {"evol", std::to_string(100 + mm)},
              {"eamt", "0"}};
}

// The HTTP status is 200 whatever rt_cd is. Passing another code, as the failure cases do with "7"
// and "1", gives a refusal that shows only in the body.
http::Response kis_us_page(const Json& rows, const char* rt_cd = "0") {
  return http::make_response(200, Json{{"rt_cd", rt_cd}, {"output1", Json::object()}, {"output2", rows}}.dump());
}

// rows of one day from hh:mm going back `count` bars of `step` minutes, newest first
Json kis_us_back(const std::string& ymd_text, int hh, int mm, int count, int step = 1) {
  // Works in minutes since midnight: 16:00 with a count of 3 is 960, 959, 958, giving 160000,
  // 155900, 155800. The date text is fixed, so count times step must not carry the time below
  // 00:00.
  Json rows = Json::array();
  int at = hh * 60 + mm;
  for (int i = 0; i < count; ++i, at -= step) rows.push_back(kis_us_row(ymd_text, at / 60, at % 60));
  return rows;
}

struct KisUsFixture : KisPagesFixture {
  // The symbol and venue are lower case on purpose: the tests can then tell what is echoed as
  // asked ("aapl") from what is normalized before sending ("AAPL", "NAS").
  static BarRequest us_request(std::optional<Day> day, std::string interval = "1m", std::int64_t row_limit = 1000) {
    return BarRequest{"aapl", "US", "nas", std::move(interval), "regular", day, row_limit};
  }
  // Builds a new provider for each fetch, so one test can run several page budgets and no provider
  // state carries over from an earlier fetch. The budget is the largest number of pages the walk
  // may request.
  BarDataset fetch(const BarRequest& request, int budget = KIS_US_DEFAULT_MAX_PAGES) {
    return KisOverseasProvider(client, "real", budget).fetch_bars(request);
  }
  // One (NEXT, KEYB) pair per request sent, in sending order. Comparing the whole list therefore
  // also checks how many pages were asked for, not only the cursors.
  std::vector<std::pair<std::string, std::string>> next_and_keyb() {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& r : requests_to(*h.fake, kUsMinutePath))
      out.emplace_back(query_field(r.url, "NEXT"), query_field(r.url, "KEYB"));
    return out;
  }
};

// Page 1 holds 16:00 to 15:58, so the next KEYB is one minute before its earliest bar, 15:57. Page
// 2 holds 15:57 to 15:55 and leads to 15:54. The empty third page is what ends the walk as
// complete, and it still counts in "pages". NEXT is empty on the first request, where there is no
// KEYB to go on from, and "1" afterwards.
TEST_F(KisUsFixture, WithoutATradingDateKeybStartsEmptyThenFollowsTheEarliestBar) {
  serve_pages(*h.fake, "GET", kUsMinutePath,
              {kis_us_page(kis_us_back("20260115", 16, 0, 3)), kis_us_page(kis_us_back("20260115", 15, 57, 3)),
               kis_us_page(Json::array())});
  BarDataset d = fetch(us_request(std::nullopt));
  EXPECT_EQ(next_and_keyb(), (std::vector<std::pair<std::string, std::string>>{
                                 {"", ""}, {"1", "20260115155700"}, {"1", "20260115155400"}}));
  const auto sent = requests_to(*h.fake, kUsMinutePath);
  EXPECT_EQ(query_of(sent[0].url), (http::Fields{{"AUTH", ""},
                                                 {"EXCD", "NAS"},
                                                 {"SYMB", "AAPL"},
                                                 {"NMIN", "1"},
                                                 {"PINC", "1"},
                                                 {"NEXT", ""},
                                                 {"NREC", "120"},
                                                 {"FILL", ""},
                                                 {"KEYB", ""}}));
  EXPECT_EQ(header_of(sent[0], "tr_id"), "HHDFS76950200");
  EXPECT_EQ(d.bars.size(), 6u);
  // Comparing the dumped text covers the whole object, so an extra key such as resume_cursor on a
  // complete walk would fail here too.
  EXPECT_EQ(d.coverage.dump(),
            Json({{"requested_rows", 1000}, {"returned_rows", 6}, {"pages", 3}, {"complete", true}}).dump());
  // The symbol comes back as the caller wrote it, while the venue comes back in its resolved
  // upper-case form.
  EXPECT_EQ(d.symbol, "aapl");
  EXPECT_EQ(d.venue, "NAS");
  EXPECT_EQ(d.market, "US");
  EXPECT_EQ(d.timezone, "America/New_York");
  EXPECT_EQ(d.session, "regular");
  EXPECT_EQ(d.source_interval, "1m");
  EXPECT_EQ(d.source_endpoint, "overseas_minute");
  EXPECT_TRUE(d.warnings.empty());
}

// With a date, the walk starts from midnight after it, so even the first request carries NEXT "1".
// Of the seven rows, 16:01 and 09:29 fall outside the session and 07-16 09:31 falls after the
// date. That last row is within session hours, so it counts only in the second warning. Four bars
// remain. The scripted empty third page stays unrequested.
TEST_F(KisUsFixture, ATradingDateAnchorsTheDayAfterAndFiltersTheSession) {
  Json page1 = Json::array({kis_us_row("20260716", 9, 31), kis_us_row("20260715", 16, 1),
                            kis_us_row("20260715", 16, 0), kis_us_row("20260715", 15, 59)});
  Json page2 = Json::array({kis_us_row("20260715", 9, 30), kis_us_row("20260715", 9, 29),
                            kis_us_row("20260714", 15, 59)});
  serve_pages(*h.fake, "GET", kUsMinutePath, {kis_us_page(page1), kis_us_page(page2), kis_us_page(Json::array())});
  BarDataset d = fetch(us_request(ymd(2026, 7, 15)));
  // the earliest of page 1 counts the bars left out: 15:59 → next KEYB 15:58
  // page 2 reaches the open: the walk ends there, no earlier day is asked for
  EXPECT_EQ(next_and_keyb(), (std::vector<std::pair<std::string, std::string>>{{"1", "20260716000000"},
                                                                               {"1", "20260715155800"}}));
  // Rows arrive newest first but bars come back oldest first, so index 0 is the bar of the day
  // before.
  ASSERT_EQ(d.bars.size(), 4u);
  EXPECT_EQ(d.bars[0].start_at, ny(ymd(2026, 7, 14), 15, 59));  // an earlier day is kept
  EXPECT_EQ(d.bars[1].start_at, ny(ymd(2026, 7, 15), 9, 30));
  EXPECT_EQ(d.bars[3].start_at, ny(ymd(2026, 7, 15), 16, 0));  // 16:00 is still regular
  EXPECT_EQ(d.warnings, (std::vector<std::string>{"정규장 세션 밖 행 2개를 제외했어요.",
                                                  "기준일 이후 행 1개를 제외했어요."}));
  // The date shapes the walk and the filters but is not reported back in the coverage.
  EXPECT_FALSE(d.coverage.contains("trading_date"));
}

TEST_F(KisUsFixture, ADayIsWholeOnlyWhenItsRowsComeInTimeOrder) {
  // The anchor is midnight after d0: the KEYB that a request for that trading date starts from.
  const std::string d0 = "20260115", prev = "20260114", anchor = "20260116000000";
  const auto rows = page_rows;
  auto coverage = [](int pages, int returned, bool complete) {
    return Json{{"requested_rows", 1000}, {"returned_rows", returned}, {"pages", pages}, {"complete", complete}};
  };
  const http::Response end_page = kis_us_page(Json::array());
  // Runs past the open into the previous day, which shows that d0 has nothing earlier left to
  // send.
  const Json to_open = rows({kis_us_row(d0, 9, 31), kis_us_row(d0, 9, 30), kis_us_row(prev, 16, 0)});
  // Ends on a row of the previous day right after 15:59 of d0. From this page alone one cannot
  // tell a finished day from a stray row, so the walk needs another page to decide.
  const Json prev_at_end = rows({kis_us_back(d0, 16, 0, 2), kis_us_row(prev, 15, 59)});
  // Expected when rows of d0 turn up after a row of the previous day. The bars are still returned,
  // but the day is not reported as complete.
  const std::string maybe_missing = "2026-01-15 정규장 봉을 끝까지 이어 받지 못해 빠진 분이 있을 수 있어요. 받은 봉만 돌려줘요.";
  const http::Response failing = http::make_response(500, "");
  const http::Response rate_limited = http::make_response(429, "{}");
  // a thin session: a handful of trades, none at the open, then the pre-market
  const Json thin = rows({kis_us_row(d0, 16, 0), kis_us_row(d0, 14, 10), kis_us_row(d0, 10, 2), kis_us_row(d0, 9, 45),
                          kis_us_row(d0, 9, 20), kis_us_row(d0, 9, 5)});
  // Each entry gives the scripted pages, row limit, page budget, expected coverage, warnings, bar
  // count and, in some, the KEYBs sent. The thin page keeps 16:00, 14:10, 10:02 and 09:45 and
  // drops two pre-market rows; those two prove the session is over, so one page is enough. The
  // full page starts at 11:29, minute 689, and 120 rows reach minute 570, which is 09:30. In the
  // confirmed case, page 2 repeats the previous day's 15:59, so five rows become four bars.
  const std::vector<PageStopCase> cases{
      // the walk ends at the open: no page of an earlier day is asked for
      {"in time order", {kis_us_page(kis_us_back(d0, 16, 0, 2)), kis_us_page(to_open), end_page}, 1000, 40,
       coverage(2, 5, true), {}, 5},
      {"the day before between the day's rows",
       {kis_us_page(rows({kis_us_row(d0, 16, 0), kis_us_row(prev, 15, 59), kis_us_row(d0, 15, 59)})), kis_us_page(to_open),
        end_page},
       1000, 40, coverage(2, 6, false), {maybe_missing}, 6},
      // nothing traded 09:30–09:33
      {"a quiet start: the session's rows, then the pre-market",
       {kis_us_page(rows({kis_us_back(d0, 16, 0, 2), kis_us_row(d0, 9, 34), kis_us_back(d0, 9, 29, 2)})), end_page}, 1000,
       40, coverage(1, 3, true), {"정규장 세션 밖 행 2개를 제외했어요."}, 3, {anchor}},
      // a session already whole stays whole whatever the page after it would have done
      {"a thin session whose next page would fail",
       {kis_us_page(thin), failing}, 1000, 40, coverage(1, 4, true), {"정규장 세션 밖 행 2개를 제외했어요."}, 4, {anchor}},
      {"a thin session whose next page would be rate-limited",
       {kis_us_page(thin), rate_limited}, 1000, 40, coverage(1, 4, true), {"정규장 세션 밖 행 2개를 제외했어요."}, 4},
      {"a thin session whose next page would be unreadable",
       {kis_us_page(thin), kis_us_page(Json::array({Json{{"xymd", d0}}}))}, 1000, 40, coverage(1, 4, true),
       {"정규장 세션 밖 행 2개를 제외했어요."}, 4},
      {"a thin session on a budget of one page", {kis_us_page(thin)}, 1000, 1, coverage(1, 4, true),
       {"정규장 세션 밖 행 2개를 제외했어요."}, 4},
      // a full page ending at the open itself: the day is whole, the next page is not asked for
      {"a full page down to the open, the next one failing",
       {kis_us_page(kis_us_back(d0, 11, 29, 120)), failing}, 1000, 40, coverage(1, 120, true), {}, 120, {anchor}},
      // the row past the open ends page 1: the next KEYB goes on from the day's own last row
      {"the day before at page 1's end while the day goes on",
       {kis_us_page(prev_at_end), kis_us_page(kis_us_back(d0, 15, 58, 2)), kis_us_page(to_open), end_page}, 1000, 40,
       coverage(3, 8, false), {maybe_missing}, 8, {anchor, "20260115155800", "20260115155600"}},
      {"the day before at page 1's end, confirmed by the day before",
       {kis_us_page(prev_at_end), kis_us_page(kis_us_back(prev, 15, 59, 2)), end_page}, 1000, 40, coverage(2, 4, true),
       {"중복 timestamp 봉 1개를 제거했어요."}, 4, {anchor, "20260115155800"}},
      // the row past the open ends page 1 and confirming it fails: the day cannot be called whole
      {"the day before at page 1's end, its confirmation failing",
       {kis_us_page(prev_at_end), failing}, 1000, 40,
       Json{{"requested_rows", 1000}, {"returned_rows", 3}, {"pages", 2}, {"complete", false},
            {"resume_cursor", "20260115155800"}, {"failure_status", "provider_unavailable"}},
       {"페이지 2 조회 실패(provider_unavailable). 이미 받은 구간만 돌려줘요."}, 3},
  };
  // The first callback turns a case's row limit and budget into a fetch for 2026-01-15, which is
  // why the expected KEYB lists begin with the anchor. The second one reads the cursor from a
  // request so it can be compared with such a list.
  check_page_stop_cases(
      *this, "GET", kUsMinutePath, cases,
      [&](std::int64_t row_limit, int budget) { return fetch(us_request(ymd(2026, 1, 15), "1m", row_limit), budget); },
      [](const http::Request& r) { return query_field(r.url, "KEYB"); });
}

// The row is stamped 09:30:45 and the bar must start at 09:30, so seconds are dropped. January and
// July dates are both used because New York is at UTC-5 in winter and UTC-4 in summer, and a fixed
// offset would fail one of them.
TEST_F(KisUsFixture, RowsBecomeBarsOnTheNewYorkWallClock) {
  struct Case {
    const char* day;
    const char* interval;
    // Doubles as the interval length: the bar's duration, its expected and actual minutes and the
    // NMIN sent are all checked against it.
    int end_minute;  // minutes after 09:30
    int utc_offset_hours;
    Day date;
  };
  for (const Case& c : std::vector<Case>{{"20260115", "1m", 1, -5, ymd(2026, 1, 15)},
                                         {"20260115", "30m", 30, -5, ymd(2026, 1, 15)},
                                         {"20260715", "5m", 5, -4, ymd(2026, 7, 15)}}) {
    SCOPED_TRACE(c.interval);
    // Each case scripts its own pages and then looks at the last request, so it must not start
    // from the previous case's state.
    reset();
    serve_pages(*h.fake, "GET", kUsMinutePath,
                {kis_us_page(Json::array({kis_us_row(c.day, 9, 30, 45)})), kis_us_page(Json::array())});
    BarDataset d = fetch(us_request(std::nullopt, c.interval));
    ASSERT_EQ(d.bars.size(), 1u);
    const NormalizedBar& b = d.bars[0];
    EXPECT_EQ(b.start_at, ny(c.date, 9, 30));
    EXPECT_EQ(b.start_at.utc_offset(), std::chrono::hours{c.utc_offset_hours});
    // Subtracts instants rather than wall-clock times, so the length does not depend on the UTC
    // offset.
    EXPECT_EQ(b.end_at.instant - b.start_at.instant, std::chrono::minutes{c.end_minute});
    EXPECT_EQ(b.interval, c.interval);
    EXPECT_EQ(b.expected_minutes, c.end_minute);
    // One source row is a whole bar of its interval: a single 30m row counts as 30 actual minutes,
    // not as one.
    EXPECT_EQ(b.actual_minutes, c.end_minute);
    // The row says "187.5000"; decimals compare by value, so trailing zeros make no difference.
    EXPECT_EQ(b.open, Decimal::parse("187.5"));
    EXPECT_EQ(b.close, Decimal::parse("187.9"));
    // 100 plus minute 30, from the row builder.
    EXPECT_EQ(b.volume, 130);
    EXPECT_EQ(d.requested_interval, c.interval);
    EXPECT_EQ(d.source_interval, c.interval);
    EXPECT_EQ(query_field(requests_to(*h.fake, kUsMinutePath).back().url, "NMIN"),
              std::to_string(c.end_minute));
  }
}

TEST_F(KisUsFixture, StopsAndPartialResultsAsATable) {
  const std::string d0 = "20260115";
  // Two readable rows, 15:56 and 15:55, followed by a 15:54 row whose open price is not a number.
  // In the budget case the resume cursor is 15:54, one minute before the earliest readable row.
  // The bad row does not move the cursor, so resuming asks for its minute again.
  Json one_bad = kis_us_back(d0, 15, 56, 2);
  one_bad.push_back(Json{{"xymd", d0}, {"xhms", "155400"}, {"open", "x"}});
  // A page that fails still counts in "pages", and resume_cursor is the KEYB it was asked with:
  // after 15:57 on page 2, the 429 on page 3 leaves 15:56. One bad row among good ones gives only
  // a warning, but a page with no readable row stops the walk as source_parse_error. A stall names
  // no cursor, since asking again would not get further. Rows outside the session still move the
  // walk on, so a page at 17:00 and 16:30 does not end it.
  const std::vector<PageStopCase> cases{
      {"stall: a page not earlier than the previous",
       {kis_us_page(kis_us_back(d0, 16, 0, 2)), kis_us_page(kis_us_back(d0, 16, 0, 2))},
       1000, 30,
       Json{{"requested_rows", 1000}, {"returned_rows", 2}, {"pages", 2}, {"complete", false}},
       {"KEYB가 진행되지 않아 pagination을 중단했어요.", "중복 timestamp 봉 2개를 제거했어요."}, 2},
      {"429 on page 3",
       {kis_us_page(kis_us_back(d0, 16, 0, 2)), kis_us_page(kis_us_back(d0, 15, 58, 2)),
        http::make_response(429, "{}")},
       1000, 30,
       Json{{"requested_rows", 1000}, {"returned_rows", 4}, {"pages", 3}, {"complete", false},
            {"resume_cursor", "20260115155600"}, {"failure_status", "rate_limited"}},
       {"페이지 3 조회 실패(rate_limited). 이미 받은 구간만 돌려줘요."}, 4},
      {"unreadable rows on page 2",
       {kis_us_page(kis_us_back(d0, 16, 0, 2)), kis_us_page(Json::array({Json{{"xymd", d0}}}))},
       1000, 30,
       Json{{"requested_rows", 1000}, {"returned_rows", 2}, {"pages", 2}, {"complete", false},
            {"resume_cursor", "20260115155800"}, {"failure_status", "source_parse_error"}},
       {"페이지 2의 행을 해석하지 못했어요. 이미 받은 구간만 돌려줘요.", "해석할 수 없는 행 1개를 제외했어요."}, 2},
      {"a failure code on page 2",
       {kis_us_page(kis_us_back(d0, 16, 0, 2)), kis_us_page(Json::array(), "7")},
       1000, 30,
       Json{{"requested_rows", 1000}, {"returned_rows", 2}, {"pages", 2}, {"complete", false},
            {"resume_cursor", "20260115155800"}, {"failure_status", "provider_unavailable"}},
       {"페이지 2에서 공급자 오류 응답. 이미 받은 구간만 돌려줘요."}, 2},
      {"a budget of 2, one row unreadable",
       {kis_us_page(kis_us_back(d0, 16, 0, 2)), kis_us_page(one_bad), kis_us_page(kis_us_back(d0, 15, 53, 2))},
       1000, 2,
       Json{{"requested_rows", 1000}, {"returned_rows", 4}, {"pages", 2}, {"complete", false},
            {"resume_cursor", "20260115155400"}},
       {"페이지 예산(2)을 소진해 중단했어요.", "해석할 수 없는 행 1개를 제외했어요."}, 4},
      {"a budget of 0 sends nothing and names no KEYB",
       {},
       1000, 0,
       Json{{"requested_rows", 1000}, {"returned_rows", 0}, {"pages", 0}, {"complete", false}},
       {"페이지 예산(0)을 소진해 중단했어요."}, 0},
      {"a first page of out-of-session rows only goes on",
       {kis_us_page(Json::array({kis_us_row(d0, 17, 0), kis_us_row(d0, 16, 30)})),
        kis_us_page(kis_us_back(d0, 16, 0, 2)), kis_us_page(Json::array())},
       1000, 30,
       Json{{"requested_rows", 1000}, {"returned_rows", 2}, {"pages", 3}, {"complete", true}},
       {"정규장 세션 밖 행 2개를 제외했어요."}, 2},
  };
  // No trading date here, so the walk has no open to stop at and ends on an empty page, a stall, a
  // failure or the budget.
  check_page_stop_cases(*this, "GET", kUsMinutePath, cases, [&](std::int64_t row_limit, int budget) {
    return fetch(us_request(std::nullopt, "1m", row_limit), budget);
  });
}

// A failure after some bars were accepted gives a partial result; with none accepted there is
// nothing to return, so it is thrown.
TEST_F(KisUsFixture, FailuresBeforeTheFirstAcceptedBarReachTheCaller) {
  // Each entry gives the pages, the expected error code and the HTTP status, which is absent when
  // the response was a 200 and the body was the problem. The third body has no rt_cd at all and is
  // treated as a provider failure, not as a parse error. In the last entry page 1 is read well but
  // its 08:00 row is filtered out, so the 500 on page 2 is still thrown.
  check_page_raise_cases<KisApiError>(*this, "GET", kUsMinutePath, {
           {{http::make_response(429, "{}")}, "rate_limited", 429},
           {{kis_us_page(Json::array(), "1")}, "provider_unavailable", std::nullopt},
           {{http::make_response(200, R"({"output2": [{}]})")}, "provider_unavailable", std::nullopt},
           {{kis_us_page(Json::array({Json{{"xymd", "20260115"}, {"xhms", "9:30"}}}))}, "source_parse_error",
            std::nullopt},
           // bars left out by the session filter are not accepted ones
           {{kis_us_page(Json::array({kis_us_row("20260115", 8, 0)})), http::make_response(500, "")},
            "provider_unavailable", 500},
       }, [&] { fetch(us_request(std::nullopt)); });
}

TEST_F(KisUsFixture, RefusalsComeBeforeAnyRequestAndCapabilitiesFollowTheProfile) {
  KisOverseasProvider provider(client, "real");
  struct Case {
    BarRequest request;
    std::string message;
  };
  // The first entry has both a wrong interval and a wrong market, and its message names the
  // interval, which fixes the order of those two checks. The session entry shows that daytime is
  // refused by the provider even though the venue resolver accepts that session.
  for (const Case& c : std::vector<Case>{
           {{"AAPL", "KR", "NAS", "2m", "regular", std::nullopt, 10}, "cobalt_us_bars가 지원하지 않는 interval: 2m"},
           {{"AAPL", "KR", "NAS", "1m", "regular", std::nullopt, 10}, "cobalt_us_bars는 US 전용입니다: KR"},
           {{"AAPL", "US", "NAS", "1m", "daytime", std::nullopt, 10},
            "검증되지 않은 session: daytime (현재 regular 만 지원)"},
           {{"AAPL", "US", std::nullopt, "1m", "regular", std::nullopt, 10},
            "거래소(venue)를 확정할 수 없습니다. NYS/NAS/AMS 중 하나를 지정하세요. 거래소를 추측해 전체 순회하지 않습니다."},
       }) {
    auto e = caught<InvalidValueError>([&] { provider.fetch_bars(c.request); });
    EXPECT_EQ(e.message(), c.message);
  }
  // Checked after all the refusals, so none of them may have reached the network.
  EXPECT_TRUE(h.fake->requests().empty());

  const std::vector<std::string> intervals{"1m", "3m", "5m", "10m", "15m", "30m", "60m"};
  EXPECT_EQ(provider.capabilities("real"),
            (ProviderCapabilities{"kis", 1, {"US"}, {"NYS", "NAS", "AMS"}, intervals, {"1m"}, {"regular"},
                                  {"unadjusted"}, 120, nullptr}));
  // The profile passed to the call decides the answer, not the "real" the provider was built with.
  // Demo offers no markets, venues or intervals, while the page size of 120 stays.
  EXPECT_EQ(provider.capabilities("demo"), (ProviderCapabilities{"kis", 1, {}, {}, {}, {}, {}, {}, 120, nullptr}));
  // Built without a budget above, so this is the provider's own default.
  EXPECT_EQ(provider.max_pages(), 30);
}

TEST(KisVenueCodes, ResolutionAndRefusals) {
  struct Case {
    std::optional<std::string> symbol;
    std::optional<std::string> venue;
    std::string session;
    // An entry fills either this pair or the code and message below. The loop tells them apart by
    // whether the code is empty.
    std::string exchange, kis_symbol;  // expected pair, or empty
    std::string code, message;         // expected refusal
  };
  const std::string no_venue =
      "거래소(venue)를 확정할 수 없습니다. NYS/NAS/AMS 중 하나를 지정하세요. 거래소를 추측해 전체 순회하지 않습니다.";
  // Symbols are trimmed and upper-cased and a dash becomes a dot, while a slash and an inner blank
  // are kept. A blank symbol is reported before a missing venue. A missing venue and an empty one
  // are refused with different messages. The session is matched exactly: "Daytime" is not daytime,
  // so BAQ is refused there, and "premarket" accepts the ordinary venues because only daytime has
  // its own list.
  const std::vector<Case> cases{
      {"  aapl ", "nas", "regular", "NAS", "AAPL", "", ""},
      {"brk-b", " nys ", "regular", "NYS", "BRK.B", "", ""},
      {"BRK.B", "NYS", "regular", "NYS", "BRK.B", "", ""},
      {"a/b x", "AMS", "regular", "AMS", "A/B X", "", ""},
      {"   ", std::nullopt, "regular", "", "", "symbol_empty", "심볼이 비어 있습니다"},
      {std::nullopt, "NAS", "regular", "", "", "symbol_empty", "심볼이 비어 있습니다"},
      {"AAPL", std::nullopt, "regular", "", "", "exchange_unresolved", no_venue},
      {"AAPL", std::nullopt, "daytime", "", "", "exchange_unresolved", no_venue},
      {"AAPL", "", "regular", "", "", "exchange_unresolved", "지원하지 않는 거래소:  (지원: ('NYS', 'NAS', 'AMS'))"},
      {"AAPL", "bay", "regular", "", "", "exchange_unresolved",
       "BAY는 주간거래 코드입니다. 정규장 세션과 섞을 수 없습니다."},
      {"AAPL", "NYS", "daytime", "", "", "exchange_unresolved",
       "daytime 세션에서 지원하지 않는 거래소: NYS (지원: ('BAY', 'BAA', 'BAQ'))"},
      {"AAPL", "baq", "daytime", "BAQ", "AAPL", "", ""},
      {"AAPL", "BAQ", "Daytime", "", "", "exchange_unresolved",
       "BAQ는 주간거래 코드입니다. 정규장 세션과 섞을 수 없습니다."},
      {"AAPL", "NAS", "premarket", "NAS", "AAPL", "", ""},
      {"AAPL", "KRX", "regular", "", "", "exchange_unresolved", "지원하지 않는 거래소: KRX (지원: ('NYS', 'NAS', 'AMS'))"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.symbol.value_or("<none>") + "/" + c.venue.value_or("<none>") + "/" + c.session);
    if (c.code.empty()) {
      EXPECT_EQ(resolve_us_symbol(c.symbol, c.venue, {.session = c.session}),
                std::make_pair(c.exchange, c.kis_symbol));
      continue;
    }
    try {
      resolve_us_symbol(c.symbol, c.venue, {.session = c.session});
      // Reached only when nothing was thrown. It records the failure without throwing, so the
      // remaining entries still run.
      ADD_FAILURE() << "no refusal";
    } catch (const SymbolMappingError& e) {
      EXPECT_EQ(e.code(), c.code);
      EXPECT_EQ(e.message(), c.message);
      // Compiles only while SymbolMappingError derives from InvalidValueError; callers that catch
      // the base type must see the same message.
      const InvalidValueError& as_invalid = e;  // handled with the providers' refusals
      EXPECT_EQ(as_invalid.message(), c.message);
    }
  }
  // Leaving out the options must act like a non-daytime session, since NAS is refused in daytime.
  EXPECT_EQ(resolve_us_symbol("msft", "NAS"), std::make_pair(std::string("NAS"), std::string("MSFT")));
}

}  // namespace
}  // namespace priceloom::brokers::kis
