// Memory of one server process (build/bin/priceloom) against a portal fixture on 127.0.0.1:
// - a working day: 20 bar histories of 100,000 rows two at a time, 30 more walked page by page
//   to their middle, 10 more, then idle; resident memory after each stage (goal at the end:
//   under 300 MB);
// - an answer that inflates: 2 MB of gzip becoming 100 MB of "[{},{},...]" sent to
//   get_current_price; the process's peak resident memory (goal: under 1 GB);
// - rounds of large calls under an address-space limit of 1.5e9 bytes (prlimit); rounds the
//   process survived with every call answered (goal: all of them);
// - two histories of 100,000 rows at once in a new process: its peak resident memory (goal: well
//   under 300 MB);
// - 8 or 16 identical histories of 100,000 rows asked at once in a new process: how many succeed
//   (goal: all of them) and its peak resident memory (goal: near the budget of answers in memory,
//   256 MB, and the process's own);
// - 16 or 32 large histories at once in a new process, from the portal (100,000 bars) or from
//   Yahoo (60,000 bars, a 4 MB answer): every answer checked (its first bars and its length),
//   the idle server's resident memory before and the peak during (goal: near the budget of
//   answers in memory, 256 MB, plus the idle server);
// - 10 such histories one at a time, or two at a time, then 6 s idle, in new processes again and
//   again: resident memory at the end of each trial (goal: every trial near the level the
//   allocator's own trim reaches, 64-68 MB once measured from outside);
// - in this process: the look at memory that ends every call, with a heap of 50,000 or 500,000
//   free chunks between chunks in use (what each call pays; goal: far under a millisecond).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "platform/memory.h"
#include "server_child.h"
#include "support/fixture_server.h"

namespace {

namespace fs = std::filesystem;
using priceloom::fixture::FixtureRequest;
using priceloom::fixture::FixtureResponse;
using priceloom::fixture::FixtureServer;
using priceloom::fixture::gzip_repeated;

// the portal's daily chart text of `count` bars
std::string chart_text(const std::string& code, int count) {
  std::string out = "[['날짜', '시가', '고가', '저가', '종가', '거래량', '외국인소진율'],\n";
  out.reserve(static_cast<std::size_t>(count) * 56 + 128);
  const int base = 1000 + (std::atoi(code.c_str()) % 50) * 100;
  int y = 1700, m = 1, d = 1;
  for (int i = 0; i < count; ++i) {
    const int c = base + (i % 100) * 10;
    char line[128];
    std::snprintf(line, sizeof line, "[\"%04d%02d%02d\", %d, %d, %d, %d, %d, 10.0],\n", y, m, d, c, c + 5, c - 5, c,
                  100 + i);
    out += line;
    if (++d > 28) {
      d = 1;
      if (++m > 12) {
        m = 1;
        ++y;
      }
    }
  }
  return out + "]";
}

// gzip of `item` repeated to `bytes` between "[" and "]", made in slices (never whole in memory)
std::string gzip_list(std::string_view item, std::size_t bytes) {
  return gzip_repeated("[", std::string(item) + ",", bytes, std::string(item) + "]");
}

void portal_routes(FixtureServer& fixture, const std::string& inflating) {
  fixture.route("GET", "/siseJson.nhn", [](const FixtureRequest& r) {
    const int count = std::max(1, std::atoi(r.param("count").c_str()));
    return FixtureResponse{200, chart_text(r.param("symbol"), std::min(count, 100000)), "text/plain; charset=utf-8"};
  });
  fixture.route("GET", "/api/domestic/detail/005930/sosok", FixtureResponse{200, R"({"sosok":"KOSPI","isNxtYn":"N"})"});
  fixture.route("GET", "/api/domestic/detail/005930/detail",
                FixtureResponse{200, inflating, "application/json; charset=utf-8", {{"Content-Encoding", "gzip"}}});
  fixture.route("GET", "/api/stock/005930/trend", [](const FixtureRequest& r) {
    const int n = std::max(1, std::atoi(r.param("pageSize").c_str()));
    std::string body = "[";
    for (int i = 0; i < n; ++i)
      body += std::string(i ? "," : "") + R"({"bizdate":"2026)" + std::to_string(1001 + i % 28) +
              R"(","closePrice":"71,000","compareToPreviousClosePrice":"+1,000","accumulatedTradingVolume":"12,345,678","organPureBuyQuant":"-12,000","foreignerPureBuyQuant":"+34,000","individualPureBuyQuant":"0"})";
    return FixtureResponse{200, body + "]"};
  });
}

constexpr int kYahooRows = 60000;
constexpr int kYahooTickers = 32;

std::string yahoo_ticker(int i) { return "T" + std::to_string(i); }

// Yahoo's daily chart answer of `rows` bars ending in 2024, prices of two decimals
std::string yahoo_chart(const std::string& symbol, int rows) {
  const long first = 1704205800L - static_cast<long>(rows) * 86400L;  // 14:30 UTC, day by day
  std::string stamps, open, high, low, close, adj, volume;
  char cell[64];
  for (int i = 0; i < rows; ++i) {
    const char* sep = i ? "," : "";
    std::snprintf(cell, sizeof cell, "%s%ld", sep, first + static_cast<long>(i) * 86400L);
    stamps += cell;
    const int cents = 10000 + (i % 997) * 7;
    std::snprintf(cell, sizeof cell, "%s%d.%02d", sep, cents / 100, cents % 100);
    open += cell;
    close += cell;
    adj += cell;
    std::snprintf(cell, sizeof cell, "%s%d.%02d", sep, (cents + 150) / 100, (cents + 150) % 100);
    high += cell;
    std::snprintf(cell, sizeof cell, "%s%d.%02d", sep, (cents - 150) / 100, (cents - 150) % 100);
    low += cell;
    std::snprintf(cell, sizeof cell, "%s%d", sep, 1000000 + i);
    volume += cell;
  }
  return R"({"chart":{"result":[{"meta":{"symbol":")" + symbol +
         R"(","currency":"USD","exchangeTimezoneName":"America/New_York","gmtoffset":-18000,"regularMarketPrice":100.5},"timestamp":[)" +
         stamps + R"(],"indicators":{"quote":[{"open":[)" + open + "],\"high\":[" + high + "],\"low\":[" + low +
         "],\"close\":[" + close + "],\"volume\":[" + volume + R"(]}],"adjclose":[{"adjclose":[)" + adj +
         "]}]}}],\"error\":null}}";
}

void yahoo_routes(FixtureServer& fixture) {
  fixture.route("GET", "/", FixtureResponse{404, "", "text/html", {{"Set-Cookie", "A3=d=AQAB&S=bench; Path=/"}}});
  fixture.route("GET", "/v1/test/getcrumb", FixtureResponse{200, "bench-crumb", "text/plain"});
  for (int i = 0; i < kYahooTickers; ++i) {
    const std::string symbol = yahoo_ticker(i);
    fixture.route("GET", "/v8/finance/chart/" + symbol, FixtureResponse{200, yahoo_chart(symbol, kYahooRows)});
  }
}

struct Session {
  fs::path home;
  FixtureServer fixture;
  std::unique_ptr<bench_child::Child> child;
  int next_id = 10;

  explicit Session(const std::string& inflating, const std::vector<std::string>& prefix = {}) {
    home = fs::temp_directory_path() / ("pl-memory-bench-" + std::to_string(::getpid()) + "-" + std::to_string(next_id++));
    fs::create_directories(home);
    portal_routes(fixture, inflating);
    yahoo_routes(fixture);
    auto env = bench_child::child_env(home);
    for (const char* name : {"HANWEB_MSTOCK", "HANWEB_STOCK", "HANWEB_POLLING", "HANWEB_FCHART", "YAHOO_QUERY1",
                             "YAHOO_QUERY2", "YAHOO_WEB", "YAHOO_COOKIE", "YAHOO_CONSENT", "YAHOO_FEEDS"})
      env[std::string("PRICELOOM_ENDPOINT_") + name] = fixture.base_url();
    std::vector<std::string> argv = prefix;
    argv.push_back((bench_child::bin_dir() / "priceloom").string());
    child = std::make_unique<bench_child::Child>(argv, env);
    child->send(bench_child::kInitialize);
    child->reply(1);
    child->send(bench_child::kInitialized);
  }
  ~Session() {
    child.reset();
    std::error_code ec;
    fs::remove_all(home, ec);
  }
  int call(const std::string& tool, const std::string& arguments) {
    const int id = next_id++;
    child->send(R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":"tools/call","params":{"name":")" + tool +
                R"(","arguments":)" + arguments + "}}");
    return id;
  }
  double rss_mb() const { return static_cast<double>(child->status_kb("VmRSS")) / 1024.0; }
};

std::string code_of(int i) {
  return std::to_string(100000 + i);  // six digits
}

std::string ohlcv_args(int i) { return R"({"code":")" + code_of(i) + R"(","count":100000})"; }

// the next page's cursor in a reply line (the result's JSON is a string inside it), or ""
std::string cursor_of(const std::string& reply) {
  for (const char* tag : {R"(\"next_cursor\": \")", R"(\"next_cursor\":\")"}) {
    auto at = reply.find(tag);
    if (at == std::string::npos) continue;
    at += std::strlen(tag);
    return reply.substr(at, reply.find('\\', at) - at);
  }
  return "";
}

std::size_t count_of(const std::string& text, std::string_view part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

// `n` histories of 100,000 bars, two in flight; codes from `first`
void histories(Session& s, int first, int n) {
  for (int i = 0; i < n; i += 2) {
    std::vector<int> ids{s.call("get_ohlcv", ohlcv_args(first + i))};
    if (i + 1 < n) ids.push_back(s.call("get_ohlcv", ohlcv_args(first + i + 1)));
    s.child->replies(ids);
  }
}

void BM_WorkingDay(benchmark::State& state) {
  for (auto _ : state) {
    Session s(gzip_list("{}", 1 << 20));
    histories(s, 0, 20);
    state.counters["rss_mb_after_20_histories"] = s.rss_mb();
    int pages = 0;
    for (int i = 0; i < 30; ++i) {
      std::string reply = s.child->replies({s.call("get_ohlcv", ohlcv_args(100 + i))}).begin()->second;
      // a page holds some hundreds of bars: half of 100,000 is the middle
      for (int walked = 0; walked < 50000;) {
        const std::string cursor = cursor_of(reply);
        if (cursor.empty()) break;
        const int id = s.call("get_ohlcv", R"({"code":")" + code_of(100 + i) + R"(","cursor":")" + cursor + R"("})");
        reply = s.child->replies({id})[id];
        walked += std::max<int>(1, static_cast<int>(count_of(reply, R"(\"date\")")));
        ++pages;
      }
    }
    state.counters["pages_walked"] = pages;
    state.counters["rss_mb_after_30_paged"] = s.rss_mb();
    histories(s, 200, 10);
    state.counters["rss_mb_after_10_more"] = s.rss_mb();
    std::this_thread::sleep_for(std::chrono::seconds(5));
    state.counters["rss_mb_idle"] = s.rss_mb();
    state.counters["peak_rss_mb"] = static_cast<double>(s.child->status_kb("VmHWM")) / 1024.0;
  }
}
BENCHMARK(BM_WorkingDay)->Unit(benchmark::kSecond)->Iterations(1);

void BM_InflatingAnswer(benchmark::State& state) {
  const std::string inflating = gzip_list("{}", std::size_t{100} << 20);
  for (auto _ : state) {
    Session s(inflating);
    const double before = s.rss_mb();
    const int id = s.call("get_current_price", R"({"code":"005930"})");
    const std::string reply = s.child->replies({id})[id];
    state.counters["gzip_mb"] = static_cast<double>(inflating.size()) / (1 << 20);
    state.counters["rss_mb_before"] = before;
    state.counters["peak_rss_mb"] = static_cast<double>(s.child->status_kb("VmHWM")) / 1024.0;
    state.counters["answered_with_error"] = reply.find(R"("isError":true)") != std::string::npos;
    // the next call works
    const int next = s.call("get_ohlcv", R"({"code":"005930","count":10})");
    state.counters["next_call_ok"] = s.child->replies({next})[next].find(R"("isError":false)") != std::string::npos;
  }
}
BENCHMARK(BM_InflatingAnswer)->Unit(benchmark::kSecond)->Iterations(1);

void BM_MemoryLimitedRounds(benchmark::State& state) {
  // bodies of 1 GiB as they decode (the transfer stops at the body cap)
  const std::string huge = gzip_list("{}", std::size_t{1} << 30);
  constexpr int kRounds = 6;
  for (auto _ : state) {
    Session s(huge, {"/usr/bin/prlimit", "--as=1500000000", "--"});
    int survived = 0, answered = 0, asked = 0;
    for (int round = 0; round < kRounds; ++round) {
      std::vector<int> ids;
      for (int i = 0; i < 4; ++i) ids.push_back(s.call("get_ohlcv", ohlcv_args(1000 * round + i)));
      for (int i = 0; i < 4; ++i) ids.push_back(s.call("get_current_price", R"({"code":"005930"})"));
      for (int i = 0; i < 2; ++i) ids.push_back(s.call("get_investor_flow", R"({"code":"005930","days":200})"));
      std::string codes;
      for (int i = 0; i < 60; ++i) codes += std::string(i ? "," : "") + "\"" + code_of(5000 + 100 * round + i) + "\"";
      ids.push_back(s.call("scan_stocks_to_snapshot", R"({"codes":[)" + codes + R"(],"days":20,"include_financial":false})"));
      const auto replies = s.child->replies(ids);
      asked += static_cast<int>(ids.size());
      answered += static_cast<int>(replies.size());
      // the round is survived when every call was answered and the server still answers
      const int ping = s.call("get_bourse_hours", "{}");
      const bool alive = !s.child->replies({ping}).empty() && s.child->alive();
      if (alive && replies.size() == ids.size()) ++survived;
      if (!alive) break;
    }
    state.counters["rounds"] = kRounds;
    state.counters["rounds_survived"] = survived;
    state.counters["calls_asked"] = asked;
    state.counters["calls_answered"] = answered;
    state.counters["peak_rss_mb"] = static_cast<double>(s.child->status_kb("VmHWM")) / 1024.0;
  }
}
BENCHMARK(BM_MemoryLimitedRounds)->Unit(benchmark::kSecond)->Iterations(1);

void BM_TwoHistoriesAtOnce(benchmark::State& state) {
  std::vector<double> peaks;
  for (auto _ : state) {
    Session s(gzip_list("{}", 1 << 10));
    const double before = s.rss_mb();
    const auto replies = s.child->replies({s.call("get_ohlcv", ohlcv_args(0)), s.call("get_ohlcv", ohlcv_args(1))});
    peaks.push_back(static_cast<double>(s.child->status_kb("VmHWM")) / 1024.0);
    state.counters["rss_mb_before"] = before;
    state.counters["answered"] = static_cast<double>(replies.size());
  }
  state.counters["peak_rss_mb_worst"] = *std::max_element(peaks.begin(), peaks.end());
  state.counters["peak_rss_mb_best"] = *std::min_element(peaks.begin(), peaks.end());
}
BENCHMARK(BM_TwoHistoriesAtOnce)->Unit(benchmark::kSecond)->Iterations(5);

// state.range(0): identical histories asked at once
void BM_ManyHistoriesAtOnce(benchmark::State& state) {
  const int at_once = static_cast<int>(state.range(0));
  for (auto _ : state) {
    Session s(gzip_list("{}", 1 << 10));
    std::vector<int> ids;
    for (int i = 0; i < at_once; ++i) ids.push_back(s.call("get_ohlcv", ohlcv_args(i)));
    const auto replies = s.child->replies(ids);
    int ok = 0;
    for (const auto& [id, reply] : replies) ok += reply.find(R"("isError":false)") != std::string::npos;
    state.counters["asked"] = at_once;
    state.counters["succeeded"] = ok;
    state.counters["peak_rss_mb"] = static_cast<double>(s.child->status_kb("VmHWM")) / 1024.0;
  }
}
BENCHMARK(BM_ManyHistoriesAtOnce)->Arg(8)->Arg(16)->Unit(benchmark::kSecond)->Iterations(1);

// state.range(0): 0 the portal's histories of 100,000 bars, 1 Yahoo's of 60,000; state.range(1):
// how many at once. Each answer is checked: no error, its first bars, and the length of the whole.
void BM_LargeHistoriesAtOnce(benchmark::State& state) {
  const bool yahoo = state.range(0) == 1;
  const int at_once = static_cast<int>(state.range(1));
  for (auto _ : state) {
    Session s(gzip_list("{}", 1 << 10));
    // the idle server, settled after its start
    std::this_thread::sleep_for(std::chrono::seconds(2));
    const double idle = s.rss_mb();
    std::vector<int> ids;
    for (int i = 0; i < at_once; ++i)
      ids.push_back(yahoo ? s.call("us_get_history", R"({"ticker":")" + yahoo_ticker(i) + R"(","period":"max"})")
                          : s.call("get_ohlcv", ohlcv_args(i)));
    const auto started = bench_child::Clock::now();
    const auto replies = s.child->replies(ids);
    const double seconds = bench_child::ms_since(started) / 1000;
    int right = 0;
    std::string wrong;
    for (int i = 0; i < at_once; ++i) {
      const auto found = replies.find(ids[static_cast<std::size_t>(i)]);
      const std::string reply = found == replies.end() ? std::string() : found->second;
      const bool ok = reply.find(R"("isError":false)") != std::string::npos;
      const std::string first_open = std::to_string(1000 + (i % 50) * 100);  // as chart_text makes it
      // the oldest bars come first on the first page; the whole length is told (portal) or paged (Yahoo)
      const bool first_bars =
          yahoo ? reply.find(R"(\"date\": \"1859-09-24T00:00:00-04:56:02\", \"open\": 100.0,)") != std::string::npos &&
                      reply.find("`rows` 목록 60000개") != std::string::npos
                : reply.find(R"(\"date\": \"17000101\", \"open\": )" + first_open + ",") != std::string::npos &&
                      reply.find(R"(\"count\": 100000)") != std::string::npos &&
                      reply.find("`bars` 목록 100000개") != std::string::npos;
      right += ok && first_bars;
      if (!(ok && first_bars) && wrong.empty()) wrong = reply.substr(0, 300) + " … " + reply.substr(reply.size() - std::min<std::size_t>(reply.size(), 300));
    }
    if (!wrong.empty()) state.SetLabel("first wrong answer: " + wrong);
    state.counters["asked"] = at_once;
    state.counters["answered_right"] = right;
    state.counters["seconds"] = seconds;
    state.counters["rss_mb_idle_before"] = idle;
    state.counters["peak_rss_mb"] = static_cast<double>(s.child->status_kb("VmHWM")) / 1024.0;
  }
}
BENCHMARK(BM_LargeHistoriesAtOnce)
    ->ArgNames({"yahoo", "at_once"})
    ->Args({0, 1})
    ->Args({1, 1})
    ->Args({0, 16})
    ->Args({0, 32})
    ->Args({1, 16})
    ->Args({1, 32})
    ->Unit(benchmark::kSecond)
    ->Iterations(1);

// state.range(0): histories in flight at once (1 or 2)
void BM_BackToQuietAfterHistories(benchmark::State& state) {
  const int at_once = static_cast<int>(state.range(0));
  std::vector<double> idle;
  for (auto _ : state) {
    Session s(gzip_list("{}", 1 << 10));
    for (int i = 0; i < 10; i += at_once) {
      std::vector<int> ids;
      for (int j = 0; j < at_once; ++j) ids.push_back(s.call("get_ohlcv", ohlcv_args(i + j)));
      s.child->replies(ids);
    }
    std::this_thread::sleep_for(std::chrono::seconds(6));
    idle.push_back(s.rss_mb());
  }
  std::sort(idle.begin(), idle.end());
  state.counters["trials"] = static_cast<double>(idle.size());
  state.counters["rss_mb_idle_worst"] = idle.back();
  state.counters["rss_mb_idle_median"] = idle[idle.size() / 2];
  state.counters["rss_mb_idle_best"] = idle.front();
}
BENCHMARK(BM_BackToQuietAfterHistories)->Arg(1)->Arg(2)->Unit(benchmark::kSecond)->Iterations(8);

// state.range(0): free chunks, each between two in use, so none merges with another
void BM_CallEndLook(benchmark::State& state) {
  const auto free_chunks = static_cast<std::size_t>(state.range(0));
  std::vector<void*> blocks(2 * free_chunks);
  for (void*& block : blocks) block = std::malloc(48);
  for (std::size_t i = 0; i < blocks.size(); i += 2) {
    std::free(blocks[i]);
    blocks[i] = nullptr;
  }
  priceloom::memory::release_free_memory();  // the level before
  for (auto _ : state) priceloom::memory::after_call();
  for (void* block : blocks) std::free(block);
}
BENCHMARK(BM_CallEndLook)->Arg(50000)->Arg(500000)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
