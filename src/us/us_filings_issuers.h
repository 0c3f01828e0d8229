#pragma once
// US ticker to SEC issuer (CIK), from the service's company ticker file, held for 24 hours.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/json.h"

namespace priceloom::us {

struct TickerRecord {
  std::int64_t cik = 0;
  std::string title;
  std::vector<std::string> issuer_tickers;  // every ticker of the CIK, in file order
  std::string primary_ticker;               // the first of them
  bool operator==(const TickerRecord&) const = default;
};

// keyed by the upper-cased ticker
using TickerMap = std::unordered_map<std::string, TickerRecord>;

std::string ticker_map_url();
inline constexpr int kTickerTtlSeconds = 86400;

// Builds the map from the company ticker file (records without a ticker or with a CIK that is
// not an integer are skipped; a later record of the same ticker wins). Throws
// UnexpectedJsonShapeError when the file is not an object of records, or holds no usable
// record: such a file is a failed read, never an empty map.
TickerMap build_ticker_map(const Json& file);

// The process-wide map: answered from memory while younger than 24 hours by the monotonic
// clock (measured from the start of the loading call), else fetched again. A failed fetch
// raises SecFetchError ("티커 맵 조회 실패: <what happened>(<type>).") and leaves the held map as it was; an
// expired map is never returned.
std::shared_ptr<const TickerMap> load_ticker_map();

// {requested_ticker, cik, name, primary_ticker, issuer_tickers}, or nullopt when the ticker
// is empty (nothing fetched) or not in the map. SecFetchError passes through.
std::optional<Json> resolve_issuer(std::optional<std::string_view> ticker);

// Tests: forget the held map.
void clear_ticker_cache();

}  // namespace priceloom::us
