#pragma once
// The research roles of the Yahoo client: what a symbol's statements, estimates, analysts,
// options, dividends, holders, filings, fund data and news look like once read, and the
// market-wide reads (search, market summary, screens, sectors). client.h declares them on the
// Client interface; this header holds their types.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json.h"
#include "yahoo/table.h"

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
