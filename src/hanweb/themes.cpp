/*
 * Turns the portal's theme groups into list rows and member records, and supplies the group-number
 * and list-row helpers that the sector code uses as well. Both public lookups go through the KRX
 * cache. A member lookup finds candidate groups by name, takes the number of the chosen one, loads
 * a page of its members and attaches the reasons by stock code. The other candidates are then
 * listed as related themes.
 */
#include "hanweb/themes.h"

#include "hanweb/access.h"
#include "hanweb/group_lookup.h"
#include "hanweb/groups.h"
#include "hanweb/numbers.h"
#include "hanweb/record_read.h"
#include "platform/cache.h"
#include "platform/pytext.h"

namespace priceloom::hanweb {

// The caller picks the key of the number, so sectors and themes share one row shape. Counts that
// cannot be read become 0.
std::optional<Json> group_list_row(const Json& group, std::string_view id_key) {
  if (!group.is_object()) return std::nullopt;
  auto no = group.find("no");
  if (no == group.end() || no->is_null()) return std::nullopt;
  Json row = Json::object();
  row["name"] = rec::trimmed(rec::field(group, "name"));
  // Stored as text, so a number sent as 12 or as "12" gives the same id.
  row[std::string(id_key)] = pytext::py_str(*no);
  row["change_rate"] = rate_text(rec::field(group, "changeRate"));
  row["total_count"] = num_int(rec::field(group, "totalCount"), 0);
  row["up_count"] = num_int(rec::field(group, "riseCount"), 0);
  row["flat_count"] = num_int(rec::field(group, "steadyCount"), 0);
  row["down_count"] = num_int(rec::field(group, "fallCount"), 0);
  return row;
}

// Accepts a non-empty string or a number: 261 becomes "261", while null, "" and a boolean raise.
std::string chosen_group_number(const Json& group, std::string_view kind) {
  const Json& no = rec::field(group, "no");
  // a missing number must not become a request for ".../None" or a "no such group" answer
  if ((no.is_string() && !no.get_ref<const std::string&>().empty()) || no.is_number())
    return pytext::py_str(no);
  throw HanwebParseError(group_list_label(kind) + ": 네이버 응답 형식이 예상과 달라요.",
                         "group number (no) missing or unusable for the chosen group '" +
                             rec::text(rec::field(group, "name")) + "': no=" + pytext::py_repr(no));
}

std::string theme_reason(const Json& reasons, const std::string& code) {
  std::string reason = rec::trimmed(rec::field(reasons, code));
  // The limit is tested on the whole reason, but the cut is shorter to make room for the dots: 80
  // characters stay as they are, 81 become 78 plus "..", so the result never exceeds 80.
  if (pytext::length(reason) > THEME_REASON_MAX)
    reason = pytext::slice(reason, 0, static_cast<std::int64_t>(THEME_REASON_KEEP)) + "..";
  return reason;
}

Json list_themes(std::int64_t page) {
  return cache::cached_krx<Json>(cache_operation("list_themes"), Json::array({page}), lifetimes::list_themes, [&]() {
    // Groups without a number are dropped below, so a page can hold fewer rows than the page size.
    Json groups = api_list(group_page(GROUP_THEME, page, THEME_LIST_PAGE_SIZE), "테마 목록", "groups");
    Json rows = Json::array();
    for (const auto& g : groups)
      if (auto row = group_list_row(g, "theme_id")) rows.push_back(std::move(*row));
    return rows;
  });
}

namespace {

Json compute_theme_stocks(const std::string& theme_name, std::int64_t count, bool include_reason, std::int64_t page) {
  GroupCandidates found = find_group_candidates(GROUP_THEME, theme_name);
  // No match is a normal result, not an error, and passes through the same cache call as a found
  // theme.
  if (!found.chosen || rec::empty(*found.chosen)) {
    return Json{{"theme_name", theme_name}, {"theme_id", nullptr}, {"stocks", Json::array()}};
  }
  // A reference into found, which therefore has to stay alive and unchanged until the record is
  // built.
  const Json& chosen = *found.chosen;
  const std::string theme_id = chosen_group_number(chosen, GROUP_THEME);
  GroupMembersPage members = group_members(std::string(GROUP_THEME), theme_id, count, page);

  Json stocks = Json::array();
  for (const auto& member : members.rows) {
    if (!member.is_object()) continue;
    auto row = group_row(member);
    if (!row) continue;
    // The reason is looked up by the code of the finished row, so group_row has to come first.
    // When reasons are not wanted the key is absent rather than null.
    if (include_reason) (*row)["reason"] = theme_reason(members.reasons, (*row)["code"].get<std::string>());
    stocks.push_back(std::move(*row));
  }
  Json result = Json::object();
  const std::string name = rec::text(rec::field(chosen, "name"));
  result["theme_name"] = name.empty() ? theme_name : name;
  result["theme_id"] = theme_id;
  result["stocks"] = std::move(stocks);
  // The range fields join the record's top level; a range key equal to one set above would
  // overwrite it.
  for (auto it = members.range.begin(); it != members.range.end(); ++it) result[it.key()] = it.value();
  Json related = Json::array();
  for (const auto& g : found.related) {
    // An unreadable count is null here, unlike the 0 in group_list_row, so an unknown size is not
    // shown as an empty theme.
    related.push_back(Json{{"name", rec::trimmed(rec::field(g, "name"))},
                           {"total_count", num_int(rec::field(g, "totalCount"), nullptr)}});
  }
  result["related_themes"] = std::move(related);
  return result;
}

}  // namespace

Json get_theme_stocks(const std::string& theme_name, std::int64_t count, bool include_reason, std::int64_t page) {
  // Each of the four arguments changes the record, so each must be part of the key. A new argument
  // has to be added here too, or calls that differ in it would share an entry.
  return cache::cached_krx<Json>(cache_operation("get_theme_stocks"),
                                 Json::array({theme_name, count, include_reason, page}), lifetimes::get_theme_stocks,
                                 [&]() { return compute_theme_stocks(theme_name, count, include_reason, page); });
}

}  // namespace priceloom::hanweb
