#pragma once
// Tools over the Korean portal's research side: consensus with the statement basis, analyst
// reports, disclosure lists, stock news and news search with article times, the IPO schedule,
// investor deposits and research by kind.
#include "mcp/server.h"

namespace priceloom::server {

void register_hanweb_research_tools(mcp::Server& server);

}  // namespace priceloom::server
