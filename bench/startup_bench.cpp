// What the user waits for, from the client's side: start of build/bin/priceloom to its
// `initialize` reply beside the anchor (a stdio server on the official TypeScript SDK with 60
// trivial tools, bench/anchor/anchor_server.mjs; run scripts/setup first), the two started in
// turn with the order alternating; our resident memory after tools/list; and the first cache
// hits of get_bars and get_detailed_investor_flow on a new process.
#include <benchmark/benchmark.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <map>

#include "cached_home.h"
#include "server_child.h"

namespace {

using bench_home::CachedHome;
using bench_child::Child;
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
