#pragma once
// Tools of the Korean portal's market-wide lists: the market universe, rankings, alert and
// management codes, exchange rates, index quotes, investor trends and ETFs.
#include "mcp/server.h"

namespace priceloom::server {

void register_hanweb_market_tools(mcp::Server& server);

}  // namespace priceloom::server
