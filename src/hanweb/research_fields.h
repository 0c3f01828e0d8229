#pragma once
// Small readers of the portal's JSON entries shared by the research, news and calendar reads.
#include <string>
#include <string_view>

#include "platform/json.h"
#include "platform/pytext.h"

namespace priceloom::hanweb::fields {

// The member of an object, or null when it is missing or the value is not an object.
inline const Json& member(const Json& obj, std::string_view key) {
  static const Json null_value;
  if (!obj.is_object()) return null_value;
  auto it = obj.find(std::string(key));
  return it == obj.end() ? null_value : *it;
}

// A field as text: missing, null, false, zero and empty values are "", anything else its str().
inline std::string text(const Json& obj, std::string_view key) {
  const Json& v = member(obj, key);
  return pytext::truthy(v) ? pytext::py_str(v) : std::string();
}

// text() with white space removed at both ends.
inline std::string stripped(const Json& obj, std::string_view key) { return pytext::strip(text(obj, key)); }

// The short name of a JSON value's kind as the diagnostics write it ("dict", "list", ...).
inline std::string type_word(const Json& v) {
  if (v.is_object()) return "dict";
  if (v.is_array()) return "list";
  if (v.is_string()) return "str";
  if (v.is_boolean()) return "bool";
  if (v.is_number_integer()) return "int";
  if (v.is_number_float()) return "float";
  return "NoneType";
}

}  // namespace priceloom::hanweb::fields
