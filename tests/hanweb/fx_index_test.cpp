// Daily won exchange rates, index quotes and the market investor trend.
#include <gtest/gtest.h>

#include "hanweb/fx_index.h"
#include "hanweb_fixture.h"
#include "platform/pyjson.h"

namespace priceloom::hanweb {
namespace {

using testing::json_response;
using testing::param;

class FxIndexTest : public testing::HanwebTest {
 protected:
  // `pages` full pages of 60 rows then one of `tail` rows; row i of the whole list is dated
  // by its index, every third one falling
  void serve_fx(int pages, int tail, std::function<void(int, Json&)> adjust = {}) {
    // The handler runs after serve_fx has returned, so it captures pages, tail and adjust by
    // value.
    fake->route("GET", "/front-api/marketIndex/prices", [=](const http::Request& r) {
      EXPECT_EQ(param(r.url, "category"), "exchange");
      EXPECT_EQ(param(r.url, "pageSize"), "60");
      const int page = std::stoi(param(r.url, "page"));
      // With pages 1 and tail 30, page 1 has 60 rows, page 2 has 30 and page 3 none.
      const int n = page <= pages ? 60 : page == pages + 1 ? tail : 0;
      Json rows = Json::array();
      for (int k = 0; k < n; ++k) {
        // The index runs on across pages: page 2 with k = 5 is row 65.
        const int i = (page - 1) * 60 + k;
        // The rate always has a thousands comma and two varying digits: row 0 is "1,310.50" and
        // row 89 is "1,399.50". The change figures carry no sign, and the type code is the same
        // for both directions, so only the type's name tells a fall from a rise.
        Json row{{"localTradedAt", "day-" + std::to_string(i)},
                 {"closePrice", "1,3" + std::to_string(10 + i % 90) + ".50"},
                 {"fluctuations", "3.5"},
                 {"fluctuationsRatio", "0.27"},
                 {"fluctuationsType", {{"code", "2"}, {"name", i % 3 == 0 ? "FALLING" : "RISING"}}}};
        // Runs on the finished row, so a test can overwrite or erase a field.
        if (adjust) adjust(i, row);
        rows.push_back(row);
      }
      return json_response(Json{{"result", rows}});
    });
  }
  std::size_t fx_requests() { return fake->count("/front-api/marketIndex/prices"); }
};

TEST(FxNum, Readings) {
  // Commas, a leading sign, an exponent and outer spaces are read. A percent sign, a lone "-" and
  // a boolean give no value rather than 0.
  const std::pair<Json, std::optional<double>> cases[] = {
      {"1,320.50", 1320.5}, {"-3.5", -3.5}, {"+2", 2.0},        {"1e3", 1000.0},    {" 7 ", 7.0},
      {1.25, 1.25},         {"", std::nullopt}, {"-", std::nullopt}, {"0.5%", std::nullopt},
      {nullptr, std::nullopt}, {"N/A", std::nullopt}, {true, std::nullopt}};
  for (const auto& [in, want] : cases) EXPECT_EQ(fx_num(in), want) << in.dump();
}

TEST_F(FxIndexTest, RowsSignsAndCode) {
  // Row 1 is rising but has minus signs in its text, row 2 has no type at all, and row 3 is
  // falling with a ratio that cannot be read.
  serve_fx(0, 4, [](int i, Json& row) {
    if (i == 1) {
      row["fluctuations"] = "-3.5";
      row["fluctuationsRatio"] = "-0.27";
    }
    if (i == 2) {
      row["fluctuations"] = "1,234.5";
      row.erase("fluctuationsType");
    }
    if (i == 3) row["fluctuationsRatio"] = "-";
  });
  Json rows = get_krw_fx_daily(20, "FX_JPYKRW");
  EXPECT_EQ(param(fake->requests()[0].url, "reutersCode"), "FX_JPYKRW");
  // Twenty days were asked for, but the short first page holds only four rows.
  ASSERT_EQ(rows.size(), 4u);
  // Row 0 is FALLING, so the unsigned "3.5" and "0.27" become negative.
  EXPECT_EQ(rows[0], (Json{{"date", "day-0"}, {"close", 1310.5}, {"change", -3.5}, {"change_rate", -0.27}}));
  EXPECT_EQ(rows[1]["change"], 3.5);  // not falling: the sign is the type's, not the text's
  EXPECT_EQ(rows[1]["change_rate"], 0.27);
  // Without a type the figure keeps its positive reading.
  EXPECT_EQ(rows[2]["change"], 1234.5);
  EXPECT_EQ(rows[3]["change_rate"], nullptr);
}

TEST_F(FxIndexTest, PagingAndDays) {
  struct Case {
    std::int64_t days;
    int pages, tail;
    std::size_t rows, requests;
  };
  // The day count is held between 1 and 500 and decides how many pages are read: 100 days need two
  // pages of 60, and 500 rows need nine, since eight give only 480. A page of fewer than 60 rows
  // ends the reading early, so 200 days over 60 + 30 rows give 90.
  const Case cases[] = {
      {20, 5, 0, 20, 1},     // one page is enough
      {100, 5, 0, 100, 2},   //
      {0, 5, 0, 1, 1},       // at least one row
      {-7, 5, 0, 1, 1},      //
      {1000, 20, 0, 500, 9}, // at most 500 rows: nine pages reach them
      {200, 1, 30, 90, 2},   // a short page ends the paging
      {200, 0, 10, 10, 1},   // a short first page, whatever days asks
  };
  for (const Case& c : cases) {
    cache::clear();
    // The request count runs over the whole test, so it is reset for each case, and the cache is
    // emptied so that the pages are really asked for.
    fake->clear_requests();
    serve_fx(c.pages, c.tail);
    Json rows = get_krw_fx_daily(c.days);
    EXPECT_EQ(rows.size(), c.rows) << c.days;
    EXPECT_EQ(fx_requests(), c.requests) << c.days;
  }
}

TEST_F(FxIndexTest, SkippedRowsDoNotCountButKeepThePageFull) {
  // rows 0..59 of page 1: 10 have no rate or an empty date; the page is still full
  serve_fx(3, 0, [](int i, Json& row) {
    // Ten of the first 60 rows become unusable, leaving 50. A second page is needed for 60, and it
    // is requested because fullness is judged by the rows sent, not by those kept.
    if (i < 5) row.erase("closePrice");
    if (i >= 5 && i < 10) row["localTradedAt"] = "";
  });
  Json rows = get_krw_fx_daily(60);
  EXPECT_EQ(rows.size(), 60u);
  EXPECT_EQ(rows[0]["date"], "day-10");
  EXPECT_EQ(fx_requests(), 2u);
}

TEST_F(FxIndexTest, FxFailuresAreNotEmptyLists) {
  fake->route("GET", "/front-api/marketIndex/prices", testing::text_response("<html></html>", 200, "text/html"));
  // A body that is not JSON surfaces as the decoder's own error, while JSON of the wrong shape, as
  // in the last case here, is a HanwebParseError.
  EXPECT_THROW(get_krw_fx_daily(), pyjson::JsonDecodeError);
  cache::clear();
  fake->route("GET", "/front-api/marketIndex/prices", json_response(Json{{"result", Json::array()}}));
  EXPECT_TRUE(get_krw_fx_daily().empty());  // a real empty answer
  cache::clear();
  fake->route("GET", "/front-api/marketIndex/prices", json_response(Json::array({1})));
  EXPECT_THROW(get_krw_fx_daily(), HanwebParseError);
}

TEST_F(FxIndexTest, IndexQuotes) {
  // Both indexes are asked for in one request. The text entry must be skipped without losing the
  // quote after it.
  fake->route("GET", "/api/realtime/domestic/index/KOSPI,KOSDAQ",
              json_response(Json{{"datas",
                                  {"junk",
                                   {{"itemCode", "KOSPI"},
                                    {"closePrice", "2,650.31"},
                                    {"compareToPreviousClosePrice", "-12.5"},
                                    {"fluctuationsRatio", "-0.47"},
                                    {"accumulatedTradingValueRaw", "9876543"}}}}}));
  Json rows = get_market_index();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0], (Json{{"index", "KOSPI"},
                           {"value", 2650.31},
                           {"change_value", -12.5},
                           {"change_rate", -0.47},
                           {"trading_value", 9876543.0}}));
  // An index absent from the answer still gets its row, in its fixed place, naming the figures
  // that are missing. The trading value is left out without being named.
  EXPECT_EQ(rows[1], (Json{{"index", "KOSDAQ"}, {"_parse_miss", {"value", "change_value", "change_rate"}}}));

  cache::clear();
  fake->route("GET", "/api/realtime/domestic/index/KOSPI,KOSDAQ",
              json_response(Json{{"datas", {{{"itemCode", "KOSDAQ"}, {"closePrice", "850"}, {"fluctuationsRatio", "1"}}}}}));
  rows = get_market_index();
  // Reading the keys in order shows both that the field order holds and that the unread
  // change_value has no key, only its entry in _parse_miss.
  std::vector<std::string> keys;
  for (auto it = rows[1].begin(); it != rows[1].end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"index", "value", "change_rate", "_parse_miss"}));
  EXPECT_EQ(rows[1]["_parse_miss"], Json::array({"change_value"}));

  cache::clear();
  // The list key is misspelt here, which must be an error and not two rows of misses.
  fake->route("GET", "/api/realtime/domestic/index/KOSPI,KOSDAQ", json_response(Json{{"data", Json::array()}}));
  try {
    get_market_index();
    FAIL();
  } catch (const HanwebParseError& e) {
    EXPECT_EQ(e.message(), "시장 지수: 응답에서 목록을 찾지 못했어요.");
  }
}

TEST_F(FxIndexTest, InvestorTrend) {
  // Only the upper-case path is routed, so the lower-case argument below must be converted before
  // the request. The answer has no foreign figure, which is then reported as a miss.
  fake->route("GET", "/api/index/KOSDAQ/trend",
              json_response(Json{{"bizdate", "20261008"}, {"personalValue", "+14,857"}, {"institutionalValue", "-3,210"}}));
  Json trend = get_market_investor_trend("kosdaq");
  EXPECT_EQ(trend, (Json{{"index", "KOSDAQ"},
                         {"bizdate", "20261008"},
                         {"individual", 14857.0},
                         {"institution", -3210.0},
                         {"_parse_miss", {"foreign"}}}));

  // This path has not been read yet, so no cached answer can stand in for it.
  fake->route("GET", "/api/index/KOSPI/trend", json_response(Json::array({1, 2})));
  try {
    get_market_investor_trend("KOSPI");
    FAIL();
  } catch (const HanwebParseError& e) {
    EXPECT_EQ(e.message(), "KOSPI 투자자별 매매동향: 응답 형식이 예상과 달라요.");
    EXPECT_EQ(e.detail(), "trend payload not dict");
  }

  // outside text in the path is one encoded segment
  fake->clear_requests();
  // The text is upper-cased and then encoded, so the slash and question mark become %2F and %3F
  // and cannot change the path or start a query.
  EXPECT_THROW(get_market_investor_trend("../x?y"), http::HttpStatusError);  // no route: a 404 page
  EXPECT_EQ(http::url_path(fake->requests()[0].url), "/api/index/..%2FX%3FY/trend");
}

}  // namespace
}  // namespace priceloom::hanweb
