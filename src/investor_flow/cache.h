#pragma once
// Disk cache of settled investor-flow rows: one file per provider, profile, symbol, capability
// and variant under <home>/cache/market_evidence. Only final rows and allow-listed members are
// stored; a read for another connection generation, or while disconnected, gets nothing.
#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "connections/registry.h"
#include "platform/json.h"

namespace priceloom::investor_flow {

using connections::ProviderRegistry;
using connections::registry;

namespace fs = std::filesystem;

inline constexpr std::int64_t EVIDENCE_SCHEMA_VERSION = 1;
inline constexpr std::int64_t EVIDENCE_MAX_TOTAL_BYTES = 52428800;  // 50 MiB
inline constexpr std::array<std::string_view, 11> ALLOWED_PAYLOAD_FIELDS{
    "rows", "coverage", "measure", "unit", "market", "symbol",
    "data_state", "source_endpoint", "warnings", "granularity", "kind"};
inline constexpr std::array<std::string_view, 11> ALLOWED_ROW_FIELDS{
    "date", "data_state", "values", "unsettled", "measures", "raw_categories",
    "raw_fields", "close", "volume", "balance_ok", "principal_sum"};

// Names one cache file; made only by EvidenceCache::key, which checks the path parts.
struct EvidenceCacheKey {
  std::string provider;
  std::string profile;
  std::int64_t schema_version = 0;
  std::string capability;  // never a path part: it reaches the file name only through a digest
  std::string symbol;
  std::array<std::string, 3> parts;  // provider, profile, file name

  bool operator==(const EvidenceCacheKey&) const = default;
};

struct EvidenceKeyFields {
  std::string provider;
  std::string profile;
  std::int64_t schema_version = 0;
  std::string capability;
  std::string symbol;
  std::string variant{};
};

// A stretch of days (ISO texts, both ends included) over which one stored fetch received every
// row the broker has: a day without a row in it had none at that broker.
struct EvidenceSpan {
  std::string from;
  std::string through;
  bool operator==(const EvidenceSpan&) const = default;
};

struct EvidenceReadOptions {
  bool connected = false;
  std::int64_t generation = 0;
  std::optional<std::string> base_date{};  // ISO date text
  std::optional<std::int64_t> row_limit{};
  // the dates (ISO text, newest first) a hit must hold, every one of them: a stored gap, or
  // rows of another window, make a miss instead of a short or stitched answer
  std::optional<std::vector<std::string>> window{};
  // judge by the spans the stored fetches walked whole: a hit is the `row_limit` newest rows
  // of one span on or before the base date. A file without spans (an older build's) is whole
  // where that build served it: over each run of consecutive KRX trading days it holds, up to
  // the day it was fetched for.
  bool by_spans = false;
};

struct EvidenceWriteOptions {
  std::int64_t generation = 0;
  std::optional<std::string> final_through{};
  std::optional<std::string> fetched_for{};
  // the spans this write's rows cover whole: stored rows inside them that the write lacks are
  // dropped, and they join the file's spans (an older build's file brings the spans its rows
  // were served over)
  std::optional<std::vector<EvidenceSpan>> spans{};
};

struct EvidenceCacheOptions {
  std::int64_t max_total_bytes = EVIDENCE_MAX_TOTAL_BYTES;
  // removal of a provider's folder; errors must propagate (a seam for tests)
  std::function<void(const fs::path&)> remove_tree{};
};

// the product home: `home` as given, else PRICELOOM_HOME when non-empty, else ~/.priceloom
fs::path _home(const std::optional<fs::path>& home);
// one path part: ASCII letters, digits, ".", "_", "-", at least one, and no ".." anywhere.
// InvalidValueError naming `name` otherwise.
std::string _safe(std::string_view part, std::string_view name);
// `payload` with its rows replaced, coverage "rows" set to their count and data_state "final"
Json _with_recomputed(const Json& payload, const std::vector<Json>& rows);

class EvidenceCache {
 public:
  explicit EvidenceCache(const std::optional<fs::path>& home = std::nullopt, EvidenceCacheOptions options = {});

  // InvalidValueError when provider, profile or symbol cannot be a path part
  EvidenceCacheKey key(const EvidenceKeyFields& fields) const;
  // the resolved absolute path of the key's file; InvalidValueError when it leaves the root
  fs::path path_for(const EvidenceCacheKey& key) const;

  // One call's look at the cache for the files of many keys: the root and each provider and
  // profile folder resolved once, then each file found with one look at the file itself. Gives
  // what path_for gives. Lives for one call only: nothing is kept between calls.
  class Look {
   public:
    explicit Look(const EvidenceCache& cache) : _cache(cache) {}
    fs::path path_for(const EvidenceCacheKey& key);

   private:
    const EvidenceCache& _cache;
    std::optional<fs::path> _root;
    std::map<std::pair<std::string, std::string>, fs::path> _folders;
  };
  // {"payload", "final_through", "generation", "fetched_for"}, or nullopt for a miss. With a
  // window, a hit holds exactly the window's rows and the file must have been fetched for at
  // least its newest day. A row of the hit with a figure past the range of a double makes a
  // miss (the entry is damaged; the next write replaces it).
  std::optional<Json> get(const EvidenceCacheKey& key, const EvidenceReadOptions& options) const;
  std::optional<Json> get(const EvidenceCacheKey& key, const EvidenceReadOptions& options, Look& look) const;
  // stores the final rows of `payload`, merged with the key's file of the same generation
  void put(const EvidenceCacheKey& key, const Json& payload, const EvidenceWriteOptions& options) const;
  void put(const EvidenceCacheKey& key, const Json& payload, const EvidenceWriteOptions& options, Look& look) const;
  // summed size of every *.json file under the root
  std::int64_t total_bytes() const;
  // deletes a registered provider's whole cache folder; every failure reaches the caller
  void remove_provider(std::string_view provider, const ProviderRegistry& providers = registry()) const;

  const fs::path& root() const noexcept { return _root; }
  std::int64_t max_total_bytes() const noexcept { return _max_total_bytes; }

  // whether a stored row's figures can be reported: a close text, or any number in it, past
  // the range of a double makes the row damaged
  static bool _figures_finite(const Json& row);
  // final rows of a payload (newest first, one per date, allow-listed members) and the dates
  // that came twice with different values, in the order they first conflicted
  static std::pair<std::vector<Json>, std::vector<std::string>> _final_rows(const Json& payload);
  // allow-listed payload members, "rows" left out, then "rows"
  static Json _clean_payload(const Json& payload, const std::vector<Json>& rows);
  // deletes the least recently used files until the total fits; `just_written` goes last
  // among files of equal modification time
  void _evict_if_needed(const std::optional<fs::path>& just_written = std::nullopt) const;
  // deletes one file, ignoring every error
  static void _remove(const fs::path& path);

 private:
  fs::path _root;
  std::int64_t _max_total_bytes;
  std::function<void(const fs::path&)> _remove_tree;
};

}  // namespace priceloom::investor_flow
