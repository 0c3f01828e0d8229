/*
 * Drives an event study of share prices around a filing date and pins its results to exact values.
 * Small hand-made price bars and flow rows go into build_filing_impact, which returns one JSON
 * record; format_filing_impact then turns that record into a Korean text report and
 * reaction_meta_fields into a metadata block. The tests follow that order: date handling, the
 * record, its flow part, the report, then the metadata. Later sections often rebuild a record
 * whose figures an earlier test has already checked, or edit one by hand to reach branches in the
 * readers. Each test builds its own data, so none depends on another having run.
 */
#include "analytics/filing_impact.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/error.h"

namespace priceloom::analytics {
namespace {

namespace fid = filing_impact_detail;

// A daily bar as the chart source writes it.
Json bar(const std::string& date, const Json& close, const Json& volume) {
  // One close fills all four prices, so the expected figures can be worked out from close and
  // volume alone. Both parameters are Json rather than numbers because tests also pass null,
  // floats and numeric strings.
  return Json{{"date", date}, {"open", close}, {"high", close}, {"low", close}, {"close", close}, {"volume", volume}};
}

// An investor-flow row as the flow source writes it.
Json flow(const std::string& date, const Json& institutional, const Json& foreign) {
  // Columns other than the date and the two investor groups hold fixed filler, so a change in an
  // expected sum can come from institutional or foreign alone.
  return Json{{"date", date},          {"close", 0},        {"change", 0},          {"change_rate", 0.0},
              {"volume", 0},           {"institutional", institutional}, {"foreign", foreign}, {"individual", nullptr}};
}

// Keeps the order of the codes, so comparing with a vector checks order and repeats as well as
// presence. A record without a codes array of strings makes the conversion throw, which fails the
// calling test.
std::vector<std::string> codes_of(const Json& record) {
  return record["validation"]["codes"].get<std::vector<std::string>>();
}

// Week of 2026-01-05 (Mon) to 2026-01-14 (Wed); the 8th did not trade. Given out of order.
Json week_bars() {
  // The volume 2000001 makes the D0 average uneven: (5000000 + 3000000 + 2000001) / 3 is
  // 3333333.67, and the expected 3333333 shows that averages are cut, not rounded. Shuffled input
  // shows that the builder must sort by date before it counts sessions.
  return Json::array({
      bar("20260112", 72000, 5000000),
      bar("20260105", 70000, 1000000),
      bar("20260106", 70500, 1200000),
      bar("20260107", 71000, 1500000),
      bar("20260108", 71200, 0),
      bar("20260109", 71500, 2500000),
      bar("20260113", 71800, 3000000),
      bar("20260114", 73000, 2000001),
  });
}

// Dates are dotted here but compact in the bars, so the two join only after normalising. The 13th
// has no row, which leaves a D0 window starting on the 12th incomplete, and the null on the 9th
// tests a missing figure. A 99999 that leaked in from outside the window would be plain to see in
// a sum.
Json week_flows() {
  return Json::array({
      flow("2026.01.14", -50, 2500),
      flow("2026.01.12", 300, 1500),
      flow("2026.01.09", -200, nullptr),
      flow("2026.01.07", 1000, -500),
      flow("2026.01.05", 99999, 99999),  // before the window
      flow("2026.01.15", 99999, 99999),  // after the window
  });
}

// Asks for two sessions before and three after. From a basis day of the 12th only the 13th and
// 14th follow, so the post side falls one session short.
FilingImpactOptions week_options() {
  FilingImpactOptions options;
  options.flows = week_flows();
  options.before = 2;
  options.after = 3;
  return options;
}

// Compact, dotted, slashed, numeric and timestamped dates must all come out as one padded form,
// because dates are later matched and ordered. Text that holds no date is cut to ten characters
// instead of raising an error, as "not a date at all" becoming "not a date" shows; refusing it is
// left to the caller.
TEST(FilingImpactDates, NormalizeDate) {
  struct Case {
    Json input;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"20260108", "2026-01-08"},
      {"2026.01.08", "2026-01-08"},
      {"2026-01-08 09:30:00", "2026-01-08"},
      {"  2026-01-08\t", "2026-01-08"},
      {20260108, "2026-01-08"},
      {"2026-02-30", "2026-02-30"},  // no day: left as it is, refused later
      {"2026-1-8", "2026-01-08"},    // one-digit parts come back padded
      {"2026-12-5", "2026-12-05"},
      // an unpadded date with a time behind it: the time's digits are no part of the day
      {"2024-1-12 10:00", "2024-01-12"},
      {"2024-12-1 09:30", "2024-12-01"},
      {"2024-3-5T09:00:00", "2024-03-05"},
      {"2024.3.5 09:00", "2024-03-05"},
      {"2024/11/7", "2024-11-07"},
      {"not a date at all", "not a date"},
      {"", ""},
      {nullptr, ""},
  };
  // The dumped input is added to the failure text because all rows share this one assertion.
  for (const auto& c : cases) EXPECT_EQ(normalize_date(c.input), c.expected) << c.input.dump();
}

// Passing null for the bars fixes the order of the checks: a bad event date must raise an error
// before the empty history can produce an ordinary NO_PRICE_HISTORY record. The message quotes the
// normalised date, with null shown as None and an empty string shown as nothing. Year 0000 is
// refused although its month and day are in range.
TEST(FilingImpactDates, EventDateThatIsNoDayIsRefusedEvenWithoutBars) {
  const std::vector<std::pair<Json, std::string>> cases = {
      {"2026-02-30", "event_date(2026-02-30)를 날짜로 해석할 수 없어요."},
      {"", "event_date()를 날짜로 해석할 수 없어요."},
      {nullptr, "event_date(None)를 날짜로 해석할 수 없어요."},
      {"0000-01-01", "event_date(0000-01-01)를 날짜로 해석할 수 없어요."},
  };
  for (const auto& [event_date, message] : cases) {
    // The message text has to be compared, so the exception is caught by hand. ADD_FAILURE does
    // not stop the loop, so one accepted date still lets the other cases run, while an exception
    // of another type escapes and fails the test.
    try {
      build_filing_impact("005930", event_date, nullptr);
      ADD_FAILURE() << "no error for " << event_date.dump();
    } catch (const InvalidValueError& e) {
      EXPECT_EQ(e.message(), message);
    }
  }
}

TEST(FilingImpactDates, UnpaddedEventDateSelectsTheRightWindow) {
  // compared as text, "2026-1-8" sorts after every January date and would read as after the history
  Json record = build_filing_impact("005930", "2026-1-7", week_bars(), week_options());
  // The padded form must replace the caller's spelling in both places where the record repeats the
  // event date, since readers compare it with bar dates.
  EXPECT_EQ(record["event_date"], "2026-01-07");
  EXPECT_EQ(record["basis_trading_date"], "2026-01-07");
  EXPECT_EQ(record["validation"]["alignment_reason"], "exact");
  EXPECT_EQ(record["validation"]["event_date"], "2026-01-07");
}

// parse_day is stricter than normalize_date: it takes dashed text with one- or two-digit parts,
// but refuses a trailing space, the compact form and a JSON number, so raw input has to be
// normalised first. calendar_gap is the first date minus the second, giving 2 for the 12th against
// the 10th and -2 when swapped. A date that cannot be read gives no value instead of 0.
TEST(FilingImpactDates, DayParsingAndGaps) {
  EXPECT_TRUE(fid::parse_day("2026-01-08").has_value());
  EXPECT_TRUE(fid::parse_day("2026-1-8").has_value());
  EXPECT_FALSE(fid::parse_day("2026-01-08 ").has_value());
  EXPECT_FALSE(fid::parse_day("20260108").has_value());
  EXPECT_FALSE(fid::parse_day("2026-13-01").has_value());
  EXPECT_FALSE(fid::parse_day(20260108).has_value());
  EXPECT_EQ(fid::calendar_gap("2026-01-12", "2026-01-10"), 2);
  EXPECT_EQ(fid::calendar_gap("2026-01-10", "2026-01-12"), -2);
  EXPECT_EQ(fid::calendar_gap(nullptr, "2026-01-12"), std::nullopt);
  EXPECT_EQ(fid::calendar_gap("", "2026-01-12"), std::nullopt);
}

// The whole analysed record, key order included.
TEST(FilingImpactAnalysis, WeekendEventGivesTheNextTradingDayAndTheFullRecord) {
  // The 10th is a Saturday without a bar, so D0 becomes Monday the 12th, two calendar days later.
  // Counting back skips the zero-volume 8th, which makes the 9th D-1 and the 7th D-2.
  Json record = build_filing_impact("005930", "2026-01-10", week_bars(), week_options());
  // Points before D0 measure from themselves to D0: 71000 to 72000 is +1.41. Points after D0
  // measure from D0: 72000 to 71800 is -0.28. Pre flow adds the 7th and 9th, 1000 - 200 = 800,
  // with the null foreign figure adding nothing. Post flow adds the 12th and 14th, 300 - 50 = 250.
  // Its expected_days is 3, the sessions that exist from D0 on, not the four that D0 to D+3 would
  // span.
  const Json expected = Json::parse(R"({
    "code": "005930",
    "event_date": "2026-01-10",
    "basis_trading_date": "2026-01-12",
    "window": {"before": 2, "after": 3, "actual_before": 2, "actual_after": 2,
               "start_date": "2026-01-07", "end_date": "2026-01-14"},
    "points": {
      "D-2": {"label": "D-2", "date": "2026-01-07", "close": 71000, "volume": 1500000, "return_pct": null,
              "status": "available", "change_pct": 1.41, "change_span": "D-2→D0"},
      "D0": {"label": "D0", "date": "2026-01-12", "close": 72000, "volume": 5000000, "return_pct": 0.0,
             "status": "available", "change_pct": 0.7, "change_span": "D-1→D0"},
      "D+1": {"label": "D+1", "date": "2026-01-13", "close": 71800, "volume": 3000000, "return_pct": -0.28,
              "status": "available", "change_pct": -0.28, "change_span": "D0→D+1"},
      "D+3": {"label": "D+3", "date": null, "close": null, "volume": null, "return_pct": null,
              "status": "unavailable", "code": "INSUFFICIENT_POST_EVENT_HISTORY"}
    },
    "day0": {"prev_date": "2026-01-09", "prev_close": 71500, "change_pct": 0.7, "status": "available"},
    "disclosure_time": null,
    "volume": {"pre_avg": 2000000, "basis": 5000000, "post_avg": 3333333},
    "flow": {
      "pre": {"status": "available", "days": 2, "institutional": 800, "foreign": -500},
      "post": {"status": "available", "days": 2, "institutional": 250, "foreign": 4000,
               "complete": false, "expected_days": 3}
    },
    "validation": {
      "status": "partial",
      "codes": ["INSUFFICIENT_POST_EVENT_HISTORY", "FLOW_PARTIAL_FOR_EVENT_WINDOW"],
      "messages": [
        {"code": "INSUFFICIENT_POST_EVENT_HISTORY",
         "message": "기준 거래일 이후 거래된 날이 모자라 일부 시점은 등락률을 계산하지 못했어요."},
        {"code": "FLOW_PARTIAL_FOR_EVENT_WINDOW",
         "message": "구간 일부 거래일만 수급이 있어요. 표의 합계는 구간 전체 합이 아니에요(수급은 최근 250거래일까지만 조회해요)."}
      ],
      "event_date": "2026-01-10",
      "earliest_available_date": "2026-01-05",
      "latest_available_date": "2026-01-14",
      "basis_trading_date": "2026-01-12",
      "alignment_gap_calendar_days": 2,
      "alignment_reason": "next_trading_session",
      "history_gap_calendar_days": null,
      "next_tradable_date_outside_window": null
    },
    "price_adjustment": {"status": "unknown", "corporate_actions_checked": false,
                         "cross_event_comparison_safe": false}
  })");
  // Comparing dumped text makes key order count and tells 0.0 from 0, which a comparison of JSON
  // values would treat as equal numbers.
  EXPECT_EQ(record.dump(2), expected.dump(2));
}

// The clean case: the event day has its own traded bar, each session in the window has a flow row
// and no later session is missing. The result is status usable with an empty code list.
TEST(FilingImpactAnalysis, ExactDayAndUsableWithCompleteFlows) {
  FilingImpactOptions options;
  options.before = 1;
  options.after = 1;
  options.flows = Json::array({flow("2026.01.07", 5, 5), flow("2026.01.09", 1, 2), flow("2026.01.12", 3, 4)});
  Json record = build_filing_impact("005930", "20260109", week_bars(), options);
  EXPECT_EQ(record["basis_trading_date"], "2026-01-09");
  EXPECT_EQ(record["validation"]["alignment_reason"], "exact");
  EXPECT_EQ(record["validation"]["alignment_gap_calendar_days"], 0);
  EXPECT_EQ(record["validation"]["status"], "usable");
  EXPECT_TRUE(codes_of(record).empty());
  // offsets -1, 0, 1 (after itself is already listed)
  std::vector<std::string> labels;
  for (const auto& [label, point] : record["points"].items()) labels.push_back(label);
  EXPECT_EQ(labels, (std::vector<std::string>{"D-1", "D0", "D+1"}));
  // the 8th did not trade: D-1 is the 7th
  EXPECT_EQ(record["points"]["D-1"]["date"], "2026-01-07");
  // A side with all its rows leaves out complete and expected_days; those keys appear when rows
  // are missing. The post side includes D0 itself, so the 9th and 12th give 1 + 3 = 4 and 2 + 4 =
  // 6.
  EXPECT_EQ(record["flow"]["pre"].dump(), R"({"status":"available","days":1,"institutional":5,"foreign":5})");
  EXPECT_EQ(record["flow"]["post"].dump(), R"({"status":"available","days":2,"institutional":4,"foreign":6})");
}

TEST(FilingImpactAnalysis, ZeroVolumeEventDayMovesToTheFirstTradedSession) {
  // The 8th has a bar, but its volume is 0, so the basis moves on to the 9th. The alignment reason
  // differs from the one for a date without a bar, which keeps a day of no trading apart from a
  // closed market.
  Json record = build_filing_impact("005930", "2026-01-08", week_bars(), week_options());
  EXPECT_EQ(record["basis_trading_date"], "2026-01-09");
  EXPECT_EQ(record["validation"]["alignment_reason"], "first_tradable_session_after_event");
  EXPECT_EQ(record["validation"]["alignment_gap_calendar_days"], 1);
  // the zero-volume 8th is not counted: D-1 is the 7th, D+1 the 12th
  EXPECT_EQ(record["day0"]["prev_date"], "2026-01-07");
  EXPECT_EQ(record["points"]["D+1"]["date"], "2026-01-12");
  EXPECT_EQ(record["points"]["D-2"]["date"], "2026-01-06");
}

TEST(FilingImpactAnalysis, HaltCoveringTheWindowIsNoTradingActivity) {
  Json bars = Json::array({bar("20260105", 70000, 100), bar("20260106", 70000, 0), bar("20260107", 70000, 0),
                           bar("20260108", 70000.0, 0), bar("20260109", 71000, 0), bar("20260112", 65000, 900)});
  // The before count is left at its default, which the expected record shows as 5. With after set
  // to 2, the basis may be the 6th, 7th or 8th; all three have zero volume, so the builder gives
  // up instead of reaching for the 12th.
  FilingImpactOptions options;
  options.after = 2;
  Json record = build_filing_impact("005930", "2026-01-06", bars, options);
  // A record that could not be analysed keeps its outline, with null window figures, an empty
  // points object and unavailable flows, but has no day0 or disclosure_time. The three closes
  // count as unchanged although one is written as a float. The first traded day after the window
  // is reported for information and is not used as the basis.
  const Json expected = Json::parse(R"({
    "code": "005930",
    "event_date": "2026-01-06",
    "basis_trading_date": null,
    "window": {"before": 5, "after": 2, "actual_before": null, "actual_after": null,
               "start_date": null, "end_date": null},
    "points": {},
    "volume": {"pre_avg": null, "basis": null, "post_avg": null},
    "flow": {
      "pre": {"status": "unavailable", "days": 0, "institutional": null, "foreign": null,
              "reason": "event_window_unavailable"},
      "post": {"status": "unavailable", "days": 0, "institutional": null, "foreign": null,
               "reason": "event_window_unavailable"}
    },
    "validation": {
      "status": "unavailable",
      "codes": ["NO_TRADING_ACTIVITY"],
      "messages": [{"code": "NO_TRADING_ACTIVITY",
                    "message": "거래정지였거나 사려는 사람·팔려는 사람이 없던 기간이에요. 주가가 안 움직인 것과는 달라요."}],
      "event_date": "2026-01-06",
      "earliest_available_date": "2026-01-05",
      "latest_available_date": "2026-01-12",
      "basis_trading_date": null,
      "alignment_gap_calendar_days": null,
      "alignment_reason": null,
      "history_gap_calendar_days": null,
      "next_tradable_date_outside_window": "2026-01-12",
      "no_trade_sessions": 3,
      "no_trade_last_close": 70000.0,
      "no_trade_close_unchanged": true
    },
    "price_adjustment": {"status": "unknown", "corporate_actions_checked": false,
                         "cross_event_comparison_safe": false}
  })");
  EXPECT_EQ(record.dump(2), expected.dump(2));

  // the halt runs to the end of the history: no later session, and the closes moved
  options.after = 5;
  // Index 5 is the bar of the 12th, the last one that traded. The wider window now meets four
  // sessions without trading, the 6th to the 9th, and their closes end at 71000 after starting at
  // 70000.
  bars.erase(5);
  record = build_filing_impact("005930", "2026-01-06", bars, options);
  EXPECT_EQ(codes_of(record), std::vector<std::string>{"NO_TRADING_ACTIVITY"});
  EXPECT_TRUE(record["validation"]["next_tradable_date_outside_window"].is_null());
  EXPECT_EQ(record["validation"]["no_trade_sessions"], 4);
  EXPECT_EQ(record["validation"]["no_trade_last_close"], 71000.0);
  EXPECT_EQ(record["validation"]["no_trade_close_unchanged"], false);
}

// An event outside the history is not moved to the nearest bar, because that bar's movement would
// then pass for a reaction to the filing. The distance is positive on both sides: one day from the
// 4th to the first bar, and six from the last bar, the 14th, to the 20th.
TEST(FilingImpactAnalysis, EventOutsideThePriceHistory) {
  Json record = build_filing_impact("005930", "2026-01-04", week_bars());
  EXPECT_EQ(codes_of(record), std::vector<std::string>{"EVENT_BEFORE_PRICE_HISTORY"});
  EXPECT_EQ(record["validation"]["history_gap_calendar_days"], 1);
  EXPECT_TRUE(record["basis_trading_date"].is_null());
  EXPECT_TRUE(record["points"].empty());
  // Readers must test for these two keys before using them, since they are absent here, not null.
  EXPECT_FALSE(record.contains("day0"));
  EXPECT_FALSE(record.contains("disclosure_time"));

  record = build_filing_impact("005930", "2026-01-20", week_bars());
  EXPECT_EQ(codes_of(record), std::vector<std::string>{"EVENT_AFTER_PRICE_HISTORY"});
  EXPECT_EQ(record["validation"]["history_gap_calendar_days"], 6);
  EXPECT_EQ(record["validation"]["earliest_available_date"], "2026-01-05");
  EXPECT_EQ(record["validation"]["latest_available_date"], "2026-01-14");
}

TEST(FilingImpactAnalysis, NoUsableBarIsNoPriceHistory) {
  const std::vector<Json> inputs = {
      nullptr,
      Json::array(),
      // no day, a close with a thousands separator, a null close, a missing close
      Json::array({bar("2026-02-30", 100, 1), bar("20260105", "71,200", 1), bar("20260106", nullptr, 1),
                   Json{{"date", "20260107"}, {"volume", 5}}}),
  };
  // Bars that cannot be used are dropped without an error, so null, an empty array and an array of
  // bad bars end in the same record. With no first or last date there is nothing to measure the
  // event against, and the gap stays null.
  for (const auto& bars : inputs) {
    Json record = build_filing_impact("005930", "2026-01-06", bars);
    EXPECT_EQ(codes_of(record), std::vector<std::string>{"NO_PRICE_HISTORY"});
    EXPECT_TRUE(record["validation"]["earliest_available_date"].is_null());
    EXPECT_TRUE(record["validation"]["latest_available_date"].is_null());
    EXPECT_TRUE(record["validation"]["history_gap_calendar_days"].is_null());
  }
}

TEST(FilingImpactAnalysis, EventOnTheLastBarIsPartialWithNullPoints) {
  // The default window is used, and its points reach as far as D+20. Six sessions traded before
  // the 14th, so the five asked for are available, while nothing follows.
  FilingImpactOptions options;
  options.flows = week_flows();
  Json record = build_filing_impact("005930", "2026-01-14", week_bars(), options);
  EXPECT_EQ(record["validation"]["status"], "partial");
  // three of the five pre sessions have flow rows
  EXPECT_EQ(codes_of(record),
            (std::vector<std::string>{"INSUFFICIENT_POST_EVENT_HISTORY", "FLOW_PARTIAL_FOR_EVENT_WINDOW"}));
  // Missing points after D0 stay in the record with a status and a code, so a reader can tell that
  // they were asked for but have no data yet.
  for (const char* label : {"D+1", "D+5", "D+20"}) {
    EXPECT_EQ(record["points"][label]["status"], "unavailable") << label;
    EXPECT_EQ(record["points"][label]["code"], "INSUFFICIENT_POST_EVENT_HISTORY");
  }
  EXPECT_EQ(record["window"]["actual_after"], 0);
  EXPECT_EQ(record["window"]["actual_before"], 5);
  // D0 belongs to the post side, so one flow day is counted even though no session follows. That
  // single day is covered, which means the partial-flow code comes from the pre side.
  EXPECT_EQ(record["flow"]["post"]["days"], 1);
}

TEST(FilingImpactAnalysis, AfterZeroAndBeforeZero) {
  FilingImpactOptions options;
  options.flows = week_flows();
  options.before = 2;
  options.after = 0;
  Json record = build_filing_impact("005930", "2026-01-12", week_bars(), options);
  std::vector<std::string> labels;
  for (const auto& [label, point] : record["points"].items()) labels.push_back(label);
  EXPECT_EQ(labels, (std::vector<std::string>{"D-2", "D0"}));
  EXPECT_EQ(record["window"]["actual_after"], 0);
  EXPECT_EQ(record["window"]["end_date"], "2026-01-12");
  // With no sessions after D0, the post average covers D0 alone and equals its volume.
  EXPECT_EQ(record["volume"]["post_avg"], 5000000);
  EXPECT_EQ(record["validation"]["status"], "usable");

  // after 0: the only candidate must trade
  record = build_filing_impact("005930", "2026-01-08", week_bars(), options);
  EXPECT_EQ(codes_of(record), std::vector<std::string>{"NO_TRADING_ACTIVITY"});
  // The same options on the 8th leave just that one zero-volume day to choose from. The 9th
  // traded, but it lies outside a window of zero sessions, so it is reported as the next tradable
  // date and not used.
  EXPECT_EQ(record["validation"]["next_tradable_date_outside_window"], "2026-01-09");
  EXPECT_EQ(record["validation"]["no_trade_sessions"], 1);

  options.before = -3;  // a negative count is 0
  options.after = 1;
  record = build_filing_impact("005930", "2026-01-12", week_bars(), options);
  labels.clear();
  for (const auto& [label, point] : record["points"].items()) labels.push_back(label);
  EXPECT_EQ(labels, (std::vector<std::string>{"D0", "D+1"}));
  EXPECT_EQ(record["window"]["before"], 0);
  EXPECT_TRUE(record["volume"]["pre_avg"].is_null());
  // A window with no sessions is not_applicable, which differs from unavailable: there was nothing
  // to fetch, so no code about missing flow is due for it.
  EXPECT_EQ(record["flow"]["pre"].dump(),
            R"({"status":"not_applicable","days":0,"institutional":null,"foreign":null,"reason":"empty_window"})");
  EXPECT_EQ(record["window"]["start_date"], "2026-01-12");
}

// Nothing comes before the first bar, so D0 has no earlier close to compare with. Its change is
// null, not 0, while the span label is still written.
TEST(FilingImpactAnalysis, FirstSessionHeldAsD0) {
  FilingImpactOptions options;
  options.flows = week_flows();
  Json record = build_filing_impact("005930", "2026-01-05", week_bars(), options);
  EXPECT_EQ(record["day0"].dump(), R"({"prev_date":null,"prev_close":null,"change_pct":null,"status":"unavailable"})");
  EXPECT_TRUE(record["points"]["D0"]["change_pct"].is_null());
  EXPECT_EQ(record["points"]["D0"]["change_span"], "D-1→D0");
  // Points before D0 that the history cannot reach are left out altogether, unlike points after
  // D0, which stay and are marked unavailable.
  EXPECT_FALSE(record["points"].contains("D-5"));
  EXPECT_EQ(record["window"]["actual_before"], 0);
  EXPECT_TRUE(record["volume"]["pre_avg"].is_null());
  // The status follows the sessions found, not the count asked for: the default before of 5 is in
  // force, yet the pre side is treated as empty.
  EXPECT_EQ(record["flow"]["pre"]["status"], "not_applicable");
}

// The 5th and 6th are the only sessions before this basis day, so a request for five shrinks to
// two and the window starts on the 5th. Both flow sides lack rows here, the 6th on one and the
// 13th on the other, yet the partial-flow code is listed once.
TEST(FilingImpactAnalysis, FewerSessionsBeforeD0ThanAsked) {
  FilingImpactOptions options;
  options.flows = week_flows();
  Json record = build_filing_impact("005930", "2026-01-07", week_bars(), options);
  EXPECT_EQ(record["window"]["actual_before"], 2);
  EXPECT_EQ(record["window"]["start_date"], "2026-01-05");
  EXPECT_FALSE(record["points"].contains("D-5"));
  // the missing pre point raises nothing; only the post side is short
  EXPECT_EQ(codes_of(record), (std::vector<std::string>{"INSUFFICIENT_POST_EVENT_HISTORY", "FLOW_PARTIAL_FOR_EVENT_WINDOW"}));
}

TEST(FilingImpactAnalysis, OffsetsWithExtraPoints) {
  FilingImpactOptions options;
  options.before = 1;
  options.after = 3;
  // The built-in offsets for this window are -1, 0, 1 and 3. Extra ones come after them in the
  // order given, which puts D+2 behind D+3. The second 2, the 0 and the "1", which converts to 1,
  // are already present; 9 lies beyond after, and -2 beyond before, so neither is added.
  options.extra_points = Json::array({2, 2, 0, -2, 9, "1"});
  Json record = build_filing_impact("005930", "2026-01-07", week_bars(), options);
  std::vector<std::string> labels;
  for (const auto& [label, point] : record["points"].items()) labels.push_back(label);
  EXPECT_EQ(labels, (std::vector<std::string>{"D-1", "D0", "D+1", "D+3", "D+2"}));
  EXPECT_EQ(record["points"]["D+2"]["date"], "2026-01-12");

  // An extra point that is no number fails the whole call, while a numeric one outside the window
  // is dropped quietly.
  options.extra_points = Json::array({"two"});
  EXPECT_THROW(build_filing_impact("005930", "2026-01-07", week_bars(), options), InvalidValueError);
}

// The counts are Json values, so they are converted inside the builder: numeric text is read, and
// a fraction loses its decimals, 1.9 giving 1.
TEST(FilingImpactAnalysis, ArgumentConversions) {
  FilingImpactOptions options;
  options.before = "2";
  options.after = 1.9;  // cut toward zero
  Json record = build_filing_impact("005930", "2026-01-12", week_bars(), options);
  EXPECT_EQ(record["window"]["before"], 2);
  EXPECT_EQ(record["window"]["after"], 1);

  options.before = "two";
  EXPECT_THROW(build_filing_impact("005930", "2026-01-12", week_bars(), options), InvalidValueError);
  // An explicit null is refused as well; the default applies when the field is left alone, not
  // when it is set to null.
  options.before = nullptr;
  EXPECT_THROW(build_filing_impact("005930", "2026-01-12", week_bars(), options), InvalidValueError);
}

// Bars that share a date are neither merged nor replaced, and each takes a session of its own in
// the order given. The second bar of the 6th is therefore D-1 with 120 and the first is D-2 with
// 110, so the 5th falls outside the window.
TEST(FilingImpactAnalysis, DuplicateDatesBothCount) {
  Json bars = Json::array({bar("20260105", 100, 10), bar("20260106", 110, 20), bar("20260106", 120, 30),
                           bar("20260107", 130, 40)});
  FilingImpactOptions options;
  options.before = 2;
  options.after = 1;
  Json record = build_filing_impact("005930", "2026-01-07", bars, options);
  EXPECT_EQ(record["day0"]["prev_close"], 120);
  EXPECT_EQ(record["points"]["D-2"]["close"], 110);
  EXPECT_EQ(record["window"]["actual_before"], 2);
}

TEST(FilingImpactAnalysis, ClosesAndPercentages) {
  Json bars = Json::array({bar("20260105", 70000, 10), bar("20260106", 71500, 10), bar("20260107", 71200.5, 10),
                           bar("20260108", "71200.0", "12"), bar("20260109", 71000, "1,000")});
  FilingImpactOptions options;
  options.before = 1;
  options.after = 2;
  Json record = build_filing_impact("005930", "2026-01-06", bars, options);
  // 70000 to 71500 is 2.142857 percent, which is kept to two decimals.
  EXPECT_EQ(record["day0"]["change_pct"], 2.14);
  EXPECT_EQ(record["day0"]["prev_close"], 70000);
  // The type is checked separately because 70000 and 70000.0 compare as equal JSON numbers. Whole
  // closes must be stored as integers, even one that arrived as the text "71200.0", while 71200.5
  // keeps its fraction.
  EXPECT_TRUE(record["day0"]["prev_close"].is_number_integer());
  EXPECT_TRUE(record["points"]["D+1"]["close"].is_number_float());
  EXPECT_EQ(record["points"]["D+1"]["close"], 71200.5);
  EXPECT_TRUE(record["points"]["D+2"]["close"].is_number_integer());
  EXPECT_EQ(record["points"]["D+2"]["close"], 71200);
  EXPECT_EQ(record["points"]["D+2"]["volume"], 12);
  // "1,000" is no volume: the 9th counts as a session that did not trade
  EXPECT_EQ(record["window"]["end_date"], "2026-01-08");
}

// A close of 0 with positive volume still makes a usable session, but nothing can be divided by
// it, so even D0 has a null return against itself. Measuring towards the zero is fine: from 100 to
// 0 is (0 - 100) / 100, or -100 percent.
TEST(FilingImpactAnalysis, BasisCloseOfZeroGivesNoPercentagesAgainstIt) {
  Json bars = Json::array({bar("20260105", 100, 10), bar("20260106", 0, 10), bar("20260107", 50, 10)});
  FilingImpactOptions options;
  options.before = 1;
  options.after = 1;
  Json record = build_filing_impact("005930", "2026-01-06", bars, options);
  EXPECT_TRUE(record["points"]["D0"]["return_pct"].is_null());
  EXPECT_TRUE(record["points"]["D+1"]["return_pct"].is_null());
  EXPECT_TRUE(record["points"]["D+1"]["change_pct"].is_null());
  EXPECT_EQ(record["points"]["D-1"]["change_pct"], -100.0);
  EXPECT_EQ(record["day0"]["change_pct"], -100.0);
}

TEST(FilingImpactFlows, NoRowsAndProviderErrorNeverReadAsZero) {
  FilingImpactOptions options;
  options.before = 2;
  options.after = 1;
  Json record = build_filing_impact("005930", "2026-01-09", week_bars(), options);
  // Both sides lack rows, yet the code appears once. Prices are enough for an analysis, so missing
  // flow lowers the status to partial, not to unavailable.
  EXPECT_EQ(codes_of(record), std::vector<std::string>{"FLOW_UNAVAILABLE_FOR_EVENT_WINDOW"});
  EXPECT_EQ(record["validation"]["status"], "partial");
  EXPECT_EQ(record["flow"]["pre"].dump(),
            R"({"status":"unavailable","days":0,"institutional":null,"foreign":null,"reason":"no_rows_in_window"})");
  EXPECT_EQ(record["flow"]["post"]["reason"], "no_rows_in_window");

  // The rows are just as absent as before. A stated failure changes the reason on both sides and
  // adds a second code, so that a failed fetch is not taken for a period without data.
  options.flow_error = "timeout";
  record = build_filing_impact("005930", "2026-01-09", week_bars(), options);
  EXPECT_EQ(codes_of(record), (std::vector<std::string>{"FLOW_UNAVAILABLE_FOR_EVENT_WINDOW", "PROVIDER_ERROR"}));
  EXPECT_EQ(record["flow"]["pre"]["reason"], "provider_error");
  EXPECT_EQ(record["flow"]["post"]["reason"], "provider_error");
  // Messages follow the order of the codes, so index 1 belongs to PROVIDER_ERROR.
  EXPECT_EQ(record["validation"]["messages"][1]["message"],
            "데이터를 불러오지 못했어요. 데이터가 없는 것과는 달라요. 같은 질문을 한 번 더 해 보고, 그래도 같으면 "
            "Harborline Manager 상단 [지원 문의]를 눌러 주세요.");
  EXPECT_EQ(record.dump().find("timeout"), std::string::npos);  // the reason text is not kept

  options.flow_error = "";  // empty means no failure
  record = build_filing_impact("005930", "2026-01-09", week_bars(), options);
  EXPECT_EQ(codes_of(record), std::vector<std::string>{"FLOW_UNAVAILABLE_FOR_EVENT_WINDOW"});
}

// One set of inputs triggers four separate conditions. Only the 14th follows the basis day
// although five sessions were asked for; the post side has no rows at all; the pre side covers the
// 12th but not the 9th; and a fetch failure was stated. The expected list therefore fixes the
// order of the codes.
TEST(FilingImpactFlows, EveryNonFatalCodeOnceInTheFixedOrder) {
  FilingImpactOptions options;
  options.before = 2;
  options.after = 5;
  options.flows = Json::array({flow("2026.01.12", 1, 1)});  // pre side: one of two days
  options.flow_error = "the post page failed";
  Json record = build_filing_impact("005930", "2026-01-13", week_bars(), options);
  EXPECT_EQ(codes_of(record),
            (std::vector<std::string>{"INSUFFICIENT_POST_EVENT_HISTORY", "FLOW_UNAVAILABLE_FOR_EVENT_WINDOW",
                                      "FLOW_PARTIAL_FOR_EVENT_WINDOW", "PROVIDER_ERROR"}));
  const Json& messages = record["validation"]["messages"];
  // A fatal assertion is needed here: indexing a const JSON array past its end is undefined, so
  // the test must stop if messages are missing.
  ASSERT_EQ(messages.size(), 4u);
  EXPECT_EQ(messages[1]["message"],
            "이 기간의 기관·외국인 수급이 없어요(수급은 최근 250거래일까지만 조회해요). 순매매 0이 아니라 데이터가 "
            "없는 거예요.");
  // The stated failure does not discard rows that did arrive: the pre side keeps its sums and is
  // marked incomplete, while the empty post side takes provider_error as its reason.
  EXPECT_EQ(record["flow"]["pre"].dump(),
            R"({"status":"available","days":1,"institutional":1,"foreign":1,"complete":false,"expected_days":2})");
  EXPECT_EQ(record["flow"]["post"]["reason"], "provider_error");
}

TEST(FilingImpactFlows, EveryFatalCodeCarriesItsMessage) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"2026-01-01", "가지고 있는 첫 거래일로 옮겨 계산하면 엉뚱한 시기의 등락을 이 날짜의 반응처럼 보여 주게 되어, "
                     "계산하지 않고 멈췄어요."},
      {"2026-01-15", "앞날짜이거나, 아직 반응을 볼 기간이 생기지 않았어요."},
  };
  for (const auto& [event_date, message] : cases) {
    Json record = build_filing_impact("005930", event_date, week_bars());
    EXPECT_EQ(record["validation"]["messages"][0]["message"], message);
    // Ties the code that a failed analysis puts first to the set returned by fatal_codes, so a
    // caller can use that set to recognise a record without figures.
    EXPECT_TRUE(fatal_codes().contains(codes_of(record)[0]));
  }
  // With no bars at all, the message is about missing prices, not about a date after the history.
  // The text for NO_TRADING_ACTIVITY is compared in the halt test above.
  Json record = build_filing_impact("005930", "2026-01-15", Json::array());
  EXPECT_EQ(record["validation"]["messages"][0]["message"], "주가를 한 건도 받지 못해 앞뒤 기간을 만들 수 없었어요.");
  // A new fatal code has to change this count. A failed flow fetch stays out of the set because
  // the price part can still be worked out.
  EXPECT_EQ(fatal_codes().size(), 4u);
  EXPECT_FALSE(fatal_codes().contains(PROVIDER_ERROR));
}

// With both counts at 0 the window is the 12th alone. A malformed flow figure raises an error,
// whereas a malformed close just drops its bar, because a row skipped here would make the sum
// wrong without any sign of it.
TEST(FilingImpactFlows, NullFigureCountsAsADayWithZero) {
  FilingImpactOptions options;
  options.before = 0;
  options.after = 0;
  options.flows = Json::array({flow("20260112", nullptr, "1,5"), flow("2026-01-12", "+7", 3)});
  // "1,5" is no integer numeral: the call fails instead of guessing
  EXPECT_THROW(build_filing_impact("005930", "2026-01-12", week_bars(), options), InvalidValueError);

  options.flows = Json::array({flow("20260112", nullptr, 2), flow("2026-01-12", "+7", 3), flow("bad", 1, 1)});
  Json record = build_filing_impact("005930", "2026-01-12", week_bars(), options);
  // Days counts rows, not distinct dates: the two spellings of the 12th normalise to the same day
  // and both count. The sums are 0 + 7 and 2 + 3, with null read as 0 and "+7" as 7, and the row
  // dated "bad" is ignored.
  EXPECT_EQ(record["flow"]["post"].dump(), R"({"status":"available","days":2,"institutional":7,"foreign":5})");
}

TEST(FilingImpactAnalysis, PriceAdjustmentBlock) {
  EXPECT_EQ(price_adjustment_meta("split_adjusted").dump(),
            R"({"status":"split_adjusted","corporate_actions_checked":true,"cross_event_comparison_safe":true})");
  // Unrecognised text, a number and null all fall back to unknown with both flags false, so
  // comparison across events is allowed only on a stated basis the function knows.
  for (const Json& stated : {Json(nullptr), Json("adjusted"), Json(1)}) {
    EXPECT_EQ(price_adjustment_meta(stated).dump(),
              R"({"status":"unknown","corporate_actions_checked":false,"cross_event_comparison_safe":false})");
  }
  FilingImpactOptions options;
  options.price_adjustment = "raw";
  Json record = build_filing_impact("005930", "2026-01-12", week_bars(), options);
  EXPECT_EQ(record["price_adjustment"]["status"], "raw");
  // Checks the two ends of the record because consumers see the keys in the order they were
  // inserted; the adjustment block has to be written last.
  EXPECT_EQ(record.items().begin().key(), "code");
  EXPECT_EQ((--record.end()).key(), "price_adjustment");
}

// ---- report ----

TEST(FilingImpactReport, NumberFormats) {
  struct Case {
    Json value;
    std::string as_int, as_signed;
  };
  // Fractions are cut toward zero before grouping, so 71500.9 shows as 71,500. A value of -0.9
  // becomes plain 0 and must not keep its minus sign. The signed form puts a plus before zero as
  // well, and null becomes a dash so that it cannot be read as 0.
  const std::vector<Case> cases = {
      {nullptr, "—", "—"},        {1234567, "1,234,567", "+1,234,567"}, {71500.9, "71,500", "+71,500"},
      {-1234, "-1,234", "-1,234"}, {-0.9, "0", "+0"},                    {0, "0", "+0"},
      {-56, "-56", "-56"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(fid::fmt_int(c.value), c.as_int) << c.value.dump();
    EXPECT_EQ(fid::fmt_signed(c.value), c.as_signed) << c.value.dump();
  }
  EXPECT_EQ(fid::fmt_pct(nullptr), "—");
  EXPECT_EQ(fid::fmt_pct(2.1), "+2.10%");
  EXPECT_EQ(fid::fmt_pct(-3.5), "-3.50%");
  EXPECT_EQ(fid::fmt_pct(0), "+0.00%");
  // Percentages have a sign and two decimals but no thousands separator, unlike the integer
  // formats above.
  EXPECT_EQ(fid::fmt_pct(1234.5), "+1234.50%");
  // NaN and infinity have no integer value, so formatting one must raise an error instead of
  // converting it, which would be undefined for a plain C++ cast.
  EXPECT_THROW(fid::fmt_int(std::numeric_limits<double>::quiet_NaN()), InvalidValueError);
  EXPECT_THROW(fid::fmt_signed(std::numeric_limits<double>::infinity()), InvalidValueError);
}

// A range needs both ends. A missing key and a null are treated alike, and one known end is not
// shown on its own.
TEST(FilingImpactReport, HistoryLine) {
  EXPECT_EQ(fid::history_line(Json{{"earliest_available_date", "2026-01-05"}, {"latest_available_date", "2026-01-14"}}),
            "2026-01-05 ~ 2026-01-14");
  EXPECT_EQ(fid::history_line(Json{{"earliest_available_date", "2026-01-05"}}), "가지고 있는 주가 없음");
  EXPECT_EQ(fid::history_line(Json{{"earliest_available_date", nullptr}, {"latest_available_date", "2026-01-14"}}),
            "가지고 있는 주가 없음");
}

// The footnotes that close an analysed report; reports without figures end in different notes. The
// last line has no newline because the report must not end with one.
const char* const kClosingNotes =
    "_시간축: event_date는 FilingLoom의 공시 접수일을 그대로 전달하는 필드예요. 입력한 날짜가 휴장일이면 다음 거래일, "
    "그날 거래가 없으면 거래가 다시 된 첫 날을 기준 거래일로 사용해요._\n"
    "_`—` 표기는 데이터 없음이고 0이 아니에요. D+ 지점은 거래량이 양수인 거래일만 기준으로 산정해요._\n"
    "_반대 흐름: 주가·수급 이상 움직임에서 출발했다면 FilingLoom로 해당 기간 공시를 확인해 주세요. 이 도구는 원인 "
    "단정이나 매수/매도 판단이 아니라 시간축 정렬용이에요._\n"
    "_기업행위(액면분할·유상증자·합병) 전후 구간은 이 수치로 이어 붙여 비교하면 안 돼요. 출처가 조정 기준을 밝히지 "
    "않아 수정주가인지 확인되지 않았어요._";

TEST(FilingImpactReport, GoldenAnalysedReport) {
  // Uses the same inputs as the full-record test, so if that one passes and this one fails, the
  // fault lies in the formatting.
  Json record = build_filing_impact("005930", "2026-01-10", week_bars(), week_options());
  // Dates show the sessions that were found, while the D labels show what was asked: the range
  // ends on the 14th, which is D+2, but is still labelled D+3. The D+3 row stays in the table as
  // dashes. Flow rows carry the incomplete sums, with a note below giving two of three sessions.
  const std::string expected =
      "# 이벤트 반응 — 005930 (event_date=2026-01-10, 기준 거래일=2026-01-12)\n"
      "\n"
      "분석 구간: 2026-01-07 ~ 2026-01-14 (D-2 ~ D+3 거래일)\n"
      "\n"
      "**발표 당일(D0) 움직임: 직전 거래일(2026-01-09) 종가 71,500원 → 2026-01-12 종가 72,000원, +0.70%**\n"
      "공시 시각 미확인 — 장 시작 전·장중 공시면 첫 반응은 D0, 장 마감 후 공시면 D+1이에요. D0와 D+1을 함께 보세요. "
      "장중 흐름은 get_intraday_chart 분봉으로 확인할 수 있어요.\n"
      "\n"
      "| 지점 | 거래일 | 종가 | 구간 | 등락률 | 거래량 |\n"
      "|---|---|---:|---|---:|---:|\n"
      "| D-2 | 2026-01-07 | 71,000 | D-2→D0 | +1.41% | 1,500,000 |\n"
      "| D0 | 2026-01-12 | 72,000 | D-1→D0 (발표 당일) | +0.70% | 5,000,000 |\n"
      "| D+1 | 2026-01-13 | 71,800 | D0→D+1 | -0.28% | 3,000,000 |\n"
      "| D+3 | — | — | — | — | — |\n"
      "\n"
      "_등락률은 '구간' 칸의 앞 지점 종가에서 뒤 지점 종가까지의 변화예요. 발표 전 지점(D-n)은 발표일까지 얼마나 "
      "움직였는지, 발표 후 지점(D+n)은 발표일 종가에서 얼마나 움직였는지를 보여 줘요._\n"
      "\n"
      "## 거래량\n"
      "\n"
      "| 구간 | 평균/당일 거래량 |\n"
      "|---|---:|\n"
      "| D-2~D-1 평균 | 2,000,000 |\n"
      "| D0 당일 | 5,000,000 |\n"
      "| D0~D+3 평균 | 3,333,333 |\n"
      "\n"
      "## 수급\n"
      "\n"
      "| 구간 | 일수 | 기관 순매매 | 외국인 순매매 |\n"
      "|---|---:|---:|---:|\n"
      "| D-2~D-1 | 2 | +800 | -500 |\n"
      "| D0~D+3 | 2 | +250 | +4,000 |\n"
      "\n"
      "- D0~D+3: 3거래일 중 2거래일만 수급이 있어 합계가 구간 전체가 아니에요 (`FLOW_PARTIAL_FOR_EVENT_WINDOW`)\n"
      "\n"
      "## 판정\n"
      "\n"
      "| 항목 | 값 |\n"
      "|---|---|\n"
      "| 판정 | 일부만 사용 가능(partial) |\n"
      "| 기준 거래일을 고른 방법 | 입력한 날짜가 휴장일이라 다음 거래일로(next_trading_session) |\n"
      "| 입력한 날짜와 며칠 차이 | 2일 |\n"
      "| 가지고 있는 주가 기간 | 2026-01-05 ~ 2026-01-14 |\n"
      "\n"
      "### 같이 봐 두실 점\n"
      "\n"
      "- `INSUFFICIENT_POST_EVENT_HISTORY` — 기준 거래일 이후 거래된 날이 모자라 일부 시점은 등락률을 계산하지 "
      "못했어요.\n"
      "- `FLOW_PARTIAL_FOR_EVENT_WINDOW` — 구간 일부 거래일만 수급이 있어요. 표의 합계는 구간 전체 합이 아니에요(수급은 "
      "최근 250거래일까지만 조회해요).\n"
      "\n" +
      std::string(kClosingNotes);
  EXPECT_EQ(format_filing_impact(record), expected);
}

TEST(FilingImpactReport, UsableWithoutMessagesAndFlowNotes) {
  FilingImpactOptions options;
  options.before = 0;
  options.after = 1;
  options.flow_error = "down";
  Json record = build_filing_impact("005930", "2026-01-05", week_bars(), options);
  // The event falls on the first bar, so there is no earlier close and the headline becomes a
  // sentence without figures.
  std::string text = format_filing_impact(record);
  EXPECT_NE(text.find("**발표 당일(D0) 움직임: 직전 거래일 주가가 없어 계산하지 못했어요.**\n공시 시각 미확인"),
            std::string::npos);
  // The empty pre window and the failed post window look the same in the table, dashes in both,
  // and the note below is what tells them apart. It names a failed fetch as the cause and adds
  // that a dash does not mean net trading of 0.
  EXPECT_NE(text.find("| D-0~D-1 | — | — | — |\n| D0~D+1 | — | — | — |\n\n"
                      "- D0~D+1: 이 기간 수급 데이터 없음 — 수급을 불러오지 못했어요 "
                      "(`FLOW_UNAVAILABLE_FOR_EVENT_WINDOW`)\n"
                      "- 위 구간의 기관·외국인 값은 순매매 0이 아니라 데이터가 없는 거예요.\n\n## 판정"),
            std::string::npos)
      << text;
  EXPECT_EQ(text.find("- D-0~D-1:"), std::string::npos);  // an empty window has no note

  // both sides complete: no notes, no messages block
  options.flow_error.reset();
  // The post side is the 5th and 6th, and both now have a row. The sums are 1 + 1 = 2, and the
  // table must run straight into the verdict heading with no note between.
  options.flows = Json::array({flow("2026.01.05", 1, 1), flow("2026.01.06", 1, 1)});
  record = build_filing_impact("005930", "2026-01-05", week_bars(), options);
  text = format_filing_impact(record);
  EXPECT_NE(text.find("| D0~D+1 | 2 | +2 | +2 |\n\n## 판정"), std::string::npos) << text;
  // With no codes to explain, the closing notes follow the verdict table directly, separated by a
  // single blank line.
  EXPECT_NE(text.find("| 가지고 있는 주가 기간 | 2026-01-05 ~ 2026-01-14 |\n\n_시간축:"), std::string::npos) << text;
  EXPECT_EQ(text.find("### 같이 봐 두실 점"), std::string::npos);
  EXPECT_NE(text.find("| 판정 | 사용 가능(usable) |"), std::string::npos);
  EXPECT_NE(text.back(), '\n');
}

TEST(FilingImpactReport, FullReportEdgeCells) {
  // The record is edited by hand after building, because the formatter must also cope with records
  // whose optional parts are missing or null.
  Json record = build_filing_impact("005930", "2026-01-12", week_bars(), week_options());
  record["points"]["D0"].erase("change_span");
  record["validation"].erase("alignment_reason");
  record["validation"]["alignment_gap_calendar_days"] = nullptr;
  // This reason explains the gap by how far back flow data reaches, in contrast to the
  // fetch-failure text that provider_error gives.
  record["flow"]["post"]["reason"] = "no_rows_in_window";
  record["flow"]["post"]["status"] = "unavailable";
  std::string text = format_filing_impact(record);
  EXPECT_NE(text.find("| D0 | 2026-01-12 | 72,000 | — (발표 당일) | +0.70% | 5,000,000 |"), std::string::npos) << text;
  EXPECT_NE(text.find("| 기준 거래일을 고른 방법 | - |"), std::string::npos);
  EXPECT_NE(text.find("| 입력한 날짜와 며칠 차이 | —일 |"), std::string::npos);
  EXPECT_NE(text.find("이 기간 수급 데이터 없음 — 수급은 최근 250거래일까지만 조회해요 (`"), std::string::npos);

  // Optional cells fall back to a dash, but the window block is required, and its absence raises a
  // lookup error instead of yielding a report without a range.
  record.erase("window");
  EXPECT_THROW(format_filing_impact(record), LookupFailedError);
}

TEST(FilingImpactReport, GoldenUnavailableReports) {
  // The 6th, 7th and 8th have zero volume at one unchanged close, which fills the row on trading
  // in the period. Trading resumes on the 12th, six calendar days after the event. That row also
  // brings in the last footnote, which explains why the resumed day is not the basis.
  Json bars = Json::array({bar("20260105", 70000, 100), bar("20260106", 70000, 0), bar("20260107", 70000, 0),
                           bar("20260108", 70000, 0), bar("20260112", 65000, 900)});
  FilingImpactOptions options;
  options.after = 2;
  Json record = build_filing_impact("005930", "2026-01-06", bars, options);
  EXPECT_EQ(format_filing_impact(record),
            "# 이벤트 반응 — 005930 (event_date=2026-01-06)\n"
            "\n"
            "**이 기간에 거래가 한 건도 없었어요.**\n"
            "\n"
            "| 항목 | 값 |\n"
            "|---|---|\n"
            "| 판정 | 측정 불가(unavailable) |\n"
            "| 입력한 날짜 | 2026-01-06 |\n"
            "| 가지고 있는 주가 기간 | 2026-01-05 ~ 2026-01-12 |\n"
            "| 그 기간 거래 상황 | 3거래일 내내 거래량 0, 종가 70,000원 그대로 |\n"
            "| 거래가 다시 시작된 날 | 2026-01-12 (입력한 날짜로부터 6일 후) |\n"
            "\n"
            "## 사유\n"
            "\n"
            "- `NO_TRADING_ACTIVITY` — 거래정지였거나 사려는 사람·팔려는 사람이 없던 기간이에요. 주가가 안 움직인 "
            "것과는 달라요.\n"
            "\n"
            "_반응이 0이었다는 뜻이 아니라, 계산할 재료가 없다는 뜻이에요._\n"
            "_거래가 다시 시작된 날은 보시려는 전후 기간을 한참 벗어나 있어요. 해당 날의 등락은 이 날짜에 대한 반응이 "
            "아니라 거래 재개 자체로 생긴 가격 조정이라 기준 거래일로 사용하지 않아요._");

  // From 2022-08-20 to the first bar is 1,234 days, a gap long enough to show that day counts are
  // grouped too. The compact input date is printed in its dashed form.
  record = build_filing_impact("005930", "20220820", week_bars());
  EXPECT_EQ(format_filing_impact(record),
            "# 이벤트 반응 — 005930 (event_date=2022-08-20)\n"
            "\n"
            "**이 날짜의 주가를 가지고 있지 않아요.**\n"
            "\n"
            "| 항목 | 값 |\n"
            "|---|---|\n"
            "| 판정 | 측정 불가(unavailable) |\n"
            "| 입력한 날짜 | 2022-08-20 |\n"
            "| 가지고 있는 주가 기간 | 2026-01-05 ~ 2026-01-14 |\n"
            "| 얼마나 벗어났나 | 1,234일 |\n"
            "\n"
            "## 사유\n"
            "\n"
            "- `EVENT_BEFORE_PRICE_HISTORY` — 가지고 있는 첫 거래일로 옮겨 계산하면 엉뚱한 시기의 등락을 이 날짜의 "
            "반응처럼 보여 주게 되어, 계산하지 않고 멈췄어요.\n"
            "\n"
            "_반응이 0이었다는 뜻이 아니라, 계산할 재료가 없다는 뜻이에요._\n"
            "_이 도구가 보는 주가는 일봉 500개(약 2년)까지예요._");

  record = build_filing_impact("005930", "2026-01-06", Json::array());
  std::string text = format_filing_impact(record);
  EXPECT_NE(text.find("**주가 데이터를 불러오지 못했어요.**"), std::string::npos);
  // With no history there is no distance to state, so the table ends at the history row and the
  // reasons follow at once.
  EXPECT_NE(text.find("| 가지고 있는 주가 기간 | 가지고 있는 주가 없음 |\n\n## 사유"), std::string::npos) << text;
  EXPECT_TRUE(text.ends_with("_반응이 0이었다는 뜻이 아니라, 계산할 재료가 없다는 뜻이에요._"));
}

TEST(FilingImpactReport, UnavailableHeadlineAndNotesFromHandMadeBlocks) {
  Json record = build_filing_impact("005930", "2022-08-20", week_bars());
  // A reference into the record, so the edits below change what the next formatting call reads.
  Json& validation = record["validation"];
  // An unknown code in front must not decide the headline, so the no-trading text is still found
  // behind it. The history note at the end depends on its code being in the list, not on which
  // code gave the headline.
  validation["codes"] = Json::array({"SOMETHING_ELSE", "NO_TRADING_ACTIVITY", "EVENT_BEFORE_PRICE_HISTORY"});
  std::string text = format_filing_impact(record);
  EXPECT_NE(text.find("**이 기간에 거래가 한 건도 없었어요.**"), std::string::npos);
  EXPECT_TRUE(text.ends_with("_이 도구가 보는 주가는 일봉 500개(약 2년)까지예요._"));

  // a resumed date whose gap cannot be worked out: the date alone, and its note still closes
  validation["next_tradable_date_outside_window"] = "2026-01-12";
  // Without an event date the number of days until trading resumed cannot be computed, so the
  // bracketed part of the row is dropped while the date stays.
  validation["event_date"] = nullptr;
  text = format_filing_impact(record);
  EXPECT_NE(text.find("| 거래가 다시 시작된 날 | 2026-01-12 |"), std::string::npos) << text;
  EXPECT_TRUE(text.ends_with("기준 거래일로 사용하지 않아요._"));

  // When none of the codes is known, a general headline is used instead of an error.
  validation["codes"] = Json::array({"SOMETHING_ELSE"});
  text = format_filing_impact(record);
  EXPECT_NE(text.find("\n**이 기간은 계산할 수 없어요.**\n"), std::string::npos);

  // The reasons section is built from the messages, so a record without them is refused.
  validation.erase("messages");
  EXPECT_THROW(format_filing_impact(record), LookupFailedError);
}

// ---- meta fields ----

TEST(FilingImpactMeta, FieldsOfAnAnalysedRecord) {
  Json record = build_filing_impact("005930", "2026-01-10", week_bars(), week_options());
  Json meta = reaction_meta_fields(record);
  // Coverage sets the three sessions asked for against the two found, which makes it truncated.
  // Warnings repeat the message texts without their codes. The null disclosure time becomes the
  // word unknown, and pre_complete is true although the record has no complete key on that side.
  const Json expected = Json::parse(R"({
    "data_completeness": "partial",
    "coverage": {"requested": {"unit": "trading_day", "before": 2, "after": 3},
                 "effective": {"unit": "trading_day", "before": 2, "after": 2},
                 "truncated": true, "coverage_complete": false,
                 "reason": "insufficient_post_event_history"},
    "warnings": ["기준 거래일 이후 거래된 날이 모자라 일부 시점은 등락률을 계산하지 못했어요.",
                 "구간 일부 거래일만 수급이 있어요. 표의 합계는 구간 전체 합이 아니에요(수급은 최근 250거래일까지만 조회해요)."],
    "event_window": {"requested": {"before": 2, "after": 3}, "actual": {"before": 2, "after": 2},
                     "basis_trading_date": "2026-01-12", "basis_selection": "next_trading_session",
                     "alignment_gap_calendar_days": 2, "last_usable_trading_date": "2026-01-14",
                     "day0": {"prev_date": "2026-01-09", "prev_close": 71500, "change_pct": 0.7, "status": "available"},
                     "disclosure_time": "unknown"},
    "flow_window": {"pre_status": "available", "post_status": "available",
                    "pre_complete": true, "post_complete": false}
  })");
  EXPECT_EQ(meta.dump(2), expected.dump(2));
}

TEST(FilingImpactMeta, CompletenessAndReasonByStatus) {
  struct Case {
    Json validation;
    std::string completeness;
    bool coverage_complete;
    Json reason;
  };
  const Json insufficient = Json::array({"INSUFFICIENT_POST_EVENT_HISTORY"});
  // Completeness and coverage_complete follow the status alone, while the reason looks at the
  // codes first. Without the history code, a usable record has no reason and the others fall back
  // to source_limit. A null validation block is treated as unavailable.
  const std::vector<Case> cases = {
      {Json{{"status", "usable"}}, "complete", true, nullptr},
      {Json{{"status", "usable"}, {"codes", insufficient}}, "complete", true, "insufficient_post_event_history"},
      {Json{{"status", "partial"}}, "partial", false, "source_limit"},
      {Json{{"status", "partial"}, {"codes", insufficient}}, "partial", false, "insufficient_post_event_history"},
      {Json{{"status", "unavailable"}}, "none", false, "source_limit"},
      {Json{{"status", "unavailable"}, {"codes", insufficient}}, "none", false, "insufficient_post_event_history"},
      {nullptr, "none", false, "source_limit"},
  };
  for (const auto& c : cases) {
    // The record holds nothing but a validation block: unlike the report, the metadata accepts
    // missing parts and fills in null or a default.
    Json meta = reaction_meta_fields(Json{{"validation", c.validation}});
    EXPECT_EQ(meta["data_completeness"], c.completeness) << c.validation.dump();
    EXPECT_EQ(meta["coverage"]["coverage_complete"], c.coverage_complete) << c.validation.dump();
    EXPECT_EQ(meta["coverage"]["reason"], c.reason) << c.validation.dump();
  }
  Json meta = reaction_meta_fields(Json::object());
  EXPECT_TRUE(meta["warnings"].empty());
  EXPECT_TRUE(meta["event_window"]["basis_selection"].is_null());
  EXPECT_EQ(meta["event_window"]["disclosure_time"], "unknown");
  EXPECT_FALSE(meta["event_window"].contains("next_tradable_date_outside_window"));
}

TEST(FilingImpactMeta, TruncationFlowCompletenessWarningsAndResumedDate) {
  // Builds a record with just a window, so the flag can depend on these two counts alone. Fewer
  // sessions than asked, 12 against 20, is truncated; if either count is null there is nothing to
  // compare and the answer is false.
  auto truncated = [](const Json& window) {
    return reaction_meta_fields(Json{{"window", window}})["coverage"]["truncated"].get<bool>();
  };
  EXPECT_TRUE(truncated(Json{{"after", 20}, {"actual_after", 12}}));
  EXPECT_FALSE(truncated(Json{{"after", 20}, {"actual_after", nullptr}}));
  EXPECT_FALSE(truncated(Json{{"after", nullptr}, {"actual_after", 12}}));
  EXPECT_FALSE(truncated(Json{{"after", 20}, {"actual_after", 20}}));

  // The lambda returns a Json by value, so the block is copied out before the temporary metadata
  // object is destroyed.
  auto flow_window = [](const Json& pre, const Json& post) {
    return reaction_meta_fields(Json{{"flow", Json{{"pre", pre}, {"post", post}}}})["flow_window"];
  };
  // not_applicable passes as complete on the pre side, where a window may be empty, but not on the
  // post side.
  Json fw = flow_window(Json{{"status", "not_applicable"}}, Json{{"status", "not_applicable"}});
  EXPECT_EQ(fw["pre_complete"], true);
  EXPECT_EQ(fw["post_complete"], false);
  // An explicit complete of false outweighs the available status.
  fw = flow_window(Json{{"status", "available"}, {"complete", false}},
                   Json{{"status", "available"}, {"complete", false}});
  EXPECT_EQ(fw["pre_complete"], false);
  EXPECT_EQ(fw["post_complete"], false);
  // An available side without a complete key counts as complete, which matches the builder, since
  // it writes that key when rows are missing. A side without a status is not complete.
  fw = flow_window(Json::object(), Json{{"status", "available"}});
  EXPECT_TRUE(fw["pre_status"].is_null());
  EXPECT_EQ(fw["pre_complete"], false);
  EXPECT_EQ(fw["post_complete"], true);

  // Entries B and C have an empty and a missing message, and both must be skipped so that no blank
  // warning is shown.
  Json validation = {{"messages", Json::array({Json{{"code", "A"}, {"message", "first"}}, Json{{"code", "B"}, {"message", ""}},
                                               Json{{"code", "C"}}, Json{{"code", "D"}, {"message", "last"}}})},
                     {"next_tradable_date_outside_window", "2026-01-12"}};
  Json meta = reaction_meta_fields(Json{{"validation", validation}, {"disclosure_time", ""}});
  EXPECT_EQ(meta["warnings"], Json::array({"first", "last"}));
  EXPECT_EQ(meta["event_window"]["next_tradable_date_outside_window"], "2026-01-12");
  EXPECT_EQ(meta["event_window"]["disclosure_time"], "unknown");
  // An empty date is handled like a missing one, and the key is left out instead of being passed
  // on empty.
  validation["next_tradable_date_outside_window"] = "";
  meta = reaction_meta_fields(Json{{"validation", validation}});
  EXPECT_FALSE(meta["event_window"].contains("next_tradable_date_outside_window"));
}

TEST(FilingImpactMeta, UnavailableRecordHasNoFiguresButCarriesTheResumedDate) {
  Json bars = Json::array({bar("20260105", 70000, 100), bar("20260106", 70000, 0), bar("20260112", 65000, 900)});
  FilingImpactOptions options;
  // With after at 0 the basis can be only the 6th, which did not trade, so the analysis stops
  // although the 12th did trade.
  options.after = 0;
  Json record = build_filing_impact("005930", "2026-01-06", bars, options);
  Json meta = reaction_meta_fields(record);
  EXPECT_EQ(meta["data_completeness"], "none");
  // The code here is NO_TRADING_ACTIVITY, not the one for short history, so the general reason
  // applies. The record has no day0 key, and the metadata shows that as null.
  EXPECT_EQ(meta["coverage"]["reason"], "source_limit");
  EXPECT_TRUE(meta["event_window"]["day0"].is_null());
  EXPECT_EQ(meta["event_window"]["next_tradable_date_outside_window"], "2026-01-12");
  EXPECT_EQ(meta["flow_window"]["pre_status"], "unavailable");
  EXPECT_EQ(meta["flow_window"]["post_complete"], false);
}

}  // namespace
}  // namespace priceloom::analytics
