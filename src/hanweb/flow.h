#pragma once
// Daily investor flow of one KRX stock (net buying by institutions, foreigners, individuals).
//
// A flow row (HanwebFlowRow) is a JSON object with exactly these keys, in this order:
//   date "YYYY.MM.DD"; close (int); change (int|null); change_rate (float|null, two
//   decimals); volume (int); institutional (int); foreign (int); individual (int|null).
// Rows run from the newest business day backwards, at most one per day. Every figure is
// read by field name; a missing figure is null, never 0 (a net trade of 0 is real).
#include <cstdint>
#include <string>
#include <vector>

#include "platform/json.h"

namespace priceloom::hanweb {

inline constexpr int FLOW_PAGE_SIZE = 60;  // the largest page of one request
inline constexpr int FLOW_MAX_DAYS = 500;  // the most days one call returns

// The last `days` business days (1..500), paged backwards with a date cursor. Cached
// (300 s open / 7200 s closed). Any page failure fails the whole call; an empty first page
// is no data (empty list); an answer that is not a list is HanwebParseError.
Json get_investor_flow(const std::string& code, int days = 20);

// The row building of get_investor_flow on the raw records of all pages.
Json build_flow_rows(const std::vector<Json>& records, int days);

}  // namespace priceloom::hanweb
