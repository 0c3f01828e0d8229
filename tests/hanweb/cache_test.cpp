/*
 * Pins the result cache in front of the fetch functions by counting the requests that reach the
 * fake transport. Tests call a function repeatedly while changing the clock, the market flag or
 * the routed answer; a count that stays put means a stored result was used.
 */
#include <gtest/gtest.h>

#include "hanweb/charts.h"
#include "hanweb/quote.h"
#include "hanweb/search.h"
#include "hanweb_fixture.h"

namespace priceloom::hanweb {
namespace {

using testing::HanwebTest;
using testing::json_response;
using testing::text_response;

class HanwebCacheTest : public HanwebTest {
 protected:
  const std::string detail_path = "/api/domestic/detail/005930/detail";
  const std::string section_path = "/api/domestic/detail/005930/sosok";
  void quote_answers() {
    fake->route("GET", detail_path, json_response({{"itemcode", "005930"}, {"nowPrice", "71,000"}}));
    fake->route("GET", section_path, json_response({{"sosok", "KOSPI"}}));
  }
};

TEST_F(HanwebCacheTest, ASecondIdenticalCallMakesNoRequest) {
  fake->route("GET", "/siseJson.nhn", text_response("[\"20261005\", 1, 2, 3, 4, 5]"));
  get_ohlcv("005930");
  get_ohlcv("005930", "day", 120);  // defaults filled: the same entry
  EXPECT_EQ(fake->count("/siseJson.nhn"), 1u);
  // The period is part of the key, so weekly bars cannot be answered from the daily entry.
  get_ohlcv("005930", "week");
  EXPECT_EQ(fake->count("/siseJson.nhn"), 2u);
}

TEST_F(HanwebCacheTest, LifetimeFollowsTheMarketState) {
  quote_answers();
  get_current_price("005930");
  clock->advance(std::chrono::seconds(31));
  get_current_price("005930");  // closed: 3600 s
  EXPECT_EQ(fake->count(detail_path), 1u);
  // The entry was stored while the market was closed, yet it expires now: the lifetime is chosen
  // when the entry is read, not when it is written.
  market_open = true;  // open: 30 s, and the entry is 31 s old
  get_current_price("005930");
  EXPECT_EQ(fake->count(detail_path), 2u);
  clock->advance(std::chrono::seconds(10));
  get_current_price("005930");
  EXPECT_EQ(fake->count(detail_path), 2u);
  market_open = false;
  // The entry is now 10 + 3600 = 3610 s old, past the closed-market lifetime.
  clock->advance(std::chrono::seconds(3600));
  get_current_price("005930");
  EXPECT_EQ(fake->count(detail_path), 3u);
}

TEST_F(HanwebCacheTest, ErrorsAreNotCached) {
  fake->route("GET", "/front-api/search/autoComplete", text_response("<html></html>", 200, "text/html"));
  EXPECT_THROW(search_stock("삼성"), HanwebParseError);
  fake->route("GET", "/front-api/search/autoComplete",
              json_response({{"isSuccess", true}, {"result", {{"items", {{{"code", "005930"}, {"name", "삼성전자"}}}}}}}));
  EXPECT_EQ(search_stock("삼성").size(), 1u);
  // Both calls went out; a stored failure would have kept the count at 1 and hidden the recovery.
  EXPECT_EQ(fake->count("/front-api/search/autoComplete"), 2u);
}

TEST_F(HanwebCacheTest, AStoredResultComesBackAsStored) {
  quote_answers();
  Json first = get_current_price("005930");
  // The source now says 99,000, so an equal result can only come from the stored entry.
  fake->route("GET", detail_path, json_response({{"itemcode", "005930"}, {"nowPrice", "99,000"}}));
  EXPECT_EQ(get_current_price("005930"), first);
}

}  // namespace
}  // namespace priceloom::hanweb
