// Market summary, predefined and paged screens, sectors, statements and ETF data over the fake client.
#include <gtest/gtest.h>

#include "us/research_test_util.h"
#include "us/wallst_feed.h"
#include "us/wallst_feed_research.h"

namespace priceloom::us {
namespace {

using testing::kNaN;
using testing::table;

// Runs the research functions for market data against a fake client: a test assigns lambdas to the
// handlers in fake->research, calls the function, and compares the JSON it returns, often as
// dumped text, so key order counts as well. Answers can be kept between calls, so a test that
// changes a handler either clears the cache, asks with other arguments, or relies on the failed
// call having left nothing behind. FakeScreener stands in for the paged screener and records the
// requests it gets, which lets the tests check paging as well as results. Absent and NaN values
// are expected as null in the output.
class Market : public testing::ResearchTest {};

// Seven entries go in and five come out: the text under WCB and the null under CXI are dropped,
// while the empty object under NIM still makes a row. A known key keeps its fixed label, so DJI
// reads "Dow Jones" although its name is longer, and XYZ, which has none, takes its short name
// "Gold".
TEST_F(Market, SummaryRowsAndLabels) {
  fake->research.market_summary = [](const std::string& market) {
    EXPECT_EQ(market, "US");
    return Json{{"SNP", Json{{"symbol", "^GSPC"}, {"shortName", "S&P 500"}, {"regularMarketPrice", 5117.09}}},
                {"DJI", Json{{"shortName", ""}, {"longName", "Dow Jones Industrial Average"}}},
                {"NIM", Json::object()},
                {"WCB", "text"},
                {"CXI", nullptr},
                {"XYZ", Json{{"shortName", "Gold"}, {"regularMarketChange", kNaN}}},
                {"ABC", Json{{"symbol", "ABC"}}}};
  };
  Json r = get_market_summary();
  ASSERT_EQ(r["indices"].size(), 5u);
  EXPECT_EQ(r["indices"][0].dump(),
            R"({"key":"SNP","label":"S&P 500","symbol":"^GSPC","name":"S&P 500","price":5117.09,"change":null,"change_percent":null,"previous_close":null,"market_state":null})");
  EXPECT_EQ(r["indices"][1]["label"], "Dow Jones");
  EXPECT_EQ(r["indices"][1]["name"], "Dow Jones Industrial Average");
  EXPECT_EQ(r["indices"][2]["label"], "NASDAQ");
  EXPECT_EQ(r["indices"][3]["label"], "Gold");
  EXPECT_TRUE(r["indices"][3]["change"].is_null());
  EXPECT_EQ(r["indices"][4]["label"], "ABC");

  // The call takes no arguments that could set it apart from the one above, so the cache must be
  // emptied before a new handler can be seen. A malformed answer becomes an empty object, whereas
  // a rate limit reaches the caller as an exception.
  cache::clear();
  fake->research.market_summary = [](const std::string&) -> Json { testing::bad_shape(); };
  EXPECT_EQ(get_market_summary(), Json::object());
  cache::clear();
  fake->research.market_summary = [](const std::string&) -> Json { testing::rate_limited(); };
  EXPECT_THROW(get_market_summary(), yahoo::RateLimitedError);
}

TEST_F(Market, PredefinedScreens) {
  // Preset names are matched with case: "Day_Gainers" is refused although day_gainers is in the
  // list. The refusal comes before the client is asked, hence the zero calls below.
  Json r = screen("Day_Gainers");
  EXPECT_EQ(r.dump(),
            "{\"error\":\"Unknown preset. Available: ['day_gainers', 'day_losers', 'most_actives', "
            "'most_shorted_stocks', 'aggressive_small_caps', 'growth_technology_stocks', 'undervalued_growth_stocks', "
            "'undervalued_large_caps', 'small_cap_gainers', 'conservative_foreign_funds']\"}");
  EXPECT_EQ(calls_of("predefined_screen"), 0u);

  // The count of 20 is what screen() asks for when the caller gives no number.
  fake->research.predefined_screen = [](const std::string& id, int count) {
    EXPECT_EQ(id, "day_gainers");
    EXPECT_EQ(count, 20);
    // The empty longName gives way to shortName, the NaN trailingPE becomes null, and the one
    // exchange value fills both exchange and exchange_code in the row.
    return Json{{"title", "Day Gainers"},
                {"total", 120},
                {"quotes", Json::array({Json{{"symbol", "X"}, {"longName", ""}, {"shortName", "Ex"}, {"exchange", "NMS"},
                                             {"trailingPE", kNaN}}})}};
  };
  r = screen("day_gainers");
  EXPECT_EQ(r.dump(),
            R"({"preset":"day_gainers","title":"Day Gainers","description":null,"total":120,"quotes":[{"symbol":"X","name":"Ex","price":null,"change":null,"change_percent":null,"volume":null,"market_cap":null,"pe":null,"exchange":"NMS","quote_type":null,"exchange_code":"NMS"}]})");
  // An answer without a quotes key gives an empty array, not null, so callers can loop over it
  // without a check.
  fake->research.predefined_screen = [](const std::string&, int) { return Json{{"title", "Losers"}}; };
  EXPECT_EQ(screen("day_losers")["quotes"], Json::array());
}

TEST_F(Market, FailedRequestsAreReportedNotKept) {
  // Both handlers below add to this one counter: two screen calls bring it to 2, and two sector
  // calls to 4. A kept error would leave it lower.
  int asked = 0;
  // The return type is written out because the body has no return statement to deduce Json from.
  fake->research.predefined_screen = [&](const std::string&, int) -> Json {
    ++asked;
    testing::rate_limited();
  };
  Json r = screen("most_actives");
  EXPECT_EQ(r["error"], yahoo::kRateLimitedMessage);
  screen("most_actives");
  EXPECT_EQ(asked, 2);

  // what the client raises for an error answer: a Korean message; the address stays in the detail
  fake->research.sector = [&](const std::string&) -> yahoo::SectorData {
    ++asked;
    throw yahoo::HttpError("Yahoo Finance가 오류로 응답했어요 (HTTP 503).", "sector answered HTTP 503", 503);
  };
  r = get_sector(std::string("Technology"));
  EXPECT_EQ(r["error"], "섹터 'technology' 조회 실패: Yahoo Finance가 오류로 응답했어요 (HTTP 503).");
  get_sector(std::string("Technology"));
  EXPECT_EQ(asked, 4);
}

TEST_F(Market, SectorKeysAndRecords) {
  // Collects the keys as the client receives them, after get_sector has normalised what the caller
  // typed.
  std::vector<std::string> keys;
  fake->research.sector = [&](const std::string& key) {
    keys.push_back(key);
    yahoo::SectorData d;
    // A default-built SectorData counts as no data, which get_sector turns into the error listing
    // the valid sectors. That list is not checked beforehand: an unknown key still goes to the
    // client.
    if (key == "real-estate") return d;  // Yahoo has nothing
    d.overview = Json{{"description", "Tech"}, {"companies_count", 800}, {"market_weight", kNaN}};
    std::vector<Json> rows;
    std::vector<yahoo::Cell> index;
    // 25 rows are more than the default cut of 20, so the size check below shows that the cut is
    // applied.
    for (int i = 0; i < 25; ++i) {
      rows.push_back(Json{{"name", "N" + std::to_string(i)}, {"Market Weight", 0.01}});
      index.emplace_back("S" + std::to_string(i));
    }
    d.top_companies = table(rows, index, "symbol");
    return d;
  };
  Json r = get_sector(std::string(" Financial Services "));
  EXPECT_EQ(r["sector"], "financial-services");
  EXPECT_EQ(r["description"], "Tech");
  EXPECT_TRUE(r["market_weight"].is_null());
  EXPECT_TRUE(r["employee_count"].is_null());
  ASSERT_EQ(r["top_companies"].size(), 20u);
  EXPECT_EQ(r["top_companies"][0].dump(), R"({"symbol":"S0","name":"N0","market_weight":0.01})");
  EXPECT_EQ(get_sector(std::string("Consumer_Cyclical"), 0)["top_companies"], Json::array());
  // A negative limit drops rows from the end: 25 rows with -22 leave the first 3. A limit of 0
  // gives none.
  EXPECT_EQ(get_sector(std::string("TECHNOLOGY"), -22)["top_companies"].size(), 3u);
  // Spaces and underscores are replaced one for one, so two spaces become two hyphens, and a tab
  // inside the key stays as it is. At the ends white space is trimmed, tabs included, which is why
  // " \t " further down counts as empty.
  get_sector(std::string("a  b\tc"));
  EXPECT_EQ(keys, (std::vector<std::string>{"financial-services", "consumer-cyclical", "technology", "a--b\tc"}));

  EXPECT_EQ(get_sector(std::string("real_estate"))["error"],
            "섹터 'real-estate' 데이터 없음. 유효 섹터: technology, healthcare, financial-services, consumer-cyclical, "
            "consumer-defensive, communication-services, industrials, energy, basic-materials, utilities, real-estate.");
  for (const auto& k : {std::optional<std::string>(), std::optional<std::string>(""), std::optional<std::string>(" \t ")}) {
    EXPECT_EQ(get_sector(k)["error"], "빈 섹터 키. 예: technology, healthcare, financial-services.");
  }
  EXPECT_EQ(keys.size(), 5u);  // no read for an empty key
}

// A screener answering `total` matches, 250 per page; `fail_at` offset raises.
struct FakeScreener {
  int total = 0;
  // Optional because 0 is a real offset to fail at; left unset, no request fails.
  std::optional<std::int64_t> fail_at;
  std::vector<yahoo::ScreenRequest> seen;
  Json operator()(const yahoo::ScreenRequest& r) {
    // Recorded before the failure test, so a refused request shows up in seen too.
    seen.push_back(r);
    if (fail_at && r.offset == *fail_at) testing::rate_limited();
    Json quotes = Json::array();
    // The page ends at the smaller of total and offset + size. With a total of 612, offset 500 and
    // size 250 it holds rows 500 to 611, which is 112; an offset at or past the total gives an
    // empty page that still reports the total.
    for (std::int64_t i = r.offset; i < std::min<std::int64_t>(total, r.offset + r.size); ++i) {
      quotes.push_back(Json{{"symbol", "S" + std::to_string(i)}, {"dividendYield", 4.5}});
    }
    return Json{{"quotes", quotes}, {"total", total}};
  }
};

// Reduces the recorded requests to their offsets, in the order they were made, so a whole paging
// run can be compared as one list.
std::vector<std::int64_t> offsets(const FakeScreener& s) {
  std::vector<std::int64_t> out;
  for (const auto& r : s.seen) out.push_back(r.offset);
  return out;
}

TEST_F(Market, DividendScreenPaging) {
  struct Case {
    int total;
    std::int64_t max_rows;
    std::vector<std::int64_t> offsets;
    std::size_t rows;
  };
  // Paging ends at the row limit or at a page that is not full. 612 matches take pages of 250, 250
  // and 112. With 500 matches two full pages do not end the run, so a third request at 500 comes
  // back empty. A limit of 300 needs two pages and cuts the 500 rows down, and a limit of 0 sends
  // no request.
  const Case cases[] = {
      {1500, 1000, {0, 250, 500, 750}, 1000},
      {612, 1000, {0, 250, 500}, 612},
      {500, 1000, {0, 250, 500}, 500},
      {2000, 300, {0, 250}, 300},
      {2000, 0, {}, 0},
  };
  for (const auto& c : cases) {
    cache::clear();
    // Held by pointer so that the handler and the test share one object. A screener captured by
    // value would fill its own copy of seen and leave this one empty.
    auto screener = std::make_shared<FakeScreener>();
    screener->total = c.total;
    fake->research.screen = [screener](const yahoo::ScreenRequest& r) { return (*screener)(r); };
    Json r = screen_dividend(4, std::nullopt, c.max_rows);
    EXPECT_EQ(offsets(*screener), c.offsets) << c.total << "/" << c.max_rows;
    EXPECT_EQ(r["quotes"].size(), c.rows);
    // Without a request there is no total to report, so it is null rather than 0.
    EXPECT_EQ(r["total"], c.max_rows > 0 ? Json(c.total) : Json(nullptr));
    for (const auto& req : screener->seen) {
      // The page size stays 250 even when fewer rows are wanted, as with the limit of 300; the
      // surplus is cut afterwards.
      EXPECT_EQ(req.size, 250);
      EXPECT_EQ(req.sort_field, "forward_dividend_yield");
      EXPECT_FALSE(req.ascending);
      EXPECT_EQ(req.quote_type, "EQUITY");
    }
  }
  EXPECT_EQ(dividend_query(4, std::nullopt).dump(),
            R"({"operator":"and","operands":[{"operator":"eq","operands":["region","us"]},{"operator":"is-in","operands":["exchange","NYQ","NMS","NGM","NCM","ASE"]},{"operator":"gte","operands":["forward_dividend_yield",4.0]}]})");
  // A minimum market cap of 0.0 adds no condition, just like an absent one, leaving region,
  // exchange and yield. A positive value is appended as the fourth operand.
  EXPECT_EQ(dividend_query(3.5, 0.0)["operands"].size(), 3u);
  EXPECT_EQ(dividend_query(3.5, 1e10)["operands"][3].dump(),
            R"({"operator":"gte","operands":["intradaymarketcap",10000000000.0]})");
}

TEST_F(Market, ScreenFailuresOnTheFirstAndALaterPage) {
  auto screener = std::make_shared<FakeScreener>();
  screener->total = 2000;
  // The second page fails, so the 250 rows of the first are returned with cut_short set and no
  // error key. The total still says 2000, so cut_short is what tells the caller that paging broke
  // off.
  screener->fail_at = 250;
  fake->research.screen = [screener](const yahoo::ScreenRequest& r) { return (*screener)(r); };
  PagedScreen s = screen_dividend_paged(4);
  EXPECT_TRUE(s.cut_short);
  EXPECT_EQ(s.result["quotes"].size(), 250u);
  EXPECT_EQ(s.result["total"], 2000);
  EXPECT_FALSE(s.result.contains("error"));
  screen_dividend_paged(4);
  EXPECT_EQ(offsets(*screener), (std::vector<std::int64_t>{0, 250, 0, 250}));  // a cut-short answer is not kept

  screener->seen.clear();
  // With the first page failing there are no rows to hand back, so the result is an error object
  // instead of a shortened list.
  screener->fail_at = 0;
  EXPECT_EQ(screen_large_etfs().dump(), std::string("{\"error\":\"") + yahoo::kRateLimitedMessage + "\"}");
  // The same call now succeeds, which also shows that the error above was not kept. The 500 rows
  // out of 2000 matches come from the default limit of this screen.
  screener->fail_at.reset();
  Json etfs = screen_large_etfs();
  EXPECT_EQ(etfs["quotes"].size(), 500u);
  EXPECT_EQ(etfs["quotes"][0].dump(),
            R"({"symbol":"S0","name":null,"quote_type":null,"exchange_code":null,"price":null,"market_cap":null,"net_assets":null,"dividend_yield":4.5,"dividend_rate":null,"trailing_dividend_rate":null,"eps_ttm":null,"currency":null,"financial_currency":null})");
  ASSERT_GE(screener->seen.size(), 2u);
  EXPECT_EQ(screener->seen.back().quote_type, "ETF");
  EXPECT_EQ(screener->seen.back().sort_field, "fundnetassets");
  EXPECT_EQ(screener->seen.back().query.dump(), R"({"operator":"eq","operands":["region","us"]})");
}

// Puts the EPS rows ahead of revenue and adds an unknown item, so the test can see rows being
// reordered and dropped. Row i holds the value i, so Total Revenue, at index 2, reads 2.0 for the
// first period.
yahoo::Table statement_table() {
  std::vector<yahoo::Cell> index{yahoo::Cell{"Basic EPS"}, yahoo::Cell{"Diluted EPS"}, yahoo::Cell{"Total Revenue"},
                                 yahoo::Cell{"Something Else"}};
  std::vector<Json> rows(4);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    rows[i] = Json{{"2024-09-30 00:00:00", 1.0 * i}, {"2023-09-30 00:00:00", kNaN}, {"TTM", 2.0}};
  }
  return table(rows, index);
}

TEST_F(Market, FinancialStatements) {
  quote({{"currency", "USD"}});
  fake->research.statement = [](const std::string&, yahoo::Statement kind, bool quarterly) {
    EXPECT_EQ(kind, yahoo::Statement::Income);
    EXPECT_FALSE(quarterly);
    return statement_table();
  };
  // Called without type and period, which the handler sees as income and annual. Period headers
  // lose their time part, while TTM, not being a date, passes through unchanged.
  Json r = get_financial_statement("AAPL");
  EXPECT_EQ(r["currency"], "USD");
  ASSERT_EQ(r["rows"].size(), 3u);
  EXPECT_EQ(r["rows"][0].dump(),
            R"({"item":"Total Revenue","periods":["2024-09-30","2023-09-30","TTM"],"values":[2.0,null,2.0]})");
  EXPECT_EQ(r["rows"][1]["item"], "Diluted EPS");
  EXPECT_EQ(r["rows"][2]["item"], "Basic EPS");

  // Type and period must match exactly: a capital letter, a leading space or the unlisted period
  // "ttm" is refused, not corrected.
  for (auto [type, period] : {std::pair{"Income", "annual"}, std::pair{" income", "annual"}, std::pair{"income", "ttm"}}) {
    EXPECT_EQ(get_financial_statement("AAPL", type, period).dump(),
              "{\"error\":\"Invalid statement_type/period. statement_type ∈ {income,balance,cash_flow}, period ∈ "
              "{annual,quarterly}.\"}");
  }
  // The symbol is checked before the arguments, so an unknown symbol gives null even when type and
  // period are wrong too.
  fake->set_quote("GONE", Json::object());
  EXPECT_TRUE(get_financial_statement("GONE", "bad", "bad").is_null());

  // A not-found answer means the company has no such statement and gives empty rows. A rate limit
  // says nothing about the data, so it is thrown on.
  fake->research.statement = [](const std::string&, yahoo::Statement, bool) -> yahoo::Table { testing::not_found(); };
  EXPECT_EQ(get_financial_statement("AAPL", "balance", "quarterly")["rows"], Json::array());
  fake->research.statement = [](const std::string&, yahoo::Statement, bool) -> yahoo::Table { testing::rate_limited(); };
  EXPECT_THROW(get_financial_statement("AAPL", "cash_flow", "annual"), yahoo::RateLimitedError);
}

TEST_F(Market, EtfInfo) {
  quote({{"quoteType", "EQUITY"}}, "TSLA");
  EXPECT_EQ(get_etf_info("tsla").dump(), R"({"error":"TSLA는 ETF가 아니에요(quoteType=EQUITY)."})");
  // A quote without quoteType is refused as well, and the message then prints None for the type.
  quote({}, "ODD");
  EXPECT_EQ(get_etf_info("ODD")["error"], "ODD는 ETF가 아니에요(quoteType=None).");
  // the text is fixed word for word: "는" whatever sound the symbol ends with
  quote({{"quoteType", "EQUITY"}}, "AAPL");
  EXPECT_EQ(get_etf_info("AAPL")["error"], "AAPL는 ETF가 아니에요(quoteType=EQUITY).");
  quote({}, "QQQM");
  EXPECT_EQ(get_etf_info("QQQM")["error"], "QQQM는 ETF가 아니에요(quoteType=None).");
  // The type is compared with case, so "etf" does not pass as ETF. The count below shows that
  // these refusals happen before fund data is requested.
  quote({{"quoteType", "etf"}}, "LOW");
  EXPECT_TRUE(get_etf_info("LOW").contains("error"));
  EXPECT_EQ(calls_of("fund_data"), 0u);
  EXPECT_TRUE(get_etf_info("GONE").is_null());

  quote({{"quoteType", "ETF"}, {"longName", ""}, {"shortName", "SPDR"}, {"netExpenseRatio", 0.0945}}, "SPY");
  fake->research.fund_data = [](const std::string&) {
    // Each part of FundData is a callable of its own, so one can fail without the rest.
    // top_holdings throws here and comes out as an empty array, while the other parts keep their
    // values.
    yahoo::FundData f;
    f.description = [] { return Json("An index fund"); };
    f.overview = [] { return Json{{"categoryName", "Large Blend"}, {"family", "SPDR"}}; };
    f.asset_classes = [] { return Json{{"stockPosition", 0.99}, {"bondPosition", kNaN}}; };
    f.sector_weightings = [] { return Json{{"technology", 0.3}}; };
    f.top_holdings = []() -> yahoo::Table { testing::bad_shape(); };
    // Column names become keys in lower case with underscores: "Category Average" turns into
    // category_average, the fund's own column SPY into spy, and the index name Attributes into
    // attributes.
    f.fund_operations = [] {
      return table({Json{{"SPY", 0.0945}, {"Category Average", 0.5}}}, {yahoo::Cell{"Annual Report Expense Ratio"}},
                   "Attributes");
    };
    return f;
  };
  Json r = get_etf_info("SPY");
  EXPECT_EQ(r.dump(),
            R"({"ticker":"SPY","name":"SPDR","description":"An index fund","category":"Large Blend","family":"SPDR","legal_type":null,"expense_ratio":0.0945,"total_assets":null,"ytd_return":null,"three_year_avg_return":null,"asset_classes":{"stockPosition":0.99,"bondPosition":null},"sector_weightings":{"technology":0.3},"top_holdings":[],"fund_operations":[{"attributes":"Annual Report Expense Ratio","spy":0.0945,"category_average":0.5}]})");
}

}  // namespace
}  // namespace priceloom::us
