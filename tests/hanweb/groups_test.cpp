/*
 * Exercises the reading of themes and sectors, from a single portal row up to price changes over a
 * period, against a fake portal that cuts its lists into pages. A name is first resolved to a
 * group number through the group list; the number then leads to a snapshot of the group's member
 * pages, from which one page is sliced and turned into records. The tests share the cache and the
 * fake's request log within a test: request counts show what was cached, and the cache is cleared
 * where a path already read must give a new answer.
 */
#include <gtest/gtest.h>

#include "group_portal.h"
#include "hanweb/access.h"
#include "hanweb/group_changes.h"
#include "hanweb/group_lookup.h"
#include "hanweb/groups.h"
#include "hanweb/sectors.h"
#include "hanweb/themes.h"
#include "hanweb_fixture.h"
#include "platform/pytext.h"

namespace priceloom::hanweb {
namespace {

using namespace testing;

// Returns the keys in iteration order. The expected lists are not alphabetical, so these checks
// depend on Json keeping the order of insertion.
std::vector<std::string> keys_of(const Json& obj) {
  std::vector<std::string> keys;
  for (auto it = obj.begin(); it != obj.end(); ++it) keys.push_back(it.key());
  return keys;
}

// The default key fits rows as the portal sends them; each row must hold the key as text.
std::vector<std::string> codes_of(const Json& rows, const char* key = "itemCode") {
  std::vector<std::string> out;
  for (const auto& r : rows) out.push_back(r[key].get<std::string>());
  return out;
}

// ---- rows and pages ------------------------------------------------------------------------

TEST(GroupRow, CodeOfSixCharactersAndFiguresNeverNull) {
  // The code must be text of exactly six characters; a shorter one is refused, not padded with
  // zeros, and so is a number.
  EXPECT_EQ(group_row(Json{{"itemCode", "5930"}}), std::nullopt);
  EXPECT_EQ(group_row(Json{{"itemCode", 5930}}), std::nullopt);
  EXPECT_EQ(group_row(Json{{"itemCode", "조선해양"}}), std::nullopt);  // 4 characters, 12 bytes
  // The raw price is empty, so the formatted "12,300" is used instead. The ratio itself has no
  // sign; code "5" makes it negative. The absent volume becomes 0.
  auto row = group_row(Json{{"itemCode", "0088M0"},
                            {"stockName", "  한화  "},
                            {"closePriceRaw", ""},
                            {"closePrice", "12,300"},
                            {"fluctuationsRatio", "2.5"},
                            {"compareToPreviousPrice", {{"code", "5"}}}});
  ASSERT_TRUE(row);
  EXPECT_EQ(*row, Json({{"code", "0088M0"}, {"name", "한화"}, {"price", 12300}, {"change_rate", "-2.50%"}, {"volume", 0}}));
  // A missing name or rate gives empty text, so callers never meet a null in these fields.
  EXPECT_EQ((*group_row(Json{{"itemCode", "005930"}}))["name"], "");
  EXPECT_EQ((*group_row(Json{{"itemCode", "005930"}}))["change_rate"], "");
}

TEST(PageSlice, CountsAndPagesFromOne) {
  Json rows = Json::array();
  for (int i = 1; i <= 45; ++i) rows.push_back(i);
  struct Case {
    std::int64_t count, page, first, size, skipped;
  };
  // Count and page are raised to at least 1, so a count of 0 on page 2 skips one row and returns
  // the second. The skip is not limited to the list's length: page 4 of 45 rows skips 60. In the
  // last case 10 times INT64_MAX - 1 would overflow, and the expected result is an empty page with
  // a skip of INT64_MAX - 1.
  for (const Case& c : {Case{20, 1, 1, 20, 0}, Case{20, 3, 41, 5, 40}, Case{20, 4, 0, 0, 60}, Case{0, 2, 2, 1, 1},
                        Case{20, 0, 1, 20, 0}, Case{20, -3, 1, 20, 0}, Case{10, INT64_MAX, 0, 0, INT64_MAX - 1}}) {
    auto [page, skipped] = page_slice(rows, c.count, c.page);
    EXPECT_EQ(page.size(), static_cast<std::size_t>(c.size)) << c.count << "/" << c.page;
    EXPECT_EQ(skipped, c.skipped);
    // An empty page has no first row, so the 0 in those cases is only a filler.
    if (c.size) {
      EXPECT_EQ(page[0], c.first);
    }
  }
  // Slicing leaves the source list whole, which matters when it is a shared snapshot.
  EXPECT_EQ(rows.size(), 45u);
}

class GroupsTest : public HanwebTest {};

TEST_F(GroupsTest, SnapshotsReadEveryPageOnce) {
  struct Case {
    int members;
    Json total;
    std::size_t requests, rows;
    bool complete;
  };
  int no = 0;
  // A full page always leads to another request, so 100 members take two even though the total is
  // already met. Reading stops at 30 pages, and a list that fills them is not called complete,
  // even without a total. With 110 members against a stated 120, the short second page ends the
  // reading but the shortfall makes it incomplete.
  for (const Case& c : {Case{100, 100, 2, 100, true}, Case{250, 250, 3, 250, true}, Case{250, nullptr, 3, 250, true},
                        Case{3000, nullptr, 30, 3000, false}, Case{3500, 3500, 30, 3000, false},
                        Case{110, 120, 2, 110, false}}) {
    // A fresh number per case keeps one case's cached snapshot from answering the next.
    const std::string gid = std::to_string(++no);
    route_members(*fake, "theme", gid, members_n(c.members), c.total);
    const std::string path = "/api/stocks/theme/" + gid;
    Json snap = group_members_all("theme", gid);
    EXPECT_EQ(fake->count(path), c.requests) << c.members;
    EXPECT_EQ(snap["rows"].size(), c.rows) << c.members;
    EXPECT_EQ(snap["complete"], c.complete) << c.members;
    // The portal's total is handed on as sent, null when it gave none.
    EXPECT_EQ(snap["total_count"], c.total);
    EXPECT_EQ(keys_of(snap), (std::vector<std::string>{"rows", "reasons", "total_count", "complete"}));
    // the cache serves the next caller
    group_members_all("theme", gid);
    EXPECT_EQ(fake->count(path), c.requests);
    // The log also holds the requests of earlier cases, so it is filtered by path.
    for (const auto& r : fake->requests())
      if (http::url_path(r.url) == path) {
        EXPECT_EQ(param(r.url, "pageSize"), "100");
      }
  }
}

TEST_F(GroupsTest, DuplicatesAndBadRowsDroppedAndAPageOfNothingNewStops) {
  auto rows = members_n(100);
  rows[5] = member("000001");         // repeats the first code
  rows[6] = Json("not an object");
  rows[7] = member("12345");           // five characters
  // Copied first because a vector must not be given its own range to insert.
  auto again = rows;                  // page 2 repeats page 1: nothing new
  rows.insert(rows.end(), again.begin(), again.end());
  // These ten codes would be new on page 3, but page 2 brings nothing new and ends the reading
  // before they are reached.
  auto tail = members_n(10, 500);
  rows.insert(rows.end(), tail.begin(), tail.end());
  route_members(*fake, "industry", "7", rows, 500, Json{{"000002", "이유"}});
  Json snap = group_members_all("industry", "7");
  EXPECT_EQ(fake->count("/api/stocks/industry/7"), 2u);
  // Of the 100 entries on page 1, the repeat, the text and the short code are dropped, leaving 97.
  EXPECT_EQ(snap["rows"].size(), 97u);
  EXPECT_EQ(snap["complete"], false);
  EXPECT_EQ(snap["reasons"], Json({{"000002", "이유"}}));
  // The first of two rows with the same code is the one kept.
  EXPECT_EQ(snap["rows"][0], member("000001"));  // rows stay as the portal sent them
}

TEST_F(GroupsTest, AFailedPageFailsTheSnapshotAndNothingIsKept) {
  int calls = 0;
  fake->route("GET", "/api/stocks/theme/9", [&](const http::Request& r) {
    ++calls;
    // Page 2 arrives with a success status but no "stocks" key, so the failure is found in the
    // content, after page 1 has been read well.
    if (param(r.url, "page") == "2") return json_response(Json{{"message", "oops"}});
    Json stocks = Json::array();
    for (auto& m : members_n(100)) stocks.push_back(m);
    return json_response(Json{{"stocks", stocks}});
  });
  try {
    group_members_all("theme", "9");
    FAIL();
  } catch (const HanwebParseError& e) {
    EXPECT_EQ(e.message(), "테마 상세(9): 응답에서 목록을 찾지 못했어요.");
    EXPECT_EQ(e.detail(), "list key missing: stocks");
  }
  EXPECT_THROW(group_members_all("theme", "9"), HanwebParseError);
  // Two calls of two requests each: the good first page is not kept when the second fails.
  EXPECT_EQ(calls, 4);
}

TEST_F(GroupsTest, MemberPagesCarryTheirRange) {
  // The portal states 37 but sends 40 rows; the range below reports 40, so the total is not less
  // than what was read.
  route_members(*fake, "theme", "1", members_n(40), 37);
  auto p = group_members("theme", "1", 30, 2);
  EXPECT_EQ(codes_of(p.rows).front(), "000031");
  EXPECT_EQ(p.rows.size(), 10u);
  // Page 2 of 30 starts at 30 + 1 = 31 and holds the remaining 10.
  EXPECT_EQ(p.range, Json({{"total_count", 40}, {"fetched_count", 40}, {"start_index", 31}, {"page", 2}, {"count", 30},
                           {"complete", true}}));
  p = group_members("theme", "1", 30, 3);
  EXPECT_TRUE(p.rows.empty());
  // The start index is still worked out past the end: 2 * 30 + 1 = 61.
  EXPECT_EQ(p.range["start_index"], 61);
  route_members(*fake, "theme", "2", members_n(12));
  // Zero for count and page is raised to 1, and with no stated total the 12 rows read serve as the
  // total.
  p = group_members("theme", "2", 0, 0);
  EXPECT_EQ(p.range, Json({{"total_count", 12}, {"fetched_count", 12}, {"start_index", 1}, {"page", 1}, {"count", 1},
                           {"complete", true}}));
  // the list request asks for at most 100
  route_groups(*fake, "theme", {});
  // Each of these two calls makes one request, so the last two log entries are theirs: 500 is cut
  // to 100 and 40 goes through as it is.
  group_page("theme", 1, 500);
  group_page("theme", 2, 40);
  auto reqs = fake->requests();
  EXPECT_EQ(param(reqs[reqs.size() - 2].url, "pageSize"), "100");
  EXPECT_EQ(param(reqs.back().url, "pageSize"), "40");
}

// ---- lookup ------------------------------------------------------------------------------------

TEST(NameCore, OverlapsByCoreOrWholeBracket) {
  // The core is the name without its parenthesised part. It matches when either the core or the
  // query contains the other, while the text in parentheses has to equal the query in full.
  auto g = [](const char* name) { return Json{{"name", name}}; };
  EXPECT_TRUE(name_core_overlaps(g("인공지능(AI)"), "ai"));
  EXPECT_TRUE(name_core_overlaps(g("인공지능(AI)"), "인공지능"));
  // The query is only the beginning of the bracket text and has nothing in common with the core
  // "AI".
  EXPECT_FALSE(name_core_overlaps(g("AI(인공지능)"), "인공"));
  EXPECT_TRUE(name_core_overlaps(g("(AI)"), "ai"));
  // The core is empty here. Any text contains an empty string, so an empty core must not count as
  // a match.
  EXPECT_FALSE(name_core_overlaps(g("(AI)"), "a"));
  EXPECT_TRUE(name_core_overlaps(g("조선"), "조선기"));
  EXPECT_TRUE(name_core_overlaps(g("[AI] 반도체"), "반도체"));  // only plain parentheses count
}

class LookupTest : public HanwebTest {};

TEST_F(LookupTest, ExactBeatsEarlierPartialAndRelatedAreSortedAndCut) {
  // The partial match 조선기자재 stands before the exact one, so choosing the first name that fits
  // would be wrong. Names are compared without their outer spaces.
  std::vector<Json> groups = {group(1, "조선기자재", 37), group(2, " 조선 ", 6), group(3, "해운", 9),
                              group(4, "조선", 99),  // the same name twice: the first is chosen
                              group(5, "LNG선(조선)", 12)};
  // The fourth of these has no total, which puts it behind those that have a larger one.
  for (int i = 0; i < 8; ++i) groups.push_back(group(10 + i, "조선부품" + std::to_string(i), i == 3 ? Json() : Json(i)));
  route_groups(*fake, "theme", groups);
  auto found = find_group_candidates("theme", " 조선");
  ASSERT_TRUE(found.chosen);
  EXPECT_EQ((*found.chosen)["no"], 2);
  std::vector<std::string> related;
  for (auto& g : found.related) related.push_back(g["name"].get<std::string>());
  // Related groups are ordered by total, largest first, and cut to eight: 99, 37, 12, 7, 6, 5, 4,
  // 2. The chosen group is left out, the second 조선 is not, and 해운 shares nothing with the query.
  EXPECT_EQ(related, (std::vector<std::string>{"조선", "조선기자재", "LNG선(조선)", "조선부품7", "조선부품6", "조선부품5",
                                               "조선부품4", "조선부품2"}));
  // without an exact name, the first name holding the query; a shorter name is only related
  found = find_group_candidates("theme", "조선기");
  ASSERT_TRUE(found.chosen);
  EXPECT_EQ((*found.chosen)["name"], "조선기자재");
  EXPECT_EQ(found.related[0]["name"], "조선");
  EXPECT_EQ(find_group_candidates("theme", "반도체장비").chosen, std::nullopt);
  // A blank query is refused outright, since an empty string would be found in any name.
  EXPECT_EQ(find_group_candidates("theme", "   ").chosen, std::nullopt);
}

TEST_F(LookupTest, SearchesTenPagesOfTheList) {
  std::vector<Json> groups;
  for (int i = 0; i < 1100; ++i) groups.push_back(group(i, "그룹" + std::to_string(i)));
  // Position 150 falls on page 2 of 100 and position 1050 on page 11, one beyond the search.
  groups[150] = group(150, "AI");
  groups[1050] = group(1050, "늦은테마");
  route_groups(*fake, "industry", groups);
  auto ai = find_group("industry", "ai ");
  ASSERT_TRUE(ai);
  EXPECT_EQ((*ai)["no"], 150);
  EXPECT_EQ(find_group("industry", "늦은테마"), std::nullopt);
  // Two searches of ten pages each. A hit on page 2 does not stop the first search, as a better
  // match or related names may follow, and the list is read anew for the second.
  EXPECT_EQ(fake->count("/api/stocks/industry"), 20u);
  // a list without groups is a read failure labelled with the list
  fake->route("GET", "/api/stocks/industry", json_response(Json{{"x", 1}}));
  try {
    find_group("industry", "ai");
    FAIL();
  } catch (const HanwebParseError& e) {
    EXPECT_EQ(e.message(), "업종 목록: 응답에서 목록을 찾지 못했어요.");
  }
}

// ---- themes ------------------------------------------------------------------------------------

class ThemesTest : public HanwebTest {};

TEST_F(ThemesTest, ListRowsWithCountsNeverNull) {
  // Entries without a usable number are dropped, because nothing could be looked up with them. A
  // null name stays as empty text and unreadable counts become 0. Numbers and text are both
  // accepted, and theme_id comes out as text either way.
  route_groups(*fake, "theme",
               {Json{{"no", 7}, {"name", nullptr}, {"changeRate", "7.69"}, {"riseCount", "N/A"}},
                Json{{"no", nullptr}, {"name", "x"}}, Json{{"name", "no number"}}, Json("junk"),
                Json{{"no", "12"}, {"name", " 조선 "}, {"changeRate", -3.14}, {"totalCount", "6"}, {"riseCount", 2},
                     {"steadyCount", "1"}, {"fallCount", "3"}}});
  Json rows = list_themes(1);
  EXPECT_EQ(rows, Json::array({Json{{"name", ""}, {"theme_id", "7"}, {"change_rate", "+7.69%"}, {"total_count", 0},
                                    {"up_count", 0}, {"flat_count", 0}, {"down_count", 0}},
                               Json{{"name", "조선"}, {"theme_id", "12"}, {"change_rate", "-3.14%"}, {"total_count", 6},
                                    {"up_count", 2}, {"flat_count", 1}, {"down_count", 3}}}));
  EXPECT_EQ(param(fake->requests().back().url, "pageSize"), "40");
  route_groups(*fake, "theme", {});
  // A page without groups is an ordinary empty list, not a failure.
  EXPECT_EQ(list_themes(2), Json::array());
}

TEST_F(ThemesTest, ThemeByKoreanNameWithReasonsAndRelated) {
  route_groups(*fake, "theme", {group(501, "조선기자재", 37), group(502, "조선", 6), group(503, "해운")});
  auto rows = members_n(37);
  Json reasons = Json::object();
  // Reasons are limited to 80 characters: 81 become 78 plus two dots, while 80 with outer spaces
  // fit, because trimming comes first.
  reasons["000001"] = std::string(81, 'a');
  reasons["000002"] = "  " + std::string(80, 'b') + "  ";
  reasons["000003"] = "   ";
  reasons["000004"] = "한글 이유가 여든 자를 넘으면 잘려요 " + std::string(70, 'c');
  // This is 91 characters but more bytes, as Korean letters take three each in UTF-8. The cut has
  // to count characters to end at exactly 80.
  route_members(*fake, "theme", "502", rows, 37, reasons);

  Json r = get_theme_stocks("조선", 30, true, 1);
  EXPECT_EQ(keys_of(r), (std::vector<std::string>{"theme_name", "theme_id", "stocks", "total_count", "fetched_count",
                                                  "start_index", "page", "count", "complete", "related_themes"}));
  EXPECT_EQ(r["theme_name"], "조선");
  EXPECT_EQ(r["theme_id"], "502");
  EXPECT_EQ(r["stocks"].size(), 30u);
  EXPECT_EQ(r["stocks"][0]["reason"], std::string(78, 'a') + "..");
  EXPECT_EQ(r["stocks"][1]["reason"], std::string(80, 'b'));
  EXPECT_EQ(r["stocks"][2]["reason"], "");
  EXPECT_EQ(pytext::length(r["stocks"][3]["reason"].get<std::string>()), 80u);
  // The fifth member has no entry in the reasons and gets empty text, so the field is present
  // whenever reasons are asked for.
  EXPECT_EQ(r["stocks"][4]["reason"], "");
  EXPECT_EQ(r["related_themes"], Json::array({Json{{"name", "조선기자재"}, {"total_count", 37}}}));

  // Without reasons the field is absent altogether. Page 2 holds 37 - 30 = 7 rows.
  r = get_theme_stocks("조선", 30, false, 2);
  EXPECT_EQ(r["stocks"].size(), 7u);
  EXPECT_FALSE(r["stocks"][0].contains("reason"));
  EXPECT_EQ(r["start_index"], 31);
  EXPECT_EQ(r["total_count"], 37);

  // a part of a name gives the portal's full name
  route_members(*fake, "theme", "501", members_n(37, 100), 37);
  // The query is part of 조선기자재, which is chosen; 조선, itself part of the query, is only listed as
  // related.
  r = get_theme_stocks("조선기", 5, false, 1);
  EXPECT_EQ(r["theme_name"], "조선기자재");
  EXPECT_EQ(r["theme_id"], "501");
  EXPECT_EQ(r["stocks"][0]["code"], "000100");
  EXPECT_EQ(r["related_themes"], Json::array({Json{{"name", "조선"}, {"total_count", 6}}}));
}

TEST_F(ThemesTest, NoMatchAndAChosenThemeWithoutANumber) {
  route_groups(*fake, "theme", {group(nullptr, "조선"), Json{{"name", "반도체"}}});
  // When no name matches, the record is short: the name as asked, a null id and no range fields.
  EXPECT_EQ(get_theme_stocks("바이오", 30, true, 1), Json({{"theme_name", "바이오"}, {"theme_id", nullptr}, {"stocks", Json::array()}}));
  // One group has a null number and the other no number field. A group that was found but cannot
  // be opened is an error, kept apart from "no match".
  for (const char* name : {"조선", "반도체"}) {
    try {
      get_theme_stocks(name, 30, true, 1);
      FAIL() << name;
    } catch (const HanwebParseError& e) {
      EXPECT_EQ(e.message(), "테마 목록: 네이버 응답 형식이 예상과 달라요.");
      EXPECT_NE(e.detail()->find("group number (no) missing"), std::string::npos);
    }
  }
  // No member page may be requested with an empty number in its path.
  for (const auto& r : fake->requests()) EXPECT_EQ(http::url_path(r.url), "/api/stocks/theme");
}

// ---- sectors -----------------------------------------------------------------------------------

class SectorsTest : public HanwebTest {
 protected:
  // A stock's sector comes from two endpoints: this one gives the name and the ratios, the next
  // one the sector number.
  const std::string detail = "/api/domestic/detail/005930/detail";
  const std::string industry = "/api/domestic/detail/005930/stock/industry";
};

TEST_F(SectorsTest, ListStatesAFullPage) {
  std::vector<Json> groups;
  for (int i = 0; i < 79; ++i) groups.push_back(group(i, "업종" + std::to_string(i)));
  route_groups(*fake, "industry", groups);
  auto list = list_sectors_page();
  EXPECT_EQ(list.rows.size(), 79u);
  // With 79 groups the page of 100 is not full, so the list is known to be whole; at 130 only 100
  // rows come back and the flag warns that there may be more.
  EXPECT_FALSE(list.page_full);
  EXPECT_EQ(list.rows[3]["sector_id"], "3");
  // The same page is requested again below, so a cached list of 79 must not answer.
  cache::clear();
  for (int i = 79; i < 130; ++i) groups.push_back(group(i, "업종" + std::to_string(i)));
  route_groups(*fake, "industry", groups);
  list = list_sectors_page();
  EXPECT_EQ(list.rows.size(), 100u);
  EXPECT_TRUE(list.page_full);
}

TEST_F(SectorsTest, StockSectorRecords) {
  fake->route("GET", detail, json_response(Json{{"itemcode", "005930"}, {"upJongName", " 반도체 "}, {"per", "12.5"}, {"eps", "5,000"}}));
  fake->route("GET", industry, json_response(Json{{"upjongNo", 278}}));
  Json r = get_stock_sector("005930");
  // The number 278 becomes text and "5,000" becomes 5000.0. A figure the answer lacks is null but
  // is not reported as a miss.
  EXPECT_EQ(r, Json({{"code", "005930"}, {"sector_name", "반도체"}, {"sector_id", "278"}, {"per_ttm", 12.5},
                     {"eps_ttm_hanweb", 5000.0}, {"sector_per_hanweb", nullptr}}));
  auto query = query_of(fake->requests().back().url);
  // The order of the two requests is not fixed, so the industry one may be either of the last two.
  bool industry_first = http::url_path(fake->requests().back().url) == industry;
  if (!industry_first) query = query_of(fake->requests()[fake->requests().size() - 2].url);
  EXPECT_EQ(query, (http::Fields{{"page", "1"}, {"pageSize", "1"}, {"marketType", "ALL"}}));

  // no sector number: an ETF or an unfiled stock
  cache::clear();
  fake->route("GET", industry, json_response(Json{{"upjongNo", nullptr}}));
  r = get_stock_sector("005930");
  // The detail answer still names a sector, but without a sector number that name is withheld. The
  // ratios from the same answer are kept.
  EXPECT_EQ(r["sector_name"], nullptr);
  EXPECT_EQ(r["reason"], "업종 정보 없음 (ETF·ETN이거나 업종 미분류)");
  EXPECT_EQ(r["_parse_miss"], Json({"sector_name"}));
  EXPECT_EQ(r["per_ttm"], 12.5);

  // a failed detail folds into the record and is not kept
  cache::clear();
  fake->route("GET", industry, json_response(Json{{"upjongNo", "278"}}));
  fake->route("GET", detail, text_response("<html></html>", 200, "text/html"));
  r = get_stock_sector("005930");
  // The industry answer was good, so the sector number survives; only the fields from the detail
  // answer are null.
  EXPECT_EQ(r, Json({{"code", "005930"}, {"sector_name", nullptr}, {"sector_id", "278"}, {"per_ttm", nullptr},
                     {"eps_ttm_hanweb", nullptr}, {"sector_per_hanweb", nullptr}, {"_parse_miss", {"sector_name"}}}));
  // One more industry request on the next call shows that the incomplete record was not cached.
  const auto asked = fake->count(industry);
  get_stock_sector("005930");
  EXPECT_EQ(fake->count(industry), asked + 1);

  // a failed industry request is the call's failure, never "no sector"
  cache::clear();
  // The detail answer is good again, so only the industry request can cause the failure.
  fake->route("GET", detail, json_response(Json{{"itemcode", "005930"}, {"upJongName", "반도체"}}));
  fake->route("GET", industry, text_response("<html>busy</html>", 500, "text/html"));
  try {
    get_stock_sector("005930");
    FAIL();
  } catch (const http::HttpStatusError& e) {
    EXPECT_EQ(e.message(), "업종 조회(005930): 네이버가 오류로 응답했어요(HTTP 500). 잠시 후 다시 시도해 주세요.");
  }
}

TEST_F(SectorsTest, SectorStocksByPartOfAName) {
  route_groups(*fake, "industry", {group(11, "반도체와반도체장비", 40), group(12, "디스플레이")});
  route_members(*fake, "industry", "11", members_n(40), 40);
  // One group contains the query and is chosen under its full name. Unlike the theme record, this
  // one has no related groups.
  Json r = get_sector_stocks("반도체", 30, 2);
  EXPECT_EQ(keys_of(r), (std::vector<std::string>{"sector_name", "sector_id", "stocks", "total_count", "fetched_count",
                                                  "start_index", "page", "count", "complete"}));
  EXPECT_EQ(r["sector_name"], "반도체와반도체장비");
  EXPECT_EQ(r["sector_id"], "11");
  EXPECT_EQ(r["stocks"].size(), 10u);
  EXPECT_EQ(r["stocks"][0]["code"], "000031");
  // An empty name must not select the first sector, although any name contains it.
  EXPECT_EQ(get_sector_stocks("", 30, 1), Json({{"sector_name", ""}, {"sector_id", nullptr}, {"stocks", Json::array()}}));
}

// ---- period changes ------------------------------------------------------------------------------

class PeriodTest : public HanwebTest {};

TEST_F(PeriodTest, CapWeightedAndEqualOverTheLargestMembers) {
  // 000001: +10% (cap 3), 000002: -2% (cap 1), 000003 too short, 000004 fails
  route_members(*fake, "theme", "1",
                {member("000002", "둘", 1), member("000001", " 하나 ", 3), member("000003", "셋", 5), member("000004", "넷", 4)});
  route_charts(*fake, [](const std::string& code) -> std::vector<double> {
    // The leading 1 lies outside the six closes requested; taking it as the base would give a huge
    // rise instead of 100 to 110.
    if (code == "000001") return {1, 100, 104, 105, 106, 107, 110};
    if (code == "000002") return {1, 100, 99, 98, 97, 96, 98};
    if (code == "000003") return {100, 101};
    return {};
  });
  Json out = group_period_changes("theme", {"1"}, 5);
  // Weighted by cap, (3 * 10 + 1 * -2) / 4 = 7.0; with equal weights, (10 - 2) / 2 = 4.0. The caps
  // of the two members without a usable chart stay out of the divisor, though both still count in
  // "members".
  EXPECT_EQ(out, Json({{"1", {{"cap", 7.0}, {"equal", 4.0}, {"used", 2}, {"members", 4}, {"leader", {"하나", 10.0}}}}}));
  // A change over 5 days needs 6 closes, the first being the base.
  EXPECT_EQ(param(fake->requests().back().url, "count"), "6");
}

TEST_F(PeriodTest, TopCutUnreadableGroupsDuplicatesAndNoCap) {
  std::vector<Json> big;
  // Caps fall from 1000 to 851, so the 20 largest members are the first 20 codes.
  for (int i = 0; i < 150; ++i) big.push_back(member(std::to_string(100000 + i), "", 1000 - i));
  route_members(*fake, "industry", "2", big);
  // A cap of 0 makes the helper leave the market value out, so these two members have no weight.
  route_members(*fake, "industry", "3", {member("000009", "무", 0), member("000008", "값", 0)});
  fake->route("GET", "/api/stocks/industry/4", json_response(Json{{"error", "unknown"}}));
  route_charts(*fake, [](const std::string&) { return std::vector<double>{100, 101, 102}; });
  Json out = group_period_changes("industry", {"2", "4", "3", "2"}, 2, 20);
  // The repeated "2" is handled once, and the keys follow the order in which the groups were first
  // given.
  EXPECT_EQ(keys_of(out), (std::vector<std::string>{"2", "4", "3"}));
  EXPECT_EQ(out["2"]["used"], 20);
  EXPECT_EQ(out["2"]["members"], 150);
  EXPECT_EQ(out["2"]["leader"][0], "종목100000");
  // A group whose members cannot be read becomes null and does not stop the others.
  EXPECT_EQ(out["4"], nullptr);
  // Without any cap there is no weighted figure, but the equal one still holds: 100 to 102 is 2.0.
  EXPECT_EQ(out["3"]["cap"], nullptr);
  EXPECT_EQ(out["3"]["equal"], 2.0);
  // Both members rose alike, and a tie goes to the one sent first.
  EXPECT_EQ(out["3"]["leader"][0], "무");
  // 20 charts for group 2 and 2 for group 3; none for the unreadable group or for the repeat.
  EXPECT_EQ(fake->count("/siseJson.nhn"), 22u);
  EXPECT_EQ(group_period_changes("theme", {}, 5), Json::object());
  // No groups give an empty object, but a period of zero days is refused as an invalid argument.
  EXPECT_THROW(group_period_changes("theme", {"1"}, 0), InvalidValueError);
}

}  // namespace
}  // namespace priceloom::hanweb
