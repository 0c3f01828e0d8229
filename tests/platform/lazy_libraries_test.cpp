// The keychain stack, libcurl and the libraries behind platform/lazy_library.h load at their
// first use, not at start; one that cannot be loaded is said, never a crash.
#include <gtest/gtest.h>
#include <link.h>
#include <unicode/uversion.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/call_context.h"
#include "platform/http.h"
#include "platform/keychain.h"
#include "platform/lazy_library.h"
#include "platform/parallel.h"
#include "platform/secret_loader.h"

namespace priceloom {
namespace {

const lazy::Library& absent_library() {
  static const lazy::Library library("libpriceloom-absent", "libpriceloom-absent.so.7", "libpriceloom-absent7", "시험");
  return library;
}

}  // namespace
}  // namespace priceloom

// a function of a library that is not installed, defined as the program defines those it loads
PRICELOOM_LAZY_FUNCTION(priceloom::absent_library, int, priceloom_absent_sum, (int a, int b), (a, b))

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

TEST(LazyLibraries, MissingLibraryIsSaidAtEveryCallThatNeedsIt) {
  const std::string said =
      "시험에 필요한 libpriceloom-absent 라이브러리(libpriceloom-absent.so.7)를 불러올 수 없어 처리하지 못했어요. "
      "libpriceloom-absent7 패키지를 설치한 뒤 다시 시도하세요.";
  EXPECT_FALSE(absent_library().load());
  for (int call = 0; call < 2; ++call) {
    try {
      (void)priceloom_absent_sum(1, 2);
      ADD_FAILURE() << "a function of a missing library answered";
    } catch (const lazy::LibraryMissing& e) {
      EXPECT_EQ(e.type_name(), "LibraryMissing");
      EXPECT_EQ(e.message(), said);
      EXPECT_NE(e.detail().value_or("").find("libpriceloom-absent.so.7"), std::string::npos);
    }
  }
  // a library that is there but lacks the function fails the same way
  const lazy::Library zlib("zlib", "libz.so.1", "zlib1g", "압축");
  EXPECT_TRUE(zlib.load());
  EXPECT_NE(zlib.function("crc32"), nullptr);
  try {
    (void)zlib.function("priceloom_absent_sum");
    ADD_FAILURE() << "a missing function resolved";
  } catch (const lazy::LibraryMissing& e) {
    EXPECT_NE(e.message().find("zlib1g 패키지를 설치한 뒤"), std::string::npos);
    EXPECT_NE(e.detail().value_or("").find("priceloom_absent_sum"), std::string::npos);
  }
}

TEST(LazyLibraries, AMissingLibraryIsToldFromOrdinaryFailures) {
  const std::vector<std::pair<std::exception_ptr, bool>> cases = {
      {std::make_exception_ptr(lazy::LibraryMissing("x")), true},
      {std::make_exception_ptr(http::HttpLibraryMissing(std::string(http::HTTP_LIBRARY_MISSING))), true},
      {std::make_exception_ptr(KeychainLibraryMissing(std::string(KEYCHAIN_LIBRARY_MISSING))), true},
      // their bases, and the failures beside them, are ordinary
      {std::make_exception_ptr(http::TransportError("x")), false},
      {std::make_exception_ptr(http::ConnectError("x")), false},
      {std::make_exception_ptr(KeychainUnavailable("x")), false},
      {std::make_exception_ptr(RuntimeError("x")), false},
      {std::make_exception_ptr(std::runtime_error("x")), false},
      {std::make_exception_ptr(42), false},
      {nullptr, false},
  };
  for (const auto& [error, missing] : cases) {
    EXPECT_EQ(lazy::library_missing(error), missing);
    if (!error) continue;
    try {
      try {
        std::rethrow_exception(error);
      } catch (...) {
        lazy::rethrow_if_library_missing();
      }
      EXPECT_FALSE(missing) << "not rethrown";
    } catch (...) {
      EXPECT_TRUE(missing) << "rethrown";
    }
  }
}

TEST(LazyLibraries, AFanOutWithAMissingLibraryFailsWhole) {
  // every item runs; an ordinary failure stays its item's own, a missing library fails the call
  const std::vector<int> items = {0, 1, 2, 3, 4, 5};
  for (std::size_t limit : {std::size_t{1}, std::size_t{3}}) {
    std::atomic<int> ran{0};
    try {
      (void)parallel_map(
          items,
          [&](int i) {
            ++ran;
            if (i == 2) throw RuntimeError("ordinary");
            if (i == 4) (void)priceloom_absent_sum(1, 2);
            return i;
          },
          limit);
      ADD_FAILURE() << "a fan-out without its library answered";
    } catch (const lazy::LibraryMissing& e) {
      EXPECT_NE(e.message().find("libpriceloom-absent7"), std::string::npos);
    }
    EXPECT_EQ(ran.load(), 6);
    const auto ordinary = parallel_map(
        items,
        [](int i) {
          if (i == 2) throw RuntimeError("ordinary");
          return i;
        },
        limit);
    EXPECT_FALSE(ordinary[2].ok());
    EXPECT_EQ(*ordinary[5].value, 5);
  }
}

TEST(LazyLibraries, AMissingLibraryIsNotedOnTheCallThatMetIt) {
  const std::string said = absent_library().missing_message();
  // met outside any call (the loading after `initialize`, a start-up step): nothing to note on
  EXPECT_FALSE(absent_library().load());
  EXPECT_THROW((void)priceloom_absent_sum(1, 2), lazy::LibraryMissing);
  CallContext call;
  {
    CallScope scope(&call);
    // loading it is no use of it; a loader resolving its table ahead of need says it later
    EXPECT_FALSE(absent_library().load());
    EXPECT_THROW((void)absent_library().resolve("priceloom_absent_sum"), lazy::LibraryMissing);
    EXPECT_EQ(call.missing_library_notes(), 0u);
    // each use that fails is noted, whoever catches it; each text once
    for (int i = 0; i < 2; ++i) {
      try {
        (void)priceloom_absent_sum(1, 2);
      } catch (const std::exception&) {
      }
    }
    EXPECT_EQ(call.missing_libraries(), std::vector<std::string>{said});
    EXPECT_EQ(call.missing_library_notes(), 2u);
    // the keychain's loader notes its own text, which its error carries
    EXPECT_THROW(secret_loader::load("libpriceloom-absent.so.0"), KeychainLibraryMissing);
    EXPECT_EQ(call.missing_libraries(), (std::vector<std::string>{said, std::string(KEYCHAIN_LIBRARY_MISSING)}));
    // the workers of a fan-out note on the call they work for
    CallContext other;
    CallScope inner(&other);
    const std::vector<int> items = {0, 1, 2, 3};
    (void)parallel_map(
        items,
        [](int i) {
          try {
            return priceloom_absent_sum(i, i);
          } catch (const std::exception&) {
            return 0;
          }
        },
        4);
    EXPECT_EQ(other.missing_libraries(), std::vector<std::string>{said});
    EXPECT_EQ(other.missing_library_notes(), items.size());
  }
  EXPECT_EQ(call.missing_library_notes(), 3u);
}

TEST(LazyLibraries, TheProgramsLibrariesAreInstalledUnderTheirNames) {
  for (const lazy::Library* library : {&lazy::libxml2(), &lazy::libzip(), &lazy::libcrypto(), &lazy::libicu()})
    EXPECT_TRUE(library->load()) << library->soname();
  // ICU's names carry the major version of the headers built against
  EXPECT_NE(lazy::libicu().function("u_charType_" PRICELOOM_LAZY_NAME(U_ICU_VERSION_MAJOR_NUM)), nullptr);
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
