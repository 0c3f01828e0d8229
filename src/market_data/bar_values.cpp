#include "market_data/bar_values.h"

#include "platform/error.h"
#include "platform/pytext.h"

namespace priceloom::market_data {

std::optional<Decimal> price_of(const Json& row, const char* key) {
  if (!row.is_object() || !row.contains(key)) return std::nullopt;
  const Json& value = row[key];
  std::string text;
  if (value.is_number()) {
    text = pytext::number_str(value);
  } else if (value.is_string()) {
    text = value.get<std::string>();
  } else {
    return std::nullopt;
  }
  try {
    return Decimal::parse(text);
  } catch (const InvalidValueError&) {
    return std::nullopt;
  }
}

}  // namespace priceloom::market_data
