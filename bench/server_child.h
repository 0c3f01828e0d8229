/*
 * Spawns a program with its stdin and stdout on pipes and exchanges newline-ended JSON-RPC lines
 * with it. The caller sends kInitialize, waits for reply 1, then sends kInitialized and kToolsList
 * and waits for reply 2 before its own requests. Replies are found by searching each line for the
 * id, and bytes read past a line stay in pending_ for the next read. A failed start throws
 * nothing: it shows as send returning false.
 */
#pragma once
// A server process on pipes for the benchmarks that start build/bin/priceloom.
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

extern char** environ;

namespace bench_child {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// where the benchmark binary and build/bin/priceloom sit
inline fs::path bin_dir() { return fs::read_symlink("/proc/self/exe").parent_path(); }

// These lines use ids 1 and 2, so later requests to the same child need other ids for their
// replies to be told apart.
inline const std::string kInitialize =
    R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"bench","version":"0"}}})";
inline const std::string kInitialized = R"({"jsonrpc":"2.0","method":"notifications/initialized"})";
inline const std::string kToolsList = R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})";

// a home of its own and no keychain: nothing of the user's is read
inline std::map<std::string, std::string> child_env(const fs::path& home) {
  return {{"PATH", getenv("PATH") ? getenv("PATH") : "/usr/bin:/bin"},
          {"HOME", home.string()},
          {"PRICELOOM_HOME", home.string()},
          {"LANG", "C.UTF-8"}};
}

inline double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Taken by value because sorting reorders it. An even count averages the middle two: 1, 3, 5, 9
// gives 4.
inline double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// A server on pipes: its environment as given, or (nullopt) this process's own.
class Child {
 public:
  Child(const std::vector<std::string>& argv, const std::optional<std::map<std::string, std::string>>& env) {
    std::vector<std::string> env_text;
    if (env)
      for (const auto& [name, value] : *env) env_text.push_back(name + "=" + value);
    std::vector<char*> args, envp;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    // envp points into the strings of env_text, so it is filled only once that vector has stopped
    // growing.
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    int in_pipe[2], out_pipe[2];
    // Close-on-exec keeps the parent's pipe ends out of the child; the dup2 copies on 0 and 1 stay
    // open there. A child holding the write end of its own stdin would never see end of input.
    if (pipe2(in_pipe, O_CLOEXEC) != 0 || pipe2(out_pipe, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    // args[0] must be a path, as posix_spawn does not search PATH.
    if (posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), env ? envp.data() : environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    // The parent drops the child's ends; while it held the write end of stdout, a read could never
    // reach end of output.
    close(in_pipe[0]);
    close(out_pipe[1]);
    to_ = in_pipe[1];
    from_ = out_pipe[0];
  }
  // Closing stdin first gives the server its end of input; the wait has no time limit and relies
  // on the server exiting then. Its output pipe stays open until it has exited.
  ~Child() {
    if (to_ >= 0) close(to_);
    if (pid_ > 0) {
      int status = 0;
      waitpid(pid_, &status, 0);
    }
    if (from_ >= 0) close(from_);
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // False when there is no process or the write fails or is short. The program must ignore
  // SIGPIPE, as the benchmark mains do, or writing to an exited server kills it.
  bool send(const std::string& line) {
    const std::string data = line + "\n";
    return pid_ > 0 && write(to_, data.data(), data.size()) == static_cast<ssize_t>(data.size());
  }
  // the reply of request `id` (other lines skipped); "" after 60 s or at the end of output
  std::string reply(int id) {
    const std::string tag = "\"id\":" + std::to_string(id);
    std::string line;
    while (read_line(line)) {
      if (line.find(tag) != std::string::npos) return line;
    }
    return "";
  }
  // the replies of requests `ids` in any order (other lines skipped); those missing after 60 s
  // of silence or at the end of output are left out
  std::map<int, std::string> replies(std::vector<int> ids) {
    std::map<int, std::string> out;
    std::string line;
    while (!ids.empty() && read_line(line)) {
      for (auto it = ids.begin(); it != ids.end(); ++it) {
        // The comma ends the number, so id 1 does not match a line with id 10.
        if (line.find("\"id\":" + std::to_string(*it) + ",") == std::string::npos) continue;
        out[*it] = line;
        // A found id leaves the list, so the loop ends without a further wait once the last has
        // come. The break is needed because erase invalidates the iterator.
        ids.erase(it);
        break;
      }
    }
    return out;
  }
  bool alive() const {
    if (pid_ <= 0) return false;
    int status = 0;
    // Zero means still running. An exited child is reaped here, and later calls then get an error,
    // which also reads as not alive.
    return waitpid(pid_, &status, WNOHANG) == 0;
  }
  // peak resident memory (VmHWM) or current (VmRSS) in KB
  long status_kb(const char* field) const {
    std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
    const std::string name = std::string(field) + ":";
    // stol skips the blanks after the colon and stops at the unit: "VmHWM:   5120 kB" gives 5120.
    // A missing field or process gives -1.
    for (std::string line; std::getline(status, line);)
      if (line.rfind(name, 0) == 0) return std::stol(line.substr(name.size()));
    return -1;
  }
  long rss_kb() const {
    std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
    for (std::string line; std::getline(status, line);)
      if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    return -1;
  }

 private:
  bool read_line(std::string& line) {
    while (true) {
      if (auto nl = pending_.find('\n'); nl != std::string::npos) {
        line = pending_.substr(0, nl);
        pending_.erase(0, nl + 1);
        return true;
      }
      pollfd p{from_, POLLIN, 0};
      // The 60 s apply to each wait, so they start again whenever bytes arrive. An unfinished line
      // at the end of output is not returned.
      if (poll(&p, 1, 60000) <= 0) return false;
      char buffer[65536];
      const ssize_t n = read(from_, buffer, sizeof buffer);
      if (n <= 0) return false;
      pending_.append(buffer, static_cast<std::size_t>(n));
    }
  }
  pid_t pid_ = -1;
  int to_ = -1;
  int from_ = -1;
  std::string pending_;
};

}  // namespace bench_child
