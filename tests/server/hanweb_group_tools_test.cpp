// The quote-type group tools in process: the day their figures belong to when the data states
// none, and what a scan past the bulk quote says about its rows.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <set>

#include "hanweb/portal_sim.h"
#include "platform/cache.h"
#include "platform/clock.h"
#include "platform/http.h"
#include "platform/pyjson.h"
#include "server/tool_calls.h"
#include "server/tool_server.h"

namespace priceloom::server {
namespace {

using ::testing::HasSubstr;
using hanweb::testing::PortalSim;
using namespace std::chrono_literals;

class HanwebGroupTools : public ::testing::Test {
 protected:
  void SetUp() override {
    sim_ = std::make_shared<PortalSim>();
    sim_->latency = 0us;
    http::set_transport(sim_);
    cache::clear();
  }
  void TearDown() override {
    cache::clear();
    set_clock(nullptr);
    http::set_transport(nullptr);
  }
  // Seoul wall time on a day of June 2026
  void at(unsigned day, std::chrono::hours seoul_hour) {
    set_clock(std::make_shared<FixedClock>(date::sys_days{date::year{2026} / 6 / day} + seoul_hour - 9h,
                                           zone("Asia/Seoul")));
  }

  std::shared_ptr<PortalSim> sim_;
  std::unique_ptr<surface::LoomFastMCP> server_ = make_tool_server();
};

TEST_F(HanwebGroupTools, QuotesWithoutADateOfTheirOwnCarryTheTradingDayTheyBelongTo) {
  struct Case {
    unsigned day;
    std::chrono::hours hour;
    const char* expected;
  };
  const Case cases[] = {
      {13, 11h, "2026-06-12"},  // Saturday: Friday's figures
      {15, 7h, "2026-06-12"},   // Monday before the first session: still Friday's
      {15, 10h, "2026-06-15"},  // Monday in the session
  };
  const Json codes = Json::array({"005930", "000660"});
  for (const Case& c : cases) {
    at(c.day, c.hour);
    cache::clear();
    const Json multi = testing::call_ok(*server_, "get_multi_stocks", {{"codes", codes}});
    EXPECT_EQ(multi["_meta"]["data_as_of"], c.expected) << c.day;
    const Json scan = testing::call_ok(*server_, "scan_stocks_to_snapshot",
                                       {{"codes", codes}, {"days", 10}, {"include_financial", false}});
    EXPECT_EQ(scan["_meta"]["data_as_of"], c.expected) << c.day;
  }
}

TEST_F(HanwebGroupTools, AScanPastTheBulkQuoteSaysWhichRowsHaveNoChangeRate) {
  at(12, 10h);
  const std::vector<std::string> codes = hanweb::testing::codes_n(31);
  const Json out = testing::call_ok(*server_, "scan_stocks_to_snapshot",
                                    {{"codes", codes}, {"days", 10}, {"include_financial", false}});
  ASSERT_EQ(out["rows"].size(), 31u);
  EXPECT_EQ(out["rows"][0]["change_rate"], "+1.20%");
  EXPECT_EQ(out["rows"][30]["change_rate"], nullptr);
  EXPECT_NE(out["rows"][30]["change"], nullptr);
  ASSERT_EQ(out["_meta"]["warnings"].size(), 1u);
  EXPECT_THAT(out["_meta"]["warnings"][0].get<std::string>(), HasSubstr("등락률(change_rate)은 앞 30종목에만 있어요"));

  const Json few = testing::call_ok(*server_, "scan_stocks_to_snapshot",
                                    {{"codes", Json::array({codes[0]})}, {"days", 10}, {"include_financial", false}});
  EXPECT_EQ(few["_meta"]["warnings"], Json::array());
}

TEST_F(HanwebGroupTools, AScanPastItsDeadlineHandsBackWhatItHasAndNamesTheRest) {
  at(12, 10h);
  // 300 codes with their statements at 40 ms a request: far past a budget of two seconds
  sim_->latency = 40ms;
  ::setenv("PRICELOOM_CALL_DEADLINE_SECONDS", "2", 1);
  const std::vector<std::string> codes = hanweb::testing::codes_n(300);
  server_->handle_line(R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{}})");
  const Json call{{"jsonrpc", "2.0"}, {"id", 1}, {"method", "tools/call"},
                  {"params", {{"name", "scan_stocks_to_snapshot"},
                              {"arguments", {{"codes", codes}, {"days", 10}, {"include_financial", true}}}}}};
  const Json reply = Json::parse(server_->handle_line(call.dump()));
  ::unsetenv("PRICELOOM_CALL_DEADLINE_SECONDS");
  ASSERT_EQ(reply["result"]["isError"], false) << reply.dump().substr(0, 2000);
  const Json out = pyjson::loads(reply["result"]["content"][0]["text"].get<std::string>());
  const Json& meta = out["_meta"];
  EXPECT_EQ(meta["data_completeness"], "partial");
  ASSERT_GT(meta["unfinished"]["skipped"].get<int>(), 0);
  // no code silently vanishes: each is a row or named as left out
  std::set<std::string> accounted;
  for (const auto& row : out["rows"]) accounted.insert(row["code"].get<std::string>());
  for (const auto& code : meta["unfinished"]["items"]) accounted.insert(code.get<std::string>());
  for (const auto& code : codes) EXPECT_TRUE(accounted.count(code)) << code;
}

TEST_F(HanwebGroupTools, AScanWithHungCodesHandsBackTheDoneRowsAtItsDeadline) {
  at(12, 10h);
  const std::vector<std::string> codes = hanweb::testing::codes_n(20);
  // fewer hung codes than reads at once: every other code gets its turn and answers
  std::vector<std::string> hung;
  for (std::size_t i = 0; i < codes.size(); i += 4) hung.push_back(codes[i]);
  sim_->chart_hangs.insert(hung.begin(), hung.end());
  ::setenv("PRICELOOM_CALL_DEADLINE_SECONDS", "3", 1);
  server_->handle_line(R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{}})");
  const auto scan = [&](const std::vector<std::string>& asked) {
    const Json call{{"jsonrpc", "2.0"}, {"id", 1}, {"method", "tools/call"},
                    {"params", {{"name", "scan_stocks_to_snapshot"},
                                {"arguments", {{"codes", asked}, {"days", 10}, {"include_financial", false}}}}}};
    return Json::parse(server_->handle_line(call.dump()));
  };
  const Json reply = scan(codes);
  const Json none = scan(hung);  // every code hangs: nothing to hand back
  ::unsetenv("PRICELOOM_CALL_DEADLINE_SECONDS");
  ASSERT_EQ(reply["result"]["isError"], false) << reply.dump().substr(0, 2000);
  const Json out = pyjson::loads(reply["result"]["content"][0]["text"].get<std::string>());
  const Json& meta = out["_meta"];
  EXPECT_EQ(meta["data_completeness"], "partial");
  std::set<std::string> rows, missing;
  for (const auto& row : out["rows"]) rows.insert(row["code"].get<std::string>());
  for (const auto& code : meta["unfinished"]["items"]) missing.insert(code.get<std::string>());
  // the answered codes are rows, the hung ones named as missing, for time, not as unreadable
  EXPECT_EQ(missing, std::set<std::string>(hung.begin(), hung.end()));
  EXPECT_EQ(rows.size(), 15u);
  for (const auto& code : rows) EXPECT_FALSE(missing.count(code)) << code;
  for (const auto& warning : meta["warnings"]) {
    EXPECT_THAT(warning.get<std::string>(), ::testing::Not(HasSubstr("읽지 못했거나")));
  }
  EXPECT_EQ(none["result"]["isError"], true) << none.dump().substr(0, 2000);
  EXPECT_THAT(none["result"]["content"][0]["text"].get<std::string>(), HasSubstr("제한 시간(3초)"));
}

TEST_F(HanwebGroupTools, ChartStatsSayCodesLeftForTimeApartFromUnreadableOnes) {
  at(12, 10h);
  const std::vector<std::string> codes = hanweb::testing::codes_n(6);
  sim_->chart_hangs = {codes[0], codes[1]};
  sim_->chart_fails = {codes[2]};
  ::setenv("PRICELOOM_CALL_DEADLINE_SECONDS", "2", 1);
  server_->handle_line(R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{}})");
  const Json call{{"jsonrpc", "2.0"}, {"id", 1}, {"method", "tools/call"},
                  {"params", {{"name", "get_multi_chart_stats"}, {"arguments", {{"codes", codes}, {"days", 10}}}}}};
  const Json reply = Json::parse(server_->handle_line(call.dump()));
  ::unsetenv("PRICELOOM_CALL_DEADLINE_SECONDS");
  ASSERT_EQ(reply["result"]["isError"], false) << reply.dump().substr(0, 2000);
  const Json out = pyjson::loads(reply["result"]["content"][0]["text"].get<std::string>());
  std::string warnings;
  for (const auto& w : out["_meta"]["warnings"]) warnings += w.get<std::string>() + "\n";
  EXPECT_THAT(warnings, HasSubstr("1종목은 결과에 없어요(일봉을 읽지 못했거나 유효한 봉이 없음): " + codes[2]));
  EXPECT_THAT(warnings, HasSubstr("2종목은 제한 시간 안에 조회하지 못해 건너뛰었어요"));
  EXPECT_EQ(out["rows"].size(), 3u);
}

// Every portal request answered 200 with a JSON object: `{}` unless a path is given its own.
class ObjectAnswers : public http::Transport {
 public:
  std::map<std::string, std::string> bodies;  // path -> body
  http::Response send(const http::Request& r) override {
    http::Response out;
    out.status_code = 200;
    const auto it = bodies.find(http::url_path(r.url));
    out.content = it == bodies.end() ? "{}" : it->second;
    out.headers = {{"content-type", "application/json; charset=utf-8"}};
    out.url = r.url;
    return out;
  }
};

// An answer without statements holds no figure: the short record, said to be no data, never "complete".
TEST_F(HanwebGroupTools, FinancialsWithoutAStatementTableSayNoFiguresWereFound) {
  at(12, 10h);
  auto portal = std::make_shared<ObjectAnswers>();
  http::set_transport(portal);
  for (int round = 0; round < 2; ++round) {  // the second from the cache, said the same way
    const Json out = testing::call_ok(*server_, "get_financials", {{"code", "005930"}});
    EXPECT_EQ(out["code"], "005930");
    EXPECT_FALSE(out.contains("_periods"));
    EXPECT_EQ(out["_meta"]["data_completeness"], "none");
    ASSERT_EQ(out["_meta"]["warnings"].size(), 1u) << out["_meta"];
    EXPECT_EQ(out["_meta"]["warnings"][0],
              "네이버 재무 응답에서 005930의 재무 수치를 찾지 못했어요. 없는 종목코드이거나 응답에 재무표가 없었어요. "
              "종목코드가 맞는지 search_stock 도구로 확인해 주세요.");
  }
  // a stock the portal names, its tables unreadable: no figures either, said as such
  cache::clear();
  portal->bodies["/api/stock/005930/integration"] = R"({"stockName":"삼성전자"})";
  const Json named = testing::call_ok(*server_, "get_financials", {{"code", "005930"}});
  EXPECT_EQ(named["name"], "삼성전자");
  EXPECT_EQ(named["_meta"]["data_completeness"], "none");
  EXPECT_EQ(named["_meta"]["warnings"], Json::array({"재무제표 표를 읽지 못했어요. 수치가 없는 것은 '데이터 없음'이 아니에요."}));
  // one annual period is a figure: not "none"
  cache::clear();
  portal->bodies["/api/stock/005930/finance/annual"] =
      R"({"financeInfo":{"trTitleList":[{"title":"2025.12.","key":"a1"}],"rowList":[{"title":"매출액","columns":{"a1":{"value":"100"}}}]}})";
  const Json full = testing::call_ok(*server_, "get_financials", {{"code", "005930"}});
  EXPECT_EQ(full["매출액"], Json::array({"100"}));
  EXPECT_EQ(full["_meta"]["data_completeness"], "complete");
}

}  // namespace
}  // namespace priceloom::server
