#pragma once
// Evidence of fixed fact categories in a filing's plain text (dilution, material contracts):
// per category the number of matches and a few excerpts, or the category listed as unconfirmed.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/json.h"

namespace priceloom::us {

// Ordered category name -> pattern texts (compiled case-insensitive, nothing else).
using PatternTable = std::vector<std::pair<std::string, std::vector<std::string>>>;

extern const PatternTable DILUTION_PATTERNS;
extern const PatternTable CONTRACT_PATTERNS;

// {found: {category: {total_matches, shown: [{pos, snippet}]}}, unconfirmed: [category]}.
// Positions count code points. Throws RegexError for a pattern that does not compile.
Json extract_facts(std::string_view text, const PatternTable& patterns, int max_per_category = 3);
Json extract_dilution_facts(std::string_view text);
Json extract_contract_facts(std::string_view text);

}  // namespace priceloom::us
