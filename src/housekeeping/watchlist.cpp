#include "housekeeping/watchlist.h"

#include "platform/encoding.h"
#include "platform/files.h"
#include "platform/pyjson.h"
#include "platform/pytext.h"

namespace priceloom::housekeeping::watchlist {

namespace fs = std::filesystem;

namespace {

std::string limit_text() { return "최대 " + std::to_string(MAX_STOCKS) + "개까지"; }

// The list value of a parsed file: its elements, or nothing usable.
std::vector<Json> entries_of(const Json& parsed) {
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

std::string code_text(const Json& entry) {
  const Json& code = entry["code"];
  return code.is_string() ? code.get<std::string>() : pytext::py_str(code);
}

}  // namespace

fs::path harborline_dir() {
  const fs::path dir = files::suite_home();
  fs::create_directories(dir);
  return dir;
}

fs::path watchlist_path() { return harborline_dir() / "watchlist.json"; }

std::vector<Json> load() {
  const fs::path path = watchlist_path();
  std::optional<std::string> bytes;
  try {
    bytes = files::read_file(path);
  } catch (const fs::filesystem_error&) {
    return {};
  }
  if (!bytes) return {};
  // a byte-order mark is not skipped: such a file is not the suite's format
  if (!encoding::is_valid_utf8(*bytes) || pytext::starts_with(*bytes, "\xEF\xBB\xBF")) return {};
  try {
    return entries_of(pyjson::loads(*bytes));
  } catch (const std::exception&) {
    return {};
  }
}

std::set<std::string> codes() {
  std::set<std::string> out;
  for (const Json& entry : load()) out.insert(code_text(entry));
  return out;
}

bool save(const std::vector<Json>& stocks) {
  const fs::path path = watchlist_path();
  Json doc = Json::object();
  doc["stocks"] = Json::array();
  for (const Json& entry : stocks) doc["stocks"].push_back(entry);
  pyjson::DumpOptions pretty;
  pretty.indent = 2;
  pretty.ensure_ascii = false;
  const std::string text = pyjson::dumps(doc, pretty);
  try {
    files::atomic_write(path, text);
    return true;
  } catch (const std::exception&) {
    return false;  // the previous list stays whole
  }
}

std::pair<bool, std::string> add(std::string_view code, std::string_view name, bool* saved) {
  std::vector<Json> stocks = load();
  for (const Json& entry : stocks) {
    if (entry["code"].is_string() && entry["code"].get<std::string>() == code) return {false, std::string(kDuplicate)};
  }
  if (stocks.size() >= MAX_STOCKS) return {false, limit_text()};
  Json entry = Json::object();
  entry["code"] = std::string(code);
  entry["name"] = std::string(name);
  stocks.push_back(std::move(entry));
  const bool written = save(stocks);
  if (saved) *saved = written;
  return {true, ""};
}

std::optional<Json> remove(std::string_view code_or_name, bool* saved) {
  std::vector<Json> stocks = load();
  auto hit = stocks.end();
  for (auto it = stocks.begin(); it != stocks.end(); ++it) {
    if ((*it)["code"].is_string() && (*it)["code"].get<std::string>() == code_or_name) {
      hit = it;
      break;
    }
  }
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
  Json removed = *hit;
  stocks.erase(hit);
  const bool written = save(stocks);
  if (saved) *saved = written;
  return removed;
}

std::size_t clear(bool* saved) {
  const std::size_t count = load().size();
  const bool written = save({});
  if (saved) *saved = written;
  return count;
}

}  // namespace priceloom::housekeeping::watchlist
