// The portal and US bar adapters over the real source code, with fake answers.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "hanweb/hanweb_fixture.h"
#include "hanweb/access.h"
#include "bars/test_util.h"
#include "bars/values.h"
#include "bars/portal_bars.h"
#include "bars/yahoo_bars.h"
#include "platform/error.h"
#include "us/us_test_util.h"

namespace priceloom::bars {
namespace {

using bars::testing::kst;
using bars::testing::ny;
using bars::testing::ymd;

// Any market other than KR gets the US symbol, and the session is always regular, so a test that
// needs another session or a venue sets it on the result.
BarRequest request(const std::string& market, const std::string& interval, std::int64_t row_limit = 30) {
  BarRequest r;
  r.symbol = market == "KR" ? "005930" : "AAPL";
  r.market = market;
  r.interval = interval;
  r.session = "regular";
  r.row_limit = row_limit;
  return r;
}

// Catches the refusal type alone, so any other exception escapes and fails the test. When nothing
// is thrown, the fixed text shows up in the comparison instead of passing unnoticed.
template <class F>
std::string refusal(F&& call) {
  try {
    call();
  } catch (const InvalidValueError& e) {
    return e.message();
  }
  return "<no error>";
}

// Imitates the portal's answer, which is not strict JSON: the header uses single quotes and a
// comma follows the last row. With no lines it is a chart holding just its header.
std::string chart(const std::vector<std::string>& lines) {
  std::string body = "[['날짜', '시가', '고가', '저가', '종가', '거래량', '외국인소진율'],\n";
  for (const auto& l : lines) body += l + ",\n";
  return body + "]\n";
}

TEST(BarValues, PricesAreExactDecimalsOfTheValuesTextForm) {
  // Going through the text form keeps 2650.35 exact instead of taking on the binary error of a
  // double. Text loses its outer spaces but keeps its scale, so 12.50 does not shrink to 12.5. A
  // boolean, an array or a missing key gives no price.
  Json row = {{"a", 70100}, {"b", 2650.35}, {"c", " 12.50 "}, {"d", nullptr}, {"e", "abc"}, {"f", true},
              {"g", Json::array()}, {"h", 1e-05}};
  EXPECT_EQ(price_of(row, "a"), Decimal::parse("70100"));
  EXPECT_EQ(price_of(row, "b")->to_sci_string(), "2650.35");
  EXPECT_EQ(price_of(row, "c")->to_sci_string(), "12.50");
  EXPECT_EQ(price_of(row, "h")->to_sci_string(), "0.00001");
  for (const char* bad : {"d", "e", "f", "g", "missing"}) EXPECT_EQ(price_of(row, bad), std::nullopt) << bad;
}

class HanwebBars : public hanweb::testing::HanwebTest {};

TEST_F(HanwebBars, CapabilitiesAndRefusalsBeforeAnyRequest) {
  HanwebBarProvider provider;
  EXPECT_EQ(provider.provider_id(), "hanweb");
  auto caps = provider.capabilities("demo");
  // The answer does not depend on the mode passed in.
  EXPECT_EQ(caps, provider.capabilities("real"));
  EXPECT_EQ(caps.native_intervals, (std::vector<std::string>{"1d", "1wk", "1mo"}));
  EXPECT_EQ(caps.verified_intervals, caps.native_intervals);
  EXPECT_EQ(caps.adjustment_modes, std::vector<std::string>{"unknown"});
  EXPECT_EQ(caps.markets, std::vector<std::string>{"KR"});
  // This request is wrong in both market and interval, and the interval is the one named, so that
  // check comes first.
  EXPECT_EQ(refusal([&] { provider.fetch_bars(request("US", "1m")); }), "hanweb 어댑터가 지원하지 않는 interval: 1m");
  EXPECT_EQ(refusal([&] { provider.fetch_bars(request("US", "1d")); }), "hanweb 어댑터는 KR 전용입니다: US");
  // Refusals must come before the network, so the fake has seen nothing.
  EXPECT_TRUE(fake->requests().empty());
}

TEST_F(HanwebBars, RowsBecomeSessionBarsWithWarningsInOrder) {
  // Seven rows come in and four bars go out. Two dates cannot be read, and 20260914 appears twice.
  // The date with a time attached is kept as 10 January with the time dropped, and 20260911
  // arrives after a later day, so the adapter has to sort.
  fake->route("GET", "/siseJson.nhn",
              hanweb::testing::text_response(chart({
                  R"(["2024.01.05", 100, 110, 90, 105, 1000, 1.0])",
                  R"(["2024-1-5", 1, 2, 3, 4, 5, 1.0])",
                  R"(["x1", 1, 2, 3, 4, 5, 1.0])",
                  R"(["202401101230", 200, 210, 190, 205.5, 2000.9, 1.0])",
                  R"(["20260914", 300, 310, 290, 305, 3000, 1.0])",
                  R"(["20260911", 400, 410, 390, 405, 4000, 1.0])",
                  R"(["20260914", 500, 510, 490, 505, 5000, 1.0])",
              })));
  HanwebBarProvider provider;
  // The weekly pass expects the same values as the daily one: a weekly row is also stamped with
  // the single session of its own date, 9:00 to 15:30, or 390 minutes.
  for (const char* interval : {"1d", "1wk"}) {
    SCOPED_TRACE(interval);
    auto ds = provider.fetch_bars(request("KR", interval, 30));
    ASSERT_EQ(ds.bars.size(), 4u);
    const auto& first = ds.bars[0];
    EXPECT_EQ(first.start_at, kst(ymd(2024, 1, 5), 9, 0));
    EXPECT_EQ(first.end_at, kst(ymd(2024, 1, 5), 15, 30));
    EXPECT_EQ(first.start_at.zone, calendar::KST());
    EXPECT_EQ(first.expected_minutes, 390);
    EXPECT_EQ(first.actual_minutes, 390);
    EXPECT_EQ(first.interval, interval);
    EXPECT_EQ(first.complete, true);
    EXPECT_EQ(ds.bars[1].start_at, kst(ymd(2024, 1, 10), 9, 0));
    EXPECT_EQ(ds.bars[1].close.to_sci_string(), "205.5");
    // The fraction is cut off, not rounded: 2000.9 would otherwise be 2001.
    EXPECT_EQ(ds.bars[1].volume, 2000);
    EXPECT_EQ(ds.bars[2].open, Decimal::from_int(400));
    EXPECT_EQ(ds.bars[3].open, Decimal::from_int(300));  // of two equal dates the first stays
    EXPECT_EQ(ds.bars[3].complete, std::nullopt);       // the newest is never called finished
    auto newest = ds.bars[3];
    newest.complete = true;
    EXPECT_EQ(newest.data_integrity, "complete");
    // The after-market count is 2 although one bar of that day remains, because both 20260914 rows
    // are counted before the duplicate is removed. The order of the warnings follows the order of
    // those steps.
    EXPECT_EQ(ds.warnings,
              (std::vector<std::string>{
                  "해석할 수 없는 행 2개를 제외했어요.",
                  "2026-09-14 이후 봉 2개는 애프터마켓(16:00~20:00) 체결을 합친 값이에요. 종가는 정규장 종가가 아니에요.",
                  "중복 timestamp 봉 1개를 제거했어요."}));
    // requested_rows repeats the limit asked for, and returned_rows counts what is left after bad
    // and duplicate rows are gone.
    EXPECT_EQ(ds.coverage.dump(), R"({"requested_rows":30,"returned_rows":4})");
    EXPECT_EQ(ds.profile, std::nullopt);
    EXPECT_EQ(ds.venue, "KRX");
    EXPECT_EQ(ds.adjustment_basis, "unknown");
    EXPECT_EQ(ds.source_endpoint, "hanweb_fchart");
    EXPECT_EQ(ds.requested_interval, interval);
    EXPECT_EQ(ds.source_interval, interval);
    EXPECT_EQ(ds.aggregation_method, "provider_native");
  }
  // Each fetch made one request, so index 0 is the daily pass and index 1 the weekly one, whose
  // interval the portal calls week.
  EXPECT_EQ(hanweb::testing::param(fake->requests().at(0).url, "count"), "30");
  EXPECT_EQ(hanweb::testing::param(fake->requests().at(1).url, "timeframe"), "week");
}

// The portal's chart keeps the newest bars asked for, however many the answer holds.
TEST_F(HanwebBars, TheNewestRowLimitBarsAndEmptyOrBrokenAnswers) {
  std::vector<std::string> lines;
  // Thirty-five consecutive days from 1 January to 4 February; a limit of 30 drops the five
  // oldest, so the first bar kept is 6 January.
  for (int i = 0; i < 35; ++i)
    lines.push_back(fmt::format(R"(["{}", 1, 2, 1, 2, 10, 1.0])",
                                format_iso_day(Day{date::sys_days{ymd(2024, 1, 1)} + date::days{i}})));
  fake->route("GET", "/siseJson.nhn", hanweb::testing::text_response(chart(lines)));
  HanwebBarProvider provider;
  auto ds = provider.fetch_bars(request("KR", "1d", 30));
  ASSERT_EQ(ds.bars.size(), 30u);
  EXPECT_EQ(ds.bars.front().start_at, kst(ymd(2024, 1, 6), 9, 0));
  EXPECT_EQ(ds.bars.back().start_at, kst(ymd(2024, 2, 4), 9, 0));
  EXPECT_EQ(ds.coverage["returned_rows"], 30);
  // Cutting down to the limit is normal and leaves no warning.
  EXPECT_TRUE(ds.warnings.empty());

  // Running the fixture's own steps by hand puts it back in its starting state, so the route set
  // next answers alone. The provider object is kept across the restart.
  hanweb::testing::HanwebTest::TearDown();
  hanweb::testing::HanwebTest::SetUp();
  // A header without rows is a valid answer with zero bars, neither an error nor a warning.
  fake->route("GET", "/siseJson.nhn", hanweb::testing::text_response(chart({})));
  auto empty = provider.fetch_bars(request("KR", "1mo", 12));
  EXPECT_TRUE(empty.bars.empty());
  EXPECT_TRUE(empty.warnings.empty());
  EXPECT_EQ(empty.coverage.dump(), R"({"requested_rows":12,"returned_rows":0})");

  hanweb::testing::HanwebTest::TearDown();
  hanweb::testing::HanwebTest::SetUp();
  // The date is readable but the values are not. An unreadable date costs one row and a warning,
  // whereas this raises a parse error that the adapter must not turn into an empty result.
  fake->route("GET", "/siseJson.nhn", hanweb::testing::text_response(chart({R"(["20240105", "a", "b", "c", "d", "e"])"})));
  EXPECT_THROW(provider.fetch_bars(request("KR", "1d")), hanweb::HanwebParseError);  // passed through
}

// ---- US ----

struct Row {
  yahoo::Timestamp at;
  // An empty optional stands for a price the source left out.
  std::optional<double> open, high, low, close;
  yahoo::Cell volume;
};

// Builds the column-wise table the source delivers from row-wise test data. Each row adds one cell
// to the index and to all seven columns, so their lengths stay equal.
yahoo::History intraday_history(const std::vector<Row>& rows) {
  yahoo::History h;
  h.meta = Json{{"exchangeTimezoneName", "America/New_York"}};
  h.table.index_name = "Datetime";
  std::vector<yahoo::Cell> o, hi, lo, c, v, d, s;
  // A missing price becomes an empty cell and not 0, since the adapter has to tell the two apart
  // in order to count missing rows.
  auto cell = [](const std::optional<double>& x) { return x ? yahoo::Cell{*x} : yahoo::Cell{}; };
  for (const auto& r : rows) {
    h.table.index.emplace_back(r.at);
    o.push_back(cell(r.open));
    hi.push_back(cell(r.high));
    lo.push_back(cell(r.low));
    c.push_back(cell(r.close));
    v.push_back(r.volume);
    d.emplace_back(0.0);
    s.emplace_back(0.0);
  }
  h.table.set_column("Open", o);
  h.table.set_column("High", hi);
  h.table.set_column("Low", lo);
  h.table.set_column("Close", c);
  h.table.set_column("Volume", v);
  h.table.set_column("Dividends", d);
  h.table.set_column("Stock Splits", s);
  return h;
}

// Gives the instant its New York zone; tests that need UTC or no offset build the timestamp
// directly.
yahoo::Timestamp stamp(Instant at) { return yahoo::Timestamp::in_zone(at, et_zone()); }

class YahooBars : public us::testing::UsSourceTest {};

TEST_F(YahooBars, CapabilitiesAndRefusalsBeforeAnyRequest) {
  YahooBarProvider provider;
  EXPECT_EQ(provider.provider_id(), "yahoo");
  EXPECT_EQ(provider.capabilities("demo"), provider.capabilities("x"));
  EXPECT_EQ(provider.capabilities("real").venues, (std::vector<std::string>{"NYS", "NAS", "AMS"}));
  auto extended = request("US", "5m");
  extended.session = "extended";
  struct Case {
    BarRequest req;
    // The first case is wrong in market and interval and shows the interval being checked first.
    // The last one is wrong in its session alone.
    std::string message;
  } cases[] = {{request("KR", "2m"), "yahoo 어댑터가 지원하지 않는 interval: 2m"},
               {request("US", "90m"), "yahoo 어댑터가 지원하지 않는 interval: 90m"},
               {request("KR", "1d"), "yahoo 어댑터는 US 전용입니다: KR"},
               {extended, "yahoo 어댑터가 검증하지 않은 session: extended"}};
  for (auto& c : cases) EXPECT_EQ(refusal([&] { provider.fetch_bars(c.req); }), c.message);
  EXPECT_EQ(fake->history_calls(), 0u);
}

TEST_F(YahooBars, IntradayRowsBecomeNewYorkBarsAndMissingValuesAreCounted) {
  Day day = ymd(2024, 3, 8);
  auto at = [&](int h, int m) { return ny(day, h, m).instant; };
  // Six rows, three of them usable. The 10:30 row lacks a close, the 11:30 row lacks a volume, and
  // the 12:30 row has no offset, so its moment cannot be placed. The first is given in UTC and
  // must still come out as 9:30 in New York.
  fake->set_history("AAPL", intraday_history({
                                {yahoo::Timestamp{at(9, 30), 0}, 10, 11, 9, 10.5, 1234.5},  // written in UTC
                                {stamp(at(10, 30)), 10, 12, 9, std::nullopt, 100.0},
                                {stamp(at(11, 30)), 10, 12, 9, 11, yahoo::Cell{}},
                                {yahoo::Timestamp{at(12, 30), std::nullopt}, 10, 12, 9, 11, 100.0},
                                {stamp(at(13, 30)), 10, 12, 9, 11, 1235.5},
                                {stamp(at(15, 30)), 10, 12, 9, 11.25, 7.0},
                            }));
  YahooBarProvider provider;
  auto req = request("US", "60m", 390);
  req.venue = "NAS";
  auto ds = provider.fetch_bars(req);
  auto log = fake->history_log();
  ASSERT_EQ(log.size(), 1u);
  // The source is asked for 1h, its own name for 60m, while the result goes on reporting 60m as
  // the source interval.
  EXPECT_EQ(log[0].second.interval, "1h");
  EXPECT_EQ(log[0].second.period, "5d");
  EXPECT_FALSE(log[0].second.prepost);
  ASSERT_EQ(ds.bars.size(), 3u);
  EXPECT_EQ(ds.bars[0].start_at, ny(day, 9, 30));
  EXPECT_EQ(ds.bars[0].start_at.zone, calendar::ET());
  // Halves go to the even number: 1234.5 gives 1234 and 1235.5 gives 1236. This differs from the
  // portal adapter, which cuts the fraction off.
  EXPECT_EQ(ds.bars[0].volume, 1234);
  EXPECT_EQ(ds.bars[1].volume, 1236);
  const auto& last = ds.bars[2];
  EXPECT_EQ(last.end_at, ny(day, 16, 30));  // not clipped to the close
  EXPECT_FALSE(last.session_tail);
  EXPECT_EQ(last.expected_minutes, 60);
  EXPECT_EQ(last.actual_minutes, 60);
  EXPECT_EQ(last.close.to_sci_string(), "11.25");
  // The newest bar may still be forming, so its completeness is left unknown rather than false;
  // older bars are marked complete.
  EXPECT_EQ(last.complete, std::nullopt);
  EXPECT_EQ(ds.bars[0].complete, true);
  // A row is counted under one reason, in the fixed order of unreadable time, missing price and
  // missing volume.
  EXPECT_EQ(ds.warnings, (std::vector<std::string>{
                             "해석할 수 없는 행 1개를 제외했어요.",
                             "가격 결측 행 1개를 제외했어요(결측을 0으로 간주하지 않아요).",
                             "거래량 결측 행 1개를 제외했어요(결측을 0으로 간주하지 않아요)."}));
  EXPECT_EQ(ds.requested_interval, "60m");
  EXPECT_EQ(ds.source_interval, "60m");
  EXPECT_EQ(ds.venue, "NAS");
  EXPECT_EQ(ds.adjustment_basis, "unadjusted");
  EXPECT_EQ(ds.source_endpoint, "yahoo_history");
  // source_rows is 3 and not 6: it is counted after unusable rows are removed but before the row
  // limit applies.
  EXPECT_EQ(ds.coverage.dump(), R"({"requested_rows":390,"returned_rows":3,"source_rows":3,"period":"5d"})");
}

TEST_F(YahooBars, TheNewestRowLimitBarsAreKept) {
  std::vector<Row> rows;
  for (int i = 0; i < 500; ++i) {
    Day day = i < 390 ? ymd(2024, 3, 7) : ymd(2024, 3, 8);
    int m = i < 390 ? i : i - 390;
    // Minutes are counted from 9:30: m = 389 gives 9 + 419 / 60 = 15 hours and 419 % 60 = 59
    // minutes, so 15:59 is the last. The volume holds the row number, which lets the checks below
    // name the exact rows kept.
    rows.push_back({stamp(ny(day, 9 + (30 + m) / 60, (30 + m) % 60).instant), 10, 11, 9, 10, double(i)});
  }
  fake->set_history("AAPL", intraday_history(rows));
  auto ds = YahooBarProvider().fetch_bars(request("US", "1m", 390));
  ASSERT_EQ(ds.bars.size(), 390u);
  // 500 rows less 390 leaves out rows 0 to 109, so the first bar kept carries volume 110.
  EXPECT_EQ(ds.bars.front().volume, 110);
  EXPECT_EQ(ds.bars.back().volume, 499);
  EXPECT_EQ(ds.coverage["source_rows"], 500);
  EXPECT_EQ(ds.coverage["returned_rows"], 390);
  EXPECT_EQ(ds.bars.back().complete, std::nullopt);
  EXPECT_EQ(ds.bars[388].complete, true);
}

TEST_F(YahooBars, DailyBarsTakeSessionTimesAndTheTradingDateCut) {
  Json meta{{"exchangeTimezoneName", "America/New_York"}};
  fake->set_history("AAPL", us::testing::daily_history({{"2024-03-07", 170, 171, 169, 170.5, 170.4, 500},
                                                        {"2024-03-08", 171, 173, 170, 172, 171.9, 600},
                                                        {"2024-03-11", 172, 174, 171, 173, 173, 700},
                                                        {"2024-03-12", 173, 175, 172, 174, 174, 800}},
                                                       meta));
  YahooBarProvider provider;
  auto all = provider.fetch_bars(request("US", "1d", 100));
  // The period has to cover the limit: 100 trading days fit in six months, and 100 weeks, about 23
  // months, need the 2y asked for in the weekly request.
  EXPECT_EQ(fake->history_log().at(0).second.period, "6mo");
  ASSERT_EQ(all.bars.size(), 4u);
  // A daily row carries just a date, so the adapter supplies the regular session, 9:30 to 16:00
  // New York time. Working in local time keeps these hours the same when the UTC offset changes.
  EXPECT_EQ(all.bars[1].start_at, ny(ymd(2024, 3, 8), 9, 30));
  EXPECT_EQ(all.bars[1].end_at, ny(ymd(2024, 3, 8), 16, 0));
  EXPECT_EQ(all.bars[2].start_at, ny(ymd(2024, 3, 11), 9, 30));  // after the change to summer time
  EXPECT_EQ(all.bars[2].expected_minutes, 390);

  auto on_day = request("US", "1d", 100);
  // The cut is inclusive: the bar of the trading date itself stays as the last one.
  on_day.trading_date = ymd(2024, 3, 8);
  auto cut = provider.fetch_bars(on_day);
  ASSERT_EQ(cut.bars.size(), 2u);  // later bars vanish silently
  EXPECT_EQ(cut.bars.back().start_at, ny(ymd(2024, 3, 8), 9, 30));
  EXPECT_TRUE(cut.warnings.empty());

  auto weekend = request("US", "1d", 100);
  // 9 March 2024 is a Saturday with no bar. The adapter does not fall back to Friday; it returns
  // nothing and says so in a warning, and source_rows drops to 0 as well.
  weekend.trading_date = ymd(2024, 3, 9);
  auto none = provider.fetch_bars(weekend);
  EXPECT_TRUE(none.bars.empty());
  EXPECT_EQ(none.warnings, std::vector<std::string>{"기준일 2024-03-09 데이터가 Yahoo 제공 범위 밖이에요."});
  EXPECT_EQ(none.coverage["source_rows"], 0);

  auto weekly = provider.fetch_bars(request("US", "1wk", 100));
  EXPECT_EQ(fake->history_log().back().second.period, "2y");
  EXPECT_EQ(fake->history_log().back().second.interval, "1wk");
  // As with the portal, a weekly bar ends with the session of its own date, not at the end of the
  // week.
  EXPECT_EQ(weekly.bars.at(0).end_at, ny(ymd(2024, 3, 7), 16, 0));
}

TEST_F(YahooBars, OutliersAndGapsAreNamedByDay) {
  Json meta{{"exchangeTimezoneName", "America/New_York"}};
  // The high of 5000 stands against 101 on both sides. From 8 January to 1 February is 24 days and
  // counts as one gap, while the weekend from 5 to 8 January does not.
  fake->set_history("AAPL", us::testing::daily_history({{"2024-01-02", 100, 101, 99, 100, 100, 10},
                                                        {"2024-01-03", 100, 101, 99, 100, 100, 10},
                                                        {"2024-01-04", 100, 5000, 99, 100, 100, 10},
                                                        {"2024-01-05", 100, 101, 99, 100, 100, 10},
                                                        {"2024-01-08", 100, 101, 99, 100, 100, 10},
                                                        {"2024-02-01", 100, 101, 99, 100, 100, 10},
                                                        {"2024-02-02", 100, 101, 99, 100, 100, 10}},
                                                       meta));
  auto ds = YahooBarProvider().fetch_bars(request("US", "1d", 100));
  EXPECT_EQ(ds.bars.size(), 7u);
  EXPECT_EQ(ds.bars[2].high, Decimal::from_int(5000));  // marks never change values
  // The gap is named by the first bar after it, as the missing days have no bar of their own.
  EXPECT_EQ(ds.warnings, (std::vector<std::string>{
                             "앞뒤 봉과 크게 동떨어진 값이 있는 봉 1개가 있어요(공급자 오류 의심): 2024-01-04.",
                             "공급자 응답에 빠진 기간이 1곳 있어요(다음 봉 날짜: 2024-02-01)."}));
}

TEST_F(YahooBars, QualityMarksBecomeWarningsAfterTheCounts) {
  // seven days whose open and close repeat the prior close; the history's last bar lies
  // behind the quote's day
  std::vector<us::testing::FakeBar> bars{{"2024-03-01", 100, 101, 99, 100, 100, 10}};
  const char* days[] = {"2024-03-04", "2024-03-05", "2024-03-06", "2024-03-07", "2024-03-08", "2024-03-11", "2024-03-12"};
  // Open and close both equal the 100 of the day before, which is the sign of a value left over.
  // The bar of 1 March has no earlier close to compare with, so seven are marked and not eight.
  for (const char* d : days) bars.push_back({d, 100, 100, 97, 100, 100, 10});
  // Without a close this row is dropped, which leaves eight bars, yet it still sets the day on
  // which the history is said to end.
  bars.push_back({"2024-03-13", 101, 103, 100, std::nullopt, std::nullopt, 10});
  Json meta{{"exchangeTimezoneName", "America/New_York"},
            {"regularMarketTime", us::testing::epoch(us::testing::et(2024, 3, 15, 16, 0))}};
  fake->set_history("AAPL", us::testing::daily_history(bars, meta));
  auto ds = YahooBarProvider().fetch_bars(request("US", "1d", 100));
  EXPECT_EQ(ds.bars.size(), 8u);
  // The count covers all seven suspect bars, but the list of dates stops after five. Row counts
  // come first, then the marks, then the comparison of the quote's day, 15 March, with the last
  // day of the history, 13 March.
  EXPECT_EQ(ds.warnings,
            (std::vector<std::string>{
                "가격 결측 행 1개를 제외했어요(결측을 0으로 간주하지 않아요).",
                "전일 값이 남은 것으로 의심되는 봉 7개가 있어요(시가·종가가 전일 종가와 같음): 2024-03-04, 2024-03-05, "
                "2024-03-06, 2024-03-07, 2024-03-08.",
                "공급자 시세는 2024-03-15 기준인데 이력은 2024-03-13 봉에서 끝나요."}));
}

}  // namespace
}  // namespace priceloom::bars
