// Source failures never become cached "no data", and the results Yahoo's answers are read into.
#include <gtest/gtest.h>

#include <functional>

#include "us/research_test_util.h"
#include "us/wallst_feed.h"
#include "us/wallst_feed_research.h"

namespace priceloom::us {
namespace {

using testing::ny;
using testing::table;
using yahoo::HolderTable;

// Adds one helper to the shared fixture: a reader that fails once and then works. Tests install
// such readers on `fake->research` and call the public function twice, so a failure kept as an
// answer would show up in the second call.
class SourceTruth : public testing::ResearchTest {
 protected:
  // a read that is refused the first time it is made, then answers `good`
  template <class T, class... A>
  std::function<T(A...)> refused_once(T good) {
    // The flag sits behind a shared pointer because std::function copies its target. Copies of one
    // reader then share a single refusal, where a flag held by value would let each copy refuse
    // anew. It also lets the non-mutable lambda change the flag.
    auto refused = std::make_shared<bool>(false);
    return [refused, good](A...) -> T {
      // The flag is set before the throw because rate_limited() never returns. Set afterwards, it
      // would stay false and the reader would refuse forever.
      if (!*refused) {
        *refused = true;
        testing::rate_limited();
      }
      // Handed out on every call after the first, whatever the arguments. A function that asks the
      // same reader several times therefore meets the refusal on its first read only.
      return good;
    };
  }
};

yahoo::Table one_row(const char* column, Json value) { return table({Json{{column, value}}}); }

// Runs every case twice: the first call must pass the rate limit error on to the caller, and the
// second must come back with real data. Swallowing the error breaks the first check, and keeping
// an empty result breaks the second.
TEST_F(SourceTruth, RefusedReadsAreReportedAndNotKept) {
  quote();
  const yahoo::Table events = table({Json{{"EPS Estimate", 1.0}, {"Reported EPS", 1.1}, {"Surprise(%)", 10.0}}},
                                    {ny(2024, 1, 30, 16)}, "Earnings Date");
  const yahoo::Table estimates = table({Json{{"avg", 5.0}}}, {std::string("0q")}, "period");
  const yahoo::Table holders = table({Json{{"Holder", "Fund"}, {"Shares", 10}}});
  const yahoo::Table breakdown = table({Json{{"Value", 0.6}}}, {std::string("institutionsPercentHeld")});
  // One refused read: `install` puts the failing reader in place, `call` runs the function that
  // uses it, and `has_data` looks for the part of the result that this reader feeds. The install
  // lambdas capture the tables above by reference, so they must run while this test body is alive.
  struct Case {
    const char* name;
    std::function<void()> install;
    std::function<Json()> call;
    std::function<bool(const Json&)> has_data;
  };
  // The argument types after the first template parameter are spelled out because they can't be
  // deduced from `good`. Several cases share a call and differ only in the refused reader:
  // get_earnings_events appears twice and get_analyst_ratings three times, so each of those reads
  // must report its own failure.
  const std::vector<Case> cases = {
      {"earnings calendar", [&] { fake->research.earnings_dates = refused_once<yahoo::Table, const std::string&>(events); },
       [] { return get_earnings("AAPL"); }, [](const Json& r) { return r["history"].size() == 1; }},
      {"earnings events", [&] { fake->research.earnings_dates = refused_once<yahoo::Table, const std::string&>(events); },
       [] { return get_earnings_events("AAPL"); }, [](const Json& r) { return r["events"].size() == 1; }},
      {"earnings revenue estimates",
       [&] { fake->research.estimate = refused_once<yahoo::Table, const std::string&, yahoo::Estimate>(estimates); },
       [] { return get_earnings_events("AAPL"); }, [](const Json& r) { return r["revenue_estimates"]["0q"] == 5.0; }},
      {"price targets", [&] { fake->research.price_targets = refused_once<Json, const std::string&>(Json{{"mean", 200.0}}); },
       [] { return get_analyst_ratings("AAPL"); }, [](const Json& r) { return r["price_targets"]["mean"] == 200.0; }},
      {"recommendations",
       [&] { fake->research.recommendations = refused_once<yahoo::Table, const std::string&>(one_row("buy", 3)); },
       [] { return get_analyst_ratings("AAPL"); }, [](const Json& r) { return r["recommendations_by_month"].size() == 1; }},
      {"rating changes",
       [&] { fake->research.upgrades_downgrades = refused_once<yahoo::Table, const std::string&>(one_row("Firm", "X")); },
       [] { return get_analyst_ratings("AAPL"); }, [](const Json& r) { return r["recent_upgrades_downgrades"].size() == 1; }},
      {"estimates", [&] { fake->research.estimate = refused_once<yahoo::Table, const std::string&, yahoo::Estimate>(estimates); },
       [] { return get_analyst_estimates("AAPL"); }, [](const Json& r) { return r["earnings_estimate"].size() == 1; }},
      {"insider transactions",
       [&] { fake->research.holders = refused_once<yahoo::Table, const std::string&, HolderTable>(holders); },
       [] { return get_insider("AAPL"); }, [](const Json& r) { return r["transactions_total"] == 1; }},
      {"institutional holders",
       [&] { fake->research.holders = refused_once<yahoo::Table, const std::string&, HolderTable>(holders); },
       [] { return get_holders("AAPL"); }, [](const Json& r) { return r["institutional_holders"].size() == 1; }},
      {"holder breakdown",
       [&] { fake->research.holders = refused_once<yahoo::Table, const std::string&, HolderTable>(breakdown); },
       [] { return get_major_holders("AAPL"); }, [](const Json& r) { return r["summary"]["institutionsPercentHeld"] == 0.6; }},
      {"filings",
       [&] {
         fake->research.sec_filings =
             refused_once<Json, const std::string&>(Json::array({Json{{"date", "2024-01-02"}, {"type", "10-K"}}}));
       },
       [] { return get_sec_filings("AAPL", 10); }, [](const Json& r) { return r["filings"].size() == 1; }},
  };
  for (const auto& c : cases) {
    // Needed because cases repeat the same function and symbol. A result kept by an earlier case
    // could otherwise answer without touching the reader under test.
    cache::clear();
    // Drops the previous case's reader, so that just one read is refused at a time. It has to come
    // before install(), which would otherwise be undone.
    fake->research = yahoo::FakeResearch{};
    c.install();
    EXPECT_THROW(c.call(), yahoo::RateLimitedError) << c.name;
    Json again = c.call();
    EXPECT_TRUE(c.has_data(again)) << c.name << ": " << again.dump();
  }
}

// A malformed answer is treated differently from a refused one: the caller gets an empty object
// instead of an exception. That empty object must not be cached, so both calls have to reach the
// reader and the counter ends at 2.
TEST_F(SourceTruth, MarketSummaryWithoutIndicesIsNotKept) {
  int asked = 0;
  // The return type is written out because the body only throws. It would be deduced as void,
  // which doesn't convert to a reader returning Json.
  fake->research.market_summary = [&](const std::string&) -> Json {
    ++asked;
    testing::bad_shape();
  };
  EXPECT_EQ(get_market_summary(), Json::object());
  get_market_summary();
  EXPECT_EQ(asked, 2);
}

// The gap lies on the middle day, between two days that have closes. Such a history must be
// fetched again: the two calls have identical arguments, so a kept result would leave the count at
// 1.
TEST_F(SourceTruth, HistoryWithAMissingCloseInsideIsNotKept) {
  Json meta{{"exchangeTimezoneName", "America/New_York"}, {"regularMarketTime", testing::epoch(testing::et(2024, 3, 14, 16))}};
  fake->set_history("AAPL", testing::daily_history({{"2024-03-12", 10, 11, 9, 10, 10, 100},
                                                    {"2024-03-13", 10, 11, 9, std::nullopt, std::nullopt, 100},
                                                    {"2024-03-14", 10, 11, 9, 10.5, 10.5, 100}},
                                                   meta));
  get_history("AAPL", "1mo", "1d");
  get_history("AAPL", "1mo", "1d");
  EXPECT_EQ(fake->history_calls(), 2u);
}

TEST_F(SourceTruth, EarningsTodayInTheDatesZoneAcrossDaylightSaving) {
  quote();
  // 23:30 on 5 November 2025 in New York, three days after clocks went back: still the 5th there,
  // but already the 6th at the summer offset of the first row
  fixed_clock->set(testing::et(2025, 11, 5, 23, 30));
  // The October row is already reported and must stay out of `upcoming`. The November row has no
  // result yet and belongs there only if today is the 5th. 23:30 at -05:00 is 00:30 on the 6th at
  // -04:00, so using the first row's offset for today would make that row look past.
  fake->research.earnings_dates = [](const std::string&) {
    return table({Json{{"EPS Estimate", 1.0}, {"Reported EPS", 1.2}, {"Surprise(%)", 20.0}},
                  Json{{"EPS Estimate", 1.0}, {"Reported EPS", nullptr}, {"Surprise(%)", nullptr}}},
                 {ny(2025, 10, 30, 16), ny(2025, 11, 5, 16)}, "Earnings Date");
  };
  Json r = get_earnings("AAPL");
  ASSERT_EQ(r["upcoming"].size(), 1u) << r.dump();
  // The row keeps its own winter offset, not the -04:00 of the row before it.
  EXPECT_EQ(r["upcoming"][0]["earnings_date"], "2025-11-05T16:00:00-05:00");
}

// The second label is text, not a timestamp, and reading stops there. One event is left: a result
// of two would mean the bad row was skipped and the January row still read, while zero would mean
// the good first row was lost.
TEST_F(SourceTruth, AnEventDatedInTextEndsTheEventsStep) {
  quote();
  fake->research.earnings_dates = [](const std::string&) {
    std::vector<Json> rows(3, Json{{"EPS Estimate", 1.0}, {"Reported EPS", nullptr}, {"Surprise(%)", nullptr}});
    return table(rows, {ny(2024, 4, 30, 16), std::string("Apr 2025"), ny(2024, 1, 30, 16)}, "Earnings Date");
  };
  Json r = get_earnings_events("AAPL");
  ASSERT_EQ(r["events"].size(), 1u) << r.dump();
  EXPECT_EQ(r["events"][0]["date"], "2024-04-30");
}

// The count passed to the source follows a large limit but doesn't drop below 10: a limit of 150
// asks for 150, a limit of 3 asks for 10. The second call uses another symbol, so the first result
// can't answer it.
TEST_F(SourceTruth, NewsAsksForAtLeastTheLimit) {
  std::vector<int> asked;
  fake->research.news = [&](const std::string&, int count) {
    asked.push_back(count);
    Json items = Json::array();
    for (int i = 0; i < count; ++i) items.push_back(Json{{"content", Json{{"title", "t" + std::to_string(i)}}}});
    return items;
  };
  EXPECT_EQ(get_news("AAPL", 150)["news"].size(), 150u);
  get_news("MSFT", 3);
  EXPECT_EQ(asked, (std::vector<int>{150, 10}));
}

TEST_F(SourceTruth, ScreensCutMaxRowsToWhatTheyOffer) {
  int pages = 0;
  // Claims far more rows than the caps allow and always returns a full page, so only the cap can
  // end the paging. Every page repeats the same symbols, which means the expected sizes also rely
  // on repeats being kept.
  fake->research.screen = [&](const yahoo::ScreenRequest&) {
    ++pages;
    Json quotes = Json::array();
    for (int i = 0; i < SCREEN_PAGE; ++i) quotes.push_back(Json{{"symbol", "S" + std::to_string(i)}});
    return Json{{"quotes", quotes}, {"total", 100000}};
  };
  EXPECT_EQ(screen_dividend(0.03, std::nullopt, 1000000)["quotes"].size(), 1000u);
  EXPECT_EQ(pages, 4);
  EXPECT_EQ(screen_large_etfs(1000000)["quotes"].size(), 500u);
  // The counter runs on from the first screen: four pages gave 1000 rows, and two more gave 500.
  EXPECT_EQ(pages, 6);
}

// `<!ENTITY` inside CDATA is plain text, not a declaration. A check that searched the whole feed
// for that word would lose this valid item, so the summary must come through unchanged.
TEST(RssParser, EntityWordsInsideAnItemAreText) {
  Json items = parse_yahoo_rss(
      R"(<?xml version="1.0"?><rss><channel><item><title>XML tips</title>)"
      R"(<description><![CDATA[Never trust <!ENTITY declarations]]></description></item></channel></rss>)",
      5);
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0]["summary"], "Never trust <!ENTITY declarations");
}

}  // namespace
}  // namespace priceloom::us
