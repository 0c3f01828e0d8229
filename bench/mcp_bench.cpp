// Start-up and memory of the shipped server binary, and the in-process JSON-RPC round trip.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include "mcp/server.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

fs::path server_binary() { return fs::read_symlink("/proc/self/exe").parent_path() / "priceloom"; }

// A running server with pipes on its stdin and stdout.
struct Child {
  pid_t pid = -1;
  int to_child = -1;
  int from_child = -1;
  std::string pending;

  bool start() {
    int in_pipe[2], out_pipe[2];
    if (pipe2(in_pipe, O_CLOEXEC) != 0) return false;
    if (pipe2(out_pipe, O_CLOEXEC) != 0) return false;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
    const std::string path = server_binary().string();
    char* argv[] = {const_cast<char*>(path.c_str()), nullptr};
    const int rc = posix_spawn(&pid, path.c_str(), &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    close(in_pipe[0]);
    close(out_pipe[1]);
    to_child = in_pipe[1];
    from_child = out_pipe[0];
    return rc == 0;
  }
  bool send(const std::string& line) {
    const std::string data = line + "\n";
    return write(to_child, data.data(), data.size()) == static_cast<ssize_t>(data.size());
  }
  bool read_line(std::string& line) {
    while (true) {
      if (auto nl = pending.find('\n'); nl != std::string::npos) {
        line = pending.substr(0, nl);
        pending.erase(0, nl + 1);
        return true;
      }
      char buffer[65536];
      const ssize_t n = read(from_child, buffer, sizeof buffer);
      if (n <= 0) return false;
      pending.append(buffer, static_cast<std::size_t>(n));
    }
  }
  long rss_kb() const {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
      if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    return -1;
  }
  int stop() {
    if (to_child >= 0) close(to_child);
    int status = 0;
    if (pid > 0) waitpid(pid, &status, 0);
    if (from_child >= 0) close(from_child);
    return status;
  }
};

const std::string kInitialize =
    R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"bench","version":"0"}}})";

void BM_StartupToInitializeReply(benchmark::State& state) {
  if (!fs::exists(server_binary())) {
    state.SkipWithError("build/bin/priceloom not built");
    return;
  }
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    Child child;
    std::string reply;
    if (!child.start() || !child.send(kInitialize) || !child.read_line(reply)) {
      child.stop();
      state.SkipWithError("the server gave no initialize reply");
      return;
    }
    const auto elapsed = std::chrono::steady_clock::now() - start;
    state.SetIterationTime(std::chrono::duration<double>(elapsed).count());
    child.stop();
  }
}
BENCHMARK(BM_StartupToInitializeReply)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_ResidentMemoryAfterListing(benchmark::State& state) {
  if (!fs::exists(server_binary())) {
    state.SkipWithError("build/bin/priceloom not built");
    return;
  }
  long rss = -1;
  for (auto _ : state) {
    Child child;
    std::string reply;
    if (!child.start() || !child.send(kInitialize) || !child.read_line(reply) ||
        !child.send(R"({"jsonrpc":"2.0","method":"notifications/initialized"})") ||
        !child.send(R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})") || !child.read_line(reply)) {
      child.stop();
      state.SkipWithError("the server gave no tools/list reply");
      return;
    }
    rss = child.rss_kb();
    child.stop();
  }
  state.counters["rss_MB"] = static_cast<double>(rss) / 1024.0;
}
BENCHMARK(BM_ResidentMemoryAfterListing)->Iterations(5)->Unit(benchmark::kMillisecond);

void BM_PingRoundTrip(benchmark::State& state) {
  priceloom::mcp::Server server(priceloom::mcp::ServerOptions{"priceloom", "0", "", 16});
  server.handle_line(kInitialize);
  const std::string ping = R"({"jsonrpc":"2.0","id":7,"method":"ping"})";
  for (auto _ : state) benchmark::DoNotOptimize(server.handle_line(ping));
}
BENCHMARK(BM_PingRoundTrip);

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
