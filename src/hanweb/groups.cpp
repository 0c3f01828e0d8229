/*
 * Reads the portal's theme and sector groups: single pages of the group list, and the complete
 * member list of one group. Members are collected over all their pages into one cached snapshot,
 * and group_members cuts its pages from that snapshot instead of asking the portal page by page.
 * Successive pages therefore agree with each other as long as the snapshot is the same. The
 * snapshot also records whether the list was read to its end, which group_members passes on with
 * the range.
 */
#include "hanweb/groups.h"

#include <algorithm>
#include <limits>
#include <unordered_set>

#include "hanweb/access.h"
#include "hanweb/numbers.h"
#include "hanweb/record_read.h"
#include "platform/cache.h"
#include "platform/pytext.h"

namespace priceloom::hanweb {

// Any kind other than GROUP_THEME gets the sector label.
std::string group_list_label(std::string_view kind) { return kind == GROUP_THEME ? "테마 목록" : "업종 목록"; }
std::string group_member_label(std::string_view kind) { return kind == GROUP_THEME ? "테마 상세" : "업종 상세"; }

std::optional<Json> group_row(const Json& row) {
  std::string code = rec::text(rec::field(row, "itemCode"));
  // The length is the sole test of the code. read_members_all relies on this refusal to filter its
  // records, so loosening it would also change the snapshot.
  if (pytext::length(code) != 6) return std::nullopt;
  Json out = Json::object();
  out["code"] = code;
  out["name"] = rec::trimmed(rec::field(row, "stockName"));
  out["price"] = num_int(rec::either(row, "closePriceRaw", "closePrice"), 0);
  out["change_rate"] = signed_rate(row);
  out["volume"] = num_int(rec::either(row, "accumulatedTradingVolumeRaw", "accumulatedTradingVolume"), 0);
  return out;
}

Json group_page(std::string_view kind, std::int64_t page, std::int64_t size) {
  // The size is only capped from above; a smaller one is sent as given.
  const std::int64_t page_size = std::min<std::int64_t>(size, GROUP_PAGE_MAX);
  return api_json(mstock_api() + "/stocks/" + path_part(kind), group_list_label(kind),
                  {{"page", std::to_string(page)}, {"pageSize", std::to_string(page_size)}});
}

namespace {

Json read_members_all(const std::string& kind, const std::string& no) {
  const std::string what = group_member_label(kind) + "(" + no + ")";
  const std::string url = mstock_api() + "/stocks/" + path_part(kind) + "/" + path_part(no);
  Json rows = Json::array();
  std::unordered_set<std::string> seen;
  Json reasons = Json::object();
  Json total_count = nullptr;
  bool short_page = false;
  for (int page = 1; page <= GROUP_PAGES_MAX; ++page) {
    Json answer = api_json(url, what, {{"page", std::to_string(page)}, {"pageSize", std::to_string(GROUP_PAGE_MAX)}});
    Json members = api_list(answer, what, "stocks");
    // The reasons and the total are taken from the first page alone. An unreadable total stays
    // null, which is different from a total of 0.
    if (page == 1) {
      const Json& map = rec::field(answer, "themeItemInfoMap");
      if (map.is_object()) reasons = map;
      total_count = num_int(rec::field(answer, "totalCount"), nullptr);
    }
    std::size_t added = 0;
    for (auto& member : members) {
      // group_row serves purely as a filter here; the snapshot keeps the raw record, not the
      // reduced row.
      if (!member.is_object() || !group_row(member)) continue;
      std::string code = rec::text(rec::field(member, "itemCode"));
      // A member can come again on a later page, and its first appearance is kept. The code must
      // be read before the record is moved away below.
      if (!seen.insert(code).second) continue;
      rows.push_back(std::move(member));
      ++added;
    }
    if (members.size() < static_cast<std::size_t>(GROUP_PAGE_MAX)) {
      short_page = true;
      break;
    }
    // A full page without a new member means that paging on brings no progress. `short_page` stays
    // false, so the snapshot is marked incomplete.
    if (added == 0) break;
  }
  // Complete needs both a last page that was seen and enough rows. With a total of 130, pages of
  // 100 and 30 usable members qualify; one dropped record leaves 129 and the result is incomplete.
  // Reaching the page limit without a short page is incomplete too.
  const bool complete =
      short_page && (total_count.is_null() || static_cast<std::int64_t>(rows.size()) >= total_count.get<std::int64_t>());
  Json out = Json::object();
  out["rows"] = std::move(rows);
  out["reasons"] = std::move(reasons);
  out["total_count"] = std::move(total_count);
  out["complete"] = complete;
  return out;
}

std::int64_t saturating_skip(std::int64_t page, std::int64_t count) {
  std::int64_t skipped = 0;
  // Expects page and count of at least 1, so an overflow can only be upwards. The result is one
  // below the maximum because group_members adds 1 for its start index.
  if (__builtin_mul_overflow(page - 1, count, &skipped)) return std::numeric_limits<std::int64_t>::max() - 1;
  return skipped;
}

}  // namespace

Json group_members_all(const std::string& kind, const std::string& no) {
  return cache::cached_krx<Json>(cache_operation("_group_members_all"), Json::array({kind, no}),
                                 lifetimes::group_members_all, [&]() { return read_members_all(kind, no); });
}

std::pair<Json, std::int64_t> page_slice(const Json& rows, std::int64_t count, std::int64_t page) {
  count = std::max<std::int64_t>(count, 1);
  page = std::max<std::int64_t>(page, 1);
  // Page 3 with a count of 20 skips 40 rows and returns the indexes 40 to 59.
  const std::int64_t skipped = saturating_skip(page, count);
  Json out = Json::array();
  const auto n = static_cast<std::int64_t>(rows.is_array() ? rows.size() : 0);
  // Comparing i - skipped with count avoids the sum skipped + count, which could overflow. A page
  // past the end gives an empty list, and its offset is still returned.
  for (std::int64_t i = skipped; i < n && i - skipped < count; ++i) out.push_back(rows[static_cast<std::size_t>(i)]);
  return {std::move(out), skipped};
}

GroupMembersPage group_members(const std::string& kind, const std::string& no, std::int64_t count, std::int64_t page) {
  const Json snapshot = group_members_all(kind, no);
  const Json& rows = snapshot["rows"];
  auto [page_rows, skipped] = page_slice(rows, count, page);
  const auto fetched = static_cast<std::int64_t>(rows.size());
  const Json& total = snapshot["total_count"];
  Json range = Json::object();
  // The portal's total may be missing or lower than what was read, so the reported total never
  // falls below the fetched rows.
  range["total_count"] = std::max<std::int64_t>(total.is_null() ? 0 : total.get<std::int64_t>(), fetched);
  range["fetched_count"] = fetched;
  // Counted from 1: with 40 rows skipped the page starts at 41, even if it turns out empty.
  range["start_index"] = skipped + 1;
  // The same lower limits as in page_slice, so the range describes the page that was really cut.
  range["page"] = std::max<std::int64_t>(page, 1);
  range["count"] = std::max<std::int64_t>(count, 1);
  range["complete"] = snapshot["complete"];
  return {std::move(page_rows), snapshot["reasons"], std::move(range)};
}

}  // namespace priceloom::hanweb
