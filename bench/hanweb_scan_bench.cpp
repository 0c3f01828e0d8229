// A snapshot scan of 500 codes against an in-process portal with a fixed latency per request
// (the per-host cap, not the code, should set the pace: wall time close to requests / cap x
// latency), and the chart statistics of 200 codes of 252 bars each (computing only).
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "hanweb/chart_stats.h"
#include "hanweb/snapshot.h"
#include "platform/cache.h"
#include "platform/http.h"
#include "platform/settings.h"

namespace {

using priceloom::Json;
namespace http = priceloom::http;

// Used both for the sleep in send and for ideal_ms, so the measured time and its target change
// together.
constexpr auto kLatency = std::chrono::milliseconds(2);

// Returns the text between "key=" and the next "&" or the end of the URL: for
// "?symbol=100001&count=252" and "count" it gives "252". An absent key gives an empty string,
// which std::stoi in send would reject with an exception.
std::string query_value(const std::string& url, const std::string& key) {
  auto pos = url.find(key + "=");
  if (pos == std::string::npos) return "";
  auto end = url.find('&', pos);
  return url.substr(pos + key.size() + 1, end == std::string::npos ? std::string::npos : end - pos - key.size() - 1);
}

std::string chart_text(int count, int base) {
  std::string text = "[['날짜', '시가', '고가', '저가', '종가', '거래량', '외국인소진율'],\n";
  char line[128];
  for (int i = 0; i < count; ++i) {
    const int c = base + i * 5;
    std::snprintf(line, sizeof line, "[\"2025%02d%02d\", %d, %d, %d, %d, %d, 10.0],\n", 1 + i / 28 % 12, 1 + i % 28, c,
                  c + 10, c - 10, c, 1000 + i);
    text += line;
  }
  return text + "]\n";
}

// Answers every portal request of a scan after a fixed latency.
class SlowPortal : public http::Transport {
 public:
  // Atomic because a scan can have several requests in flight, each counting itself from its own
  // thread.
  std::atomic<long> requests{0};

  http::Response send(const http::Request& r) override {
    ++requests;
    std::this_thread::sleep_for(kLatency);
    // Chooses the reply by path. The /sosok test has to come before the general detail reply,
    // since both share the same prefix; a path that matches nothing else gets the finance reply at
    // the end.
    const std::string path = http::url_path(r.url);
    if (path == "/siseJson.nhn")
      return http::make_response(200, chart_text(std::stoi(query_value(r.url, "count")), 50000), "text/plain");
    if (path.rfind("/api/realtime/domestic/stock/", 0) == 0) {
      Json datas = Json::array();
      // 29 is the length of the prefix tested above. What follows is six-character codes with one
      // separator between them, hence steps of 7: in "100001,100002" the codes start at 0 and 7.
      std::string rest = path.substr(29);
      for (std::size_t pos = 0; pos < rest.size(); pos += 7)
        datas.push_back(Json{{"itemCode", rest.substr(pos, 6)}, {"stockName", "종목"}, {"closePriceRaw", "50000"}});
      return http::make_response(200, Json{{"datas", datas}}.dump());
    }
    if (path.rfind("/api/domestic/detail/", 0) == 0) {
      if (path.size() > 6 && path.substr(path.size() - 6) == "/sosok")
        return http::make_response(200, R"({"sosok":"KOSPI","isNxtYn":"N"})");
      // 21 is the length of "/api/domestic/detail/", so the reply carries the code that was asked
      // for.
      return http::make_response(200, Json{{"itemcode", path.substr(21, 6)}, {"itemname", "종목"}, {"nowPrice", "50,000"},
                                           {"prevChangePrice", "100"}, {"openPrice", "1"}, {"highPrice", "1"},
                                           {"lowPrice", "1"}, {"tradeVolume", "1"}}
                                          .dump());
    }
    if (path.find("/integration") != std::string::npos)
      return http::make_response(200, R"({"stockName":"종목","totalInfos":[{"code":"marketValue","value":"1조"}]})");
    return http::make_response(
        200, R"({"financeInfo":{"trTitleList":[{"title":"2025.12.","key":"k"}],"rowList":[{"title":"EPS","columns":{"k":{"value":"100"}}}]}})");
  }
};

void BM_Scan500Codes(benchmark::State& state) {
  auto portal = std::make_shared<SlowPortal>();
  http::set_transport(portal);
  std::vector<std::string> codes;
  // Gives 100001 to 100500. All have six digits, which the fixed offsets in send rely on.
  for (int i = 0; i < 500; ++i) codes.push_back(std::to_string(100001 + i));
  for (auto _ : state) {
    state.PauseTiming();
    // Without this, the second iteration would find the first one's answers in the cache and send
    // fewer requests. The counter restarts too, so the figures below describe the last iteration,
    // not the sum.
    priceloom::cache::clear();
    portal->requests = 0;
    state.ResumeTiming();
    benchmark::DoNotOptimize(priceloom::hanweb::scan_stocks_to_snapshot(codes, 252, true));
  }
  const double cap = priceloom::settings::http_max_in_flight_per_host();
  // The time needed if the cap were full throughout: 1000 requests at a cap of 10 would take 100
  // rounds of 2 ms, or 200 ms. Compare it with the measured time to see what the code itself adds.
  const double ideal_ms = static_cast<double>(portal->requests.load()) / cap *
                          std::chrono::duration<double, std::milli>(kLatency).count();
  state.counters["requests"] = static_cast<double>(portal->requests.load());
  state.counters["cap"] = cap;
  state.counters["ideal_ms"] = ideal_ms;
  http::set_transport(nullptr);
}
// Wall time is what counts here, because the requests spend their time asleep and CPU time would
// hardly show it.
BENCHMARK(BM_Scan500Codes)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

void BM_ChartStats200x252(benchmark::State& state) {
  std::vector<Json> charts;
  for (int c = 0; c < 200; ++c) {
    Json bars = Json::array();
    // One bar more than the 252 passed to chart_stats_row.
    for (int i = 0; i < 253; ++i) {
      // Prices vary within 500 of a base that rises by 10 per chart: bar 14 of chart 0 has p =
      // 10000 + 518 % 500 = 10018. High and low lie 50 either side, so open and close stay between
      // them.
      const int p = 10000 + c * 10 + (i * 37 % 500);
      // Labels that only need to rise, not calendar dates: they run from 20251001 to 20251253. The
      // % 900 keeps the number at four digits.
      bars.push_back(Json{{"date", "2025" + std::to_string(1001 + i % 900).substr(0, 4)},
                          {"open", p}, {"high", p + 50}, {"low", p - 50}, {"close", p + 10}, {"volume", 100000 + i}});
    }
    charts.push_back(std::move(bars));
  }
  // All charts exist before timing starts, so no transport or cache is involved and one iteration
  // is 200 calls.
  for (auto _ : state) {
    for (int c = 0; c < 200; ++c)
      benchmark::DoNotOptimize(priceloom::hanweb::chart_stats_row("005930", charts[static_cast<std::size_t>(c)], 252));
  }
}
BENCHMARK(BM_ChartStats200x252)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
