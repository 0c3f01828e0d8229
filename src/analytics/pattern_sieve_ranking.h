#pragma once
// Chart condition screener: whether a stock's metrics pass the conditions, and the order of
// the stocks that do. The order always follows a condition the user asked for; a stock whose
// ordering metric is null comes last.
#include <string_view>

#include "platform/json.h"

namespace priceloom::analytics {

// All conditions joined by AND; bounds are inclusive; a null metric never passes.
bool matches(const Json& metrics, const Json& conditions);
// The sort key, smaller first; +infinity when the ordering metric is null.
double rank_score(const Json& metrics, const Json& conditions);
// The Korean name of that ordering, for the screen header.
std::string_view sort_label(const Json& conditions);

}  // namespace priceloom::analytics
