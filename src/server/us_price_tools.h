#pragma once
// The US price tools: us_get_price, us_get_history, us_get_multi_prices, us_get_info.
#include <cstddef>

#include "mcp/server.h"

namespace priceloom::server {

void register_us_price_tools(mcp::Server& server);

// us_get_multi_prices answers at most this many entries per call (a repeated ticker counts each
// time): each ticker is a Yahoo request of its own, and a longer list belongs in a screen or
// several calls.
inline constexpr std::size_t kMaxMultiPriceTickers = 100;

}  // namespace priceloom::server
