// Bar records, ordering, indicator input, session windows, resampling and the memory cache.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <memory>

#include "bars/test_util.h"
#include "bars/cache.h"
#include "bars/ordering.h"
#include "bars/resample.h"
#include "bars/sessions.h"
#include "bars/indicator_feed.h"
#include "platform/error.h"

namespace priceloom::bars {
namespace {

using namespace testing;
using std::chrono::minutes;
using std::chrono::seconds;

const Day kDay = ymd(2026, 3, 3);  // a Tuesday, KRX open

// The tests give bars different volumes, so this list shows both which bars survived and in what
// order.
std::vector<std::int64_t> volumes(const std::vector<NormalizedBar>& bars) {
  std::vector<std::int64_t> out;
  for (const auto& b : bars) out.push_back(b.volume);
  return out;
}

// The first bar in input order wins among equal instants, whatever the later ones hold. A start is
// reported as differing once, however many of its bars disagree, and only when some figure differs
// in value.
TEST(SortAndDedupe, OrdersAscendingAndKeepsTheFirstOfEqualInstants) {
  Moment nine = kst(kDay, 9, 0), one = kst(kDay, 9, 1), two = kst(kDay, 9, 2);
  // Equality of starts goes by instant, so this one collides with nine although its local time
  // reads 00:00.
  Moment nine_utc = nine.in(calendar::UTC());  // the same instant written in another zone
  NormalizedBar priced = minute_bar(two, 6);
  // 101.00 equals the 101 that minute_bar gives, so this bar is a plain repeat and must not be
  // reported as differing.
  priced.close = Decimal::parse("101.00");  // the same close written with more places
  NormalizedBar repriced = minute_bar(two, 6);
  // The usual high is 102, so this bar shares the start and volume with its twin but disagrees in
  // one figure.
  repriced.high = Decimal::parse("102.5");
  struct Case {
    const char* name;
    std::vector<NormalizedBar> input;
    std::vector<std::int64_t> volumes;
    std::vector<std::string> warnings;
    std::vector<Moment> differing;  // starts whose bars disagree
  } cases[] = {
      {"empty", {}, {}, {}, {}},
      {"newest first", {minute_bar(two, 3), minute_bar(one, 2), minute_bar(nine, 1)}, {1, 2, 3}, {}, {}},
      {"three equal starts",
       {minute_bar(one, 5), minute_bar(two, 6), minute_bar(one, 7), minute_bar(nine, 8), minute_bar(one, 9)},
       {8, 5, 6},
       {"중복 timestamp 봉 2개를 제거했어요."},
       {one}},
      {"equal instants in two zones", {minute_bar(nine_utc, 1), minute_bar(nine, 2)}, {1}, {"중복 timestamp 봉 1개를 제거했어요."},
       {nine_utc}},
      {"equal fields, different starts", {minute_bar(nine, 1), minute_bar(one, 1)}, {1, 1}, {}, {}},
      {"a repeat with the same figures", {minute_bar(two, 6), priced, minute_bar(nine, 1)}, {1, 6},
       {"중복 timestamp 봉 1개를 제거했어요."}, {}},
      {"a repeat with another high", {minute_bar(two, 6), repriced, minute_bar(one, 4), minute_bar(one, 4)}, {4, 6},
       {"중복 timestamp 봉 2개를 제거했어요."}, {two}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Moment> differing;
    auto [bars, warnings] = sort_and_dedupe(c.input, &differing);
    EXPECT_EQ(volumes(bars), c.volumes);
    EXPECT_EQ(warnings, c.warnings);
    EXPECT_EQ(differing, c.differing);
    // The list of differing starts is optional, and leaving it out must not change the warnings.
    EXPECT_EQ(sort_and_dedupe(c.input).second, c.warnings);  // asked without, the same answer
  }
}

// Only bars known to be complete are kept. An unknown state is dropped just like an open bar,
// since an indicator fed with an unfinished minute would move again later.
TEST(StudyFeed, KeepsCompletedBarsAndWritesIsoDatesWithOffsets) {
  auto done = minute_bar(kst(kDay, 9, 0), 1);
  auto open = minute_bar(kst(kDay, 9, 1), 2);
  open.complete = false;
  auto unknown = minute_bar(kst(kDay, 9, 2), 3);
  unknown.complete = std::nullopt;
  auto late = minute_bar(kst(kDay, 9, 3), 4);
  EXPECT_EQ(volumes(filter_completed({done, open, unknown, late})), (std::vector<std::int64_t>{1, 4}));

  // 1500 microseconds past the minute is written as .001500 below; a time without a fraction gets
  // no decimals.
  auto fractional = minute_bar(Moment{kst(kDay, 9, 0).instant + std::chrono::microseconds{1500}, calendar::KST()}, 7);
  fractional.open = Decimal::parse("70100.5");
  auto us = minute_bar(ny(ymd(2026, 1, 5), 9, 30), 8);
  Json rows = bars_to_ohlcv({done, fractional, us});
  EXPECT_EQ(rows[0].dump(), R"({"date":"2026-03-03T09:00:00+09:00","open":100.0,"high":102.0,"low":99.0,"close":101.0,"volume":1})");
  EXPECT_EQ(rows[1]["date"], "2026-03-03T09:00:00.001500+09:00");
  EXPECT_EQ(rows[1]["open"], 70100.5);
  // Prices become floating numbers, but the volume has to stay an integer.
  EXPECT_TRUE(rows[1]["volume"].is_number_integer());
  // The offset follows the bar's own zone, so New York in January gives -05:00.
  EXPECT_EQ(rows[2]["date"], "2026-01-05T09:30:00-05:00");
}

TEST(SessionWindows, FollowTheMarketCalendars) {
  auto kr = session_window("KR", kDay);
  ASSERT_TRUE(kr);
  EXPECT_EQ(kr->open_at, kst(kDay, 9, 0));
  EXPECT_EQ(kr->close_at, kst(kDay, 15, 30));
  EXPECT_EQ(kr->open_at.zone, calendar::KST());
  EXPECT_EQ(kr->minutes, 390);
  // The session lasts 390 minutes, but the closing auction from 15:20 to 15:30 has no minute
  // trading, which leaves 380.
  EXPECT_EQ(kr->trading_minutes(kr->open_at, kr->close_at), 380);
  EXPECT_EQ(kr->trading_minutes(kst(kDay, 15, 20), kst(kDay, 15, 30)), 0);  // closing auction
  // Only 15:15 to 15:20 counts; the other five minutes lie in the auction.
  EXPECT_EQ(kr->trading_minutes(kst(kDay, 15, 15), kst(kDay, 15, 25)), 5);
  // The part before the open is cut off, so 08:00 to 09:02 gives the two minutes after 09:00.
  EXPECT_EQ(kr->trading_minutes(kst(kDay, 8, 0), kst(kDay, 9, 2)), 2);
  // KRX opens late on the year's first trading day and on the exam day (which also closes late)
  struct Late {
    Day day;
    int close_hour, close_minute, minutes;
  } late[] = {{ymd(2026, 1, 2), 15, 30, 330}, {ymd(2027, 1, 4), 15, 30, 330}, {ymd(2025, 11, 13), 16, 30, 390},
              {ymd(2026, 11, 19), 16, 30, 390}};
  for (const auto& l : late) {
    auto w = session_window("KR", l.day);
    ASSERT_TRUE(w) << format_iso_day(l.day);
    EXPECT_EQ(w->open_at, kst(l.day, 10, 0)) << format_iso_day(l.day);
    EXPECT_EQ(w->close_at, kst(l.day, l.close_hour, l.close_minute)) << format_iso_day(l.day);
    EXPECT_EQ(w->minutes, l.minutes) << format_iso_day(l.day);
    // the closing auction is the last ten minutes of the moved close
    EXPECT_EQ(w->trading_minutes(w->open_at, w->close_at), l.minutes - 10) << format_iso_day(l.day);
  }
  // The second trading day of the year opens at 09:00 again.
  EXPECT_EQ(session_window("KR", ymd(2026, 1, 5))->open_at, kst(ymd(2026, 1, 5), 9, 0));
  EXPECT_FALSE(session_window("KR", ymd(2026, 1, 1)));   // holiday
  EXPECT_FALSE(session_window("KR", ymd(2026, 3, 7)));   // Saturday
  EXPECT_FALSE(session_window("JP", kDay));

  auto half = session_window("US", ymd(2024, 11, 29));
  ASSERT_TRUE(half);
  EXPECT_EQ(half->close_at, ny(ymd(2024, 11, 29), 13, 0));
  // From 09:30 to the early close at 13:00.
  EXPECT_EQ(half->minutes, 210);
  EXPECT_FALSE(session_window("US", ymd(2024, 11, 28)));  // Thanksgiving

  // around both daylight-saving changes the session stays 09:30–16:00 New York time
  struct Dst {
    Day day;
    // New York is five hours behind UTC in winter and four in summer, so 09:30 is 14:30 or 13:30
    // UTC. The days chosen are the last trading day before and the first after each change.
    int open_utc_hour;
  } days[] = {{ymd(2026, 3, 6), 14}, {ymd(2026, 3, 9), 13}, {ymd(2026, 10, 30), 13}, {ymd(2026, 11, 2), 14}};
  for (auto& d : days) {
    auto w = session_window("US", d.day);
    ASSERT_TRUE(w);
    auto utc = date::make_time(w->open_at.instant - date::floor<date::days>(w->open_at.instant));
    EXPECT_EQ(utc.hours().count(), d.open_utc_hour) << format_iso_day(d.day);
    EXPECT_EQ(utc.minutes().count(), 30);
    EXPECT_EQ(w->minutes, 390);
    // The US session has no auction to subtract, so every one of its minutes is a trading minute.
    EXPECT_EQ(w->trading_minutes(w->open_at, w->close_at), 390);
  }
}

// The expected count covers the 380 trading minutes, while the closing row may add a bar. For 5m
// there are 76 buckets up to 15:20, and the 15:30 row makes a 77th bar. For 15m the bucket from
// 15:15 holds trading minutes and the closing row, so both numbers are 26.
TEST(Resample, FullKrxDayIntoEveryLength) {
  auto window = *session_window("KR", kDay);
  auto input = minute_dataset(krx_day(kDay));
  Moment evening = kst(kDay, 18, 0);
  struct Case {
    const char* interval;
    int minutes;
    int expected_buckets;
    std::size_t bars;
  } cases[] = {{"1m", 1, 380, 381}, {"5m", 5, 76, 77}, {"10m", 10, 38, 39},
               {"15m", 15, 26, 26}, {"30m", 30, 13, 13}, {"60m", 60, 7, 7}};
  for (auto& c : cases) {
    SCOPED_TRACE(c.interval);
    EXPECT_EQ(expected_bucket_count(window, c.minutes), c.expected_buckets);
    auto out = resample_intraday(input, c.interval, evening);
    ASSERT_EQ(out.bars.size(), c.bars);
    std::int64_t total = 0;
    for (const auto& b : out.bars) {
      total += b.volume;
      EXPECT_EQ(b.data_integrity, "complete");
      EXPECT_EQ(b.complete, true);
      EXPECT_EQ(b.expected_minutes, c.minutes);
    }
    // No row is lost or counted twice at any length: 380 minutes of 10 and the closing row of 500.
    EXPECT_EQ(total, 380 * 10 + 500);
    EXPECT_EQ(out.bars.back().close, Decimal::from_int(104));  // the closing-price row closes the day
    EXPECT_EQ(out.aggregation_method, std::string(c.minutes == 1 ? "provider_native" : "priceloom_session_resample"));
    EXPECT_EQ(out.requested_interval, c.interval);
    EXPECT_EQ(out.coverage, input.coverage);
    EXPECT_TRUE(out.warnings.empty());
  }
  auto hourly = resample_intraday(input, "60m", evening).bars;
  const auto& tail = hourly.back();
  EXPECT_EQ(tail.start_at, kst(kDay, 15, 0));
  EXPECT_EQ(tail.end_at, kst(kDay, 15, 30));
  EXPECT_TRUE(tail.session_tail);
  // The bucket is cut at the close, so it spans 30 minutes and not 60. Only 20 of them are trading
  // minutes, which the volume below shows.
  EXPECT_EQ(tail.actual_minutes, 30);
  EXPECT_EQ(tail.volume, 20 * 10 + 500);
  EXPECT_FALSE(hourly.front().session_tail);
  EXPECT_EQ(hourly.front().high, Decimal::from_int(108));
  EXPECT_EQ(hourly.front().low, Decimal::from_int(99));

  auto minute = resample_intraday(input, "1m", evening).bars;
  // A row stamped at the close would open a bucket after the session, so it is placed in the last
  // minute instead.
  EXPECT_EQ(minute.back().start_at, kst(kDay, 15, 29));  // the 15:30 row is the 15:29 bucket's bar
  EXPECT_EQ(minute.back().end_at, kst(kDay, 15, 30));
  EXPECT_EQ(minute.back().volume, 500);
}

TEST(Resample, ExamDayBucketsFollowTheMovedSession) {
  // 10:00-16:30: buckets start at 10:00, the last hour is no trading after the close
  const Day exam = ymd(2025, 11, 13);
  std::vector<NormalizedBar> rows{minute_bar(kst(exam, 9, 30), 1)};  // before the moved open
  // Rows from 10:00 to 16:19, which leaves out the ten minutes of the auction before 16:30.
  for (int m = 0; m < 380; ++m) rows.push_back(minute_bar(kst(exam, 10 + m / 60, m % 60), 10, 100 + m % 7));
  rows.push_back(minute_bar(kst(exam, 16, 30), 500, 103));  // the closing auction print
  auto out = resample_intraday(minute_dataset(rows), "60m", kst(exam, 18, 0));
  EXPECT_EQ(out.warnings, (std::vector<std::string>{"세션 밖 행 1개를 집계에서 제외했어요."}));
  // Buckets start at each hour from 10:00 to 16:00, the last one cut at 16:30.
  ASSERT_EQ(out.bars.size(), 7u);
  EXPECT_EQ(out.bars.front().start_at, kst(exam, 10, 0));
  const auto& tail = out.bars.back();
  EXPECT_EQ(tail.start_at, kst(exam, 16, 0));
  EXPECT_EQ(tail.end_at, kst(exam, 16, 30));
  EXPECT_TRUE(tail.session_tail);
  EXPECT_EQ(tail.volume, 20 * 10 + 500);
  for (const auto& b : out.bars) {
    EXPECT_EQ(b.data_integrity, "complete") << iso_text(b.start_at);
    EXPECT_EQ(b.complete, true) << iso_text(b.start_at);
  }
}

// The rows come unordered and from three days. 15:31 and 08:59 lie outside a session, and the
// holiday row is counted apart because that day has none at all. The input's own warning stays in
// front.
TEST(Resample, RowsOutsideTheSessionAreCountedNotBucketed) {
  Day holiday = ymd(2026, 1, 1);
  Day next = ymd(2026, 3, 4);
  auto input = minute_dataset({minute_bar(kst(next, 9, 1), 2), minute_bar(kst(holiday, 10, 0), 1),
                               minute_bar(kst(kDay, 15, 31), 1), minute_bar(kst(kDay, 8, 59), 1),
                               minute_bar(kst(next, 9, 0), 3), minute_bar(kst(kDay, 9, 0), 4)});
  input.warnings = {"원본 경고"};
  auto out = resample_intraday(input, "5m", kst(next, 18, 0));
  EXPECT_EQ(out.warnings, (std::vector<std::string>{"원본 경고", "세션 밖 행 2개를 집계에서 제외했어요.",
                                                    "비거래일 행 1개를 집계에서 제외했어요."}));
  ASSERT_EQ(out.bars.size(), 2u);
  EXPECT_EQ(out.bars[0].start_at, kst(kDay, 9, 0));
  EXPECT_EQ(out.bars[1].start_at, kst(next, 9, 0));
  // The 09:00 and 09:01 rows share one bucket, 3 + 2.
  EXPECT_EQ(out.bars[1].volume, 5);
  EXPECT_EQ(out.bars[1].open, Decimal::from_int(100));

  auto empty = resample_intraday(minute_dataset({}), "5m", kst(next, 18, 0));
  EXPECT_TRUE(empty.bars.empty());
  EXPECT_TRUE(empty.warnings.empty());
}

// Nine volumes of this size add up to 8999999999999999991, still below the largest int64 of
// 9223372036854775807; a tenth goes past it. The bucket is then left out, a warning counts it and
// the coverage is no longer complete.
TEST(Resample, AVolumeSumPastInt64IsAnUnreadableBarNotAWrappedOne) {
  constexpr std::int64_t huge = 999999999999999999;
  struct Case {
    std::vector<std::int64_t> first_bucket;  // minute volumes of 09:00..
    bool readable;
  };
  for (const Case& c : std::vector<Case>{
           {{huge, huge, huge, huge, huge, huge, huge, huge, huge}, true},
           {{huge, huge, huge, huge, huge, huge, huge, huge, huge, huge}, false},
           {{INT64_MAX, 1}, false},
           {{INT64_MAX, 0}, true},
       }) {
    SCOPED_TRACE(c.first_bucket.size());
    std::vector<NormalizedBar> rows;
    for (std::size_t i = 0; i < c.first_bucket.size(); ++i)
      rows.push_back(minute_bar(kst(kDay, 9, static_cast<int>(i)), c.first_bucket[i]));
    // A bar in another bucket, to show that only the overflowing one is dropped.
    rows.push_back(minute_bar(kst(kDay, 10, 0), 7));
    auto input = minute_dataset(rows);
    input.coverage = Json{{"complete", true}};
    auto out = resample_intraday(input, "60m", kst(kDay, 18, 0));
    ASSERT_EQ(out.bars.size(), c.readable ? 2u : 1u);
    EXPECT_EQ(out.bars.back().volume, 7);
    for (const auto& bar : out.bars) EXPECT_GE(bar.volume, 0);
    EXPECT_EQ(out.coverage["complete"].get<bool>(), c.readable);
    const std::string warning = "거래량 합계가 너무 커서 읽을 수 없는 봉 1개를 제외했어요.";
    EXPECT_EQ(std::find(out.warnings.begin(), out.warnings.end(), warning) != out.warnings.end(), !c.readable);
  }
}

TEST(Resample, GapsPartialRowsAndTimeDecideIntegrityAndCompleteness) {
  std::vector<NormalizedBar> four, flawed;
  // Minute 2 is missing here, while in the other set it is present but marked partial. Both must
  // make the bucket partial.
  for (int m : {0, 1, 3, 4}) four.push_back(minute_bar(kst(kDay, 9, m)));
  for (int m = 0; m < 5; ++m) flawed.push_back(minute_bar(kst(kDay, 9, m), 10, 100, m == 2 ? "partial" : "complete"));
  for (auto* rows : {&four, &flawed}) {
    auto bar = resample_intraday(minute_dataset(*rows), "5m", kst(kDay, 18, 0)).bars.at(0);
    EXPECT_EQ(bar.data_integrity, "partial");
    EXPECT_EQ(bar.source_gap_status, "unknown_gap");
  }
  std::vector<NormalizedBar> five;
  for (int m = 0; m < 5; ++m) five.push_back(minute_bar(kst(kDay, 9, m)));
  Moment end = kst(kDay, 9, 5);
  // Completeness depends on the time and integrity on the rows: one second before its end the
  // bucket has all five minutes but is not yet complete.
  auto before = resample_intraday(minute_dataset(five), "5m", Moment{end.instant - seconds{1}, end.zone}).bars.at(0);
  EXPECT_EQ(before.complete, false);
  EXPECT_EQ(before.data_integrity, "complete");
  // The end itself is enough; now does not have to be later than it.
  EXPECT_EQ(resample_intraday(minute_dataset(five), "5m", end).bars.at(0).complete, true);
}

// The cases carry several faults at once, and each drops the fault reported before it, so the
// messages show the order of the checks: now, interval, source interval, then divisibility.
TEST(Resample, RefusalsInTheirOrder) {
  auto three = minute_dataset({minute_bar(kst(kDay, 9, 0))});
  three.source_interval = "3m";
  auto odd = minute_dataset({});
  odd.source_interval = "2m";
  // A moment without a zone is what counts as not timezone-aware.
  Moment naive{kst(kDay, 10, 0).instant, nullptr};
  Moment aware = kst(kDay, 10, 0);
  struct Case {
    BarDataset dataset;
    std::string interval;
    Moment now;
    std::string message;
  } cases[] = {
      {odd, "7m", naive, "now: timezone-aware datetime이 필요합니다"},
      {odd, "7m", aware, "지원하지 않는 interval: 7m"},
      {odd, "5m", aware, "집계할 수 없는 source_interval: 2m"},
      {three, "5m", aware, "5m은 3m의 배수가 아니어서 집계할 수 없습니다"},
  };
  for (auto& c : cases) {
    try {
      resample_intraday(c.dataset, c.interval, c.now);
      ADD_FAILURE() << "no error for " << c.message;
    } catch (const InvalidValueError& e) {
      EXPECT_EQ(e.message(), c.message);
    }
  }
  EXPECT_EQ(resample_intraday(three, "15m", aware).bars.size(), 1u);  // a multiple of the source is fine
}

TEST(Resample, UsHalfDayCutsTheLastBucketAtTheEarlyClose) {
  Day half = ymd(2024, 11, 29);
  std::vector<NormalizedBar> rows;
  // The 30 minutes of the 09:30 open are added before dividing, so m = 30 gives 10:00 and m = 209
  // gives 12:59.
  for (int m = 0; m < 210; ++m) rows.push_back(minute_bar(ny(half, 9 + (30 + m) / 60, (30 + m) % 60)));
  rows.push_back(minute_bar(ny(half, 13, 5)));  // after the early close
  auto window = *session_window("US", half);
  // 210 minutes make three full hours and a half one, which counts as a bucket of its own.
  EXPECT_EQ(expected_bucket_count(window, 60), 4);
  auto out = resample_intraday(minute_dataset(rows, "US"), "60m", ny(half, 20, 0));
  ASSERT_EQ(out.bars.size(), 4u);
  const auto& last = out.bars.back();
  EXPECT_EQ(last.start_at, ny(half, 12, 30));
  EXPECT_EQ(last.end_at, ny(half, 13, 0));
  EXPECT_TRUE(last.session_tail);
  EXPECT_EQ(last.actual_minutes, 30);
  EXPECT_EQ(last.data_integrity, "complete");
  EXPECT_EQ(out.warnings, std::vector<std::string>{"세션 밖 행 1개를 집계에서 제외했어요."});
}

TEST(MemoryBarCache, EveryGenerationChangeEmptiesIt) {
  std::int64_t generation = 1;
  int calls = 0;
  // The cache asks this callback for the current generation, and the counter shows when it does.
  MemoryBarCache<std::shared_ptr<const BarDataset>> cache([&] {
    ++calls;
    return generation;
  });
  auto data = std::make_shared<const BarDataset>(minute_dataset({}));
  cache.put("a", data);
  EXPECT_EQ(cache.get("a"), data);  // the same object, not a copy
  // The generation goes up to 2 and then back to 1. Any change empties the cache, so a lower
  // number must not bring old entries back.
  for (std::int64_t next : {2, 1}) {
    generation = next;
    EXPECT_EQ(cache.get("a"), nullptr);
    // The entries are really gone and not merely hidden from get.
    EXPECT_EQ(cache.size(), 0u);
    EXPECT_EQ(cache.generation(), next);
    cache.put("a", data);
  }
  EXPECT_EQ(cache.get("a"), data);
  int before = calls;
  cache.clear();
  EXPECT_EQ(calls, before);  // clear does not ask for the generation
  EXPECT_EQ(cache.get("a"), nullptr);
  EXPECT_EQ(cache.generation(), 1);
  cache.put("k", nullptr);
  // A stored null cannot be told from a missing key.
  EXPECT_EQ(cache.get("k"), cache.get("missing"));
  cache.put("k", data);
  auto other = std::make_shared<const BarDataset>(minute_dataset({}, "US"));
  cache.put("k", other);
  EXPECT_EQ(cache.get("k"), other);

  // If the callback throws, the error reaches the caller before the cache is touched, so the entry
  // is still there once the generation can be read as 1 again.
  MemoryBarCache<int> failing([&]() -> std::int64_t {
    if (generation == 9) throw RuntimeError("boom");
    return generation;
  });
  failing.put("x", 5);
  generation = 9;
  EXPECT_THROW(failing.get("x"), RuntimeError);
  generation = 1;
  EXPECT_EQ(failing.get("x"), 5);  // the failure changed nothing
}

}  // namespace
}  // namespace priceloom::bars
