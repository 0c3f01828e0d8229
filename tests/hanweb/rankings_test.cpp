// Rankings over the market stock list: row reading, the order words asked for, the market
// state, and market-cap pages cut from the full list.
#include <gtest/gtest.h>

#include "hanweb/market_list.h"
#include "hanweb/rankings.h"
#include "market_portal.h"

namespace priceloom::hanweb {
namespace {

using testing::code6;
using testing::list_row;
using testing::list_rows;
using testing::param;

// Fixture for calls that go through the portal. A test first fixes the answer with serve, then
// makes a ranking call, then uses last to see what that call asked for.
class RankingsTest : public testing::HanwebTest {
 protected:
  // every list request answers `rows`; the order words asked for are kept
  void serve(Json rows) {
    // The handler keeps its own copy of the rows and ignores its three arguments, so the same rows
    // come back whatever page size was requested. Cutting to the wanted count therefore has to
    // happen in the code under test.
    testing::route_list(*fake, [rows](const std::string&, std::int64_t, std::int64_t) { return rows; });
  }
  // Looks at the newest request, so at least one call must have reached the portal before it is
  // used.
  std::string last(const char* key) { return param(fake->requests().back().url, key); }
};

TEST_F(RankingsTest, RankRowsReadsFieldsAndClosesGaps) {
  // A row with nothing but a code is still ranked. It shows the default of each output field.
  Json bare{{"itemcode", "000003"}};
  Json zero_rate = list_row("000004");
  // A rate that is present but zero prints as "+0.00%", while the bare row's missing rate prints
  // as "0.00%".
  zero_rate["prevChangeRate"] = 0;
  zero_rate["tradingSessionType"] = "AFTER_MARKET";
  Json odd_session = list_row("000005");
  odd_session["tradingSessionType"] = "NIGHT";
  Json named = list_row("000001");
  named["itemname"] = "  삼성전자 ";
  named["prevChangeRate"] = "-3.14";
  // Two of the six entries are dropped: the string, which is not an object, and the five-character
  // code. Ranks count the kept rows, so the bare row at index 3 gets rank 2.
  Json rows = Json::array({named, "junk", list_row("12345"), bare, zero_rate, odd_session});
  Json ranked = rank_rows(rows, 10);
  ASSERT_EQ(ranked.size(), 4u);
  // The padded name is trimmed and the text rate gains a percent sign. The estimate is price times
  // volume: 10000 x 100 = 1000000.
  EXPECT_EQ(ranked[0], (Json{{"rank", 1},
                             {"code", "000001"},
                             {"name", "삼성전자"},
                             {"price", 10000},
                             {"change_rate", "-3.14%"},
                             {"volume", 100},
                             {"trade_value_est_krw", 1000000},
                             {"trade_value_krw", 1000000},
                             {"price_session", "regular"}}));
  // Missing price, volume and estimate become 0, but the trade value and session become null, so a
  // reader can tell "not given" from a real zero.
  EXPECT_EQ(ranked[1], (Json{{"rank", 2},
                             {"code", "000003"},
                             {"name", ""},
                             {"price", 0},
                             {"change_rate", "0.00%"},
                             {"volume", 0},
                             {"trade_value_est_krw", 0},
                             {"trade_value_krw", nullptr},
                             {"price_session", nullptr}}));
  EXPECT_EQ(ranked[2]["change_rate"], "+0.00%");
  EXPECT_EQ(ranked[2]["price_session"], "after_market");
  // A session word that is not recognised gives "unknown", which stays distinct from the null of a
  // row without the field.
  EXPECT_EQ(ranked[3]["price_session"], "unknown");
  EXPECT_EQ(ranked[3]["rank"], 4);
  // The limit counts kept rows, not input entries. Cutting the input to its first two entries
  // would leave just one row, because the second is the string.
  EXPECT_EQ(rank_rows(rows, 2).size(), 2u);
}

TEST_F(RankingsTest, OrderWordsAndCounts) {
  serve(Json::array({list_row("000001"), list_row("000002")}));
  // Each call is held as a function so that it runs inside the loop, right before its own request
  // is inspected.
  struct Case {
    std::function<Json()> call;
    const char* order;
    const char* page_size;
  };
  // Counts are held within 1 to 500: 0 and -4 go out as 1, and 1000 as 500. The volume order word
  // is trimmed and matched without case, and other words fall back to quantTop. The direction word
  // ignores case but is not trimmed, so " up" falls to "down", as null and empty text do. No two
  // cases share both order word and count, so each request differs from the others.
  const Case cases[] = {
      {[] { return get_volume_ranking("ALL", 0); }, "quantTop", "1"},
      {[] { return get_volume_ranking("ALL", 1000, std::string("  TRADE_VALUE ")); }, "priceTop", "500"},
      {[] { return get_volume_ranking("ALL", 5, std::string("value")); }, "quantTop", "5"},
      {[] { return get_volume_ranking("ALL", 6, std::string("amount")); }, "quantTop", "6"},
      {[] { return get_volume_ranking("ALL", 7, std::nullopt); }, "quantTop", "7"},
      {[] { return get_change_ranking(std::string("UP"), "ALL", -4); }, "up", "1"},
      {[] { return get_change_ranking(std::string("fall"), "ALL", 8); }, "down", "8"},
      {[] { return get_change_ranking(std::string(" up"), "ALL", 9); }, "down", "9"},
      {[] { return get_change_ranking(std::nullopt, "ALL", 10); }, "down", "10"},
      {[] { return get_change_ranking(std::string(""), "ALL", 11); }, "down", "11"},
  };
  for (const Case& c : cases) {
    Json rows = c.call();
    EXPECT_EQ(last("orderType"), c.order);
    EXPECT_EQ(last("pageSize"), c.page_size);
    // two rows come: a page of one keeps one, larger pages keep both
    EXPECT_EQ(rows.size(), std::min<std::size_t>(2, std::stoul(c.page_size))) << c.page_size;
  }
}

TEST_F(RankingsTest, MarketListStatus) {
  // The status is taken from the first entry that is an object, so "x" is passed over, and it is
  // trimmed and put in capitals.
  Json preopen = list_row("000001");
  preopen["marketStatus"] = " preopen ";
  serve(Json::array({"x", preopen, list_row("000002")}));
  EXPECT_EQ(get_market_list_status("KOSPI"), "PREOPEN");
  EXPECT_EQ(last("orderType"), "marketSum");
  EXPECT_EQ(last("pageSize"), "1");

  // Drops the stored list, so that the next call has to read the newly served rows.
  cache::clear();
  Json plain = list_row("000001");
  plain.erase("marketStatus");
  serve(Json::array({plain, preopen}));
  EXPECT_EQ(get_market_list_status(), std::nullopt);  // later rows are not consulted

  cache::clear();
  serve(Json::array());
  EXPECT_EQ(get_market_list_status(), std::nullopt);

  cache::clear();
  // The status code is 200 but the body cannot be read as a list, so the call must throw instead
  // of returning null.
  fake->route("GET", testing::LIST_PATH, testing::text_response("oops", 200));
  EXPECT_THROW(get_market_list_status(), HanwebParseError);  // null only when the list was read
}

TEST_F(RankingsTest, MarketCapPagesOfAThousandRows) {
  auto rows = list_rows(1000);
  // Commas are ignored and the value is divided by 100,000,000 and rounded down: 123,456,789,012
  // gives 1234.
  rows[0]["marketSum"] = "123,456,789,012";
  rows[1]["marketSum"] = nullptr;
  // Type codes are trimmed and put in capitals before counting, so " rt " counts as RT and " st "
  // as ST, while null goes under "?".
  rows[2]["type"] = " rt ";
  rows[3]["type"] = nullptr;
  rows[4]["type"] = " st ";
  rows[5]["tradeStopYn"] = "Y";
  // The halt flag is matched with its case, so "Y" halts and "y" does not.
  rows[6]["tradeStopYn"] = "y";
  testing::route_markets(*fake, {{"KOSPI", rows}});

  Json p1 = get_market_cap_page("ALL", 500, 0);  // both read KOSPI, page 1
  EXPECT_EQ(p1["market"], "KOSPI");
  EXPECT_EQ(p1["page"], 1);
  EXPECT_EQ(p1["rows"].size(), 500u);
  EXPECT_EQ(p1["total_count"], 1000);
  EXPECT_EQ(p1["pages"], 2);
  EXPECT_TRUE(p1["has_next"]);
  EXPECT_TRUE(p1["complete"]);
  // The counts cover the full list and not just the 500 rows of the page: 998 + 1 + 1 = 1000. The
  // halted count is taken the same way.
  EXPECT_EQ(p1["type_counts"], (Json{{"ST", 998}, {"RT", 1}, {"?", 1}}));
  EXPECT_EQ(p1["halted_count"], 1);
  const Json& r0 = p1["rows"][0];
  EXPECT_EQ(r0["market_cap_billion"], 1234);
  // The common type ST gives null here, while RT and an unknown type each get a label.
  EXPECT_EQ(r0["security_type"], nullptr);
  EXPECT_EQ(r0["trade_stop"], false);
  // Collects the keys in iteration order, so the comparison also fixes the order in which columns
  // appear.
  std::vector<std::string> keys;
  for (auto it = r0.begin(); it != r0.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"rank", "code", "name", "price", "change_rate", "volume",
                                            "trade_value_est_krw", "trade_value_krw", "price_session",
                                            "market_cap_billion", "security_type", "trade_stop"}));
  EXPECT_EQ(p1["rows"][1]["market_cap_billion"], 0);
  EXPECT_EQ(p1["rows"][2]["security_type"], "리츠");
  EXPECT_EQ(p1["rows"][3]["security_type"], "구분 미상");
  EXPECT_EQ(p1["rows"][5]["trade_stop"], true);
  EXPECT_EQ(p1["rows"][6]["trade_stop"], false);

  // The market name is accepted in lower case. The first rank is (2 - 1) x 500 + 1 = 501, and row
  // ranks continue from it instead of restarting.
  Json p2 = get_market_cap_page("kospi", 500, 2);
  EXPECT_EQ(p2["start_rank"], 501);
  EXPECT_EQ(p2["rows"][0]["rank"], 501);
  EXPECT_EQ(p2["rows"][0]["code"], code6(501));
  EXPECT_FALSE(p2["has_next"]);
  // A page past the end is not an error: it has no rows, yet its start rank still follows the
  // formula, 2 x 500 + 1 = 1001.
  Json p3 = get_market_cap_page("KOSPI", 500, 3);
  EXPECT_TRUE(p3["rows"].empty());
  EXPECT_EQ(p3["start_rank"], 1001);
  EXPECT_FALSE(p3["has_next"]);
  // three pages from one fetched list: 3 requests (two full pages and the empty third)
  EXPECT_EQ(fake->requests().size(), 3u);

  Json top3 = get_market_cap_ranking("KOSPI", 3);
  ASSERT_EQ(top3.size(), 3u);
  EXPECT_EQ(top3[2]["rank"], 3);
  EXPECT_TRUE(top3[2].contains("trade_stop"));
}

TEST_F(RankingsTest, EmptyFullList) {
  serve(Json::array());
  // Called without count and page, it uses 50 and 1. An empty list has 0 pages but is still
  // complete, because the read itself succeeded.
  Json page = get_market_cap_page("KOSDAQ");
  EXPECT_EQ(page, (Json{{"market", "KOSDAQ"},
                        {"rows", Json::array()},
                        {"total_count", 0},
                        {"start_rank", 1},
                        {"page", 1},
                        {"count", 50},
                        {"pages", 0},
                        {"has_next", false},
                        {"complete", true},
                        {"type_counts", Json::object()},
                        {"halted_count", 0}}));
}

}  // namespace
}  // namespace priceloom::hanweb
