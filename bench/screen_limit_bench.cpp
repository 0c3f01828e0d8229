// The 3,000-stock chart screen against a stand-in portal that answers every request after 50 ms
// (in process: the per-host cap, not the code, should set the pace), in a server that has answered
// once. Its limit is the requests over the requests in flight per host, times the latency; the
// ratio of the wall time to it (goal: at most 1.05), the time before the first chart request (the
// list walk and what runs beside it; also with the list read just before, when it is the call's
// own work) and after the last chart answer (what is left to do once every chart is in). A bare
// client making the same chart requests shows the pace the stand-in and the machine allow.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <zip.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "hanweb/market_codes.h"
#include "hanweb/market_list.h"
#include "krx/ticker_marks.h"
#include "platform/cache.h"
#include "platform/http.h"
#include "platform/pyjson.h"
#include "platform/settings.h"
#include "server/tool_server.h"

namespace {

using priceloom::Json;
namespace http = priceloom::http;
using Clock = std::chrono::steady_clock;

constexpr auto kLatency = std::chrono::milliseconds(50);
constexpr int kStocks = 3000;
constexpr int kInFlight = 16;

std::string query_value(const std::string& url, const std::string& key) {
  auto pos = url.find("?" + key + "=");
  if (pos == std::string::npos) pos = url.find("&" + key + "=");
  if (pos == std::string::npos) return "";
  pos += key.size() + 2;
  const auto end = url.find('&', pos);
  return url.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

std::string code_of(int i) { return std::to_string(100000 + i * 10); }

// daily bars ending yesterday, a walk whose direction depends on the code
std::string chart_text(const std::string& symbol, int count) {
  std::string out = "[['날짜', '시가', '고가', '저가', '종가', '거래량', '외국인소진율'],\n";
  const int seed = std::atoi(symbol.c_str()) % 997;
  const auto last = std::chrono::floor<std::chrono::days>(std::chrono::system_clock::now()) - std::chrono::days(1);
  int close = 5000 + seed * 10;
  char line[128];
  for (int i = 0; i < count; ++i) {
    const std::chrono::year_month_day d{last - std::chrono::days(count - 1 - i)};
    close = std::max(100, close + (seed * 31 + i * 17) % 41 - 19);
    std::snprintf(line, sizeof line, "[\"%04d%02u%02u\", %d, %d, %d, %d, %d, 10.0],\n", int(d.year()),
                  unsigned(d.month()), unsigned(d.day()), close, close + 20, close - 20, close,
                  1000 + (i * seed) % 5000);
    out += line;
  }
  return out + "]";
}

Json list_row(int i) {
  return Json{{"itemcode", code_of(i)},      {"itemname", "종목" + std::to_string(i)},
              {"type", "ST"},                {"tradeStopYn", "N"},
              {"nowPrice", "10,000"},        {"prevChangeRate", "0.5"},
              {"tradeVolume", "1,000"},      {"marketSum", std::to_string(1000000 - i)},
              {"tradingSessionType", "REGULAR_MARKET"}};
}

// A stock master archive of `rows` plain lines (no flag set), dated today.
std::string master_zip(const std::string& market, int rows) {
  const priceloom::krx::MasterLayout& layout = *priceloom::krx::master_layout(market);
  std::string text;
  for (int i = 1; i <= rows; ++i) {
    char head[64];
    std::snprintf(head, sizeof head, "%-9sKR7%06d000 STOCK%05d ", (std::to_string(900000 + i)).c_str(), 900000 + i, i);
    std::string tail(layout.tail, '0');
    for (const auto& [label, pos] : layout.flags) tail[pos] = 'N';
    tail[layout.spac] = 'N';
    text += head + tail + "\n";
  }
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* out = zip_source_buffer_create(nullptr, 0, 0, &error);
  zip_source_keep(out);
  zip_t* za = zip_open_from_source(out, ZIP_TRUNCATE, &error);
  zip_source_t* member = zip_source_buffer(za, text.data(), text.size(), 0);
  const zip_int64_t index = zip_file_add(za, "m.mst", member, ZIP_FL_ENC_UTF_8);
  const auto today = std::chrono::floor<std::chrono::days>(std::chrono::system_clock::now() + std::chrono::hours(9));
  const std::chrono::year_month_day d{today};
  const auto dos_date =
      static_cast<zip_uint16_t>((int(d.year()) - 1980) << 9 | unsigned(d.month()) << 5 | unsigned(d.day()));
  const auto dos_time = static_cast<zip_uint16_t>(7 << 11 | 35 << 5);
  zip_file_set_dostime(za, static_cast<zip_uint64_t>(index), dos_time, dos_date, 0);
  zip_close(za);
  std::string bytes;
  zip_source_open(out);
  zip_source_seek(out, 0, SEEK_END);
  bytes.resize(static_cast<std::size_t>(zip_source_tell(out)));
  zip_source_seek(out, 0, SEEK_SET);
  zip_source_read(out, bytes.data(), bytes.size());
  zip_source_close(out);
  zip_source_free(out);
  zip_error_fini(&error);
  return bytes;
}

// Every request of the screen answered after the latency; when the first chart request came and
// the last chart answer left.
class StandInPortal : public http::Transport {
 public:
  StandInPortal() : kospi_(master_zip("KOSPI", 1900)), kosdaq_(master_zip("KOSDAQ", 1700)) {}

  http::Response send(const http::Request& r) override {
    const auto start = Clock::now();
    ++requests;
    const std::string path = http::url_path(r.url);
    const bool chart = path == "/siseJson.nhn";
    if (chart) {
      std::lock_guard lock(mu_);
      if (!first_chart_) first_chart_ = start;
    }
    // the answer is made within the latency, not on top of it
    http::Response out = answer(path, r.url);
    std::this_thread::sleep_until(start + kLatency);
    if (chart) {
      std::lock_guard lock(mu_);
      last_chart_ = Clock::now();
    }
    return out;
  }

  void reset() {
    std::lock_guard lock(mu_);
    requests = 0;
    first_chart_.reset();
  }
  Clock::time_point first_chart() {
    std::lock_guard lock(mu_);
    return first_chart_.value_or(Clock::now());
  }
  Clock::time_point last_chart() {
    std::lock_guard lock(mu_);
    return last_chart_;
  }

  std::atomic<long> requests{0};

 private:
  http::Response answer(const std::string& path, const std::string& url) {
    if (path == "/siseJson.nhn")
      return http::make_response(200, chart_text(query_value(url, "symbol"), std::stoi(query_value(url, "count"))),
                                 "text/plain;charset=UTF-8");
    if (path == "/api/domestic/market/stock/default") {
      Json rows = Json::array();
      if (query_value(url, "alertType").empty()) {  // no stock under a market alert
        const bool kospi = query_value(url, "marketType") == "KOSPI";
        const int half = kStocks / 2;
        const int first = kospi ? 0 : half, count = kospi ? half : kStocks - half;
        const int size = std::stoi(query_value(url, "pageSize"));
        const int start = std::stoi(query_value(url, "startIdx")) * size;
        for (int i = start; i < std::min(count, start + size); ++i) rows.push_back(list_row(first + i));
      }
      return http::make_response(200, rows.dump());
    }
    if (path == "/common/master/kospi_code.mst.zip") return http::make_response(200, kospi_, "application/zip");
    if (path == "/common/master/kosdaq_code.mst.zip") return http::make_response(200, kosdaq_, "application/zip");
    return http::make_response(404, "", "text/plain");
  }

  std::string kospi_, kosdaq_;
  std::mutex mu_;
  std::optional<Clock::time_point> first_chart_;
  Clock::time_point last_chart_{};
};

// state.range(0): 1 when the list, the listing flags and the alert codes were read just before
// (a screen run again within the list's lifetime): what comes before the first chart request is
// then the call's own work on the list alone.
void BM_Screen3000Stocks(benchmark::State& state) {
  const bool list_read = state.range(0) == 1;
  const auto home = std::filesystem::temp_directory_path() / ("pl-screen-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(home);
  ::setenv("PRICELOOM_HOME", home.c_str(), 1);
  ::setenv("PRICELOOM_HTTP_MAX_PER_HOST", std::to_string(kInFlight).c_str(), 1);
  auto portal = std::make_shared<StandInPortal>();
  http::set_transport(portal);
  auto server = priceloom::server::make_tool_server();
  const Json args{{"preset", "정배열"}, {"limit", kStocks}};
  // a server that has answered once: what a process does on its first call is not the screen's
  (void)server->call_tool("screen_chart", args);
  std::vector<double> ratios, before, after;
  long evaluated = 0;
  for (auto _ : state) {
    state.PauseTiming();
    priceloom::cache::clear();
    priceloom::krx::clear_cache();
    if (list_read) {
      (void)priceloom::hanweb::get_market_universe("ALL");
      (void)priceloom::hanweb::get_alert_codes();
      for (const char* market : {"KOSPI", "KOSDAQ"}) (void)priceloom::krx::get_market_flags(market);
    }
    portal->reset();
    state.ResumeTiming();
    const auto start = Clock::now();
    const auto result = server->call_tool("screen_chart", args);
    const auto end = Clock::now();
    state.PauseTiming();
    evaluated = result.is_error ? -1 : priceloom::pyjson::loads(result.first_text()).value("evaluated", -1L);
    const double wall = std::chrono::duration<double, std::milli>(end - start).count();
    const double limit = static_cast<double>(portal->requests.load()) / kInFlight *
                         std::chrono::duration<double, std::milli>(kLatency).count();
    ratios.push_back(wall / limit);
    before.push_back(std::chrono::duration<double, std::milli>(portal->first_chart() - start).count());
    after.push_back(std::chrono::duration<double, std::milli>(end - portal->last_chart()).count());
    state.counters["requests"] = static_cast<double>(portal->requests.load());
    state.counters["limit_ms"] = limit;
    state.ResumeTiming();
  }
  state.counters["in_flight_per_host"] = kInFlight;
  state.counters["evaluated"] = static_cast<double>(evaluated);
  state.counters["ratio_worst"] = *std::max_element(ratios.begin(), ratios.end());
  state.counters["ratio_median"] = median(ratios);
  state.counters["ratio_best"] = *std::min_element(ratios.begin(), ratios.end());
  state.counters["ms_before_first_chart_median"] = median(before);
  state.counters["ms_after_last_chart_median"] = median(after);
  server.reset();
  http::set_transport(nullptr);
  ::unsetenv("PRICELOOM_HTTP_MAX_PER_HOST");
  std::error_code ec;
  std::filesystem::remove_all(home, ec);
}
BENCHMARK(BM_Screen3000Stocks)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

// The same chart requests from a bare client (the request function on as many threads as may be
// in flight, nothing read): the pace the stand-in and the machine allow.
void BM_BareClient3000Charts(benchmark::State& state) {
  ::setenv("PRICELOOM_HTTP_MAX_PER_HOST", std::to_string(kInFlight).c_str(), 1);
  auto portal = std::make_shared<StandInPortal>();
  http::set_transport(portal);
  std::vector<double> ratios;
  for (auto _ : state) {
    portal->reset();
    std::atomic<int> next{0};
    const auto start = Clock::now();
    std::vector<std::thread> threads;
    for (int t = 0; t < kInFlight; ++t)
      threads.emplace_back([&] {
        for (int i = next++; i < kStocks; i = next++) {
          http::FetchOptions options;
          options.params = {{"symbol", code_of(i)}, {"timeframe", "day"}, {"count", "120"}, {"requestType", "0"}};
          benchmark::DoNotOptimize(http::fetch("https://fchart.stock.naver.com/siseJson.nhn", options));
        }
      });
    for (auto& t : threads) t.join();
    const double wall = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    ratios.push_back(wall / (static_cast<double>(portal->requests.load()) / kInFlight *
                             std::chrono::duration<double, std::milli>(kLatency).count()));
  }
  state.counters["ratio_worst"] = *std::max_element(ratios.begin(), ratios.end());
  state.counters["ratio_median"] = median(ratios);
  state.counters["ratio_best"] = *std::min_element(ratios.begin(), ratios.end());
  http::set_transport(nullptr);
  ::unsetenv("PRICELOOM_HTTP_MAX_PER_HOST");
}
BENCHMARK(BM_BareClient3000Charts)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
