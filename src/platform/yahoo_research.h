#pragma once
// The research roles of the Yahoo client: what a symbol's statements, estimates, analysts,
// options, dividends, holders, filings, fund data and news look like once read, and the
// market-wide reads (search, market summary, screens, sectors). yahoo.h declares them on the
// Client interface; this header holds their types and the fake's answers.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json.h"
#include "platform/yahoo_table.h"

namespace priceloom::yahoo {

enum class Statement { Income, Balance, CashFlow };
enum class Estimate { Earnings, Revenue, EpsRevisions, EpsTrend, Growth };
enum class HolderTable { InsiderTransactions, InsiderPurchases, Institutional, MutualFund, Major, InsiderRoster };

// A dated series (the dividends): values in index order, oldest first.
struct Series {
  std::optional<std::string> name;        // "Dividends"
  std::optional<std::string> index_name;  // "Date"
  std::vector<Timestamp> index;
  std::vector<double> values;
  bool empty() const { return index.empty(); }
  bool operator==(const Series&) const = default;
};

struct OptionChain {
  Table calls;
  Table puts;
};

// A fund's data. Each section is read on its own and may fail on its own.
struct FundData {
  std::function<Json()> description;        // text or null
  std::function<Json()> overview;           // {categoryName, family, legalType, ...}
  std::function<Json()> asset_classes;      // {cashPosition: 0.01, ...}
  std::function<Json()> sector_weightings;  // {technology: 0.3, ...}
  std::function<Table()> top_holdings;      // index Symbol; Name, Holding Percent
  std::function<Table()> fund_operations;   // index Attributes; <SYMBOL>, Category Average
};

// A sector: its overview under snake_case keys and its top companies (index symbol).
struct SectorData {
  Json overview = Json::object();
  std::optional<Table> top_companies;
};

// One screener page request. `query` is a node {"operator": ..., "operands": [...]} in the
// screen's own words; the client writes it the way the screener reads it.
struct ScreenRequest {
  Json query;
  std::string quote_type;  // "EQUITY", "ETF", "MUTUALFUND"
  std::int64_t offset = 0;
  int size = 250;
  std::string sort_field;
  bool ascending = false;
  bool operator==(const ScreenRequest&) const = default;
};

// The fake client's research answers: each role a handler (unset: an empty answer). A handler
// may throw to stand for a failing read.
struct FakeResearch {
  std::function<Table(const std::string&)> earnings_dates;
  std::function<Table(const std::string&, Statement, bool quarterly)> statement;
  std::function<Table(const std::string&, Estimate)> estimate;
  std::function<Json(const std::string&)> price_targets;
  std::function<Table(const std::string&)> recommendations;
  std::function<Table(const std::string&)> upgrades_downgrades;
  std::function<std::vector<std::string>(const std::string&)> option_expirations;
  std::function<OptionChain(const std::string&, const std::string&)> option_chain;
  std::function<Series(const std::string&)> dividends;
  std::function<Table(const std::string&, HolderTable)> holders;
  std::function<Json(const std::string&)> sec_filings;
  std::function<FundData(const std::string&)> fund_data;
  std::function<Json(const std::string&, int)> news;
  std::function<Json(const std::string&, int)> search;
  std::function<Json(const std::string&)> market_summary;
  std::function<Json(const std::string&, int)> predefined_screen;
  std::function<Json(const ScreenRequest&)> screen;
  std::function<SectorData(const std::string&)> sector;
};

// ---- answers to tables (pure; the HTTP client's readers) ------------------------------------

// The earnings calendar page: index "Earnings Date" (New York time where the page says EDT/EST),
// columns "EPS Estimate", "Reported EPS", "Surprise(%)" (numbers; "-" is null), other columns
// of the page kept as text. No table on the page: an empty table.
Table earnings_page_to_table(std::string_view html);
// A fundamentals time series answer as a statement: one row per line item that has values
// (labels as given in `items`, with their keys), one column per period end, newest first.
Table timeseries_to_statement(const Json& answer, std::string_view prefix,
                              const std::vector<std::pair<std::string, std::string>>& items);
// The dividends of a chart answer, oldest first, each at midnight of its exchange-local day.
Series chart_to_dividends(const Json& answer);
// The line items (label, key) a statement request asks for.
const std::vector<std::pair<std::string, std::string>>& statement_items(Statement kind);

}  // namespace priceloom::yahoo
