#pragma once
// The shipped MCP server: its name, version, instructions, every tool and the settings of the
// server object (tools that write, per-tool argument aliases, hint sentences for refusals).
#include <iosfwd>
#include <memory>

#include "mcp/server.h"
#include "surface/input_shapes.h"

namespace priceloom::server {

// The settings of the server object. A tool that creates files or changes the user's state goes
// into write_tools; an alias valid for one tool only into tool_aliases; a sentence that helps the
// assistant after a refused argument into arg_hints (per tool, or "*" for every tool). Add a
// tool's entries together with its registration: start-up checks them against the tools.
surface::LoomSettings tool_settings();

// The server with every tool registered; throws RuntimeError (the offending names sorted) when
// a setting names a tool or an argument that is not registered.
std::unique_ptr<surface::LoomFastMCP> make_tool_server(surface::LoomSettings settings = tool_settings());

// Builds the server and serves on the streams until EOF; returns the exit status. With the
// program's own settings the tools are registered once `initialize` is answered; given settings
// are checked first, and a bad one is written to `err` and gives 1 before anything is read. The process's end: the background
// work is stopped on the way out (see background::finish), and a process whose calls or
// background work do not end within their bounds leaves from here without destructors.
int run_server(std::istream& in, std::ostream& out, std::ostream& err);
int run_server(std::istream& in, std::ostream& out, std::ostream& err, surface::LoomSettings settings);

}  // namespace priceloom::server
