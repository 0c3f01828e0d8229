#pragma once
// Quotes of up to thirty KRX stocks with one request to the portal's realtime polling API.
#include <string>
#include <vector>

#include "platform/json.h"

namespace priceloom::hanweb {

// most codes of one bulk request
inline constexpr std::size_t MULTI_STOCKS_MAX = 30;

// get_multi_stocks: one record {code, name, price, change, change_rate, volume, price_session,
// market_cap} per requested code the portal answered for, in request order (a code asked twice
// comes twice; a code without an answer is left out). Only the first 30 entries are used; each
// is trimmed and blank ones dropped. Not cached. A failed request or an answer without its
// list raises, never reads as "no stocks".
Json get_multi_stocks(const std::vector<std::string>& codes);

}  // namespace priceloom::hanweb
