// What the user waits for, from the client's side: start of build/bin/priceloom to its
// `initialize` reply beside the anchor (a stdio server on the official TypeScript SDK with 60
// trivial tools, bench/anchor/anchor_server.mjs; run scripts/setup first), the two started in
// turn with the order alternating; our resident memory after tools/list; and the first cache
// hits of get_bars and get_detailed_investor_flow on a new process.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <map>

#include "cached_home.h"

extern char** environ;

namespace {

using bench_home::CachedHome;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

fs::path bin_dir() { return fs::read_symlink("/proc/self/exe").parent_path(); }
fs::path source_dir() { return bin_dir().parent_path().parent_path(); }
fs::path anchor_script() { return source_dir() / "bench" / "anchor" / "anchor_server.mjs"; }
bool anchor_ready() {
  return fs::exists(anchor_script()) &&
         fs::exists(source_dir() / "tests" / "e2e" / "node_modules" / "@modelcontextprotocol" / "sdk");
}

const std::string kInitialize =
    R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"bench","version":"0"}}})";
const std::string kInitialized = R"({"jsonrpc":"2.0","method":"notifications/initialized"})";
const std::string kToolsList = R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})";

// A server on pipes, with its own environment.
class Child {
 public:
  Child(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env) {
    std::vector<std::string> env_text;
    for (const auto& [name, value] : env) env_text.push_back(name + "=" + value);
    std::vector<char*> args, envp;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    int in_pipe[2], out_pipe[2];
    if (pipe2(in_pipe, O_CLOEXEC) != 0 || pipe2(out_pipe, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    if (posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    close(in_pipe[0]);
    close(out_pipe[1]);
    to_ = in_pipe[1];
    from_ = out_pipe[0];
  }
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

// a fresh home and no keychain: nothing of the user's is read
std::map<std::string, std::string> child_env(const fs::path& home) {
  return {{"PATH", getenv("PATH") ? getenv("PATH") : "/usr/bin:/bin"},
          {"HOME", home.string()},
          {"PRICELOOM_HOME", home.string()},
          {"LANG", "C.UTF-8"}};
}

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// start to the initialize reply in ms, or a negative value when there was none
double start_to_initialize(const std::vector<std::string>& argv, const fs::path& home, long* rss_kb = nullptr) {
  const auto start = Clock::now();
  Child child(argv, child_env(home));
  if (!child.send(kInitialize) || child.reply(1).empty()) return -1;
  const double elapsed = ms_since(start);
  if (rss_kb) {
    if (!child.send(kInitialized) || !child.send(kToolsList) || child.reply(2).empty()) return -1;
    *rss_kb = child.rss_kb();
  }
  return elapsed;
}

void BM_StartToInitializeBesideAnchor(benchmark::State& state) {
  const fs::path ours = bin_dir() / "priceloom";
  if (!fs::exists(ours)) {
    state.SkipWithError("build/bin/priceloom not built");
    return;
  }
  const bool anchor = anchor_ready();
  const std::vector<std::string> anchor_argv = {"/usr/bin/env", "node", anchor_script().string()};
  CachedHome scratch;  // an empty-enough home for both
  std::vector<double> ours_ms, anchor_ms, rss_mb;
  int turn = 0;
  for (auto _ : state) {
    long rss = -1;
    double mine = -1, theirs = -1;
    auto run_ours = [&] { mine = start_to_initialize({ours.string()}, scratch.path(), &rss); };
    auto run_anchor = [&] {
      if (anchor) theirs = start_to_initialize(anchor_argv, scratch.path());
    };
    if (turn++ % 2 == 0) {
      run_ours();
      run_anchor();
    } else {
      run_anchor();
      run_ours();
    }
    if (mine < 0 || (anchor && theirs < 0)) {
      state.SkipWithError("a server gave no initialize or tools/list reply");
      return;
    }
    state.SetIterationTime(mine / 1000.0);
    ours_ms.push_back(mine);
    rss_mb.push_back(static_cast<double>(rss) / 1024.0);
    if (anchor) anchor_ms.push_back(theirs);
  }
  state.counters["ours_median_ms"] = median(ours_ms);
  state.counters["rss_after_tools_list_MB"] = median(rss_mb);
  if (anchor) {
    state.counters["anchor_median_ms"] = median(anchor_ms);
    state.counters["anchor_over_ours"] = median(anchor_ms) / median(ours_ms);
  } else {
    state.SetLabel("anchor skipped: run scripts/setup for tests/e2e/node_modules");
  }
}
BENCHMARK(BM_StartToInitializeBesideAnchor)->Iterations(30)->UseManualTime()->Unit(benchmark::kMillisecond);

// The first call of a new process, as a client sees it: after initialize and tools/list, from
// sending tools/call to its reply.
void BM_NewProcessCacheHits(benchmark::State& state) {
  const fs::path ours = bin_dir() / "priceloom";
  if (!fs::exists(ours)) {
    state.SkipWithError("build/bin/priceloom not built");
    return;
  }
  CachedHome home;
  std::vector<double> bars_ms, flow_ms;
  for (auto _ : state) {
    for (const bool bars : {true, false}) {
      Child child({ours.string()}, child_env(home.path()));
      // a client lists the tools before its first call
      if (!child.send(kInitialize) || child.reply(1).empty() || !child.send(kInitialized) || !child.send(kToolsList) ||
          child.reply(2).empty()) {
        state.SkipWithError("the server gave no initialize or tools/list reply");
        return;
      }
      const auto start = Clock::now();
      child.send(bars ? CachedHome::bars_call(3) : CachedHome::flow_call(3));
      const std::string reply = child.reply(3);
      const double elapsed = ms_since(start);
      if (const std::string failure = CachedHome::failure_of(reply); !failure.empty()) {
        state.SkipWithError(failure.c_str());
        return;
      }
      (bars ? bars_ms : flow_ms).push_back(elapsed);
    }
    state.SetIterationTime((bars_ms.back() + flow_ms.back()) / 1000.0);
  }
  state.counters["get_bars_ms"] = median(bars_ms);
  state.counters["flow_first_page_ms"] = median(flow_ms);
}
BENCHMARK(BM_NewProcessCacheHits)->Iterations(10)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
