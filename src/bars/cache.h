#pragma once
// Bar caches: ProviderCache keeps fetched bar results on disk per provider and profile (gzip JSON
// entries under a size budget, least recently used evicted first); MemoryBarCache keeps them in
// the process until the connection generation moves. Neither is safe for several threads at
// once: the owner guards them.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "connections/registry.h"
#include "platform/json.h"

namespace priceloom::bars {

using connections::ProviderRegistry;

namespace fs = std::filesystem;

inline constexpr int SCHEMA_VERSION = 1;
inline constexpr int PARSE_VERSION = 2;
inline constexpr std::int64_t DEFAULT_MAX_TOTAL_BYTES = 209715200;  // 200 MiB
// largest entry file, and largest text it may inflate to; past either it is damaged
inline constexpr std::size_t MAX_ENTRY_BYTES = 16 * 1024 * 1024;
// key fields, in the order they are checked and placed in the path
inline constexpr const char* CACHE_KEY_FIELDS[] = {"provider", "profile", "market", "symbol", "venue",
                                                   "session", "source_interval", "trading_date", "cursor",
                                                   "adjustment"};

struct CacheHit {
  Json payload;  // null when the entry holds none
  bool complete = false;
  // written before entries carried their key: served because the payload names this request;
  // the caller still checks the day of its rows
  bool keyless = false;
  bool operator==(const CacheHit&) const = default;
};

// A list in an entry's payload read row by row (see ProviderCache::get): `field` of the
// payload; each row goes to `each` as it is read, and the payload handed back holds it empty.
// Rows come before the entry is known to be good: only a hit makes them count.
struct PayloadRows {
  std::string field;
  std::function<void(Json&&)> each;
};

class ProviderCache {
 public:
  // home: the product home (absent: PRICELOOM_HOME, else ~/.priceloom); entries live under
  // home/cache/market_data. Nothing is created on disk here.
  explicit ProviderCache(std::optional<fs::path> home = std::nullopt,
                         std::int64_t max_total_bytes = DEFAULT_MAX_TOTAL_BYTES,
                         const ProviderRegistry* registry = nullptr);

  // nullopt for a miss, always while not connected; damaged or other-version entries, links
  // at an entry's place, and entries written for another key, are removed. An entry without
  // its key whose payload names another request is a miss and stays.
  std::optional<CacheHit> get(const Json& key, bool connected, const PayloadRows* rows = nullptr);
  // replaces the entry of the key, then keeps the whole cache within its budget
  void put(const Json& key, const Json& payload, bool complete);
  // sum of the sizes of all entry files, 0 when the root does not exist
  std::int64_t total_bytes() const;
  // deletes a registered provider's folder with everything in it
  void remove_provider(const std::string& provider);

  const fs::path& root() const { return root_; }
  std::optional<std::int64_t> size_hint() const { return total_bytes_hint_; }
  fs::path entry_path(const Json& key) const;
  std::vector<fs::path> entries_by_age() const;

 private:
  // the entry's path under the root as given, links not resolved
  fs::path entry_place(const Json& key) const;
  std::string read_entry(const fs::path& path) const;
  void evict_if_needed(std::int64_t added = 0);

  fs::path root_;
  std::int64_t max_total_bytes_;
  std::int64_t scan_threshold_;
  std::optional<std::int64_t> total_bytes_hint_;
  const ProviderRegistry* registry_;
  fs::path last_written_;  // relative to the root; among equal times this entry counts as the newest
};

// the folder that holds `cache`: home as given, else PRICELOOM_HOME, else ~/.priceloom
fs::path cache_home(const std::optional<fs::path>& home);
// a key part as text; InvalidValueError unless it is letters, digits, ".", "_" or "-" without ".."
std::string safe_part(const Json& part, const std::string& name);
// The symbol as it goes into an entry's file name: unchanged when it is letters, digits, '.'
// and '-' only (not leading '.', no ".."); otherwise every other byte becomes "_XX" (hex), so
// "BRK/B" is "BRK_2FB". The two forms cannot meet (only the second holds '_') and each reads back.
std::string symbol_file_part(const std::string& symbol);
// The ten key fields as texts (safe_part of each, in CACHE_KEY_FIELDS order): what an entry
// stores as its "key" and must match to be served.
Json key_record(const Json& key);

namespace testing {
// Tests: replaces the recursive removal of remove_provider (nullptr: the real one), so that a
// deletion failure can be shown where permissions do not stop one.
void set_remove_tree(std::function<void(const fs::path&)> remove_tree);
}  // namespace testing

// In-process bar cache, emptied whenever the generation function's value changes (a return to
// an older value is a change too). Values are kept as given: use a shared pointer to share
// rather than copy. A missing key reads as a default value, so a stored null pointer and a
// missing key look alike.
template <class Value, class Generation = std::int64_t>
class MemoryBarCache {
 public:
  explicit MemoryBarCache(std::function<Generation()> generation_provider)
      : generation_provider_(std::move(generation_provider)), generation_(generation_provider_()) {}

  Value get(const std::string& key) {
    check_generation();
    auto it = entries_.find(key);
    return it == entries_.end() ? Value{} : it->second;
  }
  void put(const std::string& key, Value value) {
    check_generation();
    entries_.insert_or_assign(key, std::move(value));
  }
  // empties the mapping; the remembered generation stays
  void clear() { entries_.clear(); }
  std::size_t size() const { return entries_.size(); }
  const Generation& generation() const { return generation_; }

 private:
  void check_generation() {
    Generation current = generation_provider_();  // an error leaves everything as it was
    if (!(current == generation_)) {
      entries_.clear();
      generation_ = std::move(current);
    }
  }
  std::function<Generation()> generation_provider_;
  Generation generation_;
  std::map<std::string, Value> entries_;
};

}  // namespace priceloom::bars
