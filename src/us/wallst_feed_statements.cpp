// Income, balance-sheet and cash-flow statements, annual or quarterly, kept to their line items.
#include "platform/cache.h"
#include "platform/pytext.h"
#include "us/wallst_feed.h"
#include "us/wallst_feed_research.h"
#include "us/wallst_feed_research_internal.h"

namespace priceloom::us {

// These lists do two jobs: they pick the line items and set the order of the output rows. Labels
// are compared exactly, so case and spacing must match the table's.
const std::vector<std::string> INCOME_ROWS{"Total Revenue",      "Cost Of Revenue",   "Gross Profit",
                                           "Operating Income",   "Operating Expense", "Research And Development",
                                           "EBITDA",             "EBIT",              "Net Income",
                                           "Diluted EPS",        "Basic EPS",         "Interest Expense",
                                           "Tax Provision"};
const std::vector<std::string> BALANCE_ROWS{"Total Assets",
                                            "Total Liabilities Net Minority Interest",
                                            "Stockholders Equity",
                                            "Total Debt",
                                            "Net Debt",
                                            "Cash And Cash Equivalents",
                                            "Working Capital",
                                            "Ordinary Shares Number",
                                            "Total Capitalization",
                                            "Retained Earnings"};
const std::vector<std::string> CASHFLOW_ROWS{"Operating Cash Flow", "Investing Cash Flow",        "Financing Cash Flow",
                                             "Free Cash Flow",      "Capital Expenditure",        "Repurchase Of Capital Stock",
                                             "Cash Dividends Paid", "Changes In Cash",            "End Cash Position"};

// Walks the whitelist and not the table, so the rows come out in the whitelist's order and an item
// the table lacks is left out. A null or empty table gives an empty list.
Json extract_statement_rows(const yahoo::Table* df, const std::vector<std::string>& whitelist) {
  Json rows = Json::array();
  if (!df || df->empty()) return rows;
  Json periods = Json::array();
  // Ten characters keep the date of a label: "2024-09-30 00:00:00" becomes "2024-09-30".
  for (const auto& c : df->columns) periods.push_back(pytext::slice(c, 0, 10));
  for (const auto& name : whitelist) {
    std::optional<std::size_t> row;
    for (std::size_t r = 0; r < df->rows(); ++r) {
      // Labels that are not strings never match, and the first matching row wins over a later
      // duplicate.
      const auto* label = std::get_if<std::string>(&df->index[r]);
      if (label && *label == name) {
        row = r;
        break;
      }
    }
    if (!row) continue;
    Json values = Json::array();
    // One value for each column in column order, so values[i] belongs to periods[i].
    for (std::size_t c = 0; c < df->columns.size(); ++c) values.push_back(clean_cell(df->at(*row, c)));
    rows.push_back(Json{{"item", name}, {"periods", periods}, {"values", std::move(values)}});
  }
  return rows;
}

Json get_financial_statement(const std::string& ticker, const std::string& statement_type, const std::string& period) {
  Json key{{"ticker", ticker}, {"statement_type", statement_type}, {"period", period}};
  return cache::cached_us<Json>("get_financial_statement", key, {3600, 86400}, [&]() -> Json {
    std::string norm = normalize_ticker(ticker);
    auto client = yahoo::client();
    Json info = research::quote_of(norm);
    // The symbol is judged before the arguments: an unknown ticker gives null even when
    // statement_type is wrong as well.
    if (!research::known(info)) return nullptr;

    // kind and whitelist are set together in each branch, so once the check below has passed both
    // may be dereferenced.
    std::optional<yahoo::Statement> kind;
    const std::vector<std::string>* whitelist = nullptr;
    if (statement_type == "income") {
      kind = yahoo::Statement::Income;
      whitelist = &INCOME_ROWS;
    } else if (statement_type == "balance") {
      kind = yahoo::Statement::Balance;
      whitelist = &BALANCE_ROWS;
    } else if (statement_type == "cash_flow") {
      kind = yahoo::Statement::CashFlow;
      whitelist = &CASHFLOW_ROWS;
    }
    if (!kind || (period != "annual" && period != "quarterly")) {
      // Wrong arguments are answered with a record and not thrown, before any statement is
      // requested.
      return Json{{"error",
                   "Invalid statement_type/period. statement_type ∈ {income,balance,cash_flow}, period ∈ "
                   "{annual,quarterly}."}};
    }
    // Stays empty when guarded ends the read quietly; extract_statement_rows then gets a null
    // table and the answer has no rows. A source failure passes through and fails the call.
    std::optional<yahoo::Table> table;
    // a statement the symbol lacks gives no rows; a refused or failed read is no "empty statement"
    research::guarded([&] { table = client->statement(norm, *kind, period == "quarterly"); }, true);

    Json out = Json::object();
    out["ticker"] = research::field(info, "symbol");
    out["statement_type"] = statement_type;
    out["period"] = period;
    // A company may report in another currency than its shares trade in, so the reporting currency
    // comes first and the trading one is only the fallback.
    out["currency"] = research::either(info, "financialCurrency", "currency");
    out["rows"] = extract_statement_rows(table ? &*table : nullptr, *whitelist);
    return out;
  });
}

}  // namespace priceloom::us
