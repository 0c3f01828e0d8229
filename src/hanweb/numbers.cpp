/*
 * Turns display text and JSON values into numbers, or into nullopt when they do not read. Two
 * scanners do the groundwork: read_plain_int for short integers and read_decimal for the full
 * decimal grammar. num strips decoration before read_decimal, and num_int, rate_text and
 * signed_rate build on its result; try_price and price trim only the ends. parse_int_strict_text
 * walks the characters itself and checks for overflow at each digit. Nothing is stored between
 * calls, so their order does not matter.
 */
#include "hanweb/numbers.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>

#include "platform/error.h"
#include "hanweb/text_util.h"
#include "platform/pytext.h"

namespace priceloom::hanweb {

namespace tu = text;

namespace {

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

std::string remove_chars(std::string_view s, std::string_view drop) {
  std::string out;
  out.reserve(s.size());
  for (char c : s)
    if (drop.find(c) == std::string_view::npos) out.push_back(c);
  return out;
}

// Whole doubles that fit an int64 become integers.
std::optional<std::int64_t> whole(double v) {
  if (!std::isfinite(v) || std::trunc(v) != v) return std::nullopt;
  // The upper test is >= because 9223372036854775808 (2^63) is exactly a double while the largest
  // int64 is not; casting 2^63 would be undefined behaviour.
  if (v < -9223372036854775808.0 || v >= 9223372036854775808.0) return std::nullopt;
  return static_cast<std::int64_t>(v);
}

std::optional<double> json_number(const Json& v) {
  if (v.is_number_integer() || v.is_number_unsigned() || v.is_number_float()) {
    // Integers beyond 2^53 can lose their last digits here: 9007199254740993 becomes
    // 9007199254740992.
    double d = v.get<double>();
    if (!std::isfinite(d)) return std::nullopt;
    return d;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::int64_t> read_plain_int(std::string_view s) {
  std::size_t i = 0;
  bool negative = false;
  if (i < s.size() && (s[i] == '-' || s[i] == '+')) negative = s[i++] == '-';
  std::size_t digits = s.size() - i;
  // At most 18 digits stay below 10^18, well inside int64, so the loop needs no overflow check. A
  // 19-digit text gives nullopt, and try_price then reads it as a double.
  if (digits == 0 || digits > 18) return std::nullopt;
  std::int64_t v = 0;
  for (; i < s.size(); ++i) {
    if (!is_ascii_digit(s[i])) return std::nullopt;
    v = v * 10 + (s[i] - '0');
  }
  return negative ? -v : v;
}

// Checks the grammar by hand before converting, because from_chars on its own would accept "inf"
// and "nan" and stop without an error at trailing text.
std::optional<double> read_decimal(std::string_view s, bool allow_plus) {
  std::size_t i = 0, n = s.size();
  if (i < n && (s[i] == '-' || (allow_plus && s[i] == '+'))) ++i;
  std::size_t int_digits = 0, frac_digits = 0;
  while (i < n && is_ascii_digit(s[i])) ++i, ++int_digits;
  if (i < n && s[i] == '.') {
    ++i;
    while (i < n && is_ascii_digit(s[i])) ++i, ++frac_digits;
  }
  // One digit on either side of the point is enough: "5." and ".5" pass, "." and "-" do not.
  if (int_digits + frac_digits == 0) return std::nullopt;
  if (i < n && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < n && (s[i] == '-' || s[i] == '+')) ++i;
    std::size_t exp_digits = 0;
    while (i < n && is_ascii_digit(s[i])) ++i, ++exp_digits;
    if (exp_digits == 0) return std::nullopt;
  }
  if (i != n) return std::nullopt;
  // from_chars takes no leading "+"
  std::string_view body = s;
  if (!body.empty() && body.front() == '+') body.remove_prefix(1);
  double value = 0;
  auto res = std::from_chars(body.data(), body.data() + body.size(), value, std::chars_format::general);
  // out of double range (1e999, 1e-999) is not a figure the portal sends; it does not read
  if (res.ec != std::errc() || res.ptr != body.data() + body.size()) return std::nullopt;
  if (!std::isfinite(value)) return std::nullopt;
  return value;
}

std::optional<double> num(const Json& text) {
  if (text.is_null() || text.is_boolean()) return std::nullopt;
  if (text.is_number()) return json_number(text);
  std::string raw = text.is_string() ? text.get<std::string>() : pytext::py_str(text);
  // Trimming comes before the drop, so only outer blanks go: " 46.65% " becomes "46.65", while "1
  // 000" keeps its blank and does not read.
  std::string cleaned = remove_chars(tu::strip(raw), ",%+");
  if (cleaned.empty() || cleaned == "-" || cleaned == "N/A") return std::nullopt;
  return read_decimal(cleaned);
}

Json num(const Json& text, const Json& default_value) {
  auto v = num(text);
  return v ? Json(*v) : default_value;
}

std::optional<std::int64_t> num_int(const Json& text) {
  auto v = num(text);
  if (!v) return std::nullopt;
  double t = std::trunc(*v);
  // Casting a double outside int64 is undefined, so a figure such as 1e19 gives nullopt instead.
  if (t < -9223372036854775808.0 || t >= 9223372036854775808.0) return std::nullopt;
  return static_cast<std::int64_t>(t);
}

Json num_int(const Json& text, const Json& default_value) {
  auto v = num_int(text);
  return v ? Json(*v) : default_value;
}

std::string signed_percent(double value) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%+.2f%%", value);
  return buf;
}

std::string rate_text(const Json& value, std::string default_value) {
  auto v = num(value);
  return v ? signed_percent(*v) : default_value;
}

std::string signed_rate(const Json& row) {
  if (!row.is_object()) return "";
  auto it = row.find("fluctuationsRatio");
  auto v = num(it == row.end() ? Json() : *it);
  if (!v) return "";
  std::string code;
  if (auto cmp = row.find("compareToPreviousPrice"); cmp != row.end() && cmp->is_object() && pytext::truthy(*cmp)) {
    if (auto c = cmp->find("code"); c != cmp->end() && pytext::truthy(*c)) code = pytext::py_str(*c);
  }
  double value = *v;
  // Only a positive ratio is flipped, so one that already carries its minus is not turned back:
  // with code "5", both "1.25" and "-1.25" give "-1.25%".
  if ((code == "4" || code == "5") && value > 0) value = -value;
  return signed_percent(value);
}

namespace {
Json whole_or_float(double v) {
  if (auto w = whole(v)) return Json(*w);
  return Json(v);
}
}  // namespace

std::optional<Json> try_price(std::string_view text) {
  std::string_view t = tu::strip(text);
  if (auto i = read_plain_int(t)) return Json(*i);  // the common case: a whole price
  // Reached by fractions, exponents and long integers: "2.5e3" reads as 2500.0 and leaves as the
  // integer 2500.
  auto v = read_decimal(t, true);
  if (!v) return std::nullopt;
  return whole_or_float(*v);
}

Json price(const Json& value) {
  std::optional<Json> out;
  if (value.is_number()) {
    if (auto v = json_number(value)) out = whole_or_float(*v);
  } else if (value.is_string()) {
    out = try_price(value.get_ref<const std::string&>());
  }
  if (!out) throw InvalidValueError("가격을 숫자로 읽지 못했어요: " + pytext::py_repr(value));
  return *out;
}

std::optional<std::int64_t> parse_int_strict(const Json& text) {
  if (text.is_null()) return std::nullopt;
  if (text.is_number_integer()) return text.get<std::int64_t>();
  if (text.is_string()) return parse_int_strict_text(text.get_ref<const std::string&>());
  // Other kinds, floats and booleans among them, are judged by their text form, so a "." or a
  // letter in it makes them fail.
  return parse_int_strict_text(pytext::py_str(text));
}

std::optional<std::int64_t> parse_int_strict_text(std::string_view raw) {
  // every "," and "+" goes; what is left must be an optional minus and digits
  std::string_view s = tu::strip(raw);
  bool negative = false, sign_possible = true;
  std::size_t digits = 0;
  std::int64_t value = 0;
  for (char c : s) {
    if (c == ',' || c == '+') continue;
    // Skipped commas and pluses do not close the sign position, so "+-5" reads as -5; "--5" and
    // "5-" fail at the digit test.
    if (c == '-' && sign_possible) {
      negative = true;
      sign_possible = false;
      continue;
    }
    sign_possible = false;
    if (!is_ascii_digit(c)) return std::nullopt;
    ++digits;
    // The magnitude is built as a positive number, so negating it at the end cannot overflow.
    if (__builtin_mul_overflow(value, 10, &value) || __builtin_add_overflow(value, c - '0', &value)) return std::nullopt;
  }
  if (digits == 0) return std::nullopt;
  return negative ? -value : value;
}

}  // namespace priceloom::hanweb
