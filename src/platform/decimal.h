#pragma once
// Exact decimal numbers for prices: a sign, an integer coefficient and a power-of-ten
// exponent, as the text gave them (1.50 keeps its two places; 1.5 == 1.50 by value).
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/json.h"

namespace priceloom {

class Decimal {
 public:
  Decimal() = default;  // 0
  static Decimal from_int(std::int64_t value);
  // "[+-]digits[.digits][e[+-]digits]" or "[+-].digits…", surrounding white space allowed.
  // Throws InvalidValueError for anything else (no NaN or infinities).
  static Decimal parse(std::string_view text);

  bool negative() const noexcept { return negative_; }
  // the coefficient and exponent as held (1.50 → 150, -2)
  unsigned __int128 coefficient() const noexcept { return coefficient_; }
  int exponent() const noexcept { return exponent_; }
  bool is_zero() const noexcept { return coefficient_ == 0; }

  Decimal abs() const noexcept;
  // exact; throws InvalidValueError when the coefficient would not fit in 128 bits
  Decimal operator*(const Decimal& other) const;
  // equality by value: 1.0 == 1.00, 0 == -0.0
  bool operator==(const Decimal& other) const noexcept;

  // General Decimal Arithmetic to-scientific-string ("1.50", "1.5E+3", "1E-7", "-0")
  std::string to_sci_string() const;
  double to_double() const;
  // a JSON integer when the value is integral and fits 64 bits; else a JSON float when that
  // double's own text is this number; else the exact number (pyjson::exact_number) of
  // to_sci_string(). Throws pyjson::NonFiniteNumberError past the range of a double.
  Json to_json() const;

 private:
  bool negative_ = false;
  unsigned __int128 coefficient_ = 0;
  int exponent_ = 0;
};

}  // namespace priceloom
