// Fuzzes the JSON-RPC line handler: any input gets either no reply or one well-formed reply line.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "mcp/server.h"

namespace {

// One server is built on the first input and kept for the whole run, so its state carries over
// from one input to the next. It is never deleted, so no destructor runs at exit.
priceloom::mcp::Server& server() {
  using namespace priceloom;
  static mcp::Server* instance = [] {
    auto* s = new mcp::Server(mcp::ServerOptions{"priceloom", "0", "fuzz", 1});
    // The parameters cover required, optional, nullable, array and choice, so inputs can reach the
    // check of each kind. Echoing the arguments brings fuzzed text into the reply.
    s->add_tool(mcp::Tool{"echo", "",
                          mcp::SchemaBuilder("echo")
                              .required("text", "string")
                              .optional("times", "integer", 1)
                              .nullable("date", "string")
                              .array("codes", "string", Json::array())
                              .choice("period", {"day", "week"}, Json("day"))
                              .build(),
                          std::nullopt, [](const Json& args) {
                            return mcp::ToolResult::json(args);
                          }});
    // let most inputs get past the initialize gate
    s->handle_line(R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{}})");
    return s;
  }();
  return *instance;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view line(reinterpret_cast<const char*>(data), size);
  const std::string reply = server().handle_line(line);
  if (reply.empty()) return 0;
  // A raw newline would split one reply into two lines for a client reading by line.
  if (reply.find('\n') != std::string::npos) std::abort();
  // With exceptions off, bad JSON gives a discarded value, which is tested before value() is
  // called on it.
  const auto parsed = priceloom::Json::parse(reply, nullptr, false);
  if (parsed.is_discarded() || parsed.value("jsonrpc", "") != "2.0") std::abort();
  return 0;
}
