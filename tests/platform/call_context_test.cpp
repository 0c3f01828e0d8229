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
#include "support/waiting.h"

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

// A wait inside a call (a retry's pause, a source's rate-limit wait) ends as the call is
// cancelled instead of being slept out; outside a call it is waited whole.
TEST(CallContext, APauseEndsWhenItsCallIsCancelled) {
  CallContext call;
  CallScope scope(&call);
  std::thread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    call.cancel();
  });
  const auto started = std::chrono::steady_clock::now();
  EXPECT_THROW(pause_for_current_call(std::chrono::minutes(10)), CallStoppedError);
  canceller.join();
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::minutes(5));
  EXPECT_TRUE(call.cut_short());
  EXPECT_THROW(pause_for_current_call(std::chrono::milliseconds(0)), CallStoppedError);
  CallScope none(nullptr);
  EXPECT_NO_THROW(pause_for_current_call(std::chrono::milliseconds(20)));
}

// A call that ran out of time while one of its threads waited for room in the memory budget says
// so and names the setting; one whose wait ended before it stopped, or that was cancelled, does not.
TEST(CallContext, ADeadlineInAWaitForMemoryIsNotBlamedOnTheSource) {
  const std::string source = "조회가 제한 시간(0초) 안에 끝나지 않아 작업을 멈췄어요. 데이터 출처의 응답이 느린 것 같아요.";
  const std::string memory =
      "조회가 제한 시간(0초) 안에 끝나지 않아 작업을 멈췄어요. 응답을 담을 메모리 한도(16MB)가 차서 자리가 나기를 "
      "기다리던 중이었어요. 동시에 하는 조회를 줄이거나 PRICELOOM_HTTP_BODY_BUDGET_MB 값을 더 크게 올린 뒤 다시 시도해 "
      "주세요.";
  enum class Wait { none, still, ended_before, ended_after };
  struct Case {
    const char* name;
    Wait wait;
    bool cancel;
    std::string starts;
  } cases[] = {{"no wait", Wait::none, false, source},
               {"waiting as it stops", Wait::still, false, memory},
               {"wait over before the stop", Wait::ended_before, false, source},
               {"wait over after the stop", Wait::ended_after, false, memory},
               {"cancelled while waiting", Wait::still, true, "요청이 취소되어 작업을 멈췄어요."}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<CallContext> call;
    if (c.wait == Wait::ended_before) {
      call.emplace(300ms);  // the wait ends while the call still runs
      call->waiting_for_memory(true, 16 << 20);
      call->waiting_for_memory(false);
      std::this_thread::sleep_for(400ms);
    } else {
      call.emplace(1ms);
      std::this_thread::sleep_for(5ms);
      if (c.wait != Wait::none) call->waiting_for_memory(true, 16 << 20);
      if (c.wait == Wait::ended_after) call->waiting_for_memory(false);
    }
    if (c.cancel) call->cancel();
    ASSERT_TRUE(call->stopped());
    EXPECT_EQ(call->stop_message().substr(0, c.starts.size()), c.starts) << call->stop_message();
    if (c.wait == Wait::still) call->waiting_for_memory(false);
  }
}

// A call that ran out of time waiting inside the program says for what: its turn behind other
// calls in its line (never started, or in line longer than it ran), or a place among the
// requests in flight to its source (longer than it had a request out). A call that had its
// time, or whose own request held a place, still puts it down to the source.
TEST(CallContext, ADeadlineSpentWaitingInsideTheProgramIsNotBlamedOnTheSource) {
  const std::string source = "데이터 출처의 응답이 느린 것 같아요.";
  const std::string never_started =
      "먼저 실행 중인 다른 조회 3건이 끝나기를 기다리느라 차례가 오지 않아 이 조회는 시작하지도 못했어요(데이터 출처에는 "
      "요청하지 않았어요). 동시에 하는 조회를 줄이거나 잠시 후 다시 시도해 주세요.";
  const std::string ran_late =
      "먼저 실행 중인 다른 조회 3건이 끝나기를 기다리느라 제한 시간의 대부분을 차례를 기다리며 보내, 조회는 남은 시간 "
      "동안만 할 수 있었어요.";
  const std::string cap =
      "같은 데이터 출처로 한 번에 보내는 요청 수 한도(8개, PRICELOOM_HTTP_MAX_PER_HOST)가 다른 조회들의 요청으로 차 있어, "
      "이 조회의 요청은 보내지도 못한 채 차례를 기다리던 중이었어요. 동시에 하는 조회를 줄이거나 잠시 후 다시 시도해 주세요.";
  const std::string cap_then_sent =
      "같은 데이터 출처로 한 번에 보내는 요청 수 한도(8개, PRICELOOM_HTTP_MAX_PER_HOST)가 다른 조회들의 요청으로 차 있어, "
      "이 조회는 시간의 대부분을 요청을 보낼 차례를 기다리며 보냈어요.";
  enum class Line { none, never_started, started_at_once, started_late };
  enum class Place { none, waiting, waiting_beside_own, ended_after, then_out, out_late };
  struct Case {
    const char* name;
    Line line;
    Place place;
    bool cancel;
    std::string said;  // the text after "... 작업을 멈췄어요. "
  } cases[] = {
      {"in line, never started", Line::never_started, Place::none, false, never_started},
      {"in line, then ran all its time", Line::started_at_once, Place::none, false, source},
      {"in line three quarters of its time", Line::started_late, Place::none, false, ran_late},
      {"never in a line (no framework)", Line::none, Place::none, false, source},
      {"cancelled in line", Line::never_started, Place::none, true, ""},
      {"waiting for a request place", Line::started_at_once, Place::waiting, false, cap},
      {"waiting while its own request holds a place", Line::started_at_once, Place::waiting_beside_own, false, source},
      {"place wait ended after the stop", Line::started_at_once, Place::ended_after, false, cap},
      {"a place at once, its request out all its time", Line::started_at_once, Place::then_out, false, source},
      {"a place after three quarters of its time", Line::started_at_once, Place::out_late, false, cap_then_sent},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CallContext call(400ms);
    if (c.line != Line::none) call.enter_line(3);
    if (c.line == Line::started_at_once) call.start_running();
    if (c.line == Line::started_late) {
      ASSERT_TRUE(fixture::wait_until([&] { return *call.remaining() < 100ms; }));
      call.start_running();
    }
    if (c.place == Place::waiting_beside_own) call.holding_place(true);
    if (c.place != Place::none) call.waiting_for_place(true, 8, "PRICELOOM_HTTP_MAX_PER_HOST");
    if (c.place == Place::out_late) {
      ASSERT_TRUE(fixture::wait_until([&] { return *call.remaining() < 100ms; }));
    }
    if (c.place == Place::then_out || c.place == Place::out_late) {
      call.waiting_for_place(false);
      call.holding_place(true);
    }
    ASSERT_TRUE(fixture::wait_until([&] { return call.expired(); }));
    if (c.place == Place::ended_after) call.waiting_for_place(false);
    if (c.cancel) call.cancel();
    const std::string text = call.stop_message();
    if (c.cancel) {
      EXPECT_EQ(text, "요청이 취소되어 작업을 멈췄어요.");
      continue;
    }
    const std::string over = "조회가 제한 시간(0초) 안에 끝나지 않아 작업을 멈췄어요. ";
    EXPECT_EQ(text.substr(0, over.size() + c.said.size()), over + c.said) << text;
    if (c.said != source) {
      EXPECT_EQ(text.find("응답이 느린"), std::string::npos) << text;
    }
  }
}

// A request's wait for a place among those in flight to its host is told to its call: stopped
// there while other calls' requests hold every place, the call names the cap and its setting;
// while its own request holds one, the source had its request and is named.
TEST(CallContext, ADeadlineInTheLineForARequestPlaceNamesTheCap) {
  for (const bool own : {false, true}) {
    SCOPED_TRACE(own ? "its own request holds the place" : "another call's request holds the place");
    http::RequestSlots slots;
    std::atomic<bool> held{false}, release{false};
    CallContext other;
    CallContext call(300ms);
    // the place's holder: a request of another call, or of this call's other piece
    std::thread holder([&] {
      CallScope scope(own ? &call : &other);
      http::RequestPlace place(slots, 1, "PRICELOOM_HTTP_MAX_PER_HOST");
      held = true;
      while (!release) std::this_thread::sleep_for(5ms);
    });
    ASSERT_TRUE(fixture::wait_until([&] { return held.load(); }));
    std::string said;
    {
      CallScope scope(&call);
      try {
        http::RequestPlace place(slots, 1, "PRICELOOM_HTTP_MAX_PER_HOST");
        ADD_FAILURE() << "a place was taken past the deadline";
      } catch (const CallStoppedError& e) {
        said = e.message();
      }
    }
    release = true;
    holder.join();
    if (own) {
      EXPECT_NE(said.find("데이터 출처의 응답이 느린 것 같아요."), std::string::npos) << said;
    } else {
      EXPECT_NE(said.find("요청 수 한도(1개, PRICELOOM_HTTP_MAX_PER_HOST)가 다른 조회들의 요청으로 차 있어"), std::string::npos)
          << said;
      EXPECT_EQ(said.find("응답이 느린"), std::string::npos) << said;
    }
    // its waits and places are all counted back: what it says stays what it was as it stopped
    EXPECT_EQ(call.held_up_by_request_cap(), !own);
  }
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
