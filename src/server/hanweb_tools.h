#pragma once
// The Korean portal tools: stock search, daily/weekly/monthly bars, the current quote, investor
// flow, the regular-session close of a day and the two chart pages.
#include "mcp/server.h"

namespace priceloom::server {

void register_hanweb_tools(mcp::Server& server);

}  // namespace priceloom::server
