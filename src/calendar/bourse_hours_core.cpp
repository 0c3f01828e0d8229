// Time helpers, session hours, the two market calendars and bar periods.
#include <cstdio>
#include <cstdlib>

#include "calendar/bourse_hours.h"
#include "calendar/bourse_hours_internal.h"

namespace priceloom::calendar {

using namespace std::chrono;

// ---- Moment ----------------------------------------------------------------------------------
LocalTime Moment::local() const {
  // The offset is looked up for this very instant, so daylight saving is applied and the reading
  // is never ambiguous.
  auto info = zone->get_info(instant);
  return LocalTime{instant.time_since_epoch() + duration_cast<Micros>(info.offset)};
}

// Flooring rounds down before 1970 as well, where truncation would give the following day.
Day Moment::day() const { return Day{date::floor<date::days>(local())}; }

// Measures from local midnight on the wall clock, not elapsed time: 09:30 on a day that skipped an
// hour still gives nine and a half hours.
Micros Moment::time_of_day() const {
  LocalTime l = local();
  return l - date::floor<date::days>(l);
}

seconds Moment::utc_offset() const { return zone->get_info(instant).offset; }

std::string Moment::abbrev() const { return zone->get_info(instant).abbrev; }

// ---- constants -------------------------------------------------------------------------------
Zone KST() { return kst_zone(); }
Zone ET() { return et_zone(); }
Zone UTC() {
  static const Zone utc = date::locate_zone("UTC");
  return utc;
}

std::optional<std::string_view> session_label(std::string_view session) {
  for (const auto& [name, label] : SESSION_LABELS) {
    if (name == session) return label;
  }
  return std::nullopt;
}

// ---- time helpers ----------------------------------------------------------------------------
Moment at_local(Zone zone, LocalTime local) {
  // In New York, 02:30 on 2025-03-09 is skipped: the earlier offset of -5 h gives 07:30 UTC, which
  // reads back as 03:30. The repeated 01:30 on 2025-11-02 takes -4 h, the first of its two passes.
  // Only the lookup is cut to seconds; the result keeps the microseconds.
  auto info = zone->get_info(date::floor<seconds>(local));
  // unique: the one offset; skipped or repeated: the offset before the change
  seconds offset = info.first.offset;
  return Moment{Instant{local.time_since_epoch() - duration_cast<Micros>(offset)}, zone};
}

Moment at_local(Zone zone, Day day, TimeOfDay time) {
  return at_local(zone, LocalTime{date::local_days{day}.time_since_epoch() + duration_cast<Micros>(time.since_midnight())});
}

namespace {

std::string offset_text(seconds offset, bool colon) {
  // The sign is taken before the magnitude is split, so minus 30 minutes prints as -00:30 and
  // keeps its sign. Seconds appear only when they are not zero: 30472 s gives +08:27:52.
  char sign = offset < seconds{0} ? '-' : '+';
  long long total = std::llabs(offset.count());
  long long h = total / 3600, m = (total % 3600) / 60, s = total % 60;
  char buf[64];
  if (s != 0) {
    std::snprintf(buf, sizeof buf, colon ? "%c%02lld:%02lld:%02lld" : "%c%02lld%02lld%02lld", sign, h, m, s);
  } else {
    std::snprintf(buf, sizeof buf, colon ? "%c%02lld:%02lld" : "%c%02lld%02lld", sign, h, m);
  }
  return buf;
}

}  // namespace

// The reading must already be shifted by the offset, which is only printed here. Smaller units are
// cut, not rounded: 09:30:59.999999 prints as 09:30:59, or 09:30 without seconds.
std::string detail::format_local(LocalTime l, seconds offset, bool with_seconds) {
  auto dp = date::floor<date::days>(l);
  Day d{dp};
  date::hh_mm_ss<Micros> tod{l - dp};
  char buf[48];
  if (with_seconds) {
    std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02d", static_cast<int>(d.year()),
                  static_cast<unsigned>(d.month()), static_cast<unsigned>(d.day()), static_cast<int>(tod.hours().count()),
                  static_cast<int>(tod.minutes().count()), static_cast<int>(tod.seconds().count()));
  } else {
    std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d", static_cast<int>(d.year()),
                  static_cast<unsigned>(d.month()), static_cast<unsigned>(d.day()), static_cast<int>(tod.hours().count()),
                  static_cast<int>(tod.minutes().count()));
  }
  return std::string(buf) + offset_text(offset, true);
}

namespace {

std::string iso_local(const Moment& m, bool with_seconds) {
  // One lookup supplies both the shift and the printed offset, so the two cannot disagree.
  auto info = m.zone->get_info(m.instant);
  LocalTime l{m.instant.time_since_epoch() + duration_cast<Micros>(info.offset)};
  return detail::format_local(l, info.offset, with_seconds);
}

}  // namespace

std::string iso_seconds(const Moment& m) { return iso_local(m, true); }
std::string iso_minutes(const Moment& m) { return iso_local(m, false); }
std::string offset_compact(seconds offset) { return offset_text(offset, false); }

std::string hhmm(TimeOfDay value) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%02d:%02d", value.hour, value.minute);
  return buf;
}

std::optional<TimeOfDay> parse_hhmm(std::string_view text) {
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  // The length test must come first, since the indexing after it relies on five characters. "9:30"
  // fails here, and "24:00" fails the range check below.
  if (text.size() != 5 || text[2] != ':' || !digit(text[0]) || !digit(text[1]) || !digit(text[3]) || !digit(text[4])) {
    return std::nullopt;
  }
  int h = (text[0] - '0') * 10 + (text[1] - '0');
  int m = (text[3] - '0') * 10 + (text[4] - '0');
  if (h > 23 || m > 59) return std::nullopt;
  return TimeOfDay{h, m};
}

// ---- calendars -------------------------------------------------------------------------------
namespace {

// An exam day has no holiday name, so it still counts as a trading day.
bool krx_trades(Day day) { return weekday_index(day) < 5 && !krx_holiday_name(day); }

// a trading day in January with no trading day before it in the same year
bool krx_year_first_trading_day(Day day) {
  if (day.month() != date::January || !krx_trades(day)) return false;
  // The walk ends when the year changes. For 2 January 2025 it checks only the 1 January holiday
  // and the answer is true; for 3 January it meets the 2nd and the answer is false.
  for (date::sys_days d = date::sys_days{day} - date::days{1}; Day{d}.year() == day.year(); d -= date::days{1}) {
    if (krx_trades(Day{d})) return false;
  }
  return true;
}

}  // namespace

SessionHours krx_hours(Day day) {
  bool has_after = day >= KRX_AFTER_MARKET_START;
  bool has_pre = KRX_PRE_MARKET_START.has_value() && day >= *KRX_PRE_MARKET_START;
  // Starts from a copy of the standard hours; the steps below override it by date, and the
  // after-market check has to come last because it needs the final regular close.
  SessionHours h = KRX_HOURS;
  if (has_pre) {
    h.pre_open = TimeOfDay{7, 0};
    h.pre_close = TimeOfDay{7, 50};
  }
  if (has_after) {
    h.after_open = TimeOfDay{16, 0};
    h.after_close = TimeOfDay{20, 0};
  }
  // Dated hours win over the late opening of the year's first trading day. Reading open relies on
  // closed() being false only when open is set. An exam day closes at 16:30, so a 16:00
  // after-market start then moves to 16:30.
  if (const DatedHoliday* dated = krx_dated_day(day); dated && !dated->closed()) {
    h.regular_open = *dated->open;
    h.regular_close = dated->close.value_or(h.regular_close);
  } else if (krx_year_first_trading_day(day)) {
    h.regular_open = KRX_YEAR_FIRST_DAY_OPEN;
  }
  // a later regular close pushes the after-market's start back rather than overlap it
  if (h.after_open && *h.after_open < h.regular_close) h.after_open = h.regular_close;
  return h;
}

MarketCalendar krx_calendar(bool include_extended) {
  return MarketCalendar{KST(), KRX_HOURS, krx_holiday_name, krx_hours, include_extended};
}

MarketCalendar us_calendar(bool include_extended) {
  return MarketCalendar{ET(), US_HOURS, us_holiday_name, us_hours, include_extended};
}

// Unlike hours_func, holiday_name_func is called without a check, so it must be set.
bool MarketCalendar::is_trading_day(Day day) const {
  if (weekday_index(day) >= 5) return false;
  return !holiday_name_func(day).has_value();
}

// Returns hours for closed days too; callers have to ask is_trading_day first.
SessionHours MarketCalendar::session_hours(Day day) const { return hours_func ? hours_func(day) : hours; }

Moment MarketCalendar::open_datetime(Day day) const { return at_local(tz, day, session_hours(day).regular_open); }

Moment MarketCalendar::close_datetime(Day day) const {
  SessionHours h = session_hours(day);
  TimeOfDay close = h.regular_close;
  // A day without after-market hours falls back to its regular close, even when the extended close
  // is asked for.
  if (use_extended_close && h.after_close) close = *h.after_close;
  return at_local(tz, day, close);
}

// ---- bar periods -----------------------------------------------------------------------------
std::pair<Day, Day> MarketCalendar::period_bounds(Day day, std::string_view timeframe) {
  // Weeks run Monday to Sunday: Thursday 2025-05-08 has index 3, giving 05-05 to 05-11. Any
  // timeframe other than "week" or "month" is treated as a single day.
  date::sys_days sd{day};
  if (timeframe == "week") {
    date::sys_days start = sd - date::days{weekday_index(day)};
    return {Day{start}, Day{start + date::days{6}}};
  }
  if (timeframe == "month") {
    return {day.year() / day.month() / date::day{1}, Day{day.year() / day.month() / date::last}};
  }
  return {day, day};
}

std::optional<Day> MarketCalendar::period_last_trading_day(Day day, std::string_view timeframe) const {
  auto [start, end] = period_bounds(day, timeframe);
  // Walks back from the period's end. For KRX in December 2025 the 31st is a year-end closure, so
  // the result is the 30th. A period without trading days yields nullopt.
  for (date::sys_days d{end}; d >= date::sys_days{start}; d -= date::days{1}) {
    if (is_trading_day(Day{d})) return Day{d};
  }
  return std::nullopt;
}

// Empty means the period has no trading day, which differs from false, still open. The exact
// moment of the close already counts as closed, so a week normally closes on Friday rather than
// Sunday.
std::optional<bool> MarketCalendar::is_period_closed(Day day, std::string_view timeframe, Instant now) const {
  auto last = period_last_trading_day(day, timeframe);
  if (!last) return std::nullopt;
  return now >= close_datetime(*last).instant;
}

std::optional<Day> MarketCalendar::previous_closed_period_end(Day day, std::string_view timeframe, Instant now) const {
  // Starting on the day before the current period leaves that period out even if it has closed.
  // From Monday 2025-05-12 a daily KRX search passes Sunday and Saturday and returns Friday the
  // 9th, or Thursday the 8th if Friday's close is still ahead of now.
  Day cursor{date::sys_days{period_bounds(day, timeframe).first} - date::days{1}};
  // The limit counts periods, not days, and guarantees an end if no closed period is found.
  for (int i = 0; i < 400; ++i) {
    auto last = period_last_trading_day(cursor, timeframe);
    if (last) {
      auto closed = is_period_closed(cursor, timeframe, now);
      if (closed && *closed) return last;
    }
    cursor = Day{date::sys_days{period_bounds(cursor, timeframe).first} - date::days{1}};
  }
  return std::nullopt;
}

}  // namespace priceloom::calendar
