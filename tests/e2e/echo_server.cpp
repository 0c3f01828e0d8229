// Test-only server (not shipped): one echo tool and one failing tool, to drive the MCP loop
// end to end with a real client.
#include <csignal>
#include <iostream>

#include "mcp/server.h"
#include "platform/settings.h"

int main() {
  using namespace priceloom;
  std::signal(SIGPIPE, SIG_IGN);
  std::ios::sync_with_stdio(false);
  mcp::Server server(mcp::ServerOptions{"priceloom", std::string(settings::product_version()),
                                        "Test server with an echo tool.", 16});
  server.add_tool(mcp::Tool{
      "echo", "Repeats the text.",
      mcp::SchemaBuilder("echo").required("text", "string").optional("times", "integer", 1).build(), std::nullopt,
      [](const Json& args) {
        const auto times = args.at("times").get<std::int64_t>();
        if (times < 0 || times > 1000) throw mcp::ToolError("⚠️ `times`는 0에서 1000 사이여야 해요.");
        std::string out;
        for (std::int64_t i = 0; i < times; ++i) out += args.at("text").get<std::string>();
        return mcp::ToolResult::text(out);
      }});
  server.add_tool(mcp::Tool{"fail", "Always fails.", mcp::SchemaBuilder("fail").build(), std::nullopt,
                            [](const Json&) -> mcp::ToolResult { throw mcp::ToolError("⚠️ 실패했어요"); }});
  return server.serve(std::cin, std::cout);
}
