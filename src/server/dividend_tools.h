#pragma once
// Dividend tools: the KRX and US dividend-yield screens, an ETF's distribution summary and a
// US stock's dividend-yield band within its own history.
#include "mcp/server.h"

namespace priceloom::server {

// screen_krx_dividends, us_screen_dividend_stocks, get_etf_distribution_summary,
// us_get_dividend_yield_band
void register_dividend_tools(mcp::Server& server);

}  // namespace priceloom::server
