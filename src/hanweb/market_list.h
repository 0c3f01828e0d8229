#pragma once
// The portal's market stock list: one endpoint whose order word turns it into the market-cap
// list, the rise and fall rankings, the volume and trade-value rankings or a market-alert
// list. One page in a chosen order, the whole list walked page by page, and the KOSPI/KOSDAQ
// universe in market-cap order.
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/cache.h"
#include "platform/json.h"

namespace priceloom::hanweb {

// largest page size of the list request, the page size of the full walk and the cap of
// every ranking count
inline constexpr int MARKET_LIST_MAX = 500;
// most pages the full walk asks for (at most 10,000 rows)
inline constexpr int MARKET_LIST_PAGES_MAX = 20;

// order words (the request's orderType)
inline constexpr std::string_view ORDER_VOLUME = "quantTop";
inline constexpr std::string_view ORDER_TRADE_VALUE = "priceTop";
inline constexpr std::string_view ORDER_UP = "up";
inline constexpr std::string_view ORDER_DOWN = "down";
inline constexpr std::string_view ORDER_MARKET_SUM = "marketSum";
inline constexpr std::string_view ORDER_ALERT = "marketAlertType";

// The keys a full-list row keeps (MarketListRow), in this order.
inline constexpr std::array<std::string_view, 13> MARKET_ROW_KEYS = {
    "itemcode",   "itemname",           "type",         "tradeStopYn", "nowPrice", "prevChangeRate", "tradeVolume",
    "tradeAmount", "marketSum", "tradingSessionType", "dividendRate", "dividend",  "eps"};

// security type code -> Korean label ("ST", common stock, has none)
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 6> SECURITY_TYPE_LABELS = {{
    {"RT", "리츠"},
    {"IF", "인프라펀드"},
    {"PF", "펀드(PF)"},
    {"MF", "펀드(MF)"},
    {"DR", "외국기업 DR"},
    {"FS", "외국기업"},
}};

namespace lifetimes {
inline constexpr cache::Lifetimes market_stock_list{60, 3600};
inline constexpr cache::Lifetimes market_stock_list_all{60, 3600};
}  // namespace lifetimes

// _market_type: "KOSPI" or "KOSDAQ" (any letter case, not trimmed), else "ALL".
std::string market_type(std::string_view market);

// security_type_label: null for "ST", "구분 미상" for an empty code, the table's label, else
// "기타(<code>)". The code is trimmed and upper-cased first.
Json security_type_label(const Json& type_code);

// The text form of a row's code ("" for a missing, null, zero or empty value); a usable code
// is exactly six characters long.
std::string row_code(const Json& row, std::string_view key);

// _market_stock_list: the first page of the list in `order_type`, as received (not reduced,
// filtered or cut). pageSize is `size` held to 1..500; alertType is sent only when non-empty.
// Cached (60 s open / 3600 s closed).
Json market_stock_list(std::string_view order_type, std::string_view market = "ALL", std::int64_t size = 50,
                       std::optional<std::string> alert_type = std::nullopt);

// _market_stock_list_all: {rows: [MarketListRow], complete}. Pages of 500, at most 20; the
// first row of a code wins; complete only when a short page ended the walk. A failed page
// fails the whole walk. Cached (60 s / 3600 s): the cached value itself, never copied.
std::shared_ptr<const Json> market_stock_list_all(std::string_view order_type, std::string_view market);

// get_market_universe: {rows: [MarketListRow + market], complete}: one market's full
// market-cap list, or both merged by market capitalisation (stable, KOSPI first on ties).
Json get_market_universe(std::string_view market);

}  // namespace priceloom::hanweb
