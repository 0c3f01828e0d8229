#pragma once
// The tool-server class and the argument shaping it applies at the edge of the MCP framework:
// argument aliases (code/symbol/ticker, ...), refusal of conflicting or undeclared arguments,
// client-safe input schemas for the listing and integers turned into text for text arguments.
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "mcp/server.h"
#include "platform/json.h"

namespace priceloom::surface {

// Groups of argument names that mean the same thing, in order.
extern const std::vector<std::vector<std::string>> ALIAS_GROUPS;

// Folds aliases onto the argument names the tool declares and refuses conflicting values or
// undeclared arguments with a Korean mcp::ToolError. `extra_aliases` (alias -> real name) and
// `arg_hints` (argument -> hint sentence) are JSON objects or null. When `schema` holds no
// "properties" object the arguments come back as received.
Json normalize_arguments(std::string_view tool_name, const Json& schema, const Json& arguments,
                         const Json& extra_aliases = nullptr, const Json& arg_hints = nullptr);

// Whether two values given under interchangeable names count as one value.
bool same_value(const Json& a, const Json& b);

// The input schema to list: optional properties without "default", top-level nullable unions
// folded. The given schema is never changed; a schema without a "properties" object is returned as is.
Json client_safe_input_schema(const Json& schema);

// Integers given for text-only properties become their decimal text. Returns nullopt when
// nothing was replaced (the given map stands), else the changed copy.
std::optional<Json> coerce_integer_strings(const Json& schema, const Json& arguments);

// The annotation records given to tools registered without annotations of their own.
mcp::ToolAnnotations read_only_annotations();
mcp::ToolAnnotations write_annotations();

struct LoomSettings {
  // tools that create files or change the user's state; all others are listed as read-only
  std::set<std::string> write_tools{};
  // tool name -> {alias -> real argument name}, valid for that tool only (null: none)
  Json tool_aliases = nullptr;
  // tool name or "*" -> {argument -> hint sentence added to a refusal} (null: none)
  Json arg_hints = nullptr;
};

// The server object of the product: listings carry client-safe schemas and read/write
// annotations; calls have their aliases folded and text arguments coerced before the
// framework validates them against the registered schema.
class LoomFastMCP : public mcp::Server {
 public:
  LoomFastMCP(mcp::ServerOptions options, LoomSettings settings = {});

  // Start-up check of the settings against the registered tools; throws RuntimeError with the
  // offending names. Call once after the last registration.
  void check_write_tools() const;

  // The "*" hints merged with the tool's own (the tool's sentence wins).
  Json hints_for(std::string_view tool_name) const;

  std::vector<mcp::ToolDescription> list_tools() override;
  mcp::ToolResult call_tool(const std::string& name, const Json& arguments) override;

  const std::set<std::string>& write_tools() const { return write_tools_; }
  const Json& tool_aliases() const { return tool_aliases_; }
  const Json& arg_hints() const { return arg_hints_; }

 private:
  const std::set<std::string> write_tools_;
  const Json tool_aliases_;
  const Json arg_hints_;
};

}  // namespace priceloom::surface
