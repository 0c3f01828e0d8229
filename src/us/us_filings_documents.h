#pragma once
// Documents of one filing in the EDGAR archive, and which of them are press-release exhibits.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/json.h"

namespace priceloom::us {

// The archive folder of an accession number: "##########-##-######" or its 18 digits give
// the 18 digits. Anything else (blanks included) raises InvalidValueError with a Korean
// message, so no caller text ever shapes an archive address.
std::string accession_folder(std::string_view accession);
// The dashed form "##########-##-######" of a valid accession number.
std::string accession_dashed(std::string_view accession);
// A document name: letters, digits, ".", "_" and "-", not starting with "."; otherwise
// InvalidValueError. An empty name is the folder itself.
void check_document_name(std::string_view document);

// Host + "/Archives/edgar/data/{cik}/{folder}/{document}"; a null or empty document gives
// the folder address ending in "/". InvalidValueError for a bad accession or document.
std::string filing_url(std::int64_t cik, std::optional<std::string_view> accession,
                       std::optional<std::string_view> document);

// Entries {name, size} of the filing's index.json; SecFetchError.
Json fetch_filing_index(std::int64_t cik, std::optional<std::string_view> accession);

// File name to document type, read from the filing's "-index.htm" page; SecFetchError.
Json fetch_filing_doc_types(std::int64_t cik, std::optional<std::string_view> accession);
// The parsing step alone: an ordered object of file name to type, neither ever empty.
Json parse_filing_doc_types(std::string_view html);

// The EX-99 exhibits among `docs`: {name, type, basis} with basis "index_type" (chosen by
// its type) or "file_name" (by its name, only when there is no type map). `limit` as a
// Python slice end: nullopt all, negative -n all but the last n.
Json press_release_exhibits(const Json& docs, const Json& doc_types, std::optional<std::string_view> exclude = std::nullopt,
                            std::optional<std::int64_t> limit = 3);

}  // namespace priceloom::us
