#pragma once
// Home folders and atomic file writes.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace priceloom::files {

namespace fs = std::filesystem;

// The user's home (HOME, else the password database).
fs::path user_home();
// PRICELOOM_HOME, default ~/.priceloom
fs::path product_home();
// HARBORLINE_HOME, default ~/.harborline
fs::path suite_home();

struct AtomicWriteOptions {
  // name of the temporary sibling: temp_prefix + random + ".tmp"; empty gives
  // "." + target name + "." + random + ".tmp"
  std::string temp_prefix;
  // fsync the file and, after the rename, its folder (off for caches: a lost entry is refetched)
  bool durable = true;
};

// Writes `bytes` to an exclusive temporary sibling (mode 0600), fsyncs it and renames it over
// `target`, so a reader sees the old file or the new one, never a part. Creates missing
// parent folders (mode 0700). Throws std::filesystem::filesystem_error on failure; the
// temporary file is removed. A failed folder sync after the rename is logged, not raised:
// the new file is in place.
void atomic_write(const fs::path& target, std::string_view bytes, const AtomicWriteOptions& options = {});
// Whole file, or nullopt when it does not exist. Other failures throw.
std::optional<std::string> read_file(const fs::path& path);

namespace testing {
// Tests: called by atomic_write after the temporary file is written and synced, before the
// rename (to simulate a crash or a failure there). nullptr removes the hook.
void set_before_rename_hook(std::function<void(const fs::path& temporary)> hook);
}  // namespace testing

}  // namespace priceloom::files
