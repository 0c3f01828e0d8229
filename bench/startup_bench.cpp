// What the user waits for, from the client's side: start of build/bin/priceloom to its
// `initialize` reply beside the anchor (a stdio server on the official TypeScript SDK with 60
// trivial tools, bench/anchor/anchor_server.mjs; run scripts/setup first), the two started in
// turn with the order alternating, and our resident memory after tools/list; then, in a new
// process each time, the first call that fetches anything (a portal history from a fixture on
// 127.0.0.1) beside the next such call, the first asked right after tools/list (/0) or a moment
// later, as when a user asks after the client started (/200: 200 ms). The first cache hits of
// a new process are in tool_cache_bench, beside the tool layer's.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <thread>

#include "cached_home.h"
#include "server_child.h"
#include "support/fixture_server.h"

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

// the portal's daily chart text of `count` bars
std::string chart_text(int count) {
  std::string out = "[['날짜', '시가', '고가', '저가', '종가', '거래량', '외국인소진율'],\n";
  for (int i = 0; i < count; ++i)
    out += "[\"202601" + std::to_string(10 + i) + "\", 1000, 1005, 995, 1000, " + std::to_string(100 + i) + ", 10.0],\n";
  return out + "]";
}

std::string history_call(int id, const std::string& code) {
  return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
         R"(,"method":"tools/call","params":{"name":"get_ohlcv","arguments":{"code":")" + code + R"(","count":10}}})";
}

// ms from sending request `id` to its reply, or a negative value when it failed
double call_ms(Child& child, int id, const std::string& line) {
  const auto start = Clock::now();
  if (!child.send(line)) return -1;
  const std::string reply = child.reply(id);
  const double elapsed = ms_since(start);
  return reply.find(R"("isError":false)") == std::string::npos ? -1 : elapsed;
}

void BM_FirstFetchingCall(benchmark::State& state) {
  const fs::path ours = bin_dir() / "priceloom";
  if (!fs::exists(ours)) {
    state.SkipWithError("build/bin/priceloom not built");
    return;
  }
  priceloom::fixture::FixtureServer portal;
  portal.route("GET", "/siseJson.nhn", priceloom::fixture::FixtureResponse{200, chart_text(20), "text/plain; charset=utf-8"});
  std::vector<double> first_ms, next_ms;
  int run = 0;
  for (auto _ : state) {
    // a new home: nothing cached, both calls fetch
    const fs::path home = fs::temp_directory_path() / ("pl-startup-bench-" + std::to_string(::getpid()) + "-" + std::to_string(run));
    fs::create_directories(home);
    struct Remove {
      fs::path path;
      ~Remove() {
        std::error_code ec;
        fs::remove_all(path, ec);
      }
    } remove{home};
    auto env = child_env(home);
    for (const char* name : {"HANWEB_MSTOCK", "HANWEB_STOCK", "HANWEB_POLLING", "HANWEB_FCHART"})
      env[std::string("PRICELOOM_ENDPOINT_") + name] = portal.base_url();
    Child child({ours.string()}, env);
    if (!child.send(kInitialize) || child.reply(1).empty() || !child.send(kInitialized) || !child.send(kToolsList) ||
        child.reply(2).empty()) {
      state.SkipWithError("no initialize or tools/list reply");
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(state.range(0)));
    const double first = call_ms(child, 3, history_call(3, std::to_string(100000 + 2 * run)));
    const double next = call_ms(child, 4, history_call(4, std::to_string(100001 + 2 * run)));
    ++run;
    if (first < 0 || next < 0) {
      state.SkipWithError("a history call failed");
      return;
    }
    state.SetIterationTime(first / 1000.0);
    first_ms.push_back(first);
    next_ms.push_back(next);
  }
  state.counters["first_call_median_ms"] = median(first_ms);
  state.counters["next_call_median_ms"] = median(next_ms);
}
BENCHMARK(BM_FirstFetchingCall)->Arg(0)->Arg(200)->Iterations(20)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
