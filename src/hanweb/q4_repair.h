#pragma once
// Repair of quarterly statement columns that copy the full year: a company without separate
// fourth-quarter results shows the year's figures in its December quarter. Such a column is
// rebuilt as the year minus the first three quarters, its margins recomputed, and what cannot
// be rebuilt is marked "확인 불가".
#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/json.h"

namespace priceloom::hanweb {

inline constexpr std::string_view Q4_COMPUTED = "계산값";
inline constexpr std::string_view Q4_UNVERIFIABLE = "확인 불가";

// flow items rebuilt as year minus the first three quarters, in this order
inline constexpr std::array<std::string_view, 6> Q4_SUM_ROWS = {"매출액",         "영업이익",         "당기순이익",
                                                                "지배주주순이익", "비지배주주순이익", "EPS(원)"};
// margin items recomputed from rebuilt flow items: (item, numerator, denominator)
inline constexpr std::array<std::array<std::string_view, 3>, 2> Q4_RATIO_ROWS = {{
    {"영업이익률", "영업이익", "매출액"},
    {"순이익률", "당기순이익", "매출액"},
}};

// _fin_num: text form, every "," removed, read as a decimal number; nullopt otherwise
// ("-", "확인 불가", null).
std::optional<double> fin_num(const Json& v);

// Finds December quarters equal to the annual figures in `result` (item key -> annual entries
// then quarterly entries) and rewrites their quarterly entries in place. Returns quarter label
// -> "계산값" | "확인 불가" for every column found to be a copy (empty when none).
Json fix_q4_annual_copy(Json& result, const std::vector<std::string>& a_labels, const std::vector<std::string>& q_labels);

}  // namespace priceloom::hanweb
