// Holiday rules of KRX and the US market, and US early closes.
#include <algorithm>

#include "calendar/bourse_hours.h"

namespace priceloom::calendar {

namespace {

// Does not check that the date exists; callers must pass a real one.
constexpr Day ymd(int y, unsigned m, unsigned d) { return Day{date::year{y}, date::month{m}, date::day{d}}; }

// the college entrance exam day: KRX opens an hour late and closes an hour late
constexpr DatedHoliday exam_day(int y, unsigned m, unsigned d) {
  // Having an opening time marks the row as a trading day with changed hours; rows with just a
  // date and a name are full closures.
  return {ymd(y, m, d), "College entrance exam day", TimeOfDay{10, 0}, TimeOfDay{16, 30}};
}

}  // namespace

// Rows must stay in ascending date order, one per day, because krx_dated_day does a binary search.
// The array size must equal the number of rows: a larger size would add default rows at the end
// and break the order. Closures on fixed dates, such as 3 October 2028 between two Chuseok rows,
// come from krx_fixed_name instead.
const std::array<DatedHoliday, 60> KRX_YEAR_SPECIFIC_HOLIDAYS{{
    exam_day(2016, 11, 17),
    // the 2017 exam moved a week late after an earthquake; KRX kept the announced late
    // session on the original day as well
    exam_day(2017, 11, 16),
    exam_day(2017, 11, 23),
    exam_day(2018, 11, 15),
    exam_day(2019, 11, 14),
    exam_day(2020, 12, 3),
    exam_day(2021, 11, 18),
    exam_day(2022, 11, 17),
    exam_day(2023, 11, 16),
    exam_day(2024, 11, 14),
    {ymd(2025, 1, 27), "Temporary public holiday"},
    {ymd(2025, 1, 28), "Lunar New Year"},
    {ymd(2025, 1, 29), "Lunar New Year"},
    {ymd(2025, 1, 30), "Lunar New Year"},
    {ymd(2025, 3, 3), "Substitute holiday"},
    {ymd(2025, 5, 6), "Substitute holiday"},
    {ymd(2025, 6, 3), "Presidential Election Day"},
    {ymd(2025, 10, 6), "Chuseok"},
    {ymd(2025, 10, 7), "Chuseok"},
    {ymd(2025, 10, 8), "Substitute holiday"},
    exam_day(2025, 11, 13),
    {ymd(2026, 2, 16), "Lunar New Year"},
    {ymd(2026, 2, 17), "Lunar New Year"},
    {ymd(2026, 2, 18), "Lunar New Year"},
    {ymd(2026, 3, 2), "Substitute holiday for Independence Movement Day"},
    {ymd(2026, 5, 25), "Buddha's Birthday"},
    {ymd(2026, 6, 3), "Election Day"},
    {ymd(2026, 8, 17), "Substitute holiday for Liberation Day"},
    {ymd(2026, 9, 24), "Chuseok"},
    {ymd(2026, 9, 25), "Chuseok"},
    {ymd(2026, 10, 5), "Substitute holiday for National Foundation Day"},
    exam_day(2026, 11, 19),
    {ymd(2027, 2, 8), "Lunar New Year"},
    {ymd(2027, 2, 9), "Substitute holiday for Lunar New Year"},
    {ymd(2027, 5, 13), "Buddha's Birthday"},
    {ymd(2027, 7, 19), "Substitute holiday for Constitution Day"},
    {ymd(2027, 8, 16), "Substitute holiday for Liberation Day"},
    {ymd(2027, 9, 14), "Chuseok"},
    {ymd(2027, 9, 15), "Chuseok"},
    {ymd(2027, 9, 16), "Chuseok"},
    {ymd(2027, 10, 4), "Substitute holiday for National Foundation Day"},
    {ymd(2027, 10, 11), "Substitute holiday for Hangul Day"},
    exam_day(2027, 11, 18),
    {ymd(2027, 12, 27), "Substitute holiday for Christmas Day"},
    {ymd(2028, 1, 26), "Lunar New Year"},
    {ymd(2028, 1, 27), "Lunar New Year"},
    {ymd(2028, 1, 28), "Lunar New Year"},
    {ymd(2028, 5, 2), "Buddha's Birthday"},
    {ymd(2028, 10, 2), "Chuseok"},
    {ymd(2028, 10, 4), "Chuseok"},
    {ymd(2028, 10, 5), "Substitute holiday for Chuseok"},
    {ymd(2028, 12, 29), "Year-end market closure"},
    {ymd(2029, 2, 12), "Lunar New Year"},
    {ymd(2029, 2, 13), "Lunar New Year"},
    {ymd(2029, 2, 14), "Lunar New Year"},
    {ymd(2029, 5, 7), "Substitute holiday for Children's Day"},
    {ymd(2029, 5, 20), "Buddha's Birthday"},
    {ymd(2029, 5, 21), "Substitute holiday for Buddha's Birthday"},
    {ymd(2029, 9, 21), "Chuseok"},
    {ymd(2029, 9, 24), "Substitute holiday for Chuseok"},
}};

// Monday is 0 and Sunday 6, so a value below 5 means a weekday. The date rules below and both
// calendars depend on this numbering.
int weekday_index(Day day) {
  // iso_encoding: Monday 1 .. Sunday 7
  return static_cast<int>(date::weekday{date::sys_days{day}}.iso_encoding()) - 1;
}

namespace {

std::optional<std::string_view> krx_fixed_name(unsigned month, unsigned day) {
  // Month and day form one key, so 1003 is 3 October. The year plays no part: these dates close
  // the market in every year.
  switch (month * 100 + day) {
    case 101: return "New Year's Day";
    case 301: return "Independence Movement Day";
    case 501: return "Labor Day";
    case 505: return "Children's Day";
    case 606: return "Memorial Day";
    case 815: return "Liberation Day";
    case 1003: return "National Foundation Day";
    case 1009: return "Hangul Day";
    case 1225: return "Christmas Day";
    case 1231: return "Year-end market closure";
    default: return std::nullopt;
  }
}

// Going through sys_days carries over month and year ends: 31 January plus 1 is 1 February.
Day plus_days(Day d, int n) { return Day{date::sys_days{d} + date::days{n}}; }

}  // namespace

// Fixed dates are tested before the table, so a table row cannot reopen or rename one of them. A
// name is returned for weekend dates too; callers test the weekday separately.
std::optional<std::string> krx_holiday_name(Day day) {
  unsigned m = static_cast<unsigned>(day.month());
  unsigned d = static_cast<unsigned>(day.day());
  if (auto fixed = krx_fixed_name(m, d)) return std::string(*fixed);
  // The year limit matters: 17 July 2025, a Thursday, remains a trading day.
  if (static_cast<int>(day.year()) >= 2026 && m == 7 && d == 17) return std::string("Constitution Day");
  const DatedHoliday* dated = krx_dated_day(day);
  // An exam day is in the table but not closed, so it falls through to nullopt.
  if (dated && dated->closed()) return std::string(dated->name);
  return std::nullopt;
}

const DatedHoliday* krx_dated_day(Day day) {
  // Finds the first row not before the day, which may be a later date, hence the equality test.
  // For 2025-05-07 it stops at the 3 June row and the result is null. A returned pointer refers to
  // the constant table itself, so callers need not free it.
  auto it = std::lower_bound(KRX_YEAR_SPECIFIC_HOLIDAYS.begin(), KRX_YEAR_SPECIFIC_HOLIDAYS.end(), day,
                             [](const DatedHoliday& h, Day v) { return h.day < v; });
  if (it != KRX_YEAR_SPECIFIC_HOLIDAYS.end() && it->day == day) return &*it;
  return nullptr;
}

// A Saturday moves back to Friday and a Sunday on to Monday: 4 July 2026 is observed on the 3rd, 4
// July 2027 on the 5th. The result can leave the year, as 1 January 2022 gives 31 December 2021.
Day observed_fixed(int year, int month, int day) {
  Day d = ymd(year, static_cast<unsigned>(month), static_cast<unsigned>(day));
  int wd = weekday_index(d);
  if (wd == 5) return plus_days(d, -1);
  if (wd == 6) return plus_days(d, 1);
  return d;
}

Day nth_weekday(int year, int month, int weekday, int nth) {
  Day first = ymd(year, static_cast<unsigned>(month), 1);
  // Days from the 1st to the first match, kept within 0 to 6 by the second modulo. For
  // Thanksgiving 2025 the 1st is a Saturday, so (3 - 5) becomes 5, the 6th; three more weeks give
  // the 27th. A fifth occurrence may run into the next month, as nth is not checked.
  int offset = ((weekday - weekday_index(first)) % 7 + 7) % 7;
  return plus_days(first, offset + 7 * (nth - 1));
}

Day last_weekday(int year, int month, int weekday) {
  Day last{date::year{year} / date::month{static_cast<unsigned>(month)} / date::last};
  // Counts back from the month's end: 31 May 2025 is a Saturday, 5 days after Monday, so Memorial
  // Day is the 26th.
  int offset = ((weekday_index(last) - weekday) % 7 + 7) % 7;
  return plus_days(last, -offset);
}

Day good_friday(int year) {
  // anonymous Gregorian algorithm (Meeus/Jones/Butcher)
  int a = year % 19;
  int b = year / 100;
  int c = year % 100;
  int d = b / 4;
  int e = b % 4;
  int f = (b + 8) / 25;
  int g = (b - f + 1) / 3;
  // Days from 21 March to the paschal full moon: 23 for 2025, which is 13 April.
  int h = (19 * a + b - d - g + 15) % 30;
  int i = c / 4;
  int k = c % 4;
  // Days from the day after that full moon to Sunday: 6 for 2025, from 14 to 20 April.
  int l = (32 + 2 * e + 2 * i - h - k) % 7;
  int m = (a + 11 * h + 22 * l) / 451;
  int month = (h + l - 7 * m + 114) / 31;
  int day = ((h + l - 7 * m + 114) % 31) + 1;
  // Steps back from Easter Sunday to Friday, so 20 April 2025 gives the 18th. It may cross into
  // March: Easter on 1 April 2018 gives 30 March, which is why us_holiday_name tests both months.
  return plus_days(ymd(year, static_cast<unsigned>(month), static_cast<unsigned>(day)), -2);
}

std::optional<std::string> us_holiday_name(Day day) {
  // Each rule's date falls in one month (or the year before, which never matches), so only the
  // rules of the day's own month are worked out.
  const int y = static_cast<int>(day.year());
  auto is = [&day](Day d, std::string_view name) -> std::optional<std::string> {
    if (d == day) return std::string(name);
    return std::nullopt;
  };
  std::optional<std::string> r;
  switch (static_cast<unsigned>(day.month())) {
    case 1:
      // When 1 January is a Saturday the observed date lies in the previous December, so nothing
      // matches here and that December 31 stays a trading day.
      if ((r = is(observed_fixed(y, 1, 1), "New Year's Day"))) return r;
      return is(nth_weekday(y, 1, 0, 3), "Martin Luther King Jr. Day");
    case 2: return is(nth_weekday(y, 2, 0, 3), "Washington's Birthday");
    case 3:
    case 4: return is(good_friday(y), "Good Friday");
    case 5: return is(last_weekday(y, 5, 0), "Memorial Day");
    case 6: return is(observed_fixed(y, 6, 19), "Juneteenth National Independence Day");
    case 7: return is(observed_fixed(y, 7, 4), "Independence Day");
    case 9: return is(nth_weekday(y, 9, 0, 1), "Labor Day");
    case 11: return is(nth_weekday(y, 11, 3, 4), "Thanksgiving Day");
    case 12: return is(observed_fixed(y, 12, 25), "Christmas Day");
    default: return std::nullopt;
  }
}

std::set<Day> us_early_close_days(int year) {
  std::vector<Day> candidates{plus_days(nth_weekday(year, 11, 3, 4), 1), ymd(year, 12, 24)};
  int july4 = weekday_index(ymd(year, 7, 4));
  // 4 July from Tuesday to Friday leaves the 3rd on a working day. Otherwise the 3rd is a weekend
  // day or, with the 4th on a Saturday, the observed holiday itself.
  if (july4 >= 1 && july4 <= 4) candidates.push_back(ymd(year, 7, 3));
  std::set<Day> out;
  for (Day d : candidates) {
    // Removes candidates that are full closures: 24 December 2027 is a Friday on which Christmas
    // is observed. For 2025 all three remain: 3 July, 28 November and 24 December.
    if (weekday_index(d) < 5 && !us_holiday_name(d)) out.insert(d);
  }
  return out;
}

SessionHours us_hours(Day day) {
  // early closes fall only on 3 July, 24 December or a Friday in late November
  const unsigned m = static_cast<unsigned>(day.month());
  const unsigned d = static_cast<unsigned>(day.day());
  // A cheap filter that spares most days from building the set. It must cover every date
  // us_early_close_days can return, or that day would silently get full hours. The fourth Thursday
  // is the 22nd to 28th, so its Friday is never before the 23rd.
  const bool candidate = (m == 7 && d == 3) || (m == 12 && d == 24) || (m == 11 && d >= 23);
  if (candidate && us_early_close_days(static_cast<int>(day.year())).count(day)) {
    SessionHours h = US_HOURS;
    h.regular_close = TimeOfDay{13, 0};
    return h;
  }
  return US_HOURS;
}

}  // namespace priceloom::calendar
