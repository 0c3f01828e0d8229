#pragma once
// Indicator calculator over daily bar rows ({"date", "open", "high", "low", "close", "volume"},
// oldest first). A figure whose window is longer than the bars given is null, never 0.
#include <string>
#include <string_view>
#include <utility>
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

// Splits daily bar rows into (valid, excluded), both arrays of the rows as given, in order.
// A bar is valid when its date is eight digits, its four prices are finite numbers above 0
// with low <= open, close <= high, and its volume is a number of 0 or more; anything else
// (the portal's zero-price bars of halted days, broken rows) is excluded. Throws
// LookupFailedError for a row that is not an object or lacks one of the six keys, and
// InvalidValueError when `bars` is not an array.
std::pair<Json, Json> split_valid_bars(const Json& bars);
// The six fields of a bar row, found in one pass over its members (a row is read many times
// in batch statistics). Throws LookupFailedError like split_valid_bars.
struct BarFields {
  const Json* date = nullptr;
  const Json* open = nullptr;
  const Json* high = nullptr;
  const Json* low = nullptr;
  const Json* close = nullptr;
  const Json* volume = nullptr;
};
BarFields bar_fields(const Json& row);
// The test of split_valid_bars for one row (same errors), for callers that keep pointers.
bool is_valid_bar(const Json& row);
bool is_valid_bar(const BarFields& fields);

// KRX daily price limit (fraction of the previous close) on a day "YYYYMMDD": 0.30 from
// 2015-06-15, 0.15 before.
double krx_price_limit(std::string_view date);

// Finding on whether KRX daily bars (valid bars, oldest first) hold adjusted prices or join
// prices of different bases:
//   {"adjusted_prices": bool,  // some price is off the KRX tick grid: retro-adjusted, not traded
//    "off_tick_bars": int,     // bars with such a price
//    "breaks": [{"date", "prev_close", "close", "change_pct"}],  // close moves beyond the daily
//                              // limit, impossible in trading: an unadjusted split, merger or
//                              // capital change (or a relisting); the latest three
//    "note": Korean text or null}
Json detect_adjusted_krx_prices(const Json& bars);
// The same over the fields of rows held elsewhere (no copies, no second look-up).
Json detect_adjusted_krx_prices(const std::vector<BarFields>& bars);

}  // namespace priceloom::surface
