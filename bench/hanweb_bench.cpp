// Reading the portal's chart text and investor-flow lists, and a quote served from the cache.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "hanweb/charts.h"
#include "hanweb/flow.h"
#include "hanweb/quote.h"
#include "platform/cache.h"
#include "platform/http.h"

namespace {

using priceloom::Json;

// Imitates the portal's text, which is not strict JSON: the header row uses single quotes and a
// comma follows the last row.
std::string chart_text(int lines) {
  std::string text = "[['날짜', '시가', '고가', '저가', '종가', '거래량', '외국인소진율'],\n";
  char buf[160];
  for (int i = 0; i < lines; ++i) {
    int y = 2018 + i / 250, m = 1 + (i / 21) % 12, d = 1 + i % 28;
    std::snprintf(buf, sizeof buf, "[\"%04d%02d%02d\", %d, %d, %d, %d, %d, %.2f],\n", y, m, d, 70000 + i, 71000 + i,
                  69000 + i, 70500 + i, 12000000 + i * 7, 51.25);
    text += buf;
  }
  return text + "]\n";
}

void BM_ChartText2000Lines(benchmark::State& state) {
  const std::string text = chart_text(2000);
  for (auto _ : state) benchmark::DoNotOptimize(priceloom::hanweb::parse_chart_text(text, "005930", "day"));
}
BENCHMARK(BM_ChartText2000Lines)->Unit(benchmark::kMicrosecond);

// The range from 20180101 to 20261231 takes in every generated date, so no line falls outside it
// and the parser has all 2000 to handle.
void BM_SiseText2000Lines(benchmark::State& state) {
  const std::string text = chart_text(2000);
  for (auto _ : state)
    benchmark::DoNotOptimize(priceloom::hanweb::parse_sise_text(text, "005930", "day", "20180101", "20261231"));
}
BENCHMARK(BM_SiseText2000Lines)->Unit(benchmark::kMicrosecond);

void BM_FlowRows500(benchmark::State& state) {
  // Quantities and prices are strings with thousands separators and signs, so turning them into
  // numbers is part of what is timed. The records are built before the loop and are not.
  std::vector<Json> records;
  char day[16];
  for (int i = 0; i < 500; ++i) {
    // Eight digits and the terminator fit the 16-byte buffer. The first record is 20261228, record
    // 28 is 20261128, and the year drops by one every 250 records.
    std::snprintf(day, sizeof day, "%04d%02d%02d", 2026 - i / 250, 12 - (i / 21) % 12, 28 - i % 28);
    records.push_back(Json{{"bizdate", day},
                           {"closePrice", "71,000"},
                           {"compareToPreviousClosePrice", "+1,500"},
                           {"accumulatedTradingVolume", "12,345,678"},
                           {"organPureBuyQuant", "-1,234,567"},
                           {"foreignerPureBuyQuant", "+2,345,678"},
                           {"individualPureBuyQuant", "-1,111,111"}});
  }
  // The limit equals the number of records, so it does not cut the list short.
  for (auto _ : state) benchmark::DoNotOptimize(priceloom::hanweb::build_flow_rows(records, 500));
}
BENCHMARK(BM_FlowRows500)->Unit(benchmark::kMicrosecond);

void BM_CurrentPriceFromCache(benchmark::State& state) {
  // Answers the two paths registered below from memory, so the untimed first call needs no
  // network.
  auto fake = std::make_shared<priceloom::http::FakeTransport>();
  fake->route("GET", "/api/domestic/detail/005930/detail",
              priceloom::http::make_response(200, Json{{"itemcode", "005930"},
                                                       {"itemname", "삼성전자"},
                                                       {"tradeTime", "20261008161021"},
                                                       {"nowPrice", "71,000"},
                                                       {"prevChangePrice", "+1,000"},
                                                       {"openPrice", "70,100"},
                                                       {"highPrice", "71,500"},
                                                       {"lowPrice", "69,900"},
                                                       {"tradeVolume", "12,345,678"}}
                                                      .dump()));
  fake->route("GET", "/api/domestic/detail/005930/sosok",
              priceloom::http::make_response(200, Json{{"sosok", "KOSPI"}, {"isNxtYn", "N"}}.dump()));
  priceloom::http::set_transport(fake);
  // Entries left by earlier work in this process could answer the first call. Clearing them makes
  // that call go through the fake transport and store the quote that the loop then reads.
  priceloom::cache::clear();
  priceloom::hanweb::get_current_price("005930");
  for (auto _ : state) benchmark::DoNotOptimize(priceloom::hanweb::get_current_price("005930"));
  // The transport is process-wide, so the fake one is taken out again before another benchmark
  // runs.
  priceloom::http::set_transport(nullptr);
}
BENCHMARK(BM_CurrentPriceFromCache)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
