// get_bars in-process over a fake runtime and fake bar sources: bad input refused before any
// request, the result's shape and envelope, the row cap and partial results.
#include <gtest/gtest.h>

#include "market_data/bar_service_fakes.h"
#include "bars/indicator_feed.h"
#include "brokers/kis/client.h"
#include "mcp/server.h"
#include "server/bar_tools.h"
#include "server/broker_context.h"
#include "server/tool_calls.h"
#include "server/tool_server.h"

namespace priceloom::server {
namespace {

using market_data::fakes::SvcFakeProvider;
using market_data::fakes::SvcFakeRuntime;

const Day kBtDay{date::year{2026}, date::month{3}, date::day{5}};

class BarTools : public ::testing::Test {
 protected:
  void SetUp() override {
    runtime = std::make_shared<SvcFakeRuntime>(market_data::fakes::svc_state(
        "broker_first", "kis", {{"kis", {{"kr_intraday", "available"}, {"us_intraday", "available"}}}},
        market_data::fakes::svc_registry()));
    kis = std::make_shared<SvcFakeProvider>(
        "kis", [](const bars::BarRequest& r) { return market_data::fakes::svc_session(r, bars::testing::krx_day(*r.trading_date)); });
    runtime->kr = kis;
    runtime->us = kis;
    yahoo = std::make_shared<SvcFakeProvider>("yahoo", [](const bars::BarRequest& r) { return market_data::fakes::svc_web(r, "yahoo"); });
    hanweb = std::make_shared<SvcFakeProvider>("hanweb", [](const bars::BarRequest& r) { return market_data::fakes::svc_web(r, "hanweb"); });
    install();
  }
  void install() {
    market_data::BarServiceOptions options;
    options.home = home.path();
    options.registry = &market_data::fakes::svc_registry();
    options.clock = std::make_shared<FixedClock>(calendar::at_local(calendar::KST(), kBtDay, {18, 0}).instant);
    options.hanweb = hanweb;
    options.yahoo = yahoo;
    auto rt = runtime;
    testing::set_broker_context(std::make_shared<BrokerContext>([rt] { return rt; }, options));
  }
  void TearDown() override { testing::set_broker_context(nullptr); }

  Json call(Json args) { return testing::call_ok(*server, "get_bars", args); }
  std::string error_of(Json args) { return testing::tool_error_of(*server, "get_bars", args); }
  int requests() const { return kis->calls + yahoo->calls + hanweb->calls; }

  connections::test::TempDir home;
  std::shared_ptr<SvcFakeRuntime> runtime;
  std::shared_ptr<SvcFakeProvider> kis, yahoo, hanweb;
  std::unique_ptr<surface::LoomFastMCP> server = make_tool_server();
};

TEST_F(BarTools, BadInputIsRefusedBeforeAnyRequest) {
  const std::string too_many = std::to_string(max_bar_rows() + 1);
  struct Case {
    Json args;
    std::string contains;
  };
  const std::vector<Case> cases = {
      {{{"symbol", "  "}}, "symbol"},
      {{{"symbol", "5930"}, {"market", "KR"}}, "종목코드는 6자리 숫자·영문이어야 해요(받은 값: '5930')"},
      {{{"symbol", "005930"}, {"market", "JP"}}, "market은 KR(한국) 또는 US(미국)"},
      {{{"symbol", "005930"}, {"trading_date", "2026/03/05"}}, "trading_date는 YYYY-MM-DD 형식의 날짜여야 해요(받은 값: '2026/03/05')"},
      {{{"symbol", "005930"}, {"trading_date", "2026-02-30"}}, "YYYY-MM-DD"},
      {{{"symbol", "005930"}, {"row_limit", 0}}, "row_limit은 1~"},
      {{{"symbol", "005930"}, {"row_limit", std::stoll(too_many)}}, "(받은 값: " + too_many + ")"},
      {{{"symbol", "005930"}, {"interval", "2m"}}, "`interval`"},
      {{{"symbol", "005930"}, {"source", "naver"}}, "`source`"},
      {{{"symbol", "AAPL"}, {"venue", "NYSE"}}, "venue는 NYS(뉴욕), NAS(나스닥), AMS(아멕스)"},
      {{{"symbol", "AAPL"}, {"interval", "5m"}, {"source", "kis"}},
       "거래소(venue)를 확정할 수 없습니다. NYS/NAS/AMS 중 하나를 지정하세요. 거래소를 추측해 전체 순회하지 않습니다."},
      // the connection is looked at before the exchange: Kiwoom is not connected here
      {{{"symbol", "AAPL"}, {"interval", "5m"}, {"source", "kiwoom"}}, "키움증권 연결이 없어요."},
      // auto resolving to the primary broker under broker_first
      {{{"symbol", "AAPL"}, {"interval", "5m"}}, "거래소(venue)를 확정할 수 없습니다"},
      {{{"symbol", "ＡＡＰＬ"}}, "종목 기호(symbol) 'ＡＡＰＬ'는 조회할 수 없는 형식이에요."},
      {{{"symbol", std::string(21, 'A')}}, "종목 기호(symbol)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.dump());
    EXPECT_NE(error_of(c.args).find(c.contains), std::string::npos) << error_of(c.args);
  }
  EXPECT_EQ(requests(), 0);
  EXPECT_EQ(runtime->pins, 0);
}

TEST_F(BarTools, CallsQueueWithTheSourceTheyWillRead) {
  // broker_first with KIS serving minute bars of both markets
  struct Case {
    Json args;
    std::string queue;
  } cases[] = {
      {{{"symbol", "AAPL"}}, "yahoo"},
      {{{"symbol", "aapl"}, {"interval", "1wk"}}, "yahoo"},
      {{{"symbol", "005930"}}, ""},
      {{{"symbol", "AAPL"}, {"interval", "1m"}}, "kis"},
      {{{"symbol", "005930"}, {"interval", "5m"}}, "kis"},
      {{{"symbol", "AAPL"}, {"interval", "1m"}, {"source", "yahoo"}}, "yahoo"},
      {{{"symbol", "005930"}, {"source", "hanweb"}}, ""},
      {{{"symbol", "AAPL"}, {"market", "XX"}}, ""},  // refused by the tool: any queue answers at once
      {{{"symbol", ""}}, ""},
  };
  for (const auto& c : cases) {
    Json args = c.args;
    for (const char* key : {"interval", "source"})
      if (!args.contains(key)) args[key] = std::string(key) == "interval" ? "1d" : "auto";
    EXPECT_EQ(server->call_source("get_bars", args), c.queue) << c.args.dump();
  }
  runtime->set_state(market_data::fakes::svc_state(
      "auto", "kis", {{"kis", {{"kr_intraday", "available"}, {"us_intraday", "available"}}}}, market_data::fakes::svc_registry()));
  EXPECT_EQ(server->call_source("get_bars", Json{{"symbol", "AAPL"}, {"interval", "1m"}, {"source", "auto"}}), "yahoo");
  EXPECT_EQ(requests(), 0);
}

TEST_F(BarTools, LegacyModeRefusesAnExplicitBrokerBeforeLookingForItsExchange) {
  runtime->set_state(market_data::fakes::svc_state(
      "legacy", "kis", {{"kis", {{"us_intraday", "available"}}}, {"kiwoom", {{"us_intraday", "available"}}}},
      market_data::fakes::svc_registry()));
  for (const char* source : {"kis", "kiwoom"}) {
    const std::string error = error_of({{"symbol", "AAPL"}, {"interval", "5m"}, {"source", source}});
    EXPECT_NE(error.find("데이터 사용 방식(data_source_mode)이 legacy"), std::string::npos) << source << ": " << error;
  }
  EXPECT_EQ(requests(), 0);
}

TEST_F(BarTools, SymbolsThatNoFileCanBeNamedAfterAreFetchedAndKept) {
  for (const char* symbol : {"BRK/B", "^GSPC", "BRK B"}) {
    SCOPED_TRACE(symbol);
    Json out = call({{"symbol", symbol}, {"interval", "1m"}, {"trading_date", "2026-03-04"}, {"venue", "NYS"}});
    EXPECT_EQ(out["symbol"], symbol);
  }
  const int asked = kis->calls;
  EXPECT_EQ(asked, 3);
  for (const char* symbol : {"BRK/B", "^GSPC", "BRK B"})
    call({{"symbol", symbol}, {"interval", "1m"}, {"trading_date", "2026-03-04"}, {"venue", "NYS"}});
  EXPECT_EQ(kis->calls, asked);  // each session was kept under a name of its own
}

TEST_F(BarTools, ResultShapeAndEnvelope) {
  Json out = call({{"symbol", "005930"}, {"interval", "5m"}, {"trading_date", "2026-03-05"}, {"row_limit", 2}});
  EXPECT_EQ(out["market"], "KR");
  EXPECT_EQ(out["interval"], "5m");
  EXPECT_EQ(out["trading_date"], "2026-03-05");
  EXPECT_EQ(out["provider"], "kis");
  EXPECT_EQ(out["columns"][0], "start_at");
  ASSERT_EQ(out["bars"].size(), 2u);
  // the 15:15 bucket, then the closing-price bucket
  EXPECT_EQ(out["bars"][0], Json::parse(R"(["2026-03-05T15:15:00+09:00", "2026-03-05T15:20:00+09:00", 104, 108, 99,
      102, 50, true, false, 5, 5, "complete", "none"])"));
  EXPECT_EQ(out["bars"][1][0], "2026-03-05T15:25:00+09:00");
  EXPECT_EQ(out["coverage"]["requested_rows"], 2);
  EXPECT_EQ(out["coverage"]["returned_rows"], 2);

  const Json& meta = out["_meta"];
  EXPECT_EQ(meta["data_basis"], "last_close");
  EXPECT_EQ(meta["data_as_of"], "2026-03-05");
  EXPECT_EQ(meta["data_completeness"], "complete");
  EXPECT_EQ(meta["provider"], "kis");
  EXPECT_EQ(meta["provider_status"], "ok");
  EXPECT_EQ(meta["provider_profile"], "real");
  EXPECT_EQ(meta["requested_source"], "auto");
  EXPECT_EQ(meta["selection_reason"], "auto_primary_provider");
  EXPECT_EQ(meta["fallback_used"], false);
  EXPECT_EQ(meta["requested_interval"], "5m");
  EXPECT_EQ(meta["source_interval"], "1m");
  EXPECT_EQ(meta["aggregation_method"], "priceloom_session_resample");
  EXPECT_EQ(meta["primary_provider"], "kis");
  EXPECT_EQ(meta["data_as_of_timestamp"], "2026-03-05T15:25:00+09:00");
}

TEST_F(BarTools, TheLargestRowLimitFitsTheBudget) {
  // a full one-minute session of either market fits in one result
  EXPECT_GE(max_bar_rows(), 391);
  // the limit is measured on a moment written as in New York: one is as wide in any zone
  const auto close = calendar::at_local(calendar::ET(), Day{date::year{2026}, date::month{11}, date::day{30}}, {15, 59});
  for (const char* name : {"America/New_York", "Asia/Seoul", "UTC", "Asia/Kolkata", "America/St_Johns", "Pacific/Chatham"})
    EXPECT_EQ(bars::iso_text(close.in(zone(name))).size(), std::string("2026-11-30T15:59:00-05:00").size()) << name;
  yahoo = std::make_shared<SvcFakeProvider>("yahoo", [](const bars::BarRequest& r) {
    bars::BarDataset d = market_data::fakes::svc_web(r, "yahoo");
    Day day{date::year{2025}, date::month{11}, date::day{28}};
    for (std::int64_t i = 0; i < r.row_limit; ++i) {
      auto bar = bars::testing::minute_bar(calendar::at_local(calendar::ET(), day, {9, 30}), 987654321098LL);
      bar.start_at.instant += std::chrono::hours(24 * i);
      bar.end_at.instant += std::chrono::hours(24 * i);
      bar.open = bar.high = bar.low = bar.close = Decimal::parse("123456.7891");
      bar.complete = std::nullopt;
      bar.source_gap_status = "unknown_gap";
      d.bars.push_back(bar);
    }
    d.warnings = {"해석할 수 없는 행 3개를 제외했어요.", "중복 timestamp 봉 2개를 제거했어요."};
    return d;
  });
  install();
  mcp::ToolResult r = server->call_tool("get_bars", {{"symbol", "BRK.A"}, {"row_limit", max_bar_rows()}});
  ASSERT_FALSE(r.is_error) << r.first_text();
  EXPECT_LE(mcp::estimate_result_tokens(r), mcp::kResultTokenBudget);
  Json out = Json::parse(r.first_text());
  EXPECT_EQ(out["bars"].size(), static_cast<std::size_t>(max_bar_rows()));
  EXPECT_FALSE(out.contains("has_next"));
}

TEST_F(BarTools, PricesGoOutAsTheExactFiguresTheSourceGave) {
  const std::vector<std::string> prices{"123456789.123456789", "99999999999999999999", "70100.5"};
  yahoo = std::make_shared<SvcFakeProvider>("yahoo", [&prices](const bars::BarRequest& r) {
    bars::BarDataset d = market_data::fakes::svc_web(r, "yahoo");
    Day day{date::year{2025}, date::month{11}, date::day{24}};
    for (std::size_t i = 0; i < prices.size(); ++i) {
      auto bar = bars::testing::minute_bar(calendar::at_local(calendar::ET(), day, {9, 30}), 100);
      bar.start_at.instant += std::chrono::hours(24 * static_cast<int>(i));
      bar.end_at.instant += std::chrono::hours(24 * static_cast<int>(i));
      bar.open = bar.high = bar.low = bar.close = Decimal::parse(prices[i]);
      d.bars.push_back(bar);
    }
    return d;
  });
  install();
  mcp::ToolResult r = server->call_tool("get_bars", {{"symbol", "BRK.A"}, {"row_limit", 3}});
  ASSERT_FALSE(r.is_error) << r.first_text();
  const std::string text = r.first_text();
  for (const std::string& price : prices) {
    const std::string four = price + ", " + price + ", " + price + ", " + price + ", 100,";
    EXPECT_NE(text.find(four), std::string::npos) << price << "\n" << text;
  }
  EXPECT_EQ(text.find("123456789.12345679"), std::string::npos);
  EXPECT_EQ(text.find("1e+20"), std::string::npos);
}

TEST_F(BarTools, PartialDatasetIsAResultAndEarlyFailureAnError) {
  kis = std::make_shared<SvcFakeProvider>("kis", [](const bars::BarRequest& r) {
    auto bars = bars::testing::krx_day(*r.trading_date);
    bars.resize(100);
    return market_data::fakes::svc_session(r, std::move(bars), false);
  });
  runtime->kr = kis;
  Json out = call({{"symbol", "005930"}, {"interval", "1m"}, {"trading_date", "2026-03-05"}});
  const Json& meta = out["_meta"];
  EXPECT_EQ(meta["data_completeness"], "partial");
  EXPECT_EQ(meta["provider_status"], "partial");
  EXPECT_EQ(out["coverage"]["complete"], false);
  bool has_warning = false;
  for (const auto& w : meta["warnings"]) has_warning |= w == "페이지 3 조회 실패(rate_limited). 이미 받은 구간만 돌려줘요.";
  EXPECT_TRUE(has_warning) << meta.dump();

  runtime->kr = std::make_shared<SvcFakeProvider>("kis", [](const bars::BarRequest&) -> bars::BarDataset {
    throw brokers::kis::KisApiError("rate_limited", 429);
  });
  std::string error = error_of({{"symbol", "005930"}, {"interval", "1m"}, {"trading_date", "2026-03-05"}});
  EXPECT_NE(error.find("provider_status: rate_limited"), std::string::npos) << error;

  runtime->set_state(market_data::fakes::svc_state("legacy", std::nullopt, {}, market_data::fakes::svc_registry()));
  error = error_of({{"symbol", "005930"}, {"interval", "1m"}});
  EXPECT_EQ(error,
            "한국 종목 분봉은 증권사(한국투자증권·키움증권) Open API 연결이 필요해요. 증권사 연결 후 다시 시도하세요. "
            "(provider_status: not_configured)");
}

}  // namespace
}  // namespace priceloom::server
