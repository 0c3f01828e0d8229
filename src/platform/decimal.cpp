/*
 * Turns number text or a 64-bit integer into a sign, a 128-bit coefficient and a power-of-ten
 * exponent, then compares, multiplies and prints such values without rounding. Coefficients keep
 * their trailing zeros, so equality and JSON output work on normalised copies. JSON output tries
 * an integer first, then a double, then exact text; it checks the double by printing it, parsing
 * that text again and comparing. Input or results outside the limits throw instead of wrapping.
 */
#include "platform/decimal.h"

#include <cmath>
#include <cstdlib>
#include <limits>

#include "platform/error.h"
#include "platform/pyjson.h"

namespace priceloom {
namespace {

using u128 = unsigned __int128;
constexpr int kMaxExponent = 1'000'000;  // far beyond any price; keeps exponent sums in range

[[noreturn]] void bad_number(std::string_view text) {
  // Quotes at most 40 bytes of the input, so a very long text cannot swell the message.
  std::string shown(text.substr(0, 40));
  throw InvalidValueError("숫자로 읽을 수 없는 값이에요: " + shown, "not a decimal number");
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// Peels digits off the low end, because std::to_string has no overload for 128-bit integers.
std::string digits_of(u128 v) {
  if (v == 0) return "0";
  std::string out;
  while (v > 0) {
    out.insert(out.begin(), static_cast<char>('0' + static_cast<int>(v % 10)));
    v /= 10;
  }
  return out;
}

// coefficient without trailing zeros, exponent raised to match
void normalise(u128& c, int& e) {
  // Zero has to leave here: 0 % 10 is 0, so the loop below would never end.
  if (c == 0) {
    e = 0;
    return;
  }
  while (c % 10 == 0) {
    c /= 10;
    ++e;
  }
}

}  // namespace

Decimal Decimal::from_int(std::int64_t value) {
  Decimal d;
  d.negative_ = value < 0;
  // Negating INT64_MIN directly would overflow, so one is added before the negation and again
  // after it: -5 gives 4, then 5.
  d.coefficient_ = value < 0 ? static_cast<u128>(-(value + 1)) + 1 : static_cast<u128>(value);
  return d;
}

Decimal Decimal::parse(std::string_view text) {
  std::string_view s = text;
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  Decimal d;
  std::size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) d.negative_ = s[i++] == '-';
  int digits = 0;
  int significant = 0;
  int fraction_digits = 0;
  bool point = false;
  for (; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '.') {
      if (point) bad_number(text);
      point = true;
      continue;
    }
    if (c < '0' || c > '9') break;
    ++digits;
    if (point) ++fraction_digits;
    // Leading zeros are not counted, so 0.00012 has two significant digits. The limit of 38 keeps
    // the coefficient below 10^38, which fits in 128 bits, so the multiplication cannot overflow.
    if (significant > 0 || c != '0') {
      if (++significant > 38) bad_number(text);
      d.coefficient_ = d.coefficient_ * 10 + static_cast<u128>(c - '0');
    }
  }
  // Refuses empty text, a lone sign, "." and "e5".
  if (digits == 0) bad_number(text);
  long long exp = 0;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    bool exp_negative = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) exp_negative = s[i++] == '-';
    if (i == s.size()) bad_number(text);
    for (; i < s.size(); ++i) {
      if (s[i] < '0' || s[i] > '9') bad_number(text);
      exp = exp * 10 + (s[i] - '0');
      // Checked after every digit, so a long exponent is refused before exp can overflow.
      if (exp > kMaxExponent) bad_number(text);
    }
    if (exp_negative) exp = -exp;
  }
  if (i != s.size()) bad_number(text);
  // Each digit after the point lowers the exponent by one: 1.50 becomes 150 and -2, 1.5e3 becomes
  // 15 and 2.
  exp -= fraction_digits;
  if (exp < -kMaxExponent || exp > kMaxExponent) bad_number(text);
  d.exponent_ = static_cast<int>(exp);
  return d;
}

Decimal Decimal::abs() const noexcept {
  Decimal d = *this;
  d.negative_ = false;
  return d;
}

Decimal Decimal::operator*(const Decimal& other) const {
  Decimal d;
  // The product must fit in 128 bits; an overflow throws and no rounded value is returned.
  if (__builtin_mul_overflow(coefficient_, other.coefficient_, &d.coefficient_)) {
    throw InvalidValueError("숫자가 너무 커서 계산할 수 없어요", "decimal coefficient overflow");
  }
  const long long exp = static_cast<long long>(exponent_) + other.exponent_;
  if (exp < -kMaxExponent || exp > kMaxExponent) {
    throw InvalidValueError("숫자가 너무 커서 계산할 수 없어요", "decimal exponent overflow");
  }
  d.exponent_ = static_cast<int>(exp);
  d.negative_ = negative_ != other.negative_;
  return d;
}

bool Decimal::operator==(const Decimal& other) const noexcept {
  // Works on copies, so the operands keep their places: 15, -1 and 150, -2 both reduce to 15, -1.
  u128 a = coefficient_, b = other.coefficient_;
  int ea = exponent_, eb = other.exponent_;
  normalise(a, ea);
  normalise(b, eb);
  if (a == 0 && b == 0) return true;
  return negative_ == other.negative_ && a == b && ea == eb;
}

std::string Decimal::to_sci_string() const {
  const std::string c = digits_of(coefficient_);
  const long long len = static_cast<long long>(c.size());
  // Power of ten of the first digit: 150 with exponent -2 gives -2 + 3 - 1 = 0. Plain notation is
  // used down to -6.
  const long long adjusted = exponent_ + len - 1;
  std::string out = negative_ ? "-" : "";
  if (exponent_ <= 0 && adjusted >= -6) {
    if (exponent_ == 0) return out + c;
    // 150 with -2 gives 1, hence "1.50"; 5 with -3 gives -2, hence two zeros after "0." and
    // "0.005".
    const long long point = len + exponent_;  // digits before the point
    if (point > 0) return out + c.substr(0, static_cast<std::size_t>(point)) + "." + c.substr(static_cast<std::size_t>(point));
    return out + "0." + std::string(static_cast<std::size_t>(-point), '0') + c;
  }
  out += c.substr(0, 1);
  if (len > 1) out += "." + c.substr(1);
  out += adjusted >= 0 ? "E+" : "E-";
  out += std::to_string(adjusted >= 0 ? adjusted : -adjusted);
  return out;
}

// strtod gives infinity when the value is too large; to_json tests for that.
double Decimal::to_double() const { return std::strtod(to_sci_string().c_str(), nullptr); }

Json Decimal::to_json() const {
  u128 c = coefficient_;
  int e = exponent_;
  normalise(c, e);
  // After normalising, a nonzero value with an exponent above 19 is beyond 64 bits, so the scaling
  // loop is skipped.
  if (e >= 0 && e <= 19) {
    u128 v = c;
    bool fits = true;
    for (int i = 0; i < e && fits; ++i) fits = !__builtin_mul_overflow(v, static_cast<u128>(10), &v);
    const u128 limit = negative_ ? static_cast<u128>(std::numeric_limits<std::int64_t>::max()) + 1
                                 : static_cast<u128>(std::numeric_limits<std::int64_t>::max());
    if (fits && v <= limit) {
      if (v == 0) return Json(0);
      // Subtracting one before the cast keeps 2^63 in range, so INT64_MIN comes out without
      // overflow.
      if (negative_) return Json(static_cast<std::int64_t>(-static_cast<std::int64_t>(v - 1) - 1));
      return Json(static_cast<std::int64_t>(v));
    }
  }
  const double value = to_double();
  if (!std::isfinite(value)) {
    // a reader would take it for infinity: refused like one
    const std::string shown = to_sci_string().substr(0, 40);
    throw pyjson::NonFiniteNumberError("숫자가 너무 커서 결과에 쓸 수 없어요(받은 값: " + shown +
                                           "). 원천이 잘못된 값을 준 것 같아요. 잠시 후 다시 시도해 주세요.",
                                       "decimal " + shown + " is beyond the range of a double");
  }
  // a double whose own text is this very number stays a plain float; any other figure goes out
  // as its exact text rather than as the nearest double
  if (Decimal::parse(pyjson::float_repr(value)) == *this) return Json(value);
  // Reached when the double's text parses to a different value, so no digits are lost.
  return pyjson::exact_number(to_sci_string());
}

}  // namespace priceloom
