// Tool registry, the base listing and call, and the result records.
#include "mcp/server.h"

#include "platform/pyjson.h"

namespace priceloom::mcp {

Json ToolAnnotations::to_json() const {
  Json out = Json::object();
  if (title) out["title"] = *title;
  if (read_only_hint) out["readOnlyHint"] = *read_only_hint;
  if (destructive_hint) out["destructiveHint"] = *destructive_hint;
  if (idempotent_hint) out["idempotentHint"] = *idempotent_hint;
  if (open_world_hint) out["openWorldHint"] = *open_world_hint;
  return out;
}

ToolResult ToolResult::text(std::string text) {
  ToolResult result;
  result.content.push_back(Json{{"type", "text"}, {"text", std::move(text)}});
  return result;
}

ToolResult ToolResult::json(const Json& value) {
  pyjson::DumpOptions options;
  options.ensure_ascii = false;
  return text(pyjson::dumps(value, options));
}

ToolResult ToolResult::error(std::string message) {
  ToolResult result = text(std::move(message));
  result.is_error = true;
  return result;
}

Json ToolResult::to_json() const { return Json{{"content", content}, {"isError", is_error}}; }

std::string ToolResult::first_text() const {
  for (const auto& item : content)
    if (item.is_object() && item.value("type", "") == "text") {
      auto it = item.find("text");
      if (it != item.end() && it->is_string()) return it->get<std::string>();
    }
  return "";
}

Json ToolDescription::to_json() const {
  Json out = Json::object();
  out["name"] = name;
  if (!description.empty()) out["description"] = description;
  out["inputSchema"] = input_schema;
  if (annotations) out["annotations"] = annotations->to_json();
  return out;
}

Server::Server(ServerOptions options) : options_(std::move(options)) {
  if (options_.max_concurrent_calls < 1) options_.max_concurrent_calls = 1;
}

Server::~Server() = default;

void Server::add_tool(Tool tool) {
  if (get_tool(tool.name)) throw RuntimeError("도구 이름이 두 번 등록됐어요: " + tool.name);
  if (!tool.fn) throw RuntimeError("도구 함수가 없어요: " + tool.name);
  tools_.push_back(std::make_unique<Tool>(std::move(tool)));
}

const Tool* Server::get_tool(std::string_view name) const {
  for (const auto& tool : tools_)
    if (tool->name == name) return tool.get();
  return nullptr;
}

std::vector<const Tool*> Server::tools() const {
  std::vector<const Tool*> out;
  out.reserve(tools_.size());
  for (const auto& tool : tools_) out.push_back(tool.get());
  return out;
}

std::vector<ToolDescription> Server::list_tools() {
  std::vector<ToolDescription> out;
  out.reserve(tools_.size());
  for (const auto& tool : tools_)
    out.push_back(ToolDescription{tool->name, tool->description, tool->parameters, tool->annotations});
  return out;
}

ToolResult Server::call_tool(const std::string& name, const Json& arguments) {
  const Tool* tool = get_tool(name);
  if (!tool) throw UnknownToolError("Unknown tool: " + name);
  const Json checked = validate_arguments(name, tool->parameters, arguments);
  return tool->fn(checked);
}

}  // namespace priceloom::mcp
