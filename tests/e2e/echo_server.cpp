// Test-only server (not shipped): the product's server object with an echo tool, a failing
// tool, a look-up tool with a `code` argument and a writing tool, to drive the MCP loop and the
// tool surface end to end with a real client.
#include <atomic>
#include <csignal>
#include <iostream>

#include "mcp/server.h"
#include "platform/settings.h"
#include "server/reply.h"
#include "surface/input_shapes.h"

int main() {
  using namespace priceloom;
  std::signal(SIGPIPE, SIG_IGN);
  std::ios::sync_with_stdio(false);
  surface::LoomSettings settings;
  settings.write_tools = {"remember"};
  settings.tool_aliases = Json{{"lookup", {{"stock", "code"}}}};
  settings.arg_hints = Json{{"*", {{"market", "시장은 종목 코드로 정해져요."}}}};
  surface::LoomFastMCP server(
      mcp::ServerOptions{"priceloom", std::string(settings::product_version()), "Test server with an echo tool.", 16},
      std::move(settings));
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
  // hands back the arguments it received and how many times it has run
  static std::atomic<int> lookups{0};
  server.add_tool(mcp::Tool{
      "lookup", "Echoes a stock look-up.",
      mcp::SchemaBuilder("lookup").required("code", "string").optional("days", "integer", 20).nullable("date", "string")
          .build(),
      std::nullopt, [](const Json& args) {
        server::ReplyMeta meta;
        meta.data_as_of = args.at("date");
        meta.entity = {.stock_code = args.at("code").get<std::string>()};
        return server::json_reply(Json{{"arguments", args}, {"runs", ++lookups}}, meta);
      }});
  server.add_tool(mcp::Tool{"remember", "Stores a note.", mcp::SchemaBuilder("remember").required("note", "string").build(),
                            std::nullopt, [](const Json& args) {
                              return server::text_reply("메모했어요: " + args.at("note").get<std::string>(), {});
                            }});
  server.check_write_tools();
  return server.serve(std::cin, std::cout);
}
