#pragma once
// The ordering step every bar source applies before it builds its dataset.
#include <string>
#include <utility>
#include <vector>

#include "bars/records.h"

namespace priceloom::bars {

// Ascending by start instant (stable); of equal start instants the first in input order stays.
// The warnings hold one text when bars were dropped: duplicates are never dropped silently.
// With `differing`, it receives (ascending, each once) the starts whose bars disagree in a
// price or the volume: a repeat with the same figures is harmless, another is not.
std::pair<std::vector<NormalizedBar>, std::vector<std::string>> sort_and_dedupe(
    std::vector<NormalizedBar> bars, std::vector<Moment>* differing = nullptr);

// Says which minutes came with two different sets of figures (the first few named, on the
// market's own clock), and that the first received is what is returned.
std::string differing_minutes_warning(const std::vector<Moment>& starts);

}  // namespace priceloom::bars
