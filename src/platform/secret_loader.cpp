#include "platform/secret_loader.h"

#include <dlfcn.h>

#include <optional>

#include "platform/keychain.h"

namespace priceloom::secret_loader {

namespace {
constexpr const char* LIBRARY = "libsecret-1.so.0";
}  // namespace

Api load(const std::string& library) {
  // never unloaded: GLib keeps threads and type registrations that outlive any caller
  void* handle = ::dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    const char* why = ::dlerror();
    throw_keychain_error("KeychainLibraryMissing", "load " + library + ": " + (why ? why : "unknown"));
  }
  Api api;
  // a handle's lookup also searches the libraries it depends on (GLib, GIO, GObject)
#define PRICELOOM_SECRET_RESOLVE(name)                                                        \
  api.name = reinterpret_cast<decltype(api.name)>(::dlsym(handle, #name));                   \
  if (!api.name) throw_keychain_error("KeychainLibraryMissing", "load " + library + ": no " #name);
  PRICELOOM_SECRET_FUNCTIONS(PRICELOOM_SECRET_RESOLVE)
#undef PRICELOOM_SECRET_RESOLVE
  return api;
}

const Api& api() {
  // a failed load is kept: the library does not appear while the process runs
  static const struct Loaded {
    Api api;
    std::optional<std::string> failure;  // the detail of the error
  } loaded = [] {
    Loaded out;
    try {
      out.api = load(LIBRARY);
    } catch (const KeychainError& e) {
      out.failure = e.detail().value_or("load " + std::string(LIBRARY));
    }
    return out;
  }();
  if (loaded.failure) throw_keychain_error("KeychainLibraryMissing", *loaded.failure);
  return loaded.api;
}

}  // namespace priceloom::secret_loader
