/*
 * Shapes tool arguments on their way into the MCP framework and tool schemas on their way out. A
 * call runs through normalize_arguments, which folds aliases and refuses leftovers, then
 * coerce_integer_strings, and is then handed to the base server. A listing starts from the base
 * server's descriptions, has its schemas rewritten by client_safe_input_schema and gets
 * annotations where a tool has none. The settings are fixed at construction, and check_write_tools
 * compares them with the registered tools, so it has to run after registration. The lookup helpers
 * return pointers into the JSON they are given, which must outlive them.
 */
#include "surface/input_shapes.h"

#include <algorithm>
#include <cstdint>
#include <utility>

#include "platform/error.h"
#include "platform/pytext.h"

namespace priceloom::surface {

// A group takes effect for a tool that declares exactly one of its names. The order inside a group
// matters too: when several aliases are given without the real name, the value of the earliest one
// is kept.
const std::vector<std::vector<std::string>> ALIAS_GROUPS = {
    {"code", "symbol", "ticker"},
    {"codes", "symbols", "tickers"},
    {"date", "event_date"},
};

namespace {

// A non-object gives null just like a missing key, so callers can pass any JSON value without
// testing its kind first. The pointer refers into `object` and ends with it.
const Json* member(const Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

const Json* properties_of(const Json& schema) {
  const Json* props = member(schema, "properties");
  return props && props->is_object() ? props : nullptr;
}

// A missing or malformed "required" list gives an empty set, which makes every property count as
// optional.
std::set<std::string> required_of(const Json& schema) {
  std::set<std::string> out;
  const Json* req = member(schema, "required");
  if (req && req->is_array()) {
    for (const auto& name : *req)
      if (name.is_string()) out.insert(name.get<std::string>());
  }
  return out;
}

bool is_int(const Json& v) { return v.is_number_integer(); }  // booleans are not numbers here

// Python's == for JSON values: numbers by value whatever their kind, True == 1, deep
// comparison of lists and maps, null equal only to null.
bool py_equal(const Json& a, const Json& b) {
  const bool a_num = a.is_number() || a.is_boolean();
  const bool b_num = b.is_number() || b.is_boolean();
  if (a_num && b_num) {
    // integers (booleans as 0 and 1) compare exactly; a float against anything by value
    auto wide = [](const Json& v) -> __int128 {
      if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
      // Both 64-bit ranges fit in __int128, so the unsigned value 18446744073709551615 stays
      // different from -1 instead of wrapping onto it.
      if (v.is_number_unsigned()) return static_cast<__int128>(v.get<std::uint64_t>());
      return static_cast<__int128>(v.get<std::int64_t>());
    };
    auto real = [](const Json& v) -> long double {
      if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
      if (v.is_number_unsigned()) return static_cast<long double>(v.get<std::uint64_t>());
      if (v.is_number_integer()) return static_cast<long double>(v.get<std::int64_t>());
      return static_cast<long double>(v.get<double>());
    };
    if (!a.is_number_float() && !b.is_number_float()) return wide(a) == wide(b);
    // Reached when at least one side is a float, so 5 equals 5.0 and true equals 1.0.
    return real(a) == real(b);
  }
  if (a.is_string() && b.is_string()) return a.get_ref<const std::string&>() == b.get_ref<const std::string&>();
  if (a.is_null() || b.is_null()) return a.is_null() && b.is_null();
  if (a.is_array() && b.is_array()) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
      if (!py_equal(a[i], b[i])) return false;
    return true;
  }
  if (a.is_object() && b.is_object()) {
    // With equal sizes, finding every key of `a` in `b` is enough; `b` can't hold an extra one.
    // Key order plays no part.
    if (a.size() != b.size()) return false;
    for (auto it = a.begin(); it != a.end(); ++it) {
      auto other = b.find(it.key());
      if (other == b.end() || !py_equal(it.value(), *other)) return false;
    }
    return true;
  }
  return false;
}

std::string fmt_names(const std::vector<std::string>& names) {
  std::string out;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i) out += ", ";
    out += "`" + names[i] + "`";
  }
  return out;
}

std::string accepted_line(const Json& props, const std::set<std::string>& required) {
  if (props.empty()) return "사용할 수 있는 인자: 없음 (인자 없이 호출해 주세요)";
  std::string out = "사용할 수 있는 인자: ";
  bool first = true;
  for (auto it = props.begin(); it != props.end(); ++it) {
    if (!first) out += ", ";
    first = false;
    out += "`" + it.key() + "`";
    if (required.count(it.key())) out += "(필수)";
  }
  return out;
}

struct AliasGroup {
  std::string real;
  std::vector<std::string> aliases;
};

bool is_null_branch(const Json& branch) {
  const Json* type = member(branch, "type");
  return type && type->is_string() && type->get_ref<const std::string&>() == "null";
}

// Folds a union with a null branch into a plain property. {"anyOf": [{"type": "integer"}, {"type":
// "null"}], "title": "Days"} becomes {"type": "integer", "title": "Days"}. With two or more other
// branches the union stays, minus its null branch. Just the property's own top level is treated,
// not nested schemas.
Json collapse_nullable(const Json& prop) {
  const Json* branches = member(prop, "anyOf");
  if (!branches || !branches->is_array()) return prop;
  // A union without a null branch comes back untouched.
  if (std::none_of(branches->begin(), branches->end(), is_null_branch)) return prop;
  Json rest = Json::array();
  for (const auto& b : *branches)
    if (!is_null_branch(b)) rest.push_back(b);
  Json own = Json::object();
  for (auto it = prop.begin(); it != prop.end(); ++it)
    if (it.key() != "anyOf") own[it.key()] = it.value();
  if (rest.size() == 1 && rest[0].is_object()) {
    // the branch's members first; the property's own title, description and default win
    Json out = rest[0];
    for (auto it = own.begin(); it != own.end(); ++it) out[it.key()] = it.value();
    return out;
  }
  own["anyOf"] = std::move(rest);
  return own;
}

// Looks at "type", as a string or a list of strings, and goes down into "anyOf" branches. Other
// schema keywords are not followed, so a type expressed through them counts as not accepted.
bool accepts(const Json& prop, std::string_view json_type) {
  if (!prop.is_object()) return false;
  if (const Json* type = member(prop, "type")) {
    if (type->is_string() && type->get_ref<const std::string&>() == json_type) return true;
    if (type->is_array()) {
      for (const auto& t : *type)
        if (t.is_string() && t.get_ref<const std::string&>() == json_type) return true;
    }
  }
  if (const Json* any = member(prop, "anyOf"); any && any->is_array()) {
    for (const auto& b : *any)
      if (accepts(b, json_type)) return true;
  }
  return false;
}

std::string bracket_list(const std::vector<std::string>& names) {
  Json list = Json::array();
  for (const auto& n : names) list.push_back(n);
  return pytext::py_repr(list);
}

std::string text_of(const Json& v) { return v.is_string() ? v.get<std::string>() : pytext::py_str(v); }

}  // namespace

// Goes one step beyond py_equal: an integer and a text match when their stripped text forms are
// the same. 5930 and " 5930 " are one value, while 5930 and "005930" are two. Booleans leave after
// py_equal, so true still matches 1 but not the text "True".
bool same_value(const Json& a, const Json& b) {
  if (py_equal(a, b)) return true;
  if (a.is_boolean() || b.is_boolean()) return false;
  const bool a_ok = is_int(a) || a.is_string();
  const bool b_ok = is_int(b) || b.is_string();
  if (!a_ok || !b_ok) return false;
  return pytext::strip(pytext::py_str(a)) == pytext::strip(pytext::py_str(b));
}

// Works in three steps whose order matters. Nulls under undeclared names go first, so {"code":
// "005930", "symbol": null} is one plain value and not a conflict; aliases are folded next;
// whatever is still undeclared after that is refused.
Json normalize_arguments(std::string_view tool_name, const Json& schema, const Json& arguments,
                         const Json& extra_aliases, const Json& arg_hints) {
  const Json* props_ptr = properties_of(schema);
  if (!props_ptr || !arguments.is_object()) return arguments;
  const Json& props = *props_ptr;
  const std::set<std::string> required = required_of(schema);

  // An undeclared name given as null is dropped without a word; a declared one keeps its null.
  Json args = Json::object();
  for (auto it = arguments.begin(); it != arguments.end(); ++it)
    if (props.contains(it.key()) || !it.value().is_null()) args[it.key()] = it.value();

  // The tool's own aliases are put ahead of the built-in groups and so are folded first.
  std::vector<AliasGroup> groups;
  if (extra_aliases.is_object()) {
    for (auto it = extra_aliases.begin(); it != extra_aliases.end(); ++it) {
      if (!it.value().is_string()) continue;
      const std::string& real = it.value().get_ref<const std::string&>();
      // An alias that the tool also declares as an argument is left out, because folding it would
      // take away a real argument.
      if (props.contains(real) && !props.contains(it.key())) groups.push_back({real, {it.key()}});
    }
  }
  for (const auto& group : ALIAS_GROUPS) {
    std::vector<std::string> declared, others;
    for (const auto& name : group) (props.contains(name) ? declared : others).push_back(name);
    // A tool that declares two names of a group, such as both `code` and `symbol`, gives them
    // separate roles, and there would be no single target to fold onto.
    if (declared.size() == 1) groups.push_back({declared[0], others});
  }

  for (const auto& group : groups) {
    std::vector<std::string> given;
    for (const auto& alias : group.aliases)
      if (args.contains(alias)) given.push_back(alias);
    if (given.empty()) continue;
    std::vector<std::string> names;
    // The real name goes first, which makes its value the one the others are compared with and the
    // first one shown in a refusal.
    if (args.contains(group.real)) names.push_back(group.real);
    names.insert(names.end(), given.begin(), given.end());
    // This reference points into `args`, so it must not be used once the erase below has changed
    // the object.
    const Json& first = args[names[0]];
    for (std::size_t i = 1; i < names.size(); ++i) {
      if (same_value(first, args[names[i]])) continue;
      std::string shown;
      for (std::size_t j = 0; j < names.size(); ++j) {
        if (j) shown += ", ";
        shown += "`" + names[j] + "`=" + pytext::py_repr(args[names[j]]);
      }
      throw mcp::ToolError("⚠️ `" + std::string(tool_name) + "` 도구에 같은 뜻의 인자가 서로 다른 값으로 입력됐어요(" +
                           shown + "). 어느 값이 맞는지 정할 수 없어 실행하지 않았어요. `" + group.real +
                           "` 하나만 입력해 다시 호출해 주세요.");
    }
    // Copied out before the aliases are erased, since the value may belong to one of them. A value
    // under the real name wins over an equal one in another form: `code` "5930" with `symbol` 5930
    // keeps the text.
    Json value = args.contains(group.real) ? args[group.real] : args[given[0]];
    for (const auto& alias : given) args.erase(alias);
    args[group.real] = std::move(value);  // a present name keeps its place; a new one goes last
  }

  // Collected after folding, so a recognised alias is no longer here and the message lists just
  // the names the tool can't place.
  std::vector<std::string> unknown;
  for (auto it = args.begin(); it != args.end(); ++it)
    if (!props.contains(it.key())) unknown.push_back(it.key());
  if (unknown.empty()) return args;

  std::string message = "⚠️ `" + std::string(tool_name) + "` 도구에는 " + fmt_names(unknown) +
                        " 인자가 없어요. 요청과 다른 조건의 결과가 표시되지 않도록 실행하지 않았어요.\n" +
                        accepted_line(props, required) + "\n";
  for (const auto& name : unknown) {
    const Json* hint = member(arg_hints, name);
    if (hint && pytext::truthy(*hint)) message += text_of(*hint) + "\n";
  }
  message += "사용할 수 있는 인자로 고쳐 다시 호출해 주세요.";
  throw mcp::ToolError(message);
}

Json client_safe_input_schema(const Json& schema) {
  if (!properties_of(schema)) return schema;
  Json copy = schema;
  // Read from the copy before its properties are edited; the set holds its own strings and does
  // not depend on the copy afterwards.
  const std::set<std::string> required = required_of(copy);
  Json& props = copy["properties"];
  for (auto it = props.begin(); it != props.end(); ++it) {
    if (!it.value().is_object()) continue;
    Json folded = collapse_nullable(it.value());
    // Runs after the folding, so a default that came up from the remaining branch is removed as
    // well. Required properties keep theirs.
    if (!required.count(it.key()) && folded.is_object()) folded.erase("default");
    it.value() = std::move(folded);
  }
  return copy;
}

// For a property that accepts text but neither "integer" nor "number", 5930 becomes "5930". Where
// a numeric type is accepted too, the integer is already valid and stays.
std::optional<Json> coerce_integer_strings(const Json& schema, const Json& arguments) {
  const Json* props = properties_of(schema);
  if (!props || !arguments.is_object()) return std::nullopt;
  std::optional<Json> copy;
  for (auto it = arguments.begin(); it != arguments.end(); ++it) {
    if (!is_int(it.value())) continue;
    const Json* prop = member(*props, it.key());
    if (!prop || !accepts(*prop, "string")) continue;
    if (accepts(*prop, "integer") || accepts(*prop, "number")) continue;
    // The copy is made at the first replacement, and the loop keeps walking the original, so
    // writing to the copy can't disturb the iteration.
    if (!copy) copy = arguments;
    const Json& v = it.value();
    (*copy)[it.key()] = v.is_number_unsigned() ? std::to_string(v.get<std::uint64_t>())
                                               : std::to_string(v.get<std::int64_t>());
  }
  return copy;
}

mcp::ToolAnnotations read_only_annotations() {
  mcp::ToolAnnotations a;
  a.read_only_hint = true;
  a.destructive_hint = false;
  a.idempotent_hint = true;
  a.open_world_hint = true;
  return a;
}

mcp::ToolAnnotations write_annotations() {
  mcp::ToolAnnotations a;
  a.read_only_hint = false;
  a.destructive_hint = false;
  a.idempotent_hint = false;
  a.open_world_hint = true;
  return a;
}

namespace {
// Null becomes an empty map, which lets the later loops and lookups go without a null test. Any
// other non-object stops the construction of the server.
Json settings_map(const Json& given, const char* name) {
  if (given.is_null()) return Json::object();
  if (!given.is_object()) throw RuntimeError(std::string(name) + " 설정은 도구 이름별 맵이어야 합니다.");
  return given;
}
}  // namespace

LoomFastMCP::LoomFastMCP(mcp::ServerOptions options, LoomSettings settings)
    : mcp::Server(std::move(options)),
      write_tools_(std::move(settings.write_tools)),
      tool_aliases_(settings_map(settings.tool_aliases, "tool_aliases")),
      arg_hints_(settings_map(settings.arg_hints, "arg_hints")) {}

// Unknown write tools are reported first, in an error of their own. Unknown names in the two maps
// are gathered into a second error, so one start shows them together.
void LoomFastMCP::check_write_tools() const {
  std::set<std::string> registered;
  for (const mcp::Tool* t : tools()) registered.insert(t->name);

  std::vector<std::string> missing;  // std::set is already in code-point order
  for (const auto& name : write_tools_)
    if (!registered.count(name)) missing.push_back(name);
  if (!missing.empty()) throw RuntimeError("write_tools 에 없는 도구 이름: " + bracket_list(missing));

  std::vector<std::string> bad;
  for (auto it = tool_aliases_.begin(); it != tool_aliases_.end(); ++it)
    if (!registered.count(it.key())) bad.push_back(it.key());
  // "*" stands for every tool in hints_for and is therefore not looked up as a tool name.
  for (auto it = arg_hints_.begin(); it != arg_hints_.end(); ++it)
    if (it.key() != "*" && !registered.count(it.key())) bad.push_back(it.key());
  for (auto it = tool_aliases_.begin(); it != tool_aliases_.end(); ++it) {
    if (!it.value().is_object())
      throw RuntimeError("tool_aliases 의 " + pytext::py_repr(Json(it.key())) + " 항목은 별칭 맵이어야 합니다.");
    // For an unregistered tool `props` is null, so its entry appears both under the tool's name
    // and once per alias target as "tool.argument".
    const mcp::Tool* tool = get_tool(it.key());
    const Json* props = tool ? properties_of(tool->parameters) : nullptr;
    for (const auto& real : it.value()) {
      const std::string real_name = text_of(real);
      if (!props || !props->contains(real_name)) bad.push_back(it.key() + "." + real_name);
    }
  }
  if (!bad.empty()) {
    // The names come from three separate loops, so they are sorted to give the message one order.
    std::sort(bad.begin(), bad.end());
    throw RuntimeError("tool_aliases/arg_hints 에 없는 도구·인자 이름: " + bracket_list(bad));
  }
}

Json LoomFastMCP::hints_for(std::string_view tool_name) const {
  Json out = Json::object();
  auto merge = [&](const Json* entry) {
    if (!entry) return;
    if (!entry->is_object()) throw RuntimeError("arg_hints 항목은 인자별 안내 문장 맵이어야 합니다.");
    for (auto it = entry->begin(); it != entry->end(); ++it) out[it.key()] = it.value();
  };
  // The "*" entry has to be merged first, because a later merge overwrites the same argument name.
  merge(member(arg_hints_, "*"));
  merge(member(arg_hints_, tool_name));
  return out;
}

std::vector<mcp::ToolDescription> LoomFastMCP::list_tools() {
  std::vector<mcp::ToolDescription> tools = mcp::Server::list_tools();
  for (auto& desc : tools) {
    desc.input_schema = client_safe_input_schema(desc.input_schema);
    if (!desc.annotations)
      desc.annotations = write_tools_.count(desc.name) ? write_annotations() : read_only_annotations();
  }
  return tools;
}

mcp::ToolResult LoomFastMCP::call_tool(const std::string& name, const Json& arguments) {
  const mcp::Tool* tool = get_tool(name);
  // An unknown tool or a non-object argument value goes on unchanged, which leaves the answer to
  // the base server.
  if (!tool || !arguments.is_object()) return mcp::Server::call_tool(name, arguments);
  const Json* extra = member(tool_aliases_, name);
  Json args = normalize_arguments(name, tool->parameters, arguments, extra ? *extra : Json(nullptr), hints_for(name));
  // Has to follow the folding, since properties are looked up by declared name: an integer sent as
  // `symbol` is found to be a text argument once it sits under `code`.
  if (auto coerced = coerce_integer_strings(tool->parameters, args)) args = std::move(*coerced);
  return mcp::Server::call_tool(name, args);
}

}  // namespace priceloom::surface
