#pragma once
// What both web-source adapters share: reading bar values from source rows (a price is the
// exact decimal of the value's text form; anything unreadable is reported, never read as 0),
// and their bar and dataset records.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "bars/records.h"
#include "platform/decimal.h"
#include "platform/json.h"

namespace priceloom::bars {

// a number or a numeric text; nullopt for null, a missing key, another type or a bad text
std::optional<Decimal> price_of(const Json& row, const char* key);

struct RowPrices {
  Decimal open, high, low, close;
};
// the four prices of a row, or nullopt when any is unreadable
std::optional<RowPrices> prices_of(const Json& row);

// Exact order of two decimals by value: negative, zero or positive as a is below, equal to or
// above b.
int compare_decimal(const Decimal& a, const Decimal& b);

// Whether a source's figures can be a bar at all: every price positive and finite as a number
// (1E+400 is not), low <= open, close <= high, and a volume that is not negative. A row that
// fails is unreadable, never data.
bool possible_bar(const RowPrices& prices, std::int64_t volume);

// a regular-session bar of a web source: complete, no cut, `minutes` long
NormalizedBar web_bar(const Moment& start, const Moment& end, const RowPrices& prices, std::int64_t volume,
                      const std::string& interval, int minutes);

// a native dataset of a web source for a request; coverage holds requested_rows and returned_rows
BarDataset web_dataset(std::vector<NormalizedBar> bars, const BarRequest& request, const std::string& market,
                       const std::string& provider, std::optional<std::string> venue, const std::string& timezone,
                       const std::string& adjustment_basis, const std::string& source_endpoint,
                       std::vector<std::string> warnings);

}  // namespace priceloom::bars
