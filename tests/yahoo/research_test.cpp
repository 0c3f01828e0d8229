// The Yahoo client's research roles: answers read into tables, and the requests they send.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "platform/pyjson.h"
#include "yahoo/client.h"

namespace priceloom::yahoo {
namespace {

constexpr const char* kHost = "https://y.test";

// A client over a fake transport. A test sets an answer for a path, calls the client, then looks
// at the table it got or at the request the transport recorded.
struct Rig {
  std::shared_ptr<http::FakeTransport> transport = std::make_shared<http::FakeTransport>();
  std::shared_ptr<Session> session;
  std::unique_ptr<HttpClient> client;
  Rig() {
    Settings s;
    // All hosts are the same one, so routes are told apart by path alone and a test need not know
    // which host a call goes to.
    s.query1 = s.query2 = s.web = s.cookie = s.consent = s.feeds = kHost;
    s.user_agent = "test";
    transport->route("GET", "/", http::make_response(404, "", "text/html"));
    transport->route("GET", "/v1/test/getcrumb", http::make_response(200, "cr/umb", "text/plain"));
    session = std::make_shared<Session>(s, transport);
    client = std::make_unique<HttpClient>(session);
  }
  // The method is a wildcard, so one call serves GET and POST reads. Setting a path again replaces
  // its earlier answer, which the search test relies on for its second half.
  void answer(const std::string& path, const std::string& body, int status = 200) {
    transport->route("*", path, http::make_response(status, body));
  }
  // Compares paths without the query and keeps overwriting found, so the latest request wins. If
  // none matched, the caller gets a default-constructed Request, not an error.
  http::Request last(const std::string& path) const {
    http::Request found;
    for (const auto& r : transport->requests()) {
      if (http::url_path(r.url) == path) found = r;
    }
    return found;
  }
};

TEST(YahooResearch, EarningsCalendarPage) {
  // Three rows for three kinds of date: abbreviated month with a comma before the time, full month
  // with "at" and minutes, and text that is no date.
  const char* page = R"(<html><body><div><table>
    <thead><tr><th>Symbol</th><th>Company</th><th>Earnings Date</th><th>EPS Estimate</th><th>Reported EPS</th>
      <th>Surprise (%)</th></tr></thead>
    <tbody>
      <tr><td>AAPL</td><td>Apple Inc.</td><td>Oct 30, 2025, 4 PM EDT</td><td>1.77</td><td>-</td><td>-</td></tr>
      <tr><td>AAPL</td><td>Apple Inc.</td><td>January 30, 2025 at 4:30 PM EST</td><td>2.35</td><td>2.40</td><td>+2.13</td></tr>
      <tr><td>AAPL</td><td>Apple Inc.</td><td>soon</td><td>-</td><td>-</td><td>-1,234.5</td></tr>
    </tbody></table></div></body></html>)";
  Table t = earnings_page_to_table(page);
  ASSERT_EQ(t.rows(), 3u);
  // The date column becomes the index; Symbol and Company are dropped, and the header Surprise (%)
  // loses its blank.
  EXPECT_EQ(t.index_name, "Earnings Date");
  EXPECT_EQ(t.columns, (std::vector<std::string>{"EPS Estimate", "Reported EPS", "Surprise(%)"}));
  EXPECT_EQ(std::get<Timestamp>(t.index[0]).iso(), "2025-10-30T16:00:00-04:00");
  EXPECT_EQ(std::get<Timestamp>(t.index[1]).iso(), "2025-01-30T16:30:00-05:00");
  // A date that can't be read stays in the index as its text, so the row is kept. Code that walks
  // this index has to expect strings among the timestamps.
  EXPECT_EQ(std::get<std::string>(t.index[2]), "soon");
  EXPECT_EQ(cell_to_json(t.at(0, 0)), 1.77);
  // A lone dash means no figure and gives null. Numbers may carry a plus sign or thousands commas:
  // +2.13 reads as 2.13 and -1,234.5 as -1234.5.
  EXPECT_TRUE(is_null(t.at(0, 1)));
  EXPECT_EQ(cell_to_json(t.at(1, 2)), 2.13);
  EXPECT_EQ(cell_to_json(t.at(2, 2)), -1234.5);
  EXPECT_TRUE(earnings_page_to_table("<html><body>No earnings</body></html>").empty());
}

TEST(YahooResearch, StatementFromTimeSeries) {
  // Each series is named by period and item, quarterly + TotalRevenue, and its values sit under
  // that same name. The null among the revenue values and the EBIT series with no values at all
  // must both be passed over.
  Json answer = pyjson::loads(R"({"timeseries":{"result":[
    {"meta":{"type":["quarterlyTotalRevenue"]},"timestamp":[1],"quarterlyTotalRevenue":[
      {"asOfDate":"2023-12-31","reportedValue":{"raw":119.5,"fmt":"119.5B"}},null,
      {"asOfDate":"2024-03-31","reportedValue":{"raw":90.7}}]},
    {"meta":{"type":["quarterlyDilutedEPS"]},"quarterlyDilutedEPS":[{"asOfDate":"2024-03-31","reportedValue":{"raw":1.53}}]},
    {"meta":{"type":["quarterlyEBIT"]}}]}})");
  Table t = timeseries_to_statement(answer, "quarterly", statement_items(Statement::Income));
  // Columns are the dates found in the series, newest first, although the answer lists the older
  // one first.
  EXPECT_EQ(t.columns, (std::vector<std::string>{"2024-03-31 00:00:00", "2023-12-31 00:00:00"}));
  // EBIT has no value, so it gets no row. EPS has none for 2023-12-31, so that cell is null while
  // the row stays.
  ASSERT_EQ(t.rows(), 2u);
  EXPECT_EQ(std::get<std::string>(t.index[0]), "Total Revenue");
  EXPECT_EQ(std::get<std::string>(t.index[1]), "Diluted EPS");
  EXPECT_EQ(cell_to_json(t.at(1, 0)), 1.53);
  EXPECT_TRUE(is_null(t.at(1, 1)));
}

TEST(YahooResearch, DividendsAtTheirExchangeDay) {
  // Both times are 14:30 UTC, which is 09:30 in New York in winter. The reader cuts them to
  // midnight of the exchange's day, giving 2024-02-09T00:00:00-05:00 for 1707489000, and puts the
  // oldest first although the answer starts with the newer one.
  Json answer = pyjson::loads(R"({"chart":{"result":[{"meta":{"exchangeTimezoneName":"America/New_York"},
    "events":{"dividends":{"1707489000":{"amount":0.24,"date":1707489000},
                           "1699626600":{"amount":0.24,"date":1699626600}}}}]}})");
  Series s = chart_to_dividends(answer);
  ASSERT_EQ(s.index.size(), 2u);
  EXPECT_EQ(s.index[0].iso(), "2023-11-10T00:00:00-05:00");
  EXPECT_EQ(s.index[1].iso(), "2024-02-09T00:00:00-05:00");
  EXPECT_EQ(s.name, "Dividends");
  EXPECT_TRUE(chart_to_dividends(pyjson::loads(R"({"chart":{"result":[{"meta":{}}]}})")).empty());
}

TEST(YahooResearch, ScreenerRequestBody) {
  Rig rig;
  rig.answer("/v1/finance/screener", R"({"finance":{"result":[{"total":3,"quotes":[{"symbol":"KO","dividendYield":{"raw":3.1,"fmt":"3.1%"}}]}]}})");
  ScreenRequest req;
  // The caller's form: lower-case operators, and is-in with a field followed by its values. The
  // request must carry another form, checked at the end of the test.
  req.query = pyjson::loads(
      R"({"operator":"and","operands":[{"operator":"eq","operands":["region","us"]},{"operator":"is-in","operands":["exchange","NYQ","NMS"]},{"operator":"gte","operands":["forward_dividend_yield",4.0]}]})");
  req.quote_type = "EQUITY";
  req.offset = 250;
  req.sort_field = "forward_dividend_yield";
  Json page = rig.client->screen(req);
  EXPECT_EQ(page["total"], 3);
  EXPECT_EQ(page["quotes"][0]["dividendYield"], 3.1);
  http::Request sent = rig.last("/v1/finance/screener");
  EXPECT_EQ(sent.method, "POST");
  EXPECT_NE(sent.url.find("crumb=cr%2Fumb"), std::string::npos);
  Json body = pyjson::loads(*sent.body);
  EXPECT_EQ(body["offset"], 250);
  // size and sortType were not set on the request above, so these are defaults.
  EXPECT_EQ(body["size"], 250);
  EXPECT_EQ(body["sortType"], "DESC");
  EXPECT_EQ(body["quoteType"], "EQUITY");
  // Operators go out in upper case, and is-in becomes an OR of one EQ per value: NYQ and NMS give
  // two. The text is compared whole, so the order of members and the .0 of 4.0 count as well.
  EXPECT_EQ(pyjson::dumps(body["query"]),
            R"({"operator": "AND", "operands": [{"operator": "EQ", "operands": ["region", "us"]}, {"operator": "OR", "operands": [{"operator": "EQ", "operands": ["exchange", "NYQ"]}, {"operator": "EQ", "operands": ["exchange", "NMS"]}]}, {"operator": "GTE", "operands": ["forward_dividend_yield", 4.0]}]})");
}

TEST(YahooResearch, SectorKeyIsOneEncodedPathSegment) {
  Rig rig;
  rig.answer("/v1/finance/sectors/technology", R"({"data":{"overview":{"companiesCount":815,"marketCap":{"raw":2.1e13,"fmt":"21T"},
      "description":"Tech","marketWeight":{"raw":0.3},"employeeCount":{"raw":5000000}},
      "topCompanies":[{"symbol":"AAPL","name":"Apple","rating":"Buy","marketWeight":{"raw":0.2}}]}})");
  SectorData d = rig.client->sector("technology");
  // Comparing the text fixes the names and order of the members too. The industries count is not
  // in the answer and still appears, as null, so the key can be read without a check.
  EXPECT_EQ(d.overview.dump(),
            R"({"description":"Tech","companies_count":815,"market_cap":21000000000000.0,"market_weight":0.3,"industries_count":null,"employee_count":5000000})");
  ASSERT_TRUE(d.top_companies);
  EXPECT_EQ(d.top_companies->columns, (std::vector<std::string>{"name", "rating", "market weight"}));
  EXPECT_EQ(std::get<std::string>(d.top_companies->index[0]), "AAPL");

  // The slashes, question mark and equals sign have to be escaped, or the key would reach another
  // path and add a query. No route is set for it, and the result is an empty overview without top
  // companies, not an exception.
  SectorData none = rig.client->sector("../v7/x?y=1");  // unknown: Yahoo's 404
  EXPECT_EQ(none.overview, Json::object());
  EXPECT_FALSE(none.top_companies);
  bool seen = false;
  for (const auto& r : rig.transport->requests()) {
    // rfind from position 0 is a starts-with test. The closing ? in the prefix shows that the key
    // ended there and the request's own query follows.
    seen = seen || r.url.rfind(std::string(kHost) + "/v1/finance/sectors/..%2Fv7%2Fx%3Fy%3D1?", 0) == 0;
  }
  EXPECT_TRUE(seen);
}

TEST(YahooResearch, NewsDropsAdvertisements) {
  Rig rig;
  // Entry b has a non-empty ad list and is left out, so c moves up to position 1.
  rig.answer("/xhr/ncp", R"({"data":{"tickerStream":{"stream":[{"id":"a","content":{"title":"T"}},
      {"id":"b","ad":["x"]},{"id":"c","content":{"title":"U"}}]}}})");
  Json list = rig.client->news("AAPL", 10);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[1]["id"], "c");
  http::Request sent = rig.last("/xhr/ncp");
  EXPECT_EQ(pyjson::loads(*sent.body).dump(), R"({"serviceConfig":{"snippetCount":10,"s":["AAPL"]}})");
}

TEST(YahooResearch, HoldersAndFundData) {
  Rig rig;
  // One answer feeds both reads. Figures come as raw objects and as bare numbers side by side, for
  // example buyInfoShares and buyInfoCount, and both forms must be read.
  rig.answer("/v10/finance/quoteSummary/SPY", R"({"quoteSummary":{"result":[{"quoteType":{"symbol":"SPY"},
      "netSharePurchaseActivity":{"period":"6m","buyInfoShares":{"raw":100},"buyInfoCount":3,"sellInfoShares":50},
      "fundProfile":{"categoryName":"Large Blend","family":"SPDR","feesExpensesInvestment":{"annualReportExpenseRatio":{"raw":0.0945}}},
      "topHoldings":{"stockPosition":{"raw":0.99},"holdings":[{"symbol":"AAPL","holdingName":"Apple","holdingPercent":{"raw":0.07}}],
                     "sectorWeightings":[{"technology":{"raw":0.3}},{"energy":0.04}]},
      "summaryProfile":{"longBusinessSummary":"Index fund"}}]}})");
  Table p = rig.client->holders("SPY", HolderTable::InsiderPurchases);
  EXPECT_EQ(p.columns, (std::vector<std::string>{"Insider Purchases Last 6m", "Shares", "Trans"}));
  EXPECT_EQ(cell_to_json(p.at(0, 1)), 100);
  EXPECT_EQ(cell_to_json(p.at(0, 2)), 3);
  FundData f = rig.client->fund_data("SPY");
  EXPECT_EQ(f.description(), "Index fund");
  // Members the profile lacks are left out, and the fees are not shown here; they come back
  // through fund_operations.
  EXPECT_EQ(f.overview().dump(), R"({"categoryName":"Large Blend","family":"SPDR"})");
  EXPECT_EQ(f.asset_classes().dump(), R"({"stockPosition":0.99})");
  // The answer holds a list with one object per sector, which is merged into a single object.
  EXPECT_EQ(f.sector_weightings().dump(), R"({"technology":0.3,"energy":0.04})");
  Table h = f.top_holdings();
  EXPECT_EQ(h.index_name, "Symbol");
  EXPECT_EQ(cell_to_json(h.at(0, 1)), 0.07);
  Table ops = f.fund_operations();
  // The fund's column is headed by its symbol. The category column is there even though this
  // answer has no category figures.
  EXPECT_EQ(ops.columns, (std::vector<std::string>{"SPY", "Category Average"}));
  EXPECT_EQ(cell_to_json(ops.at(0, 0)), 0.0945);
}

// ---- the readers against answers of Yahoo's shapes ------------------------------------------

TEST(YahooReaders, OptionExpirationsAndTheDateOfAChain) {
  Rig rig;
  rig.answer("/v7/finance/options/AAPL", R"({"optionChain":{"result":[{"underlyingSymbol":"AAPL",
    "expirationDates":[1710460800,1711065600,"x"],"strikes":[170,175],
    "options":[{"expirationDate":1710460800,
      "calls":[{"contractSymbol":"AAPL240315C00170000","strike":170.0,"lastPrice":3.5,"bid":3.4,"ask":3.6,
                "lastTradeDate":1710446400,"impliedVolatility":0.25,"inTheMoney":true,"volume":10,"openInterest":100}],
      "puts":[]}]}],"error":null}})");
  // Unix seconds become UTC days: 1710460800 is 2024-03-15 and 1711065600 is seven days later. The
  // entry "x" is no number and is skipped.
  EXPECT_EQ(rig.client->option_expirations("AAPL"), (std::vector<std::string>{"2024-03-15", "2024-03-22"}));
  // The route ignores the query, so the same body comes back for whatever date is asked; what
  // counts is the request, where the day must turn back into 1711065600.
  OptionChain chain = rig.client->option_chain("AAPL", "2024-03-22");
  EXPECT_EQ(http::url_path(rig.last("/v7/finance/options/AAPL").url), "/v7/finance/options/AAPL");
  EXPECT_NE(rig.last("/v7/finance/options/AAPL").url.find("date=1711065600"), std::string::npos);
  ASSERT_EQ(chain.calls.rows(), 1u);
  EXPECT_EQ(std::get<double>((*chain.calls.column("strike"))[0]), 170.0);
  EXPECT_EQ(std::get<Timestamp>((*chain.calls.column("lastTradeDate"))[0]).iso(), "2024-03-14T20:00:00+00:00");
  EXPECT_TRUE(chain.puts.empty());
}

TEST(YahooReaders, EstimatesTakeRawAndBareNumbers) {
  Rig rig;
  rig.answer("/v10/finance/quoteSummary/AAPL", R"({"quoteSummary":{"result":[{"quoteType":{"symbol":"AAPL"},"earningsTrend":{"trend":[
    {"period":"0q","endDate":"2024-03-31","growth":{"raw":0.05,"fmt":"5%"},
     "earningsEstimate":{"avg":{"raw":1.5,"fmt":"1.50"},"low":1.4,"numberOfAnalysts":{"raw":20,"fmt":"20"},"maxAge":1},
     "revenueEstimate":{"avg":{"raw":9.0e10,"fmt":"90B","longFmt":"90,000,000,000"},"growth":{}}},
    {"period":"+1q","earningsEstimate":{"avg":1.6}}]},
    "industryTrend":{"estimates":[{"period":"0q","growth":0.02}]}}],"error":null}})");
  // One row per trend entry, with the period as index. The raw object of 0q and the bare 1.6 of
  // +1q end up as the same type in the avg column.
  Table e = rig.client->estimate("AAPL", Estimate::Earnings);
  ASSERT_EQ(e.rows(), 2u);
  EXPECT_EQ(std::get<std::string>(e.index[1]), "+1q");
  EXPECT_EQ(std::get<double>((*e.column("avg"))[0]), 1.5);
  EXPECT_EQ(std::get<double>((*e.column("avg"))[1]), 1.6);
  // std::get throws on another alternative, so this also fixes the type: whole numbers stay int64
  // rather than becoming double.
  EXPECT_EQ(std::get<std::int64_t>((*e.column("numberOfAnalysts"))[0]), 20);
  EXPECT_EQ(e.column("maxAge"), nullptr);
  Table r = rig.client->estimate("AAPL", Estimate::Revenue);
  EXPECT_EQ(std::get<double>((*r.column("avg"))[0]), 9.0e10);
  EXPECT_TRUE(is_null((*r.column("growth"))[0]));  // {} is no value
  // This table joins two modules by period: stockTrend is the growth in earningsTrend,
  // industryTrend the one in the industry's estimates. The industry list has 0q only, so its cell
  // for +1q is null and the row stays.
  Table g = rig.client->estimate("AAPL", Estimate::Growth);
  EXPECT_EQ(std::get<double>((*g.column("stockTrend"))[0]), 0.05);
  EXPECT_EQ(std::get<double>((*g.column("industryTrend"))[0]), 0.02);
  EXPECT_TRUE(is_null((*g.column("industryTrend"))[1]));
}

TEST(YahooReaders, TargetsRecommendationsAndRatingChanges) {
  Rig rig;
  // The three reads share one path and differ in the modules parameter, so the handler picks the
  // body by it. A request for any other module falls through to the rating history.
  rig.transport->route("GET", "/v10/finance/quoteSummary/AAPL", [](const http::Request& r) {
    if (r.url.find("modules=financialData") != std::string::npos) {
      return http::make_response(200, R"({"quoteSummary":{"result":[{"quoteType":{"symbol":"AAPL"},"financialData":{"currentPrice":{"raw":172.5,"fmt":"172.50"},
        "targetHighPrice":250,"targetLowPrice":{"raw":150.0},"targetMeanPrice":200.1,"targetMedianPrice":{}}}]}})");
    }
    if (r.url.find("modules=recommendationTrend") != std::string::npos) {
      return http::make_response(200, R"({"quoteSummary":{"result":[{"quoteType":{"symbol":"AAPL"},"recommendationTrend":{"trend":[
        {"period":"0m","strongBuy":10,"buy":20,"hold":5,"sell":1,"strongSell":0},{"period":"-1m","buy":18}]}}]}})");
    }
    return http::make_response(200, R"({"quoteSummary":{"result":[{"quoteType":{"symbol":"AAPL"},"upgradeDowngradeHistory":{"history":[
      {"epochGradeDate":1710460800,"firm":"Big Bank","toGrade":"Buy","fromGrade":"Hold","action":"up","priceTargetAction":"Raises"}]}}]}})");
  });
  // The empty object for the median becomes null and the key stays, so callers find all five keys
  // here.
  EXPECT_EQ(rig.client->price_targets("AAPL"),
            (Json{{"current", 172.5}, {"high", 250}, {"low", 150.0}, {"mean", 200.1}, {"median", nullptr}}));
  Table rec = rig.client->recommendations("AAPL");
  ASSERT_EQ(rec.rows(), 2u);
  EXPECT_EQ(std::get<std::string>((*rec.column("period"))[1]), "-1m");
  EXPECT_TRUE(is_null((*rec.column("hold"))[1]));
  Table ud = rig.client->upgrades_downgrades("AAPL");
  ASSERT_EQ(ud.rows(), 1u);
  EXPECT_EQ(ud.index_name, "GradeDate");
  EXPECT_EQ(std::get<Timestamp>(ud.index[0]).str(), "2024-03-15 00:00:00");
  EXPECT_EQ(ud.columns, (std::vector<std::string>{"Firm", "ToGrade", "FromGrade", "Action", "priceTargetAction"}));
}

TEST(YahooReaders, HolderTablesAndFilingExhibits) {
  Rig rig;
  rig.transport->route("GET", "/v10/finance/quoteSummary/AAPL", [](const http::Request& r) {
    if (r.url.find("modules=institutionOwnership") != std::string::npos) {
      return http::make_response(200, R"({"quoteSummary":{"result":[{"quoteType":{"symbol":"AAPL"},"institutionOwnership":{"ownershipList":[
        {"reportDate":{"raw":1703980800,"fmt":"2023-12-31"},"organization":"Vanguard","pctHeld":{"raw":0.0834},
         "position":{"raw":1300000000,"longFmt":"1,300,000,000"},"value":2.5e11,"pctChange":0.01}]}}]}})");
    }
    if (r.url.find("modules=netSharePurchaseActivity") != std::string::npos) {
      return http::make_response(200, R"({"quoteSummary":{"result":[{"quoteType":{"symbol":"AAPL"},"netSharePurchaseActivity":{"period":"6m",
        "buyInfoShares":{"raw":1000},"buyInfoCount":3,"sellInfoShares":500,"sellInfoCount":2,"netInfoShares":500,
        "netInfoCount":5,"totalInsiderShares":{"raw":90000},"netPercentInsiderShares":0.005}}]}})");
    }
    return http::make_response(200, R"({"quoteSummary":{"result":[{"quoteType":{"symbol":"AAPL"},"secFilings":{"filings":[
      {"date":"2024-02-02","epochDate":1706832000,"type":"10-Q","title":"Quarterly report","edgarUrl":"https://sec.test/q",
       "exhibits":[{"type":"EX-31.1","url":"https://sec.test/ex31"},{"type":"10-Q","url":"https://sec.test/main"}]},
      {"date":"2024-01-05","type":"8-K","title":"Event"}]}}]}})");
  });
  Table inst = rig.client->holders("AAPL", HolderTable::Institutional);
  ASSERT_EQ(inst.rows(), 1u);
  // Organization, position and value are renamed, while the percentages keep their names. Cells
  // take the raw number, not fmt or longFmt, so Shares is 1300000000, and the date 1703980800
  // becomes 2023-12-31.
  EXPECT_EQ(inst.columns, (std::vector<std::string>{"Date Reported", "Holder", "pctHeld", "Shares", "Value", "pctChange"}));
  EXPECT_EQ(std::get<Timestamp>((*inst.column("Date Reported"))[0]).str(), "2023-12-31 00:00:00");
  EXPECT_EQ(std::get<std::int64_t>((*inst.column("Shares"))[0]), 1300000000);
  Table buys = rig.client->holders("AAPL", HolderTable::InsiderPurchases);
  ASSERT_EQ(buys.rows(), 7u);
  EXPECT_EQ(buys.columns.front(), "Insider Purchases Last 6m");
  EXPECT_EQ(std::get<std::int64_t>((*buys.column("Shares"))[0]), 1000);
  EXPECT_EQ(std::get<std::int64_t>((*buys.column("Trans"))[0]), 3);
  // Row 3 comes after the buys, sells and net, the three for which the answer gives a count, so
  // its Trans is null.
  EXPECT_TRUE(is_null((*buys.column("Trans"))[3]));
  Json filings = rig.client->sec_filings("AAPL");
  ASSERT_EQ(filings.size(), 2u);
  // The list of exhibits becomes an object from type to url. A filing without any gets no exhibits
  // member, so look for the key before reading it.
  EXPECT_EQ(filings[0]["exhibits"], (Json{{"EX-31.1", "https://sec.test/ex31"}, {"10-Q", "https://sec.test/main"}}));
  EXPECT_EQ(filings[0]["edgarUrl"], "https://sec.test/q");
  EXPECT_FALSE(filings[1].contains("exhibits"));
}

TEST(YahooReaders, SearchMarketSummaryAndPredefinedScreens) {
  Rig rig;
  rig.answer("/v1/finance/search", R"({"explains":[],"count":3,"quotes":[
    {"name":"Apple Inc, private news","permalink":"apple","isYahooFinance":false},
    {"exchange":"NMS","shortname":"Apple Inc.","quoteType":"EQUITY","symbol":"AAPL","isYahooFinance":true},
    {"exchange":"PCX","shortname":"Apple ETF","quoteType":"ETF","symbol":"APPL","isYahooFinance":true}],"news":[]})");
  Json found = rig.client->search("apple", 5);
  // the list as Yahoo gives it: the caller's limit counts every entry
  ASSERT_EQ(found["quotes"].size(), 3u);
  EXPECT_EQ(found["quotes"][1]["symbol"], "AAPL");
  // Search is sent without a crumb, unlike the screener.
  EXPECT_EQ(rig.last("/v1/finance/search").url.find("crumb="), std::string::npos);

  rig.answer("/v6/finance/quote/marketSummary", R"({"marketSummaryResponse":{"result":[
    {"exchange":"SNP","symbol":"^GSPC","shortName":"S&P 500","regularMarketPrice":{"raw":5117.09,"fmt":"5,117.09"}},
    {"exchange":"DJI","symbol":"^DJI","regularMarketPrice":38714.77},{"symbol":"NOEXCHANGE"}],"error":null}})");
  // The list becomes an object keyed by exchange. The third entry has none and is left out, so two
  // remain.
  Json summary = rig.client->market_summary("US");
  ASSERT_EQ(summary.size(), 2u);
  // Json keeps insertion order: the market given first stays first, where sorted keys would put
  // DJI ahead of SNP.
  EXPECT_EQ(summary.begin().key(), "SNP");
  EXPECT_EQ(summary["SNP"]["regularMarketPrice"], 5117.09);

  rig.answer("/v1/finance/screener/predefined/saved", R"({"finance":{"result":[{"id":"day_gainers","title":"Day Gainers",
    "description":"Up most","start":0,"count":1,"total":120,"quotes":[{"symbol":"X","regularMarketPrice":{"raw":5.5,"fmt":"5.50"}}]}],"error":null}})");
  Json screen = rig.client->predefined_screen("day_gainers", 25);
  EXPECT_EQ(screen["title"], "Day Gainers");
  EXPECT_EQ(screen["total"], 120);
  EXPECT_EQ(screen["quotes"][0]["regularMarketPrice"], 5.5);
  EXPECT_NE(rig.last("/v1/finance/screener/predefined/saved").url.find("scrIds=day_gainers"), std::string::npos);

  // answers without their lists are failed reads, not empty results
  rig.answer("/v1/finance/search", "{}");
  rig.answer("/v6/finance/quote/marketSummary", "{}");
  rig.answer("/v1/finance/screener/predefined/saved", R"({"finance":{}})");
  // The calls are repeated with the same arguments as above, so the throw also shows that the
  // earlier results are not served again.
  EXPECT_THROW(rig.client->search("apple", 5), BadResponseError);
  EXPECT_THROW(rig.client->market_summary("US"), BadResponseError);
  EXPECT_THROW(rig.client->predefined_screen("day_gainers", 25), BadResponseError);
}

// An entry's members in the reverse order, at every depth.
Json reordered(const Json& j) {
  // Arrays keep their order, since that is part of the data; only their elements are rewritten.
  if (j.is_array()) {
    Json out = Json::array();
    for (const Json& v : j) out.push_back(reordered(v));
    return out;
  }
  if (!j.is_object()) return j;
  std::vector<std::pair<std::string, Json>> members;
  for (auto it = j.begin(); it != j.end(); ++it) members.emplace_back(it.key(), reordered(*it));
  Json out = Json::object();
  // Relies on Json keeping insertion order: members a, b come out as b, a, with the same values
  // under another text.
  for (auto it = members.rbegin(); it != members.rend(); ++it) out[it->first] = std::move(it->second);
  return out;
}

// `shape` with $W the symbol as the entry writes it and $F the figure.
Json filled(std::string shape, const std::string& written, double figure) {
  // dump adds the quotes, so shapes write $W bare. The search restarts at the front after each
  // replacement, so a symbol that itself contained $W would loop for ever.
  for (auto at = shape.find("$W"); at != std::string::npos; at = shape.find("$W"))
    shape.replace(at, 2, Json(written).dump());
  // A shape may hold the figure several times, as the history bar does for open, high, low, close
  // and the market price; every copy gets the same number.
  for (auto at = shape.find("$F"); at != std::string::npos; at = shape.find("$F"))
    shape.replace(at, 2, Json(figure).dump());
  return pyjson::loads(shape);
}

// Every path reading an answer asked for one symbol judges its entries alike: the symbol standing
// twice with different figures is a failed read, in the words the quote uses; twice alike (the
// symbol written with other case or blanks, members in another order) is read once; one entry of
// any symbol shape Yahoo knows is read.
TEST(YahooReaders, TheSymbolTwiceUnlikeIsAFailedReadOnEveryPath) {
  // Has an exact binary form, so reading it back compares equal without a tolerance; 102.25, the
  // differing figure, has one too.
  constexpr double kFigure = 101.5;
  // One way of reading an answer for a symbol. The entry is a template for filled, placed in the
  // result list under top; read boils the client's return value down to a Json so that one
  // comparison serves all paths.
  struct Path {
    const char* name;
    std::string route;  // the path asked; after a closing '/' comes the symbol
    const char* top;
    const char* entry;
    std::function<Json(HttpClient&, const std::string&)> read;
    Json expected;              // what `read` gives for one entry of kFigure
    const char* also = nullptr;  // another series of the same answer, after the entries
  };
  // quote takes figures from two answers, so it stands here twice: once with the figure in the
  // list, once in the summary.
  const Path paths[] = {
      {"quote list", "/v7/finance/quote", "quoteResponse", R"({"symbol":$W,"longName":"Test","regularMarketPrice":$F})",
       [](HttpClient& c, const std::string& s) { return c.quote(s)["regularMarketPrice"]; }, kFigure},
      {"quote summary", "/v10/finance/quoteSummary/", "quoteSummary",
       R"({"quoteType":{"symbol":$W,"longName":"Test"},"financialData":{"currentPrice":$F}})",
       [](HttpClient& c, const std::string& s) { return c.quote(s)["currentPrice"]; }, kFigure},
      {"history", "/v8/finance/chart/", "chart",
       R"({"meta":{"symbol":$W,"exchangeTimezoneName":"America/New_York","regularMarketPrice":$F},
           "timestamp":[1710163800],"indicators":{"quote":[{"open":[$F],"high":[$F],"low":[$F],"close":[$F],"volume":[100]}]}})",
       [](HttpClient& c, const std::string& s) {
         History h = c.history(s, {});
         return cell_to_json((*h.table.column("Close")).at(0));
       },
       kFigure},
      {"dividends", "/v8/finance/chart/", "chart",
       R"({"meta":{"symbol":$W,"exchangeTimezoneName":"America/New_York"},
           "events":{"dividends":{"1710423000":{"amount":$F,"date":1710423000}}}})",
       [](HttpClient& c, const std::string& s) { return Json(c.dividends(s).values.at(0)); }, kFigure},
      // the figure stands where this read does not look: any difference is a difference
      {"option expirations", "/v7/finance/options/", "optionChain",
       R"({"underlyingSymbol":$W,"expirationDates":[1710460800],"strikes":[$F]})",
       [](HttpClient& c, const std::string& s) { return Json(c.option_expirations(s)); }, Json::array({"2024-03-15"})},
      {"option chain", "/v7/finance/options/", "optionChain",
       R"({"underlyingSymbol":$W,"expirationDates":[1710460800],"options":[{"expirationDate":1710460800,
           "calls":[{"contractSymbol":"C1","strike":$F,"lastTradeDate":1710446400}],"puts":[]}]})",
       [](HttpClient& c, const std::string& s) {
         return cell_to_json((*c.option_chain(s, "2024-03-15").calls.column("strike")).at(0));
       },
       kFigure},
      {"summary modules", "/v10/finance/quoteSummary/", "quoteSummary",
       R"({"quoteType":{"symbol":$W},"financialData":{"targetMeanPrice":$F}})",
       [](HttpClient& c, const std::string& s) { return c.price_targets(s)["mean"]; }, kFigure},
      {"statement", "/ws/fundamentals-timeseries/v1/finance/timeseries/", "timeseries",
       R"({"meta":{"symbol":[$W],"type":["annualTotalRevenue"]},"timestamp":[1727654400],
           "annualTotalRevenue":[{"asOfDate":"2024-09-30","periodType":"12M","reportedValue":{"raw":$F}}]})",
       [](HttpClient& c, const std::string& s) {
         // false asks for the annual statement, matching the annual prefix of the types in the
         // entry.
         Table t = c.statement(s, Statement::Income, false);
         Json rows = Json::array();
         // One value per row, so the result shows both series: 101.5 from the entry and 7.0 from
         // the one in also. A check that took the second series for a repeat would lose it or
         // throw.
         for (std::size_t r = 0; r < t.rows(); ++r) rows.push_back(cell_to_json(t.at(r, 0)));
         return rows;
       },
       Json::array({kFigure, 7.0}),
       // entries of other series are parts of the answer, not repeats
       R"({"meta":{"symbol":[$W],"type":["annualNetIncome"]},"timestamp":[1727654400],
           "annualNetIncome":[{"asOfDate":"2024-09-30","reportedValue":{"raw":7.0}}]})"},
      {"peg ratio", "/ws/fundamentals-timeseries/v1/finance/timeseries/", "timeseries",
       R"({"meta":{"symbol":[$W],"type":["trailingPegRatio"]},"timestamp":[1727654400],
           "trailingPegRatio":[{"asOfDate":"2024-09-30","reportedValue":{"raw":$F}}]})",
       [](HttpClient& c, const std::string& s) { return Json(c.trailing_peg_ratio(s).value()); }, kFigure},
  };
  struct Written {
    std::string symbol;
    double figure = kFigure;
    bool reorder = false;
  };
  // asked goes to the client and entries into the answer; fails says that the read must throw.
  struct Case {
    const char* name;
    std::string asked;
    std::vector<Written> entries;
    bool fails = false;
  };
  // 102.25 against 101.5 is the difference that must be noticed, even if the symbol's case or the
  // order of members differs too. The last case puts it third, so comparing the first two entries
  // alone would not do.
  const Case cases[] = {
      {"share class", "BRK-B", {{"BRK-B"}}},
      {"index", "^GSPC", {{"^GSPC"}}},
      {"currency", "KRW=X", {{"KRW=X"}}},
      {"crypto", "BTC-USD", {{"BTC-USD"}}},
      {"Seoul listing", "005930.KS", {{"005930.KS"}}},
      {"other case", "brk-b", {{"BRK-B"}}},
      {"twice alike", "^GSPC", {{"^GSPC"}, {" ^gspc ", kFigure, true}}},
      {"thrice alike", "BRK-B", {{"BRK-B"}, {"brk-b", kFigure, true}, {"BRK-B"}}},
      {"twice unlike", "KRW=X", {{"KRW=X"}, {"KRW=X", 102.25}}, true},
      {"twice unlike, written otherwise", "005930.KS", {{"005930.KS"}, {"005930.ks", 102.25, true}}, true},
      {"alike, then unlike", "BTC-USD", {{"BTC-USD"}, {"BTC-USD"}, {"BTC-USD", 102.25}}, true},
  };
  for (const auto& p : paths) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(p.name) + ": " + c.name);
      // A fresh rig for each of the 9 * 11 = 99 pairs, so that no route, session or recorded
      // request carries over from the pair before.
      Rig rig;
      const std::string seg = http::path_segment(c.asked);
      Json entries = Json::array();
      for (const auto& w : c.entries) {
        Json e = filled(p.entry, w.symbol, w.figure);
        entries.push_back(w.reorder ? reordered(e) : e);
      }
      // Added once and after the repeats, with the symbol as asked. The shape has no $F, so the 0
      // goes nowhere.
      if (p.also) entries.push_back(filled(p.also, c.asked, 0));
      const std::string path = p.route.back() == '/' ? p.route + seg : p.route;
      rig.answer(path, Json{{p.top, Json{{"result", entries}, {"error", nullptr}}}}.dump());
      // the quote reads two answers: the other one holds this symbol alone, or nothing
      if (path == "/v7/finance/quote")
        rig.answer("/v10/finance/quoteSummary/" + seg,
                   R"({"quoteSummary":{"result":[{"quoteType":{"symbol":)" + Json(c.asked).dump() + "}}]}}");
      // The other way round: an empty quote list, so the figure can come only from the summary.
      if (p.route == "/v10/finance/quoteSummary/") rig.answer("/v7/finance/quote", R"({"quoteResponse":{"result":[]}})");
      try {
        Json read = p.read(*rig.client, c.asked);
        // Reached when nothing was thrown: a case that had to fail is reported here together with
        // what the read returned instead.
        EXPECT_FALSE(c.fails) << read.dump();
        EXPECT_EQ(read, p.expected);
      } catch (const BadResponseError& e) {
        EXPECT_TRUE(c.fails) << e.message();
        // The whole message is compared. It names the symbol as the caller asked for it,
        // 005930.KS, not as an entry spelled it, 005930.ks.
        EXPECT_EQ(e.message(), "Yahoo Finance의 응답을 읽을 수 없어요(요청한 " + c.asked +
                                   "의 시세가 서로 다른 값으로 두 번 들어 있는 응답).");
      }
    }
  }
}

}  // namespace
}  // namespace priceloom::yahoo
