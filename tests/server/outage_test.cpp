// Every registered tool while every source refuses connections: a failure reaches the assistant
// as a Korean message (never raw exception text alone), is logged and counted, and the server
// keeps answering.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <map>
#include <new>
#include <set>
#include <string>
#include <vector>

#include "krx/ticker_marks.h"
#include "mcp/server.h"
#include "platform/cache.h"
#include "platform/clock.h"
#include "platform/http.h"
#include "platform/metrics.h"
#include "server/tool_common.h"
#include "server/tool_server.h"
#include "us/us_filings.h"

namespace priceloom::server {
namespace {

using ::testing::HasSubstr;
using namespace std::chrono_literals;

// What a refused TCP connection looks like to the tools.
class RefusingTransport : public http::Transport {
 public:
  http::Response send(const http::Request&) override {
    // The count goes up before the throw, so a test can tell that a tool really got as far as a
    // request.
    ++requests;
    throw http::ConnectError("[Errno 111] Connection refused");
  }
  // Atomic because the tools run side by side on their own threads and share this one object.
  std::atomic<int> requests{0};
};

// Valid values for the required arguments, by argument name.
const std::map<std::string, Json>& required_values() {
  // Built once on first use, which C++ guarantees across threads; the parallel calls then just
  // look values up, so no lock is needed.
  static const std::map<std::string, Json> values{
      {"code", "005930"},         {"ticker", "AAPL"},        {"query", "삼성전자"},
      {"day", "2026-06-05"},      {"date_from", "2026-05-01"}, {"date_to", "2026-06-05"},
      {"event_date", "2026-05-20"}, {"theme_name", "조선"},    {"sector_name", "반도체"},
      {"days", 5},                {"nid", "12345"},          {"hanweb_url", "https://n.news.naver.com/mnews/article/001/0000000001"},
      {"market", "KOSPI"},        {"tag", "Revenues"},       {"accession", "0000320193-24-000123"},
      {"document", "d123456dex991.htm"}, {"sector_key", "technology"}, {"min_yield", 3.0},
      {"code_or_name", "005930"}, {"kind", "theme"},      {"group_ids", Json::array({"1"})},
      {"codes", Json::array({"005930", "000660"})}, {"preset", "day_gainers"}, {"tickers", Json::array({"AAPL", "MSFT"})},
      {"symbol", "005930"},
  };
  return values;
}

// Tools that need more than their required arguments to reach a source.
const std::map<std::string, Json>& extra_arguments() {
  static const std::map<std::string, Json> extra{
      {"get_etf_detail", {{"code", "069500"}}},
      {"get_fund_payouts", {{"code", "069500"}}},
      {"get_etf_distribution_summary", {{"code", "069500"}}},
      {"us_get_dividend_yield_band", {{"ticker", "KO"}}},
      {"sec_get_submissions", {{"ticker", "AAPL"}}},
      {"sec_get_concept_latest", {{"ticker", "AAPL"}}},
      {"sec_press_release_exhibits", {{"ticker", "AAPL"}}},
      {"sec_read_filing", {{"ticker", "AAPL"}}},
      {"screen_chart", {{"preset", "정배열"}}},
  };
  return extra;
}

// Starts from the names the tool's schema lists as required (none if the list is absent), fills
// each from the shared table, then lays the tool's extras on top, so an extra wins over a shared
// value. For get_etf_detail the code ends as 069500, whatever the shared table gave.
Json arguments_for(const mcp::Tool& tool) {
  Json args = Json::object();
  for (const Json& name : tool.parameters.value("required", Json::array())) {
    auto it = required_values().find(name.get<std::string>());
    if (it == required_values().end()) {
      // A required argument without a value fails the test but does not stop it: the remaining
      // arguments are still filled and the tool is still called.
      ADD_FAILURE() << tool.name << ": no value for required argument " << name;
      continue;
    }
    args[name.get<std::string>()] = it->second;
  }
  if (auto it = extra_arguments().find(tool.name); it != extra_arguments().end())
    for (const auto& [key, value] : it->second.items()) args[key] = value;
  return args;
}

// Hangul syllables run from U+AC00 to U+D7A3, which UTF-8 writes as three bytes led by 0xEA to
// 0xED; "가" is EA B0 80. Continuation bytes stay below 0xC0, so they cannot match. Writing the
// bound as i + 2 < size leaves room for a whole character and avoids unsigned underflow on texts
// shorter than two bytes.
bool has_hangul(const std::string& text) {
  for (std::size_t i = 0; i + 2 < text.size(); ++i) {
    const auto b0 = static_cast<unsigned char>(text[i]);
    if (b0 >= 0xEA && b0 <= 0xED) return true;
  }
  return false;
}

// Transport, clock, caches, metrics and environment belong to the whole process, so SetUp replaces
// or empties them and TearDown undoes it. Tests build their server after SetUp, with the temporary
// home and the refusing transport already in place.
class Outage : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the generated name over the X's, so this must be a writable array and not a
    // pointer to a literal.
    char pattern[] = "/tmp/priceloom-outage-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    home_ = pattern;
    ::setenv("PRICELOOM_HOME", home_.c_str(), 1);
    ::setenv("HARBORLINE_HOME", (home_ + "/suite").c_str(), 1);
    http::set_transport(refusing_);
    // Tuesday 9 June 2026, 10:00 in Seoul
    set_clock(std::make_shared<FixedClock>(date::sys_days{date::year{2026} / 6 / 9} + 1h, zone("Asia/Seoul")));
    // An answer cached by an earlier test in this process could otherwise stand in for a refused
    // request.
    cache::clear();
    krx::clear_cache();
    us::clear_ticker_cache();
    // The search for a tool_failure event must not find one left by an earlier test.
    metrics::clear();
  }
  void TearDown() override {
    krx::clear_cache();
    cache::clear();
    us::clear_ticker_cache();
    set_clock(nullptr);
    http::set_transport(nullptr);
    ::unsetenv("PRICELOOM_HOME");
    ::unsetenv("HARBORLINE_HOME");
    // The error_code overload does not throw, so a directory that cannot be deleted does not fail
    // the test.
    std::error_code ec;
    std::filesystem::remove_all(home_, ec);
  }

  std::string home_;
  // The fixture keeps its own share of the transport, so the request count can still be read after
  // the calls.
  std::shared_ptr<RefusingTransport> refusing_ = std::make_shared<RefusingTransport>();
};

// The text a call gives the assistant, as the JSON-RPC layer would (a ToolError's message).
struct Answer {
  bool is_error = false;
  std::string text;
};

// Folds the ways a call can end into one shape: a returned result keeps its own error flag, a
// ToolError gives its message, and another standard exception is marked "escaped", which the
// outage test rejects.
Answer answer_of(mcp::Server& server, const std::string& name, const Json& args) {
  try {
    const mcp::ToolResult r = server.call_tool(name, args);
    return {r.is_error, r.first_text()};
  } catch (const mcp::ToolError& e) {
    return {true, e.message()};
  } catch (const std::exception& e) {
    return {true, std::string("escaped ") + error_type_name(e) + ": " + e.what()};
  }
}

// Starts a call for each registered tool, then checks the answers in registration order. A tool
// that answers without an error passes, unless it is listed in must_fail.
TEST_F(Outage, EveryToolAnswersARefusedSourceInKorean) {
  auto server = make_tool_server();
  const std::vector<const mcp::Tool*> tools = server->tools();
  // all at once: each failing request waits out the fetch's back-off
  std::vector<std::future<Answer>> calls;
  // The async policy forces a thread per call; the default one may defer the work and run the
  // back-offs one after another. The futures are declared after the server, so they are destroyed
  // first, and their destructors wait for running calls. No call outlives the server.
  for (const mcp::Tool* tool : tools)
    calls.push_back(std::async(std::launch::async, [&server, tool] { return answer_of(*server, tool->name, arguments_for(*tool)); }));

  // the tools an audit found answering an outage with raw English: each must fail in Korean
  const std::set<std::string> must_fail{
      "get_financials",  "get_stock_sector",        "list_themes",           "get_theme_stocks",
      "list_sectors",    "get_sector_stocks",       "group_period_changes",  "get_multi_stocks",
      "scan_stocks_to_snapshot", "get_multi_chart_stats", "us_screen", "us_screen_dividend",
      "us_screen_large_etfs", "get_kind_disclosure_page"};
  std::set<std::string> seen;
  for (std::size_t i = 0; i < tools.size(); ++i) {
    const std::string& name = tools[i]->name;
    // calls[i] belongs to tools[i]. get() waits for that call and rethrows whatever answer_of did
    // not catch.
    const Answer a = calls[i].get();
    seen.insert(name);
    if (must_fail.count(name)) {
      EXPECT_TRUE(a.is_error) << name << ": " << a.text;
    }
    if (!a.is_error) continue;
    EXPECT_TRUE(has_hangul(a.text)) << name << ": " << a.text;
    EXPECT_THAT(a.text, ::testing::Not(HasSubstr("escaped"))) << name;
    // rfind with position 0 matches at the very start alone, so a Korean message may still carry
    // the raw error text further in.
    EXPECT_NE(a.text.rfind("[Errno", 0), 0u) << name << ": " << a.text;
  }
  // The loop above checks registered tools, so a listed tool that was renamed or removed would go
  // unnoticed without this.
  for (const std::string& name : must_fail) EXPECT_TRUE(seen.count(name)) << name << " is not registered";
  // Shows that the errors did not all come from argument checks: at least one tool reached the
  // transport.
  EXPECT_GT(refusing_->requests.load(), 0);
  // the failures were counted
  bool counted = false;
  for (const Json& e : metrics::recent_events()) counted = counted || e.value("kind", "") == "tool_failure";
  EXPECT_TRUE(counted);
  // and the server still answers
  EXPECT_FALSE(server->call_tool("watchlist_list", Json::object()).is_error);
}

// Wraps a function that throws one failure per case and compares the whole message. An exception
// other than a ToolError leaves the try block and fails the test.
TEST_F(Outage, TheGuardTurnsAnyEscapeIntoAKoreanToolError) {
  struct Case {
    std::function<void()> thrower;
    std::string expected;
  };
  const std::vector<Case> cases{
      {[] { throw http::ConnectError("[Errno 111] Connection refused"); },
       "데이터 원천에 요청하지 못했어요(실패 종류: connect). 잠시 후 다시 시도해 주세요."},
      {[] { throw http::TimeoutError("timed out"); }, "데이터 원천에 요청하지 못했어요(실패 종류: timeout). 잠시 후 다시 시도해 주세요."},
      // what the kind alone would call "other" is named
      {[] { throw http::ResponseTooLargeError("response body over 134217728 bytes"); },
       "데이터 원천에 요청하지 못했어요: 응답이 크기 한도(128MB)를 넘어 받기를 멈췄어요."},
      {[] { throw http::RedirectRefusedError("redirect from a.test to another host refused"); },
       "데이터 원천에 요청하지 못했어요: 응답이 허용되지 않은 다른 주소로 옮겨 가라고 해서(리디렉션) 따르지 않았어요."},
      {[] { throw http::HttpStatusError("Server error '503 Service Unavailable' for url 'x'", 503); },
       "데이터 원천이 오류로 응답했어요(HTTP 503, 실패 종류: other). 잠시 후 다시 시도해 주세요."},
      {[] { throw std::bad_alloc(); }, "메모리가 부족해 요청을 처리하지 못했어요(실패 종류: other). 범위를 줄여 다시 시도해 주세요."},
      {[] { throw std::out_of_range("key 'x' not found"); },
       "데이터 원천의 응답을 읽지 못했어요(실패 종류: schema). 잠시 후 다시 시도해 주세요."},
      {[] { throw std::runtime_error("boom"); }, "도구 실행 중 오류가 발생했어요(실패 종류: other). 잠시 후 다시 시도해 주세요."},
      {[] { throw 42; }, "도구 실행 중 알 수 없는 오류가 발생했어요(실패 종류: other). 잠시 후 다시 시도해 주세요."},
      // a source's own Korean message (with the failure's text behind it) is kept
      {[] { throw RuntimeError("KOSPI 종목 마스터를 받지 못했습니다: [Errno 111] Connection refused"); },
       "KOSPI 종목 마스터를 받지 못했습니다: [Errno 111] Connection refused"},
      {[] { throw mcp::ToolError("이미 한국어예요."); }, "이미 한국어예요."},
      // a tool that relays a source's English text alone
      {[] { throw mcp::ToolError("[Errno 111] Connection refused"); },
       "데이터 원천에 요청하지 못했어요(실패 종류: connect). 잠시 후 다시 시도해 주세요."},
  };
  for (const Case& c : cases) {
    metrics::clear();
    mcp::ToolFunction fn = guard_tool_failures("probe", [&c](const Json&) -> mcp::ToolResult {
      c.thrower();
      return mcp::ToolResult::text("unreached");
    });
    try {
      fn(Json::object());
      // Reached when the guard returned normally, which would mean that it swallowed the failure.
      ADD_FAILURE() << "no error: " << c.expected;
    } catch (const mcp::ToolError& e) {
      EXPECT_EQ(e.message(), c.expected);
    }
  }
  // a cancellation is no failure: it passes unchanged
  mcp::ToolFunction cancelled = guard_tool_failures("probe", [](const Json&) -> mcp::ToolResult {
    throw CancelledError("취소됐어요.");
  });
  EXPECT_THROW(cancelled(Json::object()), CancelledError);
}

}  // namespace
}  // namespace priceloom::server
