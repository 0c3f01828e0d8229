#pragma once
// News about a stock through the portal's news search (by free text, normally the stock's
// name), with every article's time and how far that time can be trusted (`time_basis`), and
// the minute-exact input time read from the portal's own article page.
//
// The search shows no exact times, only "4시간 전" or "2026.09.04."; rows therefore carry
// `time_basis` beside `datetime`, and callers show both. All times are Korean wall-clock text.
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/cache.h"
#include "platform/clock.h"
#include "platform/json.h"
#include "platform/regex.h"

namespace priceloom::hanweb {

// ---- hosts (settings) ----------------------------------------------------------------------
//   HANWEB_SEARCH      web search page        + "/search.naver"
//   HANWEB_SEARCH_API  search "more" interface + "/p/newssearch/4/api/tab/more"
//   HANWEB_NEWS        news article host      + "/article/{office}/{article}"
std::string news_search_url();
std::string news_more_url();
std::string hanweb_news_origin();
// HANWEB_ARTICLE_URL filled in; office and article are percent-encoded path segments.
std::string hanweb_article_url(std::string_view office, std::string_view article);

// _HANWEB_NEWS_LINK_RE: the configured news origin (regex-escaped) + "/mnews/article/\d+/\d+".
Regex hanweb_news_link_re();
// True when `url` is, as a whole, one of the portal's own article links.
bool is_hanweb_article_link(std::string_view url);

// ---- time_basis words ------------------------------------------------------------------------
inline constexpr std::string_view TIME_BASIS_RELATIVE = "relative_display";
inline constexpr std::string_view TIME_BASIS_DATE_ONLY = "date_only";
inline constexpr std::string_view TIME_BASIS_UNKNOWN = "unknown";
inline constexpr std::string_view TIME_BASIS_ARTICLE = "article";

inline constexpr std::string_view PROFILE_MARK = "data-sds-comp=\"Profile\"";

namespace lifetimes {
inline constexpr cache::Lifetimes search_news{180, 900};
inline constexpr cache::Lifetimes search_news_on_day{900, 3600};
inline constexpr cache::Lifetimes get_article_time{86400, 86400};
}  // namespace lifetimes

// The current Korean wall-clock time from the process clock.
LocalTime kst_now();

// Cleaning of a markup fragment: tags removed, character references decoded, runs of white
// space (Unicode, no-break space included) made one blank, ends trimmed.
std::string clean_fragment(std::string_view markup);

// A displayed time ("4시간 전", "2026.09.04.") to (date-time text, time_basis) against `now`
// (Korean wall clock). Minutes and hours give "YYYY-MM-DD HH:MM" and "relative_display", days
// and weeks "YYYY-MM-DD" and "date_only", an absolute date "date_only"; anything else
// ("", "unknown").
std::pair<std::string, std::string> resolve_display_time(const std::optional<std::string_view>& text, LocalTime now);

// Search result markup to HanwebNewsRow records (source "name_search"), stopping once `limit`
// rows were made. A page without headlines is [] when it says nothing was found, else
// HanwebParseError.
Json parse_news_search_html(std::string_view text, LocalTime now, long long limit = 15);

// The latest articles for a query (newest first). Cached 180 s / 900 s.
Json search_news(const std::string& query, long long limit = 15);

// The articles of one Korean day ("YYYY-MM-DD"), read page by page from the "more" interface:
// {items, pages, exhausted}. `exhausted` false means reading stopped at `pages` while the
// portal announced more. Cached 900 s / 3600 s.
Json search_news_on_day(const std::string& query, const std::string& day, const std::string& sort = "0",
                        long long pages = 2);

// The input time ("YYYY-MM-DD HH:MM", Korean time) of one article read from its page, or ""
// when the page shows none. Only the portal's own article links are read: any other address
// is refused with InvalidValueError before a request, and a redirect off the news host is not
// followed (HanwebParseError). Cached 86400 s.
std::string get_article_time(const std::string& hanweb_url);

}  // namespace priceloom::hanweb
