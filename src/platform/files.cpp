/*
 * Finds the home folders, replaces files whole, keeps backups of damaged ones and reads files
 * under a size cap. A write goes to a randomly named sibling first and gets its final name in one
 * step, by rename in atomic_write or by link in write_corrupted_backup. Until that step a failure
 * removes the sibling and is thrown; after it, trouble with syncing or sweeping no longer fails
 * the write. Reading is split into opening and checked reading, which read_file joins. The one
 * piece of state shared between threads is the rename hook, kept under its mutex.
 */
#include "platform/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <random>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "platform/background.h"
#include "platform/log.h"

namespace priceloom::files {

namespace {

std::mutex g_hook_mutex;
std::function<void(const fs::path&)> g_before_rename;

[[noreturn]] void fail(const std::string& what, const fs::path& path, int err) {
  throw fs::filesystem_error(what, path, std::error_code(err, std::generic_category()));
}

// An unset variable and an empty one look the same to callers, which then take their default.
std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// Creates each missing folder of `dir` with mode 0700.
void make_folders(const fs::path& dir) {
  if (dir.empty()) return;
  fs::path current;
  for (const auto& part : dir) {
    current /= part;
    // For "/a/b" this tries "/", "/a" and "/a/b". Trying mkdir and accepting EEXIST, rather than
    // asking first, lets two processes create the same folders at once.
    if (::mkdir(current.c_str(), 0700) != 0 && errno != EEXIST) fail("cannot create folder", current, errno);
  }
  // EEXIST is also what a plain file at that path gives, so the end result is checked. stat
  // follows links, so a link to a folder passes.
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) fail("cannot create folder", dir, errno);
  if (!S_ISDIR(st.st_mode)) fail("not a folder", dir, ENOTDIR);
}

std::string random_suffix() {
  // One generator per thread, so no lock is needed. The zero-padded width of 16 is what
  // is_our_temporary counts on.
  thread_local std::mt19937_64 rng{std::random_device{}()};
  return fmt::format("{:016x}", rng());
}

void write_all(int fd, std::string_view bytes, const fs::path& path) {
  const char* p = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    // write may take fewer bytes than it was given, so the loop goes on from where it stopped.
    const ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      fail("cannot write file", path, errno);
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

// The rename has happened by now, so a failure here is logged, not raised: the new file is
// in place and a caller must not take the write for a failed one.
void sync_folder(const fs::path& dir) noexcept {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    log::warning(fmt::format("cannot open folder {} to sync it: {}", dir.string(), std::strerror(errno)));
    return;
  }
  const int rc = ::fsync(fd);
  // Saved at once, since close may change errno.
  const int err = errno;
  ::close(fd);
  // some file systems cannot sync a folder
  if (rc != 0 && err != EINVAL && err != EROFS)
    log::warning(fmt::format("cannot sync folder {}: {}", dir.string(), std::strerror(err)));
}

// Name stem of the temporaries written for `target`.
std::string temporary_stem(const fs::path& target, const AtomicWriteOptions& options) {
  return options.temp_prefix.empty() ? fmt::format(".{}.", target.filename().string()) : options.temp_prefix;
}

// Whether `name` is stem + 16 hex digits + ".tmp", the naming of random_suffix().
bool is_our_temporary(std::string_view name, std::string_view stem) {
  constexpr std::string_view kTail = ".tmp";
  // For the stem ".a.json." (8 characters) a name must have 8 + 16 + 4 = 28. Checking the length
  // first keeps the substr calls below in range.
  if (name.size() != stem.size() + 16 + kTail.size() || name.substr(0, stem.size()) != stem) return false;
  if (name.substr(stem.size() + 16) != kTail) return false;
  for (const char c : name.substr(stem.size(), 16))
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// Removes leftovers of killed writers: only files of our naming, and only old ones, so the
// temporary of a writer busy right now is never touched.
void sweep_stale_temporaries(const fs::path& folder, std::string_view stem) noexcept {
  DIR* dir = ::opendir(folder.c_str());
  if (!dir) return;
  const auto cutoff = std::chrono::system_clock::now() - kStaleTemporaryAge;
  const auto cutoff_s = std::chrono::system_clock::to_time_t(cutoff);
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name = entry->d_name;
    if (!is_our_temporary(name, stem)) continue;
    struct stat st {};
    // Links are not followed: a link carrying such a name is seen as a link and skipped by the
    // regular-file test.
    if (::fstatat(::dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    // Writing renews the modification time, so a writer still producing output keeps its file
    // young. With a cutoff of 12:20:00, a file last written in that very second stays.
    if (!S_ISREG(st.st_mode) || st.st_mtim.tv_sec >= cutoff_s) continue;
    if (::unlinkat(::dirfd(dir), entry->d_name, 0) == 0)
      log::info(fmt::format("removed a stale temporary file {}", (folder / name).string()));
  }
  ::closedir(dir);
}

// Gives the new file its permission bits (and, when asked, an existing target's owner).
void set_mode(int fd, const fs::path& target, const FileMode& wanted, const fs::path& temporary) {
  unsigned mode = wanted.bits;
  if (wanted.of_target) {
    struct stat st {};
    if (::stat(target.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
      // The mask 07777 keeps the set-id and sticky bits too. The owner is changed before the mode
      // is set below, because fchown may clear the set-id bits.
      mode = st.st_mode & 07777;
      // only root may give a file away; as the owner this changes nothing and cannot fail
      if ((st.st_uid != ::geteuid() || st.st_gid != ::getegid()) && ::fchown(fd, st.st_uid, st.st_gid) != 0)
        log::warning(fmt::format("cannot keep the owner of {}: {}", target.string(), std::strerror(errno)));
    }
  }
  if (mode != 0600 && ::fchmod(fd, static_cast<mode_t>(mode)) != 0) fail("cannot set file mode", temporary, errno);
}

}  // namespace

fs::path user_home() {
  if (std::string home = env("HOME"); !home.empty()) return home;
  // pw_dir points into this buffer; the return below copies it into a path before the buffer goes.
  std::vector<char> buf(16384);
  struct passwd pw {};
  struct passwd* result = nullptr;
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &result) == 0 && result && result->pw_dir) {
    return result->pw_dir;
  }
  fail("cannot find the home folder", {}, ENOENT);
}

// A set value is used as given: no "~" expansion, a relative path stays relative.
fs::path product_home() {
  if (std::string v = env("PRICELOOM_HOME"); !v.empty()) return v;
  return user_home() / ".priceloom";
}

fs::path suite_home() {
  if (std::string v = env("HARBORLINE_HOME"); !v.empty()) return v;
  return user_home() / ".harborline";
}

void atomic_write(const fs::path& target, std::string_view bytes, const AtomicWriteOptions& options,
                  const FileMode& mode) {
  atomic_write(target, [bytes](const Writer& write) { write(bytes); }, options, mode);
}

void atomic_write(const fs::path& target, const std::function<void(const Writer&)>& produce,
                  const AtomicWriteOptions& options, const FileMode& mode) {
  // A path ending in "/" has an empty file name and is refused before any folder is made.
  if (target.filename().empty()) fail("not a file path", target, EISDIR);
  const fs::path dir = target.parent_path();
  make_folders(dir);
  // A bare name such as "x.json" has no parent; "." gives open and opendir a usable folder.
  const fs::path folder = dir.empty() ? fs::path(".") : dir;

  const std::string stem = temporary_stem(target, options);
  fs::path temporary;
  int fd = -1;
  // Only a name already taken is tried again, with a fresh suffix and up to 16 times; other errors
  // end the write at once.
  for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
    temporary = folder / fmt::format("{}{}.tmp", stem, random_suffix());
    fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0 && errno != EEXIST) fail("cannot create temporary file", temporary, errno);
  }
  if (fd < 0) fail("cannot create temporary file", temporary, EEXIST);
  // a process that leaves in the middle leaves no temporary behind
  const background::Tidy leave_tidy([temporary] { ::unlink(temporary.c_str()); });

  try {
    // Done before the first byte is written, so the content is not exposed under a mode other than
    // the final one.
    set_mode(fd, target, mode, temporary);
    produce([&](std::string_view part) { write_all(fd, part, temporary); });
    // Must come before the rename: otherwise a crash could leave the target's name on a file whose
    // data never reached the disk.
    if (options.durable && ::fsync(fd) != 0) fail("cannot sync file", temporary, errno);
    const int rc = ::close(fd);
    // Cleared even when close failed, so the handler below does not close a number another thread
    // may have been given since.
    fd = -1;
    if (rc != 0) fail("cannot close file", temporary, errno);
    std::function<void(const fs::path&)> hook;
    {
      std::lock_guard lock(g_hook_mutex);
      // Copied so that the hook runs unlocked and may itself set or remove the hook.
      hook = g_before_rename;
    }
    if (hook) hook(temporary);
    // Both names are in one folder, which lets rename replace the target in a single step.
    if (::rename(temporary.c_str(), target.c_str()) != 0) fail("cannot replace file", target, errno);
  } catch (...) {
    if (fd >= 0) ::close(fd);
    ::unlink(temporary.c_str());
    throw;
  }
  // Outside the try block on purpose: the temporary name no longer exists, and both calls are
  // noexcept.
  if (options.durable) sync_folder(folder);
  sweep_stale_temporaries(folder, stem);
}

void create_private_folders(const fs::path& dir) { make_folders(dir); }

unsigned mode_bits(const fs::path& path, unsigned otherwise) {
  struct stat st {};
  // Only the 0777 bits are returned, so set-id and sticky bits are not passed on to a copy.
  return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 0777) : otherwise;
}

fs::path write_corrupted_backup(const fs::path& target, std::string_view bytes, unsigned mode) {
  const fs::path folder = target.parent_path().empty() ? fs::path(".") : target.parent_path();
  // written whole under a temporary name first, then linked to a free name: link() never
  // replaces an existing file (nor follows a planted link), so no backup is ever overwritten
  const fs::path staged = folder / fmt::format(".{}.{}.tmp", target.filename().string(), random_suffix());
  const background::Tidy leave_tidy([staged] { ::unlink(staged.c_str()); });
  {
    const int fd = ::open(staged.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) fail("cannot write backup", staged, errno);
    try {
      if (mode != 0600 && ::fchmod(fd, static_cast<mode_t>(mode)) != 0) fail("cannot write backup", staged, errno);
      write_all(fd, bytes, staged);
      // Synced before it gets its backup name, so that name stands for complete data.
      if (::fsync(fd) != 0) fail("cannot write backup", staged, errno);
    } catch (...) {
      ::close(fd);
      ::unlink(staged.c_str());
      throw;
    }
    if (::close(fd) != 0) {
      // Saved because the unlink may change errno before it is reported.
      const int err = errno;
      ::unlink(staged.c_str());
      fail("cannot write backup", staged, err);
    }
  }
  for (int n = 1; n < 100000; ++n) {
    const fs::path candidate = folder / fmt::format("{}.corrupted-{}.backup", target.filename().string(), n);
    // The link gives the staged file a second name; removing the first leaves just the backup. If
    // backups 1 and 2 exist, both attempts give EEXIST and N = 3 is used.
    if (::link(staged.c_str(), candidate.c_str()) == 0) {
      ::unlink(staged.c_str());
      sync_folder(folder);
      return candidate;
    }
    if (errno == EEXIST) continue;
    const int err = errno;
    ::unlink(staged.c_str());
    fail("cannot write backup", candidate, err);
  }
  ::unlink(staged.c_str());
  // Reached when all 99999 numbers are taken.
  fail("cannot write backup", target, EEXIST);
}

std::optional<std::string> read_file(const fs::path& path, const ReadRules& rules, struct ::stat* status) {
  const int fd = open_for_reading(path, rules);
  if (fd < 0) return std::nullopt;
  // Closes the descriptor on return and also when read_open_file throws.
  struct FdCloser {
    int fd;
    ~FdCloser() { ::close(fd); }
  } closer{fd};
  return read_open_file(fd, path, rules, status);
}

int open_for_reading(const fs::path& path, const ReadRules& rules) {
  // O_NONBLOCK: opening a FIFO for reading would otherwise wait for a writer for ever
  const int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | (rules.follow_link ? 0 : O_NOFOLLOW);
  int fd = -1;
  do {
    fd = ::open(path.c_str(), flags);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    if (errno == ENOENT) return -1;
    // When links are followed, ELOOP means a chain of links that does not resolve; that goes to
    // the general failure below, not to UnusableFile.
    if (errno == ELOOP && !rules.follow_link)
      throw UnusableFile("a link where a file is expected", path, std::error_code(ELOOP, std::generic_category()));
    fail("cannot open file", path, errno);
  }
  return fd;
}

std::string read_open_file(int fd, const fs::path& path, const ReadRules& rules, struct ::stat* status) {
  struct ::stat st {};
  if (::fstat(fd, &st) != 0) fail("cannot inspect file", path, errno);
  if (status) *status = st;
  if (!S_ISREG(st.st_mode))
    throw UnusableFile("not a regular file", path, std::make_error_code(std::errc::invalid_argument));
  const auto too_large = [&] {
    return UnusableFile("file larger than allowed", path, std::make_error_code(std::errc::file_too_large));
  };
  // Refuses a large file before memory is reserved for it. A file of exactly max_bytes is
  // accepted.
  if (static_cast<std::uintmax_t>(st.st_size) > rules.max_bytes) throw too_large();
  std::string out;
  out.reserve(static_cast<std::size_t>(st.st_size));
  char buf[65536];
  // Reads to the end of the file rather than to st_size, which is just a hint for the reservation.
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      fail("cannot read file", path, errno);
    }
    if (n == 0) break;
    // it may grow while being read
    if (out.size() + static_cast<std::size_t>(n) > rules.max_bytes) throw too_large();
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

namespace testing {
void set_before_rename_hook(std::function<void(const fs::path& temporary)> hook) {
  std::lock_guard lock(g_hook_mutex);
  g_before_rename = std::move(hook);
}
}  // namespace testing

}  // namespace priceloom::files
