/*
 * Checks that disclosure and stock news lists become flat rows with fixed keys, and that times are
 * rewritten into one form. Unusable entries are skipped and missing values become empty strings,
 * but an answer whose top level is not a list is an error, so it can't pass for an empty one.
 */
#include <gtest/gtest.h>

#include "hanweb/access.h"
#include "hanweb/disclosures.h"
#include "hanweb_fixture.h"

namespace priceloom::hanweb {
namespace {

using testing::HanwebTest;
using testing::json_response;

TEST(NewsStamp, ReadsTwelveDigitsOnly) {
  EXPECT_EQ(news_stamp("202609041323"), "2026-09-04 13:23");
  // Spaces around the stamp are trimmed and the seconds dropped. The stamp with separators below
  // gives an empty string even though it holds twelve digits.
  EXPECT_EQ(news_stamp(" 20260904132355 "), "2026-09-04 13:23");
  EXPECT_EQ(news_stamp(202609041323LL), "2026-09-04 13:23");
  EXPECT_EQ(news_stamp("2026-09-04 13:23"), "");
  EXPECT_EQ(news_stamp("20260904132"), "");
  EXPECT_EQ(news_stamp(nullptr), "");
}

class DisclosuresTest : public HanwebTest {};

TEST_F(DisclosuresTest, DisclosureRowsCarryDatesOnly) {
  fake->route("GET", "/api/stock/005930/disclosure",
              json_response(Json::array({Json{{"title", " 주요사항보고서 "}, {"author", "KOSCOM"}, {"datetime", "2026-08-03T06:52:44"}},
                                         Json{{"title", "  "}, {"datetime", "2026-08-03T06:52:44"}}, 5,
                                         Json{{"title", "기타"}, {"datetime", "2026-08"}}})));
  Json rows = get_disclosure_list("005930", 2, 10);
  // The blank title and the bare 5 yield no row. 2026-08 is too short for a full date, so the date
  // is empty instead of partial.
  EXPECT_EQ(rows, (Json::array({Json{{"title", "주요사항보고서"}, {"source", "KOSCOM"}, {"date", "2026-08-03"}, {"link", ""}},
                                Json{{"title", "기타"}, {"source", ""}, {"date", ""}, {"link", ""}}})));
  auto reqs = fake->requests();
  EXPECT_EQ(http::url_host(reqs[0].url), "m.stock.naver.com");
  EXPECT_EQ(testing::query_of(reqs[0].url), (http::Fields{{"pageSize", "10"}, {"page", "2"}}));

  fake->route("GET", "/api/stock/000660/disclosure", json_response(Json{{"list", Json::array()}}));
  try {
    get_disclosure_list("000660");
    FAIL();
  } catch (const HanwebParseError& e) {
    EXPECT_EQ(e.message(), "공시 목록(000660): 응답에서 목록을 찾지 못했어요.");
  }
  fake->route("GET", "/api/stock/000661/disclosure", json_response(Json::array()));
  EXPECT_EQ(get_disclosure_list("000661"), Json::array());
}

TEST_F(DisclosuresTest, StockNewsWalksBundlesAndBuildsArticleLinks) {
  Json answer = Json::array({
      Json{{"total", 2},
           {"items", Json::array({Json{{"title", "&quot;반도체&quot; &amp; <b>AI</b>"}, {"officeName", " 연합뉴스 "}, {"officeId", "001"},
                                       {"articleId", "0000000001"}, {"datetime", "202609041323"}},
                                  Json{{"title", "링크 없음"}, {"officeId", "001"}, {"datetime", "2026-09-04"}}, Json{{"title", ""}}, 3})}},
      Json{{"total", 0}, {"items", nullptr}},
      "bundle",
      Json{{"items", Json::array({Json{{"title", "셋째"}, {"officeId", 15}, {"articleId", 22}}})}},
  });
  fake->route("GET", "/api/news/stock/005930", json_response(answer));
  // Rows run on across bundles: two from the first, none from the null items or the bare string,
  // one from the last. Entities in titles are decoded but the b tags stay.
  Json rows = get_stock_news("005930", 5, 3);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0], (Json{{"title", "\"반도체\" & <b>AI</b>"},
                           {"press", "연합뉴스"},
                           {"datetime", "2026-09-04 13:23"},
                           {"time_basis", "article"},
                           {"url", "https://n.news.naver.com/article/001/0000000001"},
                           {"snippet", ""},
                           {"source", "stock_tag"}}));
  // Without an articleId no link is built, while the numeric ids 15 and 22 further down go into
  // the address as they are, without leading zeros.
  EXPECT_EQ(rows[1]["url"], "");
  EXPECT_EQ(rows[1]["datetime"], "");
  EXPECT_EQ(rows[1]["time_basis"], "article");
  EXPECT_EQ(rows[2]["url"], "https://n.news.naver.com/article/15/22");
  EXPECT_EQ(testing::query_of(fake->requests()[0].url), (http::Fields{{"pageSize", "5"}, {"page", "3"}}));

  fake->route("GET", "/api/news/stock/000660", json_response(Json{{"items", Json::array()}}));
  EXPECT_THROW(get_stock_news("000660"), HanwebParseError);
}

}  // namespace
}  // namespace priceloom::hanweb
