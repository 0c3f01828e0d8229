// A server whose calls run out of memory for real (a child process under a small address-space
// limit): every call is answered, the process lives, and the next call works.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <sstream>
#include <string>

#include "mcp/server.h"
#include "platform/http.h"
#include "platform/memory.h"
#include "platform/pyjson.h"

namespace priceloom {
namespace {

std::size_t mapped_bytes() {
  std::FILE* f = std::fopen("/proc/self/statm", "r");
  unsigned long size = 0;
  if (!f) return 0;
  if (std::fscanf(f, "%lu", &size) != 1) size = 0;
  std::fclose(f);
  return static_cast<std::size_t>(size) * static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
}

std::string call_line(int id, const std::string& tool) {
  return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":"tools/call","params":{"name":")" + tool +
         R"(","arguments":{}}})";
}

// The reply line of request `id`, or "".
std::string reply_of(const std::string& output, int id) {
  std::istringstream lines(output);
  const std::string tag = R"("id":)" + std::to_string(id) + ",";
  for (std::string line; std::getline(lines, line);)
    if (line.find(tag) != std::string::npos) return line;
  return "";
}

// Runs in the child: 0 when every round was answered as it should be, else the failing step.
int serve_rounds_out_of_memory() {
  mcp::ServerOptions options;
  options.max_concurrent_calls = 1;
  mcp::Server server(options);
  // a tool building rows until memory is out (as a long bar history would)
  server.add_tool(mcp::Tool{"grow", "", mcp::SchemaBuilder("grow").build(), std::nullopt, [](const Json&) -> mcp::ToolResult {
                              Json rows = Json::array();
                              for (std::int64_t i = 0;; ++i) {
                                Json row = Json::array();
                                for (int k = 0; k < 16; ++k) row.push_back(i + k);
                                rows.push_back(std::move(row));
                              }
                            }});
  // a small answer that inflates into a large tree ("{}," is 3 bytes of text)
  const auto inflating = std::make_shared<std::string>();
  inflating->reserve(12u << 20);
  inflating->push_back('[');
  while (inflating->size() < (12u << 20)) inflating->append("{},");
  inflating->back() = ']';
  server.add_tool(mcp::Tool{"inflate", "", mcp::SchemaBuilder("inflate").build(), std::nullopt,
                            [inflating](const Json&) {
                              const Json tree = pyjson::loads(*inflating);
                              return mcp::ToolResult::text(std::to_string(tree.size()));
                            }});
  server.add_tool(mcp::Tool{"echo", "", mcp::SchemaBuilder("echo").build(), std::nullopt,
                            [](const Json&) { return mcp::ToolResult::text("살아 있어요"); }});

  // the budget of answers out of the way, so that the allocator is what says no
  http::testing::set_body_budget(std::size_t{1} << 40);
  memory::install_reserve();
  rlimit limit{};
  limit.rlim_cur = limit.rlim_max = mapped_bytes() + (std::size_t{160} << 20);
  if (setrlimit(RLIMIT_AS, &limit) != 0) return 90;

  std::string input = R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{}})" "\n";
  for (int round = 0; round < 3; ++round) {
    input += call_line(100 + round, "grow") + "\n";
    input += call_line(200 + round, "inflate") + "\n";
    input += call_line(300 + round, "echo") + "\n";
  }
  std::istringstream in(input);
  std::ostringstream out;
  if (server.serve(in, out) != 0) return 91;
  const std::string output = out.str();
  for (int round = 0; round < 3; ++round) {
    const std::string grown = reply_of(output, 100 + round);
    if (grown.find(R"("isError":true)") == std::string::npos || grown.find("메모리가 부족해") == std::string::npos)
      return 10 + round;
    // out of memory or stopped at its bound first: a Korean failure either way
    const std::string inflated = reply_of(output, 200 + round);
    if (inflated.find(R"("isError":true)") == std::string::npos ||
        (inflated.find("메모리") == std::string::npos && inflated.find("한도") == std::string::npos))
      return 20 + round;
    if (reply_of(output, 300 + round).find("살아 있어요") == std::string::npos) return 30 + round;
  }
  return 0;
}

TEST(OutOfMemory, EveryCallIsAnsweredAndTheServerLivesOn) {
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) _exit(serve_rounds_out_of_memory());
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << "the server died (signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0) << ")";
  EXPECT_EQ(WEXITSTATUS(status), 0) << "failing step (see serve_rounds_out_of_memory)";
}

}  // namespace
}  // namespace priceloom
