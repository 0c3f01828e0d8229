/*
 * Checks the time source and the calendar helpers, mainly against fixed UTC instants built by at.
 * One test swaps the clock of the whole process and another changes the TZ variable. Both are
 * shared state, so each test puts it back at its end, or later tests in the same process would see
 * it.
 */
#include "platform/clock.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "platform/error.h"

namespace priceloom {
namespace {

Instant at(int y, unsigned mo, unsigned d, int h, int mi) {
  return date::sys_days(date::year(y) / mo / d) + std::chrono::hours(h) + std::chrono::minutes(mi);
}

TEST(Clock, FixedClockMovesNowAndMonotonicTogether) {
  FixedClock c(at(2026, 12, 16, 0, 0));
  // A monotonic reading has no meaning by itself, so the test compares differences from this first
  // one.
  const MonoTime m0 = c.monotonic();
  c.advance(std::chrono::minutes(5));
  EXPECT_EQ(c.now(), at(2026, 12, 16, 0, 5));
  EXPECT_EQ(c.monotonic() - m0, std::chrono::minutes(5));
  c.set(at(2026, 12, 16, 1, 5));
  // From 00:00 to 01:05 is 65 minutes: a forward set moves monotonic time by the same step as
  // advance does.
  EXPECT_EQ(c.monotonic() - m0, std::chrono::minutes(65));
  c.set(at(2026, 1, 1, 0, 0));  // wall time may go back; monotonic time never does
  EXPECT_EQ(c.now(), at(2026, 1, 1, 0, 0));
  EXPECT_EQ(c.monotonic() - m0, std::chrono::minutes(65));
  EXPECT_EQ(c.viewer_zone(), zone("UTC"));  // never the machine's zone
  c.set_viewer_zone(kst_zone());
  EXPECT_EQ(c.viewer_zone(), kst_zone());
}

TEST(Clock, ProcessClockCanBeReplacedAndRestored) {
  auto fixed = std::make_shared<FixedClock>(at(2030, 5, 1, 12, 0));
  set_clock(fixed);
  EXPECT_EQ(clock().now(), at(2030, 5, 1, 12, 0));
  set_clock(nullptr);
  EXPECT_GT(clock().now(), at(2024, 1, 1, 0, 0));
  // The comparison above would also pass with the fixed 2030 clock, so the type check is what
  // proves the system clock is back.
  EXPECT_NE(dynamic_cast<const SystemClock*>(&clock()), nullptr);
}

TEST(Clock, MarketZonesAndDayOf) {
  EXPECT_EQ(kst_zone()->name(), "Asia/Seoul");
  EXPECT_EQ(et_zone()->name(), "America/New_York");
  EXPECT_EQ(zone("Europe/London")->name(), "Europe/London");
  EXPECT_THROW(zone("Mars/Olympus"), InvalidValueError);
  struct Case {
    Instant t;
    const date::time_zone* z;
    const char* day;
  };
  // The cases sit on either side of local midnight. 15:00 UTC plus 9 hours is 00:00 on the 16th in
  // Seoul, while 14:59 is still 23:59 on the 15th.
  const std::vector<Case> cases = {
      {at(2026, 12, 15, 15, 0), kst_zone(), "2026-12-16"},  // KST is UTC+9 all year
      {at(2026, 12, 15, 14, 59), kst_zone(), "2026-12-15"},
      {at(2026, 3, 8, 4, 59), et_zone(), "2026-03-07"},     // EST before the spring change
      {at(2026, 7, 1, 3, 59), et_zone(), "2026-06-30"},     // EDT: UTC-4
      {at(2026, 7, 1, 4, 0), et_zone(), "2026-07-01"},
      {at(2026, 7, 1, 4, 0), nullptr, "2026-07-01"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_iso_day(day_of(c.t, c.z)), c.day);
}

TEST(Clock, ParseIsoDayIsStrict) {
  EXPECT_EQ(parse_iso_day("2024-02-29"), Day(date::year(2024) / 2 / 29));
  for (const char* bad : {"2023-02-29", "2024-13-01", "2024-00-10", "2024-1-01", "2024/01/01", "20240101",
                          " 2024-01-01", "2024-01-01T00", "", "0000-01-01", "2024-01-3a"}) {
    EXPECT_EQ(parse_iso_day(bad), std::nullopt) << bad;
  }
  EXPECT_EQ(format_iso_day(Day(date::year(987) / 1 / 2)), "0987-01-02");
}

TEST(Clock, MachineZoneReadsTz) {
  // each test runs in its own process under ctest; restore TZ anyway
  const char* old = std::getenv("TZ");
  // Copied because setenv may invalidate the pointer getenv returned.
  const std::string saved = old ? old : "";
  struct Case {
    const char* tz;
    const char* zone;
  };
  // A leading colon and a zoneinfo folder prefix are both accepted, and the name left after them
  // selects the zone.
  for (const Case& c : {Case{"Asia/Seoul", "Asia/Seoul"}, Case{":America/New_York", "America/New_York"},
                        Case{"/usr/share/zoneinfo/Europe/Paris", "Europe/Paris"}}) {
    setenv("TZ", c.tz, 1);
    EXPECT_EQ(machine_zone()->name(), c.zone) << c.tz;
  }
  setenv("TZ", "Not/AZone", 1);
  EXPECT_NE(machine_zone(), nullptr);  // falls back to the system setting
  if (old) setenv("TZ", saved.c_str(), 1); else unsetenv("TZ");
}

}  // namespace
}  // namespace priceloom
