#pragma once
// The main financial figures of one KRX stock from the portal's mobile stock API: the annual
// and the quarterly table joined into one list per statement item, the period labels of the
// two halves under "_periods", the current dividend and the market capitalisation.
//
// HanwebFinancials (keys in this order):
//   code, name?, _periods {annual: [...], quarterly: [...]},
//   one key per statement item -> A annual entries then Q quarterly entries ("-" when none),
//   _q4_from_annual?, _dividend_now?, 시가총액?, _parse_miss?
// Item lists carry no period of their own: read `_periods` to tell annual from quarterly.
// When neither table yields a period label the result is short: code, name?, _parse_miss?
#include <string>
#include <string_view>
#include <vector>

#include "platform/json.h"

namespace priceloom::hanweb {

inline constexpr std::string_view ESTIMATE_SUFFIX = "(E)";
inline constexpr std::string_view Q4_FIX_KEY = "_q4_from_annual";
inline constexpr std::string_view CURRENT_DIVIDEND_KEY = "_dividend_now";
inline constexpr std::string_view MARKET_CAP_KEY = "시가총액";

// Names listed under PARSE_MISS_KEY: the statement table was unreadable for a stock the portal
// names; the quarterly table or the stock summary could not be read (request failed or the
// answer had another shape), so the result holds annual figures only / lacks name, dividend
// and market capitalisation.
inline constexpr std::string_view MISS_FINANCIAL_TABLE = "financial_table";
inline constexpr std::string_view MISS_QUARTERLY_TABLE = "quarterly_table";
inline constexpr std::string_view MISS_SUMMARY = "stock_summary";

// The result key of a portal item name ("EPS" -> "EPS(원)", ...); other names are their own key.
std::string fin_row_key(std::string_view name);

struct FinColumns {
  std::vector<std::string> labels;  // "2026.12" or "2026.12(E)"
  std::vector<std::string> keys;    // the portal's column keys, same length
};
// _fin_period_labels of a trTitleList.
FinColumns fin_period_labels(const Json& title_list);

struct FinTable {
  FinColumns columns;
  Json rows = Json::object();  // item name -> {column key -> value}; first place, last figures
};
// _fin_rows of one statement answer. An answer of another shape (a financeInfo, list or
// columns of the wrong kind) raises HanwebParseError labelled `what`.
FinTable fin_rows(const Json& payload, std::string_view what);

// The statements of `code`. Cached (3600 s open / 86400 s closed); a result that lost its
// quarterly table or summary is returned but not stored. Raises whatever the annual request
// raised.
Json get_financials(const std::string& code);

}  // namespace priceloom::hanweb
