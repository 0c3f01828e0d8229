// The headline RSS feed: its request and a parser that neither loads DTDs nor expands entities.
#include <libxml/parser.h>
#include <libxml/tree.h>

#include <cstdio>
#include <memory>

#include "platform/http.h"
#include "platform/libxml_init.h"
#include "platform/pytext.h"
#include "platform/regex.h"
#include "us/wallst_feed_research.h"
#include "yahoo/client.h"

namespace priceloom::us {
namespace {

// Matches only elements without a namespace, so a namespaced title from a feed extension never
// passes for the item's own.
bool named(xmlNode* n, const char* name) {
  return n && n->type == XML_ELEMENT_NODE && !n->ns && n->name &&
         std::string_view(reinterpret_cast<const char*>(n->name)) == name;
}

// The element's own leading text (what sits before its first child element).
std::string leading_text(xmlNode* el) {
  std::string out;
  for (xmlNode* c = el->children; c; c = c->next) {
    // Only a child element ends the text. A comment between two text nodes is passed over and both
    // pieces are joined.
    if (c->type == XML_ELEMENT_NODE) break;
    if ((c->type == XML_TEXT_NODE || c->type == XML_CDATA_SECTION_NODE) && c->content) {
      out += reinterpret_cast<const char*>(c->content);
    }
  }
  return out;
}

// The first child of that name decides, even when its text is blank; a later duplicate is not
// consulted. A missing child and a blank one both give an empty string, which text_or_null turns
// into null.
std::string child_text(xmlNode* item, const char* name) {
  for (xmlNode* c = item->children; c; c = c->next) {
    if (named(c, name)) return pytext::strip(leading_text(c));
  }
  return {};
}

Json text_or_null(const std::string& s) { return s.empty() ? Json(nullptr) : Json(s); }

// RFC 2822 date-time -> "YYYY-MM-DDTHH:MM:SSZ"; nullopt when the text is not one.
std::optional<std::string> rfc2822_utc(const std::string& text) {
  // Groups: 1 day, 2 month name, 3 year, 4 hour, 5 minute, 6 optional seconds, 7 optional zone.
  // The weekday is skipped, not checked against the date. The short digit counts keep each
  // std::stoi below within range.
  static const Regex re(
      R"(^\s*(?:[A-Za-z]{3,9},?\s+)?(\d{1,2})\s+([A-Za-z]{3,9})\.?\s+(\d{2,4})\s+(\d{1,2}):(\d{2})(?::(\d{2}))?\s*([+-]\d{4}|[A-Za-z]{1,5})?\s*$)");
  auto m = re.search(text);
  if (!m) return std::nullopt;
  static const char* months[] = {"jan", "feb", "mar", "apr", "may", "jun", "jul", "aug", "sep", "oct", "nov", "dec"};
  // Only the first three letters count, so "Sep" and "September" both give month 9.
  std::string mon = pytext::lower(m->str(2)).substr(0, 3);
  unsigned month = 0;
  for (unsigned i = 0; i < 12; ++i) {
    if (mon == months[i]) month = i + 1;
  }
  if (!month) return std::nullopt;
  int year = std::stoi(m->str(3));
  // Two digits turn at 68: 68 gives 2068 and 69 gives 1969. Three digits count from 1900, so 124
  // gives 2024.
  if (m->str(3).size() == 2) year += year > 68 ? 1900 : 2000;
  else if (m->str(3).size() == 3) year += 1900;
  date::year_month_day ymd{date::year{year}, date::month{month}, date::day{static_cast<unsigned>(std::stoi(m->str(1)))}};
  int hh = std::stoi(m->str(4)), mm = std::stoi(m->str(5)), ss = m->str(6).empty() ? 0 : std::stoi(m->str(6));
  // ok() refuses days the month does not have, such as 30 February; a leap second written as 60 is
  // refused too. collect_items then keeps the feed's own text.
  if (!ymd.ok() || hh > 23 || mm > 59 || ss > 59) return std::nullopt;
  int offset_min = 0;  // no zone, -0000 and unknown names: read as UTC
  std::string zone = pytext::upper(m->str(7));
  if (!zone.empty() && (zone[0] == '+' || zone[0] == '-')) {
    int v = std::stoi(zone.substr(1));
    // The digits are hours and minutes, not a number of minutes: +0530 gives v = 530, then 5 * 60
    // + 30 = 330.
    offset_min = (v / 100) * 60 + v % 100;
    if (zone[0] == '-') offset_min = -offset_min;
  } else {
    static const std::pair<const char*, int> names[] = {{"EST", -300}, {"EDT", -240}, {"CST", -360}, {"CDT", -300},
                                                        {"MST", -420}, {"MDT", -360}, {"PST", -480}, {"PDT", -420}};
    for (const auto& [n, off] : names) {
      if (zone == n) offset_min = off;
    }
  }
  // Local time less its offset is UTC: 20:00 EST has offset -300, so 300 minutes are added and the
  // result is 01:00 of the next day.
  auto utc = date::sys_days{ymd} + std::chrono::hours{hh} + std::chrono::minutes{mm} + std::chrono::seconds{ss} -
             std::chrono::minutes{offset_min};
  auto day = date::floor<date::days>(utc);
  date::year_month_day d{day};
  // Checked after the shift, since the offset can carry a date over a year's end. Four-digit years
  // also keep the text at 20 characters and its terminator, within buf.
  if (static_cast<int>(d.year()) < 1 || static_cast<int>(d.year()) > 9999) return std::nullopt;
  date::hh_mm_ss<std::chrono::seconds> tod{utc - day};
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02dZ", static_cast<int>(d.year()),
                static_cast<unsigned>(d.month()), static_cast<unsigned>(d.day()), static_cast<int>(tod.hours().count()),
                static_cast<int>(tod.minutes().count()), static_cast<int>(tod.seconds().count()));
  return std::string(buf);
}

// Goes through siblings and down into their children in document order, so items are found at any
// depth. All levels share done, which stops the outer loops too once the limit is reached.
void collect_items(xmlNode* n, std::int64_t limit, Json& out, bool& done) {
  for (; n && !done; n = n->next) {
    if (named(n, "item")) {
      std::string pub = child_text(n, "pubDate");
      Json published = nullptr;
      if (!pub.empty()) {
        auto utc = rfc2822_utc(pub);
        published = utc ? *utc : pub;
      }
      Json item = Json::object();
      item["title"] = text_or_null(child_text(n, "title"));
      item["summary"] = text_or_null(child_text(n, "description"));
      item["published"] = std::move(published);
      item["provider"] = "Yahoo Finance RSS";
      item["url"] = text_or_null(child_text(n, "link"));
      out.push_back(std::move(item));
      if (static_cast<std::int64_t>(out.size()) >= limit) {
        done = true;
        return;
      }
    }
    if (n->type == XML_ELEMENT_NODE) collect_items(n->children, limit, out, done);
  }
}

}  // namespace

std::string yahoo_rss_url() { return yahoo::Settings::from_environment().feeds + "/rss/2.0/headline"; }

Json parse_yahoo_rss(std::string_view xml_text, std::int64_t limit) {
  // entity declarations are how a feed inflates itself (billion laughs); headlines never need them.
  // They can stand only in the prolog (the document type's internal subset): the same text inside
  // an item's CDATA is a headline's words
  std::size_t root = 0;
  while ((root = xml_text.find('<', root)) != std::string_view::npos && root + 1 < xml_text.size() &&
         (xml_text[root + 1] == '?' || xml_text[root + 1] == '!')) {
    ++root;
  }
  // root now stands at the first tag that opens with neither ? nor !, normally the root element.
  // When there is no such tag it is npos and the whole text is searched.
  if (xml_text.substr(0, root).find("<!ENTITY") != std::string_view::npos) {
    throw FeedParseError("피드에 엔티티 선언이 있어 읽지 않았어요.", "feed declares XML entities");
  }
  // no network, no DTD loading, no entity substitution (XML_PARSE_NOENT and DTDLOAD stay off);
  // the tree is bounded by a multiple of the feed's text
  const XmlDocument feed = read_xml(xml_text, "UTF-8", XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
  if (!feed.doc() || !feed.well_formed()) {
    std::string why = "not well-formed";
    if (!feed.error().empty()) why = pytext::strip(feed.error()) + " (line " + std::to_string(feed.error_line()) + ")";
    throw FeedParseError("피드가 올바른 XML이 아니에요: " + why, why);
  }
  // Asked again of the parsed tree: a tag written inside a prolog comment ends the text search
  // early, before a declaration that follows it.
  if (feed.doc()->intSubset && feed.doc()->intSubset->entities) {
    throw FeedParseError("피드에 엔티티 선언이 있어 읽지 않았어요.", "feed declares XML entities");
  }
  Json out = Json::array();
  bool done = false;
  collect_items(feed.root(), limit, out, done);
  return out;
}

Json fetch_yahoo_rss(const std::string& norm, std::int64_t limit) {
  const std::string url = yahoo_rss_url();
  http::FetchOptions options;
  options.params = {{"s", norm}, {"region", "US"}, {"lang", "en-US"}};
  options.max_retries = 1;
  http::Response r = http::fetch(url, options);
  try {
    r.raise_for_status();
  } catch (const http::HttpStatusError& e) {
    // the message names the address without its query
    std::string m = e.message();
    // Cuts from the question mark to the quote closing the address, so words after the address
    // stay; without a closing quote the rest of the message goes.
    if (auto q = m.find('?'); q != std::string::npos) {
      auto end = m.find('\'', q);
      m.erase(q, end == std::string::npos ? std::string::npos : end - q);
    }
    // A new error is thrown because the message changed; the status code is carried over for
    // callers that look at it.
    throw http::HttpStatusError(m, e.status_code());
  }
  return parse_yahoo_rss(r.text(), limit);
}

}  // namespace priceloom::us
