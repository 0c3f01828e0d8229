#pragma once
// The current quote of one KRX stock (with its NXT figures apart), the stock-detail answer
// and the market section of a code.
#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/json.h"

namespace priceloom::hanweb {

// Quote fields whose absence is listed under PARSE_MISS_KEY, in this order.
inline constexpr std::array<std::string_view, 6> RATE_INFO_REQUIRED = {"price", "change", "open", "high", "low", "volume"};
// (record key, portal field) pairs read by rate_info, in this order.
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 6> RATE_INFO_FIELDS = {{
    {"price", "nowPrice"},
    {"change", "prevChangePrice"},
    {"open", "openPrice"},
    {"high", "highPrice"},
    {"low", "lowPrice"},
    {"volume", "tradeVolume"},
}};
// market-alert type code -> label (the words the market itself uses)
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 3> MARKET_ALERT_LABELS = {{
    {"01", "투자주의"},
    {"02", "투자경고"},
    {"03", "투자위험"},
}};
// the label of a market-alert code, or nullopt
std::optional<std::string_view> market_alert_label(std::string_view code);
// portal session label -> session word (exact, case-sensitive)
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 4> SESSION_VALUES = {{
    {"REGULAR_MARKET", "regular"},
    {"AFTER_MARKET", "after_market"},
    {"regularMarket", "regular"},
    {"afterMarket", "after_market"},
}};

// The current quote record (keys in order): code, name?, quote_date, status_flags,
// price_session, base_price?, price?, change?, open?, high?, low?, volume?, nxt_*?,
// nxt_price_session?, _parse_miss. A figure that was not read is absent (and named under
// _parse_miss), never 0. Cached (30 s open / 3600 s closed).
// Raises HanwebCodeNotFoundError for a code the portal does not know, HanwebParseError for a
// detail answer of the wrong shape; a failed KRX detail request reaches the caller.
Json get_current_price(const std::string& code);

// The portal's stock-detail answer ("KRX" or "NXT"), unchanged. Not cached.
Json stock_detail(const std::string& code, const std::string& code_type = "KRX");

// _rate_info: the six quote figures that read, and the names of those that did not.
std::pair<Json, std::vector<std::string>> rate_info(const Json& detail);
// _status_flags: "관리종목", the market-alert label, "거래정지", in this order, as they apply.
Json status_flags(const Json& detail);
// _quote_date: "YYYY-MM-DD" from a compact stamp such as "20260911161021"; null otherwise.
Json quote_date(const Json& trade_time);
// _price_session: "regular", "after_market", "unknown", or null for null / empty text.
Json price_session(const Json& value);

// The market section of a code ("KOSPI", "KOSDAQ", "ETF", ...), or nullopt when it cannot be
// read (any failure). Successful readings are remembered for the life of the process.
std::optional<std::string> get_krx_sosok(const std::string& code);

}  // namespace priceloom::hanweb
