// A many-stock chart screen over real transfers to a local server: many worker threads fetch,
// parse, cache and evaluate at once. Built a second time under ThreadSanitizer (scripts/test),
// where any data race between them fails the run.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

#include "krx/krx_fixture.h"
#include "krx/ticker_marks.h"
#include "platform/cache.h"
#include "platform/http.h"
#include "platform/pyjson.h"
#include "server/tool_server.h"
#include "support/fixture_server.h"

namespace priceloom::server {
namespace {

// 200 daily bars rising by `slope` won a day, the portal's chart text.
std::string chart_text(int seed, int count) {
  std::string out = "[['날짜', '시가', '고가', '저가', '종가', '거래량', '외국인소진율'],\n";
  const double slope = seed % 3 == 0 ? -2.0 : 1.0 + seed % 5;
  for (int i = 0; i < count; ++i) {
    char line[160];
    const double close = 10000 + slope * i;
    std::snprintf(line, sizeof line, "[\"2025%02d%02d\", %.0f, %.0f, %.0f, %.0f, %d, 10.0],\n", 1 + i / 28 % 12,
                  1 + i % 28, close, close + 20, close - 20, close, 1000 + i + seed);
    out += line;
  }
  return out + "]";
}

class ScreenRace : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/priceloom-screen-race-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    home_ = pattern;
    ::setenv("PRICELOOM_HOME", home_.c_str(), 1);
    // the watch list read for the marks is the test's own, never the user's
    ::setenv("HARBORLINE_HOME", (home_ + "/suite").c_str(), 1);
    ::setenv("PRICELOOM_HTTP_MAX_PER_HOST", "16", 1);
    fixture_.route("GET", "/siseJson.nhn", [](const fixture::FixtureRequest& r) {
      const int seed = std::stoi(r.param("symbol")) % 1000;
      return fixture::FixtureResponse(200, chart_text(seed, std::stoi(r.param("count"))), "text/plain; charset=utf-8");
    });
    for (const char* name : {"PRICELOOM_ENDPOINT_HANWEB_FCHART", "PRICELOOM_ENDPOINT_HANWEB_MSTOCK",
                             "PRICELOOM_ENDPOINT_HANWEB_STOCK", "PRICELOOM_ENDPOINT_HANWEB_POLLING",
                             "PRICELOOM_ENDPOINT_HANWEB_FINANCE"})
      ::setenv(name, fixture_.base_url().c_str(), 1);
    http::set_transport(nullptr);  // the real transport
    cache::clear();
    server_ = make_tool_server();
  }
  void TearDown() override {
    server_.reset();
    cache::clear();
    for (const char* name : {"PRICELOOM_ENDPOINT_HANWEB_FCHART", "PRICELOOM_ENDPOINT_HANWEB_MSTOCK",
                             "PRICELOOM_ENDPOINT_HANWEB_STOCK", "PRICELOOM_ENDPOINT_HANWEB_POLLING",
                             "PRICELOOM_ENDPOINT_HANWEB_FINANCE", "PRICELOOM_ENDPOINT_MASTER",
                             "PRICELOOM_HTTP_MAX_PER_HOST", "PRICELOOM_HOME", "HARBORLINE_HOME"})
      ::unsetenv(name);
    std::error_code ec;
    std::filesystem::remove_all(home_, ec);
  }

  std::string home_;
  fixture::FixtureServer fixture_;
  std::unique_ptr<surface::LoomFastMCP> server_;
};

TEST_F(ScreenRace, FortyStocksScreenedSideBySideAgainAndAgain) {
  Json codes = Json::array();
  for (int i = 0; i < 40; ++i) codes.push_back(std::to_string(300000 + i * 10));
  // rounds with an empty cache (every bar fetched and stored at once) and from the cache
  for (int round = 0; round < 3; ++round) {
    if (round != 1) cache::clear();
    const mcp::ToolResult r = server_->call_tool("screen_chart", Json{{"codes", codes}, {"preset", "정배열"}, {"top", 40}});
    ASSERT_FALSE(r.is_error) << r.first_text();
    const Json out = pyjson::loads(r.first_text());
    EXPECT_EQ(out["evaluated"], 40) << out.dump().substr(0, 400);
    // the risers (seed not a multiple of three) are in ascending order; the fallers are not
    int risers = 0;
    for (int i = 0; i < 40; ++i) risers += (i * 10) % 1000 % 3 != 0;
    EXPECT_EQ(out["match_count"], risers) << out["condition_checks"].dump();
  }
  EXPECT_GE(fixture_.count("/siseJson.nhn"), 80u);
}

// The market list walked while the listing flags and the market-alert lists are read beside
// it, and every chart evaluated by the thread that fetched it.
TEST_F(ScreenRace, AMarketScreenReadsItsExclusionsBesideTheList) {
  const auto code = [](int i) { return std::to_string(300000 + i * 10); };
  fixture_.route("GET", "/api/domestic/market/stock/default", [code](const fixture::FixtureRequest& r) {
    Json rows = Json::array();
    const auto row = [&code](int i) {
      return Json{{"itemcode", code(i)}, {"itemname", "종목" + std::to_string(i)}, {"type", "ST"},
                  {"tradeStopYn", "N"},  {"marketSum", std::to_string(100000 - i)}};
    };
    if (r.param("alertType") == "01") {
      rows.push_back(row(1));  // under a market alert
    } else if (r.param("alertType").empty() && r.param("startIdx") == "0") {
      for (int i = r.param("marketType") == "KOSPI" ? 0 : 20, n = i + 20; i < n; ++i) rows.push_back(row(i));
    }
    return fixture::FixtureResponse(200, rows.dump());
  });
  // the masters of today, one management issue among the KOSPI stocks
  const std::chrono::year_month_day today{
      std::chrono::floor<std::chrono::days>(std::chrono::system_clock::now() + std::chrono::hours(9))};
  for (const auto& [market, path] : krx::MASTER_PATHS) {
    const std::vector<krx::testing::Line> flagged = market == "KOSPI"
                                                        ? krx::testing::flagged(market, krx::MANAGEMENT, 1, 300020)
                                                        : std::vector<krx::testing::Line>{};
    const std::string zip = krx::testing::make_zip(
        {{"m.mst", krx::testing::master_file(market, 1900, flagged)}}, krx::testing::dos_time(7, 35, 0),
        krx::testing::dos_date(int(today.year()), int(unsigned(today.month())), int(unsigned(today.day()))));
    fixture_.route("GET", std::string(path), fixture::FixtureResponse(200, zip, "application/zip"));
  }
  ::setenv("PRICELOOM_ENDPOINT_MASTER", fixture_.base_url().c_str(), 1);
  for (int round = 0; round < 3; ++round) {
    cache::clear();
    krx::clear_cache();
    const mcp::ToolResult r = server_->call_tool("screen_chart", Json{{"preset", "정배열"}, {"top", 40}});
    ASSERT_FALSE(r.is_error) << r.first_text();
    const Json out = pyjson::loads(r.first_text());
    EXPECT_EQ(out["universe"]["total"], 40);
    EXPECT_EQ(out["dropped"].value("관리종목", 0), 1) << out["dropped"].dump();
    EXPECT_EQ(out["dropped"].value("시장경보", 0), 1) << out["dropped"].dump();
    EXPECT_EQ(out["evaluated"], 38) << out["_meta"].dump();
  }
}

}  // namespace
}  // namespace priceloom::server
