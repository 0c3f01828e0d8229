#pragma once
// Builders of days and moments for the calendar tests, and a fixed process clock.
#include <memory>

#include "calendar/bourse_hours.h"
#include "platform/clock.h"

namespace priceloom::calendar::testing {

inline Day day(int y, unsigned m, unsigned d) { return Day{date::year{y}, date::month{m}, date::day{d}}; }

inline LocalTime wall(int y, unsigned m, unsigned d, int hh = 0, int mm = 0, int ss = 0, long us = 0) {
  return LocalTime{date::local_days{day(y, m, d)}.time_since_epoch() + std::chrono::hours{hh} +
                   std::chrono::minutes{mm} + std::chrono::seconds{ss} + Micros{us}};
}

inline Moment at(Zone z, int y, unsigned m, unsigned d, int hh = 0, int mm = 0, int ss = 0, long us = 0) {
  return at_local(z, wall(y, m, d, hh, mm, ss, us));
}
inline Moment kst(int y, unsigned m, unsigned d, int hh = 0, int mm = 0, int ss = 0, long us = 0) {
  return at(KST(), y, m, d, hh, mm, ss, us);
}
inline Moment et(int y, unsigned m, unsigned d, int hh = 0, int mm = 0, int ss = 0, long us = 0) {
  return at(ET(), y, m, d, hh, mm, ss, us);
}
inline Moment utc(int y, unsigned m, unsigned d, int hh = 0, int mm = 0, int ss = 0, long us = 0) {
  return at(UTC(), y, m, d, hh, mm, ss, us);
}

// Installs a fixed process clock for the life of the object (viewer zone by name).
class ScopedClock {
 public:
  ScopedClock(Instant now, const char* viewer_zone)
      : clock_(std::make_shared<FixedClock>(now, date::locate_zone(viewer_zone))) {
    set_clock(clock_);
  }
  ~ScopedClock() { set_clock(nullptr); }
  FixedClock& get() { return *clock_; }

 private:
  std::shared_ptr<FixedClock> clock_;
};

}  // namespace priceloom::calendar::testing
