// Ticker forms, cleaning, the cached raw quote, quote snapshots and price history over a fake client.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <limits>

#include "platform/error.h"
#include "us/us_test_util.h"
#include "us/wallst_feed.h"

namespace priceloom::us {
namespace {

using testing::daily_history;
using testing::epoch;
using testing::et;
using testing::FakeBar;

// JSON has no way to write NaN, so the tests plant this value wherever a missing number must come
// out as null.
const double kQuietNaN = std::numeric_limits<double>::quiet_NaN();

// Text is trimmed and upper-cased, and a dot before a single share-class letter becomes a hyphen,
// so "bf.a" gives "BF-A". The cases mark the limits of that rule: "ABC.DE" keeps its dot because
// two letters follow it, and "ABCDEF.G" keeps it because six letters come before it.
TEST(Tickers, Normalize) {
  const std::pair<const char*, const char*> cases[] = {
      {"  brk.b ", "BRK-B"}, {"bf.a", "BF-A"},         {"BRK-B", "BRK-B"},     {"DX-Y.NYB", "DX-Y.NYB"},
      {"005930.ks", "005930.KS"}, {"^ndx", "^NDX"},    {"cl=f", "CL=F"},       {"ABC.DE", "ABC.DE"},
      {"ABCDEF.G", "ABCDEF.G"}, {"msft", "MSFT"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(normalize_ticker(in), out) << in;
}

// The accepted forms run up to five characters and start with a letter, so "A1" passes while
// "1ABC" and the six-letter "ABCDEF" do not. A share class may follow a dot or a hyphen, but it is
// one letter: "BRK.BB" and "AB.1" both fail.
TEST(Tickers, IsUsTicker) {
  for (const char* t : {"MSFT", " msft ", "F", "A1", "BRK.B", "BRK-B", "GOOGL"}) EXPECT_TRUE(is_us_ticker(t)) << t;
  for (const char* t : {"005930", "ABCDEF", "^NDX", "CL=F", "1ABC", "BRK.BB", "", "AB.1"}) {
    EXPECT_FALSE(is_us_ticker(t)) << t;
  }
}

// 18:00:00.750 UTC on 15 March is 03:00 on 16 March at +09:00, so the expected text checks both
// the change of day and that the fraction of a second is dropped.
TEST(Core, FetchedAtAndClean) {
  set_clock(std::make_shared<FixedClock>(Instant{date::sys_days{date::year{2024} / 3 / 15}} + std::chrono::hours{18} +
                                         std::chrono::milliseconds{750}));
  EXPECT_EQ(fetched_at(), "2024-03-16T03:00:00+09:00");
  // This is a plain TEST without the fixture's TearDown, so the fixed clock has to be taken out
  // here or it would stay installed for the tests that run after it.
  set_clock(nullptr);

  EXPECT_TRUE(clean(kQuietNaN).is_null());
  EXPECT_TRUE(clean(std::numeric_limits<double>::infinity()).is_null());
  EXPECT_TRUE(clean(-std::numeric_limits<double>::infinity()).is_null());
  EXPECT_EQ(clean(1.5), 1.5);
  EXPECT_EQ(clean("text"), "text");
  EXPECT_EQ(clean(7), 7);
  // nested values JSON cannot carry become null too
  EXPECT_EQ(clean(Json{{"a", Json::array({1.0, kQuietNaN})}, {"b", Json{{"c", kQuietNaN}}}}).dump(),
            R"({"a":[1.0,null],"b":{"c":null}})");
}

// The records carry no index of their own, so the table numbers its rows 0 and 1, and index_name
// supplies the key under which those numbers appear. Comparing dumped text also pins the key
// order, with the index first.
TEST(Core, DfToRecords) {
  yahoo::Table t = yahoo::Table::from_records({Json{{"x", 1}, {"y", kQuietNaN}}, Json{{"x", 2}, {"y", 0.5}}});
  t.index_name = "Date";
  // A missing table and a table without rows both give an empty array rather than null, so callers
  // can loop over the result without a check.
  EXPECT_EQ(df_to_records(nullptr), Json::array());
  EXPECT_EQ(df_to_records(&t, true).dump(), R"([{"Date":0,"x":1,"y":null},{"Date":1,"x":2,"y":0.5}])");
  EXPECT_EQ(df_to_records(&t, false).dump(), R"([{"x":1,"y":null},{"x":2,"y":0.5}])");
  yahoo::Table empty;
  EXPECT_EQ(df_to_records(&empty), Json::array());
  EXPECT_EQ(column_key("Adj Close"), "adj_close");
  // Each space turns into its own underscore. Two spaces therefore give two underscores; runs are
  // not collapsed.
  EXPECT_EQ(column_key("Stock  Splits"), "stock__splits");
}

class Quotes : public testing::UsSourceTest {};

// Several figures appear under two names with different values, so the snapshot shows which one
// was taken: currentPrice 110 beats 109.5, an open of 0 gives way to 12.5, and dayLow 10.5 beats
// 11. Changing one of these numbers means changing the expected text of the tests that use it.
Json full_quote() {
  return Json{{"symbol", "AAPL"},
              {"longName", "Apple Inc."},
              {"shortName", "Apple"},
              {"currentPrice", 110},
              {"regularMarketPrice", 109.5},
              {"regularMarketPreviousClose", 100},
              {"previousClose", 99},
              {"regularMarketOpen", 0},
              {"open", 12.5},
              {"regularMarketDayHigh", 13},
              {"regularMarketDayLow", 11},
              {"dayLow", 10.5},
              {"regularMarketVolume", 123456},
              {"averageVolume", 100000},
              {"fiftyTwoWeekHigh", 199.6},
              {"fiftyTwoWeekLow", 124.2},
              {"beta", kQuietNaN},
              {"marketCap", 2900000000000LL},
              {"currency", "USD"},
              {"marketState", "POST"},
              {"exchange", "NMS"},
              {"regularMarketTime", 1710532800},
              {"sector", "Technology"},
              {"fullTimeEmployees", 161000},
              {"quoteType", "EQUITY"},
              {"longBusinessSummary", "Apple designs."}};
}

// The dump is compared as text, which fixes key order and number type as well as values. The
// change is 110 - 100 = 10 and stays an integer, while the percentage 10 / 100 * 100 is a floating
// 10.0.
TEST_F(Quotes, SnapshotFieldsInOrder) {
  fake->set_quote("AAPL", full_quote());
  Json p = get_price("aapl");
  EXPECT_EQ(p.dump(),
            R"({"ticker":"AAPL","name":"Apple Inc.","price":110,"change":10,"change_percent":10.0,"previous_close":100,)"
            R"("open":12.5,"day_high":13,"day_low":10.5,"volume":123456,"avg_volume":100000,"52w_high":199.6,)"
            R"("52w_low":124.2,"beta":null,"market_cap":2900000000000,"currency":"USD","market_state":"POST",)"
            R"("exchange":"NMS","quote_time":1710532800})");
  Json info = get_info("AAPL");
  EXPECT_EQ(info["name"], "Apple Inc.");
  EXPECT_EQ(info["employees"], 161000);
  EXPECT_TRUE(info["website"].is_null());
  EXPECT_EQ(info.begin().key(), "ticker");
  // Reading an absent key with operator[] would append it as null, and website would then be the
  // last key. This check therefore also proves that website was already in the answer, holding
  // null.
  EXPECT_EQ((--info.end()).key(), "business_summary");
  // one client request serves both while the entry lives (the cache key is the text as given)
  EXPECT_EQ(fake->quote_calls(), 2u);
  // "aapl" and "AAPL" have cost one request each so far. This price call finds the entry that
  // get_info("AAPL") left behind, so the count stays at two.
  get_price("AAPL");
  EXPECT_EQ(fake->quote_calls(), 2u);
}

// currentPrice counts only when it is a positive, finite number. Zero, a negative, NaN, a boolean,
// a numeric string and an absent field all fall through to regularMarketPrice, and when that is 0
// as well the price is null.
TEST_F(Quotes, PriceFallbacks) {
  struct Case {
    Json current;
    Json market;
    Json expected_price;
  };
  const Case cases[] = {
      {0, 101, 101}, {-3, 101, 101}, {kQuietNaN, 101, 101}, {true, 101, 101}, {nullptr, 101, 101}, {"5", 101, 101},
      {0, 0, nullptr},
  };
  int n = 0;
  for (const auto& c : cases) {
    // Every case gets a symbol of its own; with a shared one, the cached quote of the first case
    // would answer the later ones.
    std::string sym = "T" + std::to_string(n++);
    Json q{{"symbol", sym}, {"regularMarketPrice", c.market}, {"previousClose", 99}, {"currency", "USD"}};
    // A null in the table stands for a field the quote does not have, so the key is left out
    // instead of being sent as null.
    if (!c.current.is_null()) q["currentPrice"] = c.current;
    fake->set_quote(sym, q);
    Json p = get_price(sym);
    EXPECT_EQ(p["price"], c.expected_price) << c.current.dump();
    EXPECT_EQ(p["previous_close"], 99);
    EXPECT_EQ(p["currency"], "USD");
    // Without a price there is nothing to subtract from, so both change fields must be null.
    // Treating the price as 0 would report a fall of 99.
    if (c.expected_price.is_null()) {
      EXPECT_TRUE(p["change"].is_null());
      EXPECT_TRUE(p["change_percent"].is_null());
    }
  }
  fake->set_quote("X", Json{{"symbol", "X"}, {"regularMarketPrice", 101}, {"regularMarketPreviousClose", 99}});
  // The move from 99 to 101 is 2 / 99 * 100, about 2.02, and it is expected unrounded.
  EXPECT_DOUBLE_EQ(get_price("X")["change_percent"].get<double>(), 2.0 / 99 * 100);
  EXPECT_EQ(get_price("X")["change"], 2);
}

// A quote whose symbol is empty counts as unknown even though it has a name, so the result is null
// and not a half-filled snapshot.
TEST_F(Quotes, UnknownSymbols) {
  fake->set_quote("EMPTY", Json{{"symbol", ""}, {"longName", "x"}});
  EXPECT_TRUE(get_price("NOPE").is_null());
  EXPECT_TRUE(get_info("NOPE").is_null());
  EXPECT_TRUE(get_info_raw("EMPTY").is_null());
  fake->set_quote("BRK-B", Json{{"symbol", "BRK-B"}});
  // The text is normalized before the client is asked: " brk.b" finds the quote stored under
  // "BRK-B".
  EXPECT_EQ(get_info_raw(" brk.b")["symbol"], "BRK-B");
}

// One failing ticker must not cost the others their rows. Each request keeps its place, a repeated
// ticker gets a row each time, and an unknown one is reported under the text as it was typed
// ("zzzz").
TEST_F(Quotes, MultiPricesKeepOrderAndReportEachFailure) {
  fake->set_quote("AAPL", full_quote());
  fake->on_quote([](const std::string& s) -> Json {
    if (s == "AAPL") return full_quote();
    if (s == "BOOM") throw yahoo::RateLimitedError(yahoo::kRateLimitedMessage);
    if (s == "LONG") throw InvalidValueError(std::string(70, 'x'));
    if (s == "RST") throw http::ConnectError("[Errno 104] Connection reset by peer");
    // 134217728 bytes is 128 * 1024 * 1024, which is the 128MB the expected message shows.
    if (s == "HUGE") throw http::ResponseTooLargeError("response body over 134217728 bytes");
    return Json::object();
  });
  Json out = get_multi_prices({"zzzz", "aapl", "BOOM", "aapl", "LONG", "RST", "HUGE"});
  ASSERT_EQ(out.size(), 7u);
  // a failure says what happened in Korean, its type name in parentheses
  EXPECT_EQ(out[5]["error"], "연결이 도중에 끊겼어요(ConnectError).");
  EXPECT_EQ(out[6]["error"], "응답이 크기 한도(128MB)를 넘어 받기를 멈췄어요(ResponseTooLarge).");
  EXPECT_EQ(out[0], (Json{{"ticker", "zzzz"}, {"error", "not found"}}));
  EXPECT_EQ(out[1]["ticker"], "AAPL");
  EXPECT_EQ(out[3]["ticker"], "AAPL");
  EXPECT_EQ(out[2]["ticker"], "BOOM");
  std::string boom = out[2]["error"];
  EXPECT_EQ(boom, "Yahoo Finance가 요청을 잠시 거부하고 있어요(요청 과다, HTTP 429). 잠시 후 다시 시도해 주세요(YahooRateLimitError).");
  // an English text is never shown
  EXPECT_EQ(out[4]["error"], "처리 중 오류가 났어요(ValueError).");
  EXPECT_EQ(get_multi_prices({}), Json::array());
}

TEST_F(Quotes, MultiPricesRunSideBySideWithinTheCap) {
  // eight at once, the client's default: a ninth side by side is a fault
  fake->hold_until_side_by_side(8);
  // With thirty tickers there is more than enough work to fill eight slots. The peak must be
  // exactly 8: a lower one means the calls did not overlap, a higher one that the cap was passed.
  fake->on_quote([](const std::string& s) { return Json{{"symbol", s}, {"regularMarketPrice", 10}}; });
  std::vector<std::string> tickers;
  for (int i = 0; i < 30; ++i) tickers.push_back("T" + std::to_string(i));
  Json out = get_multi_prices(tickers);
  EXPECT_EQ(out.size(), 30u);
  EXPECT_EQ(out[29]["ticker"], "T29");
  EXPECT_EQ(fake->max_concurrent(), 8);
}

class History : public testing::UsSourceTest {};

// The last bar has no close, but the quote is from that same day at 16:00 and the clock stands at
// 18:00, after the session. The quote's 172.75 therefore fills both close and adj_close, and
// missing ends up empty.
TEST_F(History, DailyRowsWithFilledLastBarAndAnnotation) {
  Json meta{{"exchangeTimezoneName", "America/New_York"}, {"regularMarketTime", epoch(et(2024, 3, 15, 16, 0))},
            {"regularMarketPrice", 172.75}};
  fake->set_history("AAPL", daily_history({{"2024-03-13", 170, 171, 169, 170.5, 170.4, 500},
                                           {"2024-03-14", 171, 173, 170, 172, 171.9, 600},
                                           {"2024-03-15", 172, 174, 171, std::nullopt, std::nullopt, 700}},
                                          meta));
  fake->set_quote("AAPL", Json{{"symbol", "AAPL"}, {"regularMarketPrice", 172.75},
                               {"regularMarketTime", epoch(et(2024, 3, 15, 16, 0))}});
  fixed_clock->set(et(2024, 3, 15, 18, 0));
  Json rows = get_history("aapl");
  ASSERT_EQ(rows.size(), 3u);
  // Prices are doubles, so 170 is written 170.0, while volume stays an integer. The offset is
  // -04:00 because New York went over to summer time on 10 March 2024.
  EXPECT_EQ(rows[0].dump(),
            R"({"date":"2024-03-13T00:00:00-04:00","open":170.0,"high":171.0,"low":169.0,"close":170.5,)"
            R"("adj_close":170.4,"volume":500,"dividends":0.0,"stock_splits":0.0})");
  EXPECT_EQ(rows[2]["close"], 172.75);
  EXPECT_EQ(rows[2]["adj_close"], 172.75);
  EXPECT_EQ(rows[2]["_quality"]["fill_status"], "filled");
  EXPECT_EQ(rows[2]["_quality"]["missing"], Json::array());
  auto log = fake->history_log();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].first, "AAPL");
  EXPECT_EQ(log[0].second.period, "1mo");
  // filled and complete: cached
  get_history("aapl");
  EXPECT_EQ(fake->history_calls(), 1u);
}

// At noon the session is still open, so the close stays null and the row says why. An answer with
// such a hole must be fetched again on the next call, since a cached copy would hide the close
// once it arrives.
TEST_F(History, UnfilledCloseOrMissingTailIsNotCached) {
  Json meta{{"exchangeTimezoneName", "America/New_York"}, {"regularMarketTime", epoch(et(2024, 3, 15, 12, 0))}};
  fake->set_history("AAPL", daily_history({{"2024-03-14", 171, 173, 170, 172, 171.9, 600},
                                           {"2024-03-15", 172, 174, 171, std::nullopt, std::nullopt, 700}},
                                          meta));
  fake->set_quote("AAPL", Json{{"symbol", "AAPL"}, {"regularMarketPrice", 172.75}});
  fixed_clock->set(et(2024, 3, 15, 12, 0));
  Json rows = get_history("AAPL");
  EXPECT_EQ(rows[1]["_quality"]["fill_status"], "session_not_over");
  // Json{"close"} builds a one-element array, not a string. The adjusted close is null as well,
  // yet only close is listed.
  EXPECT_EQ(rows[1]["_quality"]["missing"], Json{"close"});
  get_history("AAPL");
  EXPECT_EQ(fake->history_calls(), 2u);

  // a weekly series with a hole is neither filled nor cached
  Json weekly = get_history("AAPL", "1y", "1wk");
  EXPECT_FALSE(weekly[1]["_quality"].contains("fill_status"));
  get_history("AAPL", "1y", "1wk");
  EXPECT_EQ(fake->history_calls(), 4u);

  // last bar behind the quote's day: the tail is marked and the result not stored
  Json later{{"exchangeTimezoneName", "America/New_York"}, {"regularMarketTime", epoch(et(2024, 3, 18, 16, 0))}};
  // The only bar is 14 March while the metadata's market time is 18 March, so later days are
  // absent altogether and there is no row to fill. The mark goes on the last row there is.
  fake->set_history("MSFT", daily_history({{"2024-03-14", 400, 402, 399, 401, 401, 10}}, later));
  Json tail = get_history("MSFT");
  EXPECT_EQ(tail[0]["_quality"]["tail_missing"]["quote_day"], "2024-03-18");
  get_history("MSFT");
  // Two daily and two weekly calls for AAPL plus two for MSFT make six; a lower number would mean
  // that one of the incomplete answers had been cached.
  EXPECT_EQ(fake->history_log().size(), 6u);
}

TEST_F(History, RangeArgumentsEmptyAnswersAndErrors) {
  get_history("AAPL", "6mo", "1d", false, "2024-01-02", "2024-02-01");
  get_history("AAPL", "6mo", "1d", true);
  // an end alone cannot bound a period that runs back from today: refused, nothing asked
  try {
    get_history("AAPL", "6mo", "1d", true, "", "2024-02-01");
    ADD_FAILURE() << "an end without a start was not refused";
  } catch (const InvalidValueError& e) {
    EXPECT_EQ(e.message(), yahoo::kEndWithoutStartMessage);
  }
  auto log = fake->history_log();
  // Two entries for three calls: the refused one never reached the client.
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].second.start, "2024-01-02");
  EXPECT_EQ(log[0].second.end, "2024-02-01");
  EXPECT_EQ(log[1].second.start, "");
  EXPECT_EQ(log[1].second.end, "");
  EXPECT_EQ(log[1].second.period, "6mo");
  EXPECT_TRUE(log[1].second.prepost);
  // an empty answer is an empty list, and it is cached
  get_history("AAPL", "6mo", "1d", false, "2024-01-02", "2024-02-01");
  // The arguments repeat those of the first call exactly, so the stored empty list answers and no
  // third request is made.
  EXPECT_EQ(fake->history_calls(), 2u);

  // An unknown symbol is an error of its own and must pass through unchanged; turned into an empty
  // list, it would look like a symbol without bars.
  fake->on_history([](const std::string&, const yahoo::HistoryQuery&) -> yahoo::History {
    throw yahoo::NotFoundError("Yahoo Finance에서 요청한 데이터를 찾을 수 없어요.");
  });
  EXPECT_THROW(get_history("NOPE"), yahoo::NotFoundError);
}

TEST_F(History, IntradayRowsAreKeyedDatetime) {
  yahoo::History h = daily_history({{"2024-03-14", 171, 173, 170, 172, 172, 600}}, Json{{"exchangeTimezoneName", "America/New_York"}});
  // The builder makes daily tables, so both the index name and the stamp are replaced here. The
  // name decides the row's key, "datetime" instead of "date", and the stamp keeps its time of day.
  h.table.index_name = "Datetime";
  h.table.index[0] = yahoo::Timestamp::in_zone(et(2024, 3, 14, 9, 30), et_zone());
  fake->set_history("AAPL", h);
  Json rows = get_history("AAPL", "1d", "5m");
  EXPECT_EQ(rows[0].begin().key(), "datetime");
  EXPECT_EQ(rows[0]["datetime"], "2024-03-14T09:30:00-04:00");
  EXPECT_FALSE(rows[0].contains("_quality"));
}

}  // namespace
}  // namespace priceloom::us
