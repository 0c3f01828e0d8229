// The libsecret keychain against a real Secret Service. Run through tests/support/with-keyring,
// which starts a private gnome-keyring; the test that locks the default collection comes last,
// since nothing can unlock it again without a prompt.
#include <libsecret/secret.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "keychain/keychain_fixture.h"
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

std::string store_with_tool(const std::string& attributes, const std::string& text) {
  int status = 0;
  run("printf '" + text + "' | secret-tool store --label=other " + attributes, &status);
  EXPECT_EQ(status, 0) << attributes;
  return attributes;
}

bool tool_finds(const std::string& attributes) {
  const std::string items = run("secret-tool search --all " + attributes + " 2>&1");
  return items.find("label") != std::string::npos;
}

// An item with only "service" and "username" is what builds before the home mark wrote: read
// when this home has none, removed with its name, never listed and never overwritten. (Items
// stored by another program after ours may replace ours: that is the Secret Service's doing.)
TEST(Keychain, UnmarkedItemsOfOlderBuilds) {
  auto kc = make_libsecret_keychain(std::chrono::seconds(10), "/home/one/.priceloom");
  const std::string attrs = std::string("service ") + kService + " username beta:demo";
  store_with_tool(attrs, "from-older-build");
  EXPECT_EQ(kc->read(kService, "beta:demo")->reveal(), "from-older-build");
  EXPECT_TRUE(kc->users(kService).empty());

  kc->write(kService, "beta:demo", Secret("ours"));
  EXPECT_EQ(kc->read(kService, "beta:demo")->reveal(), "ours");
  EXPECT_EQ(kc->users(kService), std::vector<std::string>{"beta:demo"});
  EXPECT_NE(run("secret-tool search --all " + attrs + " 2>&1").find("from-older-build"), std::string::npos)
      << "the older item is left as it was";

  kc->remove(kService, "beta:demo");
  EXPECT_FALSE(kc->read(kService, "beta:demo"));
  EXPECT_FALSE(tool_finds(attrs)) << "an item is left";
  expect_kind<KeychainEntryMissing>([&] { kc->remove(kService, "beta:demo"); }, "KeychainEntryMissing");
}

// Two product homes on one keychain, and items of another program under the same service.
TEST(Keychain, HomesAndOtherProgramsKeepTheirItems) {
  auto a = make_libsecret_keychain(std::chrono::seconds(10), "/home/u/a/.priceloom");
  auto b = make_libsecret_keychain(std::chrono::seconds(10), "/home/u/b/.priceloom");
  const std::string service = std::string(kService) + "-homes";
  const std::vector<std::string> foreign{
      store_with_tool("service " + service + " username kis:real:r9 xdg:schema org.example.Other", "x"),
      store_with_tool("service " + service + " username kis:real:r1 application other-app", "y"),
      store_with_tool("service " + service + " username kis:demo:r3 priceloom_home /home/u/a/.priceloom", "z"),
  };
  a->write(service, "kis:real:r1", Secret("a-keys"));
  b->write(service, "kis:real:r1", Secret("b-keys"));
  b->write(service, "kis:demo:r2", Secret("b-demo"));

  EXPECT_EQ(a->read(service, "kis:real:r1")->reveal(), "a-keys");
  EXPECT_EQ(b->read(service, "kis:real:r1")->reveal(), "b-keys");
  EXPECT_FALSE(a->read(service, "kis:real:r9"));
  EXPECT_FALSE(a->read(service, "kis:demo:r2"));
  EXPECT_FALSE(a->read(service, "kis:demo:r3")) << "a mark without the schema is not ours";
  EXPECT_EQ(a->users(service), std::vector<std::string>{"kis:real:r1"});
  EXPECT_EQ(b->users(service), (std::vector<std::string>{"kis:demo:r2", "kis:real:r1"}));

  a->write(service, "kis:real:r1", Secret("a-again"));
  a->remove(service, "kis:real:r1");
  EXPECT_FALSE(a->read(service, "kis:real:r1"));
  expect_kind<KeychainEntryMissing>([&] { a->remove(service, "kis:real:r9"); }, "KeychainEntryMissing");
  EXPECT_EQ(b->read(service, "kis:real:r1")->reveal(), "b-keys");
  for (const auto& attrs : foreign) EXPECT_TRUE(tool_finds(attrs)) << attrs;

  for (const auto& user : b->users(service)) b->remove(service, user);
  EXPECT_TRUE(b->users(service).empty());
  for (const auto& attrs : foreign) run("secret-tool clear " + attrs);
}

TEST(Keychain, UsersOfOneService) {
  auto kc = make_libsecret_keychain();
  const std::string service = std::string(kService) + "-users";
  EXPECT_TRUE(kc->users(service).empty());
  // another program's item of a name we also store adds nothing
  store_with_tool("service " + service + " username kis:demo application other-app", "x");
  kc->write(service, "kis:real:r1", Secret("a"));
  kc->write(service, "kis:demo", Secret("b"));
  kc->write(service, "한글:데모", Secret("c"));
  kc->write(std::string(kService) + "-other", "kis:real:r2", Secret("d"));
  // sorted, each once
  EXPECT_EQ(kc->users(service), (std::vector<std::string>{"kis:demo", "kis:real:r1", "한글:데모"}));
  for (const auto& user : kc->users(service)) kc->remove(service, user);
  kc->remove(std::string(kService) + "-other", "kis:real:r2");
  EXPECT_TRUE(kc->users(service).empty());
  EXPECT_TRUE(tool_finds("service " + service + " username kis:demo application other-app"));
  run("secret-tool clear service " + service + " username kis:demo application other-app");
}

// Another home (another process) adds and deletes items of the same service while this one
// lists it: an item gone between the search and its loading is no failure of the listing.
TEST(Keychain, ListingWhileAnotherHomeDeletesItsItems) {
  auto ours = make_libsecret_keychain(std::chrono::seconds(10), "/home/u/ours/.priceloom");
  auto theirs = make_libsecret_keychain(std::chrono::seconds(10), "/home/u/theirs/.priceloom");
  const std::string service = std::string(kService) + "-churn";
  ours->write(service, "kis:real:r1", Secret("ours"));
  std::atomic<bool> done{false};
  std::atomic<int> churn_failures{0};
  std::thread churn;
  const keychain_test::StopAndJoin joiner(done, churn);
  churn = std::thread([&] {
    for (int i = 0; !done && i < 2000; ++i) {
      const std::string user = "kis:real:t" + std::to_string(i % 4);
      try {
        theirs->write(service, user, Secret("x"));
        theirs->remove(service, user);
      } catch (const std::exception&) {
        ++churn_failures;
      }
    }
  });
  for (int i = 0; i < 60; ++i) {
    try {
      EXPECT_EQ(ours->users(service), std::vector<std::string>{"kis:real:r1"});
    } catch (const KeychainError& e) {
      ADD_FAILURE() << e.type_name() << ": " << e.detail().value_or(e.message());
      break;
    }
  }
  done = true;
  churn.join();
  EXPECT_EQ(churn_failures.load(), 0);
  ours->remove(service, "kis:real:r1");
  EXPECT_TRUE(theirs->users(service).empty());
}

TEST(Keychain, WritableWhenUnlocked) {
  auto kc = make_libsecret_keychain();
  kc->check_writable();
}

// Items another home wrote are taken only as the caller's rule says: read, overwritten into
// this home's, removed, or claimed (marked for this home). A mark naming this home's folder by
// an old path that now links to it is this home's own.
TEST(Keychain, OtherHomesItemsOnlyByTheRule) {
  const std::string service = std::string(kService) + "-adopt";
  auto a = make_libsecret_keychain(10s, "/home/u/moved-from/.priceloom");
  auto b = make_libsecret_keychain(10s, "/home/u/moved-to/.priceloom");
  const AdoptRule never = [](const std::string&) { return false; };
  std::vector<std::string> asked;
  const AdoptRule gone = [&](const std::string& mark) {
    asked.push_back(mark);
    return true;
  };
  for (const char* user : {"kis:real:r1", "kis:real:r2", "kis:real:r3", "kis:real:r4"}) a->write(service, user, Secret(user));

  EXPECT_FALSE(b->read(service, "kis:real:r1"));
  EXPECT_FALSE(b->read(service, "kis:real:r1", never));
  EXPECT_EQ(b->read(service, "kis:real:r1", gone)->reveal(), "kis:real:r1");
  EXPECT_EQ(asked, std::vector<std::string>{"/home/u/moved-from/.priceloom"});
  expect_kind<KeychainEntryMissing>([&] { b->remove(service, "kis:real:r1", never); }, "KeychainEntryMissing");
  EXPECT_FALSE(b->claim(service, "kis:real:r1", never));
  EXPECT_TRUE(b->users(service).empty());

  // claimed: the text is this home's now, the other home's item is gone
  EXPECT_TRUE(b->claim(service, "kis:real:r1", gone));
  EXPECT_FALSE(b->claim(service, "kis:real:r1", gone));
  EXPECT_EQ(b->read(service, "kis:real:r1")->reveal(), "kis:real:r1");
  EXPECT_FALSE(a->read(service, "kis:real:r1"));
  // written over: the same
  b->write(service, "kis:real:r2", Secret("new"), gone);
  EXPECT_FALSE(a->read(service, "kis:real:r2"));
  EXPECT_EQ(b->read(service, "kis:real:r2")->reveal(), "new");
  // removed: the other home's item goes too
  b->remove(service, "kis:real:r3", gone);
  EXPECT_FALSE(a->read(service, "kis:real:r3"));
  EXPECT_EQ(b->users(service), (std::vector<std::string>{"kis:real:r1", "kis:real:r2"}));
  EXPECT_EQ(a->users(service), std::vector<std::string>{"kis:real:r4"});

  // the old path of a folder now links to it
  char tmpl[] = "/tmp/priceloom-keychain-XXXXXX";
  const std::filesystem::path dir = std::filesystem::canonical(::mkdtemp(tmpl));
  const auto old_path = dir / "old";
  std::filesystem::create_directory(old_path);
  make_libsecret_keychain(10s, old_path.string())->write(service, "kis:real:r5", Secret("linked"));
  std::filesystem::rename(old_path, dir / "new");
  std::filesystem::create_directory_symlink(dir / "new", old_path);
  auto linked = make_libsecret_keychain(10s, (dir / "new").string());
  EXPECT_EQ(linked->read(service, "kis:real:r5")->reveal(), "linked");
  EXPECT_EQ(linked->users(service), std::vector<std::string>{"kis:real:r5"});
  linked->remove(service, "kis:real:r5");
  std::filesystem::remove_all(dir);

  for (const auto& user : b->users(service)) b->remove(service, user);
  a->remove(service, "kis:real:r4");
}

// Each item of (service, user), the secret left out: its label, then its attributes (the
// schema name among them) sorted, joined by " | ".
std::vector<std::string> items_of(const std::string& service, const std::string& user) {
  GHashTable* attributes = g_hash_table_new(g_str_hash, g_str_equal);
  g_hash_table_insert(attributes, const_cast<char*>("service"), const_cast<char*>(service.c_str()));
  g_hash_table_insert(attributes, const_cast<char*>("username"), const_cast<char*>(user.c_str()));
  GError* error = nullptr;
  GList* found = secret_service_search_sync(nullptr, nullptr, attributes, SECRET_SEARCH_ALL, nullptr, &error);
  g_hash_table_unref(attributes);
  EXPECT_FALSE(error) << (error ? error->message : "");
  if (error) g_error_free(error);
  std::vector<std::string> out;
  for (GList* at = found; at; at = at->next) {
    auto* item = static_cast<SecretItem*>(at->data);
    gchar* label = secret_item_get_label(item);
    std::vector<std::string> pairs;
    GHashTable* held = secret_item_get_attributes(item);
    GHashTableIter iter;
    gpointer key = nullptr;
    gpointer value = nullptr;
    g_hash_table_iter_init(&iter, held);
    while (g_hash_table_iter_next(&iter, &key, &value)) {
      pairs.push_back(std::string(static_cast<const char*>(key)) + "=" + static_cast<const char*>(value));
    }
    g_hash_table_unref(held);
    std::sort(pairs.begin(), pairs.end());
    std::string joined = label ? label : "";
    for (const auto& pair : pairs) joined += " | " + pair;
    out.push_back(joined);
    g_free(label);
  }
  g_list_free_full(found, g_object_unref);
  std::sort(out.begin(), out.end());
  return out;
}

// An item an older build wrote (no mark; with this program's schema name, or with none) is
// marked for this home by a claim that asks for it: in place, the text, label and the one
// item kept, so another home no longer reads it without adopting it nor removes it. A home
// that has an item of its own, a claim that does not ask, and items of other programs leave
// it as found.
TEST(Keychain, AClaimMarksAnOlderBuildsItemInPlace) {
  const std::string service = std::string(kService) + "-mark";
  const std::string mark = "/home/u/reader/.priceloom";
  auto kc = make_libsecret_keychain(10s, mark);
  auto other = make_libsecret_keychain(10s, "/home/u/other/.priceloom");
  const auto text = [](const std::optional<Secret>& found) { return found ? std::string(found->reveal()) : "(none)"; };
  struct Case {
    const char* user;
    const char* schema;  // empty: secret-tool's generic one
  } cases[] = {{"kis:real:rold1", " xdg:schema io.priceloom.Keychain"}, {"kis:real:rold2", ""}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.user);
    store_with_tool("service " + service + " username " + c.user + c.schema, "older-text");
    EXPECT_FALSE(kc->claim(service, c.user, {})) << "not asked for";
    EXPECT_FALSE(kc->claim(service, c.user, [](const std::string&) { return true; })) << "no other home's item";
    EXPECT_TRUE(kc->users(service).empty());
    EXPECT_EQ(text(other->read(service, c.user)), "older-text") << "unmarked: every home reads it";

    EXPECT_TRUE(kc->claim(service, c.user, {}, true));
    EXPECT_FALSE(kc->claim(service, c.user, {}, true)) << "marked already";
    EXPECT_EQ(text(kc->read(service, c.user)), "older-text");
    EXPECT_EQ(items_of(service, c.user),
              std::vector<std::string>{"other | priceloom_home=" + mark + " | service=" + service +
                                       " | username=" + c.user + " | xdg:schema=io.priceloom.Keychain"})
        << "one item, its label kept, marked";
    EXPECT_EQ(kc->users(service), std::vector<std::string>{c.user});
    EXPECT_FALSE(other->read(service, c.user));
    expect_kind<KeychainEntryMissing>([&] { other->remove(service, c.user); }, "KeychainEntryMissing");
    EXPECT_EQ(text(other->read(service, c.user, adopt_any())), "older-text");
    kc->remove(service, c.user);
    EXPECT_TRUE(items_of(service, c.user).empty());
  }

  // this home has its own item of the name: the older one stays unmarked beside it
  store_with_tool("service " + service + " username kis:real:rboth", "older-text");
  kc->write(service, "kis:real:rboth", Secret("ours"));
  const std::vector<std::string> both = items_of(service, "kis:real:rboth");
  ASSERT_EQ(both.size(), 2u);
  EXPECT_FALSE(kc->claim(service, "kis:real:rboth", {}, true));
  EXPECT_EQ(items_of(service, "kis:real:rboth"), both);
  EXPECT_EQ(text(kc->read(service, "kis:real:rboth")), "ours");
  kc->remove(service, "kis:real:rboth");

  // other programs' items of the name are never marked
  const std::vector<std::string> foreign{
      store_with_tool("service " + service + " username kis:real:rforeign xdg:schema org.example.Other", "x"),
      store_with_tool("service " + service + " username kis:real:rforeign application other-app", "y"),
  };
  const std::vector<std::string> found = items_of(service, "kis:real:rforeign");
  ASSERT_EQ(found.size(), 2u);
  EXPECT_FALSE(kc->claim(service, "kis:real:rforeign", adopt_any(), true));
  EXPECT_EQ(items_of(service, "kis:real:rforeign"), found);
  for (const auto& attrs : foreign) run("secret-tool clear " + attrs);
}

// Another program removes items of the same service while this one lists and reads its own:
// an item gone between the search and the reading of its attributes is left out, never a
// failed call.
TEST(Keychain, ItemsRemovedDuringASearchAreLeftOut) {
  const std::string service = std::string(kService) + "-churn";
  auto ours = make_libsecret_keychain(10s, "/home/u/ours/.priceloom");
  ours->write(service, "kis:real:rmine", Secret("mine"));
  std::atomic<bool> stop{false};
  std::atomic<int> churned{0};
  std::atomic<int> churn_failures{0};
  std::thread churn;
  const keychain_test::StopAndJoin joiner(stop, churn);
  churn = std::thread([&] {
    auto theirs = make_libsecret_keychain(10s, "/home/u/theirs/.priceloom");
    while (!stop) {
      try {
        for (int i = 0; i < 16; ++i) theirs->write(service, "kis:real:rc" + std::to_string(i), Secret("x"));
        for (int i = 0; i < 16; ++i) theirs->remove(service, "kis:real:rc" + std::to_string(i));
        ++churned;
      } catch (const std::exception&) {
        ++churn_failures;
      }
    }
  });
  int listings = 0;
  // both sides at work together for a while: many listings over several rounds of changes
  while ((listings < 80 || churned < 5) && listings < 5000) {
    try {
      EXPECT_EQ(ours->users(service), std::vector<std::string>{"kis:real:rmine"});
    } catch (const KeychainError& e) {
      ADD_FAILURE() << "listing " << listings << ": " << e.type_name() << " " << e.detail().value_or("");
    }
    ++listings;
  }
  stop = true;
  churn.join();
  EXPECT_GE(churned.load(), 5);
  EXPECT_EQ(churn_failures.load(), 0);
  ours->remove(service, "kis:real:rmine");
}

// Runs only in the child started by NoSessionBus, which has no bus address.
TEST(KeychainChild, NoSessionBusChild) {
  if (!std::getenv("PRICELOOM_KEYCHAIN_CHILD")) GTEST_SKIP() << "runs in the child of NoSessionBus";
  auto kc = make_libsecret_keychain();
  expect_kind<KeychainUnavailable>([&] { kc->read(kService, "x:real"); }, "KeychainUnavailable");
  expect_kind<KeychainUnavailable>([&] { kc->write(kService, "x:real", Secret("v")); }, "KeychainUnavailable");
  expect_kind<KeychainUnavailable>([&] { kc->remove(kService, "x:real"); }, "KeychainUnavailable");
  expect_kind<KeychainUnavailable>([&] { kc->users(kService); }, "KeychainUnavailable");
  expect_kind<KeychainUnavailable>([&] { kc->check_writable(); }, "KeychainUnavailable");
}

TEST(Keychain, NoSessionBus) {
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    ::unsetenv("DISPLAY");
    ::setenv("PRICELOOM_KEYCHAIN_CHILD", "1", 1);
    ::setenv("PRICELOOM_KEYCHAIN_TEST_PROBE", "0", 1);  // the child shows a keychain that is not there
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
  store_with_tool(std::string("service ") + kService + " username delta:real:rolder", "older-text");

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
  expect_kind<KeychainLocked>([&] { kc->check_writable(); }, "KeychainLocked");
  // an older build's item is not marked, and stays as it was
  const std::vector<std::string> older = items_of(kService, "delta:real:rolder");
  ASSERT_EQ(older.size(), 1u);
  expect_kind<KeychainLocked>([&] { kc->claim(kService, "delta:real:rolder", {}, true); }, "KeychainLocked");
  EXPECT_EQ(items_of(kService, "delta:real:rolder"), older);
  // names are no secret: a locked keychain still says what it holds, so nothing reads as absent
  EXPECT_EQ(kc->users(kService), std::vector<std::string>{"delta:real"});
  // a locked keychain never reads as "absent", and fails without waiting for a person
  EXPECT_LT(std::chrono::steady_clock::now() - started, 12s);
}

}  // namespace
}  // namespace priceloom
