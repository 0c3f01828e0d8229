/*
 * Drives the SEC tools through a complete tool server, with a fake HTTP transport and a fixed
 * clock, and checks the JSON reply together with its _meta envelope. The fixture installs the
 * fakes and a ticker list first; a test then adds the routes it needs, and call() passes the
 * arguments in and parses the text that comes back. Refused calls go to the server directly,
 * because they end in a ToolError and not in a reply. Transport, clock and ticker cache live
 * outside the fixture, so they are reset around each test.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/clock.h"
#include "platform/http.h"
#include "platform/pyjson.h"
#include "server/tool_server.h"
#include "us/us_filings.h"
#include "us/us_filings_request.h"

namespace priceloom::server {
namespace {

using ::testing::HasSubstr;

// Both tickers carry cik 42, which lets a test look up ANS-B and check that ANS, the first entry,
// is named as the primary one.
constexpr const char* kTickers = R"({"0": {"cik_str": 42, "ticker": "ANS", "title": "Answer Corp"},
                                     "1": {"cik_str": 42, "ticker": "ANS-B", "title": "Answer Corp"}})";

class SecTools : public ::testing::Test {
 protected:
  void SetUp() override {
    fake = std::make_shared<http::FakeTransport>();
    http::set_transport(fake);
    // This instant is 2026-09-21 23:13:20 in Seoul, later than the filing dates used below.
    set_clock(std::make_shared<FixedClock>(Instant{std::chrono::seconds(1'790'000'000)}, zone("Asia/Seoul")));
    // A ticker list kept from an earlier test would hide the route set next.
    us::clear_ticker_cache();
    fake->route("GET", "/files/company_tickers.json", http::make_response(200, kTickers));
    server = make_tool_server();
  }
  void TearDown() override {
    us::clear_ticker_cache();
    set_clock(nullptr);
    http::set_transport(nullptr);
  }
  Json call(const std::string& tool, const Json& args) {
    // A ToolError is not caught here: it leaves call() and fails the test.
    mcp::ToolResult r = server->call_tool(tool, args);
    EXPECT_FALSE(r.is_error) << r.first_text();
    return pyjson::loads(r.first_text());
  }

  std::shared_ptr<http::FakeTransport> fake;
  std::unique_ptr<surface::LoomFastMCP> server;
};

// The form filter ignores case and runs before the limit: "8-k" matches three of the four filings,
// and limit 2 then keeps the first two of those.
TEST_F(SecTools, SubmissionsFilteredAndCutSayWhatWasLeftOut) {
  Json recent = {{"form", {"8-K", "10-Q", "8-K", "8-K"}},
                 {"filingDate", {"2026-08-01", "2026-07-30", "2026-06-01", "2026-05-01"}},
                 {"accessionNumber", {"0000000042-26-000004", "0000000042-26-000003", "0000000042-26-000002", "0000000042-26-000001"}}};
  // The path holds the cik padded with zeros to ten digits, 42 becoming 0000000042.
  fake->route("GET", "/submissions/CIK0000000042.json",
              http::make_response(200, Json{{"name", "Answer Corp"}, {"filings", {{"recent", recent}}}}.dump()));
  // Requests are counted from the same point as the pacer slots, so the two totals can be compared
  // at the end.
  fake->clear_requests();
  const std::uint64_t slots_before = us::sec_pacer().issued();
  Json out = call("sec_get_submissions", {{"symbol", "ans"}, {"form", "8-k"}, {"limit", 2}});
  EXPECT_EQ(out["cik"], 42);
  EXPECT_EQ(out["rows_matched"], 3);
  EXPECT_EQ(out["rows_shown"], 2);
  EXPECT_EQ(out["truncated"], true);
  // The second row is filing 000002, not 000003: the 10-Q between them was filtered out.
  EXPECT_EQ(out["rows"][1]["accession"], "0000000042-26-000002");
  const Json& meta = out["_meta"];
  EXPECT_EQ(meta["data_basis"], "filing");
  EXPECT_EQ(meta["market"], "US");
  EXPECT_EQ(meta["data_as_of"], "2026-08-01");
  // Rows cut by the limit make the reply partial, even though the service answered in full.
  EXPECT_EQ(meta["data_completeness"], "partial");
  EXPECT_EQ(meta["coverage"]["reason"], "server_cap");
  EXPECT_EQ(meta["entity"]["name"], "Answer Corp");
  EXPECT_EQ(meta["warnings"].size(), 1u);

  Json all = call("sec_get_submissions", {{"cik", 42}});
  EXPECT_EQ(all["rows_shown"], 4);
  EXPECT_EQ(all["truncated"], false);
  EXPECT_EQ(all["_meta"]["data_completeness"], "complete");
  // each request to the service took its own pacer slot
  EXPECT_EQ(us::sec_pacer().issued() - slots_before, fake->requests().size());
  // Without a lower bound the equality above would also hold for zero slots and zero requests.
  EXPECT_GE(fake->requests().size(), 2u);
}

TEST_F(SecTools, UnknownTickerAndMissingIssuerAreRefusedInKorean) {
  try {
    server->call_tool("sec_get_submissions", {{"ticker", "NOPE"}});
    // Reached only if the call is accepted; without it a missing refusal would pass unnoticed.
    ADD_FAILURE() << "accepted";
  } catch (const mcp::ToolError& e) {
    EXPECT_THAT(e.message(), HasSubstr("SEC 티커 목록에 없는 티커예요: 'NOPE'"));
  }
  EXPECT_THROW(server->call_tool("sec_get_submissions", Json::object()), mcp::ToolError);
  // A cik of 0 is refused as an argument and does not come back as a concept without a value.
  EXPECT_THROW(server->call_tool("sec_get_concept_latest", {{"cik", 0}, {"tag", "Revenues"}}), mcp::ToolError);
  // a ticker beside a cik must name that company
  try {
    server->call_tool("sec_get_submissions", {{"cik", 43}, {"ticker", "ANS"}});
    ADD_FAILURE() << "accepted";
  } catch (const mcp::ToolError& e) {
    EXPECT_EQ(e.message(), "ticker 'ANS'의 SEC 기업 번호(cik)는 42인데 cik 43가 함께 들어왔어요. 둘 중 하나만 입력하거나 "
                           "같은 회사의 값으로 맞춰 주세요.");
  }
  // The ticker is checked even though cik 42 alone would do, so an unknown one is not silently
  // ignored.
  EXPECT_THROW(server->call_tool("sec_get_concept_latest", {{"cik", 42}, {"ticker", "NOPE"}, {"tag", "Revenues"}}),
               mcp::ToolError);
  // Here an unknown ticker is an answer, found = false, while the tools that need a company throw
  // for it.
  Json miss = call("sec_resolve_issuer", {{"ticker", "nope"}});
  EXPECT_EQ(miss["found"], false);
  EXPECT_EQ(miss["_meta"]["data_completeness"], "none");
  Json hit = call("sec_resolve_issuer", {{"ticker", "ans-b"}});
  EXPECT_EQ(hit["found"], true);
  EXPECT_EQ(hit["primary_ticker"], "ANS");
}

TEST_F(SecTools, ServiceDownIsAFailureNotAnEmptyList) {
  // With the list still cached, the 503 routed below might never be met.
  us::clear_ticker_cache();
  fake->route("GET", "/files/company_tickers.json", http::make_response(503, "busy", "text/plain"));
  try {
    server->call_tool("sec_get_submissions", {{"ticker", "ANS"}});
    ADD_FAILURE() << "no error";
  } catch (const mcp::ToolError& e) {
    EXPECT_EQ(e.message(), "티커 맵 조회 실패: 데이터 원천이 오류로 응답했어요(HTTP 503, HTTPStatusError).");
  }
}

TEST_F(SecTools, ConceptNotReportedIsNullNeverZero) {
  // No route is set for the concept data, so the tool has no value to give and must say so without
  // inventing a 0.
  Json out = call("sec_get_concept_latest", {{"ticker", "ANS"}, {"tag", "Revenues"}});
  EXPECT_TRUE(out["value"].is_null());
  EXPECT_THAT(out["message"].get<std::string>(), HasSubstr("0이라는 뜻이 아니라"));
  EXPECT_EQ(out["_meta"]["data_completeness"], "none");
}

TEST_F(SecTools, ExhibitsFallBackToFileNamesWhenTheTypeTableFailsAndSaySo) {
  // The folder is the accession without its dashes, under the unpadded cik. Only this index is
  // routed, so the exhibit has to be recognised by name: dex991.htm is kept and d8k.htm is
  // dropped.
  fake->route("GET", "/Archives/edgar/data/42/000000004226000004/index.json",
              http::make_response(200, R"({"directory": {"item": [{"name": "d8k.htm"}, {"name": "dex991.htm"}]}})"));
  Json out = call("sec_press_release_exhibits", {{"ticker", "ANS"}, {"accession", "0000000042-26-000004"}});
  ASSERT_EQ(out["exhibits"].size(), 1u);
  EXPECT_EQ(out["exhibits"][0]["basis"], "file_name");
  EXPECT_EQ(out["exhibits"][0]["url"], "https://www.sec.gov/Archives/edgar/data/42/000000004226000004/dex991.htm");
  EXPECT_EQ(out["_meta"]["data_completeness"], "partial");
  EXPECT_EQ(out["_meta"]["warnings"].size(), 1u);
  // The accession becomes part of a URL path, so text of another form is refused.
  EXPECT_THROW(server->call_tool("sec_press_release_exhibits", {{"ticker", "ANS"}, {"accession", "../../x"}}),
               mcp::ToolError);
}

TEST_F(SecTools, ReadFilingCountsEveryHitButShowsAFew) {
  std::string html = "<html><body>";
  // Each paragraph holds one "Revenue" and one "conversion price", which gives eight hits for the
  // keyword and eight for the dilution term.
  for (int i = 0; i < 8; ++i) html += "<p>Revenue line " + std::to_string(i) + ". The conversion price is $1.00.</p>";
  html += "</body></html>";
  fake->route("GET", "/Archives/edgar/data/42/000000004226000004/dex991.htm", http::make_response(200, html, "text/html"));
  // The accession is given without dashes here and must come back with them.
  Json out = call("sec_read_filing", {{"ticker", "ANS"}, {"accession", "000000004226000004"}, {"document", "dex991.htm"},
                                      {"keyword", "revenue"}});
  EXPECT_EQ(out["match_count"], 8);
  EXPECT_EQ(out["snippets"].size(), static_cast<std::size_t>(us::FIND_MAX_MATCHES));
  EXPECT_EQ(out["dilution"]["found"]["잠재발행_전환"]["total_matches"], 8);
  EXPECT_EQ(out["contract"]["found"], Json::object());
  EXPECT_FALSE(out.contains("text"));
  EXPECT_EQ(out["accession"], "0000000042-26-000004");

  // Null means that no search was made, which a count of 0 would not tell apart from a search
  // without hits.
  Json no_keyword = call("sec_read_filing", {{"cik", 42}, {"accession", "0000000042-26-000004"}, {"document", "dex991.htm"}});
  EXPECT_TRUE(no_keyword["match_count"].is_null());
}

}  // namespace
}  // namespace priceloom::server
