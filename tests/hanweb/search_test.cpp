/*
 * Checks how a typed name is turned into stock codes. Korean and US searches share one
 * autocomplete answer and differ in which items they keep. The former-name search takes two steps:
 * it finds a code in a web search page, then asks the autocomplete to confirm it. Running through
 * the tests is the line between "nothing found", which is an empty list, and "could not ask",
 * which is an error or a failed flag.
 */
#include <gtest/gtest.h>

#include "hanweb/access.h"
#include "hanweb/search.h"
#include "hanweb_fixture.h"

namespace priceloom::hanweb {
namespace {

using testing::HanwebTest;
using testing::json_response;
using testing::param;
using testing::text_response;

const std::string kAuto = "/front-api/search/autoComplete";

// A null argument leaves its key out, so a test can offer an item without a code, name or market.
// The nation is written in every case.
Json item(Json code, Json name, Json type_name = "코스피", Json nation = "KOR", Json type_code = nullptr) {
  Json it = Json::object();
  if (!code.is_null()) it["code"] = code;
  if (!name.is_null()) it["name"] = name;
  if (!type_name.is_null()) it["typeName"] = type_name;
  if (!type_code.is_null()) it["typeCode"] = type_code;
  it["nationCode"] = nation;
  return it;
}

// The success flag is a real boolean here; the tests that need another type overwrite it
// afterwards.
Json answer(Json items, bool success = true) {
  return Json{{"isSuccess", success}, {"result", {{"query", "q"}, {"items", items}}}};
}

class SearchTest : public HanwebTest {};

TEST_F(SearchTest, KeepsSixCharacterCodesInThePortalsOrder) {
  // Just two of these are kept. The others have a code of the wrong length or, for 005935, no
  // name. Letters are allowed within the six characters, as 0088M0 shows.
  Json items = Json::array({item("00593", "짧은"), item("005930", "삼성전자"), item("0059300", "긴"),
                            item("0088M0", "문자 섞인", nullptr), item("005935", nullptr), item("PLTR", "팔란티어", "NASDAQ", "USA")});
  // Adds six more valid items, eight in all, so that the limit of five hits takes effect. The
  // fifth is then 100002.
  for (int i = 0; i < 6; ++i) items.push_back(item("10000" + std::to_string(i), "추가" + std::to_string(i)));
  fake->route("GET", kAuto, json_response(answer(items)));
  Json hits = search_stock("삼성");
  ASSERT_EQ(hits.size(), 5u);
  EXPECT_EQ(hits[0], (Json{{"code", "005930"}, {"name", "삼성전자"}, {"market", "코스피"}}));
  EXPECT_EQ(hits[1], (Json{{"code", "0088M0"}, {"name", "문자 섞인"}, {"market", ""}}));
  EXPECT_EQ(hits[4]["code"], "100002");
  auto reqs = fake->requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(http::url_host(reqs[0].url), "m.stock.naver.com");
  EXPECT_EQ(testing::query_of(reqs[0].url), (http::Fields{{"query", "삼성"}, {"target", "stock"}}));
}

TEST_F(SearchTest, AnswersThatDoNotSaySuccessAreFailuresNotCachedEmptyOnesAreNoHits) {
  Json false_text = answer(Json::array({item("005930", "삼성전자")}));
  false_text["isSuccess"] = "false";
  Json one = answer(Json::array({item("005930", "삼성전자")}));
  one["isSuccess"] = 1;
  // Success has to be the boolean true: false, a missing flag, the text "false" and the number 1
  // are all treated as failures.
  for (const Json& failed : {answer(Json::array({item("005930", "삼성전자")}), false), Json::object(), false_text, one}) {
    fake->route("GET", kAuto, json_response(failed));
    try {
      search_stock("a");
      FAIL() << failed.dump();
    } catch (const HanwebParseError& e) {
      EXPECT_EQ(e.message(), "종목 검색(a): 네이버 검색이 실패로 답했어요. 잠시 후 다시 시도해 주세요.");
    }
    // The same answer is not thrown by the US lookup but reported through its flag.
    EXPECT_TRUE(us_tickers_lookup("a").failed);
  }
  // not cached: the recovered portal is asked again
  fake->route("GET", kAuto, json_response(answer(Json::array({item("005930", "삼성전자")}))));
  EXPECT_EQ(search_stock("a").size(), 1u);
  // The flag is true, so a missing result or a null item list means that nothing matched.
  fake->route("GET", kAuto, json_response(Json{{"isSuccess", true}}));
  EXPECT_EQ(search_stock("b"), Json::array());
  fake->route("GET", kAuto, json_response(Json{{"isSuccess", true}, {"result", {{"items", nullptr}}}}));
  EXPECT_EQ(search_stock("c"), Json::array());
}

TEST_F(SearchTest, AnOutagePageIsAnErrorAndIsNotCached) {
  // The status is 200, so the outage can be noticed only from the body, which is not Json.
  fake->route("GET", kAuto, text_response("<html>점검</html>", 200, "text/html"));
  try {
    search_stock("삼성");
    FAIL();
  } catch (const HanwebParseError& e) {
    EXPECT_EQ(e.message(), "종목 검색(삼성): 네이버 응답 형식이 예상과 달라요.");
  }
  fake->route("GET", kAuto, json_response(answer(Json::array({item("005930", "삼성전자")}))));
  EXPECT_EQ(search_stock("삼성").size(), 1u);
  // shapes we cannot walk are errors too, never "no such stock"
  fake->route("GET", kAuto, json_response(Json::array({1})));
  EXPECT_THROW(search_stock("x"), HanwebParseError);
  // One item that is not an object fails the whole search instead of being skipped.
  fake->route("GET", kAuto, json_response(answer(Json::array({"005930"}))));
  EXPECT_THROW(search_stock("y"), HanwebParseError);
  // A network error keeps its own type on the way out and is not turned into a parse error.
  fake->fail("GET", kAuto, [] { throw http::TimeoutError("timed out"); });
  EXPECT_THROW(search_stock("z"), http::TimeoutError);
}

TEST_F(SearchTest, UsTickersComeApartAndFailuresAreTold) {
  fake->route("GET", kAuto,
              json_response(answer(Json::array({item("005930", "삼성전자"), item("pltr", "팔란티어", "나스닥", "USA", "NSQ"),
                                                 item("U", nullptr, nullptr, "USA"), item(nullptr, "x", nullptr, "USA")}))));
  // Items from the USA that have a code are kept and their symbols put in capitals. The exchange
  // comes from the type code, so "나스닥" is not used, and a missing name or exchange becomes empty
  // text.
  Json hits = us_tickers_by_name("팔란티어");
  ASSERT_EQ(hits.size(), 2u);
  EXPECT_EQ(hits[0], (Json{{"symbol", "PLTR"}, {"name", "팔란티어"}, {"exchange", "NSQ"}}));
  EXPECT_EQ(hits[1], (Json{{"symbol", "U"}, {"name", ""}, {"exchange", ""}}));

  fake->fail("GET", kAuto, [] { throw http::ConnectError("refused"); });
  // The plain call hides the failure behind an empty list. A caller that must tell the two apart
  // needs the lookup, which keeps the flag and the error.
  EXPECT_EQ(us_tickers_by_name("팔란티어"), Json::array());
  auto lookup = us_tickers_lookup("팔란티어");
  EXPECT_TRUE(lookup.failed);
  EXPECT_TRUE(lookup.error);
  fake->route("GET", kAuto, text_response("nope"));
  EXPECT_TRUE(us_tickers_lookup("x").failed);
  fake->route("GET", kAuto, json_response(answer(Json::array())));
  EXPECT_FALSE(us_tickers_lookup("x").failed);
}

// Builds a result page with the price box mark, then filler, then the link. The filler sets the
// distance between mark and link in three-byte characters.
std::string price_box(const std::string& host, const std::string& code, std::size_t filler = 100) {
  std::string page = "<html><div class=\"spt_tlt\"><strong>현재 종목</strong>";
  for (std::size_t i = 0; i < filler; ++i) page += "가";
  page += "<a href=\"https://" + host + "/domestic/stock/" + code + "/total\">";
  return page + "</div></html>";
}

TEST_F(SearchTest, FormerNameFollowsThePriceBoxAndConfirmsTheCode) {
  fake->route("GET", "/search.naver", text_response(price_box("stock.naver.com", "373220"), 200, "text/html"));
  fake->route("GET", kAuto,
              json_response(answer(Json::array({item("373220", "LG에너지솔루션", "코스피"), item("000001", "x")}))));
  Json hits = search_stock_by_former_name("옛이름");
  EXPECT_EQ(hits, Json::array({{{"code", "373220"}, {"name", "LG에너지솔루션"}, {"market", "코스피"}}}));
  auto reqs = fake->requests();
  // The word "주가" is added to the web search. The second request then asks for the code found
  // there, and the name and market come from that answer, not from the page.
  EXPECT_EQ(param(reqs[0].url, "query"), "옛이름 주가");
  EXPECT_EQ(param(reqs[1].url, "query"), "373220");

  // the autocomplete does not list the code: nothing is guessed
  cache::clear();
  fake->route("GET", kAuto, json_response(answer(Json::array({item("000001", "x")}))));
  EXPECT_EQ(search_stock_by_former_name("옛이름"), Json::array());
}

TEST_F(SearchTest, FormerNameWithoutABoxOrLinkIsNoHit) {
  // The autocomplete confirms the code throughout, so each outcome depends on the page alone.
  fake->route("GET", kAuto, json_response(answer(Json::array({item("373220", "LG에너지솔루션")}))));
  struct C {
    std::string page;
    bool found;
  };
  // With 2900 filler characters the link is still found, though it lies about 8700 bytes after the
  // mark, so a window counted in bytes would miss it. The last two cases show that the host must
  // match exactly.
  const std::vector<C> cases = {
      {"<html>no box</html>", false},
      {price_box("stock.naver.com", "373220", 2900), true},
      // the link no longer lies within the 3000 characters (not bytes) after the mark
      {price_box("stock.naver.com", "373220", 2990), false},
      {price_box("other.example", "373220"), false},
      {price_box("stockXnaverXcom", "373220"), false},  // dots are literal
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(n);
    fake->route("GET", "/search.naver", text_response(c.page, 200, "text/html"));
    std::string query = "q";
    // Every page gets its own query, q0 to q4, so no result can come from an earlier page's stored
    // answer.
    query += std::to_string(n++);  // (g++ 12 -O3 warns wrongly on "q" + std::to_string(...))
    EXPECT_EQ(search_stock_by_former_name(query).size(), c.found ? 1u : 0u);
  }
  // an error page of the web search is a failure, not "no such stock"
  fake->route("GET", "/search.naver", text_response("<html>busy</html>", 403, "text/html"));
  EXPECT_THROW(search_stock_by_former_name("busy"), http::HttpStatusError);
}

TEST(KrxCode, SixAsciiLettersOrDigits) {
  EXPECT_TRUE(is_krx_code("005930"));
  EXPECT_TRUE(is_krx_code("0088M0"));
  // "가나" is six bytes long in UTF-8, so a length check alone would accept it. The trailing newline
  // and space must not be trimmed away before the check.
  for (const char* bad : {"00593", "0059300", "005930\n", "00593 ", "가나", "../x1"}) EXPECT_FALSE(is_krx_code(bad)) << bad;
}

}  // namespace
}  // namespace priceloom::hanweb
