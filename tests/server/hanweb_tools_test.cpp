/*
 * Runs the quote and chart tools through an in-process tool server and checks the JSON, or the
 * refusal text, that each call gives back. A test registers canned answers by method and path on a
 * fake transport, sends arguments through call() or refusal(), and then reads the reply, its
 * `_meta` block and sometimes the requests that went out. The transport, the clock, the caches and
 * the home variable are shared by the whole process, so the fixture sets them before each test and
 * resets them after. A test that repeats a call under a new clock or body clears the cache in
 * between.
 */
#include <cstdlib>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "hanweb/access.h"
#include "hanweb/hanweb_fixture.h"
#include "platform/cache.h"
#include "platform/clock.h"
#include "platform/metrics.h"
#include "platform/pyjson.h"
#include "server/tool_server.h"
#include "support/temp_dir.h"
#include "surface/reply_envelope.h"

namespace priceloom::server {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;
using hanweb::testing::json_response;
using hanweb::testing::param;
using hanweb::testing::text_response;
using namespace std::chrono_literals;

// Thursday 2026-10-08, 10:00 in Seoul: the regular session is running.
const Instant kSessionMorning = Instant(date::sys_days(date::year(2026) / 10 / 8)) + 1h;

class HanwebTools : public ::testing::Test {
 protected:
  void SetUp() override {
    // an empty watch list, whatever the user running the tests has
    home = std::make_unique<fixture::TempDir>("pl-hanweb-tools");
    ::setenv("HARBORLINE_HOME", home->path().c_str(), 1);
    // The fixture keeps its own pointer to the transport it hands over, so a test can add routes
    // and read requests() later.
    fake = std::make_shared<http::FakeTransport>();
    http::set_transport(fake);
    // The fixed instant is 01:00 UTC, which the Seoul zone shows as 10:00 on the same date.
    clock = std::make_shared<FixedClock>(kSessionMorning, kst_zone());
    set_clock(clock);
    // Several tests ask for 005930, so an answer cached by an earlier one could otherwise be
    // served without a request.
    cache::clear();
    hanweb::sosok_memo_clear_for_tests();
    server = make_tool_server();
  }
  // gtest calls this before the members are destroyed, so the server still exists while the clock
  // and transport are set back to null.
  void TearDown() override {
    ::unsetenv("HARBORLINE_HOME");
    cache::clear();
    set_clock(nullptr);
    http::set_transport(nullptr);
  }

  // Returns the tool's first text parsed as JSON. An error result is recorded as a failure but
  // does not stop the test: the text is still parsed, and the checks that follow run on whatever
  // came out.
  Json call(const std::string& tool, const Json& args) {
    mcp::ToolResult r = server->call_tool(tool, args);
    EXPECT_FALSE(r.is_error) << r.first_text();
    return pyjson::loads(r.first_text());
  }
  // Returns the message of the ToolError the call throws. Only a throw counts: a result that comes
  // back, even one marked as an error, adds a failure and yields "", which then fails the caller's
  // match as well. Other exception types pass through.
  std::string refusal(const std::string& tool, const Json& args) {
    try {
      server->call_tool(tool, args);
    } catch (const mcp::ToolError& e) {
      return e.message();
    }
    ADD_FAILURE() << tool << " was not refused";
    return "";
  }

  // Members are destroyed in reverse order of declaration, so this one has to stay above the
  // server for its directory to outlive it.
  std::unique_ptr<fixture::TempDir> home;  // goes last, after the server
  std::shared_ptr<http::FakeTransport> fake;
  std::shared_ptr<FixedClock> clock;
  std::unique_ptr<surface::LoomFastMCP> server;
};

TEST_F(HanwebTools, MalformedArgumentsAreRefusedBeforeAnyRequest) {
  EXPECT_THAT(refusal("get_ohlcv", {{"code", "00593"}}), HasSubstr("search_stock"));
  EXPECT_THAT(refusal("get_current_price", {{"code", "../x12"}}), HasSubstr("6자리"));
  EXPECT_THAT(refusal("get_investor_flow", {{"code", "삼성전자"}}), HasSubstr("search_stock"));
  EXPECT_THAT(refusal("get_ohlcv", {{"code", "005930"}, {"count", 0}}), HasSubstr("count"));
  // An end without a start is refused: the message asks for the missing start.
  EXPECT_THAT(refusal("get_ohlcv", {{"code", "005930"}, {"end", "20261001"}}), HasSubstr("start"));
  EXPECT_THAT(refusal("get_ohlcv", {{"code", "005930"}, {"start", "20261002"}, {"end", "20261001"}}), HasSubstr("늦어요"));
  // The shape is right but February 2026 has 28 days, so a check of the digits alone would let
  // this through.
  EXPECT_THAT(refusal("get_ohlcv", {{"code", "005930"}, {"start", "2026-02-30"}}), HasSubstr("YYYYMMDD"));
  // The day lacks its leading zero, so this is neither YYYYMMDD nor YYYY-MM-DD.
  EXPECT_THAT(refusal("get_regular_session_close", {{"code", "005930"}, {"day", "2026-10-8"}}), HasSubstr("YYYY"));
  EXPECT_THAT(refusal("get_investor_flow", {{"code", "005930"}, {"days", 0}}), HasSubstr("days"));
  EXPECT_THAT(refusal("search_stock", {{"query", "  "}}), HasSubstr("query"));
  // Holds for every call above, which shows that the arguments are checked before the network is
  // touched.
  EXPECT_TRUE(fake->requests().empty());
}

// With a start and no end, the end is taken from the fixed clock. Dates go out without dashes and
// come back with them: 2026-09-01 is sent as 20260901.
TEST_F(HanwebTools, DateRangeEndsTodayInSeoulByDefault) {
  fake->route("GET", "/siseJson.naver", text_response("[\n[\"20260901\", 1, 2, 1, 2, 10]\n]"));
  Json out = call("get_ohlcv", {{"code", "005930"}, {"timeframe", "week"}, {"start", "2026-09-01"}});
  ASSERT_EQ(fake->requests().size(), 1u);
  EXPECT_EQ(param(fake->requests()[0].url, "startTime"), "20260901");
  EXPECT_EQ(param(fake->requests()[0].url, "endTime"), "20261008");
  EXPECT_EQ(out["start"], "2026-09-01");
  EXPECT_EQ(out["end"], "2026-10-08");
  EXPECT_EQ(out["count"], 1);
}

TEST_F(HanwebTools, TodaysBarIsInProgressAndCarriesTheAfterMarket) {
  // Two bare rows without an outer list, each holding date, open, high, low, close and volume. The
  // second carries the clock's own date, which is what makes it the bar in progress.
  fake->route("GET", "/siseJson.nhn", text_response("[\"20261007\", 1, 2, 1, 2, 10],\n[\"20261008\", 2, 3, 2, 3, 5]"));
  Json meta = call("get_ohlcv", {{"code", "005930"}})["_meta"];
  EXPECT_EQ(meta["data_as_of"], "2026-10-08");
  EXPECT_EQ(meta["data_basis"], "in_progress_bar");
  EXPECT_EQ(meta["price_session"], "regular_and_after");
  EXPECT_EQ(meta["session"], "regular");
  EXPECT_THAT(meta["warnings"], Contains(std::string(surface::IN_PROGRESS_WARNING)));
  EXPECT_THAT(meta["warnings"], Contains(std::string(surface::EXTENDED_SESSION_WARNING)));

  // after the close the same bar is final
  cache::clear();
  // The route still serves the same two bars, so the move from in_progress_bar to last_close comes
  // from the clock alone.
  clock->set(kSessionMorning + 12h);  // 22:00 in Seoul
  meta = call("get_ohlcv", {{"code", "005930"}})["_meta"];
  EXPECT_EQ(meta["data_basis"], "last_close");
  EXPECT_EQ(meta["session"], "closed");
}

// The bars asked for, and a word when the portal sent more or fewer: fewer than asked is whole
// when the answer proves it holds all the portal has, and partial when bars may be missing.
TEST_F(HanwebTools, BarsAreWhatWasAskedAndMoreOrFewerIsSaid) {
  std::string month = "[['날짜', '시가', '고가', '저가', '종가', '거래량'],\n";
  // Pads the day to two digits, so 7 gives 20260907. The 28 rows run from 20260901 to 20260928,
  // and each ends in a comma, the last one too.
  for (int d = 1; d <= 28; ++d) month += "[\"202609" + std::string(d < 10 ? "0" : "") + std::to_string(d) + "\", 1, 2, 1, 2, 3],\n";
  const std::string closed = month + "]";
  const std::string cut = month;                                       // stopped before its list closed
  const std::string unread = month + "[\"20260929\", 1, x, 1, 2, 3]\n]";  // a bar line that did not read
  std::string body;
  // Both routes read `body` by reference when a request arrives, so assigning to it changes the
  // next answer without routing again. In these tests calls with a count reach siseJson.nhn and
  // calls with a start date reach siseJson.naver.
  fake->route("GET", "/siseJson.nhn", [&](const http::Request&) { return text_response(body); });
  fake->route("GET", "/siseJson.naver", [&](const http::Request&) { return text_response(body); });
  const char* kWholeNote = "네이버에 있는 이 종목의 일봉은 28개가 전부라 모두 담았어요(요청 40개).";
  // One row of the table: the body served, the arguments, and what must come back. A null
  // `warning` means that no warning may speak of the number asked for, and a null `note` means
  // that the reply has no note. For count 5 the latest five of 28 bars stay, so the first is
  // 20260924. For 10 to 20 September 11 bars stay and 28 - 11 = 17 are reported as left out.
  struct Case {
    const std::string* body;
    Json args;
    std::size_t bars;
    const char* first;
    const char* completeness;
    const char* warning;
    const char* note;
  } cases[] = {
      {&closed, {{"code", "005930"}, {"count", 5}}, 5, "20260924", "complete",
       "네이버가 요청한 5개보다 많은 28개를 보내 최근 5개만 담았어요.", nullptr},
      {&closed, {{"code", "005930"}, {"count", 28}}, 28, "20260901", "complete", nullptr, nullptr},
      {&closed, {{"code", "005930"}, {"count", 40}}, 28, "20260901", "complete", nullptr, kWholeNote},
      {&closed, {{"code", "005930"}, {"count", 40}, {"timeframe", "month"}}, 28, "20260901", "complete", nullptr,
       "네이버에 있는 이 종목의 월봉은 28개가 전부라 모두 담았어요(요청 40개)."},
      {&cut, {{"code", "005930"}, {"count", 40}}, 28, "20260901", "partial", "요청한 40개 중 28개만 받았어요.", nullptr},
      {&unread, {{"code", "005930"}, {"count", 40}}, 28, "20260901", "partial", "요청한 40개 중 28개만 받았어요.",
       nullptr},
      {&closed, {{"code", "005930"}, {"start", "2026-09-10"}, {"end", "2026-09-20"}}, 11, "20260910", "complete",
       "네이버가 요청한 기간 밖의 봉 17개를 함께 보내 빼고 담았어요.", nullptr},
  };
  for (const auto& c : cases) {
    // Three cases share the arguments 005930 and 40, so the label adds which body was served.
    SCOPED_TRACE(c.args.dump() + (c.body == &cut ? " cut" : c.body == &unread ? " unread" : ""));
    // Those same arguments with another body could otherwise be answered from the cache of the
    // case before.
    cache::clear();
    body = *c.body;
    const Json out = call("get_ohlcv", c.args);
    // Fatal on purpose, because the lines below index the first bar.
    ASSERT_EQ(out["bars"].size(), c.bars);
    EXPECT_EQ(out["count"], c.bars);
    EXPECT_EQ(out["bars"][0]["date"], c.first);
    EXPECT_EQ(out["_meta"]["data_completeness"], c.completeness);
    // value() gives null when the key is absent, so a single comparison covers both the rows with
    // a note and those without.
    EXPECT_EQ(out.value("note", Json()), c.note ? Json(c.note) : Json()) << out.dump();
    const Json& warnings = out["_meta"]["warnings"];
    if (c.warning) {
      EXPECT_THAT(warnings, Contains(std::string(c.warning)));
    } else {
      // Other warnings may be present; only those containing "요청한", the wording used about what
      // was requested, are ruled out.
      for (const Json& w : warnings) EXPECT_EQ(w.get<std::string>().find("요청한"), std::string::npos) << w;
    }
  }
  // The loop left another body in place, so the cut one is set again to look at its coverage
  // figures: 40 asked, 28 received.
  body = cut;
  cache::clear();
  const Json fewer = call("get_ohlcv", {{"code", "005930"}, {"count", 40}})["_meta"]["coverage"];
  EXPECT_EQ(fewer["requested"]["value"], 40);
  EXPECT_EQ(fewer["effective"]["value"], 28);
}

// The same empty list gives two outcomes: get_ohlcv answers with no bars and completeness "none",
// while get_chart_page refuses because there is nothing to draw.
TEST_F(HanwebTools, NoBarsIsNoDataNotAnError) {
  fake->route("GET", "/siseJson.nhn", text_response("[['날짜', '시가', '고가', '저가', '종가', '거래량'],\n]"));
  Json out = call("get_ohlcv", {{"code", "005930"}});
  EXPECT_EQ(out["bars"], Json::array());
  EXPECT_EQ(out["_meta"]["data_completeness"], "none");
  EXPECT_THAT(refusal("get_chart_page", {{"code", "005930"}}), HasSubstr("차트를 그릴 수 없어요"));
}

TEST_F(HanwebTools, ReadFailuresReachTheAssistantInKoreanAndTheDetailElsewhere) {
  std::vector<Json> events;
  // The sink holds a reference to the local `events`, so it has to be removed before this test
  // returns.
  metrics::set_sink([&](const Json& e) { events.push_back(e); });
  fake->route("GET", "/siseJson.nhn", text_response("<html><body>점검 중</body></html>", 200, "text/html"));
  // Compared in full, so the user's text cannot carry the HTTP status, which is looked for in the
  // metrics event below.
  EXPECT_EQ(refusal("get_ohlcv", {{"code", "005930"}}), "차트(005930): 네이버 응답 형식이 예상과 달라요.");
  metrics::set_sink(nullptr);
  bool tool_event = false;
  for (const Json& e : events) {
    // Other kinds of event may arrive too, and value() with a default keeps one without a kind
    // from throwing.
    if (e.value("kind", "") == "tool_failure") {
      tool_event = true;
      EXPECT_EQ(e["tool"], "get_ohlcv");
      EXPECT_EQ(e["category"], "schema");
      EXPECT_THAT(e["detail"].get<std::string>(), HasSubstr("status=200"));
    }
  }
  EXPECT_TRUE(tool_event);
}

TEST_F(HanwebTools, QuoteWithMissingFiguresIsPartial) {
  // The price is text with a thousands comma and has to come out as the number 71000. The change,
  // open, high, low and volume are absent, and the warning must name those five.
  fake->route("GET", "/api/domestic/detail/005930/detail",
              json_response({{"itemcode", "005930"}, {"itemname", "삼성전자"}, {"tradeTime", "20261008100000"},
                             {"tradingSessionType", "REGULAR_MARKET"}, {"nowPrice", "71,000"}}));
  fake->route("GET", "/api/domestic/detail/005930/sosok", json_response({{"sosok", "KOSPI"}}));
  Json out = call("get_current_price", {{"code", "005930"}});
  EXPECT_EQ(out["price"], 71000);
  EXPECT_EQ(out["_meta"]["data_completeness"], "partial");
  EXPECT_EQ(out["_meta"]["data_basis"], "realtime");
  EXPECT_EQ(out["_meta"]["price_session"], "regular");
  EXPECT_EQ(out["_meta"]["entity"]["name"], "삼성전자");
  EXPECT_THAT(out["_meta"]["warnings"][0].get<std::string>(), HasSubstr("change, open, high, low, volume"));
}

TEST_F(HanwebTools, FlowBeyondTheCapSaysSo) {
  // Serves pages without end, so a stop at 500 rows is the server's limit and not the end of the
  // data.
  fake->route("GET", "/api/stock/005930/trend", [](const http::Request& r) {
    Json page = Json::array();
    int size = std::stoi(param(r.url, "pageSize"));
    std::string cursor = param(r.url, "bizdate");
    // eight-digit days counting down; a page starts after the cursor
    int start = cursor == "<absent>" ? 0 : 29999999 - std::stoi(cursor) + 1;
    // With no cursor and a size of 60 the days run from 29999999 down to 29999940. A cursor of
    // 29999940 gives start 60, so the next page begins at 29999939 and no day is repeated.
    for (int i = 0; i < size; ++i) {
      page.push_back({{"bizdate", std::to_string(29999999 - start - i)},
                      {"closePrice", "100"},
                      {"accumulatedTradingVolume", "1"},
                      {"organPureBuyQuant", "1"},
                      {"foreignerPureBuyQuant", "1"}});
    }
    return json_response(page);
  });
  Json out = call("get_investor_flow", {{"code", "005930"}, {"days", 600}});
  EXPECT_EQ(out["days"], 500);
  EXPECT_EQ(out["_meta"]["data_completeness"], "partial");
  EXPECT_EQ(out["_meta"]["coverage"]["reason"], "server_cap");
  EXPECT_EQ(out["_meta"]["coverage"]["effective"]["value"], 500);
}

TEST_F(HanwebTools, RegularCloseWithoutTheAuctionBarSaysWhy) {
  // The only bar is 15:29, a minute before the window opens. Its price must not stand in for the
  // close, so the answer is null with a reason.
  fake->route("GET", "/chart/domestic/item/005930/minute",
              json_response(Json::array({{{"localDateTime", "202610071529"}, {"currentPrice", "1"}}})));
  Json out = call("get_regular_session_close", {{"code", "005930"}, {"day", "20261007"}});
  EXPECT_TRUE(out["regular_close"].is_null());
  EXPECT_EQ(out["reason"], "no_1530_bar");
  EXPECT_EQ(out["day"], "2026-10-07");
  EXPECT_EQ(out["_meta"]["data_completeness"], "none");
  EXPECT_EQ(out["_meta"]["price_session"], "regular");
  EXPECT_TRUE(out["note"].get<std::string>().starts_with("15:30~15:33 종가 단일가 체결 분봉이 없어"));

  // an exam day closes at 16:30: its 15:30 minute is continuous trading, not the close
  fake->route("GET", "/chart/domestic/item/000660/minute",
              json_response(Json::array({{{"localDateTime", "202611191530"}, {"currentPrice", "1"}}})));
  Json exam = call("get_regular_session_close", {{"code", "000660"}, {"day", "2026-11-19"}});
  EXPECT_TRUE(exam["regular_close"].is_null());
  EXPECT_TRUE(exam["note"].get<std::string>().starts_with("16:30~16:33 종가 단일가 체결 분봉이 없어"));
}

// Wraps the items in the envelope of a successful search; an empty array is then a search that
// found nothing, not one that failed.
Json autocomplete(Json items) { return Json{{"isSuccess", true}, {"result", {{"items", items}}}}; }

// The path under test has four steps: the old name finds nothing, the search page links to code
// 373220, a look-up of that code gives the present name, and the US look-up fails without spoiling
// the domestic result.
TEST_F(HanwebTools, SearchFallsBackToTheFormerNameAndTellsAFailedUsLookup) {
  int calls = 0;
  fake->route("GET", "/front-api/search/autoComplete", [&](const http::Request& r) -> http::Response {
    ++calls;
    std::string q = param(r.url, "query");
    // Tested before the call count, so the code look-up succeeds wherever it falls in the
    // sequence.
    if (q == "373220") return json_response(autocomplete(Json::array({{{"code", "373220"}, {"name", "새이름"}}})));
    if (calls == 1) return json_response(autocomplete(Json::array()));
    throw http::ConnectError("[Errno 111] Connection refused");  // the US look-up
  });
  fake->route("GET", "/search.naver",
              text_response("<div class=\"spt_tlt\"><a href=\"https://stock.naver.com/domestic/stock/373220\">", 200,
                            "text/html"));
  Json out = call("search_stock", {{"query", "옛이름"}});
  EXPECT_EQ(out["results"], Json::array({{{"code", "373220"},
                                          {"name", "새이름"},
                                          {"market", ""},
                                          {"watched", false},
                                          {"watch_mark", ""}}}));
  EXPECT_EQ(out["matched_by"], "former_name");
  EXPECT_EQ(out["note"], "'옛이름'은 예전 종목명이에요. 지금 이름은 '새이름'이에요.");
  EXPECT_EQ(out["us_tickers"], Json::array());
  // The status is what tells a failed look-up from one that found no US ticker, since the list is
  // empty in both cases.
  EXPECT_EQ(out["us_tickers_status"], "unavailable");
  EXPECT_THAT(out["_meta"]["warnings"][0].get<std::string>(), HasSubstr("미국 종목 검색"));
}

}  // namespace
}  // namespace priceloom::server
