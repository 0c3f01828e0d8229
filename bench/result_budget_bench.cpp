// Estimated tokens the assistant pays: the whole tool listing (per tool), and the largest
// result of the tools with the longest answers at their largest arguments against fixture data
// (what goes out after paging or writing a chart page to a file). Counters, so a regression shows.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "platform/cache.h"
#include "platform/clock.h"
#include "mcp/server.h"
#include "platform/http.h"
#include "server/tool_server.h"

namespace {

using namespace priceloom;

// Measures answer sizes in estimated tokens, and the time to fetch one page of a long result. The
// listing benchmark sums the estimate over the tool definitions; largest_result feeds generated
// bars through a fake transport into a real tool call and records the size of what comes back. The
// transport, clock and cache it uses are process-wide, so it installs the first two before the
// calls and resets all three afterwards. The cursor benchmark needs none of that, since it builds
// its own server around one tool that makes its rows itself.
std::string bars_text(int n) {
  std::string out = "[['날짜', '시가', '고가', '저가', '종가', '거래량', '외국인소진율'],\n";
  const date::sys_days last = date::sys_days(date::year(2026) / 10 / 7);
  // Counts down so the oldest bar comes first: with n = 3 the dates are 20261005, 20261006 and
  // 20261007.
  for (int i = n - 1; i >= 0; --i) {
    const int c = 1000 + i % 500;
    out += "[\"" + date::format("%Y%m%d", date::year_month_day{last - date::days(i)}) + "\", " + std::to_string(c) +
           ", " + std::to_string(c + 5) + ", " + std::to_string(c - 5) + ", " + std::to_string(c) + ", " +
           std::to_string(100 + i) + ", 10.0],\n";
  }
  return out + "]";
}

void BM_ListingTokensPerTool(benchmark::State& state) {
  auto server = server::make_tool_server();
  std::size_t total = 0, largest = 0, tools = 0;
  for (auto _ : state) {
    // Reset in each pass, so the counters describe one listing and not the sum over all
    // iterations.
    total = largest = tools = 0;
    for (const auto& d : server->list_tools()) {
      // Compact output with non-ASCII characters left as they are; escaping them would lengthen
      // the text and change the estimate.
      const std::size_t tokens = mcp::estimate_tokens(d.to_json().dump(-1, ' ', false));
      total += tokens;
      largest = std::max(largest, tokens);
      ++tools;
    }
    benchmark::DoNotOptimize(total);
  }
  state.counters["tools"] = static_cast<double>(tools);
  state.counters["listing_tokens"] = static_cast<double>(total);
  state.counters["tokens_per_tool"] = tools ? static_cast<double>(total) / static_cast<double>(tools) : 0;
  state.counters["largest_tool_tokens"] = static_cast<double>(largest);
}
BENCHMARK(BM_ListingTokensPerTool)->Unit(benchmark::kMillisecond);

// The largest result of one tool against a portal fixture of `bars` daily bars.
void largest_result(benchmark::State& state, const char* tool, Json args, int bars) {
  // The process id keeps two runs at the same time out of each other's directories.
  const auto home = std::filesystem::temp_directory_path() / ("pl-budget-bench-" + std::to_string(::getpid()));
  ::setenv("PRICELOOM_HOME", (home / "product").c_str(), 1);
  ::setenv("HARBORLINE_HOME", (home / "suite").c_str(), 1);
  auto fake = std::make_shared<http::FakeTransport>();
  // The body is built once, so the `bars` argument sets how many rows the tool can read, whatever
  // count its own arguments ask for.
  fake->route("GET", "/siseJson.nhn", http::make_response(200, bars_text(bars), "text/plain; charset=utf-8"));
  http::set_transport(fake);
  // One o'clock UTC on 2026-10-08, the day after the newest generated bar, so results don't drift
  // with the real date.
  set_clock(std::make_shared<FixedClock>(Instant(date::sys_days(date::year(2026) / 10 / 8)) + std::chrono::hours(1),
                                         kst_zone()));
  auto server = server::make_tool_server();
  std::size_t tokens = 0;
  for (auto _ : state) {
    // Without this, passes after the first could be answered from the cache and skip the work
    // being timed.
    cache::clear();
    const mcp::ToolResult r = server->call_tool(tool, args);
    tokens = mcp::estimate_result_tokens(r);
    // An error text is short and would pass for a small result, so a failed call marks the whole
    // run as failed.
    if (r.is_error) state.SkipWithError(r.first_text().c_str());
  }
  state.counters["result_tokens"] = static_cast<double>(tokens);
  state.counters["budget"] = static_cast<double>(mcp::kResultTokenBudget);
  http::set_transport(nullptr);
  set_clock(nullptr);
  cache::clear();
  std::filesystem::remove_all(home);
}

void BM_LargestResult_get_ohlcv(benchmark::State& state) {
  largest_result(state, "get_ohlcv", Json{{"code", "005930"}, {"count", 100000}}, 100000);
}
void BM_LargestResult_get_chart_page(benchmark::State& state) {
  largest_result(state, "get_chart_page", Json{{"code", "005930"}, {"count", 5000}}, 5000);
}
void BM_LargestResult_get_multi_chart_page(benchmark::State& state) {
  largest_result(state, "get_multi_chart_page", Json{{"code", "005930"}}, 2000);
}
// The fixed count keeps the library from repeating these long calls until its usual minimum time
// is reached.
BENCHMARK(BM_LargestResult_get_ohlcv)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_LargestResult_get_chart_page)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_LargestResult_get_multi_chart_page)->Unit(benchmark::kMillisecond)->Iterations(3);

// One cursor page from the middle of a 100,000-row result kept in memory (0) or in a private
// file (1): a page from the file reads its own rows, so both take about the same time.
void BM_CursorPage(benchmark::State& state) {
  const auto home = std::filesystem::temp_directory_path() / ("pl-page-bench-" + std::to_string(::getpid()));
  ::setenv("PRICELOOM_HOME", home.c_str(), 1);
  mcp::ServerOptions options;
  // One byte is less than the rows need, which forces them into the file; with argument 0 the
  // default limit stays.
  if (state.range(0) == 1) options.page_memory_bytes = 1;
  {
    // Lives in its own block so that it is destroyed before the directory is removed below.
    mcp::Server server(options);
    server.add_tool(mcp::Tool{"rows", "", mcp::SchemaBuilder("rows").build(), std::nullopt, [](const Json&) {
                                Json rows = Json::array();
                                for (int i = 0; i < 100000; ++i)
                                  rows.push_back(Json{{"date", "2026-10-07"}, {"code", std::to_string(100000 + i)},
                                                      {"name", "종목이름"}, {"close", 1000 + i % 500}, {"volume", i}});
                                return mcp::ToolResult::json(Json{{"rows", std::move(rows)}});
                              }});
    // Must come before the first call, whose answer has to carry the next_cursor read below.
    server.mark_paged("rows");
    // Produces the 100,000 rows once, outside the timing; the loop then asks only for a page of
    // them.
    const Json first = Json::parse(server.call_tool("rows", Json::object()).first_text());
    const std::string cursor = first["next_cursor"].get<std::string>();
    // Keeps the part before the colon, which ties the cursor to this result, and replaces the
    // position after it: "abc:200" would become "abc:50000".
    const std::string middle = cursor.substr(0, cursor.find(':')) + ":50000";
    for (auto _ : state) {
      const mcp::ToolResult page = server.call_tool("rows", Json{{"cursor", middle}});
      if (page.is_error) state.SkipWithError(page.first_text().c_str());
      benchmark::DoNotOptimize(page);
    }
    // Read while the server still exists; it shows which of the two storage cases really ran.
    state.counters["kept_in_memory_bytes"] = static_cast<double>(server.kept_page_bytes());
  }
  std::filesystem::remove_all(home);
}
BENCHMARK(BM_CursorPage)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
