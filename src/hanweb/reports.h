#pragma once
// Brokers' analyst reports from the portal stock site's research interface: the latest
// reports on one stock, the reports within a date range, one report's detail with a plain-text
// summary of its body, and a report's page address.
#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/cache.h"
#include "platform/json.h"

namespace priceloom::hanweb {

// Research kind -> Korean label, in this order. Report numbers (nid) count within a kind.
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 6> RESEARCH_KINDS = {{
    {"company", "종목"},
    {"industry", "산업"},
    {"market", "시황"},
    {"invest", "투자전략"},
    {"economy", "경제"},
    {"debenture", "채권"},
}};
// the label of a kind (exact, case-sensitive), or nullopt
std::optional<std::string_view> research_kind_label(std::string_view kind);

// RESEARCH_API: STOCK_API + "/stockSecurity/researches/v2"
std::string research_api();
// REPORT_PAGE_URL: the stock site + "/research/company"
std::string report_page_list_url();

namespace lifetimes {
inline constexpr cache::Lifetimes get_reports{600, 3600};
inline constexpr cache::Lifetimes get_reports_between{1800, 7200};
}  // namespace lifetimes

// The stock site + "/research/" + slug ("market" -> "daily", else the kind) + "/" + nid;
// both parts percent-encoded as path segments.
std::string report_page_url(std::string_view nid, std::string_view kind = "company");

// ReportRow {nid, stock, title, broker, date, views} of one list entry.
Json report_row(const Json& row);

// The latest reports on one stock (count clamped to 1..10). Cached 600 s / 3600 s.
Json get_reports(const std::string& code, long long count = 5);

// The reports written from date_from to date_to (both included; size clamped to 1..50, one
// request, no paging); entries of other stocks dropped. Cached 1800 s / 7200 s.
Json get_reports_between(const std::string& code, const std::string& date_from, const std::string& date_to,
                         long long size = 20);

// ReportDetail {nid, target_price?, prev_target_price?, price_at_write?, opinion?, pdf_url?,
// summary | _parse_miss}. `kind` must be a key of RESEARCH_KINDS and `nid` digits only
// (InvalidValueError, before any request). Not cached.
Json get_report_detail(const std::string& nid, const std::string& kind = "company");

// The plain text of an HTML body: text pieces in document order (script, style and comments
// left out), each trimmed, joined by one blank, white space runs made one blank, then cut to
// 500 code points + "..." when longer.
std::string report_summary_text(std::string_view html);

}  // namespace priceloom::hanweb
