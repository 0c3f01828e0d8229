#pragma once
// Rankings of KRX stocks, each the portal's own order of the market stock list (never
// re-sorted here): volume or trade value, rise or fall, market capitalisation page by page,
// and the market state the list carries (to tell "not open yet" from "could not be read").
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/json.h"

namespace priceloom::hanweb {

// _rank_rows: RankingRow {rank, code, name, price, change_rate, volume, trade_value_est_krw,
// trade_value_krw, price_session} of each object row with a six-character code, at most
// `count`, ranks 1, 2, ... without holes. No duplicate check.
Json rank_rows(const Json& rows, std::int64_t count);

// "trade_value" for that word (trimmed, any case), else "volume".
std::string volume_sort_key(const std::optional<std::string>& sort_by);

// The most traded stocks by shares ("volume") or value ("trade_value"); count held to 1..500.
Json get_volume_ranking(std::string_view market = "ALL", std::int64_t count = 50,
                        const std::optional<std::string>& sort_by = std::string("volume"));

// The largest rises ("up", lower-cased, not trimmed) or falls (anything else).
Json get_change_ranking(const std::optional<std::string>& direction = std::string("up"), std::string_view market = "ALL",
                        std::int64_t count = 50);

// The market state word of the list ("PREOPEN", ...), or nullopt when the list carries none.
// A list that cannot be read raises.
std::optional<std::string> get_market_list_status(std::string_view market = "ALL");

// MarketCapPage: {market, rows, total_count, start_rank, page, count, pages, has_next,
// complete, type_counts, halted_count}, cut from the market's cached full list. "ALL" and
// unknown words read KOSPI. count is held to 1..500, page to at least 1.
Json get_market_cap_page(std::string_view market = "KOSPI", std::int64_t count = 50, std::int64_t page = 1);

// The rows of the first market-cap page.
Json get_market_cap_ranking(std::string_view market = "KOSPI", std::int64_t count = 50);

}  // namespace priceloom::hanweb
