/*
 * Opens a shared library with dlopen once per Library object and turns symbol names into addresses
 * in it. A lookup runs from function through resolve to load, and a failure of the load or of the
 * symbol becomes LibraryMissing with the text of missing_message. The free functions recognise
 * that error and its libcurl and libsecret counterparts, so that handlers can pass them on.
 */
#include "platform/lazy_library.h"

#include <dlfcn.h>

#include <utility>

#include "platform/call_context.h"
#include "platform/http.h"
#include "platform/keychain.h"

namespace priceloom::lazy {

Library::Library(std::string name, std::string soname, std::string package, std::string use)
    : name_(std::move(name)), soname_(std::move(soname)), package_(std::move(package)), use_(std::move(use)) {}

bool Library::load() const noexcept {
  std::call_once(once_, [this] {
    // never unloaded: what it hands out (documents, archives, its own global state) may live
    // as long as the process
    handle_ = ::dlopen(soname_.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle_) {
      // dlerror clears its text once read, so it is called a single time and copied into why_ for
      // the later calls that fail.
      const char* why = ::dlerror();
      why_ = why ? why : soname_ + " not found";
    }
  });
  return handle_ != nullptr;
}

void* Library::function(const char* symbol) const {
  try {
    return resolve(symbol);
  } catch (const LibraryMissing& e) {
    note_missing_library_on_call(e.message());
    throw;
  }
}

void* Library::resolve(const char* symbol) const {
  if (!load()) throw LibraryMissing(missing_message(), "load " + soname_ + ": " + why_);
  // a handle's look-up searches the library and what it depends on, never this program
  void* address = ::dlsym(handle_, symbol);
  if (!address) throw LibraryMissing(missing_message(), soname_ + " lacks " + symbol);
  return address;
}

std::string Library::missing_message() const {
  return use_ + "에 필요한 " + name_ + " 라이브러리(" + soname_ + ")를 불러올 수 없어 처리하지 못했어요. " + package_ +
         " 패키지를 설치한 뒤 다시 시도하세요.";
}

bool library_missing(const std::exception& e) noexcept {
  // A plain KeychainUnavailable, such as one for a missing bus, does not match; its subclass
  // KeychainLibraryMissing does.
  return dynamic_cast<const LibraryMissing*>(&e) || dynamic_cast<const http::HttpLibraryMissing*>(&e) ||
         dynamic_cast<const KeychainLibraryMissing*>(&e);
}

bool library_missing(const std::exception_ptr& e) noexcept {
  if (!e) return false;
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& caught) {
    return library_missing(caught);
  } catch (...) {
    return false;
  }
}

void rethrow_if_library_missing() {
  std::exception_ptr current = std::current_exception();
  // Outside a handler current is null, library_missing gives false and this returns normally.
  if (library_missing(current)) std::rethrow_exception(current);
}

void preload() noexcept {
  for (const Library* library : {&libicu(), &libxml2(), &libzip(), &libcrypto()}) (void)library->load();
}

}  // namespace priceloom::lazy
