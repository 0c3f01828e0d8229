// The chart screen in process: a generated market list and bars, ranked matches with their
// values, the exclusions and dropped counts, the universe limit, refusals and the envelope.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <string>

#include "hanweb/market_portal.h"
#include "krx/krx_fixture.h"
#include "krx/ticker_marks.h"
#include "platform/cache.h"
#include "platform/clock.h"
#include "platform/http.h"
#include "platform/pyjson.h"
#include "server/tool_server.h"
#include "support/waiting.h"
#include "surface/reply_envelope.h"

namespace priceloom::server {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using hanweb::testing::json_response;
using hanweb::testing::list_row;
using hanweb::testing::param;
using hanweb::testing::text_response;
using namespace std::chrono_literals;

// A stock of the generated market: its list row and the shape of its bars.
struct Stock {
  std::string code;
  std::string name;
  std::string market;
  std::int64_t cap;
  double slope;  // won per bar; positive rises steadily (averages in ascending order)
  int bars = 200;
};

// Daily bars ending on `last`, one a calendar day (the screen only orders them by date text).
std::string chart_text(const Stock& s, date::sys_days last, int count) {
  std::string out = "[['날짜', '시가', '고가', '저가', '종가', '거래량', '외국인소진율'],\n";
  const int n = std::min(count, s.bars);
  for (int i = 0; i < n; ++i) {
    const date::year_month_day d{last - date::days{n - 1 - i}};
    char line[160];
    const double close = 10000 + s.slope * i;
    std::snprintf(line, sizeof line, "[\"%04d%02u%02u\", %.0f, %.0f, %.0f, %.0f, %d, 10.0],\n", int(d.year()),
                  unsigned(d.month()), unsigned(d.day()), close, close + 20, close - 20, close, 1000 + i);
    out += line;
  }
  return out + "]";
}

class ScreenTools : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/priceloom-screen-tools-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    home_ = pattern;
    ::setenv("PRICELOOM_HOME", home_.c_str(), 1);
    // the watch list read for the marks is the test's own, never the user's
    ::setenv("HARBORLINE_HOME", (home_ + "/suite").c_str(), 1);
    fake_ = std::make_shared<http::FakeTransport>();
    http::set_transport(fake_);
    cache::clear();
    krx::clear_cache();
    server_ = make_tool_server();
  }
  void TearDown() override {
    krx::clear_cache();
    cache::clear();
    set_clock(nullptr);
    http::set_transport(nullptr);
    ::unsetenv("PRICELOOM_HOME");
    ::unsetenv("HARBORLINE_HOME");
    std::error_code ec;
    std::filesystem::remove_all(home_, ec);
  }

  // Seoul wall time on 2026-06-09 (a Tuesday); bars end on `last`.
  void at(std::chrono::hours seoul_hour, date::sys_days last) {
    set_clock(std::make_shared<FixedClock>(date::sys_days{date::year{2026} / 6 / 9} + seoul_hour - 9h,
                                           zone("Asia/Seoul")));
    last_ = last;
  }

  // The market list (KOSDAQ optionally an endless run of full pages) and every stock's bars.
  void serve(const std::vector<Stock>& stocks, bool endless_kosdaq = false) {
    std::map<std::string, Stock> by_code;
    std::map<std::string, std::vector<Json>> markets;
    for (const Stock& s : stocks) {
      by_code[s.code] = s;
      Json row = list_row(s.code, s.cap);
      row["itemname"] = s.name;
      markets[s.market].push_back(row);
    }
    hanweb::testing::route_list(*fake_, [markets, endless_kosdaq, this](const std::string& market, std::int64_t page,
                                                                         std::int64_t size) {
      Json out = Json::array();
      if (market == "ALL") {  // the market-alert lists
        if (!alert_code_.empty()) out.push_back(list_row(alert_code_, 1));
        return out;
      }
      if (market == "KOSDAQ" && endless_kosdaq) {
        // the real rows, then fillers without end: the walk stops at its page limit
        const std::vector<Json>& real = markets.at("KOSDAQ");
        for (std::int64_t i = page * size; i < (page + 1) * size; ++i)
          out.push_back(i < static_cast<std::int64_t>(real.size())
                            ? real[static_cast<std::size_t>(i)]
                            : list_row(hanweb::testing::code6(900000 + static_cast<int>(i)), 1000));
        return out;
      }
      auto it = markets.find(market);
      if (it == markets.end()) return out;
      for (std::int64_t i = page * size; i < (page + 1) * size && i < static_cast<std::int64_t>(it->second.size()); ++i)
        out.push_back(it->second[static_cast<std::size_t>(i)]);
      return out;
    });
    fake_->route("GET", "/siseJson.nhn", [by_code, this](const http::Request& r) {
      auto it = by_code.find(param(r.url, "symbol"));
      Stock s = it != by_code.end() ? it->second : Stock{param(r.url, "symbol"), "", "", 0, -3.0};
      return text_response(chart_text(s, last_, std::stoi(param(r.url, "count"))));
    });
  }

  Json call(const Json& args) {
    const mcp::ToolResult r = server_->call_tool("screen_chart", args);
    EXPECT_FALSE(r.is_error) << r.first_text();
    return pyjson::loads(r.first_text());
  }
  std::string refusal(const Json& args) {
    try {
      const mcp::ToolResult r = server_->call_tool("screen_chart", args);
      return r.is_error ? r.first_text() : "(not refused)";
    } catch (const mcp::ToolError& e) {
      return e.message();
    } catch (const Error& e) {
      return e.message();
    }
  }
  static std::vector<std::string> codes(const Json& out) {
    std::vector<std::string> got;
    for (const Json& m : out["matches"]) got.push_back(m["code"].get<std::string>());
    return got;
  }

  std::string home_;
  std::shared_ptr<http::FakeTransport> fake_;
  std::unique_ptr<surface::LoomFastMCP> server_;
  date::sys_days last_{};
  std::string alert_code_;
};

// Rising stocks of several slopes: the gentler the rise, the nearer the close to its
// averages, so the preset's order (distance to the averages' centre) is by slope, not by
// market cap. A steep riser is too far from its averages, a faller is in descending order.
const std::vector<Stock> kMarket = {
    {"100010", "가파른상승", "KOSPI", 9000, 100.0},  {"100020", "완만상승오", "KOSPI", 8000, 5.0},
    {"100030", "하락종목", "KOSPI", 7000, -4.0},     {"100040", "완만상승삼", "KOSPI", 6000, 3.0},
    {"100045", "상승우", "KOSPI", 5500, 1.0},        {"100050", "완만상승일", "KOSPI", 5000, 1.0},
    {"100060", "하나스팩7호", "KOSPI", 4000, 1.0},   {"100070", "새내기", "KOSPI", 3000, 1.0, 30},
    {"200010", "코스닥상승이", "KOSDAQ", 7500, 2.0},
};

TEST_F(ScreenTools, PresetScreenRanksTheMatchesWithTheirValues) {
  at(8h, date::sys_days{date::year{2026} / 6 / 8});  // before the open: yesterday's closed bars
  serve(kMarket);
  const Json out = call({{"preset", "정배열"}, {"exclude", "우선주, 스팩"}});
  EXPECT_THAT(codes(out), ElementsAre("100050", "200010", "100040", "100020"));
  EXPECT_EQ(out["market"], "ALL");
  EXPECT_EQ(out["conditions"], (Json{{"ma_order", "정배열"}, {"dist_center_max", 5.0}}));
  EXPECT_EQ(out["description"], "이평 5·20·60일 + 정배열 + 종가가 이평 뭉치에서 5.0% 이내");
  EXPECT_EQ(out["sort"], "종가가 이평 뭉치에 가까운 순");
  EXPECT_EQ(out["bars_per_stock"], 120);
  EXPECT_EQ(out["match_count"], 4);
  EXPECT_EQ(out["evaluated"], 6);
  EXPECT_EQ(out["universe"], (Json{{"source", "market_list"}, {"total", 9}, {"candidates", 7}, {"read", 7},
                                   {"limit", 300}, {"cut", false}, {"complete", true}}));
  EXPECT_EQ(out["dropped"], (Json{{"우선주", 1}, {"스팩", 1}, {"봉 부족", 1}}));
  EXPECT_EQ(out["dropped_text"], "봉 부족 1·스팩 1·우선주 1 — 모두 3종목을 후보에서 뺐습니다");

  const Json& first = out["matches"][0];
  EXPECT_EQ(first["rank"], 1);
  EXPECT_EQ(first["name"], "완만상승일");
  EXPECT_EQ(first["market"], "KOSPI");
  EXPECT_EQ(first["watched"], false);
  EXPECT_EQ(first["last_date"], "20260608");
  EXPECT_EQ(first["close"], 10119.0);
  ASSERT_EQ(first["values"].size(), 2u);
  EXPECT_EQ(first["values"][0]["condition"], "정배열");
  EXPECT_EQ(first["values"][0]["value"], "정배열");
  EXPECT_EQ(first["values"][1]["gap"], nullptr);
  // scores rise down the list
  for (std::size_t i = 1; i < out["matches"].size(); ++i)
    EXPECT_LT(out["matches"][i - 1]["score"].get<double>(), out["matches"][i]["score"].get<double>());
  // each condition alone: without the order every riser within 5% stays; without the
  // distance the steep riser joins
  EXPECT_EQ(out["condition_checks"][0]["keys"], Json::array({"ma_order"}));
  EXPECT_EQ(out["condition_checks"][1]["matches_without"], 5);

  const Json& meta = out["_meta"];
  EXPECT_EQ(meta["data_basis"], "last_close");
  EXPECT_EQ(meta["data_completeness"], "complete");
  EXPECT_EQ(meta["data_as_of"], "2026-06-08");
  // every bar request asked for the bars the table needs
  for (const http::Request& r : fake_->requests())
    if (r.url.find("siseJson") != std::string::npos) {
      EXPECT_EQ(param(r.url, "count"), "120");
    }

  // the largest caps only: the universe is cut and the envelope says so
  const Json cut = call({{"preset", "정배열"}, {"exclude", "우선주,스팩"}, {"limit", 3}});
  EXPECT_THAT(codes(cut), ElementsAre("200010", "100020"));
  EXPECT_EQ(cut["universe"]["read"], 3);
  EXPECT_EQ(cut["universe"]["cut"], true);
  EXPECT_EQ(cut["_meta"]["data_completeness"], "partial");
  EXPECT_EQ(cut["_meta"]["coverage"]["reason"], "server_cap");

  // explicit codes: no list read, no exclusions, the order of the ranking alone
  fake_->clear_requests();
  const Json picked = call({{"codes", "100045, 100010,100020"}, {"preset", "정배열"}});
  EXPECT_THAT(codes(picked), ElementsAre("100045", "100020"));
  EXPECT_EQ(picked["market"], nullptr);
  // names from the market list already read
  EXPECT_EQ(picked["matches"][0]["name"], "상승우");
  EXPECT_EQ(picked["matches"][1]["name"], "완만상승오");
  for (const http::Request& r : fake_->requests()) EXPECT_THAT(r.url, HasSubstr("siseJson"));

  // a list that cannot be read leaves the names out, never the screen
  cache::clear();
  fake_->route("GET", hanweb::testing::LIST_PATH, text_response("<html>busy</html>", 500, "text/html"));
  const Json unnamed = call({{"codes", "100045"}, {"preset", "정배열"}});
  EXPECT_THAT(codes(unnamed), ElementsAre("100045"));
  EXPECT_EQ(unnamed["matches"][0]["name"], nullptr);
}

TEST_F(ScreenTools, RefusalsAreTheScreenerMessagesBeforeAnyRequest) {
  at(8h, date::sys_days{date::year{2026} / 6 / 8});
  EXPECT_EQ(refusal({{"preset", "엉터리"}}),
            "모르는 프리셋입니다: \"엉터리\". 쓸 수 있는 값: 이평수렴, 정배열, 역배열, 변동성수축");
  EXPECT_EQ(refusal({{"macd", "상승"}}),
            "macd 값은 골든크로스(골든·골크·golden), 데드크로스(데드·dead) 중 하나로 입력해 주세요 (입력한 값: \"상승\").");
  EXPECT_EQ(refusal({{"market", "나스닥"}}),
            "market 값은 KOSPI(코스피·유가증권·유가), KOSDAQ(코스닥), ALL(전체·전부·모두) 중 하나로 입력해 주세요 "
            "(입력한 값: \"나스닥\").");
  EXPECT_EQ(refusal({{"ma_set", "5,300"}}), "ma_set: 이평선은 2~240 사이로 입력해 주세요 (입력한 값: 300).");
  EXPECT_EQ(refusal({{"cross", "golden"}, {"cross_ma", "20"}}),
            "cross_ma 에는 이평선 2개를 입력해 주세요 (예: \"5,20\") (입력한 값: \"20\").");
  EXPECT_THAT(refusal({{"exclude", "우선주 스팩"}}), HasSubstr("모르는 제외 항목입니다: \"우선주 스팩\""));
  EXPECT_THAT(refusal({{"ma_order", "sideways"}}), HasSubstr("ma_order 값은"));
  EXPECT_THAT(refusal({{"codes", "12345"}}), HasSubstr("codes"));
  EXPECT_THAT(refusal({{"limit", 0}}), HasSubstr("limit"));
  EXPECT_TRUE(fake_->requests().empty());
}

TEST_F(ScreenTools, ListedFlagsAlertsAnIncompleteListAndTheRunningSession) {
  at(10h, date::sys_days{date::year{2026} / 6 / 9});  // the session runs: today's bar is open
  alert_code_ = "100040";
  serve(kMarket, /*endless_kosdaq=*/true);
  const std::string kospi = krx::testing::master_file(
      "KOSPI", 1799, {krx::testing::Line{"100020", "관리회사", {{62, 'Y'}}}});
  fake_->route("GET", "/common/master/kospi_code.mst.zip",
               http::make_response(200,
                                   krx::testing::make_zip({{"m.mst", kospi}}, krx::testing::dos_time(7, 35, 0),
                                                          krx::testing::dos_date(2026, 6, 9)),
                                   "application/zip"));
  fake_->route("GET", "/common/master/kosdaq_code.mst.zip", http::make_response(500, "busy", "text/plain"));

  const Json out = call({{"preset", "정배열"}, {"limit", 8}});
  // 관리종목 from the KOSPI flags, 시장경보 from the alert list, the rest as before
  EXPECT_EQ(out["dropped"]["관리종목"], 1);
  EXPECT_EQ(out["dropped"]["시장경보"], 1);
  EXPECT_THAT(codes(out), ElementsAre("100050", "200010"));
  EXPECT_EQ(out["universe"]["complete"], false);
  EXPECT_EQ(out["universe"]["cut"], true);
  const Json& meta = out["_meta"];
  EXPECT_EQ(meta["data_basis"], "in_progress_bar");
  EXPECT_EQ(meta["data_completeness"], "partial");
  EXPECT_EQ(meta["coverage"]["reason"], "source_limit");
  const std::string warnings = meta["warnings"].dump();
  EXPECT_THAT(warnings, HasSubstr(std::string(surface::IN_PROGRESS_WARNING)));
  EXPECT_THAT(warnings, HasSubstr("KOSDAQ 종목 마스터를 읽지 못해"));
  EXPECT_THAT(warnings, HasSubstr("종목 목록을 끝까지 읽지 못해"));
}

TEST_F(ScreenTools, AnOutageOfEveryBarRequestIsAFailureNotAnEmptyScreen) {
  at(8h, date::sys_days{date::year{2026} / 6 / 8});
  serve(kMarket);
  fake_->route("GET", "/siseJson.nhn", http::make_response(200, "<html>점검 중 2026</html>", "text/html"));
  EXPECT_THAT(refusal({{"preset", "정배열"}, {"exclude", "없음"}}), HasSubstr("차트 응답"));
}

TEST_F(ScreenTools, OneDayChangeIsMeasuredFromTheReferencePriceOfTheListRow) {
  at(8h, date::sys_days{date::year{2026} / 6 / 8});
  // at its +30 % upper limit: reference price 22,500, but the bar before closed at 23,000 in the
  // after-market, so the bars alone say +27.17 %
  Json row = list_row("300010", 9000);
  row["itemname"] = "상한가";
  row["nowPrice"] = "29,250";
  row["prevChangeRate"] = "+30.00%";
  row["tradeVolume"] = "1,234,567";
  hanweb::testing::route_markets(*fake_, {{"KOSPI", {row}}, {"KOSDAQ", {}}});
  fake_->route("GET", "/siseJson.nhn", [](const http::Request& r) {
    std::string out = "[['날짜', '시가', '고가', '저가', '종가', '거래량', '외국인소진율'],\n";
    const int n = std::stoi(param(r.url, "count"));
    for (int i = 0; i < n; ++i) {
      const date::year_month_day d{date::sys_days{date::year{2026} / 6 / 8} - date::days{n - 1 - i}};
      const int close = i == n - 1 ? 29250 : i == n - 2 ? 23000 : 22500;
      char line[160];
      std::snprintf(line, sizeof line, "[\"%04d%02u%02u\", %d, %d, %d, %d, 1000, 10.0],\n", int(d.year()),
                    unsigned(d.month()), unsigned(d.day()), close, close, close, close);
      out += line;
    }
    return text_response(out + "]");
  });
  const Json out = call({{"change_min", 29}, {"exclude", "없음"}});
  ASSERT_THAT(codes(out), ElementsAre("300010"));
  const std::string shown = pyjson::dumps(out["matches"][0]["values"]);
  EXPECT_THAT(shown, HasSubstr("30.0")) << shown;
}

TEST_F(ScreenTools, BarReadsInFlightFollowThePerHostSetting) {
  ::setenv("PRICELOOM_HTTP_MAX_PER_HOST", "16", 1);
  at(8h, date::sys_days{date::year{2026} / 6 / 8});
  std::vector<Stock> many;
  for (int i = 0; i < 48; ++i) many.push_back(Stock{hanweb::testing::code6(300000 + i * 10), "종목" + std::to_string(i), "KOSPI", 9000 - i, 1.0});
  serve(many);
  // each read waits (boundedly) until sixteen run at once: past the default of eight, and a
  // seventeenth side by side is a fault
  fixture::SideBySide reads(16);
  std::map<std::string, Stock> by_code;
  for (const Stock& s : many) by_code[s.code] = s;
  fake_->route("GET", "/siseJson.nhn", [&, by_code](const http::Request& r) {
    fixture::SideBySide::Inside inside(reads);
    return text_response(chart_text(by_code.at(param(r.url, "symbol")), last_, std::stoi(param(r.url, "count"))));
  });
  const Json out = call({{"preset", "정배열"}});
  ::unsetenv("PRICELOOM_HTTP_MAX_PER_HOST");
  EXPECT_EQ(out["universe"]["read"], 48) << out["universe"].dump();
  EXPECT_EQ(reads.peak(), 16);
}

}  // namespace
}  // namespace priceloom::server
