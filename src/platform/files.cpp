#include "platform/files.h"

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

#include "platform/log.h"

namespace priceloom::files {

namespace {

std::mutex g_hook_mutex;
std::function<void(const fs::path&)> g_before_rename;

[[noreturn]] void fail(const std::string& what, const fs::path& path, int err) {
  throw fs::filesystem_error(what, path, std::error_code(err, std::generic_category()));
}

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
    if (::mkdir(current.c_str(), 0700) != 0 && errno != EEXIST) fail("cannot create folder", current, errno);
  }
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) fail("cannot create folder", dir, errno);
  if (!S_ISDIR(st.st_mode)) fail("not a folder", dir, ENOTDIR);
}

std::string random_suffix() {
  thread_local std::mt19937_64 rng{std::random_device{}()};
  return fmt::format("{:016x}", rng());
}

void write_all(int fd, std::string_view bytes, const fs::path& path) {
  const char* p = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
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
  const int err = errno;
  ::close(fd);
  // some file systems cannot sync a folder
  if (rc != 0 && err != EINVAL && err != EROFS)
    log::warning(fmt::format("cannot sync folder {}: {}", dir.string(), std::strerror(err)));
}

}  // namespace

fs::path user_home() {
  if (std::string home = env("HOME"); !home.empty()) return home;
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

void atomic_write(const fs::path& target, std::string_view bytes, const AtomicWriteOptions& options) {
  if (target.filename().empty()) fail("not a file path", target, EISDIR);
  const fs::path dir = target.parent_path();
  make_folders(dir);
  const fs::path folder = dir.empty() ? fs::path(".") : dir;

  fs::path temporary;
  int fd = -1;
  for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
    temporary = options.temp_prefix.empty()
                    ? folder / fmt::format(".{}.{}.tmp", target.filename().string(), random_suffix())
                    : folder / fmt::format("{}{}.tmp", options.temp_prefix, random_suffix());
    fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0 && errno != EEXIST) fail("cannot create temporary file", temporary, errno);
  }
  if (fd < 0) fail("cannot create temporary file", temporary, EEXIST);

  try {
    write_all(fd, bytes, temporary);
    if (options.durable && ::fsync(fd) != 0) fail("cannot sync file", temporary, errno);
    const int rc = ::close(fd);
    fd = -1;
    if (rc != 0) fail("cannot close file", temporary, errno);
    std::function<void(const fs::path&)> hook;
    {
      std::lock_guard lock(g_hook_mutex);
      hook = g_before_rename;
    }
    if (hook) hook(temporary);
    if (::rename(temporary.c_str(), target.c_str()) != 0) fail("cannot replace file", target, errno);
  } catch (...) {
    if (fd >= 0) ::close(fd);
    ::unlink(temporary.c_str());
    throw;
  }
  if (options.durable) sync_folder(folder);
}

std::optional<std::string> read_file(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return std::nullopt;
    fail("cannot open file", path, errno);
  }
  std::string out;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      fail("cannot read file", path, err);
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

namespace testing {
void set_before_rename_hook(std::function<void(const fs::path& temporary)> hook) {
  std::lock_guard lock(g_hook_mutex);
  g_before_rename = std::move(hook);
}
}  // namespace testing

}  // namespace priceloom::files
