// Market stock list: the one-page request, the full-list walk and the KOSPI/KOSDAQ universe.
#include <gtest/gtest.h>

#include "hanweb/market_list.h"
#include "market_portal.h"

namespace priceloom::hanweb {
namespace {

using testing::code6;
using testing::list_row;
using testing::list_rows;
using testing::param;

class MarketListTest : public testing::HanwebTest {};

// Neither function needs the fixture, so this is a plain TEST.
TEST(MarketWords, MarketTypeAndSecurityLabels) {
  // Market words match in any letter case but are not trimmed: " KOSPI" with its leading blank
  // falls back to ALL, like an unknown word.
  const std::pair<const char*, const char*> markets[] = {
      {"kospi", "KOSPI"}, {"KosDaq", "KOSDAQ"}, {" KOSPI", "ALL"}, {"", "ALL"}, {"ALL", "ALL"}, {"nasdaq", "ALL"}};
  for (auto [in, want] : markets) EXPECT_EQ(market_type(in), want) << in;

  // Type codes, unlike market words, are trimmed as well as case-folded: " rt " reads as RT. "st"
  // gives null instead of a label, null and "" share one label, and an unknown code is shown
  // inside its label.
  const std::pair<Json, Json> labels[] = {
      {" rt ", "리츠"}, {"st", nullptr},        {nullptr, "구분 미상"}, {"", "구분 미상"},
      {"DR", "외국기업 DR"}, {"FS", "외국기업"}, {"ZZ", "기타(ZZ)"},  {"mf", "펀드(MF)"}};
  for (const auto& [in, want] : labels) EXPECT_EQ(security_type_label(in), want) << in.dump();
}

// Page sizes are held between 1 and 500: 0 is sent as 1, 1000 as 500, and 300 passes unchanged. An
// empty alert type counts as none, so the parameter is left out instead of being sent blank.
TEST_F(MarketListTest, OnePageQueryIsBuiltAndCached) {
  testing::route_list(*fake, [](const std::string&, std::int64_t, std::int64_t) { return Json::array({list_row("005930")}); });
  market_stock_list(ORDER_VOLUME, "kosdaq", 0);
  market_stock_list(ORDER_UP, "ALL", 1000, std::string());
  market_stock_list(ORDER_ALERT, "ALL", 300, std::string("02"));
  auto requests = fake->requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(testing::query_of(requests[0].url),
            (http::Fields{{"tradeType", "KRX"}, {"marketType", "KOSDAQ"}, {"orderType", "quantTop"}, {"startIdx", "0"},
                          {"pageSize", "1"}}));
  EXPECT_EQ(param(requests[1].url, "pageSize"), "500");
  EXPECT_EQ(param(requests[1].url, "alertType"), "<absent>");
  EXPECT_EQ(param(requests[2].url, "alertType"), "02");
  EXPECT_EQ(param(requests[2].url, "pageSize"), "300");

  // the same arguments within the lifetime make no request
  Json again = market_stock_list(ORDER_VOLUME, "kosdaq", 0);
  EXPECT_EQ(fake->requests().size(), 3u);
  EXPECT_EQ(again[0]["itemcode"], "005930");
  EXPECT_TRUE(again[0].contains("marketStatus"));  // the page row is kept as received
}

// A page under 500 elements ends the walk as complete. A page that brings nothing new, or the
// twentieth full page, ends it as incomplete, since more rows may exist.
TEST_F(MarketListTest, WalkStopsOnShortPageRepeatsOrPageLimit) {
  struct Case {
    const char* what;
    std::function<Json(std::int64_t page)> page;
    std::size_t requests;
    std::size_t rows;
    bool complete;
  };
  // Builds one full page of 500 consecutive codes starting at `first`.
  auto page_of = [](int first) {
    Json out = Json::array();
    for (const Json& r : list_rows(500, first)) out.push_back(r);
    return out;
  };
  // Twenty pages of 500 distinct codes give 10000 rows: page 19 starts at code 19 × 500 + 1 = 9501
  // and ends at 10000. A full page followed by a single row gives 501.
  const Case cases[] = {
      {"full then empty", [&](std::int64_t p) { return p == 0 ? page_of(1) : Json::array(); }, 2, 500, true},
      {"second page repeats the first", [&](std::int64_t) { return page_of(1); }, 2, 500, false},
      {"twenty full pages", [&](std::int64_t p) { return page_of(static_cast<int>(p) * 500 + 1); }, 20, 10000, false},
      {"full, then short", [&](std::int64_t p) { return p == 0 ? page_of(1) : Json::array({list_row("900001")}); }, 2, 501,
       true},
      {"empty first page", [](std::int64_t) { return Json::array(); }, 1, 0, true},
  };
  for (const Case& c : cases) {
    // Every case asks for the same list, so without this the second case would be answered from
    // the cache.
    cache::clear();
    fake->clear_requests();
    testing::route_list(*fake, [&c](const std::string&, std::int64_t page, std::int64_t size) {
      EXPECT_EQ(size, 500);
      return c.page(page);
    });
    const Json all = *market_stock_list_all(ORDER_MARKET_SUM, "KOSPI");
    EXPECT_EQ(fake->requests().size(), c.requests) << c.what;
    EXPECT_EQ(all["rows"].size(), c.rows) << c.what;
    EXPECT_EQ(all["complete"], c.complete) << c.what;
    if (c.requests > 1) {
      // The second request carries 1, where a row offset would be 500.
      EXPECT_EQ(param(fake->requests()[1].url, "startIdx"), "1") << c.what;  // a page number
    }
  }
}

// The first page holds 500 elements, of which three are dropped: the plain string, the
// four-character code and the second 000001. That leaves 497 rows. The short second page only
// repeats 000001, so it adds nothing but still closes the walk as complete.
TEST_F(MarketListTest, WalkKeepsFirstOfEachCodeAndCountsSkippedElements) {
  Json first = Json::array();
  first.push_back(Json("not a row"));
  Json number_code = list_row("x");
  number_code["itemcode"] = 5930;  // "5930": four characters
  first.push_back(number_code);
  first.push_back(list_row("A0001X", 5));  // six characters with letters: kept
  Json original = list_row("000001", 9);
  first.push_back(original);
  Json repeat = list_row("000001", 1);
  repeat["itemname"] = "나중 행";
  first.push_back(repeat);
  Json sparse = Json{{"itemcode", "000002"}, {"extra", 1}};
  first.push_back(sparse);
  // Filler codes start at 000103, clear of the hand-made 000001 and 000002, so no filler row is
  // dropped as a repeat.
  int n = 3;
  while (first.size() < 500) first.push_back(list_row(code6(100 + n++)));
  testing::route_list(*fake, [&](const std::string&, std::int64_t page, std::int64_t) {
    return page == 0 ? first : Json::array({list_row("000001", 0)});
  });
  const Json all = *market_stock_list_all(ORDER_MARKET_SUM, "KOSPI");
  EXPECT_TRUE(all["complete"]);
  const Json& rows = all["rows"];
  EXPECT_EQ(fake->requests().size(), 2u);  // the 500 elements (skipped ones too) made a full page
  EXPECT_EQ(rows[0]["itemcode"], "A0001X");
  EXPECT_EQ(rows[1]["itemname"], "종목000001");
  // The cap is 9 from the first 000001, not 1 from the later one on the same page or 0 from the
  // one on page two.
  EXPECT_EQ(rows[1]["marketSum"], 9);
  for (const Json& r : rows) EXPECT_NE(r["itemname"], "나중 행");
  // a row is cut to the 13 keys, in order, with null for what the portal left out
  std::vector<std::string> keys;
  for (auto it = rows[2].begin(); it != rows[2].end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, std::vector<std::string>(MARKET_ROW_KEYS.begin(), MARKET_ROW_KEYS.end()));
  EXPECT_EQ(rows[2]["itemcode"], "000002");
  EXPECT_TRUE(rows[2]["marketSum"].is_null());
  EXPECT_EQ(rows.size(), 497u);
}

// Caps come as numbers and as numeric strings and are compared by value: 500, 400, 300, 300. The
// tie at 300 keeps KOSPI before KOSDAQ, and the unreadable caps, null and "-", go last in the same
// market order.
TEST_F(MarketListTest, UniverseMergesMarketsByCapStably) {
  Json no_cap = list_row("200003", "-");
  testing::route_markets(*fake, {{"KOSPI", {list_row("100001", "500"), list_row("100002", 300), list_row("100003", nullptr)}},
                                 {"KOSDAQ", {list_row("200001", "400"), list_row("200002", 300), no_cap}}});
  Json all = get_market_universe("all");
  std::vector<std::string> order;
  for (const Json& r : all["rows"]) order.push_back(r["itemcode"].get<std::string>() + "/" + r["market"].get<std::string>());
  EXPECT_EQ(order, (std::vector<std::string>{"100001/KOSPI", "200001/KOSDAQ", "100002/KOSPI", "200002/KOSDAQ",
                                             "100003/KOSPI", "200003/KOSDAQ"}));
  EXPECT_TRUE(all["complete"]);
  // The market name is added after the row's own keys, so it must be the last one.
  auto last = all["rows"][0].end();
  --last;
  EXPECT_EQ(last.key(), "market");

  // one market: its own order, no sort
  Json kosdaq = get_market_universe("KOSDAQ");
  ASSERT_EQ(kosdaq["rows"].size(), 3u);
  EXPECT_EQ(kosdaq["rows"][0]["itemcode"], "200001");
  EXPECT_EQ(kosdaq["rows"][2]["itemcode"], "200003");
  for (const Json& r : kosdaq["rows"]) EXPECT_EQ(r["market"], "KOSDAQ");
}

TEST_F(MarketListTest, UniverseIsIncompleteOrFailsWithEitherMarket) {
  // KOSDAQ repeats its first page: incomplete
  auto full = list_rows(500, 1);
  // KOSPI serves one short page and is complete; KOSDAQ sends the same 500 rows whatever page is
  // asked. The merge has 1 + 500 = 501 rows, and one incomplete market is enough to make the whole
  // universe incomplete.
  testing::route_list(*fake, [&](const std::string& market, std::int64_t page, std::int64_t) {
    Json out = Json::array();
    if (market == "KOSPI") {
      if (page == 0) out.push_back(list_row("999999", 1));
      return out;
    }
    for (const Json& r : full) out.push_back(r);
    return out;
  });
  Json all = get_market_universe("");
  EXPECT_FALSE(all["complete"]);
  EXPECT_EQ(all["rows"].size(), 501u);

  cache::clear();
  // KOSPI answers with a valid empty list here, so the exception can only come from KOSDAQ. A
  // universe missing a market must not pass for a full one.
  fake->route("GET", testing::LIST_PATH, [](const http::Request& r) {
    if (param(r.url, "marketType") == "KOSDAQ") return testing::text_response("<html>busy</html>", 500, "text/html");
    return testing::json_response(Json::array());
  });
  try {
    get_market_universe("ALL");
    FAIL() << "a failed market must fail the universe";
  } catch (const http::HttpStatusError& e) {
    EXPECT_EQ(e.message(), "종목 목록(marketSum): 네이버가 오류로 응답했어요(HTTP 500). 잠시 후 다시 시도해 주세요.");
  }
}

// The answer does contain an array, under "items", but the list must be the root itself; nested
// keys are not searched. The anomaly event is recorded exactly once for the failed call.
TEST_F(MarketListTest, AnswerThatIsNotAnArrayIsAParseError) {
  fake->route("GET", testing::LIST_PATH, testing::json_response(Json{{"items", Json::array()}}));
  try {
    market_stock_list(ORDER_UP);
    FAIL();
  } catch (const HanwebParseError& e) {
    EXPECT_EQ(e.message(), "종목 목록(up): 응답에서 목록을 찾지 못했어요.");
    EXPECT_EQ(e.detail(), "list key missing: root");
  }
  EXPECT_EQ(anomaly_count(), 1u);
}

}  // namespace
}  // namespace priceloom::hanweb
