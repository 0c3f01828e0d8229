/*
 * Checks how news search markup, day-by-day paging and article pages are turned into rows and
 * times. Small builders assemble markup; the parser tests feed it straight to
 * `parse_news_search_html` with a chosen local time, while the `NewsSearchTest` cases send it
 * through the fake transport and also check how many requests were made and with what parameters.
 * Results are kept between calls, so a test that repeats a look-up with a new answer has to clear
 * the cache or change the query or address.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "hanweb/access.h"
#include "hanweb/news_search.h"
#include "hanweb_fixture.h"

namespace priceloom::hanweb {
namespace {

using testing::HanwebTest;
using testing::json_response;
using testing::param;
using testing::text_response;
using namespace std::chrono_literals;

// Wall time without a zone, so the parser tests depend neither on the fixture clock nor on the
// zone of the machine.
LocalTime at(int y, unsigned m, unsigned d, int hh, int mm) {
  return LocalTime(date::local_days(date::year(y) / m / d)) + std::chrono::hours(hh) + std::chrono::minutes(mm);
}

// The two links differ in both number parts, so a link taken from the wrong article shows up in
// the comparison.
const std::string kLink1 = "https://n.news.naver.com/mnews/article/001/0000000001";
const std::string kLink2 = "https://n.news.naver.com/mnews/article/015/0000000002";

// Sub-texts are written in the given order, which matters because the time is looked for from the
// last one backwards. An empty `link` leaves the portal anchor out altogether.
std::string profile(const std::string& press, const std::vector<std::string>& subtexts, const std::string& link) {
  std::string p = "<div class=\"info\" data-sds-comp=\"Profile\"><a class=\"profile-info-title\" href=\"#\"><span class=\"p\">" +
                  press + "</span></a>";
  for (const auto& s : subtexts) p += "<span class=\"profile-info-subtext\"><span>" + s + "</span></span>";
  if (!link.empty()) p += "<a href=\"" + link + "\">네이버뉴스</a>";
  return p + "</div>";
}
// The default address holds an escaped ampersand, so a row's url also shows whether entities were
// decoded. An empty `href` drops the attribute instead of writing a blank one.
std::string headline(const std::string& title, const std::string& href = "https://press.example/a?x=1&amp;y=2") {
  std::string attrs = href.empty() ? " class=\"t\" " : " href=\"" + href + "\" class=\"t\" ";
  return "<a" + attrs + "data-heatmap-target=\".tit\"><span class=\"h\">" + title + "</span></a>";
}
std::string body(const std::string& text) {
  return "<a data-heatmap-target=\".body\" href=\"#\"><span class=\"b\">" + text + "</span></a>";
}
// Padding of over 450 characters that keeps neighbouring blocks well apart in the page.
std::string filler() { return "<div class=\"gap\">" + std::string(450, 'x') + "</div>"; }

TEST(ResolveDisplayTime, ReadsRelativeAndAbsoluteDisplays) {
  // Cutting the 42 seconds gives 10:05, so "3시간 전" reads as 07:05 and "45분 전" as 09:20.
  const LocalTime now = at(2026, 9, 4, 10, 5) + 42s;  // seconds are dropped, not rounded
  struct C {
    std::optional<std::string> text;
    std::string when, basis;
  };
  // Hours and minutes give a clock time; days, weeks and full dates give only a date, as the
  // display says nothing finer. Two weeks before 4 September is 21 August. Months, "어제" and a bare
  // "10:30" stay unread: the result is an empty time with basis "unknown", not a guess.
  const std::vector<C> cases = {
      {"3시간 전", "2026-09-04 07:05", "relative_display"},
      {"45분 전", "2026-09-04 09:20", "relative_display"},
      {"1일 전", "2026-09-03", "date_only"},
      {"2주 전", "2026-08-21", "date_only"},
      {"2026.9.4", "2026-09-04", "date_only"},
      {"2026.09.04.", "2026-09-04", "date_only"},
      {"  3 \u00a0시간   전 ", "2026-09-04 07:05", "relative_display"},
      {"3개월 전", "", "unknown"},
      {"어제", "", "unknown"},
      {"", "", "unknown"},
      {std::nullopt, "", "unknown"},
      {"10:30", "", "unknown"},
      // beyond the calendar: not a failure, just unread
      {"999999999999999주 전", "", "unknown"},
      {"9999999999999999999분 전", "", "unknown"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.value_or("<null>"));
    // Keeps a missing text apart from an empty one; both must give "unknown". The view points into
    // `c`, which outlives the call.
    std::optional<std::string_view> arg;
    if (c.text) arg = *c.text;
    auto [when, basis] = resolve_display_time(arg, now);
    EXPECT_EQ(when, c.when);
    EXPECT_EQ(basis, c.basis);
  }
  // across midnight the date goes back too
  EXPECT_EQ(resolve_display_time("2시간 전", at(2026, 9, 4, 0, 30)).first, "2026-09-03 22:30");
  // Thirty-one minutes before 00:30 on 1 January is 23:59 of the previous year.
  EXPECT_EQ(resolve_display_time("31분 전", at(2026, 1, 1, 0, 30)).first, "2025-12-31 23:59");
}

// Here each profile follows its headline. The second article lacks an address and a snippet and
// the third has an empty profile, so every gap is a chance to pick up a neighbour's value by
// mistake.
TEST(ParseNewsSearch, ProfileAfterEachHeadlineNeverBorrowsTheNextArticles) {
  const std::string page = "<ul><li>" + headline("첫 &amp; <b>기사</b>") + profile("연합뉴스", {"3시간 전"}, kLink1) +
                           body("요약 <mark>하나</mark>") + "</li><li>" + headline("둘째 기사", "") +
                           profile("한국경제", {"A12면", "1일 전"}, kLink2) + "</li><li>" + headline("셋째") +
                           "<div data-sds-comp=\"Profile\"></div></li></ul>";
  Json rows = parse_news_search_html(page, at(2026, 9, 4, 10, 5));
  ASSERT_EQ(rows.size(), 3u);
  // The title loses its inner tags and has its entity decoded, and the address gets a plain "&"
  // back.
  EXPECT_EQ(rows[0], (Json{{"title", "첫 & 기사"},
                           {"press", "연합뉴스"},
                           {"datetime", "2026-09-04 07:05"},
                           {"time_basis", "relative_display"},
                           {"displayed_time", "3시간 전"},
                           {"url", "https://press.example/a?x=1&y=2"},
                           {"snippet", "요약 하나"},
                           {"source", "name_search"},
                           {"hanweb_url", kLink1}}));
  EXPECT_EQ(rows[1]["press"], "한국경제");
  EXPECT_EQ(rows[1]["url"], "");
  EXPECT_EQ(rows[1]["snippet"], "");
  // Of "A12면" and "1일 전" the second is the time; one day before 4 September gives the date alone.
  EXPECT_EQ(rows[1]["datetime"], "2026-09-03");
  EXPECT_EQ(rows[1]["hanweb_url"], kLink2);
  // the last article shows no profile of its own: nothing comes from its neighbours
  EXPECT_EQ(rows[2]["press"], "");
  EXPECT_EQ(rows[2]["time_basis"], "unknown");
  EXPECT_EQ(rows[2]["displayed_time"], "");
  // A missing portal link leaves the key out, whereas a missing press, url or snippet is an empty
  // string.
  EXPECT_FALSE(rows[2].contains("hanweb_url"));
}

TEST(ParseNewsSearch, ProfileBeforeTheHeadlineTakesTheNearestProfile) {
  // Longer than the 160 characters a snippet may keep, so the cut is visible.
  const std::string long_snippet(200, 'a');
  // In this layout the profile stands before its headline. Ahead of the second headline come a
  // full profile with a date but no link, then a bare press title followed by a link, so press and
  // date have to come from different places.
  const std::string page = profile("매일경제", {"2시간 전", "A12면"}, kLink1) + headline("앞 프로필 기사") +
                           body(long_snippet) + filler() + profile("머니투데이", {"2026.09.01."}, "") + "<p>광고</p>" +
                           "<a class=\"profile-info-title\"><span>서울경제</span></a>" + "<a href=\"" + kLink2 + "\">n</a>" +
                           headline("둘째") + filler();
  Json rows = parse_news_search_html(page, at(2026, 9, 4, 10, 5));
  ASSERT_EQ(rows.size(), 2u);
  // the time is tried from the last sub-text backwards: "A12면" does not read, "2시간 전" does
  EXPECT_EQ(rows[0]["datetime"], "2026-09-04 08:05");
  EXPECT_EQ(rows[0]["displayed_time"], "2시간 전");
  EXPECT_EQ(rows[0]["press"], "매일경제");
  EXPECT_EQ(rows[0]["snippet"], std::string(160, 'a'));
  EXPECT_EQ(rows[0]["hanweb_url"], kLink1);
  // The press is the title closest to the headline, 서울경제, while the date still comes from the
  // 머니투데이 profile, the only one there with a sub-text.
  EXPECT_EQ(rows[1]["press"], "서울경제");
  EXPECT_EQ(rows[1]["datetime"], "2026-09-01");
  EXPECT_EQ(rows[1]["time_basis"], "date_only");
  // the portal link is looked for after the last press title of the head
  EXPECT_EQ(rows[1]["hanweb_url"], kLink2);
}

// The limit counts rows produced, not headlines seen. With a limit of 2, the blank headline is
// passed over, 제목1 and 제목2 are returned and 제목3 is cut.
TEST(ParseNewsSearch, UnreadTimesEmptyHeadlinesAndLimit) {
  std::string page = headline("<b> </b>") + profile("빈 제목", {"1시간 전"}, "") + headline("제목1") +
                     profile("언론", {"어제"}, "") + headline("제목2") + profile("언론", {"1분 전"}, "") +
                     headline("제목3") + profile("언론", {"1분 전"}, "");
  Json rows = parse_news_search_html(page, at(2026, 9, 4, 10, 5), 2);
  ASSERT_EQ(rows.size(), 2u);  // the empty headline did not count
  EXPECT_EQ(rows[0]["title"], "제목1");
  // A display that cannot be read does not drop the row: the time is empty and the shown text is
  // kept for the reader.
  EXPECT_EQ(rows[0]["datetime"], "");
  EXPECT_EQ(rows[0]["time_basis"], "unknown");
  EXPECT_EQ(rows[0]["displayed_time"], "어제");
  EXPECT_EQ(rows[1]["title"], "제목2");
}

// Only a page that says there are no results, in either spacing of the phrase, gives an empty
// list. Other pages without a headline raise, so a maintenance screen is not mistaken for a search
// that found nothing.
TEST(ParseNewsSearch, PagesWithoutHeadlines) {
  const LocalTime now = at(2026, 9, 4, 10, 5);
  EXPECT_EQ(parse_news_search_html("<div>'삼성' 검색 결과가 없습니다</div>", now), Json::array());
  EXPECT_EQ(parse_news_search_html("<div>검색결과가 없습니다</div>", now), Json::array());
  try {
    parse_news_search_html("<html>점검 중</html>", now);
    FAIL();
  } catch (const HanwebParseError& e) {
    EXPECT_EQ(e.message(), "뉴스 검색: 결과 화면에서 기사를 읽지 못했어요.");
    EXPECT_EQ(e.detail(), "news search html: no title markers");
  }
}

class NewsSearchTest : public HanwebTest {};

TEST_F(NewsSearchTest, SearchAsksNewestFirstAndResolvesInKoreanTime) {
  // the fixture clock reads 01:00 UTC = 10:00 in Seoul
  fake->route("GET", "/search.naver",
              text_response(headline("기사") + profile("언론", {"45분 전"}, kLink1), 200, "text/html; charset=utf-8"));
  Json rows = search_news("삼성전자");
  ASSERT_EQ(rows.size(), 1u);
  // 10:00 in Seoul less 45 minutes. Counting from the UTC reading would give 00:15.
  EXPECT_EQ(rows[0]["datetime"], "2026-10-08 09:15");
  auto reqs = fake->requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(http::url_host(reqs[0].url), "search.naver.com");
  EXPECT_EQ(testing::query_of(reqs[0].url), (http::Fields{{"where", "news"}, {"query", "삼성전자"}, {"sort", "1"}}));
  search_news("삼성전자");
  EXPECT_EQ(fake->requests().size(), 1u);  // cached
}

const std::string kMore = "/p/newssearch/4/api/tab/more";

// Builds one answer of the paged search, with each markup piece in its own entry. A non-empty
// "url" announces a further page; the tests look only at whether it is there, not where it leads.
Json more_page(const std::vector<std::string>& htmls, bool more) {
  Json collection = Json::array();
  for (const auto& h : htmls) collection.push_back(Json{{"html", h}});
  collection.push_back(17);  // entries that are not objects are skipped
  Json page = Json{{"collection", collection}};
  page["url"] = more ? "/p/newssearch/next" : "";
  return page;
}

// Five articles are served and four are kept: "A again" has the address of A and is dropped as a
// repeat, though its title differs. C has no address at all and must still be kept.
TEST_F(NewsSearchTest, DaySearchReadsPagesDedupesAndFillsTheDay) {
  std::vector<Json> answers = {
      more_page({headline("A", "https://a/1") + profile("p", {"2시간 전"}, kLink1),
                 headline("B", "https://a/2") + profile("p", {}, "")},
                true),
      more_page({headline("A again", "https://a/1"), headline("C", "") + profile("p", {"어제"}, "")}, true),
      more_page({headline("D", "https://a/4")}, true),
  };
  int served = 0;
  // Answers are handed out in order, and `at` throws if a request goes past the last one.
  fake->route("GET", kMore, [&](const http::Request&) { return json_response(answers.at(served++)); });
  Json day = search_news_on_day("삼성전자", "2026-09-04", "1", 3);
  auto reqs = fake->requests();
  ASSERT_EQ(reqs.size(), 3u);
  // The day is sent in two spellings, dotted in ds and de and compact inside nso. Sort "1" goes
  // with "so:dd" there.
  EXPECT_EQ(testing::query_of(reqs[0].url), (http::Fields{{"query", "삼성전자"},
                                                          {"sort", "1"},
                                                          {"ds", "2026.09.04"},
                                                          {"de", "2026.09.04"},
                                                          {"nso", "so:dd,p:from20260904to20260904,a:all"},
                                                          {"pd", "3"},
                                                          {"ssc", "tab.news.all"},
                                                          {"start", "1"}}));
  // `start` counts results from 1 in steps of ten, so page three begins at 21.
  EXPECT_EQ(param(reqs[1].url, "start"), "11");
  EXPECT_EQ(param(reqs[2].url, "start"), "21");
  EXPECT_EQ(day["pages"], 3);
  EXPECT_EQ(day["exhausted"], false);  // stopped at the page limit while more was announced
  const Json& items = day["items"];
  ASSERT_EQ(items.size(), 4u);
  EXPECT_EQ(items[0]["time_basis"], "relative_display");
  // B shows no time, but the search was limited to one day, so that day is filled in as a date
  // without a clock time.
  EXPECT_EQ(items[1]["datetime"], "2026-09-04");
  EXPECT_EQ(items[1]["time_basis"], "date_only");
  EXPECT_EQ(items[2]["title"], "C");
  EXPECT_EQ(items[2]["displayed_time"], "어제");  // what the page showed stays
  EXPECT_EQ(items[3]["title"], "D");
}

TEST_F(NewsSearchTest, DaySearchEndsOrFails) {
  const std::string article = headline("A", "https://a/1");
  struct C {
    std::string name;
    std::vector<http::Response> answers;
    long long pages;
    std::size_t requests;
    std::optional<bool> exhausted;  // nullopt: HanwebParseError
    std::string detail;
  };
  // These cases separate a normal end from a broken answer. On the first page a missing collection
  // is an error; on a later page, with no url either, it is the end. A short piece without
  // headlines ends the search, but 5000 characters without one means the markup could not be read.
  // Zero pages still reads one, and because that page announced more, the result is not exhausted.
  const std::vector<C> cases = {
      {"no further page announced", {json_response(more_page({article}, false))}, 2, 1, true, ""},
      {"a later page without collection or url ends it",
       {json_response(more_page({article}, true)), json_response(Json{{"url", nullptr}})}, 2, 2, true, ""},
      {"a page without rows ends it", {json_response(more_page({"<p>끝</p>"}, true))}, 5, 1, true, ""},
      {"pages 0 reads one page", {json_response(more_page({article}, true))}, 0, 1, false, ""},
      {"the first page without collection fails", {json_response(Json{{"url", ""}})}, 2, 1, std::nullopt,
       "news search: collection missing (page 1)"},
      {"a later collection that is not a list fails",
       {json_response(more_page({article}, true)), json_response(Json{{"collection", "x"}, {"url", "y"}})}, 2, 2,
       std::nullopt, "news search: collection missing (page 2)"},
      {"an answer that is a list fails", {json_response(Json::array())}, 2, 1, std::nullopt,
       "news search: collection missing (page 1)"},
      {"a page that is not JSON fails", {text_response("<html>busy</html>", 200)}, 2, 1, std::nullopt,
       "news search non-json status=200"},
      {"long markup without headlines fails", {json_response(more_page({std::string(5000, 'z')}, true))}, 2, 1,
       std::nullopt, "news search json html: no title markers"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake->clear_requests();
    std::size_t served = 0;
    // The route refers to this round's `c` and `served`, so it is valid only within the round; the
    // next one sets its own before searching.
    fake->route("GET", kMore, [&](const http::Request&) { return c.answers.at(served++); });
    // A fresh query for each case, so a result kept from an earlier one cannot answer.
    const std::string query = "q" + std::to_string(n++);
    if (c.exhausted) {
      Json day = search_news_on_day(query, "2026-09-04", "0", c.pages);
      EXPECT_EQ(day["exhausted"], *c.exhausted);
    } else {
      try {
        search_news_on_day(query, "2026-09-04", "0", c.pages);
        ADD_FAILURE();
      } catch (const HanwebParseError& e) {
        EXPECT_EQ(e.detail(), c.detail);
        // Finding the prefix at position 0 checks that the message starts with the searched day.
        EXPECT_TRUE(e.message().rfind("뉴스 검색(2026-09-04): ", 0) == 0) << e.message();
      }
    }
    // The count holds for failures too: a broken answer ends the search without another request.
    EXPECT_EQ(fake->requests().size(), c.requests);
  }
  // an unknown sort argument asks relevance order but is sent as given
  fake->clear_requests();
  fake->route("GET", kMore, json_response(more_page({article}, false)));
  search_news_on_day("q", "2026-09-04", "9", 1);
  EXPECT_EQ(param(fake->requests()[0].url, "nso"), "so:r,p:from20260904to20260904,a:all");
  EXPECT_EQ(param(fake->requests()[0].url, "sort"), "9");
}

const std::string kArticlePath = "/mnews/article/001/0000000001";

// The first page carries two stamps. The one marked as the article's own wins although it comes
// second, and 13:23:45 is cut to 13:23. Without a marked stamp a plain one is used, and without
// any the result is empty, not an error.
TEST_F(NewsSearchTest, ArticleTimePrefersTheArticleStampAndDropsSeconds) {
  fake->route("GET", kArticlePath,
              text_response("<span data-date-time=\"2026-09-01 08:00:00\">x</span>"
                            "<span class=\"media_end_head_info_datestamp_time _ARTICLE_DATE_TIME\" "
                            "data-date-time=\"2026-09-04 13:23:45\">",
                            200, "text/html"));
  EXPECT_EQ(get_article_time(kLink1), "2026-09-04 13:23");
  // Each variant uses its own article number, so neither the route nor a result kept from the one
  // before can serve it.
  fake->route("GET", "/mnews/article/001/0000000009",
              text_response("<span data-date-time=\"2026-09-01 08:00:00\">", 200, "text/html"));
  EXPECT_EQ(get_article_time("https://n.news.naver.com/mnews/article/001/0000000009"), "2026-09-01 08:00");
  fake->route("GET", "/mnews/article/001/0000000010", text_response("<p>no stamp</p>", 200, "text/html"));
  EXPECT_EQ(get_article_time("https://n.news.naver.com/mnews/article/001/0000000010"), "");
}

TEST_F(NewsSearchTest, ArticleTimeRefusesEveryOtherAddressBeforeAnyRequest) {
  // Each address misses the expected form in one way: another scheme or host, the news host used
  // as a prefix, as user information or inside a query, other characters where its dots belong,
  // extra path or query after the article number, a leading blank, or letters in place of digits.
  // The match must cover the whole address and take the dots literally.
  const std::vector<std::string> refused = {
      "",
      "http://127.0.0.1:8080/",
      "file:///etc/passwd",
      "https://evil.example/mnews/article/001/0000000001",
      "https://n.news.naver.com.evil.example/mnews/article/001/0000000001",
      "https://n.news.naver.com@evil.example/mnews/article/001/0000000001",
      "https://nXnewsXnaverXcom/mnews/article/001/0000000001",
      "https://evil.example/?u=https://n.news.naver.com/mnews/article/001/0000000001",
      "https://n.news.naver.com/mnews/article/001/0000000001/../../../admin",
      "https://n.news.naver.com/mnews/article/001/0000000001?x=1",
      "http://n.news.naver.com/mnews/article/001/0000000001",
      " https://n.news.naver.com/mnews/article/001/0000000001",
      "https://n.news.naver.com/mnews/article/abc/0000000001",
  };
  for (const auto& url : refused) {
    SCOPED_TRACE(url);
    try {
      get_article_time(url);
      ADD_FAILURE();
    } catch (const InvalidValueError& e) {
      EXPECT_NE(e.message().find("네이버 뉴스 기사 주소"), std::string::npos);
    }
  }
  // Refusal comes from the address text alone, before the transport is touched.
  EXPECT_EQ(fake->requests().size(), 0u);
}

// Redirects are followed by the code itself, one hop at a time, so that each target can be checked
// before it is requested. A relative location is resolved against the news host, and here the
// target may carry a query, which the address passed in by the caller may not.
TEST_F(NewsSearchTest, ArticleRedirectsStayOnTheNewsHost) {
  http::Response hop = text_response("", 302);
  hop.headers.emplace_back("location", "/article/001/0000000001?sid=101");
  fake->route("GET", kArticlePath, hop);
  fake->route("GET", "/article/001/0000000001",
              text_response("<b class=\"_ARTICLE_DATE_TIME\" data-date-time=\"2026-09-04 13:23:00\">", 200, "text/html"));
  EXPECT_EQ(get_article_time(kLink1), "2026-09-04 13:23");
  auto reqs = fake->requests();
  ASSERT_EQ(reqs.size(), 2u);
  // The transport must not follow on its own, or the second address would be fetched unchecked.
  EXPECT_FALSE(reqs[0].follow_redirects);
  EXPECT_EQ(reqs[1].url, "https://n.news.naver.com/article/001/0000000001?sid=101");

  // An absolute address, one without a scheme that names another host, and one with the news host
  // in the user part. All three must stop after the first request.
  for (const std::string away : {"http://127.0.0.1/admin", "//evil.example/x", "https://n.news.naver.com@evil.example/"}) {
    SCOPED_TRACE(away);
    // The same link was read successfully above; a time kept from that read must not answer in
    // place of the redirect.
    cache::clear();
    fake->clear_requests();
    http::Response off = text_response("", 301);
    off.headers.emplace_back("location", away);
    fake->route("GET", kArticlePath, off);
    EXPECT_THROW(get_article_time(kLink1), HanwebParseError);
    EXPECT_EQ(fake->requests().size(), 1u);
  }
}

TEST_F(NewsSearchTest, TheArticleLinkFollowsTheConfiguredNewsHost) {
  ::setenv("PRICELOOM_ENDPOINT_HANWEB_NEWS", "http://127.0.0.1:8125", 1);
  // The checks are EXPECTs, so a failed one still goes on to the `unsetenv` at the end. The
  // variable belongs to the whole process and would otherwise change the news host for later
  // tests.
  EXPECT_TRUE(is_hanweb_article_link("http://127.0.0.1:8125/mnews/article/001/0000000001"));
  // The configured host replaces the usual one instead of being added to it.
  EXPECT_FALSE(is_hanweb_article_link(kLink1));
  // Port 81250 begins with 8125, so comparing only the start of the address would let it through.
  EXPECT_FALSE(is_hanweb_article_link("http://127.0.0.1:81250/mnews/article/001/0000000001"));
  EXPECT_FALSE(is_hanweb_article_link("http://127a0a0a1:8125/mnews/article/001/0000000001"));
  // The slash is percent-encoded, so an odd article number stays one path segment and cannot climb
  // out of the article path.
  EXPECT_EQ(hanweb_article_url("001", "../x"), "http://127.0.0.1:8125/article/001/..%2Fx");
  Json rows = parse_news_search_html(headline("t") + profile("p", {}, "http://127.0.0.1:8125/mnews/article/1/2"),
                                     at(2026, 9, 4, 10, 5));
  // The parser recognises portal links by the configured host as well, not by a fixed name.
  EXPECT_EQ(rows[0]["hanweb_url"], "http://127.0.0.1:8125/mnews/article/1/2");
  ::unsetenv("PRICELOOM_ENDPOINT_HANWEB_NEWS");
}

}  // namespace
}  // namespace priceloom::hanweb
