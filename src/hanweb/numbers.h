#pragma once
// Readers of the portal's display numbers ("259,500", "+3,643,746", "46.65%", "N/A", "-").
// A value that does not read becomes null (or the caller's default), never 0: a volume of 0
// and a net trade of 0 shares are real figures.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/json.h"

namespace priceloom::hanweb {

// _num: trims, drops every ",", "%" and "+", then reads a decimal number (optional minus,
// digits, optional fraction, optional exponent). "", "-", "N/A", booleans and anything else
// that does not read give nullopt. Always a floating-point value ("259,500" -> 259500.0).
std::optional<double> num(const Json& text);
// _num with a caller's default, returned exactly as passed.
Json num(const Json& text, const Json& default_value);

// _num_int: num() truncated toward zero (3.9 -> 3, -3.9 -> -3).
std::optional<std::int64_t> num_int(const Json& text);
Json num_int(const Json& text, const Json& default_value);

// Signed percent text: explicit sign, two decimals, "%" (7.69 -> "+7.69%", -0.001 -> "-0.00%").
std::string signed_percent(double value);

// _rate_text: signed percent text of num(value), or `default_value` when it does not read.
std::string rate_text(const Json& value, std::string default_value = "");

// _signed_rate: the row's fluctuationsRatio as signed percent text; a positive ratio is
// negated when compareToPreviousPrice.code is "4" (lower limit) or "5" (fall). "" when the
// ratio does not read.
std::string signed_rate(const Json& row);

// _price: reads text (white space at both ends allowed, nothing else cleaned) or a number;
// an integer when the value is whole, else the floating-point value. Throws
// InvalidValueError when it does not read ("259,500" does not).
Json price(const Json& text);
// _price on text without throwing: nullopt when it does not read.
std::optional<Json> try_price(std::string_view text);

// _parse_int_strict: trims, drops "," and "+", then reads an optional minus and digits only.
// "", "-", fractions ("1.5", "1.0"), "%" and letters give nullopt.
std::optional<std::int64_t> parse_int_strict(const Json& text);
std::optional<std::int64_t> parse_int_strict_text(std::string_view text);

// Strict decimal reading shared by the readers above: optional sign (when allow_plus, a
// leading "+" too), digits with an optional fraction, optional exponent; ASCII only, no
// blanks, no hex, no "inf"/"nan". nullopt when it does not read or is not finite.
std::optional<double> read_decimal(std::string_view s, bool allow_plus = false);
// An optional sign and at most 18 ASCII digits, as an integer; nullopt for anything else.
std::optional<std::int64_t> read_plain_int(std::string_view s);

}  // namespace priceloom::hanweb
