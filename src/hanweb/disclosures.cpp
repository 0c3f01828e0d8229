/*
 * Fetches one page of a stock's disclosures or tagged news from the mobile stock API and reshapes
 * the entries into flat rows. The page functions go through the cache and call the uncached
 * readers to build an object of rows and counts. The list functions take just the rows from those
 * same page objects, so both kinds of call share one cache entry for equal arguments. Entries that
 * are not objects or have no title give no row, yet they remain in the entry count.
 */
#include "hanweb/disclosures.h"

#include <algorithm>
#include <optional>

#include "hanweb/access.h"
#include "hanweb/news_search.h"
#include "hanweb/numbers.h"
#include "hanweb/research_fields.h"
#include "hanweb/text_util.h"
#include "platform/encoding.h"
#include "platform/pytext.h"

namespace priceloom::hanweb {

namespace {

// Builds rows in the order of the answer, without sorting or removing duplicates.
Json get_disclosure_page_uncached(const std::string& code, long long page, long long page_size) {
  const std::string what = "공시 목록(" + code + ")";
  Json answer = api_json(disclosure_url(code), what,
                         {{"pageSize", std::to_string(page_size)}, {"page", std::to_string(page)}});
  Json rows = Json::array();
  const Json& entries = api_list(std::move(answer), what);
  for (const Json& entry : entries) {
    if (!entry.is_object()) continue;
    std::string title = fields::stripped(entry, "title");
    if (title.empty()) continue;
    const std::string stamp = fields::stripped(entry, "datetime");
    Json row = Json::object();
    row["title"] = std::move(title);
    row["source"] = fields::stripped(entry, "author");
    // Ten characters cover the date part: "2026-09-04T13:23:00" gives "2026-09-04". A shorter
    // stamp gives an empty date, and the row is still kept.
    row["date"] = pytext::length(stamp) >= 10 ? std::string(text::first_chars(stamp, 10)) : std::string();
    row["link"] = "";
    rows.push_back(std::move(row));
  }
  // The count is taken from the source list, not from the rows: 30 entries of which 2 have no
  // title give 28 rows and entries 30. Judging the last page by the rows would end paging too
  // early.
  return Json{{"rows", std::move(rows)}, {"entries", entries.size()}};
}

// Flattens the bundles of the answer into one row list, adding up their item counts. The total
// stays null unless a bundle with an items list gives a non-negative number, so a stated 0 is
// distinct from no count. Bundles stating 12 and 40 give 40, not 52.
Json get_stock_news_page_uncached(const std::string& code, long long page_size, long long page) {
  const std::string what = "종목 뉴스(" + code + ")";
  Json answer = api_json(stock_news_url(code), what,
                         {{"pageSize", std::to_string(page_size)}, {"page", std::to_string(page)}});
  Json rows = Json::array();
  std::size_t entries = 0;
  std::optional<std::int64_t> total;
  for (const Json& bundle : api_list(std::move(answer), what)) {
    const Json& items = fields::member(bundle, "items");
    // A bundle without an items array is passed over before its total is looked at, so it affects
    // neither count.
    if (!items.is_array()) continue;
    // the portal's count of the stock's articles; several bundles: the largest count
    if (auto count = num_int(fields::member(bundle, "total")); count && *count >= 0)
      total = std::max(total.value_or(0), *count);
    entries += items.size();
    for (const Json& item : items) {
      if (!item.is_object()) continue;
      // Entities are decoded before trimming, so blanks written as entities at the ends are
      // removed too and a title made only of them counts as empty.
      std::string title = pytext::strip(encoding::html_unescape(fields::text(item, "title")));
      if (title.empty()) continue;
      const std::string office = fields::stripped(item, "officeId");
      const std::string article = fields::stripped(item, "articleId");
      Json row = Json::object();
      row["title"] = std::move(title);
      row["press"] = fields::stripped(item, "officeName");
      row["datetime"] = news_stamp(fields::member(item, "datetime"));
      row["time_basis"] = std::string(TIME_BASIS_ARTICLE);
      // An article address needs both ids; when one is missing the row is kept with an empty url.
      row["url"] = !office.empty() && !article.empty() ? hanweb_article_url(office, article) : std::string();
      row["snippet"] = "";
      row["source"] = "stock_tag";
      rows.push_back(std::move(row));
    }
  }
  return Json{{"rows", std::move(rows)}, {"entries", entries}, {"total", total ? Json(*total) : Json(nullptr)}};
}

}  // namespace

std::string disclosure_url(std::string_view code) { return mstock_api() + "/stock/" + path_part(code) + "/disclosure"; }
std::string stock_news_url(std::string_view code) { return mstock_api() + "/news/stock/" + path_part(code); }

std::string news_stamp(const Json& raw) {
  const std::string s = pytext::truthy(raw) ? pytext::strip(pytext::py_str(raw)) : std::string();
  // Once the first 12 bytes are known to be ASCII digits, the byte offsets below cannot split a
  // character. Whatever follows them, such as seconds, is ignored; a date alone like "20260904" is
  // too short and gives empty text.
  if (s.size() < 12 || !text::all_ascii_digits(std::string_view(s).substr(0, 12))) return "";
  return s.substr(0, 4) + "-" + s.substr(4, 2) + "-" + s.substr(6, 2) + " " + s.substr(8, 2) + ":" + s.substr(10, 2);
}

// Page and page size are both part of the cache key, so the same page number at another size is a
// separate entry.
Json get_disclosure_page(const std::string& code, long long page, long long page_size) {
  return cache::cached_krx<Json>(cache_operation("get_disclosure_list"), Json::array({code, page, page_size}),
                                 lifetimes::get_disclosure_list,
                                 [&]() { return get_disclosure_page_uncached(code, page, page_size); });
}

// Takes the page size before the page, the reverse of get_disclosure_page. Both are plain
// integers, so swapped arguments would compile and ask for a different page.
Json get_stock_news_page(const std::string& code, long long page_size, long long page) {
  return cache::cached_krx<Json>(cache_operation("get_stock_news"), Json::array({code, page_size, page}),
                                 lifetimes::get_stock_news,
                                 [&]() { return get_stock_news_page_uncached(code, page_size, page); });
}

// Throws if the cached object has no rows key, so the uncached reader must set it even when the
// list is empty.
Json get_disclosure_list(const std::string& code, long long page, long long page_size) {
  return get_disclosure_page(code, page, page_size).at("rows");
}

Json get_stock_news(const std::string& code, long long page_size, long long page) {
  return get_stock_news_page(code, page_size, page).at("rows");
}

}  // namespace priceloom::hanweb
