#pragma once
// An issuer's filing lists (recent rows and older page files) and the latest XBRL concept value.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/json.h"

namespace priceloom::us {

std::string submissions_url(std::int64_t cik);
std::string concept_url(std::int64_t cik, std::string_view tag);

// Column arrays (one array per column, "form" decides the count) to filing rows
// {form, filing_date, report_date, accession, primary_document, primary_doc_description, items}.
Json parse_filing_rows(const Json& columns);

// {name, tickers, sic, sic_description, rows, recent_count, has_older, pages}; SecFetchError.
Json get_submissions(std::int64_t cik);

// Rows of one older page file named by get_submissions' pages[].name. A name of another shape
// or of another CIK raises InvalidValueError before any request; SecFetchError.
Json get_submissions_page(std::int64_t cik, std::optional<std::string_view> name);

// The forms whose facts count, in order.
extern const char* const CONCEPT_FORMS[7];

// Latest value of one us-gaap concept reported in a periodic report:
// {tag, value, end, form, filed, fy, fp, unit, start}, or nullopt when the issuer has no such
// concept (404) or no usable fact. SecFetchError for every other failure.
std::optional<Json> get_concept_latest(std::int64_t cik, std::string_view tag);
// The selection step alone, over a fetched company-concept document.
std::optional<Json> select_concept_latest(const Json& document, std::string_view tag);

}  // namespace priceloom::us
