// Argument schemas in the shape a Python framework derives from a function signature, and the
// validation of tool calls against them.
//
// Member order: every schema object has its keys in code-point order (as the Python framework
// emits them), except that "properties" keeps the declaration order of the arguments. So the
// whole schema reads {"properties", "required"?, "title", "type"} and a property
// {"anyOf"?, "default"?, "description"?, "enum"?, "items"?, "title", "type"?}.
#include <algorithm>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "mcp/server.h"

namespace priceloom::mcp {

namespace {

// Sorts the keys of every schema object; the members of "properties" keep their order.
Json sorted_schema(const Json& schema) {
  if (schema.is_array()) {
    Json out = Json::array();
    for (const auto& item : schema) out.push_back(sorted_schema(item));
    return out;
  }
  if (!schema.is_object()) return schema;
  std::vector<std::string> keys;
  for (const auto& [key, value] : schema.items()) keys.push_back(key);
  std::sort(keys.begin(), keys.end());
  Json out = Json::object();
  for (const auto& key : keys) {
    const Json& value = schema.at(key);
    if (key == "properties" && value.is_object()) {
      Json props = Json::object();
      for (const auto& [name, prop] : value.items()) props[name] = sorted_schema(prop);
      out[key] = std::move(props);
    } else if (key == "default" || key == "enum") {
      out[key] = value;  // values, not schemas
    } else {
      out[key] = sorted_schema(value);
    }
  }
  return out;
}

Json type_schema(const std::string& type) { return Json{{"type", type}}; }

Json nullable_of(Json branch) { return Json{{"anyOf", Json::array({std::move(branch), type_schema("null")})}}; }

}  // namespace

std::string title_case(std::string_view name) {
  // Python's str.title() (a letter after a letter is lowered, any other raised), then "_" -> " "
  std::string out;
  out.reserve(name.size());
  bool previous_cased = false;
  for (char c : name) {
    const bool upper = c >= 'A' && c <= 'Z';
    const bool lower = c >= 'a' && c <= 'z';
    if (upper || lower) {
      if (previous_cased && upper) c = static_cast<char>(c - 'A' + 'a');
      if (!previous_cased && lower) c = static_cast<char>(c - 'a' + 'A');
      previous_cased = true;
    } else {
      previous_cased = false;
    }
    out.push_back(c == '_' ? ' ' : c);
  }
  return out;
}

SchemaBuilder::SchemaBuilder(std::string tool_name) : tool_name_(std::move(tool_name)) {}

namespace {
Json property(Json base, const std::string& name, const std::optional<Json>& default_value,
              const std::string& description) {
  if (default_value) base["default"] = *default_value;
  if (!description.empty()) base["description"] = description;
  base["title"] = title_case(name);
  return sorted_schema(base);
}
}  // namespace

SchemaBuilder& SchemaBuilder::required(std::string name, std::string type, std::string description) {
  properties_[name] = property(type_schema(type), name, std::nullopt, description);
  required_.push_back(name);
  return *this;
}

SchemaBuilder& SchemaBuilder::optional(std::string name, std::string type, Json default_value,
                                       std::string description) {
  properties_[name] = property(type_schema(type), name, std::move(default_value), description);
  return *this;
}

SchemaBuilder& SchemaBuilder::nullable(std::string name, std::string type, Json default_value,
                                       std::string description) {
  properties_[name] = property(nullable_of(type_schema(type)), name, std::move(default_value), description);
  return *this;
}

SchemaBuilder& SchemaBuilder::array(std::string name, std::string item_type, std::optional<Json> default_value,
                                    bool nullable, std::string description) {
  Json schema{{"items", type_schema(item_type)}, {"type", "array"}};
  if (nullable) {
    schema = nullable_of(std::move(schema));
    if (!default_value) default_value = Json(nullptr);
  }
  const bool is_required = !default_value;
  properties_[name] = property(std::move(schema), name, default_value, description);
  if (is_required) required_.push_back(name);
  return *this;
}

SchemaBuilder& SchemaBuilder::choice(std::string name, std::vector<std::string> values,
                                     std::optional<Json> default_value, std::string description) {
  Json schema{{"enum", values}, {"type", "string"}};
  const bool is_required = !default_value;
  properties_[name] = property(std::move(schema), name, default_value, description);
  if (is_required) required_.push_back(name);
  return *this;
}

SchemaBuilder& SchemaBuilder::raw(std::string name, Json property_schema, bool is_required) {
  properties_[name] = std::move(property_schema);
  if (is_required) required_.push_back(name);
  return *this;
}

Json SchemaBuilder::build() const {
  Json schema = Json::object();
  schema["properties"] = properties_;
  if (!required_.empty()) schema["required"] = required_;
  schema["title"] = tool_name_ + "Arguments";
  schema["type"] = "object";
  return schema;
}

// ---- validation ----

namespace {

const char* type_word(const std::string& type) {
  if (type == "string") return "문자열";
  if (type == "integer") return "정수";
  if (type == "number") return "숫자";
  if (type == "boolean") return "참/거짓";
  if (type == "array") return "배열";
  if (type == "object") return "객체";
  if (type == "null") return "null";
  return nullptr;
}

std::string value_word(const Json& value) {
  switch (value.type()) {
    case Json::value_t::string: return "문자열";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned: return "정수";
    case Json::value_t::number_float: return "소수";
    case Json::value_t::boolean: return "참/거짓";
    case Json::value_t::array: return "배열";
    case Json::value_t::object: return "객체";
    case Json::value_t::null: return "null";
    default: return "알 수 없는 값";
  }
}

// The value as an integer when it is one; 3.0 counts (the assistant may send whole numbers
// as floats), 3.5 and booleans do not.
std::optional<Json> as_integer(const Json& value) {
  if (value.is_number_integer()) return value;
  if (value.is_number_float()) {
    const double d = value.get<double>();
    // the range first: converting a value outside it (1e300, NaN) is undefined
    if (d >= -9.2e18 && d <= 9.2e18 && d == static_cast<double>(static_cast<long long>(d)))
      return Json(static_cast<std::int64_t>(d));
  }
  return std::nullopt;
}

bool type_matches(const std::string& type, const Json& value) {
  if (type == "string") return value.is_string();
  if (type == "integer") return as_integer(value).has_value();
  if (type == "number") return value.is_number();
  if (type == "boolean") return value.is_boolean();
  if (type == "array") return value.is_array();
  if (type == "object") return value.is_object();
  if (type == "null") return value.is_null();
  return true;  // a type this validator does not know is not checked
}

struct Failure {
  std::string where;     // "" for the argument itself, or "2번째 항목" for an element of it
  std::string expected;  // "정수", "문자열 또는 null", or the allowed values
  bool is_enum = false;
  Json got;  // the offending value
};

// The value checked (and normalised: 3.0 -> 3 for integers) against `schema`, or a failure.
// Returns true and sets `out` on success.
bool check(const Json& schema, const Json& value, const std::string& where, Json& out, Failure& failure);

std::string expected_words(const Json& schema) {
  std::vector<std::string> words;
  auto add_type = [&](const Json& type) {
    if (!type.is_string()) return;
    const char* w = type_word(type.get<std::string>());
    std::string word = w ? w : type.get<std::string>();
    if (std::find(words.begin(), words.end(), word) == words.end()) words.push_back(word);
  };
  std::function<void(const Json&)> collect = [&](const Json& s) {
    if (!s.is_object()) return;
    if (auto it = s.find("type"); it != s.end()) {
      if (it->is_array())
        for (const auto& t : *it) add_type(t);
      else
        add_type(*it);
    }
    if (auto it = s.find("anyOf"); it != s.end() && it->is_array())
      for (const auto& branch : *it) collect(branch);
  };
  collect(schema);
  std::string text;
  for (std::size_t i = 0; i < words.size(); ++i) text += (i ? " 또는 " : "") + words[i];
  return text.empty() ? "올바른" : text;
}

bool check(const Json& schema, const Json& value, const std::string& where, Json& out, Failure& failure) {
  if (!schema.is_object()) {
    out = value;
    return true;
  }
  if (auto it = schema.find("anyOf"); it != schema.end() && it->is_array()) {
    std::optional<Failure> inner;
    for (const auto& branch : *it) {
      Json branch_out;
      Failure branch_failure;
      if (check(branch, value, where, branch_out, branch_failure)) {
        out = std::move(branch_out);
        return true;
      }
      // a branch of the value's own kind that failed inside it (an element of an array) says
      // what is wrong better than the list of kinds would
      if (!inner && branch_failure.where != where) inner = std::move(branch_failure);
    }
    failure = inner ? std::move(*inner) : Failure{where, expected_words(schema), false, value};
    return false;
  }
  Json normalised = value;
  if (auto it = schema.find("type"); it != schema.end()) {
    bool ok = false;
    std::string matched;
    if (it->is_string()) {
      ok = type_matches(it->get<std::string>(), value);
      matched = it->get<std::string>();
    } else if (it->is_array()) {
      for (const auto& t : *it) {
        if (t.is_string() && type_matches(t.get<std::string>(), value)) {
          ok = true;
          matched = t.get<std::string>();
          break;
        }
      }
    } else {
      ok = true;
    }
    if (!ok) {
      failure = {where, expected_words(schema), false, value};
      return false;
    }
    if (matched == "integer") normalised = *as_integer(value);
  }
  if (auto it = schema.find("enum"); it != schema.end() && it->is_array()) {
    if (std::find(it->begin(), it->end(), normalised) == it->end()) {
      std::string allowed;
      for (const auto& v : *it) allowed += (allowed.empty() ? "" : ", ") + v.dump(-1, ' ', false, Json::error_handler_t::replace);
      failure = {where, allowed, true, value};
      return false;
    }
  }
  if (auto it = schema.find("items"); it != schema.end() && normalised.is_array()) {
    for (std::size_t i = 0; i < normalised.size(); ++i) {
      Json item_out;
      if (!check(*it, normalised[i], where + (where.empty() ? "" : " ") + std::to_string(i + 1) + "번째 항목", item_out,
                 failure))
        return false;
      normalised[i] = std::move(item_out);
    }
  }
  out = std::move(normalised);
  return true;
}

// The offending value as quoted in a message: at most a short prefix (whole UTF-8 characters),
// so a huge argument never comes back whole.
std::string quoted(const Json& value) {
  constexpr std::size_t kMaxQuoted = 60;
  std::string text = value.dump(-1, ' ', false, Json::error_handler_t::replace);
  if (text.size() <= kMaxQuoted) return text;
  std::size_t cut = kMaxQuoted;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return text.substr(0, cut) + "…(" + std::to_string(text.size()) + "바이트 중 앞부분)";
}

}  // namespace

Json validate_arguments(const std::string& tool_name, const Json& parameters, const Json& arguments) {
  if (!arguments.is_null() && !arguments.is_object())
    throw ToolError("⚠️ `" + tool_name + "` 도구의 인자는 이름과 값을 짝지은 객체로 보내 주세요.");
  const Json given = arguments.is_null() ? Json::object() : arguments;
  if (!parameters.is_object()) return given;
  auto props_it = parameters.find("properties");
  if (props_it == parameters.end() || !props_it->is_object()) return given;
  const Json& props = *props_it;

  std::vector<std::string> required;
  if (auto it = parameters.find("required"); it != parameters.end() && it->is_array())
    for (const auto& r : *it)
      if (r.is_string()) required.push_back(r.get<std::string>());
  auto is_required = [&](const std::string& name) {
    return std::find(required.begin(), required.end(), name) != required.end();
  };

  // declared arguments in declaration order, then the undeclared ones as given
  Json out = Json::object();
  for (const auto& [name, schema] : props.items()) {
    auto it = given.find(name);
    if (it == given.end()) {
      if (is_required(name)) throw ToolError("⚠️ `" + tool_name + "` 도구의 `" + name + "` 인자가 필요해요.");
      if (schema.is_object())
        if (auto d = schema.find("default"); d != schema.end()) out[name] = *d;
      continue;
    }
    Json checked;
    Failure failure;
    if (!check(schema, *it, "", checked, failure)) {
      const std::string subject = "⚠️ `" + tool_name + "` 도구의 `" + name + "` 인자" +
                                  (failure.where.empty() ? "" : "의 " + failure.where) + "에는 ";
      if (failure.is_enum)
        throw ToolError(subject + "다음 값 중 하나를 넣어 주세요: " +
                        failure.expected + " (받은 값: " + quoted(failure.got) + ")");
      throw ToolError(subject + failure.expected +
                      " 값을 넣어 주세요(받은 값의 형식: " + value_word(failure.got) + ").");
    }
    out[name] = std::move(checked);
  }
  for (const auto& [name, value] : given.items())
    if (!props.contains(name)) out[name] = value;
  return out;
}

}  // namespace priceloom::mcp
