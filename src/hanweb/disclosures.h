#pragma once
// Two per-stock lists of the portal's mobile stock API: the stock's recent exchange
// disclosures (dates only) and the news articles the portal tagged with the stock (each with
// the article's own time stamp, time_basis "article").
#include <string>
#include <string_view>

#include "platform/cache.h"
#include "platform/json.h"

namespace priceloom::hanweb {

namespace lifetimes {
inline constexpr cache::Lifetimes get_disclosure_list{300, 3600};
inline constexpr cache::Lifetimes get_stock_news{180, 900};
}  // namespace lifetimes

// DISCLOSURE_URL / STOCK_NEWS_URL for a code (percent-encoded as a path segment).
std::string disclosure_url(std::string_view code);
std::string stock_news_url(std::string_view code);

// Rows {title, source, date, link}: `date` is the first ten characters of the source's
// date-time; no time of day is passed on, since the portal's time is when it loaded the list,
// not when the disclosure was filed. `link` is always "". Cached 300 s / 3600 s.
Json get_disclosure_list(const std::string& code, long long page = 1, long long page_size = 30);

// HanwebNewsRow records {title, press, datetime, time_basis "article", url, snippet "",
// source "stock_tag"} of every bundle of the answer, in its order. Cached 180 s / 900 s.
Json get_stock_news(const std::string& code, long long page_size = 20, long long page = 1);

// The same pages with what they tell of the whole list: {rows, entries} and, for the news,
// {rows, entries, total}. `entries`: the entries the page held as sent (those left out
// included), so a page shorter than page_size is the last; `total`: the portal's count of the
// stock's articles, null when it gave none. These are what the two functions above cache.
Json get_disclosure_page(const std::string& code, long long page = 1, long long page_size = 30);
Json get_stock_news_page(const std::string& code, long long page_size = 20, long long page = 1);

// _news_stamp: "202609041323..." to "2026-09-04 13:23"; any other shape gives "".
std::string news_stamp(const Json& raw);

}  // namespace priceloom::hanweb
