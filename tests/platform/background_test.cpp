#include "platform/background.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <iostream>
#include <mutex>
#include <thread>

#include "platform/call_context.h"
#include "platform/files.h"
#include "platform/http.h"
#include "support/fixture_server.h"
#include "support/temp_dir.h"
#include "support/waiting.h"

namespace priceloom::background {
namespace {

using namespace std::chrono_literals;
using fixture::wait_until;

// Opens once, for the rest of the test.
class Gate {
 public:
  void open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  void wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

class BackgroundTest : public ::testing::Test {
 protected:
  // every test starts with the owner taking work, and leaves nothing running behind it
  void SetUp() override { testing::reopen(); }
  void TearDown() override { testing::reopen(); }
};

// The bound only stops a hang: the tasks below end as soon as they are asked to.
constexpr auto kNoHang = std::chrono::milliseconds(30000);

TEST_F(BackgroundTest, WaitingTasksReturnWhenStopped) {
  std::atomic<int> entered{0}, woke{0};
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(start("sleeper", [&](const Stop& stop) {
      EXPECT_FALSE(stop.requested());
      ++entered;
      if (stop.wait_for(std::chrono::hours(1))) ++woke;
      EXPECT_TRUE(stop.requested());
    }));
  }
  EXPECT_TRUE(wait_until([&] { return entered.load() == 3; }));
  EXPECT_EQ(running(), 3u);
  EXPECT_TRUE(stop_all(kNoHang));
  EXPECT_EQ(woke.load(), 3);
  EXPECT_EQ(running(), 0u);
  // nothing starts once the end began
  bool ran = false;
  EXPECT_FALSE(start("late", [&](const Stop&) { ran = true; }));
  EXPECT_FALSE(ran);
}

TEST_F(BackgroundTest, FinishedTasksAreJoinedAndAFailureEndsOnlyItsTask) {
  std::atomic<int> done{0};
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(start("short", [&](const Stop&) { ++done; }));
  ASSERT_TRUE(start("failing", [](const Stop&) { throw std::runtime_error("no luck"); }));
  EXPECT_TRUE(wait_until([&] { return done.load() == 20 && running() == 0; }));
  EXPECT_TRUE(stop_all(kNoHang));
}

// A look-up held by a slow server is cut off when the end comes: the task's web request sees its
// context stopped and ends, long before the server answers or the request's time-out.
TEST_F(BackgroundTest, ASlowWebRequestIsCutOffAtTheEnd) {
  Gate answer;
  std::atomic<bool> asked{false};
  fixture::FixtureServer server;
  server.route("GET", "/slow", [&](const fixture::FixtureRequest&) {
    asked = true;
    answer.wait();
    return fixture::FixtureResponse(200, "{}");
  });
  http::CurlTransport curl;
  std::promise<std::string> outcome;
  ASSERT_TRUE(start("look-up", [&](const Stop&) {
    http::Request request;
    request.url = server.url("/slow");
    request.timeout = std::chrono::minutes(5);
    try {
      curl.send(request);
      outcome.set_value("answered");
    } catch (const CallStoppedError&) {
      outcome.set_value("stopped");
    } catch (const std::exception& e) {
      outcome.set_value(std::string("failed: ") + e.what());
    }
  }));
  ASSERT_TRUE(wait_until([&] { return asked.load(); }));
  EXPECT_TRUE(stop_all(kNoHang));
  EXPECT_EQ(outcome.get_future().get(), "stopped");
  answer.open();
}

// Work that does not stop within the bound is reported, not waited for.
TEST_F(BackgroundTest, WorkThatDoesNotStopIsNotWaitedFor) {
  Gate release;
  ASSERT_TRUE(start("stubborn", [&](const Stop&) { release.wait(); }));
  EXPECT_FALSE(stop_all(std::chrono::milliseconds(20)));
  EXPECT_EQ(testing::running_names(), std::vector<std::string>{"stubborn"});
  release.open();
  testing::reopen();  // waits for it
  EXPECT_EQ(running(), 0u);
}

// With work still running at the end, the process leaves at once with its status: what it wrote
// to standard output is out, its own files are removed (a file being written leaves no
// temporary behind, and its target is not half there), and nothing else runs.
TEST_F(BackgroundTest, LeavingWithWorkStillRunningTidiesUp) {
  fixture::TempDir dir;
  const auto kept = dir / "kept-page.json";
  std::ofstream(kept) << "{}";
  const auto target = dir / "state.json";
  const auto out = dir / "stdout.txt";
  EXPECT_EXIT(
      {
        const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(fd, STDOUT_FILENO);
        ::close(fd);
        Tidy tidy([kept] { std::filesystem::remove(kept); });
        std::atomic<bool> writing{false};
        files::testing::set_before_rename_hook([&](const std::filesystem::path&) {
          writing = true;
          for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
        });
        start("writer", [&](const Stop&) { files::atomic_write(target, "{\"whole\": true}"); });
        while (!writing) std::this_thread::yield();
        std::cout << "last reply";
        finish(3, std::chrono::milliseconds(20));
      },
      ::testing::ExitedWithCode(3), "leaving without waiting further for background work: writer");
  EXPECT_FALSE(std::filesystem::exists(kept));
  EXPECT_FALSE(std::filesystem::exists(target));
  std::vector<std::string> left;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) left.push_back(entry.path().filename());
  EXPECT_EQ(left, std::vector<std::string>{"stdout.txt"});
  std::ifstream written(out);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(written), {}), "last reply");
}

}  // namespace
}  // namespace priceloom::background
