#pragma once
// Reading members of the portal's JSON records the way the portal source reads them
// everywhere: "empty" is absent, null, false, 0, "", [] or {}, and "A, else B" reads B when A
// is empty.
#include <string>
#include <string_view>

#include "platform/json.h"
#include "platform/pytext.h"

namespace priceloom::hanweb::rec {

// The member `key` of `obj`; null when `obj` is not an object or has no such member.
inline const Json& field(const Json& obj, std::string_view key) {
  static const Json null_value;
  if (!obj.is_object()) return null_value;
  auto it = obj.find(key);
  return it == obj.end() ? null_value : *it;
}

inline bool empty(const Json& v) { return !pytext::truthy(v); }

// The member `a`, else the member `b`.
inline const Json& either(const Json& obj, std::string_view a, std::string_view b) {
  const Json& first = field(obj, a);
  return empty(first) ? field(obj, b) : first;
}

// A value converted to text, empty text when the value is empty.
inline std::string text(const Json& v) { return empty(v) ? std::string() : pytext::py_str(v); }

// text() trimmed of surrounding white space.
inline std::string trimmed(const Json& v) { return pytext::strip(text(v)); }

}  // namespace priceloom::hanweb::rec
