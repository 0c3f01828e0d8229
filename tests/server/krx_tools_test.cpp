// The KRX list tools in process: argument checks, the paging notice, and the flag answers with
// their list day.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>

#include "krx/krx_fixture.h"
#include "krx/ticker_marks.h"
#include "platform/cache.h"
#include "platform/clock.h"
#include "platform/http.h"
#include "platform/pyjson.h"
#include "server/tool_server.h"

namespace priceloom::server {
namespace {

using ::testing::HasSubstr;
using namespace std::chrono_literals;

// Gives each test a new home directory, a fake transport, a clock fixed to a trading morning and
// emptied caches. Tests route canned KRX answers and go through call_json() for replies or
// call_error() for failures.
class KrxTools : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the X characters, so this has to be a writable array and
    // not a pointer to a literal.
    char pattern[] = "/tmp/priceloom-krx-tools-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    home_ = pattern;
    ::setenv("PRICELOOM_HOME", home_.c_str(), 1);
    fake_ = std::make_shared<http::FakeTransport>();
    http::set_transport(fake_);
    // Tuesday 9 June 2026, 10:00 in Seoul
    clock_ = std::make_shared<FixedClock>(date::sys_days{date::year{2026} / 6 / 9} + 1h, zone("Asia/Seoul"));
    set_clock(clock_);
    cache::clear();
    krx::clear_cache();
  }
  void TearDown() override {
    krx::clear_cache();
    cache::clear();
    set_clock(nullptr);
    http::set_transport(nullptr);
    ::unsetenv("PRICELOOM_HOME");
    // With an error code remove_all does not throw, so a directory that cannot be deleted does not
    // fail the test.
    std::error_code ec;
    std::filesystem::remove_all(home_, ec);
  }

  Json call_json(const std::string& tool, const Json& args) {
    const mcp::ToolResult r = server_->call_tool(tool, args);
    EXPECT_FALSE(r.is_error) << r.first_text();
    return pyjson::loads(r.first_text());
  }
  // Takes a failure in either form, a returned error result or a thrown Error, and gives its text.
  // A call that succeeds yields "", which does not match the messages the tests expect.
  std::string call_error(const std::string& tool, const Json& args) {
    try {
      const mcp::ToolResult r = server_->call_tool(tool, args);
      return r.is_error ? r.first_text() : "";
    } catch (const Error& e) {
      return e.message();
    }
  }

  // Routes `path` to a zip holding one master list. The entry is stamped 07:35 on the given day of
  // June 2026, and that stamp is where the list day in the replies comes from: day 8 is reported
  // as 2026-06-08.
  void serve_master(const char* path, const std::string& market, const std::vector<krx::testing::Line>& flagged,
                    int day) {
    // The flagged lines are taken off the 1800, so two flagged stocks pass 1798 and the two
    // figures still add up to 1800.
    const std::string body = krx::testing::master_file(market, 1800 - static_cast<int>(flagged.size()), flagged);
    fake_->route("GET", path,
                 http::make_response(200,
                                     krx::testing::make_zip({{"m.mst", body}}, krx::testing::dos_time(7, 35, 0),
                                                            krx::testing::dos_date(2026, 6, day)),
                                     "application/zip"));
  }

  std::string home_;
  std::shared_ptr<http::FakeTransport> fake_;
  std::shared_ptr<FixedClock> clock_;
  // Built by its initializer, so before SetUp() has set the home directory, transport and clock.
  // The tests work because the tools use whichever of these is in place when a call runs.
  std::unique_ptr<surface::LoomFastMCP> server_ = make_tool_server();
};

// Builds a disclosure page with n rows under a count line that says 250 whatever n is. Only row 0
// has the title that counts as routine.
std::string kind_rows(int n) {
  std::string html = "<p>전체 <em>250</em> 건</p><table><tbody>";
  // The day cycles through 1 to 8 and the last minute digit through 0 to 9: row 0 is 2026-06-01
  // 16:30 and row 9 is 2026-06-02 16:39.
  for (int i = 0; i < n; ++i)
    html += "<tr><td>" + std::to_string(i) + "</td><td>2026-06-0" + std::to_string(1 + i % 8) +
            " 16:3" + std::to_string(i % 10) + "</td><td>가나</td><td><a onclick=\"openDisclsViewer('2026060100" +
            std::to_string(1000 + i) + "','')\">" + (i == 0 ? "임원ㆍ주요주주특정증권등소유상황보고서" : "공시") +
            "</a></td><td>가나</td></tr>";
  return html + "</tbody></table>";
}

// Walks through 250 filings in pages of 100, 100 and 50, then through pages without a count line,
// where only the number of rows can tell whether more follow.
TEST_F(KrxTools, DisclosurePageWithRoutineMarksAndPagingNotice) {
  fake_->route("POST", "/disclosure/details.do", http::make_response(200, kind_rows(100), "text/html; charset=utf-8"));
  // This call uses `symbol` and an undashed start date, and the calls below use `code` and dashes;
  // both spellings are accepted.
  const Json out =
      call_json("get_kind_disclosure_page", {{"symbol", "005930"}, {"date_from", "20260501"}, {"date_to", "2026-06-09"}});
  EXPECT_EQ(out["code"], "005930");
  EXPECT_EQ(out["date_from"], "2026-05-01");
  EXPECT_EQ(out["total"], 250);
  EXPECT_EQ(out["has_more"], true);
  ASSERT_EQ(out["rows"].size(), 100u);
  EXPECT_EQ(out["rows"][0]["routine"], true);
  EXPECT_EQ(out["rows"][1]["routine"], false);
  EXPECT_EQ(out["rows"][0]["datetime"], "2026-06-01 16:30");
  const Json& meta = out["_meta"];
  EXPECT_EQ(meta["data_basis"], "filing");
  // This is the date of the first row, although other rows in the body run up to 8 June.
  EXPECT_EQ(meta["data_as_of"], "2026-06-01");
  EXPECT_EQ(meta["data_completeness"], "partial");
  EXPECT_EQ(meta["coverage"]["reason"], "pagination");
  EXPECT_THAT(meta["warnings"][0].get<std::string>(), HasSubstr("250건 중 1~100번째만"));
  EXPECT_THAT(meta["warnings"][0].get<std::string>(), HasSubstr("나머지는 page=2로 이어서 조회하세요."));
  const Json second = call_json("get_kind_disclosure_page",
                                {{"code", "005930"}, {"date_from", "2026-05-01"}, {"date_to", "2026-06-09"}, {"page", 2}});
  // The particle follows the sound of the number: 2 ends in a vowel and takes 로, 3 ends in a
  // consonant and takes 으로.
  EXPECT_THAT(second["_meta"]["warnings"][0].get<std::string>(), HasSubstr("나머지는 page=3으로 이어서 조회하세요."));
  // the form went out with the dates as the channel takes them
  const auto body = *fake_->requests().at(0).body;
  // The first request is the one that was given 20260501, so the dashes here show that the date
  // was rewritten before sending. The code goes out with an A in front.
  EXPECT_THAT(body, HasSubstr("repIsuSrtCd=A005930&fromDate=2026-05-01&toDate=2026-06-09&bfrDsclsType=on"));

  // the last page is complete
  fake_->route("POST", "/disclosure/details.do", http::make_response(200, kind_rows(50), "text/html; charset=utf-8"));
  // Two pages of 100 and these 50 rows reach the stated 250, so nothing remains.
  const Json last = call_json("get_kind_disclosure_page",
                              {{"code", "005930"}, {"date_from", "2026-05-01"}, {"date_to", "2026-06-09"}, {"page", 3}});
  EXPECT_EQ(last["has_more"], false);
  EXPECT_EQ(last["_meta"]["data_completeness"], "complete");

  // no count line: a full page may hide later filings, a short one is the end
  const std::string uncounted = kind_rows(20).substr(kind_rows(0).find("<table>"));
  // The text before the table does not depend on n, so the offset found in an empty page cuts the
  // count line off this one. The same 20 rows fill a page of 20 and fall short of a page of 21.
  fake_->route("POST", "/disclosure/details.do", http::make_response(200, uncounted, "text/html; charset=utf-8"));
  const Json full = call_json("get_kind_disclosure_page",
                              {{"code", "005930"}, {"date_from", "2026-05-01"}, {"date_to", "2026-06-09"}, {"page_size", 20}});
  // Null and not 0 or false: without a count line neither figure is known.
  EXPECT_EQ(full["total"], nullptr);
  EXPECT_EQ(full["has_more"], nullptr);
  EXPECT_EQ(full["_meta"]["data_completeness"], "partial");
  EXPECT_EQ(full["_meta"]["coverage"]["next_page"], 2);
  EXPECT_THAT(full["_meta"]["warnings"][0].get<std::string>(), HasSubstr("page=2"));
  const Json short_page = call_json("get_kind_disclosure_page",
                                    {{"code", "005930"}, {"date_from", "2026-05-01"}, {"date_to", "2026-05-31"}, {"page_size", 21}});
  EXPECT_EQ(short_page["_meta"]["data_completeness"], "complete");
}

TEST_F(KrxTools, DisclosureArgumentsAreChecked) {
  const Json base{{"code", "005930"}, {"date_from", "2026-05-01"}, {"date_to", "2026-06-09"}};
  // Copies the valid base and changes one field, so each refusal below can only come from that
  // field.
  auto with = [&](const char* key, Json value) {
    Json a = base;
    a[key] = std::move(value);
    return a;
  };
  EXPECT_THAT(call_error("get_kind_disclosure_page", with("code", "5930")), HasSubstr("6자리"));
  EXPECT_THAT(call_error("get_kind_disclosure_page", with("date_from", "2026-02-30")), HasSubstr("date_from"));
  EXPECT_THAT(call_error("get_kind_disclosure_page", with("date_from", "2026-07-01")), HasSubstr("늦어요"));
  EXPECT_THAT(call_error("get_kind_disclosure_page", with("page_size", 101)), HasSubstr("page_size"));
  // The values are case-sensitive: "ALL" is refused although "all" is in the list.
  EXPECT_THAT(call_error("get_kind_disclosure_page", with("types", "ALL")), HasSubstr("`types` 인자에는 다음 값 중 하나를 넣어 주세요: \"all\", \"routine\", \"except_routine\""));
  EXPECT_TRUE(fake_->requests().empty());
}

// The two lists have different days. The clock stands at 9 June, so the KOSDAQ list of 8 June is
// one trading day behind, and the message, the warning and the list entry all have to say so.
TEST_F(KrxTools, FlagsOfOneStockUnderCaution) {
  serve_master("/common/master/kospi_code.mst.zip", "KOSPI", {}, 9);
  serve_master("/common/master/kosdaq_code.mst.zip", "KOSDAQ", {{"123450", "주의전자", {{30, 'Y'}, {57, 'Y'}}}}, 8);
  const Json out = call_json("get_market_flags", {{"code", "123450"}});
  EXPECT_EQ(out["flagged"], true);
  EXPECT_EQ(out["market"], "KOSDAQ");
  EXPECT_EQ(out["name"], "주의전자");
  // The extra parentheses keep the commas in the braces from splitting the macro's arguments. A
  // braced list of two strings makes a JSON array, and its order is compared too.
  EXPECT_EQ(out["flags"], (Json{"관리종목", "투자주의환기종목"}));
  EXPECT_EQ(out["message"], "123450 주의전자: 관리종목·투자주의환기종목 지정 종목이에요(KOSPI 6/9 목록, KOSDAQ 어제(6/8) 목록(1거래일 전) 기준).");
  EXPECT_EQ(out["lists"][1]["list_day"], "2026-06-08");
  EXPECT_EQ(out["lists"][1]["trading_days_behind"], 1);
  EXPECT_EQ(out["lists"][0]["labels_checked"], (Json{"정리매매", "관리종목"}));
  // With lists of 8 and 9 June behind one answer, the older day is the one reported.
  EXPECT_EQ(out["_meta"]["data_as_of"], "2026-06-08");
  EXPECT_THAT(out["_meta"]["warnings"][0].get<std::string>(), HasSubstr("KOSDAQ 어제(6/8) 목록(1거래일 전) 기준"));

  // The market name is accepted in lower case. "Not flagged" comes with the labels that were
  // checked, because KOSPI covers two of them and not 투자주의환기종목.
  const Json clean = call_json("get_market_flags", {{"code", "000001"}, {"market", "kospi"}});
  EXPECT_EQ(clean["flagged"], false);
  EXPECT_EQ(clean["flags"], Json::array());
  EXPECT_THAT(clean["message"].get<std::string>(), HasSubstr("KOSPI는 정리매매·관리종목만 확인해요"));
}

TEST_F(KrxTools, WholeListsAndFailures) {
  serve_master("/common/master/kosdaq_code.mst.zip", "KOSDAQ",
               {{"900001", "정리회사", {{56, 'Y'}}}, {"900002", "환기회사", {{30, 'Y'}}}}, 9);
  // Only the KOSDAQ list is routed up to here; naming the market keeps the answer to that one
  // list.
  const Json out = call_json("get_market_flags", {{"market", "KOSDAQ"}});
  ASSERT_EQ(out["markets"].size(), 1u);
  const Json& m = out["markets"][0];
  EXPECT_EQ(m["list_day_label"], "6/9");
  // A label without stocks is present with 0 and not left out.
  EXPECT_EQ(m["counts"], (Json{{"정리매매", 1}, {"관리종목", 0}, {"투자주의환기종목", 1}}));
  EXPECT_EQ(m["flags"]["정리매매"], (Json::array({Json{{"code", "900001"}, {"name", "정리회사"}}})));

  EXPECT_THAT(call_error("get_market_flags", {{"market", "KONEX"}}), HasSubstr("KOSPI 또는 KOSDAQ"));
  // no list at all: an error, never an empty list
  fake_->route("GET", "/common/master/kospi_code.mst.zip", http::make_response(500, "", "text/plain"));
  EXPECT_EQ(call_error("get_market_flags", {{"market", "KOSPI"}}), "KOSPI 종목 마스터 응답이 500 입니다.");
}

// KOSPI fails while KOSDAQ can be read. Whether a call succeeds then depends on the question: a
// hit in the list that was read is enough, but a miss or a request for all markets needs both.
TEST_F(KrxTools, OneCodeIsAnsweredFromTheListThatWasRead) {
  fake_->route("GET", "/common/master/kospi_code.mst.zip", http::make_response(500, "", "text/plain"));
  serve_master("/common/master/kosdaq_code.mst.zip", "KOSDAQ", {{"123450", "주의전자", {{30, 'Y'}}}}, 9);
  // flagged in the KOSDAQ list: the unreadable KOSPI list cannot change that answer
  const Json out = call_json("get_market_flags", {{"code", "123450"}});
  EXPECT_EQ(out["flagged"], true);
  EXPECT_EQ(out["market"], "KOSDAQ");
  EXPECT_EQ(out["flags"], (Json{"투자주의환기종목"}));
  // Only the list that was read is named as the basis of the answer.
  ASSERT_EQ(out["lists"].size(), 1u);
  EXPECT_EQ(out["lists"][0]["market"], "KOSDAQ");
  // in no list that was read while a list is missing: a failure, never "not flagged"
  EXPECT_EQ(call_error("get_market_flags", {{"code", "000001"}}), "KOSPI 종목 마스터 응답이 500 입니다.");
  // the whole-market answer needs every list
  EXPECT_EQ(call_error("get_market_flags", Json::object()), "KOSPI 종목 마스터 응답이 500 입니다.");
}

}  // namespace
}  // namespace priceloom::server
