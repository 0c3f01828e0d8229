#pragma once
// A flat snapshot of many KRX stocks in one call: quote, chart statistics over a window and,
// on request, valuation figures from the statements, each PER and PBR with the basis it was
// computed on.
#include <string>
#include <vector>

#include "platform/json.h"

namespace priceloom::hanweb {

// most codes of one scan
inline constexpr std::size_t SNAPSHOT_MAX = 500;

inline constexpr std::string_view PER_BASIS_PREFIX = "현재가 ÷ ";
inline constexpr std::string_view PER_LOSS_SUFFIX = " · 적자";
inline constexpr std::string_view PER_NOT_COMPUTED = "계산 안 함 — 확정 분기 4개 미만";

// scan_stocks_to_snapshot: one row per code (first 500, used as given) whose quote has a name,
// in code order. Phases: chart statistics (first 200 codes), the bulk quote (first 30), a
// quote per code from the 31st on, statements per code. A failing chart-statistics or bulk
// phase fails the scan; a failing per-code quote or statement is left out.
Json scan_stocks_to_snapshot(const std::vector<std::string>& codes, int days = 252, bool include_financial = true);

// The snapshot row of one code from its pieces (each may be null): a quote record (bulk or
// fallback), a ChartStatsRow and a get_financials result. nullopt when the row has no name.
std::optional<Json> snapshot_row(const std::string& code, const Json& quote, const Json& stats, const Json& fin);

}  // namespace priceloom::hanweb
