/*
 * Exercises FileLock between threads, between processes and within a single thread. The main test
 * lets several workers raise a number in a plain file, where a lock that failed to exclude would
 * lose increments. The others check the timeout, the release at the end of a scope and the refusal
 * of a symbolic link.
 */
#include "platform/file_lock.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace priceloom {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

class FileLockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/priceloom-lock-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }

  // read-increment-write under the lock; loses counts unless the lock excludes
  void bump(int rounds) {
    for (int i = 0; i < rounds; ++i) {
      // Nothing here creates the folder "sub", so the lock has to. Being declared first, it is
      // released last, after the new value has been written and its stream closed.
      FileLock lock(dir_ / "sub" / ".counter.lock", milliseconds(10000));
      int value = 0;
      {
        std::ifstream in(dir_ / "counter");
        in >> value;
      }
      // Gives other workers a chance to run between the read and the write, so a missing lock
      // would show.
      std::this_thread::yield();
      std::ofstream(dir_ / "counter") << value + 1;
    }
  }
  int counter() {
    int value = 0;
    std::ifstream(dir_ / "counter") >> value;
    return value;
  }
  fs::path dir_;
};

TEST_F(FileLockTest, ThreadsAndProcessesExcludeEachOther) {
  std::vector<pid_t> children;
  // The children are forked before any thread starts, because fork copies only the calling thread.
  for (int c = 0; c < 2; ++c) {
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      bump(100);
      // Ends the child here, so it does not return into the test runner or delete the shared
      // folder.
      _exit(0);
    }
    children.push_back(pid);
  }
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; ++t) threads.emplace_back([this] { bump(50); });
  for (auto& t : threads) t.join();
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  // Two processes with 100 rounds and three threads with 50 make 350.
  EXPECT_EQ(counter(), 350);
  EXPECT_EQ(fs::status(dir_ / "sub" / ".counter.lock").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(FileLockTest, WaitRunsOutWithTypedErrorAndFreesOnRelease) {
  const fs::path path = dir_ / ".state.lock";
  {
    FileLock held(path, milliseconds(100));
    try {
      // Even the thread that already holds the lock must wait and time out.
      FileLock second(path, milliseconds(50));
      FAIL() << "second lock taken while the first is held";
    } catch (const StateLockTimeout& e) {
      EXPECT_EQ(e.type_name(), "StateLockTimeout");
      EXPECT_NE(e.message().find("잠시 후"), std::string::npos);
    }
  }
  EXPECT_NO_THROW(FileLock again(path, milliseconds(50)));
}

TEST_F(FileLockTest, SymlinkedLockFileIsRefused) {
  fs::create_symlink(dir_ / "elsewhere", dir_ / ".x.lock");
  EXPECT_THROW(FileLock(dir_ / ".x.lock", milliseconds(50)), Error);
  // The link dangles, so opening it with creation allowed would have made this file.
  EXPECT_FALSE(fs::exists(dir_ / "elsewhere"));
}

}  // namespace
}  // namespace priceloom
