// Toss minute candles through the real Toss client over a scripted fake broker: the inclusive
// `before` bound with its offset, nextBefore paging, the candle reader, day and session filters,
// partial results and the refusal of KRX requests.
#include "brokers/toss/bars.h"

#include <gtest/gtest.h>

#include "brokers/bar_page_util.h"
#include "bars/test_util.h"
#include "connections/client_util.h"

namespace priceloom::brokers::toss {

using bars::BarDataset;
using bars::BarRequest;
using bars::NormalizedBar;
using bars::ProviderCapabilities;
using bars::session_window;

namespace {

using namespace brokers::test;
using namespace connections::test;
using bars::testing::ny;
using bars::testing::ymd;

// Every request count and page script below is tied to this path, so the token POST to its own
// path never shows up among the candle requests.
constexpr const char* kTossPath = "/api/v1/candles";

// a USD candle stamped with `stamp`
Json toss_candle(const std::string& stamp, const std::string& currency = "USD") {
  // Prices mix JSON numbers and strings on purpose, so every test that uses this candle covers
  // both forms. The currency is a parameter because a candle in anything but USD is expected to be
  // dropped.
  return Json{{"timestamp", stamp}, {"openPrice", 187.5},  {"highPrice", "188.10"}, {"lowPrice", 187.25},
              {"closePrice", "187.9"}, {"volume", 1200},  {"currency", currency}};
}

// a candle of `day` at hh:mm New York time, stamped with the offset of that moment
Json toss_ny_candle(Day day, int hh, int mm) { return toss_candle(calendar::iso_seconds(ny(day, hh, mm))); }

// candles of `day` from hh:mm going back `count` minutes, newest first
Json toss_back(Day day, int hh, int mm, int count) {
  // Newest first is the order the pages are scripted in; the datasets checked below come back
  // oldest first.
  Json candles = Json::array();
  // Works in minutes since midnight: 16:00 with count 3 gives 960, 959, 958, that is 16:00, 15:59
  // and 15:58. The count must not carry past midnight, since a negative minute would not roll over
  // to the day before.
  for (int at = hh * 60 + mm, i = 0; i < count; ++i, --at) candles.push_back(toss_ny_candle(day, at / 60, at % 60));
  return candles;
}

// The default null leaves the nextBefore key out altogether. A test that needs an explicit null in
// the body has to build the body by hand.
http::Response toss_page(const Json& candles, const Json& next_before = nullptr) {
  Json result{{"candles", candles}};
  if (!next_before.is_null()) result["nextBefore"] = next_before;
  return http::make_response(200, Json{{"result", result}}.dump());
}

// Fixture holding a scripted broker and a real client on top of it. The client is built from the
// harness options and declared after the harness, so it is destroyed first.
struct TossFixture : ::testing::Test {
  Harness h;
  Creds creds{{"client_id", "CID-jade-bars"}, {"client_secret", "CS-jade-bars"}};
  std::shared_ptr<TossClient> client;

  void SetUp() override { reset(); }
  // Also called within a test, once per table case. It empties the request log so that counts
  // start at zero, and replaces the client so that nothing the old one held, such as a token,
  // carries over. Building a client sends nothing: the refusal test expects an empty log straight
  // after SetUp.
  void reset() {
    h.fake->clear_requests();
    h.fake->route("POST", "/oauth2/token",
                  http::make_response(200, R"({"access_token": "tok-jade", "expires_in": 86400})"));
    client = std::make_shared<TossClient>(creds, "real", h.options(false));
  }
  // The defaults describe an ordinary US trading day, Thursday 15 January 2026, with a row limit
  // larger than any script here fills, so paging stops for other reasons unless a case lowers the
  // limit or the budget.
  BarDataset fetch(std::int64_t row_limit = 1000, int budget = TOSS_DEFAULT_MAX_PAGES, Day day = ymd(2026, 1, 15)) {
    // A new provider per call lets each case choose its own page budget while the client stays
    // shared.
    return TossBarProvider(client, "real", budget)
        .fetch_bars(BarRequest{"AAPL", "US", "NAS", "1m", "regular", day, row_limit});
  }
  // The `before` bounds in the order they were sent, which shows both how many pages were asked
  // for and where each one started.
  std::vector<std::string> befores() {
    std::vector<std::string> out;
    for (const auto& r : requests_to(*h.fake, kTossPath)) out.push_back(query_field(r.url, "before"));
    return out;
  }
};

// The bound is inclusive, so 23:59:59 takes in the day's last minute. Its offset has to be the one
// in force at that moment, not at midnight: on 8 March the day begins at -05:00 and ends at
// -04:00, and on 1 November it is the other way round.
TEST_F(TossFixture, TheFirstBoundIsTheDaysLastSecondWithThatDatesOffset) {
  struct Case {
    Day day;
    const char* before;
  };
  // The two clock-change dates are Sundays without a session, so an empty answer there still
  // counts as complete; the two dates on the 15th are weekdays and do not.
  for (const Case& c : std::vector<Case>{{ymd(2026, 1, 15), "2026-01-15T23:59:59-05:00"},
                                         {ymd(2026, 7, 15), "2026-07-15T23:59:59-04:00"},
                                         {ymd(2026, 3, 8), "2026-03-08T23:59:59-04:00"},  // clocks went forward that night
                                         {ymd(2026, 11, 1), "2026-11-01T23:59:59-05:00"}}) {
    SCOPED_TRACE(c.before);
    // Without this the single-request check below would also count the requests of earlier cases.
    reset();
    // One empty page without nextBefore, so exactly one request is expected.
    serve_pages(*h.fake, "GET", kTossPath, {toss_page(Json::array())});
    BarDataset d = fetch(1000, TOSS_DEFAULT_MAX_PAGES, c.day);
    EXPECT_TRUE(d.bars.empty());
    for (const auto& w : d.warnings)  // no candle at all: nothing to say about the range
      EXPECT_EQ(w.find("제공 범위 밖"), std::string::npos) << w;
    // an empty answer for a trading day is no whole session; a day without one has nothing to miss
    EXPECT_EQ(d.coverage["complete"].get<bool>(), !session_window("US", c.day).has_value());
    const auto sent = requests_to(*h.fake, kTossPath);
    ASSERT_EQ(sent.size(), 1u);
    // The count stays at 200 although the row limit is 1000: the page size does not follow the
    // limit. Prices are asked for unadjusted, in line with the capabilities checked in the last
    // test.
    EXPECT_EQ(query_of(sent[0].url), (http::Fields{{"symbol", "AAPL"},
                                                   {"interval", "1m"},
                                                   {"count", "200"},
                                                   {"before", c.before},
                                                   {"adjusted", "false"}}));
    EXPECT_EQ(sent[0].method, "GET");
    EXPECT_EQ(header_of(sent[0], "authorization"), "Bearer tok-jade");
  }
}

// Page 1 ends at 15:58 and page 2 begins there again, because nextBefore is an inclusive bound
// too. Such an identical repeat is dropped with a warning and leaves the day complete.
TEST_F(TossFixture, PagesFollowNextBeforeAndTheRepeatedBoundaryCandleIsKeptOnce) {
  const Day d0 = ymd(2026, 1, 15);
  // 16:01 is one minute past the last regular print and must be filtered out, while 16:00 stays.
  Json page1 = Json::array({toss_ny_candle(d0, 16, 1)});
  for (const Json& c : toss_back(d0, 16, 0, 3)) page1.push_back(c);  // 16:00 .. 15:58
  Json page3 = toss_back(d0, 15, 55, 1);
  page3.push_back(toss_ny_candle(d0, 9, 30));  // a quiet day: nothing traded in between
  page3.push_back(toss_ny_candle(d0, 9, 29));
  page3.push_back(toss_ny_candle(ymd(2026, 1, 14), 15, 59));  // the previous trading day
  // The fourth page is there to be left alone: page 3 already reaches the previous day, so asking
  // for more would show up as a fourth bound below.
  serve_pages(*h.fake, "GET", kTossPath,
              {toss_page(page1, "2026-01-15T15:58:00-05:00"), toss_page(toss_back(d0, 15, 58, 3), "2026-01-15T15:56:00-05:00"),
               toss_page(page3, "2026-01-14T15:59:00-05:00"), toss_page(toss_back(ymd(2026, 1, 14), 15, 58, 2))});
  BarDataset d = fetch();

  EXPECT_EQ(befores(), (std::vector<std::string>{"2026-01-15T23:59:59-05:00", "2026-01-15T15:58:00-05:00",
                                                 "2026-01-15T15:56:00-05:00"}));
  // 16:00 down to 15:55 are six minutes with 15:58 counted once, and 09:30 makes seven. The
  // previous day's candle is neither returned nor counted among the out-of-session rows.
  ASSERT_EQ(d.bars.size(), 7u);
  EXPECT_EQ(d.bars.front().start_at, ny(d0, 9, 30));
  EXPECT_EQ(d.bars[1].start_at, ny(d0, 15, 55));
  EXPECT_EQ(d.bars.back().start_at, ny(d0, 16, 0));  // the 16:00 print is regular
  EXPECT_EQ(d.warnings, (std::vector<std::string>{"정규장 밖 행 2개를 제외했어요.",  // 16:01 and 09:29
                                                  "중복 timestamp 봉 1개를 제거했어요."}));
  // The full text is compared, so a resume_cursor or failure_status on a complete day would fail
  // the test as well.
  EXPECT_EQ(d.coverage.dump(), Json({{"requested_rows", 1000},
                                     {"returned_rows", 7},
                                     {"pages", 3},
                                     {"complete", true},
                                     {"trading_date", "20260115"}})
                                   .dump());
  expect_minute_dataset_head(d, {"toss", "US", "AAPL", "NAS", "America/New_York", "toss_candles"});
}

// Eleven candles go in, three come out and eight are reported as unreadable. One bad row costs
// only itself as long as the page holds some usable candle; a page with none is a parse error, as
// the later tables show.
TEST_F(TossFixture, CandlesAreReadOnTheNewYorkClockAndOnlyInDollars) {
  // The minute is cut down, not rounded, so 10:00:30 becomes the 10:00 bar. This candle also shows
  // that a volume sent as a string of digits is accepted.
  Json exact = toss_candle("2026-01-15T10:00:30-05:00");  // seconds dropped
  exact["openPrice"] = 187.45;
  exact["volume"] = "1500";
  Json no_currency = toss_candle("2026-01-15T10:04:00-05:00");
  no_currency.erase("currency");
  // Volume must be an integer as written. "12.5" is refused, and so is the number 12.0 in the next
  // candle even though its value is whole.
  Json fraction_volume = toss_candle("2026-01-15T10:05:00-05:00");
  fraction_volume["volume"] = "12.5";
  Json float_volume = toss_candle("2026-01-15T10:06:00-05:00");
  float_volume["volume"] = 12.0;
  Json bad_price = toss_candle("2026-01-15T10:07:00-05:00");
  bad_price["lowPrice"] = "n/a";
  Json no_close = toss_candle("2026-01-15T10:08:00-05:00");
  no_close.erase("closePrice");
  // The first two stamps carry other offsets and must be converted, not read as they stand: 00:01
  // on the 16th at +09:00 is 10:01 on the 15th in New York. A stamp without an offset names no
  // definite moment and is dropped rather than assumed to be New York time.
  const Json candles = Json::array({
      toss_candle("2026-01-15T15:02:00Z"),       // 10:02 New York
      toss_candle("2026-01-16T00:01:00+09:00"),  // 10:01 New York
      exact,
      toss_candle("2026-01-15T10:03:00-05:00", "KRW"),
      toss_candle("2026-01-15T10:03:00"),  // no offset
      toss_candle("not a time"),
      no_currency, fraction_volume, float_volume, bad_price, no_close,
  });
  serve_pages(*h.fake, "GET", kTossPath, {toss_page(candles)});
  BarDataset d = fetch();

  ASSERT_EQ(d.bars.size(), 3u);
  const Day d0 = ymd(2026, 1, 15);
  // The page ran 10:02, 10:01, 10:00, so this order also shows that bars are sorted oldest first.
  EXPECT_EQ(d.bars[1].start_at, ny(d0, 10, 1));
  EXPECT_EQ(d.bars[2].start_at, ny(d0, 10, 2));
  // This bar arrived stamped in UTC, so the zone is checked apart from the moment: the result has
  // to carry the New York clock.
  EXPECT_EQ(d.bars[2].start_at.zone, calendar::ET());
  const NormalizedBar& b = d.bars[0];
  EXPECT_EQ(b.start_at, ny(d0, 10, 0));
  EXPECT_EQ(b.end_at, ny(d0, 10, 1));
  EXPECT_EQ(b.open, Decimal::parse("187.45"));
  EXPECT_EQ(b.open.to_sci_string(), "187.45");
  // Compared as text because 188.10 and 188.1 are equal in value; the trailing zero the broker
  // sent has to survive.
  EXPECT_EQ(b.high.to_sci_string(), "188.10");
  EXPECT_EQ(b.low, Decimal::parse("187.25"));
  EXPECT_EQ(b.close, Decimal::parse("187.9"));
  EXPECT_EQ(b.volume, 1500);
  expect_broker_minute_bar(b);
  EXPECT_EQ(d.warnings, std::vector<std::string>{"해석할 수 없는 행 8개를 제외했어요."});
}

TEST_F(TossFixture, PricesSentAsJsonNumbersAreKeptDigitForDigit) {
  // Written as raw text because a C++ double would lose digits before the body was even built. The
  // 24 significant digits are more than a double can hold, so they survive only if the reader
  // never goes through one. The exponent form must come out as 180.1234567890123456789.
  const std::string body = R"({"result": {"candles": [{"timestamp": "2026-01-15T10:00:00-05:00",
      "openPrice": 180.123456789012345678901, "highPrice": 180.123456789012345678901, "lowPrice": 180.1,
      "closePrice": 1.801234567890123456789E+2, "volume": 10, "currency": "USD"}]}})";
  serve_pages(*h.fake, "GET", kTossPath, {http::make_response(200, body)});
  BarDataset d = fetch();
  ASSERT_EQ(d.bars.size(), 1u);
  EXPECT_EQ(d.bars[0].open.to_sci_string(), "180.123456789012345678901");
  EXPECT_EQ(d.bars[0].high, Decimal::parse("180.123456789012345678901"));
  EXPECT_EQ(d.bars[0].low.to_sci_string(), "180.1");
  EXPECT_EQ(d.bars[0].close, Decimal::parse("180.1234567890123456789"));
}

// Each row scripts pages and states the coverage, warnings and bar count they must give. Once a
// bar has been accepted, a failure ends paging and returns what was received; the raise test
// further down covers failures before that point.
TEST_F(TossFixture, StopsAndPartialResultsAsATable) {
  const Day d0 = ymd(2026, 1, 15), prev = ymd(2026, 1, 14), next = ymd(2026, 1, 16);
  // The anchor is the first bound of the day, and so also the place to resume from when no page
  // was sent at all.
  const std::string anchor = "2026-01-15T23:59:59-05:00", td = "20260115";
  // Well-formed candles in the wrong currency, which make a page that parses but has no usable
  // row.
  const Json krw = Json::array({toss_candle("2026-01-15T15:57:00-05:00", "KRW"),
                                toss_candle("2026-01-15T15:56:00-05:00", "KRW")});
  const std::string out_of_range = "기준일 2026-01-15 데이터가 토스 제공 범위 밖이에요.";
  // Coverage of a day that ended normally: complete, with no cursor and no failure status.
  auto clean = [&](int pages, int rows) {
    return Json{{"requested_rows", 1000}, {"returned_rows", rows}, {"pages", pages}, {"complete", true},
                {"trading_date", td}};
  };
  // No bars and not complete, yet no cursor either: paging ended by itself, so there is no place
  // to go on from.
  auto missed = [&](int pages) {
    return Json{{"requested_rows", 1000}, {"returned_rows", 0}, {"pages", pages}, {"complete", false},
                {"trading_date", td}};
  };
  const std::string no_bars = "2026-01-15 정규장 봉이 하나도 없어요. 그날 거래가 없었거나 공급자가 더 이상 보관하지 않는 날이에요.";
  // After a failed or unreadable page, resume_cursor is the bound that page was asked with, so it
  // is fetched again; after a spent budget it is the bound the next page would have used. The
  // failed page counts in pages, so a 429 on page 3 gives pages 3 and cursor b3. Cursors such as
  // b2 are not times and must be passed on as they came. With a limit of 30, two pages of 20 give
  // 40 rows and the latest 30 are kept, 15:31 to 16:00, still complete and without a third
  // request.
  std::vector<PageStopCase> cases{
      {"a first page of the previous day only is out of range, and no whole day",
       {toss_page(toss_back(prev, 15, 59, 3), "2026-01-14T15:57:00-05:00")},
       1000, 40, missed(1), {no_bars, out_of_range}, 0},
      {"a first page of later days only ends, and no whole day",
       {toss_page(toss_back(next, 9, 40, 3), "2026-01-16T09:38:00-05:00"), toss_page(toss_back(d0, 16, 0, 2))},
       1000, 40, missed(1), {no_bars, out_of_range}, 0},
      {"row limit 30 keeps the latest 30",
       {toss_page(toss_back(d0, 16, 0, 20), "b2"), toss_page(toss_back(d0, 15, 40, 20), "b3"),
        toss_page(toss_back(d0, 15, 20, 20))},
       30, 40,
       Json{{"requested_rows", 30}, {"returned_rows", 30}, {"pages", 2}, {"complete", true}, {"trading_date", td}},
       {}, 30},
      {"429 on page 3 resumes at that page's bound",
       {toss_page(toss_back(d0, 16, 0, 2), "b2"), toss_page(toss_back(d0, 15, 58, 2), "b3"),
        http::make_response(429, R"({"error": {"code": "TOO_MANY_REQUESTS"}})")},
       1000, 40,
       Json{{"requested_rows", 1000}, {"returned_rows", 4}, {"pages", 3}, {"complete", false}, {"trading_date", td},
            {"resume_cursor", "b3"}, {"failure_status", "rate_limited"}},
       {"페이지 3 조회 실패(rate_limited). 이미 받은 구간만 돌려줘요."}, 4},
      {"an answer without a result object after bars",
       {toss_page(toss_back(d0, 16, 0, 2), "b2"), http::make_response(200, R"({"result": []})")},
       1000, 40,
       Json{{"requested_rows", 1000}, {"returned_rows", 2}, {"pages", 2}, {"complete", false}, {"trading_date", td},
            {"resume_cursor", "b2"}, {"failure_status", "source_parse_error"}},
       {"페이지 2 응답을 해석하지 못했어요. 이미 받은 구간만 돌려줘요."}, 2},
      {"a page without a usable candle after bars",
       {toss_page(toss_back(d0, 16, 0, 2), "b2"), toss_page(krw, "b3")},
       1000, 40,
       Json{{"requested_rows", 1000}, {"returned_rows", 2}, {"pages", 2}, {"complete", false}, {"trading_date", td},
            {"resume_cursor", "b2"}, {"failure_status", "source_parse_error"}},
       {"페이지 2의 행을 해석하지 못했어요. 이미 받은 구간만 돌려줘요.", "해석할 수 없는 행 2개를 제외했어요."}, 2},
      {"a budget of 2 resumes at the bound page 3 would send",
       {toss_page(toss_back(d0, 16, 0, 2), "b2"), toss_page(toss_back(d0, 15, 58, 2), "b3"),
        toss_page(toss_back(d0, 15, 56, 2))},
       1000, 2,
       Json{{"requested_rows", 1000}, {"returned_rows", 4}, {"pages", 2}, {"complete", false}, {"trading_date", td},
            {"resume_cursor", "b3"}},
       {"페이지 예산(2)을 소진해 중단했어요."}, 4},
      {"a budget of 0 sends nothing and resumes at the first bound",
       {},
       1000, 0,
       Json{{"requested_rows", 1000}, {"returned_rows", 0}, {"pages", 0}, {"complete", false}, {"trading_date", td},
            {"resume_cursor", anchor}},
       {"페이지 예산(0)을 소진해 중단했어요."}, 0},
      {"a budget spent on out-of-session candles gives no out-of-range text",
       {toss_page(toss_back(d0, 19, 0, 2), "b2"), toss_page(toss_back(d0, 18, 58, 2), "b3")},
       1000, 2,
       Json{{"requested_rows", 1000}, {"returned_rows", 0}, {"pages", 2}, {"complete", false}, {"trading_date", td},
            {"resume_cursor", "b3"}},
       {"페이지 예산(2)을 소진해 중단했어요.", "정규장 밖 행 4개를 제외했어요."}, 0},
  };
  // every form of "no further page" ends paging cleanly after page 1
  for (const Json& none : {Json(nullptr), Json(""), Json(false)}) {
    // Built by hand because toss_page drops a null, and here the key has to be present with each
    // of the three values.
    Json body{{"result", {{"candles", toss_back(d0, 16, 0, 2)}, {"nextBefore", none}}}};
    // The second page must stay unasked: a single page and two bars are expected, and the day
    // counts as complete since the broker has nothing older to give.
    cases.push_back({"no nextBefore", {http::make_response(200, body.dump()), toss_page(toss_back(d0, 15, 58, 2))},
                     1000, 40, clean(1, 2), {}, 2});
  }
  cases.push_back({"no nextBefore key", {toss_page(toss_back(d0, 16, 0, 2)), toss_page(toss_back(d0, 15, 58, 2))},
                   1000, 40, clean(1, 2), {}, 2});
  check_page_stop_cases(*this, "GET", kTossPath, cases,
                        [&](std::int64_t row_limit, int budget) { return fetch(row_limit, budget); });
}

// An earlier day's candle normally means that the wanted day is finished. That holds only if the
// day's own candles do not go on after it, so these cases mix the order and check when the result
// may still be called complete.
TEST_F(TossFixture, ADayIsWholeOnlyWhenItsCandlesComeInTimeOrder) {
  const Day d0 = ymd(2026, 1, 15), prev = ymd(2026, 1, 14);
  // Joins single candles and arrays of candles into one page, in the order given.
  const auto candles = page_rows;
  // No cursor is expected even when complete is false: paging did reach its end here, and the
  // doubt is about minutes lost on the way.
  auto coverage = [&](int pages, int returned, bool complete) {
    return Json{{"requested_rows", 1000}, {"returned_rows", returned}, {"pages", pages}, {"complete", complete},
                {"trading_date", "20260115"}};
  };
  // The same minute as the boundary candle but with a close of 187.7 instead of 187.9. Unlike an
  // identical repeat, this makes the day incomplete; the value received first is kept.
  Json repriced = toss_ny_candle(d0, 15, 58);
  repriced["closePrice"] = "187.7";
  const std::string maybe_missing = "2026-01-15 정규장 봉을 끝까지 이어 받지 못해 빠진 분이 있을 수 있어요. 받은 봉만 돌려줘요.";
  // below_eleven is one second under the 11:00 candle. As the bound is inclusive, asking at
  // 11:00:00 would bring that candle back again.
  const std::string anchor = "2026-01-15T23:59:59-05:00", below_eleven = "2026-01-15T10:59:59-05:00";
  // Three candles of the day with a wide gap, then one of the day before. Being last on the page,
  // that one cannot show by itself whether the day is over or a stray row slipped in.
  const Json thin_then_prev = candles({toss_back(d0, 16, 0, 2), toss_ny_candle(d0, 11, 0), toss_ny_candle(prev, 15, 59)});
  // Where bounds are listed, they come last in the row. In the first case seven distinct minutes
  // arrive, but 15:57 follows a candle of the 14th, so the order is broken and the day is not
  // whole. A second candle of the 14th right after the first settles that the day has ended, on
  // the same page or on the next one. If page 2 goes on with 10:59 and 10:58 instead, all six bars
  // are returned but the day is marked incomplete.
  const std::vector<PageStopCase> cases{
      {"an earlier day's candle inside page 2",
       {toss_page(toss_back(d0, 16, 0, 3), "b2"),
        toss_page(candles({toss_ny_candle(d0, 15, 58), toss_ny_candle(prev, 15, 59), toss_back(d0, 15, 57, 2)}), "b3"),
        toss_page(candles({toss_back(d0, 9, 31, 2), toss_ny_candle(prev, 15, 59)}))},
       1000, 40, coverage(3, 7, false), {maybe_missing, "중복 timestamp 봉 1개를 제거했어요."}, 7},
      // the day is one the broker has: no word of being out of its range
      {"an earlier day's candle among page 1's after-hours candles",
       {toss_page(candles({toss_back(d0, 19, 59, 2), toss_ny_candle(prev, 15, 59), toss_back(d0, 19, 57, 2)}), "b2"),
        toss_page(candles({toss_ny_candle(d0, 16, 0), toss_ny_candle(d0, 9, 30), toss_ny_candle(prev, 15, 59)}))},
       1000, 40, coverage(2, 2, false), {maybe_missing, "정규장 밖 행 4개를 제외했어요."}, 2},
      {"a thin day's candles reaching the day before mid-page end it",
       {toss_page(candles({thin_then_prev, toss_ny_candle(prev, 15, 58)}), "b2")}, 1000, 40, coverage(1, 3, true), {}, 3,
       {anchor}},
      {"a quiet start: the session's candles, then the pre-market",
       {toss_page(candles({toss_back(d0, 16, 0, 2), toss_ny_candle(d0, 9, 34), toss_back(d0, 9, 29, 2)}), "b2")},
       1000, 40, coverage(1, 3, true), {"정규장 밖 행 2개를 제외했어요."}, 3, {anchor}},
      // the candle past the open ends page 1: the next page is asked from just below the day's
      // own last candle, not from nextBefore, which goes on from the stray candle
      {"the day before at page 1's end, confirmed by the day before",
       {toss_page(thin_then_prev, "2026-01-14T15:59:00-05:00"), toss_page(toss_back(prev, 15, 59, 2))},
       1000, 40, coverage(2, 3, true), {}, 3, {anchor, below_eleven}},
      {"the day before at page 1's end while the day goes on",
       {toss_page(thin_then_prev, "2026-01-14T15:59:00-05:00"), toss_page(toss_back(d0, 10, 59, 2), "b3"),
        toss_page(candles({toss_ny_candle(d0, 9, 30), toss_ny_candle(prev, 15, 59)}))},
       1000, 40, coverage(3, 6, false), {maybe_missing}, 6, {anchor, below_eleven, "b3"}},
      {"the day before at page 1's end with no nextBefore: nothing follows it",
       {toss_page(thin_then_prev)}, 1000, 40, coverage(1, 3, true), {}, 3, {anchor}},
      {"the boundary candle again with another close",
       {toss_page(toss_back(d0, 16, 0, 3), "b2"), toss_page(candles({repriced, toss_back(d0, 15, 57, 1)}))},
       1000, 40, coverage(2, 4, false),
       {"중복 timestamp 봉 1개를 제거했어요.",
        "2026-01-15 15:58 봉이 서로 다른 값으로 두 번 왔어요. 어느 쪽이 맞는지 알 수 없어 먼저 받은 값을 돌려주고, 온전한 결과로 보지 않아요."},
       4},
  };
  // The last function picks the bound out of each request, so the cases that list bounds can check
  // where every page was asked from.
  check_page_stop_cases(
      *this, "GET", kTossPath, cases, [&](std::int64_t row_limit, int budget) { return fetch(row_limit, budget); },
      [](const http::Request& r) { return query_field(r.url, "before"); });
}

// With no accepted bar there is nothing partial to return, so the error itself has to reach the
// caller.
TEST_F(TossFixture, FailuresBeforeTheFirstBarReachTheCaller) {
  const Day d0 = ymd(2026, 1, 15);
  const Json krw = Json::array({toss_candle("2026-01-15T15:57:00-05:00", "KRW")});
  // The third value is the HTTP status carried by the error. It is empty for parse errors, because
  // those answers came with a 200. In the last case page 1 reads well but holds only 19:00 and
  // 18:59, so the 503 on page 2 still raises.
  check_page_raise_cases<TossApiError>(*this, "GET", kTossPath, {
           {{http::make_response(429, "{}")}, "rate_limited", 429},
           {{http::make_response(500, "{}")}, "provider_unavailable", 500},
           {{http::make_response(200, R"({"result": []})")}, "source_parse_error", std::nullopt},
           {{http::make_response(200, R"({"result": null})")}, "source_parse_error", std::nullopt},
           {{http::make_response(200, R"({"data": {}})")}, "source_parse_error", std::nullopt},
           {{toss_page(krw, "b2")}, "source_parse_error", std::nullopt},
           // candles that are no list of objects cannot be read at all
           {{toss_page(Json::array({"2026-01-15T15:57:00-05:00"}), "b2")}, "source_parse_error", std::nullopt},
           {{toss_page(Json{{"0", toss_ny_candle(d0, 15, 57)}}, "b2")}, "source_parse_error", std::nullopt},
           // out-of-session candles are not accepted bars
           {{toss_page(toss_back(d0, 19, 0, 2), "b2"), http::make_response(503, "{}")}, "provider_unavailable", 503},
       }, [&] { fetch(); });
}

TEST_F(TossFixture, RefusalsComeBeforeAnyRequestAndCapabilitiesFollowTheProfile) {
  // No budget is given, so the provider takes its default, checked at the end of this test.
  TossBarProvider provider(client, "real");
  const Day day = ymd(2026, 1, 15);
  // The first request is both 5m and KR and gets the interval message, so the interval is checked
  // before the Korean market is refused.
  expect_refusals(provider, {
           {{"005930", "KR", std::nullopt, "5m", "regular", day, 10}, "jade_bars는 1m 원천만 반환합니다. 요청 interval: 5m"},
           {{"7203", "JP", std::nullopt, "1m", "regular", day, 10}, "jade_bars가 지원하지 않는 시장: JP"},
           {{"AAPL", "US", "NAS", "1m", "after", day, 10}, "검증되지 않은 session: after (현재 regular 만 지원)"},
           {{"AAPL", "US", "NAS", "1m", "regular", std::nullopt, 10}, "trading_date가 필요합니다"},
       });
  // KRX candles are refused whatever the symbol, with the client's own error
  for (const char* symbol : {"005930", "AAPL"}) {
    // KR passes the market check that stops JP and fails later with the client's error type. Since
    // no request was made, the error has neither an HTTP status nor an error code, and its text
    // says no-http.
    auto e = caught<TossApiError>(
        [&] { provider.fetch_bars(BarRequest{symbol, "KR", std::nullopt, "1m", "regular", day, 10}); });
    EXPECT_EQ(e.provider_status(), "unsupported");
    EXPECT_EQ(e.http_status(), std::nullopt);
    EXPECT_EQ(e.error_code(), std::nullopt);
    EXPECT_STREQ(e.what(), "Toss 오류: unsupported (no-http)");
  }
  // The whole log is checked, not just the candle path, so a refused request must not even fetch a
  // token.
  EXPECT_TRUE(h.fake->requests().empty());

  const ProviderCapabilities real{"toss", 1, {"US"}, {"NYS", "NAS", "AMS"}, {"1m"}, {"1m"}, {"regular"},
                                  {"unadjusted"}, 200, nullptr};
  EXPECT_EQ(provider.capabilities("real"), real);
  // The demo profile differs in one point only: it has no verified intervals.
  ProviderCapabilities demo = real;
  demo.verified_intervals.clear();
  // This provider was built for real, so the answer has to follow the profile passed in and not
  // the one from the constructor.
  EXPECT_EQ(provider.capabilities("demo"), demo);
  EXPECT_EQ(provider.max_pages(), 40);
}

}  // namespace
}  // namespace priceloom::brokers::toss
