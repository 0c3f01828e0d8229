/*
 * Filters each message against a threshold taken from the environment, then writes it as one
 * flushed line under a process-wide lock.
 */
#include "platform/log.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>

namespace priceloom::log {
namespace {

Level threshold() {
  // Read once, at the first write: later changes to the variable have no effect, and unknown
  // values mean warning.
  static const Level level = [] {
    const char* v = std::getenv("PRICELOOM_LOG_LEVEL");
    std::string s = v ? v : "";
    if (s == "debug") return Level::Debug;
    if (s == "info") return Level::Info;
    if (s == "error") return Level::Error;
    return Level::Warning;
  }();
  return level;
}

const char* label(Level l) {
  switch (l) {
    case Level::Debug: return "debug";
    case Level::Info: return "info";
    case Level::Warning: return "warning";
    case Level::Error: return "error";
  }
  return "";
}

}  // namespace

void write(Level level, std::string_view message) noexcept {
  if (level < threshold()) return;
  static std::mutex mu;
  std::lock_guard lock(mu);
  // The view need not end in a null byte, so its length goes in as the precision.
  std::fprintf(stderr, "priceloom %s: %.*s\n", label(level), static_cast<int>(message.size()), message.data());
  std::fflush(stderr);
}

}  // namespace priceloom::log
