// Memory returns to the idle level after results kept for paging expire, with no call to come
// and sweep them: the expired result goes and its memory is handed back in the quiet that follows.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>

#include <ext/stdio_filebuf.h>

#include <chrono>
#include <cstdio>
#include <thread>

#include "mcp/server.h"
#include "mcp/watched_output.h"
#include "platform/memory.h"
#include "support/waiting.h"
#include "support/temp_dir.h"

namespace priceloom::mcp {
namespace {

constexpr double kMiB = 1 << 20;

double resident_mib() {
  std::FILE* statm = std::fopen("/proc/self/statm", "r");
  if (!statm) return 0;
  unsigned long size = 0, resident = 0;
  const int read = std::fscanf(statm, "%lu %lu", &size, &resident);
  std::fclose(statm);
  return read == 2 ? static_cast<double>(resident) * static_cast<double>(::sysconf(_SC_PAGESIZE)) / kMiB : 0;
}

TEST(MemoryReturn, MemoryFallsBackToTheIdleLevelAfterKeptResultsExpire) {
  fixture::TempDir home("pl-memory-return");
  ::setenv("PRICELOOM_HOME", home.path().c_str(), 1);
  memory::start_idle_release();
  {
    ServerOptions options;
    options.page_memory_bytes = std::size_t{1} << 30;  // the result stays in memory, not in a file
    options.page_lifetime = std::chrono::seconds(2);
    Server server(options);
    // some hundred megabytes of rows: paged, the whole kept for the next pages
    server.add_tool(Tool{"rows", "", SchemaBuilder("rows").build(), std::nullopt, [](const Json&) {
                           Json rows = Json::array();
                           for (int i = 0; i < 300000; ++i)
                             rows.push_back(Json{{"n", i}, {"text", "row " + std::to_string(i) + " of a long result"}});
                           return ToolResult::json_value(Json{{"rows", std::move(rows)}});
                         }});
    server.mark_paged("rows");
    testing::WatchedOutput watched;
    std::ostream out(&watched);
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    __gnu_cxx::stdio_filebuf<char> in_buf(fds[0], std::ios::in);
    std::istream in(&in_buf);
    std::thread serving([&] { server.serve(in, out); });
    ::malloc_trim(0);
    const double idle = resident_mib();
    const std::string lines =
        R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{}})"
        "\n"
        R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"rows","arguments":{}}})"
        "\n";
    ASSERT_EQ(write(fds[1], lines.data(), lines.size()), static_cast<ssize_t>(lines.size()));
    EXPECT_TRUE(watched.wait_for(R"("id":1,)", std::chrono::seconds(120)));
    EXPECT_NE(watched.text().find("next_cursor"), std::string::npos);
    // the kept result holds its memory while it lives
    EXPECT_GT(resident_mib(), idle + 50) << "idle " << idle;
    // then it expires, with no call after it, and the memory comes back
    EXPECT_TRUE(fixture::wait_until([&] { return resident_mib() < idle + 16; }, std::chrono::seconds(120)))
        << "idle " << idle << " MiB, now " << resident_mib() << " MiB";
    EXPECT_EQ(server.kept_page_bytes(), 0u);
    ::close(fds[1]);
    serving.join();
  }
  ::unsetenv("PRICELOOM_HOME");
}

}  // namespace
}  // namespace priceloom::mcp
