/*
 * Reads the portal's industry groups in three ways: the whole list, the sector of one stock, and
 * the members of a sector found by name. The list and the one-stock record go through the KRX
 * cache, while the member lookup calls the group helpers directly each time. List rows are built
 * by group_list_row, which the theme list shares. For one stock two requests run side by side, and
 * their results are merged into a record whose fields start out null.
 */
#include "hanweb/sectors.h"

#include <vector>

#include "hanweb/access.h"
#include "hanweb/group_lookup.h"
#include "hanweb/groups.h"
#include "hanweb/numbers.h"
#include "hanweb/quote.h"
#include "hanweb/record_read.h"
#include "hanweb/themes.h"
#include "platform/cache.h"
#include "platform/parallel.h"

namespace priceloom::hanweb {

SectorList list_sectors_page() {
  Json cached = cache::cached_krx<Json>(cache_operation("list_sectors"), Json::array(), lifetimes::list_sectors, [] {
    Json groups = api_list(group_page(GROUP_INDUSTRY, 1, GROUP_PAGE_MAX), "업종 목록", "groups");
    Json rows = Json::array();
    for (const auto& g : groups)
      if (auto row = group_list_row(g, "sector_id")) rows.push_back(std::move(*row));
    // The flag is judged on the groups received, not on the rows kept: 100 groups with one lacking
    // a number give 99 rows and still count as a full page.
    return Json{{"rows", std::move(rows)}, {"page_full", groups.size() >= static_cast<std::size_t>(GROUP_PAGE_MAX)}};
  });
  return {cached["rows"], cached["page_full"].get<bool>()};
}

Json list_sectors() { return list_sectors_page().rows; }

namespace {

Json compute_stock_sector(const std::string& code, bool& detail_failed) {
  Json record = Json::object();
  record["code"] = code;
  record["sector_name"] = nullptr;
  record["sector_id"] = nullptr;
  record["per_ttm"] = nullptr;
  record["eps_ttm_hanweb"] = nullptr;
  record["sector_per_hanweb"] = nullptr;

  // Each request is known by its number here, and outcomes are read by the same position: 0 is the
  // stock detail, 1 the industry answer.
  const std::vector<int> asks = {0, 1};
  auto outcomes = parallel_map(
      asks,
      [&](int which) {
        if (which == 0) return stock_detail(code, "KRX");
        return api_json(stock_api() + "/domestic/detail/" + path_part(code) + "/stock/industry",
                        "업종 조회(" + code + ")", {{"page", "1"}, {"pageSize", "1"}, {"marketType", "ALL"}});
      },
      asks.size());
  // the sector number has no other source: its failure is the call's failure
  const Json industry = outcomes[1].get();
  // Reached only when the industry request succeeded, because get() raises its failure. A failed
  // detail request leaves the name, PER and EPS null.
  detail_failed = !outcomes[0].ok();

  if (!detail_failed && outcomes[0].value->is_object()) {
    const Json& detail = *outcomes[0].value;
    std::string name = rec::trimmed(rec::field(detail, "upJongName"));
    if (!name.empty()) record["sector_name"] = name;
    if (auto per = num(rec::field(detail, "per"))) record["per_ttm"] = *per;
    if (auto eps = num(rec::field(detail, "eps"))) record["eps_ttm_hanweb"] = *eps;
  }
  const Json& no = rec::field(industry, "upjongNo");
  if (!rec::empty(no)) record["sector_id"] = pytext::py_str(no);
  // The number decides whether the stock has a sector, so a name that came without one is cleared
  // again.
  if (record["sector_id"].is_null()) {
    record["sector_name"] = nullptr;
    record["reason"] = std::string(NO_SECTOR_REASON);
  }
  // The mark follows any null name, whether the number was absent, the detail request failed or
  // the name was blank.
  if (record["sector_name"].is_null()) record[std::string(PARSE_MISS_KEY)] = Json::array({"sector_name"});
  return record;
}

}  // namespace

Json get_stock_sector(const std::string& code) {
  // Set by the compute step and read by the last lambda, so it has to outlive both.
  bool detail_failed = false;
  return cache::cached<Json>(
      cache_operation("get_stock_sector"), Json::array({code}), lifetimes::get_stock_sector, cache::Market::Krx,
      [&]() { return compute_stock_sector(code, detail_failed); },
      // a record that lost its detail to a failed request is served once, not kept
      [&](const Json&) { return detail_failed; });
}

Json get_sector_stocks(const std::string& sector_name, std::int64_t count, std::int64_t page) {
  auto found = find_group(GROUP_INDUSTRY, sector_name);
  if (!found) return Json{{"sector_name", sector_name}, {"sector_id", nullptr}, {"stocks", Json::array()}};
  // Raises when the matched group has no usable number, so a bad record does not look like "no
  // sector matches".
  const std::string sector_id = chosen_group_number(*found, GROUP_INDUSTRY);
  GroupMembersPage members = group_members(std::string(GROUP_INDUSTRY), sector_id, count, page);
  Json stocks = Json::array();
  for (const auto& member : members.rows) {
    if (!member.is_object()) continue;
    if (auto row = group_row(member)) stocks.push_back(std::move(*row));
  }
  Json result = Json::object();
  const std::string name = rec::text(rec::field(*found, "name"));
  // The portal's full name replaces the part of a name that was asked for.
  result["sector_name"] = name.empty() ? sector_name : name;
  result["sector_id"] = sector_id;
  result["stocks"] = std::move(stocks);
  for (auto it = members.range.begin(); it != members.range.end(); ++it) result[it.key()] = it.value();
  return result;
}

}  // namespace priceloom::hanweb
