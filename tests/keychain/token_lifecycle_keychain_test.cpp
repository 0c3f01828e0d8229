// Broker tokens shared between two clients (as two processes would) through a real Secret
// Service. Run through tests/support/with-keyring; a keychain that fails makes these tests fail,
// never crash.
#include <gtest/gtest.h>

#include <mutex>
#include <string>

#include "brokers/kis/client.h"
#include "connections/token_cache.h"
#include "brokers/toss/client.h"
#include "keychain/keychain_fixture.h"
#include "platform/keychain.h"

namespace priceloom::connections {

using brokers::kis::KisClient;
using brokers::kis::RateLimiter;
using brokers::toss::TossClient;

namespace {

using http::make_response;
using http::Request;

class Creds : public CredentialSource {
 public:
  Creds(std::string a, std::string b, std::string va, std::string vb) : a_(std::move(a)), b_(std::move(b)), va_(va), vb_(vb) {}
  const Secret& get(std::string_view name) const override {
    if (name == a_) return va_;
    if (name == b_) return vb_;
    throw LookupFailedError("missing");
  }
  std::vector<std::string> field_names() const override { return {a_, b_}; }

 private:
  std::string a_, b_;
  Secret va_, vb_;
};

std::string header_of(const Request& r, std::string_view name) {
  for (const auto& [k, v] : r.headers) {
    if (k == name) return v;
  }
  return "";
}

// one process's view: its own keychain connection and token store
std::shared_ptr<TokenStore> process_store() { return std::make_shared<TokenStore>(make_libsecret_keychain()); }

TEST(BrokerTokenKeychain, SecondKisClientSendsTheFirstOnesToken) {
  auto fake = std::make_shared<http::FakeTransport>();
  int issued = 0;
  fake->route("POST", "/oauth2/tokenP", [&](const Request&) {
    ++issued;
    return make_response(200, R"({"access_token": "kis-shared-1", "expires_in": 86400})");
  });
  const char* path = "/uapi/domestic-stock/v1/quotations/inquire-time-dailychartprice";
  fake->route("GET", path, make_response(200, R"({"rt_cd": "0"})"));
  Creds creds("app_key", "app_secret", "keychain-test-kis-key", "keychain-test-kis-secret");
  RateLimiter no_pacing(0);
  ClientOptions a_opts{fake, nullptr, nullptr, process_store(), nullptr};
  ClientOptions b_opts{fake, nullptr, nullptr, process_store(), nullptr};
  KisClient a(creds, "real", a_opts, &no_pacing);
  KisClient b(creds, "real", b_opts, &no_pacing);
  a.request("GET", path, "T");
  // the token goes to the keychain as it is issued; the second client finds it only there
  const auto shared = process_store()->load("kis", "real", credential_fingerprint(creds));
  ASSERT_TRUE(shared) << "the first client's token did not reach the keychain";
  EXPECT_EQ(shared->token.reveal(), "kis-shared-1");
  b.request("GET", path, "T");
  EXPECT_EQ(issued, 1);
  std::vector<std::string> sent;
  for (const auto& r : fake->requests()) {
    if (http::url_path(r.url) == path) sent.push_back(header_of(r, "authorization"));
  }
  EXPECT_EQ(sent, (std::vector<std::string>{"Bearer kis-shared-1", "Bearer kis-shared-1"}));
  process_store()->remove("kis", "real", credential_fingerprint(creds));
}

TEST(BrokerTokenKeychain, TossClientRecoversFromAnotherClientsReissue) {
  // the broker keeps one valid token per client id: an issue kills the one before
  auto fake = std::make_shared<http::FakeTransport>();
  std::mutex mu;
  int issued = 0;
  std::string valid;
  fake->route("POST", "/oauth2/token", [&](const Request&) {
    std::lock_guard g(mu);
    valid = "toss-token-" + std::to_string(++issued);
    return make_response(200, R"({"access_token": ")" + valid + R"(", "expires_in": 86399})");
  });
  fake->route("GET", "/api/v1/candles", [&](const Request& r) {
    std::lock_guard g(mu);
    return header_of(r, "authorization") == "Bearer " + valid ? make_response(200, R"({"result": {"candles": []}})")
                                                               : make_response(401, "{}");
  });
  Creds creds("client_id", "client_secret", "keychain-test-toss-id", "keychain-test-toss-secret");
  const std::string fp = credential_fingerprint(creds);
  ClientOptions a_opts{fake, nullptr, nullptr, process_store(), nullptr};
  ClientOptions b_opts{fake, nullptr, nullptr, process_store(), nullptr};
  TossClient a(creds, "real", a_opts);
  TossClient b(creds, "real", b_opts);
  a.request("candles");
  // B started before A saved: it misses the cache and issues, which revokes A's token
  process_store()->remove("toss", "real", fp);
  b.request("candles");
  EXPECT_EQ(issued, 2);
  // A is refused once, takes B's token from the keychain and issues nothing
  EXPECT_EQ(a.request("candles"), Json::parse(R"({"result": {"candles": []}})"));
  EXPECT_EQ(issued, 2);
  const auto kept = process_store()->load("toss", "real", fp);
  ASSERT_TRUE(kept) << "no token in the keychain";
  EXPECT_EQ(kept->token.reveal(), "toss-token-2");
  process_store()->remove("toss", "real", fp);
}

}  // namespace
}  // namespace priceloom::connections
