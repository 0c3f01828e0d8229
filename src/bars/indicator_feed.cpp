/*
 * Prepares bars for indicator calculation by picking the completed ones and turning bars into JSON
 * rows whose date text carries the UTC offset; the two steps are separate, so bars_to_ohlcv also
 * writes unfinished bars if they are passed in.
 */
#include "bars/indicator_feed.h"

#include <cstdlib>

#include <fmt/format.h>

namespace priceloom::bars {

std::vector<NormalizedBar> filter_completed(const std::vector<NormalizedBar>& bars) {
  std::vector<NormalizedBar> out;
  for (const auto& bar : bars)
    if (bar.complete == true) out.push_back(bar);
  return out;
}

std::string iso_text(const Moment& moment) {
  using namespace std::chrono;
  auto zone = moment.zone ? moment.zone : calendar::UTC();
  // The offset is looked up for this very instant, so a zone with daylight saving gets the one in
  // force then.
  auto info = zone->get_info(date::floor<seconds>(moment.instant));
  auto local = moment.instant.time_since_epoch() + duration_cast<Micros>(info.offset);
  // Floor, not truncation, keeps the time of day non-negative for instants before 1970.
  auto days = date::floor<date::days>(LocalTime{local});
  date::year_month_day ymd{days};
  date::hh_mm_ss<Micros> tod{LocalTime{local} - days};
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", int(ymd.year()), unsigned(ymd.month()),
                                unsigned(ymd.day()), tod.hours().count(), tod.minutes().count(),
                                tod.seconds().count());
  if (auto frac = tod.subseconds().count(); frac != 0) out += fmt::format(".{:06}", frac);
  long long off = info.offset.count();
  // The sign is taken before the absolute value, so -12600 seconds splits into 3 and 30 and prints
  // as -03:30.
  char sign = off < 0 ? '-' : '+';
  off = std::llabs(off);
  out += fmt::format("{}{:02}:{:02}", sign, off / 3600, (off % 3600) / 60);
  return out;
}

Json bars_to_ohlcv(const std::vector<NormalizedBar>& bars) {
  Json rows = Json::array();
  for (const auto& bar : bars) {
    Json row = Json::object();
    row["date"] = iso_text(bar.start_at);
    row["open"] = bar.open.to_double();
    row["high"] = bar.high.to_double();
    row["low"] = bar.low.to_double();
    row["close"] = bar.close.to_double();
    row["volume"] = bar.volume;
    rows.push_back(std::move(row));
  }
  return rows;
}

}  // namespace priceloom::bars
