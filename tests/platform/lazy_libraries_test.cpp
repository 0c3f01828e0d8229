// The keychain stack and libcurl load at their first use, not at start.
#include <gtest/gtest.h>
#include <link.h>

#include <cstdlib>
#include <cstring>

#include "platform/http.h"
#include "platform/keychain.h"
#include "platform/secret_loader.h"

namespace priceloom {
namespace {

bool library_mapped(const char* name) {
  struct Search {
    const char* name;
    bool found;
  } search{name, false};
  dl_iterate_phdr(
      [](dl_phdr_info* info, size_t, void* data) {
        auto* s = static_cast<Search*>(data);
        if (info->dlpi_name && std::strstr(info->dlpi_name, s->name)) s->found = true;
        return 0;
      },
      &search);
  return search.found;
}

TEST(LazyLibraries, MissingKeychainLibraryIsAnUnusableKeychain) {
  try {
    secret_loader::load("libpriceloom-absent.so.0");
    ADD_FAILURE() << "a missing library loaded";
  } catch (const KeychainUnavailable& e) {
    // named as a missing library with its package, never as a locked keychain
    EXPECT_EQ(e.type_name(), "KeychainLibraryMissing");
    EXPECT_EQ(e.message(), KEYCHAIN_LIBRARY_MISSING);
    EXPECT_NE(e.message().find("libsecret-1-0"), std::string::npos);
    EXPECT_NE(e.detail().value_or("").find("libpriceloom-absent.so.0"), std::string::npos);
  }
}

TEST(LazyLibraries, NothingLoadsBeforeItsFirstUse) {
  // a fresh process, as at start
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        for (const char* name : {"libsecret-1.so", "libglib-2.0.so", "libgio-2.0.so", "libcurl.so"}) {
          if (library_mapped(name)) std::_Exit(1);
        }
        const secret_loader::Api& api = secret_loader::api();
        if (!api.secret_service_search_for_dbus_paths_sync || !api.g_hash_table_lookup || !api.secret_password_free) std::_Exit(2);
        if (!library_mapped("libsecret-1.so") || &secret_loader::api() != &api) std::_Exit(3);
        // a transfer to a closed loopback port fails, but only after loading the library
        http::Request request;
        request.url = "http://127.0.0.1:9/";
        request.timeout = std::chrono::seconds(5);
        try {
          http::CurlTransport().send(request);
        } catch (const Error&) {
        }
        std::_Exit(library_mapped("libcurl.so") ? 0 : 4);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace priceloom
