// Evidence cache: a hit of a 120-row entry, and a write merging 30 new rows into 120 stored ones.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>

#include <fmt/format.h>

#include "investor_flow/cache.h"
#include "platform/files.h"

namespace {

namespace fs = std::filesystem;
using priceloom::Json;
using priceloom::investor_flow::EvidenceCache;

// the thirteen categories of the richer provider, with field names of its length
const std::pair<const char*, const char*> kCategories[] = {
    {"individual", "ind_invsr"},          {"foreign_registered", "frgnr_invsr"}, {"institution_total", "orgn"},
    {"other_corporation", "etc_corp"},    {"domestic_foreign", "natfor"},      {"financial_investment", "fnnc_invt"},
    {"insurance", "insrnc"},              {"investment_trust", "invtrt"},      {"other_financial", "etc_fnnc"},
    {"bank", "bank"},                     {"pension_fund", "penfnd_etc"},      {"private_equity_fund", "samo_fund"},
    {"government", "natn"}};

// `count` daily rows, newest first, ending `skip` days before 2026-12-30 (day numbers, not a calendar)
Json payload(int count, int skip) {
  // Only the row numbers decide the content: the same count and skip give the same payload on
  // every run.
  Json rows = Json::array();
  for (int i = 0; i < count; ++i) {
    // Row numbers continue across payloads: payload(30, 0) holds 0 to 29 and payload(120, 30)
    // holds 30 to 149. They share no date, so the merge benchmark adds 30 rows and replaces none.
    const int n = skip + i;
    Json values = Json::object();
    Json raw = Json::object();
    for (const auto& [category, field] : kCategories) {
      // Spreads the values over -500 to 499 without a random source: row 0 gives -489 and row 14
      // gives -471 + 500 = 29. All categories of a row get the same value.
      values[category] = (n * 37 + 11) % 1000 - 500;
      raw[category] = field;
    }
    // Counts back in months of 28 days and years of 336, so each date exists and none repeats: row
    // 0 is 2026-12-28, row 27 is 2026-12-01, row 28 is 2026-11-28 and row 336 is 2025-12-28.
    rows.push_back(Json{{"date", fmt::format("{:04}-{:02}-{:02}", 2026 - n / 336, 12 - (n / 28) % 12, 28 - n % 28)},
                        {"data_state", "final"}, {"values", values}, {"unsettled", Json::array()},
                        {"raw_categories", raw}, {"close", "71000"}, {"volume", 1000000 + n},
                        {"balance_ok", true}, {"principal_sum", 0}});
  }
  return Json{{"rows", rows}, {"coverage", Json{{"requested", count}}}, {"measure", "net_quantity"},
              {"unit", "shares"}, {"market", "KR"}, {"data_state", "final"}, {"source_endpoint", "ka10059"},
              {"warnings", Json::array()}};
}

// Owns a temporary folder. Each benchmark declares it before its cache, so the folder is removed
// after the cache is destroyed.
struct Home {
  fs::path path;
  Home() {
    std::string tmpl = (fs::temp_directory_path() / "priceloom-bench-XXXXXX").string();
    path = ::mkdtemp(tmpl.data());
  }
  ~Home() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

void BM_EvidenceGetHit120(benchmark::State& state) {
  Home home;
  EvidenceCache cache(home.path);
  const auto key = cache.key({.provider = "kiwoom", .profile = "real", .schema_version = 1,
                              .capability = "kr.investor_flow.daily", .symbol = "005930", .variant = "net_quantity"});
  const Json stored = payload(120, 0);
  // Rows run newest first, so the first one carries the latest date. It serves as final_through
  // and fetched_for on the write and as base_date on the read, so that the stored entry covers
  // exactly what is asked: the same day, generation and 120 rows.
  const std::string newest = stored["rows"][0]["date"];
  cache.put(key, stored, {.generation = 1, .final_through = newest, .fetched_for = newest});
  for (auto _ : state) {
    auto hit = cache.get(key, {.connected = true, .generation = 1, .base_date = newest, .row_limit = 120});
    // A miss would time a different path, so it ends the benchmark with an error.
    if (!hit) state.SkipWithError("miss");
    benchmark::DoNotOptimize(hit);
  }
}
BENCHMARK(BM_EvidenceGetHit120)->Unit(benchmark::kMicrosecond);

void BM_EvidencePutMerge30Into120(benchmark::State& state) {
  Home home;
  EvidenceCache cache(home.path);
  const auto key = cache.key({.provider = "kiwoom", .profile = "real", .schema_version = 1,
                              .capability = "kr.investor_flow.daily", .symbol = "005930", .variant = "net_quantity"});
  cache.put(key, payload(120, 30), {.generation = 1});
  const fs::path file = cache.path_for(key);
  // The file as it stands with the 120 older rows, read once after the first write.
  const std::string before = *priceloom::files::read_file(file);
  const Json fresh = payload(30, 0);
  for (auto _ : state) {
    state.PauseTiming();
    // Puts the 120-row file back with the timer paused. Without this, the second iteration would
    // merge into a file that already holds the 30 fresh rows.
    priceloom::files::atomic_write(file, before, {".ev_", false});
    state.ResumeTiming();
    cache.put(key, fresh, {.generation = 1, .final_through = std::nullopt, .fetched_for = std::nullopt});
  }
}
BENCHMARK(BM_EvidencePutMerge30Into120)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
