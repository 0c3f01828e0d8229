/*
 * Waits by polling a condition every millisecond, or by blocking arrivals on a condition variable
 * until enough have met or one has timed out.
 */
#include "support/waiting.h"

#include <algorithm>
#include <thread>

namespace priceloom::fixture {

bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

void SideBySide::enter() {
  std::unique_lock lock(mu_);
  peak_ = std::max(peak_, ++inside_);
  cv_.notify_all();
  // Tests the peak, not inside_, so an early leaver cannot strand those still waiting.
  if (!cv_.wait_for(lock, limit_, [&] { return peak_ >= want_ || gave_up_; })) {
    gave_up_ = true;
    cv_.notify_all();
  }
}

void SideBySide::leave() {
  std::lock_guard lock(mu_);
  --inside_;
}

int SideBySide::peak() const {
  std::lock_guard lock(mu_);
  return peak_;
}

}  // namespace priceloom::fixture
