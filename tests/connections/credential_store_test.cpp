#include "connections/credential_store.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>

#include "connections/test_util.h"
#include "connections/file_keychain.h"
#include "connections/token_cache.h"
#include "platform/files.h"

namespace priceloom::connections {
namespace {

using connections::test::TempDir;

SecretPayload kis_payload(const char* key, const char* secret) {
  const Json creds{{"app_key", key}, {"app_secret", secret}};
  return SecretPayload::from_request(registry().require("kis").credential_schema, &creds);
}

const Json kVerdicts{{"auth", "ok"}, {"kr_intraday", "available"}, {"us_intraday", "unavailable"}};

class CredentialStoreTest : public ::testing::Test {
 protected:
  Json state() const { return load_state_v2(dir_.path()); }
  Json profile(const char* provider, const char* name) const { return state()["providers"][provider]["profiles"][name]; }
  std::shared_ptr<MemoryKeychain> kc_ = std::make_shared<MemoryKeychain>();
  TempDir dir_;
  CredentialStore store_{kc_, dir_.path()};
};

TEST_F(CredentialStoreTest, StageThenCommitReplacesTheOldSlot) {
  const auto first = store_.stage("kis", "real", kis_payload("K1", "S1"));
  EXPECT_EQ(first.credential_ref.size(), 25u);
  EXPECT_EQ(first.credential_ref[0], 'r');
  EXPECT_EQ(state()["pending_operations"][0]["op"], "stage");
  const std::string user1 = "kis:real:" + first.credential_ref;
  EXPECT_EQ(store_.username("kis", "real", first.credential_ref), user1);
  EXPECT_EQ(kc_->peek("priceloom-broker-kis", user1)->reveal(), R"({"v": 1, "fields": {"app_key": "K1", "app_secret": "S1"}})");
  store_.commit(first, kVerdicts);
  const Json p1 = profile("kis", "real");
  EXPECT_EQ(p1["credential_ref"], first.credential_ref);
  EXPECT_EQ(p1["verified"], true);
  EXPECT_EQ(p1["capabilities"], kVerdicts);
  EXPECT_EQ(p1["verified_at"].get<std::string>().size(), 20u);
  EXPECT_EQ(state()["primary_provider"], "kis");
  EXPECT_TRUE(state()["pending_operations"].empty());

  // a token cached for the first keys goes with their slot
  TokenStore tokens(kc_);
  const std::string fp1 = credential_fingerprint(kis_payload("K1", "S1"));
  tokens.save("kis", "real", fp1, Secret("TOKEN-1"), 4e9);
  const auto second = store_.stage("kis", "real", kis_payload("K2", "S2"));
  store_.commit(second, kVerdicts);
  EXPECT_EQ(profile("kis", "real")["credential_ref"], second.credential_ref);
  EXPECT_EQ(state()["providers"]["kis"]["generation"], 2);
  EXPECT_EQ(state()["routing_generation"], 2);
  EXPECT_FALSE(kc_->peek("priceloom-broker-kis", user1));
  EXPECT_FALSE(kc_->peek("priceloom-broker-token-kis", "real:" + fp1));
  EXPECT_EQ(kc_->entries().size(), 1u);
  EXPECT_TRUE(state()["pending_operations"].empty());
  auto read = read_credentials(*kc_, "kis", "real", second.credential_ref);
  ASSERT_TRUE(read.payload);
  EXPECT_EQ(read.payload->get("app_secret").reveal(), "S2");
  // the state file names the slot, never a key
  const std::string bytes = connections::test::read_bytes(dir_.path() / "broker_state.json");
  for (const char* s : {"K1", "S1", "K2", "S2", "TOKEN"}) EXPECT_EQ(bytes.find(s), std::string::npos) << s;
}

TEST_F(CredentialStoreTest, LegacyReferenceReadsTheVersionOneSlot) {
  connections::test::write_bytes(dir_.path() / "broker_state.json",
                                 R"({"connection_generation": 4, "active_provider": "kis", "active_profile": "demo", "data_source_mode": "auto"})");
  kc_->put("priceloom-broker-kis", "kis:demo", R"({"app_key": "LK", "app_secret": "LS"})");
  EXPECT_EQ(profile("kis", "demo")["credential_ref"], "legacy");
  EXPECT_EQ(store_.username("kis", "demo", "legacy"), "kis:demo");
  EXPECT_EQ(store_.get_raw("kis", "kis:demo")->reveal(), R"({"app_key": "LK", "app_secret": "LS"})");
  auto read = read_credentials(*kc_, "kis", "demo", "legacy");
  ASSERT_TRUE(read.payload);
  EXPECT_EQ(read.payload->get("app_key").reveal(), "LK");
  // replacing it retires the version-1 slot
  store_.commit(store_.stage("kis", "demo", kis_payload("NK", "NS")), kVerdicts);
  EXPECT_FALSE(kc_->peek("priceloom-broker-kis", "kis:demo"));

  struct Case {
    const char* text;
    const char* issue;
  } cases[] = {{nullptr, "credential_missing"},
               {"", "credential_missing"},
               {"not json", "credential_unreadable"},
               {R"({"v": 1, "fields": {"app_key": "k"}})", "credential_unreadable"},
               {R"({"v": 1, "fields": {"app_key": "k", "app_secret": "s"}})", ""}};
  for (const auto& c : cases) {
    if (c.text) {
      kc_->put("priceloom-broker-kis", "kis:real:rX", c.text);
    }
    EXPECT_EQ(read_credentials(*kc_, "kis", "real", "rX").issue, c.issue) << (c.text ? c.text : "(none)");
  }
  kc_->fail(KeychainOp::Read, "kis:real:rX");
  EXPECT_EQ(read_credentials(*kc_, "kis", "real", "rX").issue, "keychain_unavailable");
  EXPECT_THROW(store_.get_raw("kis", "kis:real:rX"), KeychainUnavailableError);
}

// A slot is marked for the home at its first read, as a best effort: a keychain that reads but
// refuses or fails that change still gives the keys, and the slot stays as it was.
TEST_F(CredentialStoreTest, AReadThatCannotMarkTheSlotStillGivesTheKeys) {
  struct Unmarkable : MemoryKeychain {
    std::string kind;
    int asked = 0;
    bool claim(std::string_view, std::string_view, const AdoptRule&, bool unmarked) override {
      ++asked;
      EXPECT_TRUE(unmarked);
      throw_keychain_error(kind, "injected failure");
    }
  };
  for (const char* kind : {"KeychainAccessDenied", "KeychainLocked", "KeychainTimeout", "KeychainError", "KeychainLibraryMissing"}) {
    SCOPED_TRACE(kind);
    auto kc = std::make_shared<Unmarkable>();
    kc->kind = kind;
    kc->put("priceloom-broker-kis", "kis:real:rOLD", R"({"v": 1, "fields": {"app_key": "OK", "app_secret": "OS"}})");
    const auto read = read_credentials(*kc, "kis", "real", "rOLD");
    ASSERT_TRUE(read.payload) << read.issue;
    EXPECT_EQ(read.payload->get("app_secret").reveal(), "OS");
    EXPECT_EQ(CredentialStore(kc, dir_.path()).get_raw("kis", "kis:real:rOLD")->reveal(),
              R"({"v": 1, "fields": {"app_key": "OK", "app_secret": "OS"}})");
    EXPECT_EQ(kc->asked, 2);
    EXPECT_EQ(kc->entries().size(), 1u);
  }
}

TEST_F(CredentialStoreTest, DisableAndCleanUp) {
  store_.commit(store_.stage("kis", "real", kis_payload("K1", "S1")), kVerdicts);
  store_.commit(store_.stage("kis", "demo", kis_payload("K2", "S2")), kVerdicts);
  store_.disable_profile("kis", "demo");
  Json s = state();
  EXPECT_EQ(s["providers"]["kis"]["lifecycle"], "disabled_pending_cleanup");
  EXPECT_EQ(s["providers"]["kis"]["generation"], 3);
  EXPECT_EQ(s["routing_generation"], 3);
  EXPECT_FALSE(provider_capabilities_v2(s, "kis")["connected"].get<bool>());

  // a failing delete: the profile stays out of use, journalled, and is reported
  kc_->fail(KeychainOp::Remove, {}, "KeychainLocked");
  const auto failed = store_.cleanup_disabled("kis", std::nullopt);
  EXPECT_TRUE(failed.removed.empty());
  ASSERT_EQ(failed.failed.size(), 2u);
  EXPECT_EQ(failed.failed[0]["provider"], "kis");
  EXPECT_EQ(failed.failed[0]["profile"], "real");
  s = state();
  EXPECT_EQ(s["providers"]["kis"]["lifecycle"], "disabled_pending_cleanup");
  EXPECT_EQ(s["providers"]["kis"]["profiles"]["real"]["verified"], false);
  EXPECT_TRUE(s["providers"]["kis"]["active_profile"].is_null());
  EXPECT_EQ(s["pending_operations"].size(), 2u);

  kc_->clear_failures();
  // a second attempt does the work once, and leaves no journal behind
  const auto again = store_.cleanup_disabled("kis", std::nullopt);
  const auto done = again + store_.recover_pending();
  EXPECT_EQ(done.removed.size(), 2u);
  EXPECT_TRUE(done.failed.empty());
  s = state();
  EXPECT_FALSE(s["providers"].contains("kis"));
  EXPECT_TRUE(s["primary_provider"].is_null());
  EXPECT_TRUE(s["pending_operations"].empty());
  EXPECT_TRUE(kc_->entries().empty());
}

TEST_F(CredentialStoreTest, SingleProfileEndsOutOfUse) {
  store_.commit(store_.stage("kiwoom", "real", SecretPayload::from_request(
                                                   registry().require("kiwoom").credential_schema,
                                                   std::make_unique<Json>(Json{{"app_key", "a"}, {"secret_key", "b"}}).get())),
                kVerdicts);
  kc_->fail(KeychainOp::Remove, {}, "KeychainAccessDenied");
  const auto r = store_.cleanup_disabled("kiwoom", std::string("real"));
  EXPECT_EQ(r.failed.size(), 1u);
  EXPECT_EQ(profile("kiwoom", "real")["verified"], false);
  EXPECT_TRUE(state()["providers"]["kiwoom"]["active_profile"].is_null());
  kc_->clear_failures();
  const auto ok = store_.cleanup_disabled("kiwoom", std::string("real"));
  EXPECT_EQ(ok.removed.size(), 1u);
  EXPECT_FALSE(state()["providers"]["kiwoom"]["profiles"].contains("real"));
  EXPECT_EQ(state()["providers"]["kiwoom"]["lifecycle"], "connected");  // the record stays
}

TEST_F(CredentialStoreTest, KeychainFailuresAreUnavailableErrors) {
  kc_->fail(KeychainOp::Write, {}, "KeychainLocked");
  try {
    store_.stage("kis", "real", kis_payload("K", "S"));
    ADD_FAILURE();
  } catch (const KeychainUnavailableError& e) {
    EXPECT_EQ(e.message(),
              "자격 증명을 저장할 수 없어요: 자격 증명 저장소(키체인)가 잠겨 있어요(KeychainLocked). 키체인 잠금을 푼 뒤 다시 시도하세요.");
  }
  // the orphaned journal entry is cleaned up later; its slot was never written, so nothing is
  // reported as removed
  kc_->clear_failures();
  const CleanupReport recovered = store_.recover_pending();
  EXPECT_TRUE(recovered.removed.empty());
  EXPECT_TRUE(recovered.failed.empty());
  EXPECT_TRUE(state()["pending_operations"].empty());
}

// A save holds the staging lock from its stage to its commit; recovery takes a stage for
// abandoned only once no save holds it.
TEST_F(CredentialStoreTest, RecoveryLeavesTheStageOfARunningSave) {
  CredentialStore recovery(kc_, dir_.path());
  recovery.staging_wait = std::chrono::milliseconds(50);
  std::string user;
  {
    const auto held = store_.staging_lock();  // the saving run, between its stage and its commit
    const auto staged = store_.stage("kis", "real", kis_payload("K", "S"));
    user = store_.username("kis", "real", staged.credential_ref);
    EXPECT_EQ(recovery.recover_pending(), CleanupReport{});
    EXPECT_TRUE(kc_->peek("priceloom-broker-kis", user));
    store_.commit(staged, kVerdicts);
  }
  EXPECT_TRUE(read_credentials(*kc_, "kis", "real", profile("kis", "real")["credential_ref"]).payload);
  // a stage whose run has ended without committing is abandoned
  const auto lost = store_.stage("kis", "demo", kis_payload("K2", "S2"));
  const auto r = recovery.recover_pending();
  ASSERT_EQ(r.removed.size(), 1u);
  EXPECT_EQ(r.removed[0]["credential_ref"], lost.credential_ref);
  EXPECT_FALSE(kc_->peek("priceloom-broker-kis", store_.username("kis", "demo", lost.credential_ref)));
  EXPECT_TRUE(kc_->peek("priceloom-broker-kis", user));
}

// What the keychain holds of a provider beyond what the state names is reported, never deleted:
// "not named" cannot be proven (a damaged state, a moved or copied home).
TEST_F(CredentialStoreTest, UnnamedItemsAreReportedNeverDeleted) {
  store_.commit(store_.stage("kis", "real", kis_payload("K1", "S1")), kVerdicts);
  const Json kept_ref = profile("kis", "real")["credential_ref"];
  TokenStore tokens(kc_);
  const std::string live_fp = credential_fingerprint(kis_payload("K1", "S1"));
  tokens.save("kis", "real", live_fp, Secret("LIVE"), 4e9);
  const auto running = store_.stage("kis", "demo", kis_payload("K3", "S3"));  // journalled, not committed
  // like this home's own items, under names the state does not hold: another reference, a
  // version-1 slot, tokens of other keys
  kc_->put("priceloom-broker-kis", "kis:real:rOTHER", R"({"v": 1, "fields": {"app_key": "K0", "app_secret": "S0"}})");
  kc_->put("priceloom-broker-kis", "kis:demo", R"({"app_key": "K2", "app_secret": "S2"})");
  kc_->put("priceloom-broker-token-kis", "real:0123456789abcdef", "{}");
  kc_->put("priceloom-broker-kiwoom", "kiwoom:real:rX", "{}");  // another provider's
  const auto before = kc_->entries();

  const UnnamedItems left = store_.unnamed("kis");
  EXPECT_FALSE(left.unlisted);
  const std::vector<Json> expected{
      Json{{"provider", "kis"}, {"profile", "demo"}, {"credential_ref", nullptr}, {"entry", "credentials"}},
      Json{{"provider", "kis"}, {"profile", "real"}, {"credential_ref", "rOTHER"}, {"entry", "credentials"}},
      Json{{"provider", "kis"}, {"profile", "real"}, {"credential_ref", nullptr}, {"entry", "token"}}};
  EXPECT_EQ(left.items, expected);
  // every deleting path of the store: a recovery, a profile's and the whole provider's cleanup
  EXPECT_EQ(store_.recover_pending().removed.size(), 1u);  // the abandoned stage, by its journal entry
  EXPECT_FALSE(kc_->peek("priceloom-broker-kis", "kis:demo:" + running.credential_ref));
  store_.disable_profile("kis", "real");
  const CleanupReport gone = store_.cleanup_disabled("kis", std::nullopt);
  ASSERT_EQ(gone.removed.size(), 1u);
  EXPECT_EQ(gone.removed[0]["credential_ref"], kept_ref);
  std::set<std::string> left_over;
  for (const auto& [key, value] : kc_->entries()) left_over.insert(key.first + " " + key.second);
  EXPECT_EQ(left_over, (std::set<std::string>{"priceloom-broker-kis kis:real:rOTHER", "priceloom-broker-kis kis:demo",
                                              "priceloom-broker-token-kis real:0123456789abcdef",
                                              "priceloom-broker-kiwoom kiwoom:real:rX"}));
  EXPECT_EQ(before.size(), left_over.size() + 3);  // the kept slot, its token and the stage
  // a lost state file names nothing: still nothing goes, and all of it is reported
  fs::remove(dir_.path() / "broker_state.json");
  EXPECT_EQ(store_.recover_pending(), CleanupReport{});
  EXPECT_EQ(store_.unnamed("kis").items.size(), 3u);
  EXPECT_EQ(kc_->entries().size(), left_over.size());
  // a keychain that cannot even list: nothing found, and said so
  kc_->fail(KeychainOp::List, {}, "KeychainUnavailable");
  const UnnamedItems unlisted = store_.unnamed("kis");
  EXPECT_TRUE(unlisted.items.empty());
  EXPECT_EQ(unlisted.unlisted, std::optional<std::string>("KeychainUnavailable"));
}

// Keys the broker did not judge never take the place of verified ones.
TEST_F(CredentialStoreTest, UnjudgedKeysAreNeverSaved) {
  store_.save("kis", "real", kis_payload("K1", "S1"), kVerdicts);
  const Json kept = profile("kis", "real");
  const auto entries = kc_->entries();
  for (const Json& verdicts : {Json{{"auth", "unverified"}}, Json::object(), Json{{"auth", "credential_invalid"}}}) {
    EXPECT_THROW(store_.save("kis", "real", kis_payload("K2", "S2"), verdicts), InvalidValueError) << verdicts;
  }
  EXPECT_EQ(profile("kis", "real"), kept);
  EXPECT_EQ(kc_->entries().size(), entries.size());
  EXPECT_TRUE(state()["pending_operations"].empty());
}

// A version-1 user's every stored kis profile is taken over, not only those the file names.
TEST_F(CredentialStoreTest, VersionOneProfilesInTheKeychainAreTakenOver) {
  connections::test::write_bytes(dir_.path() / "broker_state.json",
                                 R"({"connection_generation": 3, "active_provider": "kis", "active_profile": "real",)"
                                 R"( "data_source_mode": "auto"})");
  kc_->put("priceloom-broker-kis", "kis:real", R"({"app_key": "RK", "app_secret": "RS"})");
  kc_->put("priceloom-broker-kis", "kis:demo", R"({"app_key": "DK", "app_secret": "DS"})");
  const Json loaded = store_.load_state();
  EXPECT_EQ(loaded["providers"]["kis"]["active_profile"], "real");
  for (const char* name : {"real", "demo"}) {
    EXPECT_EQ(loaded["providers"]["kis"]["profiles"][name]["credential_ref"], "legacy") << name;
    EXPECT_EQ(loaded["providers"]["kis"]["profiles"][name]["verified"], true) << name;
  }
  // the first write keeps both, and after it the file alone says so
  store_.update_state([](Json& s) { s["data_source_mode"] = "broker_first"; });
  EXPECT_TRUE(state()["providers"]["kis"]["profiles"].contains("demo"));
  EXPECT_EQ(state()["state_version"], 2);
}

// A retry that changes nothing raises no generation and is listed once.
TEST_F(CredentialStoreTest, FailedRetriesRaiseNoGeneration) {
  store_.commit(store_.stage("kis", "real", kis_payload("K1", "S1")), kVerdicts);
  kc_->fail(KeychainOp::Remove);
  store_.disable_profile("kis", "real");
  EXPECT_EQ(store_.cleanup_disabled("kis", std::nullopt).failed.size(), 1u);
  const Json before = state();
  const auto bytes = connections::test::read_bytes(dir_.path() / "broker_state.json");
  store_.disable_profile("kis", "real");
  const auto again = store_.recover_pending() + store_.cleanup_disabled("kis", std::nullopt);
  EXPECT_EQ(again.failed.size(), 1u);
  EXPECT_EQ(state(), before);
  EXPECT_EQ(connections::test::read_bytes(dir_.path() / "broker_state.json"), bytes);
}

TEST(CredentialIssueMessage, Texts) {
  EXPECT_EQ(credential_issue_message("kis", std::nullopt), "한국투자증권 연결이 없어요. 증권사 연결 후 다시 시도하세요.");
  EXPECT_EQ(credential_issue_message("kiwoom", "mode_legacy"),
            "데이터 사용 방식(data_source_mode)이 legacy라 증권사 API를 호출하지 않아요. data_source_mode를 auto로 바꾸면 키움증권 "
            "데이터를 쓸 수 있어요.");
  EXPECT_EQ(credential_issue_message("kis", "keychain_unavailable"),
            "자격 증명 저장소(키체인)를 읽을 수 없어 한국투자증권 연결을 쓸 수 없어요. 키체인이 실행 중이고 잠겨 있지 않은지 확인한 뒤 다시 시도하세요.");
  EXPECT_EQ(credential_issue_message("kis", "keychain_library_missing"),
            std::string(KEYCHAIN_LIBRARY_MISSING) + " 그 전에는 한국투자증권 연결을 쓸 수 없어요.");
  EXPECT_EQ(credential_issue_message("toss", "credential_missing"), "토스증권 자격 증명이 키체인에 없어요. 증권사 연결을 다시 해 주세요.");
  EXPECT_EQ(credential_issue_message("kis", "credential_unreadable"), "한국투자증권 자격 증명을 읽을 수 없어요. 증권사 연결을 다시 해 주세요.");
  EXPECT_EQ(credential_issue_message("toss", "provider_not_public"), "토스증권 연결은 고객용 버전에서 제공하지 않아요.");
}

// A child runs "replace the keys of kis/real" and ends with _exit at one step (before the
// n-th state rename, or before the n-th keychain call). recover_pending in the parent must
// leave exactly one slot in use, named by the state, with no journal left and no token of
// a replaced key.
TEST(CredentialStoreCrash, RecoverFinishesInterruptedWork) {
  for (const char* where : {"rename", "keychain"}) {
    for (int step = 1;; ++step) {
      TempDir dir;
      const fs::path kc_file = dir.path() / "keychain.json";
      auto kc = std::make_shared<connections::test::FileKeychain>(kc_file);
      CredentialStore setup(kc, dir.path());
      const auto old = setup.stage("kis", "real", kis_payload("OLD-K", "OLD-S"));
      setup.commit(old, kVerdicts);
      const std::string old_fp = credential_fingerprint(kis_payload("OLD-K", "OLD-S"));
      TokenStore(kc).save("kis", "real", old_fp, Secret("OLD-TOKEN"), 4e9);

      const pid_t pid = ::fork();
      ASSERT_GE(pid, 0);
      if (pid == 0) {
        int count = 0;
        if (std::string(where) == "rename") {
          files::testing::set_before_rename_hook([&](const fs::path&) {
            if (++count == step) ::_exit(3);
          });
        } else {
          kc->before_call = [&] {
            if (++count == step) ::_exit(3);
          };
        }
        CredentialStore child(kc, dir.path());
        child.commit(child.stage("kis", "real", kis_payload("NEW-K", "NEW-S")), kVerdicts);
        ::_exit(0);
      }
      int status = 0;
      ASSERT_EQ(::waitpid(pid, &status, 0), pid);
      ASSERT_TRUE(WIFEXITED(status));
      const bool finished = WEXITSTATUS(status) == 0;

      CredentialStore parent(kc, dir.path());
      EXPECT_TRUE(parent.recover_pending().failed.empty());
      const Json s = load_state_v2(dir.path());
      EXPECT_TRUE(s["pending_operations"].empty()) << where << " " << step;
      const Json ref = s["providers"]["kis"]["profiles"]["real"]["credential_ref"];
      const Json entries = kc->entries();
      int slots = 0;
      for (auto it = entries.begin(); it != entries.end(); ++it) {
        if (it.key().rfind("priceloom-broker-kis\n", 0) == 0) ++slots;
      }
      EXPECT_EQ(slots, 1) << where << " " << step;
      auto keys = read_credentials(*kc, "kis", "real", ref);
      ASSERT_TRUE(keys.payload) << where << " " << step;
      const bool replaced = keys.payload->get("app_key").reveal() == "NEW-K";
      EXPECT_EQ(entries.contains("priceloom-broker-token-kis\nreal:" + old_fp), !replaced) << where << " " << step;
      if (finished) {
        EXPECT_TRUE(replaced);
        EXPECT_GT(step, 2);
        break;
      }
      ASSERT_LT(step, 20);
    }
  }
}

}  // namespace
}  // namespace priceloom::connections
