#pragma once
// The product's own new-version notice with release notes, appended to a tool result.
// At most one completed check per process (a failed look-up is retried at the next call),
// a successful look-up cached for 24 hours; every failure gives the empty text.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/clock.h"
#include "platform/http.h"

namespace priceloom::housekeeping::release_watch {

inline constexpr std::string_view kPackageName = "priceloom-mcp";
inline constexpr std::size_t kMaxNoteLines = 8;
// A note line longer than this many characters is shown cut there, with an ellipsis.
inline constexpr std::size_t kMaxNoteLineChars = 500;
// Bytes of the latest-release document read at most: far more than a release's notes and asset
// list take; a longer answer is a failed request (a notice without notes).
inline constexpr std::size_t kMaxReleaseBytes = std::size_t{4} << 20;

struct Options {
  std::filesystem::path cache_file;  // update_check.json
  std::string index_url;             // the package index's JSON document of the product; empty: no look-up
  std::string releases_url;          // the latest-release document; empty: no release notes
  std::string index_name;            // the package index's name in the test form
  std::string current_version;
  http::Transport* transport = nullptr;  // nullptr: the process transport
  const Clock* clock = nullptr;          // nullptr: the process clock
  std::function<std::optional<std::string>(std::string_view)> env;  // empty: the process environment
};

// Options of the running product: cache in the product home (PRICELOOM_HOME, default ~/.priceloom), the
// addresses from PRICELOOM_ENDPOINT_PACKAGE_INDEX (base of the package index's JSON API; the
// document is <base>/priceloom-mcp/json) and PRICELOOM_ENDPOINT_RELEASES (the repository on the
// code host's API; the document is <base>/releases/latest). Without the package index the
// notice is off.
Options default_options();

class ReleaseWatch {
 public:
  explicit ReleaseWatch(Options options);
  // The notice (beginning with two line feeds) or the empty text. Never throws.
  std::string get_update_notice();

 private:
  struct Cached {
    std::string latest, notes;
  };
  std::optional<Cached> load_cache() const;
  void save_cache(const Cached& found) const;
  std::optional<Cached> fetch_latest() const;
  std::string notice();
  const Clock& clock() const;

  Options options_;
  std::atomic<bool> notice_issued_{false};
};

// The process-wide watch over default_options(), made at the first call.
std::string get_update_notice();
namespace testing {
// Forgets the process-wide watch: the next call reads the settings again and checks anew.
void reset_process_watch();
}  // namespace testing

// The fallback version key: optional v, digit groups split by single dots, nothing else;
// trailing zeros dropped. nullopt for any other text ("0.8.3rc1" included).
std::optional<std::vector<std::uint64_t>> version_key(std::string_view v);
// Whether `latest` is newer than `current`: the package-version order, else the fallback keys.
bool version_gt(std::string_view latest, std::string_view current);
std::string format_notice(std::string_view latest, std::string_view current, std::string_view notes, bool test_mode,
                          std::string_view index_name);
// What of release notes a notice can ever show, as the cache keeps it: the lines that are not
// blank, up to one past those shown (so the last shown one stays as it is when the text is
// trimmed), each cut at kMaxNoteLineChars with an ellipsis. format_notice gives the same text for
// the notes and for this part of them.
std::string shown_notes(std::string_view notes);

}  // namespace priceloom::housekeeping::release_watch
