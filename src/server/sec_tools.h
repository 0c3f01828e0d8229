#pragma once
// The SEC filing tools (sec_*): issuer look-up, filing lists, XBRL concept values, press-release
// exhibits and reading one document as counted keyword snippets plus categorised evidence.
#include "mcp/server.h"

namespace priceloom::server {

void register_sec_tools(mcp::Server& server);

}  // namespace priceloom::server
