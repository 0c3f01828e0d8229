#pragma once
// The profile, quote status and holdings of one domestic ETF, read from the company-analysis
// site's ETF page (HTML carrying its data as JSON objects assigned to script variables, with
// "[기준:YY.MM.DD]" basis notes beside some tables), and the small readers it needs.
#include <optional>
#include <string>
#include <string_view>

#include "platform/cache.h"
#include "platform/json.h"
#include "platform/regex.h"

namespace priceloom::hanweb {

namespace lifetimes {
inline constexpr cache::Lifetimes get_etf_detail{600, 86400};
}  // namespace lifetimes

// ETF_WISEREPORT_URL: the ETF page on the company-analysis site (setting WISEREPORT, an origin).
std::string etf_wisereport_url();

// _WISEREPORT_BASIS: "[기준:YY.MM.DD]" (white space allowed after the colon).
const Regex& wisereport_basis_re();

// _parse_float: null or "" give `default_value`; otherwise the text trimmed, without "," and
// "+", read whole as a decimal number; "", "-", "N/A", "%"-text and anything else that does
// not read give `default_value`.
Json parse_float(const Json& text, const Json& default_value = 0.0);

// _normalize_day: the first eight ASCII digits of the value's text as YYYY-MM-DD when they form
// a calendar day; null otherwise (null, "", 0 and false count as empty).
Json normalize_day(const Json& value);

// _wisereport_basis_day: the basis note within 1000 characters from the first occurrence of
// `section` in the page, as YYYY-MM-DD; null when the heading or a valid note is missing.
Json wisereport_basis_day(std::string_view html, std::string_view section);

namespace wise {
// _extract_json_var: the object literal of `var <name> = {...};` in the page (first match,
// shortest literal), or nullopt when absent or not valid JSON.
std::optional<Json> extract_json_var(std::string_view page, std::string_view var_name);
}  // namespace wise

// EtfDetail: code, the summary, product and status groups that were read, status_as_of,
// holdings_as_of, and holdings (+ holdings_count, holdings_has_weight) when listed.
// HanwebCodeNotFoundError for a stock code (the site forwards to its company page) or an
// unknown code (its alert-and-redirect page); HanwebParseError when the page carries none of
// the three data blocks. Cached (600 s open / 86400 s closed).
Json get_etf_detail(const std::string& code);

}  // namespace priceloom::hanweb
