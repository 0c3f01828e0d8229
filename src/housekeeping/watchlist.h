#pragma once
// The suite's watch list: watchlist.json in the suite home folder, shared with the other
// products of the suite (their format: {"stocks": [{"code": ..., "name": ...}, ...]}).
// Nothing is held in memory: every operation reads the file anew. Writes replace the file
// whole through a temporary sibling, so a reader never sees a partly written list, and every
// read-change-write holds an advisory lock on "watchlist.json.lock" beside it, so changes made
// at the same moment by threads or processes are all kept.
#include <chrono>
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

inline constexpr std::chrono::seconds kLockWait{10};

// The list as read. `unreadable`: the file exists but is not JSON (or not UTF-8); it reads as
// an empty list, and the next change keeps its bytes in a backup before writing.
struct Reading {
  std::vector<Json> stocks;
  bool unreadable = false;
};

// What a change did to the file: whether it was written, and where the bytes of an
// unreadable file were kept before it was replaced.
struct Outcome {
  bool saved = true;
  std::optional<std::filesystem::path> backup;
};

// Entries in file order; a missing or broken file reads as an empty list. Each entry is an
// object with a non-empty "code", kept whole with any further members. A UTF-8 byte-order mark
// is skipped.
std::vector<Json> load();
Reading read();
std::set<std::string> codes();
// Replaces the list (under the lock). A failed write is not thrown (the other products' processes rely on that) and
// leaves the previous file as it was; the result says whether the file was written.
bool save(const std::vector<Json>& stocks);
// The changing operations below answer as if their write succeeded; `outcome`, when given,
// says whether it did and where an unreadable file was kept (untouched when nothing was
// written). They throw StateLockTimeout when the lock is not had within kLockWait, and Error
// when the file exists but cannot be read (it is then left as it is).
// (true, "") when added; (false, "이미 등록됨") for a code already listed; (false, "최대 50개까지")
// when the list is full.
std::pair<bool, std::string> add(std::string_view code, std::string_view name, Outcome* outcome = nullptr);
// Removes the first entry whose code equals the text, else the first whose name contains it.
std::optional<Json> remove(std::string_view code_or_name, Outcome* outcome = nullptr);
// Empties the list (the file is written even when it was empty); the number of entries before.
std::size_t clear(Outcome* outcome = nullptr);

}  // namespace priceloom::housekeeping::watchlist
