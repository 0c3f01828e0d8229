/*
 * Reads the portal's stock list and shapes it for callers. Requests go through fetch_page:
 * market_stock_list caches one page as received, while market_stock_list_all caches a walk that
 * gathers pages into reduced rows without repeats. get_market_universe builds on the cached walks,
 * tags copies of their rows with the market and merges two markets by capitalisation. A complete
 * flag travels from the walk to the universe, so callers can tell a full list from a cut one.
 */
#include "hanweb/market_list.h"

#include <algorithm>
#include <unordered_set>
#include <vector>

#include "hanweb/access.h"
#include "hanweb/numbers.h"
#include "hanweb/record_read.h"
#include "platform/parallel.h"
#include "platform/pytext.h"

namespace priceloom::hanweb {

namespace {

std::string list_url() { return stock_api() + "/domestic/market/stock/default"; }

std::string list_label(std::string_view order_type) { return "종목 목록(" + std::string(order_type) + ")"; }

Json fetch_page(std::string_view order_type, std::string_view market, std::int64_t start_idx, std::int64_t page_size,
                const std::optional<std::string>& alert_type) {
  http::Fields query{{"tradeType", "KRX"},
                     {"marketType", market_type(market)},
                     {"orderType", std::string(order_type)},
                     {"startIdx", std::to_string(start_idx)},
                     {"pageSize", std::to_string(page_size)}};
  if (alert_type && !alert_type->empty()) query.emplace_back("alertType", *alert_type);
  const std::string what = list_label(order_type);
  // one try per page: a failed page ends the walk rather than being asked again
  return api_list(api_json(list_url(), what, query, 0), what);
}

Json walk_all(std::string_view order_type, std::string_view market) {
  Json rows = Json::array();
  std::unordered_set<std::string> seen;
  bool complete = false;
  for (int page = 0; page < MARKET_LIST_PAGES_MAX; ++page) {
    const Json elements = fetch_page(order_type, market, page, MARKET_LIST_MAX, std::nullopt);
    std::size_t added = 0;
    for (const Json& element : elements) {
      if (!element.is_object()) continue;
      std::string code = row_code(element, "itemcode");
      // The length is tested first, so unusable codes never enter seen; insert then reports
      // whether the code is new.
      if (pytext::length(code) != 6 || !seen.insert(code).second) continue;
      Json row = Json::object();
      // Columns outside MARKET_ROW_KEYS are dropped here; a caller needing another one has to have
      // it added to that table.
      for (std::string_view key : MARKET_ROW_KEYS) row[std::string(key)] = rec::field(element, key);
      rows.push_back(std::move(row));
      ++added;
    }
    // every element counts toward a full page, skipped ones included
    if (elements.size() < static_cast<std::size_t>(MARKET_LIST_MAX)) {
      complete = true;
      break;
    }
    // the portal sent again what was seen, or nothing usable: going on would not end
    if (added == 0) break;
  }
  Json out = Json::object();
  out["rows"] = std::move(rows);
  out["complete"] = complete;
  return out;
}

// An unreadable capitalisation counts as 0, which puts the row behind those with a positive one.
double cap_key(const Json& row) { return num(rec::field(row, "marketSum")).value_or(0.0); }

}  // namespace

std::string market_type(std::string_view market) {
  std::string m = pytext::upper(market);
  return m == "KOSPI" || m == "KOSDAQ" ? m : "ALL";
}

Json security_type_label(const Json& type_code) {
  // For example " rt " becomes "RT" and yields "리츠", while "xx" yields "기타(XX)".
  const std::string code = pytext::upper(pytext::strip(type_code.is_null() ? std::string() : rec::text(type_code)));
  if (code == "ST") return nullptr;
  if (code.empty()) return "구분 미상";
  for (auto [c, label] : SECURITY_TYPE_LABELS)
    if (code == c) return std::string(label);
  return "기타(" + code + ")";
}

std::string row_code(const Json& row, std::string_view key) { return rec::text(rec::field(row, key)); }

Json market_stock_list(std::string_view order_type, std::string_view market, std::int64_t size,
                       std::optional<std::string> alert_type) {
  const std::int64_t page_size = std::max<std::int64_t>(1, std::min<std::int64_t>(size, MARKET_LIST_MAX));
  // The key holds size and market as given, before clamping and normalising, so sizes 500 and 900
  // are separate entries even though both ask for 500 rows.
  Json key = Json::array({std::string(order_type), std::string(market), size, alert_type ? Json(*alert_type) : Json()});
  return cache::cached_krx<Json>(cache_operation("_market_stock_list"), key, lifetimes::market_stock_list, [&]() {
    return fetch_page(order_type, market, 0, page_size, alert_type);
  });
}

std::shared_ptr<const Json> market_stock_list_all(std::string_view order_type, std::string_view market) {
  Json key = Json::array({std::string(order_type), std::string(market)});
  // Callers share this one object, so a row must be copied before it is changed, as
  // get_market_universe does.
  return cache::cached_shared<Json>(cache_operation("_market_stock_list_all"), key, lifetimes::market_stock_list_all,
                                    cache::Market::Krx, [&]() { return walk_all(order_type, market); });
}

Json get_market_universe(std::string_view market) {
  const std::string m = market_type(market);
  // Each market is walked on its own because the reduced rows carry no market; the walk a row came
  // from supplies it.
  const std::vector<std::string> markets =
      m == "ALL" ? std::vector<std::string>{"KOSPI", "KOSDAQ"} : std::vector<std::string>{m};
  auto walks = parallel_map(markets, [](const std::string& one) { return market_stock_list_all(ORDER_MARKET_SUM, one); }, 0);
  std::vector<std::pair<double, Json>> keyed;
  bool complete = true;
  for (std::size_t i = 0; i < markets.size(); ++i) {
    const Json& walk = *walks[i].get();  // either market failing fails the universe
    complete = complete && walk.value("complete", false);
    keyed.reserve(keyed.size() + walk["rows"].size());
    for (const Json& r : walk["rows"]) {
      Json row = r;  // the one copy: the cached list stays as it is
      row["market"] = markets[i];
      const double cap = cap_key(row);
      keyed.emplace_back(cap, std::move(row));
    }
  }
  if (markets.size() > 1) {
    // Rows enter KOSPI first, and a stable sort keeps that order for equal values: 500 and 300
    // from KOSPI with 400 and 300 from KOSDAQ give 500, 400, KOSPI's 300, KOSDAQ's 300. A single
    // market keeps the order it was received in.
    std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  }
  Json rows = Json::array();
  for (auto& [cap, row] : keyed) rows.push_back(std::move(row));
  Json out = Json::object();
  out["rows"] = std::move(rows);
  out["complete"] = complete;
  return out;
}

}  // namespace priceloom::hanweb
