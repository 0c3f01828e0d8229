#pragma once
// Home folders and atomic file writes.
#include <sys/stat.h>

#include <chrono>
#include <cstddef>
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

// Permission bits (and owner) of the file atomic_write puts in place.
struct FileMode {
  unsigned bits = 0600;
  // an existing regular target's bits and owner are given to the new file (else `bits`)
  bool of_target = false;
  static FileMode exactly(unsigned bits) { return FileMode{bits, false}; }
  static FileMode kept_from_target(unsigned otherwise = 0600) { return FileMode{otherwise, true}; }
};

// Temporary siblings of our own naming older than this are taken for leftovers of a killed
// writer and removed when their target is next written.
inline constexpr std::chrono::minutes kStaleTemporaryAge{10};

// Writes `bytes` to an exclusive temporary sibling (mode 0600), fsyncs it and renames it over
// `target`, so a reader sees the old file or the new one, never a part. Creates missing
// parent folders (mode 0700). Throws std::filesystem::filesystem_error on failure; the
// temporary file is removed. Stale temporaries of the same naming beside the target are
// swept (see kStaleTemporaryAge). A failed folder sync after the rename is logged, not raised:
// the new file is in place.
// A symlink at `target` is replaced, never followed.
void atomic_write(const fs::path& target, std::string_view bytes, const AtomicWriteOptions& options = {},
                  const FileMode& mode = {});
// The same, the bytes handed over in parts as `produce` makes them (written as they come, so the
// whole text is never in memory at once).
using Writer = std::function<void(std::string_view)>;
void atomic_write(const fs::path& target, const std::function<void(const Writer&)>& produce,
                  const AtomicWriteOptions& options = {}, const FileMode& mode = {});
// Creates each missing folder of `dir` with mode 0700 (existing ones are left as they are).
// Throws std::filesystem::filesystem_error, also when `dir` is there but is no folder.
void create_private_folders(const fs::path& dir);
// Permission bits of an existing file (following links), else `otherwise`: a copy of a
// private file stays private.
unsigned mode_bits(const fs::path& path, unsigned otherwise = 0600);
// Writes `bytes` to the first free "<target name>.corrupted-N.backup" beside `target`
// (N = 1, 2, ...), created whole through a temporary and never over an existing file, so no
// later run replaces it. Returns its path. Throws std::filesystem::filesystem_error.
fs::path write_corrupted_backup(const fs::path& target, std::string_view bytes, unsigned mode = 0600);
// Largest file read_file takes unless told otherwise.
inline constexpr std::size_t kDefaultReadCap = 16 * 1024 * 1024;

// What read_file accepts besides a regular file's bytes.
struct ReadRules {
  std::size_t max_bytes = kDefaultReadCap;
  // false: a symbolic link at the path itself is refused (files this program writes are never links)
  bool follow_link = true;
};

// A file that is there but cannot be taken as one of ours: not a regular file (a FIFO, a
// device, a folder), a link where none is expected, or larger than the cap. Callers treat it
// as a damaged file.
class UnusableFile : public fs::filesystem_error {
 public:
  using fs::filesystem_error::filesystem_error;
};

// Whole file, or nullopt when it does not exist. The file is opened without blocking (a FIFO
// never hangs), must be a regular file and is read under the cap, else UnusableFile; other
// failures throw fs::filesystem_error. `status`, when given, receives the opened file's fstat
// (also when UnusableFile is raised after it), so its identity matches the bytes read.
std::optional<std::string> read_file(const fs::path& path, const ReadRules& rules = {},
                                     struct ::stat* status = nullptr);
// read_file in two steps, for a caller that does more with the file it read (its times): the
// file opened as read_file opens it (-1 when it does not exist; the caller closes it), then its
// bytes read under the same rules.
int open_for_reading(const fs::path& path, const ReadRules& rules = {});
std::string read_open_file(int fd, const fs::path& path, const ReadRules& rules = {}, struct ::stat* status = nullptr);

namespace testing {
// Tests: called by atomic_write after the temporary file is written and synced, before the
// rename (to simulate a crash or a failure there). nullptr removes the hook.
void set_before_rename_hook(std::function<void(const fs::path& temporary)> hook);
}  // namespace testing

}  // namespace priceloom::files
