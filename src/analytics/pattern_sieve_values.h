#pragma once
// Reading the loosely typed values the screener is handed (bar fields, thresholds, periods).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/json.h"

namespace priceloom::analytics::detail {

// Plain signed decimal notation (digits, optional point and exponent) with outer white space;
// nothing else (no separators, no inf or nan). Finite results only.
std::optional<double> read_decimal(std::string_view text);
// A finite number, or text in plain decimal notation; anything else (null, true/false, lists)
// is nullopt.
std::optional<double> read_number(const Json& value);
// float(value) for a threshold: numbers, true/false and decimal text. Throws InvalidValueError.
double to_float(const Json& value);
// int(value): integers, floats cut toward zero, true/false and whole-number text.
// Throws InvalidValueError.
std::int64_t to_whole(const Json& value);

}  // namespace priceloom::analytics::detail
