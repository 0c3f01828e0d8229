// A server whose calls run out of memory for real (a child process under a small address-space
// limit): every call is answered, the process lives, and the next call works, whether the
// memory goes to a tool's own rows, a JSON tree or the rows of a chart text.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "hanweb/charts.h"
#include "mcp/server.h"
#include "platform/http.h"
#include "platform/memory.h"
#include "platform/pyjson.h"
#include "support/allocator_measured.h"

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

// Runs in the child: `calls` (tool names) three rounds over, with `headroom` bytes of address
// space beyond what the server maps at the start; 0 when every call was answered as it should
// be, else the failing step (10 * the call's place + the round, from 10).
int serve_rounds_out_of_memory(std::size_t headroom, const std::vector<std::string>& calls) {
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
  // a small answer that is not JSON and inflates into many rows: 12 bytes of chart text a bar
  const auto chart = std::make_shared<std::string>();
  chart->reserve(24u << 20);
  while (chart->size() < (24u << 20)) chart->append("1,1,1,1,1,1\n");
  server.add_tool(mcp::Tool{"chart", "", mcp::SchemaBuilder("chart").build(), std::nullopt, [chart](const Json&) {
                              const Json rows = hanweb::parse_chart_text(*chart, "005930", "day");
                              return mcp::ToolResult::text(std::to_string(rows.size()));
                            }});
  server.add_tool(mcp::Tool{"echo", "", mcp::SchemaBuilder("echo").build(), std::nullopt,
                            [](const Json&) { return mcp::ToolResult::text("살아 있어요"); }});

  // the budget of answers out of the way, so that the allocator is what says no
  http::testing::set_body_budget(std::size_t{1} << 40);
  memory::install_reserve();
  rlimit limit{};
  limit.rlim_cur = limit.rlim_max = mapped_bytes() + headroom;
  if (setrlimit(RLIMIT_AS, &limit) != 0) return 90;

  std::string input = R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{}})" "\n";
  const auto id_of = [](std::size_t place, int round) { return 100 * static_cast<int>(place + 1) + round; };
  for (int round = 0; round < 3; ++round)
    for (std::size_t place = 0; place < calls.size(); ++place) input += call_line(id_of(place, round), calls[place]) + "\n";
  std::istringstream in(input);
  std::ostringstream out;
  if (server.serve(in, out) != 0) return 91;
  const std::string output = out.str();
  for (int round = 0; round < 3; ++round) {
    for (std::size_t place = 0; place < calls.size(); ++place) {
      const std::string reply = reply_of(output, id_of(place, round));
      const int step = 10 * static_cast<int>(place + 1) + round;
      if (calls[place] == "echo") {
        if (reply.find("살아 있어요") == std::string::npos) return step;
        continue;
      }
      // out of memory, or stopped at its bound first: a Korean failure either way
      const bool korean = reply.find("메모리") != std::string::npos ||
                          (calls[place] != "grow" && reply.find("한도") != std::string::npos);
      if (reply.find(R"("isError":true)") == std::string::npos || !korean) return step;
    }
  }
  return 0;
}

// The server runs in a fresh run of this program (a forked child would take over the heap and
// mappings that earlier tests left, and its headroom would be another figure).
void expect_child_lives(std::size_t headroom, const std::vector<std::string>& calls) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(std::_Exit(serve_rounds_out_of_memory(headroom, calls)), ::testing::ExitedWithCode(0), "")
      << "the server died, or the failing step (see serve_rounds_out_of_memory)";
}

TEST(OutOfMemory, EveryCallIsAnsweredAndTheServerLivesOn) {
  SKIP_WHERE_THE_ALLOCATOR_IS_REPLACED();
  expect_child_lives(std::size_t{160} << 20, {"grow", "inflate", "chart", "echo"});
}

}  // namespace
}  // namespace priceloom
