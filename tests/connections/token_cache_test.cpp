/*
 * Checks how credential fingerprints are formed and how broker tokens are kept in a keychain. The
 * store tests share a fixture with an in-memory keychain and a fixed clock value, so a test can
 * plant an entry by hand and let the store read it, or inspect what the store wrote. An entry sits
 * under a service name holding the provider and an account made of profile and fingerprint.
 * Keychain failures end in empty results, while a failing clock surfaces from a load.
 */
#include "connections/token_cache.h"

#include <gtest/gtest.h>

#include <sstream>

#include "connections/profile_store.h"

namespace priceloom::connections {
namespace {

TEST(Fingerprint, Rules) {
  // The map sorts by key, so app_key is hashed before app_secret whichever way a case lists them.
  auto fp = [](std::map<std::string, Secret> m) { return credential_fingerprint(m); };
  // sha256("app_key=A|app_secret=S")[:16], sha256("")[:16]
  EXPECT_EQ(fp({{"app_secret", Secret("S")}, {"app_key", Secret("A")}}), "ea150bc45864b7f6");
  // A field with an empty value is skipped, which gives the same fingerprint as leaving the field
  // out.
  EXPECT_EQ(fp({{"app_key", Secret("A")}, {"app_secret", Secret("")}}), fp({{"app_key", Secret("A")}}));
  EXPECT_EQ(fp({}), "e3087984750d5427");
  EXPECT_EQ(fp({{"x", Secret("")}}), "e3087984750d5427");
  EXPECT_NE(fp({{"app_key", Secret("A")}, {"app_secret", Secret("T")}}), fp({{"app_key", Secret("A")}, {"app_secret", Secret("S")}}));
  EXPECT_EQ(credential_fingerprint(BrokerCredentials(Secret("A"), Secret("S"))), "ea150bc45864b7f6");
}

class TokenStoreTest : public ::testing::Test {
 protected:
  std::shared_ptr<MemoryKeychain> kc_ = std::make_shared<MemoryKeychain>();
  double now_ = 1'700'000'000.0;
  // Must stay below kc_, since members are built in declaration order. The lambda reads now_ at
  // each call.
  TokenStore store_{kc_, [this] { return now_; }};
};

TEST_F(TokenStoreTest, SaveLoadAndMargin) {
  store_.save("kis", "real", "abcd", Secret("tok-1"), now_ + 3600);
  // Compares the raw text, which also fixes the key order and the .0 on whole seconds.
  EXPECT_EQ(kc_->peek("priceloom-broker-token-kis", "real:abcd")->reveal(),
            R"({"token": "tok-1", "expires_at": 1700003600.0, "issued_at": 1700000000.0})");
  auto got = store_.load("kis", "real", "abcd");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->token.reveal(), "tok-1");
  EXPECT_EQ(got->expires_at, now_ + 3600);
  EXPECT_FALSE(store_.load("kis", "real", "other"));
  EXPECT_FALSE(store_.load("kis", "demo", "abcd"));

  // The clock stands at 1700000000 and a token needs more than 120 seconds left: 1700000120 is
  // refused, 1700000120.5 passes. A number written as text is accepted as an end.
  struct Case {
    const char* entry;
    bool found;
  } cases[] = {
      {R"({"token": "t", "expires_at": 1700000120})", false},  // exactly the margin
      {R"({"token": "t", "expires_at": 1700000120.5})", true},
      {R"({"token": "t", "expires_at": 1600000000})", false},
      {R"({"token": "t", "expires_at": "1700009999.5"})", true},
      {R"({"token": "t", "expires_at": "soon"})", false},
      {R"({"token": "t", "expires_at": "inf"})", false},
      {R"({"token": "", "expires_at": 1800000000})", false},
      {R"({"token": null, "expires_at": 1800000000})", false},
      {R"({"token": 5, "expires_at": 1800000000})", false},
      {R"({"expires_at": 1800000000})", false},
      {R"({"token": "t"})", false},
      {R"({"token": "t", "expires_at": true})", false},
      {"[1]", false},
      {"not json", false},
      {"", false},
  };
  for (const auto& c : cases) {
    kc_->put("priceloom-broker-token-kis", "real:ff", c.entry);
    EXPECT_EQ(store_.load("kis", "real", "ff").has_value(), c.found) << c.entry;
  }
  // an end further off than a token lives is read as a day from now
  for (const char* entry : {R"({"token": "t", "expires_at": 1e308})", R"({"token": "t", "expires_at": "1e30"})"}) {
    kc_->put("priceloom-broker-token-kis", "real:ff", entry);
    auto far = store_.load("kis", "real", "ff");
    ASSERT_TRUE(far) << entry;
    EXPECT_EQ(far->expires_at, now_ + MAX_TOKEN_LIFETIME_SECONDS) << entry;
  }
}

TEST_F(TokenStoreTest, KeychainFailingEverywhere) {
  kc_->put("priceloom-broker-token-kis", "real:aa", R"({"token": "t", "expires_at": 1800000000})");
  kc_->fail_everything();
  EXPECT_FALSE(store_.load("kis", "real", "aa"));
  // The failed write is swallowed; the last check still finds "t", not "t2".
  store_.save("kis", "real", "aa", Secret("t2"), 1.8e9);
  EXPECT_FALSE(store_.remove("kis", "real", "aa"));
  EXPECT_TRUE(store_.delete_provider("kis", {{"real", "aa"}}).empty());
  kc_->clear_failures();
  EXPECT_EQ(store_.load("kis", "real", "aa")->token.reveal(), "t");
}

TEST_F(TokenStoreTest, Deletion) {
  EXPECT_FALSE(store_.remove("kis", "real", "none"));
  store_.save("kis", "real", "f1", Secret("a"), now_ + 999);
  store_.save("kis", "demo", "f2", Secret("b"), now_ + 999);
  // Labels follow the order of the request, leave out the fingerprint and skip the pair that had
  // no entry.
  EXPECT_EQ(store_.delete_provider("kis", {{"real", "f1"}, {"demo", "f2"}, {"demo", "missing"}}),
            (std::vector<std::string>{"kis:real", "kis:demo"}));
  EXPECT_TRUE(kc_->entries().empty());
  std::ostringstream out;
  out << store_;
  EXPECT_EQ(out.str(), "TokenStore(<redacted>)");
}

TEST_F(TokenStoreTest, ClockErrorsReachLoadButNotSave) {
  // The return type is spelled out because a body that only throws would deduce void.
  TokenStore broken(kc_, []() -> double { throw std::runtime_error("clock"); });
  kc_->put("priceloom-broker-token-kis", "real:aa", R"({"token": "t", "expires_at": 1800000000})");
  EXPECT_THROW(broken.load("kis", "real", "aa"), std::runtime_error);
  EXPECT_NO_THROW(broken.save("kis", "real", "aa", Secret("t"), 1.8e9));
}

}  // namespace
}  // namespace priceloom::connections
