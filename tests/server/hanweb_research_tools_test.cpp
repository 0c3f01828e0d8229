/*
 * Runs the news, disclosure, consensus and report tools in process against a fake portal and
 * checks how honestly their envelopes describe the answer. Each test routes canned responses on
 * the fake transport, calls a tool through the fixture, and reads the parsed JSON or the refusal
 * message. The main concerns are whether more pages follow, how exact a time is, and whether
 * missing data means none, partial or a failed source. Transport, clock and cache are
 * process-wide, so tests that call a tool again after changing a route clear the cache first where
 * an earlier answer could hide the change.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "hanweb/access.h"
#include "platform/cache.h"
#include "platform/clock.h"
#include "platform/http.h"
#include "platform/pyjson.h"
#include "server/tool_server.h"

namespace priceloom::server {
namespace {

using ::testing::HasSubstr;

// Builds one search hit in the portal's markup: linked title, press name, then the displayed time.
// An empty time leaves the element there with no text, which is how a hit without a time is made.
std::string article(const std::string& title, const std::string& time) {
  return "<a href=\"https://a/" + title + "\" data-heatmap-target=\".tit\"><span>" + title +
         "</span></a><div data-sds-comp=\"Profile\"><a class=\"profile-info-title\"><span>언론</span></a>"
         "<span class=\"profile-info-subtext\"><span>" +
         time + "</span></span></div>";
}

// The clock is fixed because relative times such as "45분 전" are resolved against it; with the real
// clock the expected datetimes would change from run to run.
class HanwebResearchTools : public ::testing::Test {
 protected:
  void SetUp() override {
    fake = std::make_shared<http::FakeTransport>();
    http::set_transport(fake);
    cache::clear();
    // 2026-10-08 10:00 in Seoul
    set_clock(std::make_shared<FixedClock>(Instant(date::sys_days(date::year(2026) / 10 / 8)) + std::chrono::hours(1),
                                           zone("Asia/Seoul")));
    server = make_tool_server();
  }
  void TearDown() override {
    cache::clear();
    set_clock(nullptr);
    http::set_transport(nullptr);
  }
  // An error result fails the test without ending it; the first text block is parsed either way.
  Json call(const std::string& tool, const Json& args) {
    mcp::ToolResult r = server->call_tool(tool, args);
    EXPECT_FALSE(r.is_error) << r.first_text();
    return pyjson::loads(r.first_text());
  }
  // Gives back the message of the Error the call must throw. If nothing is thrown it records a
  // failure and returns an empty string, which also fails the caller's text check.
  std::string refusal(const std::string& tool, const Json& args) {
    try {
      server->call_tool(tool, args);
    } catch (const Error& e) {
      return e.message();
    }
    ADD_FAILURE() << tool << " was not refused";
    return "";
  }

  std::shared_ptr<http::FakeTransport> fake;
  std::unique_ptr<surface::LoomFastMCP> server;
};

TEST_F(HanwebResearchTools, DaySearchStoppedAtItsPageLimitIsPartial) {
  // Each answer names a following page, so the search never runs dry and just the limit of one
  // page ends it. The titles carry the start value, which keeps the hits of different pages
  // distinct.
  fake->route("GET", "/p/newssearch/4/api/tab/more", [](const http::Request& r) {
    const std::string start = r.url.substr(r.url.find("start=") + 6);
    Json page = {{"collection", Json::array({Json{{"html", article("t" + start, "3시간 전") + article("u" + start, "")}}})},
                 {"url", "/next"}};
    return http::make_response(200, page.dump());
  });
  Json out = call("search_news", {{"query", "삼성전자"}, {"day", "2026-10-07"}, {"pages", 1}});
  EXPECT_EQ(out["exhausted"], false);
  ASSERT_EQ(out["items"].size(), 2u);
  // The second hit shows no time, so it takes the day that was searched and says that only the
  // date is known.
  EXPECT_EQ(out["items"][1]["datetime"], "2026-10-07");
  EXPECT_EQ(out["items"][1]["time_basis"], "date_only");
  const Json& meta = out["_meta"];
  EXPECT_EQ(meta["data_completeness"], "partial");
  EXPECT_EQ(meta["coverage"]["reason"], "pagination");
  EXPECT_EQ(meta["data_as_of"], "2026-10-07");
  EXPECT_EQ(meta["warnings"].size(), 2u);  // the time basis and the page limit

  EXPECT_THAT(refusal("search_news", {{"query", "삼성전자"}, {"day", "10/07"}}), HasSubstr("YYYY-MM-DD"));
  EXPECT_THAT(refusal("search_news", {{"query", " "}}), HasSubstr("query"));
}

// A stock's list of `size` entries served page by page as the portal does; `total`: the news
// bundles carry the portal's count (npos: no count given).
http::FakeTransport::Handler paged_list(std::size_t size, bool news, std::size_t total) {
  // Captures by value because the handler is called after paged_list has returned and its
  // parameters are gone.
  return [=](const http::Request& r) {
    auto number = [&](const std::string& key) {
      // stoul stops at the first character that is not a digit, so "page=2&pageSize=30" yields 2
      // for page. The "=" in the search keeps page from matching pageSize.
      const auto at = r.url.find(key + "=");
      return static_cast<std::size_t>(std::stoul(r.url.substr(at + key.size() + 1)));
    };
    const std::size_t page = number("page"), page_size = number("pageSize");
    Json entries = Json::array();
    // For 45 entries at 20 a page, page 3 covers 40 to 44. A page past the end never enters the
    // loop and is answered with an empty list.
    for (std::size_t i = (page - 1) * page_size; i < std::min(size, page * page_size); ++i)
      entries.push_back(Json{{"title", "제목 " + std::to_string(i)}, {"datetime", "202610071323"}});
    // Disclosures come as a bare array of entries, while news entries sit under items in a bundle
    // inside an outer array.
    if (!news) return http::make_response(200, entries.dump());
    Json bundle = {{"items", entries}};
    if (total != std::string::npos) bundle["total"] = total;
    return http::make_response(200, Json::array({bundle}).dump());
  };
}

TEST_F(HanwebResearchTools, NewsAndDisclosurePagesSayWhetherMoreFollow) {
  constexpr std::size_t none = std::string::npos;
  struct Case {
    const char* tool;
    std::size_t size, total, page, page_size;
    bool has_next;
    std::size_t requests;  // a full page without a count looks one page ahead
  };
  // With a count, page times page_size settles it: 20 of 45 leaves more, 60 does not. Without one,
  // a short page is the last, as with 7 of 20. A full page needs a second request: 40 entries
  // leave page 3 empty, 41 leave one row on it.
  const std::vector<Case> cases = {
      {"get_stock_news", 45, 45, 1, 20, true, 1},   {"get_stock_news", 45, 45, 3, 20, false, 1},
      {"get_stock_news", 40, 40, 2, 20, false, 1},  {"get_stock_news", 40, none, 2, 20, false, 2},
      {"get_stock_news", 41, none, 2, 20, true, 2}, {"get_stock_news", 7, none, 1, 20, false, 1},
      {"get_disclosure_list", 60, none, 2, 30, false, 2}, {"get_disclosure_list", 61, none, 2, 30, true, 2},
      {"get_disclosure_list", 59, none, 2, 30, false, 1}, {"get_disclosure_list", 0, none, 1, 30, false, 1},
  };
  for (const auto& c : cases) {
    const bool news = std::string(c.tool) == "get_stock_news";
    const std::string label = std::string(c.tool) + " " + std::to_string(c.size) + " p" + std::to_string(c.page);
    // Cache and request log are both emptied for each case; a page cached by an earlier case would
    // lower the request count checked below.
    cache::clear();
    fake->clear_requests();
    fake->route("GET", news ? "/api/news/stock/005930" : "/api/stock/005930/disclosure", paged_list(c.size, news, c.total));
    const Json out = call(c.tool, {{"code", "005930"}, {"page", c.page}, {"page_size", c.page_size}});
    EXPECT_EQ(out["has_next"], c.has_next) << label;
    EXPECT_EQ(out["page"], c.page) << label;
    EXPECT_EQ(out["page_size"], c.page_size) << label;
    if (news) {
      EXPECT_EQ(out["total_count"], c.total == none ? Json(nullptr) : Json(c.total)) << label;
    }
    EXPECT_EQ(fake->requests().size(), c.requests) << label;
    // the page looked at ahead is kept for the call that fetches it
    if (c.requests == 2) {
      // The next page is short or empty in each of the cases that looked ahead, so fetching it
      // needs no further look ahead and the count stays at 2.
      call(c.tool, {{"code", "005930"}, {"page", c.page + 1}, {"page_size", c.page_size}});
      EXPECT_EQ(fake->requests().size(), 2u) << label;
    }
  }
  // a look ahead that fails leaves the answer standing, saying it could not tell
  cache::clear();
  // One row fills a page of size 1, so the tool has to look at page 2, which fails. has_next must
  // then be null, since false would claim that the list ends here.
  fake->route("GET", "/api/stock/005930/disclosure", [](const http::Request& r) {
    if (r.url.find("page=2") != std::string::npos) return http::make_response(500, "");
    return http::make_response(200, Json::array({Json{{"title", "하나"}}}).dump());
  });
  const Json out = call("get_disclosure_list", {{"code", "005930"}, {"page_size", 1}});
  EXPECT_TRUE(out["has_next"].is_null());
  EXPECT_EQ(out["disclosures"].size(), 1u);
  EXPECT_THAT(out["_meta"]["warnings"].dump(), HasSubstr("다음 쪽이 있는지 확인하지 못했어요"));
}

// A portal that answers every page past the end with its last page again (`reversed`: that
// page's entries in the opposite order).
http::FakeTransport::Handler last_page_repeated(std::size_t size, bool news, bool reversed) {
  return [=](const http::Request& r) {
    auto number = [&](const std::string& key) {
      const auto at = r.url.find(key + "=");
      return static_cast<std::size_t>(std::stoul(r.url.substr(at + key.size() + 1)));
    };
    // Rounds up, so 60 entries at 30 a page give 89 / 30 = 2 as the last page, and a partly filled
    // page would still count.
    const std::size_t page_size = number("pageSize"), last = (size + page_size - 1) / page_size;
    const std::size_t page = number("page");
    Json entries = Json::array();
    // Clamping to the last page makes page 3 of 60 entries return 30 to 59 again, the same rows as
    // page 2.
    for (std::size_t i = (std::min(page, last) - 1) * page_size; i < std::min(size, std::min(page, last) * page_size); ++i)
      entries.push_back(Json{{"title", "제목 " + std::to_string(i)}, {"datetime", "202610071323"}});
    // Only the repeats past the end are turned round; the real last page keeps its order, so the
    // two differ in order alone.
    if (reversed && page > last) std::reverse(entries.begin(), entries.end());
    if (!news) return http::make_response(200, entries.dump());
    return http::make_response(200, Json::array({Json{{"items", entries}}}).dump());
  };
}

TEST_F(HanwebResearchTools, ANextPageRepeatingThisOneIsNoNextPage) {
  struct Case {
    const char* tool;
    std::size_t page;
    bool reversed;
    bool has_next;
  };
  // Page 1 is followed by different rows, so more follow. Page 2 is followed by a copy of itself,
  // so nothing does, although the copy is full. News gets no total from this portal and must also
  // decide by comparing rows.
  const std::vector<Case> cases = {
      {"get_disclosure_list", 2, false, false}, {"get_disclosure_list", 1, false, true},
      {"get_disclosure_list", 3, false, false},  // asked past the end: the repeat is still no next page
      {"get_disclosure_list", 2, true, true},    // the same rows in another order are another page
      {"get_stock_news", 2, false, false},      {"get_stock_news", 1, false, true},
  };
  for (const auto& c : cases) {
    const bool news = std::string(c.tool) == "get_stock_news";
    const std::string label = std::string(c.tool) + " p" + std::to_string(c.page) + (c.reversed ? " reversed" : "");
    cache::clear();
    fake->route("GET", news ? "/api/news/stock/005930" : "/api/stock/005930/disclosure", last_page_repeated(60, news, c.reversed));
    const Json out = call(c.tool, {{"code", "005930"}, {"page", c.page}, {"page_size", 30}});
    EXPECT_EQ(out["has_next"], c.has_next) << label;
    // Even page 3, past the end, keeps the 30 rows the portal sent; the repeat affects has_next
    // and not the rows.
    EXPECT_EQ(out[news ? "items" : "disclosures"].size(), 30u) << label;
  }
}

TEST_F(HanwebResearchTools, AServerErrorIsAFailedSourceNotAChangedFormat) {
  // The body is HTML where JSON is expected, so the status has to be judged before parsing;
  // otherwise the message would speak of the format and not of HTTP 500.
  fake->route("GET", "/api/stock/005930/disclosure", http::make_response(500, "<html>Internal Server Error</html>", "text/html"));
  EXPECT_EQ(refusal("get_disclosure_list", {{"code", "005930"}, {"page", 1}, {"page_size", 20}}),
            "공시 목록(005930): 네이버가 오류로 응답했어요(HTTP 500). 잠시 후 다시 시도해 주세요.");
}

TEST_F(HanwebResearchTools, SearchRowsShowTheirTimeBasis) {
  fake->route("GET", "/search.naver",
              http::make_response(200, article("a", "45분 전"), "text/html; charset=utf-8"));
  Json out = call("search_news", {{"query", "삼성전자"}});
  ASSERT_EQ(out["items"].size(), 1u);
  // 45 minutes before the fixed 10:00 is 09:15.
  EXPECT_EQ(out["items"][0]["datetime"], "2026-10-08 09:15");
  EXPECT_EQ(out["items"][0]["time_basis"], "relative_display");
  EXPECT_THAT(out["_meta"]["warnings"][0].get<std::string>(), HasSubstr("time_basis"));
  // An approximate time is a matter for the warning; no hit is missing, so the result still counts
  // as complete.
  EXPECT_EQ(out["_meta"]["data_completeness"], "complete");
}

TEST_F(HanwebResearchTools, ArticleTimeRefusesAForeignAddressWithoutARequest) {
  EXPECT_THAT(refusal("get_article_time", {{"hanweb_url", "http://169.254.169.254/latest/meta-data"}}),
              HasSubstr("네이버 뉴스 기사 주소"));
  EXPECT_EQ(fake->requests().size(), 0u);
  // A page that loads but holds no time is an answer and not an error: the datetime is empty, its
  // basis unknown and the completeness none.
  fake->route("GET", "/mnews/article/001/0000000001", http::make_response(200, "<p>없음</p>", "text/html"));
  Json out = call("get_article_time", {{"hanweb_url", "https://n.news.naver.com/mnews/article/001/0000000001"}});
  EXPECT_EQ(out["datetime"], "");
  EXPECT_EQ(out["time_basis"], "unknown");
  EXPECT_EQ(out["_meta"]["data_completeness"], "none");
}

TEST_F(HanwebResearchTools, ConsensusKeepsItsRecordWhenTheStatementBasisFails) {
  // The opinion figures are read from a script variable inside the page, so this one line is
  // enough for a record with 매수 at 5.
  const std::string page = "<script>var chartData3 = {\"today\": [{\"name\": \"매수\", \"y\": 5}]};</script>";
  fake->route("GET", "/v2/company/c1010001.aspx", http::make_response(200, page, "text/html"));
  Json out = call("get_consensus", {{"symbol", "005930"}});
  EXPECT_EQ(out["opinion"]["매수"], 5);
  EXPECT_EQ(out["fs_basis"], Json::object());  // no tokens on the page: not confirmed, never guessed
  EXPECT_TRUE(out.contains("fs_basis_note"));
  EXPECT_EQ(out["_meta"]["entity"]["stock_code"], "005930");

  cache::clear();
  int calls = 0;
  fake->route("GET", "/v2/company/c1010001.aspx", [&](const http::Request&) {
    // The first request delivers the page and each later one fails, so the opinion is read but the
    // statement basis is not.
    if (++calls > 1) throw http::ConnectError("refused");
    return http::make_response(200, page, "text/html");
  });
  Json partial = call("get_consensus", {{"code", "005930"}});
  // Null says the basis could not be read, unlike the empty object above, which says the page was
  // read and held nothing to confirm it.
  EXPECT_EQ(partial["fs_basis"], nullptr);
  EXPECT_EQ(partial["_meta"]["data_completeness"], "partial");

  EXPECT_THAT(refusal("get_consensus", {{"code", "5930"}}), HasSubstr("6자리"));
  cache::clear();
  // Now the first request fails too, so there is no record to keep and the call is refused instead
  // of returning a partial one.
  fake->fail("GET", "/v2/company/c1010001.aspx", [] { throw http::TimeoutError("timed out"); });
  EXPECT_THAT(refusal("get_consensus", {{"code", "005930"}}), HasSubstr("연결하지 못했어요"));
}

TEST_F(HanwebResearchTools, ReportRangeFullToItsSizeMayHoldMore) {
  Json items = Json::array();
  // Three reports dated 2026-09-01 to 2026-09-03 exactly fill the requested size of 3. The tool
  // cannot tell whether the range holds more, so it says partial, and the newest date becomes
  // data_as_of.
  for (int i = 0; i < 3; ++i) items.push_back({{"nid", 10 + i}, {"itemCode", "005930"}, {"writeDate", "2026-09-0" + std::to_string(i + 1)}});
  fake->route("GET", "/api/stockSecurity/researches/v2/company", http::make_response(200, Json{{"items", items}}.dump()));
  Json out = call("get_reports", {{"code", "005930"}, {"date_from", "2026-09-01"}, {"date_to", "2026-09-30"}, {"size", 3}});
  EXPECT_EQ(out["reports"].size(), 3u);
  EXPECT_EQ(out["reports"][0]["page_url"], "https://stock.naver.com/research/company/10");
  EXPECT_EQ(out["_meta"]["data_as_of"], "2026-09-03");
  EXPECT_EQ(out["_meta"]["data_completeness"], "partial");
  // A range needs both ends: date_from alone is refused and the message names the missing
  // argument.
  EXPECT_THAT(refusal("get_reports", {{"code", "005930"}, {"date_from", "2026-09-01"}}), HasSubstr("date_to"));
  EXPECT_THAT(refusal("get_report_detail", {{"nid", "1/../2"}}), HasSubstr("숫자로만"));
}

}  // namespace
}  // namespace priceloom::server
