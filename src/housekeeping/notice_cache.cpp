/*
 * Turns the current time into a cache stamp, reads such a stamp back and decides whether it is
 * recent enough, and also writes cache files and prepares the look-up request. Stamps carry no
 * zone, so local_stamp and fresh both convert the clock's time to the viewer's zone before writing
 * or comparing. The request is only built here; sending it is left to the caller.
 */
#include "housekeeping/notice_cache.h"

#include <system_error>

#include <fmt/format.h>

#include "platform/files.h"
#include "platform/regex.h"
#include "platform/settings.h"

namespace priceloom::housekeeping::notice_cache {

std::string local_stamp(const Clock& clock) {
  const auto local = date::make_zoned(clock.viewer_zone(), clock.now()).get_local_time();
  // Flooring to whole days splits the local time into a calendar date and the time since midnight.
  const auto day = date::floor<date::days>(local);
  const date::year_month_day ymd{day};
  const date::hh_mm_ss<Micros> tod{local - day};
  std::string out = fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", static_cast<int>(ymd.year()),
                                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                                tod.hours().count(), tod.minutes().count(), tod.seconds().count());
  // Padding to six digits keeps the place value: 42 microseconds become .000042.
  if (const auto us = tod.subseconds().count(); us != 0) out += fmt::format(".{:06d}", us);
  return out;
}

std::optional<LocalTime> parse_local_stamp(std::string_view text) {
  static const Regex re(
      R"(([0-9]{4})-([0-9]{2})-([0-9]{2})(?:[T ]([0-9]{2}):([0-9]{2})(?::([0-9]{2})(?:\.([0-9]{1,6}))?)?)?)");
  auto m = re.fullmatch(text);
  if (!m) return std::nullopt;
  // Groups left out of the text count as zero, so a date alone means midnight. The pattern admits
  // at most four digits per group used here, so stoi cannot overflow.
  auto num = [&](std::size_t g) { return m->group(g) ? std::stoi(*m->group(g)) : 0; };
  const date::year_month_day ymd{date::year{num(1)}, date::month{static_cast<unsigned>(num(2))},
                                 date::day{static_cast<unsigned>(num(3))}};
  // The pattern checks only digits; this rejects dates that do not exist, such as 2026-02-30.
  if (!ymd.ok()) return std::nullopt;
  const int h = num(4), mi = num(5), s = num(6);
  if (h > 23 || mi > 59 || s > 59) return std::nullopt;
  long long us = 0;
  if (auto frac = m->group(7)) {
    std::string digits = *frac;
    // Pads on the right because the digits are a decimal fraction: .5 becomes 500000 microseconds.
    // The pattern's limit of six digits keeps the subtraction from wrapping around.
    digits.append(6 - digits.size(), '0');
    us = std::stoll(digits);
  }
  return LocalTime{date::local_days{ymd}} + std::chrono::hours{h} + std::chrono::minutes{mi} +
         std::chrono::seconds{s} + Micros{us};
}

bool fresh(LocalTime checked_at, const Clock& clock) {
  const auto now = date::make_zoned(clock.viewer_zone(), clock.now()).get_local_time();
  // A stamp exactly 24 hours old still passes, and a future one gives a negative age. Both sides
  // are wall-clock times, so a daylight-saving change or a new viewer zone shifts the measured
  // age.
  return now - checked_at <= std::chrono::duration_cast<Micros>(kTtl);
}

// Through a temporary and a rename: a link planted at the cache's name is replaced, never
// written through, and a reader never sees half a record.
void write_quietly(const std::filesystem::path& file, std::string_view text) {
  try {
    files::atomic_write(file, text, files::AtomicWriteOptions{"", false});
  } catch (const std::exception&) {
    // a cache that cannot be written only means the next process looks up again
  }
}

http::Request lookup_request(std::string url) {
  http::Request request;
  request.method = "GET";
  request.url = std::move(url);
  request.timeout = kTimeout;
  request.follow_redirects = false;
  request.headers = {{"Accept", "application/json"},
                     {"User-Agent", "priceloom/" + std::string(settings::product_version())}};
  return request;
}

}  // namespace priceloom::housekeeping::notice_cache
