// Results of the shipped server at their largest arguments stay within the budget: long lists
// come page by page with no row lost or repeated, chart pages too large go to a file.
#include <cstdlib>
#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "hanweb/access.h"
#include "hanweb/hanweb_fixture.h"
#include "hanweb/portal_sim.h"
#include "platform/cache.h"
#include "platform/clock.h"
#include "platform/files.h"
#include "platform/pyjson.h"
#include "server/tool_server.h"
#include "us/us_test_util.h"

namespace priceloom::server {
namespace {

using ::testing::HasSubstr;
using hanweb::testing::text_response;
using namespace std::chrono_literals;

// Midnight UTC plus one hour is 10:00 in Seoul (UTC+9), one day after the last generated bar.
const Instant kSessionMorning = Instant(date::sys_days(date::year(2026) / 10 / 8)) + 1h;

// `n` daily bars ending 2026-10-07
std::string bars_text(int n) {
  std::string out = "[['날짜', '시가', '고가', '저가', '종가', '거래량', '외국인소진율'],\n";
  const date::sys_days last = date::sys_days(date::year(2026) / 10 / 7);
  // Counts down so that the oldest bar comes first: n = 3 gives 20261005, 20261006, 20261007.
  // There is one bar per calendar day, weekends included, so each date is unique and a lost or
  // repeated row can be detected. Even 100000 bars reach back no further than the 1750s, so years
  // keep four digits and date text sorts by time.
  for (int i = n - 1; i >= 0; --i) {
    const date::year_month_day d{last - date::days(i)};
    // Closes cycle through 1000 to 1499, which keeps prices positive and equally wide however long
    // the history is.
    const int c = 1000 + i % 500;
    out += "[\"" + date::format("%Y%m%d", d) + "\", " + std::to_string(c) + ", " + std::to_string(c + 5) + ", " +
           std::to_string(c - 5) + ", " + std::to_string(c) + ", " + std::to_string(100 + i) + ", 10.0],\n";
  }
  return out + "]";
}

// Gives each test a server with its own home, a scripted transport and a fixed clock. Requests go
// through call(), which checks the token budget, so tests that follow cursors check it on each
// page.
class ResultBudgetTools : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes running at the same time apart; the removal that follows
    // clears what an earlier process with the same id may have left.
    home = std::filesystem::temp_directory_path() / ("pl-budget-" + std::to_string(::getpid()));
    std::filesystem::remove_all(home);
    ::setenv("HARBORLINE_HOME", (home / "suite").c_str(), 1);
    ::setenv("PRICELOOM_HOME", (home / "product").c_str(), 1);
    fake = std::make_shared<http::FakeTransport>();
    http::set_transport(fake);
    set_clock(std::make_shared<FixedClock>(kSessionMorning, kst_zone()));
    cache::clear();
    // Built last, once the home, transport, clock and empty cache are in place.
    server = make_tool_server();
  }
  void TearDown() override {
    ::unsetenv("HARBORLINE_HOME");
    ::unsetenv("PRICELOOM_HOME");
    cache::clear();
    set_clock(nullptr);
    http::set_transport(nullptr);
    std::filesystem::remove_all(home);
  }
public:
  // Public because all_pages, a free function, calls it. The checks are non-fatal, so the result
  // is returned even when one fails, and a long error text is cut to 500 bytes in the report.
  mcp::ToolResult call(const std::string& tool, const Json& args) {
    mcp::ToolResult r = server->call_tool(tool, args);
    EXPECT_FALSE(r.is_error) << r.first_text().substr(0, 500);
    EXPECT_LE(mcp::estimate_result_tokens(r), mcp::kResultTokenBudget) << tool;
    return r;
  }

  std::filesystem::path home;
  std::shared_ptr<http::FakeTransport> fake;
  std::unique_ptr<surface::LoomFastMCP> server;
};

TEST_F(ResultBudgetTools, EveryLongListToolPagesByCursor) {
  for (const char* name : {"get_ohlcv", "us_get_history", "us_get_multi_prices", "us_screen_dividend",
                           "us_screen_dividend_stocks", "us_screen_large_etfs", "scan_stocks_to_snapshot",
                           "get_multi_chart_stats", "screen_chart", "sec_get_submissions", "get_volume_ranking",
                           "get_change_ranking"}) {
    const mcp::Tool* tool = server->get_tool(name);
    // Stops the test here, since the next line would dereference a null tool.
    ASSERT_NE(tool, nullptr) << name;
    EXPECT_TRUE(tool->parameters["properties"].contains("cursor")) << name;
  }
  // the listing offers the cursor as an optional text
  for (const auto& d : server->list_tools())
    if (d.name == "get_ohlcv") {
      // The required list is searched as serialized text, so one search covers all its names.
      EXPECT_FALSE(d.input_schema["required"].dump().find("cursor") != std::string::npos);
      EXPECT_TRUE(d.input_schema["properties"].contains("cursor"));
    }
}

// Reads the first page, follows next_cursor to the end, then proves the whole from the dates
// alone: the right count in strictly rising order leaves no room for a lost or repeated bar.
TEST_F(ResultBudgetTools, TheLongestBarHistoryComesWholeAcrossPages) {
  fake->route("GET", "/siseJson.nhn", text_response(bars_text(100000)));
  Json page = pyjson::loads(call("get_ohlcv", {{"code", "005930"}, {"count", 100000}}).first_text());
  ASSERT_TRUE(page["paging"]["has_next"].get<bool>());
  EXPECT_THAT(page["paging"]["note"].get<std::string>(), HasSubstr("100000개를 나눠 보내요"));
  EXPECT_EQ(page["_meta"]["coverage"]["reason"], "pagination");
  // Taken after the first page, so that the comparison after the loop shows that later pages sent
  // no further request.
  const std::size_t requests = fake->requests().size();
  std::vector<std::string> dates;
  int pages = 1;
  while (true) {
    for (const auto& bar : page["bars"]) dates.push_back(bar["date"].get<std::string>());
    if (!page["next_cursor"].is_string()) break;
    page = pyjson::loads(call("get_ohlcv", {{"code", "005930"}, {"cursor", page["next_cursor"]}}).first_text());
    // Bounds the loop in case a cursor never ends; the counter includes the first page.
    ASSERT_LT(++pages, 1000);
  }
  EXPECT_EQ(fake->requests().size(), requests);  // the pages come from the one read
  ASSERT_EQ(dates.size(), 100000u);
  EXPECT_TRUE(std::is_sorted(dates.begin(), dates.end()));
  // is_sorted accepts equal neighbours, so this second check is what rules out a repeated date.
  EXPECT_EQ(std::adjacent_find(dates.begin(), dates.end()), dates.end());
}

// Follows the cursors of a paged tool; returns every row of `list` in order.
std::vector<Json> all_pages(ResultBudgetTools& t, const std::string& tool, const Json& args, const std::string& list) {
  std::vector<Json> rows;
  Json page = pyjson::loads(t.call(tool, args).first_text());
  EXPECT_TRUE(page.value("next_cursor", Json()).is_string()) << tool << " fits one result: the table checks nothing";
  // The rows of a page are stored before its cursor is looked at, so the last page counts too. A
  // missing or null cursor ends the loop.
  for (int pages = 1;; ++pages) {
    for (const auto& row : page[list]) rows.push_back(row);
    if (!page.value("next_cursor", Json()).is_string()) break;
    // Sends the cursor without the first call's arguments, so the cursor alone must be enough to
    // continue the same list.
    page = pyjson::loads(t.call(tool, {{"cursor", page["next_cursor"]}}).first_text());
    if (pages > 200) {
      ADD_FAILURE() << tool << ": no end of pages";
      break;
    }
  }
  return rows;
}

TEST_F(ResultBudgetTools, MultiCodeToolsAtTheirLargestArgumentsPageEveryRowOnce) {
  auto sim = std::make_shared<hanweb::testing::PortalSim>();
  sim->latency = std::chrono::microseconds(0);
  // Takes the place of the fixture's fake transport for this test; TearDown resets the transport
  // either way.
  http::set_transport(sim);
  struct Case {
    const char* tool;
    int codes;
    Json extra;
    const char* list;
  } cases[] = {
      {"scan_stocks_to_snapshot", 500, Json{{"days", 252}, {"include_financial", true}}, "rows"},
      {"get_multi_chart_stats", 200, Json{{"days", 252}}, "rows"},
  };
  for (const auto& c : cases) {
    const auto codes = hanweb::testing::codes_n(c.codes);
    Json args = c.extra;
    args["codes"] = codes;
    const auto rows = all_pages(*this, c.tool, args, c.list);
    // Fatal, because the loop below indexes both lists by the same position.
    ASSERT_EQ(rows.size(), codes.size()) << c.tool;
    // Rows must come back in the order the codes were given, across page borders as well.
    for (std::size_t i = 0; i < rows.size(); ++i) EXPECT_EQ(rows[i]["code"], codes[i]) << c.tool;
  }
}

TEST_F(ResultBudgetTools, AChartPageTooLargeForAResultIsWrittenToAFile) {
  fake->route("GET", "/siseJson.nhn", text_response(bars_text(3000)));
  const mcp::ToolResult r = call("get_chart_page", {{"code", "005930"}, {"count", 3000}});
  const std::string text = r.first_text();
  EXPECT_THAT(text, HasSubstr("파일로 저장했어요"));
  const auto charts = home / "product" / "charts";
  ASSERT_TRUE(std::filesystem::exists(charts));
  std::vector<std::filesystem::path> written;
  for (const auto& e : std::filesystem::directory_iterator(charts)) written.push_back(e.path());
  // Exactly one file, so written[0] is the page that the answer names.
  ASSERT_EQ(written.size(), 1u);
  EXPECT_THAT(text, HasSubstr(written[0].string()));
  EXPECT_THAT(text, HasSubstr("file://" + written[0].string()));
  const std::string page = *files::read_file(written[0]);
  // Shows that the file was needed: the page alone is over the budget, while call() has already
  // checked that the answer pointing to it is within.
  EXPECT_GT(mcp::estimate_tokens(page), mcp::kResultTokenBudget);
  // The closing tag shows that the page was written to its end, not cut to fit.
  EXPECT_THAT(page, HasSubstr("</html>"));
  EXPECT_THAT(text, HasSubstr("\"page_file\""));
  // the page of several periods, with its default arguments, goes the same way
  const mcp::ToolResult multi = call("get_multi_chart_page", {{"code", "005930"}});
  EXPECT_THAT(multi.first_text(), HasSubstr("multi-chart-005930-"));
  EXPECT_THAT(multi.first_text(), HasSubstr("file://"));
  // a small page still comes inline
  fake->route("GET", "/siseJson.nhn", text_response(bars_text(30)));
  // Without this, the 3000 bars read earlier could still be served from the cache in place of the
  // new 30.
  cache::clear();
  EXPECT_THAT(call("get_chart_page", {{"code", "005930"}, {"count", 30}}).first_text(), HasSubstr("<html"));
}

// A long daily history from the US source (about 40 years): the longest result measured.
class UsResultBudget : public us::testing::UsSourceTest {
 protected:
  void SetUp() override {
    // The base class goes first, so its set-up is done before the server is built.
    UsSourceTest::SetUp();
    server = make_tool_server();
  }
  std::unique_ptr<surface::LoomFastMCP> server;
};

TEST_F(UsResultBudget, AFortyYearHistoryComesWholeAcrossPages) {
  std::vector<us::testing::FakeBar> bars;
  const date::sys_days first = date::sys_days(date::year(1984) / 1 / 2);
  // 10000 bars is about forty years of trading days. The dates here are consecutive calendar days,
  // so they span some 27 years; the number of rows is what matters.
  for (int i = 0; i < 10000; ++i) {
    const double c = 10 + (i % 300) * 0.25;
    bars.push_back({date::format("%F", first + date::days(i)), c, c + 1, c - 1, c, c, 1000 + i});
  }
  fake->set_history("AAPL", us::testing::daily_history(bars, Json{{"exchangeTimezoneName", "America/New_York"}}));
  // Holds the position of the last row received. Each page must start at the next one: after a
  // page ending at 400, "from" has to be 401, so a gap or an overlap fails at once.
  std::size_t seen = 0;
  mcp::ToolResult r = server->call_tool("us_get_history", {{"ticker", "AAPL"}, {"period", "max"}});
  for (int pages = 1;; ++pages) {
    ASSERT_FALSE(r.is_error) << r.first_text().substr(0, 300);
    EXPECT_LE(mcp::estimate_result_tokens(r), mcp::kResultTokenBudget);
    const Json page = pyjson::loads(r.first_text());
    // Fatal, because the lines below read the paging block; a history that fitted one result would
    // also leave nothing to test.
    ASSERT_TRUE(page.contains("paging")) << "one result held the whole history";
    EXPECT_EQ(page["paging"]["from"], seen + 1);
    seen = page["paging"]["to"].get<std::size_t>();
    if (!page["next_cursor"].is_string()) break;
    ASSERT_LT(pages, 200);
    r = server->call_tool("us_get_history", {{"cursor", page["next_cursor"]}});
  }
  EXPECT_EQ(seen, 10000u);
}

}  // namespace
}  // namespace priceloom::server
