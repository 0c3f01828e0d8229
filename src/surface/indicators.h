#pragma once
// Indicator calculator over daily bar rows ({"date", "open", "high", "low", "close", "volume"},
// oldest first). A figure whose window is longer than the bars given is null, never 0.
#include <string>
#include <vector>

#include "platform/json.h"

namespace priceloom::surface {

// Known names: "ma_phase", "rsi", "volume", "position". The result holds one object per name
// asked for, in the order asked:
//   ma_phase: {"ma5", "ma20", "ma60", "phase", "phase_label"}  phase "bullish" (5>20>60),
//             "bearish" (5<20<60) or "mixed"; label Korean; null until 60 bars
//   rsi:      {"period": 14, "value", "state"}  Wilder's RSI; state "과매수" (>= 70),
//             "과매도" (<= 30) or "중립"; null until 15 bars or when prices never moved
//   volume:   {"last", "avg_20b", "ratio_vs_avg_20b"}  last volume against the average of the
//             20 bars before it; null until 21 bars or when that average is 0
//   position: {"high_52w", "low_52w", "pct_from_high_52w", "pct_from_low_52w"}  over the last
//             252 bars; null until 252 bars
// Throws InvalidValueError for an unknown name or a bar value that is not a number, and
// LookupFailedError for a row without one of the keys read.
Json compute_indicators(const Json& bars, const std::vector<std::string>& names);

// Support and resistance zones from swing highs and lows of a table of bar rows (array of row
// objects, ascending by date, extra columns allowed). Result:
//   {"support_levels": [...], "resistance_levels": [...]}, each level
//   {"price_range": [low, high], "kind", "strength" ("strong"|"medium"|"weak"), "touches"}
// Zones below the last close are support (nearest first), above it resistance (nearest first),
// at most three of each. Integer prices give integer bounds.
Json compute_support_resistance(const Json& table);

}  // namespace priceloom::surface
