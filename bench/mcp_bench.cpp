// Start-up and memory of the shipped server binary, and the in-process JSON-RPC round trip.
#include <benchmark/benchmark.h>
#include <signal.h>

#include <chrono>
#include <string>

#include "mcp/server.h"
#include "server_child.h"

namespace {

using namespace bench_child;

fs::path server_binary() { return bin_dir() / "priceloom"; }

// Times a fresh process in each iteration, from just before it is started until its reply to
// request 1 has been read.
void BM_StartupToInitializeReply(benchmark::State& state) {
  if (!fs::exists(server_binary())) {
    state.SkipWithError("build/bin/priceloom not built");
    return;
  }
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    Child child({server_binary().string()}, std::nullopt);
    if (!child.send(kInitialize) || child.reply(1).empty()) {
      state.SkipWithError("the server gave no initialize reply");
      return;
    }
    // Taken while the child still exists, so ending the process at the close of the scope is not
    // counted.
    const auto elapsed = std::chrono::steady_clock::now() - start;
    state.SetIterationTime(std::chrono::duration<double>(elapsed).count());
  }
}
// Manual time makes the library report the values given to SetIterationTime in place of its own
// clock.
BENCHMARK(BM_StartupToInitializeReply)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_ResidentMemoryAfterListing(benchmark::State& state) {
  if (!fs::exists(server_binary())) {
    state.SkipWithError("build/bin/priceloom not built");
    return;
  }
  long rss = -1;
  for (auto _ : state) {
    Child child({server_binary().string()}, std::nullopt);
    // The order is the MCP handshake: initialize, its reply, the initialized notice, and only then
    // the tools request, whose reply has id 2. The first step that fails ends the chain.
    if (!child.send(kInitialize) || child.reply(1).empty() ||
        !child.send(kInitialized) || !child.send(kToolsList) || child.reply(2).empty()) {
      state.SkipWithError("the server gave no tools/list reply");
      return;
    }
    // Has to be read before the child goes out of scope. Each iteration overwrites the value, so
    // the counter shows the last of the five processes.
    rss = child.rss_kb();
  }
  state.counters["rss_MB"] = static_cast<double>(rss) / 1024.0;
}
BENCHMARK(BM_ResidentMemoryAfterListing)->Iterations(5)->Unit(benchmark::kMillisecond);

void BM_PingRoundTrip(benchmark::State& state) {
  priceloom::mcp::Server server(priceloom::mcp::ServerOptions{"priceloom", "0", "", 16});
  // Done once outside the loop, so the pings are timed on a server that has already been
  // initialized.
  server.handle_line(kInitialize);
  const std::string ping = R"({"jsonrpc":"2.0","id":7,"method":"ping"})";
  for (auto _ : state) benchmark::DoNotOptimize(server.handle_line(ping));
}
BENCHMARK(BM_PingRoundTrip);

}  // namespace

int main(int argc, char** argv) {
  // Writing to a child that has exited would otherwise kill the benchmark by signal; ignored, the
  // write fails with EPIPE. This setting is why main is written out here.
  signal(SIGPIPE, SIG_IGN);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
