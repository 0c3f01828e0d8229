// The dividend screen over US equities and the large-ETF screen, paged through the screener.
#include <algorithm>

#include "platform/cache.h"
#include "platform/pytext.h"
#include "us/wallst_feed.h"
#include "us/wallst_feed_research.h"
#include "us/wallst_feed_research_internal.h"

namespace priceloom::us {
namespace {

using research::either;
using research::field;

// The paging result and whether it came from a failure (an error record, or pages cut short):
// such results are handed out, not kept.
struct Outcome {
  PagedScreen screen;
  bool from_failure = false;
};
std::size_t held_bytes(const Outcome& o) { return cache::held_bytes(o.screen.result); }

Outcome page_through(const Json& query, const std::string& quote_type, const std::string& sort_field,
                     std::int64_t max_rows) {
  // Rows and total live outside the attempted step, so what was read before an ordinary failure
  // survives it.
  Json rows = Json::array();
  Json total = nullptr;
  std::exception_ptr failure = research::attempt([&] {
    auto client = yahoo::client();
    while (static_cast<std::int64_t>(rows.size()) < max_rows) {
      yahoo::ScreenRequest req;
      req.query = query;
      req.quote_type = quote_type;
      // The offset is the number of rows held, so each quote must give exactly one row or the next
      // page would start in the wrong place. screen_quote therefore throws on a bad quote and does
      // not skip it.
      req.offset = static_cast<std::int64_t>(rows.size());
      req.size = SCREEN_PAGE;
      req.sort_field = sort_field;
      req.ascending = false;
      Json page = client->screen(req);
      const Json& quotes = field(page, "quotes");
      // Each page that states a total replaces the earlier one; it stays null when none does.
      if (page.is_object() && page.contains("total")) total = page["total"];
      // The page is converted in full before rows grows, so a bad quote in its middle leaves no
      // half page behind.
      Json made = Json::array();
      if (pytext::truthy(quotes)) {
        if (!quotes.is_array()) {
          throw InvalidValueError("Yahoo 스크리너 응답의 형식이 예상과 달라요.", "quotes is not a list");
        }
        for (const auto& q : quotes) made.push_back(screen_quote(q));
      }
      const std::size_t got = made.size();
      for (auto& r : made) rows.push_back(std::move(r));
      // A short page is the last one: 600 matches at 250 a page come as 250, 250 and 100. An empty
      // page ends the loop here too; without this a max_rows above the number of matches would ask
      // forever.
      if (got < static_cast<std::size_t>(SCREEN_PAGE)) break;
    }
  });
  // With no rows there is nothing to cut short, so the caller gets an error record whose second
  // flag is false. Rows followed by a failure are returned with that flag true.
  if (failure && rows.empty()) return {{Json{{"error", research::failure_text(failure)}}, false}, true};
  Json out = Json::object();
  out["total"] = std::move(total);
  // The last page may overshoot: max_rows 300 reads two pages of 250 and keeps the first 300.
  out["quotes"] = research::head(rows, max_rows);
  return {{std::move(out), failure != nullptr}, failure != nullptr};
}

PagedScreen cached_screen(std::string_view operation, const Json& key, const Json& query, const std::string& quote_type,
                          const std::string& sort_field, std::int64_t max_rows) {
  // The key must hold each argument that changes the answer. Quote type and sort field are fixed
  // for an operation, and the query follows from the key's values, so they are not repeated in it.
  Outcome o = cache::cached_us<Outcome>(
      operation, key, {600, 3600}, [&]() { return page_through(query, quote_type, sort_field, max_rows); },
      [](const Outcome& r) { return r.from_failure; });
  return o.screen;
}

}  // namespace

// Both screens share this row shape. A row has the same keys whatever the quote lacks, so readers
// need not test for a missing column.
Json screen_quote(const Json& q) {
  if (!q.is_object()) throw InvalidValueError("Yahoo 스크리너 응답의 형식이 예상과 달라요.", "a quote is not a mapping");
  Json row = Json::object();
  row["symbol"] = field(q, "symbol");
  row["name"] = either(q, "longName", "shortName");
  row["quote_type"] = field(q, "quoteType");
  row["exchange_code"] = field(q, "exchange");
  row["price"] = clean(field(q, "regularMarketPrice"));
  row["market_cap"] = clean(field(q, "marketCap"));
  row["net_assets"] = clean(field(q, "netAssets"));
  row["dividend_yield"] = clean(field(q, "dividendYield"));
  row["dividend_rate"] = clean(field(q, "dividendRate"));
  row["trailing_dividend_rate"] = clean(field(q, "trailingAnnualDividendRate"));
  row["eps_ttm"] = clean(field(q, "epsTrailingTwelveMonths"));
  row["currency"] = field(q, "currency");
  row["financial_currency"] = field(q, "financialCurrency");
  return row;
}

Json dividend_query(double min_yield, std::optional<double> min_market_cap) {
  // The first operand names the field and the rest are its accepted values, so the exchange codes
  // go behind "exchange".
  Json exchanges = Json::array({"exchange"});
  for (auto e : DIVIDEND_SCREEN_EXCHANGES) exchanges.push_back(std::string(e));
  Json operands = Json::array();
  operands.push_back(Json{{"operator", "eq"}, {"operands", Json::array({"region", "us"})}});
  operands.push_back(Json{{"operator", "is-in"}, {"operands", exchanges}});
  operands.push_back(Json{{"operator", "gte"}, {"operands", Json::array({"forward_dividend_yield", min_yield})}});
  // An absent floor and a floor of zero both mean no limit, so the condition is left out.
  if (min_market_cap && *min_market_cap != 0) {
    operands.push_back(
        Json{{"operator", "gte"}, {"operands", Json::array({"intradaymarketcap", *min_market_cap})}});
  }
  return Json{{"operator", "and"}, {"operands", operands}};
}

PagedScreen screen_dividend_paged(double min_yield, std::optional<double> min_market_cap, std::int64_t max_rows) {
  // each 250 rows are one more screener request in a row: the tool offers up to 1000
  max_rows = std::min<std::int64_t>(max_rows, DIVIDEND_SCREEN_MAX_ROWS);
  // The key takes max_rows after the cap, so requests of different sizes above the cap share one
  // cached answer.
  Json key{{"min_yield", min_yield},
           {"min_market_cap", min_market_cap ? Json(*min_market_cap) : Json(nullptr)},
           {"max_rows", max_rows}};
  return cached_screen("screen_dividend", key, dividend_query(min_yield, min_market_cap), "EQUITY",
                       "forward_dividend_yield", max_rows);
}

PagedScreen screen_large_etfs_paged(std::int64_t max_rows) {
  max_rows = std::min<std::int64_t>(max_rows, ETF_SCREEN_MAX_ROWS);
  // the fund screener's answers hold mutual funds too unless the quote type says ETF
  Json query{{"operator", "eq"}, {"operands", Json::array({"region", "us"})}};
  // page_through sorts in descending order, so by net assets the rows cut off at max_rows are the
  // smallest funds.
  return cached_screen("screen_large_etfs", Json{{"max_rows", max_rows}}, query, "ETF", "fundnetassets", max_rows);
}

Json screen_dividend(double min_yield, std::optional<double> min_market_cap, std::int64_t max_rows) {
  return screen_dividend_paged(min_yield, min_market_cap, max_rows).result;
}

Json screen_large_etfs(std::int64_t max_rows) { return screen_large_etfs_paged(max_rows).result; }

}  // namespace priceloom::us
