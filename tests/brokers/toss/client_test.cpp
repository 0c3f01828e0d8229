// The Toss client over a scripted fake broker: form token, token and request failures with
// their codes, and recovery after another process's re-issue killed this process's token.
#include "brokers/toss/client.h"

#include <gtest/gtest.h>

#include <sstream>

#include "connections/client_util.h"

namespace priceloom::brokers::toss {

using connections::EndpointNotAllowedError;
using connections::credential_fingerprint;

namespace {

using namespace connections::test;
using http::make_response;
using http::Request;

constexpr const char* kCandles = "/api/v1/candles";

// GoogleTest builds a new fixture for each test, so `issued_` starts at 0 and the routes from
// `SetUp` are back in place. Tests change the broker's answers by routing the same method and path
// again, and they rely on the later route taking over.
class TossTest : public ::testing::Test {
 protected:
  Harness h_;
  // The same pair appears in the expected form body and, through its fingerprint, in the cache
  // entry of the recovery test, so a change here must be carried over to the literal body.
  Creds creds_{{"client_id", "CID-secret"}, {"client_secret", "CS-secret-value"}};
  // Counts token answers given, which lets a test tell a new issue from a token found in the
  // cache.
  int issued_ = 0;

  void SetUp() override {
    token_answer(200, R"({"access_token": "tok-1", "token_type": "Bearer", "expires_in": 86399})");
    h_.fake->route("GET", kCandles, make_response(200, R"({"result": {"candles": []}})"));
  }
  void token_answer(int status, std::string body, std::string retry_after = "") {
    // The answer's parts are captured by value because the handler runs after this call has
    // returned. `this` is captured only to count.
    h_.fake->route("POST", "/oauth2/token", [this, status, body, retry_after](const Request&) {
      ++issued_;
      http::Response r = make_response(status, body);
      if (!retry_after.empty()) r.headers.emplace_back("Retry-After", retry_after);
      return r;
    });
  }
  // `TokenFailures` passes false: its rows share one set of credentials, and a token cached by a
  // row that succeeds could spare the next row its token request.
  TossClient client(bool with_cache = true) { return TossClient(creds_, "real", h_.options(with_cache)); }
};

TEST_F(TossTest, FormTokenAndBearerRequest) {
  auto c = client();
  EXPECT_EQ(c.request("candles", http::Fields{{"symbol", "AAPL"}}), Json::parse(R"({"result": {"candles": []}})"));
  c.request("candles");
  const auto sent = h_.fake->requests();
  // One token request and two candle requests: the second call reuses `tok-1`, where a fresh issue
  // would make four.
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(*sent[0].body, "grant_type=client_credentials&client_id=CID-secret&client_secret=CS-secret-value");
  EXPECT_EQ(header_of(sent[0], "Content-Type"), "application/x-www-form-urlencoded");
  EXPECT_EQ(sent[1].url, "https://openapi.tossinvest.com/api/v1/candles?symbol=AAPL");
  // The whole header list is compared, so one extra header on the GET fails the test too.
  EXPECT_EQ(sent[1].headers, (http::Fields{{"authorization", "Bearer tok-1"}}));
  EXPECT_EQ(sent[2].url, "https://openapi.tossinvest.com/api/v1/candles");
  std::ostringstream text;
  // The printed form must match exactly, which keeps the id, the secret and the token out of it.
  text << c;
  EXPECT_EQ(text.str(), "TossClient(profile=real)");
  EXPECT_STREQ(caught<InvalidValueError>([&] { TossClient(creds_, "demo", h_.options()); }).what(),
               "지원하지 않는 프로필: demo");
}

TEST_F(TossTest, TokenFailures) {
  // Status and body decide together: `access_denied` means an address refusal under 403 but an
  // outage under 500, and `slow_down` is a rate limit even under 400. An empty `message` marks a
  // row whose request must succeed.
  struct Case {
    int status;
    std::string body;
    std::string retry;
    std::string message;
    std::optional<int> retry_after;
  } cases[] = {
      {403, R"({"error": "access_denied"})", "", "Toss 오류: permission_denied (http=403, code=ip_not_allowed)", {}},
      {403, R"({"error": "invalid_client"})", "", "Toss 오류: credential_invalid (http=403, code=invalid_client)", {}},
      {403, "text", "", "Toss 오류: credential_invalid (http=403)", {}},
      {401, R"({"error": "invalid_client"})", "", "Toss 오류: credential_invalid (http=401, code=invalid_client)", {}},
      {429, R"({"error": "slow_down"})", "30", "Toss 오류: rate_limited (http=429)", 30},
      {400, R"({"error": "slow_down"})", "", "Toss 오류: rate_limited (http=400)", {}},
      {500, R"({"error": "access_denied"})", "", "Toss 오류: provider_unavailable (http=500)", {}},
      {200, R"({"access_token": "t", "expires_in": "86399"})", "", "", {}},
      {200, R"({"access_token": "t", "token_type": "MAC", "expires_in": 5000})", "", "", {}},
      {200, R"({"access_token": "t"})", "", "Toss 오류: source_parse_error (http=200)", {}},
      {200, R"({"access_token": "t", "expires_in": null})", "", "Toss 오류: source_parse_error (http=200)", {}},
      {200, R"({"access_token": "t", "expires_in": "x"})", "", "Toss 오류: source_parse_error (http=200)", {}},
      {200, R"({"access_token": "t", "expires_in": -5})", "", "Toss 오류: source_parse_error (http=200)", {}},
      {200, R"({"expires_in": 5000})", "", "Toss 오류: source_parse_error (http=200)", {}},
      {200, "[]", "", "Toss 오류: source_parse_error (http=200)", {}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.body);
    token_answer(k.status, k.body, k.retry);
    auto c = client(false);
    // Two rows come here: a lifetime sent as the text "86399" is accepted, and so is a token type
    // other than Bearer. A missing, null, negative or non-numeric lifetime is a parse error.
    if (k.message.empty()) {
      EXPECT_NO_THROW(c.request("candles"));
      continue;
    }
    auto e = caught<TossApiError>([&] { c.request("candles"); });
    EXPECT_STREQ(e.what(), k.message.c_str());
    EXPECT_EQ(e.retry_after(), k.retry_after);
  }
}

TEST_F(TossTest, RequestFailures) {
  // One client serves all rows, so only the candle answer changes between them. Codes such as
  // `NOT_FOUND` and `BAD` are reported as `unknown`, while an `error` that is plain text gives no
  // code at all.
  auto c = client();
  struct Case {
    int status;
    std::string body;
    std::string message;
  } cases[] = {
      {429, R"({"error": {"code": "rate-limit-exceeded"}})", "Toss 오류: rate_limited (http=429, code=rate-limit-exceeded)"},
      {404, R"({"error": {"code": "NOT_FOUND"}})", "Toss 오류: entity_not_found (http=404, code=unknown)"},
      {403, R"({"error": "access_denied"})", "Toss 오류: permission_denied (http=403)"},
      {400, R"({"error": {"code": "BAD"}})", "Toss 오류: provider_unavailable (http=400, code=unknown)"},
      {200, "[]", "Toss 오류: source_parse_error (http=200)"},
  };
  for (const Case& k : cases) {
    http::Response r = make_response(k.status, k.body);
    // Every answer carries the header, yet only the 429 row may report the 7 seconds. The
    // lower-case name, against `Retry-After` in `token_answer`, also pins a lookup that ignores
    // case.
    r.headers.emplace_back("retry-after", "7");
    h_.fake->route("GET", kCandles, r);
    auto e = caught<TossApiError>([&] { c.request("candles"); });
    EXPECT_STREQ(e.what(), k.message.c_str());
    EXPECT_EQ(e.retry_after(), k.status == 429 ? std::optional<int>(7) : std::nullopt);
  }
  // Drops the candle requests of the loop, so that the empty list below proves the refused name
  // sent nothing.
  h_.fake->clear_requests();
  EXPECT_STREQ(caught<EndpointNotAllowedError>([&] { c.request("orders"); }).what(),
               "toss에 허용되지 않은 endpoint: orders");
  EXPECT_TRUE(h_.fake->requests().empty());
}

TEST_F(TossTest, RecoversFromAnotherProcesssReissueThroughTheCache) {
  // this client holds tok-1; another process re-issues tok-2 (tok-1 dies) and caches it
  auto c = client();
  // Makes the client fetch and hold `tok-1`, which brings `issued_` to 1 before the token is
  // replaced.
  c.request("candles");
  // The entry has to carry the client's own broker, profile and fingerprint to be found, and its
  // expiry is set ahead on the harness's clock.
  h_.cache->save("toss", "real", credential_fingerprint(creds_), Secret("tok-2"), h_.clocks.wall + 86000);
  h_.fake->route("GET", kCandles, [](const Request& r) {
    return header_of(r, "authorization") == "Bearer tok-2" ? make_response(200, R"({"result": {}})")
                                                            : make_response(401, "{}");
  });
  EXPECT_EQ(c.request("candles"), Json::parse(R"({"result": {}})"));
  // Still 1: after the 401 the client took `tok-2` from the cache. Asking the broker again would
  // have made it 2.
  EXPECT_EQ(issued_, 1);
}

}  // namespace
}  // namespace priceloom::brokers::toss
