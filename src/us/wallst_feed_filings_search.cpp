// The filing list Yahoo keeps for a company, and the symbol search over equities and ETFs.
#include <algorithm>

#include "platform/cache.h"
#include "platform/pytext.h"
#include "us/wallst_feed.h"
#include "us/wallst_feed_research.h"
#include "us/wallst_feed_research_internal.h"

namespace priceloom::us {

using research::either;
using research::field;

// An unknown symbol gives null, while a known one whose filing list is not an array gives an
// object with an empty "filings" list.
Json get_sec_filings(const std::string& ticker, std::int64_t limit) {
  return cache::cached_us<Json>(
      "get_sec_filings", Json{{"ticker", ticker}, {"limit", limit}}, {3600, 86400}, [&]() -> Json {
        std::string norm = normalize_ticker(ticker);
        auto client = yahoo::client();
        Json info = research::quote_of(norm);
        if (!research::known(info)) return nullptr;
        Json filings = Json::array();
        research::guarded([&] {
          Json list = client->sec_filings(norm);
          if (!list.is_array()) return;
          for (const auto& entry : research::head(list, limit)) {
            // Records go straight into the outer list, so a malformed third entry ends the step
            // with the first two already stored.
            if (!entry.is_object()) throw InvalidValueError("filing entry is not a mapping");
            Json rec = Json::object();
            rec["date"] = clean(field(entry, "date"));
            rec["type"] = field(entry, "type");
            rec["title"] = field(entry, "title");
            rec["edgar_url"] = field(entry, "edgarUrl");
            // Exhibits are passed on just as they came; {} is used only when the key is absent, so
            // a null that is present stays null.
            rec["exhibits"] = entry.contains("exhibits") ? entry["exhibits"] : Json::object();
            filings.push_back(std::move(rec));
          }
        }, true);
        Json out = Json::object();
        out["ticker"] = field(info, "symbol");
        out["filings"] = std::move(filings);
        return out;
      });
}

Json search(const std::string& query, std::int64_t limit) {
  return cache::cached_us<Json>("search", Json{{"query", query}, {"limit", limit}}, {3600, 86400}, [&]() -> Json {
    Json quotes = Json::array();
    bool answered = research::guarded(
        [&] {
          // The number asked for is held between 5 and 10000, which also makes it fit an int: a
          // limit of 2 asks for 5 and the cut to 2 follows below.
          Json raw = yahoo::client()->search(query, static_cast<int>(std::clamp<std::int64_t>(limit, 5, 10000)));
          const Json& q = field(raw, "quotes");
          quotes = pytext::truthy(q) ? q : Json::array();
        },
        true);
    // A read that guarded reports as failed gives []. The shape checks that follow stand outside
    // the guarded step, so an answer in the wrong form reaches the caller as an error.
    if (!answered) return Json::array();
    if (!quotes.is_array()) throw InvalidValueError("Yahoo 종목 검색 응답의 형식이 예상과 달라요.", "quotes is not a list");
    Json hits = Json::array();
    // The cut comes before the filter on kind, so limit counts raw quotes: with limit 5 and two of
    // them neither equity nor ETF, three hits are returned.
    for (const auto& q : research::head(quotes, limit)) {
      if (!q.is_object()) throw InvalidValueError("Yahoo 종목 검색 응답의 형식이 예상과 달라요.", "a quote is not a mapping");
      const Json& kind = field(q, "quoteType");
      if (kind != "EQUITY" && kind != "ETF") continue;
      Json hit = Json::object();
      hit["symbol"] = field(q, "symbol");
      hit["name"] = either(q, "longname", "shortname");
      hit["exchange"] = either(q, "exchDisp", "exchange");
      hit["type"] = either(q, "typeDisp", "quoteType");
      hit["sector"] = either(q, "sectorDisp", "sector");
      hit["industry"] = either(q, "industryDisp", "industry");
      hits.push_back(std::move(hit));
    }
    return hits;
  });
}

}  // namespace priceloom::us
