#pragma once
// Stock search: KRX stocks by name or code (the portal's autocomplete), US tickers by a
// Korean company name (same autocomplete), and the current stock of a former company name
// (the portal's web search price box, confirmed through the autocomplete).
#include <exception>
#include <string>

#include "platform/json.h"
#include "platform/regex.h"

namespace priceloom::hanweb {

// KRX hits {code, name, market}, at most 5, in the portal's order. Cached (600 s / 86400 s).
// An unsuccessful or empty answer is an empty list; a body that is not JSON (an outage page)
// is HanwebParseError, so it is never cached as "no such stock".
Json search_stock(const std::string& query);

// US ticker hits {symbol, name, exchange}, at most 5. Not cached. Every failure gives an
// empty list; use us_tickers_lookup() to tell "none" from "could not ask".
Json us_tickers_by_name(const std::string& query);

struct UsTickerLookup {
  Json hits = Json::array();
  bool failed = false;         // the request or its reading failed; `hits` is then empty
  std::exception_ptr error;    // that failure
};
UsTickerLookup us_tickers_lookup(const std::string& query);

// The stock that now carries a former company name: at most one KRX hit. Cached (86400 s).
Json search_stock_by_former_name(const std::string& query);

// _SPOT_TITLE_RE / _SPOT_CODE_RE (the latter built from the stock site's host)
const Regex& spot_title_re();
Regex spot_code_re();
// The code of the first domestic stock link within 3000 characters of the price-box title.
std::optional<std::string> spot_code(std::string_view page);

// The KRX code test: exactly six ASCII letters or digits.
bool is_krx_code(std::string_view code);

}  // namespace priceloom::hanweb
