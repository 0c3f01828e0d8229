// KRX minute bars through the real KIS client over a scripted fake broker: the time cursor,
// its stops, partial results and the texts.
#include "brokers/kis/kr_bars.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "brokers/bar_page_util.h"
#include "bars/test_util.h"
#include "connections/client_util.h"

namespace priceloom::brokers::kis {

using bars::BarDataset;
using bars::BarRequest;
using bars::NormalizedBar;
using bars::ProviderCapabilities;

namespace {

using namespace brokers::test;
using namespace connections::test;
using bars::testing::kst;
using bars::testing::ymd;

constexpr const char* kKrMinutePath = "/uapi/domestic-stock/v1/quotations/inquire-time-dailychartprice";

// one row of the KIS domestic minute chart
Json kis_kr_row(const std::string& date, int hh, int mm, int ss = 0, int price = 70000) {
  // The other fields are derived from `price`: close is +50, high +100, low -100, and volume is
  // 1000 plus the minute. A 09:30 row at 70000 therefore has close 70050 and volume 1030, which
  // later tests check. Two rows with the same date, time and price are identical, so passing a
  // different price is how a test makes conflicting copies of one minute.
  return Json{{"stck_bsop_date", date},
              {"stck_cntg_hour", fmt::format("{:02}{:02}{:02}", hh, mm, ss)},
              {"stck_prpr", std::to_string(price + 50)},
              {"stck_oprc", std::to_string(price)},
              {"stck_hgpr", std::to_string(price + 100)},
              {"stck_lwpr", std::to_string(price - 100)},
              {"cntg_vol", std::to_string(1000 + mm)},
              {"acml_tr_pbmn", "0"}};
}

// The HTTP status is 200 whatever `rt_cd` says, and `msg_cd` stays the same too. Passing "1" thus
// yields a failure that shows in `rt_cd` alone, while an empty `rows` with "0" is a valid page
// without bars.
http::Response kis_kr_page(const Json& rows, const char* rt_cd = "0") {
  Json body{{"rt_cd", rt_cd}, {"msg_cd", "MCA00000"}, {"output1", Json::object()}, {"output2", rows}};
  return http::make_response(200, body.dump());
}

// rows of `date` from hh:mm going back `count` minutes, newest first
Json kis_kr_minutes_back(const std::string& date, int hh, int mm, int count) {
  Json rows = Json::array();
  // Counting in minutes since midnight lets the walk cross hours: 10:00 with a count of 3 gives
  // 10:00, 09:59 and 09:58. The date stays fixed and nothing stops at midnight, so `count` must
  // not reach back past 00:00.
  int at = hh * 60 + mm;
  for (int i = 0; i < count; ++i, --at) rows.push_back(kis_kr_row(date, at / 60, at % 60));
  return rows;
}

// Tests either call `serve_day`, which computes each answer from the cursor it receives, or script
// fixed pages when the broker has to misbehave. `fetch` then runs the provider, and `cursors`
// reads back from the fake what was asked for.
struct KisKrFixture : KisPagesFixture {
  // A broker that answers each cursor with up to `page_size` rows of `minutes` at or before it.
  void serve_day(std::vector<int> minutes, std::size_t page_size) {
    // The handler runs during a later `fetch`, after `serve_day` has returned, so it captures
    // `minutes` by value; a reference would dangle.
    h.fake->route("GET", kKrMinutePath, [minutes, page_size](const http::Request& r) {
      std::string cursor = query_field(r.url, "FID_INPUT_HOUR_1");
      // The cursor is HHMMSS text and its seconds are ignored: "132000" becomes 13 * 60 + 20 =
      // 800.
      int limit = std::stoi(cursor.substr(0, 2)) * 60 + std::stoi(cursor.substr(2, 2));
      Json rows = Json::array();
      // `minutes` must be in ascending order, because the reverse walk is what puts the newest row
      // first and keeps the latest rows when the page fills up. The limit is inclusive, so a bar
      // exactly at the cursor is served.
      for (auto it = minutes.rbegin(); it != minutes.rend() && rows.size() < page_size; ++it)
        if (*it <= limit) rows.push_back(kis_kr_row("20260316", *it / 60, *it % 60));
      return kis_kr_page(rows);
    });
  }
  // The default limit of 1000 is larger than a full session of one-minute bars, so by default
  // paging ends for some reason other than the row limit. A new provider is built per call with
  // the given page budget.
  BarDataset fetch(std::int64_t row_limit = 1000, int budget = KIS_KR_DEFAULT_MAX_PAGES) {
    KisDomesticProvider provider(client, "real", budget);
    return provider.fetch_bars(BarRequest{"005930", "KR", std::nullopt, "1m", "regular", ymd(2026, 3, 16), row_limit});
  }
  std::vector<std::string> cursors() {
    std::vector<std::string> out;
    // The values come out in the order the fake recorded the requests, so a test can compare the
    // whole walk, including its length.
    for (const auto& r : requests_to(*h.fake, kKrMinutePath)) out.push_back(query_field(r.url, "FID_INPUT_HOUR_1"));
    return out;
  }
};

TEST_F(KisKrFixture, AWholeDayPagesBackToTheOpenWithTheRequestFieldsOfTheChart) {
  std::vector<int> day;
  // The end is exclusive, so this adds 380 bars from 09:00 to 15:19. With the 15:30 print that
  // makes 381, and the ten empty minutes in between must not count as missing data.
  for (int m = 9 * 60; m < 15 * 60 + 20; ++m) day.push_back(m);
  day.push_back(15 * 60 + 30);  // the closing-price print
  serve_day(day, 120);
  BarDataset d = fetch();
  EXPECT_EQ(d.bars.size(), 381u);
  EXPECT_EQ(d.bars.front().start_at, kst(ymd(2026, 3, 16), 9, 0));
  EXPECT_EQ(d.bars.back().start_at, kst(ymd(2026, 3, 16), 15, 30));
  // Page 1 holds 15:30 and the 119 bars from 15:19 back to 13:21, so the next cursor is 13:20. Two
  // more full pages end at 11:21 and 09:21, and the fourth brings the last 21 bars, down to 09:00.
  EXPECT_EQ(cursors(), (std::vector<std::string>{"153000", "132000", "112000", "092000"}));
  // `complete` is true although 381 is below the 1000 requested: it reports that the day was read
  // to its open, not that the row limit was met.
  EXPECT_EQ(d.coverage.dump(), Json({{"requested_rows", 1000},
                                     {"returned_rows", 381},
                                     {"pages", 4},
                                     {"complete", true},
                                     {"trading_date", "20260316"}})
                                   .dump());
  EXPECT_TRUE(d.warnings.empty());

  const auto sent = requests_to(*h.fake, kKrMinutePath);
  EXPECT_EQ(query_of(sent[0].url), (http::Fields{{"FID_COND_MRKT_DIV_CODE", "J"},
                                                 {"FID_INPUT_ISCD", "005930"},
                                                 {"FID_INPUT_DATE_1", "20260316"},
                                                 {"FID_INPUT_HOUR_1", "153000"},
                                                 {"FID_PW_DATA_INCU_YN", "Y"},
                                                 {"FID_FAKE_TICK_INCU_YN", "N"}}));
  EXPECT_EQ(header_of(sent[0], "tr_id"), "FHKST03010230");
  EXPECT_EQ(sent[0].method, "GET");
  EXPECT_EQ(d.market, "KR");
  EXPECT_EQ(d.venue, "KRX");
  EXPECT_EQ(d.timezone, "Asia/Seoul");
  EXPECT_EQ(d.source_endpoint, "domestic_minute");
  EXPECT_EQ(d.provider, "kis");
  EXPECT_EQ(d.profile, "real");
}

TEST_F(KisKrFixture, TheCursorMovesToOneMinuteBeforeThePagesEarliestBar) {
  std::vector<int> continuous;
  for (int m = 9 * 60; m <= 15 * 60 + 30; ++m) continuous.push_back(m);
  serve_day(continuous, 120);  // first page: 15:30 back to 13:31
  // Two pages bring 240 bars, enough for the limit of 150, so no third request follows. Trimming
  // drops the oldest: 149 minutes before 15:30 is 13:01, the first bar expected below.
  BarDataset d = fetch(150);
  EXPECT_EQ(cursors(), (std::vector<std::string>{"153000", "133000"}));
  EXPECT_EQ(d.bars.size(), 150u);  // stopped at the row limit, latest kept
  EXPECT_EQ(d.bars.front().start_at, kst(ymd(2026, 3, 16), 13, 1));
  EXPECT_TRUE(d.coverage["complete"].get<bool>());
}

TEST_F(KisKrFixture, StopsAndPartialResultsAsATable) {
  const std::string d0 = "20260316", prev = "20260313";
  Json with_bad = kis_kr_minutes_back(d0, 10, 0, 3);
  // This row has a valid time but no readable open. The resume cursor expected below is 09:57, one
  // minute before the readable 09:58 bar, so a dropped row must not move the cursor to its own
  // 09:56.
  with_bad.push_back(Json{{"stck_bsop_date", d0}, {"stck_cntg_hour", "095600"}, {"stck_oprc", "n/a"}});
  // The order is 15:30, 08:59, 15:29. The 08:59 row is out of place but still kept as a bar, which
  // is why that case returns 5: these three plus 09:01 and 09:00.
  Json stray = kis_kr_minutes_back(d0, 15, 30, 1);
  stray.push_back(kis_kr_row(d0, 8, 59));
  stray.push_back(kis_kr_minutes_back(d0, 15, 29, 1)[0]);
  // Each case gives its name, the scripted pages, row limit, budget, expected coverage, warnings
  // and bar count. `pages` includes a request that failed: in the 429 case two good pages bring
  // 15:30 to 15:27, the third fails, so `pages` is 3 and the resume cursor 15:26. A resume cursor
  // is expected after a failure or a spent budget, but not after a stall, where asking again from
  // the same place would not help. With budget 0 it is the starting cursor, 153000.
  const std::vector<PageStopCase> cases{
      {"a stray pre-open row among the newest neither ends paging nor moves the cursor, and breaks the walk",
       {kis_kr_page(stray), kis_kr_page(kis_kr_minutes_back(d0, 9, 1, 2))},
       1000, 40,
       Json{{"requested_rows", 1000}, {"returned_rows", 5}, {"pages", 2}, {"complete", false}, {"trading_date", d0}},
       {"2026-03-16 정규장 봉을 끝까지 이어 받지 못해 빠진 분이 있을 수 있어요. 받은 봉만 돌려줘요."}, 5},
      {"stall: a page repeating the earliest minute",
       {kis_kr_page(kis_kr_minutes_back(d0, 10, 0, 3)), kis_kr_page(kis_kr_minutes_back(d0, 10, 0, 3))},
       1000, 40,
       Json{{"requested_rows", 1000}, {"returned_rows", 3}, {"pages", 2}, {"complete", false}, {"trading_date", d0}},
       {"cursor가 진행되지 않아 pagination을 중단했어요.", "2026-03-16 정규장 09:00~09:57 구간을 받지 못했어요. 받은 봉만 돌려줘요.",
        "중복 timestamp 봉 3개를 제거했어요."},
       3},
      {"a 09:00 bar ends the day",
       {kis_kr_page(kis_kr_minutes_back(d0, 9, 2, 3))},
       1000, 40,
       Json{{"requested_rows", 1000}, {"returned_rows", 3}, {"pages", 1}, {"complete", true}, {"trading_date", d0}},
       {}, 3},
      {"a previous-day page ends cleanly",
       {kis_kr_page(kis_kr_minutes_back(d0, 10, 0, 2)), kis_kr_page(kis_kr_minutes_back(prev, 15, 30, 2))},
       1000, 40,
       Json{{"requested_rows", 1000}, {"returned_rows", 2}, {"pages", 2}, {"complete", true}, {"trading_date", d0}},
       {}, 2},
      // kept as the chart's rule has it: dropped rows count over the whole call
      {"a previous-day page after an unreadable row is a parse failure",
       {kis_kr_page(with_bad), kis_kr_page(kis_kr_minutes_back(prev, 15, 30, 2))},
       1000, 40,
       Json{{"requested_rows", 1000}, {"returned_rows", 3}, {"pages", 2}, {"complete", false}, {"trading_date", d0},
            {"resume_cursor", "095700"}, {"failure_status", "source_parse_error"}},
       {"페이지 2의 행을 해석하지 못했어요. 이미 받은 구간만 돌려줘요.", "해석할 수 없는 행 1개를 제외했어요."}, 3},
      {"a first page of the previous day only",
       {kis_kr_page(kis_kr_minutes_back(prev, 15, 30, 5))},
       1000, 40,
       Json{{"requested_rows", 1000}, {"returned_rows", 0}, {"pages", 1}, {"complete", false}, {"trading_date", d0}},
       {"2026-03-16 정규장 봉이 하나도 없어요. 그날 거래가 없었거나 공급자가 더 이상 보관하지 않는 날이에요."}, 0},
      {"an empty first page",
       {kis_kr_page(Json::array())},
       1000, 40,
       Json{{"requested_rows", 1000}, {"returned_rows", 0}, {"pages", 1}, {"complete", false}, {"trading_date", d0}},
       {"2026-03-16 정규장 봉이 하나도 없어요. 그날 거래가 없었거나 공급자가 더 이상 보관하지 않는 날이에요."}, 0},
      {"429 on page 3",
       {kis_kr_page(kis_kr_minutes_back(d0, 15, 30, 2)), kis_kr_page(kis_kr_minutes_back(d0, 15, 28, 2)),
        http::make_response(429, "{}")},
       1000, 40,
       Json{{"requested_rows", 1000}, {"returned_rows", 4}, {"pages", 3}, {"complete", false}, {"trading_date", d0},
            {"resume_cursor", "152600"}, {"failure_status", "rate_limited"}},
       {"페이지 3 조회 실패(rate_limited). 이미 받은 구간만 돌려줘요."}, 4},
      {"a failure code on page 2",
       {kis_kr_page(kis_kr_minutes_back(d0, 15, 30, 2)), kis_kr_page(Json::array(), "1")},
       1000, 40,
       Json{{"requested_rows", 1000}, {"returned_rows", 2}, {"pages", 2}, {"complete", false}, {"trading_date", d0},
            {"resume_cursor", "152800"}, {"failure_status", "provider_unavailable"}},
       {"페이지 2에서 공급자 오류 응답. 이미 받은 구간만 돌려줘요."}, 2},
      {"a budget of 2",
       {kis_kr_page(kis_kr_minutes_back(d0, 15, 30, 3)), kis_kr_page(kis_kr_minutes_back(d0, 15, 27, 3)),
        kis_kr_page(kis_kr_minutes_back(d0, 15, 24, 3))},
       1000, 2,
       Json{{"requested_rows", 1000}, {"returned_rows", 6}, {"pages", 2}, {"complete", false}, {"trading_date", d0},
            {"resume_cursor", "152400"}},
       {"페이지 예산(2)을 소진해 중단했어요."}, 6},
      {"a budget of 0 sends nothing",
       {},
       1000, 0,
       Json{{"requested_rows", 1000}, {"returned_rows", 0}, {"pages", 0}, {"complete", false}, {"trading_date", d0},
            {"resume_cursor", "153000"}},
       {"페이지 예산(0)을 소진해 중단했어요."}, 0},
      {"row limit 30 after a long first page",
       {kis_kr_page(kis_kr_minutes_back(d0, 15, 30, 45)), kis_kr_page(kis_kr_minutes_back(d0, 14, 45, 45))},
       30, 40,
       Json{{"requested_rows", 30}, {"returned_rows", 30}, {"pages", 1}, {"complete", true}, {"trading_date", d0}},
       {}, 30},
  };
  // The lambda hands each case's own row limit and budget to `fetch`, so one table can cover
  // limits, budgets and broker errors.
  check_page_stop_cases(*this, "GET", kKrMinutePath, cases,
                        [&](std::int64_t row_limit, int budget) { return fetch(row_limit, budget); });
}

// A row from before the open, or from the previous day, proves the day's end only if no later row
// of the day follows it. These cases place such rows in the middle or at the end of a page and
// check whether the result still counts as whole.
TEST_F(KisKrFixture, ADayIsWholeOnlyWhenItsRowsComeInTimeOrder) {
  const std::string d0 = "20260316", prev = "20260313";
  // `page_rows` takes single rows and arrays of rows mixed together and yields one flat page,
  // which lets a case splice `kis_kr_minutes_back` runs between odd rows.
  const auto rows = page_rows;
  // `returned` counts the day's rows before the open as well: 15:30, 09:05, 09:04, 08:59 and 08:58
  // make 5. Rows of the previous day are not counted.
  auto whole = [&](int pages, int returned) {
    return Json{{"requested_rows", 1000}, {"returned_rows", returned}, {"pages", pages}, {"complete", true},
                {"trading_date", d0}};
  };
  // Only `complete` differs from `whole`. There is no resume cursor here, since these walks did
  // reach an end and the doubt is about the rows themselves.
  auto partial = [&](int pages, int returned) {
    Json c = whole(pages, returned);
    c["complete"] = false;
    return c;
  };
  const std::string maybe_missing = "2026-03-16 정규장 봉을 끝까지 이어 받지 못해 빠진 분이 있을 수 있어요. 받은 봉만 돌려줘요.";
  // The page ends on a single previous-day row, which is not yet proof that the day is over. The
  // next cursor must come from 13:31, giving 133000, and not from that last row. With a second
  // previous-day row after it, as in the first case, one page is enough.
  const Json thin_then_prev = rows({kis_kr_row(d0, 15, 30), kis_kr_row(d0, 13, 31), kis_kr_row(prev, 15, 30)});
  // In the 08:30 case that goes on, 119 rows run from 15:30 to 13:32, so the next cursor is 13:31
  // despite the trailing 08:30. The total is 119 + 1 + 2 + 1 = 123. For a minute sent twice,
  // identical copies leave the day whole, while differing prices keep the first value and make the
  // result partial, because nothing tells which one is right.
  const std::vector<PageStopCase> cases{
      {"a thin day's rows reaching the previous day mid-page end it",
       {kis_kr_page(rows({thin_then_prev, kis_kr_row(prev, 15, 19)}))}, 1000, 40, whole(1, 2), {}, 2, {"153000"}},
      {"a quiet start: the session's rows, then rows before the open",
       {kis_kr_page(rows({kis_kr_row(d0, 15, 30), kis_kr_minutes_back(d0, 9, 5, 2), kis_kr_row(d0, 8, 59),
                          kis_kr_row(d0, 8, 58)}))},
       1000, 40, whole(1, 5), {}, 5, {"153000"}},
      // the row past the open ends page 1: the next page is asked from the day's own last row
      {"the previous day at page 1's end, confirmed by the previous day",
       {kis_kr_page(thin_then_prev), kis_kr_page(kis_kr_minutes_back(prev, 15, 30, 2))},
       1000, 40, whole(2, 2), {}, 2, {"153000", "133000"}},
      {"the previous day at page 1's end, confirmed by nothing further",
       {kis_kr_page(thin_then_prev), kis_kr_page(Json::array())}, 1000, 40, whole(2, 2), {}, 2, {"153000", "133000"}},
      {"the previous day at page 1's end while the day goes on",
       {kis_kr_page(rows({kis_kr_minutes_back(d0, 15, 30, 3), kis_kr_row(prev, 15, 30)})),
        kis_kr_page(kis_kr_minutes_back(d0, 15, 27, 2)), kis_kr_page(kis_kr_minutes_back(d0, 9, 1, 2))},
       1000, 40, partial(3, 7), {maybe_missing}, 7, {"153000", "152700", "152500"}},
      {"08:30 of the day at page 1's end while the day goes on",
       {kis_kr_page(rows({kis_kr_minutes_back(d0, 15, 30, 119), kis_kr_row(d0, 8, 30)})),
        kis_kr_page(kis_kr_minutes_back(d0, 13, 31, 2)), kis_kr_page(kis_kr_minutes_back(d0, 9, 0, 1))},
       1000, 40, partial(3, 123), {maybe_missing}, 123, {"153000", "133100", "132900"}},
      {"08:30 of the day at page 1's end, confirmed by rows before the open",
       {kis_kr_page(rows({kis_kr_minutes_back(d0, 15, 30, 2), kis_kr_row(d0, 8, 30)})),
        kis_kr_page(rows({kis_kr_row(d0, 8, 30), kis_kr_row(d0, 8, 29), kis_kr_row(prev, 15, 30)}))},
       1000, 40, whole(2, 4), {"중복 timestamp 봉 1개를 제거했어요."}, 4, {"153000", "152800"}},
      {"a previous-day row between the day's rows",
       {kis_kr_page(rows({kis_kr_row(d0, 15, 30), kis_kr_row(prev, 15, 30), kis_kr_minutes_back(d0, 15, 29, 2)})),
        kis_kr_page(kis_kr_minutes_back(d0, 9, 1, 2))},
       1000, 40, partial(2, 5), {maybe_missing}, 5},
      {"one minute sent twice with different prices",
       {kis_kr_page(kis_kr_minutes_back(d0, 15, 30, 2)),
        kis_kr_page(rows({kis_kr_row(d0, 15, 29, 0, 70100), kis_kr_row(d0, 9, 0)}))},
       1000, 40, partial(2, 3),
       {"중복 timestamp 봉 1개를 제거했어요.",
        "2026-03-16 15:29 봉이 서로 다른 값으로 두 번 왔어요. 어느 쪽이 맞는지 알 수 없어 먼저 받은 값을 돌려주고, 온전한 결과로 보지 않아요."},
       3},
      {"one minute sent twice alike",
       {kis_kr_page(kis_kr_minutes_back(d0, 15, 30, 2)), kis_kr_page(rows({kis_kr_row(d0, 15, 29), kis_kr_row(d0, 9, 0)}))},
       1000, 40, whole(2, 3), {"중복 timestamp 봉 1개를 제거했어요."}, 3},
  };
  // The last lambda pulls the cursor out of a request, to be held against the cursor list that
  // some cases end with.
  check_page_stop_cases(
      *this, "GET", kKrMinutePath, cases, [&](std::int64_t row_limit, int budget) { return fetch(row_limit, budget); },
      [](const http::Request& r) { return query_field(r.url, "FID_INPUT_HOUR_1"); });
}

// With no bar in hand there is no partial result to return, so the same failures that only shorten
// a later page are thrown here as `KisApiError`. An empty but valid first page is different: it
// returns a dataset with a warning.
TEST_F(KisKrFixture, FailuresBeforeTheFirstBarReachTheCaller) {
  const std::string d0 = "20260316";
  // The page's only row has an unreadable time. It must surface as a parse error and not pass for
  // a day without trades.
  Json unreadable = Json::array({Json{{"stck_bsop_date", d0}, {"stck_cntg_hour", "1530xx"}}});
  // The HTTP status is expected only for the 429. The other responses arrive with status 200 and
  // fail on their content, including the body that has no `rt_cd` at all.
  check_page_raise_cases<KisApiError>(*this, "GET", kKrMinutePath, {
           {{http::make_response(429, "{}")}, "rate_limited", 429},
           {{kis_kr_page(Json::array(), "1")}, "provider_unavailable", std::nullopt},
           {{http::make_response(200, R"({"output2": []})")}, "provider_unavailable", std::nullopt},
           {{kis_kr_page(unreadable)}, "source_parse_error", std::nullopt},
       }, [&] { fetch(); });
}

TEST_F(KisKrFixture, RowsAreReadAsTheyStand) {
  Json rows = Json::array();
  rows.push_back(kis_kr_row("20260316", 9, 31, 0, 70100));
  rows.push_back(kis_kr_row("20260316", 9, 30, 15, 70000));  // seconds dropped
  Json no_date = kis_kr_row("", 9, 29);                     // the trading date stands in
  // The key is removed altogether, so this covers a missing date field and not just an empty one.
  no_date.erase("stck_bsop_date");
  rows.push_back(no_date);
  Json bad_open = kis_kr_row("20260316", 9, 28);
  bad_open["stck_oprc"] = "7만";
  rows.push_back(bad_open);
  // The empty second page ends the walk, since none of the rows reaches 09:00.
  serve_pages(*h.fake, "GET", kKrMinutePath, {kis_kr_page(rows), kis_kr_page(Json::array())});
  BarDataset d = fetch();
  // This has to be an assertion that stops the test, because the lines below index into `d.bars`.
  ASSERT_EQ(d.bars.size(), 3u);
  // Bars come out oldest first although the page was newest first, so index 1 is the 09:30 row
  // that was sent with 15 seconds.
  const NormalizedBar& b = d.bars[1];
  EXPECT_EQ(b.start_at, kst(ymd(2026, 3, 16), 9, 30));
  EXPECT_EQ(b.end_at, kst(ymd(2026, 3, 16), 9, 31));
  EXPECT_EQ(b.start_at.zone, calendar::KST());
  EXPECT_EQ(b.open, Decimal::parse("70000"));
  EXPECT_EQ(b.high, Decimal::parse("70100"));
  EXPECT_EQ(b.low, Decimal::parse("69900"));
  EXPECT_EQ(b.close, Decimal::parse("70050"));
  EXPECT_EQ(b.volume, 1030);
  EXPECT_EQ(b.interval, "1m");
  EXPECT_EQ(b.complete, true);
  EXPECT_EQ(b.expected_minutes, 1);
  EXPECT_EQ(b.data_integrity, "complete");
  EXPECT_EQ(b.source_gap_status, "none");
  EXPECT_EQ(d.bars[0].start_at, kst(ymd(2026, 3, 16), 9, 29));
  // Comparing the whole list also shows that dropped seconds and a filled-in date raise no
  // warning; only the row with the bad open does.
  EXPECT_EQ(d.warnings, std::vector<std::string>{"해석할 수 없는 행 1개를 제외했어요."});
}

TEST_F(KisKrFixture, RequestsItCannotServeAreRefusedBeforeSending) {
  KisDomesticProvider provider(client, "real");
  const Day day = ymd(2026, 3, 16);
  // The first request is wrong in both interval and market, yet the expected text names the
  // interval, so that check has to come before the market check.
  expect_refusals(provider, {
           {{"005930", "US", std::nullopt, "5m", "regular", day, 10},
            "cobalt_kr_bars은 1m 원천만 반환합니다. 요청 interval: 5m"},
           {{"005930", "US", std::nullopt, "1m", "regular", day, 10}, "cobalt_kr_bars은 KR 전용입니다: US"},
           {{"005930", "KR", std::nullopt, "1m", "after", day, 10},
            "검증되지 않은 session: after (현재 regular 만 지원)"},
           {{"005930", "KR", std::nullopt, "1m", "regular", std::nullopt, 10}, "trading_date가 필요합니다"},
       });
  // The refusals must happen before any network call, so the fake may not have recorded a single
  // request.
  EXPECT_TRUE(h.fake->requests().empty());

  EXPECT_EQ(provider.capabilities("real"),
            (ProviderCapabilities{"kis", 1, {"KR"}, {"KRX"}, {"1m"}, {"1m"}, {"regular"}, {"unadjusted"},
                                  std::nullopt, nullptr}));
  // For "demo" the 1m interval is still listed as native but not as verified, so the two lists
  // must not be derived from each other.
  EXPECT_TRUE(provider.capabilities("demo").verified_intervals.empty());
  EXPECT_EQ(provider.capabilities("demo").native_intervals, std::vector<std::string>{"1m"});
  EXPECT_EQ(provider.max_pages(), 40);
}

}  // namespace
}  // namespace priceloom::brokers::kis
