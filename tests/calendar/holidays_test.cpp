/*
 * Checks the holiday rules of both exchanges in two directions: listed days must carry their exact
 * name, and whole ranges of years are walked to show that no further day carries one. For KRX, a
 * list written out here is compared with the lookup, the calendar and the row count of the
 * program's own table. For the US, single dates come first, then totals per year, then the date
 * helpers and the days with an early close. The rules depend on the date alone, so no clock is
 * set.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>

#include "calendar_test_util.h"

namespace priceloom::calendar {
namespace {

using testing::day;

// Gives an absent name a visible text, so the tables can hold plain strings and a mismatch prints
// both sides.
std::string name_or_none(const std::optional<std::string>& n) { return n.value_or("<none>"); }

// The KRX closures that move from year to year, written out independently of the source table.
constexpr const char* kKrxYearTable = R"(2025-01-27|Temporary public holiday
2025-01-28|Lunar New Year
2025-01-29|Lunar New Year
2025-01-30|Lunar New Year
2025-03-03|Substitute holiday
2025-05-06|Substitute holiday
2025-06-03|Presidential Election Day
2025-10-06|Chuseok
2025-10-07|Chuseok
2025-10-08|Substitute holiday
2026-02-16|Lunar New Year
2026-02-17|Lunar New Year
2026-02-18|Lunar New Year
2026-03-02|Substitute holiday for Independence Movement Day
2026-05-25|Buddha's Birthday
2026-06-03|Election Day
2026-08-17|Substitute holiday for Liberation Day
2026-09-24|Chuseok
2026-09-25|Chuseok
2026-10-05|Substitute holiday for National Foundation Day
2027-02-08|Lunar New Year
2027-02-09|Substitute holiday for Lunar New Year
2027-05-13|Buddha's Birthday
2027-07-19|Substitute holiday for Constitution Day
2027-08-16|Substitute holiday for Liberation Day
2027-09-14|Chuseok
2027-09-15|Chuseok
2027-09-16|Chuseok
2027-10-04|Substitute holiday for National Foundation Day
2027-10-11|Substitute holiday for Hangul Day
2027-12-27|Substitute holiday for Christmas Day
2028-01-26|Lunar New Year
2028-01-27|Lunar New Year
2028-01-28|Lunar New Year
2028-05-02|Buddha's Birthday
2028-10-02|Chuseok
2028-10-04|Chuseok
2028-10-05|Substitute holiday for Chuseok
2028-12-29|Year-end market closure
2029-02-12|Lunar New Year
2029-02-13|Lunar New Year
2029-02-14|Lunar New Year
2029-05-07|Substitute holiday for Children's Day
2029-05-20|Buddha's Birthday
2029-05-21|Substitute holiday for Buddha's Birthday
2029-09-21|Chuseok
2029-09-24|Substitute holiday for Chuseok
)";

TEST(KrxHolidays, EveryYearTableRowIsNamedAndTheCalendarIsClosed) {
  std::istringstream in(kKrxYearTable);
  std::string line;
  int rows = 0;
  const MarketCalendar cal = krx_calendar();
  while (std::getline(in, line)) {
    // A row splits at its bar into date and name. The literal begins right after its parenthesis
    // and ends with a newline, so no blank line reaches the parser, where it would stop the test.
    auto bar = line.find('|');
    auto d = parse_iso_day(line.substr(0, bar));
    ASSERT_TRUE(d) << line;
    EXPECT_EQ(name_or_none(krx_holiday_name(*d)), line.substr(bar + 1)) << line;
    EXPECT_FALSE(cal.is_trading_day(*d)) << line;
    ++rows;
  }
  EXPECT_EQ(rows, 47);
  // Rows that merely move the hours are left out by closed(). A closure added to the program's
  // table alone breaks this count, and one added to the list above breaks the other.
  const auto closures = std::count_if(KRX_YEAR_SPECIFIC_HOLIDAYS.begin(), KRX_YEAR_SPECIFIC_HOLIDAYS.end(),
                                      [](const DatedHoliday& h) { return h.closed(); });
  EXPECT_EQ(closures, 47);
  // the rest are trading days with moved hours, and the table stays in date order for its search
  EXPECT_TRUE(std::is_sorted(KRX_YEAR_SPECIFIC_HOLIDAYS.begin(), KRX_YEAR_SPECIFIC_HOLIDAYS.end(),
                             [](const DatedHoliday& a, const DatedHoliday& b) { return a.day < b.day; }));
}

TEST(KrxHolidays, NamedDaysOf2025To2029AreExactlyTheFixedOnesPlusTheTable) {
  // 10 fixed a year, Constitution Day from 2026 on, 47 table rows: nothing else may carry a name
  int named = 0;
  for (date::sys_days d{day(2025, 1, 1)}; d <= date::sys_days{day(2029, 12, 31)}; d += date::days{1}) {
    if (krx_holiday_name(Day{d})) ++named;
  }
  // The sum is 101. It also shows that no table row falls on a fixed holiday, as such a day would
  // be counted once and lower the total.
  EXPECT_EQ(named, 5 * 10 + 4 + 47);
}

TEST(KrxHolidays, FixedAndConstitutionDayRules) {
  struct Case {
    Day d;
    const char* name;
  } cases[] = {
      {day(2025, 1, 1), "New Year's Day"},
      {day(2031, 3, 1), "Independence Movement Day"},
      {day(2026, 5, 1), "Labor Day"},
      {day(2026, 5, 5), "Children's Day"},
      {day(2026, 6, 6), "Memorial Day"},
      {day(2026, 8, 15), "Liberation Day"},  // a Saturday: still named
      {day(2026, 10, 3), "National Foundation Day"},
      {day(2026, 10, 9), "Hangul Day"},
      {day(2026, 12, 25), "Christmas Day"},
      {day(2028, 12, 31), "Year-end market closure"},  // a Sunday
      {day(2026, 7, 17), "Constitution Day"},
      {day(2027, 7, 17), "Constitution Day"},  // a Saturday
      {day(2025, 7, 17), "<none>"},
      {day(2030, 2, 4), "<none>"},  // outside the table's years nothing moves by rule
      {day(2026, 8, 14), "<none>"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(name_or_none(krx_holiday_name(c.d)), c.name) << format_iso_day(c.d);
  }
}

TEST(UsHolidays, TenRulesAcrossYears) {
  struct Case {
    Day d;
    const char* name;
  } cases[] = {
      {day(2025, 1, 1), "New Year's Day"},
      {day(2025, 1, 20), "Martin Luther King Jr. Day"},
      {day(2025, 2, 17), "Washington's Birthday"},
      {day(2025, 4, 18), "Good Friday"},
      {day(2025, 5, 26), "Memorial Day"},
      {day(2025, 6, 19), "Juneteenth National Independence Day"},
      {day(2025, 7, 4), "Independence Day"},
      {day(2025, 9, 1), "Labor Day"},
      {day(2025, 11, 27), "Thanksgiving Day"},
      {day(2025, 12, 25), "Christmas Day"},
      {day(2026, 4, 3), "Good Friday"},
      {day(2026, 7, 3), "Independence Day"},  // 4 July is a Saturday
      {day(2026, 7, 4), "<none>"},
      {day(2027, 3, 26), "Good Friday"},
      {day(2027, 6, 18), "Juneteenth National Independence Day"},  // 19 June is a Saturday
      {day(2027, 7, 5), "Independence Day"},                       // 4 July is a Sunday
      {day(2027, 12, 24), "Christmas Day"},                        // 25 December is a Saturday
      {day(2027, 12, 31), "<none>"},  // 1 January 2028 is a Saturday: no New Year holiday at all
      {day(2028, 1, 1), "<none>"},
      {day(2028, 4, 14), "Good Friday"},
      {day(2028, 1, 17), "Martin Luther King Jr. Day"},
      {day(2022, 6, 20), "Juneteenth National Independence Day"},  // 19 June is a Sunday
      {day(2021, 6, 18), "Juneteenth National Independence Day"},  // every year, as the rule stands
      {day(2026, 11, 27), "<none>"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(name_or_none(us_holiday_name(c.d)), c.name) << format_iso_day(c.d);
  }
}

TEST(UsHolidays, EachYearHasItsTenDistinctHolidays) {
  for (int y = 2000; y <= 2040; ++y) {
    std::set<std::string> names;
    int named = 0;
    for (date::sys_days d{day(y, 1, 1)}; d <= date::sys_days{day(y, 12, 31)}; d += date::days{1}) {
      if (auto n = us_holiday_name(Day{d})) {
        ++named;
        names.insert(*n);
        // Indexes run from 0 for Monday to 6 for Sunday, so below 5 means a weekday: a holiday
        // moved off a weekend must not land on one.
        EXPECT_LT(weekday_index(Day{d}), 5) << format_iso_day(Day{d});
      }
    }
    // a New Year's Day on a Saturday is observed in the year before, where it is never found
    const int expected = weekday_index(day(y, 1, 1)) == 5 ? 9 : 10;
    EXPECT_EQ(named, expected) << y;
    // Checking the distinct names as well as the days rules out one holiday found twice making up
    // for another one missed.
    EXPECT_EQ(static_cast<int>(names.size()), expected) << y;
  }
}

TEST(UsHolidays, DateRules) {
  // Saturday moves back to Friday and Sunday on to Monday, while a weekday such as 19 June 2026
  // stays. The shift may leave the year: 1 January 2028 becomes 31 December 2027.
  EXPECT_EQ(observed_fixed(2027, 12, 25), day(2027, 12, 24));
  EXPECT_EQ(observed_fixed(2028, 1, 1), day(2027, 12, 31));
  EXPECT_EQ(observed_fixed(2027, 7, 4), day(2027, 7, 5));
  EXPECT_EQ(observed_fixed(2026, 6, 19), day(2026, 6, 19));
  // The arguments are year, month, weekday from 0 for Monday, and which one to take. November 2025
  // has Thursdays on the 6th, 13th, 20th and 27th, so the fourth is the 27th.
  EXPECT_EQ(nth_weekday(2025, 11, 3, 4), day(2025, 11, 27));
  // June 2025 has four Thursdays, the last on the 26th; a fifth is counted on seven days into
  // July, with no error.
  EXPECT_EQ(nth_weekday(2025, 6, 3, 5), day(2025, 7, 3));  // past the month's last Thursday
  EXPECT_EQ(nth_weekday(2026, 9, 0, 1), day(2026, 9, 7));
  EXPECT_EQ(last_weekday(2025, 5, 0), day(2025, 5, 26));
  EXPECT_EQ(last_weekday(2028, 2, 1), day(2028, 2, 29));
  EXPECT_EQ(good_friday(2025), day(2025, 4, 18));
  EXPECT_EQ(good_friday(2026), day(2026, 4, 3));
  EXPECT_EQ(good_friday(2019), day(2019, 4, 19));
  EXPECT_EQ(good_friday(2038), day(2038, 4, 23));
}

TEST(UsHolidays, EarlyCloses) {
  // The candidates are 3 July, the Friday after Thanksgiving and 24 December, and each drops out
  // when the market does not trade. In 2026, 3 July is the observed holiday; in 2027 it is a
  // Saturday and 24 December is the observed Christmas; in 2028, 24 December is a Sunday.
  EXPECT_EQ(us_early_close_days(2025), (std::set<Day>{day(2025, 7, 3), day(2025, 11, 28), day(2025, 12, 24)}));
  EXPECT_EQ(us_early_close_days(2026), (std::set<Day>{day(2026, 11, 27), day(2026, 12, 24)}));
  EXPECT_EQ(us_early_close_days(2027), (std::set<Day>{day(2027, 11, 26)}));
  EXPECT_EQ(us_early_close_days(2028), (std::set<Day>{day(2028, 7, 3), day(2028, 11, 24)}));

  SessionHours early = us_hours(day(2025, 11, 28));
  // Starting from the full usual record and changing one field shows that the pre-market and
  // after-market times stay as they are on a short day.
  SessionHours expected = US_HOURS;
  expected.regular_close = TimeOfDay{13, 0};
  EXPECT_EQ(early, expected);
  EXPECT_EQ(us_hours(day(2025, 11, 27)), US_HOURS);  // Thanksgiving itself
  EXPECT_EQ(us_hours(day(2025, 7, 3)).regular_close, (TimeOfDay{13, 0}));
  EXPECT_EQ(us_hours(day(2025, 12, 24)).regular_close, (TimeOfDay{13, 0}));
  EXPECT_EQ(us_hours(day(2025, 12, 23)), US_HOURS);
}

}  // namespace
}  // namespace priceloom::calendar
