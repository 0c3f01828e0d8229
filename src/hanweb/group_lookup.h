#pragma once
// Finding a theme or sector by the user's own words. The portal often splits one subject over
// several groups (조선 holds the shipyards, 조선기자재 their suppliers), so the lookup also names
// the groups whose names overlap the query.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/json.h"

namespace priceloom::hanweb {

// most group-list pages searched (pages of 100)
inline constexpr int GROUP_LOOKUP_PAGES = 10;
// most related groups returned
inline constexpr std::size_t RELATED_GROUP_MAX = 8;

struct GroupCandidates {
  std::optional<Json> chosen;  // a group record of the list, as received
  std::vector<Json> related;   // empty when nothing was chosen; largest totalCount first
};

// _find_group_candidates: an exact name (trimmed, lower-cased) wins; otherwise the first group
// whose name contains the query. Related: the other partial matches whose name core overlaps
// the query, at most RELATED_GROUP_MAX. Not cached.
GroupCandidates find_group_candidates(std::string_view kind, std::string_view name);

// _find_group: the chosen record only.
std::optional<Json> find_group(std::string_view kind, std::string_view name);

// _name_core_overlaps: `key` is trimmed and lower-cased. True when the group's name without its
// parenthesised parts contains the key or is contained in it, or a parenthesised part equals it.
bool name_core_overlaps(const Json& group, std::string_view key);

}  // namespace priceloom::hanweb
