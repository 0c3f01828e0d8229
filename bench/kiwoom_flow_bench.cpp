// Kiwoom investor flow: one 100-row ka10059 page through row parsing and de-duplication.
#include <benchmark/benchmark.h>

#include <date/date.h>
#include <fmt/format.h>

#include "brokers/kiwoom/investor_flow.h"

namespace {

using priceloom::Json;
namespace flow = priceloom::brokers::kiwoom::flow;

// Builds rows newest first, one per calendar day from 2026-08-28 back to 2026-05-21, so no date
// occurs twice.
Json page_rows() {
  Json rows = Json::array();
  const auto newest = date::sys_days{date::year{2026} / 8 / 28};
  for (int i = 0; i < 100; ++i) {
    // Subtracting on sys_days crosses month ends correctly: 28 days before 28 August is 31 July.
    const date::year_month_day d{newest - date::days{i}};
    // Amounts are text with signs and thousands commas, as parsing has to handle them. The figures
    // balance: -100 + 60 + 30 + 5 + 5 is 0, and the parts from `fnnc_invt` to `natn` add up to the
    // 30 of `orgn`.
    rows.push_back(Json{{"dt", fmt::format("{:04d}{:02d}{:02d}", static_cast<int>(d.year()),
                                           static_cast<unsigned>(d.month()), static_cast<unsigned>(d.day()))},
                        {"cur_prc", "-61,300"}, {"acc_trde_qty", "1,234,567"}, {"ind_invsr", "-100"},
                        {"frgnr_invsr", "+60"}, {"orgn", "30"}, {"fnnc_invt", "10"}, {"insrnc", "5"},
                        {"invtrt", "5"}, {"etc_fnnc", "3"}, {"bank", "2"}, {"penfnd_etc", "5"},
                        {"samo_fund", "0"}, {"natn", "0"}, {"etc_corp", "5"}, {"natfor", "5"}});
  }
  return rows;
}

// goal: under 0.2 ms for the page
void BM_ParseAndDedupe100Rows(benchmark::State& state) {
  // Made once before the loop, so building the JSON is not timed.
  const Json rows = page_rows();
  for (auto _ : state) {
    std::vector<std::optional<priceloom::investor_flow::InvestorFlowRow>> parsed;
    parsed.reserve(rows.size());
    for (const auto& raw : rows) parsed.push_back(flow::parse_row(raw));
    benchmark::DoNotOptimize(flow::dedupe_rows(parsed));
  }
}
BENCHMARK(BM_ParseAndDedupe100Rows)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
