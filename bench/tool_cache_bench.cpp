// Cache hits through the tool layer, the path a client pays for (argument checks, the
// service, the JSON result, paging): get_bars of a cached KRX session (memory cache, and the
// disk cache of a fresh broker side) and get_detailed_investor_flow of 30 stocks × 20 days
// (first page). The product runtime runs over a keychain that fails every call: a hit must
// not need one. Beside them, the same two hits as a client meets them as the first call of a
// new build/bin/priceloom, taken in turn with the tool layer's so both see the same machine.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <stdlib.h>

#include "cached_home.h"
#include "server_child.h"
#include "platform/keychain.h"
#include "server/broker_context.h"
#include "server/tool_server.h"

namespace {

using namespace bench_home;
namespace srv = priceloom::server;

using bench_child::kInitialize;

CachedHome& home() {
  static CachedHome built;
  return built;
}

// a fresh broker side (runtime and services) of the product, over the cached home
void fresh_broker_side() {
  auto keychain = std::make_shared<priceloom::MemoryKeychain>();
  keychain->fail_everything();
  BarServiceOptions bars;
  bars.home = home().path();
  srv::testing::set_broker_context(std::make_shared<srv::BrokerContext>(
      [keychain] {
        return std::make_shared<ProviderRuntime>(RuntimeOptions{home().path(), keychain, nullptr, nullptr, nullptr});
      },
      bars));
}

std::unique_ptr<priceloom::surface::LoomFastMCP> ready_server() {
  auto server = srv::make_tool_server();
  server->handle_line(kInitialize);
  server->handle_line(R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
  return server;
}

bool served(benchmark::State& state, const std::string& reply) {
  const std::string failure = CachedHome::failure_of(reply);
  if (failure.empty()) return true;
  state.SkipWithError(failure.c_str());
  return false;
}

void BM_GetBarsToolMemoryHit(benchmark::State& state) {
  fresh_broker_side();
  auto server = ready_server();
  if (!served(state, server->handle_line(CachedHome::bars_call(2)))) return;
  for (auto _ : state) {
    const std::string reply = server->handle_line(CachedHome::bars_call(3));
    benchmark::DoNotOptimize(reply);
  }
}
BENCHMARK(BM_GetBarsToolMemoryHit)->Unit(benchmark::kMicrosecond);

void BM_GetBarsToolDiskHit(benchmark::State& state) {
  auto server = ready_server();
  for (auto _ : state) {
    state.PauseTiming();
    fresh_broker_side();
    state.ResumeTiming();
    if (!served(state, server->handle_line(CachedHome::bars_call(2)))) return;
  }
}
BENCHMARK(BM_GetBarsToolDiskHit)->Unit(benchmark::kMicrosecond);

void BM_FlowToolFirstPageFromCache(benchmark::State& state) {
  fresh_broker_side();
  auto server = ready_server();
  for (auto _ : state) {
    if (!served(state, server->handle_line(CachedHome::flow_call(2)))) return;
  }
}
BENCHMARK(BM_FlowToolFirstPageFromCache)->Unit(benchmark::kMillisecond);

// The first call of a new process, as a client sends it (after initialize and tools/list), from
// sending tools/call to its reply; in turn with the same call through the tool layer of a fresh
// broker side. Counters: both medians and their ratio, for each tool.
void BM_NewProcessBesideToolLayer(benchmark::State& state) {
  const bench_child::fs::path ours = bench_child::bin_dir() / "priceloom";
  if (!bench_child::fs::exists(ours)) {
    state.SkipWithError("build/bin/priceloom not built");
    return;
  }
  auto server = ready_server();
  std::vector<double> process_ms[2], tool_ms[2];
  for (auto _ : state) {
    for (const int tool : {0, 1}) {
      const auto request = [tool](int id) { return tool == 0 ? CachedHome::bars_call(id) : CachedHome::flow_call(id); };
      bench_child::Child child({ours.string()}, bench_child::child_env(home().path()));
      if (!child.send(kInitialize) || child.reply(1).empty() || !child.send(bench_child::kInitialized) ||
          !child.send(bench_child::kToolsList) || child.reply(2).empty()) {
        state.SkipWithError("the server gave no initialize or tools/list reply");
        return;
      }
      auto start = bench_child::Clock::now();
      child.send(request(3));
      const std::string reply = child.reply(3);
      process_ms[tool].push_back(bench_child::ms_since(start));
      if (!served(state, reply)) return;

      fresh_broker_side();
      start = bench_child::Clock::now();
      const std::string own = server->handle_line(request(4));
      tool_ms[tool].push_back(bench_child::ms_since(start));
      if (!served(state, own)) return;
    }
  }
  for (const int tool : {0, 1}) {
    const std::string name = tool == 0 ? "get_bars" : "flow_first_page";
    const double process = bench_child::median(process_ms[tool]), layer = bench_child::median(tool_ms[tool]);
    state.counters[name + "_new_process_ms"] = process;
    state.counters[name + "_tool_layer_ms"] = layer;
    state.counters[name + "_ratio"] = layer > 0 ? process / layer : 0;
  }
}
BENCHMARK(BM_NewProcessBesideToolLayer)->Iterations(15)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  // the product's own paths (the evidence cache) go to the bench home
  ::setenv("PRICELOOM_HOME", home().path().c_str(), 1);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
