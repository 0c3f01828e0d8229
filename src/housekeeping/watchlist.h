#pragma once
// The suite's watch list: watchlist.json in the suite home folder, shared with the other
// products of the suite (their format: {"stocks": [{"code": ..., "name": ...}, ...]}).
// Nothing is held in memory: every operation reads the file anew. Writes replace the file
// whole through a temporary sibling, so a reader never sees a partly written list.
#include <cstddef>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/json.h"

namespace priceloom::housekeeping::watchlist {

inline constexpr std::size_t MAX_STOCKS = 50;
inline constexpr std::string_view kDuplicate = "이미 등록됨";

// HARBORLINE_HOME (as given) or ~/.harborline, created with its parents when missing.
std::filesystem::path harborline_dir();
std::filesystem::path watchlist_path();

// Entries in file order; a missing or broken file reads as an empty list. Each entry is an
// object with a non-empty "code", kept whole with any further members.
std::vector<Json> load();
std::set<std::string> codes();
// Replaces the list. A failed write is not thrown (the other products' processes rely on that) and
// leaves the previous file as it was; the result says whether the file was written.
bool save(const std::vector<Json>& stocks);
// The changing operations below answer as if their write succeeded; `saved`, when given, says
// whether it did (untouched when nothing was written).
// (true, "") when added; (false, "이미 등록됨") for a code already listed; (false, "최대 50개까지")
// when the list is full.
std::pair<bool, std::string> add(std::string_view code, std::string_view name, bool* saved = nullptr);
// Removes the first entry whose code equals the text, else the first whose name contains it.
std::optional<Json> remove(std::string_view code_or_name, bool* saved = nullptr);
// Empties the list (the file is written even when it was empty); the number of entries before.
std::size_t clear(bool* saved = nullptr);

}  // namespace priceloom::housekeeping::watchlist
