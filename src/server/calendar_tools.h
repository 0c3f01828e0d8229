#pragma once
// The market clock tool.
#include "mcp/server.h"

namespace priceloom::server {

// get_bourse_hours: KRX and US session state, holidays, next openings and summer-time notices.
void register_calendar_tools(mcp::Server& server);

// The tool's work, for a given argument object ({"now": text or null}).
mcp::ToolResult bourse_hours_tool(const Json& arguments);

}  // namespace priceloom::server
