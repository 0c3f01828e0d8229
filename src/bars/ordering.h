#pragma once
// The ordering step every bar source applies before it builds its dataset.
#include <string>
#include <utility>
#include <vector>

#include "bars/records.h"

namespace priceloom::bars {

// Ascending by start instant (stable); of equal start instants the first in input order stays.
// The warnings hold one text when bars were dropped: duplicates are never dropped silently.
std::pair<std::vector<NormalizedBar>, std::vector<std::string>> sort_and_dedupe(std::vector<NormalizedBar> bars);

}  // namespace priceloom::bars
