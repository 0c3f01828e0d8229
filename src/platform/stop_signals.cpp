#include "platform/stop_signals.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>
#include <system_error>
#include <thread>

#include "platform/background.h"
#include "platform/log.h"

namespace priceloom::stop_signals {

namespace {

// Set once by watch() before its thread starts, then only read.
int g_wake_read = -1;
int g_wake_write = -1;
std::atomic<int> g_received{0};

sigset_t stop_set() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGHUP);
  return set;
}

const char* signal_name(int signal) {
  switch (signal) {
    case SIGTERM: return "SIGTERM";
    case SIGINT: return "SIGINT";
    case SIGHUP: return "SIGHUP";
    default: return "a stop signal";
  }
}

// The waiting thread: it touches nothing that is ever destroyed (two numbers, the pipe and the
// tidy-ups of background.h), so it is left to the end of the process.
[[noreturn]] void wait_for_signals(sigset_t set) {
  while (true) {
    int signal = 0;
    if (::sigwait(&set, &signal) != 0) continue;
    int none = 0;
    if (g_received.compare_exchange_strong(none, signal)) {
      // the pipe stays readable from now on: every read of the input ends
      const char byte = 1;
      while (::write(g_wake_write, &byte, 1) < 0 && errno == EINTR) {
      }
      continue;
    }
    // asked again while the end is under way: the process goes now
    background::leave_at_once(128 + signal);
  }
}

}  // namespace

void watch() {
  static std::atomic<bool> started{false};
  if (started.exchange(true)) return;
  const sigset_t set = stop_set();
  if (const int rc = ::pthread_sigmask(SIG_BLOCK, &set, nullptr); rc != 0) {
    log::warning(std::string("stop signals cannot be blocked: ") + std::strerror(rc));
    return;
  }
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
    log::warning(std::string("stop signals cannot be watched: ") + std::strerror(errno));
    ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);  // they keep their default action, as before
    return;
  }
  g_wake_read = fds[0];
  g_wake_write = fds[1];
  try {
    std::thread(wait_for_signals, set).detach();
  } catch (const std::system_error& e) {
    log::warning(std::string("stop signals cannot be watched: ") + e.what());
    ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  }
}

int received() { return g_received.load(); }

int wake_fd() { return g_wake_read; }

StopInput::StopInput(int fd, int wake, std::size_t buffer_bytes) : fd_(fd), wake_(wake), buffer_(buffer_bytes ? buffer_bytes : 1) {
  setg(buffer_.data(), buffer_.data(), buffer_.data());
}

StopInput::int_type StopInput::underflow() {
  if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
  while (!ended_) {
    pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_, POLLIN, 0}};
    const int ready = ::poll(fds, wake_ >= 0 ? 2 : 1, -1);
    if (ready < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      break;
    }
    // a stop asked ends the input even while more of it is waiting
    if (wake_ >= 0 && fds[1].revents != 0) {
      const int signal = received();
      log::info(std::string("ending as at the end of input: ") +
                (signal ? std::string(signal_name(signal)) + " came" : std::string("a stop was asked")));
      break;
    }
    if (fds[0].revents == 0) continue;
    const ::ssize_t got = ::read(fd_, buffer_.data(), buffer_.size());
    if (got < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    if (got <= 0) break;
    setg(buffer_.data(), buffer_.data(), buffer_.data() + got);
    return traits_type::to_int_type(*gptr());
  }
  ended_ = true;
  return traits_type::eof();
}

}  // namespace priceloom::stop_signals
