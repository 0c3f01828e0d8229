/*
 * Runs BrokerProfileStore against an in-memory keychain and a temporary home, and checks that the
 * two places it changes, keychain entries and broker_state.json, stay in step. The tests drive the
 * store, then compare the keychain's call log, the raw bytes of the state file and the exact error
 * texts. Failures are injected on both sides, through the keychain double and through a hook that
 * runs before the state file is renamed into place, to pin down the order of steps and the
 * rollback.
 */
#include "connections/profile_store.h"

#include <gtest/gtest.h>

#include <functional>
#include <sstream>

#include "connections/test_util.h"
#include "platform/files.h"

namespace priceloom::connections {
namespace {

using connections::test::read_bytes;
using connections::test::TempDir;
using connections::test::write_bytes;
constexpr KeychainOp R = KeychainOp::Read, W = KeychainOp::Write, D = KeychainOp::Remove;

class ProfileStoreTest : public ::testing::Test {
 protected:
  // Each call builds a new store over the same kc_ and dir_, so two stores in one test share
  // entries and state.
  BrokerProfileStore store(const char* provider = "kis") { return BrokerProfileStore(provider, kc_, dir_.path()); }
  fs::path file() const { return dir_.path() / "broker_state.json"; }
  // Goes through load_state, which turns a damaged file into defaults; tests about refused files
  // therefore compare read_bytes(file()) instead.
  Json state() const { return load_state(dir_.path()); }
  static BrokerCredentials creds(const char* k, const char* s) { return BrokerCredentials(Secret(k), Secret(s)); }
  // Turns a thrown Error into "Type: message", so one comparison checks both. Other exceptions,
  // such as fs::filesystem_error, pass through, which is why those cases use EXPECT_THROW.
  template <class F>
  static std::string message_of(F&& f) {
    try {
      f();
    } catch (const Error& e) {
      return std::string(e.type_name()) + ": " + e.message();
    }
    return "no error";
  }
  // Shared with the stores, so a test can seed entries, inject failures and read the call log
  // behind the store's back.
  std::shared_ptr<MemoryKeychain> kc_ = std::make_shared<MemoryKeychain>();
  TempDir dir_;
};

TEST_F(ProfileStoreTest, CredentialsRecord) {
  EXPECT_EQ(message_of([] { creds("", "s"); }), "ValueError: app_key와 app_secret이 모두 필요합니다");
  EXPECT_EQ(message_of([] { creds("k", ""); }), "ValueError: app_key와 app_secret이 모두 필요합니다");
  const auto c = creds("KEY-123", "SECRET-456");
  std::ostringstream out;
  out << c;
  EXPECT_EQ(out.str(), "BrokerCredentials(app_key=***, app_secret=***)");
  EXPECT_EQ(to_string(c), "BrokerCredentials(app_key=***, app_secret=***)");
  EXPECT_EQ(c, creds("KEY-123", "SECRET-456"));
  // Equality looks at the secrets themselves, not at the masked text, which is the same for both
  // records.
  EXPECT_FALSE(c == creds("KEY-123", "other"));
  EXPECT_EQ(c.get("app_secret").reveal(), "SECRET-456");
}

TEST_F(ProfileStoreTest, EntryNamesAndFormat) {
  auto s = store();
  EXPECT_EQ(s.service(), "priceloom-broker-kis");
  EXPECT_EQ(s.username("demo"), "kis:demo");
  EXPECT_EQ(store("toss").service(), "priceloom-broker-toss");
  s.save_profile("real", creds("키A", "s\"1"));
  EXPECT_EQ(kc_->peek("priceloom-broker-kis", "kis:real")->reveal(), R"({"app_key": "\ud0a4A", "app_secret": "s\"1"})");
  EXPECT_EQ(s.load_profile("real"), creds("키A", "s\"1"));

  // unsupported profile: refused before the keychain is asked
  kc_->clear_calls();
  EXPECT_EQ(message_of([&] { s.load_profile("paper"); }), "ValueError: 지원하지 않는 프로필: paper (지원: ('real', 'demo'))");
  EXPECT_TRUE(kc_->calls().empty());
}

TEST_F(ProfileStoreTest, DamagedEntriesReadAsMissing) {
  auto s = store();
  for (const char* text : {"null", "[]", "\"text\"", "{not json", R"({"app_key": "k"})", R"({"app_key": "", "app_secret": "s"})",
                           R"({"app_key": 5, "app_secret": "s"})", R"({"app_key": ["k"], "app_secret": "s"})", ""}) {
    // Put straight into the keychain, past the store's own checks. Text that is no JSON, no
    // object, or lacks a non-empty string for either field has to read as "not configured" and not
    // raise.
    kc_->put("priceloom-broker-kis", "kis:demo", text);
    EXPECT_FALSE(s.load_profile("demo")) << text;
    EXPECT_FALSE(s.has_profile("demo")) << text;
    EXPECT_EQ(message_of([&] { s.switch_profile("demo"); }), "ValueError: 프로필 demo이(가) 설정되어 있지 않습니다");
  }
  // Order and additional members do not matter, as long as both fields are good.
  kc_->put("priceloom-broker-kis", "kis:demo", R"({"app_secret": "s", "extra": 1, "app_key": "k"})");
  EXPECT_EQ(s.load_profile("demo"), creds("k", "s"));
  // The refused switches above must not have created a state file either.
  EXPECT_FALSE(fs::exists(file()));
}

TEST_F(ProfileStoreTest, StatusReadsRealThenDemo) {
  auto s = store();
  EXPECT_EQ(s.status().dump(),
            R"({"provider":"kis","connection_generation":0,"active_provider":null,"active_profile":null,"data_source_mode":"legacy","profiles":{"real":{"configured":false},"demo":{"configured":false}},"capability_results":{}})");
  // One read per profile and nothing else: asking for the status neither writes nor deletes
  // entries.
  EXPECT_EQ(kc_->calls(), (std::vector<KeychainCall>{{R, "priceloom-broker-kis", "kis:real"}, {R, "priceloom-broker-kis", "kis:demo"}}));
  // A locked keychain must not pass for "configured": false, so status() raises even though the
  // read of real succeeded.
  kc_->fail(R, "kis:demo");
  EXPECT_EQ(message_of([&] { s.status(); }), "KeychainUnavailableError: 자격 증명 저장소를 읽을 수 없습니다: 자격 증명 저장소(키체인)가 잠겨 있어요(KeychainLocked).");
}

TEST_F(ProfileStoreTest, SaveCarriesResultsAndRaisesTheGeneration) {
  auto s = store();
  s.save_profile("real", creds("k1", "s1"), Json{{"kr_intraday", "available"}});
  s.save_profile("demo", creds("k2", "s2"), Json::object());
  s.save_profile("demo", creds("k3", "s3"));
  const Json st = state();
  // One step per save, so three saves give 3; the last one also decides the active profile.
  EXPECT_EQ(st["connection_generation"], 3);
  EXPECT_EQ(st["active_provider"], "kis");
  EXPECT_EQ(st["active_profile"], "demo");
  EXPECT_EQ(st["capability_results"].dump(), R"({"real":{"kr_intraday":"available"},"demo":{}})");
  const std::string bytes = read_bytes(file());
  // The opening quote is part of the search, so a hit means a JSON string that starts with the
  // secret, not the same two characters inside another word.
  for (const char* secret : {"k1", "s1", "k3", "s3"}) EXPECT_EQ(bytes.find(std::string("\"") + secret), std::string::npos);
  // Results given with a save replace that profile's whole set: kr_intraday goes and only auth is
  // left, while demo's set stays.
  s.save_profile("real", creds("k4", "s4"), Json{{"auth", "ok"}});
  EXPECT_EQ(state()["capability_results"].dump(), R"({"real":{"auth":"ok"},"demo":{}})");
}

TEST_F(ProfileStoreTest, FailedStateWriteRollsTheKeychainBack) {
  auto s = store();
  s.save_profile("real", creds("old-k", "old-s"));
  const std::string before = read_bytes(file());
  // Fails at the last step of the state write, when the new keychain entry is already in place, so
  // the store has something to undo.
  auto fail_rename = [](const fs::path&) {
    throw fs::filesystem_error("rename", std::make_error_code(std::errc::io_error));
  };
  files::testing::set_before_rename_hook(fail_rename);
  // an older entry comes back
  EXPECT_THROW(s.save_profile("real", creds("new-k", "new-s")), fs::filesystem_error);
  EXPECT_EQ(s.load_profile("real"), creds("old-k", "old-s"));
  // no older entry: the new one goes
  kc_->clear_calls();
  EXPECT_THROW(s.save_profile("demo", creds("new-k", "new-s")), fs::filesystem_error);
  EXPECT_FALSE(kc_->peek("priceloom-broker-kis", "kis:demo"));
  // The read tells the store what to go back to. It found nothing here, so the rollback is a
  // delete; in the case above it had an entry to put back.
  EXPECT_EQ(kc_->calls(), (std::vector<KeychainCall>{{R, "priceloom-broker-kis", "kis:demo"},
                                                     {W, "priceloom-broker-kis", "kis:demo"},
                                                     {D, "priceloom-broker-kis", "kis:demo"}}));
  // a failing rollback still reports the state error
  kc_->fail(D);
  EXPECT_THROW(s.save_profile("demo", creds("new-k", "new-s")), fs::filesystem_error);
  // Taken off before the last case, so that the error there can only come from the keychain.
  files::testing::set_before_rename_hook(nullptr);
  EXPECT_EQ(read_bytes(file()), before);

  // a failing keychain write passes its own error on and leaves the state alone
  kc_->fail(W, "kis:real", "KeychainAccessDenied");
  EXPECT_THROW(s.save_profile("real", creds("x", "y")), KeychainAccessDenied);
  EXPECT_EQ(read_bytes(file()), before);
}

TEST_F(ProfileStoreTest, Disconnections) {
  auto s = store();
  s.save_profile("real", creds("k1", "s1"));
  s.save_profile("demo", creds("k2", "s2"));
  s.switch_profile("real");
  // Two saves and one switch make 3; the disconnections below go on counting from there.
  EXPECT_EQ(state()["connection_generation"], 3);

  kc_->clear_calls();
  s.disconnect_profile("demo");  // not active: the pointer stays
  EXPECT_EQ(state()["active_profile"], "real");
  EXPECT_EQ(state()["connection_generation"], 4);
  kc_->clear_calls();
  s.disconnect_profile("demo");  // absent: no delete, the generation still rises
  EXPECT_EQ(kc_->calls(), (std::vector<KeychainCall>{{R, "priceloom-broker-kis", "kis:demo"}}));
  EXPECT_EQ(state()["connection_generation"], 5);
  s.save_profile("demo", creds("k2", "s2"));
  s.disconnect_profile("demo");  // active: only the profile goes
  // Disconnecting the active profile clears only active_profile; the provider pointer stays until
  // disconnect_provider().
  EXPECT_TRUE(state()["active_profile"].is_null());
  EXPECT_EQ(state()["active_provider"], "kis");

  // a delete failing mid-way: real stays deleted, nothing written
  s.save_profile("demo", creds("k2", "s2"));
  const std::string before = read_bytes(file());
  // real is deleted before demo, so a failure on demo leaves the job half done. The state file is
  // written only after both deletes, which is why its bytes are still the old ones.
  kc_->fail(D, "kis:demo", "KeychainAccessDenied");
  EXPECT_EQ(message_of([&] { s.disconnect_provider(); }),
            "KeychainUnavailableError: 자격 증명을 삭제할 수 없습니다: 자격 증명 저장소(키체인) 접근이 거부됐어요(KeychainAccessDenied).");
  EXPECT_FALSE(kc_->peek("priceloom-broker-kis", "kis:real"));
  EXPECT_EQ(read_bytes(file()), before);
  kc_->clear_failures();
  // The repeated call copes with real being gone already and finishes the rest, so a caller can
  // simply try again.
  s.disconnect_provider();
  EXPECT_TRUE(state()["active_provider"].is_null());
  EXPECT_TRUE(kc_->entries().empty());
  const auto gen = state()["connection_generation"];
  s.disconnect_provider();  // idempotent, raises the generation
  EXPECT_EQ(state()["connection_generation"], gen.get<int>() + 1);
}

TEST_F(ProfileStoreTest, ModeAndVersionTwoRefusal) {
  auto s = store();
  s.set_data_source_mode("broker_first");
  s.set_data_source_mode("broker_first");
  // Setting the mode it already has still counts as a change: 0, 1, 2.
  EXPECT_EQ(state()["connection_generation"], 2);
  EXPECT_EQ(message_of([&] { s.set_data_source_mode("manual"); }),
            "ValueError: 지원하지 않는 data_source_mode: manual (지원: ('auto', 'broker_first', 'legacy'))");

  // a version-2 file is never replaced by this store, and the keychain is not touched
  const std::string v2 =
      R"({"state_version": 2, "routing_generation": 3, "primary_provider": null, "data_source_mode": "auto", "providers": {}, "pending_operations": []})";
  // The file is swapped under a store that already exists, so the refusals below show that each
  // change looks at the file as it is now.
  write_bytes(file(), v2);
  kc_->put("priceloom-broker-kis", "kis:real", R"({"app_key": "k", "app_secret": "s"})");
  kc_->clear_calls();
  const std::string refused = "ValueError: 버전 2 연결 상태 파일은 이 저장소로 덮어쓸 수 없습니다";
  EXPECT_EQ(message_of([&] { s.save_profile("real", creds("a", "b")); }), refused);
  EXPECT_EQ(message_of([&] { s.switch_profile("real"); }), refused);
  EXPECT_EQ(message_of([&] { s.disconnect_profile("real"); }), refused);
  EXPECT_EQ(message_of([&] { s.disconnect_provider(); }), refused);
  EXPECT_EQ(message_of([&] { s.set_data_source_mode("auto"); }), refused);
  // An empty call log shows that the version check comes before the keychain. In the other order,
  // disconnect_provider() could delete credentials and only then be refused.
  EXPECT_TRUE(kc_->calls().empty());
  EXPECT_EQ(read_bytes(file()), v2);
  EXPECT_TRUE(kc_->peek("priceloom-broker-kis", "kis:real"));

  // nor a file it cannot read: damaged, or written by a newer version
  for (const std::string& bytes : {std::string(R"({"connection_generation": 1, "active_provider": "kis")"),
                                  std::string(R"({"state_version": 3, "routing_generation": 0})")}) {
    write_bytes(file(), bytes);
    for (const auto& change : std::vector<std::function<void()>>{[&] { s.save_profile("real", creds("a", "b")); },
                                                                 [&] { s.disconnect_provider(); },
                                                                 [&] { s.set_data_source_mode("auto"); }}) {
      // rfind with position 0 is a prefix test: the type and the opening are fixed, and the rest
      // of the message is left open.
      EXPECT_EQ(message_of(change).rfind("StateFileUnreadable: 연결 상태 파일을 읽을 수 없어요: ", 0), 0u) << bytes;
    }
    EXPECT_TRUE(kc_->calls().empty());
    EXPECT_EQ(read_bytes(file()), bytes);
  }
}

}  // namespace
}  // namespace priceloom::connections
