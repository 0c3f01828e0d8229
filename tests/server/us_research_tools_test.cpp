// The US research tools in-process: error records and unknown symbols as tool errors, a
// screen cut short said so in the envelope, source failures as Korean tool errors.
#include <gtest/gtest.h>

#include "mcp/server.h"
#include "server/tool_calls.h"
#include "server/us_research_tools.h"
#include "us/research_test_util.h"

namespace priceloom::server {
namespace {

class UsResearchTools : public us::testing::ResearchTest {
 protected:
  void SetUp() override {
    ResearchTest::SetUp();
    register_us_research_tools(server);
  }
  Json call(const std::string& name, Json args) { return testing::call_ok(server, name, args); }
  std::string error_of(const std::string& name, Json args) { return testing::tool_error_of(server, name, args); }
  mcp::Server server{mcp::ServerOptions{}};
};

TEST_F(UsResearchTools, EveryToolIsUsPrefixed) {
  auto tools = server.list_tools();
  EXPECT_EQ(tools.size(), 22u);
  for (const auto& t : tools) EXPECT_EQ(t.name.rfind("us_", 0), 0u) << t.name;
}

TEST_F(UsResearchTools, RefusalsAndUnknownSymbols) {
  EXPECT_NE(error_of("us_get_dividends", {{"ticker", "NOPE"}}).find("entity_not_found"), std::string::npos);
  quote({{"quoteType", "EQUITY"}}, "TSLA");
  EXPECT_EQ(error_of("us_get_etf_info", {{"ticker", "TSLA"}}), "TSLA는 ETF가 아니에요(quoteType=EQUITY).");
  EXPECT_EQ(error_of("us_get_sector", {{"sector_key", " "}}), "빈 섹터 키. 예: technology, healthcare, financial-services.");
  fake->research.dividends = [](const std::string&) -> yahoo::Series { us::testing::rate_limited(); };
  EXPECT_EQ(error_of("us_get_dividends", {{"ticker", "TSLA"}}),
            std::string(yahoo::kRateLimitedMessage) + " (provider_status: rate_limited)");
}

TEST_F(UsResearchTools, ScreenCutShortSaysSo) {
  fake->research.screen = [](const yahoo::ScreenRequest& r) -> Json {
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
  transport->route("GET", "/rss/2.0/headline", http::make_response(200, "<rss/>", "text/xml"));
  http::set_transport(transport);
  Json out = call("us_get_news", {{"ticker", "AAPL"}});
  http::set_transport(nullptr);
  EXPECT_EQ(out["news"], Json::array());
  EXPECT_EQ(out["errors"].size(), 2u);
  EXPECT_EQ(out["_meta"]["data_completeness"], "none");
  EXPECT_EQ(out["_meta"]["provider_status"], "rate_limited");
}

}  // namespace
}  // namespace priceloom::server
