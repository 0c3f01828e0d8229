/*
 * Moves one fixed process clock through moments of both markets and asks the cache after each
 * move, so a predicate that kept its answer from installation would fail. The predicates are
 * installed once, before the clock is first set.
 */
#include <gtest/gtest.h>

#include "calendar_test_util.h"
#include "platform/cache.h"

namespace priceloom::calendar {
namespace {

using testing::et;
using testing::kst;
using testing::ScopedClock;

TEST(CachePredicates, FollowTheCalendarAtEveryCall) {
  install_cache_market_predicates();
  ScopedClock clock(kst(2026, 8, 18, 10, 0).instant, "Asia/Seoul");
  EXPECT_TRUE(cache::market_open(cache::Market::Krx));
  EXPECT_FALSE(cache::market_open(cache::Market::Us));  // Monday 21:00 in New York

  // Five minutes past the 15:30 close still counts as open, while 15:40 itself is already outside
  // the settling span.
  clock.get().set(kst(2026, 8, 18, 15, 35).instant);  // settling after the close
  EXPECT_TRUE(cache::market_open(cache::Market::Krx));
  clock.get().set(kst(2026, 8, 18, 15, 40).instant);
  EXPECT_FALSE(cache::market_open(cache::Market::Krx));

  clock.get().set(et(2026, 8, 18, 7, 0).instant);  // New York pre-market, 20:00 in Seoul
  EXPECT_TRUE(cache::market_open(cache::Market::Us));
  EXPECT_FALSE(cache::market_open(cache::Market::Krx));

  clock.get().set(kst(2026, 8, 17, 10, 0).instant);  // KRX substitute holiday
  EXPECT_FALSE(cache::market_open(cache::Market::Krx));
  clock.get().set(et(2026, 12, 25, 10, 0).instant);  // US Christmas
  EXPECT_FALSE(cache::market_open(cache::Market::Us));
}

}  // namespace
}  // namespace priceloom::calendar
