// Price sanitising and the series quality annotation.
#include <algorithm>
#include <cmath>

#include "platform/pytext.h"
#include "us/wallst_feed.h"

namespace priceloom::us {
namespace {

const std::string kQuality(QUALITY_KEY);

// A price field as a number, or absent when null, missing or not a number.
std::optional<double> price_of(const Json& row, std::string_view key) {
  // Looser than valid_price: zero and negative numbers pass here.
  auto it = row.find(std::string(key));
  if (it == row.end() || !it->is_number()) return std::nullopt;
  return it->get<double>();
}

// Sorts its own copy. The list must not be empty, or the even branch would index before its start;
// both callers check that. 2, 4, 10 gives 4, and 2, 4 gives 3.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  std::size_t n = v.size();
  return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// The tolerance scales with b, so the order of the arguments matters. An absent value is near
// nothing.
bool near(std::optional<double> a, std::optional<double> b) {
  if (!a || !b) return false;
  return std::fabs(*a - *b) <= std::fabs(*b) * STALE_TOLERANCE;
}

// Both bounds still count as in range. If the factor were 5, a reference of 100 would accept 20 to
// 500.
bool far(double v, double ref) { return !(ref / OUTLIER_FACTOR <= v && v <= ref * OUTLIER_FACTOR); }

// Numbers the months on one line so that differences cross year ends: December 2023 is 24287 and
// January 2024 is 24288.
int month_index(Day d) { return static_cast<int>(d.year()) * 12 + static_cast<int>(static_cast<unsigned>(d.month())) - 1; }

long days_between(Day a, Day b) { return (date::sys_days{b} - date::sys_days{a}).count(); }

// The annotation object of row i, created (as an empty object) when absent, null or empty.
Json& quality_of(Json& rows, std::size_t i) {
  Json& row = rows[i];
  auto it = row.find(kQuality);
  if (it == row.end() || !it->is_object()) row[kQuality] = Json::object();
  return row[kQuality];
}

// A price is reported only if it is far from the median close of the neighbouring rows and also
// far from the median of the other prices in its own row. A row that moved as a whole, say from
// about 100 to about 10, is left alone because its prices agree with each other.
Json outlier_fields(const Json& rows, std::size_t i) {
  Json out = Json::object();
  std::vector<double> closes;
  // Compared before subtracting because the index is unsigned and would wrap near the start. The
  // window simply gets shorter at both ends of the series.
  std::size_t lo = i >= static_cast<std::size_t>(OUTLIER_NEIGHBORS) ? i - OUTLIER_NEIGHBORS : 0;
  std::size_t hi = std::min(rows.size() - 1, i + OUTLIER_NEIGHBORS);
  for (std::size_t j = lo; j <= hi; ++j) {
    if (j == i || !rows[j].is_object()) continue;
    auto it = rows[j].find("close");
    if (it != rows[j].end() && valid_price(*it)) closes.push_back(it->get<double>());
  }
  // One neighbour is too little for a reference, so nothing is reported.
  if (closes.size() < 2) return out;
  double reference = median(closes);
  const Json& row = rows[i];
  for (std::string_view f : PRICE_FIELDS) {
    auto it = row.find(std::string(f));
    if (it == row.end() || !valid_price(*it)) continue;
    double v = it->get<double>();
    std::vector<double> others;
    for (std::string_view g : PRICE_FIELDS) {
      if (g == f) continue;
      auto jt = row.find(std::string(g));
      if (jt != row.end() && valid_price(*jt)) others.push_back(jt->get<double>());
    }
    // The empty check has to come first, as median needs a value. If this is the row's only usable
    // price, the neighbours alone decide.
    if (far(v, reference) && (others.empty() || far(v, median(others)))) out[std::string(f)] = *it;
  }
  return out;
}

}  // namespace

// The shared test for a usable price: a finite number above zero, so 0 is rejected.
bool valid_price(const Json& value) {
  if (value.is_boolean() || !value.is_number()) return false;
  double v = value.get<double>();
  return std::isfinite(v) && v > 0;
}

Json sanitize_price_rows(Json rows) {
  if (!rows.is_array()) return Json::array();
  // in place: a long history is never held twice
  auto& items = rows.get_ref<Json::array_t&>();
  // Rows that are not objects are removed, so later positions may differ from those of the input.
  items.erase(std::remove_if(items.begin(), items.end(), [](const Json& row) { return !row.is_object(); }), items.end());
  for (Json& row : items) {
    Json missing = Json::array();
    for (std::string_view f : PRICE_FIELDS) {
      auto it = row.find(std::string(f));
      // Only a field that is present but unusable is noted; an absent one is not. {"open": 0,
      // "close": 5} gets a null open and the note missing: ["open"].
      if (it != row.end() && !valid_price(*it)) missing.push_back(std::string(f));
    }
    if (missing.empty()) continue;
    for (const auto& f : missing) row[f.get<std::string>()] = nullptr;
    if (auto it = row.find("adj_close"); it != row.end() && !valid_price(*it)) *it = nullptr;
    row[kQuality] = Json{{"missing", std::move(missing)}};
  }
  return rows;
}

std::optional<Day> epoch_to_day(const Json& value, const date::time_zone* tz) {
  if (!tz || value.is_boolean() || !value.is_number()) return std::nullopt;
  double secs = value.get<double>();
  // the calendar ends with 9999-12-31; NaN and infinities are no moment
  if (!std::isfinite(secs) || !(secs > 0) || secs >= 253402300800.0) return std::nullopt;
  // The range check has to precede this cast, because converting a double that does not fit the
  // integer type is undefined.
  Instant t{std::chrono::duration_cast<Micros>(std::chrono::duration<double>(secs))};
  Day d = day_of(t, tz);
  // A zone ahead of UTC can carry the last hours of 9999 into the year 10000.
  if (static_cast<int>(d.year()) > 9999) return std::nullopt;
  return d;
}

// Takes the first non-empty value of "date" and "datetime" and parses its first ten characters, so
// "2024-03-05T09:30" is read as 2024-03-05.
std::optional<Day> row_day(const Json& row) {
  if (!row.is_object()) return std::nullopt;
  Json v = nullptr;
  for (const char* key : {"date", "datetime"}) {
    auto it = row.find(key);
    if (it != row.end() && pytext::truthy(*it)) {
      v = *it;
      break;
    }
  }
  std::string text = v.is_null() ? std::string() : pytext::py_str(v);
  return parse_iso_day(pytext::slice(text, 0, 10));
}

// Works in three passes: outliers within each row's neighbourhood, then carried closes and gaps
// between adjacent rows, then the end of the series against the quote time. Notes are added to a
// row's existing quality object, so those made by sanitize_price_rows survive. Intervals other
// than the three handled come back unchanged.
Json annotate_series_quality(Json out, std::string_view interval, const Json& meta) {
  if ((interval != "1d" && interval != "1wk" && interval != "1mo") || !out.is_array() || out.empty()) return out;
  // marked in place: only the quality notes change, never a price the neighbours are read by
  const std::size_t n = out.size();
  std::vector<std::optional<Day>> days(n);
  for (std::size_t i = 0; i < n; ++i) days[i] = row_day(out[i]);

  for (std::size_t i = 0; i < n; ++i) {
    if (!out[i].is_object()) continue;
    Json fields = outlier_fields(out, i);
    if (!fields.empty()) quality_of(out, i)["outlier"] = std::move(fields);
  }

  for (std::size_t i = 1; i < n; ++i) {
    if (!out[i].is_object() || !out[i - 1].is_object()) continue;
    if (interval == "1d") {
      std::optional<double> pc = price_of(out[i - 1], "close");
      std::optional<double> o = price_of(out[i], "open"), h = price_of(out[i], "high"), l = price_of(out[i], "low"),
                            c = price_of(out[i], "close");
      // Looks for a bar whose open, close and one extreme all sit on the prior close while the
      // other extreme shows real trading, for example prior close 100 with open 100, low 100,
      // close 100 and high 104. The minimum range keeps quiet days from being marked.
      if (pc && o && h && l && c && near(o, pc) && near(c, pc) && (near(h, pc) || near(l, pc)) &&
          *h - *l > *pc * STALE_MIN_RANGE) {
        Json& q = quality_of(out, i);
        q["suspect"] = "prior_close_carried";
        q["prev_close"] = out[i - 1]["close"];
      }
    }
    const auto& prev_day = days[i - 1];
    const auto& day = days[i];
    // Equal or descending days give no gap. This skips only the gap step, as the carried-close
    // check is already done.
    if (!prev_day || !day || !(date::sys_days{*day} > date::sys_days{*prev_day})) continue;
    Json gap = nullptr;
    if (interval == "1mo") {
      // Only months count, not days: January 31 to April 1 is a difference of 3, so 2 months are
      // missing.
      int missing = month_index(*day) - month_index(*prev_day) - 1;
      if (missing > 0) gap = Json{{"after", format_iso_day(*prev_day)}, {"missing_periods", missing}, {"unit", "month"}};
    } else if (interval == "1wk") {
      long d = days_between(*prev_day, *day);
      // Rounding absorbs shifted week starts: 8 days round to 1 week and give no gap, 11 days
      // round to 2 and give one missing week.
      long missing = std::lround(static_cast<double>(d) / 7.0) - 1;
      if (missing > 0) gap = Json{{"after", format_iso_day(*prev_day)}, {"missing_periods", missing}, {"unit", "week"}};
    } else {
      long d = days_between(*prev_day, *day);
      // Counts calendar days, weekends included, so the note gives the distance in days and not a
      // number of missing sessions.
      if (d > DAILY_GAP_DAYS) gap = Json{{"after", format_iso_day(*prev_day)}, {"days", d}};
    }
    if (!gap.is_null()) quality_of(out, i)["gap_before"] = std::move(gap);
  }

  // the latest period behind the quote time the history reports
  const Json m = meta.is_object() ? meta : Json::object();
  const auto& last_day = days[n - 1];
  std::string zone_name = "America/New_York";
  const date::time_zone* zone = nullptr;
  auto zit = m.find("exchangeTimezoneName");
  if (zit != m.end() && pytext::truthy(*zit)) {
    zone_name = zit->is_string() ? zit->get<std::string>() : pytext::py_str(*zit);
    // A value that is not a string is kept as text for the note but never looked up, so the zone
    // stays null and the tail check is skipped.
    if (zit->is_string()) {
      try {
        zone = priceloom::zone(zone_name);
      } catch (const std::exception&) {
        // An unknown zone name also ends in no tail check, since a day worked out in the wrong
        // zone could report a missing period that is not missing.
        zone = nullptr;
      }
    }
  } else {
    zone = priceloom::zone(zone_name);
  }
  std::optional<Day> quote_day;
  if (zone) {
    auto t = m.find("regularMarketTime");
    if (t != m.end()) quote_day = epoch_to_day(*t, zone);
  }
  if (!last_day || !quote_day || !out[n - 1].is_object()) return out;
  bool tail_missing = false;
  if (interval == "1d") {
    tail_missing = date::sys_days{*quote_day} > date::sys_days{*last_day};
  } else if (interval == "1wk") {
    // A weekly row covers seven days from its date: for a row of March 4 a quote on March 8
    // belongs to it, while one on March 11 means the next week is missing.
    tail_missing = date::sys_days{*quote_day} >= date::sys_days{*last_day} + date::days{7};
  } else {
    tail_missing = month_index(*quote_day) > month_index(*last_day);
  }
  if (tail_missing) {
    auto price = m.find("regularMarketPrice");
    // The note is written even without a usable price; quote_price is then null.
    Json quote_price = price != m.end() && valid_price(*price) ? *price : Json(nullptr);
    quality_of(out, n - 1)["tail_missing"] =
        Json{{"quote_day", format_iso_day(*quote_day)}, {"quote_price", quote_price}, {"timezone", zone_name}};
  }
  return out;
}

}  // namespace priceloom::us
