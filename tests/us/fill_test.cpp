// The last daily bar quote fill with a fake quote source, an injected now and the real US
// calendar (an early close, a Friday holiday).
#include <gtest/gtest.h>

#include "us/us_test_util.h"
#include "us/wallst_feed.h"

namespace priceloom::us {
namespace {

using testing::et;
using testing::epoch;

// Runs fill_last_daily_from_quote on a two-row series and reads the outcome from the `_quality`
// object of the last row. A test first sets the quote the fake source will give, then builds a bar
// with chosen fields missing, then calls the fill at a chosen instant and checks the status, the
// filled values and their recorded source. The fake keeps its quote until the next one is set, so
// later checks in a test may run against an earlier quote. The closing test asks the calendar
// directly for the trading day before a date.
class QuoteFill : public testing::UsSourceTest {
 protected:
  // A daily series whose last bar (on `day`) lacks the given fields.
  static Json series(const std::string& day, std::vector<std::string> missing, Json last_values = Json::object()) {
    // The offset stays -04:00 even for the November bar. Midnight at that offset is still the 28th
    // in New York, so the 2024-11-29 case passes because the day is taken from the written date,
    // not from a converted instant.
    Json last{{"date", day + "T00:00:00-04:00"}, {"open", 100.0}, {"high", 102.0}, {"low", 99.0},
              {"close", 101.0}, {"adj_close", 100.5}, {"volume", 5000}};
    // Overrides go in before the nulls, so a field named in both `last_values` and `missing` ends
    // up null.
    for (auto it = last_values.begin(); it != last_values.end(); ++it) last[it.key()] = it.value();
    // A missing field is a key holding null, not an absent key: sanitising reports a null open as
    // missing but says nothing of an absent one.
    for (const auto& f : missing) last[f] = nullptr;
    Json rows = Json::array({Json{{"date", "2024-01-02T00:00:00-05:00"}, {"close", 100.0}}, last});
    // Sanitising gives the bar the `_quality.missing` list that the fill then updates. A null
    // adjusted close is not put on that list.
    return sanitize_price_rows(rows);
  }
  void quote(Json q) {
    q["symbol"] = "AAPL";
    fake->set_quote("AAPL", q);
  }
  // The ticker goes in as "aapl" while the quote is stored under "AAPL", so each call also relies
  // on the ticker being upper-cased. Without the clear, a quote cached by an earlier call could
  // answer in place of the one just set.
  Json fill(const Json& rows, Instant now, std::optional<std::string> tz = std::nullopt) {
    cache::clear();
    return fill_last_daily_from_quote("aapl", rows, now, tz);
  }
  // Needs a last row that has `_quality`: `rows` is const, so operator[] cannot add a missing key.
  static Json q(const Json& rows) { return rows.back()["_quality"]; }
};

TEST_F(QuoteFill, SessionMustBeOverAndSettled) {
  // Thursday 2024-03-14; early close Friday 2024-11-29 (13:00)
  quote({{"regularMarketPrice", 101.5}, {"regularMarketTime", epoch(et(2024, 3, 14, 16, 0))}});
  // The session closes at 16:00 and counts as settled 20 minutes later: 16:19:59 is too early,
  // 16:20:00 is enough.
  Json rows = series("2024-03-14", {"close"});
  EXPECT_EQ(q(fill(rows, et(2024, 3, 14, 16, 19, 59)))["fill_status"], "session_not_over");
  EXPECT_EQ(q(fill(rows, et(2024, 3, 14, 16, 20, 0)))["fill_status"], "filled");

  // The same 20 minutes run from the early close at 13:00, so 13:20:00 fills. A fixed 16:20 limit
  // would fail here.
  quote({{"regularMarketPrice", 101.5}, {"regularMarketTime", epoch(et(2024, 11, 29, 13, 0))}});
  Json early = series("2024-11-29", {"close"});
  EXPECT_EQ(q(fill(early, et(2024, 11, 29, 13, 19, 59)))["fill_status"], "session_not_over");
  EXPECT_EQ(q(fill(early, et(2024, 11, 29, 13, 20, 0)))["fill_status"], "filled");

  // Saturday and Good Friday are no sessions, whatever the time
  EXPECT_EQ(q(fill(series("2024-03-16", {"close"}), et(2024, 3, 20, 12, 0)))["fill_status"], "session_not_over");
  // The quote in force is still the one of 2024-11-29, which fits neither bar. The status is
  // nevertheless session_not_over, so the calendar is asked before the quote's day is compared.
  EXPECT_EQ(q(fill(series("2024-03-29", {"close"}), et(2024, 4, 2, 12, 0)))["fill_status"], "session_not_over");
}

TEST_F(QuoteFill, SameSessionFillsEveryMissingField) {
  quote({{"regularMarketPrice", 101.5},
         {"regularMarketOpen", 100},
         {"regularMarketDayHigh", 102.5},
         {"regularMarketDayLow", 99.5},
         {"regularMarketVolume", 999999},
         {"regularMarketTime", epoch(et(2024, 3, 14, 16, 0))}});
  // Volume is left out of the list: the bar's own 5000 must survive although the quote offers
  // 999999.
  Json rows = series("2024-03-14", {"open", "high", "low", "close", "adj_close"});
  Json before = rows;
  Json out = fill(rows, et(2024, 3, 14, 17, 0));
  EXPECT_EQ(rows, before);
  ASSERT_EQ(out.size(), rows.size());
  const Json& last = out.back();
  EXPECT_EQ(last["close"], 101.5);
  // The quote gives the open as the integer 100, and the filled bar must hold it as a float like
  // its other prices.
  EXPECT_TRUE(last["open"].is_number_float());
  EXPECT_EQ(last["open"], 100.0);
  // A missing adjusted close takes the same price as the close, and so shares its source record
  // below.
  EXPECT_EQ(last["adj_close"], 101.5);
  EXPECT_EQ(last["volume"], 5000);
  Json record{{"source", "quote.regularMarketPrice"}, {"quote_day", "2024-03-14"}, {"reason", "quote_same_session"}};
  Json expected_quality{{"missing", Json::array()},
                        {"filled",
                         {{"close", record},
                          {"open", {{"source", "quote.regularMarketOpen"}, {"quote_day", "2024-03-14"}, {"reason", "quote_same_session"}}},
                          {"high", {{"source", "quote.regularMarketDayHigh"}, {"quote_day", "2024-03-14"}, {"reason", "quote_same_session"}}},
                          {"low", {{"source", "quote.regularMarketDayLow"}, {"quote_day", "2024-03-14"}, {"reason", "quote_same_session"}}},
                          {"adj_close", record}}},
                        {"fill_status", "filled"}};
  // Comparing dumps also fixes the key order: `missing` stays as an empty list in first place, and
  // `filled` starts with the close, then open, high, low and adjusted close.
  EXPECT_EQ(q(out).dump(), expected_quality.dump());
}

TEST_F(QuoteFill, NextSessionGivesOnlyThePreviousClose) {
  // Friday 2024-03-22 with the quote of Monday 2024-03-25
  quote({{"regularMarketPrice", 110.0},
         {"regularMarketOpen", 109.0},
         {"regularMarketPreviousClose", 101.25},
         {"regularMarketTime", epoch(et(2024, 3, 25, 10, 0))}});
  // Monday's session is still running at 10:05, but the bar is Friday's, so it may be filled. The
  // price of 110 and the open of 109 belong to Monday and must not reach it.
  Json out = fill(series("2024-03-22", {"open", "high", "low", "close"}), et(2024, 3, 25, 10, 5));
  EXPECT_EQ(q(out)["fill_status"], "partially_filled");
  // What the quote could not supply stays listed, which is why the status is partial.
  EXPECT_EQ(q(out)["missing"], (Json{"open", "high", "low"}));
  EXPECT_EQ(q(out)["filled"]["close"]["reason"], "quote_next_session_previous_close");
  EXPECT_EQ(q(out)["filled"]["close"]["source"], "quote.regularMarketPreviousClose");
  EXPECT_EQ(out.back()["close"], 101.25);
  EXPECT_TRUE(out.back()["open"].is_null());

  // Thursday before Good Friday, quote on Monday: the Thursday is the trading day before
  quote({{"regularMarketPreviousClose", 101.25}, {"regularMarketTime", epoch(et(2024, 4, 1, 10, 0))}});
  // Four calendar days lie between bar and quote, yet no session does, so the previous close still
  // belongs to the bar.
  EXPECT_EQ(q(fill(series("2024-03-28", {"close"}), et(2024, 4, 1, 10, 5)))["fill_status"], "filled");
  // Wednesday bar, Friday quote: another session
  quote({{"regularMarketPreviousClose", 101.25}, {"regularMarketTime", epoch(et(2024, 3, 22, 10, 0))}});
  Json mismatch = q(fill(series("2024-03-20", {"close"}), et(2024, 3, 22, 10, 5)));
  // Thursday the 21st lies between, so the previous close is that day's. The whole object is
  // compared to show that nothing is recorded as filled and the close stays missing.
  EXPECT_EQ(mismatch, (Json{{"missing", {"close"}}, {"fill_status", "quote_date_mismatch"}, {"quote_day", "2024-03-22"}}));
  // a quote older than the bar
  quote({{"regularMarketPrice", 101.25}, {"regularMarketTime", epoch(et(2024, 3, 13, 16, 0))}});
  EXPECT_EQ(q(fill(series("2024-03-14", {"close"}), et(2024, 3, 14, 17, 0)))["fill_status"], "quote_date_mismatch");
  // only the open missing on the next-session route: nothing to take
  quote({{"regularMarketPreviousClose", 101.25}, {"regularMarketOpen", 99.0}, {"regularMarketTime", epoch(et(2024, 3, 25, 10, 0))}});
  // The open of 99.0 is Monday's own, and this route offers a close alone, which the bar already
  // has.
  Json none = q(fill(series("2024-03-22", {"open"}), et(2024, 3, 25, 10, 5)));
  EXPECT_EQ(none["fill_status"], "quote_has_no_value");
  EXPECT_EQ(none["quote_day"], "2024-03-25");
}

TEST_F(QuoteFill, QuoteTimeAndAvailability) {
  const Json bad_times[] = {0, -5, true, "1710446400", nullptr};
  for (const auto& t : bad_times) {
    Json qd{{"regularMarketPrice", 101.5}};
    // The null entry stands for a quote with no time key at all; the others are put in as they
    // are.
    if (!t.is_null()) qd["regularMarketTime"] = t;
    quote(qd);
    EXPECT_EQ(q(fill(series("2024-03-14", {"close"}), et(2024, 3, 14, 17, 0)))["fill_status"], "quote_time_unknown")
        << t.dump();
  }
  fake->set_quote("AAPL", Json::object());  // Yahoo does not know it
  EXPECT_EQ(q(fill(series("2024-03-14", {"close"}), et(2024, 3, 14, 17, 0)))["fill_status"], "quote_unavailable");
  // The rate limit error must be turned into a status on the bar instead of leaving the fill as an
  // exception.
  fake->on_quote([](const std::string&) -> Json { throw yahoo::RateLimitedError(yahoo::kRateLimitedMessage); });
  Json out = fill(series("2024-03-14", {"close"}), et(2024, 3, 14, 17, 0));
  EXPECT_EQ(q(out)["fill_status"], "quote_unavailable");
  EXPECT_TRUE(out.back()["close"].is_null());

  Json undated = series("2024-03-14", {"close"});
  // The date is spoilt after sanitising, and the source still throws. Getting unknown_bar_date
  // shows that an unreadable bar date outranks an unavailable quote.
  undated.back()["date"] = "14/03/2024";
  EXPECT_EQ(q(fill(undated, et(2024, 3, 14, 17, 0)))["fill_status"], "unknown_bar_date");
}

TEST_F(QuoteFill, CloseMustLieInTheBarsRange) {
  struct Case {
    double low, high, quote_close;
    const char* status;
  };
  // The close may pass the range by a small allowance. At 50 it is 0.01, so 50.01 passes and 50.02
  // fails; at 300 it is 0.03, so 300.03 passes and 300.04 fails. The low side has the same slack:
  // 48.99 passes under a low of 49.
  const Case cases[] = {
      {49, 50, 50.01, "filled"},
      {49, 50, 50.02, "quote_out_of_range"},
      {49, 50, 48.99, "filled"},
      {290, 300, 300.03, "filled"},
      {290, 300, 300.04, "quote_out_of_range"},
  };
  for (const auto& c : cases) {
    quote({{"regularMarketPrice", c.quote_close}, {"regularMarketTime", epoch(et(2024, 3, 14, 16, 0))}});
    Json rows = series("2024-03-14", {"close"}, Json{{"low", c.low}, {"high", c.high}, {"adj_close", 55.0}});
    Json out = fill(rows, et(2024, 3, 14, 17, 0));
    EXPECT_EQ(q(out)["fill_status"], c.status) << c.quote_close;
    if (std::string(c.status) == "quote_out_of_range") {
      EXPECT_TRUE(out.back()["close"].is_null());
      EXPECT_EQ(q(out)["quote_day"], "2024-03-14");
    } else {
      EXPECT_EQ(out.back()["adj_close"], 55.0);  // a present adjusted close stays
      EXPECT_FALSE(q(out)["filled"].contains("adj_close"));
    }
  }
  // bounds from the quote's own day range; nothing filled when the close falls outside them
  quote({{"regularMarketPrice", 103.0}, {"regularMarketDayHigh", 102.0}, {"regularMarketDayLow", 99.0},
         {"regularMarketOpen", 100.0}, {"regularMarketTime", epoch(et(2024, 3, 14, 16, 0))}});
  // The bar has no high or low of its own, so 103 is held against the quote's 99 to 102 and
  // refused. The refusal covers the whole fill: the open of 100 is not taken either.
  Json out = fill(series("2024-03-14", {"open", "high", "low", "close"}), et(2024, 3, 14, 17, 0));
  EXPECT_EQ(q(out)["fill_status"], "quote_out_of_range");
  EXPECT_TRUE(out.back()["open"].is_null());
}

TEST_F(QuoteFill, OtherExchanges) {
  // Seoul: same local date and a closed market state fills; the date is checked first
  auto seoul = [&](const char* state, Instant when) {
    quote({{"regularMarketPrice", 73400}, {"marketState", state}, {"regularMarketTime", epoch(when)}});
    Json rows = series("2024-03-14", {"close"}, Json{{"open", 73000}, {"high", 74000}, {"low", 72900}});
    // 03:00 in New York is 16:00 in Seoul on the same date, half an hour after the close there.
    return fill(rows, et(2024, 3, 14, 3, 0), "Asia/Seoul");
  };
  Instant seoul_close = et(2024, 3, 14, 2, 30);  // 15:30 in Seoul
  EXPECT_EQ(q(seoul("CLOSED", seoul_close))["fill_status"], "filled");
  EXPECT_EQ(seoul("CLOSED", seoul_close).back()["close"], 73400.0);
  EXPECT_EQ(q(seoul("REGULAR", seoul_close))["fill_status"], "session_not_over");
  // A day later both checks would refuse the quote, and the date mismatch is the one reported.
  EXPECT_EQ(q(seoul("REGULAR", seoul_close + std::chrono::hours(24)))["fill_status"], "quote_date_mismatch");
  // The quote left over is the one dated a day late, so the unknown zone must be noticed before
  // the dates are compared.
  EXPECT_EQ(q(fill(series("2024-03-14", {"close"}), et(2024, 3, 14, 3, 0), "Mars/Base"))["fill_status"],
            "unknown_exchange_timezone");
  // null, empty and New York names take the US path (the session is not over at 03:00)
  for (std::optional<std::string> tz : {std::optional<std::string>(), std::optional<std::string>(""),
                                        std::optional<std::string>("America/New_York")}) {
    EXPECT_EQ(q(fill(series("2024-03-14", {"close"}), et(2024, 3, 14, 3, 0), tz))["fill_status"], "session_not_over");
  }
}

TEST_F(QuoteFill, PreviousTradingDayLooksTenDaysBack) {
  const FillCalendar& cal = us_fill_calendar();
  // The search steps back over Sunday, Saturday and Good Friday to reach Thursday.
  EXPECT_EQ(previous_trading_day(cal, *parse_iso_day("2024-04-01")), parse_iso_day("2024-03-28"));
  // Christmas is skipped, while the 24th counts although it closes early.
  EXPECT_EQ(previous_trading_day(cal, *parse_iso_day("2024-12-26")), parse_iso_day("2024-12-24"));
  // With a calendar that has no sessions the search must give up and return an empty value instead
  // of running on.
  FillCalendar never{[](Day) { return false; }, [](Day d) { return Instant{date::sys_days{d}}; }};
  EXPECT_FALSE(previous_trading_day(never, *parse_iso_day("2024-04-01")));
}

}  // namespace
}  // namespace priceloom::us
