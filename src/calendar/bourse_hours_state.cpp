// Session state of one market, the light KRX/US probes, viewer time and duration text.
#include <cmath>

#include "calendar/bourse_hours.h"
#include "platform/cache.h"

namespace priceloom::calendar {

using namespace std::chrono;

namespace {

// Time since midnight in the unit of Moment's time of day, so that the two compare directly.
Micros us_of(TimeOfDay t) { return duration_cast<Micros>(t.since_midnight()); }

double seconds_between(const Moment& from, const Moment& to) {
  return duration<double>(to.instant - from.instant).count();
}

// The result is never empty: a negative span becomes 0.0, which fmt_duration prints as zero
// minutes, whereas it would turn a negative number into no text.
std::optional<double> non_negative(double s) { return s > 0.0 ? s : 0.0; }

Json json_text(const std::optional<std::string>& s) { return s ? Json(*s) : Json(nullptr); }

// Without a closing time of its own the pre-market runs up to the regular open; likewise, the
// after-hours session starts at the regular close when after_open is unset.
TimeOfDay pre_end(const SessionHours& h) { return h.pre_close.value_or(h.regular_open); }
TimeOfDay after_start(const SessionHours& h) { return h.after_open.value_or(h.regular_close); }

}  // namespace

// ---- viewer time and duration text -----------------------------------------------------------
Moment viewer_now() {
  const Clock& c = clock();
  return Moment{c.now(), c.viewer_zone()};
}

// Shows at most two units and cuts off the rest: 93784 seconds is 1 day, 2 hours, 3 minutes and 4
// seconds and gives "1일 2시간", while 59 seconds gives "0분". An absent, NaN or negative input gives
// nullopt.
std::optional<std::string> fmt_duration(std::optional<double> seconds) {
  if (!seconds || std::isnan(*seconds) || *seconds < 0) return std::nullopt;
  auto s = static_cast<long long>(std::trunc(*seconds));
  long long days = s / 86400;
  long long rest = s - days * 86400;
  long long hours = rest / 3600;
  rest -= hours * 3600;
  long long minutes = rest / 60;
  if (days > 0) {
    if (hours > 0) return std::to_string(days) + "일 " + std::to_string(hours) + "시간";
    return std::to_string(days) + "일";
  }
  if (hours > 0) {
    if (minutes > 0) return std::to_string(hours) + "시간 " + std::to_string(minutes) + "분";
    return std::to_string(hours) + "시간";
  }
  return std::to_string(minutes) + "분";
}

// ---- session pieces --------------------------------------------------------------------------
Moment coerce_datetime(const std::optional<Moment>& now) {
  if (now) return *now;
  return Moment{clock().now(), KST()};
}

Moment coerce_datetime(LocalTime naive) { return at_local(KST(), naive); }

Json SessionEntry::to_json() const {
  Json j = Json::object();
  j["name"] = std::string(name);
  j["open"] = hhmm(open);
  j["close"] = hhmm(close);
  return j;
}

// The entries must stay in order of opening, because next_session_today returns the first one that
// starts later. The regular session is always listed; pre_open and after_close decide whether the
// other two are.
std::vector<SessionEntry> session_list(const SessionHours& h) {
  std::vector<SessionEntry> out;
  if (h.pre_open) out.push_back({SESSION_PRE_MARKET, *h.pre_open, pre_end(h)});
  out.push_back({SESSION_REGULAR, h.regular_open, h.regular_close});
  if (h.after_close) out.push_back({SESSION_AFTER_MARKET, after_start(h), *h.after_close});
  return out;
}

// Sessions are half-open, so at the exact regular open the answer is the regular session and at
// its close no longer. Only the time of day is looked at; callers have to rule out weekends and
// holidays first.
std::optional<std::string_view> current_session(Micros t, const SessionHours& h) {
  if (h.pre_open && us_of(*h.pre_open) <= t && t < us_of(pre_end(h))) return SESSION_PRE_MARKET;
  if (us_of(h.regular_open) <= t && t < us_of(h.regular_close)) return SESSION_REGULAR;
  if (h.after_close && us_of(after_start(h)) <= t && t < us_of(*h.after_close)) return SESSION_AFTER_MARKET;
  return std::nullopt;
}

Json NextSession::to_json() const {
  Json j = Json::object();
  j["name"] = std::string(name);
  j["opens_at_local"] = iso_minutes(opens_at);
  j["opens_in"] = json_text(opens_in);
  return j;
}

std::optional<NextSession> next_session_today(const Moment& now_local, const std::vector<SessionEntry>& sessions) {
  Day today = now_local.day();
  for (const SessionEntry& e : sessions) {
    Moment start = at_local(now_local.zone, today, e.open);
    // Strictly later: a session that opens at this very instant is the current one, not the next.
    if (start.instant > now_local.instant) {
      return NextSession{e.name, start, fmt_duration(seconds_between(now_local, start))};
    }
  }
  return std::nullopt;
}

// The order of the checks decides the answer: a holiday on a weekend is reported as a weekend, and
// the time of day counts only on other days.
SessionStatus session_status(Micros t, const SessionHours& h, bool is_weekend,
                             const std::optional<std::string>& holiday_name) {
  if (is_weekend) return {"closed_weekend", "Weekend"};
  if (holiday_name && !holiday_name->empty()) return {"closed_holiday", *holiday_name};
  if (auto cur = current_session(t, h)) {
    if (*cur == SESSION_PRE_MARKET) return {"pre_market", "Before regular session"};
    if (*cur == SESSION_REGULAR) return {"regular", "Regular session"};
    return {"after_hours", "After-hours session"};
  }
  // From here on no session is running, so t lies in a gap. With a pre-market from 08:00 to 08:50
  // and a regular open at 09:00, 08:55 gets the "Pre-market ended" reason and 07:30 the "Before
  // pre-market" one.
  if (t < us_of(h.regular_open)) {
    if (h.pre_open && t >= us_of(*h.pre_open)) return {"closed_before_open", "Pre-market ended, before regular session"};
    if (h.pre_open) return {"closed_before_open", "Before pre-market or opening session"};
    return {"closed_before_open", "Before regular session"};
  }
  // The regular session is over at this point, since t is neither before its open nor inside it.
  // This branch covers a pause before the after-hours session.
  if (h.after_close && t < us_of(after_start(h))) {
    return {"closed_after_hours", "Regular session ended, after-hours session opens later"};
  }
  if (h.after_close) return {"closed_after_hours", "Regular and after-hours sessions ended"};
  return {"closed_after_hours", "Regular session ended"};
}

// Finds the nearest trading day before or after start, never start itself: from a Friday, +1 gives
// Monday unless that is a holiday. direction must be +1 or -1; with 0 the loop would never leave a
// non-trading day.
Day shift_trading_day(Day start, int direction, const HolidayNameFunc& holiday_name_func) {
  date::sys_days d = date::sys_days{start} + date::days{direction};
  while (weekday_index(Day{d}) >= 5 || holiday_name_func(Day{d}).has_value()) d += date::days{direction};
  return Day{d};
}

// ---- market state ----------------------------------------------------------------------------
Json build_market_state(const std::string& market, const std::string& timezone, const Moment& now_local,
                        const SessionHours& hours, const HolidayNameFunc& holiday_name_func, Zone viewer_zone,
                        const HoursFunc& hours_func) {
  // now_local must already be in the market's zone, because the day, the time of day and all
  // session times are read from it. A null viewer_zone falls back to the clock's viewer zone.
  if (!viewer_zone) viewer_zone = clock().viewer_zone();
  Day today = now_local.day();
  Micros t = now_local.time_of_day();
  std::optional<std::string> holiday = holiday_name_func(today);
  bool weekend = weekday_index(today) >= 5;
  bool trading = !weekend && !holiday.has_value();
  SessionStatus st = session_status(t, hours, weekend, holiday);
  bool before_open = t < us_of(hours.regular_open);

  // The regular open is the turning point. With a 09:00 open on a Wednesday between trading days,
  // 08:00 gives Tuesday as last and Wednesday as next, and 10:00 gives Wednesday and Thursday.
  Day last_trading = (trading && !before_open) ? today : shift_trading_day(today, -1, holiday_name_func);
  Day next_trading = (trading && before_open) ? today : shift_trading_day(today, +1, holiday_name_func);

  // the next trading day may open at another time than today (KRX's late-opening days)
  const TimeOfDay next_open = hours_func ? hours_func(next_trading).regular_open : hours.regular_open;
  Moment open = at_local(now_local.zone, next_trading, next_open);
  Moment close = at_local(now_local.zone, today, hours.regular_close);
  std::optional<double> to_close, to_open;
  // Exactly one of the two spans is set, so closes_in is null outside the regular session and
  // opens_in is null during it. In after-hours trading opens_in counts to the next trading day.
  if (st.status == "regular") {
    to_close = non_negative(seconds_between(now_local, close));
  } else {
    to_open = non_negative(seconds_between(now_local, open));
  }

  std::vector<SessionEntry> sessions = session_list(hours);
  std::optional<std::string_view> current;
  // current_session knows nothing of weekends or holidays, so it is asked only on trading days.
  if (trading) current = current_session(t, hours);

  // Stays empty in the regular session, whose end is already given by closes_in.
  std::optional<TimeOfDay> session_end;
  if (current == SESSION_PRE_MARKET) session_end = pre_end(hours);
  if (current == SESSION_AFTER_MARKET) session_end = hours.after_close;
  std::optional<double> to_session_end;
  if (session_end) to_session_end = non_negative(seconds_between(now_local, at_local(now_local.zone, today, *session_end)));

  std::optional<NextSession> next;
  if (trading) next = next_session_today(now_local, sessions);

  Json sessions_json = Json::array();
  for (const SessionEntry& e : sessions) sessions_json.push_back(e.to_json());

  Json s = Json::object();
  s["market"] = market;
  s["timezone"] = timezone;
  s["status"] = st.status;
  s["is_open"] = st.status == "regular";
  s["is_trading_day"] = trading;
  s["is_weekend"] = weekend;
  s["is_holiday"] = holiday.has_value();
  s["reason"] = st.reason;
  s["last_trading_day"] = format_iso_day(last_trading);
  s["next_trading_day"] = format_iso_day(next_trading);
  // These are today's hours; next_open_local may show another time when the next trading day opens
  // differently.
  s["regular_open"] = hhmm(hours.regular_open);
  s["regular_close"] = hhmm(hours.regular_close);
  s["next_open_local"] = iso_minutes(open);
  s["next_open_viewer"] = iso_minutes(open.in(viewer_zone));
  s["opens_in"] = json_text(fmt_duration(to_open));
  s["closes_in"] = json_text(fmt_duration(to_close));
  s["sessions"] = std::move(sessions_json);
  s["current_session"] = current ? Json(std::string(*current)) : Json(nullptr);
  s["extended_session_open"] = current == SESSION_PRE_MARKET || current == SESSION_AFTER_MARKET;
  s["session_closes_in"] = json_text(fmt_duration(to_session_end));
  s["next_session"] = next ? next->to_json() : Json(nullptr);
  return s;
}

// ---- light probes ----------------------------------------------------------------------------
namespace {

// t is the time since Seoul midnight and hours are those of the same Seoul day, so the two can be
// passed to current_session together.
struct KrxNow {
  Moment local;
  Micros t;
  SessionHours hours;
};

// The Seoul reading of the moment, or absent on a weekend or KRX holiday.
std::optional<KrxNow> krx_trading_now(const std::optional<Moment>& now) {
  // The conversion has to come before the day is taken: 23:30 UTC on a Sunday is 08:30 on Monday
  // in Seoul, which can be a trading day.
  Moment local = coerce_datetime(now).in(KST());
  LocalTime l = local.local();
  auto dp = date::floor<date::days>(l);
  Day day{dp};
  if (weekday_index(day) >= 5 || krx_holiday_name(day)) return std::nullopt;
  return KrxNow{local, l - dp, krx_hours(day)};
}

}  // namespace

// True during any KRX session and also for KRX_CLOSE_SETTLE after the regular close, even if no
// session is running then. The end of that window is exclusive.
bool krx_quotes_live(const std::optional<Moment>& now) {
  auto k = krx_trading_now(now);
  if (!k) return false;
  if (current_session(k->t, k->hours)) return true;
  Micros close = us_of(k->hours.regular_close);
  return close <= k->t && k->t < close + duration_cast<Micros>(KRX_CLOSE_SETTLE);
}

std::optional<std::string_view> krx_session_now(const std::optional<Moment>& now) {
  auto k = krx_trading_now(now);
  if (!k) return std::nullopt;
  return current_session(k->t, k->hours);
}

// Null on a non-trading day and once the day's last session has begun; it does not look ahead to
// the next day. A result is always positive, since the next session starts strictly later.
std::optional<double> krx_seconds_to_next_session(const std::optional<Moment>& now) {
  auto k = krx_trading_now(now);
  if (!k) return std::nullopt;
  auto next = next_session_today(k->local, session_list(k->hours));
  if (!next) return std::nullopt;
  return seconds_between(k->local, next->opens_at);
}

std::optional<std::string_view> us_session_now(const std::optional<Moment>& now) {
  Moment local = coerce_datetime(now).in(ET());
  LocalTime l = local.local();
  auto dp = date::floor<date::days>(l);
  Day day{dp};
  const Micros t = l - dp;
  // every US day's sessions lie within pre_open..after_close of US_HOURS (early closes move only
  // the regular close), so most of the day is answered before the holiday rules are worked out
  if (t < us_of(*US_HOURS.pre_open) || t >= us_of(*US_HOURS.after_close)) return std::nullopt;
  // The weekday and holiday are those of the New York day, and us_hours(day) then applies that
  // day's own regular close.
  if (weekday_index(day) >= 5 || us_holiday_name(day)) return std::nullopt;
  return current_session(t, us_hours(day));
}

// The predicates read the clock each time they are run, not at installation. The Korean one
// includes the settling time after the close; the US one counts pre-market and after-hours trading
// as open.
void install_cache_market_predicates() {
  cache::set_market_open_predicate(cache::Market::Krx, [] { return krx_quotes_live(); });
  cache::set_market_open_predicate(cache::Market::Us, [] { return us_session_now().has_value(); });
}

}  // namespace priceloom::calendar
