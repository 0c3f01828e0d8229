#pragma once
// Shared libraries loaded at the first call that needs them instead of at every start: loading
// and relocating libxml2, libcrypto, libzip and ICU took about as long as the whole rest of a
// start that answers `initialize` and `tools/list`, which uses none of them. The program is not
// linked against them; it defines their functions itself (PRICELOOM_LAZY_FUNCTION), each
// loading its library at its first call and passing its arguments on. Without the library the
// call fails with LibraryMissing, whose message names the library and the package to install.
// libcurl and libsecret load through the same Library, each with its own table of functions
// and its own error for the calls that find it missing (platform/curl_loader.cpp, secret_loader).
#include <exception>
#include <mutex>
#include <string>

#include "platform/error.h"

namespace priceloom::lazy {

// the library cannot be loaded (or lacks a function), so what needed it was not done
PRICELOOM_ERROR_CLASS(LibraryMissing, Error, "LibraryMissing");

class Library {
 public:
  // `name` as users know it, `soname` the file loaded, `package` the Debian package that has
  // it, `use` (Korean) what it is needed for.
  Library(std::string name, std::string soname, std::string package, std::string use);
  Library(const Library&) = delete;
  Library& operator=(const Library&) = delete;

  // Loads it now if it is not loaded yet (once: a failure is kept, the library does not appear
  // while the process runs). false when it cannot be; the call that needs it says so.
  bool load() const noexcept;
  // The address of `symbol` in it, loading it first; LibraryMissing when the library or the
  // symbol is missing, noted on the current call (its answer cannot be whole without saying so,
  // whatever step catches the failure).
  void* function(const char* symbol) const;
  // The same, noting nothing: for a loader that resolves its table ahead of need and reports the
  // library missing with its own error where a call needs it (libcurl, libsecret).
  void* resolve(const char* symbol) const;
  // What the user reads when it is missing.
  std::string missing_message() const;
  const std::string& soname() const noexcept { return soname_; }

 private:
  std::string name_, soname_, package_, use_;
  mutable std::once_flag once_;
  mutable void* handle_ = nullptr;
  mutable std::string why_;  // why it did not load
};

// The libraries loaded this way.
const Library& libxml2();
const Library& libzip();
const Library& libcrypto();
const Library& libicu();

// Whether `e` says that a library loaded at first use is missing: LibraryMissing, libcurl's
// (http::HttpLibraryMissing) or libsecret's (KeychainLibraryMissing). Such a failure is never a
// step's own ordinary failure that a guarded or optional step may end quietly with an empty
// value: every step needing the library fails alike, so an answer built without it would be an
// empty success. What catches ordinary failures lets it through; its message names the library
// and the package to install.
bool library_missing(const std::exception& e) noexcept;
bool library_missing(const std::exception_ptr& e) noexcept;
// Inside a handler: rethrows the exception being handled when it says a library is missing.
void rethrow_if_library_missing();

// Loads every one of them, quietly (a call that needs a missing one says so): done once
// `initialize` is answered, so that neither the start nor the first call waits for them.
void preload() noexcept;

}  // namespace priceloom::lazy

#define PRICELOOM_LAZY_NAME_(name) #name
// the name after macro expansion (ICU's functions carry the version: u_strToLower_72)
#define PRICELOOM_LAZY_NAME(name) PRICELOOM_LAZY_NAME_(name)

// Defines the C function `name` with its header's signature (`params`, and `args` passing them
// on): its first call resolves it in `library` (a function giving a lazy::Library).
#define PRICELOOM_LAZY_FUNCTION(library, result, name, params, args)                  \
  extern "C" result name params {                                                     \
    static const auto real =                                                          \
        reinterpret_cast<decltype(&name)>(library().function(PRICELOOM_LAZY_NAME(name))); \
    return real args;                                                                 \
  }
