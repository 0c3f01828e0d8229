/*
 * Checks the readers that handle many stocks at once: bulk quotes, chart statistics, and the
 * snapshot scan that joins both with financial figures. The first parts use the fake portal or
 * plain Json, so single figures can be worked out by hand. The scan tests replace the transport
 * with a simulated portal that can fail chosen codes and counts requests and how many are in
 * flight. A recurring rule is that one failing code costs its own row or a few columns, while a
 * chart phase in which every code failed raises an error.
 */
#include <gtest/gtest.h>

#include "hanweb/access.h"
#include "hanweb/bulk.h"
#include "hanweb/chart_stats.h"
#include "hanweb/financials.h"
#include "hanweb/snapshot.h"
#include "hanweb_fixture.h"
#include "platform/settings.h"
#include "portal_sim.h"

namespace priceloom::hanweb {
namespace {

using namespace testing;

// Returns the keys in iteration order, so comparing them with a list checks the column order as
// well as the names.
std::vector<std::string> scan_keys(const Json& obj) {
  std::vector<std::string> keys;
  for (auto it = obj.begin(); it != obj.end(); ++it) keys.push_back(it.key());
  return keys;
}

// Prices are Json so that a bar can hold whole numbers and fractions such as 92.5; volume is a
// whole number.
Json bar(const std::string& date, Json o, Json h, Json l, Json c, std::int64_t v) {
  return Json{{"date", date}, {"open", o}, {"high", h}, {"low", l}, {"close", c}, {"volume", v}};
}

// ---- bulk quotes ---------------------------------------------------------------------------

class BulkTest : public HanwebTest {};

TEST_F(BulkTest, OneRequestInRequestOrder) {
  // The answer is the same for whatever codes are asked. It comes in a different order from the
  // request and holds a seven-character code, a row without a price and a bare string.
  fake->route("*", polling_api() + "/realtime/domestic/stock/", [](const http::Request&) {
    return json_response(Json{
        {"datas",
         Json::array({Json{{"itemCode", "005930"}, {"stockName", " 삼성전자 "}, {"closePriceRaw", "71,000"},
                           {"compareToPreviousClosePriceRaw", "-500"}, {"fluctuationsRatio", "0.7"},
                           {"compareToPreviousPrice", {{"code", "5"}}}, {"accumulatedTradingVolume", "1,234"},
                           {"marketSessionType", "AFTER_MARKET"}, {"marketValueFullRaw", "400000000000000"}},
                      Json{{"itemCode", "000660"}, {"closePrice", "200,000"}},
                      Json{{"itemCode", "0006600"}, {"closePrice", "1"}}, Json{{"itemCode", "035420"}}, Json("x")})}});
  });
  // Blank codes are removed and the others trimmed, but the repeated code stays, so four codes go
  // into one path in the order given.
  Json out = get_multi_stocks({"000660", " 005930 ", "", "035420", "000660"});
  ASSERT_EQ(fake->requests().size(), 1u);
  EXPECT_EQ(http::url_path(fake->requests()[0].url), "/api/realtime/domestic/stock/000660,005930,035420,000660");
  // Four codes were asked and three rows come back, because 035420 was answered without a price.
  // The repeated code gets a row each time.
  ASSERT_EQ(out.size(), 3u);
  // This entry lacks the raw price, so the formatted closePrice is used and its comma removed.
  EXPECT_EQ(out[0], Json({{"code", "000660"}, {"name", ""}, {"price", 200000}, {"change", 0}, {"change_rate", "0.00%"},
                          {"volume", 0}, {"price_session", nullptr}, {"market_cap", nullptr}}));
  // The portal sent the rate as an unsigned "0.7" on a falling stock; the row must show it as
  // "-0.70%".
  EXPECT_EQ(out[1], Json({{"code", "005930"}, {"name", "삼성전자"}, {"price", 71000}, {"change", -500},
                          {"change_rate", "-0.70%"}, {"volume", 1234}, {"price_session", "after_market"},
                          {"market_cap", 400000000000000}}));
  EXPECT_EQ(out[2], out[0]);

  std::vector<std::string> many;
  // One code more than the 30 a call takes. 200029 is the thirtieth and is sent; 200030 is
  // silently left out.
  for (int i = 0; i < 31; ++i) many.push_back(std::to_string(200000 + i));
  get_multi_stocks(many);
  EXPECT_EQ(http::url_path(fake->requests().back().url).find("200030"), std::string::npos);
  EXPECT_NE(http::url_path(fake->requests().back().url).find("200029"), std::string::npos);
}

TEST_F(BulkTest, NoCodesNoRequestAndReadFailuresRaise) {
  EXPECT_EQ(get_multi_stocks({}), Json::array());
  EXPECT_EQ(get_multi_stocks({" ", ""}), Json::array());
  // With no usable code the call returns early, so not even an empty request is made.
  EXPECT_TRUE(fake->requests().empty());
  fake->route("*", polling_api() + "/realtime/domestic/stock/",
              text_response("<html></html>", 200, "text/html"));
  try {
    get_multi_stocks({"005930"});
    FAIL();
  } catch (const HanwebParseError& e) {
    EXPECT_EQ(e.message(), "벌크 시세: 네이버 응답 형식이 예상과 달라요.");
  }
  // The body is readable Json this time but lacks the list, which gives its own message and names
  // the missing key.
  fake->route("*", polling_api() + "/realtime/domestic/stock/", json_response(Json{{"x", 1}}));
  try {
    get_multi_stocks({"005930"});
    FAIL();
  } catch (const HanwebParseError& e) {
    EXPECT_EQ(e.message(), "벌크 시세: 응답에서 목록을 찾지 못했어요.");
    EXPECT_EQ(e.detail(), "list key missing: datas");
  }
}

// ---- chart statistics ------------------------------------------------------------------------

TEST(ChartStatsRow, WindowFiguresOverValidBars) {
  // day+1 bars; the first is the base of close_change_pct; one zero-price bar set aside
  Json bars = Json::array({bar("20260101", 90, 95, 75, 80, 10),  // base close 80
                           bar("20260102", 100, 120, 95, 110, 10), bar("20260105", 0, 0, 0, 110, 0),
                           bar("20260106", 110, 120, 90, 100, 21), bar("20260107", 100, 105, 92.5, 105, 20)});
  auto row = chart_stats_row("005930", bars, 3);
  ASSERT_TRUE(row);
  EXPECT_EQ(scan_keys(*row),
            (std::vector<std::string>{"code", "bars_count", "current_price", "current_date", "start_date", "high",
                                      "high_date", "low", "low_date", "drawdown_pct", "recovery_pct",
                                      "period_return_pct", "close_change_pct", "avg_volume", "rise_low",
                                      "rise_low_date", "rise_multiple", "excluded_bars", "adjustment"}));
  EXPECT_EQ((*row)["bars_count"], 3);
  EXPECT_EQ((*row)["current_price"], 105);
  EXPECT_EQ((*row)["start_date"], "20260102");
  EXPECT_EQ((*row)["high"], 120);
  EXPECT_EQ((*row)["high_date"], "20260102");  // the earlier of two equal highs
  EXPECT_EQ((*row)["low"], 90);
  EXPECT_EQ((*row)["low_date"], "20260106");
  // The last close against the window's high: 105 / 120 - 1 = -12.5%. The recovery uses the low in
  // the same way: 105 / 90 - 1 = 16.67%.
  EXPECT_EQ((*row)["drawdown_pct"], -12.5);
  EXPECT_EQ((*row)["recovery_pct"], 16.67);
  // Measured from the opening price of the window's first bar, 105 / 100. Its close of 110 would
  // give a loss instead.
  EXPECT_EQ((*row)["period_return_pct"], 5.0);
  EXPECT_EQ((*row)["close_change_pct"], 31.25);  // 105 over the base 80
  EXPECT_EQ((*row)["avg_volume"], 17);           // 51 / 3 rounded down
  // The high falls on the window's first bar, so no earlier low exists and that bar's own low is
  // used. The multiple is 120 / 95 = 1.263.
  EXPECT_EQ((*row)["rise_low"], 95);             // high on the first bar
  EXPECT_EQ((*row)["rise_multiple"], 1.263);
  EXPECT_EQ((*row)["excluded_bars"], 1);
  EXPECT_TRUE((*row)["adjustment"].is_object());

  // fewer valid bars than the window: all of them, and no base
  row = chart_stats_row("x", Json::array({bar("20260101", 10, 10, 10, 10, 1)}), 3);
  EXPECT_EQ((*row)["close_change_pct"], nullptr);
  EXPECT_EQ((*row)["drawdown_pct"], 0.0);
  EXPECT_EQ(chart_stats_row("x", Json::array(), 3), std::nullopt);
  // A bar without a price cannot stand in a window, so a chart made of such bars gives no row,
  // like an empty chart.
  EXPECT_EQ(chart_stats_row("x", Json::array({bar("20260101", 0, 0, 0, 0, 0)}), 3), std::nullopt);
  // A bar that lacks its price fields is an error and is not set aside like a zero-price bar.
  EXPECT_THROW(chart_stats_row("x", Json::array({Json{{"date", "20260101"}}}), 3), LookupFailedError);
}

class ChartStatsTest : public HanwebTest {};

TEST_F(ChartStatsTest, FailuresLeftOutRaisedOnlyWhenNothingCame) {
  // One handler gives three outcomes by code: an empty chart, a server error, or a chart of as
  // many bars as the request asked for.
  fake->route("GET", "/siseJson.nhn", [](const http::Request& r) {
    const std::string code = param(r.url, "symbol");
    if (code == "000003") return text_response("");                                   // no bars: no failure
    if (code == "000001" || code == "000002") return text_response("<html></html>", 500, "text/html");
    return text_response(chart_text({100, 101, 102}, std::stoul(param(r.url, "count"))));
  });
  // The failing code is left out and the repeated one is returned twice, so two rows come from
  // three codes.
  Json rows = get_multi_chart_stats({"000004", "000001", "000004"}, 2);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0], rows[1]);
  // Closes are 100, 101 and 102. With a window of two the first is the base, so the change is 102
  // / 100 - 1 = 2%.
  EXPECT_EQ(rows[0]["close_change_pct"], 2.0);
  // No rows, yet no error either: the empty chart counts as answered, so not every code failed.
  EXPECT_EQ(get_multi_chart_stats({"000003", "000001"}, 2), Json::array());
  EXPECT_THROW(get_multi_chart_stats({"000001", "000002"}, 2), http::HttpStatusError);
  EXPECT_EQ(get_multi_chart_stats({}, 2), Json::array());

  std::vector<std::string> many;
  for (int i = 0; i < 201; ++i) many.push_back(std::to_string(300000 + i));
  // Forgets the earlier calls, so the count below covers this batch alone.
  fake->clear_requests();
  // The batch is cut to the first 200 codes, and the last one, 300200, must never be asked for.
  EXPECT_EQ(get_multi_chart_stats(many, 2).size(), 200u);
  EXPECT_EQ(fake->count("/siseJson.nhn"), 200u);
  for (const auto& r : fake->requests()) EXPECT_NE(param(r.url, "symbol"), "300200");
}

TEST(RaiseIfAllFailed, OnlyWhenNothingObtainedAndEveryCodeFailed) {
  // The two errors have different types, so the final check can tell that the first one is
  // rethrown.
  auto first = std::make_exception_ptr(HanwebParseError("첫째"));
  auto second = std::make_exception_ptr(InvalidValueError("둘째"));
  EXPECT_NO_THROW(raise_if_all_failed(Json::array({1}), {"a", "b"}, {first, second}));
  // One error for two codes means the other code was answered, so an empty result is genuine.
  EXPECT_NO_THROW(raise_if_all_failed(Json::array(), {"a", "b"}, {first}));
  // With no codes nothing could have failed, so a leftover error is not raised.
  EXPECT_NO_THROW(raise_if_all_failed(Json::array(), {}, {first}));
  EXPECT_THROW(raise_if_all_failed(Json::array(), {"a", "b"}, {first, second}), HanwebParseError);
}

// ---- snapshot rows -------------------------------------------------------------------------------

Json fin_of(std::vector<std::string> quarters, Json eps, Json bps = nullptr, Json roe = nullptr) {
  // Values run in step with the quarters, latest last, so the last entry of each list belongs to
  // the last quarter. BPS and ROE are left out entirely when null.
  Json fin{{"code", "x"}, {"_periods", {{"annual", Json::array()}, {"quarterly", quarters}}}, {"EPS(원)", eps}};
  if (!bps.is_null()) fin["BPS(원)"] = bps;
  if (!roe.is_null()) fin["ROE(지배주주)"] = roe;
  return fin;
}

TEST(SnapshotRow, ValuationWithItsBasis) {
  const Json quote{{"code", "x"}, {"name", "가"}, {"price", 50000}, {"volume", 9}, {"change", 1}, {"change_rate", "+1.00%"},
                   {"price_session", nullptr}};
  // Four quarters of -300 sum to -1200, and 50000 / -1200 = -41.67, so a loss still gives a ratio,
  // marked as a loss in its basis. The latest BPS is negative, so that ratio is not computed and
  // the basis says why.
  auto row = snapshot_row("x", quote, nullptr,
                          fin_of({"a", "b", "c", "2026.06"}, Json({"-300", "-300", "-300", "-300"}),
                                 Json({"1", "1", "1", "-500"})));
  ASSERT_TRUE(row);
  EXPECT_EQ(scan_keys(*row), (std::vector<std::string>{"code", "name", "current_price", "volume", "change", "change_rate",
                                                     "eps", "per_basis", "per", "bps", "pbr_basis", "fin_period"}));
  EXPECT_EQ((*row)["per"], -41.67);
  EXPECT_EQ((*row)["per_basis"], "현재가 ÷ 최근 4분기 EPS 합(a~2026.06) · 적자");
  EXPECT_EQ((*row)["pbr_basis"], "계산 안 함 — 자본잠식(BPS 2026.06)");

  // The four values sum to 0, which cannot be divided by, so "per" is left out while its basis
  // text stays. The BPS text has a comma: 50000 / 25000 = 2.0.
  row = snapshot_row("x", quote, nullptr, fin_of({"a", "b", "c", "2026.06"}, Json({"1", "-1", "1", "-1"}), Json({"1", "1", "1", "25,000"})));
  EXPECT_EQ((*row)["per_basis"], "현재가 ÷ 최근 4분기 EPS 합(a~2026.06) · 적자");
  EXPECT_FALSE(row->contains("per"));
  EXPECT_EQ((*row)["pbr"], 2.0);
  EXPECT_EQ((*row)["pbr_basis"], "현재가 ÷ BPS(2026.06)");

  // Three quarters are too few for a four-quarter sum, so neither "eps" nor "per" appears. ROE
  // needs just the latest value and is read from "7.5%".
  Json fin = fin_of({"a", "b", "c"}, Json({"1", "2", "3"}), nullptr, Json({"1", "2", "7.5%"}));
  // The yield is copied to the row, but a null basis adds no "div_period" key.
  fin["_dividend_now"] = Json{{"yield", 3.07}, {"dps", "1원"}, {"basis", nullptr}};
  fin["시가총액"] = "1조";
  row = snapshot_row("x", quote, nullptr, fin);
  EXPECT_EQ((*row)["per_basis"], "계산 안 함 — 확정 분기 4개 미만");
  EXPECT_FALSE(row->contains("eps"));
  EXPECT_EQ((*row)["roe"], 7.5);
  EXPECT_EQ((*row)["fin_period"], "c");
  EXPECT_EQ((*row)["배당수익률"], 3.07);
  EXPECT_FALSE(row->contains("div_period"));
  EXPECT_EQ((*row)["시가총액"], "1조");

  // no quote name, no row
  EXPECT_EQ(snapshot_row("x", nullptr, Json{{"high", 1}}, fin), std::nullopt);
  EXPECT_EQ(snapshot_row("x", Json{{"code", "x"}, {"name", ""}, {"price", 1}}, nullptr, nullptr), std::nullopt);
}

// ---- scans against the generated portal ----------------------------------------------------------

class ScanTest : public HanwebTest {
 protected:
  void SetUp() override {
    // The base setup runs first, so the simulator set below is the transport that stays in use.
    HanwebTest::SetUp();
    sim = std::make_shared<PortalSim>();
    http::set_transport(sim);
  }
  // Shared with the transport, so a test can choose failing codes before a scan and read the
  // counters after it.
  std::shared_ptr<PortalSim> sim;
};

TEST_F(ScanTest, ThirtyOneCodesWithFailuresLeftOut) {
  // One code more than a bulk request holds, so the last code has to be quoted on its own.
  auto codes = codes_n(31);
  // Each phase fails for a different code, so every effect shows in its own row. A lost quote
  // removes the row; a lost chart or statement removes columns.
  sim->bulk_missing = {codes[4]};
  sim->quote_fails = {codes[30]};
  sim->chart_fails = {codes[1]};
  sim->fin_fails = {codes[2]};
  Json rows = scan_stocks_to_snapshot(codes, 20, true);
  ASSERT_EQ(rows.size(), 29u);  // codes[4] (bulk) and codes[30] (quote) have no row
  for (const auto& r : rows) {
    EXPECT_NE(r["code"], codes[4]);
    EXPECT_NE(r["code"], codes[30]);
  }
  // Row numbers still match code numbers here, because the first row removed is that of codes[4].
  EXPECT_FALSE(rows[1].contains("high"));     // codes[1]: no chart
  EXPECT_FALSE(rows[2].contains("per_basis"));  // codes[2]: no statements
  const Json& full = rows[0];
  EXPECT_EQ(full["current_price"], PortalSim::base_price(codes[0]));
  EXPECT_EQ(full["change_rate"], "+1.20%");
  EXPECT_EQ(full["bars_count"], 20);
  EXPECT_EQ(full["eps"], 400.0);
  EXPECT_EQ(full["per_basis"], "현재가 ÷ 최근 4분기 EPS 합(2025.09~2026.06)");
  EXPECT_EQ(full["bps"], 10000.0);
  EXPECT_EQ(full["시가총액"], "1조");
  EXPECT_EQ(sim->count_prefix("/api/domestic/detail/"), 2u);  // only the 31st code: detail and section
  EXPECT_LE(sim->max_per_host(), settings::http_max_in_flight_per_host());
}

TEST_F(ScanTest, FiveHundredOneCodesStayUnderTheCap) {
  // One code more than the scan accepts, so the last is dropped before a request is made for it.
  auto codes = codes_n(501);
  sim->quote_fails = {codes[100], codes[400]};
  sim->chart_fails = {codes[7]};
  Json rows = scan_stocks_to_snapshot(codes, 10, true);
  // 500 accepted codes less the two whose quotes fail. The code whose chart fails keeps its row.
  EXPECT_EQ(rows.size(), 498u);
  EXPECT_EQ(rows.back()["code"], codes[499]);
  // Two or fewer rows are missing before this point, so row 250 is codes[251], beyond the 200
  // charts, while row 150 is codes[151], within them.
  EXPECT_FALSE(rows[250].contains("high"));  // past the 200th: no chart keys
  EXPECT_TRUE(rows[150].contains("high"));
  // Passes when the rate is missing or null, and fails just when the row carries a real value.
  EXPECT_FALSE(rows[150].contains("change_rate") && !rows[150]["change_rate"].is_null());
  // The failing chart was requested too, so the count is the full 200.
  EXPECT_EQ(sim->count_prefix("/siseJson.nhn"), 200u);
  EXPECT_EQ(sim->count_prefix("/api/realtime/domestic/stock/"), 1u);
  // Three requests for each of the 500 accepted codes; a failed quote does not reduce the number.
  EXPECT_EQ(sim->count_prefix("/api/stock/"), 1500u);
  for (const auto& p : sim->paths()) EXPECT_EQ(p.find(codes[500]), std::string::npos);
  // no batch ever had more requests in flight than the cap, on one host or in all
  EXPECT_LE(sim->max_per_host(), settings::http_max_in_flight_per_host());
  EXPECT_LE(sim->max_total(), settings::http_max_in_flight_per_host());
}

TEST_F(ScanTest, FailedBulkOrChartPhaseFailsTheScan) {
  auto codes = codes_n(3);
  // With every chart failing the scan raises the error instead of returning rows without chart
  // columns.
  sim->chart_fails = {codes[0], codes[1], codes[2]};
  EXPECT_THROW(scan_stocks_to_snapshot(codes, 10, false), http::HttpStatusError);
  EXPECT_EQ(scan_stocks_to_snapshot({}, 10, true), Json::array());
  // The failures must be lifted before the next scan, which uses one of the same codes.
  sim->chart_fails.clear();
  Json rows = scan_stocks_to_snapshot({codes[0], codes[0]}, 10, false);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0], rows[1]);
  EXPECT_FALSE(rows[0].contains("per_basis"));
  // Without financials no statement is requested. The count covers the whole test, including the
  // failed scan.
  EXPECT_EQ(sim->count_prefix("/api/stock/"), 0u);
}

}  // namespace
}  // namespace priceloom::hanweb
