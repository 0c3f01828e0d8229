#pragma once
// Dividend-yield screens of whole market lists: the KRX market list rows and the US screener
// rows. No requests, no state, no clock: the tool functions fetch the rows and hand them over.
//
// A stock without a dividend record is never mixed in as a yield of zero, and a value that
// cannot be computed never passes a limit: each left-out row is counted under the first reason
// that applies, in a fixed order.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/json.h"

namespace priceloom::analytics {

// Portal security-type codes of REITs and funds (tested on the upper-cased code).
inline constexpr std::array<std::string_view, 4> FUND_TYPES = {"RT", "IF", "PF", "MF"};

// KRX skip reasons, in the order they are tested.
inline constexpr std::string_view SKIP_TRADE_STOP = "거래정지";
inline constexpr std::string_view SKIP_FUND = "리츠·펀드";
inline constexpr std::string_view SKIP_PREFERRED = "우선주";
inline constexpr std::string_view SKIP_NO_DIVIDEND = "배당 기록 없음";
inline constexpr std::string_view SKIP_LOW_YIELD = "수익률 미달";
inline constexpr std::string_view SKIP_PAYOUT_UNKNOWN = "배당성향 계산 불가(적자·EPS 없음)";
inline constexpr std::string_view SKIP_PAYOUT_HIGH = "배당성향 초과";

// US skip reasons (the yield-limit reason is built by us_high_yield_reason).
inline constexpr std::string_view US_SKIP_ETF = "ETF";
inline constexpr std::string_view US_SKIP_NOT_COMMON = "보통주 아님(워런트·유닛 등)";
inline constexpr std::string_view US_SKIP_SMALL = "시가총액 미달";
inline constexpr std::string_view US_SKIP_PAYOUT_UNKNOWN = "배당성향 계산 불가(적자·EPS 없음·ETF)";

// The portal's raw number: text with thousands separators, or a number. "", "-", words and
// "5%" read as null, never as 0; infinity and not-a-number texts do not read either.
std::optional<double> yield_num(const Json& value);

// One market list row as a 13-key screen row, or null when `itemcode` is not six characters.
Json parse_row(const Json& row, std::int64_t cap_rank);

// Matching rows with the count of left-out rows per reason (reasons in the order first met).
struct ScreenResult {
  std::vector<Json> rows;
  Json skipped = Json::object();
};

struct KrxScreenOptions {
  double min_yield = 0;
  std::optional<double> max_payout{};
  bool include_funds = false;
  bool include_preferred = false;
};

// Screens parsed rows; bounds are inclusive. Matching rows come yield first, then the larger
// company (smaller cap_rank). A row lacking a tested key throws std::out_of_range.
ScreenResult screen(const std::vector<Json>& rows, const KrxScreenOptions& options);

// (year label, amount), oldest first.
using DividendHistory = std::vector<std::pair<std::string, double>>;

// The confirmed yearly dividends per share of a financial-statement result (estimate columns
// and unreadable cells left out; a dividend of 0 stays).
DividendHistory annual_dps(const Json& fin);

// Last amount over the one before; null with fewer than two years or a previous amount of 0.
std::optional<double> one_off_ratio(const DividendHistory& history);

// The cut ratio (latest year over the year before) and whether it is per payment. `counts` is
// null or an object from year label to the number of payments of that year.
std::pair<std::optional<double>, bool> cut_ratio(const DividendHistory& history, const Json& counts = nullptr);

// US half.

// A preferred share by its symbol (BASE-P<series>) or a name containing "preferred".
bool is_us_preferred(const Json& row);

// Trailing dividends over trailing EPS in percent, one decimal; null when the two are in
// different currencies, or either cannot serve.
std::optional<double> us_payout(const Json& row);

// "수익률 {max_yield}% 초과(데이터 확인 필요)" with the limit in %g form.
std::string us_high_yield_reason(double max_yield);

struct UsScreenOptions {
  double min_yield = 0;
  std::optional<double> max_payout{};
  std::optional<double> min_market_cap{};
  bool common_stock_only = true;
  bool include_etf = false;
  std::optional<double> max_yield{};
  std::string sort = "yield";  // "yield" or "market_cap"
};

// Screens annotated US screener rows (with sec_type and payout). Missing keys read as null;
// a value of the wrong kind where a number is compared throws.
ScreenResult screen_us(const std::vector<Json>& rows, const UsScreenOptions& options);

}  // namespace priceloom::analytics
