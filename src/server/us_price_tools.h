#pragma once
// The US price tools: us_get_price, us_get_history, us_get_multi_prices, us_get_info.
#include "mcp/server.h"

namespace priceloom::server {

void register_us_price_tools(mcp::Server& server);

}  // namespace priceloom::server
