// Market clock report: offset changes and summer-time notices, the report map and its Korean text.
#include "calendar/bourse_hours.h"
#include "calendar/bourse_hours_internal.h"
#include "platform/error.h"
#include "platform/pyjson.h"
#include "platform/pytext.h"

namespace priceloom::calendar {

using namespace std::chrono;

// ---- offset changes --------------------------------------------------------------------------
Json OffsetChange::to_json() const {
  Json j = Json::object();
  j["at"] = at;
  j["days_until"] = days_until;
  j["shift_minutes"] = shift_minutes;
  j["from_abbr"] = from_abbr;
  j["to_abbr"] = to_abbr;
  j["kind"] = kind;
  return j;
}

namespace {

// The zone's offset at increasing instants: one database look-up per offset period, not per probe.
class OffsetProbe {
 public:
  explicit OffsetProbe(Zone tz) : tz_(tz) {}
  seconds at(Instant t) {
    const auto s = date::floor<seconds>(t);
    // The cached period is half-open: an instant equal to end belongs to the next period and
    // triggers a new look-up. valid_ starts false because the zeroed info_ describes no real
    // period.
    if (!valid_ || s < info_.begin || s >= info_.end) {
      info_ = tz_->get_info(s);
      valid_ = true;
    }
    return info_.offset;
  }

 private:
  Zone tz_;
  date::sys_info info_{};
  bool valid_ = false;
};

}  // namespace

// Steps forward 24 hours at a time until the offset differs from the one at after, then halves the
// bracket between the last unchanged probe and the first changed one. Gives nullopt when no probe
// within horizon_days differs.
std::optional<OffsetChange> next_offset_change(Zone tz, Instant after, int horizon_days) {
  // Probing the offset at chosen instants (rather than asking for the next transition) keeps
  // abbreviation-only transitions out, and days_until is measured to the end of the final bracket.
  const Instant base = after;
  OffsetProbe offset_at(tz);
  const seconds offset0 = offset_at.at(base);
  Instant lo = base;
  std::optional<Instant> hi;
  for (int day = 1; day <= horizon_days; ++day) {
    Instant probe = base + duration_cast<Micros>(hours{24}) * day;
    if (offset_at.at(probe) != offset0) {
      hi = probe;
      break;
    }
    // Moving lo along keeps the bracket one day wide, so the bisection below needs only eleven
    // halvings to get from 1440 minutes to under one.
    lo = probe;
  }
  if (!hi) return std::nullopt;
  // On each pass lo still has the old offset and hi the new one. At the end hi lies at the change
  // or less than a minute after it.
  while (*hi - lo > minutes{1}) {
    Instant mid = lo + (*hi - lo) / 2;
    if (offset_at.at(mid) == offset0) {
      lo = mid;
    } else {
      hi = mid;
    }
  }
  const auto new_info = tz->get_info(*hi);
  const std::int64_t diff = (new_info.offset - offset0).count();
  // C++ integer division rounds toward zero, so negative differences are floored by hand: -3600
  // gives -(3659 / 60) = -60, and -90 gives -(149 / 60) = -2.
  const std::int64_t shift = diff >= 0 ? diff / 60 : -((-diff + 59) / 60);  // floor division
  // The new offset is already applied here, so a change at 02:00 that moves clocks forward an hour
  // is reported as 03:00.
  const LocalTime local{hi->time_since_epoch() + duration_cast<Micros>(new_info.offset)};
  // Whole 24-hour units, truncated: a change 3 days and 20 hours away counts as 3, and one less
  // than a day away as 0.
  const std::int64_t days = (*hi - base) / duration_cast<Micros>(hours{24});

  OffsetChange c;
  // Flooring to the minute removes the bisection's leftover seconds when the change falls on a
  // whole minute.
  c.at = detail::format_local(date::floor<minutes>(local), new_info.offset, false);
  c.days_until = days < 0 ? 0 : days;
  c.shift_minutes = shift;
  c.from_abbr = tz->get_info(base).abbrev;
  c.to_abbr = new_info.abbrev;
  // The kind follows the sign of the shift alone; the zone's own daylight-saving flag is not
  // consulted.
  c.kind = shift > 0 ? "start" : "end";
  return c;
}

// Gives the opening time as a clock reading in tz. The slice takes the five characters after the
// ten-character date and its separator; the date is dropped, so an opening that lands on the
// neighbouring day in tz is not marked as such.
std::string open_time_in(Zone tz, Zone market_tz, Day on_day, TimeOfDay open_time) {
  Moment m = at_local(market_tz, on_day, open_time).in(tz);
  return iso_minutes(m).substr(11, 5);
}

// ---- summer-time outlook ---------------------------------------------------------------------
Json dst_outlook(const Moment& now, const Moment& viewer, const std::vector<OutlookMarket>& markets) {
  const std::optional<OffsetChange> viewer_change = next_offset_change(viewer.zone, now.instant);
  Json out = Json::object();
  if (viewer_change) {
    Json v = viewer_change->to_json();
    v["has_dst"] = true;
    out["viewer"] = std::move(v);
  } else {
    out["viewer"] = Json{{"has_dst", false}};
  }
  for (const OutlookMarket& m : markets) {
    const std::optional<OffsetChange> market_change = next_offset_change(m.zone, now.instant);
    const OffsetChange* chosen = nullptr;
    std::string cause;
    if (market_change) {
      chosen = &*market_change;
      cause = "market";
    }
    // Strictly less, so on equal day counts the market's own change is kept. chosen only points at
    // one of the two optionals; to_json copies its values out before market_change ends with the
    // iteration.
    if (viewer_change && (!chosen || viewer_change->days_until < chosen->days_until)) {
      chosen = &*viewer_change;
      cause = "viewer";
    }
    if (!chosen) {
      out[m.key] = Json{{"has_dst", false}, {"market_has_dst", false}};
      continue;
    }
    const Day change_day = *parse_iso_day(chosen->at.substr(0, 10));
    // The following day is used so that the opening is read after the change has passed, whatever
    // hour it happens at.
    const Day day_after{date::sys_days{change_day} + date::days{1}};
    const auto open = parse_hhmm(m.state->at("regular_open").get<std::string>());
    if (!open) throw InvalidValueError("regular_open 형식이 HH:MM 이 아닙니다: " + m.state->at("regular_open").dump());
    // Both readings use the same regular_open and differ only in the day, so a difference can come
    // only from the offsets. A 09:30 New York opening seen from Seoul goes from 23:30 to 22:30
    // when summer time starts; seen from New York it stays 09:30.
    const std::string now_text = open_time_in(viewer.zone, m.zone, now.in(m.zone).day(), *open);
    const std::string after_text = open_time_in(viewer.zone, m.zone, day_after, *open);
    Json e = chosen->to_json();
    e["has_dst"] = true;
    e["market_has_dst"] = market_change.has_value();
    e["cause"] = cause;
    // Inclusive: a change exactly DST_NOTICE_DAYS away is already imminent.
    e["imminent"] = chosen->days_until <= DST_NOTICE_DAYS;
    e["open_in_viewer_now"] = now_text;
    e["open_in_viewer_after"] = after_text;
    e["open_time_shifts"] = now_text != after_text;
    out[m.key] = std::move(e);
  }
  return out;
}

// Writes one sentence per market whose change is imminent. The outlook's viewer entry is not read
// here; a viewer's change is told through the markets it is the cause for, so the same change can
// appear once for each of them.
std::vector<std::string> dst_warnings(const Json& clock) {
  const Json& dst = clock.at("dst");
  std::vector<std::string> out;
  const std::pair<const char*, const char*> markets[] = {{"krx", "한국장"}, {"us", "미국장"}};
  for (const auto& [key, name] : markets) {
    if (!dst.is_object() || !dst.contains(key)) continue;
    const Json& e = dst.at(key);
    if (!pytext::truthy(e)) continue;
    if (!pytext::truthy(e.value("has_dst", Json(false))) || !pytext::truthy(e.value("imminent", Json(false)))) continue;
    const std::string label = e.at("kind") == "start" ? "서머타임 시작" : "서머타임 해제";
    const std::string who = e.at("cause") == "viewer" ? "현지" : name;
    std::string s = who + " " + label + "까지 " + pytext::py_str(e.at("days_until")) + "일 (" +
                    pytext::slice(pytext::py_str(e.at("at")), 0, 10) + ", " + pytext::py_str(e.at("from_abbr")) +
                    "→" + pytext::py_str(e.at("to_abbr")) + ")";
    if (pytext::truthy(e.at("open_time_shifts"))) {
      s += std::string(" — 이후 ") + name + " 개장이 사용자 기준 " + pytext::py_str(e.at("open_in_viewer_now")) +
           " → " + pytext::py_str(e.at("open_in_viewer_after")) + " 로 바뀝니다";
    } else {
      s += std::string(" — ") + name + " 개장 시각은 그대로입니다";
    }
    out.push_back(std::move(s));
  }
  return out;
}

// ---- report ----------------------------------------------------------------------------------
Json get_bourse_hours(const std::optional<Moment>& now) {
  const Moment moment = coerce_datetime(now);
  const Moment now_kst = moment.in(KST());
  const Moment now_et = moment.in(ET());
  const Zone viewer_zone = viewer_now().zone;
  // Each market needs the calendar day of its own zone: at 08:00 on a Tuesday in Seoul it is still
  // Monday in New York, and hours and holidays must be looked up for that Monday.
  const Day kst_day = now_kst.day();
  const Day et_day = now_et.day();

  Json krx = build_market_state("KRX", "Asia/Seoul", now_kst, krx_hours(kst_day), krx_holiday_name, viewer_zone,
                                krx_hours);
  Json us = build_market_state("NYSE/NASDAQ", "America/New_York", now_et, us_hours(et_day), us_holiday_name,
                               viewer_zone, us_hours);

  const Moment viewer = moment.in(viewer_zone);
  // Must run before krx and us are moved into r below, because the outlook reads regular_open
  // through these pointers.
  Json dst = dst_outlook(moment, viewer, {{"krx", KST(), &krx}, {"us", ET(), &us}});

  const auto viewer_info = viewer_zone->get_info(viewer.instant);
  Json v = Json::object();
  v["now"] = iso_seconds(viewer);
  v["tz"] = viewer_info.abbrev;
  v["utc_offset"] = offset_compact(viewer_info.offset);
  // Compares offsets, not zones, so a viewer in Tokyo counts as being on Korean time.
  v["same_as_kst"] = viewer_info.offset == now_kst.utc_offset();

  Json r = Json::object();
  r["dst"] = std::move(dst);
  r["source"] = std::string(BOURSE_HOURS_SOURCE);
  r["now_kst"] = iso_seconds(now_kst);
  r["now_et"] = iso_seconds(now_et);
  r["viewer"] = std::move(v);
  r["krx"] = std::move(krx);
  r["us"] = std::move(us);
  r["warnings"] = Json::array({
      "Holiday calendars include regular exchange holidays and known 2025-2027 KRX date-specific closures.",
      "Unexpected exchange closures are not knowable until the exchange announces them.",
  });
  return r;
}

// ---- report text -----------------------------------------------------------------------------
namespace {

// a value the text shows only when it is set: present, not null, not empty
const Json* set_value(const Json& obj, const char* key) {
  // The result points into obj, so it must not outlive it. Anything but a JSON object gives
  // nullptr instead of throwing.
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  if (it == obj.end() || !pytext::truthy(*it)) return nullptr;
  return &*it;
}

std::string text_of(const Json& v) { return pytext::py_str(v); }

std::string required_label(const Json& session_name) {
  auto label = session_label(session_name.is_string() ? session_name.get<std::string>() : std::string());
  if (!label) throw InvalidValueError("알 수 없는 세션 이름: " + pytext::py_repr(session_name));
  return std::string(*label);
}

std::string viewer_zone_name(const Json& viewer) {
  if (const Json* tz = set_value(viewer, "tz")) return text_of(*tz);
  return text_of(viewer.at("utc_offset"));
}

}  // namespace

// The two extended sessions have their own KRX names; other statuses, and a call without a market,
// go through the table. A code the table lacks is returned unchanged.
std::string status_label(std::string_view status, std::optional<std::string_view> market) {
  if (market == "krx") {
    if (status == "pre_market") return std::string(*session_label(SESSION_PRE_MARKET));
    if (status == "after_hours") return std::string(*session_label(SESSION_AFTER_MARKET));
  }
  static const std::pair<std::string_view, std::string_view> labels[] = {
      {"closed_weekend", "주말 휴장"}, {"closed_holiday", "휴장"},     {"closed_before_open", "개장 전"},
      {"pre_market", "장전"},          {"regular", "정규장"},          {"after_hours", "시간외"},
      {"closed_after_hours", "장마감"},
  };
  for (const auto& [code, label] : labels) {
    if (code == status) return std::string(label);
  }
  return std::string(status);
}

// Turns a map from build_market_state into text lines. Fields read with at() must exist, while
// those read through set_value may be null and then drop their line.
std::vector<std::string> market_lines(std::string_view label, std::string_view key, const Json& state,
                                      const Json& viewer) {
  std::vector<std::string> lines;
  const bool is_open = pytext::truthy(state.at("is_open"));
  lines.push_back("- " + std::string(label) + ": " + status_label(text_of(state.at("status")), key) + " (" +
                  text_of(state.at("reason")) + ")");

  if (const Json* sessions = set_value(state, "sessions"); sessions && sessions->is_array()) {
    std::vector<std::string> parts;
    bool has_pre = false;
    for (const Json& e : *sessions) {
      if (e.at("name") == SESSION_PRE_MARKET) has_pre = true;
      parts.push_back(required_label(e.at("name")) + " " + text_of(e.at("open")) + "~" + text_of(e.at("close")));
    }
    if (key == "krx" && !has_pre) parts.push_back("프리마켓 미시행");
    lines.push_back("  세션(현지 시장시각): " + pytext::join(parts, " · "));
  }

  const Json* closes_in = set_value(state, "closes_in");
  const Json* current = set_value(state, "current_session");
  const Json* session_closes_in = set_value(state, "session_closes_in");
  // closes_in is filled only in the regular session. In an extended session the remaining time
  // comes from session_closes_in, and the line adds the regular close to keep the two apart.
  if (is_open && closes_in) {
    lines.push_back("  정규장 마감까지 " + text_of(*closes_in) + " 남음");
  } else if (current && session_closes_in) {
    lines.push_back("  " + required_label(*current) + " 진행 중 - 종료까지 " + text_of(*session_closes_in) +
                    " 남음 (정규장은 " + text_of(state.at("regular_close")) + "에 마감, 정규장 수치와 섞지 마세요)");
  }

  if (!is_open) {
    const Json* next = set_value(state, "next_session");
    // A regular session that comes next is skipped here because the opens_in line below already
    // counts down to it.
    if (next && next->is_object() && next->at("name") != SESSION_REGULAR) {
      lines.push_back("  " + required_label(next->at("name")) + " 개장까지 " + text_of(next->at("opens_in")) + " 남음");
    }
    if (const Json* opens_in = set_value(state, "opens_in")) {
      lines.push_back("  정규장 개장까지 " + text_of(*opens_in) + " 남음");
    }
  }

  lines.push_back("  최근 거래일: " + text_of(state.at("last_trading_day")) + " / 다음 개장: " +
                  text_of(state.at("next_open_local")) + " (현지 시장시각)");

  const bool other_view = !pytext::truthy(viewer.at("same_as_kst")) || state.at("timezone") != "Asia/Seoul";
  if (other_view) {
    const std::string local = text_of(state.at("next_open_local"));
    const std::string in_viewer = text_of(state.at("next_open_viewer"));
    // The first 16 characters are the date and HH:MM without the offset, so a viewer whose clock
    // reads the same as the market's gets no second opening line.
    if (pytext::slice(in_viewer, 0, 16) != pytext::slice(local, 0, 16)) {
      lines.push_back("  → 사용자 현지(" + viewer_zone_name(viewer) + ") 기준 개장: " + in_viewer);
    }
  }
  return lines;
}

std::string format_bourse_hours(const Json& clock) {
  const Json& viewer = clock.at("viewer");
  std::vector<std::string> lines;
  lines.emplace_back("시장 캘린더");
  lines.push_back("- 기준: " + text_of(clock.at("now_kst")) + " KST / " + text_of(clock.at("now_et")) + " ET");
  if (!pytext::truthy(viewer.at("same_as_kst"))) {
    lines.push_back("- 사용자 현지: " + text_of(viewer.at("now")) + " (" + viewer_zone_name(viewer) +
                    ") — 아래 '개장까지 남은 시간'은 어디서 보든 동일합니다");
  }
  // The range-for keeps the returned vector alive for the whole loop, so its strings can be moved
  // out.
  for (std::string& l : market_lines("한국장", "krx", clock.at("krx"), viewer)) lines.push_back(std::move(l));
  for (std::string& l : market_lines("미국장", "us", clock.at("us"), viewer)) lines.push_back(std::move(l));
  for (std::string& w : dst_warnings(clock)) lines.push_back("- ⏰ " + w);
  lines.emplace_back("");
  lines.emplace_back(BOURSE_HOURS_JSON_START);
  // The full map follows the prose between two marker lines, so the data can be cut out of the
  // text without reading the Korean lines.
  lines.push_back(pyjson::dumps_sorted_unicode(clock));
  lines.emplace_back(BOURSE_HOURS_JSON_END);
  return pytext::join(lines, "\n");
}

}  // namespace priceloom::calendar
