/*
 * Converts loosely typed JSON values to numbers under two policies. read_decimal and read_number
 * report an unreadable value as nullopt, for callers that can do without it, while to_float and
 * to_whole throw InvalidValueError through not_a_number. to_float builds on read_number and adds
 * true/false; to_whole has its own integer path so that large integers do not lose digits in a
 * double.
 */
#include "analytics/pattern_sieve_values.h"

#include <charconv>
#include <cmath>

#include "platform/error.h"
#include "platform/pytext.h"

namespace priceloom::analytics::detail {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Being noreturn lets to_float and to_whole end on this call without a return value.
[[noreturn]] void not_a_number(const Json& value) {
  throw InvalidValueError("숫자로 읽을 수 없는 조건 값이에요: " + pytext::py_str(value),
                          "not a number: " + pytext::py_repr(value));
}

}  // namespace

std::optional<double> read_decimal(std::string_view raw) {
  const std::string text = pytext::strip(raw);
  std::size_t i = 0;
  bool negative = false;
  // The sign is taken off by hand because from_chars does not accept a leading plus. "-1.5e2" is
  // parsed from "1.5e2" as 150 and negated at the end.
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  const std::size_t body = i;
  std::size_t int_digits = 0, frac_digits = 0;
  while (i < text.size() && is_digit(text[i])) ++i, ++int_digits;
  if (i < text.size() && text[i] == '.') {
    ++i;
    while (i < text.size() && is_digit(text[i])) ++i, ++frac_digits;
  }
  // One digit on either side of the point is enough: ".5" and "5." pass, "." does not. This scan
  // also keeps out "inf" and "nan", which from_chars would take.
  if (int_digits + frac_digits == 0) return std::nullopt;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    std::size_t exp_digits = 0;
    while (i < text.size() && is_digit(text[i])) ++i, ++exp_digits;
    if (exp_digits == 0) return std::nullopt;
  }
  if (i != text.size()) return std::nullopt;
  double value = 0.0;
  auto [end, ec] = std::from_chars(text.data() + body, text.data() + text.size(), value);
  // The shape is already checked, so this catches mainly range: "1e400" is well formed but does
  // not fit a double.
  if (ec != std::errc() || end != text.data() + text.size() || !std::isfinite(value)) return std::nullopt;
  return negative ? -value : value;
}

std::optional<double> read_number(const Json& value) {
  switch (value.type()) {
    case Json::value_t::number_integer:
      return static_cast<double>(*value.get_ptr<const Json::number_integer_t*>());
    case Json::value_t::number_unsigned:
      return static_cast<double>(*value.get_ptr<const Json::number_unsigned_t*>());
    case Json::value_t::number_float: {
      const double x = *value.get_ptr<const Json::number_float_t*>();
      if (!std::isfinite(x)) return std::nullopt;
      return x;
    }
    case Json::value_t::string:
      return read_decimal(value.get_ref<const std::string&>());
    default:
      return std::nullopt;
  }
}

double to_float(const Json& value) {
  // Handled first because read_number refuses booleans.
  if (value.is_boolean()) return value.get<bool>() ? 1.0 : 0.0;
  if (auto number = read_number(value)) return *number;
  not_a_number(value);
}

std::int64_t to_whole(const Json& value) {
  switch (value.type()) {
    case Json::value_t::boolean:
      return value.get<bool>() ? 1 : 0;
    case Json::value_t::number_integer:
      return value.get<std::int64_t>();
    case Json::value_t::number_unsigned: {
      const auto n = value.get<std::uint64_t>();
      // A larger value would not fit the signed result.
      if (n > static_cast<std::uint64_t>(INT64_MAX)) not_a_number(value);
      return static_cast<std::int64_t>(n);
    }
    case Json::value_t::number_float: {
      const double x = std::trunc(value.get<double>());
      // The upper test is >= because 2^63 is one past the largest int64, while -2^63 itself fits.
      // The range must be checked before the cast, which is undefined for values outside it.
      if (!std::isfinite(x) || x >= 9223372036854775808.0 || x < -9223372036854775808.0) not_a_number(value);
      return static_cast<std::int64_t>(x);
    }
    case Json::value_t::string: {
      const std::string text = pytext::strip(value.get_ref<const std::string&>());
      std::size_t begin = (!text.empty() && (text[0] == '+' || text[0] == '-')) ? 1 : 0;
      // Covers both empty text and a lone sign, and so keeps text[0] valid further down.
      if (begin == text.size()) not_a_number(value);
      for (std::size_t i = begin; i < text.size(); ++i) {
        // Digits only, so "20.0" is refused here although to_float reads it and the number 20.0 is
        // accepted.
        if (!is_digit(text[i])) not_a_number(value);
      }
      std::int64_t n = 0;
      auto [end, ec] = std::from_chars(text.data() + begin, text.data() + text.size(), n);
      if (ec != std::errc() || end != text.data() + text.size()) not_a_number(value);
      // The magnitude was parsed as a non-negative number, so negating it cannot overflow.
      return text[0] == '-' ? -n : n;
    }
    default:
      not_a_number(value);
  }
}

}  // namespace priceloom::analytics::detail
