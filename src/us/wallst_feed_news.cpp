// Headlines of a US ticker: the client first, the headline feed when the client has none.
#include <algorithm>

#include "platform/cache.h"
#include "platform/pytext.h"
#include "surface/fault_kinds.h"
#include "us/wallst_feed.h"
#include "us/wallst_feed_research.h"
#include "us/wallst_feed_research_internal.h"

namespace priceloom::us {
namespace {

using research::field;

// A sub-mapping read with .get(): missing or empty counts as {}; any other non-mapping fails.
const Json& mapping(const Json& obj, std::string_view key) {
  // Static because a reference to it is returned and must outlive the call.
  static const Json empty = Json::object();
  const Json& v = field(obj, key);
  if (!pytext::truthy(v)) return empty;
  // An empty string has already counted as {} above, while a text such as "abc" ends here and
  // fails the entry.
  if (!v.is_object()) throw InvalidValueError("news entry field is not a mapping: " + std::string(key));
  return v;
}

// Reads both layouts of an entry: the fields nested under "content", or lying directly in the
// entry. Missing fields are left to the lookups, but a wrong type throws, and in get_news that
// discards the client's whole list.
Json news_item(const Json& d) {
  if (!d.is_object()) throw InvalidValueError("news entry is not a mapping");
  const Json& content = field(d, "content");
  // A missing or empty "content" means the flat layout, so the entry itself is read.
  const Json& e = pytext::truthy(content) ? content : d;
  if (!e.is_object()) throw InvalidValueError("news content is not a mapping");
  Json item = Json::object();
  item["title"] = field(e, "title");
  item["summary"] = research::either(e, "summary", "description");
  item["published"] = field(e, "pubDate");
  item["provider"] = field(mapping(e, "provider"), "displayName");
  item["url"] = field(mapping(e, "canonicalUrl"), "url");
  return item;
}

}  // namespace

std::string short_error(const std::exception& e) {
  return pytext::slice(surface::failure_reason(e), 0, 160);
}

// Tries the client, then the feed, and stops at the first source with items. Each source that
// failed or came back empty leaves one line in errors, so an answer from the feed also says why
// the client was passed over.
Json get_news(const std::string& ticker, std::int64_t limit) {
  return cache::cached_us<Json>(
      "get_news", Json{{"ticker", ticker}, {"limit", limit}}, {300, 3600},
      [&]() -> Json {
        const std::string norm = normalize_ticker(ticker);
        const std::string label(NEWS_CLIENT_SOURCE);
        Json errors = Json::array();

        Json news = Json::array();
        // The stored exception has to be rethrown to get at its text. Only std::exception is
        // caught; another thrown type would leave the call.
        auto note = [&](const std::string& source, const std::exception_ptr& failure) {
          try {
            std::rethrow_exception(failure);
          } catch (const std::exception& e) {
            errors.push_back(source + ": " + short_error(e));
          }
        };
        std::exception_ptr failure = research::attempt([&] {
          // the client lists at most what it was asked for: ask for `limit`, and at least its usual ten
          int count = static_cast<int>(std::clamp<std::int64_t>(limit, 10, 10000));
          // A limit of 3 asks for 10 and keeps 3, a limit of 50 asks for 50, and 20000 asks for
          // 10000. The cut to limit therefore has to happen here, after the read.
          Json list = yahoo::client()->news(norm, count);
          if (!pytext::truthy(list)) return;
          if (!list.is_array()) throw InvalidValueError("news list is not a list");
          for (const auto& d : research::head(list, limit)) news.push_back(news_item(d));
        });
        if (failure) {
          news = Json::array();
          note(label, failure);
        } else if (!news.empty()) {
          // This answer has no "errors" field, as no source was tried before the client.
          return Json{{"ticker", norm}, {"news", std::move(news)}, {"source", label}};
        } else {
          errors.push_back(label + ": 빈 피드");
        }

        Json feed;
        failure = research::attempt([&] { feed = fetch_yahoo_rss(norm, limit); });
        if (failure) {
          note("yahoo_rss", failure);
        } else if (!feed.empty()) {
          return Json{{"ticker", norm}, {"news", std::move(feed)}, {"source", "yahoo_rss"}, {"errors", errors}};
        } else {
          errors.push_back("yahoo_rss: 빈 피드");
        }
        // Neither source had items, so there is no "source" field. The empty list makes the
        // predicate below true.
        return Json{{"ticker", norm}, {"news", Json::array()}, {"errors", errors}};
      },
      [](const Json& r) {
        // True for each answer without headlines, whether the sources failed or were merely empty,
        // so that neither kind is kept as the ticker's news.
        if (!pytext::truthy(r) || !r.is_object()) return true;
        auto it = r.find("news");
        return it == r.end() || !pytext::truthy(*it);
      });
}

}  // namespace priceloom::us
