// The dividend tools in-process: the KRX screen over a fake market list (reasons, order, watch
// marks, a list cut short, statement reads), the ETF summary over fake distributions and bars,
// and the US screen and yield band over the fake Yahoo client, its outages included.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>

#include "hanweb/access.h"
#include "hanweb/hanweb_fixture.h"
#include "mcp/server.h"
#include "platform/cache.h"
#include "platform/clock.h"
#include "platform/pyjson.h"
#include "server/dividend_tools.h"
#include "server/tool_calls.h"
#include "server/tool_server.h"
#include "us/research_test_util.h"

namespace priceloom::server {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using hanweb::testing::json_response;
using hanweb::testing::param;
using hanweb::testing::text_response;
using namespace std::chrono_literals;

const char* LIST_PATH = "/api/domestic/market/stock/default";

// Builds one row of the market list as the portal sends it: numbers are strings, some with
// thousands separators, so the tool's own number parsing is exercised too. The defaults describe a
// tradable ordinary stock.
Json list_row(const std::string& code, const std::string& name, const std::string& yield, const std::string& dps,
              const std::string& eps, const std::string& cap, Json extra = Json::object()) {
  Json r{{"itemcode", code},    {"itemname", name},       {"type", "ST"},  {"tradeStopYn", "N"},
         {"nowPrice", "10,000"}, {"marketSum", cap},      {"dividend", dps}, {"dividendRate", yield},
         {"eps", eps},           {"tradingSessionType", "REGULAR_MARKET"}};
  // Applied last, so `extra` replaces defaults of the same key, for example tradeStopYn "N" with
  // "Y".
  for (auto it = extra.begin(); it != extra.end(); ++it) r[it.key()] = it.value();
  return r;
}

// Runs the whole tool server against a fake HTTP transport, a temporary home directory and a fixed
// clock. Transport, clock, cache and environment are process-wide, so SetUp and TearDown must stay
// in step: whatever one installs, the other removes.
class KrxDividendTools : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "pl-divs-XXXXXX").string();
    // mkdtemp overwrites the X characters in place, which is why it gets the mutable buffer and
    // why `home` is copied from it afterwards.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    home = pattern;
    ::setenv("HARBORLINE_HOME", home.c_str(), 1);
    fake = std::make_shared<http::FakeTransport>();
    http::set_transport(fake);
    // Friday 2025-01-10, 20:00 in Seoul: the market is closed
    set_clock(std::make_shared<FixedClock>(Instant(date::sys_days(date::year(2025) / 1 / 10)) + 11h, kst_zone()));
    cache::clear();
    // Made last, when the home directory, transport and clock are already the test's own.
    server = make_tool_server();
  }
  void TearDown() override {
    ::unsetenv("HARBORLINE_HOME");
    cache::clear();
    set_clock(nullptr);
    http::set_transport(nullptr);
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing out of TearDown.
    fs::remove_all(home, ec);
  }
  // Expects success and parses the first text block as one JSON document. The error check is not
  // fatal, so a refused call may also show up as a parse failure.
  Json call(const std::string& tool, const Json& args) {
    mcp::ToolResult r = server->call_tool(tool, args);
    EXPECT_FALSE(r.is_error) << r.first_text();
    return pyjson::loads(r.first_text());
  }
  // Returns the message of the ToolError the call must throw. If nothing is thrown, the failure is
  // recorded and the empty string makes the caller's substring check fail as well.
  std::string refusal(const std::string& tool, const Json& args) {
    try {
      server->call_tool(tool, args);
    } catch (const mcp::ToolError& e) {
      return e.message();
    }
    ADD_FAILURE() << tool << " was not refused";
    return "";
  }
  // Serves `rows` as the first KOSPI page. Other offsets and other markets get an empty array, so
  // paging ends there. The rows are captured by value because the route is used after this
  // function has returned.
  void kospi(Json rows) {
    fake->route("GET", LIST_PATH, [rows](const http::Request& r) {
      if (param(r.url, "marketType") != "KOSPI" || param(r.url, "startIdx") != "0") return json_response(Json::array());
      return json_response(rows);
    });
  }
  // a statement answer with annual dividend columns
  void statements(const std::string& code, const std::vector<std::pair<std::string, std::string>>& dps) {
    Json titles = Json::array(), cols = Json::object();
    int i = 0;
    for (const auto& [label, value] : dps) {
      // The generated key ties a column title to its value: the first pair becomes title
      // "2022.12." and value under "a0", the second uses "a1".
      const std::string key = "a" + std::to_string(i++);
      titles.push_back(Json{{"title", label + "."}, {"key", key}});
      cols[key] = Json{{"value", value}};
    }
    const std::string base = "/api/stock/" + code;
    fake->route("GET", base + "/finance/annual",
                json_response(Json{{"financeInfo",
                                    {{"trTitleList", titles},
                                     {"rowList", Json::array({Json{{"title", "주당배당금"}, {"columns", cols}}})}}}}));
    // The quarterly and overview answers hold no dividends, so whatever history the tool reports
    // must come from the annual table.
    fake->route("GET", base + "/finance/quarter", json_response(Json::object()));
    fake->route("GET", base + "/integration", json_response(Json{{"stockName", "x"}, {"totalInfos", Json::array()}}));
  }

  std::string home;
  std::shared_ptr<http::FakeTransport> fake;
  std::unique_ptr<surface::LoomFastMCP> server;
};

// Nine rows cover one rule each, and some break several at once, which fixes the precedence of the
// skip reasons. Three rows match and six are skipped, adding up to the universe of nine.
TEST_F(KrxDividendTools, ScreenCountsReasonsOrdersRowsAndStarsWatched) {
  kospi(Json::array({
      list_row("005930", "삼성전자", "2.1", "1,444", "4,950", "400000000000000"),
      list_row("000010", "거래정지리츠", "9.0", "500", "100", "1000000000", {{"tradeStopYn", "Y"}, {"type", "RT"}}),
      list_row("000020", "어떤리츠", "7.0", "350", "100", "2000000000", {{"type", "rt"}}),
      list_row("005935", "삼성전자우", "2.9", "1,445", "4,950", "50000000000000"),
      list_row("000030", "무배당", "0", "0", "1,000", "3000000000"),
      list_row("000040", "배당A", "6.2", "620", "-120", "900000000000"),
      list_row("000050", "배당B", "6.2", "620", "1,240", "9000000000000"),
      list_row("000060", "배당C", "5.0", "500", "1,000", "99999999"),
      list_row("000070", "경계미달", "4.99", "499", "1,000", "1000000000"),
  }));
  // Must come before the screen, which reads the watchlist to fill watched and watch_mark.
  call("watchlist_add", {{"code", "000050"}, {"name", "배당B"}});
  // The lower-case market name is accepted and reported back in upper case.
  Json out = call("screen_krx_dividends", {{"market", "kospi"}, {"min_yield", 5}});
  EXPECT_EQ(out["market"], "KOSPI");
  EXPECT_EQ(out["universe_count"], 9);
  // These are 005930 at 2.1 and 000070 at 4.99. The preferred share at 2.9 and the stock paying 0
  // are also below 5 but are counted under their own reasons.
  EXPECT_EQ(out["skipped"]["수익률 미달"], 2);
  // reasons in the order first met
  std::vector<std::string> reasons;
  for (auto it = out["skipped"].begin(); it != out["skipped"].end(); ++it) reasons.push_back(it.key());
  // 000010 is both halted and a REIT and counts as halted. 000020 shows that the type "rt" is
  // matched in lower case too. The comparison also needs Json objects to keep insertion order.
  EXPECT_EQ(reasons, (std::vector<std::string>{"수익률 미달", "거래정지", "리츠·펀드", "우선주", "배당 기록 없음"}));
  // one market comes in the portal's cap order: equal yields keep the larger company (smaller
  // rank) first; 5.0 passes the inclusive bound
  std::vector<std::string> codes;
  for (const Json& r : out["rows"]) codes.push_back(r["code"]);
  EXPECT_EQ(codes, (std::vector<std::string>{"000040", "000050", "000060"}));
  // EPS is -120, so no payout ratio can be formed; the row still matches because no payout limit
  // was given.
  EXPECT_TRUE(out["rows"][0]["payout"].is_null());
  // 620 a share over EPS 1,240 is 50 percent.
  EXPECT_EQ(out["rows"][1]["payout"], 50.0);
  EXPECT_EQ(out["rows"][1]["watched"], true);
  EXPECT_EQ(out["rows"][1]["watch_mark"], "★");
  EXPECT_EQ(out["rows"][0]["watched"], false);
  EXPECT_EQ(out["rows"][0]["watch_mark"], "");
  // A cap of 99999999 is less than one whole unit of this field and shows as 0; the row stays
  // listed.
  EXPECT_EQ(out["rows"][2]["market_cap_billion"], 0);
  EXPECT_EQ(out["rows"][0]["price_session"], "regular");
  EXPECT_EQ(out["_meta"]["data_completeness"], "complete");
  EXPECT_EQ(out["_meta"]["price_session"], "regular");

  // a payout limit leaves out the loss-maker under its own reason
  Json capped = call("screen_krx_dividends", {{"market", "KOSPI"}, {"min_yield", 5}, {"max_payout", 50}, {"limit", 1}});
  EXPECT_EQ(capped["skipped"]["배당성향 계산 불가(적자·EPS 없음)"], 1);
  // 000050 (620 / 1,240) and 000060 (500 / 1,000) both pay out exactly 50, so the limit is
  // inclusive. `limit` trims the rows returned, not matched_count.
  EXPECT_EQ(capped["matched_count"], 2);
  EXPECT_EQ(capped["count"], 1);
}

TEST_F(KrxDividendTools, ListCutShortIsPartialWithCoverage) {
  Json page = Json::array();
  for (int i = 0; i < 500; ++i) {
    char code[8];
    // Six digits and the terminator fit in eight bytes. The step of 10 gives distinct codes that
    // end in 0, from 100000 to 104990, and all of them count as matches below.
    std::snprintf(code, sizeof code, "%06d", 100000 + i * 10);
    page.push_back(list_row(code, "종목", "5.5", "550", "1,100", "1000000000"));
  }
  // every page full of the same codes: the walk stops without reaching the end
  fake->route("GET", LIST_PATH, [page](const http::Request& r) {
    // The offset is ignored, so a second request brings back codes already seen.
    return json_response(param(r.url, "marketType") == "KOSDAQ" ? page : Json::array());
  });
  Json out = call("screen_krx_dividends", {{"market", "KOSDAQ"}, {"limit", 2}});
  // Repeated pages add nothing: 500 distinct codes are counted, however many pages were read.
  EXPECT_EQ(out["universe_count"], 500);
  EXPECT_EQ(out["matched_count"], 500);
  EXPECT_EQ(out["_meta"]["data_completeness"], "partial");
  EXPECT_EQ(out["_meta"]["coverage"]["reason"], "source_limit");
  EXPECT_EQ(out["_meta"]["coverage"]["coverage_complete"], false);
}

// The yields 6.0, 5.5 and 5.0 fix the row order, so rows 0, 1 and 2 are the readable statement,
// the HTTP error and the failed connection. A failed read costs a row its history, not its place
// in the list.
TEST_F(KrxDividendTools, HistoryChecksReadStatementsAndNameTheUnread) {
  kospi(Json::array({list_row("000100", "꾸준", "6.0", "600", "2,000", "5000000000"),
                     list_row("000110", "일회성", "5.5", "1,500", "3,000", "4000000000"),
                     list_row("000120", "끊김", "5.0", "500", "1,000", "3000000000")}));
  statements("000100", {{"2022.12", "560"}, {"2023.12", "600"}, {"2024.12", "-"}});
  fake->route("GET", "/api/stock/000110/finance/annual", text_response("<html>busy</html>", 500, "text/html"));
  // Here the transport itself throws and there is no status code, unlike the 500 answer above.
  fake->fail("GET", "/api/stock/000120/finance/annual",
             [] { throw http::ConnectError("[Errno 111] Connection refused"); });
  Json out = call("screen_krx_dividends", {{"market", "KOSPI"}, {"check_history", true}});
  // The "-" of 2024.12 is left out rather than read as 0, and the trailing dot of the titles is
  // gone.
  EXPECT_EQ(out["rows"][0]["dps_history"],
            Json::parse(R"([{"year":"2022.12","dps":560.0},{"year":"2023.12","dps":600.0}])"));
  // 600 / 560 = 1.0714, rounded to three places.
  EXPECT_EQ(out["rows"][0]["dps_ratio_last_year"], 1.071);
  EXPECT_TRUE(out["rows"][1]["dps_history"].is_null());
  // the reason in Korean: the source's own message, or a fixed text naming the failure kind
  EXPECT_THAT(out["rows"][1]["dps_history_error"].get<std::string>(), HasSubstr("네이버가 오류로 응답했어요(HTTP 500)"));
  // The raw text of the exception, "[Errno 111]" and so on, must not reach the user.
  EXPECT_EQ(out["rows"][2]["dps_history_error"], "데이터 원천에 요청하지 못했어요(실패 종류: connect). 잠시 후 다시 시도해 주세요.");
  EXPECT_EQ(out["_meta"]["data_completeness"], "partial");

  // With history checks on, 31 rows exceed the cap of 30, and the message has to name that cap.
  EXPECT_THAT(refusal("screen_krx_dividends", {{"check_history", true}, {"limit", 31}}), HasSubstr("30"));
  EXPECT_THAT(refusal("screen_krx_dividends", {{"market", "NYSE"}}), HasSubstr("KOSPI"));
}

// Builds a price chart answer from dates and closes. It is not strict JSON: the header uses single
// quotes and the last row keeps its comma. Open, high, low and close are equal, so a test states
// just one price a day.
std::string chart(const std::vector<std::pair<std::string, int>>& bars) {
  std::string out = "[['날짜', '시가', '고가', '저가', '종가', '거래량', '외국인소진율'],\n";
  for (const auto& [d, c] : bars) {
    const std::string p = std::to_string(c);
    out += "[\"" + d + "\", " + p + ", " + p + ", " + p + ", " + p + ", 1000, 0.0],\n";
  }
  return out + "]";
}

// The window, the gap and the returns all follow from two distributions and two bars. The quoted
// closes are lowered for later distributions, so the summary first has to put those back.
TEST_F(KrxDividendTools, EtfSummaryOnRebuiltCloses) {
  fake->route("GET", "/api/domestic/detail/069500/ETFDividend", json_response(Json{{"dividendYieldTtm", "1.5"}}));
  fake->route("GET", "/api/domestic/detail/069500/ETFDividendHist",
              json_response(Json::array({Json{{"id", {{"exDividendAt", "20250103"}}}, {"dividendAmount", "10"}},
                                         Json{{"id", {{"exDividendAt", "20240110"}}}, {"dividendAmount", "8"}}})));
  fake->route("GET", "/siseJson.nhn", text_response(chart({{"20250102", 90}, {"20250103", 100}})));
  Json out = call("get_etf_distribution_summary", {{"code", "069500"}, {"start", "2025-01-02"}});
  // The window ends on the pinned day, 2025-01-10, and starts on 2024-01-11. The distribution of
  // 2024-01-10 misses it by one day, leaving one payment of 10.
  EXPECT_EQ(out["trailing_12m"], Json::parse(R"({"start":"2024-01-11","end":"2025-01-10","count":1,"total":10.0})"));
  EXPECT_EQ(out["frequency"]["label"], "연 1회 분배");
  // From 2024-01-10 to 2025-01-03 is 359 days, with the leap day of 2024 counted.
  EXPECT_EQ(out["frequency"]["median_gap_days"], 359);
  const Json& tr = out["total_return"];
  // The bar before the ex-date says 90; with the distribution of 10 put back it is 100. The price
  // return is then 0, and 10 on 100 gives the 10 percent from distributions.
  EXPECT_EQ(tr["start_price"], 100.0);
  EXPECT_EQ(tr["price_return_pct"], 0.0);
  EXPECT_EQ(tr["distribution_return_pct"], 10.0);
  EXPECT_EQ(tr["total_return_pct"], 10.0);
  EXPECT_EQ(tr["start_estimated"], true);
  // The date of the newest bar, not the pinned day.
  EXPECT_EQ(out["_meta"]["data_as_of"], "2025-01-03");
  // the bars were asked for enough days to cover the period
  EXPECT_EQ(param(fake->requests().back().url, "count"), "18");

  // a start with one bar after it: no return, and the reason
  Json late = call("get_etf_distribution_summary", {{"code", "069500"}, {"start", "2025-01-03"}});
  EXPECT_TRUE(late["total_return"].is_null());
  EXPECT_THAT(late["total_return_unavailable"].get<std::string>(), HasSubstr("2개 미만"));

  // a zero close before an ex-date: no infinity, the ex-date reported missing
  cache::clear();
  // Without the clear above, the earlier chart could be answered from the cache instead of this
  // one.
  fake->route("GET", "/siseJson.nhn", text_response(chart({{"20241230", 80}, {"20250102", 0}, {"20250103", 100}})));
  Json zero = call("get_etf_distribution_summary", {{"code", "069500"}, {"start", "2024-12-30"}});
  EXPECT_TRUE(zero["total_return"].is_null());
  EXPECT_EQ(zero["missing_ex_dates"], Json::array({"2025-01-03"}));

  // A null body with an empty history is how the source answers for a code that is not an ETF.
  fake->route("GET", "/api/domestic/detail/005930/ETFDividend", json_response(nullptr));
  fake->route("GET", "/api/domestic/detail/005930/ETFDividendHist", json_response(Json::array()));
  EXPECT_THAT(refusal("get_etf_distribution_summary", {{"code", "005930"}}), HasSubstr("네이버가 005930을 ETF로 보지 않아"));
  EXPECT_THAT(refusal("get_etf_distribution_summary", {{"code", "069500"}, {"start", "2025/01/01"}}), HasSubstr("YYYY-MM-DD"));
}

// ---- US ------------------------------------------------------------------------------------------

class UsDividendTools : public us::testing::ResearchTest {
 protected:
  // The base class prepares the fake client first; then the dividend tools alone are registered on
  // this fixture's own server.
  void SetUp() override {
    ResearchTest::SetUp();
    register_dividend_tools(server);
  }
  // `testing::` here is the project's own namespace, which hides GoogleTest's; that is why the
  // GoogleTest names are imported with a leading `::`.
  Json call(const std::string& name, Json args) { return testing::call_ok(server, name, args); }
  std::string error_of(const std::string& name, Json args) { return testing::tool_error_of(server, name, args); }
  mcp::Server server{mcp::ServerOptions{}};
};

TEST_F(UsDividendTools, ScreenAnnotatesKindsAndPayouts) {
  fake->research.screen = [](const yahoo::ScreenRequest& r) -> Json {
    // Funds and shares are asked for in separate requests, and the fake tells them apart by
    // quote_type.
    if (r.quote_type == "ETF")
      return Json{{"quotes", Json::array({Json{{"symbol", "SCHD"}, {"quoteType", "ETF"}, {"dividendYield", 3.5},
                                               {"dividendRate", 0}, {"netAssets", 6e10}}})}};
    return Json{{"quotes", Json::array({
                               Json{{"symbol", "KO"}, {"longName", "Coca-Cola"}, {"quoteType", "EQUITY"},
                                    {"dividendYield", 3.0}, {"dividendRate", 1.94}, {"trailingAnnualDividendRate", 1.0},
                                    {"epsTrailingTwelveMonths", 3.0}, {"marketCap", 2.6e11}},
                               Json{{"symbol", "ABC-PA"}, {"quoteType", "EQUITY"}, {"dividendYield", 6.0},
                                    {"dividendRate", 1.5}, {"marketCap", 1e9}},
                               Json{{"symbol", "XYZ-WT"}, {"quoteType", "EQUITY"}, {"dividendYield", 4.0},
                                    {"dividendRate", 1.0}},
                               Json{{"symbol", "BAD"}, {"quoteType", "EQUITY"}, {"dividendYield", 17312.0},
                                    {"dividendRate", 2.0}, {"marketCap", 5e9}},
                           })}};
  };
  Json out = call("us_screen_dividend_stocks", {{"min_yield", 3}, {"max_yield", 30}, {"include_etf", true}});
  ASSERT_EQ(out["rows"].size(), 2u);
  // The two answers are merged and ordered by yield: 3.5 before 3.0. KO at exactly 3 shows that
  // the lower bound is inclusive.
  EXPECT_EQ(out["rows"][0]["symbol"], "SCHD");
  EXPECT_EQ(out["rows"][0]["sec_type"], "etf");
  EXPECT_EQ(out["rows"][1]["symbol"], "KO");
  // Uses the trailing rate: 1.0 / 3.0 is 33.3 percent. The forward rate of 1.94 would give 64.7.
  EXPECT_EQ(out["rows"][1]["payout"], 33.3);
  // One quote for each reason: ABC-PA is preferred stock, XYZ-WT a warrant, and BAD has a yield of
  // 17312, above the max_yield of 30.
  EXPECT_EQ(out["skipped"], (Json{{"우선주", 1}, {"보통주 아님(워런트·유닛 등)", 1}, {"수익률 30% 초과(데이터 확인 필요)", 1}}));
  EXPECT_EQ(out["_meta"]["market"], "US");

  // rate_limited() throws, so the lambda needs no return statement.
  fake->research.screen = [](const yahoo::ScreenRequest&) -> Json { us::testing::rate_limited(); };
  cache::clear();
  EXPECT_THAT(error_of("us_screen_dividend_stocks", {{"min_yield", 4}}), HasSubstr("미국 배당 스크리너"));
}

// Packs dates and amounts into two parallel vectors, in the order given; entry i of `values`
// belongs to entry i of `index`.
yahoo::Series dividend_series(const std::vector<std::pair<yahoo::Timestamp, double>>& items) {
  yahoo::Series s;
  s.name = "Dividends";
  s.index_name = "Date";
  for (const auto& [t, v] : items) {
    s.index.push_back(t);
    s.values.push_back(v);
  }
  return s;
}

TEST_F(UsDividendTools, YieldBandFromHistoryAndOutagesReported) {
  // three years of weekday closes at 100, the last one at 50; 0.5 a quarter
  std::vector<us::testing::FakeBar> bars;
  std::vector<std::pair<yahoo::Timestamp, double>> divs;
  // Walks every calendar day and skips weekends, but not holidays; the percentile below depends on
  // that bar count.
  for (auto d = date::sys_days(date::year(2021) / 1 / 4); d <= date::sys_days(date::year(2024) / 3 / 15); d += date::days(1)) {
    const date::weekday wd{d};
    if (wd == date::Saturday || wd == date::Sunday) continue;
    const std::string day = format_iso_day(Day(d));
    const double close = d == date::sys_days(date::year(2024) / 3 / 15) ? 50.0 : 100.0;
    bars.push_back({day, close, close, close, close, close, 1000});
  }
  for (int y = 2021; y <= 2024; ++y)
    for (unsigned m : {2u, 5u, 8u, 11u}) {
      // Leaves out payments dated after the last bar, so the newest one is 10 February 2024.
      if (date::sys_days(date::year(y) / m / 10) > date::sys_days(date::year(2024) / 3 / 15)) continue;
      divs.emplace_back(us::testing::ny(y, m, 10), 0.5);
    }
  // Stored under "KO" while the call asks for "ko": the ticker has to be upper-cased before the
  // lookup.
  fake->set_history("KO", us::testing::daily_history(bars, Json{{"exchangeTimezoneName", "America/New_York"}}));
  fake->research.dividends = [divs](const std::string&) { return dividend_series(divs); };
  Json out = call("us_get_dividend_yield_band", {{"ticker", "ko"}, {"years", 2}});
  const Json& band = out["band"];
  // Four payments of 0.5 make 2.0 a year: 4 percent on the last close of 50, 2 percent on the
  // usual 100. The payments of 2021 are needed so that the first days of the band also have a full
  // year behind them.
  EXPECT_EQ(band["current_pct"], 4.0);
  EXPECT_EQ(band["median_pct"], 2.0);
  EXPECT_EQ(band["end"], "2024-03-15");
  EXPECT_EQ(band["start"], "2022-03-17");  // strictly after the cutoff 730 days back (2022-03-16)
  // The last day has the highest yield of the 522 weekdays in the band, and 1 / 522 is 0.19
  // percent, rounded to 0.2.
  EXPECT_EQ(band["position"], "상위 0.2%");
  EXPECT_EQ(out["ttm_dividend"], 2.0);
  // Full calendar years inside the two-year reach; the unfinished 2024 is left out.
  EXPECT_EQ(out["yearly_dividends"],
            Json::parse(R"([{"year":"2022","total":2.0,"count":4},{"year":"2023","total":2.0,"count":4}])"));
  // 2023 paid the same as 2022, so there is one pair to compare and no increase.
  EXPECT_EQ(out["increase_streak"], (Json{{"years", 0}, {"comparable_years", 1}}));
  EXPECT_EQ(out["price_change_1y_pct"], -50.0);
  EXPECT_EQ(out["_meta"]["data_completeness"], "complete");

  // a failed dividend read is the answer, never a band from an empty history
  cache::clear();
  fake->research.dividends = [](const std::string&) -> yahoo::Series { us::testing::rate_limited(); };
  EXPECT_EQ(error_of("us_get_dividend_yield_band", {{"ticker", "KO"}}),
            std::string(yahoo::kRateLimitedMessage) + " (provider_status: rate_limited)");

  // a stock without dividends: no band, said so
  cache::clear();
  fake->research.dividends = [](const std::string&) { return yahoo::Series{}; };
  Json none = call("us_get_dividend_yield_band", {{"ticker", "KO"}});
  // An empty history is a valid answer with completeness "none", unlike the failed read above,
  // which is an error.
  EXPECT_TRUE(none["band"].is_null());
  EXPECT_EQ(none["_meta"]["data_completeness"], "none");

  // a ticker that cannot be one is refused before anything is asked
  fake->research.dividends = [](const std::string&) -> yahoo::Series { ADD_FAILURE() << "asked"; return {}; };
  EXPECT_NE(error_of("us_get_dividend_yield_band", {{"ticker", "\xF0\x9F\x98\x80"}}).find("쓸 수 없는 문자"), std::string::npos);
  // A zero-width space counts as blank, so the user is asked for a ticker instead of being told
  // about a bad character.
  EXPECT_EQ(error_of("us_get_dividend_yield_band", {{"ticker", "\u200b"}}), "티커를 입력해 주세요 (예: KO, JNJ).");
}

}  // namespace
}  // namespace priceloom::server
