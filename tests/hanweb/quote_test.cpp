/*
 * Drives get_current_price and its helpers against a fake transport, with one route for the stock
 * detail and one for its market section. The section decides whether the code exists and whether a
 * second, NXT detail is requested; the KRX detail supplies the main figures. The tests hold a line
 * between the two: trouble with the section or NXT still leaves a plain quote, while trouble with
 * the KRX detail is raised. Readings are cached, so a test that changes routes midway clears the
 * cache first.
 */
#include <gtest/gtest.h>

#include "hanweb/access.h"
#include "hanweb/quote.h"
#include "hanweb_fixture.h"

namespace priceloom::hanweb {
namespace {

using testing::HanwebTest;
using testing::json_response;
using testing::param;
using testing::text_response;

// Figures are display text with commas and signs, and each warning field holds its quiet value.
// Tests that need a gap edit their own copy.
Json full_detail() {
  return Json{{"itemcode", "005930"},       {"itemname", "삼성전자"},   {"tradeTime", "20261008161021"},
              {"tradingSessionType", "REGULAR_MARKET"},                 {"stdPrice", "70,000"},
              {"nowPrice", "71,000"},       {"prevChangePrice", "+1,000"}, {"openPrice", "70,100"},
              {"highPrice", "71,500"},      {"lowPrice", "69,900"},     {"tradeVolume", "12,345,678"},
              {"manageStatusGb", "0"},      {"isManagement", "N"},      {"marketAlertType", "00"},
              {"tradeStopYn", "N"},         {"isTradingHalt", "N"}};
}

// Follows the object's own iteration order, so a comparison with a list checks the order of the
// fields as well as their presence.
std::vector<std::string> keys_of(const Json& obj) {
  std::vector<std::string> keys;
  for (auto it = obj.begin(); it != obj.end(); ++it) keys.push_back(it.key());
  return keys;
}

class QuoteTest : public HanwebTest {
 protected:
  const std::string detail_path = "/api/domestic/detail/005930/detail";
  const std::string section_path = "/api/domestic/detail/005930/sosok";

  // KRX and NXT detail answers by the codeType parameter
  void detail_answers(Json krx, std::optional<Json> nxt = std::nullopt, int krx_status = 200) {
    // Both markets share one path, so a single handler tells them apart by codeType. It captures
    // by copy because it runs after this method has returned. Leaving nxt empty makes the NXT
    // request time out, and krx_status affects the KRX reply alone.
    fake->route("GET", detail_path, [=](const http::Request& r) {
      if (param(r.url, "codeType") == "NXT") {
        if (!nxt) throw http::TimeoutError("timed out");
        return json_response(*nxt);
      }
      return json_response(krx, krx_status);
    });
  }
};

TEST_F(QuoteTest, FullRecordInItsOrderWithoutNxt) {
  detail_answers(full_detail());
  fake->route("GET", section_path, json_response({{"sosok", "KOSPI"}, {"isNxtYn", "N"}}));
  Json q = get_current_price("005930");
  EXPECT_EQ(keys_of(q), (std::vector<std::string>{"code", "name", "quote_date", "status_flags", "price_session",
                                                  "base_price", "price", "change", "open", "high", "low", "volume",
                                                  "_parse_miss"}));
  EXPECT_EQ(q["name"], "삼성전자");
  EXPECT_EQ(q["quote_date"], "2026-10-08");
  EXPECT_EQ(q["status_flags"], Json::array());
  EXPECT_EQ(q["price_session"], "regular");
  EXPECT_EQ(q["base_price"], 70000);
  EXPECT_EQ(q["price"], 71000);
  EXPECT_EQ(q["change"], 1000);
  EXPECT_EQ(q["volume"], 12345678);
  EXPECT_EQ(q["_parse_miss"], Json::array());
  // An NXT request would use the same path, so a count of one proves that "N" in the section
  // prevented it.
  EXPECT_EQ(fake->count(detail_path), 1u);
}

// A volume of "0" is a real reading and stays. A removed price and a "-" low are both left out and
// listed in _parse_miss, whereas the blank name is left out without being listed.
TEST_F(QuoteTest, MissingFiguresAreAbsentAndNamedNeverZero) {
  Json halted = full_detail();
  halted["tradeVolume"] = "0";
  halted.erase("nowPrice");
  halted["lowPrice"] = "-";
  halted["itemname"] = "";
  detail_answers(halted);
  fake->route("GET", section_path, json_response({{"sosok", "KOSPI"}}));
  Json q = get_current_price("005930");
  EXPECT_EQ(q["volume"], 0);
  EXPECT_FALSE(q.contains("price"));
  EXPECT_FALSE(q.contains("low"));
  EXPECT_FALSE(q.contains("name"));
  EXPECT_EQ(q["_parse_miss"], Json::array({"price", "low"}));
}

// quote_date and price_session stay present as null when unreadable, unlike the figures, which
// disappear. The missing base_price is not listed, and the six names that are listed keep the
// record's field order.
TEST_F(QuoteTest, BareDetailStillAnswersWithEveryMissName) {
  detail_answers(Json{{"itemcode", "005930"}, {"tradeTime", "2026-10-08T16:10:21"}});
  fake->route("GET", section_path, json_response({{"sosok", "KOSPI"}}));
  Json q = get_current_price("005930");
  EXPECT_TRUE(q["quote_date"].is_null());
  EXPECT_TRUE(q["price_session"].is_null());
  EXPECT_FALSE(q.contains("base_price"));
  EXPECT_EQ(q["_parse_miss"], Json::array({"price", "change", "open", "high", "low", "volume"}));
}

// The NXT reply has no volume, so nxt_volume is absent, yet _parse_miss stays empty: it reports on
// the KRX figures. The added fields go in just before _parse_miss, which remains last.
TEST_F(QuoteTest, NxtFiguresAreAddedApart) {
  detail_answers(full_detail(), Json{{"itemcode", "005930"}, {"nowPrice", "71,200"}, {"tradingSessionType", "afterMarket"}});
  fake->route("GET", section_path, json_response({{"sosok", "KOSPI"}, {"isNxtYn", "Y"}}));
  Json q = get_current_price("005930");
  EXPECT_EQ(q["nxt_price"], 71200);
  EXPECT_EQ(q["nxt_price_session"], "after_market");
  EXPECT_FALSE(q.contains("nxt_volume"));
  EXPECT_EQ(q["_parse_miss"], Json::array());
  auto keys = keys_of(q);
  EXPECT_EQ(keys[keys.size() - 3], "nxt_price");
  EXPECT_EQ(keys.back(), "_parse_miss");
}

// With no NXT figure at all, not even nxt_price_session may appear. rfind returns 0 exactly when a
// key starts with "nxt_".
TEST_F(QuoteTest, NxtWithoutFiguresAddsNothing) {
  detail_answers(full_detail(), Json{{"itemcode", "005930"}});
  fake->route("GET", section_path, json_response({{"sosok", "KOSPI"}, {"isNxtYn", "Y"}}));
  Json q = get_current_price("005930");
  for (auto& k : keys_of(q)) EXPECT_NE(k.rfind("nxt_", 0), 0u) << k;
}

TEST_F(QuoteTest, FailedNxtOrSectionLeavesThePlainQuote) {
  detail_answers(full_detail(), std::nullopt);  // NXT request times out
  fake->route("GET", section_path, json_response({{"sosok", "KOSPI"}, {"isNxtYn", "Y"}}));
  Json q = get_current_price("005930");
  EXPECT_EQ(q["price"], 71000);
  EXPECT_FALSE(q.contains("nxt_price"));

  // Without this the second quote could be built from the remembered replies, and the refused
  // section request would never be exercised.
  cache::clear();
  fake->fail("GET", section_path, [] { throw http::ConnectError("refused"); });
  Json q2 = get_current_price("005930");
  EXPECT_EQ(q2["price"], 71000);
}

// An invalid code is shown first by both replies together. The error must carry the code itself as
// well as the message for the user.
TEST_F(QuoteTest, UnknownCodeIsCodeNotFound) {
  detail_answers(Json{{"message", "Not Found"}, {"result", "invalid item code"}}, std::nullopt, 404);
  fake->route("GET", section_path, json_response({{"sosok", "INVALID_ITEMCODE"}}));
  try {
    get_current_price("005930");
    FAIL();
  } catch (const HanwebCodeNotFoundError& e) {
    EXPECT_EQ(e.code(), "005930");
    EXPECT_NE(e.message().find("종목코드(005930)를 찾지 못했어요."), std::string::npos);
  }
  // the section alone decides too, even with an item code in the detail
  cache::clear();
  // The detail is now complete and has status 200, so the exception can come only from the
  // section's INVALID_ITEMCODE, which outweighs a usable detail.
  detail_answers(full_detail());
  EXPECT_THROW(get_current_price("005930"), HanwebCodeNotFoundError);
}

TEST_F(QuoteTest, WrongShapesAreParseErrors) {
  // The section stays valid for the whole test, so each error below stems from the detail reply.
  fake->route("GET", section_path, json_response({{"sosok", "KOSPI"}}));
  detail_answers(Json::array({1, 2}));
  try {
    get_current_price("005930");
    FAIL();
  } catch (const HanwebParseError& e) {
    EXPECT_EQ(e.message(), "종목 상세(005930): 시세를 읽지 못했어요.");
    // An array has no keys to name, so the detail gives its kind, "list", instead.
    EXPECT_EQ(e.detail().value_or(""), "detail without itemcode: keys=list");
  }
  cache::clear();
  // Ten keys go in from j to a. The error text lists them sorted and stops after eight, so 'i' and
  // 'j' are missing; this keeps the text stable and short.
  detail_answers(Json{{"j", 1}, {"i", 1}, {"h", 1}, {"g", 1}, {"f", 1}, {"e", 1}, {"d", 1}, {"c", 1}, {"b", 1}, {"a", 1}});
  try {
    get_current_price("005930");
    FAIL();
  } catch (const HanwebParseError& e) {
    EXPECT_EQ(e.detail().value_or(""), "detail without itemcode: keys=['a', 'b', 'c', 'd', 'e', 'f', 'g', 'h']");
  }
  cache::clear();
  // A page with status 200 gets a different message from valid JSON of the wrong shape, so the two
  // cases can be told apart.
  fake->route("GET", detail_path, text_response("<html></html>", 200, "text/html"));
  try {
    get_current_price("005930");
    FAIL();
  } catch (const HanwebParseError& e) {
    EXPECT_EQ(e.message(), "종목 상세(005930): 네이버 응답 형식이 예상과 달라요.");
  }
  cache::clear();
  // A connection failure on the detail keeps its own type and is not turned into a parse error.
  // The same failure on the section is absorbed, as tested above.
  fake->fail("GET", detail_path, [] { throw http::ConnectError("refused"); });
  EXPECT_THROW(get_current_price("005930"), http::ConnectError);
}

// Two fields can each raise the management flag, and likewise the trading halt. The result keeps
// the order management, alert, halt. An alert type outside the known ones, such as "09", adds
// nothing, and missing or null fields count as no flag.
TEST(QuoteParts, StatusFlagsInTheMarketsOwnWords) {
  EXPECT_EQ(status_flags(Json{{"manageStatusGb", "1"}, {"marketAlertType", "02"}, {"tradeStopYn", "Y"}}),
            Json::array({"관리종목", "투자경고", "거래정지"}));
  EXPECT_EQ(status_flags(Json{{"manageStatusGb", "0"},
                              {"isManagement", "N"},
                              {"marketAlertType", "00"},
                              {"tradeStopYn", "N"},
                              {"isTradingHalt", "N"}}),
            Json::array());
  EXPECT_EQ(status_flags(Json{{"isManagement", "Y"}, {"marketAlertType", "03"}, {"isTradingHalt", "Y"}}),
            Json::array({"관리종목", "투자위험", "거래정지"}));
  EXPECT_EQ(status_flags(Json{{"manageStatusGb", nullptr}, {"marketAlertType", "09"}}), Json::array());
  EXPECT_EQ(status_flags(Json::object()), Json::array());
}

// A date needs eight leading digits: "20260911" is enough and later digits are ignored, but seven
// digits or a dashed date give null. For sessions, just the two exact spellings of each name
// match, so "Regular_Market" is "unknown", while empty or null input gives null because nothing
// was stated.
TEST(QuoteParts, QuoteDateAndPriceSession) {
  EXPECT_EQ(quote_date("20260911161021"), "2026-09-11");
  EXPECT_EQ(quote_date("20260911"), "2026-09-11");
  EXPECT_TRUE(quote_date("2026091").is_null());
  EXPECT_TRUE(quote_date("2026-09-11T16:10").is_null());
  EXPECT_TRUE(quote_date(nullptr).is_null());
  EXPECT_TRUE(quote_date("").is_null());

  EXPECT_EQ(price_session("REGULAR_MARKET"), "regular");
  EXPECT_EQ(price_session("regularMarket"), "regular");
  EXPECT_EQ(price_session("AFTER_MARKET"), "after_market");
  EXPECT_EQ(price_session("afterMarket"), "after_market");
  EXPECT_EQ(price_session("Regular_Market"), "unknown");
  EXPECT_EQ(price_session("PRE_MARKET"), "unknown");
  EXPECT_TRUE(price_session("").is_null());
  EXPECT_TRUE(price_session(nullptr).is_null());
}

class SosokTest : public HanwebTest {};

// The same code is asked for after each kind of bad answer. If a failure were remembered, the
// later KOSPI reading could not come through.
TEST_F(SosokTest, RemembersOnlySuccessfulReadings) {
  const std::string path = "/api/domestic/detail/005930/sosok";
  fake->route("GET", path, json_response({{"sosok", "INVALID_ITEMCODE"}}));
  EXPECT_EQ(get_krx_sosok("005930"), std::nullopt);
  fake->route("GET", path, json_response({{"sosok", ""}}));
  EXPECT_EQ(get_krx_sosok("005930"), std::nullopt);
  fake->route("GET", path, json_response(Json::array({{{"sosok", "KOSPI"}}})));
  EXPECT_EQ(get_krx_sosok("005930"), std::nullopt);
  fake->route("GET", path, text_response("<html></html>", 200, "text/html"));
  EXPECT_EQ(get_krx_sosok("005930"), std::nullopt);
  // The count is one after four bad replies, so the invalid code, the blank value and the array
  // were not reported as anomalies; the HTML page was.
  EXPECT_EQ(anomaly_count(), 1u);  // the page was still reported
  fake->fail("GET", path, [] { throw http::ConnectError("refused"); });
  EXPECT_EQ(get_krx_sosok("005930"), std::nullopt);

  fake->route("GET", path, json_response({{"sosok", "KOSPI"}}));
  // Taken after the failed attempts so that their requests do not matter. Two successful reads
  // then add one request: the first fetches and the second is answered from memory.
  auto before = fake->count(path);
  EXPECT_EQ(get_krx_sosok("005930"), "KOSPI");
  EXPECT_EQ(get_krx_sosok("005930"), "KOSPI");
  EXPECT_EQ(fake->count(path), before + 1);
}

}  // namespace
}  // namespace priceloom::hanweb
