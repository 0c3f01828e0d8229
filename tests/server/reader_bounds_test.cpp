// Every reader of an outside answer builds within a bound of the answer and the budget of
// answers in memory: a small compressed answer that would become a huge tree, list or table
// fails that one read with the Korean over-the-limit text, nothing of it stays counted, and
// the next read of the same reader works. Real transfers to a fixture server on 127.0.0.1.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "hanweb/charts.h"
#include "hanweb/reports.h"
#include "krx/kind.h"
#include "platform/cache.h"
#include "platform/http.h"
#include "support/fixture_server.h"
#include "surface/fault_kinds.h"
#include "us/us_filings_lists.h"
#include "us/wallst_feed_research.h"
#include "yahoo/client.h"

namespace priceloom {
namespace {

using fixture::FixtureResponse;
using fixture::FixtureServer;

constexpr std::size_t kMiB = std::size_t{1} << 20;
constexpr std::size_t kBudget = 24 * kMiB;

// `head`, then `unit` until the text holds `bytes`, then `tail`
std::string repeated(std::string_view head, std::string_view unit, std::size_t bytes, std::string_view tail) {
  std::string out(head);
  out.reserve(bytes + unit.size() + tail.size());
  while (out.size() < bytes) out += unit;
  return out += tail;
}

// The Korean text of the over-the-limit failure among the failure and its causes.
std::optional<std::string> over_the_limit_text(std::exception_ptr failure) {
  for (int depth = 0; failure && depth < 8; ++depth) {
    try {
      std::rethrow_exception(failure);
    } catch (const http::ResponseTooLargeError& e) {
      return surface::transport_failure_text(e);
    } catch (const Error& e) {
      failure = e.cause();
    } catch (...) {
      return std::nullopt;
    }
  }
  return std::nullopt;
}

const char* const kEndpoints[] = {"HANWEB_FCHART", "HANWEB_SISE", "HANWEB_STOCK", "KIND", "YAHOO_FEEDS", "SEC_DATA"};

class ReaderBounds : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : kEndpoints)
      ::setenv((std::string("PRICELOOM_ENDPOINT_") + name).c_str(), server.base_url().c_str(), 1);
    http::set_transport(nullptr);
    http::testing::set_body_budget(kBudget, std::chrono::milliseconds(200));
    cache::clear();
  }
  void TearDown() override {
    for (const char* name : kEndpoints) ::unsetenv((std::string("PRICELOOM_ENDPOINT_") + name).c_str());
    http::testing::set_body_budget(std::nullopt);
    cache::clear();
  }

  yahoo::HttpClient yahoo_client() {
    yahoo::Settings s;
    s.query1 = s.query2 = s.web = s.cookie = s.consent = s.feeds = server.base_url();
    s.user_agent = "Mozilla/5.0 (test)";
    s.timeout = std::chrono::milliseconds(20000);
    return yahoo::HttpClient(std::make_shared<yahoo::Session>(s, std::make_shared<http::CurlTransport>()));
  }

  FixtureServer server;
};

struct Reader {
  const char* name;
  const char* method;
  const char* path;
  const char* content_type;
  std::string inflating;  // decoded: some megabytes that would build many times as much
  std::string normal;
  std::function<std::size_t()> read;  // how much the read gave (rows, items, characters)
};

TEST_F(ReaderBounds, AnInflatingAnswerFailsAloneInKoreanAndTheNextReadWorks) {
  const std::string bar = "[\"20240102\", 1000, 1010, 990, 1005, 12345],\n";
  const std::string chart = repeated("[['날짜', '시가', '고가', '저가', '종가', '거래량'],\n", bar, 4 * kMiB, "]");
  const std::string one_bar = "[['날짜', '시가', '고가', '저가', '종가', '거래량'],\n" + bar + "]";
  // a page of empty paragraphs: a few bytes of markup each, a node of some hundred bytes each
  const std::string paragraphs = repeated("<html><body>", "<p>", 4 * kMiB, "</body></html>");
  const std::string earnings_rows = "<table><tr><th>Earnings Date</th><th>EPS Estimate</th></tr>";
  yahoo::HttpClient yahoo = yahoo_client();
  // the Yahoo session's cookie and crumb
  server.route("GET", "/", FixtureResponse(404, "", "text/html", {{"Set-Cookie", "A3=d=AQAB&S=xyz; Path=/"}}));
  server.route("GET", "/v1/test/getcrumb", FixtureResponse(200, "crumb", "text/plain"));
  const Reader readers[] = {
      {"daily chart text by count", "GET", "/siseJson.nhn", "text/plain; charset=utf-8", chart, one_bar,
       [] { return hanweb::get_ohlcv("005930", "day", 100000).size(); }},
      {"daily chart text by period", "GET", "/siseJson.naver", "text/plain; charset=utf-8", chart, one_bar,
       [] { return hanweb::get_ohlcv_range("005930", "day", "20240101", "20240131").size(); }},
      {"research report summary", "GET", "/api/stockSecurity/researches/v2/company/77", "application/json; charset=utf-8",
       "{\"content\": \"" + paragraphs + "\"}", R"({"content": "<p>목표주가 상향</p>"})",
       [] { return hanweb::get_report_detail("77", "company")["summary"].get<std::string>().size(); }},
      {"earnings calendar page", "GET", "/calendar/earnings", "text/html; charset=utf-8",
       repeated(earnings_rows, "<tr><td>", 4 * kMiB, "</table>"),
       earnings_rows + "<tr><td>Oct 30, 2025, 4 PM EDT</td><td>1.5</td></tr></table>",
       [&] { return yahoo.earnings_dates("AAPL").rows(); }},
      {"headline feed", "GET", "/rss/2.0/headline", "application/rss+xml; charset=utf-8",
       repeated("<rss><channel>", "<item/>", 4 * kMiB, "</channel></rss>"),
       "<rss><channel><item><title>Apple rises</title></item></channel></rss>",
       [] { return us::fetch_yahoo_rss("AAPL", 10).size(); }},
      {"KRX disclosure channel list", "POST", "/disclosure/details.do", "text/html; charset=utf-8",
       repeated("<table><tbody>",
                "<tr><td>1</td><td>2024-01-02 10:00</td><td>회사</td><td><a onclick=\"openDisclsViewer('20240102000001')\">"
                "공시</a></td><td>제출인</td></tr>",
                4 * kMiB, "</tbody></table>"),
       "<table><tbody><tr><td>1</td><td>2024-01-02 10:00</td><td>회사</td><td>공시</td><td>제출인</td></tr></tbody></table>",
       [] { return krx::get_kind_disclosure_page("005930", "2024-01-01", "2024-01-31")["rows"].size(); }},
      {"SEC filing list rows", "GET", "/submissions/CIK0000000042.json", "application/json",
       repeated(R"({"name": "X", "filings": {"recent": {"form": ["8-K")", R"(, "a")", kMiB / 2, "]}}}"),
       R"({"name": "X", "filings": {"recent": {"form": ["8-K"]}}})",
       [] { return us::get_submissions(42)["rows"].size(); }},
  };
  for (const Reader& r : readers) {
    SCOPED_TRACE(r.name);
    cache::clear();
    server.route(r.method, r.path,
                 FixtureResponse(200, fixture::gzip(r.inflating), r.content_type, {{"Content-Encoding", "gzip"}}));
    std::exception_ptr failure;
    try {
      const std::size_t got = r.read();
      ADD_FAILURE() << "read " << got << " from the inflating answer";
    } catch (...) {
      failure = std::current_exception();
    }
    const std::optional<std::string> text = over_the_limit_text(failure);
    ASSERT_TRUE(text.has_value()) << "not the over-the-limit failure";
    EXPECT_NE(text->find("한도"), std::string::npos) << *text;
    EXPECT_EQ(http::body_bytes_in_memory(), 0u);

    server.route(r.method, r.path, FixtureResponse(200, r.normal, r.content_type));
    EXPECT_GT(r.read(), 0u);
    EXPECT_EQ(http::body_bytes_in_memory(), 0u);
  }
}

}  // namespace
}  // namespace priceloom
