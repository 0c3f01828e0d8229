// Alert and management code look-ups: labels per code, paging by totalCount, and failures
// that make the result partial or, when nothing could be read, raise.
#include <gtest/gtest.h>

#include "hanweb/market_codes.h"
#include "market_portal.h"

namespace priceloom::hanweb {
namespace {

using testing::code6;
using testing::json_response;
using testing::list_row;
using testing::param;

class MarketCodesTest : public testing::HanwebTest {
 protected:
  // alert type -> rows, or a failing answer when absent
  void serve_alerts(std::map<std::string, Json> lists) {
    fake->route("GET", testing::LIST_PATH, [lists](const http::Request& r) {
      EXPECT_EQ(param(r.url, "orderType"), "marketAlertType");
      EXPECT_EQ(param(r.url, "marketType"), "ALL");
      EXPECT_EQ(param(r.url, "pageSize"), "300");
      auto it = lists.find(param(r.url, "alertType"));
      if (it == lists.end()) return testing::text_response("<html>error</html>", 500, "text/html");
      return json_response(it->second);
    });
  }

  // management issues of one market, served 100 a page; total_count null leaves it out
  void serve_management(const std::string& path, int n, Json total_count, int first = 1) {
    fake->route("GET", "/api/stocks/" + path, [=](const http::Request& r) {
      EXPECT_EQ(param(r.url, "pageSize"), "100");
      const int page = std::stoi(param(r.url, "page"));
      Json stocks = Json::array();
      for (int i = (page - 1) * 100; i < page * 100 && i < n; ++i) stocks.push_back(Json{{"itemCode", code6(first + i)}});
      Json answer{{"stocks", stocks}};
      if (!total_count.is_null()) answer["totalCount"] = total_count;
      return json_response(answer);
    });
  }
  void fail_management(const std::string& path) {
    fake->route("GET", "/api/stocks/" + path, testing::text_response("<html>error</html>", 500, "text/html"));
  }
  std::size_t management_requests(const std::string& path) {
    std::size_t n = 0;
    for (const auto& r : fake->requests())
      if (http::url_path(r.url) == "/api/stocks/" + path) ++n;
    return n;
  }
};

TEST_F(MarketCodesTest, AlertLabelsPerCode) {
  Json short_code = list_row("12345");
  serve_alerts({{"01", Json::array({list_row("000001"), list_row("000002"), list_row("000001"), short_code, "x"})},
                {"02", Json::array({list_row("000001")})},
                {"03", Json::array({list_row("000003")})}});
  AlertCodes got = get_alert_codes();
  EXPECT_FALSE(got.partial());
  EXPECT_EQ(got.codes, (Json{{"000001", {"투자주의", "투자경고"}}, {"000002", {"투자주의"}}, {"000003", {"투자위험"}}}));
  get_alert_codes();
  EXPECT_EQ(fake->requests().size(), 3u);  // a complete map is kept
}

TEST_F(MarketCodesTest, AlertListFailuresArePartialOrRaise) {
  serve_alerts({{"01", Json::array({list_row("000001")})}, {"02", Json::array({list_row("000002")})}});
  AlertCodes got = get_alert_codes();
  EXPECT_EQ(got.codes, (Json{{"000001", {"투자주의"}}, {"000002", {"투자경고"}}}));
  EXPECT_EQ(got.failed_types, std::vector<std::string>{"03"});
  get_alert_codes();
  EXPECT_EQ(fake->requests().size(), 4u);  // a partial map is not kept: "03" is asked again

  cache::clear();
  serve_alerts({});
  EXPECT_THROW(get_alert_codes(), http::HttpStatusError);  // an outage never reads as "no alerts"

  // an empty answer of every list is a real empty map
  cache::clear();
  serve_alerts({{"01", Json::array()}, {"02", Json::array()}, {"03", Json::array()}});
  got = get_alert_codes();
  EXPECT_TRUE(got.codes.empty());
  EXPECT_FALSE(got.partial());
}

TEST_F(MarketCodesTest, ManagementPagingByTotalCount) {
  struct Case {
    int rows;
    Json total;
    std::size_t requests;
    std::size_t codes;
  };
  const Case cases[] = {
      {250, 250, 3, 250},      // pages 1 to 3
      {100, 100, 1, 100},      // page × 100 reaches the total
      {250, nullptr, 1, 100},  // no totalCount: one page
      {1500, 1500, 10, 1000},  // cut after page 10
      {0, 0, 1, 0},
  };
  for (const Case& c : cases) {
    cache::clear();
    fake->clear_requests();
    serve_management("management", c.rows, c.total);
    serve_management("management/KOSDAQ", 0, 0);
    ManagementCodes got = get_management_codes();
    EXPECT_EQ(management_requests("management"), c.requests) << c.rows;
    EXPECT_EQ(got.codes.size(), c.codes) << c.rows;
    EXPECT_FALSE(got.partial());
  }
}

TEST_F(MarketCodesTest, ManagementBothMarketsAndFailures) {
  serve_management("management", 3, 3);
  serve_management("management/KOSDAQ", 2, 2, 500);
  ManagementCodes got = get_management_codes();
  EXPECT_EQ(got.codes, (std::set<std::string>{"000001", "000002", "000003", "000500", "000501"}));

  // KOSPI failing still returns the KOSDAQ codes, marked partial and not kept
  cache::clear();
  fail_management("management");
  got = get_management_codes();
  EXPECT_EQ(got.codes, (std::set<std::string>{"000500", "000501"}));
  EXPECT_EQ(got.failed_markets, std::vector<std::string>{"KOSPI"});
  fake->clear_requests();
  get_management_codes();
  EXPECT_EQ(management_requests("management"), 1u);

  // a failure after the first page keeps the codes read so far
  cache::clear();
  fake->route("GET", "/api/stocks/management", [](const http::Request& r) {
    if (param(r.url, "page") == "2") return testing::text_response("busy", 500);
    Json stocks = Json::array();
    for (int i = 0; i < 100; ++i) stocks.push_back(Json{{"itemCode", code6(i + 1)}});
    return json_response(Json{{"stocks", stocks}, {"totalCount", 300}});
  });
  got = get_management_codes();
  EXPECT_EQ(got.codes.size(), 102u);
  EXPECT_TRUE(got.partial());

  // nothing read at all: raise
  cache::clear();
  fail_management("management");
  fail_management("management/KOSDAQ");
  EXPECT_THROW(get_management_codes(), http::HttpStatusError);

  // JSON of another shape is a failure too, not an empty list
  cache::clear();
  fake->route("GET", "/api/stocks/management", json_response(Json::array({1, 2})));
  fake->route("GET", "/api/stocks/management/KOSDAQ", json_response(Json{{"stocks", "none"}}));
  EXPECT_THROW(get_management_codes(), HanwebParseError);

  // a first page with neither a list nor a count is a failed read, not "no management issue"
  for (const Json& odd : {Json::object(), Json(nullptr), Json{{"message", "maintenance"}}}) {
    cache::clear();
    fake->route("GET", "/api/stocks/management", json_response(odd));
    serve_management("management/KOSDAQ", 2, 2, 500);
    got = get_management_codes();
    EXPECT_EQ(got.failed_markets, std::vector<std::string>{"KOSPI"}) << odd.dump();
    EXPECT_TRUE(got.partial());
    EXPECT_EQ(got.codes.size(), 2u);
  }
}

}  // namespace
}  // namespace priceloom::hanweb
