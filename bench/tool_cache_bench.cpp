// Cache hits through the tool layer, the path a client pays for (argument checks, the
// service, the JSON result, paging): get_bars of a cached KRX session (memory cache, and the
// disk cache of a fresh broker side) and get_detailed_investor_flow of 30 stocks × 20 days
// (first page). The product runtime runs over a keychain that fails every call: a hit must
// not need one.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include "cached_home.h"
#include "platform/keychain.h"
#include "server/broker_context.h"
#include "server/tool_server.h"

namespace {

using namespace bench_home;
namespace srv = priceloom::server;

const std::string kInitialize =
    R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"bench","version":"0"}}})";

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

}  // namespace

int main(int argc, char** argv) {
  // the product's own paths (the evidence cache) go to the bench home
  ::setenv("PRICELOOM_HOME", home().path().c_str(), 1);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
