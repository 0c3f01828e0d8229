#pragma once
// The chart condition screen: a market's stocks (or a list of codes) tested against moving-
// average, volatility, cross, volume, MACD and RSI conditions on their daily bars.
#include "mcp/server.h"

namespace priceloom::server {

void register_screen_tools(mcp::Server& server);

}  // namespace priceloom::server
