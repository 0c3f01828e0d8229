#pragma once
// libsecret and the few GLib functions the keychain calls, loaded on first use instead of at
// every start: most runs never touch the keychain, and the library pulls in a dozen others.
// The headers only give the types and prototypes; every call goes through this table.
// the object-path calls (a decade old, still marked unstable): a search that loads its items one
// by one, so that an item removed meanwhile is skipped instead of failing the whole search
#define SECRET_API_SUBJECT_TO_CHANGE
#include <libsecret/secret.h>

#include <string>

namespace priceloom::secret_loader {

// every libsecret and GLib function the keychain code calls
#define PRICELOOM_SECRET_FUNCTIONS(X)  \
  X(g_cancellable_new)                 \
  X(g_cancellable_cancel)              \
  X(g_cancellable_is_cancelled)        \
  X(g_object_unref)                    \
  X(g_error_free)                      \
  X(g_quark_to_string)                 \
  X(g_io_error_quark)                  \
  X(g_dbus_error_quark)                \
  X(g_free)                            \
  X(g_str_hash)                        \
  X(g_str_equal)                       \
  X(g_hash_table_new)                  \
  X(g_hash_table_insert)               \
  X(g_hash_table_lookup)               \
  X(g_hash_table_iter_init)            \
  X(g_hash_table_iter_next)            \
  X(g_hash_table_unref)                \
  X(g_strfreev)                        \
  X(secret_error_get_quark)            \
  X(secret_service_get_sync)           \
  X(secret_service_search_for_dbus_paths_sync) \
  X(secret_collection_for_alias_sync)  \
  X(secret_collection_get_locked)      \
  X(secret_item_create_sync)           \
  X(secret_item_delete_sync)           \
  X(secret_item_get_attributes)        \
  X(secret_item_get_locked)            \
  X(secret_item_get_modified)          \
  X(secret_item_get_secret)            \
  X(secret_item_new_for_dbus_path_sync) \
  X(secret_item_load_secret_sync)      \
  X(secret_item_set_secret_sync)       \
  X(secret_item_set_attributes_sync)   \
  X(secret_value_new)                  \
  X(secret_value_get)                  \
  X(secret_value_unref)                \
  X(secret_value_unref_to_password)    \
  X(secret_password_free)

struct Api {
#define PRICELOOM_SECRET_MEMBER(name) decltype(&::name) name = nullptr;
  PRICELOOM_SECRET_FUNCTIONS(PRICELOOM_SECRET_MEMBER)
#undef PRICELOOM_SECRET_MEMBER
};

// The table of the system's libsecret, loaded once (thread-safe). KeychainLibraryMissing (a
// KeychainUnavailable whose message names the library and its package) when the library or
// one of the functions is missing.
const Api& api();

// Loads `library` into a new table (tests: a missing library must fail the same way).
Api load(const std::string& library);

}  // namespace priceloom::secret_loader
