/*
 * Finds news for a query and reads the time stamp of a single article. Both searches end in
 * parse_news_search_html, which pairs each title with the press, time and link around it; the day
 * search also walks pages of JSON whose entries hold that markup. Display times are turned into
 * dates by resolve_display_time, with a basis word telling how exact they are. The portal links
 * found in search rows are in the form get_article_time accepts. The public look-ups cache their
 * results, and the HTML parser raises on a page with neither titles nor a no-result notice.
 */
#include "hanweb/news_search.h"

#include <unicode/uchar.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <new>
#include <set>

#include "calendar/bourse_hours.h"
#include "hanweb/access.h"
#include "hanweb/research_fields.h"
#include "hanweb/text_util.h"
#include "platform/encoding.h"
#include "platform/http.h"
#include "platform/pyjson.h"
#include "platform/pytext.h"
#include "platform/read_meter.h"
#include "platform/settings.h"

namespace priceloom::hanweb {

namespace {

constexpr std::size_t kSnippetChars = 160;
constexpr std::size_t kProfileWindowChars = 400;
// A day-search page with no title marker is taken as empty below this many characters and as an
// unreadable layout from it on.
constexpr std::size_t kMarkupWithoutTitlesLimit = 5000;
constexpr long long kDayPageRowLimit = 100;
constexpr int kMaxArticleRedirects = 5;

const char* const kNoResultMarkers[] = {"검색결과가 없습니다", "검색 결과가 없습니다"};

const Regex& rel_time_re() {
  static const Regex re(R"(^(\d+)\s*(분|시간|일|주)\s*전$)");
  return re;
}
const Regex& abs_date_re() {
  static const Regex re(R"(^(\d{4})\.(\d{1,2})\.(\d{1,2})\.?$)");
  return re;
}
// Group 1 is the part of the tag before the marker, where href_re later looks for the address;
// group 2 is the title with its inner markup.
const Regex& title_re() {
  static const Regex re(R"re(<a([^>]*)data-heatmap-target="\.tit"[^>]*>\s*<span[^>]*>(.*?)</span>)re", Regex::kDotAll);
  return re;
}
const Regex& body_re() {
  static const Regex re(R"re(data-heatmap-target="\.body"[^>]*>\s*<span[^>]*>(.*?)</span>)re", Regex::kDotAll);
  return re;
}
const Regex& press_re() {
  static const Regex re(R"re(profile-info-title"[^>]*>.*?<span[^>]*>(.*?)</span>)re", Regex::kDotAll);
  return re;
}
const Regex& time_re() {
  static const Regex re(R"re(profile-info-subtext"[^>]*>.*?<span[^>]*>(.*?)</span>)re", Regex::kDotAll);
  return re;
}
const Regex& href_re() {
  static const Regex re(R"re(href="([^"]*)")re");
  return re;
}
const Regex& article_time_re() {
  static const Regex re(R"re(_ARTICLE_DATE_TIME"[^>]*data-date-time="(\d{4}-\d{2}-\d{2} \d{2}:\d{2}))re");
  return re;
}
const Regex& any_date_time_re() {
  static const Regex re(R"re(data-date-time="(\d{4}-\d{2}-\d{2} \d{2}:\d{2}))re");
  return re;
}
const Regex& tag_re() {
  static const Regex re("<[^>]+>");
  return re;
}

// re.escape for ASCII punctuation; other characters stand for themselves
std::string regex_escape(std::string_view s) {
  std::string out;
  for (char c : s) {
    const auto u = static_cast<unsigned char>(c);
    const bool word = u >= 0x80 || (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
    if (!word) out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

// int() of a run of decimal digits (any script, as \d matches them); nullopt past 18 digits
std::optional<std::int64_t> digits_value(std::string_view s) {
  std::int64_t v = 0;
  std::size_t count = 0;
  for (char32_t c : pytext::to_u32(s)) {
    // ASCII digits need no ICU
    const int d = c < 0x80 ? (c >= U'0' && c <= U'9' ? static_cast<int>(c - U'0') : -1)
                           : u_charDigitValue(static_cast<UChar32>(c));
    // Eighteen digits stay below the 64-bit limit of about 9.2e18, so the next line cannot
    // overflow.
    if (d < 0 || ++count > 18) return std::nullopt;
    v = v * 10 + d;
  }
  if (count == 0) return std::nullopt;
  return v;
}

std::string two_digits(std::int64_t v) { return v < 10 ? "0" + std::to_string(v) : std::to_string(v); }

// scheme://authority of an absolute address, lower-cased; "" when it has none
std::string origin_of(std::string_view url) {
  const auto scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return "";
  const auto rest = url.substr(scheme_end + 3);
  const auto auth_end = rest.find_first_of("/?#");
  return pytext::lower(url.substr(0, scheme_end + 3 + (auth_end == std::string_view::npos ? rest.size() : auth_end)));
}

// Location of a redirect resolved against the address that gave it.
std::string resolve_location(const std::string& base, const std::string& location) {
  // The "://" must come before the first /, ? or #, so a relative location with an address in its
  // query is not mistaken for an absolute one.
  if (location.find("://") != std::string::npos && location.find("://") < location.find_first_of("/?#")) return location;
  const std::string origin = [&] {
    const auto scheme_end = base.find("://");
    const auto auth_end = base.find_first_of("/?#", scheme_end + 3);
    return auth_end == std::string::npos ? base : base.substr(0, auth_end);
  }();
  // A location that starts with two slashes names a host of its own and takes only the scheme,
  // colon included, from the base.
  if (location.rfind("//", 0) == 0) return base.substr(0, base.find("://") + 1) + location;
  if (!location.empty() && location[0] == '/') return origin + location;
  std::string path = base.substr(origin.size());
  // The last segment gives way to the location: with base path /a/b?x=1 and location c, the query
  // is cut, /a/ is kept and the result ends in /a/c.
  path = path.substr(0, path.find_first_of("?#"));
  const auto slash = path.rfind('/');
  return origin + (slash == std::string::npos ? "/" : path.substr(0, slash + 1)) + location;
}

std::string join_html(const Json& collection) {
  std::string joined;
  for (const Json& entry : collection) {
    if (!entry.is_object()) continue;
    const Json& html = fields::member(entry, "html");
    if (html.is_null()) continue;
    joined += html.is_string() ? html.get<std::string>() : pytext::py_str(html);
  }
  return joined;
}

Json search_news_uncached(const std::string& query, long long limit) {
  http::FetchOptions options;
  options.params = {{"where", "news"}, {"query", query}, {"sort", "1"}};
  http::Response response = http::fetch(news_search_url(), options);
  raise_if_failed(response, "뉴스 검색");
  // The clock is read after the answer arrives; texts such as "5분 전" are counted back from this
  // moment.
  const LocalTime now = kst_now();
  return parse_news_search_html(response.text(), now, limit);
}

// Walks the day's result pages until the portal announces no further one, a page holds no article
// or the page limit is reached. Only the page limit leaves exhausted false. Articles repeated
// across pages are dropped.
Json search_news_on_day_uncached(const std::string& query, const std::string& day, const std::string& sort,
                                 long long pages) {
  std::string so = "r";
  if (sort == "0") so = "r";
  else if (sort == "1") so = "dd";
  else if (sort == "2") so = "da";
  // A day given as YYYY-MM-DD is sent in two forms, YYYY.MM.DD in ds and de and YYYYMMDD inside
  // nso, each as both ends of the range.
  const std::string dotted = pytext::replace_all(day, "-", ".");
  const std::string compact = pytext::replace_all(day, "-", "");
  const LocalTime now = kst_now();
  const std::string nso = "so:" + so + ",p:from" + compact + "to" + compact + ",a:all";
  const std::string parse_error = "뉴스 검색(" + day + "): 응답 형식이 예상과 달라요.";

  Json items = Json::array();
  std::set<std::string> seen;
  long long page_count = 0;
  bool exhausted = false;
  const long long limit = std::max<long long>(pages, 1);
  for (long long p = 0; p < limit; ++p) {
    http::FetchOptions options;
    // start counts results from 1 in steps of ten: 1, 11, 21.
    options.params = {{"query", query}, {"sort", sort},       {"ds", dotted},
                      {"de", dotted},   {"nso", nso},         {"pd", "3"},
                      {"ssc", "tab.news.all"}, {"start", std::to_string(10 * p + 1)}};
    http::Response response = http::fetch(news_more_url(), options);
    raise_if_failed(response, "뉴스 검색(" + day + ")");
    Json answer;
    try {
      answer = response.json();
    } catch (const http::ResponseTooLargeError&) {
      throw;  // an answer too large to read is no format change
    } catch (const std::bad_alloc&) {
      throw;
    } catch (const std::exception&) {
      HanwebParseError error(parse_error, "news search non-json status=" + std::to_string(response.status_code));
      error.set_cause(std::current_exception());
      throw error;
    }
    const Json& collection = fields::member(answer, "collection");
    const bool more_announced = pytext::truthy(fields::member(answer, "url"));
    // Past the first page, an object with neither a collection nor a next address is the normal
    // end; on the first page the same answer is an error. Such a closing answer is not counted in
    // pages.
    if (collection.is_null() && p > 0 && answer.is_object() && !more_announced) {
      exhausted = true;
      break;
    }
    if (!collection.is_array())
      throw HanwebParseError(parse_error, "news search: collection missing (page " + std::to_string(p + 1) + ")");
    ++page_count;
    const std::string markup = join_html(collection);
    Json page_rows = Json::array();
    // The parser can throw on markup without titles, so it is called only when one is present; a
    // short page without titles leaves page_rows empty and ends the walk below.
    if (title_re().contains(markup)) {
      page_rows = parse_news_search_html(markup, now, kDayPageRowLimit);
    } else if (pytext::length(markup) >= kMarkupWithoutTitlesLimit) {
      throw HanwebParseError("뉴스 검색(" + day + "): 결과 화면에서 기사를 읽지 못했어요.",
                             "news search json html: no title markers");
    }
    for (Json& row : page_rows) {
      const std::string url = row["url"].get<std::string>();
      const std::string key = url.empty() ? row["title"].get<std::string>() : url;
      if (!seen.insert(key).second) continue;
      // The search was limited to this day, so the day stands in for a time that could not be
      // read.
      if (row["datetime"].get<std::string>().empty()) {
        row["datetime"] = day;
        row["time_basis"] = std::string(TIME_BASIS_DATE_ONLY);
      }
      items.push_back(std::move(row));
    }
    // Moving rows out leaves the array's length as it was, so empty() is true only for a page
    // without articles, not for one made up of repeats.
    if (page_rows.empty() || !more_announced) {
      exhausted = true;
      break;
    }
  }
  Json out = Json::object();
  out["items"] = std::move(items);
  out["pages"] = page_count;
  out["exhausted"] = exhausted;
  return out;
}

// Reads one article page, following redirects only while they stay on the news host.
std::string get_article_time_uncached(const std::string& hanweb_url) {
  const std::string allowed = origin_of(hanweb_news_origin());
  std::string url = hanweb_url;
  http::Response response;
  for (int hop = 0;; ++hop) {
    http::FetchOptions options;
    // Redirects are taken by hand so that each target is checked before it is requested.
    options.follow_redirects = false;
    response = http::fetch(url, options);
    const bool redirect = response.status_code >= 300 && response.status_code < 400;
    auto location = response.header("location");
    if (!redirect || !location) break;
    const std::string next = resolve_location(url, *location);
    const std::string next_origin = origin_of(next);
    // Scheme, host and port must equal those of the news origin. hop counts from 0, so five
    // redirects are followed and a sixth is refused.
    if (next_origin != allowed || next_origin.find('@') != std::string::npos || hop >= kMaxArticleRedirects)
      throw HanwebParseError("기사 시간: 기사 페이지가 네이버 뉴스 밖의 주소로 넘겨서 따라가지 않았어요.",
                             "article redirect refused: status=" + std::to_string(response.status_code) + " from " + url);
    url = next;
  }
  // an error page holds no time: it must not read as an article without one
  raise_if_failed(response, "기사 시간");
  const std::string text = response.text();
  if (auto m = article_time_re().search(text)) return m->str(1);
  if (auto m = any_date_time_re().search(text)) return m->str(1);
  return "";
}

}  // namespace

// ---- hosts -------------------------------------------------------------------------------------

std::string news_search_url() { return hanweb_search_url(); }
std::string news_more_url() {
  return settings::endpoint("HANWEB_SEARCH_API", "https://s.search.naver.com") + "/p/newssearch/4/api/tab/more";
}
std::string hanweb_news_origin() { return settings::endpoint("HANWEB_NEWS", "https://n.news.naver.com"); }
std::string hanweb_article_url(std::string_view office, std::string_view article) {
  return hanweb_news_origin() + "/article/" + path_part(office) + "/" + path_part(article);
}

// The origin is read from settings at each call, so the pattern follows it; its dots are escaped
// to match only themselves.
Regex hanweb_news_link_re() { return Regex(regex_escape(hanweb_news_origin()) + R"(/mnews/article/\d+/\d+)"); }

// The whole text has to match, so an address with a query or anything else after the article
// number is refused.
bool is_hanweb_article_link(std::string_view url) { return hanweb_news_link_re().fullmatch(url).has_value(); }

// ---- times -----------------------------------------------------------------------------------

LocalTime kst_now() {
  return date::zoned_time<Micros>(calendar::KST(), date::floor<Micros>(clock().now())).get_local_time();
}

std::string clean_fragment(std::string_view markup) {
  // Tags go before entities are decoded; the other way round, angle brackets written as entities
  // in a title would turn into a tag and vanish.
  const std::string untagged = tag_re().sub(std::string_view(""), markup);
  return text::single_spaced(encoding::html_unescape(untagged));
}

std::pair<std::string, std::string> resolve_display_time(const std::optional<std::string_view>& text, LocalTime now) {
  const std::string normal = text::single_spaced(text.value_or(std::string_view()));
  if (auto m = rel_time_re().fullmatch(normal)) {
    const auto n = digits_value(m->str(1));
    const std::string unit = m->str(2);
    const std::int64_t unit_minutes = unit == "분" ? 1 : unit == "시간" ? 60 : unit == "일" ? 1440 : 10080;
    // Guards the product below: the bound uses the largest unit, so n times any of the units fits
    // in 64 bits.
    if (!n || *n > std::numeric_limits<std::int64_t>::max() / 10080) return {"", std::string(TIME_BASIS_UNKNOWN)};
    const auto now_min = date::floor<std::chrono::minutes>(now);
    const auto earliest = date::local_days(date::year(1) / 1 / 1);
    const std::int64_t room = (now_min - earliest).count();
    const std::int64_t delta = *n * unit_minutes;
    if (delta > room) return {"", std::string(TIME_BASIS_UNKNOWN)};
    const auto t = now_min - std::chrono::minutes(delta);
    // At 01:30, "3시간 전" goes back 180 minutes to 22:30 of the day before and keeps the time; "2일
    // 전" goes back 2,880 minutes and keeps the date alone, as the text says nothing of the hour.
    if (unit_minutes >= 1440) return {date::format("%Y-%m-%d", date::floor<date::days>(t)), std::string(TIME_BASIS_DATE_ONLY)};
    return {date::format("%Y-%m-%d %H:%M", t), std::string(TIME_BASIS_RELATIVE)};
  }
  if (auto m = abs_date_re().fullmatch(normal)) {
    const auto y = digits_value(m->str(1));
    const auto mo = digits_value(m->str(2));
    const auto d = digits_value(m->str(3));
    if (y && mo && d) {
      std::string year = std::to_string(*y);
      while (year.size() < 4) year.insert(year.begin(), '0');
      return {year + "-" + two_digits(*mo) + "-" + two_digits(*d), std::string(TIME_BASIS_DATE_ONLY)};
    }
  }
  return {"", std::string(TIME_BASIS_UNKNOWN)};
}

// ---- search page -------------------------------------------------------------------------------

namespace {

// A title match, kept until the next one is found (its text runs up to the next title).
struct TitleMatch {
  std::size_t start = 0, end = 0;
  std::string attributes, inner;
};

// The candidates of one article's press and time: the last press, the last time that reads as
// a time and the last time at all (what a look from the end would find first).
struct Candidates {
  std::optional<std::string> press;
  std::optional<std::string> last_time;
  std::string datetime, basis = std::string(TIME_BASIS_UNKNOWN), displayed;
  bool resolved = false;

  // Called for the times in page order, so a later readable one replaces an earlier one, while an
  // unreadable one changes only last_time.
  void time(const std::string& raw, LocalTime now) {
    std::string cleaned = clean_fragment(raw);
    auto [when, how] = resolve_display_time(cleaned, now);
    if (how != TIME_BASIS_UNKNOWN) {
      datetime = std::move(when);
      basis = std::move(how);
      displayed = std::move(cleaned);
      resolved = true;
    }
    last_time = raw;
  }
  void finish() {
    // Without a readable time the last raw text is still shown, with an empty datetime and the
    // unknown basis; hence finish() has to follow the last time() call.
    if (!resolved && last_time) displayed = clean_fragment(*last_time);
  }
};

}  // namespace

Json parse_news_search_html(std::string_view text, LocalTime now, long long limit) {
  Json rows = Json::array();
  const Regex link_re = hanweb_news_link_re();
  // the copies a match makes are metered while they are held
  http::ReadMeter built(text.size());
  std::size_t prev_end = 0;
  // one article from its title match; false once the rows are enough
  const auto read = [&](const TitleMatch& m, std::size_t tail_end) {
    // head runs from the previous title to this one and tail from this title to the next; the
    // press and time of an article may lie in either.
    const std::string_view head = text.substr(prev_end, m.start - prev_end);
    const std::string_view tail = text.substr(m.end, tail_end - m.end);
    // Moved on before the empty-title return, so a skipped title still bounds the next head.
    prev_end = m.end;

    const std::string title = clean_fragment(m.inner);
    if (title.empty()) return true;

    std::string url;
    if (auto h = href_re().search(m.attributes)) url = encoding::html_unescape(h->str(1));

    const std::size_t close = text.find("</a>", m.end);
    // Decides the layout: a profile mark within 400 characters after the title's closing tag puts
    // press and time in the tail, otherwise they are looked for in the head.
    const bool profile_after =
        close != std::string_view::npos &&
        text::first_chars(text.substr(close), kProfileWindowChars).find(PROFILE_MARK) != std::string_view::npos;

    Candidates found;
    std::optional<std::string> link;
    const auto times_in = [&](std::string_view segment) {
      time_re().for_each(segment, [&](const Regex::Match& t) {
        found.time(t.str(1), now);
        return true;
      });
    };
    if (profile_after) {
      std::string_view segment = tail;
      const std::size_t first = segment.find(PROFILE_MARK);
      const std::size_t second = first == std::string_view::npos ? first : segment.find(PROFILE_MARK, first + 1);
      // A second mark opens another profile; cutting there keeps its press and time away from this
      // article.
      if (second != std::string_view::npos && second > 0) segment = segment.substr(0, second);
      if (auto p = press_re().search(segment)) found.press = p->str(1);
      times_in(segment);
      if (auto l = link_re.search(segment)) link = l->str(0);
    } else {
      // In the head the last press wins, being the nearest to the title.
      press_re().for_each(head, [&](const Regex::Match& p) {
        found.press = p.str(1);
        return true;
      });
      times_in(head);
      // The link is searched from the last profile on, since earlier parts of head can still
      // belong to the previous article.
      const std::size_t last_title = head.rfind("profile-info-title");
      if (last_title != std::string_view::npos)
        if (auto l = link_re.search(head, last_title)) link = l->str(0);
    }
    found.finish();

    std::string snippet;
    if (auto b = body_re().search(tail)) snippet = pytext::slice(clean_fragment(b->str(1)), 0, kSnippetChars);

    Json row = Json::object();
    row["title"] = title;
    row["press"] = found.press ? clean_fragment(*found.press) : std::string();
    row["datetime"] = found.datetime;
    row["time_basis"] = found.basis;
    row["displayed_time"] = found.displayed;
    row["url"] = url;
    row["snippet"] = snippet;
    row["source"] = "name_search";
    if (link) row["hanweb_url"] = *link;
    rows.push_back(std::move(row));
    // The test follows the append, so a limit of 0 or below still gives one row.
    return static_cast<long long>(rows.size()) < limit;
  };

  // Each title waits here until the next is found, because only then is the end of its tail known.
  std::optional<TitleMatch> pending;
  std::size_t pending_bytes = 0;
  bool any = false;
  title_re().for_each(text, [&](const Regex::Match& m) {
    any = true;
    TitleMatch next{m.start(), m.end(), m.str(1), m.str(2)};
    const std::size_t next_bytes = 2 * (m.end() - m.start());
    built.add(next_bytes);
    if (pending) {
      const bool more = read(*pending, next.start);
      built.remove(pending_bytes);
      // Emptied before stopping, so the call after the loop does not read this title a second
      // time.
      pending.reset();
      if (!more) return false;
    }
    pending = std::move(next);
    pending_bytes = next_bytes;
    return true;
  });
  if (pending) read(*pending, text.size());
  // No title at all is an empty result only when the page says so itself; otherwise the page
  // counts as unreadable.
  if (!any) {
    for (const char* marker : kNoResultMarkers)
      if (text.find(marker) != std::string_view::npos) return rows;
    throw HanwebParseError("뉴스 검색: 결과 화면에서 기사를 읽지 못했어요.", "news search html: no title markers");
  }
  return rows;
}

// ---- operations --------------------------------------------------------------------------------

Json search_news(const std::string& query, long long limit) {
  return cache::cached_krx<Json>(cache_operation("search_news"), Json::array({query, limit}), lifetimes::search_news,
                                 [&]() { return search_news_uncached(query, limit); });
}

Json search_news_on_day(const std::string& query, const std::string& day, const std::string& sort, long long pages) {
  return cache::cached_krx<Json>(cache_operation("search_news_on_day"), Json::array({query, day, sort, pages}),
                                 lifetimes::search_news_on_day,
                                 [&]() { return search_news_on_day_uncached(query, day, sort, pages); });
}

std::string get_article_time(const std::string& hanweb_url) {
  // Checked ahead of the cache, so a refused address is neither fetched nor stored.
  if (!is_hanweb_article_link(hanweb_url))
    throw InvalidValueError("기사 시간은 네이버 뉴스 기사 주소(hanweb_url, 예: " + hanweb_news_origin() +
                                "/mnews/article/001/0012345678)만 조회할 수 있어요. 뉴스 검색 결과의 hanweb_url을 그대로 "
                                "넣어 주세요.",
                            "refused article address");
  return cache::cached_krx<std::string>(cache_operation("get_article_time"), Json::array({hanweb_url}),
                                        lifetimes::get_article_time,
                                        [&]() { return get_article_time_uncached(hanweb_url); });
}

}  // namespace priceloom::hanweb
