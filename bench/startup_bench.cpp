// What the user waits for, from the client's side: start of build/bin/priceloom to its
// `initialize` reply beside the anchor (a stdio server on the official TypeScript SDK with 60
// trivial tools, bench/anchor/anchor_server.mjs; run scripts/setup first), the two started in
// turn with the order alternating, and our resident memory after tools/list. The first cache
// hits of a new process are in tool_cache_bench, beside the tool layer's.
#include <benchmark/benchmark.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <map>

#include "cached_home.h"
#include "server_child.h"

namespace {

using bench_home::CachedHome;
using namespace bench_child;

fs::path source_dir() { return bin_dir().parent_path().parent_path(); }
fs::path anchor_script() { return source_dir() / "bench" / "anchor" / "anchor_server.mjs"; }
bool anchor_ready() {
  return fs::exists(anchor_script()) &&
         fs::exists(source_dir() / "tests" / "e2e" / "node_modules" / "@modelcontextprotocol" / "sdk");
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

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
