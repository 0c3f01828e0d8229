/*
 * Gathers what one thread writes to a stream into a string that other threads can read or wait on.
 * The buffer sets no put area, so characters arrive through overflow or xsputn, which append under
 * the mutex and then wake the waiters.
 */
#pragma once
// An output stream that tests can watch, to order events without sleeping.
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <sstream>
#include <streambuf>
#include <string>
#include <vector>

#include "platform/json.h"

namespace priceloom::mcp::testing {

class WatchedOutput : public std::streambuf {
 public:
  bool wait_for(const std::string& needle, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::unique_lock lock(mutex_);
    // Searches all the text so far, so output written before the call counts at once; false means
    // the limit passed.
    return cv_.wait_for(lock, limit, [&] { return text_.find(needle) != std::string::npos; });
  }
  std::string text() {
    std::lock_guard lock(mutex_);
    return text_;
  }
  std::vector<Json> messages() {
    std::vector<Json> out;
    std::istringstream lines(text());
    // Each line must be complete JSON, so wait for a message's end before calling this.
    for (std::string line; std::getline(lines, line);) out.push_back(Json::parse(line));
    return out;
  }

 protected:
  int_type overflow(int_type c) override {
    if (c != traits_type::eof()) {
      std::lock_guard lock(mutex_);
      text_.push_back(static_cast<char>(c));
    }
    cv_.notify_all();
    return c;
  }
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    {
      std::lock_guard lock(mutex_);
      text_.append(s, static_cast<std::size_t>(n));
    }
    cv_.notify_all();
    return n;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::string text_;
};

}  // namespace priceloom::mcp::testing
