// A call's cancel flag and deadline reach its fan-out, its requests and the cache; its progress
// counts the outermost fan-out once.
#include "platform/call_context.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>
#include <thread>

#include "platform/cache.h"
#include "platform/http.h"
#include "platform/parallel.h"

namespace priceloom {
namespace {

using namespace std::chrono_literals;

TEST(CallContext, FanOutStartsNothingAfterTheStopAndMarksTheCallCutShort) {
  CallContext call;
  CallScope scope(&call);
  std::atomic<int> ran{0};
  std::vector<int> items(100);
  auto out = parallel_map(items, [&](int) {
    if (++ran == 10) call.cancel();
    return 1;
  }, 1);
  EXPECT_EQ(ran, 10);
  EXPECT_TRUE(out[9].ok());
  ASSERT_FALSE(out[10].ok());
  EXPECT_THROW(out[99].get(), CallStoppedError);
  EXPECT_THROW(out[99].get(), CancelledError);  // tools that let cancels through let this one through
  EXPECT_TRUE(call.cut_short());
  EXPECT_EQ(call.stop_message(), "요청이 취소되어 작업을 멈췄어요.");
}

TEST(CallContext, NestedFanOutsReportTheOuterItemsOnceAndRising) {
  CallContext call;
  std::vector<std::pair<double, std::optional<double>>> seen;
  std::mutex mu;
  call.set_progress_sink([&](double p, std::optional<double> total, const std::string&) {
    std::lock_guard lock(mu);
    seen.emplace_back(p, total);
  });
  CallScope scope(&call);
  std::vector<int> outer(6), inner(5);
  parallel_map(outer, [&](int) {
    parallel_map(inner, [&](int) {
      std::this_thread::sleep_for(20ms);
      return 0;
    }, 5);
    return 0;
  }, 3);
  ASSERT_FALSE(seen.empty());
  for (std::size_t i = 1; i < seen.size(); ++i) EXPECT_GT(seen[i].first, seen[i - 1].first);
  EXPECT_EQ(seen.back().first, 6);
  EXPECT_EQ(seen.back().second, 6);  // the last note is whole: its progress is its total
  EXPECT_FALSE(call.cut_short());
}

TEST(CallContext, HeartbeatCreepsBelowTheNextStep) {
  CallContext call;
  std::vector<double> seen;
  call.set_progress_sink([&](double p, std::optional<double>, const std::string& message) {
    seen.push_back(p);
    EXPECT_NE(message.find("조회 중"), std::string::npos);
  });
  for (int i = 0; i < 3; ++i) {
    if (i) std::this_thread::sleep_for(CallContext::kHeartbeatGap + 20ms);
    call.heartbeat();
  }
  call.heartbeat();  // too soon after the last: nothing
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0], 0);
  EXPECT_EQ(seen[1], 0.5);
  EXPECT_EQ(seen[2], 0.75);
}

TEST(CallContext, AFanOutStoppedByTheDeadlineNamesEveryPieceThatIsNotWhole) {
  // a budget of one second: pieces stop being started a little before it, nested ones too
  CallContext call(1000ms);
  CallScope scope(&call);
  std::vector<std::string> codes;
  for (int i = 0; i < 30; ++i) codes.push_back("C" + std::to_string(i));
  const std::vector<int> parts(3);
  auto out = parallel_map(codes, [&](const std::string&) {
    // the piece swallows its nested failures and returns what it got, as tools do
    int whole = 0;
    for (const auto& part : parallel_map(parts, [](int) {
           std::this_thread::sleep_for(60ms);
           return 1;
         }, 1))
      whole += part.ok();
    return whole;
  }, 2);
  EXPECT_TRUE(call.cut_short());
  const std::vector<std::string> skipped = call.skipped_names();
  EXPECT_EQ(call.skipped_count(), skipped.size());
  std::size_t whole = 0;
  for (std::size_t i = 0; i < codes.size(); ++i) {
    const bool complete = out[i].ok() && *out[i].value == 3;
    whole += complete;
    EXPECT_EQ(std::find(skipped.begin(), skipped.end(), codes[i]) == skipped.end(), complete) << codes[i];
  }
  EXPECT_GT(whole, 0u);
  EXPECT_LT(whole, codes.size());
}

TEST(CallContext, ProgressCountsSkippedPiecesApartAndNothingFollowsTheEnd) {
  CallContext call;
  std::vector<std::pair<double, std::string>> notes;
  call.set_progress_sink([&](double progress, std::optional<double>, const std::string& message) {
    notes.emplace_back(progress, message);
  });
  CallScope scope(&call);
  std::vector<std::string> codes;
  for (int i = 0; i < 40; ++i) codes.push_back(std::to_string(i));
  // 16 done, then the call stops: the other 24 are skipped, not read
  std::atomic<int> ran{0};
  parallel_map(codes, [&](const std::string&) {
    if (++ran == 16) call.cancel();
    return 1;
  }, 1);
  EXPECT_EQ(call.pieces_done(), 40u);
  EXPECT_EQ(call.pieces_skipped(), 24u);
  EXPECT_EQ(call.skipped_count(), 24u);
  // a cancelled call sends nothing more: the notes stop at the cancel, none says all 40 were read
  for (const auto& [progress, message] : notes) EXPECT_EQ(message.find("40/40"), std::string::npos) << message;

  // the same for a call that goes on reporting: the last note tells the 24 skipped apart
  CallContext timed;
  notes.clear();
  timed.set_progress_sink([&](double progress, std::optional<double>, const std::string& message) {
    notes.emplace_back(progress, message);
  });
  timed.add_work(40);
  timed.work_done(16);
  timed.work_done(24, true);
  ASSERT_FALSE(notes.empty());
  EXPECT_EQ(notes.back().first, 40);
  EXPECT_EQ(notes.back().second, "16/40건 조회 완료, 24건은 시간이 모자라 건너뜀");
  // once the call is answered no note follows, whatever its work still does
  const std::size_t sent = notes.size();
  timed.end_progress();
  timed.add_work(5);
  timed.work_done(5);
  std::this_thread::sleep_for(CallContext::kHeartbeatGap + 50ms);
  timed.heartbeat();
  timed.finish_progress();
  EXPECT_EQ(notes.size(), sent);
  EXPECT_FALSE(timed.reports_progress());
}

TEST(CallContext, EndOfInputStopsTheWorkAndSaysSo) {
  CallContext call;
  call.end_of_input();
  EXPECT_TRUE(call.stopped());
  EXPECT_TRUE(call.cancelled());
  EXPECT_NE(call.stop_message().find("입력을 닫아"), std::string::npos) << call.stop_message();
  EXPECT_EQ(call.stop_message().find("취소"), std::string::npos) << call.stop_message();
}

TEST(CallContext, HandingBackRunsInTheWrapUpTimeButNotPastTheDeadline) {
  CallContext call(2000ms);
  CallScope scope(&call);
  call.add_work(1);  // a fan-out: it stops a little before the deadline
  while (!call.stopped()) std::this_thread::sleep_for(5ms);
  EXPECT_GT(call.remaining()->count(), 0);  // stopped in the time kept for handing back
  {
    HandingBack handing_back;
    if (call.remaining() > 50ms) {
      EXPECT_FALSE(call.stopped());
      EXPECT_NO_THROW(check_current_call());
    }
    while (!call.expired()) std::this_thread::sleep_for(5ms);
    EXPECT_TRUE(call.stopped());  // the deadline itself holds
  }
}

class StoppedFetch : public ::testing::Test {
 protected:
  std::shared_ptr<http::FakeTransport> fake = std::make_shared<http::FakeTransport>();
  void SetUp() override {
    http::set_transport(fake);
    fake->route("GET", "/x", http::make_response(503, "busy"));
  }
  void TearDown() override { http::set_transport(nullptr); }
};

TEST_F(StoppedFetch, NoRequestLeavesForAStoppedCallAndNoneOutlivesTheDeadline) {
  {
    CallContext call;
    call.cancel();
    CallScope scope(&call);
    EXPECT_THROW(http::fetch("https://h.test/x"), CallStoppedError);
    EXPECT_EQ(fake->count("/x"), 0u);
  }
  {
    // retries of a 503 stop at the deadline, and each asks for no more time than is left
    CallContext call(300ms);
    CallScope scope(&call);
    http::FetchOptions many;
    many.max_retries = 50;
    const auto begin = std::chrono::steady_clock::now();
    EXPECT_THROW(http::fetch("https://h.test/x", many), CallStoppedError);
    EXPECT_LT(std::chrono::steady_clock::now() - begin, 1s);
    const auto sent = fake->requests();
    ASSERT_FALSE(sent.empty());
    EXPECT_LT(sent.size(), 10u);
    for (const auto& r : sent) EXPECT_LE(r.timeout, 300ms);
  }
}

TEST(CallContext, ACutShortValueIsNotCachedNorSharedAsAnAnswer) {
  cache::clear();
  cache::set_market_open_predicate(cache::Market::Krx, [] { return false; });
  std::atomic<int> runs{0};
  auto compute = [&]() {
    ++runs;
    check_current_call();
    return 1;
  };
  {
    CallContext call;
    CallScope scope(&call);
    call.cancel();
    std::function<int()> partial = [&] {
      try {
        return compute();
      } catch (const CallStoppedError&) {
        return -1;  // a tool that made do without the skipped piece
      }
    };
    EXPECT_EQ(cache::cached_krx<int>("op", Json::array({1}), {60, 60}, partial), -1);
  }
  std::function<int()> whole = compute;
  EXPECT_EQ(cache::cached_krx<int>("op", Json::array({1}), {60, 60}, whole), 1);
  EXPECT_EQ(cache::cached_krx<int>("op", Json::array({1}), {60, 60}, whole), 1);
  EXPECT_EQ(runs, 2);
  cache::set_market_open_predicate(cache::Market::Krx, {});
  cache::clear();
}

TEST(CallContext, AValueBuiltWhileALibraryWasMissingIsNotKept) {
  cache::clear();
  cache::set_market_open_predicate(cache::Market::Krx, [] { return false; });
  const std::string said = "시험에 필요한 라이브러리를 불러올 수 없어요.";
  std::atomic<int> runs{0};
  // a step that went without the library and made do
  std::function<int()> without = [&] {
    note_missing_library_on_call(said);
    return -(++runs);
  };
  std::function<int()> whole = [&] { return ++runs; };
  {
    CallContext call;
    CallScope scope(&call);
    EXPECT_EQ(cache::cached_krx<int>("op", Json::array({1}), {60, 60}, without), -1);
    // the same call builds another value without meeting it again: that one is whole
    EXPECT_EQ(cache::cached_krx<int>("op", Json::array({2}), {60, 60}, whole), 2);
  }
  EXPECT_EQ(cache::cached_krx<int>("op", Json::array({1}), {60, 60}, whole), 3);
  EXPECT_EQ(cache::cached_krx<int>("op", Json::array({1}), {60, 60}, whole), 3);
  EXPECT_EQ(cache::cached_krx<int>("op", Json::array({2}), {60, 60}, whole), 2);

  // a call waiting for a value that another built while missing the library builds its own
  // (and so meets the library itself) instead of taking that value as a clean answer
  std::mutex mu;
  std::condition_variable cv;
  bool leader_in = false;
  bool release = false;
  std::function<int()> slow_without = [&] {
    {
      std::unique_lock lock(mu);
      leader_in = true;
      cv.notify_all();
      cv.wait(lock, [&] { return release; });
    }
    note_missing_library_on_call(said);
    return -100;
  };
  CallContext waiter_call;
  std::thread leader([&] {
    CallContext call;
    CallScope scope(&call);
    EXPECT_EQ(cache::cached_krx<int>("op", Json::array({3}), {60, 60}, slow_without), -100);
  });
  {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return leader_in; });
  }
  std::thread waiter([&] {
    CallScope scope(&waiter_call);
    std::function<int()> own = [&] {
      note_missing_library_on_call(said);
      return -200;
    };
    EXPECT_EQ(cache::cached_krx<int>("op", Json::array({3}), {60, 60}, own), -200);
  });
  while (cache::waiting_callers() == 0) std::this_thread::sleep_for(1ms);
  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  leader.join();
  waiter.join();
  EXPECT_EQ(waiter_call.missing_libraries(), std::vector<std::string>{said});
  cache::set_market_open_predicate(cache::Market::Krx, {});
  cache::clear();
}

}  // namespace
}  // namespace priceloom
