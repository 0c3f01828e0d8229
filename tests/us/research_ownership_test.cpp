// Options, dividends, insiders and holders, filings and search over the fake client.
#include <gtest/gtest.h>

#include "us/research_test_util.h"
#include "us/wallst_feed.h"
#include "us/wallst_feed_research.h"

namespace priceloom::us {
namespace {

using testing::kNaN;
using testing::ny;
using testing::table;

// Covers the functions that report on one symbol's options, dividends, holders and filings, and
// the symbol search, with a fake client whose handlers each test assigns. Small helpers build the
// tables and series the client would return, and the tests compare what the functions make of
// them. Much of the checking concerns limits, where zero gives nothing and a negative number cuts
// from the end, and failures, where a malformed or not-found answer becomes an empty result while
// a rate limit is thrown. The cache is cleared where a repeated call must see a new handler or
// quote.
class Holdings : public testing::ResearchTest {};

// Makes one row per strike. Strikes are Json rather than numbers so that a null can stand for a
// missing one, and the contract symbol is built from the dumped value: 90 gives "C90".
yahoo::Table chain_side(std::vector<Json> strikes) {
  std::vector<Json> rows;
  for (const auto& s : strikes) rows.push_back(Json{{"contractSymbol", "C" + s.dump()}, {"strike", s}});
  return table(rows);
}

std::vector<Json> strikes_of(const Json& rows) {
  std::vector<Json> out;
  for (const auto& r : rows) out.push_back(r["strike"]);
  return out;
}

TEST_F(Holdings, OptionSliceAroundTheSpot) {
  fake->research.option_expirations = [](const std::string&) {
    return std::vector<std::string>{"2024-03-22", "2024-03-28"};
  };
  fake->research.option_chain = [](const std::string&, const std::string&) {
    yahoo::OptionChain c;
    c.calls = chain_side({90, 95, 100, 105, 110, 115});
    c.puts = chain_side({nullptr, 90, 95});
    return c;
  };
  struct Case {
    Json quote;
    std::int64_t around;
    std::vector<Json> calls;
  };
  // The rows nearest the spot are taken, two for each step of around, then put back in strike
  // order. For spot 101 the distances of 90 to 115 are 11, 6, 1, 4, 9 and 14, so the order is 100,
  // 105, 95, 110, 90, 115: one step gives 100 and 105, two steps add 95 and 110. A current price
  // of 0 counts as absent and the regular market price is used instead.
  const Case cases[] = {
      {Json{{"currentPrice", 101}}, 1, {100, 105}},
      {Json{{"currentPrice", 101}}, 2, {95, 100, 105, 110}},
      {Json{{"currentPrice", 500}}, 1, {110, 115}},
      {Json{{"currentPrice", 0}, {"regularMarketPrice", 101}}, 1, {100, 105}},
      {Json{{"currentPrice", 101}}, 0, {}},
      {Json{{"currentPrice", 101}}, -1, {95, 100, 105, 110}},  // all but the last 2 of the distance order
      {Json::object(), 1, {90, 95}},                            // no spot: the client's first rows
      {Json::object(), -2, {90, 95}},
  };
  for (const auto& c : cases) {
    // The cases share ticker and expiration and differ in the quote, so an answer kept from one
    // case could be returned for the next.
    cache::clear();
    quote(c.quote);
    Json r = get_options("AAPL", std::nullopt, c.around);
    EXPECT_EQ(strikes_of(r["calls"]), c.calls) << c.quote.dump() << " " << c.around;
  }
  cache::clear();
  quote({{"currentPrice", 92}});
  Json r = get_options("AAPL", std::string("2030-01-01"), 1);
  EXPECT_EQ(r["selected_expiration"], "2024-03-22");  // not listed: the first one
  EXPECT_EQ(r["spot"], 92);
  EXPECT_EQ(strikes_of(r["puts"]), (std::vector<Json>{90, 95}));  // a row without strike sorts last
  EXPECT_EQ(r["calls"][0].dump(), R"({"contractSymbol":"C90","strike":90})");

  cache::clear();
  // A symbol without listed expirations is a valid answer with empty sides and no spot key. An
  // empty quote, tested after it, means an unknown symbol and gives null.
  fake->research.option_expirations = [](const std::string&) { return std::vector<std::string>{}; };
  r = get_options("AAPL");
  EXPECT_EQ(r.dump(), R"({"ticker":"AAPL","expirations":[],"selected_expiration":null,"calls":[],"puts":[]})");
  fake->set_quote("AAPL", Json::object());
  cache::clear();
  EXPECT_TRUE(get_options("AAPL").is_null());
}

// Fills index and values in step, so entry i of one belongs to entry i of the other. A NaN is
// stored as it is, leaving it to the tested functions to deal with.
yahoo::Series dividend_series(const std::vector<std::pair<yahoo::Timestamp, double>>& entries) {
  yahoo::Series s;
  s.name = "Dividends";
  s.index_name = "Date";
  for (const auto& [t, v] : entries) {
    s.index.push_back(t);
    s.values.push_back(v);
  }
  return s;
}

TEST_F(Holdings, DividendPairsAndSummary) {
  quote({{"dividendYield", 0.55}, {"exDividendDate", 1707436800}});
  fake->research.dividends = [](const std::string&) {
    return dividend_series({{ny(2023, 11, 10, 20), 0.23},  // 20:00 New York is the next day in UTC
                            {ny(2024, 1, 5), 0.0},
                            {ny(2024, 2, 9), kNaN},
                            {ny(2024, 3, 1), -0.1},
                            {ny(2024, 3, 8), 0.24}});
  };
  // The event list leaves out the zero and the NaN but keeps the negative amount. Dates are those
  // of New York: the first entry stays on November 10.
  EXPECT_EQ(get_dividend_events("aapl").dump(),
            R"([["2023-11-10",0.23],["2024-03-01",-0.1],["2024-03-08",0.24]])");
  // The limit of 3 shortens history to its last three entries but leaves all_dividends whole.
  // Unlike the event list, history keeps the NaN entry, as null, and writes the full time with its
  // offset.
  Json d = get_dividends("AAPL", 3);
  EXPECT_EQ(d["all_dividends"], get_dividend_events("AAPL"));
  EXPECT_EQ(d["ex_dividend_date"], 1707436800);
  EXPECT_EQ(d["history"].dump(),
            R"([{"date":"2024-02-09T00:00:00-05:00","dividends":null},{"date":"2024-03-01T00:00:00-05:00","dividends":-0.1},{"date":"2024-03-08T00:00:00-05:00","dividends":0.24}])");
  EXPECT_EQ(get_dividends("AAPL", 0)["history"], Json::array());
  EXPECT_EQ(get_dividends("AAPL", -4)["history"].size(), 1u);  // all but the first four
  EXPECT_EQ(get_dividends("AAPL", 30)["history"].size(), 5u);

  fake->set_quote("NOPE", Json::object());
  EXPECT_TRUE(get_dividends("NOPE").is_null());
}

TEST_F(Holdings, DividendsTellAnOutageFromNoDividends) {
  quote();
  // Not found is taken to mean that the symbol pays no dividends, so both functions answer with
  // empty lists. An outage must not look like that, which is why the errors below are thrown.
  fake->research.dividends = [](const std::string&) -> yahoo::Series { testing::not_found(); };
  EXPECT_EQ(get_dividend_events("AAPL"), Json::array());
  EXPECT_EQ(get_dividends("AAPL")["all_dividends"], Json::array());

  cache::clear();
  fake->research.dividends = [](const std::string&) -> yahoo::Series { testing::rate_limited(); };
  EXPECT_THROW(get_dividend_events("AAPL"), yahoo::RateLimitedError);
  EXPECT_THROW(get_dividends("AAPL"), yahoo::RateLimitedError);
  // No cache clear is needed before this handler or the last one, because the calls before them
  // threw and left nothing to be reused.
  fake->research.dividends = [](const std::string&) -> yahoo::Series { throw http::TimeoutError("시간 초과"); };
  EXPECT_THROW(get_dividend_events("AAPL"), http::TimeoutError);
  // errors are not kept: the source is asked again once it answers
  fake->research.dividends = [](const std::string&) { return dividend_series({{ny(2024, 3, 8), 0.24}}); };
  EXPECT_EQ(get_dividend_events("AAPL").size(), 1u);
}

TEST_F(Holdings, InsiderReport) {
  quote({}, "BRK-B");
  fake->research.holders = [](const std::string& sym, yahoo::HolderTable kind) -> yahoo::Table {
    EXPECT_EQ(sym, "BRK-B");
    if (kind == yahoo::HolderTable::InsiderTransactions) {
      std::vector<Json> rows;
      // Shares are 100 + i, so a row can be recognised after the cut: the twentieth, index 19,
      // must show 119. The total reports all 35 rows although 20 are returned.
      for (int i = 0; i < 35; ++i) rows.push_back(Json{{"Start Date", i}, {"Shares", 100 + i}});
      return table(rows);
    }
    // The first column holds the label, which becomes the key in purchases_last_6m. "Purchases"
    // occurs twice, first with NaN and then with 7, to show which row wins.
    return table({Json{{"Insider Purchases Last 6m", "Purchases"}, {"Shares", kNaN}},
                  Json{{"Insider Purchases Last 6m", "Sales"}, {"Shares", 5}},
                  Json{{"Insider Purchases Last 6m", "Purchases"}, {"Shares", 7}}});
  };
  Json r = get_insider("brk.b");
  EXPECT_EQ(r["ticker"], "BRK-B");
  EXPECT_EQ(r["transactions_total"], 35);
  ASSERT_EQ(r["recent_transactions"].size(), 20u);
  EXPECT_EQ(r["recent_transactions"][19].dump(), R"({"index":19,"start_date":19,"shares":119})");
  // a repeated label keeps its first place with the later values; no Trans column gives null
  EXPECT_EQ(r["purchases_last_6m"].dump(),
            R"({"Purchases":{"shares":7,"trans":null},"Sales":{"shares":5,"trans":null}})");
}

TEST_F(Holdings, HoldersAndBreakdown) {
  quote({{"heldPercentInstitutions", 0.6}});
  fake->research.holders = [](const std::string&, yahoo::HolderTable kind) -> yahoo::Table {
    switch (kind) {
      // This call throws, so control does not run on into the next case. The failure empties the
      // institutional list and leaves the mutual fund list intact.
      case yahoo::HolderTable::Institutional: testing::bad_shape();
      case yahoo::HolderTable::MutualFund: {
        // 25 rows against the 10 that get_holders returns per table.
        std::vector<Json> rows(25, Json{{"Date Reported", "2024-01-01"}, {"pctHeld", 0.01}});
        return table(rows);
      }
      case yahoo::HolderTable::Major:
        // The index entries, not a column, name the figures here, and they become the keys of
        // summary with their spelling unchanged.
        return table({Json{{"Value", 0.07}}, Json{{"Value", 0.6}}},
                     {yahoo::Cell{"insidersPercentHeld"}, yahoo::Cell{"institutionsPercentHeld"}}, "Breakdown");
      default: return yahoo::Table{};
    }
  };
  Json h = get_holders("AAPL");
  EXPECT_EQ(h["held_pct_institutions"], 0.6);
  EXPECT_EQ(h["institutional_holders"], Json::array());
  ASSERT_EQ(h["mutualfund_holders"].size(), 10u);
  // Keys are put in lower case and spaces become underscores, but no underscore is added between
  // joined words, so pctHeld turns into pctheld.
  EXPECT_EQ(h["mutualfund_holders"][0].dump(), R"({"index":0,"date_reported":"2024-01-01","pctheld":0.01})");
  EXPECT_EQ(get_major_holders("AAPL")["summary"].dump(), R"({"insidersPercentHeld":0.07,"institutionsPercentHeld":0.6})");

  // Without this the answers from the working handler could be returned again. Now every table is
  // malformed, and both functions still return their usual shape with empty contents.
  cache::clear();
  fake->research.holders = [](const std::string&, yahoo::HolderTable) -> yahoo::Table { testing::bad_shape(); };
  EXPECT_EQ(get_major_holders("AAPL")["summary"], Json::object());
  EXPECT_EQ(get_holders("AAPL")["mutualfund_holders"], Json::array());
}

TEST_F(Holdings, InsiderRoster) {
  fake->research.holders = [](const std::string&, yahoo::HolderTable kind) {
    EXPECT_EQ(kind, yahoo::HolderTable::InsiderRoster);
    // 40 identical rows, all of which must come back: the roster is not cut, unlike the
    // transactions and holder lists.
    std::vector<Json> rows(40, Json{{"Name", "X"}, {"Shares Owned Directly", 5}});
    return table(rows);
  };
  Json r = get_insider_roster("AAPL");
  ASSERT_EQ(r.size(), 40u);
  EXPECT_EQ(r[0].dump(), R"({"index":0,"name":"X","shares_owned_directly":5})");
  EXPECT_EQ(fake->quote_calls(), 0u);  // no symbol check

  cache::clear();
  fake->research.holders = [](const std::string&, yahoo::HolderTable) -> yahoo::Table { testing::bad_shape(); };
  EXPECT_EQ(get_insider_roster("AAPL"), Json::array());
  cache::clear();
  fake->research.holders = [](const std::string&, yahoo::HolderTable) -> yahoo::Table { testing::rate_limited(); };
  EXPECT_THROW(get_insider_roster("AAPL"), yahoo::RateLimitedError);
}

TEST_F(Holdings, SecFilings) {
  quote();
  fake->research.sec_filings = [](const std::string&) {
    Json list = Json::array();
    // The remainder keeps the day between 1 and 9, so the fixed "0" in front gives a two-digit day
    // for all 40 records.
    for (int i = 0; i < 40; ++i) list.push_back(Json{{"date", "2024-01-0" + std::to_string(i % 9 + 1)}, {"type", "8-K"}});
    // Null and missing exhibits are told apart: the null stays null in the output, while record 0,
    // without the key, gets an empty object.
    list[1]["exhibits"] = nullptr;
    list[2]["exhibits"] = Json{{"EX-99", "https://x"}};
    return list;
  };
  Json r = get_sec_filings("AAPL");
  ASSERT_EQ(r["filings"].size(), 15u);
  EXPECT_EQ(r["filings"][0].dump(),
            R"({"date":"2024-01-01","type":"8-K","title":null,"edgar_url":null,"exhibits":{}})");
  EXPECT_TRUE(r["filings"][1]["exhibits"].is_null());
  EXPECT_EQ(r["filings"][2]["exhibits"]["EX-99"], "https://x");
  EXPECT_EQ(get_sec_filings("AAPL", 0)["filings"], Json::array());
  // A negative limit drops filings from the end, so 40 records less 38 leave 2; the default seen
  // above is 15.
  EXPECT_EQ(get_sec_filings("AAPL", -38)["filings"].size(), 2u);

  cache::clear();
  // Reading stops at the number 5, which is not a record, so the empty object after it is lost too
  // and one filing remains.
  fake->research.sec_filings = [](const std::string&) { return Json::array({Json{{"type", "10-K"}}, 5, Json::object()}); };
  EXPECT_EQ(get_sec_filings("AAPL")["filings"].size(), 1u);  // the records before the bad entry stay
}

TEST_F(Holdings, SearchCutsBeforeTheTypeFilter) {
  std::vector<int> asked;
  // Notes how many hits the client is asked for. The list checked at the end shows a floor of 5:
  // limits 3, 0 and -3 ask for 5, while 20 is passed on.
  fake->research.search = [&](const std::string& q, int n) {
    EXPECT_EQ(q, " apple ");  // as the caller gave it
    asked.push_back(n);
    return Json{{"quotes", Json::array({Json{{"symbol", "AAPL"}, {"quoteType", "EQUITY"}, {"longname", ""},
                                             {"shortname", "Apple"}, {"exchDisp", "NASDAQ"}, {"typeDisp", "Equity"}},
                                        Json{{"symbol", "APLE"}, {"quoteType", "equity"}},
                                        Json{{"symbol", "AAPL250117C"}, {"quoteType", "OPTION"}},
                                        Json{{"symbol", "AAPX"}, {"quoteType", "ETF"}, {"exchange", "PCX"}}})}};
  };
  // The first three hits are taken, then filtered by type. APLE goes because "equity" is not in
  // capitals, and the option goes too, so one hit is left although AAPX further down would have
  // passed.
  Json hits = search(" apple ", 3);
  EXPECT_EQ(hits.dump(),
            R"([{"symbol":"AAPL","name":"Apple","exchange":"NASDAQ","type":"Equity","sector":null,"industry":null}])");
  // With room for all four hits the filter leaves AAPL and AAPX. A limit of -3 cuts four to the
  // first one, AAPL, before filtering.
  EXPECT_EQ(search(" apple ", 20).size(), 2u);
  EXPECT_EQ(search(" apple ", 0), Json::array());
  EXPECT_EQ(search(" apple ", -3).size(), 1u);
  EXPECT_EQ(asked, (std::vector<int>{5, 20, 5, 5}));

  cache::clear();
  fake->research.search = [](const std::string&, int) -> Json { testing::bad_shape(); };
  EXPECT_EQ(search(" apple "), Json::array());
  cache::clear();
  fake->research.search = [](const std::string&, int) -> Json { testing::rate_limited(); };
  EXPECT_THROW(search(" apple "), yahoo::RateLimitedError);
  // Quotes arriving as an object instead of an array raises an error of its own kind and is not
  // turned into an empty list. The rate-limited call before it left nothing in the cache, so this
  // handler is reached without clearing.
  fake->research.search = [](const std::string&, int) { return Json{{"quotes", Json{{"a", 1}}}}; };
  EXPECT_THROW(search(" apple "), InvalidValueError);
}

}  // namespace
}  // namespace priceloom::us
