// Kiwoom KRX and US minute bars through the real Kiwoom client over a scripted fake broker:
// continuation paging, day and session filters, signed prices, failure answers, partial results,
// and the US venue and ticker mapping.
#include "brokers/kiwoom/kr_bars.h"
#include "brokers/kiwoom/us_bars.h"
#include "brokers/kiwoom/venues.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "brokers/bar_page_util.h"
#include "bars/test_util.h"
#include "connections/client_util.h"

namespace priceloom::brokers::kiwoom {

using bars::BarDataset;
using bars::BarRequest;
using bars::NormalizedBar;
using bars::ProviderCapabilities;

namespace {

using namespace brokers::test;
using namespace connections::test;
using bars::testing::kst;
using bars::testing::ny;
using bars::testing::ymd;

constexpr const char* kKiwoomKrPath = "/api/dostk/chart";
constexpr const char* kKiwoomUsPath = "/api/us/chart";

// one chart row: cntr_tm YYYYMMDDHHMMSS and signed price texts as the broker writes them
Json kiwoom_row(const std::string& day, int hh, int mm, int ss = 0, int price = 70000) {
  // The row's figures come from `price`, so a test can check them by hand: the default 70000 gives
  // open +70000, close +70050, high +70100 and low -69900. The low has a minus sign and the others
  // a plus, so a row that parses has passed through both signs. Volume is 1000 plus the minute,
  // 1005 for 09:05, which ties a bar to its source row.
  return Json{{"cntr_tm", fmt::format("{}{:02}{:02}{:02}", day, hh, mm, ss)},
              {"cur_prc", fmt::format("+{}", price + 50)},
              {"open_pric", fmt::format("+{}", price)},
              {"high_pric", fmt::format("+{}", price + 100)},
              {"low_pric", fmt::format("-{}", price - 100)},
              {"trde_qty", std::to_string(1000 + mm)},
              {"acc_trde_qty", "0"}};
}

// a US row: its business date beside the New York wall-clock start
Json kiwoom_us_row(const std::string& bus_dt, const std::string& day, int hh, int mm, int ss = 0) {
  // A base price of 187 gives open +187, close +237, high +287 and low -87, again with both signs.
  Json row = kiwoom_row(day, hh, mm, ss, 187);
  // The business date is kept apart from the clock date because the two differ in the evening: a
  // 21:00 row on the 15th can belong to the 16th.
  row["bus_dt"] = bus_dt;
  return row;
}

// rows of `day` from hh:mm going back `count` minutes, newest first
Json kiwoom_minutes_back(const std::string& day, int hh, int mm, int count) {
  Json rows = Json::array();
  // `at` counts minutes since midnight, which makes stepping over an hour plain subtraction: from
  // 15:00 (900) the next row is 899, or 14:59. It does not roll into the previous day, so `count`
  // must stay within hh*60+mm+1.
  for (int at = hh * 60 + mm, i = 0; i < count; ++i, --at) rows.push_back(kiwoom_row(day, at / 60, at % 60));
  return rows;
}

// One business date is stamped on the whole run, so a run that crosses 20:00, where the date
// changes, has to be built in two parts.
Json kiwoom_us_back(const std::string& bus_dt, const std::string& day, int hh, int mm, int count) {
  Json rows = Json::array();
  for (int at = hh * 60 + mm, i = 0; i < count; ++i, --at)
    rows.push_back(kiwoom_us_row(bus_dt, day, at / 60, at % 60));
  return rows;
}

// one answer; a next key means more pages (cont-yn "Y") unless `cont_yn` says otherwise
http::Response kiwoom_page(const char* rows_key, const Json& rows, const std::string& next_key = "",
                          Json return_code = 0, const std::string& cont_yn = "") {
  // `return_code` is taken as Json rather than int because the broker's code may arrive as a
  // number or as text, and the tests send both.
  Json body{{"return_code", return_code}, {"return_msg", "정상적으로 처리되었습니다"}, {rows_key, rows}};
  http::Response r = http::make_response(200, body.dump());
  // An explicit flag wins over the one derived from the key. That is how a test builds the
  // contradictory answers: "Y" with an empty key, or "N" with a key still present.
  const std::string flag = !cont_yn.empty() ? cont_yn : (next_key.empty() ? "N" : "Y");
  r.headers.emplace_back("cont-yn", flag);
  // The key header is added even when it is empty, so "more pages but no key" reaches the client
  // as an empty value.
  r.headers.emplace_back("next-key", next_key);
  return r;
}
http::Response kiwoom_kr_page(const Json& rows, const std::string& next_key = "", Json return_code = 0) {
  return kiwoom_page("stk_min_pole_chart_qry", rows, next_key, std::move(return_code));
}
http::Response kiwoom_us_page(const Json& rows, const std::string& next_key = "", Json return_code = 0) {
  return kiwoom_page("result_list", rows, next_key, std::move(return_code));
}
// The failure travels in the body of an HTTP 200 answer and there is no row list, so the client
// can notice it only by reading `return_code`.
http::Response kiwoom_failure(Json return_code, const std::string& message) {
  return http::make_response(200, Json{{"return_code", return_code}, {"return_msg", message}}.dump());
}

// A Kiwoom client over a scripted fake broker whose token endpoint always answers.
struct KiwoomFixture : ::testing::Test {
  Harness h;
  Creds creds{{"app_key", "AK-amber-bars"}, {"secret_key", "SK-amber-bars"}};
  std::shared_ptr<KiwoomClient> client;

  void SetUp() override { reset(); }
  // Tests that loop over several cases call this between them. Without it the recorded requests
  // and the client of one case would carry over into the next and spoil its request checks.
  void reset() {
    h.fake->clear_requests();
    // The token route goes in before the client is built, so a token call finds an answer. The
    // expiry lies far ahead to keep token renewal out of the page counts.
    h.fake->route("POST", "/oauth2/token",
                  http::make_response(200, R"({"token": "tok-amber", "expires_dt": "20991231235959", "return_code": 0})"));
    // A new client for every reset means that nothing the previous one held in memory can affect
    // the next case.
    client = std::make_shared<KiwoomClient>(creds, "real", h.options(false, true));
  }
  // (cont-yn, next-key) of every chart request sent to `path`
  std::vector<std::pair<std::string, std::string>> continuations(const char* path) {
    std::vector<std::pair<std::string, std::string>> out;
    // The first chart request is expected to show two empty texts, since it continues nothing;
    // later ones show the flag and key taken from the reply before them.
    for (const auto& r : requests_to(*h.fake, path)) out.emplace_back(header_of(r, "cont-yn"), header_of(r, "next-key"));
    return out;
  }
};

// ---- KRX ---------------------------------------------------------------------------------------

struct KiwoomKrFixture : KiwoomFixture {
  BarDataset fetch(std::int64_t row_limit = 1000, int budget = KIWOOM_KR_DEFAULT_MAX_PAGES) {
    // Every call builds its own provider around the shared client, so a test can vary the page
    // budget freely. The day is fixed at Monday 2026-03-16, which makes Friday 2026-03-13 the
    // previous trading day in the tests below.
    KiwoomDomesticProvider provider(client, "real", budget);
    return provider.fetch_bars(BarRequest{"005930", "KR", std::nullopt, "1m", "regular", ymd(2026, 3, 16), row_limit});
  }
};

TEST_F(KiwoomKrFixture, ADayFollowsTheContinuationKeysUntilThePreviousDay) {
  const std::string d0 = "20260316";
  Json page1 = kiwoom_minutes_back(d0, 15, 31, 32);  // 15:31 .. 15:00
  Json page2 = kiwoom_minutes_back(d0, 14, 59, 361);  // 14:59 .. 08:59
  page2.push_back(kiwoom_row("20260313", 15, 30));     // the source reached the previous day
  // Page 2 runs past the open, so the walk must end there although its reply offers "key-3". The
  // third answer is there to catch a walk that goes on: it would raise the page count to 3.
  serve_pages(*h.fake, "POST", kKiwoomKrPath,
              {kiwoom_kr_page(page1, "key-2"), kiwoom_kr_page(page2, "key-3"), kiwoom_kr_page(Json::array())});
  BarDataset d = fetch();

  // Both ends of the session count: 09:00 to 15:30 is 390 minutes apart, hence 391 bars. The pages
  // hold 32 + 361 = 393 rows of the day, and 15:31 and 08:59 fall outside. The row of the previous
  // day is dropped without being counted in the warning.
  ASSERT_EQ(d.bars.size(), 391u);
  EXPECT_EQ(d.bars.front().start_at, kst(ymd(2026, 3, 16), 9, 0));
  EXPECT_EQ(d.bars.back().start_at, kst(ymd(2026, 3, 16), 15, 30));
  EXPECT_EQ(d.warnings, std::vector<std::string>{"정규장 밖 행 2개를 제외했어요."});  // 08:59 and 15:31
  EXPECT_EQ(d.coverage.dump(), Json({{"requested_rows", 1000},
                                     {"returned_rows", 391},
                                     {"pages", 2},
                                     {"complete", true},
                                     {"trading_date", d0}})
                                   .dump());
  // The key in one reply is sent with the next request, so "key-2" from page 1 asks for page 2,
  // and "key-3" is never sent.
  EXPECT_EQ(continuations(kKiwoomKrPath),
            (std::vector<std::pair<std::string, std::string>>{{"", ""}, {"Y", "key-2"}}));
  const auto sent = requests_to(*h.fake, kKiwoomKrPath);
  // The body names the symbol and the day but no page position; the position travels in the
  // headers checked above.
  EXPECT_EQ(*sent[0].body, R"({"stk_cd": "005930", "tic_scope": "1", "upd_stkpc_tp": "0", "base_dt": "20260316"})");
  EXPECT_EQ(header_of(sent[0], "api-id"), "ka10080");
  EXPECT_EQ(sent[0].url, "https://api.kiwoom.com/api/dostk/chart");
  expect_minute_dataset_head(d, {"kiwoom", "KR", "005930", "KRX", "Asia/Seoul", "kiwoom_kr_minute"});
}

TEST_F(KiwoomKrFixture, SignedPricesAreReadWithoutTheirSign) {
  struct Case {
    Json text;
    std::optional<std::string> price;  // nullopt: not a price
  };
  // Blanks around the text are trimmed and one leading sign is dropped, so " -70000 " reads as
  // 70000. A second sign is refused rather than skipped: "--5" and "+-5" throw. A JSON number is
  // accepted like its text, while null, blank and a sign with no digits are not prices.
  for (const Case& c : std::vector<Case>{{"-187.25", "187.25"},
                                         {"+187.25", "187.25"},
                                         {"187.25", "187.25"},
                                         {" -70000 ", "70000"},
                                         {70100, "70100"},
                                         {"", std::nullopt},
                                         {"   ", std::nullopt},
                                         {"+", std::nullopt},
                                         {"-", std::nullopt},
                                         {"--5", std::nullopt},
                                         {"+-5", std::nullopt},
                                         {"7만", std::nullopt},
                                         {nullptr, std::nullopt}}) {
    SCOPED_TRACE(c.text.dump());
    if (c.price) {
      EXPECT_EQ(kiwoom_decimal_price(c.text), Decimal::parse(*c.price));
    } else {
      EXPECT_THROW(kiwoom_decimal_price(c.text), InvalidValueError);
    }
  }
  // Text made of blanks alone is reported as empty, the same as no text, instead of as a malformed
  // number.
  EXPECT_EQ(caught<InvalidValueError>([] { kiwoom_decimal_price(Json("  ")); }).message(), "empty price");

  // through a page: rows with an empty, blank or bare-sign price are counted, not read as 0
  Json rows = Json::array();
  rows.push_back(kiwoom_row("20260316", 9, 5, 40));
  // Three rows share the minute 09:04 and each has a single bad price. One bad field discards the
  // whole row, and discarded rows do not reach the duplicate check, so no duplicate warning is
  // expected.
  for (const char* bad : {"", "  ", "-"}) {
    Json row = kiwoom_row("20260316", 9, 4);
    row["low_pric"] = bad;
    rows.push_back(row);
  }
  // A missing volume makes the row unreadable too; it is not taken as a minute with zero trades.
  Json no_volume = kiwoom_row("20260316", 9, 3);
  no_volume.erase("trde_qty");
  rows.push_back(no_volume);
  serve_pages(*h.fake, "POST", kKiwoomKrPath, {kiwoom_kr_page(rows)});
  BarDataset d = fetch();
  // One readable row is enough for the page to be accepted. A page whose rows all fail to parse is
  // a different case, covered by the failure tables below.
  ASSERT_EQ(d.bars.size(), 1u);
  const NormalizedBar& b = d.bars[0];
  EXPECT_EQ(b.start_at, kst(ymd(2026, 3, 16), 9, 5));  // seconds dropped
  EXPECT_EQ(b.end_at, kst(ymd(2026, 3, 16), 9, 6));
  // The source text was "-69900": the sign is dropped and must not turn the low into a negative
  // price.
  EXPECT_EQ(b.low, Decimal::parse("69900"));
  EXPECT_EQ(b.close, Decimal::parse("70050"));
  EXPECT_EQ(b.volume, 1005);
  expect_broker_minute_bar(b);
  // Three rows with a bad low and one without volume make four.
  EXPECT_EQ(d.warnings, std::vector<std::string>{"해석할 수 없는 행 4개를 제외했어요."});
}

// These cases fix what `complete` promises. It is true when the walk ended for a good reason or
// the row limit was met, and false when part of the session may be absent. A `resume_cursor` is
// expected only where a caller can take up the walk again at a known key.
TEST_F(KiwoomKrFixture, StopsAndPartialResultsAsATable) {
  const std::string d0 = "20260316";
  // Rows without a time are filler, not damaged data. As a first page they mean a day without
  // bars: the walk stops after one page although a key is offered, and no row is counted
  // unreadable.
  Json blank_day = Json::array({Json{{"cntr_tm", ""}}, Json{{"cntr_tm", "  "}}, Json{{"cntr_tm", nullptr}}});
  // The time is valid and inside the session, so the row gets past the filters and fails on its
  // price. That makes it an unreadable row and not one that is set aside.
  Json unreadable = Json::array({Json{{"cntr_tm", d0 + "100000"}, {"cur_prc", "x"}}});
  // Columns are name, scripted answers, row limit, page budget, expected coverage, warnings and
  // bar count. A gap warning ends one minute before the oldest bar: 15:30 to 15:28 received leaves
  // 09:00~15:27. A failed page counts in `pages` and its own key is the cursor, so a 429 on page 3
  // gives 3 pages and "key-3". With a limit of 30 and pages of 20, two pages give 40 bars, the
  // newest 30 (15:30 to 15:01) are kept and page 3 is not requested.
  const std::vector<PageStopCase> cases{
      {"cont-yn N ends cleanly",
       {kiwoom_page("stk_min_pole_chart_qry", kiwoom_minutes_back(d0, 15, 30, 3), "key-2", 0, "N")},
       1000, 40,
       Json{{"requested_rows", 1000}, {"returned_rows", 3}, {"pages", 1}, {"complete", true}, {"trading_date", d0}},
       {}, 3},
      {"cont-yn Y with an empty next-key is a cut walk",
       {kiwoom_page("stk_min_pole_chart_qry", kiwoom_minutes_back(d0, 15, 30, 3), "", 0, "Y")},
       1000, 40,
       Json{{"requested_rows", 1000}, {"returned_rows", 3}, {"pages", 1}, {"complete", false}, {"trading_date", d0}},
       {"다음 페이지가 있다면서 next-key를 주지 않아 조회를 멈췄어요.",
        "2026-03-16 정규장 09:00~15:27 구간을 받지 못했어요. 받은 봉만 돌려줘요."},
       3},
      {"cont-yn N on a page as full as the one before is a cut walk",
       {kiwoom_kr_page(kiwoom_minutes_back(d0, 15, 30, 3), "key-2"),
        kiwoom_page("stk_min_pole_chart_qry", kiwoom_minutes_back(d0, 15, 27, 3), "key-3", 0, "N")},
       1000, 40,
       Json{{"requested_rows", 1000}, {"returned_rows", 6}, {"pages", 2}, {"complete", false}, {"trading_date", d0}},
       {"2026-03-16 정규장 09:00~15:24 구간을 받지 못했어요. 받은 봉만 돌려줘요."}, 6},
      {"cont-yn N on a shorter page ends cleanly",
       {kiwoom_kr_page(kiwoom_minutes_back(d0, 15, 30, 3), "key-2"),
        kiwoom_page("stk_min_pole_chart_qry", kiwoom_minutes_back(d0, 15, 27, 2), "key-3", 0, "N")},
       1000, 40,
       Json{{"requested_rows", 1000}, {"returned_rows", 5}, {"pages", 2}, {"complete", true}, {"trading_date", d0}},
       {}, 5},
      {"a first page of blank times is a day without bars",
       {kiwoom_kr_page(blank_day, "key-2")},
       1000, 40,
       Json{{"requested_rows", 1000}, {"returned_rows", 0}, {"pages", 1}, {"complete", false}, {"trading_date", d0}},
       {"2026-03-16 정규장 봉이 하나도 없어요. 그날 거래가 없었거나 공급자가 더 이상 보관하지 않는 날이에요."}, 0},
      {"an empty list ends cleanly",
       {kiwoom_kr_page(kiwoom_minutes_back(d0, 15, 30, 2), "key-2"), kiwoom_kr_page(Json::array(), "key-3")},
       1000, 40,
       Json{{"requested_rows", 1000}, {"returned_rows", 2}, {"pages", 2}, {"complete", true}, {"trading_date", d0}},
       {}, 2},
      {"429 on page 3 resumes at the key page 3 was sent with",
       {kiwoom_kr_page(kiwoom_minutes_back(d0, 15, 30, 2), "key-2"),
        kiwoom_kr_page(kiwoom_minutes_back(d0, 15, 28, 2), "key-3"), http::make_response(429, "{}")},
       1000, 40,
       Json{{"requested_rows", 1000}, {"returned_rows", 4}, {"pages", 3}, {"complete", false}, {"trading_date", d0},
            {"resume_cursor", "key-3"}, {"failure_status", "rate_limited"}},
       {"페이지 3 조회 실패(rate_limited). 이미 받은 구간만 돌려줘요."}, 4},
      {"a failure code on page 2",
       {kiwoom_kr_page(kiwoom_minutes_back(d0, 15, 30, 2), "key-2"), kiwoom_failure("1", "조회 실패")},
       1000, 40,
       Json{{"requested_rows", 1000}, {"returned_rows", 2}, {"pages", 2}, {"complete", false}, {"trading_date", d0},
            {"resume_cursor", "key-2"}, {"failure_status", "provider_unavailable"}},
       {"페이지 2에서 공급자 오류 응답. 이미 받은 구간만 돌려줘요."}, 2},
      {"an unreadable page after bars",
       {kiwoom_kr_page(kiwoom_minutes_back(d0, 15, 30, 2), "key-2"), kiwoom_kr_page(unreadable, "key-3")},
       1000, 40,
       Json{{"requested_rows", 1000}, {"returned_rows", 2}, {"pages", 2}, {"complete", false}, {"trading_date", d0},
            {"resume_cursor", "key-2"}, {"failure_status", "source_parse_error"}},
       {"페이지 2의 행을 해석하지 못했어요. 이미 받은 구간만 돌려줘요.", "해석할 수 없는 행 1개를 제외했어요."}, 2},
      // once a row of the call fell outside the session, an unreadable page only adds nothing
      {"an unreadable page after an out-of-session row goes on, and the day is not whole",
       {kiwoom_kr_page(kiwoom_minutes_back(d0, 15, 31, 2), "key-2"), kiwoom_kr_page(unreadable, "key-3"),
        kiwoom_kr_page(kiwoom_minutes_back(d0, 9, 59, 1))},
       1000, 40,
       Json{{"requested_rows", 1000}, {"returned_rows", 2}, {"pages", 3}, {"complete", false}, {"trading_date", d0}},
       {"해석할 수 없는 행 1개를 제외했어요.", "정규장 밖 행 1개를 제외했어요."}, 2},
      {"a budget of 2 resumes at the second reply's key",
       {kiwoom_kr_page(kiwoom_minutes_back(d0, 15, 30, 3), "key-2"),
        kiwoom_kr_page(kiwoom_minutes_back(d0, 15, 27, 3), "key-3"),
        kiwoom_kr_page(kiwoom_minutes_back(d0, 15, 24, 3), "key-4")},
       1000, 2,
       Json{{"requested_rows", 1000}, {"returned_rows", 6}, {"pages", 2}, {"complete", false}, {"trading_date", d0},
            {"resume_cursor", "key-3"}},
       {"페이지 예산(2)을 소진해 중단했어요."}, 6},
      {"a budget of 0 sends nothing and has no key",
       {},
       1000, 0,
       Json{{"requested_rows", 1000}, {"returned_rows", 0}, {"pages", 0}, {"complete", false}, {"trading_date", d0}},
       {"페이지 예산(0)을 소진해 중단했어요."}, 0},
      {"row limit 30 keeps the latest",
       {kiwoom_kr_page(kiwoom_minutes_back(d0, 15, 30, 20), "key-2"),
        kiwoom_kr_page(kiwoom_minutes_back(d0, 15, 10, 20), "key-3"),
        kiwoom_kr_page(kiwoom_minutes_back(d0, 14, 50, 20))},
       30, 40,
       Json{{"requested_rows", 30}, {"returned_rows", 30}, {"pages", 2}, {"complete", true}, {"trading_date", d0}},
       {}, 30},
      {"a minute on two pages is kept once",
       {kiwoom_kr_page(kiwoom_minutes_back(d0, 15, 30, 3), "key-2"), kiwoom_kr_page(kiwoom_minutes_back(d0, 15, 28, 2))},
       1000, 40,
       Json{{"requested_rows", 1000}, {"returned_rows", 4}, {"pages", 2}, {"complete", true}, {"trading_date", d0}},
       {"중복 timestamp 봉 1개를 제거했어요."}, 4},
  };
  // The lambda hands each case's limit and budget to `fetch`, so a case runs with its own provider
  // and a budget of 0 can be tested beside one of 40.
  check_page_stop_cases(*this, "POST", kKiwoomKrPath, cases,
                        [&](std::int64_t row_limit, int budget) { return fetch(row_limit, budget); });
}

// Ending a walk early relies on rows coming newest first. If an older row turns up and the day
// then continues, the order is broken, and reaching 09:00 no longer proves that nothing was
// skipped.
TEST_F(KiwoomKrFixture, ADayIsWholeOnlyWhenItsRowsComeInTimeOrder) {
  const std::string d0 = "20260316", prev = "20260313";
  const auto rows = page_rows;
  // None of these cases expects a cursor or a failure status: the walks end by themselves, and
  // only `complete` tells whether the day can be relied on.
  auto coverage = [&](int pages, int returned, bool complete) {
    return Json{{"requested_rows", 1000}, {"returned_rows", returned}, {"pages", pages}, {"complete", complete},
                {"trading_date", d0}};
  };
  const std::string maybe_missing = "2026-03-16 정규장 봉을 끝까지 이어 받지 못해 빠진 분이 있을 수 있어요. 받은 봉만 돌려줘요.";
  // Two bars, 15:30 and 15:29, then one row of the previous day as the last row of the page. A
  // lone older row at a page's end is weak evidence, because the day might still continue on the
  // next page.
  const Json thin_then_prev = rows({kiwoom_minutes_back(d0, 15, 30, 2), kiwoom_row(prev, 15, 30)});
  // Two rows in a row from before the open end the walk on the spot; a lone one at the page's end
  // needs the next page to agree. If that page returns to 15:28, the walk goes on to 09:00 and
  // keeps 2 + 2 + 1 = 5 bars, yet the day is not whole. A minute repeated with other prices keeps
  // the first value, 70000 and not 70100 for 15:28, and also makes the day incomplete, whereas an
  // identical repeat does not.
  const std::vector<PageStopCase> cases{
      {"a thin day's rows reaching the previous day mid-page end it",
       {kiwoom_kr_page(rows({thin_then_prev, kiwoom_row(prev, 15, 29)}), "key-2")},
       1000, 40, coverage(1, 2, true), {}, 2, {""}},
      {"a quiet start: the session's rows, then rows before the open",
       {kiwoom_kr_page(rows({kiwoom_row(d0, 15, 30), kiwoom_minutes_back(d0, 9, 5, 2), kiwoom_minutes_back(d0, 8, 59, 2)}),
                       "key-2")},
       1000, 40, coverage(1, 3, true), {"정규장 밖 행 2개를 제외했어요."}, 3, {""}},
      // the row past the open ends page 1 while the broker says more follows: its key is followed
      {"the previous day at page 1's end, confirmed by the page of the broker's key",
       {kiwoom_kr_page(thin_then_prev, "key-2"), kiwoom_kr_page(kiwoom_minutes_back(prev, 15, 29, 2), "key-3")},
       1000, 40, coverage(2, 2, true), {}, 2, {"", "key-2"}},
      {"the previous day at page 1's end while the day goes on",
       {kiwoom_kr_page(thin_then_prev, "key-2"), kiwoom_kr_page(kiwoom_minutes_back(d0, 15, 28, 2), "key-3"),
        kiwoom_kr_page(rows({kiwoom_row(d0, 9, 0), kiwoom_row(prev, 15, 30)}), "key-4")},
       1000, 40, coverage(3, 5, false), {maybe_missing}, 5, {"", "key-2", "key-3"}},
      {"the previous day at page 1's end with no more pages: nothing follows it",
       {kiwoom_page("stk_min_pole_chart_qry", thin_then_prev, "key-2", 0, "N")}, 1000, 40, coverage(1, 2, true), {}, 2,
       {""}},
      {"the previous day at page 1's end, more said to follow without a key: unconfirmed",
       {kiwoom_page("stk_min_pole_chart_qry", thin_then_prev, "", 0, "Y")}, 1000, 40, coverage(1, 2, false),
       {"다음 페이지가 있다면서 next-key를 주지 않아 조회를 멈췄어요.",
        "2026-03-16 정규장 09:00~15:28 구간을 받지 못했어요. 받은 봉만 돌려줘요."},
       2, {""}},
      {"a row of the day before second on page 1 ends nothing and breaks the walk",
       {kiwoom_kr_page(rows({kiwoom_row(d0, 15, 30), kiwoom_row(prev, 15, 30), kiwoom_minutes_back(d0, 15, 29, 2)}),
                       "key-2"),
        kiwoom_kr_page(rows({kiwoom_minutes_back(d0, 9, 1, 2), kiwoom_row(prev, 15, 30)}), "key-3")},
       1000, 40, coverage(2, 5, false), {maybe_missing}, 5},
      {"a pre-open row between the session's rows",
       {kiwoom_kr_page(rows({kiwoom_row(d0, 15, 30), kiwoom_row(d0, 8, 59), kiwoom_row(d0, 15, 29)}), "key-2"),
        kiwoom_kr_page(rows({kiwoom_row(d0, 9, 0), kiwoom_row(prev, 15, 30)}), "key-3")},
       1000, 40, coverage(2, 3, false), {maybe_missing, "정규장 밖 행 1개를 제외했어요."}, 3},
      {"one minute sent twice with different prices",
       {kiwoom_kr_page(kiwoom_minutes_back(d0, 15, 30, 3), "key-2"),
        kiwoom_kr_page(rows({kiwoom_row(d0, 15, 28, 0, 70100), kiwoom_minutes_back(d0, 9, 0, 1), kiwoom_row(prev, 15, 30)}),
                       "key-3")},
       1000, 40, coverage(2, 4, false),
       {"중복 timestamp 봉 1개를 제거했어요.",
        "2026-03-16 15:28 봉이 서로 다른 값으로 두 번 왔어요. 어느 쪽이 맞는지 알 수 없어 먼저 받은 값을 돌려주고, 온전한 결과로 보지 않아요."},
       4},
  };
  // The second lambda reads the key of a sent request for comparison with the last column. An
  // expected list of "" and "key-2" means two requests, the first without a key, so it shows
  // whether the confirming page was really fetched.
  check_page_stop_cases(
      *this, "POST", kKiwoomKrPath, cases, [&](std::int64_t row_limit, int budget) { return fetch(row_limit, budget); },
      [](const http::Request& r) { return header_of(r, "next-key"); });
}

TEST_F(KiwoomKrFixture, AnswersThatSucceedAndFailuresBeforeTheFirstBar) {
  const Json one_row = Json::array({kiwoom_row("20260316", 9, 0)});
  // Success is a code of 0 as number or text, a null code, or no code at all. Treating a missing
  // code as a failure would reject answers that do carry rows.
  for (const Json& ok : {Json{{"return_code", 0}, {"stk_min_pole_chart_qry", one_row}},
                         Json{{"return_code", "0"}, {"stk_min_pole_chart_qry", one_row}},
                         Json{{"return_code", nullptr}, {"stk_min_pole_chart_qry", one_row}},
                         Json{{"stk_min_pole_chart_qry", one_row}}}) {
    SCOPED_TRACE(ok.dump());
    // Each pass starts with no recorded requests and a new client, so the four answers are judged
    // independently.
    reset();
    serve_pages(*h.fake, "POST", kKiwoomKrPath, {http::make_response(200, ok.dump())});
    EXPECT_EQ(fetch().bars.size(), 1u);
  }
  // Here the one price present, "+1", is valid; the row fails because its other prices and its
  // volume are missing.
  const Json unreadable = Json::array({Json{{"cntr_tm", "20260316100000"}, {"cur_prc", "+1"}}});
  // Columns are answers, expected status and expected HTTP code, with no code where the failure
  // came inside a 200 answer. With no bar in hand there is nothing partial to return, so the error
  // is thrown. In the last case 15:35 to 15:33 lie outside the session, so the 500 on page 2 still
  // counts as coming before the first bar. The KRX side gives code 7 no special reading, unlike
  // the US side.
  check_page_raise_cases<KiwoomApiError>(*this, "POST", kKiwoomKrPath, {
           {{http::make_response(429, "{}")}, "rate_limited", 429},
           {{kiwoom_failure(1, "x")}, "provider_unavailable", std::nullopt},
           {{kiwoom_failure("7", "[1903:조회할 자료가 없습니다]")}, "provider_unavailable", std::nullopt},
           {{kiwoom_kr_page(unreadable)}, "source_parse_error", std::nullopt},
           // rows that are no objects cannot be read at all
           {{kiwoom_kr_page(Json::array({"20260316100000"}))}, "source_parse_error", std::nullopt},
           {{kiwoom_kr_page(Json("rows"))}, "source_parse_error", std::nullopt},
           // rows set aside by the session filter are not accepted bars
           {{kiwoom_kr_page(kiwoom_minutes_back("20260316", 15, 35, 3), "key-2"), http::make_response(500, "")},
            "provider_unavailable", 500},
       }, [&] { fetch(); });
}

TEST_F(KiwoomKrFixture, RefusalsComeBeforeAnyRequestAndCapabilitiesFollowTheProfile) {
  KiwoomDomesticProvider provider(client, "real");
  const Day day = ymd(2026, 3, 16);
  // The first request has both a wrong interval and a wrong market, and the interval message is
  // expected: the order of the checks is part of the behaviour.
  expect_refusals(provider, {
           {{"005930", "US", std::nullopt, "5m", "regular", day, 10},
            "amber_kr_bars은 1m 원천만 반환합니다. 요청 interval: 5m"},
           {{"005930", "US", std::nullopt, "1m", "regular", day, 10}, "amber_kr_bars은 KR 전용입니다: US"},
           {{"005930", "KR", std::nullopt, "1m", "extended", day, 10},
            "검증되지 않은 session: extended (현재 regular 만 지원)"},
           {{"005930", "KR", std::nullopt, "1m", "regular", std::nullopt, 10}, "trading_date가 필요합니다"},
       });
  // The fake recorded nothing, so a refused request uses up none of the broker's call allowance.
  EXPECT_TRUE(h.fake->requests().empty());
  EXPECT_EQ(provider.capabilities("real"),
            (ProviderCapabilities{"kiwoom", 1, {"KR"}, {"KRX"}, {"1m"}, {"1m"}, {"regular"}, {"unadjusted"},
                                  std::nullopt, nullptr}));
  // For "demo" the list of verified intervals is empty while the supported one still holds 1m: the
  // source offers minute bars, but they are not vouched for under that profile.
  EXPECT_EQ(provider.capabilities("demo"),
            (ProviderCapabilities{"kiwoom", 1, {"KR"}, {"KRX"}, {"1m"}, {}, {"regular"}, {"unadjusted"},
                                  std::nullopt, nullptr}));
  // The provider was built without a budget, so this fixes the default.
  EXPECT_EQ(provider.max_pages(), 40);
  EXPECT_EQ(provider.profile(), "real");
}

// ---- US ----------------------------------------------------------------------------------------

struct KiwoomUsFixture : KiwoomFixture {
  static BarRequest us_request(std::int64_t row_limit = 1000, Day day = ymd(2026, 1, 15)) {
    // The ticker is lower case on purpose: every fetch in this fixture passes through the
    // normalising step, and the paging test checks that "AAPL" is what gets sent.
    return BarRequest{"aapl", "US", "NAS", "1m", "regular", day, row_limit};
  }
  BarDataset fetch(std::int64_t row_limit = 1000, int budget = KIWOOM_US_DEFAULT_MAX_PAGES) {
    return KiwoomOverseasProvider(client, "real", budget).fetch_bars(us_request(row_limit));
  }
  // A broker streaming `rows` a hundred a page; next-key "page-N" names page N.
  void stream(Json rows) {
    // The rows are captured by value because the handler runs later, during `fetch`, when the
    // parameter of `stream` no longer exists.
    h.fake->route("POST", kKiwoomUsPath, [rows](const http::Request& r) {
      const std::string key = header_of(r, "next-key");
      // Cutting five characters removes "page-", so "page-8" gives 8, the ninth page counting from
      // zero. A request without a key gets page 0.
      const std::size_t page = key.empty() ? 0 : std::stoul(key.substr(5));
      Json slice = Json::array();
      for (std::size_t i = page * 100; i < rows.size() && i < (page + 1) * 100; ++i) slice.push_back(rows[i]);
      // The comparison is strict so that a stream of exactly 200 rows ends on its second page
      // instead of promising an empty third one.
      const bool more = (page + 1) * 100 < rows.size();
      // An empty key makes the page builder answer "N", which gives the last slice a consistent
      // flag and key.
      return kiwoom_us_page(slice, more ? "page-" + std::to_string(page + 1) : "");
    });
  }
};

TEST_F(KiwoomUsFixture, ADayOfTheStreamIsPickedByBusinessDateAndTheRegularSession) {
  const std::string d0 = "20260115", next = "20260116", prev = "20260114";
  Json rows = Json::array();
  // of the trading day by its business date, though its clock is past midnight
  rows.push_back(kiwoom_us_row(d0, next, 0, 30));
  // 23:59 down to 04:00 is 1200 rows. The 240 from 20:00 on carry the next business date and must
  // be dropped by that date, even though their clock date matches the day requested.
  for (int at = 23 * 60 + 59; at >= 4 * 60; --at)  // 20:00 on belongs to the next business day
    rows.push_back(kiwoom_us_row(at >= 20 * 60 ? next : d0, d0, at / 60, at % 60));
  for (int i = 0; i < 5; ++i) rows.push_back(kiwoom_us_row(prev, prev, 19, 59 - i));
  // 1 row past midnight, 1200 of the day's clock and 5 of the previous day. This guards the page
  // arithmetic below: 09:30 is row 870 counting from zero, so it falls on the ninth page of a
  // hundred.
  ASSERT_EQ(rows.size(), 1206u);
  stream(rows);
  BarDataset d = fetch();

  // 09:30 to 16:00 with both ends included is 391 minutes, the same count as a KRX day.
  ASSERT_EQ(d.bars.size(), 391u);
  EXPECT_EQ(d.bars.front().start_at, ny(ymd(2026, 1, 15), 9, 30));
  EXPECT_EQ(d.bars.back().start_at, ny(ymd(2026, 1, 15), 16, 0));
  // 00:30 of the next day, 16:01–19:59 and 09:29–09:01 on page 9, which passed the open and
  // ends the walk; rows of other business days get no warning
  EXPECT_EQ(d.warnings, std::vector<std::string>{"정규장 밖 행 269개를 제외했어요."});
  EXPECT_EQ(d.coverage.dump(), Json({{"requested_rows", 1000},
                                     {"returned_rows", 391},
                                     {"pages", 9},
                                     {"complete", true},
                                     {"trading_date", d0}})
                                   .dump());
  const auto sent = requests_to(*h.fake, kKiwoomUsPath);
  // The stream has 13 pages, and the walk leaves the last four unread once the open has passed.
  ASSERT_EQ(sent.size(), 9u);
  // The request carries converted values: venue NAS becomes "ND" and "aapl" becomes "AAPL".
  EXPECT_EQ(*sent[0].body,
            R"({"stex_tp": "ND", "stk_cd": "AAPL", "strt_dt": "20260115", "tic_scope": "1", "upd_stkpc_tp": "0", )"
            R"("exrt_appl_tp": "0"})");
  // The body stays the same from the first page to the ninth; only the headers move the walk on.
  EXPECT_EQ(*sent[8].body, *sent[0].body);
  EXPECT_EQ(header_of(sent[0], "api-id"), "usa06011");
  EXPECT_EQ(sent[0].url, "https://api.kiwoom.com/api/us/chart");
  const auto keys = continuations(kKiwoomUsPath);
  EXPECT_EQ(keys[0], (std::pair<std::string, std::string>{"", ""}));
  EXPECT_EQ(keys[1], (std::pair<std::string, std::string>{"Y", "page-1"}));
  // The ninth request carries the key from the eighth reply, so keys run one behind the request
  // count.
  EXPECT_EQ(keys[8], (std::pair<std::string, std::string>{"Y", "page-8"}));
  EXPECT_EQ(d.symbol, "AAPL");  // the validated ticker
  EXPECT_EQ(d.venue, "NAS");    // the requested venue, not Kiwoom's code
  EXPECT_EQ(d.market, "US");
  EXPECT_EQ(d.provider, "kiwoom");
  EXPECT_EQ(d.timezone, "America/New_York");
  EXPECT_EQ(d.session, "regular");
  EXPECT_EQ(d.source_interval, "1m");
  EXPECT_EQ(d.source_endpoint, "kiwoom_us_minute");
}

TEST_F(KiwoomUsFixture, TheWallClockIsNewYorksInWinterAndSummer) {
  struct Case {
    Day day;
    std::string text;
    int offset_hours;
  };
  // New York is five hours behind UTC in January and four in July, so 09:30 is 14:30 UTC in one
  // case and 13:30 in the other. A fixed offset would pass one and fail the other.
  for (const Case& c : std::vector<Case>{{ymd(2026, 1, 15), "20260115", -5}, {ymd(2026, 7, 15), "20260715", -4}}) {
    SCOPED_TRACE(c.text);
    reset();
    // The 15 seconds are there to be dropped: the bar must start at 09:30 exactly.
    Json row = kiwoom_us_row(c.text, c.text, 9, 30, 15);
    row["open_pric"] = "-187.25";
    serve_pages(*h.fake, "POST", kKiwoomUsPath, {kiwoom_us_page(Json::array({row}))});
    // The provider is called directly because `fetch` always asks for the January day.
    BarDataset d = KiwoomOverseasProvider(client, "real").fetch_bars(us_request(1000, c.day));
    ASSERT_EQ(d.bars.size(), 1u);
    EXPECT_EQ(d.bars[0].start_at, ny(c.day, 9, 30));
    EXPECT_EQ(d.bars[0].start_at.zone, calendar::ET());
    // The offset is checked as well as the zone, since it shows that daylight saving was applied
    // for that date.
    EXPECT_EQ(d.bars[0].start_at.utc_offset(), std::chrono::hours{c.offset_hours});
    EXPECT_EQ(d.bars[0].end_at, ny(c.day, 9, 31));
    EXPECT_EQ(d.bars[0].open, Decimal::parse("187.25"));
    // 1000 plus the minute 30.
    EXPECT_EQ(d.bars[0].volume, 1030);
  }
}

TEST_F(KiwoomUsFixture, StopsAndPartialResultsAsATable) {
  const std::string d0 = "20260115", next = "20260116", prev = "20260114";
  // The clock reads 21:00 to 20:58 on the requested date, but the business date is the next day.
  // Newest-first paging meets such rows before the day itself, so they must neither stop the walk
  // nor become bars.
  Json later_only = kiwoom_us_back(next, d0, 21, 0, 3);
  Json bare_sign = kiwoom_us_back(d0, d0, 15, 58, 1);
  bare_sign[0]["cur_prc"] = "+";
  // The time is nonsense and the business date is not the requested one. The date is tested first,
  // so the row is passed over without being counted unreadable.
  Json other_day_unreadable = Json::array({Json{{"bus_dt", prev}, {"cntr_tm", "x"}}});
  // 09:31 and 09:30, then the previous day: the open itself is on the page, so no further page is
  // needed to confirm the end.
  Json reaches_prev = kiwoom_us_back(d0, d0, 9, 31, 2);
  reaches_prev.push_back(kiwoom_us_row(prev, prev, 19, 59));
  // One row has blank fields and the other a null time and no business date. Neither matches the
  // requested day, so after bars they are skipped like rows of another day and the walk continues.
  Json placeholders = Json::array({Json{{"cntr_tm", ""}, {"bus_dt", ""}}, Json{{"cntr_tm", nullptr}}});
  // This warning is expected when pages were read but no row belonged to the requested day, also
  // when the budget ran out first. A budget of 0 reads nothing, so it does not give it.
  const std::string out_of_range = "기준일 2026-01-15 데이터가 키움 제공 범위 밖이에요.";
  // The columns are those of the KRX table. With a limit of 50 and pages of 40, two pages give 80
  // bars, the newest 50 (16:00 to 15:11) are kept and the third page is not requested. Code 7 with
  // its marker after two bars returns those bars with a failure status; the same answer before any
  // bar is thrown as not found.
  const std::vector<PageStopCase> cases{
      {"later business days do not stop paging",
       {kiwoom_us_page(later_only, "k2"), kiwoom_us_page(kiwoom_us_back(d0, d0, 16, 0, 2))},
       1000, 40,
       Json{{"requested_rows", 1000}, {"returned_rows", 2}, {"pages", 2}, {"complete", true}, {"trading_date", d0}},
       {}, 2},
      {"the page reaching the previous day ends cleanly with its own bars",
       {kiwoom_us_page(kiwoom_us_back(d0, d0, 9, 33, 2), "k2"), kiwoom_us_page(reaches_prev, "k3"),
        kiwoom_us_page(kiwoom_us_back(prev, prev, 19, 58, 2))},
       1000, 40,
       Json{{"requested_rows", 1000}, {"returned_rows", 4}, {"pages", 2}, {"complete", true}, {"trading_date", d0}},
       {}, 4},
      {"only other business days: empty and complete, said in a warning",
       {kiwoom_us_page(later_only, "k2"), kiwoom_us_page(kiwoom_us_back(prev, prev, 19, 59, 2), "k3")},
       1000, 40,
       Json{{"requested_rows", 1000}, {"returned_rows", 0}, {"pages", 2}, {"complete", false}, {"trading_date", d0}},
       {"2026-01-15 정규장 봉이 하나도 없어요. 그날 거래가 없었거나 공급자가 더 이상 보관하지 않는 날이에요.", out_of_range}, 0},
      {"a row of another day is never counted unreadable",
       {kiwoom_us_page(kiwoom_us_back(d0, d0, 16, 0, 2), "k2"), kiwoom_us_page(other_day_unreadable, "k3")},
       1000, 40,
       Json{{"requested_rows", 1000}, {"returned_rows", 2}, {"pages", 2}, {"complete", true}, {"trading_date", d0}},
       {}, 2},
      {"a bare-sign price is counted unreadable",
       {kiwoom_us_page(kiwoom_us_back(d0, d0, 16, 0, 2), "k2"), kiwoom_us_page(bare_sign)},
       1000, 40,
       Json{{"requested_rows", 1000}, {"returned_rows", 2}, {"pages", 2}, {"complete", false}, {"trading_date", d0},
            {"resume_cursor", "k2"}, {"failure_status", "source_parse_error"}},
       {"페이지 2의 행을 해석하지 못했어요. 이미 받은 구간만 돌려줘요.", "해석할 수 없는 행 1개를 제외했어요."}, 2},
      {"placeholders after bars are rows of another day",
       {kiwoom_us_page(kiwoom_us_back(d0, d0, 16, 0, 2), "k2"), kiwoom_us_page(placeholders, "k3"),
        kiwoom_us_page(kiwoom_us_back(d0, d0, 15, 58, 1))},
       1000, 40,
       Json{{"requested_rows", 1000}, {"returned_rows", 3}, {"pages", 3}, {"complete", true}, {"trading_date", d0}},
       {}, 3},
      {"429 on page 3",
       {kiwoom_us_page(kiwoom_us_back(d0, d0, 16, 0, 2), "k2"), kiwoom_us_page(kiwoom_us_back(d0, d0, 15, 58, 2), "k3"),
        http::make_response(429, "{}")},
       1000, 40,
       Json{{"requested_rows", 1000}, {"returned_rows", 4}, {"pages", 3}, {"complete", false}, {"trading_date", d0},
            {"resume_cursor", "k3"}, {"failure_status", "rate_limited"}},
       {"페이지 3 조회 실패(rate_limited). 이미 받은 구간만 돌려줘요."}, 4},
      {"code 7 with the not-found marker after bars is a plain failure answer",
       {kiwoom_us_page(kiwoom_us_back(d0, d0, 16, 0, 2), "k2"), kiwoom_failure(7, "[1903:조회할 자료가 없습니다]")},
       1000, 40,
       Json{{"requested_rows", 1000}, {"returned_rows", 2}, {"pages", 2}, {"complete", false}, {"trading_date", d0},
            {"resume_cursor", "k2"}, {"failure_status", "provider_unavailable"}},
       {"페이지 2에서 공급자 오류 응답. 이미 받은 구간만 돌려줘요."}, 2},
      {"a budget of 2",
       {kiwoom_us_page(kiwoom_us_back(d0, d0, 16, 0, 2), "k2"), kiwoom_us_page(kiwoom_us_back(d0, d0, 15, 58, 2), "k3"),
        kiwoom_us_page(kiwoom_us_back(d0, d0, 15, 56, 2))},
       1000, 2,
       Json{{"requested_rows", 1000}, {"returned_rows", 4}, {"pages", 2}, {"complete", false}, {"trading_date", d0},
            {"resume_cursor", "k3"}},
       {"페이지 예산(2)을 소진해 중단했어요."}, 4},
      {"a budget spent on later days still says the day is out of range",
       {kiwoom_us_page(later_only, "k2"), kiwoom_us_page(kiwoom_us_back(next, d0, 20, 57, 3), "k3"),
        kiwoom_us_page(kiwoom_us_back(next, d0, 20, 54, 3))},
       1000, 2,
       Json{{"requested_rows", 1000}, {"returned_rows", 0}, {"pages", 2}, {"complete", false}, {"trading_date", d0},
            {"resume_cursor", "k3"}},
       {"페이지 예산(2)을 소진해 중단했어요.", out_of_range}, 0},
      {"a budget of 0 sends nothing",
       {},
       1000, 0,
       Json{{"requested_rows", 1000}, {"returned_rows", 0}, {"pages", 0}, {"complete", false}, {"trading_date", d0}},
       {"페이지 예산(0)을 소진해 중단했어요."}, 0},
      {"row limit 50 keeps the latest 50",
       {kiwoom_us_page(kiwoom_us_back(d0, d0, 16, 0, 40), "k2"), kiwoom_us_page(kiwoom_us_back(d0, d0, 15, 20, 40), "k3"),
        kiwoom_us_page(kiwoom_us_back(d0, d0, 14, 40, 40))},
       50, 40,
       Json{{"requested_rows", 50}, {"returned_rows", 50}, {"pages", 2}, {"complete", true}, {"trading_date", d0}},
       {}, 50},
      {"the boundary row on two pages is kept once",
       {kiwoom_us_page(kiwoom_us_back(d0, d0, 16, 0, 3), "k2"), kiwoom_us_page(kiwoom_us_back(d0, d0, 15, 58, 2))},
       1000, 40,
       Json{{"requested_rows", 1000}, {"returned_rows", 4}, {"pages", 2}, {"complete", true}, {"trading_date", d0}},
       {"중복 timestamp 봉 1개를 제거했어요."}, 4},
  };
  check_page_stop_cases(*this, "POST", kKiwoomUsPath, cases,
                        [&](std::int64_t row_limit, int budget) { return fetch(row_limit, budget); });
}

// The same ordering rule as on the KRX side, with one more kind of older row: pre-market rows
// carry the requested business date, so here the clock and not the date shows that the open was
// passed.
TEST_F(KiwoomUsFixture, ADayIsWholeOnlyWhenItsRowsComeInTimeOrder) {
  const std::string d0 = "20260115", prev = "20260114";
  const auto rows = page_rows;
  auto coverage = [&](int pages, int returned, bool complete) {
    return Json{{"requested_rows", 1000}, {"returned_rows", returned}, {"pages", pages}, {"complete", complete},
                {"trading_date", d0}};
  };
  // 08:00 followed by the previous day makes two rows past the open, which ends the thin session
  // on page 1 with 3 bars. A lone 09:29 at the page's end needs page 2. If that begins at 09:28,
  // the day is whole with 09:29, 09:28 and 09:27 counted outside the session; if it begins at
  // 15:58, the order is broken and the 4 bars are marked incomplete.
  const std::vector<PageStopCase> cases{
      {"a row of an earlier business day inside page 1",
       {kiwoom_us_page(rows({kiwoom_us_row(d0, d0, 16, 0), kiwoom_us_row(prev, prev, 19, 59),
                             kiwoom_us_back(d0, d0, 15, 59, 2)}),
                       "k2"),
        kiwoom_us_page(rows({kiwoom_us_back(d0, d0, 9, 31, 2), kiwoom_us_row(prev, prev, 19, 59)}), "k3")},
       1000, 40, coverage(2, 5, false),
       {"2026-01-15 정규장 봉을 끝까지 이어 받지 못해 빠진 분이 있을 수 있어요. 받은 봉만 돌려줘요."}, 5},
      // no trade from the open to 10:14: a quiet start, whole
      {"a thin session stepping to the pre-market",
       {kiwoom_us_page(rows({kiwoom_us_back(d0, d0, 16, 0, 2), kiwoom_us_row(d0, d0, 10, 15), kiwoom_us_row(d0, d0, 8, 0),
                             kiwoom_us_row(prev, prev, 19, 59)}),
                       "k2")},
       1000, 40, coverage(1, 3, true), {"정규장 밖 행 1개를 제외했어요."}, 3, {""}},
      {"a pre-market row at page 1's end while the day goes on",
       {kiwoom_us_page(rows({kiwoom_us_back(d0, d0, 16, 0, 2), kiwoom_us_row(d0, d0, 9, 29)}), "k2"),
        kiwoom_us_page(rows({kiwoom_us_row(d0, d0, 15, 58), kiwoom_us_row(d0, d0, 9, 30), kiwoom_us_row(prev, prev, 19, 59)}),
                       "k3")},
       1000, 40, coverage(2, 4, false),
       {"2026-01-15 정규장 봉을 끝까지 이어 받지 못해 빠진 분이 있을 수 있어요. 받은 봉만 돌려줘요.",
        "정규장 밖 행 1개를 제외했어요."},
       4, {"", "k2"}},
      {"a pre-market row at page 1's end, confirmed by the pre-market",
       {kiwoom_us_page(rows({kiwoom_us_back(d0, d0, 16, 0, 2), kiwoom_us_row(d0, d0, 9, 29)}), "k2"),
        kiwoom_us_page(rows({kiwoom_us_back(d0, d0, 9, 28, 2), kiwoom_us_row(prev, prev, 19, 59)}), "k3")},
       1000, 40, coverage(2, 2, true), {"정규장 밖 행 3개를 제외했어요."}, 2, {"", "k2"}},
  };
  // The keys sent are compared here too: "" alone shows that page 1 was enough, while "" and "k2"
  // show that the confirming page was fetched.
  check_page_stop_cases(
      *this, "POST", kKiwoomUsPath, cases, [&](std::int64_t row_limit, int budget) { return fetch(row_limit, budget); },
      [](const http::Request& r) { return header_of(r, "next-key"); });
}

TEST_F(KiwoomUsFixture, FailuresBeforeTheFirstBarReachTheCaller) {
  const std::string d0 = "20260115";
  // Blank, missing and null dates and times in one page. As a first answer this is thrown as not
  // found, although a next key is offered; the KRX provider returns an empty dataset with a
  // warning for such a page.
  const Json placeholders =
      Json::array({Json{{"cntr_tm", ""}, {"bus_dt", ""}}, Json{{"cntr_tm", "  "}}, Json{{"cntr_tm", nullptr}, {"bus_dt", " "}}});
  // Business date and time are both right, so the row belongs to the session and fails only on its
  // missing fields. That gives a parse error and not "not found".
  const Json unreadable = Json::array({Json{{"bus_dt", d0}, {"cntr_tm", d0 + "093000"}, {"cur_prc", "+1"}}});
  // Not found needs both signs together: code 7, as number or text, and the "[1903:" marker
  // somewhere in the message. Code 7 without the marker or without any message, and code 5 with
  // the marker, are plain provider failures. Rows of a later business day are not bars, so a
  // failure on page 2 behind them is still thrown.
  check_page_raise_cases<KiwoomApiError>(*this, "POST", kKiwoomUsPath, {
           {{http::make_response(429, "{}")}, "rate_limited", 429},
           {{kiwoom_failure(7, "[1903:조회할 자료가 없습니다]")}, "entity_not_found", std::nullopt},
           {{kiwoom_failure("7", "모의투자 [1903:...]")}, "entity_not_found", std::nullopt},
           {{kiwoom_failure(7, "조회 실패")}, "provider_unavailable", std::nullopt},
           {{http::make_response(200, R"({"return_code": 7})")}, "provider_unavailable", std::nullopt},
           {{kiwoom_failure(5, "[1903:x]")}, "provider_unavailable", std::nullopt},
           {{kiwoom_us_page(placeholders, "k2")}, "entity_not_found", std::nullopt},
           {{kiwoom_us_page(unreadable, "k2")}, "source_parse_error", std::nullopt},
           // later-day and out-of-session rows first: the failure still comes before any bar
           {{kiwoom_us_page(kiwoom_us_back("20260116", d0, 21, 0, 2), "k2"), kiwoom_failure(7, "[1903:x]")},
            "entity_not_found", std::nullopt},
       }, [&] { fetch(); });
}

TEST_F(KiwoomUsFixture, VenueAndTickerRefusalsComeBeforeAnyRequest) {
  KiwoomOverseasProvider provider(client, "real");
  const Day day = ymd(2026, 1, 15);
  // As on the KRX side, the first request is wrong in both interval and market, and the interval
  // is reported.
  expect_refusals(provider, {
           {{"AAPL", "KR", "NAS", "5m", "regular", day, 10}, "amber_us_bars는 1m 원천만 반환합니다. 요청 interval: 5m"},
           {{"AAPL", "KR", "NAS", "1m", "regular", day, 10}, "amber_us_bars는 US 전용입니다: KR"},
           {{"AAPL", "US", "NAS", "1m", "pre", day, 10}, "검증되지 않은 session: pre (현재 regular 만 지원)"},
           {{"AAPL", "US", "NAS", "1m", "regular", std::nullopt, 10}, "trading_date가 필요합니다"},
       });
  // the venue is checked before the ticker
  auto e = caught<KiwoomSymbolMappingError>(
      [&] { provider.fetch_bars(BarRequest{"BRK.B", "US", "NYSE", "1m", "regular", day, 10}); });
  // "BRK.B" is refused as well, so a message about NYSE shows which check ran first. It lists the
  // accepted codes for the caller.
  EXPECT_EQ(e.message(), "kiwoom 미국 시세가 지원하지 않는 거래소 코드입니다: 'NYSE' (지원: ('NYS', 'NAS', 'AMS'))");
  EXPECT_EQ(e.provider_status(), "entity_not_found");
  e = caught<KiwoomSymbolMappingError>(
      [&] { provider.fetch_bars(BarRequest{"BRK.B", "US", "NYS", "1m", "regular", day, 10}); });
  // With a supported venue the same symbol now fails on its format, and both refusals share one
  // status, so callers can handle them alike.
  EXPECT_EQ(e.provider_status(), "entity_not_found");
  EXPECT_TRUE(h.fake->requests().empty());

  EXPECT_EQ(provider.capabilities("real"),
            (ProviderCapabilities{"kiwoom", 1, {"US"}, {"NYS", "NAS", "AMS"}, {"1m"}, {"1m"}, {"regular"},
                                  {"unadjusted"}, std::nullopt, nullptr}));
  // Only the verified list is empty under "demo"; the market is still reported.
  EXPECT_TRUE(provider.capabilities("demo").verified_intervals.empty());
  EXPECT_EQ(provider.capabilities("demo").markets, std::vector<std::string>{"US"});
  EXPECT_EQ(provider.max_pages(), 40);
}

TEST(KiwoomVenues, VenueCodesAndTickerFormsWithTheirMessages) {
  // The three accepted venues and the codes sent for them. The mapping works one way: datasets
  // keep the venue as requested.
  EXPECT_EQ(to_stex_tp(std::string("NYS")), "NY");
  EXPECT_EQ(to_stex_tp(std::string("NAS")), "ND");
  EXPECT_EQ(to_stex_tp(std::string("AMS")), "NA");
  const std::string supported = " (지원: ('NYS', 'NAS', 'AMS'))";
  struct VenueCase {
    std::optional<std::string> venue;
    std::string shown;
  };
  // Venue codes must match exactly: "nas" in lower case and "AMS " with a trailing blank are
  // refused, not repaired. The message quotes the value as given, so a stray blank can be seen,
  // and shows an absent venue as None without quotes to tell it from an empty one.
  for (const VenueCase& c : std::vector<VenueCase>{
           {"NYSE", "'NYSE'"}, {"nas", "'nas'"}, {"AMS ", "'AMS '"}, {"", "''"}, {std::nullopt, "None"}}) {
    auto e = caught<KiwoomSymbolMappingError>([&] { to_stex_tp(c.venue); });
    EXPECT_EQ(e.message(), "kiwoom 미국 시세가 지원하지 않는 거래소 코드입니다: " + c.shown + supported);
  }

  struct TickerCase {
    std::optional<std::string> symbol;
    std::string ticker;   // accepted form, or empty
    std::string message;  // refusal otherwise
  };
  const std::string format_tail = ". 키움 미국 시세는 영숫자 ticker만 지원합니다 (class 주식 표기는 실측 검증 전).";
  // Unlike venues, tickers are trimmed and put in upper case, and digits are allowed, with "0700"
  // keeping its leading zero. Separators and blanks inside the symbol are refused, as are
  // full-width letters and Hangul, so "letter or digit" means ASCII. The refusal quotes the raw
  // input: " brk.b " appears with its blanks and in lower case.
  for (const TickerCase& c : std::vector<TickerCase>{
           {"  aapl  ", "AAPL", ""},
           {"brk", "BRK", ""},
           {"0700", "0700", ""},
           {"", "", "빈 심볼은 조회할 수 없습니다"},
           {"   ", "", "빈 심볼은 조회할 수 없습니다"},
           {std::nullopt, "", "빈 심볼은 조회할 수 없습니다"},
           {"BRK.B", "", "검증되지 않은 심볼 형식입니다: 'BRK.B'" + format_tail},
           {"BRK/B", "", "검증되지 않은 심볼 형식입니다: 'BRK/B'" + format_tail},
           {"BRK-B", "", "검증되지 않은 심볼 형식입니다: 'BRK-B'" + format_tail},
           {"BRK B", "", "검증되지 않은 심볼 형식입니다: 'BRK B'" + format_tail},
           {" brk.b ", "", "검증되지 않은 심볼 형식입니다: ' brk.b '" + format_tail},
           {"ＡＡＰＬ", "", "검증되지 않은 심볼 형식입니다: 'ＡＡＰＬ'" + format_tail},
           {"삼성", "", "검증되지 않은 심볼 형식입니다: '삼성'" + format_tail},
       }) {
    SCOPED_TRACE(c.symbol.value_or("<none>"));
    // An empty `ticker` marks a row that must be refused, which works because no accepted form is
    // empty.
    if (!c.ticker.empty()) {
      EXPECT_EQ(validate_ticker(c.symbol), c.ticker);
    } else {
      EXPECT_EQ(caught<KiwoomSymbolMappingError>([&] { validate_ticker(c.symbol); }).message(), c.message);
    }
  }
}

}  // namespace
}  // namespace priceloom::brokers::kiwoom
