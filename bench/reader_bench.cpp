// Peak memory of one server process (build/bin/priceloom) reading an answer that is not JSON and
// inflates: a few hundred kilobytes of gzip becoming some 100-120 MB of chart text, HTML, markup
// inside JSON or an RSS feed, served by a fixture on 127.0.0.1. One fresh server a reader; for
// each: the peak resident memory (VmHWM), whether the call failed with the over-the-limit text
// or answered within its bound, and whether the next call of the same tool works.
// Goal: every peak under 1 GB (the body cap is 128 MB; the default budget of answers 256 MB).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "server_child.h"
#include "support/fixture_server.h"

namespace {

namespace fs = std::filesystem;
using priceloom::fixture::FixtureResponse;
using priceloom::fixture::FixtureServer;
using priceloom::fixture::gzip_repeated;

constexpr std::size_t kMiB = std::size_t{1} << 20;

FixtureResponse gzipped(std::string body, const std::string& type) {
  return FixtureResponse{200, std::move(body), type, {{"Content-Encoding", "gzip"}}};
}

// What a reader's run needs: its routes (the inflating answer first, the ordinary one after) and
// the call that reads it.
struct Reader {
  const char* name;
  std::size_t inflated_bytes;
  std::function<std::string()> inflating;  // the gzip body
  const char* method;
  const char* path;
  const char* type;
  std::string normal;
  std::string tool, arguments;
  std::function<void(FixtureServer&)> more_routes;
};

const std::string kChartHead = "[['날짜', '시가', '고가', '저가', '종가', '거래량'],\n";
const std::string kBar = "[\"20240102\", 1000, 1010, 990, 1005, 12345],\n";
const std::string kKindRow =
    "<tr><td>1</td><td>2024-01-02 10:00</td><td>회사</td><td><a onclick=\"openDisclsViewer('20240102000001')\">공시</a>"
    "</td><td>제출인</td></tr>";

// the Yahoo session (cookie, crumb) and a quote, for the US tools
void yahoo_routes(FixtureServer& f) {
  f.route("GET", "/", FixtureResponse(404, "", "text/html", {{"Set-Cookie", "A3=d=AQAB&S=xyz; Path=/"}}));
  f.route("GET", "/v1/test/getcrumb", FixtureResponse(200, "crumb", "text/plain"));
  f.route("GET", "/v7/finance/quote",
          FixtureResponse(200, R"({"quoteResponse":{"result":[{"symbol":"AAPL","regularMarketPrice":172.75,"currency":"USD"}],"error":null}})"));
  f.route("GET", "/v10/finance/quoteSummary/AAPL", FixtureResponse(200, R"({"quoteSummary":{"result":[{}],"error":null}})"));
  f.route("GET", "/ws/fundamentals-timeseries/v1/finance/timeseries/AAPL",
          FixtureResponse(200, R"({"timeseries":{"result":[]}})"));
  f.route("POST", "/xhr/ncp", FixtureResponse(200, R"({"data":{"tickerStream":{"stream":[]}}})"));
}

std::vector<Reader> readers() {
  const std::size_t mb120 = 120 * kMiB, mb100 = 100 * kMiB;
  return {
      {"chart_text_by_count", mb120, [=] { return gzip_repeated(kChartHead, kBar, mb120, "]"); }, "GET", "/siseJson.nhn",
       "text/plain; charset=utf-8", kChartHead + kBar + "]", "get_ohlcv", R"({"code":"005930","count":100000})", nullptr},
      {"chart_text_by_period", mb120, [=] { return gzip_repeated(kChartHead, kBar, mb120, "]"); }, "GET",
       "/siseJson.naver", "text/plain; charset=utf-8", kChartHead + kBar + "]", "get_ohlcv",
       R"({"code":"005930","start":"2024-01-01","end":"2024-01-31"})", nullptr},
      {"report_summary_html_in_json", mb100,
       [=] { return gzip_repeated("{\"content\": \"<html><body>", "<p>", mb100, "</body></html>\"}"); }, "GET",
       "/api/stockSecurity/researches/v2/company/77", "application/json; charset=utf-8",
       R"({"content": "<p>목표주가 상향</p>"})", "get_report_detail", R"({"nid":"77","kind":"company"})", nullptr},
      {"earnings_calendar_page", mb120,
       [=] {
         return gzip_repeated("<table><tr><th>Earnings Date</th><th>EPS Estimate</th></tr>", "<tr><td>", mb120,
                              "</table>");
       },
       "GET", "/calendar/earnings", "text/html; charset=utf-8",
       "<table><tr><th>Earnings Date</th></tr><tr><td>Oct 30, 2025</td></tr></table>", "us_get_earnings",
       R"({"ticker":"AAPL"})", yahoo_routes},
      {"headline_feed_rss", mb120,
       [=] { return gzip_repeated("<rss><channel>", "<item/>", mb120, "</channel></rss>"); }, "GET",
       "/rss/2.0/headline", "application/rss+xml; charset=utf-8",
       "<rss><channel><item><title>Apple rises</title></item></channel></rss>", "us_get_news", R"({"ticker":"AAPL"})",
       yahoo_routes},
      {"krx_disclosure_channel_list", mb120,
       [=] { return gzip_repeated("<table><tbody>", kKindRow, mb120, "</tbody></table>"); }, "POST",
       "/disclosure/details.do", "text/html; charset=utf-8", "<table><tbody>" + kKindRow + "</tbody></table>",
       "get_kind_disclosure_page", R"({"code":"005930","date_from":"2024-01-01","date_to":"2024-01-31"})", nullptr},
  };
}

struct Server {
  fs::path home;
  FixtureServer fixture;
  std::unique_ptr<bench_child::Child> child;
  int next_id = 10;

  Server() {
    home = fs::temp_directory_path() / ("pl-reader-bench-" + std::to_string(::getpid()));
    fs::create_directories(home);
  }
  void start() {
    auto env = bench_child::child_env(home);
    for (const char* name : {"HANWEB_FCHART", "HANWEB_SISE", "HANWEB_STOCK", "KIND", "YAHOO_QUERY1", "YAHOO_QUERY2",
                             "YAHOO_WEB", "YAHOO_COOKIE", "YAHOO_CONSENT", "YAHOO_FEEDS"})
      env[std::string("PRICELOOM_ENDPOINT_") + name] = fixture.base_url();
    child = std::make_unique<bench_child::Child>(std::vector<std::string>{(bench_child::bin_dir() / "priceloom").string()},
                                                 env);
    child->send(bench_child::kInitialize);
    child->reply(1);
    child->send(bench_child::kInitialized);
  }
  ~Server() {
    child.reset();
    std::error_code ec;
    fs::remove_all(home, ec);
  }
  std::string call(const std::string& tool, const std::string& arguments) {
    const int id = next_id++;
    child->send(R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":"tools/call","params":{"name":")" + tool +
                R"(","arguments":)" + arguments + "}}");
    return child->replies({id})[id];
  }
};

void BM_InflatingReader(benchmark::State& state, const Reader& r) {
  const std::string body = r.inflating();
  for (auto _ : state) {
    Server s;
    if (r.more_routes) r.more_routes(s.fixture);
    s.fixture.route(r.method, r.path, gzipped(body, r.type));
    s.start();
    const double before = static_cast<double>(s.child->status_kb("VmHWM")) / 1024.0;
    const std::string reply = s.call(r.tool, r.arguments);
    state.counters["gzip_kb"] = static_cast<double>(body.size()) / 1024.0;
    state.counters["inflated_mb"] = static_cast<double>(r.inflated_bytes) / kMiB;
    state.counters["peak_rss_mb_before"] = before;
    state.counters["peak_rss_mb"] = static_cast<double>(s.child->status_kb("VmHWM")) / 1024.0;
    state.counters["answered"] = !reply.empty();
    state.counters["failed_in_call"] = reply.find(R"("isError":true)") != std::string::npos;
    // the over-the-limit text (of the budget or of the bound), in the failure or in a fallback's note
    state.counters["over_the_limit_text"] =
        reply.find("메모리 한도") != std::string::npos || reply.find("크기 한도") != std::string::npos;
    s.fixture.route(r.method, r.path, FixtureResponse{200, r.normal, r.type});
    const std::string next = s.call(r.tool, r.arguments);
    state.counters["next_call_ok"] = next.find(R"("isError":false)") != std::string::npos;
    state.counters["alive"] = s.child->alive();
  }
}

const int kRegistered = [] {
  static const std::vector<Reader> all = readers();
  for (const Reader& r : all)
    benchmark::RegisterBenchmark((std::string("BM_InflatingReader/") + r.name).c_str(),
                                 [&r](benchmark::State& state) { BM_InflatingReader(state, r); })
        ->Unit(benchmark::kSecond)
        ->Iterations(1);
  return 0;
}();

}  // namespace

BENCHMARK_MAIN();
