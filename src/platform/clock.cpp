/*
 * Supplies wall time, monotonic time and the viewer's zone through one process-wide clock that can
 * be swapped, along with zone lookup and ISO day helpers. Callers reach the clock through clock(),
 * which hands out a plain reference, so a replaced clock is retired rather than destroyed. The
 * system clock takes its viewer zone from machine_zone(), which tries several sources in turn. The
 * fixed clock keeps its times as atomic microsecond counts, which set() and advance() move.
 */
#include "platform/clock.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <vector>

#include <fmt/format.h>

#include "platform/error.h"

namespace priceloom {

namespace {

std::mutex g_clock_mutex;
// Null means that no clock is installed and clock() falls back to the system clock. g_clock_mutex
// guards this pointer and the retired list.
std::shared_ptr<const Clock> g_clock;
// Clocks replaced by set_clock stay alive: a caller may still hold the reference clock() gave.
std::vector<std::shared_ptr<const Clock>> g_retired;

const Clock& system_clock_instance() {
  static const SystemClock instance;
  return instance;
}

// Turns the exception of a failed lookup into nullptr, so machine_zone() can go on to its next
// source and zone() can throw its own error.
const date::time_zone* try_zone(std::string_view name) {
  if (name.empty()) return nullptr;
  try {
    return date::locate_zone(name);
  } catch (const std::exception&) {
    return nullptr;
  }
}

// "Area/City" from a zoneinfo path such as /usr/share/zoneinfo/Asia/Seoul
std::string zone_name_from_path(const std::string& path) {
  static constexpr std::string_view kMarker = "zoneinfo/";
  const auto at = path.rfind(kMarker);
  if (at == std::string::npos) return {};
  std::string name = path.substr(at + kMarker.size());
  // zoneinfo also ships posix/ and right/ copies of every zone
  for (std::string_view prefix : {"posix/", "right/"}) {
    if (name.rfind(prefix, 0) == 0) name.erase(0, prefix.size());
  }
  return name;
}

std::string trim(std::string s) {
  const auto first = s.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return {};
  const auto last = s.find_last_not_of(" \t\r\n");
  return s.substr(first, last - first + 1);
}

constexpr std::int64_t kMonoBase = std::int64_t{1'000'000} * 1'000'000;  // FixedClock's monotonic start

}  // namespace

const Clock& clock() {
  std::lock_guard lock(g_clock_mutex);
  return g_clock ? *g_clock : system_clock_instance();
}

void set_clock(std::shared_ptr<const Clock> clock) {
  std::lock_guard lock(g_clock_mutex);
  // The old clock must be moved out before the assignment below, which would otherwise drop this
  // reference to it.
  if (g_clock) g_retired.push_back(std::move(g_clock));
  g_clock = std::move(clock);
}

Instant SystemClock::now() const { return std::chrono::time_point_cast<Micros>(std::chrono::system_clock::now()); }

MonoTime SystemClock::monotonic() const { return std::chrono::steady_clock::now(); }

const date::time_zone* SystemClock::viewer_zone() const { return machine_zone(); }

FixedClock::FixedClock(Instant now, const date::time_zone* viewer)
    : now_us_(now.time_since_epoch().count()), viewer_(viewer) {
  mono_us_ = kMonoBase;
}

Instant FixedClock::now() const { return Instant(Micros(now_us_.load())); }

MonoTime FixedClock::monotonic() const { return MonoTime(Micros(mono_us_.load())); }

// Without a zone of its own the fixed clock's viewer is in UTC, whatever the machine says.
const date::time_zone* FixedClock::viewer_zone() const {
  // Loaded once, so a concurrent set_viewer_zone() cannot change the pointer between the test and
  // the return.
  const auto* z = viewer_.load();
  return z ? z : date::locate_zone("UTC");
}

void FixedClock::set(Instant now) {
  const std::int64_t next = now.time_since_epoch().count();
  // The exchange yields exactly the value being replaced, so concurrent calls each measure their
  // own step. Setting 100, 160, then 130 adds 60 to monotonic time and then nothing, as it must
  // never run backwards.
  const std::int64_t previous = now_us_.exchange(next);
  if (next > previous) mono_us_ += next - previous;
}

void FixedClock::advance(Micros by) {
  now_us_ += by.count();
  if (by.count() > 0) mono_us_ += by.count();
}

void FixedClock::set_viewer_zone(const date::time_zone* zone) { viewer_ = zone; }

const date::time_zone* kst_zone() {
  static const date::time_zone* z = date::locate_zone("Asia/Seoul");
  return z;
}

const date::time_zone* et_zone() {
  static const date::time_zone* z = date::locate_zone("America/New_York");
  return z;
}

const date::time_zone* zone(const std::string& name) {
  if (const auto* z = try_zone(name)) return z;
  throw InvalidValueError(fmt::format("알 수 없는 시간대입니다: {}", name), fmt::format("unknown time zone '{}'", name));
}

const date::time_zone* machine_zone() {
  // date::current_zone() ignores TZ, so TZ is read here first.
  if (const char* tz = std::getenv("TZ"); tz && *tz) {
    std::string name = tz;
    // The colon goes first, so ":/usr/share/zoneinfo/Asia/Seoul" is then seen as a path and
    // becomes "Asia/Seoul". A value that names no known zone falls through to the sources below.
    if (name.front() == ':') name.erase(0, 1);
    if (!name.empty() && name.front() == '/') name = zone_name_from_path(name);
    if (const auto* z = try_zone(name)) return z;
  }
  std::error_code ec;
  const std::filesystem::path localtime = "/etc/localtime";
  auto target = std::filesystem::read_symlink(localtime, ec);
  if (!ec) {
    // A relative link counts from /etc: "../usr/share/zoneinfo/Asia/Seoul" normalizes to
    // "/usr/share/zoneinfo/Asia/Seoul". When /etc/localtime is a regular file, read_symlink sets
    // ec and this source is passed over.
    if (target.is_relative()) target = localtime.parent_path() / target;
    if (const auto* z = try_zone(zone_name_from_path(target.lexically_normal().string()))) return z;
  }
  if (std::ifstream in("/etc/timezone"); in) {
    std::string line;
    std::getline(in, line);
    if (const auto* z = try_zone(trim(line))) return z;
  }
  return date::locate_zone("UTC");
}

std::string format_iso_day(Day d) {
  return fmt::format("{:04}-{:02}-{:02}", static_cast<int>(d.year()), static_cast<unsigned>(d.month()),
                     static_cast<unsigned>(d.day()));
}

std::optional<Day> parse_iso_day(std::string_view text) {
  // The length test comes first, which keeps every fixed index below in bounds.
  if (text.size() != 10 || text[4] != '-' || text[7] != '-') return std::nullopt;
  int parts[3] = {0, 0, 0};
  const std::size_t starts[3] = {0, 5, 8}, lengths[3] = {4, 2, 2};
  for (int k = 0; k < 3; ++k) {
    for (std::size_t i = starts[k]; i < starts[k] + lengths[k]; ++i) {
      if (text[i] < '0' || text[i] > '9') return std::nullopt;
      parts[k] = parts[k] * 10 + (text[i] - '0');
    }
  }
  const Day d{date::year(parts[0]), date::month(static_cast<unsigned>(parts[1])),
              date::day(static_cast<unsigned>(parts[2]))};
  // ok() refuses days such as 2025-02-29 but accepts year 0, hence the separate test.
  if (!d.ok() || parts[0] < 1) return std::nullopt;
  return d;
}

Day day_of(Instant t, const date::time_zone* z) {
  if (!z) z = date::locate_zone("UTC");
  const auto local = date::make_zoned(z, t).get_local_time();
  // The day is cut in local time: 2026-12-15 16:00 UTC is 01:00 in Seoul, giving 2026-12-16.
  // Flooring also keeps times before 1970 on their own day.
  return Day(date::floor<date::days>(local));
}

}  // namespace priceloom
