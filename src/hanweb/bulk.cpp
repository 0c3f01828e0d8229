/*
 * Joins the asked codes into a single polling request, indexes the answer's entries by item code,
 * then walks the asked codes again so that the result follows the caller's order and not the
 * portal's. An entry is dropped when its code or price does not read, while other missing figures
 * get a fallback. No state outlives the call.
 */
#include "hanweb/bulk.h"

#include <unordered_map>

#include "hanweb/access.h"
#include "hanweb/numbers.h"
#include "hanweb/quote.h"
#include "hanweb/record_read.h"
#include "platform/pytext.h"

namespace priceloom::hanweb {

Json get_multi_stocks(const std::vector<std::string>& codes) {
  std::vector<std::string> asked;
  // The cap counts raw entries before blanks are dropped: of 31 entries with a blank first one, 29
  // codes are asked.
  for (std::size_t i = 0; i < codes.size() && i < MULTI_STOCKS_MAX; ++i) {
    std::string code = pytext::strip(codes[i]);
    if (!code.empty()) asked.push_back(std::move(code));
  }
  if (asked.empty()) return Json::array();

  std::string joined;
  for (const auto& code : asked) {
    if (!joined.empty()) joined += ',';
    joined += path_part(code);
  }
  const char* what = "벌크 시세";
  Json entries = api_list(api_json(polling_api() + "/realtime/domestic/stock/" + joined, what), what, "datas");

  std::unordered_map<std::string, Json> by_code;
  for (const auto& e : entries) {
    if (!e.is_object()) continue;
    std::string code = rec::text(rec::field(e, "itemCode"));
    Json price = num_int(rec::either(e, "closePriceRaw", "closePrice"), nullptr);
    if (pytext::length(code) != 6 || price.is_null()) continue;
    Json record = Json::object();
    record["code"] = code;
    record["name"] = rec::trimmed(rec::field(e, "stockName"));
    record["price"] = std::move(price);
    record["change"] = num_int(rec::either(e, "compareToPreviousClosePriceRaw", "compareToPreviousClosePrice"), 0);
    std::string rate = signed_rate(e);
    record["change_rate"] = rate.empty() ? std::string("0.00%") : rate;
    record["volume"] = num_int(rec::either(e, "accumulatedTradingVolumeRaw", "accumulatedTradingVolume"), 0);
    record["price_session"] = price_session(rec::field(e, "marketSessionType"));
    record["market_cap"] = num_int(rec::field(e, "marketValueFullRaw"), nullptr);
    // If the answer repeats a code, its last usable entry wins.
    by_code[code] = std::move(record);
  }
  Json out = Json::array();
  // Records are copied, not moved out, because a repeated code needs its record again.
  for (const auto& code : asked)
    if (auto it = by_code.find(code); it != by_code.end()) out.push_back(it->second);
  return out;
}

}  // namespace priceloom::hanweb
