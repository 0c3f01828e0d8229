#include "platform/secret_loader.h"

#include <optional>

#include "platform/keychain.h"
#include "platform/lazy_library.h"

namespace priceloom::secret_loader {

namespace {
constexpr const char* LIBRARY = "libsecret-1.so.0";
}  // namespace

Api load(const std::string& library) {
  // never unloaded: GLib keeps threads and type registrations that outlive any caller
  const lazy::Library loaded("libsecret", library, "libsecret-1-0", "키체인 사용");
  Api api;
  try {
    // a handle's lookup also searches the libraries it depends on (GLib, GIO, GObject)
#define PRICELOOM_SECRET_RESOLVE(name) api.name = reinterpret_cast<decltype(api.name)>(loaded.function(#name));
    PRICELOOM_SECRET_FUNCTIONS(PRICELOOM_SECRET_RESOLVE)
#undef PRICELOOM_SECRET_RESOLVE
  } catch (const lazy::LibraryMissing& e) {
    throw_keychain_error("KeychainLibraryMissing", e.detail().value_or("load " + library));
  }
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
