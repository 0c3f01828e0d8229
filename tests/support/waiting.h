#pragma once
// Waiting on what another thread or process reaches, never on time passing: a condition looked
// at until it holds, and a gate that holds each arrival until enough run side by side. Both are
// bounded far above what a loaded machine takes, so a fault fails the test instead of hanging it.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>

namespace priceloom::fixture {

// True once `done` holds; false when `limit` passed first.
bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(30));

// Counts the arrivals inside at once and holds each until `want` are inside together; past
// `limit` (once, for all) it holds none any more. A test that needs work side by side waits
// for it here instead of hoping a delay lets it happen.
class SideBySide {
 public:
  explicit SideBySide(int want, std::chrono::milliseconds limit = std::chrono::seconds(20)) : want_(want), limit_(limit) {}
  void enter();
  void leave();
  int peak() const;

  // enter() now, leave() when it goes
  class Inside {
   public:
    explicit Inside(SideBySide& gate) : gate_(gate) { gate_.enter(); }
    ~Inside() { gate_.leave(); }
    Inside(const Inside&) = delete;
    Inside& operator=(const Inside&) = delete;

   private:
    SideBySide& gate_;
  };

 private:
  const int want_;
  const std::chrono::milliseconds limit_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  int inside_ = 0;
  int peak_ = 0;
  bool gave_up_ = false;
};

}  // namespace priceloom::fixture
