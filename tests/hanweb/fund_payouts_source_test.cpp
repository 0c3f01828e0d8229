// ETF distributions: summary and first history page, rows reduced and ordered, the full-page
// mark, and failures of either request.
#include <gtest/gtest.h>

#include "hanweb/fund_payouts_source.h"
#include "hanweb_fixture.h"

namespace priceloom::hanweb {
namespace {

using testing::json_response;
using testing::param;

// Both values are Json so that a test can pass text, a number or null. The ex-date sits one level
// down, inside "id", which is why a row with a null or absent id has no date to read.
Json payout(Json day, Json amount) { return Json{{"id", {{"itemCode", "069500"}, {"exDividendAt", day}}}, {"dividendAmount", amount}}; }

class FundPayoutsTest : public testing::HanwebTest {
 protected:
  // Serving the same code again replaces its two earlier answers, which the case loops below rely
  // on.
  void serve(const std::string& code, http::Response summary, http::Response history) {
    fake->route("GET", "/api/domestic/detail/" + code + "/ETFDividend", summary);
    fake->route("GET", "/api/domestic/detail/" + code + "/ETFDividendHist", history);
  }
};

TEST_F(FundPayoutsTest, RowsReducedAndOrdered) {
  // Six of these ten entries must go: the null, the two without a usable id, 30 February, and the
  // amounts "-" and "N/A". An amount of "0" is a real figure and stays.
  Json history = Json::array({
      payout("20250130", "1,200"),
      Json(nullptr),
      Json{{"id", nullptr}, {"dividendAmount", 5}},
      payout("2025-02-30", 5),
      payout("20250430", "-"),
      payout("20250730", "N/A"),
      payout("20251030 00:00:00", "0"),
      payout("2025-10-30", 7.5),
      Json{{"dividendAmount", 5}},
      payout("2026-01-29T00:00:00", 300),
  });
  serve("069500", json_response(Json{{"dividendYield", "1.2"}}), json_response(history));
  Json got = get_fund_payouts("069500");
  // Rows come newest first, and the two of 2025-10-30 keep the order they were sent in, 0.0 before
  // 7.5. The summary passes through untouched, its yield still text.
  EXPECT_EQ(got, (Json{{"summary", {{"dividendYield", "1.2"}}},
                       {"rows",
                        {{{"ex_date", "2026-01-29"}, {"amount", 300.0}},
                         {{"ex_date", "2025-10-30"}, {"amount", 0.0}},
                         {{"ex_date", "2025-10-30"}, {"amount", 7.5}},
                         {{"ex_date", "2025-01-30"}, {"amount", 1200.0}}}},
                       {"truncated", false}}));
  for (const auto& r : fake->requests())
    if (http::url_path(r.url).ends_with("Hist")) {
      EXPECT_EQ(param(r.url, "startIdx"), "0");
      EXPECT_EQ(param(r.url, "pageSize"), "100");
    }
}

TEST_F(FundPayoutsTest, FullPageIsTruncatedHoweverManyRowsRead) {
  struct Case {
    int sent, unreadable;
    bool truncated;
  };
  // The mark follows the number of rows sent, not the number kept: 100 sent with 3 unreadable
  // leaves 97 rows and is still truncated, while 99 sent is not.
  for (const Case c : {Case{100, 0, true}, Case{99, 0, false}, Case{100, 3, true}}) {
    // The cases share one code, so an answer kept from the case before would hide the new one.
    cache::clear();
    Json history = Json::array();
    // Years 1900 to 1999 give up to 100 distinct valid dates; "nope" is no date, so that row is
    // dropped.
    for (int i = 0; i < c.sent; ++i)
      history.push_back(i < c.unreadable ? payout("nope", 1) : payout(std::to_string(1900 + i) + "0101", 10));
    serve("069500", json_response(nullptr), json_response(history));
    Json got = get_fund_payouts("069500");
    EXPECT_EQ(got["truncated"], c.truncated) << c.sent << "/" << c.unreadable;
    EXPECT_EQ(got["rows"].size(), static_cast<std::size_t>(c.sent - c.unreadable));
    EXPECT_TRUE(got["summary"].is_null());
  }
}

TEST_F(FundPayoutsTest, MalformedAnswersAndFailures) {
  // A null summary and an empty history are a valid answer, not a failure.
  serve("069500", json_response(nullptr), json_response(Json::array()));
  EXPECT_EQ(get_fund_payouts("069500"), (Json{{"summary", nullptr}, {"rows", Json::array()}, {"truncated", false}}));

  struct Case {
    http::Response summary, history;
    const char* message;
    const char* detail;
    std::string_view type = "HanwebParseError";
  };
  // In the first case both answers are malformed and the summary's error is expected. A null
  // history counts as a missing list, unlike the empty array above.
  const Case cases[] = {
      {json_response(Json::array()), json_response(Json{{"a", 1}}), "ETF 분배금(069500): 요약 형식이 예상과 달라요.",
       "summary type=list"},
      {json_response(Json::object()), json_response(Json{{"a", 1}}), "ETF 분배금(069500): 응답에서 목록을 찾지 못했어요.",
       "list key missing: root"},
      {json_response(Json::object()), json_response(nullptr), "ETF 분배금(069500): 응답에서 목록을 찾지 못했어요.",
       "list key missing: root"},
      {json_response(Json::object()), testing::text_response("<html/>", 200, "text/html"),
       "ETF 분배금(069500): 네이버 응답 형식이 예상과 달라요.", nullptr},
      // a server error is a failed source, whichever request met it
      {json_response(Json::object()), testing::text_response("<html/>", 500, "text/html"),
       "ETF 분배금(069500): 네이버가 오류로 응답했어요(HTTP 500). 잠시 후 다시 시도해 주세요.", nullptr, "HTTPStatusError"},
      {testing::text_response("busy", 500), json_response(Json::array({payout("20250130", 1)})),
       "ETF 분배금(069500): 네이버가 오류로 응답했어요(HTTP 500). 잠시 후 다시 시도해 주세요.", nullptr, "HTTPStatusError"},
  };
  for (const Case& c : cases) {
    cache::clear();
    serve("069500", c.summary, c.history);
    try {
      get_fund_payouts("069500");
      // FAIL returns from the test body, so a case that does not throw also ends the cases after
      // it.
      FAIL() << c.message;
    } catch (const Error& e) {
      EXPECT_EQ(e.type_name(), c.type);
      EXPECT_EQ(e.message(), c.message);
      // A null detail in the table means the detail is not compared.
      if (c.detail) {
        EXPECT_EQ(e.detail(), c.detail);
      }
    }
  }
}

TEST_F(FundPayoutsTest, CodeIsOnePathSegment) {
  try {
    get_fund_payouts("a/b?c");
  } catch (const http::HttpStatusError&) {  // no route: a 404
  }
  // Without a recorded request the loop below would pass having checked nothing.
  ASSERT_FALSE(fake->requests().empty());
  for (const auto& r : fake->requests()) EXPECT_TRUE(http::url_path(r.url).starts_with("/api/domestic/detail/a%2Fb%3Fc/"));
}

}  // namespace
}  // namespace priceloom::hanweb
