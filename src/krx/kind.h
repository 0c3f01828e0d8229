#pragma once
// The KRX disclosure channel (KIND): one page of a stock's disclosures with the minute each was
// filed, read from the channel's HTML search form. The portal's own disclosure list has dates
// only; minute-exact filing times come from here.
//
// A refused answer or a page that cannot be read raises hanweb::HanwebParseError, so a failure
// of the channel reaches the user like any other source that answered in an unexpected shape
// (and is counted under the portal's source-health name). A request that gets no answer raises
// the transport's own error, unchanged.
#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/cache.h"
#include "platform/http.h"
#include "platform/json.h"

namespace priceloom::krx {

// ---- addresses (host setting PRICELOOM_ENDPOINT_KIND) ---------------------------------------
std::string kind_origin();
// the search endpoint the form is posted to
std::string kind_details_url();
// the disclosure viewer of one acceptance number
std::string kind_viewer_url(std::string_view acptno);

// ---- constants ---------------------------------------------------------------------------
inline constexpr std::string_view NO_RESULT = "조회된 결과값이 없습니다";
inline constexpr std::string_view ROUTINE_TYPE_CODE = "0805";
// short name of the routine kind for callers (U+00B7 MIDDLE DOT)
inline constexpr std::string_view ROUTINE_LABEL = "임원·주요주주 소유 보고";
inline constexpr std::string_view KIND_SOURCE = "KIND";

// The channel's disclosure type groups: group code -> its detail type codes separated by single
// spaces. The order is the order of the form fields of the "except_routine" filter. An entry
// holding a bar ("0140|0351") is one entry.
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 14> KIND_TYPE_CODES = {{
    {"01",
     "0161 0172 0162 0135 0174 0184 0171 0182 0108 0109 0110 0111 0112 0101 0113 0114 0116 0117 0183 0107 0163 "
     "0120 0121 0122 0123 0173 0124 0125 0185 0168 0127 0129 0167 0103 0130 0134 0104 0170 0106 0138 0181 0177 "
     "0139 0140|0351 0179 0175 0119 0164 0126 0131 0143 0186 0144 0145 0176 0178 0146 0147 0148 0149 0152 0102 "
     "0154 0155 0151 0180 0156 0157 0159 0160 0133"},
    {"02",
     "0364 0301 0359 0363 0350 0303 0305 0306 0358 0309 0311 0357 0345 0344 0346 0360 0361 0312 0313 0315 0328 "
     "0365 0347 0318 0353 0321 0354 0355 0322 0326 0351|0140 0332 0319 0342 0343 0341 0356 0336 0339"},
    {"03", "0205 0299 0204 0203 0202 0201"},
    {"04", "0425 0402 0429 0401 0423 0499 0430 0404 0405 0442 0428 0433 0441 0408 0409 0410 0446 0424 0426 0427"},
    {"13", "1307 1301 1305 1306 1302 1308 1310 1311 1304 1309 1303"},
    {"14", "1403 1402 1401 1404"},
    {"05", "0505 0507 0504 0502 0503 0501 0506"},
    {"06", "0611 0699 0613 0614 0604 0612 0608 0602 0605 0601 0606 0609 0610 0603"},
    {"07", "0799 0712 0708 0714 0707 0710 0711 0706 0702 0713 0703 0701 0704 0705"},
    {"08", "0808 0899 0807 0806 0804 0805 0809 0802 0803"},
    {"09", "0901 0999 0902 0905 0919 0909 0906 0917 0918 0914 0903 0912 0915 0916 0910 0921 0911 0920 0907 0908"},
    {"20",
     "2015 2006 2008 2022 2016 2023 2024 2027 2011 2019 2010 2020 2017 2003 2018 2013 2007 2031 2030 2014 2025 "
     "2026 2004 2029 2021 2009 2028 2002 2001 2005 2012"},
    {"10", "1003"},
    {"11", "1102 1101"},
}};

// The type filters a caller may ask for.
inline constexpr std::array<std::string_view, 3> KIND_TYPES = {"all", "routine", "except_routine"};

// _TYPE_FILTERS: the extra form fields of a type filter ("all": none). An unknown filter
// (exact, case-sensitive) raises LookupFailedError naming it.
const http::Fields& type_filter_fields(std::string_view types);

// The whole form of one page request, fields in the order the channel expects.
http::Fields kind_form(std::string_view code, std::string_view date_from, std::string_view date_to, int page,
                       int page_size, std::string_view types);

inline constexpr cache::Lifetimes KIND_LIFETIMES{600, 3600};

// One page of disclosures: {"rows": [KindDisclosureRow...], "total": integer or null}, newest
// first. Rows carry datetime ("YYYY-MM-DD HH:MM", Korean wall clock), date, time, title,
// submitter, acptno, url and source "KIND". `total` is the count of the whole period as the
// page states it (null when it does not). Cached 600 s while KRX trades, 3600 s otherwise.
Json get_kind_disclosure_page(const std::string& code, const std::string& date_from, const std::string& date_to,
                              int page = 1, int page_size = 100, const std::string& types = "all");

// The rows of a result page; HanwebParseError when the page has no readable row, no
// "no result" phrase and no table body.
Json parse_kind_details(std::string_view text);
// The total count line ("전체 <em>2,795</em> 건"), or nullopt when the page has none.
std::optional<std::int64_t> parse_kind_total(std::string_view text);
// Whether a row is an executives' and major shareholders' ownership report, by its title.
bool is_routine(const Json& row);
// Tags to spaces, then character references decoded, then white space runs to single spaces.
std::string clean_fragment(std::string_view fragment);

}  // namespace priceloom::krx
