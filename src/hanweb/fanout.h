#pragma once
// How many per-code reads of one batch (chart statistics, snapshot scan, group period changes)
// run at once. Each read may make several requests; the HTTP layer's per-host cap bounds the
// requests in flight, and this bounds the threads waiting on it, so a scan of 500 codes never
// opens hundreds of connections to the portal.
#include <cstddef>

#include "platform/settings.h"

namespace priceloom::hanweb {

// longest window of trading days a batch reads per code (about 40 years)
inline constexpr int MAX_WINDOW_DAYS = 10000;

inline std::size_t batch_parallelism() {
  return static_cast<std::size_t>(settings::http_max_in_flight_per_host());
}

}  // namespace priceloom::hanweb
