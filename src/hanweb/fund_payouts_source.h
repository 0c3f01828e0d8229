#pragma once
// The distribution summary and history of one domestic ETF from the portal's stock API:
// the summary as sent, and the first history page reduced to {ex_date, amount} rows, newest
// first (what the distribution analytics read).
#include <string>

#include "platform/cache.h"
#include "platform/json.h"

namespace priceloom::hanweb {

// history rows asked for; a page that came back this full may go on beyond it
inline constexpr int ETF_DISTRIBUTION_PAGE_SIZE = 100;

namespace lifetimes {
inline constexpr cache::Lifetimes get_fund_payouts{3600, 21600};
}  // namespace lifetimes

// DistributionHistory {summary (object or null), rows [{ex_date, amount}], truncated}.
// A null summary: the portal does not treat the code as an ETF. Rows without a valid day or
// amount are skipped; `truncated` is true when the source sent a full page. Both requests
// run side by side and either failing fails the call. Cached (3600 s open / 21600 s closed).
Json get_fund_payouts(const std::string& code);

}  // namespace priceloom::hanweb
