#pragma once
// JSON text exactly as Python's json.dumps writes it, and a reader that keeps
// integers and floats apart and object members in their order.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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
  // false: a NaN or infinity throws NonFiniteNumberError (Python's allow_nan=False); every
  // tool result is written this way, since strict JSON readers refuse those words
  bool allow_nan = true;
};

// A float that JSON cannot hold, met by a writer with allow_nan false. Its detail names where.
PRICELOOM_ERROR_CLASS(NonFiniteNumberError, InvalidValueError, "ValueError");

// A number kept as its exact JSON text (a decimal wider than a double, an integer past 64 bits):
// a binary value of subtype kExactNumberSubtype holding the text. pyjson::dumps and
// dumps_compact write it as that number; nlohmann's own dump does not know it.
inline constexpr std::uint64_t kExactNumberSubtype = 0x4e;
// `text` must be a JSON number (not checked)
Json exact_number(std::string_view text);
// the text of an exact number; absent for any other value
std::optional<std::string_view> exact_number_text(const Json& value);

// One line with "," and ":", non-ASCII as is, invalid UTF-8 replaced: what Json::dump(-1, ' ',
// false, replace) writes, except that exact numbers are written as their text and a NaN or
// infinity throws NonFiniteNumberError instead of becoming null.
std::string dumps_compact(const Json& value);

// Json::parse (same errors), except that a number whose double would not write its value
// back (123456789.123456789, 99999999999999999999) is kept as an exact number.
Json parse_keeping_numbers(std::string_view text);

// json.dumps(value, ...). Floats use Python's repr (1e-05, 1000000000000000.0, 1e+16);
// NaN and infinities are written NaN, Infinity and -Infinity as Python does (allow_nan).
std::string dumps(const Json& value, const DumpOptions& options = {});

// The form every JSON copy inside a text result uses: one line, keys sorted at every level,
// non-ASCII unescaped, ", " and ": ", no NaN or infinity (NonFiniteNumberError).
std::string dumps_sorted_unicode(const Json& value);

// Python's repr of a float (shortest round-trip text): 1.0, 0.1, 1e-05, 1e+16, inf, nan.
std::string float_repr(double value);

PRICELOOM_ERROR_CLASS(JsonDecodeError, InvalidValueError, "JSONDecodeError");

// json.loads: raises JsonDecodeError with Python's message ("Expecting value: line 1 column 1 (char 0)").
Json loads(std::string_view text);
// loads, the tree counted against the budget of answers in memory until `counted` is dropped
// (not only while it is read): for a large tree its reader keeps a while
Json loads(std::string_view text, std::shared_ptr<const void>& counted);
// loads, except that a number whose double would not write its value back is kept as an
// exact number (as parse_keeping_numbers does)
Json loads_keeping_numbers(std::string_view text);
// loads, but the array found at `path` (object keys from the top) is not kept: each of its
// elements goes to `each` as soon as it is read, in order, and the array reads as empty. A
// long list is so never held whole. A value at `path` that is no array is kept as usual.
Json loads(std::string_view text, const std::vector<std::string>& path, const std::function<void(Json&&)>& each);

}  // namespace priceloom::pyjson
