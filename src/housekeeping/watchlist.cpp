/*
 * Reads and changes the stored watch list. A change takes the lock, reads the file into a
 * FileState, works on a copy of its entries and hands both to write_list, which needs the earlier
 * state to know whether a backup is due. The lock must be taken before the read, or two changes
 * could start from the same list and one would be lost. Plain reads take no lock and turn a file
 * system error into an empty list, while changes raise it.
 */
#include "housekeeping/watchlist.h"

#include "platform/encoding.h"
#include "platform/error.h"
#include "platform/file_lock.h"
#include "platform/files.h"
#include "platform/pyjson.h"
#include "platform/pytext.h"

namespace priceloom::housekeeping::watchlist {

namespace fs = std::filesystem;

namespace {

std::string limit_text() { return "최대 " + std::to_string(MAX_STOCKS) + "개까지"; }

// The list value of a parsed file: its elements, or nothing usable.
std::vector<Json> entries_of(const Json& parsed) {
  // Accepts a bare array as well as an object with "stocks"; an object without that member becomes
  // null and so reads as empty.
  const Json& value = parsed.is_object() ? (parsed.contains("stocks") ? parsed["stocks"] : Json()) : parsed;
  std::vector<Json> out;
  // another product's text, number or object here reads as an empty list, like any broken file
  if (!value.is_array()) return out;
  for (const Json& element : value) {
    if (!element.is_object() || !element.contains("code")) continue;
    if (!pytext::truthy(element["code"])) continue;
    out.push_back(element);
  }
  return out;
}

// A code stored as a number is turned into text here, so codes() can return strings throughout.
std::string code_text(const Json& entry) {
  const Json& code = entry["code"];
  return code.is_string() ? code.get<std::string>() : pytext::py_str(code);
}

constexpr std::string_view kBom = "\xEF\xBB\xBF";

// The file as found: its bytes (nullopt when missing) and what they read as.
struct FileState {
  // Kept exactly as read, byte-order mark included, because a backup is written from these bytes.
  std::optional<std::string> bytes;
  Reading reading;
};

bool blank(std::string_view text) {
  return text.find_first_not_of(" \t\r\n") == std::string_view::npos;
}

// The order matters: the mark is removed first, so a file holding nothing else counts as blank,
// and the encoding is checked before the JSON parser sees the text.
Reading parse(std::string_view bytes) {
  Reading out;
  if (pytext::starts_with(bytes, kBom)) bytes.remove_prefix(kBom.size());
  // a truncated-to-nothing file has nothing to keep
  if (blank(bytes)) return out;
  if (!encoding::is_valid_utf8(bytes)) {
    out.unreadable = true;
    return out;
  }
  try {
    out.stocks = entries_of(pyjson::loads(bytes));
  } catch (const std::exception&) {
    out.unreadable = true;
  }
  return out;
}

// Read for a change: a file that exists but cannot be read is not replaced (its content
// could not be kept), so the failure is raised.
FileState read_for_change(const fs::path& path) {
  FileState state;
  try {
    state.bytes = files::read_file(path);
  } catch (const files::UnusableFile& e) {
    throw RuntimeError("관심종목 파일이 일반 파일이 아니거나 너무 커서 바꾸지 않았어요(" + path.string() + "). 파일을 확인해 주세요.",
                       std::string(e.what()));
  } catch (const fs::filesystem_error& e) {
    throw RuntimeError("관심종목 파일을 읽을 수 없어 바꾸지 않았어요(" + path.string() + "). 파일 권한을 확인해 주세요.",
                       std::string(e.what()));
  }
  // A missing file leaves an empty reading, so the first add creates the list. `unreadable` can
  // only be set when `bytes` has a value, which write_list relies on.
  if (state.bytes) state.reading = parse(*state.bytes);
  return state;
}

// Builds the document from the entries alone, indented and with Korean names written as they are,
// not as escapes.
std::string render(const std::vector<Json>& stocks) {
  Json doc = Json::object();
  doc["stocks"] = Json::array();
  for (const Json& entry : stocks) doc["stocks"].push_back(entry);
  pyjson::DumpOptions pretty;
  pretty.indent = 2;
  pretty.ensure_ascii = false;
  return pyjson::dumps(doc, pretty);
}

// Writes the list; the bytes of an unreadable file go to a backup of their own first, and
// when that backup fails nothing is written (the file stays for the user to mend).
Outcome write_list(const fs::path& path, const FileState& before, const std::vector<Json>& stocks) {
  Outcome outcome;
  try {
    if (before.reading.unreadable) {
      // Must come before the write: an exception here skips it.
      outcome.backup = files::write_corrupted_backup(path, *before.bytes, files::mode_bits(path));
    }
    files::atomic_write(path, render(stocks));
  } catch (const std::exception&) {
    // `backup` may still be set, when the backup worked and the write after it failed.
    outcome.saved = false;  // the previous list stays whole
  }
  return outcome;
}

// The lock is a file of its own because each write replaces the list file, and a lock on that
// would stay with the replaced one. It is held for as long as the caller keeps the returned
// object.
FileLock lock_for(const fs::path& path) {
  return FileLock(path.parent_path() / (path.filename().string() + ".lock"), kLockWait);
}

void report(Outcome* outcome, Outcome value) {
  if (outcome) *outcome = std::move(value);
}

}  // namespace

fs::path harborline_dir() {
  const fs::path dir = files::suite_home();
  files::create_private_folders(dir);
  return dir;
}

fs::path watchlist_path() { return harborline_dir() / "watchlist.json"; }

Reading read() {
  const fs::path path = watchlist_path();
  std::optional<std::string> bytes;
  try {
    bytes = files::read_file(path);
  } catch (const fs::filesystem_error&) {
    // `unreadable` stays false here, since it speaks only of content that was read.
    return {};
  }
  if (!bytes) return {};
  return parse(*bytes);
}

std::vector<Json> load() { return read().stocks; }

std::set<std::string> codes() {
  std::set<std::string> out;
  for (const Json& entry : load()) out.insert(code_text(entry));
  return out;
}

bool save(const std::vector<Json>& stocks) {
  const fs::path path = watchlist_path();
  const FileLock lock = lock_for(path);
  // The old entries are not used; the read is there to find an unreadable file that needs a
  // backup.
  return write_list(path, read_for_change(path), stocks).saved;
}

std::pair<bool, std::string> add(std::string_view code, std::string_view name, Outcome* outcome) {
  const fs::path path = watchlist_path();
  const FileLock lock = lock_for(path);
  const FileState before = read_for_change(path);
  std::vector<Json> stocks = before.reading.stocks;
  for (const Json& entry : stocks) {
    // Checked before the limit, so a listed code is reported as a duplicate even when the list is
    // full. Every entry has a "code", because entries_of drops those without one.
    if (entry["code"].is_string() && entry["code"].get<std::string>() == code) return {false, std::string(kDuplicate)};
  }
  // With 49 entries one more is accepted; with 50 it is refused and nothing is written.
  if (stocks.size() >= MAX_STOCKS) return {false, limit_text()};
  Json entry = Json::object();
  entry["code"] = std::string(code);
  entry["name"] = std::string(name);
  stocks.push_back(std::move(entry));
  report(outcome, write_list(path, before, stocks));
  return {true, ""};
}

std::optional<Json> remove(std::string_view code_or_name, Outcome* outcome) {
  const fs::path path = watchlist_path();
  const FileLock lock = lock_for(path);
  const FileState before = read_for_change(path);
  std::vector<Json> stocks = before.reading.stocks;
  auto hit = stocks.end();
  for (auto it = stocks.begin(); it != stocks.end(); ++it) {
    if ((*it)["code"].is_string() && (*it)["code"].get<std::string>() == code_or_name) {
      hit = it;
      break;
    }
  }
  // A second pass, so that an exact code wins over an earlier name: for "B2", an entry with code
  // "B2" is removed even if one named "B2 fund" stands before it.
  if (hit == stocks.end()) {
    for (auto it = stocks.begin(); it != stocks.end(); ++it) {
      const Json name = it->contains("name") ? (*it)["name"] : Json();
      const std::string text = pytext::truthy(name) ? pytext::py_str(name) : "";
      if (text.find(code_or_name) != std::string::npos) {
        hit = it;
        break;
      }
    }
  }
  if (hit == stocks.end()) return std::nullopt;
  // Copied first, because erase invalidates `hit`.
  Json removed = *hit;
  stocks.erase(hit);
  report(outcome, write_list(path, before, stocks));
  return removed;
}

std::size_t clear(Outcome* outcome) {
  const fs::path path = watchlist_path();
  const FileLock lock = lock_for(path);
  const FileState before = read_for_change(path);
  report(outcome, write_list(path, before, {}));
  return before.reading.stocks.size();
}

}  // namespace priceloom::housekeeping::watchlist
