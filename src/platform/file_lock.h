#pragma once
// Advisory whole-file lock shared by threads and processes (flock on a lock file of its own).
// Two FileLocks on the same path exclude each other within one process too, since each
// opens its own file description.
#include <chrono>
#include <filesystem>

#include "platform/error.h"

namespace priceloom {

PRICELOOM_ERROR_CLASS(StateLockTimeout, Error, "StateLockTimeout");
// the lock file cannot be opened or locked; the message names its path and the reason
PRICELOOM_ERROR_CLASS(LockFileError, Error, "LockFileError");

class FileLock {
 public:
  // Waits up to `deadline` for the lock on `path` (created, mode 0600, with missing parent
  // folders, mode 0700). Throws StateLockTimeout when the wait runs out, LockFileError when the
  // lock file cannot be opened (a link, a folder, an unwritable or immutable file) or locked.
  FileLock(const std::filesystem::path& path, std::chrono::milliseconds deadline);
  ~FileLock();
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

 private:
  int fd_ = -1;
};

}  // namespace priceloom
