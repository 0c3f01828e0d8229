/*
 * Takes an exclusive flock by polling until a deadline and gives it back in the destructor. The
 * lock file stays on disk, so later lockers of the path meet on the same file.
 */
#include "platform/file_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "platform/files.h"

namespace priceloom {

namespace fs = std::filesystem;

namespace {

std::string reason_of(int err) {
  switch (err) {
    case ELOOP:
      return "심볼릭 링크라 따라가지 않아요";
    case EISDIR:
      return "폴더예요";
    case EACCES:
    case EPERM:
      return "쓸 수 없는 파일이에요(권한 또는 변경 불가 속성)";
    case EROFS:
      return "읽기 전용 파일 시스템이에요";
    case ENOTDIR:
      return "상위 경로가 폴더가 아니에요";
    default:
      return std::strerror(err);
  }
}

}  // namespace

FileLock::FileLock(const fs::path& path, std::chrono::milliseconds deadline) {
  const fs::path dir = path.parent_path();
  if (!dir.empty()) {
    std::error_code ec;
    if (!fs::exists(dir, ec)) {
      try {
        files::create_private_folders(dir);
      } catch (const fs::filesystem_error&) {
        // the open below says what is wrong
      }
    }
  }
  // O_CLOEXEC keeps a program started by exec from inheriting the descriptor, and with it the
  // lock.
  fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd_ < 0) {
    const int err = errno;
    throw LockFileError(fmt::format("잠금 파일을 열 수 없어요: {} ({}). 이 경로를 고치거나 지운 뒤 다시 시도하세요.",
                                    path.string(), reason_of(err)),
                        fmt::format("cannot open lock file {}: {}", path.string(), std::strerror(err)));
  }
  const auto until = std::chrono::steady_clock::now() + deadline;
  auto pause = std::chrono::milliseconds(1);
  while (true) {
    // Tried before the clock is looked at, so a zero deadline still gets one attempt.
    if (::flock(fd_, LOCK_EX | LOCK_NB) == 0) return;
    const int err = errno;
    if (err != EWOULDBLOCK && err != EINTR) {
      ::close(fd_);
      // The destructor does not run when a constructor throws, so the descriptor is closed here.
      fd_ = -1;
      throw LockFileError(fmt::format("잠금 파일을 잠글 수 없어요: {} ({}).", path.string(), reason_of(err)),
                          fmt::format("cannot lock {}: {}", path.string(), std::strerror(err)));
    }
    if (std::chrono::steady_clock::now() >= until) {
      ::close(fd_);
      fd_ = -1;
      throw StateLockTimeout("다른 작업이 파일을 쓰고 있어요. 잠시 후 다시 시도해 주세요.",
                             fmt::format("lock wait on {} ran out", path.string()));
    }
    std::this_thread::sleep_for(pause);
    // Pauses run 1, 2, 4, 8, 16, 32 ms and then stay at 32: 16 is still under 20 and doubles once
    // more. A wait can therefore pass its deadline by about one pause.
    if (pause < std::chrono::milliseconds(20)) pause *= 2;
  }
}

FileLock::~FileLock() {
  if (fd_ >= 0) {
    ::flock(fd_, LOCK_UN);
    ::close(fd_);
  }
}

}  // namespace priceloom
