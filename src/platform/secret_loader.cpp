#include "platform/secret_loader.h"

#include <optional>
#include <utility>

#include "platform/call_context.h"
#include "platform/keychain.h"
#include "platform/lazy_library.h"

namespace priceloom::secret_loader {

namespace {
constexpr const char* LIBRARY = "libsecret-1.so.0";

// noted on the current call first: its answer cannot be whole without saying so, whatever step
// catches the failure
[[noreturn]] void missing(std::string detail) {
  note_missing_library_on_call(std::string(KEYCHAIN_LIBRARY_MISSING));
  throw_keychain_error("KeychainLibraryMissing", std::move(detail));
}
}  // namespace

Api load(const std::string& library) {
  // never unloaded: GLib keeps threads and type registrations that outlive any caller
  const lazy::Library loaded("libsecret", library, "libsecret-1-0", "키체인 사용");
  Api api;
  try {
    // a handle's lookup also searches the libraries it depends on (GLib, GIO, GObject)
#define PRICELOOM_SECRET_RESOLVE(name) api.name = reinterpret_cast<decltype(api.name)>(loaded.resolve(#name));
    PRICELOOM_SECRET_FUNCTIONS(PRICELOOM_SECRET_RESOLVE)
#undef PRICELOOM_SECRET_RESOLVE
  } catch (const lazy::LibraryMissing& e) {
    missing(e.detail().value_or("load " + library));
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
  if (loaded.failure) missing(*loaded.failure);
  return loaded.api;
}

}  // namespace priceloom::secret_loader
