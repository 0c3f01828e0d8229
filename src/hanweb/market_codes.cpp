/*
 * Collects the stock codes that carry a market alert or a management issue, for the whole market
 * at once. The alert side reads one list per alert type in parallel and merges them into labels by
 * code; the management side walks the pages of one market after the other into a single set. Both
 * note what failed beside what was read and throw a read error only when nothing was read. The two
 * public getters wrap these readers in the cache, which learns through partial() which results are
 * incomplete.
 */
#include "hanweb/market_codes.h"

#include <algorithm>
#include <exception>
#include <utility>

#include "hanweb/access.h"
#include "hanweb/market_list.h"
#include "hanweb/numbers.h"
#include "hanweb/quote.h"
#include "hanweb/record_read.h"
#include "platform/parallel.h"
#include "platform/pytext.h"
#include "platform/lazy_library.h"

namespace priceloom::hanweb {

namespace {

constexpr std::string_view MANAGEMENT_LABEL = "관리종목 목록";

AlertCodes read_alert_codes() {
  std::vector<std::pair<std::string, std::string>> kinds;
  for (auto [type, label] : MARKET_ALERT_LABELS) kinds.emplace_back(type, label);
  // Results come back at the index of their kind, so lists[i] belongs to kinds[i] below; a failure
  // sits in its own slot and does not stop the others.
  auto lists = parallel_map(
      kinds,
      [](const std::pair<std::string, std::string>& kind) {
        return market_stock_list(ORDER_ALERT, "ALL", ALERT_LIST_SIZE, kind.first);
      },
      0);
  AlertCodes out;
  std::exception_ptr first_error;
  for (std::size_t i = 0; i < kinds.size(); ++i) {
    if (!lists[i].ok()) {
      out.failed_types.push_back(kinds[i].first);
      if (!first_error) first_error = lists[i].error;
      continue;
    }
    const std::string& label = kinds[i].second;
    for (const Json& row : *lists[i].value) {
      if (!row.is_object()) continue;
      std::string code = row_code(row, "itemcode");
      if (pytext::length(code) != 6) continue;
      // Indexing a new code creates a null entry, which then becomes an array. A code found under
      // two types gets both labels; one repeated within a list gets its label once.
      Json& labels = out.codes[code];
      if (labels.is_null()) labels = Json::array();
      if (std::find(labels.begin(), labels.end(), Json(label)) == labels.end()) labels.push_back(label);
    }
  }
  // Only a total failure throws, with the error of the first type in list order, not the earliest
  // in time.
  if (out.failed_types.size() == kinds.size()) std::rethrow_exception(first_error);
  return out;
}

// One management-list page: its rows and totalCount (0 when absent).
std::pair<Json, std::int64_t> management_page(const std::string& path, int page) {
  Json answer = api_json(mstock_api() + "/stocks/" + path, MANAGEMENT_LABEL,
                         {{"pageSize", std::to_string(MANAGEMENT_PAGE_SIZE)}, {"page", std::to_string(page)}});
  // An empty or null answer passes here and is judged by the first-page test below; only a
  // non-empty answer of another shape is refused at once.
  if (!answer.is_object() && pytext::truthy(answer))
    throw HanwebParseError(std::string(MANAGEMENT_LABEL) + ": 응답 형식이 예상과 달라요.", "management payload not dict");
  const Json& stocks = rec::field(answer, "stocks");
  if (!stocks.is_array() && pytext::truthy(stocks))
    throw HanwebParseError(std::string(MANAGEMENT_LABEL) + ": 응답에서 목록을 찾지 못했어요.", "list key missing: stocks");
  const Json& total = rec::field(answer, "totalCount");
  // a first page with neither a list nor a count is not an empty market: reading it as
  // "no management issue" (and caching that) would hide every one
  if (page == 1 && !stocks.is_array() && total.is_null())
    throw HanwebParseError(std::string(MANAGEMENT_LABEL) + ": 응답에서 목록을 찾지 못했어요.",
                           "first page without stocks and totalCount");
  return {stocks.is_array() ? stocks : Json::array(), num_int(total).value_or(0)};
}

ManagementCodes read_management_codes() {
  // the market is chosen by the path alone; the query keys do not change it
  const std::pair<const char*, const char*> markets[] = {{"KOSPI", "management"}, {"KOSDAQ", "management/KOSDAQ"}};
  ManagementCodes out;
  std::exception_ptr first_error;
  bool any_answer = false;
  for (auto [market, path] : markets) {
    for (int page = 1; page <= MANAGEMENT_PAGES_MAX; ++page) {
      std::pair<Json, std::int64_t> got;
      try {
        got = management_page(path, page);
      } catch (const CancelledError&) {
        throw;
      } catch (...) {
        lazy::rethrow_if_library_missing();
        if (!first_error) first_error = std::current_exception();
        // Codes from this market's earlier pages stay in the set; the market is marked as failed
        // and the outer loop goes on with the next one.
        out.failed_markets.emplace_back(market);
        break;
      }
      any_answer = true;
      for (const Json& row : got.first) {
        std::string code = row_code(row, "itemCode");
        if (pytext::length(code) == 6) out.codes.insert(std::move(code));
      }
      // With a totalCount of 230, pages 1 and 2 cover 200 rows and page 3 reaches 300, which ends
      // the walk.
      if (got.first.empty() || static_cast<std::int64_t>(page) * MANAGEMENT_PAGE_SIZE >= got.second) break;
    }
  }
  // One page read from either market is enough to return a partial result instead.
  if (!any_answer && first_error) std::rethrow_exception(first_error);
  return out;
}

}  // namespace

AlertCodes get_alert_codes() {
  return cache::cached<AlertCodes>(
      cache_operation("get_alert_codes"), Json::array(), lifetimes::get_alert_codes, cache::Market::Krx, read_alert_codes,
      [](const AlertCodes& r) { return r.partial(); });
}

ManagementCodes get_management_codes() {
  return cache::cached<ManagementCodes>(
      cache_operation("get_management_codes"), Json::array(), lifetimes::get_management_codes, cache::Market::Krx,
      read_management_codes, [](const ManagementCodes& r) { return r.partial(); });
}

}  // namespace priceloom::hanweb
