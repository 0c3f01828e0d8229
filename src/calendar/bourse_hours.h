#pragma once
// Market calendar and clock of KRX and the US market (NYSE/NASDAQ): session hours, holidays and
// early closes, bar periods, the state of a market at a moment, the light KRX probes, the market
// clock report with its summer-time outlook, and the report's Korean text.
//
// Time values: a day is `Day` (a plain date), a time of day is `TimeOfDay` (market-local wall
// clock, no zone), a moment is `Moment` (an instant with a zone). Zone-less date-times
// (`LocalTime`) enter only through `coerce_datetime`, which reads them as Seoul time; every other
// operation takes zone-aware moments, so there is no second reading of a zone-less value.
#include <array>
#include <chrono>
#include <compare>
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/clock.h"
#include "platform/json.h"

namespace priceloom::calendar {

using Zone = const date::time_zone*;

// A zone-aware date-time: an instant and the zone it is read in. Compare instants through `instant`.
struct Moment {
  Instant instant{};
  Zone zone = nullptr;
  bool operator==(const Moment&) const = default;

  // the same instant in another zone
  Moment in(Zone other) const { return Moment{instant, other}; }
  // wall-clock reading in the moment's zone
  LocalTime local() const;
  Day day() const;
  // time since local midnight
  Micros time_of_day() const;
  std::chrono::seconds utc_offset() const;
  // the zone's abbreviation at this instant (KST, EDT; "+04" where the database has no letters)
  std::string abbrev() const;
};

// An hour and minute on a market's wall clock.
struct TimeOfDay {
  int hour = 0;
  int minute = 0;
  constexpr std::chrono::minutes since_midnight() const { return std::chrono::minutes{hour * 60 + minute}; }
  auto operator<=>(const TimeOfDay&) const = default;
};

// One market day's session times, market-local. Absent pre_open / after_close: no such session.
// pre_close absent: the pre-market runs to regular_open; after_open absent: the after-market
// starts at regular_close.
struct SessionHours {
  std::optional<TimeOfDay> pre_open;
  TimeOfDay regular_open;
  TimeOfDay regular_close;
  std::optional<TimeOfDay> after_close;
  std::optional<TimeOfDay> pre_close;
  std::optional<TimeOfDay> after_open;
  bool operator==(const SessionHours&) const = default;
};

using HolidayNameFunc = std::function<std::optional<std::string>(Day)>;
using HoursFunc = std::function<SessionHours(Day)>;

// Calendar of one market: trading days, the close of a day, and bar periods.
struct MarketCalendar {
  Zone tz = nullptr;
  SessionHours hours;
  HolidayNameFunc holiday_name_func;
  HoursFunc hours_func;  // empty: `hours` serves every date
  bool use_extended_close = false;

  bool is_trading_day(Day day) const;
  // The session times of a day: hours_func's, or `hours`. The one place to ask for a day's
  // open and close (KRX moves them on some days).
  SessionHours session_hours(Day day) const;
  // the day's regular open in the calendar's zone (also for weekends and holidays)
  Moment open_datetime(Day day) const;
  // the day's close in the calendar's zone (also for weekends and holidays)
  Moment close_datetime(Day day) const;

  // "week": Monday..Sunday; "month": 1st..last; any other text: the day itself.
  static std::pair<Day, Day> period_bounds(Day day, std::string_view timeframe);
  std::optional<Day> period_last_trading_day(Day day, std::string_view timeframe) const;
  // absent when the period has no trading day
  std::optional<bool> is_period_closed(Day day, std::string_view timeframe, Instant now) const;
  std::optional<bool> is_period_closed(Day day, std::string_view timeframe, const Moment& now) const {
    return is_period_closed(day, timeframe, now.instant);
  }
  // the last trading day of the nearest earlier closed period (at most 400 periods back)
  std::optional<Day> previous_closed_period_end(Day day, std::string_view timeframe, Instant now) const;
  std::optional<Day> previous_closed_period_end(Day day, std::string_view timeframe, const Moment& now) const {
    return previous_closed_period_end(day, timeframe, now.instant);
  }
};

// ---- constants -------------------------------------------------------------------------------
Zone KST();  // Asia/Seoul
Zone ET();   // America/New_York
Zone UTC();

inline constexpr int DST_NOTICE_DAYS = 14;
inline constexpr Day KRX_AFTER_MARKET_START{date::year{2026}, date::month{9}, date::day{14}};
// no KRX pre-market session has a start date yet
inline constexpr std::optional<Day> KRX_PRE_MARKET_START = std::nullopt;
inline constexpr SessionHours KRX_HOURS{std::nullopt, {9, 0}, {15, 30}, std::nullopt, std::nullopt, std::nullopt};
inline constexpr SessionHours US_HOURS{TimeOfDay{4, 0}, {9, 30}, {16, 0}, TimeOfDay{20, 0}, std::nullopt, std::nullopt};
inline constexpr std::string_view SESSION_PRE_MARKET = "pre_market";
inline constexpr std::string_view SESSION_REGULAR = "regular";
inline constexpr std::string_view SESSION_AFTER_MARKET = "after_market";
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 3> SESSION_LABELS{{
    {"pre_market", "프리마켓"},
    {"regular", "정규장"},
    {"after_market", "애프터마켓"},
}};
inline constexpr std::chrono::minutes KRX_CLOSE_SETTLE{10};

// A KRX date off the usual pattern: a closure, or (open set) a trading day whose regular
// session runs at other times.
struct DatedHoliday {
  Day day;
  std::string_view name;
  std::optional<TimeOfDay> open = std::nullopt;
  std::optional<TimeOfDay> close = std::nullopt;
  bool closed() const { return !open.has_value(); }
};
// KRX dates without a fixed month and day, in date order: the closures of 2025 to 2029 and the
// college entrance exam days, on which the session runs 10:00-16:30 (add each year's as it is
// announced; the table holds them through 2027).
extern const std::array<DatedHoliday, 60> KRX_YEAR_SPECIFIC_HOLIDAYS;
// The first trading day of a year opens at 10:00 (close as usual).
inline constexpr TimeOfDay KRX_YEAR_FIRST_DAY_OPEN{10, 0};

// Korean label of a session name; absent for an unknown name.
std::optional<std::string_view> session_label(std::string_view session);

// ---- calendars -------------------------------------------------------------------------------
// The KRX session times of a day, the late-opening days included (any day is accepted; the
// rules do not look at whether it trades).
SessionHours krx_hours(Day day);
MarketCalendar krx_calendar(bool include_extended = false);
MarketCalendar us_calendar(bool include_extended = false);

// ---- holiday rules ---------------------------------------------------------------------------
// Monday = 0 .. Sunday = 6
int weekday_index(Day day);
std::optional<std::string> krx_holiday_name(Day day);
// the row of KRX_YEAR_SPECIFIC_HOLIDAYS for the day, or nullptr
const DatedHoliday* krx_dated_day(Day day);
std::optional<std::string> us_holiday_name(Day day);
SessionHours us_hours(Day day);
std::set<Day> us_early_close_days(int year);
Day observed_fixed(int year, int month, int day);
Day nth_weekday(int year, int month, int weekday, int nth);
Day last_weekday(int year, int month, int weekday);
Day good_friday(int year);

// ---- time helpers ----------------------------------------------------------------------------
// The moment at a wall-clock reading in a zone. A reading that a change skips or repeats takes
// the offset in force before the change (an hour that is skipped comes out one hour later).
Moment at_local(Zone zone, LocalTime local);
Moment at_local(Zone zone, Day day, TimeOfDay time);
// 2026-08-18T09:00:00+09:00
std::string iso_seconds(const Moment& m);
// 2026-08-18T09:00+09:00
std::string iso_minutes(const Moment& m);
// +0900 / -0400
std::string offset_compact(std::chrono::seconds offset);
// "HH:MM"
std::string hhmm(TimeOfDay value);
// reads "HH:MM" back; absent for other text
std::optional<TimeOfDay> parse_hhmm(std::string_view text);

// ---- session state of one market -------------------------------------------------------------
// null: now in Seoul time; a moment: unchanged.
Moment coerce_datetime(const std::optional<Moment>& now);
// a zone-less date-time: the same wall-clock reading in Seoul time
Moment coerce_datetime(LocalTime naive);

// An ISO 8601 date-time as text gives it: the wall-clock reading and, when written, its UTC offset.
struct IsoDateTime {
  LocalTime local;
  std::optional<std::chrono::seconds> utc_offset;
  bool operator==(const IsoDateTime&) const = default;
  // with an offset: that instant; without: Seoul wall-clock time
  Moment moment() const;
};
// Reads YYYY-MM-DD or YYYYMMDD, optionally followed by 'T' or a space and a time HH[:MM[:SS[.ffffff]]]
// (or HHMM[SS]) and an offset Z, ±HH, ±HH:MM or ±HHMM. Absent for any other text.
std::optional<IsoDateTime> parse_iso_datetime(std::string_view text);

struct SessionEntry {
  std::string_view name;
  TimeOfDay open;
  TimeOfDay close;
  bool operator==(const SessionEntry&) const = default;
  Json to_json() const;  // {"name", "open", "close"}
};
std::vector<SessionEntry> session_list(const SessionHours& hours);
// the session whose window [start, end) holds the time of day; absent between sessions
std::optional<std::string_view> current_session(Micros local_time, const SessionHours& hours);

struct NextSession {
  std::string_view name;
  Moment opens_at;  // in the zone of the moment asked about
  std::optional<std::string> opens_in;
  Json to_json() const;  // {"name", "opens_at_local", "opens_in"}
};
// the first session of now_local's day that starts strictly after now_local
std::optional<NextSession> next_session_today(const Moment& now_local, const std::vector<SessionEntry>& sessions);

struct SessionStatus {
  std::string status;
  std::string reason;
  bool operator==(const SessionStatus&) const = default;
};
SessionStatus session_status(Micros local_time, const SessionHours& hours, bool is_weekend,
                             const std::optional<std::string>& holiday_name);
// nearest trading day strictly after (+1) or before (-1) `start`
Day shift_trading_day(Day start, int direction, const HolidayNameFunc& holiday_name_func);

// The 21-key state of one market at now_local (a moment in the market's zone).
// viewer_zone: where next_open_viewer is shown (default: the viewer's zone of the process clock).
// hours_func: the session times of the next trading day, whose open may differ from today's
// (absent: today's `hours` serve).
Json build_market_state(const std::string& market, const std::string& timezone, const Moment& now_local,
                        const SessionHours& hours, const HolidayNameFunc& holiday_name_func,
                        Zone viewer_zone = nullptr, const HoursFunc& hours_func = {});

// ---- KRX live-quote probes (light: no state map, no outlook) ---------------------------------
bool krx_quotes_live(const std::optional<Moment>& now = std::nullopt);
std::optional<std::string_view> krx_session_now(const std::optional<Moment>& now = std::nullopt);
std::optional<double> krx_seconds_to_next_session(const std::optional<Moment>& now = std::nullopt);
// The US session that trades at the moment (pre-market, regular, after-hours), or absent.
std::optional<std::string_view> us_session_now(const std::optional<Moment>& now = std::nullopt);

// The result cache's "is the market open" answers: KRX quotes live, a US session running.
void install_cache_market_predicates();

// ---- offset changes and summer-time notices --------------------------------------------------
struct OffsetChange {
  std::string at;  // change instant in the new offset, to the minute
  std::int64_t days_until = 0;
  std::int64_t shift_minutes = 0;
  std::string from_abbr;
  std::string to_abbr;
  std::string kind;  // "start" / "end"
  bool operator==(const OffsetChange&) const = default;
  Json to_json() const;
};
// First change of tz's UTC offset strictly after `after`, within horizon_days (day scan, then bisection).
std::optional<OffsetChange> next_offset_change(Zone tz, Instant after, int horizon_days = 400);
// HH:MM in tz of on_day at open_time read in market_tz
std::string open_time_in(Zone tz, Zone market_tz, Day on_day, TimeOfDay open_time);

struct OutlookMarket {
  std::string key;
  Zone zone;
  const Json* state;  // market state with "regular_open"
};
Json dst_outlook(const Moment& now, const Moment& viewer, const std::vector<OutlookMarket>& markets);
// Korean notice sentences for the report's "dst" entry (at most two, KRX first)
std::vector<std::string> dst_warnings(const Json& clock);

// ---- viewer time and duration text -----------------------------------------------------------
Moment viewer_now();
// 1일 1시간 / 1일 / 5시간 20분 / 1시간 / 0분; absent for absent or negative input (truncates)
std::optional<std::string> fmt_duration(std::optional<double> seconds);

// ---- market clock report and its text --------------------------------------------------------
inline constexpr std::string_view BOURSE_HOURS_SOURCE = "priceloom.bourse_hours";
inline constexpr std::string_view BOURSE_HOURS_JSON_START = "BOURSE_HOURS_JSON_START";
inline constexpr std::string_view BOURSE_HOURS_JSON_END = "BOURSE_HOURS_JSON_END";

Json get_bourse_hours(const std::optional<Moment>& now = std::nullopt);
std::string format_bourse_hours(const Json& clock);
std::vector<std::string> market_lines(std::string_view label, std::string_view key, const Json& state,
                                      const Json& viewer);
std::string status_label(std::string_view status, std::optional<std::string_view> market = std::nullopt);

}  // namespace priceloom::calendar
