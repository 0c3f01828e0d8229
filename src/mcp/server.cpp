// Tool registry, the base listing and call, and the result records.
#include "mcp/server.h"

#include <algorithm>
#include <mutex>
#include <random>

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

// Results handed out page by page: the whole result, kept for a while under a random id. Rows
// are kept as their JSON text (far smaller than parsed values), within a total size.
struct Server::Pages {
  struct Entry {
    std::string tool;
    Json document;                  // the result with its list emptied
    Json::json_pointer list;        // where the list sits
    std::vector<std::string> rows;  // every row of the list, as JSON text
    std::size_t bytes = 0;
    std::chrono::steady_clock::time_point made;
  };
  static constexpr std::size_t kMaxEntries = 32;
  static constexpr std::size_t kMaxBytes = std::size_t{64} << 20;
  static constexpr std::chrono::minutes kLifetime{30};

  std::string keep(Entry entry) {
    std::lock_guard lock(mu);
    const auto now = std::chrono::steady_clock::now();
    for (auto it = entries.begin(); it != entries.end();)
      it = now - it->second->made > kLifetime ? drop(it) : std::next(it);
    while (!entries.empty() && (entries.size() >= kMaxEntries || bytes + entry.bytes > kMaxBytes)) {
      auto oldest = std::min_element(entries.begin(), entries.end(),
                                     [](const auto& a, const auto& b) { return a.second->made < b.second->made; });
      drop(oldest);
    }
    std::string id;
    do {
      static constexpr char kHex[] = "0123456789abcdef";
      id.clear();
      for (int i = 0; i < 12; ++i) id.push_back(kHex[random() % 16]);
    } while (entries.count(id));
    entry.made = now;
    bytes += entry.bytes;
    entries.emplace(id, std::make_shared<const Entry>(std::move(entry)));
    return id;
  }

  std::shared_ptr<const Entry> find(const std::string& id) {
    std::lock_guard lock(mu);
    auto it = entries.find(id);
    if (it == entries.end() || std::chrono::steady_clock::now() - it->second->made > kLifetime) return nullptr;
    return it->second;
  }

  std::map<std::string, std::shared_ptr<const Entry>>::iterator drop(
      std::map<std::string, std::shared_ptr<const Entry>>::iterator it) {
    bytes -= it->second->bytes;
    return entries.erase(it);
  }

  std::mutex mu;
  std::mt19937_64 random{std::random_device{}()};
  std::map<std::string, std::shared_ptr<const Entry>> entries;
  std::size_t bytes = 0;
};

Server::Server(ServerOptions options) : options_(std::move(options)), pages_(std::make_unique<Pages>()) {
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

void Server::set_call_source(std::string_view name, std::string source) {
  if (!get_tool(name)) throw RuntimeError("등록되지 않은 도구예요: " + std::string(name));
  call_sources_.insert_or_assign(std::string(name), std::move(source));
}

std::string Server::call_source(std::string_view name) const {
  const auto it = call_sources_.find(name);
  return it == call_sources_.end() ? std::string() : it->second;
}

void Server::set_rest_hint(std::string_view name, std::string hint) {
  if (!get_tool(name)) throw RuntimeError("등록되지 않은 도구예요: " + std::string(name));
  rest_hints_.insert_or_assign(std::string(name), std::move(hint));
}

std::chrono::milliseconds Server::call_deadline() const {
  if (options_.call_deadline) return *options_.call_deadline;
  return std::chrono::seconds(settings::call_deadline_seconds());
}

void Server::mark_paged(std::string_view name) {
  auto it = std::find_if(tools_.begin(), tools_.end(), [&](const auto& t) { return t->name == name; });
  if (it == tools_.end()) throw RuntimeError("등록되지 않은 도구예요: " + std::string(name));
  Json& schema = (*it)->parameters;
  if (!schema.contains("properties") || schema["properties"].contains("cursor"))
    throw RuntimeError("쪽으로 나눌 수 없는 도구예요: " + std::string(name));
  schema["properties"]["cursor"] =
      Json{{"anyOf", Json::array({Json{{"type", "string"}}, Json{{"type", "null"}}})},
           {"default", nullptr},
           {"description", "앞 결과의 next_cursor (다음 쪽 / next page)"},
           {"title", "Cursor"}};
  paged_tools_.emplace(name);
}

namespace {
constexpr std::string_view kPagedHint = "같은 도구를 cursor 인자에 next_cursor 값을 넣어 부르면 받아요";
}  // namespace

ToolResult Server::call_tool(const std::string& name, const Json& arguments) {
  const Tool* tool = get_tool(name);
  if (!tool) throw UnknownToolError("Unknown tool: " + name);
  const bool paged = paged_tools_.count(name) > 0;
  // a cursor names the result and the place in it: the other arguments are not needed again
  if (paged && arguments.is_object())
    if (auto it = arguments.find("cursor"); it != arguments.end() && it->is_string() && !it->get_ref<const std::string&>().empty())
      return next_page(name, it->get<std::string>());
  Json checked = validate_arguments(name, tool->parameters, arguments);
  if (paged) checked.erase("cursor");
  ToolResult result = tool->fn(checked);
  if (paged && estimate_result_tokens(result) > kResultTokenBudget)
    if (auto first = first_page(name, result)) return std::move(*first);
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

// The most rows in [lo, hi] whose text, built by build(rows), fits the budget beside
// `other_tokens`: that count and its text, or nullopt when not even `lo` rows fit.
template <class Build>
std::optional<std::pair<std::size_t, std::string>> most_that_fit(std::size_t lo, std::size_t hi,
                                                                 std::size_t other_tokens, std::size_t budget,
                                                                 Build build) {
  std::optional<std::pair<std::size_t, std::string>> best;
  while (lo <= hi) {
    const std::size_t mid = lo + (hi - lo) / 2;
    std::string text = build(mid);
    if (estimate_tokens(text) + other_tokens <= budget) {
      best.emplace(mid, std::move(text));
      lo = mid + 1;
    } else {
      if (mid == 0) break;
      hi = mid - 1;
    }
  }
  return best;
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
  auto best = most_that_fit(0, total - 1, other_tokens, budget, build);
  if (!best) return std::nullopt;
  return std::move(best->second);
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
  auto best = most_that_fit(0, total, other_tokens, budget, build);
  if (!best || best->first == 0) return std::nullopt;  // not even one line fits: nothing useful is left
  return std::move(best->second);
}

}  // namespace

namespace {

// The page of `rows` from `offset` with as many rows as fit (at least one).
std::string page_text(const Json& document, const Json::json_pointer& list, const std::vector<std::string>& rows,
                      std::size_t offset,
                      const std::string& id, std::size_t other_tokens, std::size_t& shown) {
  const std::size_t total = rows.size();
  const std::string name = "`" + list.back() + "` 목록 " + std::to_string(total) + "개를";
  auto build = [&](std::size_t count) {
    Json out = document;
    Json& slice = out.at(list);
    slice = Json::array();
    for (std::size_t i = offset; i < offset + count; ++i) slice.push_back(Json::parse(rows[i]));
    const std::size_t end = offset + count;
    const bool more = end < total;
    const std::string range = std::to_string(offset + 1) + "~" + std::to_string(end) + "번째";
    std::string note = "결과가 응답 한도(약 " + std::to_string(kResultTokenBudget / 1000) + ",000토큰)를 넘어 " + name;
    if (more)
      note += " 나눠 보내요. 이번 쪽은 " + range + "이고, 나머지 " + std::to_string(total - end) + "개는 " +
              std::string(kPagedHint) + ".";
    else
      note += " 나눠 보냈어요. 이번 쪽이 마지막 쪽(" + range + ")이에요.";
    out["has_next"] = more;
    out["next_cursor"] = more ? Json(id + ":" + std::to_string(end)) : Json(nullptr);
    out["paging"] = Json{{"list", list.to_string()}, {"total", total}, {"from", offset + 1}, {"to", end}, {"note", note}};
    if (out.contains("_meta") && out["_meta"].is_object()) {
      Json& meta = out["_meta"];
      note_in_envelope(meta, note);
      if (!meta.contains("coverage") || meta["coverage"].is_null())
        meta["coverage"] = Json{{"reason", "pagination"}, {"coverage_complete", false}, {"total", total},
                                {"from", offset + 1}, {"to", end}};
    }
    return dump_like_reply(out);
  };
  // the rows' own tokens bound the search, so no page build parses far more rows than fit
  std::size_t bound = 0;
  for (std::size_t tokens = other_tokens; offset + bound < total; ++bound) {
    tokens += estimate_tokens(rows[offset + bound]);
    if (tokens > kResultTokenBudget) break;
  }
  // at least one row, even one over the budget (the safety net then has its say)
  auto best = most_that_fit(1, std::max<std::size_t>(bound, 1), other_tokens, kResultTokenBudget, build);
  shown = best ? best->first : 1;
  return best ? std::move(best->second) : build(1);
}

}  // namespace

std::optional<ToolResult> Server::first_page(const std::string& tool, const ToolResult& whole) {
  if (whole.is_error || whole.content.empty()) return std::nullopt;
  Json document;
  try {
    document = Json::parse(whole.first_text());
  } catch (const Json::parse_error&) {
    return std::nullopt;
  }
  if (!document.is_object()) return std::nullopt;
  Json::json_pointer list;
  std::size_t list_tokens = 0;
  find_longest_list(document, Json::json_pointer(), list, list_tokens);
  if (list_tokens == 0) return std::nullopt;
  Pages::Entry entry;
  entry.tool = tool;
  entry.list = list;
  for (const auto& row : document.at(list)) {
    entry.rows.push_back(row.dump(-1, ' ', false, Json::error_handler_t::replace));
    entry.bytes += entry.rows.back().size();
  }
  document.at(list) = Json::array();
  entry.document = std::move(document);
  const std::size_t other = estimate_result_tokens(whole) - estimate_tokens(whole.first_text());
  std::size_t shown = 0;
  const std::string id = pages_->keep(entry);
  ToolResult page = whole;
  for (auto& item : page.content)
    if (item.is_object() && item.value("type", "") == "text") {
      item["text"] = page_text(entry.document, entry.list, entry.rows, 0, id, other, shown);
      break;
    }
  return fit_result_to_budget(std::move(page), kPagedHint);
}

ToolResult Server::next_page(const std::string& tool, const std::string& cursor) {
  const auto colon = cursor.find(':');
  std::shared_ptr<const Pages::Entry> entry;
  std::size_t offset = 0;
  if (colon != std::string::npos && colon + 1 < cursor.size() && cursor.size() - colon <= 10 &&
      cursor.find_first_not_of("0123456789", colon + 1) == std::string::npos) {
    offset = std::stoul(cursor.substr(colon + 1));
    entry = pages_->find(cursor.substr(0, colon));
  }
  if (!entry || entry->tool != tool || offset == 0 || offset >= entry->rows.size()) {
    std::string shown = cursor.substr(0, 40);
    throw ToolError("cursor 값(" + shown + (cursor.size() > 40 ? "…" : "") +
                    ")이 이 도구의 이어 받을 결과가 아니거나 기한(30분)이 지났어요. cursor 없이 다시 조회해 주세요.");
  }
  std::size_t shown = 0;
  ToolResult page = ToolResult::text(
      page_text(entry->document, entry->list, entry->rows, offset, cursor.substr(0, colon), 0, shown));
  return fit_result_to_budget(std::move(page), kPagedHint);
}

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
