/*
 * Checks how source events are recorded, kept in memory or handed to a sink. Clock, sink and
 * stored events are state that outlives a single test, so the fixture resets them before and after
 * each one. Events enter through record_source_event and come back from recent_events unless a
 * sink takes them.
 */
#include "platform/metrics.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

#include "platform/clock.h"

namespace priceloom::metrics {
namespace {

class MetricsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    set_clock(std::make_shared<FixedClock>(date::sys_days(date::year(2026) / 12 / 16) + std::chrono::hours(1) +
                                           std::chrono::microseconds(250)));
    set_sink(nullptr);
    clear();
  }
  void TearDown() override {
    set_sink(nullptr);
    clear();
    set_clock(nullptr);
  }
};

TEST_F(MetricsTest, EventHoldsSourceKindFieldsInOrderThenTime) {
  // The field named kind loses to the kind argument: "x" does not appear in the output.
  record_source_event("hanweb", "format_anomaly", Json{{"message", "표 없음"}, {"detail", nullptr}, {"kind", "x"}});
  const auto events = recent_events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].dump(),
            R"({"source":"hanweb","kind":"format_anomaly","message":"표 없음","detail":null,)"
            R"("at":"2026-12-16T01:00:00.000250+00:00"})");
}

TEST_F(MetricsTest, RingIsBoundedAndKeepsTheNewest) {
  for (int i = 0; i < 1000; ++i) record_source_event("krx", "fetch", Json{{"i", i}});
  const auto events = recent_events();
  ASSERT_EQ(events.size(), 256u);
  // Of 1000 events the last 256 stay, so the oldest one left is 1000 - 256 = 744.
  EXPECT_EQ(events.front()["i"], 744);
  EXPECT_EQ(events.back()["i"], 999);
}

TEST_F(MetricsTest, SinkReplacesRingAndItsFailuresNeverReachTheCaller) {
  std::vector<Json> seen;
  set_sink([&](const Json& e) { seen.push_back(e); });
  record_source_event("a", "b");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_TRUE(recent_events().empty());

  set_sink([](const Json&) { throw std::runtime_error("sink down"); });
  EXPECT_NO_THROW(record_source_event("a", "b"));
}

TEST_F(MetricsTest, ConcurrentRecording) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([] {
      for (int i = 0; i < 50; ++i) record_source_event("us", "ok");
    });
  }
  for (auto& th : threads) th.join();
  // 4 threads with 50 events make 200, below the 256 kept, so a lower count means a lost event.
  EXPECT_EQ(recent_events().size(), 200u);
}

}  // namespace
}  // namespace priceloom::metrics
