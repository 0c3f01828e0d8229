#pragma once
// One filing document as searchable plain text, and keyword hits with marked excerpts.
// Positions and lengths count code points.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json.h"
#include "platform/regex.h"

namespace priceloom::us {

// Excerpts a caller shows for one keyword (applied by the callers, not here).
inline constexpr int FIND_MAX_MATCHES = 5;
// Context an excerpt takes on each side of the hit.
inline constexpr int FIND_CONTEXT_CHARS = 300;

// <[^>]+>: any tag
const Regex& tag_re();

// Scripts and styles out, line-ending tags to line breaks, other tags to blanks, character
// references decoded, blank runs collapsed, blank lines removed, trimmed.
std::string html_to_text(std::string_view html);

// The document at filing_url(cik, accession, document) as plain text. InvalidValueError for
// a bad accession or document name (before any request); SecFetchError
// ("원문 조회 실패(<document>): <type>").
std::string fetch_filing_text(std::int64_t cik, std::string_view accession, std::string_view document);

// Every non-overlapping position of `keyword` in `text`, compared lower-cased; positions are
// those of the lower-cased text. An empty keyword finds nothing.
std::vector<std::int64_t> find_all_matches(std::string_view text, std::string_view keyword);
// The same search counting every hit and keeping the first `keep` positions only (what a
// reader shows), so that a text of hits never becomes a list many times its size. The
// lower-cased copy it searches is metered (http::ReadMeter).
struct KeywordMatches {
  std::int64_t count = 0;
  std::vector<std::int64_t> first;
};
KeywordMatches count_matches(std::string_view text, std::string_view keyword, std::size_t keep);

// One {pos, snippet} per position, in the given order: FIND_CONTEXT_CHARS around the hit,
// the hit between "**", "…" at each cut end. Positions are clamped as Python slices are.
Json match_snippets(std::string_view text, std::string_view keyword, const std::vector<std::int64_t>& positions);

// Code-point helpers over UTF-8 text.
std::size_t cp_length(std::string_view text);
// byte offset of code point `index` (clamped to the end)
std::size_t cp_to_byte(std::string_view text, std::size_t index);

}  // namespace priceloom::us
