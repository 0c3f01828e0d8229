/*
 * Checks how values embedded as script variables in a company page become a consensus record, when
 * an earnings table is accepted, and how the accounting basis of statements is fetched. The
 * helpers build such pages from Json values, so the parsing tests need no requests; the fixture
 * tests route pages through `fake`. The basis lookup runs in two steps: the page yields tokens,
 * and those tokens then go into the requests for the annual and quarterly tables.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "hanweb/access.h"
#include "hanweb/consensus.h"
#include "hanweb_fixture.h"

namespace priceloom::hanweb {
namespace {

using testing::HanwebTest;
using testing::param;
using testing::text_response;

const std::string kPage = "/v2/company/c1010001.aspx";
const std::string kFin = "/v2/company/ajax/cF1001.aspx";

// A res block: rows 0-2 operating profit (consensus, actual, surprise), 5-7 net income.
Json res_block(Json yymm, std::vector<Json> rows) {
  Json data = Json::array();
  for (auto& r : rows) data.push_back(std::move(r));
  return Json{{"yymm", std::move(yymm)}, {"yymmdd", Json::array({"2026.07.30"})}, {"data", std::move(data)}};
}
// The net income defaults agree with each other, (190 - 200) / 200 = -5%, so a test can vary
// operating profit alone. Key "1" is the column of the first period in yymm.
std::vector<Json> surprise_rows(Json c, Json a, Json s, Json c2 = 200, Json a2 = 190, Json s2 = -5.0) {
  Json empty = Json::object();
  return {Json{{"1", c}}, Json{{"1", a}}, Json{{"1", s}}, empty, empty, Json{{"1", c2}}, Json{{"1", a2}}, Json{{"1", s2}}};
}

std::string page_with(const std::string& script) {
  return "<html><head><script type=\"text/javascript\">\n" + script + "\n</script></head><body>" + std::string(2500, ' ') +
         "</body></html>";
}
std::string var(const std::string& name, const Json& value) { return "var " + name + " = " + value.dump() + ";\n"; }

// A table passes when the stated surprise is within 0.5 of (actual - consensus) / |consensus| *
// 100. For 100 and 110 that is 10, so 10.5 passes and 10.6 fails. Dividing by the size makes -100
// to -50 a gain of 50. One cell out of line refuses the whole table, and so does having no cell to
// test, as when consensus is zero or null.
TEST(EarningsSurprise, PassesOnlyTablesThatAddUp) {
  struct C {
    std::string name;
    Json block;
    bool accepted;
  };
  const std::vector<C> cases = {
      {"within half a point", res_block(Json::array({"2026.06"}), surprise_rows(100, 110, 10.4)), true},
      {"exactly half a point", res_block(Json::array({"2026.06"}), surprise_rows(100, 110, 10.5)), true},
      {"beyond half a point", res_block(Json::array({"2026.06"}), surprise_rows(100, 110, 10.6)), false},
      {"a net income cell off drops all", res_block(Json::array({"2026.06"}), surprise_rows(100, 110, 10, 200, 190, 5.0)),
       false},
      {"negative consensus divides by its size", res_block(Json::array({"2026.06"}), surprise_rows(-100, -50, 50.0)), true},
      {"untestable cells alone", res_block(Json::array({"2026.06"}), surprise_rows(0, 10, 3, nullptr, 10, 3)), false},
      {"seven rows", res_block(Json::array({"2026.06"}), [] {
         auto r = surprise_rows(100, 110, 10);
         r.pop_back();
         return r;
       }()),
       false},
      {"no periods", res_block(Json::array(), surprise_rows(100, 110, 10)), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse_earnings_surprise(c.block).has_value(), c.accepted);
  }
  // cells are passed on unchanged, tested or not; zero and null consensus are stored untested
  Json block = res_block(Json::array({"2026.03", "2026.06"}),
                         {Json{{"1", 0}, {"2", 100}}, Json{{"1", 5}, {"2", 110}}, Json{{"1", nullptr}, {"2", 10.2}},
                          Json::object(), Json::object(), Json{{"2", nullptr}}, Json::array(), Json{{"1", 1}}});
  // Column 2 holds the one testable cell, 10.2 against a computed 10, and that carries the table;
  // the zero and null cells pass along with it. A missing key, or a row that is an array instead
  // of an object, reads as null.
  auto table = parse_earnings_surprise(block);
  ASSERT_TRUE(table);
  EXPECT_EQ((*table)["영업이익"]["2026.03"], (Json{{"consensus", 0}, {"actual", 5}, {"surprise", nullptr}}));
  EXPECT_EQ((*table)["영업이익"]["2026.06"], (Json{{"consensus", 100}, {"actual", 110}, {"surprise", 10.2}}));
  EXPECT_EQ((*table)["당기순이익"]["2026.03"], (Json{{"consensus", nullptr}, {"actual", nullptr}, {"surprise", 1}}));
  EXPECT_EQ(table->begin().key(), "영업이익");
}

TEST(ExtractJsonVar, ReadsTheFirstObjectEndedBySemicolon) {
  const std::string page = "var chartData2 = {\"a\": {\"b\": 1}, \"c\": [1]};\nvar bad = {x: 1};\nvar res={}; ";
  // The end is not the first closing brace, or the nested object would be cut short. `bad` has an
  // unquoted key and is not JSON, so it gives the same nullopt as a variable that is absent.
  EXPECT_EQ(extract_json_var(page, "chartData2"), (Json{{"a", {{"b", 1}}}, {"c", {1}}}));
  EXPECT_EQ(extract_json_var(page, "bad"), std::nullopt);
  EXPECT_EQ(extract_json_var(page, "res"), Json::object());
  EXPECT_EQ(extract_json_var(page, "chartData3"), std::nullopt);
}

TEST(ConsensusPage, BuildsTheRecordFromItsBlocks) {
  Json points = Json::array();
  for (int i = 1; i <= 8; ++i) points.push_back(Json{{"x", "2026.0" + std::to_string(i)}, {"y", 1000 * i}});
  // The newest point has no value and is dropped before the last six are taken: 2026.03 to 2026.08
  // remain, and the target price is 8000. Taking six first would start the history at 2026.04.
  points.push_back(Json{{"x", "2026.09"}, {"y", nullptr}});
  const std::string page =
      page_with(var("chartData2", Json{{"target_price", points}}) +
                var("chartData3", Json{{"today", Json::array({Json{{"name", "매수"}, {"y", 3.0}}, Json{{"name", "중립"}, {"y", nullptr}},
                                                              Json{{"name", "매도"}}, Json{{"name", "강력매수"}, {"y", "2"}}})}}) +
                var("res", res_block(Json::array({"2026.06"}), surprise_rows(100, 110, 10))));
  Json r = consensus_from_page("005930", page, "https://navercomp.wisereport.co.kr/v2/company/c1010001.aspx?cmp_cd=005930");
  std::vector<std::string> keys;
  for (auto it = r.begin(); it != r.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"code", "target_price", "target_price_history", "opinion", "opinion_1m_ago",
                                            "earnings_surprise", "earnings_surprise_periods", "earnings_surprise_dates"}));
  EXPECT_EQ(r["target_price"], 8000);
  ASSERT_EQ(r["target_price_history"].size(), 6u);
  EXPECT_EQ(r["target_price_history"][0], (Json{{"date", "2026.03"}, {"price", 3000}}));
  // A null or missing y counts as 0, and the text "2" as the number 2. chartData3 has no series
  // for a month ago, which shows as an empty object, not a missing key.
  EXPECT_EQ(r["opinion"], (Json{{"매수", 3}, {"중립", 0}, {"매도", 0}, {"강력매수", 2}}));
  EXPECT_EQ(r["opinion_1m_ago"], Json::object());
  EXPECT_EQ(r["earnings_surprise_dates"], Json::array({"2026.07.30"}));

  // a failing surprise table drops only its own keys; a history of one point
  Json r2 = consensus_from_page(
      "005930",
      page_with(var("chartData2", Json{{"target_price", Json::array({Json{{"x", "a"}, {"y", 10}}, Json{{"x", "b"}, {"y", nullptr}}})}}) +
                var("res", res_block(Json::array({"2026.06"}), surprise_rows(100, 110, 10.6)))),
      "");
  EXPECT_EQ(r2, (Json{{"code", "005930"}, {"target_price", 10}, {"target_price_history", Json::array({{{"date", "a"}, {"price", 10}}})}}));
}

TEST(ConsensusPage, TellsEtfsUnknownCodesAndUnreadablePages) {
  try {
    // Nothing in this body mentions an ETF; the address passed along with it decides.
    consensus_from_page("069500", page_with(var("chartData2", Json{{"target_price", Json::array()}})),
                        "https://navercomp.wisereport.co.kr/v2/ETF/index.aspx?cmp_cd=069500");
    FAIL();
  } catch (const HanwebCodeNotFoundError& e) {
    EXPECT_EQ(e.message(), "입력한 코드(069500)는 ETF예요. ETF에는 증권사 컨센서스가 없어요. ETF 정보 도구로 조회해 주세요.");
  }
  try {
    consensus_from_page("999999", "<script>alert('없는 종목');\nlocation.replace('/');</script>", "");
    FAIL();
  } catch (const HanwebCodeNotFoundError& e) {
    EXPECT_EQ(e.message(), code_not_found_message("999999"));
  }
  // No variable, an empty object and text that is not JSON all count as nothing read. A block with
  // some content, even just the key x as in the last check, is enough for a record.
  for (const std::string& page : {page_with(""), page_with(var("chartData2", Json::object())), page_with("var res = {x};")}) {
    try {
      consensus_from_page("005930", page, "");
      ADD_FAILURE();
    } catch (const HanwebParseError& e) {
      EXPECT_EQ(e.message(), "컨센서스(005930): 컨센서스 화면을 읽지 못했어요.");
      EXPECT_EQ(e.detail(), "wisereport consensus page: no embedded chart vars (code=005930)");
    }
  }
  // a block that reads holds the record up even with nothing in it to show
  EXPECT_EQ(consensus_from_page("005930", page_with(var("chartData3", Json{{"x", 1}})), ""),
            (Json{{"code", "005930"}, {"opinion", Json::object()}, {"opinion_1m_ago", Json::object()}}));
}

TEST(FsBasisHeads, ReadsEveryHeadAcrossTags) {
  Json map = parse_fs_basis_heads(
      "<th>2024/12<br/>(IFRS연결)</th><th>2025/12(E)<br>(IFRS연결 )</th><th>2026/12 ( IFRS연결)</th><th>2025/06 (K-GAAP)</th>"
      "<th>2023/12<br/>(GAAP개별)</th><th>2024/12<br/>(IFRS별도)</th>");
  // Two heads are left out: the one with a space after its opening bracket and the one reading
  // K-GAAP, while a space before the closing bracket is accepted. The second 2024/12 head
  // overwrites the first one's value, and (E) stays part of the label.
  EXPECT_EQ(map, (Json{{"2024.12", "IFRS별도"}, {"2025.12(E)", "IFRS연결"}, {"2023.12", "GAAP개별"}}));
  EXPECT_EQ(map.begin().key(), "2024.12");  // a repeated label keeps its first place
}

class ConsensusTest : public HanwebTest {};

// Three requests in a fixed order: the page for the tokens, then the table with freq_typ Y, then
// Q. The quarterly table has no readable head, so its key is left out of the result. The plus in
// ENC+1 has to be escaped in the query, where a bare one is commonly read as a space.
TEST_F(ConsensusTest, StatementBasisUsesThePageTokensAndReferer) {
  fake->route("GET", kPage, text_response("<script>var x = {encparam: 'ENC+1', id: 'ID9'};</script>", 200, "text/html"));
  fake->route("GET", kFin, [](const http::Request& r) {
    return text_response(param(r.url, "freq_typ") == "Y" ? "<th>2025/12<br/>(IFRS연결)</th>" : "<th>합계</th>", 200,
                         "text/html");
  });
  EXPECT_EQ(get_fs_basis("005930"), (Json{{"annual", {{"2025.12", "IFRS연결"}}}}));
  auto reqs = fake->requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(testing::query_of(reqs[1].url), (http::Fields{{"cmp_cd", "005930"},
                                                          {"fin_typ", "0"},
                                                          {"freq_typ", "Y"},
                                                          {"extY", "0"},
                                                          {"extQ", "0"},
                                                          {"encparam", "ENC+1"},
                                                          {"id", "ID9"}}));
  EXPECT_EQ(param(reqs[2].url, "freq_typ"), "Q");
  const http::Fields& headers = reqs[1].headers;
  EXPECT_NE(std::find(headers.begin(), headers.end(),
                      std::pair<std::string, std::string>(
                          "Referer", "https://navercomp.wisereport.co.kr/v2/company/c1010001.aspx?cmp_cd=005930")),
            headers.end());
}

TEST_F(ConsensusTest, StatementBasisWithoutTokensStopsAfterOneRequest) {
  // The first page lacks an id, and the second has `cid`, which must not be taken for `id`.
  // Without both tokens the table is not asked for.
  for (const std::string page : {"<script>encparam: 'E'</script>", "<script>cid: 'I'; encparam: 'E'</script>"}) {
    SCOPED_TRACE(page);
    // Both rounds ask for the same code, so cached answers and recorded requests are cleared to
    // let each round count its own single request.
    cache::clear();
    fake->clear_requests();
    fake->route("GET", kPage, text_response(page, 200, "text/html"));
    EXPECT_EQ(get_fs_basis("005930"), Json::object());
    EXPECT_EQ(fake->requests().size(), 1u);
  }
}

TEST_F(ConsensusTest, ConsensusReadsTheFinalAddressOfTheAnswer) {
  fake->route("GET", kPage, [](const http::Request& r) {
    http::Response resp = text_response(page_with(var("chartData3", Json{{"today", Json::array()}})), 200, "text/html");
    resp.url = param(r.url, "cmp_cd") == "069500" ? "https://navercomp.wisereport.co.kr/v2/ETF/Index.aspx" : r.url;
    return resp;
  });
  EXPECT_EQ(get_consensus("005930")["opinion"], Json::object());
  EXPECT_THROW(get_consensus("069500"), HanwebCodeNotFoundError);
  EXPECT_EQ(param(fake->requests()[0].url, "cmp_cd"), "005930");
}

}  // namespace
}  // namespace priceloom::hanweb
