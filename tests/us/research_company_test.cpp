// Fundamentals, short interest, earnings and analysts over the fake client.
#include <gtest/gtest.h>

#include <functional>

#include "platform/http.h"
#include "platform/lazy_library.h"
#include "us/research_test_util.h"
#include "us/wallst_feed.h"
#include "us/wallst_feed_research.h"

namespace priceloom::us {
namespace {

using testing::kNaN;
using testing::ny;
using testing::table;

// Checks how quotes and research tables from a fake client become the JSON answers for
// fundamentals, short interest, earnings and analysts. A test sets the quote and the handlers for
// the tables it needs, calls one of the getters and compares the result, often as text so that key
// order counts. Answers are cached, so a test that swaps a handler clears the cache before it
// calls again. Some sections turn a badly shaped table into an empty part, while rate limits on
// statements, exhausted memory and missing libraries end the whole call.
TEST(EpochDay, UtcDayOrNull) {
  // The first value is midnight UTC on the 15th, and one second less falls on the 14th, so no
  // local zone is applied.
  EXPECT_EQ(epoch_day(1710460800), "2024-03-15");
  EXPECT_EQ(epoch_day(1710460799), "2024-03-14");
  EXPECT_EQ(epoch_day(1710460800.5), "2024-03-15");
  EXPECT_EQ(epoch_day(86399), "1970-01-01");
  EXPECT_EQ(epoch_day(86400), "1970-01-02");
  // This is the last second of the year 9999, the upper end of what is accepted.
  EXPECT_EQ(epoch_day(253402300799LL), "9999-12-31");
  // The refused values include a time in milliseconds, which as seconds would lie far beyond the
  // year 9999, and true, which must not count as 1.
  for (const Json& v : {Json(0), Json(-5), Json(nullptr), Json("1710460800"), Json::array({1}), Json(true),
                        Json(1710460800000LL), Json(kNaN), Json(std::numeric_limits<double>::infinity())}) {
    EXPECT_TRUE(epoch_day(v).is_null()) << v.dump();
  }
}

// Adds nothing of its own: the fake client, `quote` and `calls_of` are inherited, and the class
// gives these tests their suite name.
class Research : public testing::ResearchTest {};

TEST_F(Research, FinancialInfoAndShortInterestFromTheCachedQuote) {
  quote({{"mostRecentQuarter", 1703980800}, {"dateShortInterest", 1703980800}, {"trailingPE", kNaN},
         {"returnOnEquity", 0.25}, {"trailingPegRatio", 2.1}, {"currency", "USD"}, {"sharesShort", 1000}});
  Json info = get_financial_info("aapl");
  ASSERT_TRUE(info.is_object());
  // The set of 24 keys is fixed: fields the quote lacks are present as null, so callers need not
  // test for them.
  EXPECT_EQ(info.size(), 24u);
  EXPECT_EQ(info["ticker"], "AAPL");
  // Here the quarter's end becomes a day text, while short interest below passes its date on as
  // the raw number 1703980800.
  EXPECT_EQ(info["most_recent_quarter"], "2023-12-31");
  EXPECT_TRUE(info["trailing_pe"].is_null());
  EXPECT_EQ(info["return_on_equity"], 0.25);
  EXPECT_EQ(info["peg_ratio"], 2.1);
  // The quote has a currency but no financial currency, and this answer does not put one in place
  // of the other. Earnings events do.
  EXPECT_TRUE(info["financial_currency"].is_null());
  Json si = get_short_interest("AAPL");
  EXPECT_EQ(si.size(), 8u);
  EXPECT_EQ(si["date_short_interest"], 1703980800);
  EXPECT_EQ(si["shares_short"], 1000);
  EXPECT_EQ(fake->quote_calls(), 2u);  // one per written form of the ticker, no more
  // No quote is set for this ticker, so the answer is null and not an object full of nulls.
  EXPECT_TRUE(get_financial_info("NOPE").is_null());
  EXPECT_TRUE(get_short_interest("NOPE").is_null());
}

TEST_F(Research, EarningsEventsKeepTheirSectionsApart) {
  // An empty financial currency counts as absent, so the plain currency is used in its place.
  quote({{"financialCurrency", ""}, {"currency", "USD"}});
  fake->research.earnings_dates = [](const std::string&) {
    return table({Json{{"EPS Estimate", 1.5}, {"Reported EPS", 1.6}, {"Surprise(%)", 5.2}},
                  Json{{"EPS Estimate", 1.4}, {"Reported EPS", kNaN}, {"Surprise(%)", kNaN}}},
                 {ny(2024, 2, 1, 16, 30), ny(2023, 11, 2, 20)}, "Earnings Date");
  };
  fake->research.statement = [](const std::string&, yahoo::Statement kind, bool quarterly) {
    EXPECT_TRUE(quarterly);
    if (kind == yahoo::Statement::Income) {
      // Both September columns shorten to the same day, so they compete for one key in the result.
      yahoo::Table t = table({Json{{"2023-12-31 00:00:00", 119.5}, {"2023-09-30 00:00:00", kNaN},
                                   {"2023-09-30 12:00:00", 89.5}}},
                             {yahoo::Cell{"Total Revenue"}});
      return t;
    }
    // The cash flow table does have content, but not the row looked for, which must give an empty
    // object and no failure.
    return table({Json{{"2023-12-31 00:00:00", 39.9}}}, {yahoo::Cell{"Free Cash Flow"}});
  };
  fake->research.estimate = [](const std::string&, yahoo::Estimate kind) {
    EXPECT_EQ(kind, yahoo::Estimate::Revenue);
    return table({Json{{"avg", 1.2e11}}, Json{{"avg", kNaN}}}, {yahoo::Cell{"0q"}, yahoo::Cell{"+1q"}}, "period");
  };
  Json r = get_earnings_events("AAPL");
  EXPECT_EQ(r["financial_currency"], "USD");
  ASSERT_EQ(r["events"].size(), 2u);
  EXPECT_EQ(r["events"][0].dump(),
            R"({"timestamp":"2024-02-01T16:30:00-05:00","date":"2024-02-01","eps_estimate":1.5,"eps_actual":1.6,"eps_surprise_pct":5.2})");
  // 20:00 in New York on November 2 is already midnight UTC on the 3rd.
  EXPECT_EQ(r["events"][1]["date"], "2023-11-02");  // the event's own zone, not UTC
  EXPECT_TRUE(r["events"][1]["eps_actual"].is_null());
  // the NaN quarter is left out, the later column with the same date wins
  EXPECT_EQ(r["revenue_by_period"].dump(), R"({"2023-12-31":119.5,"2023-09-30":89.5})");
  EXPECT_EQ(r["ocf_by_period"], Json::object());  // no such row
  // An estimate without a number keeps its period with null, unlike revenue, where a quarter
  // without a number is dropped.
  EXPECT_EQ(r["revenue_estimates"].dump(), R"({"0q":120000000000.0,"+1q":null})");
}

TEST_F(Research, EarningsEventsGuardedStepsAndUnguardedStatements) {
  quote();
  // Both handlers fail on shape, and each failure costs its own section alone: the events turn
  // into an empty list, the estimates into an empty object.
  fake->research.earnings_dates = [](const std::string&) -> yahoo::Table { testing::bad_shape(); };
  fake->research.estimate = [](const std::string&, yahoo::Estimate) -> yahoo::Table { testing::bad_shape(); };
  Json r = get_earnings_events("AAPL");
  EXPECT_EQ(r["events"], Json::array());
  EXPECT_EQ(r["revenue_estimates"], Json::object());
  EXPECT_TRUE(r["financial_currency"].is_null());

  // Without this the answer just obtained could be served again and the new handler never asked.
  cache::clear();
  fake->research.statement = [](const std::string&, yahoo::Statement, bool) -> yahoo::Table { testing::rate_limited(); };
  // Statements are not guarded, so a rate limit there reaches the caller instead of showing up as
  // an empty revenue section.
  EXPECT_THROW(get_earnings_events("AAPL"), yahoo::RateLimitedError);

  // memory running out in a guarded step is no ordinary failure: the call fails, no part is left out
  cache::clear();
  // The statement handler goes back to its default first; if it still threw, the call could end in
  // the rate limit error instead of the one under test.
  fake->research.statement = nullptr;
  // bad_alloc derives from std::exception, so a guard that catches broadly would swallow it unless
  // it lets this type through.
  fake->research.earnings_dates = [](const std::string&) -> yahoo::Table { throw std::bad_alloc(); };
  EXPECT_THROW(get_earnings_events("AAPL"), std::bad_alloc);

  // nor is a missing library: an earnings page that could not be read is not "no events"
  const std::vector<std::function<void()>> missing = {
      [] { throw lazy::LibraryMissing(lazy::libxml2().missing_message()); },
      [] { throw http::HttpLibraryMissing(std::string(http::HTTP_LIBRARY_MISSING)); },
  };
  for (const auto& fail : missing) {
    cache::clear();
    // `fail` is captured by reference, which holds because the handler is used within this pass of
    // the loop and replaced afterwards.
    fake->research.earnings_dates = [&](const std::string&) -> yahoo::Table {
      fail();
      return {};
    };
    // Both getters read the earnings dates, so both must pass the failure on. They share one
    // signature, which lets a single pointer type loop over them.
    for (auto* call : {&get_earnings_events, &get_earnings}) {
      try {
        (void)(*call)("AAPL");
        ADD_FAILURE() << "answered without the library";
      } catch (const std::exception& e) {
        // The two errors are different types, so the test asks the shared predicate instead of
        // catching either one.
        EXPECT_TRUE(lazy::library_missing(e)) << e.what();
      }
    }
  }
  cache::clear();
  fake->research.earnings_dates = nullptr;
  // The estimates step is guarded as well and must make the same exception for a missing library.
  fake->research.estimate = [](const std::string&, yahoo::Estimate) -> yahoo::Table {
    throw lazy::LibraryMissing(lazy::libicu().missing_message());
  };
  EXPECT_THROW(get_earnings_events("AAPL"), lazy::LibraryMissing);
  fake->research.estimate = nullptr;

  fake->set_quote("GONE", Json::object());
  EXPECT_TRUE(get_earnings_events("GONE").is_null());
  EXPECT_TRUE(get_earnings("GONE").is_null());
  // An empty quote ends the call early: no earnings page is requested for a ticker that is not
  // known.
  EXPECT_EQ(calls_of("earnings_dates GONE"), 0u);
}

TEST_F(Research, EarningsCalendarSplitsUpcomingFromHistory) {
  quote();
  // the clock stands at 2024-03-15 18:00 New York
  fake->research.earnings_dates = [](const std::string&) {
    std::vector<Json> rows;
    std::vector<yahoo::Cell> index;
    auto add = [&](yahoo::Timestamp when, Json reported) {
      index.emplace_back(when);
      rows.push_back(Json{{"EPS Estimate", 2.0}, {"Reported EPS", reported}, {"Surprise(%)", nullptr}});
    };
    // Rows are added out of date order on purpose, so the result shows whether the table's own
    // order is kept.
    for (unsigned d : {30u, 29u, 28u}) add(ny(2025, 1, d, 16), nullptr);
    // 16:00 is already past at 18:00, so it is the day and the lack of a reported figure that make
    // this row upcoming, not the hour.
    add(ny(2024, 3, 15, 16), nullptr);  // today, not reported yet: upcoming
    add(ny(2024, 3, 15, 8), 2.1);       // today, reported: history
    add(ny(2024, 3, 14, 16), nullptr);  // yesterday, never reported: history
    // These two would be the fifth and sixth upcoming rows and fall outside the limit of four.
    for (unsigned d : {1u, 2u}) add(ny(2025, 2, d, 16), nullptr);
    for (unsigned d = 1; d <= 10; ++d) add(ny(2023, 12, d, 16), 1.1);
    return table(rows, index, "Earnings Date");
  };
  Json r = get_earnings("AAPL");
  ASSERT_EQ(r["upcoming"].size(), 4u);
  // Keys come from the column names in lower case with spaces as underscores; other signs stay,
  // hence "surprise(%)".
  EXPECT_EQ(r["upcoming"][0].dump(),
            R"j({"earnings_date":"2025-01-30T16:00:00-05:00","eps_estimate":2.0,"reported_eps":null,"surprise(%)":null})j");
  EXPECT_EQ(r["upcoming"][3]["earnings_date"], "2024-03-15T16:00:00-04:00");
  ASSERT_EQ(r["history"].size(), 8u);
  EXPECT_EQ(r["history"][0]["earnings_date"], "2024-03-15T08:00:00-04:00");
  EXPECT_EQ(r["history"][1]["earnings_date"], "2024-03-14T16:00:00-04:00");
  // History is cut at eight: the two March rows take the first places, then December 1 to 6 in
  // table order, so the last is the 6th.
  EXPECT_EQ(r["history"][7]["earnings_date"], "2023-12-06T16:00:00-05:00");
  // The fetch time is given in Korean time: 18:00 in New York on the 15th is 07:00 on the 16th
  // there.
  EXPECT_EQ(r["fetched_at"], "2024-03-16T07:00:00+09:00");
}

TEST_F(Research, AnalystRatingsSectionsFailOneByOne) {
  // A current price of 0 is not usable, so the regular market price of 101.5 is expected instead.
  quote({{"currentPrice", 0}, {"regularMarketPrice", 101.5}, {"recommendationKey", "buy"},
         {"numberOfAnalystOpinions", 40}});
  fake->research.price_targets = [](const std::string&) { return Json{{"mean", 120.0}, {"low", kNaN}}; };
  fake->research.recommendations = [](const std::string&) -> yahoo::Table { testing::bad_shape(); };
  fake->research.upgrades_downgrades = [](const std::string&) {
    std::vector<Json> rows;
    std::vector<yahoo::Cell> index;
    for (int i = 0; i < 100; ++i) {
      rows.push_back(Json{{"Firm", "F" + std::to_string(i)}, {"To Grade", "Buy"}});
      // The day wraps after 28, so row 28 is January 1 again. Of the 100 rows 40 are kept,
      // starting with F0 as the table has it.
      index.emplace_back(ny(2024, 1, 1 + i % 28));
    }
    return table(rows, index, "GradeDate");
  };
  Json r = get_analyst_ratings("AAPL");
  EXPECT_EQ(r["current_price"], 101.5);
  EXPECT_EQ(r["price_targets"].dump(), R"({"mean":120.0,"low":null})");
  // The badly shaped table empties this list while the sections around it stay filled.
  EXPECT_EQ(r["recommendations_by_month"], Json::array());
  ASSERT_EQ(r["recent_upgrades_downgrades"].size(), 40u);
  // the client's column names stay, the index comes first
  EXPECT_EQ(r["recent_upgrades_downgrades"][0].dump(),
            R"({"GradeDate":"2024-01-01T00:00:00-05:00","Firm":"F0","To Grade":"Buy"})");
  EXPECT_EQ(r["recommendation_key"], "buy");
  EXPECT_EQ(r["analyst_count"], 40);

  cache::clear();
  // Price targets arrive as a list here; a value that is not an object must become an empty
  // object.
  fake->research.price_targets = [](const std::string&) { return Json::array({1, 2}); };
  fake->research.recommendations = [](const std::string&) {
    // Eight equal rows show the cut to six. The table has no index of its own, so the row number
    // appears under "index", which is 5 for the last one kept.
    std::vector<Json> rows(8, Json{{"period", "0m"}, {"buy", 3}});
    return table(rows);
  };
  r = get_analyst_ratings("AAPL");
  EXPECT_EQ(r["price_targets"], Json::object());
  ASSERT_EQ(r["recommendations_by_month"].size(), 6u);
  EXPECT_EQ(r["recommendations_by_month"][5].dump(), R"({"index":5,"period":"0m","buy":3})");
}

TEST_F(Research, AnalystEstimatesRenameColumnsAndDegradePerTable) {
  quote({{"currency", "USD"}});
  fake->research.estimate = [](const std::string&, yahoo::Estimate kind) -> yahoo::Table {
    // One table fails and another is empty; both must come out as an empty list, with the other
    // tables unaffected.
    if (kind == yahoo::Estimate::EpsTrend) testing::bad_shape();
    if (kind == yahoo::Estimate::Growth) return yahoo::Table{};
    return table({Json{{"Number Of Analysts", 30}, {"yearAgoEps", 1.5}}}, {yahoo::Cell{"0q"}}, "period");
  };
  Json r = get_analyst_estimates("AAPL");
  EXPECT_EQ(r["currency"], "USD");
  EXPECT_TRUE(r["financial_currency"].is_null());
  // Renaming lowers the case and turns spaces into underscores but does not split joined words, so
  // yearAgoEps becomes yearagoeps.
  EXPECT_EQ(r["earnings_estimate"].dump(), R"([{"period":"0q","number_of_analysts":30,"yearagoeps":1.5}])");
  EXPECT_EQ(r["eps_trend"], Json::array());
  EXPECT_EQ(r["growth_estimates"], Json::array());
  EXPECT_EQ(r["fetched_at"], "2024-03-16T07:00:00+09:00");
  std::vector<std::string> keys;
  for (auto it = r.begin(); it != r.end(); ++it) keys.push_back(it.key());
  // The order of keys is part of the answer, and a section that failed keeps its place in it.
  EXPECT_EQ(keys, (std::vector<std::string>{"ticker", "currency", "financial_currency", "fetched_at", "earnings_estimate",
                                            "revenue_estimate", "eps_revisions", "eps_trend", "growth_estimates"}));
}

}  // namespace
}  // namespace priceloom::us
