/*
 * Builds the metadata envelope appended to tool results and the provider fields that go with it.
 * build_meta checks its arguments against the fixed vocabularies before it assembles anything, so
 * a refused value throws and no partial envelope exists. It then adds the warnings that the basis
 * and session call for, reads the data day through normalize_day and asks viewer_tz for the viewer
 * block. append_meta turns the finished object into text between two markers. provider_extension
 * works separately and returns its own object, using read_iso_datetime to refuse timestamps
 * without an offset. Nothing is stored between calls; the present time comes from the shared
 * clock().
 */
#include "surface/reply_envelope.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>

#include "platform/error.h"
#include "platform/pyjson.h"
#include "platform/pytext.h"

namespace priceloom::surface {

namespace {

using std::chrono::seconds;

std::string display(std::string_view value) { return pytext::py_repr(value); }

std::string sorted_list(const std::set<std::string, std::less<>>& words) {
  Json list = Json::array();
  for (const auto& w : words) list.push_back(w);  // std::set iterates in code-point order
  return pytext::py_repr(list);
}

// The sign is taken before the absolute value, so the divisions work on a positive total. For
// -12600 seconds, hours is 3 and minutes is 1800 / 60 = 30, giving "-03:30" with the colon and
// "-0330" without. Leftover seconds are dropped.
std::string offset_text(seconds offset, bool colon) {
  const char sign = offset < seconds{0} ? '-' : '+';
  const long long total = std::llabs(offset.count());
  const long long hours = total / 3600, minutes = (total % 3600) / 60;
  char buf[48];
  std::snprintf(buf, sizeof buf, colon ? "%c%02lld:%02lld" : "%c%02lld%02lld", sign, hours, minutes);
  return buf;
}

// A zoned moment prints its local time with the offset in force at that instant: 00:00:00 UTC in a
// +9 hour zone gives 09:00:00+09:00. A wall-clock moment gets no suffix, since its offset is
// unknown. Both are floored to whole seconds first because %T would otherwise print the fraction.
std::string iso_seconds(const MetaMoment& moment) {
  if (const auto* zoned = std::get_if<date::zoned_time<Micros>>(&moment)) {
    const auto sys = date::floor<seconds>(zoned->get_sys_time());
    const auto info = zoned->get_time_zone()->get_info(sys);
    const auto local = date::local_seconds{sys.time_since_epoch()} + info.offset;
    return date::format("%FT%T", local) + offset_text(info.offset, true);
  }
  const auto& local = std::get<LocalTime>(moment);
  return date::format("%FT%T", date::floor<seconds>(local));
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

const date::time_zone* KST() { return kst_zone(); }

// Falsy values such as null or empty text end as null. A number goes through its text form, so
// 20260813 and "2026.08.13" both give "2026-08-13".
Json normalize_day(const Json& value) {
  const std::string text = pytext::truthy(value) ? pytext::strip(pytext::py_str(value)) : std::string();
  if (text.empty()) return nullptr;
  std::string digits;
  // Separators are dropped wherever they stand, and digits after the eighth, such as a time of
  // day, are ignored. Months and days therefore need their leading zero: "2026-8-13" leaves seven
  // digits and yields null.
  for (char c : text)
    if (is_digit(c)) digits += c;
  if (digits.size() < 8) return nullptr;
  const int y = std::atoi(digits.substr(0, 4).c_str());
  const unsigned m = static_cast<unsigned>(std::atoi(digits.substr(4, 2).c_str()));
  const unsigned d = static_cast<unsigned>(std::atoi(digits.substr(6, 2).c_str()));
  // The date library accepts year 0 as valid, so it is refused here; day.ok() below catches month
  // 13 or 30 February.
  if (y < 1 || y > 9999) return nullptr;
  const date::year_month_day day{date::year{y}, date::month{m}, date::day{d}};
  if (!day.ok()) return nullptr;
  return digits.substr(0, 4) + "-" + digits.substr(4, 2) + "-" + digits.substr(6, 2);
}

// Compares offsets, not zone names, so a viewer in another zone that also stands at +09:00 gets no
// block. A clock without a viewer zone gives none either.
std::optional<Json> viewer_tz(const std::optional<MetaMoment>& local) {
  try {
    const Instant present = clock().now();
    // KST's offset is read at the clock's present even when the caller passes its own moment.
    const seconds kst_offset = KST()->get_info(date::floor<seconds>(present)).offset;
    MetaMoment moment = local ? *local : MetaMoment{};
    if (!local) {
      const date::time_zone* zone = clock().viewer_zone();
      if (!zone) return std::nullopt;
      moment = date::zoned_time<Micros>(zone, present);
    }
    if (const auto* naive = std::get_if<LocalTime>(&moment)) {
      // a wall-clock time without zone has no offset: never equal to KST's
      Json block = Json::object();
      block["tz"] = "";
      block["utc_offset"] = "";
      block["local_date"] = format_iso_day(Day{date::floor<date::days>(*naive)});
      return block;
    }
    const auto& zoned = std::get<date::zoned_time<Micros>>(moment);
    // The viewer's offset is looked up at the moment itself, so daylight saving time is reflected
    // in both the comparison and the block.
    const auto info = zoned.get_time_zone()->get_info(date::floor<seconds>(zoned.get_sys_time()));
    if (info.offset == kst_offset) return std::nullopt;
    Json block = Json::object();
    block["tz"] = info.abbrev;
    block["utc_offset"] = offset_text(info.offset, false);
    // The date is the viewer's own calendar day, which can differ from Korea's: 08:00 on 14 August
    // in KST is 19:00 on 13 August at -04:00, so local_date names the 13th.
    block["local_date"] = format_iso_day(Day{date::floor<date::days>(zoned.get_local_time())});
    return block;
  } catch (const std::exception&) {
    return std::nullopt;  // an unreadable local time gives no viewer block
  }
}

// The null returned for no identifiers is falsy, which makes build_meta leave out its "entity"
// key.
Json entity(const EntityArgs& args) {
  Json block = Json::object();
  auto put = [&](const char* key, const std::optional<std::string>& v) {
    // emptiness is judged before trimming, so blanks alone are kept as empty text
    if (v && !v->empty()) block[key] = pytext::strip(*v);
  };
  put("stock_code", args.stock_code);
  put("corp_code", args.corp_code);
  put("name", args.name);
  return block.empty() ? Json(nullptr) : block;
}

std::optional<Json> validate_coverage(const std::optional<Json>& coverage, std::string_view data_completeness) {
  // An explicit JSON null counts as no coverage; any other non-object is an error.
  if (!coverage || coverage->is_null()) return std::nullopt;
  if (!coverage->is_object()) throw InvalidValueError("coverage 는 객체여야 합니다: " + pytext::py_repr(*coverage));
  Json copy = *coverage;
  if (auto it = copy.find("reason"); it != copy.end() && !it->is_null()) {
    // is_string() is tested first so that get_ref is reached with a string alone. A reason of
    // another type, such as a number, is reported as unknown, while a null or missing reason
    // passes.
    const bool known = it->is_string() && VALID_COVERAGE_REASONS.count(it->get_ref<const std::string&>());
    if (!known)
      throw InvalidValueError("coverage reason 미정의 값: " + pytext::py_repr(*it) + " (허용: " +
                              sorted_list(VALID_COVERAGE_REASONS) + ")");
  }
  // The contradiction needs a real boolean false together with "complete". A missing or
  // non-boolean coverage_complete passes, as does false with "partial".
  if (auto it = copy.find("coverage_complete");
      it != copy.end() && it->is_boolean() && !it->get<bool>() && data_completeness == COMPLETE)
    throw InvalidValueError("coverage_complete=false이면 data_completeness=complete일 수 없습니다.");
  return copy;
}

Json build_meta(const MetaArgs& a) {
  if (!VALID_BASIS.count(a.data_basis))
    throw InvalidValueError("data_basis 미정의 값: " + display(a.data_basis) + " (허용: " + sorted_list(VALID_BASIS) +
                            ")");
  if (!VALID_COMPLETENESS.count(a.data_completeness))
    throw InvalidValueError("data_completeness 미정의 값: " + display(a.data_completeness));
  if (a.price_session && !VALID_PRICE_SESSIONS.count(*a.price_session))
    throw InvalidValueError("price_session 미정의 값: " + display(*a.price_session) + " (허용: " +
                            sorted_list(VALID_PRICE_SESSIONS) + ")");
  const std::optional<Json> coverage = validate_coverage(a.coverage, a.data_completeness);

  // Works on a copy because the arguments are const. Both automatic warnings go to the front, the
  // later one first, so the final order is extended session, in-progress bar, then the caller's
  // own. listed() keeps a warning the caller already passed from appearing twice.
  std::vector<std::string> warnings = a.warnings;
  auto listed = [&](std::string_view w) { return std::find(warnings.begin(), warnings.end(), w) != warnings.end(); };
  if (a.data_basis == BASIS_IN_PROGRESS_BAR && !listed(IN_PROGRESS_WARNING))
    warnings.insert(warnings.begin(), std::string(IN_PROGRESS_WARNING));
  if (a.price_session &&
      (*a.price_session == PRICE_SESSION_PRE_MARKET || *a.price_session == PRICE_SESSION_AFTER_MARKET ||
       *a.price_session == PRICE_SESSION_REGULAR_AND_AFTER) &&
      !listed(EXTENDED_SESSION_WARNING))
    warnings.insert(warnings.begin(), std::string(EXTENDED_SESSION_WARNING));

  // The default moment carries the KST zone, so as_of ends in Korea's offset unless the caller
  // supplies another moment.
  const MetaMoment now = a.now ? *a.now : MetaMoment{date::zoned_time<Micros>(KST(), clock().now())};

  Json meta = Json::object();
  meta["meta_v"] = META_VERSION;
  meta["loom"] = a.loom;
  meta["as_of"] = iso_seconds(now);
  // This key stays present as null when the day is unknown or unreadable, unlike the optional keys
  // below, which are left out when they have no value.
  meta["data_as_of"] = normalize_day(a.data_as_of);
  meta["data_basis"] = a.data_basis;
  meta["market"] = a.market;
  meta["is_delayed"] = a.is_delayed;
  meta["data_completeness"] = a.data_completeness;
  meta["warnings"] = warnings;
  if (a.data_period && !a.data_period->empty()) meta["data_period"] = *a.data_period;
  if (coverage) meta["coverage"] = *coverage;
  // Called without an argument, so the block describes the clock's present and does not follow
  // a.now.
  if (auto viewer = viewer_tz()) meta["viewer_tz"] = std::move(*viewer);
  if (a.session && !a.session->empty()) meta["session"] = *a.session;
  if (a.price_session && !a.price_session->empty()) meta["price_session"] = *a.price_session;
  if (pytext::truthy(a.entity_info)) meta["entity"] = a.entity_info;
  return meta;
}

std::string append_meta(std::string_view text, const Json& meta) {
  std::string out(text);
  out += "\n\n";
  out += MARKER_START;
  out += "\n";
  // Sorting the keys makes the text independent of the order in which build_meta set them.
  out += pyjson::dumps_sorted_unicode(meta);
  out += "\n";
  out += MARKER_END;
  return out;
}

// Scans once from left to right with pos and reports only how the text reads; the parsed numbers
// serve range checks and are not returned. In "2026-08-13T09:30:15.5+09:00" pos reaches 10 after
// the date, 19 after the seconds, 21 after the fraction and 27, the full length, after the offset,
// giving WithOffset.
IsoRead read_iso_datetime(std::string_view s) {
  std::size_t pos = 0;
  // Reads exactly n digits and moves pos only on success; out may hold a partial number after a
  // failure, so callers must test the result first.
  auto digits = [&](std::size_t n, int& out) {
    if (pos + n > s.size()) return false;
    out = 0;
    for (std::size_t i = 0; i < n; ++i) {
      if (!is_digit(s[pos + i])) return false;
      out = out * 10 + (s[pos + i] - '0');
    }
    pos += n;
    return true;
  };
  // date: YYYY-MM-DD or YYYYMMDD
  int y = 0, mo = 0, d = 0;
  if (!digits(4, y)) return IsoRead::Unreadable;
  // The character after the year fixes the date style. Mixed forms fail: "2026-0813" lacks its
  // second dash, and "202608-13" meets a dash where the day should start.
  const bool extended_date = pos < s.size() && s[pos] == '-';
  if (extended_date) ++pos;
  if (!digits(2, mo)) return IsoRead::Unreadable;
  if (extended_date) {
    if (pos >= s.size() || s[pos] != '-') return IsoRead::Unreadable;
    ++pos;
  }
  if (!digits(2, d)) return IsoRead::Unreadable;
  if (y < 1 || !date::year_month_day{date::year{y}, date::month{static_cast<unsigned>(mo)},
                                     date::day{static_cast<unsigned>(d)}}
                    .ok())
    return IsoRead::Unreadable;
  // A date alone is readable but has no offset, so provider_extension refuses it.
  if (pos == s.size()) return IsoRead::WithoutOffset;

  // one separator character (any code point but a digit)
  const unsigned char lead = static_cast<unsigned char>(s[pos]);
  if (is_digit(s[pos])) return IsoRead::Unreadable;
  // Skips one whole UTF-8 character, its length taken from the lead byte: 1 for "T" or a space, 3
  // for a lead of 0xE0 to 0xEF. A sequence cut off by the end of the text pushes pos past the size
  // and is caught below.
  pos += lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2;
  if (pos > s.size()) return IsoRead::Unreadable;

  // time: HH[:MM[:SS[.fff]]] or HH[MM[SS[.fff]]]
  int h = 0, mi = 0, se = 0;
  if (!digits(2, h) || h > 23) return IsoRead::Unreadable;
  const bool extended_time = pos < s.size() && s[pos] == ':';
  // The style chosen after the hour holds for the whole time. A 0 leaves pos untouched, so in
  // "09+09:00" the sign is still there for the offset step. In "09:3015" the seconds lack a colon,
  // the result is 0, and the leftover "1" then fails as an offset sign.
  auto next_part = [&](int& out, int max) -> int {  // 1 read, 0 none, -1 bad
    if (extended_time) {
      if (pos >= s.size() || s[pos] != ':') return 0;
      ++pos;
    } else if (pos >= s.size() || !is_digit(s[pos])) {
      return 0;
    }
    return digits(2, out) && out <= max ? 1 : -1;
  };
  int r = next_part(mi, 59);
  if (r < 0) return IsoRead::Unreadable;
  if (r > 0) {
    r = next_part(se, 59);
    if (r < 0) return IsoRead::Unreadable;
    // A fraction is accepted only after seconds, with a dot or comma and at least one digit of any
    // length.
    if (r > 0 && pos < s.size() && (s[pos] == '.' || s[pos] == ',')) {
      ++pos;
      const std::size_t start = pos;
      while (pos < s.size() && is_digit(s[pos])) ++pos;
      if (pos == start) return IsoRead::Unreadable;
    }
  }
  if (pos == s.size()) return IsoRead::WithoutOffset;

  // offset: Z, +HH, +HHMM, +HH:MM (optionally seconds)
  if (s[pos] == 'Z') return pos + 1 == s.size() ? IsoRead::WithOffset : IsoRead::Unreadable;
  if (s[pos] != '+' && s[pos] != '-') return IsoRead::Unreadable;
  ++pos;
  int oh = 0, om = 0, os = 0;
  if (!digits(2, oh) || oh > 23) return IsoRead::Unreadable;
  if (pos < s.size()) {
    // The separator after the offset hours binds the rest: "+0900" and "+09:00:30" read, while
    // "+09:0030" is refused.
    const bool colon = s[pos] == ':';
    if (colon) ++pos;
    if (!digits(2, om) || om > 59) return IsoRead::Unreadable;
    if (pos < s.size()) {
      if (colon) {
        if (s[pos] != ':') return IsoRead::Unreadable;
        ++pos;
      }
      if (!digits(2, os) || os > 59) return IsoRead::Unreadable;
    }
  }
  return pos == s.size() ? IsoRead::WithOffset : IsoRead::Unreadable;
}

Json provider_extension(const ProviderArgs& a) {
  if (std::find(PROVIDER_STATUSES.begin(), PROVIDER_STATUSES.end(), a.provider_status) == PROVIDER_STATUSES.end()) {
    // Lists the statuses in their declared order as a tuple, unlike the sorted lists in
    // build_meta's errors.
    std::vector<Json> items(PROVIDER_STATUSES.begin(), PROVIDER_STATUSES.end());
    throw InvalidValueError("provider_status 미정의 값: " + display(a.provider_status) + " (허용: " +
                            pytext::py_repr_tuple(items) + ")");
  }
  // An absent timestamp passes, but an empty one is present and therefore unreadable.
  if (a.data_as_of_timestamp) {
    switch (read_iso_datetime(*a.data_as_of_timestamp)) {
      case IsoRead::Unreadable:
        throw InvalidValueError("data_as_of_timestamp 해석 불가: " + display(*a.data_as_of_timestamp));
      case IsoRead::WithoutOffset:
        throw InvalidValueError("data_as_of_timestamp 는 offset 포함 ISO 여야 합니다: " +
                                display(*a.data_as_of_timestamp));
      case IsoRead::WithOffset:
        break;
    }
  }
  // Absent optional values become explicit nulls, so the keys through adjustment_basis are in each
  // result; the last three appear only when given.
  auto opt = [](const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); };
  Json out = Json::object();
  out["provider"] = a.provider;
  out["provider_status"] = a.provider_status;
  out["requested_source"] = opt(a.requested_source);
  out["selection_reason"] = opt(a.selection_reason);
  out["fallback_used"] = a.fallback_used;
  out["fallback_from"] = opt(a.fallback_from);
  out["venue"] = opt(a.venue);
  out["timezone"] = opt(a.timezone);
  out["requested_interval"] = opt(a.requested_interval);
  out["source_interval"] = opt(a.source_interval);
  out["aggregation_method"] = opt(a.aggregation_method);
  out["adjustment_basis"] = opt(a.adjustment_basis);
  if (a.provider_profile) out["provider_profile"] = *a.provider_profile;
  if (a.data_as_of_timestamp) out["data_as_of_timestamp"] = *a.data_as_of_timestamp;
  if (a.primary_provider) out["primary_provider"] = *a.primary_provider;
  return out;
}

}  // namespace priceloom::surface
