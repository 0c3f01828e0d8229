#pragma once
// Tools of the Korean portal's statements, themes, sectors and multi-stock scans.
#include "mcp/server.h"

namespace priceloom::server {

void register_hanweb_group_tools(mcp::Server& server);

}  // namespace priceloom::server
