// Watched stocks in the KRX look-up results: the suite watch list marks them, and a list that
// cannot be read marks nothing without failing the look-up.
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "hanweb/access.h"
#include "hanweb/hanweb_fixture.h"
#include "platform/cache.h"
#include "platform/clock.h"
#include "platform/pyjson.h"
#include "server/tool_server.h"

namespace priceloom::server {
namespace {

namespace fs = std::filesystem;
using hanweb::testing::json_response;
using hanweb::testing::text_response;
using namespace std::chrono_literals;

// Runs the look-up tools of a complete tool server against canned answers, with the suite folder
// moved to a temporary directory. A test writes watchlist.json there and compares the rows from
// marks() with what that list should give.
class WatchMarks : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "pl-star-XXXXXX").string();
    // mkdtemp overwrites the six X in place, hence the mutable buffer. If it fails, ASSERT leaves
    // SetUp and the test body does not run.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    home = pattern;
    ::setenv("HARBORLINE_HOME", home.c_str(), 1);
    // Transport and clock are in place before the server is made. The date below is midnight UTC,
    // so adding one hour gives 01:00 UTC, which is 10:00 in Seoul (UTC+9).
    fake = std::make_shared<http::FakeTransport>();
    http::set_transport(fake);
    // Thursday 2026-10-08, 10:00 in Seoul
    set_clock(std::make_shared<FixedClock>(Instant(date::sys_days(date::year(2026) / 10 / 8)) + 1h, kst_zone()));
    // Both stores outlive a single test, so answers kept from an earlier one are dropped first.
    cache::clear();
    hanweb::sosok_memo_clear_for_tests();
    server = make_tool_server();

    // Three hits: the two with a Korean market type end up in "results", the one with nationCode
    // USA in "us_tickers".
    fake->route("GET", "/front-api/search/autoComplete",
                json_response({{"isSuccess", true},
                               {"result",
                                {{"items", Json::array({{{"code", "005930"}, {"name", "삼성전자"}, {"typeName", "코스피"}},
                                                        {{"code", "000660"}, {"name", "SK하이닉스"}, {"typeName", "코스피"}},
                                                        {{"code", "SSNLF"}, {"name", "Samsung"}, {"nationCode", "USA"}}})}}}}));
    for (const char* code : {"005930", "000660"}) {
      // The price arrives as text with a thousands comma; marks() expects the number 71000 from
      // it.
      fake->route("GET", std::string("/api/domestic/detail/") + code + "/detail",
                  json_response({{"itemcode", code}, {"itemname", "종목"}, {"nowPrice", "71,000"}}));
      fake->route("GET", std::string("/api/domestic/detail/") + code + "/sosok", json_response({{"sosok", "KOSPI"}}));
    }
    // A single bar, dated the day before the fixed clock, which is why marks() expects a count of
    // 1.
    fake->route("GET", "/siseJson.nhn", text_response("[\"20261007\", 1, 2, 1, 2, 10]"));
  }
  void TearDown() override {
    ::unsetenv("HARBORLINE_HOME");
    cache::clear();
    set_clock(nullptr);
    http::set_transport(nullptr);
    std::error_code ec;
    // The error_code overload reports a failed removal through ec instead of throwing out of
    // TearDown.
    fs::remove_all(home, ec);
  }

  // The temporary stream closes at the end of the statement, so the bytes are on disk before the
  // next look-up. Opening truncates, so a second call replaces the list, and binary mode keeps the
  // bytes as given.
  void write_list(const std::string& bytes) { std::ofstream(home / "watchlist.json", std::ios::binary) << bytes; }

  Json call(const std::string& tool, const Json& args) {
    mcp::ToolResult r = server->call_tool(tool, args);
    // EXPECT rather than ASSERT, because ASSERT cannot be used in a function that returns a value.
    EXPECT_FALSE(r.is_error) << r.first_text();
    return pyjson::loads(r.first_text());
  }

  // (watched, watch_mark) of the two searched stocks, then of the quote, the bars and the US hit's keys
  std::vector<Json> marks() {
    const Json found = call("search_stock", {{"query", "삼성"}});
    EXPECT_EQ(found["results"].size(), 2u);
    EXPECT_FALSE(found["us_tickers"][0].contains("watched"));  // the list holds KRX codes only
    std::vector<Json> out;
    // The braces build a three-element JSON array such as {"005930", true, "★"}. With two hits,
    // two quotes and one set of bars, marks() returns five rows in that order.
    for (const Json& hit : found["results"]) out.push_back({hit["code"], hit["watched"], hit["watch_mark"]});
    for (const char* code : {"005930", "000660"}) {
      const Json quote = call("get_current_price", {{"code", code}});
      EXPECT_EQ(quote["price"], 71000);
      out.push_back({quote["code"], quote["watched"], quote["watch_mark"]});
    }
    const Json bars = call("get_ohlcv", {{"code", "005930"}});
    EXPECT_EQ(bars["count"], 1);
    out.push_back({bars["code"], bars["watched"], bars["watch_mark"]});
    return out;
  }

  fs::path home;
  std::shared_ptr<http::FakeTransport> fake;
  std::unique_ptr<surface::LoomFastMCP> server;
};

TEST_F(WatchMarks, WatchedCodesCarryTheStar) {
  // 035720 is on the list but in none of the answers, so it must leave no trace, while 000660 is
  // found but unwatched and gets false with an empty mark.
  write_list(R"({"stocks": [{"code": "005930", "name": "삼성전자"}, {"code": "035720", "name": "카카오"}]})");
  EXPECT_EQ(marks(), (std::vector<Json>{{"005930", true, "★"},
                                        {"000660", false, ""},
                                        {"005930", true, "★"},
                                        {"000660", false, ""},
                                        {"005930", true, "★"}}));

  // the list is read anew on every look-up, and the source's name stays as it was
  write_list(R"({"stocks": [{"code": "000660"}]})");
  // No cache is cleared between the two lists, so a mark stored along with a cached search result
  // would show up here as a stale star on 005930.
  const Json found = call("search_stock", {{"query", "삼성"}});
  // Comparing the whole object also proves that the name has no star added and that the hit has no
  // further keys.
  EXPECT_EQ(found["results"][0], Json::parse(R"({"code": "005930", "name": "삼성전자", "market": "코스피",
                                                 "watched": false, "watch_mark": ""})"));
  EXPECT_EQ(found["results"][1]["watch_mark"], "★");
}

TEST_F(WatchMarks, UnreadableListMarksNothingAndFailsNothing) {
  const std::vector<Json> none{{"005930", false, ""},
                               {"000660", false, ""},
                               {"005930", false, ""},
                               {"000660", false, ""},
                               {"005930", false, ""}};
  EXPECT_EQ(marks(), none) << "no list file";
  // The text stops inside the array, so it cannot be parsed. The look-ups must still succeed,
  // which call() checks for each one.
  write_list("{\"stocks\": [{\"code\": \"005930\"");
  EXPECT_EQ(marks(), none) << "cut-off file";
  // a byte-order mark is read as one: the list is there
  write_list("\xEF\xBB\xBF{\"stocks\": [{\"code\": \"005930\"}]}");
  // The same rows as for a plain list of 005930, which also shows that the failed reads before it
  // left nothing behind.
  EXPECT_EQ(marks(), (std::vector<Json>{{"005930", true, "★"},
                                        {"000660", false, ""},
                                        {"005930", true, "★"},
                                        {"000660", false, ""},
                                        {"005930", true, "★"}}))
      << "byte-order mark";
  // a suite folder that cannot be made
  std::ofstream(home / "blocker") << "x";
  ::setenv("HARBORLINE_HOME", (home / "blocker" / "sub").c_str(), 1);
  // "blocker" is a regular file, so no folder can be made beneath it. TearDown still removes the
  // right directory, because it uses home and not the variable.
  EXPECT_EQ(marks(), none) << "unusable folder";
}

}  // namespace
}  // namespace priceloom::server
