// The ETF page of the company-analysis site: data blocks, basis notes, holdings, and the
// pages that mean "not an ETF" or "no such code"; the small readers behind them.
#include <gtest/gtest.h>

#include "hanweb/etf_detail.h"
#include "hanweb_fixture.h"

namespace priceloom::hanweb {
namespace {

using testing::param;

const char* ETF_PATH = "/v2/ETF/index.aspx";

// Fills the space between a heading and its note. Three-byte characters make a window counted in
// bytes differ from one counted in characters, so the boundary test can tell the two apart.
std::string padding(std::size_t chars) {
  std::string s;
  for (std::size_t i = 0; i < chars; ++i) s += "가";  // one character, three bytes
  return s;
}

// One page with the variations the reader has to accept: a declaration spread over several lines,
// days written in three ways, a row without a name, a row without day or weight, and basis notes
// with and without a space after the colon.
std::string full_page() {
  return R"(<html><head><script>
var summary_data = {"CMP_KOR":"KODEX 200","CMP_ENG":"KODEX 200","BASE_IDX_NM_KOR":"코스피 200","ISSUE_NM_KOR":"삼성자산운용","ETF_TYP_SVC_NM":"시장대표","TOT_PAY":"0.150"};
var
  product_summary_data
    =
  {"LIST_DT":"2002/10/14","FUND_TYP":"수익증권형","FIN_PRD":"","DIV_BASE_DT":"1,4,7,10월 마지막 영업일","URL":"http://www.kodex.com"};
var status_data = {"CLS_PRC":"38,450","PRC_CHG":"-150","ADJ_CHG":"+0.39","YR_HIGH":"40,000","YR_LOW":"30,000","MKT_VAL":"70,000","YR_BETA":"0","FRG_RT":"N/A","ERN1":"-","ERN3":"5.5%","ERN6":"","ERN12":"12.5","AVG_TRD_QTY20":"4,500,123"};
var CU_data = {"grid_data":[
 {"TRD_DT":"2026.10.07","STK_NM_KOR":"삼성전자","AGMT_STK_CNT":8000,"ETF_WEIGHT":25.5},
 {"TRD_DT":"20261008","STK_NM_KOR":"","AGMT_STK_CNT":1,"ETF_WEIGHT":1},
 {"TRD_DT":"2026-10-07","STK_NM_KOR":"SK하이닉스","AGMT_STK_CNT":500,"ETF_WEIGHT":10.0},
 {"TRD_DT":null,"STK_NM_KOR":"현금","AGMT_STK_CNT":null},
 {"TRD_DT":"2026.10.07","STK_NM_KOR":"NAVER","AGMT_STK_CNT":300,"ETF_WEIGHT":10.0}
]};
</script></head><body>
<h3>주주현황</h3><span>[기준: 26.10.06]</span>
<h3>CU당 구성종목</h3><span>[기준:26.10.05]</span>
</body></html>)";
}

class EtfDetailTest : public testing::HanwebTest {
 protected:
  // Answers with the given page. final_url becomes the address of the response, as after a
  // redirect, which is how a forward to the company page is played. Both strings are captured by
  // value because the handler runs after serve() has returned.
  void serve(std::string page, std::string final_url = "") {
    fake->route("GET", ETF_PATH, [page, final_url](const http::Request&) {
      http::Response r = testing::text_response(page, 200, "text/html; charset=utf-8");
      r.url = final_url;
      return r;
    });
  }
};

TEST(EtfReaders, ParseFloat) {
  // The second argument of parse_float is what comes back for unreadable text. Commas, a sign,
  // outer spaces and an exponent are accepted, but a trailing "%" is not stripped: "5%" gives the
  // default, not 5. A value that is already a number passes through.
  const std::pair<Json, Json> cases[] = {
      {"1,234.5", 1234.5}, {"+3", 3.0},        {"-0.25", -0.25},  {"0", 0.0},         {" 7 ", 7.0},
      {"1e3", 1000.0},     {"-", nullptr},     {"N/A", nullptr},  {"", nullptr},      {nullptr, nullptr},
      {"5%", nullptr},     {"abc", nullptr},   {"1.2.3", nullptr}, {2.5, 2.5}};
  for (const auto& [in, want] : cases) EXPECT_EQ(parse_float(in, nullptr), want) << in.dump();
  // With no default given, unreadable text becomes 0.0. A caller that must tell "no figure" from a
  // real zero has to pass nullptr.
  EXPECT_EQ(parse_float("-"), 0.0);  // the default default
}

TEST(EtfReaders, NormalizeDay) {
  // A four-digit year with two-digit month and day is needed, with or without separators, and a
  // time after it is dropped. The day must also exist: February 29 is taken for 2028, a leap year,
  // and refused for 2027. The number 20260930 reads like its text.
  const std::pair<Json, Json> cases[] = {
      {"2026-09-30", "2026-09-30"}, {"20260930", "2026-09-30"},  {"2026/09/30", "2026-09-30"},
      {"2026.09.30 15:30", "2026-09-30"}, {20260930, "2026-09-30"}, {"2028-02-29", "2028-02-29"},
      {"26.09.30", nullptr},        {"2026-9-30", nullptr},      {"2026-02-30", nullptr},
      {"2027-02-29", nullptr},      {"2026-13-01", nullptr},     {"0000-01-01", nullptr},
      {nullptr, nullptr},           {"", nullptr},               {0, nullptr},
      {false, nullptr}};
  for (const auto& [in, want] : cases) EXPECT_EQ(normalize_day(in), want) << in.dump();
}

TEST(EtfReaders, BasisDayWindow) {
  // The note has a two-digit year, which is read as 20xx: 26.09.30 becomes 2026-09-30.
  EXPECT_EQ(wisereport_basis_day("<h3>주주현황</h3>[기준:26.09.30]", "주주현황"), "2026-09-30");
  EXPECT_EQ(wisereport_basis_day("<h3>주주현황</h3>[기준:  26.09.30]", "주주현황"), "2026-09-30");
  EXPECT_EQ(wisereport_basis_day("[기준:26.09.30]", "주주현황"), nullptr);       // no heading
  EXPECT_EQ(wisereport_basis_day("주주현황 [기준:26.9.30]", "주주현황"), nullptr);  // one-digit month
  EXPECT_EQ(wisereport_basis_day("주주현황 [기준:26.02.30]", "주주현황"), nullptr);  // no such day
  // the window counts characters from the start of the heading; the note must end inside it
  const std::string note = "[기준:26.09.30]";  // 13 characters
  const std::size_t heading = 4;
  // 4 characters of heading, 983 of padding and 13 of note make exactly 1000, so the closing
  // bracket is the last character inside the window.
  EXPECT_EQ(wisereport_basis_day("주주현황" + padding(1000 - heading - 13) + note, "주주현황"), "2026-09-30");
  // One more character of padding makes 1001 and pushes the closing bracket out, so the note no
  // longer counts.
  EXPECT_EQ(wisereport_basis_day("주주현황" + padding(1000 - heading - 12) + note, "주주현황"), nullptr);
  // the first occurrence of the heading counts
  EXPECT_EQ(wisereport_basis_day("주주현황" + padding(1200) + "주주현황 [기준:26.09.30]", "주주현황"), nullptr);
}

TEST(EtfReaders, ExtractJsonVar) {
  // The parentheses around the expected value keep the preprocessor from splitting the macro
  // arguments at the commas inside the braces.
  EXPECT_EQ(wise::extract_json_var("var a_b = {\"x\": 1};", "a_b"), (Json{{"x", 1}}));
  // Any white space may stand around the name and the equals sign, and the first of two
  // declarations wins.
  EXPECT_EQ(wise::extract_json_var("var\n\t a_b\n=\n{\"x\": [1, 2]}; var a_b = {\"x\": 2};", "a_b"),
            (Json{{"x", {1, 2}}}));
  EXPECT_EQ(wise::extract_json_var("var a_b = {\"x\": 1,};", "a_b"), std::nullopt);            // malformed
  // The value is taken to end at the first "};", here inside the string. What is left, {"x": "},
  // is not valid JSON, so the result is empty instead of a wrong value.
  EXPECT_EQ(wise::extract_json_var("var a_b = {\"x\": \"};\"};", "a_b"), std::nullopt);         // cut short
  EXPECT_EQ(wise::extract_json_var("var other = {\"x\": 1};", "a_b"), std::nullopt);
  // The name has to match as a whole: a_b is not found in a_bc.
  EXPECT_EQ(wise::extract_json_var("var a_bc = {\"x\": 1};", "a_b"), std::nullopt);
}

TEST_F(EtfDetailTest, FullPage) {
  serve(full_page());
  Json d = get_etf_detail("069500");
  EXPECT_EQ(param(fake->requests()[0].url, "cmp_cd"), "069500");
  // The keys are compared in the order of iteration, so their order in the answer is part of what
  // this test holds fixed.
  std::vector<std::string> keys;
  for (auto it = d.begin(); it != d.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{
                      "code",        "name",          "name_eng",     "base_index",    "issuer",          "etf_type",
                      "total_fee",   "listing_date",  "fund_type",    "fiscal_period", "dividend_base",   "lp_list",
                      "website",     "price",         "price_change", "price_change_rate", "year_high",   "year_low",
                      "market_cap",  "beta",          "foreign_rate", "return_1m",     "return_3m",       "return_6m",
                      "return_1y",   "volume_20d_avg", "status_as_of", "holdings_as_of", "holdings",      "holdings_count",
                      "holdings_has_weight"}));
  EXPECT_EQ(d["name"], "KODEX 200");
  EXPECT_EQ(d["total_fee"], 0.15);
  EXPECT_EQ(d["listing_date"], "2002/10/14");  // unchanged
  EXPECT_EQ(d["fiscal_period"], "");
  EXPECT_EQ(d["lp_list"], "");  // absent key
  EXPECT_EQ(d["price"], 38450.0);
  EXPECT_EQ(d["price_change"], -150.0);
  EXPECT_EQ(d["price_change_rate"], 0.39);
  EXPECT_EQ(d["beta"], 0.0);  // a real zero
  // "N/A", "-" and empty text come out as null, not as 0, so a missing figure cannot be mistaken
  // for the real zero of beta.
  EXPECT_EQ(d["foreign_rate"], nullptr);
  EXPECT_EQ(d["return_1m"], nullptr);
  EXPECT_EQ(d["return_3m"], nullptr);  // "%" text
  EXPECT_EQ(d["return_6m"], nullptr);
  EXPECT_EQ(d["volume_20d_avg"], 4500123.0);
  // Taken from the note after the 주주현황 heading, [기준: 26.10.06].
  EXPECT_EQ(d["status_as_of"], "2026-10-06");
  // The latest day among the rows wins, over the note of 26.10.05 as well. The rows name October 7
  // and, in the row that is left out of the holdings, October 8.
  EXPECT_EQ(d["holdings_as_of"], "2026-10-08");  // the nameless row's day counts
  // Sorted by weight, largest first. The two rows with 10.0 keep the order of the page, and the
  // row without weight or share count gets zeros and comes last.
  EXPECT_EQ(d["holdings"], (Json::array({Json{{"name", "삼성전자"}, {"shares", 8000}, {"weight", 25.5}},
                                         Json{{"name", "SK하이닉스"}, {"shares", 500}, {"weight", 10.0}},
                                         Json{{"name", "NAVER"}, {"shares", 300}, {"weight", 10.0}},
                                         Json{{"name", "현금"}, {"shares", 0}, {"weight", 0}}})));
  EXPECT_EQ(d["holdings_count"], 4);
  EXPECT_EQ(d["holdings_has_weight"], true);
  // The repeated call is served from the cache, so the request count stays at one.
  get_etf_detail("069500");
  EXPECT_EQ(fake->requests().size(), 1u);
}

TEST_F(EtfDetailTest, HoldingsWithoutWeightsAndBasisFallbacks) {
  serve(R"(var summary_data = {"CMP_KOR":"X"};
var CU_data = {"grid_data":[{"TRD_DT":"-","STK_NM_KOR":"A","AGMT_STK_CNT":10},{"STK_NM_KOR":"B","AGMT_STK_CNT":30,"ETF_WEIGHT":0},{"STK_NM_KOR":"C","AGMT_STK_CNT":10}]};
CU당 구성종목 [기준:26.10.01])");
  Json d = get_etf_detail("111111");
  // An absent weight and a weight of 0 both count as no weight. The rows are then ranked by
  // shares: B with 30 comes first, and A and C with 10 each keep the order of the page.
  EXPECT_EQ(d["holdings_has_weight"], false);
  EXPECT_EQ(d["holdings"][0]["name"], "B");
  EXPECT_EQ(d["holdings"][1]["name"], "A");
  EXPECT_EQ(d["holdings"][2]["name"], "C");
  // No row has a readable day, since "-" is not one, so the day comes from the note behind the
  // heading.
  EXPECT_EQ(d["holdings_as_of"], "2026-10-01");
  EXPECT_EQ(d["status_as_of"], nullptr);
  // A block missing from the page leaves its keys out altogether; they are not filled with null.
  EXPECT_FALSE(d.contains("price"));
  EXPECT_FALSE(d.contains("listing_date"));

  // only the summary block: code, its six keys and the two days
  serve(R"(var summary_data = {"CMP_KOR":"Y"};
var CU_data = {"grid_data": null};)");
  Json s = get_etf_detail("222222");
  std::vector<std::string> keys;
  for (auto it = s.begin(); it != s.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"code", "name", "name_eng", "base_index", "issuer", "etf_type", "total_fee",
                                            "status_as_of", "holdings_as_of"}));
  // Within a block that is present, a missing text reads as "" and a missing number as null.
  EXPECT_EQ(s["name_eng"], "");
  EXPECT_EQ(s["total_fee"], nullptr);
  EXPECT_EQ(s["holdings_as_of"], nullptr);
}

TEST_F(EtfDetailTest, NotAnEtfUnknownCodeAndUnreadablePage) {
  // The answer for an unknown code: a script that shows an alert and sends the browser away.
  const std::string bounce = "<script>alert('없는 종목입니다.');location.replace('/');</script>";
  // forwarded to the company page: a stock, even when the page also looks like a bounce
  serve(bounce, "https://host/v2/Company/c1010001.aspx?cmp_cd=005930");
  try {
    get_etf_detail("005930");
    // Reached only if nothing was thrown. Without it a normal return would pass the test
    // unnoticed.
    FAIL();
  } catch (const HanwebCodeNotFoundError& e) {
    EXPECT_EQ(e.message(), "입력한 코드(005930)는 ETF가 아니에요. 주식 종목은 현재가·재무 도구로 조회해 주세요.");
    EXPECT_EQ(e.code(), "005930");
  }
  // The same body as before, but without the forwarded address. That address alone decides between
  // "not an ETF" and "no such code".
  serve(bounce);
  try {
    get_etf_detail("999999");
    FAIL();
  } catch (const HanwebCodeNotFoundError& e) {
    EXPECT_EQ(e.message(), "ETF 종목코드(999999)를 찾지 못했어요. 6자리 코드가 맞는지 확인해 주세요.");
  }
  // An empty summary block does not make the page readable, even with a holdings row beside it.
  serve(R"(var CU_data = {"grid_data":[{"STK_NM_KOR":"A"}]}; var summary_data = {};)");
  try {
    get_etf_detail("333333");
    FAIL();
  } catch (const HanwebParseError& e) {
    EXPECT_EQ(e.message(), "ETF 상세(333333): 상세 화면을 읽지 못했어요.");
    // The message is for the user; the technical reason goes into the detail.
    EXPECT_EQ(e.detail(), "wisereport etf page: no embedded data vars (code=333333)");
  }
  // Only the unreadable page counts as an anomaly. The two not-found answers are ordinary results
  // and leave the count alone.
  EXPECT_EQ(anomaly_count(), 1u);
}

}  // namespace
}  // namespace priceloom::hanweb
