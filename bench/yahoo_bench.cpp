// get_multi_prices of 30 tickers with an empty cache, against in-process fakes with latency:
//  - a fake client whose quote takes 150 ms (about three Yahoo requests of 50 ms);
//  - the real HTTP client over a fake transport answering each request after 50 ms or 200 ms,
//    so the session, its crumb and its cap on requests in flight are measured too.
// The goal is about one to two seconds for the 30 tickers.
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/cache.h"
#include "platform/http.h"
#include "support/yahoo_fake.h"
#include "us/wallst_feed.h"
#include "yahoo/client.h"

namespace {

using namespace priceloom;

std::vector<std::string> thirty_tickers() {
  std::vector<std::string> out;
  for (int i = 0; i < 30; ++i) out.push_back("T" + std::to_string(i));
  return out;
}

void BM_MultiPricesFakeClient(benchmark::State& state) {
  auto fake = std::make_shared<yahoo::FakeClient>();
  fake->set_latency(std::chrono::milliseconds(state.range(0)));
  fake->on_quote([](const std::string& s) {
    return Json{{"symbol", s}, {"regularMarketPrice", 101.5}, {"regularMarketPreviousClose", 100.0}};
  });
  yahoo::set_client(fake);
  const auto tickers = thirty_tickers();
  for (auto _ : state) {
    cache::clear();
    benchmark::DoNotOptimize(us::get_multi_prices(tickers));
  }
  yahoo::set_client(nullptr);
  cache::clear();
}
BENCHMARK(BM_MultiPricesFakeClient)->Arg(150)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_MultiPricesHttpClient(benchmark::State& state) {
  const auto latency = std::chrono::milliseconds(state.range(0));
  auto transport = std::make_shared<http::FakeTransport>();
  auto slow = [latency](http::Response r) {
    return [latency, r](const http::Request&) {
      std::this_thread::sleep_for(latency);
      return r;
    };
  };
  transport->route("GET", "/", slow(http::make_response(404, "", "text/html")));
  transport->route("GET", "/v1/test/getcrumb", slow(http::make_response(200, "crumb", "text/plain")));
  transport->route("GET", "/v7/finance/quote", [latency](const http::Request& r) {
    std::this_thread::sleep_for(latency);
    auto at = r.url.find("symbols=");
    std::string sym = r.url.substr(at + 8, r.url.find('&', at) - at - 8);
    return http::make_response(
        200, R"({"quoteResponse":{"result":[{"symbol":")" + sym + R"(","regularMarketPrice":101.5}],"error":null}})");
  });
  for (int i = 0; i < 30; ++i) {
    std::string t = "T" + std::to_string(i);
    transport->route("GET", "/v10/finance/quoteSummary/" + t,
                     slow(http::make_response(200, R"({"quoteSummary":{"result":[{"price":{"longName":"x"}}]}})")));
    transport->route("GET", "/ws/fundamentals-timeseries/v1/finance/timeseries/" + t,
                     slow(http::make_response(200, R"({"timeseries":{"result":[]}})")));
  }
  yahoo::Settings cfg;
  cfg.query1 = cfg.query2 = cfg.web = cfg.cookie = cfg.consent = cfg.feeds = "https://yahoo.test";
  cfg.user_agent = "bench";
  cfg.max_in_flight = 8;
  auto session = std::make_shared<yahoo::Session>(cfg, transport);
  yahoo::set_client(std::make_shared<yahoo::HttpClient>(session));
  const auto tickers = thirty_tickers();
  for (auto _ : state) {
    cache::clear();
    benchmark::DoNotOptimize(us::get_multi_prices(tickers));
  }
  state.counters["requests"] = static_cast<double>(session->requests_sent()) / static_cast<double>(state.iterations());
  yahoo::set_client(nullptr);
  cache::clear();
}
BENCHMARK(BM_MultiPricesHttpClient)->Arg(50)->Arg(200)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
