// The last daily bar completed from the live quote, only when the dates provably match.
#include <algorithm>
#include <cmath>
#include <utility>

#include "platform/error.h"
#include "platform/lazy_library.h"
#include "platform/pytext.h"
#include "us/wallst_feed.h"

namespace priceloom::us {
namespace {

const std::string kQuality(QUALITY_KEY);

using SourceMap = std::vector<std::pair<std::string, std::string>>;  // bar field -> quote field

// Used when the quote is from the bar's own day, so its session figures describe that bar. Volume
// is not mapped, so a missing volume stays missing.
const SourceMap& same_session_map() {
  static const SourceMap m = {{"close", "regularMarketPrice"},
                              {"open", "regularMarketOpen"},
                              {"high", "regularMarketDayHigh"},
                              {"low", "regularMarketDayLow"}};
  return m;
}
// Once the quote has moved on to the next session, its open, high and low belong to that later
// day; only the previous close still speaks of the bar.
const SourceMap& next_session_map() {
  static const SourceMap m = {{"close", "regularMarketPreviousClose"}};
  return m;
}

constexpr const char* kSameSession = "quote_same_session";
constexpr const char* kNextSession = "quote_next_session_previous_close";

// No zone name or an empty one counts as US. The match is exact, so any other name takes the path
// without a calendar.
bool is_us_zone_name(const std::optional<std::string>& tz_name) {
  return !tz_name || tz_name->empty() || *tz_name == "America/New_York";
}

// The raw quote, or null when it could not be had (an ordinary error counts as none).
Json read_quote(const std::string& ticker) {
  // Cancellation is caught first and passed on, so that the general handler cannot turn it into
  // "no quote".
  try {
    return get_info_raw(ticker);
  } catch (const CancelledError&) {
    throw;
  } catch (const std::exception& e) {
    if (lazy::library_missing(e)) throw;  // no quote could be asked for: not "quote_unavailable"
    return nullptr;
  }
}

bool quote_usable(const Json& info) { return info.is_object() && !info.empty(); }

// Needs at least one row, with the quality entry of the last already an object. It returns the
// same rows so that callers can end with it.
Json& finish(Json& rows, std::string_view status) {
  rows.back()[kQuality]["fill_status"] = std::string(status);
  return rows;
}

Json& finish_with_day(Json& rows, std::string_view status, Day quote_day) {
  Json& q = rows.back()[kQuality];
  q["fill_status"] = std::string(status);
  q["quote_day"] = format_iso_day(quote_day);
  return rows;
}

// A missing key gives a reference to one static null, so no temporary is left dangling; a found
// value is valid only while info lives.
const Json& quote_field(const Json& info, const std::string& key) {
  static const Json null_value = nullptr;
  auto it = info.find(key);
  return it == info.end() ? null_value : *it;
}

// Fills only fields that the quality entry lists as missing. The chosen values are gathered first
// and checked, and the bar's prices are touched only after that, so a refused quote changes
// nothing but the status and quote day.
Json& apply_quote_fill(Json& rows, const Json& info, const SourceMap& sources, const char* reason, Day quote_day) {
  Json& last = rows.back();
  Json& q = last[kQuality];
  Json old_missing = q.contains("missing") && q["missing"].is_array() ? q["missing"] : Json::array();
  auto is_missing = [&](const std::string& f) {
    return std::any_of(old_missing.begin(), old_missing.end(), [&](const Json& m) { return m == f; });
  };

  std::vector<std::pair<std::string, std::pair<std::string, double>>> picked;  // field -> (quote field, value)
  for (const auto& [f, qf] : sources) {
    const Json& v = quote_field(info, qf);
    if (is_missing(f) && valid_price(v)) picked.push_back({f, {qf, v.get<double>()}});
  }
  // The bar's own number wins over a picked one, so the range test uses the values the bar would
  // have after the fill.
  auto merged = [&](const std::string& f) -> std::optional<double> {
    auto it = last.find(f);
    if (it != last.end() && !it->is_null() && it->is_number()) return it->get<double>();
    for (const auto& p : picked) {
      if (p.first == f) return p.second.second;
    }
    return std::nullopt;
  };
  bool close_picked = std::any_of(picked.begin(), picked.end(), [](const auto& p) { return p.first == "close"; });
  std::optional<double> lo = merged("low"), hi = merged("high"), c = merged("close");
  if (close_picked && lo && hi) {
    // The tolerance is 0.01% of the high but at least 0.01. A high of 50 gives 0.005, so 0.01
    // applies; a high of 500 gives 0.05, so with a low of 490 a close from 489.95 to 500.05
    // passes.
    double tol = std::max(std::fabs(*hi) * 0.0001, 0.01);
    if (!(*lo - tol <= *c && *c <= *hi + tol)) return finish_with_day(rows, "quote_out_of_range", quote_day);
  }
  if (picked.empty()) return finish_with_day(rows, "quote_has_no_value", quote_day);

  Json filled = Json::object();
  for (const auto& [f, src] : picked) {
    last[f] = src.second;
    filled[f] = Json{{"source", "quote." + src.first}, {"quote_day", format_iso_day(quote_day)}, {"reason", reason}};
  }
  // A filled close also serves as the adjusted close, but only where that key is present and null;
  // a number already there is kept and an absent key is not added.
  if (close_picked) {
    auto it = last.find("adj_close");
    if (it != last.end() && it->is_null()) {
      *it = last["close"];
      filled["adj_close"] = filled["close"];
    }
  }
  // What was missing and not filled stays listed: ["close", "volume"] with a filled close leaves
  // ["volume"] and the status "partially_filled".
  Json still = Json::array();
  for (const auto& m : old_missing) {
    if (!(m.is_string() && filled.contains(m.get<std::string>()))) still.push_back(m);
  }
  bool partial = !still.empty();
  q["filled"] = std::move(filled);
  q["missing"] = std::move(still);
  q["fill_status"] = partial ? "partially_filled" : "filled";
  return rows;
}

// No trading calendar is consulted here. The fill needs a quote from the bar's own day and a
// market state that counts as closed; there is no previous-close path.
Json& fill_non_us_last_daily(const std::string& ticker, Json& rows, Day day, const std::string& tz_name) {
  const date::time_zone* tz = nullptr;
  try {
    tz = priceloom::zone(tz_name);
  } catch (const std::exception&) {
    return finish(rows, "unknown_exchange_timezone");
  }
  Json info = read_quote(ticker);
  if (!quote_usable(info)) return finish(rows, "quote_unavailable");
  // The day is taken in the exchange's zone because the date can differ from UTC: 22:13 UTC on the
  // 14th is already the 15th in Seoul.
  std::optional<Day> quote_day = epoch_to_day(quote_field(info, "regularMarketTime"), tz);
  if (!quote_day) return finish(rows, "quote_time_unknown");
  if (*quote_day != day) return finish_with_day(rows, "quote_date_mismatch", *quote_day);
  const Json& state = quote_field(info, "marketState");
  // A state that is absent, not text or not in the list counts as still open, so nothing is filled
  // on doubt.
  bool closed = state.is_string() && std::find(CLOSED_MARKET_STATES.begin(), CLOSED_MARKET_STATES.end(),
                                               state.get<std::string>()) != CLOSED_MARKET_STATES.end();
  if (!closed) return finish(rows, "session_not_over");
  return apply_quote_fill(rows, info, same_session_map(), kSameSession, *quote_day);
}

}  // namespace

// Starts the day before the given one and looks at ten days at most. From an ordinary Monday it
// passes Sunday and Saturday and returns Friday.
std::optional<Day> previous_trading_day(const FillCalendar& cal, Day day) {
  date::sys_days d = date::sys_days{day} - date::days{1};
  for (int i = 0; i < 10; ++i, d -= date::days{1}) {
    if (cal.is_trading_day(Day{d})) return Day{d};
  }
  return std::nullopt;
}

// Works on a copy, so the caller's rows stay as they were. Input that is not a list, is empty or
// does not end in an object comes back unchanged; otherwise each returned result carries a
// fill_status on its last row.
Json fill_last_daily_from_quote_with(const FillCalendar& cal, const std::string& ticker, const Json& rows,
                                     std::optional<Instant> now, const std::optional<std::string>& tz_name) {
  Json out = rows;
  if (!out.is_array() || out.empty() || !out.back().is_object()) return out;
  Json& last = out.back();
  // The helpers write into this entry by key, so one that is absent or of another type is replaced
  // by an empty object first.
  if (auto it = last.find(kQuality); it == last.end() || !it->is_object()) last[kQuality] = Json::object();

  std::string date_text;
  if (auto it = last.find("date"); it != last.end() && !it->is_null()) date_text = pytext::py_str(*it);
  std::optional<Day> day = parse_iso_day(pytext::slice(date_text, 0, 10));
  if (!day) return finish(out, "unknown_bar_date");

  if (!is_us_zone_name(tz_name)) return fill_non_us_last_daily(ticker, out, *day, *tz_name);

  Instant now_et = now ? *now : clock().now();
  // The trading-day test comes first, so the close is asked for only on a trading day. Both tests
  // run before the quote is read, so an unfinished session costs no request.
  if (!cal.is_trading_day(*day) || now_et < cal.close_at(*day) + std::chrono::minutes(QUOTE_SETTLE_MINUTES)) {
    return finish(out, "session_not_over");
  }
  Json info = read_quote(ticker);
  if (!quote_usable(info)) return finish(out, "quote_unavailable");
  std::optional<Day> quote_day = epoch_to_day(quote_field(info, "regularMarketTime"), et_zone());
  if (!quote_day) return finish(out, "quote_time_unknown");
  if (*quote_day == *day) return apply_quote_fill(out, info, same_session_map(), kSameSession, *quote_day);
  // A later quote helps only if the bar is the trading day just before it. For a Friday bar, a
  // Monday quote gives the close; a Tuesday quote has Monday before it and ends as a date
  // mismatch.
  if (date::sys_days{*quote_day} > date::sys_days{*day} && previous_trading_day(cal, *quote_day) == day) {
    return apply_quote_fill(out, info, next_session_map(), kNextSession, *quote_day);
  }
  return finish_with_day(out, "quote_date_mismatch", *quote_day);
}

Json fill_last_daily_from_quote(const std::string& ticker, const Json& rows, std::optional<Instant> now,
                                const std::optional<std::string>& tz_name) {
  return fill_last_daily_from_quote_with(us_fill_calendar(), ticker, rows, now, tz_name);
}

}  // namespace priceloom::us
