#pragma once
// The company-analysis site's view of a KRX stock: the accounting basis of every statement
// period (consolidated or separate, read from the statement table's column heads) and the
// brokers' consensus (target price, opinion spread, earnings surprise), read from the object
// literals embedded in the consensus page's script.
#include <optional>
#include <string>
#include <string_view>

#include "platform/cache.h"
#include "platform/json.h"

namespace priceloom::hanweb {

// The company-analysis site's origin (setting WISEREPORT).
std::string wisereport_origin();
// WISEREPORT_CONSENSUS_URL / WISEREPORT_FIN_URL
std::string wisereport_consensus_url();
std::string wisereport_fin_url();

// Row index of each earnings-surprise metric's consensus row in the block's `data`, in order.
inline constexpr std::pair<std::string_view, int> SURPRISE_ROW_BASE[] = {{"영업이익", 0}, {"당기순이익", 5}};
// Largest gap, in percentage points, between the recomputed and the stated surprise that passes.
inline constexpr double SURPRISE_TOLERANCE_PCT = 0.5;

namespace lifetimes {
inline constexpr cache::Lifetimes get_fs_basis{86400, 86400};
inline constexpr cache::Lifetimes get_consensus{600, 86400};
}  // namespace lifetimes

// {"annual": {label: basis}, "quarterly": {...}}, each key only when a head was read; labels
// like "2025.12" or "2026.12(E)", bases like "IFRS연결". Empty when the basis cannot be read:
// never guessed. Cached a day.
Json get_fs_basis(const std::string& code);

// The statement-basis map of one statement-table answer (tags count as blanks).
Json parse_fs_basis_heads(std::string_view table_html);

// ConsensusRecord: code, target_price?, target_price_history?, opinion?, opinion_1m_ago?,
// earnings_surprise?, earnings_surprise_periods?, earnings_surprise_dates?.
// HanwebCodeNotFoundError for an ETF (redirected to the ETF page) or a code the site bounces;
// HanwebParseError when no block could be read. Cached 600 s / 86400 s.
Json get_consensus(const std::string& code);

// The record from a fetched consensus page and its final address (the steps after the request).
Json consensus_from_page(const std::string& code, std::string_view page, std::string_view final_url);

// _extract_json_var: the object literal assigned to `var <name> = {...};` in the page, or
// nullopt when there is none or it is not valid JSON.
std::optional<Json> extract_json_var(std::string_view page, std::string_view var_name);

// _parse_earnings_surprise: the table {metric: {period: {consensus, actual, surprise}}}, or
// nullopt when the rows fail (or offer no cell for) the arithmetic check.
std::optional<Json> parse_earnings_surprise(const Json& res_data);

}  // namespace priceloom::hanweb
