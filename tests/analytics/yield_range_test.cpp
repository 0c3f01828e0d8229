/*
 * Pins the figures behind a dividend-yield band: parsing days, summing trailing dividends, forming
 * the yield series, cutting a window out of it and wording the result. The data runs in that
 * order, with yearly totals and one-year price change checked on their own. Hand-built values go
 * straight into the functions and no state is shared, so a failure points at one step. A missing
 * figure is an empty optional throughout, kept distinct from a real 0.0.
 */
#include <gtest/gtest.h>

#include "analytics/yield_range.h"

namespace priceloom::analytics {
namespace {

Day day_of(int y, unsigned m, unsigned d) { return Day{date::year(y), date::month(m), date::day(d)}; }

// A calendar date has no day arithmetic of its own, so the sum goes through a day count; month
// ends and leap days then carry over.
Day plus(Day d, int n) { return Day{date::sys_days(d) + date::days(n)}; }

TEST(ParseDay, SourceFormsAndRefusals) {
  // Digits are gathered from the first ten characters and must number eight: the timestamp gives
  // 20261007, while "2026-1-8" gives six and is refused. The date must also exist, which is why 29
  // February passes in 2024 and not in 2023.
  const std::vector<std::pair<Json, std::optional<Day>>> cases = {
      {"20261008", day_of(2026, 10, 8)},
      {"2026-10-07T00:00:00-04:00", day_of(2026, 10, 7)},
      {"2026.10.08", day_of(2026, 10, 8)},
      {20261008, day_of(2026, 10, 8)},
      {"2024.02.29", day_of(2024, 2, 29)},
      {nullptr, std::nullopt},
      {"", std::nullopt},
      {0, std::nullopt},
      {false, std::nullopt},
      {"2026-1-8", std::nullopt},
      {"2026.13.08", std::nullopt},
      {"2023.02.29", std::nullopt},
      {"20261008 15:30", std::nullopt},  // the first ten characters hold nine digits
      {"0000-01-01", std::nullopt},
  };
  for (const auto& [text, want] : cases) {
    EXPECT_EQ(parse_day(text), want) << text.dump();
  }
  // a day passes through its text form
  EXPECT_EQ(parse_day(format_iso_day(day_of(2025, 6, 30))), day_of(2025, 6, 30));
}

TEST(TtmFromEvents, FullYearOfHistoryAndWindowEdges) {
  // The third argument is the day the history begins, and a sum needs 365 days behind it:
  // 2022-03-01 plus 365 days is 2023-03-01. The day before has no figure, while the covered day
  // has 0.0, meaning that nothing was paid.
  const std::vector<Day> days = {day_of(2023, 2, 28), day_of(2023, 3, 1)};
  const auto first = ttm_from_events(days, {}, day_of(2022, 3, 1));
  EXPECT_EQ(first, (std::vector<std::optional<double>>{std::nullopt, 0.0}));
  // a 29 February inside the year: covered one calendar day earlier
  EXPECT_EQ(ttm_from_events({day_of(2024, 12, 31), day_of(2025, 1, 1)}, {}, day_of(2024, 1, 2)),
            (std::vector<std::optional<double>>{std::nullopt, 0.0}));

  const std::vector<DividendEvent> events = {
      {day_of(2025, 6, 30), 0.5}, {day_of(2024, 6, 30), 0.4}, {day_of(2024, 7, 1), 0.25}, {day_of(2025, 7, 1), 9.0}};
  const auto sums = ttm_from_events({day_of(2025, 6, 30)}, events, day_of(2020, 1, 1));
  ASSERT_EQ(sums.size(), 1u);
  EXPECT_DOUBLE_EQ(*sums[0], 0.75);  // 2024-06-30 out, 2024-07-01 and 2025-06-30 in, 2025-07-01 later
  // The events are not in date order, and reversing them changes nothing, so callers need not
  // sort.
  std::vector<DividendEvent> reversed(events.rbegin(), events.rend());
  EXPECT_EQ(ttm_from_events({day_of(2025, 6, 30)}, reversed, day_of(2020, 1, 1)), sums);
  EXPECT_TRUE(ttm_from_events({}, events, day_of(2020, 1, 1)).empty());
}

TEST(YieldSeries, SkipsUnusableDays) {
  // Closes and dividends pair up by index. 2 January and 9 January survive; the days between fail
  // on a missing dividend, a missing close, a zero close and a negative close. A dividend of 0.0
  // is a usable value and gives a yield of 0.0.
  const std::vector<ClosePair> closes = {{day_of(2025, 1, 2), 150.0}, {day_of(2025, 1, 3), 100.0}, {day_of(2025, 1, 6), std::nullopt},
                                         {day_of(2025, 1, 7), 0.0},   {day_of(2025, 1, 8), -1.0},  {day_of(2025, 1, 9), 80.0},
                                         {day_of(2025, 1, 10), 90.0}};
  const std::vector<std::optional<double>> dps = {1.6, std::nullopt, 1.0, 1.0, 1.0, 0.0};
  const auto series = yield_series(closes, dps);
  ASSERT_EQ(series.size(), 2u);
  EXPECT_EQ(series[0].first, day_of(2025, 1, 2));
  EXPECT_DOUBLE_EQ(series[0].second, 1.6 / 150 * 100);
  EXPECT_EQ(series[1], (YieldPoint{day_of(2025, 1, 9), 0.0}));  // the shorter dps list ends the series
}

TEST(Band, SinglePointAndEmpty) {
  EXPECT_EQ(band({}, 5), std::nullopt);
  const auto b = band({{day_of(2025, 6, 30), 3.2}}, 5);
  ASSERT_TRUE(b);
  // The initialiser is positional, so it must follow any change in the order of the fields. One
  // point is its own start, end, low, high and median, spans 0.0 years and stands at 1 of 1, or
  // 100 percent.
  const YieldBand want{day_of(2025, 6, 30), day_of(2025, 6, 30), 1, 0.0, 5, 3.2, 3.2, day_of(2025, 6, 30), 3.2, 3.2,
                       day_of(2025, 6, 30), 100.0};
  EXPECT_EQ(*b, want);
  // With 0 years the cutoff would be the last day itself, and the cutoff day lies outside the
  // window, so no point is left.
  EXPECT_EQ(band({{day_of(2025, 6, 30), 3.2}}, 0), std::nullopt);
}

TEST(Band, SpanDaysRoundHalfToEven) {
  // 365.25 x years, halves to the even neighbour: 730.5 -> 730, 2191.5 -> 2192, 3652.5 -> 3652
  const std::vector<std::pair<int, int>> spans = {{1, 365}, {2, 730}, {3, 1096}, {4, 1461},
                                                  {5, 1826}, {6, 2192}, {10, 3652}};
  const Day last = day_of(2025, 6, 30);
  for (const auto& [years, span] : spans) {
    // The 9.0 and 2.0 points sit on either side of the cutoff. Rounding 730.5 up to 731 would let
    // 9.0 in and change the start, the count and the maximum; a span one day short would lose the
    // 2.0.
    const std::vector<YieldPoint> series = {
        {plus(last, -span), 9.0}, {plus(last, -span + 1), 2.0}, {plus(last, -10), 4.0}, {last, 3.0}};
    const auto b = band(series, years);
    ASSERT_TRUE(b) << years;
    EXPECT_EQ(b->start, plus(last, -span + 1)) << years;  // the point on the cutoff day is outside
    // Counts the points in the window, not calendar days.
    EXPECT_EQ(b->days, 3) << years;
    EXPECT_EQ(b->max, 4.0) << years;
  }
}

TEST(Band, FiguresOfTheWindow) {
  const Day d0 = day_of(2023, 7, 1);
  const std::vector<YieldPoint> series = {{d0, 3.0}, {plus(d0, 100), 5.0}, {plus(d0, 200), 2.0},
                                          {plus(d0, 300), 5.0}, {plus(d0, 400), 2.0}, {plus(d0, 729), 4.0}};
  const auto b = band(series, 2);
  ASSERT_TRUE(b);
  EXPECT_EQ(b->start, d0);
  EXPECT_EQ(b->end, plus(d0, 729));
  EXPECT_EQ(b->days, 6);
  // The end points are 729 days apart, just short of two years, so this figure is rounded and
  // cannot be turned back into a day count.
  EXPECT_EQ(b->span_years, 2.0);
  EXPECT_EQ(b->requested_years, 2);
  EXPECT_EQ(b->current, 4.0);
  EXPECT_EQ(b->min, 2.0);
  EXPECT_EQ(b->min_date, plus(d0, 200));  // earliest of the ties
  EXPECT_EQ(b->max, 5.0);
  EXPECT_EQ(b->max_date, plus(d0, 100));
  EXPECT_EQ(b->median, 3.5);                       // mean of 3.0 and 4.0
  EXPECT_DOUBLE_EQ(b->top_pct, 3.0 / 6.0 * 100);  // 5, 5 and the current 4

  // the current yield alone at the top: 100 / days
  const auto top = band({{d0, 1.0}, {plus(d0, 1), 2.0}, {plus(d0, 2), 3.0}, {plus(d0, 3), 9.0}}, 1);
  EXPECT_EQ(top->top_pct, 25.0);
  EXPECT_EQ(top->median, 2.5);
  // all equal: 100, and the first day is both min and max
  const auto flat = band({{d0, 2.0}, {plus(d0, 1), 2.0}, {plus(d0, 2), 2.0}}, 1);
  EXPECT_EQ(flat->top_pct, 100.0);
  EXPECT_EQ(flat->min_date, d0);
  EXPECT_EQ(flat->max_date, d0);
}

TEST(YearlyHistory, TotalsDropTheFirstYearCountsKeepIt) {
  const std::vector<DividendEvent> events = {
      {day_of(2021, 11, 5), 0.3},  {day_of(2022, 2, 4), 0.5},  {day_of(2022, 8, 4), 0.73456}, {day_of(2023, 2, 4), 0.6},
      {day_of(2023, 8, 4), 0.6},   {day_of(2024, 2, 4), 0.7},  {day_of(2025, 2, 4), 0.8}};
  // 2025 is the running year and is left out of both results. Totals are rounded to four decimals:
  // 0.5 + 0.73456 = 1.23456 becomes 1.2346.
  EXPECT_EQ(calendar_year_totals(events, 2025), (YearlyTotals{{"2022", 1.2346}, {"2023", 1.2}, {"2024", 0.7}}));
  EXPECT_EQ(calendar_year_counts(events, 2025).dump(), R"({"2021":1,"2022":2,"2023":2,"2024":1})");

  // The one year present is also the first, so no total remains.
  EXPECT_TRUE(calendar_year_totals({{day_of(2023, 2, 4), 0.6}, {day_of(2023, 8, 4), 0.6}}, 2025).empty());
  EXPECT_TRUE(calendar_year_counts({}, 2025).empty());
  // years keep the order first met among the events
  EXPECT_EQ(calendar_year_counts({{day_of(2023, 2, 4), 0.6}, {day_of(2022, 8, 4), 0.6}}, 2025).dump(), R"({"2023":1,"2022":1})");
}

TEST(IncreaseStreak, AdjacentYearsFromTheNewest) {
  // The pair holds the unbroken rises counted back from the newest year, then the number of
  // year-to-year steps. An equal year ends the run, and a rise from 0.0 does not count as one.
  const std::vector<std::pair<YearlyTotals, std::pair<int, int>>> cases = {
      {{}, {0, 0}},
      {{{"2024", 1.0}}, {0, 0}},
      {{{"2022", 1.0}, {"2023", 1.1}, {"2024", 1.2}}, {2, 2}},
      {{{"2022", 1.0}, {"2023", 1.2}, {"2024", 1.2}}, {0, 2}},
      {{{"2022", 1.5}, {"2023", 1.0}, {"2024", 1.1}}, {1, 2}},
      {{{"2023", 0.0}, {"2024", 1.0}}, {0, 1}},
      {{{"2019", 1.0}, {"2022", 1.1}, {"2024", 1.2}}, {2, 2}},  // labels are not read
  };
  for (const auto& [history, want] : cases) {
    EXPECT_EQ(increase_streak(history), want) << history.size();
  }
}

TEST(PriceChange1y, NearestCloseAtOrBeforeAYearBack) {
  EXPECT_EQ(price_change_1y({}), std::nullopt);
  // The year-back day is 2024-06-30 and the oldest close is a day later; a later close is not used
  // instead.
  EXPECT_EQ(price_change_1y({{day_of(2024, 7, 1), 100.0}, {day_of(2025, 6, 30), 150.0}}), std::nullopt);
  // target Sunday 2024-06-30: Friday's close is taken
  const std::vector<ClosePair> closes = {
      {day_of(2024, 6, 27), 90.0}, {day_of(2024, 6, 28), 100.0}, {day_of(2024, 7, 1), 120.0}, {day_of(2025, 6, 30), 150.0}};
  EXPECT_EQ(price_change_1y(closes), 50.0);
  auto zero = closes;
  // The chosen close is unusable, and the search does not step back to 90.0 on 27 June, which
  // would report about 66.7 percent.
  zero[1].second = 0.0;
  EXPECT_EQ(price_change_1y(zero), std::nullopt);
  zero[1].second = std::nullopt;
  EXPECT_EQ(price_change_1y(zero), std::nullopt);
}

TEST(PositionText, WholePercentFromOneUp) {
  // From 1 up, halves go to the even whole number, so 12.5 gives 12 and 13.5 gives 14. Below 1 one
  // decimal is kept, which is how 0.96 reads 1.0% while 1.0 reads 1%.
  const std::vector<std::pair<double, std::string>> cases = {
      {5.0, "상위 5%"},   {12.5, "상위 12%"}, {13.5, "상위 14%"}, {1.0, "상위 1%"},
      {100.0, "상위 100%"}, {0.96, "상위 1.0%"}, {0.42, "상위 0.4%"}, {0.25, "상위 0.2%"}};
  for (const auto& [pct, want] : cases) {
    YieldBand b;
    b.top_pct = pct;
    EXPECT_EQ(position_text(b), want) << pct;
  }
}

}  // namespace
}  // namespace priceloom::analytics
