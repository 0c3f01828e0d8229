#pragma once
// The portal's list of every ETF, fetched whole in one request and narrowed in memory by
// category and a word of the name, ranked by one figure (largest first) and cut short.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/cache.h"
#include "platform/json.h"

namespace priceloom::hanweb {

// tab code -> category name, in this order
inline constexpr std::array<std::pair<int, std::string_view>, 7> ETF_TAB_NAMES = {{
    {1, "국내 시장지수"},
    {2, "국내 업종/테마"},
    {3, "국내 파생"},
    {4, "해외 주식"},
    {5, "원자재"},
    {6, "채권/금리"},
    {7, "단기자금"},
}};

// source field -> display label, in this order; every sort puts the largest first
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 4> ETF_SORT_LABELS = {{
    {"marketSum", "시가총액 큰 순"},
    {"quant", "거래량 많은 순"},
    {"threeMonthEarnRate", "3개월 수익률 높은 순"},
    {"nav", "주당 NAV 높은 순"},
}};

// the user's sort word (stripped, lower-cased) -> source field
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 7> ETF_SORT_ALIASES = {{
    {"marketsum", "marketSum"},
    {"market_cap", "marketSum"},
    {"quant", "quant"},
    {"volume", "quant"},
    {"threemonthearnrate", "threeMonthEarnRate"},
    {"return_3m", "threeMonthEarnRate"},
    {"nav", "nav"},
}};

inline constexpr int ETF_LIST_LIMIT_MAX = 50;

namespace lifetimes {
inline constexpr cache::Lifetimes get_etf_list{300, 3600};
}  // namespace lifetimes

// ETF_LIST_API: the finance site's ETF list (a JSON body in EUC-KR).
std::string etf_list_api();

// The source field of a sort word, or nullopt when the list cannot be ranked that way.
std::optional<std::string> etf_sort_key(const std::optional<std::string>& sort_by);

// EtfListResult {items, total, categories, sort_by, sort_requested, sort_label, no_sort_value,
// quotes_live}. An unknown sort word raises InvalidValueError before any request.
// Cached (300 s open / 3600 s closed).
Json get_etf_list(const std::optional<std::string>& category = std::nullopt,
                  const std::optional<std::string>& keyword = std::nullopt,
                  const std::optional<std::string>& sort_by = std::string("marketSum"), std::int64_t limit = 20);

}  // namespace priceloom::hanweb
