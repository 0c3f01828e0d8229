// The US price tools in-process: envelopes that depend on the clock, partial results and
// source failures turned into Korean tool errors.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <mutex>
#include <utility>
#include <vector>

#include "mcp/server.h"
#include "platform/cache.h"
#include "platform/http.h"
#include "server/tool_calls.h"
#include "server/us_price_tools.h"
#include "surface/reply_envelope.h"
#include "us/us_test_util.h"

namespace priceloom::server {
namespace {

using us::testing::daily_history;
using us::testing::epoch;
using us::testing::et;

class UsPriceTools : public us::testing::UsSourceTest {
 protected:
  void SetUp() override {
    UsSourceTest::SetUp();
    register_us_price_tools(server);
  }
  Json call(const std::string& name, Json args) { return testing::call_ok(server, name, args); }
  std::string error_of(const std::string& name, Json args) { return testing::tool_error_of(server, name, args); }
  mcp::Server server{mcp::ServerOptions{}};
};

TEST_F(UsPriceTools, PriceEnvelopeFollowsTheMarketState) {
  fake->set_quote("AAPL", Json{{"symbol", "AAPL"}, {"longName", "Apple Inc."}, {"regularMarketPrice", 172.75},
                               {"marketState", "REGULAR"}, {"regularMarketTime", epoch(et(2024, 3, 15, 11, 0))}});
  Json out = call("us_get_price", {{"ticker", "AAPL"}});
  const Json& meta = out["_meta"];
  EXPECT_EQ(meta["data_basis"], "realtime");
  EXPECT_EQ(meta["session"], "regular");
  EXPECT_EQ(meta["price_session"], "regular");
  EXPECT_EQ(meta["data_as_of"], "2024-03-15");
  EXPECT_EQ(meta["entity"], (Json{{"stock_code", "AAPL"}, {"name", "Apple Inc."}}));
  EXPECT_EQ(meta["data_as_of_timestamp"], "2024-03-15T11:00:00-04:00");

  EXPECT_NE(error_of("us_get_price", {{"ticker", "NOPE"}}).find("entity_not_found"), std::string::npos);
  EXPECT_NE(error_of("us_get_price", {{"ticker", "  "}}).find("티커"), std::string::npos);
}

TEST_F(UsPriceTools, PriceIsDatedInTheExchangeZone) {
  // 15:30 in Seoul on the 15th is 02:30 on the 15th in New York; 01:00 in Seoul on the 16th is
  // still the 15th in New York
  const Instant at = date::floor<Micros>(date::locate_zone("Asia/Seoul")->to_sys(
      date::local_days{date::year{2024} / 3 / 16} + std::chrono::hours{1}));
  fake->set_quote("005930.KS", Json{{"symbol", "005930.KS"}, {"regularMarketPrice", 73000}, {"marketState", "CLOSED"},
                                    {"exchangeTimezoneName", "Asia/Seoul"}, {"regularMarketTime", epoch(at)}});
  Json meta = call("us_get_price", {{"ticker", "005930.KS"}})["_meta"];
  EXPECT_EQ(meta["data_as_of"], "2024-03-16");
  EXPECT_EQ(meta["data_as_of_timestamp"], "2024-03-16T01:00:00+09:00");
}

TEST_F(UsPriceTools, SourceFailuresAreKoreanToolErrors) {
  fake->on_quote([](const std::string&) -> Json { throw yahoo::RateLimitedError(yahoo::kRateLimitedMessage, "quote answered HTTP 429", 429); });
  std::string msg = error_of("us_get_info", {{"ticker", "MSFT"}});
  EXPECT_EQ(msg, std::string(yahoo::kRateLimitedMessage) + " (provider_status: rate_limited)");
  // a transfer that failed is told in Korean: no type name, no library's English
  const std::vector<std::pair<std::function<void()>, std::string>> failures = {
      {[] { throw http::TimeoutError("timed out"); }, "제한 시간 안에 응답이 오지 않았어요."},
      {[] { throw http::ConnectError("[Errno 104] Connection reset by peer"); }, "연결이 도중에 끊겼어요."},
      {[] { throw http::ResponseTooLargeError("response body over 134217728 bytes"); },
       "응답이 크기 한도(128MB)를 넘어 받기를 멈췄어요."},
      {[] { throw http::DnsError("[Errno -2] Name or service not known"); }, "서버 주소를 찾지 못했어요(DNS)."},
      // the budget text carries the advice itself: said once
      {[] { throw http::ResponseTooLargeError("responses in memory over the budget of 402653184 bytes"); },
       "동시에 받는 응답들이 메모리 한도(384MB)를 넘어 받기를 멈췄어요."},
      // waiting cannot help: the setting to raise is named
      {[] { throw http::ResponseTooLargeError("response larger than the whole budget of 67108864 bytes"); },
       "응답이 메모리 한도(64MB)를 넘을 만큼 커서 지금 설정으로는 받을 수 없어요. PRICELOOM_HTTP_BODY_BUDGET_MB 값을 "
       "더 크게 올린 뒤 다시 시도해 주세요."},
  };
  for (const auto& [raise, said] : failures) {
    fake->on_history([&](const std::string&, const yahoo::HistoryQuery&) -> yahoo::History {
      raise();
      return {};
    });
    fake->on_quote([&](const std::string&) -> Json {
      raise();
      return {};
    });
    for (const char* tool : {"us_get_history", "us_get_price"}) {
      cache::clear();
      msg = error_of(tool, {{"ticker", "MSFT"}});
      // advice is given once: the text's own, else to try again in a while
      const std::string advised = said.ends_with("주세요.") ? said : said + " 잠시 후 다시 시도해 주세요.";
      // a refusal by the program's own memory budget is no state of the source: no status word
      const bool ours = said.find("메모리 한도") != std::string::npos;
      EXPECT_EQ(msg, "Yahoo Finance에서 받지 못했어요: " + advised + (ours ? "" : " (provider_status: provider_unavailable)"))
          << tool;
      for (const char* english : {"Error", "Errno", "bytes", "timed out", "Too"})
        EXPECT_EQ(msg.find(english), std::string::npos) << tool << ": " << msg;
    }
  }
}

TEST_F(UsPriceTools, AQuoteWithoutAPriceAnswersTheRestAndIsAskedAgain) {
  int reads = 0;
  Json quote{{"symbol", "AAPL"}, {"longName", "Apple Inc."}, {"previousClose", 99.5}, {"marketState", "CLOSED"},
             {"currency", "USD"}, {"sharesShort", 1000}};
  fake->on_quote([&](const std::string&) -> Json {
    ++reads;
    return quote;
  });
  for (int round = 1; round <= 2; ++round) {
    const Json out = call("us_get_price", {{"ticker", "AAPL"}});
    EXPECT_TRUE(out["price"].is_null());
    EXPECT_TRUE(out["change"].is_null());
    EXPECT_TRUE(out["change_percent"].is_null());
    EXPECT_EQ(out["previous_close"], 99.5);
    EXPECT_EQ(out["currency"], "USD");
    EXPECT_EQ(out["_meta"]["data_completeness"], "partial");
    EXPECT_NE(out["_meta"]["warnings"].dump().find("현재가가 없어"), std::string::npos);
    EXPECT_EQ(reads, round) << "a read without a price is not kept";
  }
  EXPECT_EQ(call("us_get_info", {{"ticker", "AAPL"}})["name"], "Apple Inc.");
  // once the price is there it is kept as usual
  quote["regularMarketPrice"] = 101.0;
  const int before = reads;
  EXPECT_EQ(call("us_get_price", {{"ticker", "AAPL"}})["price"], 101.0);
  EXPECT_EQ(call("us_get_price", {{"ticker", "AAPL"}})["change"], 1.5);
  EXPECT_EQ(reads, before + 1);
}

TEST_F(UsPriceTools, HistoryEnvelope) {
  Json meta{{"exchangeTimezoneName", "America/New_York"}, {"regularMarketTime", epoch(et(2024, 3, 15, 11, 0))}};
  fake->set_history("AAPL", daily_history({{"2024-03-14", 171, 173, 170, 172, 171.9, 600},
                                           {"2024-03-15", 172, 174, 171, 173, 173, 700}},
                                          meta));
  // during Friday's session the last daily bar is still being traded
  fixed_clock->set(et(2024, 3, 15, 11, 0));
  Json out = call("us_get_history", {{"ticker", "aapl"}});
  EXPECT_EQ(out["ticker"], "AAPL");
  EXPECT_EQ(out["rows"].size(), 2u);
  EXPECT_EQ(out["_meta"]["data_basis"], "in_progress_bar");
  EXPECT_EQ(out["_meta"]["data_as_of"], "2024-03-15");
  EXPECT_EQ(out["_meta"]["data_completeness"], "complete");
  // after the close it is final
  cache::clear();
  fixed_clock->set(et(2024, 3, 15, 16, 30));
  EXPECT_EQ(call("us_get_history", {{"ticker", "aapl"}})["_meta"]["data_basis"], "last_close");

  // a quote a day past the last bar: partial, and the rows say why
  Json later{{"exchangeTimezoneName", "America/New_York"}, {"regularMarketTime", epoch(et(2024, 3, 18, 16, 0))}};
  fake->set_history("MSFT", daily_history({{"2024-03-15", 400, 402, 399, 401, 401, 10}}, later));
  fixed_clock->set(et(2024, 3, 18, 18, 0));
  Json partial = call("us_get_history", {{"ticker", "MSFT"}});
  EXPECT_EQ(partial["_meta"]["data_completeness"], "partial");
  EXPECT_EQ(partial["_meta"]["coverage"], (Json{{"coverage_complete", false}, {"reason", "incomplete_tail"}}));
  EXPECT_EQ(partial["rows"][0]["_quality"]["tail_missing"]["quote_day"], "2024-03-18");

  // intraday bars with pre- and after-market trades
  yahoo::History intraday = daily_history({{"2024-03-15", 172, 174, 171, 173, 173, 700}}, meta);
  intraday.table.index_name = "Datetime";
  intraday.table.index[0] = yahoo::Timestamp::in_zone(et(2024, 3, 15, 17, 55), et_zone());
  fake->set_history("NVDA", intraday);
  fixed_clock->set(et(2024, 3, 15, 17, 57));
  Json bars = call("us_get_history", {{"ticker", "NVDA"}, {"period", "1d"}, {"interval", "5m"}, {"prepost", true}});
  EXPECT_EQ(bars["_meta"]["price_session"], "regular_and_after");
  EXPECT_EQ(bars["_meta"]["data_basis"], "in_progress_bar");
  EXPECT_EQ(bars["_meta"]["warnings"][0], surface::EXTENDED_SESSION_WARNING);

  // an empty answer
  EXPECT_EQ(call("us_get_history", {{"ticker", "EMPTY"}})["_meta"]["data_completeness"], "none");
}

TEST_F(UsPriceTools, MultiPricesEnvelope) {
  fake->set_quote("AAPL", Json{{"symbol", "AAPL"}, {"regularMarketPrice", 172.75}, {"marketState", "CLOSED"},
                               {"regularMarketTime", epoch(et(2024, 3, 15, 16, 0))}});
  Json out = call("us_get_multi_prices", {{"tickers", {"AAPL", "NOPE"}}});
  EXPECT_EQ(out["results"][1], (Json{{"ticker", "NOPE"}, {"error", "not found"}}));
  EXPECT_EQ(out["_meta"]["data_completeness"], "partial");
  EXPECT_EQ(out["_meta"]["provider_status"], "partial");
  EXPECT_EQ(out["_meta"]["data_basis"], "last_close");
  EXPECT_EQ(out["_meta"]["data_as_of"], "2024-03-15");
  EXPECT_NE(error_of("us_get_multi_prices", {{"tickers", Json::array()}}).find("tickers"), std::string::npos);
}

// Each entry its own row: a blank entry (white space or invisible characters only) and one that
// cannot be a ticker (a control character, a broken character, an emoji, a Hangul word) get their
// own error rows and nothing is sent for them; the good entries are answered. A list of nothing
// but such entries is refused. us_get_price refuses such a ticker before anything is sent.
TEST_F(UsPriceTools, BlankAndMalformedEntriesGetTheirOwnRowsAndAreNeverSent) {
  for (const char* t : {"AAPL", "MSFT"})
    fake->set_quote(t, Json{{"symbol", t}, {"regularMarketPrice", 100.5}, {"marketState", "CLOSED"},
                            {"regularMarketTime", epoch(et(2024, 3, 15, 16, 0))}});
  std::mutex mu;
  std::vector<std::string> sent;
  fake->on_quote([&](const std::string& symbol) -> Json {
    std::lock_guard lock(mu);
    sent.push_back(symbol);
    return Json{{"symbol", symbol}, {"regularMarketPrice", 100.5}};
  });
  struct Entry {
    const char* name;
    std::string text;
    const char* said;  // a part of the row's error; nullptr: answered
  };
  const std::string lone_surrogate = "\xEF\xBF\xBD";  // how "\ud800" reaches a tool
  const std::vector<Entry> entries = {
      {"a good one", "AAPL", nullptr},
      {"a space", " ", "빈 항목"},
      {"a zero-width space", "\u200b", "빈 항목"},
      {"a byte-order mark and spaces", " \ufeff\u2060 ", "빈 항목"},
      {"a NUL after a code", std::string("005930\0", 7), "제어 문자"},
      {"a line feed inside", "AA\nPL", "제어 문자"},
      {"a lone surrogate", lone_surrogate, "깨진 문자"},
      {"an emoji", "\xF0\x9F\x98\x80", "쓸 수 없는 문자"},
      {"a Hangul name", "애플", "쓸 수 없는 문자"},
      {"a zero-width space inside", "AA\u200bPL", "U+200B"},
      {"another good one, an invisible mark around it", "\ufeffmsft\u200b", nullptr},
  };
  Json tickers = Json::array();
  for (const auto& e : entries) tickers.push_back(e.text);
  const Json out = call("us_get_multi_prices", {{"tickers", tickers}});
  ASSERT_EQ(out["results"].size(), entries.size());
  for (std::size_t i = 0; i < entries.size(); ++i) {
    SCOPED_TRACE(entries[i].name);
    const Json& row = out["results"][i];
    if (!entries[i].said) {
      EXPECT_EQ(row["price"], 100.5);
      continue;
    }
    EXPECT_EQ(row["ticker"], entries[i].text);  // as the caller gave it
    ASSERT_TRUE(row["error"].is_string()) << row.dump();
    EXPECT_NE(row["error"].get<std::string>().find(entries[i].said), std::string::npos) << row["error"];
  }
  EXPECT_EQ(out["results"][10]["ticker"], "MSFT");
  std::sort(sent.begin(), sent.end());
  EXPECT_EQ(sent, (std::vector<std::string>{"AAPL", "MSFT"}));
  EXPECT_EQ(out["_meta"]["data_completeness"], "partial");
  EXPECT_NE(out["_meta"]["warnings"].dump().find("9개 티커는"), std::string::npos);

  // a null element is a blank one: its own row, named as given, the others answered
  const Json with_null = call("us_get_multi_prices", {{"tickers", Json::array({"AAPL", nullptr})}});
  ASSERT_EQ(with_null["results"].size(), 2u);
  EXPECT_EQ(with_null["results"][0]["ticker"], "AAPL");
  EXPECT_EQ(with_null["results"][0]["price"], 100.5);
  EXPECT_EQ(with_null["results"][1],
            (Json{{"ticker", nullptr}, {"error", "빈 항목이라 조회하지 않았어요. 티커를 넣어 주세요 (예: AAPL)."}}));
  EXPECT_EQ(with_null["_meta"]["data_completeness"], "partial");
  // null is taken without being listed: the listing and the refusal of another kind name texts only
  EXPECT_EQ(error_of("us_get_multi_prices", {{"tickers", Json::array({"AAPL", 5})}}),
            "⚠️ `us_get_multi_prices` 도구의 `tickers` 인자의 2번째 항목에는 문자열 값을 넣어 주세요(받은 값의 형식: 정수).");
  for (const auto& tool : server.list_tools()) {
    if (tool.name != "us_get_multi_prices") continue;
    EXPECT_EQ(tool.input_schema["properties"]["tickers"],
              (Json{{"description", "US tickers"}, {"items", {{"type", "string"}}}, {"title", "Tickers"}, {"type", "array"}}));
  }

  // nothing that can be asked: refused, nothing sent
  sent.clear();
  EXPECT_EQ(error_of("us_get_multi_prices", {{"tickers", {" ", "\u200b", "\t"}}}),
            "tickers에 티커를 하나 이상 넣어 주세요 (예: [\"AAPL\", \"MSFT\"]).");
  EXPECT_NE(error_of("us_get_multi_prices", {{"tickers", {" ", "\xF0\x9F\x98\x80"}}}).find("2번째 항목: 티커에 쓸 수 없는"),
            std::string::npos);

  // one ticker: refused in Korean, nothing sent
  for (const auto& e : entries) {
    if (!e.said) continue;
    SCOPED_TRACE(e.name);
    const std::string said = error_of("us_get_price", {{"ticker", e.text}});
    EXPECT_NE(said.find(std::string(e.said) == "빈 항목" ? "티커를 입력해 주세요" : e.said), std::string::npos) << said;
  }
  EXPECT_TRUE(sent.empty());
}

// Quote answers of Yahoo's own shapes, read by the HTTP client: an answer for another symbol,
// for none, or naming the ticker twice with different prices is that ticker's failure in both
// tools; its own entry without a price keeps the rest and is never counted whole.
TEST_F(UsPriceTools, QuoteAnswersForAnotherSymbolOrNoneAreThatTickersFailure) {
  auto transport = std::make_shared<http::FakeTransport>();
  yahoo::Settings cfg;
  cfg.query1 = cfg.query2 = cfg.web = cfg.cookie = cfg.consent = cfg.feeds = "https://y.test";
  cfg.user_agent = "test";
  transport->route("GET", "/", http::make_response(404, "", "text/html"));
  transport->route("GET", "/v1/test/getcrumb", http::make_response(200, "crumb", "text/plain"));
  const Json nvda{{"symbol", "NVDA"}, {"regularMarketPrice", 880.0}, {"marketState", "CLOSED"},
                  {"regularMarketTime", epoch(et(2024, 3, 15, 16, 0))}};
  struct Case {
    const char* name;
    Json msft;          // the v7 entries answered to a request for MSFT
    const char* said;   // a part of the failure; nullptr: answered without a price
  };
  const Json aapl{{"symbol", "AAPL"}, {"regularMarketPrice", 172.75}, {"longName", "Apple Inc."}};
  const std::vector<Case> cases = {
      {"another symbol's entry", Json::array({aapl}), "다른 종목 AAPL"},
      {"an entry naming no symbol", Json::array({Json{{"regularMarketPrice", 172.75}}}), "종목이 적히지 않은"},
      {"the ticker twice with different prices",
       Json::array({Json{{"symbol", "MSFT"}, {"regularMarketPrice", 400.5}}, Json{{"symbol", "MSFT"}, {"regularMarketPrice", 401.0}}}),
       "두 번"},
      {"its own entry without a price", Json::array({Json{{"symbol", "MSFT"}, {"longName", "Microsoft"}}}), nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    cache::clear();
    transport->route("GET", "/v7/finance/quote", [&](const http::Request& r) {
      const bool msft = r.url.find("symbols=MSFT") != std::string::npos;
      return http::make_response(200, Json{{"quoteResponse", {{"result", msft ? c.msft : Json::array({nvda})}}}}.dump());
    });
    transport->route("GET", "/v10/finance/quoteSummary/MSFT",
                     http::make_response(200, R"({"quoteSummary":{"result":[{"quoteType":{"symbol":"MSFT","longName":"Microsoft"}}]}})"));
    transport->route("GET", "/v10/finance/quoteSummary/NVDA",
                     http::make_response(200, R"({"quoteSummary":{"result":[{"quoteType":{"symbol":"NVDA"}}]}})"));
    yahoo::set_client(std::make_shared<yahoo::HttpClient>(std::make_shared<yahoo::Session>(cfg, transport)));

    const Json multi = call("us_get_multi_prices", {{"tickers", {"MSFT", "NVDA"}}});
    const Json& row = multi["results"][0];
    EXPECT_EQ(multi["results"][1]["price"], 880.0);
    EXPECT_EQ(multi["_meta"]["data_completeness"], "partial");
    EXPECT_EQ(multi["_meta"]["provider_status"], "partial");
    ASSERT_EQ(multi["_meta"]["warnings"].size(), 1u);
    if (c.said) {
      EXPECT_EQ(row["ticker"], "MSFT");
      ASSERT_TRUE(row["error"].is_string()) << row.dump();
      EXPECT_NE(row["error"].get<std::string>().find(c.said), std::string::npos) << row["error"];
      EXPECT_FALSE(row.contains("price"));
      const std::string said = error_of("us_get_price", {{"ticker", "MSFT"}});
      EXPECT_NE(said.find(c.said), std::string::npos) << said;
      EXPECT_NE(said.find("source_parse_error"), std::string::npos) << said;
    } else {
      EXPECT_TRUE(row["price"].is_null());
      EXPECT_EQ(row["name"], "Microsoft");
      EXPECT_NE(multi["_meta"]["warnings"][0].get<std::string>().find("현재가가 없어"), std::string::npos);
      const Json one = call("us_get_price", {{"ticker", "MSFT"}});
      EXPECT_TRUE(one["price"].is_null());
      EXPECT_EQ(one["_meta"]["data_completeness"], "partial");
    }
  }
}

// One entry per element of tickers, in order and repeats included; Yahoo is asked once per
// ticker; the cap counts entries and a list past it is refused before any request.
TEST_F(UsPriceTools, MultiPricesAnswersEveryEntryInOrderAndAsksEachTickerOnce) {
  fake->set_quote("AAPL", Json{{"symbol", "AAPL"}, {"regularMarketPrice", 172.75}, {"marketState", "CLOSED"},
                               {"regularMarketTime", epoch(et(2024, 3, 15, 16, 0))}});
  std::size_t before = fake->quote_calls();
  Json out = call("us_get_multi_prices", {{"tickers", {"AAPL", "ZZZZ", "aapl", "AAPL "}}});
  const Json& results = out["results"];
  ASSERT_EQ(results.size(), 4u);
  EXPECT_EQ(results[0]["ticker"], "AAPL");
  EXPECT_EQ(results[0]["price"], 172.75);
  EXPECT_EQ(results[1], (Json{{"ticker", "ZZZZ"}, {"error", "not found"}}));
  EXPECT_EQ(results[2], results[0]);
  EXPECT_EQ(results[3], results[0]);
  EXPECT_EQ(fake->quote_calls(), before + 2);
  EXPECT_EQ(out["_meta"]["data_completeness"], "partial");

  // an error row names the ticker as its own entry wrote it
  before = fake->quote_calls();
  out = call("us_get_multi_prices", {{"tickers", {"nope", " NOPE ", "NOPE"}}});
  EXPECT_EQ(out["results"], (Json::array({Json{{"ticker", "nope"}, {"error", "not found"}},
                                          Json{{"ticker", " NOPE "}, {"error", "not found"}},
                                          Json{{"ticker", "NOPE"}, {"error", "not found"}}})));
  EXPECT_EQ(fake->quote_calls(), before + 1);
  EXPECT_EQ(out["_meta"]["data_completeness"], "none");

  struct Case {
    const char* name;
    std::size_t entries;
    std::size_t distinct;
  };
  for (const Case& c : std::vector<Case>{{"the cap, all different", kMaxMultiPriceTickers, kMaxMultiPriceTickers},
                                         {"the cap, one ticker repeated", kMaxMultiPriceTickers, 1},
                                         {"one past the cap, one ticker repeated", kMaxMultiPriceTickers + 1, 1},
                                         {"one past the cap, all different", kMaxMultiPriceTickers + 1, kMaxMultiPriceTickers + 1},
                                         {"far past the cap", 3000, 2}}) {
    SCOPED_TRACE(c.name);
    Json tickers = Json::array();
    for (std::size_t i = 0; i < c.entries; ++i) tickers.push_back("Q" + std::to_string(i % c.distinct));
    const std::size_t calls = fake->quote_calls();
    if (c.entries > kMaxMultiPriceTickers) {
      EXPECT_EQ(error_of("us_get_multi_prices", {{"tickers", tickers}}),
                "us_get_multi_prices는 한 번에 tickers 항목 100개까지 조회할 수 있어요(같은 티커가 반복돼도 항목마다 세요). "
                "목록을 나눠서 요청해 주세요.");
      EXPECT_EQ(fake->quote_calls(), calls);
    } else {
      Json got = call("us_get_multi_prices", {{"tickers", tickers}})["results"];
      ASSERT_EQ(got.size(), c.entries);
      for (std::size_t i = 0; i < c.entries; ++i) EXPECT_EQ(got[i]["ticker"], tickers[i]);
      EXPECT_LE(fake->quote_calls(), calls + c.distinct);
    }
  }
}

}  // namespace
}  // namespace priceloom::server
