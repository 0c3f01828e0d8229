#pragma once
// The shipped MCP server: its name, version, instructions and every tool.
#include <iosfwd>
#include <memory>

#include "mcp/server.h"

namespace priceloom::server {

// The server with every tool registered.
std::unique_ptr<mcp::Server> make_tool_server();

// Builds the server and serves on the streams until EOF; returns the exit status.
int run_server(std::istream& in, std::ostream& out);

}  // namespace priceloom::server
