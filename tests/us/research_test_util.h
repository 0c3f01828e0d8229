#pragma once
// Helpers of the US research tests: small client tables and failing reads.
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "us/us_test_util.h"
#include "yahoo/client.h"

namespace priceloom::us::testing {

inline const double kNaN = std::numeric_limits<double>::quiet_NaN();

// A table from records with the given index labels (and index name).
inline yahoo::Table table(const std::vector<Json>& records, std::vector<yahoo::Cell> index = {},
                          std::optional<std::string> index_name = std::nullopt) {
  yahoo::Table t = yahoo::Table::from_records(records);
  if (!index.empty()) t.index = std::move(index);
  t.index_name = std::move(index_name);
  return t;
}

// A zone-aware timestamp of a New York wall-clock time.
inline yahoo::Timestamp ny(int y, unsigned m, unsigned d, int hh = 0, int mm = 0) {
  return yahoo::Timestamp::in_zone(et(y, m, d, hh, mm), et_zone());
}

[[noreturn]] inline void rate_limited() {
  throw yahoo::RateLimitedError(yahoo::kRateLimitedMessage, "test answered HTTP 429", 429);
}
[[noreturn]] inline void not_found() { throw yahoo::NotFoundError("없어요.", "test answered HTTP 404", 404); }
[[noreturn]] inline void bad_shape() { throw std::out_of_range("unexpected shape"); }

class ResearchTest : public UsSourceTest {
 protected:
  // AAPL known with the given extra quote fields
  void quote(Json fields = Json::object(), const std::string& symbol = "AAPL") {
    Json q{{"symbol", symbol}};
    for (auto it = fields.begin(); it != fields.end(); ++it) q[it.key()] = it.value();
    fake->set_quote(symbol, q);
  }
  std::size_t calls_of(std::string_view prefix) const {
    std::size_t n = 0;
    for (const auto& c : fake->research_calls()) n += c.rfind(prefix, 0) == 0;
    return n;
  }
};

}  // namespace priceloom::us::testing
