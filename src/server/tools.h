#pragma once
// Registration of every tool of the server, one function per area.
#include "mcp/server.h"

namespace priceloom::server {

// Registers every shipped tool on `server`, in listing order, each behind the failure guard
// (guard_tool_failures).
void register_all_tools(mcp::Server& server);

}  // namespace priceloom::server
