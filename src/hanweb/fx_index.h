#pragma once
// Market-wide readings of the portal: the daily won exchange rate, the KOSPI and KOSDAQ index
// levels, and the net buying of individuals, foreigners and institutions over one market.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/cache.h"
#include "platform/json.h"

namespace priceloom::hanweb {

// rows per page of the daily exchange-rate list; at most FX_PAGES_MAX pages a call
inline constexpr int FX_PAGE = 60;
inline constexpr int FX_PAGES_MAX = 10;
inline constexpr int FX_DAYS_MAX = 500;

namespace lifetimes {
inline constexpr cache::Lifetimes get_krw_fx_daily{300, 3600};
inline constexpr cache::Lifetimes get_market_index{30, 3600};
inline constexpr cache::Lifetimes get_market_investor_trend{60, 1800};
}  // namespace lifetimes

// _FX_DAILY_URL: the daily price list on the mobile stock site's host.
std::string fx_daily_url();

// _fx_num: the value's text without ",", read as a decimal number (sign, point, exponent);
// nullopt for null, "", "-", "%"-text and anything else that does not read.
std::optional<double> fx_num(const Json& value);

// FxDayRow list {date, close, change, change_rate}, newest first, at most `days` (held to
// 1..500). The portal's daily table: a bank's last posted base rate of each Seoul day.
// Rows without a rate or a date are skipped. Cached (300 s open / 3600 s closed).
Json get_krw_fx_daily(std::int64_t days = 20, const std::string& code = "FX_USDKRW");

// Exactly two IndexQuoteRow, KOSPI then KOSDAQ: {index, value?, change_value?, change_rate?,
// _parse_miss?, trading_value?}. Cached (30 s / 3600 s).
Json get_market_index();

// MarketInvestorTrend {index, bizdate, individual?, foreign?, institution?, _parse_miss?} in
// 억원, signed. `market` is upper-cased. Cached (60 s / 1800 s).
Json get_market_investor_trend(std::string_view market);

}  // namespace priceloom::hanweb
