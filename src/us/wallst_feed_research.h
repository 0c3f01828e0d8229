#pragma once
// US company research over the Yahoo data client: fundamentals, earnings, analysts, options,
// dividends, holders, filings, search, market summary, screens, sectors, statements, ETF data
// and news. Results are JSON-ready values; null means Yahoo does not know the symbol.
//
// Guarded sections of a record end quietly on a data-shape failure. Where a whole answer would
// otherwise read as "no data" (dividends, search, insider roster, market summary, statements),
// a failure of the source itself (rate limit, HTTP error, transport, unreadable body) reaches
// the caller instead.
#include <array>
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"
#include "platform/json.h"
#include "yahoo/table.h"

namespace priceloom::us {

inline constexpr int UPDOWN_FETCH_LIMIT = 40;
inline constexpr std::array<std::string_view, 10> PREDEFINED_SCREENERS{
    "day_gainers",           "day_losers",         "most_actives",
    "most_shorted_stocks",   "aggressive_small_caps", "growth_technology_stocks",
    "undervalued_growth_stocks", "undervalued_large_caps", "small_cap_gainers",
    "conservative_foreign_funds"};
inline constexpr std::array<std::string_view, 5> DIVIDEND_SCREEN_EXCHANGES{"NYQ", "NMS", "NGM", "NCM", "ASE"};
inline constexpr int SCREEN_PAGE = 250;
// the most rows the two screens give (a larger max_rows is cut to these)
inline constexpr std::int64_t DIVIDEND_SCREEN_MAX_ROWS = 1000;
inline constexpr std::int64_t ETF_SCREEN_MAX_ROWS = 500;
extern const std::vector<std::string> INCOME_ROWS;
extern const std::vector<std::string> BALANCE_ROWS;
extern const std::vector<std::string> CASHFLOW_ROWS;
// The label of the client path of the news (its `source` and its `errors` entries).
inline constexpr std::string_view NEWS_CLIENT_SOURCE = "yahoo";

// ---- fundamentals and short interest ---------------------------------------------------------

// "YYYY-MM-DD" (UTC) of epoch seconds; null for non-numbers, <= 0, non-finite and out of range.
Json epoch_day(const Json& value);
Json get_financial_info(const std::string& ticker);
Json get_short_interest(const std::string& ticker);

// ---- earnings --------------------------------------------------------------------------------

Json get_earnings_events(const std::string& ticker);
Json get_earnings(const std::string& ticker);

// ---- analysts --------------------------------------------------------------------------------

Json get_analyst_ratings(const std::string& ticker);
Json get_analyst_estimates(const std::string& ticker);

// ---- options ---------------------------------------------------------------------------------

Json get_options(const std::string& ticker, const std::optional<std::string>& expiration = std::nullopt,
                 std::int64_t strikes_around_spot = 10);

// ---- dividends -------------------------------------------------------------------------------

// [[ex-date "YYYY-MM-DD", amount], ...] oldest first; zero and non-finite amounts left out.
Json get_dividend_events(const std::string& ticker);
Json get_dividends(const std::string& ticker, std::int64_t limit = 20);

// ---- insiders and holders --------------------------------------------------------------------

Json get_insider(const std::string& ticker);
Json get_holders(const std::string& ticker);
Json get_major_holders(const std::string& ticker);
Json get_insider_roster(const std::string& ticker);  // a list, never null

// ---- filings and search ----------------------------------------------------------------------

Json get_sec_filings(const std::string& ticker, std::int64_t limit = 15);
Json search(const std::string& query, std::int64_t limit = 8);  // a list, never null

// ---- market summary and screens --------------------------------------------------------------

Json get_market_summary();
Json screen(const std::string& preset, std::int64_t count = 20);

// ---- sectors ---------------------------------------------------------------------------------

Json get_sector(const std::optional<std::string>& sector_key, std::int64_t top_n = 20);

// ---- dividend and large-ETF screens ----------------------------------------------------------

// The paged screen and whether a failure cut its paging short (the record itself does not say).
struct PagedScreen {
  Json result;
  bool cut_short = false;
};
PagedScreen screen_dividend_paged(double min_yield, std::optional<double> min_market_cap = std::nullopt,
                                  std::int64_t max_rows = 1000);
PagedScreen screen_large_etfs_paged(std::int64_t max_rows = 500);
Json screen_dividend(double min_yield, std::optional<double> min_market_cap = std::nullopt,
                     std::int64_t max_rows = 1000);
Json screen_large_etfs(std::int64_t max_rows = 500);
Json screen_quote(const Json& q);
// The dividend screen's query tree.
Json dividend_query(double min_yield, std::optional<double> min_market_cap);

// ---- statements ------------------------------------------------------------------------------

Json get_financial_statement(const std::string& ticker, const std::string& statement_type = "income",
                             const std::string& period = "annual");
Json extract_statement_rows(const yahoo::Table* df, const std::vector<std::string>& whitelist);

// ---- ETF data --------------------------------------------------------------------------------

Json get_etf_info(const std::string& ticker);

// ---- news ------------------------------------------------------------------------------------

// A feed that cannot be read (not well-formed, or declaring entities).
PRICELOOM_ERROR_CLASS(FeedParseError, Error, "ParseError");

Json get_news(const std::string& ticker, std::int64_t limit = 10);
// The headline feed's address (the feeds host is a setting).
std::string yahoo_rss_url();
Json fetch_yahoo_rss(const std::string& norm, std::int64_t limit);
// Items of an RSS text, at any depth, in document order; stops once `limit` items are held
// (after adding, so at least one). DTDs are neither loaded nor expanded; a feed declaring
// entities is refused with FeedParseError.
Json parse_yahoo_rss(std::string_view xml_text, std::int64_t limit);
// surface::failure_reason of the failure, cut to 160 characters.
std::string short_error(const std::exception& e);

}  // namespace priceloom::us
