#pragma once
// JSON text exactly as Python's json.dumps writes it, and a reader that keeps
// integers and floats apart and object members in their order.
#include <string>
#include <string_view>

#include "platform/error.h"
#include "platform/json.h"

namespace priceloom::pyjson {

struct DumpOptions {
  bool sort_keys = false;     // sort object keys by code point at every level
  bool ensure_ascii = true;   // escape every non-ASCII character as \uXXXX (surrogate pairs)
  int indent = -1;            // < 0: one line; >= 0: pretty with that many spaces
  bool html_safe = false;     // also write <, > and & as \u003c, \u003e, \u0026
  // separators; Python's defaults are ", " and ": " on one line, "," and ": " with indent
  std::string item_separator;  // empty: Python's default for the indent mode
  std::string key_separator = ": ";
};

// json.dumps(value, ...). Floats use Python's repr (1e-05, 1000000000000000.0, 1e+16);
// NaN and infinities are written NaN, Infinity and -Infinity as Python does.
std::string dumps(const Json& value, const DumpOptions& options = {});

// The form every JSON copy inside a text result uses: one line, keys sorted at every level,
// non-ASCII unescaped, ", " and ": ".
std::string dumps_sorted_unicode(const Json& value);

// Python's repr of a float (shortest round-trip text): 1.0, 0.1, 1e-05, 1e+16, inf, nan.
std::string float_repr(double value);

PRICELOOM_ERROR_CLASS(JsonDecodeError, InvalidValueError, "JSONDecodeError");

// json.loads: raises JsonDecodeError with Python's message ("Expecting value: line 1 column 1 (char 0)").
Json loads(std::string_view text);

}  // namespace priceloom::pyjson
