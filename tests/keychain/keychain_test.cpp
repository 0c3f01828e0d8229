// The libsecret keychain against a real Secret Service. Run through tests/support/with-keyring,
// which starts a private gnome-keyring; the test that locks the default collection comes last,
// since nothing can unlock it again without a prompt.
#include <libsecret/secret.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/keychain.h"

namespace priceloom {
namespace {

using namespace std::chrono_literals;

constexpr const char* kService = "priceloom-keychain-test";

// stdout of a shell command (fixed texts only: nothing here comes from outside)
std::string run(const std::string& command, int* status = nullptr) {
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  if (!p) return out;
  std::array<char, 512> buf{};
  while (std::size_t n = std::fread(buf.data(), 1, buf.size(), p)) out.append(buf.data(), n);
  const int rc = ::pclose(p);
  if (status) *status = rc;
  return out;
}

template <class E, class F>
void expect_kind(F&& call, std::string_view kind) {
  try {
    call();
    ADD_FAILURE() << "no error, expected " << kind;
  } catch (const E& e) {
    EXPECT_EQ(e.type_name(), kind);
  }
}

TEST(Keychain, StoreReadOverwriteRemove) {
  auto kc = make_libsecret_keychain();
  EXPECT_FALSE(kc->read(kService, "alpha:real"));
  kc->write(kService, "alpha:real", Secret("first"));
  EXPECT_EQ(kc->read(kService, "alpha:real")->reveal(), "first");
  kc->write(kService, "alpha:real", Secret("second"));
  EXPECT_EQ(kc->read(kService, "alpha:real")->reveal(), "second");
  // user names are matched whole
  EXPECT_FALSE(kc->read(kService, "alpha:rea"));
  EXPECT_FALSE(kc->read("other-service", "alpha:real"));

  kc->write(kService, "한글:데모", Secret("{\"app_key\": \"키값\", \"n\": \"\\n\"}"));
  EXPECT_EQ(kc->read(kService, "한글:데모")->reveal(), "{\"app_key\": \"키값\", \"n\": \"\\n\"}");

  kc->remove(kService, "alpha:real");
  EXPECT_FALSE(kc->read(kService, "alpha:real"));
  expect_kind<KeychainEntryMissing>([&] { kc->remove(kService, "alpha:real"); }, "KeychainEntryMissing");
  kc->remove(kService, "한글:데모");
}

TEST(Keychain, EntriesOfAnotherProgramCount) {
  auto kc = make_libsecret_keychain();
  int status = 0;
  run(std::string("printf 'from-tool' | secret-tool store --label=other service ") + kService + " username beta:demo",
      &status);
  ASSERT_EQ(status, 0);
  EXPECT_EQ(kc->read(kService, "beta:demo")->reveal(), "from-tool");

  kc->write(kService, "beta:demo", Secret("ours"));
  EXPECT_EQ(kc->read(kService, "beta:demo")->reveal(), "ours");
  // another process sees what we stored
  EXPECT_EQ(run(std::string("secret-tool lookup service ") + kService + " username beta:demo"), "ours");

  // a second entry stored by the tool beside ours: a read takes the newest, a write leaves one
  run(std::string("sleep 1; printf 'newer' | secret-tool store --label=other2 service ") + kService +
      " username beta:demo");
  EXPECT_EQ(kc->read(kService, "beta:demo")->reveal(), "newer");

  kc->remove(kService, "beta:demo");
  EXPECT_FALSE(kc->read(kService, "beta:demo"));
  const std::string left = run(std::string("secret-tool search --all service ") + kService + " username beta:demo 2>&1");
  EXPECT_EQ(left.find("secret"), std::string::npos) << "an item is left";
  EXPECT_EQ(left.find("label"), std::string::npos) << "an item is left";
}

TEST(Keychain, WriteOverDuplicatesKeepsOne) {
  auto kc = make_libsecret_keychain();
  for (const char* text : {"one", "two"}) {
    run(std::string("printf '") + text + "' | secret-tool store --label=dup service " + kService + " username gamma:real");
  }
  kc->write(kService, "gamma:real", Secret("mine"));
  EXPECT_EQ(kc->read(kService, "gamma:real")->reveal(), "mine");
  // one item is left, holding our text
  const std::string items = run(std::string("secret-tool search --all service ") + kService + " username gamma:real 2>&1");
  std::size_t count = 0;
  for (std::size_t at = items.find("\n[/"); at != std::string::npos; at = items.find("\n[/", at + 1)) ++count;
  if (items.rfind("[/", 0) == 0) ++count;
  EXPECT_EQ(count, 1u);
  kc->remove(kService, "gamma:real");
  EXPECT_FALSE(kc->read(kService, "gamma:real"));
}

TEST(Keychain, UsersOfOneService) {
  auto kc = make_libsecret_keychain();
  const std::string service = std::string(kService) + "-users";
  EXPECT_TRUE(kc->users(service).empty());
  kc->write(service, "kis:real:r1", Secret("a"));
  kc->write(service, "kis:demo", Secret("b"));
  kc->write(std::string(kService) + "-other", "kis:real:r2", Secret("c"));
  // another program's item with the same attributes counts; one name is listed once
  run("printf 'x' | secret-tool store --label=other service " + service + " username kis:demo");
  run("printf 'y' | secret-tool store --label=other service " + service + " username 한글:데모");
  EXPECT_EQ(kc->users(service), (std::vector<std::string>{"kis:demo", "kis:real:r1", "한글:데모"}));
  for (const auto& user : kc->users(service)) kc->remove(service, user);
  kc->remove(std::string(kService) + "-other", "kis:real:r2");
  EXPECT_TRUE(kc->users(service).empty());
}

// Runs only in the child started by NoSessionBus, which has no bus address.
TEST(KeychainChild, NoSessionBusChild) {
  if (!std::getenv("PRICELOOM_KEYCHAIN_CHILD")) GTEST_SKIP() << "runs in the child of NoSessionBus";
  auto kc = make_libsecret_keychain();
  expect_kind<KeychainUnavailable>([&] { kc->read(kService, "x:real"); }, "KeychainUnavailable");
  expect_kind<KeychainUnavailable>([&] { kc->write(kService, "x:real", Secret("v")); }, "KeychainUnavailable");
  expect_kind<KeychainUnavailable>([&] { kc->remove(kService, "x:real"); }, "KeychainUnavailable");
  expect_kind<KeychainUnavailable>([&] { kc->users(kService); }, "KeychainUnavailable");
}

TEST(Keychain, NoSessionBus) {
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    ::unsetenv("DISPLAY");
    ::setenv("PRICELOOM_KEYCHAIN_CHILD", "1", 1);
    ::execl("/proc/self/exe", "test_keychain", "--gtest_filter=KeychainChild.NoSessionBusChild", nullptr);
    ::_exit(127);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// last: the default collection stays locked
TEST(KeychainZLocked, EveryOperationRaisesLocked) {
  auto kc = make_libsecret_keychain(3s);
  kc->write(kService, "delta:real", Secret("before-lock"));

  GError* error = nullptr;
  SecretService* svc = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &error);
  ASSERT_TRUE(svc) << (error ? error->message : "");
  SecretCollection* collection =
      secret_collection_for_alias_sync(svc, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &error);
  ASSERT_TRUE(collection) << (error ? error->message : "");
  GList* objects = g_list_append(nullptr, collection);
  const gint count = secret_service_lock_sync(svc, objects, nullptr, nullptr, &error);
  g_list_free(objects);
  ASSERT_EQ(count, 1) << (error ? error->message : "");
  ASSERT_TRUE(secret_collection_get_locked(collection));
  g_object_unref(collection);
  g_object_unref(svc);

  const auto started = std::chrono::steady_clock::now();
  expect_kind<KeychainLocked>([&] { kc->read(kService, "delta:real"); }, "KeychainLocked");
  expect_kind<KeychainLocked>([&] { kc->write(kService, "delta:real", Secret("after")); }, "KeychainLocked");
  expect_kind<KeychainLocked>([&] { kc->write(kService, "epsilon:real", Secret("new")); }, "KeychainLocked");
  expect_kind<KeychainLocked>([&] { kc->remove(kService, "delta:real"); }, "KeychainLocked");
  // names are no secret: a locked keychain still says what it holds, so nothing reads as absent
  EXPECT_EQ(kc->users(kService), std::vector<std::string>{"delta:real"});
  // a locked keychain never reads as "absent", and fails without waiting for a person
  EXPECT_LT(std::chrono::steady_clock::now() - started, 12s);
}

}  // namespace
}  // namespace priceloom
