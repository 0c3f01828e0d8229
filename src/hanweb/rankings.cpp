/*
 * Turns the portal's market stock lists into numbered ranking rows. The volume and change calls
 * choose a sort order, fetch the list and pass it through rank_rows, so a rank is a position in
 * the portal's order. Market cap takes another path: it slices a page out of the market's full
 * list, replaces the page-local ranks and adds figures from the matching source rows. Errors
 * raised by the list readers are not caught here and reach the caller.
 */
#include "hanweb/rankings.h"

#include <algorithm>
#include <cmath>

#include "hanweb/groups.h"
#include "hanweb/market_list.h"
#include "hanweb/numbers.h"
#include "hanweb/quote.h"
#include "hanweb/record_read.h"
#include "platform/pytext.h"

namespace priceloom::hanweb {

namespace {

// Zero and negative counts become 1, which also lets get_market_cap_page divide by the result.
std::int64_t clamp_count(std::int64_t count) { return std::max<std::int64_t>(1, std::min<std::int64_t>(count, MARKET_LIST_MAX)); }

// Both values must already hold integers. A product beyond 64 bits comes back as a floating-point
// number, approximate instead of wrapped.
Json product(const Json& a, const Json& b) {
  const std::int64_t x = a.get<std::int64_t>(), y = b.get<std::int64_t>();
  std::int64_t p = 0;
  if (__builtin_mul_overflow(x, y, &p)) return static_cast<double>(x) * static_cast<double>(y);
  return p;
}

// the integer part of a won amount in units of 100 million (억)
std::int64_t billions(double won) {
  // Drops the fraction: 123,456,789,012 won gives 1234.
  const double b = std::trunc(won / 100000000.0);
  // NaN fails both comparisons, so it yields 0 like the values too large for the cast, whose
  // result would be undefined.
  if (!(b > -9.2e18 && b < 9.2e18)) return 0;
  return static_cast<std::int64_t>(b);
}

}  // namespace

Json rank_rows(const Json& rows, std::int64_t count) {
  Json out = Json::array();
  if (!rows.is_array()) return out;
  for (const Json& row : rows) {
    if (static_cast<std::int64_t>(out.size()) >= count) break;
    if (!row.is_object()) continue;
    std::string code = row_code(row, "itemcode");
    if (pytext::length(code) != 6) continue;
    const Json price = num_int(rec::field(row, "nowPrice"), 0);
    const Json volume = num_int(rec::field(row, "tradeVolume"), 0);
    Json r = Json::object();
    // Derived from the rows kept so far: if the second of three rows is dropped, the third gets
    // rank 2.
    r["rank"] = out.size() + 1;
    r["code"] = std::move(code);
    r["name"] = rec::trimmed(rec::field(row, "itemname"));
    r["price"] = price;
    r["change_rate"] = rate_text(rec::field(row, "prevChangeRate"), "0.00%");
    r["volume"] = volume;
    r["trade_value_est_krw"] = product(price, volume);
    // Null when no amount can be read, whereas price and volume fall back to 0 and make the
    // estimate above 0.
    r["trade_value_krw"] = num_int(rec::field(row, "tradeAmount"), nullptr);
    r["price_session"] = price_session(rec::field(row, "tradingSessionType"));
    out.push_back(std::move(r));
  }
  return out;
}

std::string volume_sort_key(const std::optional<std::string>& sort_by) {
  return pytext::lower(pytext::strip(sort_by.value_or(""))) == "trade_value" ? "trade_value" : "volume";
}

Json get_volume_ranking(std::string_view market, std::int64_t count, const std::optional<std::string>& sort_by) {
  count = clamp_count(count);
  const std::string_view order = volume_sort_key(sort_by) == "trade_value" ? ORDER_TRADE_VALUE : ORDER_VOLUME;
  return rank_rows(market_stock_list(order, market, count), count);
}

Json get_change_ranking(const std::optional<std::string>& direction, std::string_view market, std::int64_t count) {
  count = clamp_count(count);
  const std::string_view order = pytext::lower(direction.value_or("")) == "up" ? ORDER_UP : ORDER_DOWN;
  return rank_rows(market_stock_list(order, market, count), count);
}

std::optional<std::string> get_market_list_status(std::string_view market) {
  // the market-cap list answers before the open too; the trade orders are empty then
  const Json rows = market_stock_list(ORDER_MARKET_SUM, market, 1);
  for (const Json& row : rows) {
    if (!row.is_object()) continue;
    std::string state = pytext::upper(pytext::strip(rec::text(rec::field(row, "marketStatus"))));
    // The first object row decides: an empty state there ends the search without a look at later
    // rows.
    if (state.empty()) return std::nullopt;
    return state;
  }
  return std::nullopt;
}

Json get_market_cap_page(std::string_view market, std::int64_t count, std::int64_t page) {
  count = clamp_count(count);
  page = std::max<std::int64_t>(page, 1);
  std::string m = market_type(market);
  if (m == "ALL") m = "KOSPI";
  const std::shared_ptr<const Json> full = market_stock_list_all(ORDER_MARKET_SUM, m);
  // Refers into the shared list, which `full` keeps alive until the return.
  const Json& all = (*full)["rows"];
  auto [page_rows, start] = page_slice(all, count, page);
  Json ranked = rank_rows(page_rows, static_cast<std::int64_t>(page_rows.size()));
  // every full-list row passed the same code test, so the two lists pair up one to one
  for (std::size_t i = 0; i < ranked.size() && i < page_rows.size(); ++i) {
    Json& r = ranked[i];
    const Json& src = page_rows[i];
    // start is the number of rows before this page: with start 100 the first row gets rank 101.
    r["rank"] = start + static_cast<std::int64_t>(i) + 1;
    const double cap = num(rec::field(src, "marketSum")).value_or(0.0);
    r["market_cap_billion"] = billions(cap);
    r["security_type"] = security_type_label(rec::field(src, "type"));
    const Json& stop = rec::field(src, "tradeStopYn");
    r["trade_stop"] = stop.is_string() && stop.get<std::string>() == "Y";
  }
  // Counted over the full list, not the page, so the figures do not depend on the page asked for.
  Json type_counts = Json::object();
  std::int64_t halted = 0;
  for (const Json& row : all) {
    std::string type = pytext::upper(pytext::strip(rec::text(rec::field(row, "type"))));
    if (type.empty()) type = "?";
    if (type_counts.contains(type))
      type_counts[type] = type_counts[type].get<std::int64_t>() + 1;
    else
      type_counts[type] = 1;
    const Json& stop = rec::field(row, "tradeStopYn");
    if (stop.is_string() && stop.get<std::string>() == "Y") ++halted;
  }
  const auto total = static_cast<std::int64_t>(all.size());
  Json out = Json::object();
  out["market"] = m;
  out["rows"] = std::move(ranked);
  out["total_count"] = total;
  out["start_rank"] = start + 1;
  out["page"] = page;
  out["count"] = count;
  // Rounds up: 101 rows at 50 per page give 150 / 50 = 3 pages, and an empty list gives 0.
  out["pages"] = (total + count - 1) / count;
  // With 101 rows at 50 per page, start 50 is below 51 and has a next page; start 100 does not.
  out["has_next"] = start < total - count;
  out["complete"] = full->value("complete", false);
  out["type_counts"] = std::move(type_counts);
  out["halted_count"] = halted;
  return out;
}

Json get_market_cap_ranking(std::string_view market, std::int64_t count) {
  return get_market_cap_page(market, count, 1)["rows"];
}

}  // namespace priceloom::hanweb
