// Market-list tools: envelopes of partial and empty lists, refusals before any request.
#include <cstdlib>
#include <cstdio>
#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "hanweb/access.h"
#include "hanweb/hanweb_fixture.h"
#include "platform/cache.h"
#include "platform/clock.h"
#include "platform/pyjson.h"
#include "server/tool_server.h"

namespace priceloom::server {
namespace {

using ::testing::HasSubstr;
using hanweb::testing::json_response;
using hanweb::testing::param;
using hanweb::testing::text_response;
using namespace std::chrono_literals;

// Thursday 2026-10-08, 08:00 in Seoul: before the open.
const Instant kBeforeOpen = Instant(date::sys_days(date::year(2026) / 10 / 7)) + 23h;

// The ranking, alert and universe tests all route this one path; their handlers tell the lists
// apart by the query parameters orderType, alertType, marketType and startIdx.
const char* MARKET_LIST_PATH = "/api/domestic/market/stock/default";

// Transport, clock, cache and HARBORLINE_HOME are shared by the whole process, so SetUp sets them
// for each test and TearDown clears them. A leftover clock or cached list would otherwise leak
// into the next test's figures.
class HanwebMarketTools : public ::testing::Test {
 protected:
  void SetUp() override {
    // an empty suite home: no stock is watched, whatever the machine's own list holds
    std::string pattern = (std::filesystem::temp_directory_path() / "pl-mkt-XXXXXX").string();
    // mkdtemp writes the chosen name over the XXXXXX in place, so it needs the writable buffer,
    // and home may be taken from pattern only afterwards.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    home = pattern;
    ::setenv("HARBORLINE_HOME", home.c_str(), 1);
    fake = std::make_shared<http::FakeTransport>();
    http::set_transport(fake);
    set_clock(std::make_shared<FixedClock>(kBeforeOpen, kst_zone()));
    cache::clear();
    // Built last, so the server starts with the empty home, fake transport, fixed clock and empty
    // cache already in place.
    server = make_tool_server();
  }
  void TearDown() override {
    ::unsetenv("HARBORLINE_HOME");
    // With an error_code, remove_all reports a failed delete through ec instead of throwing, so
    // the resets below still run.
    std::error_code ec;
    std::filesystem::remove_all(home, ec);
    cache::clear();
    set_clock(nullptr);
    http::set_transport(nullptr);
  }
  // Calls the tool directly, without a JSON-RPC envelope, and parses its first text block. An
  // error result fails the test but does not stop it, so parsing is still tried.
  Json call(const std::string& tool, const Json& args = Json::object()) {
    mcp::ToolResult r = server->call_tool(tool, args);
    EXPECT_FALSE(r.is_error) << r.first_text();
    return pyjson::loads(r.first_text());
  }
  // Returns the message of the ToolError the call must throw. A call that returns normally records
  // a failure and yields an empty string, so the caller's comparison fails too.
  std::string refusal(const std::string& tool, const Json& args = Json::object()) {
    try {
      server->call_tool(tool, args);
    } catch (const mcp::ToolError& e) {
      return e.message();
    }
    ADD_FAILURE() << tool << " was not refused";
    return "";
  }

  std::string home;
  std::shared_ptr<http::FakeTransport> fake;
  std::unique_ptr<surface::LoomFastMCP> server;
};

TEST_F(HanwebMarketTools, ArgumentsAreCheckedBeforeAnyRequest) {
  EXPECT_THAT(refusal("get_volume_ranking", {{"market", "NASDAQ"}}), HasSubstr("KOSPI, KOSDAQ"));
  EXPECT_THAT(refusal("get_market_cap_ranking", {{"market", "ALL"}}), HasSubstr("KOSPI, KOSDAQ"));
  EXPECT_THAT(refusal("get_change_ranking", {{"count", 501}}), HasSubstr("500"));
  EXPECT_THAT(refusal("get_market_investor_trend", {{"market", "../x"}}), HasSubstr("market"));
  EXPECT_THAT(refusal("get_krw_fx_daily", {{"days", 0}}), HasSubstr("days"));
  EXPECT_THAT(refusal("get_etf_detail", {{"code", "0695"}}), HasSubstr("6자리"));
  EXPECT_THAT(refusal("get_fund_payouts", {{"code", "../ETF"}}), HasSubstr("6자리"));
  EXPECT_EQ(refusal("get_etf_list", {{"sort_by", "price"}}),
            "ETF 목록 정렬 기준이 아닙니다: 'price' (가능: marketSum, quant, threeMonthEarnRate, nav)");
  // The fake has no route here and records what it is asked, so an empty list shows that every
  // refusal above came from the arguments alone.
  EXPECT_TRUE(fake->requests().empty());
}

TEST_F(HanwebMarketTools, EmptyRankingBeforeTheOpenSaysSo) {
  // Just the list ordered by marketSum has a row, and that row carries the market status. Any
  // other order comes back empty, so the volume ranking has no row of its own to take a status
  // from.
  fake->route("GET", MARKET_LIST_PATH, [](const http::Request& r) {
    if (param(r.url, "orderType") == "marketSum")
      return json_response(Json::array({Json{{"itemcode", "005930"}, {"marketStatus", "PREOPEN"}}}));
    return json_response(Json::array());
  });
  Json out = call("get_volume_ranking", {{"market", "kospi"}});
  EXPECT_EQ(out["market"], "KOSPI");
  EXPECT_EQ(out["market_status"], "PREOPEN");
  EXPECT_EQ(out["count"], 0);
  EXPECT_EQ(out["_meta"]["data_completeness"], "none");
  EXPECT_THAT(out["_meta"]["warnings"].dump(), HasSubstr("PREOPEN"));
}

TEST_F(HanwebMarketTools, AlertListsPartialOrFailed) {
  // Type 03 fails while every other type returns the same code. That code must come out as one row
  // with both labels merged, and the failed list must be named in unread_lists instead of passing
  // for empty.
  fake->route("GET", MARKET_LIST_PATH, [](const http::Request& r) {
    if (param(r.url, "alertType") == "03") return text_response("<html>busy</html>", 500, "text/html");
    return json_response(Json::array({Json{{"itemcode", "000001"}}}));
  });
  Json out = call("get_alert_codes");
  EXPECT_EQ(out["rows"], (Json::array({Json{{"code", "000001"}, {"labels", {"투자주의", "투자경고"}}, {"watched", false}, {"watch_mark", ""}}})));
  EXPECT_EQ(out["unread_lists"], Json::array({"투자위험"}));
  EXPECT_EQ(out["_meta"]["data_completeness"], "partial");

  // Without this the lists read above could still answer from the cache. With every list failing
  // the tool must throw, since an empty result would read as no alerts at all.
  cache::clear();
  fake->route("GET", MARKET_LIST_PATH, text_response("<html>busy</html>", 500, "text/html"));
  EXPECT_THROW(server->call_tool("get_alert_codes", Json::object()), mcp::ToolError);
}

TEST_F(HanwebMarketTools, AListNotReadToTheEndIsPartial) {
  // every page full of the same codes: the walk stops at its page limit, short of the end
  Json page = Json::array();
  for (int i = 0; i < 500; ++i) {
    char code[8];
    std::snprintf(code, sizeof code, "%06d", 100000 + i);
    page.push_back(Json{{"itemcode", code}, {"itemname", "종목"}, {"marketSum", 1000 - i},
                        {"tradingSessionType", "REGULAR_MARKET"}});
  }
  // The page index is ignored, so each KOSPI request gets the same 500 full rows and no short page
  // ever marks the end.
  fake->route("GET", MARKET_LIST_PATH, [page](const http::Request& r) {
    return json_response(param(r.url, "marketType") == "KOSPI" ? page : Json::array());
  });
  for (const char* tool : {"get_market_universe", "get_market_cap_ranking"}) {
    // Three rows are asked for and easily filled, yet the result is partial: completeness speaks
    // of the list behind the rows, not of the rows handed back.
    const Json out = call(tool, {{"market", "KOSPI"}, {"count", 3}});
    const Json& meta = out["_meta"];
    EXPECT_EQ(meta["data_completeness"], "partial") << tool;
    EXPECT_EQ(meta["coverage"]["reason"], "source_limit") << tool;
    EXPECT_EQ(meta["coverage"]["coverage_complete"], false) << tool;
    EXPECT_EQ(meta["warnings"].size(), 1u) << tool;
    EXPECT_TRUE(meta["data_as_of"].is_string()) << tool;
  }
}

TEST_F(HanwebMarketTools, ManagementCodesPartial) {
  // The path without a suffix is the KOSPI list and fails; KOSDAQ still answers, so its row is
  // kept and KOSPI is reported as unread.
  fake->route("GET", "/api/stocks/management", text_response("busy", 500));
  fake->route("GET", "/api/stocks/management/KOSDAQ",
              json_response(Json{{"stocks", {{{"itemCode", "900110"}}}}, {"totalCount", 1}}));
  Json out = call("get_management_codes");
  EXPECT_EQ(out["rows"], (Json::array({Json{{"code", "900110"}, {"watched", false}, {"watch_mark", ""}}})));
  EXPECT_EQ(out["unread_markets"], Json::array({"KOSPI"}));
  EXPECT_EQ(out["_meta"]["data_completeness"], "partial");
}

TEST_F(HanwebMarketTools, FundPayoutsFullPageIsPartial) {
  Json hist = Json::array();
  // One hundred yearly entries run from 19260130 to 20250130. The first has an amount that is not
  // a number and is dropped, giving a count of 99, while truncated still follows from the 100
  // entries received. The newest entry sets data_as_of.
  for (int i = 0; i < 100; ++i)
    hist.push_back(Json{{"id", {{"exDividendAt", std::to_string(1926 + i) + "0130"}}}, {"dividendAmount", i == 0 ? "x" : "10"}});
  fake->route("GET", "/api/domestic/detail/069500/ETFDividend", json_response(Json{{"yield", 1}}));
  fake->route("GET", "/api/domestic/detail/069500/ETFDividendHist", json_response(hist));
  Json out = call("get_fund_payouts", {{"code", "069500"}});
  EXPECT_EQ(out["count"], 99);
  EXPECT_EQ(out["truncated"], true);
  EXPECT_EQ(out["_meta"]["data_completeness"], "partial");
  EXPECT_EQ(out["_meta"]["data_as_of"], "2025-01-30");
}

TEST_F(HanwebMarketTools, ALongPageComesWholeByCursorAndEveryRowIsReachable) {
  // 2,000 KOSPI stocks, served 500 a page by the portal
  Json all = Json::array();
  for (int i = 0; i < 2000; ++i) {
    char code[8];
    std::snprintf(code, sizeof code, "%06d", 100000 + i);
    all.push_back(Json{{"itemcode", code}, {"itemname", "한국종목이름" + std::to_string(i)}, {"type", "ST"},
                       {"tradeStopYn", "N"}, {"nowPrice", 123450 + i}, {"prevChangeRate", -1.23},
                       {"tradeVolume", 12345678}, {"tradeAmount", 987654321}, {"marketSum", 5000000 - i},
                       {"tradingSessionType", "REGULAR_MARKET"}, {"dividendRate", 1.5}, {"dividend", 1500},
                       {"eps", 4321}});
  }
  fake->route("GET", MARKET_LIST_PATH, [all](const http::Request& r) {
    if (param(r.url, "marketType") != "KOSPI") return json_response(Json::array());
    // startIdx counts pages, not rows: 3 gives rows 1500 to 1999, and 4 starts at 2000, past the
    // end, so the page is empty.
    const std::size_t from = std::stoul(param(r.url, "startIdx")) * 500;
    Json page = Json::array();
    for (std::size_t i = from; i < from + 500 && i < all.size(); ++i) page.push_back(all[i]);
    return json_response(page);
  });
  for (const auto& [tool, code_key] : std::vector<std::pair<std::string, std::string>>{
           {"get_market_universe", "itemcode"}, {"get_market_cap_ranking", "code"}}) {
    std::vector<std::string> codes;
    int cursor_pages = 0;
    // Two kinds of paging are nested: this loop walks the tool's own pages of 500 rows, the inner
    // one follows cursors through the pieces of a single page.
    for (int page = 1;; ++page) {
      Json out = call(tool, {{"market", "KOSPI"}, {"count", 500}, {"page", page}});
      EXPECT_EQ(out["page"], page) << tool;
      // The loop below overwrites out with each cursor piece, so the first reply is kept for the
      // has_next and count checks.
      const Json first = out;
      std::size_t rows_of_page = 0;
      while (true) {
        for (const auto& row : out["rows"]) codes.push_back(row[code_key].get<std::string>());
        rows_of_page += out["rows"].size();
        if (!out.value("next_cursor", Json()).is_string()) break;
        ++cursor_pages;
        // the call's own arguments may come along with the cursor
        out = call(tool, {{"market", "KOSPI"}, {"count", 500}, {"page", page}, {"cursor", out["next_cursor"]}});
        // Stops the test if the cursors never end; the counter runs over all pages of one tool.
        ASSERT_LT(cursor_pages, 200) << tool;
      }
      EXPECT_EQ(rows_of_page, 500u) << tool << " page " << page;
      // the tool's own page flag speaks of its pages of `count` rows, the cursor of this page's rows
      EXPECT_EQ(first["has_next"], page < 4) << tool << " page " << page;
      EXPECT_EQ(first["count"], 500) << tool;
      if (!first["has_next"].get<bool>()) break;
    }
    ASSERT_EQ(codes.size(), 2000u) << tool;
    // Comparing position by position catches a lost, repeated or reordered row, which the total of
    // 2000 alone could miss.
    for (int i = 0; i < 2000; ++i) ASSERT_EQ(codes[static_cast<std::size_t>(i)], all[static_cast<std::size_t>(i)]["itemcode"]) << tool;
    // Four pages with one continuation each would give exactly 4, so passing needs at least one
    // page split into three or more pieces.
    EXPECT_GT(cursor_pages, 4) << tool << ": 500 rows fit one result, the case checks nothing";
  }
}

}  // namespace
}  // namespace priceloom::server
