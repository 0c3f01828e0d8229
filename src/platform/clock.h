#pragma once
// Injectable clock and time zones. Tests never depend on the machine's time or TZ.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string_view>
#include <memory>
#include <string>

#include <date/date.h>
#include <date/tz.h>

namespace priceloom {

using Micros = std::chrono::microseconds;
// an instant (UTC), microsecond resolution
using Instant = date::sys_time<Micros>;
// a zone-less wall-clock date-time
using LocalTime = date::local_time<Micros>;
using Day = date::year_month_day;
using MonoTime = std::chrono::steady_clock::time_point;

class Clock {
 public:
  virtual ~Clock() = default;
  virtual Instant now() const = 0;
  virtual MonoTime monotonic() const = 0;
  // the viewer's zone: the machine's configured zone with its rules
  virtual const date::time_zone* viewer_zone() const = 0;
};

// The process clock (the system clock unless a test installed another).
const Clock& clock();
// Installs a clock for the whole process (tests); nullptr restores the system clock.
void set_clock(std::shared_ptr<const Clock> clock);

class SystemClock : public Clock {
 public:
  Instant now() const override;
  MonoTime monotonic() const override;
  const date::time_zone* viewer_zone() const override;
};

// A clock that stands still until moved; monotonic time moves forward with it. Without a
// viewer zone of its own, the viewer is in UTC (never the machine's zone).
class FixedClock : public Clock {
 public:
  explicit FixedClock(Instant now, const date::time_zone* viewer = nullptr);
  Instant now() const override;
  MonoTime monotonic() const override;
  const date::time_zone* viewer_zone() const override;
  void set(Instant now);
  void advance(Micros by);
  void set_viewer_zone(const date::time_zone* zone);

 private:
  std::atomic<std::int64_t> now_us_;
  std::atomic<std::int64_t> mono_us_{0};
  std::atomic<const date::time_zone*> viewer_;
};

// Market zones.
const date::time_zone* kst_zone();  // Asia/Seoul
const date::time_zone* et_zone();   // America/New_York
const date::time_zone* zone(const std::string& name);  // throws InvalidValueError for unknown names
// The machine's zone: TZ when set to a known zone name, else /etc/localtime, else UTC.
const date::time_zone* machine_zone();

// ISO text helpers
std::string format_iso_day(Day d);                       // 2026-12-16
std::optional<Day> parse_iso_day(std::string_view text);  // YYYY-MM-DD only, valid dates only
Day day_of(Instant t, const date::time_zone* z);

}  // namespace priceloom
