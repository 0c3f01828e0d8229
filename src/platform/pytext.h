#pragma once
// Python str semantics the Parts rely on: str()/repr(), round(), %-formatting,
// truthiness, Unicode strip/split/lower and lengths in code points.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json.h"

namespace priceloom::pytext {

// str(value): strings as they are, everything else as repr.
std::string py_str(const Json& value);
// repr(value): 'text' (or "text" when it holds ' and no "), True/False/None, ints, float repr,
// [a, b], {'k': v}.
std::string py_repr(const Json& value);
std::string py_repr(std::string_view text);
// (a std::string or literal would otherwise be ambiguous between Json and string_view)
inline std::string py_repr(const std::string& text) { return py_repr(std::string_view(text)); }
inline std::string py_repr(const char* text) { return py_repr(std::string_view(text)); }
// repr of a tuple: (a, b), with (a,) for one element and () for none.
std::string py_repr_tuple(const std::vector<Json>& items);

// round(x, ndigits): ties to even on the exact binary value (round(2.675, 2) == 2.67).
double py_round(double x, int ndigits);
// round(x) with no digits: an integer, ties to even. Throws InvalidValueError for nan/inf.
std::int64_t py_round_int(double x);

// "%g" % x, "%.{precision}g" % x
std::string format_g(double x, int precision = 6);
// f"{x:.{decimals}f}" and, with thousands, f"{x:,.{decimals}f}" (correctly rounded, ties to even on binary).
std::string format_fixed(double x, int decimals, bool thousands = false);
// f"{n:,}"
std::string format_thousands(std::int64_t n);
// str(float) / str(int) of a number held in a Json (1.0, 1e-05, 12)
std::string number_str(const Json& number);

// bool(value): false for null, false, 0, 0.0, "", [] and {}.
bool truthy(const Json& value);

// Unicode white space as Python's str.isspace() sees it.
bool is_space(char32_t c);
std::string strip(std::string_view s);
std::string lstrip(std::string_view s);
std::string rstrip(std::string_view s);
// strip(chars): removes any of the given characters (code points) from both ends.
std::string strip_chars(std::string_view s, std::string_view chars);
// str.split() with no separator: runs of Unicode white space, no empty pieces.
std::vector<std::string> split(std::string_view s);
// str.split(sep) with a separator: empty pieces kept. maxsplit < 0: no limit.
std::vector<std::string> split(std::string_view s, std::string_view sep, int maxsplit = -1);
std::string join(const std::vector<std::string>& parts, std::string_view sep);
// str.lower()/upper() with Unicode case mapping.
std::string lower(std::string_view s);
std::string upper(std::string_view s);
// len(s) in code points
std::size_t length(std::string_view s);
// s[start:stop] in code points, negative indices counted from the end, as Python slices.
std::string slice(std::string_view s, std::optional<std::int64_t> start, std::optional<std::int64_t> stop = std::nullopt);
// UTF-8 decode/encode helpers. Invalid input never throws: each maximal invalid sequence
// reads as one U+FFFD (Python's errors="replace"); surrogates and values past U+10FFFF are
// written as U+FFFD.
struct Utf8Char {
  char32_t code;        // U+FFFD when invalid
  std::size_t length;   // bytes consumed, at least 1 while pos < s.size()
  bool valid;
};
Utf8Char decode_utf8(std::string_view s, std::size_t pos);
void append_utf8(std::string& out, char32_t c);
std::u32string to_u32(std::string_view s);
std::string to_utf8(std::u32string_view s);
bool starts_with(std::string_view s, std::string_view prefix);
bool ends_with(std::string_view s, std::string_view suffix);
// str.replace
std::string replace_all(std::string_view s, std::string_view from, std::string_view to);
// str.isdigit() (ASCII digits and other Unicode decimal digits)
bool is_digits(std::string_view s);

}  // namespace priceloom::pytext
