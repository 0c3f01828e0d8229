#pragma once
// Calling a tool in-process the way the tool tests do: a result that must succeed, or the
// ToolError message of a call that must be refused.
#include <gtest/gtest.h>

#include <string>

#include "mcp/server.h"
#include "platform/json.h"

namespace priceloom::server::testing {

inline Json call_ok(mcp::Server& server, const std::string& name, const Json& args) {
  mcp::ToolResult r = server.call_tool(name, args);
  EXPECT_FALSE(r.is_error) << r.first_text();
  return Json::parse(r.first_text());
}

inline std::string tool_error_of(mcp::Server& server, const std::string& name, const Json& args) {
  try {
    mcp::ToolResult r = server.call_tool(name, args);
    ADD_FAILURE() << "no error: " << r.first_text();
  } catch (const mcp::ToolError& e) {
    return e.message();
  }
  return {};
}

}  // namespace priceloom::server::testing
