/*
 * Checks how broker reports are read from the portal, from list rows to one report's detail. The
 * free tests feed the row reader, link builder and summary cleaner directly, with no portal
 * involved. The fixture tests set a canned answer on the fake portal, call a reader, then compare
 * both the rows returned and the query that was sent. Failures are checked by message and detail,
 * so the wording of both is part of the contract.
 */
#include <gtest/gtest.h>

#include "hanweb/access.h"
#include "hanweb/reports.h"
#include "hanweb_fixture.h"
#include "platform/pytext.h"

namespace priceloom::hanweb {
namespace {

using testing::HanwebTest;
using testing::json_response;
using testing::param;
using testing::text_response;

const std::string kByItems = "/api/stockSecurity/researches/v2/company/by-items";
const std::string kCompany = "/api/stockSecurity/researches/v2/company";

// Builds a list row with padded text and a comma in the count, so each test also passes through
// the cleaning. The report number is taken as given, which lets callers pass null, empty text or a
// number. A null item code leaves the key out altogether.
Json entry(Json nid, Json item_code = "005930") {
  Json e = Json{{"nid", nid}, {"itemName", " 삼성전자 "}, {"title", " 제목 "}, {"brokerName", "증권사"},
                {"writeDate", "2026-09-01"}, {"readCount", "1,234"}};
  if (!item_code.is_null()) e["itemCode"] = item_code;
  return e;
}

TEST(ReportRow, ReadsEveryFieldAsText) {
  EXPECT_EQ(report_row(entry(91234)), (Json{{"nid", "91234"},
                                            {"stock", "삼성전자"},
                                            {"title", "제목"},
                                            {"broker", "증권사"},
                                            {"date", "2026-09-01"},
                                            {"views", 1234}}));
  // A report number of 0 is read as no number and becomes empty text, and a count that is not
  // numeric becomes 0.
  EXPECT_EQ(report_row(Json{{"nid", 0}, {"readCount", "N/A"}}),
            (Json{{"nid", ""}, {"stock", ""}, {"title", ""}, {"broker", ""}, {"date", ""}, {"views", 0}}));
}

TEST(ReportPageUrl, UsesTheKindsSlug) {
  // The market kind has its own slug, "daily". Other kinds are used as they stand.
  EXPECT_EQ(report_page_url("123", "market"), "https://stock.naver.com/research/daily/123");
  EXPECT_EQ(report_page_url("123", "industry"), "https://stock.naver.com/research/industry/123");
  EXPECT_EQ(report_page_url("123"), "https://stock.naver.com/research/company/123");
  // Both parts are percent-encoded, so a slash inside a value cannot add a path segment.
  EXPECT_EQ(report_page_url("../1", "a/b"), "https://stock.naver.com/research/a%2Fb/..%2F1");
}

TEST(ReportSummary, TurnsTheBodyIntoPlainText) {
  // Tags have to go before entities are decoded. In the other order the decoded <상향> would look
  // like a tag and vanish. Script bodies and comments are dropped with their content.
  EXPECT_EQ(report_summary_text("<p>목표</p><p>가 &amp; &lt;상향&gt;&nbsp;유지</p>\n<script>var x=1;</script><!-- c -->"),
            "목표 가 & <상향> 유지");
  EXPECT_EQ(report_summary_text("<div>  줄\n\t바꿈   여러   칸 </div>"), "줄 바꿈 여러 칸");
  EXPECT_EQ(report_summary_text("<br><hr>"), "");
  std::string k600;
  for (int i = 0; i < 600; ++i) k600 += "가";
  // 600 characters are cut to 500 and "..." is added, which makes 503. Length is counted in
  // characters, as each one here takes three bytes.
  const std::string cut = report_summary_text("<p>" + k600 + "</p>");
  EXPECT_EQ(pytext::length(cut), 503u);
  EXPECT_TRUE(pytext::ends_with(cut, "가..."));
  // 1500 bytes of three-byte characters are 500 characters, the longest text that is left uncut.
  EXPECT_EQ(report_summary_text("<p>" + k600.substr(0, 1500) + "</p>"), k600.substr(0, 1500));  // exactly 500 stays
}

class ReportsTest : public HanwebTest {};

TEST_F(ReportsTest, LatestReportsClampTheCountAndDropRowsWithoutNumbers) {
  // The entries with a null or empty number and the bare string are dropped before the count of 2
  // is applied. Otherwise the first two entries would use up the count and leave no rows.
  Json list = Json::array({entry(nullptr), entry(""), "x", entry(1), entry(2), entry(3)});
  fake->route("GET", kByItems, json_response(Json{{"005930", list}}));
  Json rows = get_reports("005930", 2);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[1]["nid"], "2");
  EXPECT_EQ(testing::query_of(fake->requests()[0].url), (http::Fields{{"itemCodes", "005930"}, {"size", "2"}}));
  // The size sent is held within 1 to 10, so 0 goes out as 1 and 30 as 10.
  get_reports("005930", 0);
  EXPECT_EQ(param(fake->requests().back().url, "size"), "1");
  get_reports("005930", 30);
  EXPECT_EQ(param(fake->requests().back().url, "size"), "10");
}

TEST_F(ReportsTest, LatestReportsShapes) {
  // The answer is keyed by stock code. When the asked code is absent the stock has no reports,
  // which is not a failure.
  fake->route("GET", kByItems, json_response(Json{{"000660", Json::array({entry(1)})}}));
  EXPECT_EQ(get_reports("005930"), Json::array());
  fake->route("GET", kByItems, json_response(Json{{"005931", Json{{"a", 1}}}}));
  try {
    get_reports("005931");
    // Ends the test as failed when nothing was thrown; without it a missing exception would pass
    // unnoticed.
    FAIL();
  } catch (const HanwebParseError& e) {
    EXPECT_EQ(e.message(), "증권사 리포트 목록(005931): 목록을 찾지 못했어요.");
    EXPECT_EQ(e.detail(), "report rows type=dict");
  }
  // A list where the keyed object should be is a different failure from a wrong value under the
  // code, so it has its own message.
  fake->route("GET", kByItems, json_response(Json::array()));
  try {
    get_reports("005932");
    FAIL();
  } catch (const HanwebParseError& e) {
    EXPECT_EQ(e.message(), "증권사 리포트 목록(005932): 응답 형식이 예상과 달라요.");
    EXPECT_EQ(e.detail(), "report list payload type=list");
  }
}

TEST_F(ReportsTest, RangeKeepsOnlyTheStocksRows) {
  // Only the row that names another stock is dropped. Rows with a missing or empty code are kept,
  // which leaves reports 1, 3 and 4.
  fake->route("GET", kCompany,
              json_response(Json{{"items", Json::array({entry(1), entry(2, "000660"), entry(3, nullptr), entry(4, "")})}}));
  Json rows = get_reports_between("005930", "2026-01-01", "2026-06-30", 200);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[1]["nid"], "3");
  // The range call allows up to 50 rows, so the 200 asked for is sent as 50.
  EXPECT_EQ(testing::query_of(fake->requests()[0].url), (http::Fields{{"itemCodes", "005930"},
                                                                      {"startDate", "2026-01-01"},
                                                                      {"endDate", "2026-06-30"},
                                                                      {"size", "50"}}));
  // The list under another key is an error, even though it is empty: the reader insists on
  // "items".
  fake->route("GET", kCompany, json_response(Json{{"content", Json::array()}}));
  try {
    get_reports_between("005930", "2025-01-01", "2025-06-30", 0);
    FAIL();
  } catch (const HanwebParseError& e) {
    EXPECT_EQ(e.message(), "증권사 리포트 목록(005930): 응답에서 목록을 찾지 못했어요.");
    EXPECT_EQ(e.detail(), "list key missing: items");
  }
  // The request went out before the answer was rejected, so its size can still be read: 0 was
  // raised to 1.
  EXPECT_EQ(param(fake->requests().back().url, "size"), "1");
}

TEST_F(ReportsTest, DetailReadsPricesOpinionAndSummary) {
  std::string long_body;
  // Each paragraph becomes 14 characters, so 60 of them joined by spaces make 899, well past the
  // 500 limit.
  for (int i = 0; i < 60; ++i) long_body += "<p>반도체&nbsp;업황이 &quot;회복&quot; 중</p>";
  fake->route("GET", kCompany + "/98765",
              json_response(Json{{"goalPrice", "0"}, {"prevGoalPrice", "0"}, {"priceAtWriteDate", "71,000"},
                                 {"opinionText", " 매수 "}, {"attachUrl", "https://pdf/x.pdf"}, {"content", long_body}}));
  Json d = get_report_detail("98765");
  std::vector<std::string> keys;
  for (auto it = d.begin(); it != d.end(); ++it) keys.push_back(it.key());
  // The key order is fixed here too. The previous target price of "0" adds no key, while the
  // target price of "0" stays as 0.
  EXPECT_EQ(keys, (std::vector<std::string>{"nid", "target_price", "price_at_write", "opinion", "pdf_url", "summary"}));
  EXPECT_EQ(d["target_price"], 0);
  EXPECT_EQ(d["price_at_write"], 71000);
  EXPECT_EQ(d["opinion"], "매수");
  const std::string summary = d["summary"].get<std::string>();
  EXPECT_EQ(pytext::length(summary), 503u);
  EXPECT_TRUE(pytext::starts_with(summary, "반도체 업황이 \"회복\" 중 반도체"));

  fake->route("GET", "/api/stockSecurity/researches/v2/market/5", json_response(Json{{"content", ""}}));
  // An empty body leaves out the summary key and lists "summary" under the parse-miss key. The
  // absent prices and opinion are not reported as misses.
  EXPECT_EQ(get_report_detail("5", "market"), (Json{{"nid", "5"}, {PARSE_MISS_KEY, Json::array({"summary"})}}));
  fake->route("GET", "/api/stockSecurity/researches/v2/market/6", json_response(Json::array()));
  try {
    get_report_detail("6", "market");
    FAIL();
  } catch (const HanwebParseError& e) {
    EXPECT_EQ(e.message(), "증권사 리포트(6): 응답 형식이 예상과 달라요.");
    EXPECT_EQ(e.detail(), "report detail payload type=list");
  }
  fake->route("GET", "/api/stockSecurity/researches/v2/market/7", text_response("<html>", 500, "text/html"));
  try {
    get_report_detail("7", "market");
    FAIL();
  } catch (const http::HttpStatusError& e) {
    // A status error names both kind and number, so the failing report can be told from the
    // message.
    EXPECT_EQ(e.message(), "증권사 리포트(market/7): 네이버가 오류로 응답했어요(HTTP 500). 잠시 후 다시 시도해 주세요.");
  }
}

TEST_F(ReportsTest, DetailRefusesUnknownKindsAndOddNumbersBeforeAnyRequest) {
  try {
    // Kinds are matched with their case, so "Company" is refused although "company" is a valid
    // kind.
    get_report_detail("1", "Company");
    FAIL();
  } catch (const InvalidValueError& e) {
    EXPECT_EQ(e.message(), "지원하지 않는 리포트 갈래: 'Company'");
  }
  // The number becomes part of the request path, so it must be ASCII digits and not empty. The
  // full-width digits show that being a digit in Unicode is not enough.
  for (const std::string nid : {"", "../1", "1?x=2", "12a", "１２"}) {
    SCOPED_TRACE(nid);
    EXPECT_THROW(get_report_detail(nid), InvalidValueError);
  }
  EXPECT_EQ(fake->requests().size(), 0u);
}

}  // namespace
}  // namespace priceloom::hanweb
