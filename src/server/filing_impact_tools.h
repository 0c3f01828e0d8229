#pragma once
// The disclosure-date reaction tool.
#include "mcp/server.h"

namespace priceloom::server {

void register_filing_impact_tools(mcp::Server& server);

}  // namespace priceloom::server
