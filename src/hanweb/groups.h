#pragma once
// The portal's groups of KRX stocks, of two kinds: "theme" and "industry" (sector). One page of
// a group list, the whole member list of one group as a cached snapshot, and pages of members
// cut from that snapshot: the portal orders members by the day's change rate, which shifts all
// day, so pages fetched one by one could repeat or skip stocks.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/json.h"

namespace priceloom::hanweb {

inline constexpr std::string_view GROUP_THEME = "theme";
inline constexpr std::string_view GROUP_INDUSTRY = "industry";

// largest page size of the group API; a shorter page is the last one
inline constexpr int GROUP_PAGE_MAX = 100;
// most member pages read for one group (at most 3,000 rows)
inline constexpr int GROUP_PAGES_MAX = 30;

// "테마 목록" / "업종 목록" (any kind but "theme" is a sector)
std::string group_list_label(std::string_view kind);
// "테마 상세" / "업종 상세"
std::string group_member_label(std::string_view kind);

// _group_row: {code, name, price, change_rate, volume} of a member row, or nullopt when its
// code is not six characters long. price and volume are 0 when unreadable, never null.
std::optional<Json> group_row(const Json& row);

// _group_page: one page of the group list, the portal's answer unchanged (its "groups" list
// is taken out by the callers). pageSize is min(size, 100). Not cached.
Json group_page(std::string_view kind, std::int64_t page, std::int64_t size);

// _group_members_all: every member row of one group, read page after page.
//   {rows: [member rows as received, first of each code], reasons: {code: text},
//    total_count: int|null, complete: bool}
// Cached (300 s open / 3600 s closed) per kind and group number; a failed page fails it all.
Json group_members_all(const std::string& kind, const std::string& no);

// _page_slice: the rows of page `page` (from 1) of `count` rows, and the number skipped before
// it. count and page below 1 count as 1. The input is not changed.
std::pair<Json, std::int64_t> page_slice(const Json& rows, std::int64_t count, std::int64_t page);

struct GroupMembersPage {
  Json rows;     // member rows as received (convert with group_row)
  Json reasons;  // the snapshot's reasons
  Json range;    // {total_count, fetched_count, start_index, page, count, complete}
};
// _group_members: one page of members cut from the group's snapshot.
GroupMembersPage group_members(const std::string& kind, const std::string& no, std::int64_t count, std::int64_t page = 1);

}  // namespace priceloom::hanweb
