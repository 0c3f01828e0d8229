// Tool registry, the base listing and call, and the result records.
#include "mcp/server.h"

#include "platform/log.h"
#include "platform/pyjson.h"
#include "platform/settings.h"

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

void Server::mark_local(std::string_view name) {
  if (!get_tool(name)) throw RuntimeError("등록되지 않은 도구예요: " + std::string(name));
  local_tools_.emplace(name);
}

bool Server::is_local(std::string_view name) const { return local_tools_.find(name) != local_tools_.end(); }

void Server::set_rest_hint(std::string_view name, std::string hint) {
  if (!get_tool(name)) throw RuntimeError("등록되지 않은 도구예요: " + std::string(name));
  rest_hints_.insert_or_assign(std::string(name), std::move(hint));
}

std::chrono::milliseconds Server::call_deadline() const {
  if (options_.call_deadline) return *options_.call_deadline;
  return std::chrono::seconds(settings::call_deadline_seconds());
}

ToolResult Server::call_tool(const std::string& name, const Json& arguments) {
  const Tool* tool = get_tool(name);
  if (!tool) throw UnknownToolError("Unknown tool: " + name);
  const Json checked = validate_arguments(name, tool->parameters, arguments);
  ToolResult result = tool->fn(checked);
  const auto hint = rest_hints_.find(name);
  return fit_result_to_budget(std::move(result), hint == rest_hints_.end() ? std::string_view() : hint->second);
}

// ---------------------------------------------------------------------------------------
// result budget

std::size_t estimate_tokens(std::string_view text) {
  std::size_t ascii = 0;
  std::size_t other = 0;
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x80)
      ++ascii;
    else if ((byte & 0xC0) != 0x80)  // a lead byte starts one character
      ++other;
  }
  return (ascii + 3) / 4 + other;
}

std::size_t estimate_result_tokens(const ToolResult& result) {
  std::size_t total = 0;
  for (const auto& item : result.content) {
    if (item.is_object() && item.value("type", "") == "text") {
      if (auto it = item.find("text"); it != item.end() && it->is_string()) {
        total += estimate_tokens(it->get_ref<const std::string&>());
        continue;
      }
    }
    total += estimate_tokens(item.dump(-1, ' ', false, Json::error_handler_t::replace));
  }
  return total;
}

namespace {

constexpr std::string_view kMetaStart = "\n\nRESULT_META_JSON_START\n";
constexpr std::string_view kMetaEnd = "\nRESULT_META_JSON_END";

std::string default_rest_hint() { return "조회 범위(종목 수·기간·개수 인자)를 줄여 나눠 받아 주세요"; }

std::string cut_note(std::string_view list, std::size_t total, std::size_t kept, std::string_view hint) {
  return "결과가 응답 한도(약 " + std::to_string(kResultTokenBudget / 1000) + ",000토큰)를 넘어 " + std::string(list) +
         " " + std::to_string(total) + "개 중 앞의 " + std::to_string(kept) + "개만 담았어요. 빠진 " +
         std::to_string(total - kept) + "개는 " + std::string(hint) + ".";
}

// Adds the note to an envelope object: a warning, and the data no longer complete.
void note_in_envelope(Json& meta, const std::string& note) {
  if (!meta.is_object()) return;
  if (!meta.contains("warnings") || !meta["warnings"].is_array()) meta["warnings"] = Json::array();
  meta["warnings"].push_back(note);
  if (meta.value("data_completeness", "") == "complete") meta["data_completeness"] = "partial";
}

std::string dump_like_reply(const Json& value) {
  pyjson::DumpOptions options;
  options.ensure_ascii = false;
  return pyjson::dumps(value, options);
}

// The JSON pointer of the list with the most estimated tokens (the envelope left out).
void find_longest_list(const Json& value, const Json::json_pointer& at, Json::json_pointer& best,
                       std::size_t& best_tokens) {
  if (value.is_array()) {
    const std::size_t tokens = estimate_tokens(dump_like_reply(value));
    if (value.size() > 1 && tokens > best_tokens) {
      best = at;
      best_tokens = tokens;
    }
    for (std::size_t i = 0; i < value.size(); ++i) find_longest_list(value[i], at / i, best, best_tokens);
  } else if (value.is_object()) {
    for (auto it = value.begin(); it != value.end(); ++it)
      if (!(at.empty() && it.key() == "_meta")) find_longest_list(it.value(), at / it.key(), best, best_tokens);
  }
}

// Cuts a JSON result's longest list; nullopt when that does not bring it under the budget.
std::optional<std::string> cut_json(const Json& document, std::size_t other_tokens, std::size_t budget,
                                    std::string_view hint) {
  if (!document.is_object()) return std::nullopt;
  Json::json_pointer list;
  std::size_t list_tokens = 0;
  find_longest_list(document, Json::json_pointer(), list, list_tokens);
  if (list_tokens == 0) return std::nullopt;
  const Json& rows = document.at(list);
  const std::size_t total = rows.size();
  const std::string name = "`" + (list.back()) + "` 목록";
  auto build = [&](std::size_t kept) {
    Json out = document;
    Json& cut = out.at(list);
    cut.erase(cut.begin() + static_cast<std::ptrdiff_t>(kept), cut.end());
    const std::string note = cut_note(name, total, kept, hint);
    out["result_cut"] = Json{{"list", list.to_string()}, {"total", total}, {"shown", kept}, {"omitted", total - kept},
                             {"note", note}};
    if (out.contains("_meta")) note_in_envelope(out["_meta"], note);
    return dump_like_reply(out);
  };
  // the most rows that fit
  std::size_t lo = 0, hi = total - 1;
  std::optional<std::string> best;
  while (lo <= hi) {
    const std::size_t mid = lo + (hi - lo) / 2;
    std::string text = build(mid);
    if (estimate_tokens(text) + other_tokens <= budget) {
      best = std::move(text);
      lo = mid + 1;
    } else {
      if (mid == 0) break;
      hi = mid - 1;
    }
  }
  return best;
}

// Cuts the body lines of a text result (its envelope block kept, with the note added).
std::optional<std::string> cut_text(const std::string& text, std::size_t other_tokens, std::size_t budget,
                                    std::string_view hint) {
  std::string body = text;
  std::optional<Json> meta;
  if (auto start = text.rfind(kMetaStart); start != std::string::npos) {
    const std::size_t json_at = start + kMetaStart.size();
    const std::size_t end = text.find(kMetaEnd, json_at);
    if (end != std::string::npos) {
      try {
        meta = Json::parse(text.substr(json_at, end - json_at));
        body = text.substr(0, start);
      } catch (const Json::parse_error&) {
        meta.reset();
      }
    }
  }
  std::vector<std::string_view> lines;
  for (std::size_t at = 0; at <= body.size();) {
    std::size_t lf = body.find('\n', at);
    if (lf == std::string::npos) lf = body.size();
    lines.emplace_back(body.data() + at, lf - at);
    at = lf + 1;
  }
  const std::size_t total = lines.size();
  auto build = [&](std::size_t kept) {
    const std::string note = cut_note("본문 줄", total, kept, hint);
    std::string out;
    for (std::size_t i = 0; i < kept; ++i) out.append(lines[i]).push_back('\n');
    out += "(" + note + ")";
    if (meta) {
      Json m = *meta;
      note_in_envelope(m, note);
      out += std::string(kMetaStart) + pyjson::dumps_sorted_unicode(m) + std::string(kMetaEnd);
    }
    return out;
  };
  std::optional<std::string> best;
  std::size_t lo = 0, hi = total;
  while (lo <= hi) {
    const std::size_t mid = lo + (hi - lo) / 2;
    std::string candidate = build(mid);
    if (estimate_tokens(candidate) + other_tokens <= budget) {
      best = std::move(candidate);
      lo = mid + 1;
    } else {
      if (mid == 0) break;
      hi = mid - 1;
    }
  }
  if (best && lo <= 1) return std::nullopt;  // not even one line fits: nothing useful is left
  return best;
}

}  // namespace

ToolResult fit_result_to_budget(ToolResult result, std::string_view how_to_get_rest, std::size_t budget) {
  const std::size_t tokens = estimate_result_tokens(result);
  if (tokens <= budget) return result;
  const std::string hint = how_to_get_rest.empty() ? default_rest_hint() : std::string(how_to_get_rest);
  // the first text item carries the data; the others (notices) stay as they are
  Json* main = nullptr;
  for (auto& item : result.content)
    if (item.is_object() && item.value("type", "") == "text" && item.contains("text") && item["text"].is_string()) {
      main = &item;
      break;
    }
  if (main) {
    const std::string& text = (*main)["text"].get_ref<const std::string&>();
    const std::size_t other = tokens - estimate_tokens(text);
    std::optional<std::string> cut;
    if (!result.is_error) {
      Json document;
      bool parsed = false;
      try {
        document = Json::parse(text);
        parsed = true;
      } catch (const Json::parse_error&) {
      }
      cut = parsed ? cut_json(document, other, budget, hint) : cut_text(text, other, budget, hint);
    }
    if (cut) {
      (*main)["text"] = std::move(*cut);
      log::warning("a result over the budget (" + std::to_string(tokens) + " tokens) was cut");
      return result;
    }
  }
  return ToolResult::error("결과가 너무 커서(약 " + std::to_string(tokens) + "토큰) 보낼 수 없어요. " + hint + ".");
}

}  // namespace priceloom::mcp
