// Broker minute bars: one whole US trading day through the Kiwoom and Toss providers and their
// real clients over a fake transport (answers decoded, rows read, filtered and ordered).
#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include <map>

#include "calendar/bourse_hours.h"
#include "brokers/kiwoom/us_bars.h"
#include "brokers/toss/bars.h"
#include "connections/credentials.h"
#include "connections/registry.h"
#include "platform/http.h"

namespace {

using namespace priceloom;
using namespace priceloom::bars;
using namespace priceloom::brokers::kiwoom;
using namespace priceloom::brokers::toss;
using namespace priceloom::connections;

// a provider's keys as a connect request carries them
SecretPayload bench_keys(const char* provider, const Json& keys) {
  return SecretPayload::from_request(registry().require(provider).credential_schema, &keys);
}

// A Thursday in winter, when New York is at UTC-5. The fixtures below also spell out this day and
// its neighbours as text, so those strings must move with it.
const Day kDay{date::year{2026}, date::month{1}, date::day{15}};

// Puts the fake in as the client's transport, so the real client code runs against the canned
// routes.
ClientOptions bench_options(std::shared_ptr<http::FakeTransport> fake) {
  ClientOptions o;
  o.transport = std::move(fake);
  return o;
}

// The usa06011 stream of one day: 23:59 back to 04:00, the evening on the next business day,
// then the previous day; a hundred rows a page.
std::shared_ptr<http::FakeTransport> kiwoom_day() {
  auto fake = std::make_shared<http::FakeTransport>();
  fake->route("POST", "/oauth2/token",
              http::make_response(200, R"({"token": "t", "expires_dt": "20991231235959", "return_code": 0})"));
  Json rows = Json::array();
  // Counts minutes of the day downwards, 1439 to 240, which gives 1200 rows, newest first.
  for (int at = 23 * 60 + 59; at >= 4 * 60; --at) {
    rows.push_back(Json{{"cntr_tm", fmt::format("20260115{:02}{:02}00", at / 60, at % 60)},
                        {"bus_dt", at >= 20 * 60 ? "20260116" : "20260115"},
                        {"cur_prc", "+187.90"}, {"open_pric", "+187.50"}, {"high_pric", "+188.10"},
                        {"low_pric", "-187.25"}, {"trde_qty", "1200"}});
  }
  // Row 1201 falls alone on the thirteenth page. As every page announces a continuation, this
  // older date is the only sign in the answers that the day is complete.
  rows.push_back(Json{{"cntr_tm", "20260114195900"}, {"bus_dt", "20260114"}});
  auto pages = std::make_shared<std::vector<http::Response>>();
  for (std::size_t start = 0; start < rows.size(); start += 100) {
    Json slice = Json::array();
    for (std::size_t i = start; i < rows.size() && i < start + 100; ++i) slice.push_back(rows[i]);
    http::Response r = http::make_response(200, Json{{"return_code", 0}, {"result_list", slice}}.dump());
    r.headers.emplace_back("cont-yn", "Y");
    // The key is the index of the following page: the first page is built while `pages` is empty
    // and so gets "1".
    r.headers.emplace_back("next-key", std::to_string(pages->size() + 1));
    pages->push_back(std::move(r));
  }
  // The handler shares ownership of the pages, which keeps them alive after this function returns.
  fake->route("POST", "/api/us/chart", [pages](const http::Request& request) {
    // A request without a `next-key` header is the first one and gets page 0; key "3" gets rows
    // 300 to 399.
    std::size_t page = 0;
    for (const auto& [k, v] : request.headers)
      if (k == "next-key") page = std::stoul(v);
    return (*pages)[page];
  });
  return fake;
}

// One whole day fetched per iteration; the fake's request log is cleared outside the timing.
void fetch_day(benchmark::State& state, const BarProvider& provider, http::FakeTransport& fake) {
  // Both providers get this same request, so their timings cover the same day and session.
  const BarRequest request{"AAPL", "US", "NAS", "1m", "regular", kDay, 1000};
  std::size_t bars = 0;
  for (auto _ : state) {
    BarDataset d = provider.fetch_bars(request);
    bars = d.bars.size();
    state.PauseTiming();
    // The log would otherwise grow with every iteration and hold on to memory throughout the run.
    fake.clear_requests();
    state.ResumeTiming();
  }
  // Shows the bar count of the last fetch, so a fast time that comes from an empty answer can be
  // noticed.
  state.counters["bars"] = static_cast<double>(bars);
}

void BM_KiwoomUsDay(benchmark::State& state) {
  auto fake = kiwoom_day();
  const SecretPayload creds = bench_keys("kiwoom", Json{{"app_key", "a"}, {"secret_key", "s"}});
  // Client and provider are built once, before the loop in fetch_day, so their construction is not
  // timed.
  KiwoomOverseasProvider provider(std::make_shared<KiwoomClient>(creds, "real", bench_options(fake)), "real");
  fetch_day(state, provider, *fake);
}
BENCHMARK(BM_KiwoomUsDay)->Unit(benchmark::kMillisecond);

// The regular session as Toss candles, two hundred a page, then the previous day.
std::shared_ptr<http::FakeTransport> toss_day() {
  auto fake = std::make_shared<http::FakeTransport>();
  fake->route("POST", "/oauth2/token", http::make_response(200, R"({"access_token": "t", "expires_in": 86400})"));
  Json candles = Json::array();
  auto candle = [](Day day, int at) {
    return Json{{"timestamp", calendar::iso_seconds(calendar::at_local(calendar::ET(), day, {at / 60, at % 60}))},
                {"openPrice", 187.5}, {"highPrice", 188.1}, {"lowPrice", 187.25}, {"closePrice", 187.9},
                {"volume", 1200}, {"currency", "USD"}};
  };
  // Both ends are included, 16:00 down to 09:30, which makes 391 candles. With the one from the
  // previous day there are 392, so the pages hold 200 and 192.
  for (int at = 16 * 60; at >= 9 * 60 + 30; --at) candles.push_back(candle(kDay, at));
  candles.push_back(candle(Day{date::year{2026}, date::month{1}, date::day{14}}, 15 * 60 + 59));
  auto pages = std::make_shared<std::map<std::string, http::Response>>();
  // The key of the first page: the last second of the day in New York. Pages are found by this
  // exact text, so it must equal the bound the provider sends first, offset included.
  std::string before = "2026-01-15T23:59:59-05:00";
  for (std::size_t start = 0; start < candles.size(); start += 200) {
    Json slice = Json::array();
    for (std::size_t i = start; i < candles.size() && i < start + 200; ++i) slice.push_back(candles[i]);
    // The oldest candle of a page becomes the bound of the next one, and it is exclusive: page one
    // ends at 12:41, and page two, filed under that timestamp, starts at 12:40.
    const std::string next = slice.back()["timestamp"].get<std::string>();
    (*pages)[before] =
        http::make_response(200, Json{{"result", {{"candles", slice}, {"nextBefore", next}}}}.dump());
    before = next;
  }
  fake->route("GET", "/api/v1/candles", [pages](const http::Request& request) {
    // The bound is looked for as a `before` pair written by form_body, so the URL must carry it in
    // that same encoding.
    for (const auto& [bound, page] : *pages)
      if (request.url.find(http::form_body({{"before", bound}})) != std::string::npos) return page;
    // A bound that no page is filed under gets a 404, so a wrong cursor cannot pass for a valid
    // page.
    return http::make_response(404, "");
  });
  return fake;
}

void BM_TossUsDay(benchmark::State& state) {
  auto fake = toss_day();
  const SecretPayload creds = bench_keys("toss", Json{{"client_id", "c"}, {"client_secret", "s"}});
  TossBarProvider provider(std::make_shared<TossClient>(creds, "real", bench_options(fake)), "real");
  fetch_day(state, provider, *fake);
}
BENCHMARK(BM_TossUsDay)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
