#pragma once
// Reading bar values from source rows the way both web-source adapters need: a price is the
// exact decimal of the value's text form; anything unreadable is reported, never read as 0.
#include <cstdint>
#include <optional>

#include "platform/decimal.h"
#include "platform/json.h"

namespace priceloom::market_data {

// a number or a numeric text; nullopt for null, a missing key, another type or a bad text
std::optional<Decimal> price_of(const Json& row, const char* key);

}  // namespace priceloom::market_data
