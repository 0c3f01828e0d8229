#pragma once
// Shared helpers of the US source tests: a fake Yahoo client installed for one test, New York
// moments, and history tables built like the client's.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/cache.h"
#include "platform/clock.h"
#include "support/yahoo_fake.h"
#include "yahoo/client.h"

namespace priceloom::us::testing {

// New York wall-clock time as an instant.
inline Instant et(int y, unsigned m, unsigned d, int hh = 0, int mm = 0, int ss = 0) {
  auto local = date::local_days{date::year{y} / date::month{m} / date::day{d}} + std::chrono::hours{hh} +
               std::chrono::minutes{mm} + std::chrono::seconds{ss};
  return date::floor<Micros>(et_zone()->to_sys(local));
}

inline std::int64_t epoch(Instant t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

// One daily bar of a fake history: day "YYYY-MM-DD" and its cells (null where absent).
struct FakeBar {
  std::string day;
  std::optional<double> open, high, low, close, adj;
  std::int64_t volume = 1000;
};

// A client-shaped history: index Date at New York midnight, the client's columns.
inline yahoo::History daily_history(const std::vector<FakeBar>& bars, Json meta, const char* zone = "America/New_York") {
  yahoo::History h;
  h.meta = std::move(meta);
  auto* z = date::locate_zone(zone);
  yahoo::Table& t = h.table;
  t.index_name = "Date";
  std::vector<yahoo::Cell> o, hi, lo, c, a, v, d, s;
  auto cell = [](const std::optional<double>& x) { return x ? yahoo::Cell{*x} : yahoo::Cell{}; };
  for (const auto& b : bars) {
    Day day = *parse_iso_day(b.day);
    t.index.emplace_back(yahoo::Timestamp::in_zone(date::floor<Micros>(z->to_sys(date::local_days{day})), z));
    o.push_back(cell(b.open));
    hi.push_back(cell(b.high));
    lo.push_back(cell(b.low));
    c.push_back(cell(b.close));
    a.push_back(cell(b.adj));
    v.emplace_back(b.volume);
    d.emplace_back(0.0);
    s.emplace_back(0.0);
  }
  t.set_column("Open", o);
  t.set_column("High", hi);
  t.set_column("Low", lo);
  t.set_column("Close", c);
  t.set_column("Adj Close", a);
  t.set_column("Volume", v);
  t.set_column("Dividends", d);
  t.set_column("Stock Splits", s);
  return h;
}

// Installs a fake client, an empty cache and a fixed clock for one test.
class UsSourceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fake = std::make_shared<yahoo::FakeClient>();
    yahoo::set_client(fake);
    cache::clear();
    fixed_clock = std::make_shared<FixedClock>(et(2024, 3, 15, 18, 0));
    set_clock(fixed_clock);
  }
  void TearDown() override {
    yahoo::set_client(nullptr);
    cache::clear();
    set_clock(nullptr);
  }
  std::shared_ptr<yahoo::FakeClient> fake;
  std::shared_ptr<FixedClock> fixed_clock;
};

}  // namespace priceloom::us::testing
