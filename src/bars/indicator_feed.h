#pragma once
// Bars as the indicator calculator takes them.
#include <string>
#include <vector>

#include "bars/records.h"
#include "platform/json.h"

namespace priceloom::bars {

// the bars whose `complete` is exactly true, in order
std::vector<NormalizedBar> filter_completed(const std::vector<NormalizedBar>& bars);
// one {"date", "open", "high", "low", "close", "volume"} per bar; prices as floats
Json bars_to_ohlcv(const std::vector<NormalizedBar>& bars);
// 2026-03-02T09:00:00+09:00 (six fraction digits only when not zero)
std::string iso_text(const Moment& moment);

}  // namespace priceloom::bars
