/*
 * Searches the paged group list for a name and returns the best match together with its related
 * groups. One pass gathers the partial matches; the choice and the related list are then both made
 * from that collection, without further requests. Names are compared trimmed and in lower case,
 * and the related groups must pass a stricter test that treats bracketed parts separately.
 */
#include "hanweb/group_lookup.h"

#include <algorithm>

#include "hanweb/access.h"
#include "hanweb/groups.h"
#include "hanweb/numbers.h"
#include "hanweb/record_read.h"
#include "platform/pytext.h"

namespace priceloom::hanweb {

namespace {

// An empty needle is found in any text, so callers have to rule out empty names and keys
// themselves.
bool contains(std::string_view hay, std::string_view needle) { return hay.find(needle) != std::string_view::npos; }

// the name with every "(...)" removed, and the texts inside them, in order
std::pair<std::string, std::vector<std::string>> split_brackets(std::string_view name) {
  std::string core;
  std::vector<std::string> inside;
  std::size_t pos = 0;
  // "a(b)c(d)" gives the core "ac" and the parts "b" and "d". A bracket closes at the first ")",
  // so nesting is not followed, and an unclosed "(" stays in the core with the text after it.
  while (pos < name.size()) {
    std::size_t open = name.find('(', pos);
    if (open == std::string_view::npos) break;
    std::size_t close = name.find(')', open + 1);
    if (close == std::string_view::npos) break;
    core.append(name.substr(pos, open - pos));
    inside.emplace_back(name.substr(open + 1, close - open - 1));
    pos = close + 1;
  }
  core.append(name.substr(pos));
  return {core, inside};
}

std::string lowered_name(const Json& group) { return pytext::lower(rec::text(rec::field(group, "name"))); }

}  // namespace

bool name_core_overlaps(const Json& group, std::string_view key) {
  auto [core_raw, inside] = split_brackets(lowered_name(group));
  std::string core = pytext::strip(core_raw);
  // A name that is wholly in brackets has an empty core, which would be contained in any key; the
  // emptiness test prevents that match.
  if (!core.empty() && (contains(core, key) || contains(key, core))) return true;
  return std::any_of(inside.begin(), inside.end(), [&](const std::string& b) { return pytext::strip(b) == key; });
}

GroupCandidates find_group_candidates(std::string_view kind, std::string_view name) {
  const std::string key = pytext::lower(pytext::strip(name));
  // An index stays valid while the vector grows, where a pointer or reference to an element might
  // not.
  std::optional<std::size_t> exact;  // index into partial
  std::vector<Json> partial;
  for (int page = 1; page <= GROUP_LOOKUP_PAGES; ++page) {
    Json groups = api_list(group_page(kind, page, GROUP_PAGE_MAX), group_list_label(kind), "groups");
    for (auto& group : groups) {
      if (!group.is_object()) continue;
      const std::string normalised = pytext::strip(lowered_name(group));
      if (normalised.empty() || key.empty()) continue;
      const bool is_exact = normalised == key;
      // Matching works both ways, so the query 조선기자재 also collects the group 조선. An exact name
      // passes this test as well, which is why its index always refers to an entry of `partial`.
      // Finding it does not stop the paging, because later pages may hold related groups.
      if (contains(normalised, key) || contains(key, normalised)) {
        if (is_exact && !exact) exact = partial.size();
        partial.push_back(group);
      }
    }
    // The size includes records skipped above, so unusable entries do not make a full page look
    // like the last one.
    if (groups.size() < static_cast<std::size_t>(GROUP_PAGE_MAX)) break;
  }

  std::optional<std::size_t> chosen = exact;
  if (!chosen) {
    for (std::size_t i = 0; i < partial.size(); ++i) {
      // Narrower than the collecting test: the group's name must contain the query. A group merely
      // contained in the query is never chosen this way, and if nothing else matched the result is
      // empty.
      if (contains(lowered_name(partial[i]), key)) {
        chosen = i;
        break;
      }
    }
  }
  GroupCandidates out;
  if (!chosen) return out;
  out.chosen = partial[*chosen];
  // The chosen entry is left out by position, so another group with the same name can still appear
  // as related.
  for (std::size_t i = 0; i < partial.size(); ++i)
    if (i != *chosen && name_core_overlaps(partial[i], key)) out.related.push_back(partial[i]);
  // Sorting comes before the cut, so the largest groups survive it. An unreadable count ranks as
  // 0, and ties keep the list order.
  std::stable_sort(out.related.begin(), out.related.end(), [](const Json& a, const Json& b) {
    return num_int(rec::field(a, "totalCount"), 0).get<std::int64_t>() >
           num_int(rec::field(b, "totalCount"), 0).get<std::int64_t>();
  });
  if (out.related.size() > RELATED_GROUP_MAX) out.related.resize(RELATED_GROUP_MAX);
  return out;
}

std::optional<Json> find_group(std::string_view kind, std::string_view name) {
  return find_group_candidates(kind, name).chosen;
}

}  // namespace priceloom::hanweb
