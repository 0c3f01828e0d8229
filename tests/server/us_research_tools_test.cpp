// The US research tools in-process: error records and unknown symbols as tool errors, a
// screen cut short said so in the envelope, source failures as Korean tool errors.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <vector>

#include "platform/cache.h"
#include "platform/http.h"

#include "mcp/server.h"
#include "server/tool_calls.h"
#include "server/us_research_tools.h"
#include "us/research_test_util.h"

namespace priceloom::server {
namespace {

// Each test gets a new fixture and with it a new server, so no registration carries over. The
// tools are registered after the base SetUp. Tests then replace single hooks on the base's fake
// source and go through the server by tool name, so the checks see the finished envelope or error
// text.
class UsResearchTools : public us::testing::ResearchTest {
 protected:
  void SetUp() override {
    ResearchTest::SetUp();
    register_us_research_tools(server);
  }
  Json call(const std::string& name, Json args) { return testing::call_ok(server, name, args); }
  // Counterpart of call for tools that must fail: it hands back the error text, which the tests
  // compare in full or search for a part.
  std::string error_of(const std::string& name, Json args) { return testing::tool_error_of(server, name, args); }
  mcp::Server server{mcp::ServerOptions{}};
};

TEST_F(UsResearchTools, EveryToolIsUsPrefixed) {
  auto tools = server.list_tools();
  // An exact count, so adding or dropping a tool in the registration means changing this number
  // too.
  EXPECT_EQ(tools.size(), 22u);
  // rfind with position 0 can match at the very start only, which makes it a prefix test: 0 on a
  // match, npos otherwise.
  for (const auto& t : tools) EXPECT_EQ(t.name.rfind("us_", 0), 0u) << t.name;
}

TEST_F(UsResearchTools, RefusalsAndUnknownSymbols) {
  EXPECT_NE(error_of("us_get_dividends", {{"ticker", "NOPE"}}).find("entity_not_found"), std::string::npos);
  // A known symbol of the wrong type gets a different refusal from an unknown one, and the text
  // repeats the quoteType that was found.
  quote({{"quoteType", "EQUITY"}}, "TSLA");
  EXPECT_EQ(error_of("us_get_etf_info", {{"ticker", "TSLA"}}), "TSLA는 ETF가 아니에요(quoteType=EQUITY).");
  quote({{"quoteType", "EQUITY"}}, "AAPL");
  EXPECT_EQ(error_of("us_get_etf_info", {{"ticker", "AAPL"}}), "AAPL는 ETF가 아니에요(quoteType=EQUITY).");
  // A key of one blank is refused as an empty key, with examples of valid ones in the message.
  EXPECT_EQ(error_of("us_get_sector", {{"sector_key", " "}}), "빈 섹터 키. 예: technology, healthcare, financial-services.");
  // The return type has to be written out: with no return statement in the body it would be
  // deduced as void and not fit the hook.
  fake->research.dividends = [](const std::string&) -> yahoo::Series { us::testing::rate_limited(); };
  EXPECT_EQ(error_of("us_get_dividends", {{"ticker", "TSLA"}}),
            std::string(yahoo::kRateLimitedMessage) + " (provider_status: rate_limited)");
}

TEST_F(UsResearchTools, ScreenCutShortSaysSo) {
  fake->research.screen = [](const yahoo::ScreenRequest& r) -> Json {
    // The page at offset 0 brings S0 to S249 out of a stated total of 900, and a request further
    // on fails. Asking for 600 rows needs more than that first page, so the failure comes midway
    // and the 250 rows already held must survive it.
    if (r.offset > 0) us::testing::rate_limited();
    Json quotes = Json::array();
    for (int i = 0; i < 250; ++i) quotes.push_back(Json{{"symbol", "S" + std::to_string(i)}});
    return Json{{"quotes", quotes}, {"total", 900}};
  };
  Json out = call("us_screen_dividend", {{"min_yield", 4}, {"max_rows", 600}});
  EXPECT_EQ(out["quotes"].size(), 250u);
  EXPECT_EQ(out["_meta"]["data_completeness"], "partial");
  EXPECT_EQ(out["_meta"]["provider_status"], "partial");
  EXPECT_EQ(out["_meta"]["coverage"]["reason"], "pagination");
}

TEST_F(UsResearchTools, NewsWithoutHeadlinesKeepsTheReasons) {
  fake->research.news = [](const std::string&, int) -> Json { us::testing::rate_limited(); };
  auto transport = std::make_shared<http::FakeTransport>();
  // This feed answers 200 but has no items, so neither source yields a headline. The reply is
  // still a success, with an empty list, two errors, and the rate limit as its provider status.
  transport->route("GET", "/rss/2.0/headline", http::make_response(200, "<rss/>", "text/xml"));
  http::set_transport(transport);
  Json out = call("us_get_news", {{"ticker", "AAPL"}});
  // The transport is shared state, so it is put back as soon as the reply is in hand.
  http::set_transport(nullptr);
  EXPECT_EQ(out["news"], Json::array());
  EXPECT_EQ(out["errors"].size(), 2u);
  EXPECT_EQ(out["_meta"]["data_completeness"], "none");
  EXPECT_EQ(out["_meta"]["provider_status"], "rate_limited");
}

// A search whose source failed (404, any other error status, no answer at all) is never "no
// results": the call fails in Korean. An answer with no quotes is an empty result.
TEST_F(UsResearchTools, SearchFailuresAreNeverNoResults) {
  auto transport = std::make_shared<http::FakeTransport>();
  yahoo::Settings cfg;
  cfg.query1 = cfg.query2 = cfg.web = cfg.cookie = cfg.consent = cfg.feeds = "https://y.test";
  cfg.user_agent = "test";
  // Waits of 1 ms keep the rate-limited case quick.
  cfg.rate_limit_wait = cfg.rate_limit_wait_cap = std::chrono::milliseconds(1);
  // The real client and session run here over a fake transport, so HTTP statuses and connection
  // errors pass through the code that turns them into messages.
  yahoo::set_client(std::make_shared<yahoo::HttpClient>(std::make_shared<yahoo::Session>(cfg, transport)));
  struct Case {
    const char* name;
    std::function<void()> answer;
    const char* said;  // a part of the tool error
  };
  // The lambdas only run inside the loop. Each sets a new answer for the same path, so the order
  // of the cases does not matter.
  const std::vector<Case> cases = {
      {"404 without a body", [&] { transport->route("GET", "/v1/finance/search", http::make_response(404, "")); },
       "HTTP 404"},
      {"404 with Yahoo's envelope",
       [&] {
         transport->route("GET", "/v1/finance/search",
                          http::make_response(404, R"({"finance":{"result":null,"error":{"code":"Not Found","description":"HTTP 404 Not Found"}}})"));
       },
       "HTTP 404"},
      {"500", [&] { transport->route("GET", "/v1/finance/search", http::make_response(500, "oops", "text/plain")); },
       "HTTP 500"},
      {"503 outage page",
       [&] { transport->route("GET", "/v1/finance/search", http::make_response(503, "<html>Will be right back</html>", "text/html")); },
       "HTTP 503"},
      {"429 twice", [&] { transport->route("GET", "/v1/finance/search", http::make_response(429, "Too Many Requests")); },
       "rate_limited"},
      {"no connection",
       [&] { transport->fail("GET", "/v1/finance/search", [] { throw http::ConnectError("connection refused"); }); },
       "연결이 거부됐어요"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The query is the same in each round, so anything cached from the case before could answer in
    // place of the new route.
    cache::clear();
    c.answer();
    const std::string said = error_of("us_search", {{"query", "apple"}});
    EXPECT_NE(said.find(c.said), std::string::npos) << said;
  }
  cache::clear();
  // The counterpart to the failures: a 200 with empty lists is a normal reply whose completeness
  // is "none".
  transport->route("GET", "/v1/finance/search", http::make_response(200, R"({"quotes":[],"news":[]})"));
  const Json none = call("us_search", {{"query", "zzzz"}});
  EXPECT_EQ(none["results"], Json::array());
  EXPECT_EQ(none["_meta"]["data_completeness"], "none");
}

}  // namespace
}  // namespace priceloom::server
