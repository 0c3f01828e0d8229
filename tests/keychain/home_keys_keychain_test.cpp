// The keys of a product home against a real Secret Service: a home folder that was moved keeps
// its keys, a copy of a home never deletes what the original still uses, a slot without the
// home mark becomes the home's that reads it, and cleanups finish while other programs keep
// changing the keychain. Run through tests/support/with-keyring.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "connections/test_util.h"
#include "connections/token_cache.h"
#include "console/link_dispatch.h"
#include "keychain/keychain_fixture.h"
#include "platform/keychain.h"

namespace priceloom::console {
namespace {

namespace fs = std::filesystem;
using connections::test::TempDir;

constexpr const char* kSlots = "priceloom-broker-kis";
constexpr const char* kTokens = "priceloom-broker-token-kis";

Json hk_request(const char* action) { return Json{{"contract_version", 1}, {"action", action}, {"provider", "kis"}}; }

connections::SecretPayload hk_keys(const std::string& key, const std::string& secret) {
  const Json fields{{"app_key", key}, {"app_secret", secret}};
  return connections::SecretPayload::from_request(connections::registry().require("kis").credential_schema, &fields);
}

const Json hk_verdicts{{"auth", "ok"}, {"kr_intraday", "available"}, {"us_intraday", "available"}};

// connects kis "real" in `home` with the keys and a cached token; gives the slot's user name
std::string hk_connect(const fs::path& home, const connections::SecretPayload& keys, const char* token) {
  BrokerService service(nullptr, home);
  service.save_verified("kis", "real", keys, hk_verdicts);
  connections::TokenStore(keychain_for_home(home)).save("kis", "real", connections::credential_fingerprint(keys),
                                                       Secret(token), 4e9);
  return "kis:real:" + service.state()["providers"]["kis"]["profiles"]["real"]["credential_ref"].get<std::string>();
}

// what any home can see of a name: this program's items of every home
std::optional<Secret> hk_anywhere(const char* service, const std::string& user) {
  return make_libsecret_keychain(std::chrono::seconds(10), "/nowhere")->read(service, user, adopt_any());
}

// Makes the slot of `home`'s kis "real" keys as a build before the home mark wrote it: the same
// name, schema name and text, no mark.
void hk_unmark(const fs::path& home, const std::string& slot) {
  const auto keychain = keychain_for_home(home);
  const std::optional<Secret> text = keychain->read(kSlots, slot);
  ASSERT_TRUE(text);
  keychain->remove(kSlots, slot);
  // the name is letters, digits and colons only
  FILE* tool = ::popen(("secret-tool store --label='PriceLoom priceloom-broker-kis' service priceloom-broker-kis "
                        "username " + slot + " xdg:schema io.priceloom.Keychain").c_str(),
                       "w");
  ASSERT_TRUE(tool);
  std::fwrite(text->reveal().data(), 1, text->reveal().size(), tool);
  ASSERT_EQ(::pclose(tool), 0);
  ASSERT_TRUE(keychain->users(kSlots).empty());
}

std::string hk_output(const std::string& command) {
  std::string text;
  FILE* tool = ::popen(command.c_str(), "r");
  if (!tool) return text;
  std::array<char, 512> buf{};
  while (std::size_t n = std::fread(buf.data(), 1, buf.size(), tool)) text.append(buf.data(), n);
  ::pclose(tool);
  return text;
}

// the home marks of the items of the slot's name, sorted, "" for each item without one; no
// secret is read (secret-tool prints the attributes to stderr, the rest to stdout)
std::vector<std::string> hk_marks(const std::string& slot) {
  const std::string search = "secret-tool search --all service priceloom-broker-kis username " + slot;
  std::vector<std::string> marks;
  std::size_t items = 0;
  auto lines = [](const std::string& text, auto&& each) {
    for (std::size_t at = 0; at < text.size();) {
      const std::size_t end = std::min(text.find('\n', at), text.size());
      each(text.substr(at, end - at));
      at = end + 1;
    }
  };
  lines(hk_output(search + " 2>/dev/null"), [&](const std::string& line) { items += line.rfind("[/", 0) == 0; });
  const std::string home = "attribute.priceloom_home = ";
  lines(hk_output(search + " 2>&1 >/dev/null"), [&](const std::string& line) {
    if (line.rfind(home, 0) == 0) marks.push_back(line.substr(home.size()));
  });
  while (marks.size() < items) marks.emplace_back();
  std::sort(marks.begin(), marks.end());
  return marks;
}

// A home folder moved (and reached under another spelling): its state names the slot, so the
// slot and the token of its keys are this home's whatever mark they carry. The first read
// marks the slot for the new folder; a new home at the old path deletes nothing of it; a
// disconnect in the moved home removes them. Another home's keys stay.
TEST(HomeKeys, AMovedHomeKeepsItsKeysAndRemovesThemWhenAsked) {
  TempDir dir;
  const fs::path before = dir.path() / "old" / ".priceloom";
  const fs::path after = dir.path() / "new" / ".priceloom";
  const fs::path other = dir.path() / "other" / ".priceloom";
  const auto keys = hk_keys("MOVED-KEY", "MOVED-SECRET");
  const std::string fingerprint = connections::credential_fingerprint(keys);
  const std::string token = "real:" + fingerprint;
  const std::string slot = hk_connect(before, keys, "MOVED-TOKEN");
  const std::string other_slot = hk_connect(other, hk_keys("OTHER-KEY", "OTHER-SECRET"), "OTHER-TOKEN");
  fs::create_directories(after.parent_path());
  fs::rename(before, after);

  for (const fs::path& spelling : {after, fs::path(after.string() + "/"), after.parent_path() / "." / ".priceloom"}) {
    BrokerService moved(nullptr, spelling);
    EXPECT_EQ(moved.status("kis")["profiles"]["real"]["configured"], true) << spelling;
  }
  const auto read = connections::read_credentials(*keychain_for_home(after), "kis", "real",
                                                  Json(slot.substr(slot.rfind(':') + 1)));
  ASSERT_TRUE(read.payload) << read.issue;
  EXPECT_EQ(read.payload->get("app_secret").reveal(), "MOVED-SECRET");
  const auto cached = connections::TokenStore(keychain_for_home(after)).load("kis", "real", fingerprint);
  ASSERT_TRUE(cached);
  EXPECT_EQ(cached->token.reveal(), "MOVED-TOKEN");
  EXPECT_EQ(keychain_for_home(after)->users(kSlots), std::vector<std::string>{slot}) << "marked at its first read";
  EXPECT_TRUE(keychain_for_home(before)->users(kSlots).empty());
  EXPECT_TRUE(keychain_for_home(after)->users(kTokens).empty()) << "the token is marked at its next refresh";

  // a new home at the old path, with nothing and with a connection of its own: every deleting
  // action there leaves the moved home's keys and token, and names none of the slot
  fs::create_directories(before);
  BrokerService fresh(nullptr, before);
  for (const char* action : {"recover_cleanup", "disconnect_provider"}) {
    const Json done = handle_request(hk_request(action), &fresh);
    EXPECT_EQ(done["ok"], true) << action << ": " << done.dump();
    for (const auto& item : done["keychain_unnamed"]) EXPECT_NE(item["entry"], "credentials") << done.dump();
  }
  EXPECT_TRUE(hk_anywhere(kSlots, slot));
  EXPECT_TRUE(hk_anywhere(kTokens, token));

  BrokerService moved(nullptr, after);
  const Json recovered = handle_request(hk_request("recover_cleanup"), &moved);
  EXPECT_EQ(recovered["ok"], true) << recovered.dump();
  EXPECT_EQ(recovered["keychain_unnamed"], Json::array());
  EXPECT_EQ(keychain_for_home(after)->users(kSlots), std::vector<std::string>{slot});
  EXPECT_EQ(hk_anywhere(kSlots, slot)->reveal().find("MOVED-SECRET") != std::string::npos, true);

  const Json gone = handle_request(hk_request("disconnect_provider"), &moved);
  EXPECT_EQ(gone["ok"], true) << gone.dump();
  EXPECT_FALSE(hk_anywhere(kSlots, slot));
  EXPECT_FALSE(hk_anywhere(kTokens, token));
  // the other home's keys and token are where they were
  EXPECT_TRUE(keychain_for_home(other)->read(kSlots, other_slot));
  BrokerService untouched(nullptr, other);
  EXPECT_EQ(untouched.status("kis")["profiles"]["real"]["configured"], true);
  EXPECT_EQ(handle_request(hk_request("disconnect_provider"), &untouched)["ok"], true);
  EXPECT_FALSE(hk_anywhere(kSlots, other_slot));
}

// Moved without a recovery: the disconnect in the new folder still removes the keys the state
// names and their token, though they carry the old folder's mark.
TEST(HomeKeys, AMovedHomeDisconnectsWithoutARecoveryFirst) {
  TempDir dir;
  const fs::path before = dir.path() / "a" / ".priceloom";
  const fs::path after = dir.path() / "b";
  const auto keys = hk_keys("MOVED2-KEY", "MOVED2-SECRET");
  const std::string slot = hk_connect(before, keys, "MOVED2-TOKEN");
  fs::rename(before, after);
  BrokerService moved(nullptr, after);
  const Json gone = handle_request(hk_request("disconnect_provider"), &moved);
  EXPECT_EQ(gone["ok"], true) << gone.dump();
  EXPECT_FALSE(hk_anywhere(kSlots, slot));
  EXPECT_FALSE(hk_anywhere(kTokens, "real:" + connections::credential_fingerprint(keys)));
}

// A copy of a home names the same slot as the original, which still uses it: the copy reads
// the keys, and its disconnect forgets them without deleting what the original needs.
TEST(HomeKeys, ACopyOfAHomeNeverDeletesTheOriginalsKeys) {
  TempDir dir;
  const fs::path original = dir.path() / "orig" / ".priceloom";
  const fs::path copy = dir.path() / "copy" / ".priceloom";
  const auto keys = hk_keys("COPY-KEY", "COPY-SECRET");
  const std::string slot = hk_connect(original, keys, "COPY-TOKEN");
  fs::create_directories(copy);
  fs::copy_file(original / "broker_state.json", copy / "broker_state.json");
  BrokerService copied(nullptr, copy);
  EXPECT_EQ(copied.status("kis")["profiles"]["real"]["configured"], true);
  for (const char* action : {"recover_cleanup", "disconnect_provider", "recover_cleanup"}) {
    const Json answer = handle_request(hk_request(action), &copied);
    EXPECT_EQ(answer["ok"], true) << action << ": " << answer.dump();
  }
  EXPECT_FALSE(copied.state()["providers"].contains("kis"));
  BrokerService kept(nullptr, original);
  EXPECT_EQ(kept.status("kis")["profiles"]["real"]["configured"], true);
  EXPECT_EQ(keychain_for_home(original)->users(kSlots), std::vector<std::string>{slot});
  EXPECT_EQ(handle_request(hk_request("disconnect_provider"), &kept)["ok"], true);
  EXPECT_FALSE(hk_anywhere(kSlots, slot));
}

// A slot a build before the home mark wrote carries no mark. The first read by the home whose
// state names it (status) marks it as that home's, the one item with its text kept. A copy of
// the home made after that reads the keys, and its disconnect only forgets them: the original
// still reads them and its token, and its own disconnect removes them. A home that
// disconnects before it ever read its unmarked slot removes it as well.
TEST(HomeKeys, AnUnmarkedSlotBecomesTheHomesThatReadsIt) {
  TempDir dir;
  const fs::path original = dir.path() / "orig" / ".priceloom";
  const fs::path copy = dir.path() / "copy" / ".priceloom";
  const auto keys = hk_keys("UNMARKED-KEY", "UNMARKED-SECRET");
  const std::string token = "real:" + connections::credential_fingerprint(keys);
  const std::string slot = hk_connect(original, keys, "UNMARKED-TOKEN");
  hk_unmark(original, slot);
  ASSERT_EQ(hk_marks(slot), std::vector<std::string>{""});

  BrokerService home(nullptr, original);
  EXPECT_EQ(home.status("kis")["profiles"]["real"]["configured"], true);
  EXPECT_EQ(hk_marks(slot), std::vector<std::string>{keychain_home_mark(original)}) << "marked at its first read";
  EXPECT_EQ(keychain_for_home(original)->users(kSlots), std::vector<std::string>{slot});
  EXPECT_EQ(home.status("kis")["profiles"]["real"]["configured"], true);

  fs::create_directories(copy);
  fs::copy_file(original / "broker_state.json", copy / "broker_state.json");
  BrokerService copied(nullptr, copy);
  EXPECT_EQ(copied.status("kis")["profiles"]["real"]["configured"], true) << "the copy shares the keys";
  const Json forgot = handle_request(hk_request("disconnect_provider"), &copied);
  EXPECT_EQ(forgot["ok"], true) << forgot.dump();
  EXPECT_FALSE(copied.state()["providers"].contains("kis"));
  EXPECT_EQ(copied.status("kis")["profiles"]["real"]["configured"], false);

  EXPECT_EQ(hk_marks(slot), std::vector<std::string>{keychain_home_mark(original)});
  EXPECT_TRUE(hk_anywhere(kTokens, token));
  EXPECT_EQ(home.status("kis")["profiles"]["real"]["configured"], true);
  const auto read = connections::read_credentials(*keychain_for_home(original), "kis", "real",
                                                  Json(slot.substr(slot.rfind(':') + 1)));
  ASSERT_TRUE(read.payload) << read.issue;
  EXPECT_EQ(read.payload->get("app_secret").reveal(), "UNMARKED-SECRET");

  const Json gone = handle_request(hk_request("disconnect_provider"), &home);
  EXPECT_EQ(gone["ok"], true) << gone.dump();
  EXPECT_TRUE(hk_marks(slot).empty());
  EXPECT_FALSE(hk_anywhere(kTokens, token));
  EXPECT_EQ(home.status("kis")["profiles"]["real"]["configured"], false);

  // never read before its own disconnect
  const fs::path unread = dir.path() / "unread" / ".priceloom";
  const std::string unread_slot = hk_connect(unread, hk_keys("UNREAD-KEY", "UNREAD-SECRET"), "UNREAD-TOKEN");
  hk_unmark(unread, unread_slot);
  BrokerService never_read(nullptr, unread);
  const Json removed = handle_request(hk_request("disconnect_provider"), &never_read);
  EXPECT_EQ(removed["ok"], true) << removed.dump();
  EXPECT_TRUE(hk_marks(unread_slot).empty());
}

// Another program (here: another home's process) keeps adding and removing items of the same
// services while disconnect_provider and recover_cleanup run: every round removes this home's
// named keys, lists the keychain and reports the one item no state names, nothing else.
TEST(HomeKeys, CleanupsFinishWhileTheKeychainKeepsChanging) {
  TempDir dir;
  std::atomic<bool> stop{false};
  std::atomic<int> churned{0};
  std::thread churn;
  const keychain_test::StopAndJoin joiner(stop, churn);
  churn = std::thread([&] {
    auto busy = make_libsecret_keychain(std::chrono::seconds(10), (dir.path() / "busy").string());
    std::vector<std::string> users;
    for (int i = 0; i < 12; ++i) users.push_back("kis:real:rchurn" + std::to_string(i));
    while (!stop) {
      try {
        for (const auto& user : users) {
          busy->write(kSlots, user, Secret("x"));
          busy->write(kTokens, user, Secret("y"));
        }
        for (const auto& user : users) {
          busy->remove(kSlots, user);
          busy->remove(kTokens, user);
        }
        ++churned;
      } catch (const std::exception&) {
        // the churn only has to keep going
      }
    }
  });
  const fs::path home = dir.path() / "home";
  for (int round = 0; round < 12; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const std::string slot =
        hk_connect(home, hk_keys("CHURN-KEY-" + std::to_string(round), "CHURN-SECRET"), "CHURN-TOKEN");
    BrokerService service(nullptr, home);
    // a leftover the state does not name: reported, never deleted
    const std::string left = "kis:demo:rleft" + std::to_string(round);
    keychain_for_home(home)->write(kSlots, left, Secret("{}"));
    std::vector<const char*> actions{"disconnect_provider"};
    if (round % 2 == 1) actions.insert(actions.begin(), "recover_cleanup");
    for (const char* action : actions) {
      const Json answer = handle_request(hk_request(action), &service);
      EXPECT_EQ(answer["ok"], true) << action << ": " << answer.dump();
      EXPECT_EQ(answer["warnings"].size(), 1u) << action << ": " << answer.dump();
      EXPECT_EQ(answer["keychain_unnamed"],
                Json::array({Json{{"provider", "kis"}, {"profile", "demo"}, {"credential_ref", "rleft" + std::to_string(round)},
                                  {"entry", "credentials"}}}));
      EXPECT_TRUE(keychain_for_home(home)->read(kSlots, left)) << action;
      const bool connected = std::string(action) == "recover_cleanup";
      const std::vector<std::string> listed =
          connected ? std::vector<std::string>{left, slot} : std::vector<std::string>{left};
      EXPECT_EQ(keychain_for_home(home)->users(kSlots), listed) << action;
    }
    EXPECT_TRUE(keychain_for_home(home)->users(kTokens).empty());
    EXPECT_FALSE(hk_anywhere(kSlots, slot));
    keychain_for_home(home)->remove(kSlots, left);  // by hand, as the README says
  }
  stop = true;
  churn.join();
  EXPECT_GT(churned.load(), 0);
}

}  // namespace
}  // namespace priceloom::console
