#pragma once
// The current dividend of a stock from the portal's stock summary: the latest dividend per
// share over the current price. Its base month is not a results period, so it never goes into
// a statement column.
#include <optional>
#include <string>

#include "platform/json.h"

namespace priceloom::hanweb {

// _current_dividend: from the summary's totalInfos, the record
//   {"yield": number (percent), "dps": text|null (as the portal writes it, unit included),
//    "basis": text|null (base month, trailing points removed)}
// or nullopt when the yield is missing or does not read. A yield of 0 is a valid record.
std::optional<Json> current_dividend(const Json& total_infos);

// current_dividend_text: "3.07% (최근 주당배당금 10,000원 ÷ 현재가, 배당 기준 2026.02)";
// nullopt for null or an empty record.
std::optional<std::string> current_dividend_text(const Json& div);

}  // namespace priceloom::hanweb
