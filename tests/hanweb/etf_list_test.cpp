// The ETF list: an EUC-KR body, filters, the ranking with its fallbacks, and the cut.
#include <gtest/gtest.h>
#include <iconv.h>

#include <stdexcept>

#include "hanweb/etf_list.h"
#include "hanweb_fixture.h"
#include "platform/encoding.h"

namespace priceloom::hanweb {
namespace {

using testing::param;

// UTF-8 text to bytes of `charset`, through iconv
std::string encode(const std::string& text, const char* charset) {
  // iconv_open takes the target charset first and the source second, and reports failure with the
  // value -1 cast to iconv_t, not with null.
  iconv_t cd = iconv_open(charset, "UTF-8");
  if (cd == reinterpret_cast<iconv_t>(-1)) throw std::runtime_error("iconv_open");
  // Hangul takes three bytes in UTF-8 and two in EUC-KR or CP949, so twice the input size leaves
  // ample room.
  std::string in = text, out(text.size() * 2 + 16, '\0');
  char* src = in.data();
  char* dst = out.data();
  std::size_t left = in.size(), room = out.size();
  const std::size_t rc = iconv(cd, &src, &left, &dst, &room);
  // Closed before the result is checked, so the descriptor is released on the failing path too.
  iconv_close(cd);
  if (rc == static_cast<std::size_t>(-1)) throw std::runtime_error("iconv");
  // iconv lowers room by what it writes, so the difference is the number of bytes produced; the
  // unused zero bytes are cut off.
  out.resize(out.size() - room);
  return out;
}

// One row in the field names of the source. The figures are Json, not numbers, so that a test can
// pass null or a number written as text.
Json etf(const std::string& code, const std::string& name, int tab, Json cap, Json quant = 0, Json change = 0,
         Json earn = 1.0, Json nav = 10000) {
  return Json{{"itemcode", code},   {"etfTabCode", tab},  {"itemname", name},        {"nowVal", 10000},
              {"nav", nav},         {"changeRate", change}, {"threeMonthEarnRate", earn}, {"quant", quant},
              {"marketSum", cap}};
}

class EtfListTest : public testing::HanwebTest {
 protected:
  // The header says EUC-KR whatever charset the bytes are in, so passing CP949 gives a body that
  // goes beyond its own label.
  void serve(const Json& rows, const char* charset = "EUC-KR") {
    const std::string body = encode(Json{{"resultCode", "success"}, {"result", {{"etfItemList", rows}}}}.dump(), charset);
    fake->route("GET", "/api/sise/etfItemList.nhn", testing::text_response(body, 200, "text/plain;charset=EUC-KR"));
  }
  static std::vector<std::string> codes(const Json& result) {
    std::vector<std::string> out;
    for (const Json& item : result["items"]) out.push_back(item["code"]);
    return out;
  }
};

// Each row has a role: 091160 and 305720 tie at a market cap of 9000, 114260 has no three-month
// return, 305720 no NAV and 139260 no volume, and 999990 sits under tab 9, which shows as 기타.
Json live_list() {
  return Json::array({
      etf("069500", "KODEX 200", 1, 60000, 500, 0.5, 3.1),
      etf("091160", "KODEX 반도체", 2, 9000, 900, -1.2, 12.0),
      etf("114260", "KODEX 국고채3년", 6, 8000, 20, 0.01, nullptr),
      etf("305720", "KODEX 2차전지산업", 2, 9000, 300, 2.0, -4.0, nullptr),
      etf("139260", "TIGER 200 IT", 2, 7000, nullptr, 0, 8.0),
      etf("999990", "Tiger 반도체TOP10", 9, 100, 50, 0, 20.0),
  });
}

TEST_F(EtfListTest, SortWordsAndRefusal) {
  // Sort words are trimmed and matched without regard to case, then mapped to the field names of
  // the source.
  EXPECT_EQ(etf_sort_key(std::string("Volume ")), "quant");
  EXPECT_EQ(etf_sort_key(std::string(" RETURN_3M")), "threeMonthEarnRate");
  EXPECT_EQ(etf_sort_key(std::string("market_cap")), "marketSum");
  EXPECT_EQ(etf_sort_key(std::nullopt), std::nullopt);
  serve(live_list());
  try {
    get_etf_list(std::nullopt, std::nullopt, std::string("price"));
    FAIL();
  } catch (const InvalidValueError& e) {
    EXPECT_EQ(e.message(), "ETF 목록 정렬 기준이 아닙니다: 'price' (가능: marketSum, quant, threeMonthEarnRate, nav)");
  }
  try {
    // An explicit nullopt is refused and shown as None. It is not the same as leaving the argument
    // out, which ranks by market cap.
    get_etf_list(std::nullopt, std::nullopt, std::nullopt);
    FAIL();
  } catch (const InvalidValueError& e) {
    EXPECT_EQ(e.message(), "ETF 목록 정렬 기준이 아닙니다: None (가능: marketSum, quant, threeMonthEarnRate, nav)");
  }
  // Both refusals come before anything is fetched.
  EXPECT_TRUE(fake->requests().empty());
}

TEST_F(EtfListTest, RankingByEachField) {
  serve(live_list());
  Json by_cap = get_etf_list();
  // The tie at 9000 is settled by source order, 091160 before 305720.
  EXPECT_EQ(codes(by_cap), (std::vector<std::string>{"069500", "091160", "305720", "114260", "139260", "999990"}));
  EXPECT_EQ(by_cap["total"], 6);
  EXPECT_EQ(by_cap["sort_label"], "시가총액 큰 순");
  EXPECT_TRUE(by_cap["quotes_live"]);
  EXPECT_EQ(by_cap["categories"]["6"], "채권/금리");
  EXPECT_EQ(by_cap["items"][0], (Json{{"code", "069500"},
                                      {"name", "KODEX 200"},
                                      {"category", "국내 시장지수"},
                                      {"price", 10000},
                                      {"change_rate", 0.5},
                                      {"nav", 10000},
                                      {"return_3m", 3.1},
                                      {"volume", 500},
                                      {"market_cap", 60000}}));
  EXPECT_EQ(by_cap["items"][5]["category"], "기타");

  Json by_volume = get_etf_list(std::nullopt, std::nullopt, std::string("Volume "));
  EXPECT_EQ(by_volume["sort_by"], "quant");
  // The row without a volume stays in the list, behind the ranked ones, and no_sort_value counts
  // it.
  EXPECT_EQ(codes(by_volume), (std::vector<std::string>{"091160", "069500", "305720", "999990", "114260", "139260"}));
  EXPECT_EQ(by_volume["no_sort_value"], 1);

  // no three-month return: left out of a return ranking, counted apart
  Json by_return = get_etf_list(std::nullopt, std::nullopt, std::string("return_3m"));
  // The order is 20.0, 12.0, 8.0, 3.1, -4.0: a negative return is still ranked, and only the
  // missing one is dropped.
  EXPECT_EQ(codes(by_return), (std::vector<std::string>{"999990", "091160", "139260", "069500", "305720"}));
  EXPECT_EQ(by_return["total"], 5);
  EXPECT_EQ(by_return["no_sort_value"], 1);
  // no NAV: after the ranked ones, counted in both
  Json by_nav = get_etf_list(std::nullopt, std::nullopt, std::string("nav"));
  EXPECT_EQ(by_nav["total"], 6);
  EXPECT_EQ(by_nav["no_sort_value"], 1);
  EXPECT_EQ(codes(by_nav).back(), "305720");
  EXPECT_EQ(fake->requests().size(), 4u);  // one request per argument set
}

TEST_F(EtfListTest, NoLiveQuotesFallBackToMarketCap) {
  Json rows = live_list();
  // With every change rate at 0 and every volume missing, the list looks as it does without live
  // quotes.
  for (Json& r : rows) {
    r["changeRate"] = 0;
    r["quant"] = nullptr;
  }
  serve(rows);
  Json result = get_etf_list(std::nullopt, std::nullopt, std::string("volume"));
  // A volume ranking would have nothing to rank by, so market cap is used. sort_requested still
  // tells the caller what was asked for, in the name of the source field.
  EXPECT_EQ(result["sort_by"], "marketSum");
  EXPECT_EQ(result["sort_requested"], "quant");
  EXPECT_EQ(result["sort_label"], "시가총액 큰 순");
  EXPECT_FALSE(result["quotes_live"]);
  for (const Json& item : result["items"]) {
    // The source sent 0 here, but without live quotes that is no real "unchanged", so it is given
    // as null.
    EXPECT_TRUE(item["change_rate"].is_null());
    EXPECT_TRUE(item["volume"].is_null());
  }
  EXPECT_EQ(codes(result).front(), "069500");
}

TEST_F(EtfListTest, CategoryKeywordAndCut) {
  serve(live_list());
  struct Case {
    std::optional<std::string> category, keyword;
    std::vector<std::string> want;
  };
  // A category picks one tab: 국내 fits two tab names and takes the first. A word that fits no tab,
  // such as 리츠, filters nothing. Keywords are trimmed and matched without regard to case, both
  // filters must hold when both are given, and blank text counts as no filter.
  const Case cases[] = {
      {std::string("채권"), std::nullopt, {"114260"}},
      {std::string("국내"), std::nullopt, {"069500"}},  // the first tab that matches
      {std::string("국내 업종/테마"), std::nullopt, {"091160", "305720", "139260"}},
      {std::string("국내 업종/테마 ETF"), std::nullopt, {"091160", "305720", "139260"}},  // the name inside the word
      {std::string("리츠"), std::nullopt, {"069500", "091160", "305720", "114260", "139260", "999990"}},
      {std::nullopt, std::string("  반도체 "), {"091160", "999990"}},
      {std::nullopt, std::string("tiger"), {"139260", "999990"}},
      {std::string("업종"), std::string("반도체"), {"091160"}},
      {std::string(""), std::string("   "), {"069500", "091160", "305720", "114260", "139260", "999990"}},
  };
  for (const Case& c : cases) EXPECT_EQ(codes(get_etf_list(c.category, c.keyword)), c.want) << c.category.value_or("-");

  Json many = Json::array();
  for (int i = 0; i < 80; ++i) many.push_back(etf(std::to_string(100000 + i), "ETF" + std::to_string(i), 1, 1000 - i));
  cache::clear();
  serve(many);
  // The limit of 100 is cut down to 50.
  EXPECT_EQ(get_etf_list(std::nullopt, std::nullopt, std::string("marketSum"), 100)["items"].size(), 50u);
  Json none = get_etf_list(std::nullopt, std::nullopt, std::string("marketSum"), 0);
  EXPECT_TRUE(none["items"].empty());
  // The total counts the matching rows before the cut, so it stays 80 even with a limit of 0.
  EXPECT_EQ(none["total"], 80);
}

TEST_F(EtfListTest, EqualValuesKeepSourceOrder) {
  // Three rows share the figure 500, the last of them as text. They must come out in source order
  // behind 700, which an unstable sort would not guarantee.
  serve(Json::array({etf("000010", "A", 1, 500), etf("000020", "B", 1, 700), etf("000030", "C", 1, 500),
                     etf("000040", "D", 1, "500")}));
  EXPECT_EQ(codes(get_etf_list()), (std::vector<std::string>{"000020", "000010", "000030", "000040"}));
}

TEST_F(EtfListTest, BodyDecodingAndMissingList) {
  // a name with a syllable outside EUC-KR (CP949's extension) does not fail the list
  serve(Json::array({etf("000010", "똠양꿍 ETF", 4, 5)}), "CP949");
  // The body is labelled EUC-KR but holds CP949 bytes; a strict EUC-KR reading would lose the
  // whole list over one name.
  EXPECT_EQ(get_etf_list()["items"][0]["name"], "똠양꿍 ETF");

  cache::clear();
  // The bytes ff fe are not valid Korean text in either charset, and that surfaces as a decoding
  // error, apart from the parse errors below.
  fake->route("GET", "/api/sise/etfItemList.nhn", testing::text_response(std::string("{\"result\": \"\xff\xfe\"}"), 200));
  EXPECT_THROW(get_etf_list(), encoding::DecodeError);

  cache::clear();
  fake->route("GET", "/api/sise/etfItemList.nhn",
              testing::json_response(Json{{"result", {{"zeta", 1}, {"alpha", Json::array()}}}}));
  try {
    get_etf_list();
    FAIL();
  } catch (const HanwebParseError& e) {
    EXPECT_EQ(e.message(), "ETF 목록을 읽지 못했어요.");
    // The keys named are those inside result, sorted: the body has zeta before alpha.
    EXPECT_EQ(e.detail(), "etf list missing; keys=['alpha', 'zeta']");
  }
  cache::clear();
  fake->route("GET", "/api/sise/etfItemList.nhn", testing::json_response(Json{{"resultCode", "fail"}, {"result", nullptr}}));
  try {
    get_etf_list();
    FAIL();
  } catch (const HanwebParseError& e) {
    // With result null there is no inner object to describe, so the keys of the outer one are
    // named.
    EXPECT_EQ(e.detail(), "etf list missing; keys=['result', 'resultCode']");
  }
  // The two missing lists are counted; the decoding error is not.
  EXPECT_EQ(anomaly_count(), 2u);
}

}  // namespace
}  // namespace priceloom::hanweb
