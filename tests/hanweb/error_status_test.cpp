// An answer outside 2xx is the portal's failure, whatever its body says, for every reader: an
// error page or error JSON never reads as data, "no rows", a changed format or an unknown code.
// Only the portal's own 404 that it does not know a code stays an answer.
#include <gtest/gtest.h>

#include <functional>

#include "hanweb/charts.h"
#include "hanweb/consensus.h"
#include "hanweb/disclosures.h"
#include "hanweb/etf_detail.h"
#include "hanweb/etf_list.h"
#include "hanweb/fx_index.h"
#include "hanweb/news_search.h"
#include "hanweb/quote.h"
#include "hanweb/reports.h"
#include "hanweb/search.h"
#include "hanweb_fixture.h"

namespace priceloom::hanweb {
namespace {

using testing::json_response;
using testing::text_response;

class ErrorStatusTest : public testing::HanwebTest {};

// One row of the table that the first test walks. The address and the call are functions, so they
// run inside the test loop, after the fresh transport is in place, and not while the table is
// being built.
struct Reader {
  const char* name;
  std::function<std::string()> url;                 // the request that answers with the error status
  std::string body;                                 // what would read as data under a 2xx
  std::function<void(http::FakeTransport&)> rest;  // the reader's other requests, answered well
  std::function<void()> call;
};

// Carries both tokens of the statement page. Under an error status it must not be read; under a
// 200 it lets the statement basis reader go on to its second request.
const std::string kPageWithTokens = "<script>var x = {encparam: 'ENC+1', id: 'ID9'};</script>";

std::vector<Reader> readers() {
  const auto none = [](http::FakeTransport&) {};
  // Captured by value below, because the lambda runs after readers() has returned and a reference
  // to this local would dangle.
  const std::string detail_url_tail = "/domestic/detail/005930/detail";
  return {
      {"report detail", [] { return research_api() + "/company/12345"; },
       Json{{"content", "<p>목표주가 상향</p>"}, {"goalPrice", 90000}}.dump(), none,
       [] { get_report_detail("12345", "company"); }},
      {"current price", [detail_url_tail] { return stock_api() + detail_url_tail; },
       Json{{"message", "Forbidden"}}.dump(),
       [](http::FakeTransport& f) {
         // The section lookup answers well here, so the detail request is the one that fails.
         f.route("GET", stock_api() + "/domestic/detail/005930/sosok", json_response({{"sosok", "KOSPI"}}));
       },
       [] { get_current_price("005930"); }},
      {"disclosures", [] { return disclosure_url("005930"); }, Json::array().dump(), none,
       [] { get_disclosure_list("005930"); }},
      {"daily chart", [] { return fchart_url(); }, "[[\"20261005\", 1, 2, 3, 4, 5]]", none,
       [] { get_ohlcv("005930", "day", 5); }},
      {"news search", [] { return news_search_url(); }, "<html><body>검색결과가 없습니다</body></html>", none,
       [] { search_news("삼성전자"); }},
      {"news on a day", [] { return news_more_url(); }, Json{{"collection", Json::array()}}.dump(), none,
       [] { search_news_on_day("삼성전자", "2026-10-07"); }},
      {"article time", [] { return hanweb_news_origin() + "/mnews/article/001/0000000001"; },
       "<html><body>없는 기사예요</body></html>", none,
       [] { get_article_time(hanweb_news_origin() + "/mnews/article/001/0000000001"); }},
      {"former name", [] { return hanweb_search_url(); }, "<html><body>없어요</body></html>", none,
       [] { search_stock_by_former_name("옛이름"); }},
      {"etf detail", [] { return etf_wisereport_url(); }, "<html><body>잠시 후 이용해 주세요</body></html>", none,
       [] { get_etf_detail("069500"); }},
      {"etf list", [] { return etf_list_api(); },
       Json{{"result", {{"etfItemList", Json::array({{{"itemcode", "069500"}, {"itemname", "KODEX 200"}}})}}}}.dump(),
       none, [] { get_etf_list(); }},
      {"consensus", [] { return wisereport_consensus_url(); }, "<html><body>잠시 후 이용해 주세요</body></html>", none,
       [] { get_consensus("005930"); }},
      {"statement basis page", [] { return wisereport_consensus_url(); }, kPageWithTokens, none,
       [] { get_fs_basis("005930"); }},
      {"statement basis table", [] { return wisereport_fin_url(); }, "<table></table>",
       [](http::FakeTransport& f) {
         // The page must succeed and give its tokens, or the reader would stop there and the table
         // request would not be reached.
         f.route("GET", wisereport_consensus_url(), text_response(kPageWithTokens, 200, "text/html"));
       },
       [] { get_fs_basis("005930"); }},
      {"fx daily", [] { return fx_daily_url(); }, Json{{"result", Json::array()}}.dump(), none,
       [] { get_krw_fx_daily(5); }},
      {"market index", [] { return polling_api() + "/realtime/domestic/index/KOSPI,KOSDAQ"; },
       Json{{"datas", Json::array()}}.dump(), none, [] { get_market_index(); }},
  };
}

// Runs fifteen readers against six statuses and two kinds of body, 180 rounds in all. A 404 is
// among the statuses: none of the bodies used here is the portal's unknown-code answer, so it has
// to fail like the rest.
TEST_F(ErrorStatusTest, EveryReaderFailsWithTheStatusWhateverTheBody) {
  for (const Reader& reader : readers()) {
    for (const int status : {400, 403, 404, 410, 429, 500}) {
      // With page set, the body is a plain HTML error page. Without it, the body is the row's own,
      // which tempts the reader to take it as data; it is labelled JSON even where it holds HTML.
      for (const bool page : {false, true}) {
        SCOPED_TRACE(std::string(reader.name) + " " + std::to_string(status) + (page ? " page" : " body"));
        // Each reader asks for the same arguments in all its rounds, so nothing kept from an
        // earlier round may answer in place of the request. The section memo is cleared by its own
        // call.
        cache::clear();
        sosok_memo_clear_for_tests();
        // A new transport drops the routes of the previous round. It has to be installed as well,
        // since assigning the member alone would leave the readers on the old one.
        fake = std::make_shared<http::FakeTransport>();
        http::set_transport(fake);
        reader.rest(*fake);
        fake->route("GET", reader.url(),
                    page ? text_response("<html><body>" + std::to_string(status) + " 오류</body></html>", status,
                                         "text/html")
                         : text_response(reader.body, status, "application/json"));
        try {
          reader.call();
          // A normal return of any kind, an empty list included, means the error was taken for an
          // answer.
          ADD_FAILURE() << "read as an answer";
        } catch (const http::HttpStatusError& e) {
          EXPECT_EQ(e.status_code(), status);
          // Searches for the sentence instead of comparing the whole message, so a reader may put
          // its own words around it.
          EXPECT_NE(e.message().find("네이버가 오류로 응답했어요(HTTP " + std::to_string(status) + "). 잠시 후 다시 시도해 주세요."),
                    std::string::npos)
              << e.message();
        } catch (const std::exception& e) {
          // A parse error or an unknown-code error lands here and fails the round: the status has
          // to reach the caller as HttpStatusError.
          ADD_FAILURE() << "not the status: " << e.what();
        }
      }
    }
  }
  // An error status is not a changed format, so no round may have raised the anomaly count.
  EXPECT_EQ(anomaly_count(), 0u);
}

// The portal's own answer that it does not know a code comes with a 404: read, as before; any
// other 404 of those two requests is a failure.
TEST_F(ErrorStatusTest, OnlyThePortalsUnknownCodeAnswerIsReadFromA404) {
  const std::string detail = stock_api() + "/domestic/detail/999999/detail";
  const std::string section = stock_api() + "/domestic/detail/999999/sosok";
  // The status alone does not make this an unknown code: the same 404 with another message further
  // down is a failure. The section answer is likewise told by its INVALID_ITEMCODE value.
  fake->route("GET", detail, json_response({{"message", "Not Found"}, {"result", "invalid item code"}}, 404));
  fake->route("GET", section, json_response({{"sosok", "INVALID_ITEMCODE"}}, 404));
  EXPECT_THROW(get_current_price("999999"), HanwebCodeNotFoundError);
  EXPECT_EQ(get_krx_sosok("999999"), std::nullopt);

  // Without this the lookups below could be answered from the first half of the test.
  cache::clear();
  fake->route("GET", detail, json_response({{"message", "Rate limited"}}, 404));
  fake->route("GET", section, json_response({{"sosok", "KOSPI"}}, 200));
  EXPECT_THROW(get_current_price("999999"), http::HttpStatusError);
  // The earlier "none" was not kept past the cache clear: the same code now gives its section.
  EXPECT_EQ(get_krx_sosok("999999"), "KOSPI");

  // the section lookup says "none" for every failure: an error status among them, whatever its body
  fake->route("GET", stock_api() + "/domestic/detail/000660/sosok", json_response({{"sosok", "KOSPI"}}, 403));
  // The body names KOSPI, yet the 403 outweighs it. Unlike the price reader, this lookup does not
  // throw.
  EXPECT_EQ(get_krx_sosok("000660"), std::nullopt);
}

}  // namespace
}  // namespace priceloom::hanweb
