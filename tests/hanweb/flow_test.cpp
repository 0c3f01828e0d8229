/*
 * Checks the paged reader of investor flow against a scripted source of 700 days and, apart from
 * it, the step that turns raw records into rows. The fixture's route answers with up to pageSize
 * records older than the bizdate cursor. Tests steer the paging by changing the source or the
 * cursor rule, or by replacing the route, and read the requests back as pairs of page size and
 * cursor. The FlowRows tests call build_flow_rows directly with altered copies of one record, to
 * settle what drops a row and what only leaves a null in it.
 */
#include <gtest/gtest.h>

#include "hanweb/access.h"
#include "hanweb/flow.h"
#include "hanweb_fixture.h"

namespace priceloom::hanweb {
namespace {

using testing::HanwebTest;
using testing::json_response;
using testing::param;
using testing::text_response;

// The day that lies back days before 2026-10-08, as yyyymmdd. Counting in sys_days carries over
// month ends: ymd(0) is 20261008 and ymd(19) is 20260919.
std::string ymd(int back) {
  date::year_month_day d{date::sys_days(date::year(2026) / 10 / 8) - date::days(back)};
  char buf[16];
  std::snprintf(buf, sizeof buf, "%04d%02u%02u", int(d.year()), unsigned(d.month()), unsigned(d.day()));
  return buf;
}

// Figures are text with commas and signs, as the reader has to parse them. A close of 10,000 after
// a change of +500 means a previous close of 9,500.
Json record(const std::string& bizdate) {
  return Json{{"bizdate", bizdate},
              {"closePrice", "10,000"},
              {"compareToPreviousClosePrice", "+500"},
              {"accumulatedTradingVolume", "1,234"},
              {"organPureBuyQuant", "-1,000"},
              {"foreignerPureBuyQuant", "+2,000"},
              {"individualPureBuyQuant", "0"}};
}

class FlowTest : public HanwebTest {
 protected:
  const std::string path = "/api/stock/005930/trend";
  // The route reads this list at each request, so a test can change it after SetUp without setting
  // a new route.
  std::vector<Json> source;  // newest first
  // When true, a page starts with the cursor's own day again instead of the day before it.
  bool inclusive_cursor = false;

  void SetUp() override {
    HanwebTest::SetUp();
    for (int i = 0; i < 700; ++i) source.push_back(record(ymd(i)));
    fake->route("GET", path, [this](const http::Request& r) {
      int size = std::stoi(param(r.url, "pageSize"));
      std::string cursor = param(r.url, "bizdate");
      Json page = Json::array();
      for (const Json& rec : source) {
        if (static_cast<int>(page.size()) == size) break;
        std::string d = rec.value("bizdate", "");
        // Days written as yyyymmdd sort as text in calendar order, so plain string comparison is
        // enough. "<absent>" is what param gives when the request has no cursor.
        if (cursor != "<absent>" && (inclusive_cursor ? d > cursor : d >= cursor)) continue;
        page.push_back(rec);
      }
      return json_response(page);
    });
  }

  std::vector<std::pair<std::string, std::string>> asked() {
    std::vector<std::pair<std::string, std::string>> out;
    for (auto& r : fake->requests()) out.emplace_back(param(r.url, "pageSize"), param(r.url, "bizdate"));
    return out;
  }
};

TEST_F(FlowTest, OnePageForTwentyDays) {
  Json rows = get_investor_flow("005930");
  EXPECT_EQ(rows.size(), 20u);
  EXPECT_EQ(asked(), (std::vector<std::pair<std::string, std::string>>{{"20", "<absent>"}}));
  // The order of the query parameters is checked too, pageSize ahead of bizdate.
  EXPECT_EQ(testing::query_of(fake->requests()[0].url)[0].first, "pageSize");
  EXPECT_EQ(rows[0]["date"], "2026.10.08");
  EXPECT_EQ(rows[19]["date"], "2026.09.19");
}

TEST_F(FlowTest, PagesBackwardsWithTheLastDayAsCursor) {
  Json rows = get_investor_flow("005930", 130);
  EXPECT_EQ(rows.size(), 130u);
  // 130 days are split into 60, 60 and 10. The first page ends with day 59 and the second with day
  // 119, and these become the next cursors.
  EXPECT_EQ(asked(), (std::vector<std::pair<std::string, std::string>>{
                         {"60", "<absent>"}, {"60", ymd(59)}, {"10", ymd(119)}}));
  auto reqs = fake->requests();
  auto q = testing::query_of(reqs[1].url);
  EXPECT_EQ(q[0].first, "pageSize");
  EXPECT_EQ(q[1].first, "bizdate");
}

TEST_F(FlowTest, DaysAreBoundedToOneAndFiveHundred) {
  EXPECT_EQ(get_investor_flow("005930", 0).size(), 1u);
  EXPECT_EQ(asked().back(), (std::pair<std::string, std::string>{"1", "<absent>"}));
  fake->clear_requests();
  EXPECT_EQ(get_investor_flow("005930", -4).size(), 1u);
  fake->clear_requests();
  EXPECT_EQ(get_investor_flow("005930", 1000).size(), 500u);
  auto a = asked();
  // 1000 is cut to 500, which takes eight full pages of 60 and a ninth of 20.
  EXPECT_EQ(a.size(), 9u);
  EXPECT_EQ(a.back().first, "20");
}

TEST_F(FlowTest, ShortPageEndsThePaging) {
  // Fewer records than asked for means the source has no more, so no second request follows.
  source.resize(15);
  EXPECT_EQ(get_investor_flow("005930", 20).size(), 15u);
  EXPECT_EQ(fake->requests().size(), 1u);
  // The next call has the same arguments and would otherwise get the fifteen cached rows.
  cache::clear();
  source.clear();
  EXPECT_EQ(get_investor_flow("005930", 20), Json::array());  // no data, not an error
}

TEST_F(FlowTest, UnusableOrStalledCursorEndsThePaging) {
  // Index 59 is the last record of the first page, the one that supplies the cursor. Without a day
  // it gives neither a cursor nor a row, so 59 rows remain.
  source[59].erase("bizdate");
  EXPECT_EQ(get_investor_flow("005930", 100).size(), 59u);
  EXPECT_EQ(fake->requests().size(), 1u);

  cache::clear();
  fake->clear_requests();
  source[59] = record("2026081");  // seven digits
  get_investor_flow("005930", 100);
  EXPECT_EQ(fake->requests().size(), 1u);

  // a source that ignores the cursor would repeat itself forever
  cache::clear();
  fake->clear_requests();
  source[59] = record(ymd(59));
  fake->route("GET", path, [this](const http::Request&) {
    Json page = Json::array();
    for (int i = 0; i < 60; ++i) page.push_back(source[i]);
    return json_response(page);
  });
  EXPECT_EQ(get_investor_flow("005930", 200).size(), 60u);
  // The second page ends on the same day as the first, so the cursor did not move and the paging
  // stops. Its repeated days add no rows.
  EXPECT_EQ(fake->requests().size(), 2u);
}

TEST_F(FlowTest, ADaySpanningTwoPagesGivesOneRow) {
  inclusive_cursor = true;
  Json rows = get_investor_flow("005930", 130);
  // pages of 60 and 60 share a day each time: 128 distinct days
  EXPECT_EQ(rows.size(), 128u);
  // Strictly falling dates prove both the order and that no day appears twice.
  for (std::size_t i = 1; i < rows.size(); ++i) EXPECT_LT(rows[i]["date"], rows[i - 1]["date"]);
}

TEST_F(FlowTest, ReadFailuresFailTheWholeCall) {
  fake->route("GET", path, text_response("<html>busy</html>", 200, "text/html"));
  try {
    get_investor_flow("005930", 10);
    FAIL();
  } catch (const HanwebParseError& e) {
    EXPECT_EQ(e.message(), "투자자 매매동향(005930): 네이버 응답 형식이 예상과 달라요.");
  }
  // Valid JSON, but an object where a list is expected, which gets its own message. The same
  // arguments reach this new route, so the failure before it was not cached.
  fake->route("GET", path, json_response({{"result", Json::array()}}));
  try {
    get_investor_flow("005930", 10);
    FAIL();
  } catch (const HanwebParseError& e) {
    EXPECT_EQ(e.message(), "투자자 매매동향(005930): 응답에서 목록을 찾지 못했어요.");
    EXPECT_EQ(e.detail().value_or(""), "list key missing: root");
  }
  // a second page that fails discards the first
  int calls = 0;
  fake->route("GET", path, [&](const http::Request&) {
    if (++calls == 1) {
      Json page = Json::array();
      for (int i = 0; i < 60; ++i) page.push_back(source[i]);
      return json_response(page);
    }
    return text_response("oops", 200);
  });
  // The sixty good records of the first page are not returned as a shortened answer.
  EXPECT_THROW(get_investor_flow("005930", 100), HanwebParseError);
}

TEST(FlowRows, FiguresReadByNameNullNeverZero) {
  // Copies the sample record with changes. A null in the list removes the field instead of storing
  // null, which plays a missing figure.
  auto rec = [](std::initializer_list<std::pair<const std::string, Json>> changes) {
    Json r = record("20261008");
    for (auto& [k, v] : changes) {
      if (v.is_null()) r.erase(k);
      else r[k] = v;
    }
    return r;
  };
  struct C {
    Json record;
    Json expected_change;
    Json expected_rate;
  };
  // The rate is the change over the previous close, which is close minus change: 500 / 9,500 gives
  // 5.26, and -2,500 / 10,000 gives -25.0. A previous close of 0 leaves the rate null, and a
  // missing change leaves both null but keeps the row.
  const std::vector<C> cases = {
      {rec({}), 500, 5.26},
      {rec({{"compareToPreviousClosePrice", "0"}}), 0, 0.0},
      {rec({{"compareToPreviousClosePrice", "10,000"}}), 10000, nullptr},  // previous close 0
      {rec({{"compareToPreviousClosePrice", nullptr}}), nullptr, nullptr},
      {rec({{"compareToPreviousClosePrice", "-2,500"}, {"closePrice", "7,500"}}), -2500, -25.0},
  };
  for (const auto& c : cases) {
    Json rows = build_flow_rows({c.record}, 5);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0]["change"], c.expected_change);
    EXPECT_EQ(rows[0]["change_rate"], c.expected_rate);
    if (c.expected_rate.is_number()) {
      // Json compares 0 and 0.0 as equal, so the type needs a check of its own.
      EXPECT_TRUE(rows[0]["change_rate"].is_number_float());
    }
  }
  // A stamp of fourteen digits is read by its first eight. The individual figure may be missing
  // without costing the row.
  Json row = build_flow_rows({rec({{"bizdate", "20261008123000"}, {"individualPureBuyQuant", nullptr}})}, 5)[0];
  EXPECT_EQ(row, (Json{{"date", "2026.10.08"},
                       {"close", 10000},
                       {"change", 500},
                       {"change_rate", 5.26},
                       {"volume", 1234},
                       {"institutional", -1000},
                       {"foreign", 2000},
                       {"individual", nullptr}}));
  // The text "0" is a real zero and must stay apart from the null above.
  EXPECT_EQ(build_flow_rows({rec({})}, 5)[0]["individual"], 0);

  // dropped: unreadable required figures, unusable days, non-objects
  for (const auto& bad : {rec({{"closePrice", "-"}}), rec({{"organPureBuyQuant", nullptr}}),
                          rec({{"foreignerPureBuyQuant", "1.5"}}), rec({{"accumulatedTradingVolume", "N/A"}}),
                          rec({{"bizdate", "2026100"}}), rec({{"bizdate", "2026-10-08"}}), Json("x")}) {
    EXPECT_EQ(build_flow_rows({bad}, 5), Json::array()) << bad.dump();
  }
}

TEST(FlowRows, TheFirstRecordOfADayDecidesIt) {
  Json broken = record("20261008");
  broken["closePrice"] = "-";
  // The unreadable first record still claims October 8, so the good one after it does not take its
  // place and only October 7 is left.
  Json rows = build_flow_rows({broken, record("20261008"), record("20261007")}, 5);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["date"], "2026.10.07");
  // The second argument caps the number of rows.
  EXPECT_EQ(build_flow_rows({record("20261008"), record("20261007"), record("20261006")}, 2).size(), 2u);
}

}  // namespace
}  // namespace priceloom::hanweb
