#pragma once
// The portal's investment themes (테마): one page of the theme list, and the member stocks of a
// theme found by (part of) its name, with the portal's reason for each member and the other
// themes whose names overlap the query.
#include <cstdint>
#include <string>

#include "platform/json.h"

namespace priceloom::hanweb {

// page size of the theme list
inline constexpr int THEME_LIST_PAGE_SIZE = 40;
// longest inclusion reason kept whole, and the kept part of a longer one (plus "..")
inline constexpr std::size_t THEME_REASON_MAX = 80;
inline constexpr std::size_t THEME_REASON_KEEP = 78;

// list_themes: rows {name, theme_id, change_rate, total_count, up_count, flat_count,
// down_count} of one page of 40, in the portal's order. Cached (300 s / 3600 s) per page.
Json list_themes(std::int64_t page = 1);

// get_theme_stocks: {theme_name, theme_id, stocks: [{code, name, price, change_rate, volume,
// reason?}], total_count, fetched_count, start_index, page, count, complete, related_themes:
// [{name, total_count}]}, or {theme_name, theme_id: null, stocks: []} when no theme matches.
// Cached (300 s / 3600 s) per argument set. A chosen theme without a group number raises
// HanwebParseError ("테마 목록: ...").
Json get_theme_stocks(const std::string& theme_name, std::int64_t count = 30, bool include_reason = true,
                      std::int64_t page = 1);

// The inclusion reason as shown: trimmed, cut to 78 characters plus ".." when over 80.
std::string theme_reason(const Json& reasons, const std::string& code);

// The group number of a chosen group record as text; raises HanwebParseError labelled with the
// kind's list label when the record has none (absent, null, empty or not a scalar).
std::string chosen_group_number(const Json& group, std::string_view kind);

// {name, <id_key>, change_rate, total_count, up_count, flat_count, down_count} of a group-list
// record; nullopt when it has no number ("no" absent or null).
std::optional<Json> group_list_row(const Json& group, std::string_view id_key);

}  // namespace priceloom::hanweb
