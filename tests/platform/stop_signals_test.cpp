#include "platform/stop_signals.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <istream>
#include <string>
#include <thread>

#include "platform/background.h"
#include "support/temp_dir.h"

namespace priceloom::stop_signals {
namespace {

using namespace std::chrono_literals;

struct Pipe {
  int read = -1;
  int write = -1;
  Pipe() {
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    read = fds[0];
    write = fds[1];
  }
  ~Pipe() {
    ::close(read);
    if (write >= 0) ::close(write);
  }
  void put(const std::string& text) const { ASSERT_EQ(::write(write, text.data(), text.size()), static_cast<ssize_t>(text.size())); }
};

// The input is read line by line as it comes; once the wake side is readable the stream ends,
// with more input waiting and with a reader already waiting for input alike.
TEST(StopInput, EndsAtTheEndOfInputOrOnceWoken) {
  {
    Pipe input, wake;
    StopInput buffer(input.read, wake.read, 8);  // lines longer than its buffer
    std::istream in(&buffer);
    std::string line;
    input.put("a line of more than eight bytes\nsecond\n");
    ASSERT_TRUE(std::getline(in, line));
    EXPECT_EQ(line, "a line of more than eight bytes");
    ASSERT_TRUE(std::getline(in, line));
    EXPECT_EQ(line, "second");
    wake.put("x");
    input.put("never read\n");
    EXPECT_FALSE(std::getline(in, line));
    EXPECT_TRUE(in.eof());
  }
  {
    Pipe input, wake;
    StopInput buffer(input.read, wake.read);
    std::istream in(&buffer);
    auto reader = std::async(std::launch::async, [&] {
      std::string line;
      return static_cast<bool>(std::getline(in, line));
    });
    // the reader is left waiting for input a moment before the wake comes (either order ends it)
    EXPECT_EQ(reader.wait_for(50ms), std::future_status::timeout);
    wake.put("x");
    EXPECT_FALSE(reader.get());
  }
  {
    Pipe input;
    StopInput buffer(input.read, -1);
    std::istream in(&buffer);
    input.put("last line without a line feed");
    ::close(input.write);
    input.write = -1;
    std::string line;
    ASSERT_TRUE(std::getline(in, line));
    EXPECT_EQ(line, "last line without a line feed");
    EXPECT_FALSE(std::getline(in, line));
  }
}

// A real stop signal wakes the reader; a second one ends the process at once with 128 + its
// number, its own files tidied first.
TEST(StopSignals, TheFirstSignalEndsTheInputASecondTheProcess) {
  fixture::TempDir dir;
  const auto kept = dir / "kept-page.json";
  std::ofstream(kept) << "{}";
  EXPECT_EXIT(
      {
        watch();
        const background::Tidy tidy([kept] { std::filesystem::remove(kept); });
        int fds[2];
        if (::pipe(fds) != 0) std::_Exit(90);
        StopInput buffer(fds[0]);
        std::istream in(&buffer);
        auto reader = std::async(std::launch::async, [&] {
          std::string line;
          return static_cast<bool>(std::getline(in, line));
        });
        ::kill(::getpid(), SIGHUP);
        if (reader.get() || received() != SIGHUP) std::_Exit(91);
        ::kill(::getpid(), SIGTERM);
        std::this_thread::sleep_for(60s);
        std::_Exit(92);
      },
      ::testing::ExitedWithCode(128 + SIGTERM), "");
  EXPECT_FALSE(std::filesystem::exists(kept));
}

}  // namespace
}  // namespace priceloom::stop_signals
