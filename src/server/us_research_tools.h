#pragma once
// The US company research tools (us_get_financial_info, us_get_earnings, us_get_dividends,
// us_screen, us_get_sector, us_get_news, ...).
#include "mcp/server.h"

namespace priceloom::server {

void register_us_research_tools(mcp::Server& server);

}  // namespace priceloom::server
