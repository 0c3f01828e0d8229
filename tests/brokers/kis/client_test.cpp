// The KIS client over a scripted fake broker, the pacer with a fake clock and sleeper, and the
// token life shared by the three clients (told here on KIS, whose answers are plain statuses).
#include "brokers/kis/client.h"

#include <gtest/gtest.h>

#include <barrier>
#include <sstream>
#include <thread>

#include "connections/client_util.h"
#include "connections/test_util.h"
#include "support/fixture_server.h"
#include "connections/profile_store.h"

namespace priceloom::brokers::kis {

using connections::BrokerCredentials;
using connections::ClientOptions;
using connections::EndpointNotAllowedError;
using connections::MAX_RESPONSE_BYTES;
using connections::TokenStore;
using connections::credential_fingerprint;

namespace {

using namespace connections::test;
using http::make_response;
using http::Request;

// Data route shared by the tests: registered on the fake broker, passed to request(), and used by
// tokens_sent() to tell data sendings from token requests.
constexpr const char* kPath = "/uapi/domestic-stock/v1/quotations/inquire-time-dailychartprice";

class KisTest : public ::testing::Test {
 protected:
  Harness h_;
  // A rate of zero switches the pacer off, so requests in this fixture never wait for a slot.
  RateLimiter no_pacing_{0};
  Creds creds_{{"app_key", "AK-secret-key"}, {"app_secret", "AS-secret-value"}};
  // Counts the answers given by the token route, which lets a test tell a fresh issue from a token
  // reused out of the client's slot or the shared cache.
  int issued_ = 0;

  // The defaults are a token that lives a day and an accepted, empty data answer. A test changes
  // either one by registering the same route again, since the later registration replaces the
  // earlier one.
  void SetUp() override {
    token_answer(R"({"access_token": "tok-1", "expires_in": 86400})");
    data_answer(200, R"({"rt_cd": "0", "output2": []})");
  }
  void token_answer(std::string body, int status = 200) {
    // The handler runs long after token_answer has returned, so body and status are captured by
    // value. Only the fixture is reached through this, to raise the counter.
    h_.fake->route("POST", "/oauth2/tokenP", [this, body, status](const Request&) {
      ++issued_;
      return make_response(status, body);
    });
  }
  void data_answer(int status, std::string body) { h_.fake->route("GET", kPath, make_response(status, body)); }
  // Each call gives a client with an empty token slot over the same fake broker. Without the
  // cache, the issue count depends on that slot alone.
  std::unique_ptr<KisClient> client(bool with_cache = true) {
    return std::make_unique<KisClient>(creds_, "real", h_.options(with_cache), &no_pacing_);
  }
  // Compares the path without its query, so token requests drop out and the result lists every
  // data sending in order, a retry after a 401 included.
  std::vector<std::string> tokens_sent() {
    std::vector<std::string> out;
    for (const auto& r : h_.fake->requests()) {
      if (http::url_path(r.url) == kPath) out.push_back(header_of(r, "authorization"));
    }
    return out;
  }
};

TEST_F(KisTest, SendsTheKisHeadersAndReturnsTheAnswerUntouched) {
  auto c = client();
  // An rt_cd of "1" is a refusal inside an HTTP 200. request() hands such a body back as it came,
  // so judging rt_cd is left to its callers.
  data_answer(200, R"({"rt_cd": "1", "msg1": "x"})");
  EXPECT_EQ(c->request("GET", kPath, "FHKST03010230", http::Fields{{"FID_INPUT_ISCD", "005930"}},
                       http::Fields{{"custtype", "B"}}),
            Json({{"rt_cd", "1"}, {"msg1", "x"}}));
  const auto sent = h_.fake->requests();
  // The first request of a new client costs two sendings: the token issue at index 0, then the
  // data request at index 1.
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].url, "https://openapi.koreainvestment.com:9443/oauth2/tokenP");
  // The body is compared as text, so the key order and the blanks after colons and commas are part
  // of what is checked.
  EXPECT_EQ(*sent[0].body,
            R"({"grant_type": "client_credentials", "appkey": "AK-secret-key", "appsecret": "AS-secret-value"})");
  EXPECT_EQ(sent[1].url, std::string("https://openapi.koreainvestment.com:9443") + kPath + "?FID_INPUT_ISCD=005930");
  // Order counts in this comparison too: the client's own headers come first and the caller's
  // extra ones, here custtype, go after tr_id.
  EXPECT_EQ(sent[1].headers, (http::Fields{{"authorization", "Bearer tok-1"},
                                           {"appkey", "AK-secret-key"},
                                           {"appsecret", "AS-secret-value"},
                                           {"tr_id", "FHKST03010230"},
                                           {"custtype", "B"}}));
  // The token request carries the keys in its body and the data request in its headers, so the
  // same transport limits must hold for both.
  for (const auto& r : sent) {
    EXPECT_EQ(r.timeout, std::chrono::milliseconds(10000));
    EXPECT_FALSE(r.follow_redirects);
    EXPECT_TRUE(r.https_only);
    EXPECT_EQ(r.max_body_bytes, MAX_RESPONSE_BYTES);
  }
  EXPECT_EQ(c->repr(), "KisClient(profile=real, base_url=https://openapi.koreainvestment.com:9443)");
  EXPECT_EQ(c->base_url(), kis_base_url("real"));
}

TEST_F(KisTest, RefusalsBeforeAnything) {
  // The profile is checked in the constructor, so a client for an unknown profile never exists and
  // no request can be tried with it.
  EXPECT_STREQ(caught<InvalidValueError>([&] { KisClient(creds_, "paper", h_.options(), &no_pacing_); }).what(),
               "지원하지 않는 프로필: paper");
  auto c = client();
  // The path is checked before a token is sought. This client has no token yet, so a later check
  // would have left a token request on the fake.
  EXPECT_STREQ(caught<EndpointNotAllowedError>([&] { c->request("GET", "/uapi/domestic-stock/v1/trading/order-cash", "T"); })
                   .what(),
               "kis에 허용되지 않은 경로 요청: /uapi/domestic-stock/v1/trading/order-cash");
  EXPECT_TRUE(h_.fake->requests().empty());
}

TEST_F(KisTest, DataAnswers) {
  // The HTTP status picks the verdict first, and the body matters only on a 200, where "[1]" is
  // valid JSON but no object and fails like plain garbage. A body over the limit is reported
  // without a status.
  struct Case {
    int status;
    std::string body;
    std::string message;
  } cases[] = {
      {403, "{}", "KIS 오류: permission_denied (http=403)"},
      {429, "{}", "KIS 오류: rate_limited (http=429)"},
      {500, "{}", "KIS 오류: provider_unavailable (http=500)"},
      {302, "{}", "KIS 오류: provider_unavailable (http=302)"},
      {200, "[1]", "KIS 오류: source_parse_error (http=200)"},
      {200, "oops", "KIS 오류: source_parse_error (http=200)"},
      {200, std::string(MAX_RESPONSE_BYTES + 1, ' '), "KIS 오류: provider_unavailable (no-http)"},
  };
  // One client serves all rows: none of them is a 401, so the token issued for the first row stays
  // in use and only the data answer varies.
  auto c = client();
  for (const Case& k : cases) {
    data_answer(k.status, k.body);
    EXPECT_STREQ(caught<KisApiError>([&] { c->request("GET", kPath, "T"); }).what(), k.message.c_str()) << k.status;
  }
  // Two bytes of JSON plus MAX_RESPONSE_BYTES - 2 blanks make a body of exactly the limit, which
  // is accepted, while the table's body of one byte more is refused. Trailing blanks do not spoil
  // the JSON.
  data_answer(200, "{}" + std::string(MAX_RESPONSE_BYTES - 2, ' '));
  EXPECT_EQ(c->request("GET", kPath, "T"), Json::object());
  // From here the route throws instead of answering. The exception's own text, "timed out", must
  // not show up in the client's message, which uses a fixed phrase.
  h_.fake->fail("GET", kPath, [] { throw http::TimeoutError("timed out"); });
  auto e = caught<KisApiError>([&] { c->request("GET", kPath, "T"); });
  // what became of the request is said, never its content
  EXPECT_STREQ(e.what(), "KIS 오류: provider_unavailable (no-http: 제한 시간 안에 응답이 오지 않았어요)");
  // The transport's exception is not attached as a cause either, as its text could otherwise reach
  // a log by that way.
  EXPECT_FALSE(e.cause());
  // This failure means the request was not sent at all, so its phrase differs from the timeout's,
  // where the broker may have received it.
  h_.fake->fail("GET", kPath, [] { throw http::InvalidHeaderError("bad header"); });
  EXPECT_STREQ(caught<KisApiError>([&] { c->request("GET", kPath, "T"); }).what(),
               "KIS 오류: provider_unavailable (no-http: 안전하지 않은 요청이라 보내지 않았어요)");
}

TEST_F(KisTest, TokenAnswers) {
  // A non-empty error_code wins over msg_cd. With error_code "EGW00103" beside msg_cd "EGW00133"
  // the verdict is credential_invalid, but with error_code "" the msg_cd decides and the verdict
  // is rate_limited, under a 400 as well as a 403.
  struct Case {
    int status;
    std::string body;
    std::string message;  // "" = accepted
  } cases[] = {
      // one token a minute per key: the message says so, and when to try again
      {403, R"({"msg_cd": "EGW00133"})", std::string(KIS_TOKEN_MINUTE_NOTE) + " KIS 오류: rate_limited (http=403)"},
      {403, R"({"error_code": "EGW00133"})", std::string(KIS_TOKEN_MINUTE_NOTE) + " KIS 오류: rate_limited (http=403)"},
      {400, R"({"error_code": "", "msg_cd": "EGW00133"})",
       std::string(KIS_TOKEN_MINUTE_NOTE) + " KIS 오류: rate_limited (http=400)"},
      {403, R"({"error_code": "EGW00103", "msg_cd": "EGW00133"})", "KIS 오류: credential_invalid (http=403)"},
      {401, "not json", "KIS 오류: credential_invalid (http=401)"},
      {429, "{}", "KIS 오류: rate_limited (http=429)"},
      {500, "{}", "KIS 오류: provider_unavailable (http=500)"},
      {200, R"({"access_token": "t"})", "KIS 오류: source_parse_error (http=200)"},
      {200, R"({"access_token": "t", "expires_in": 0})", "KIS 오류: source_parse_error (http=200)"},
      {200, R"({"access_token": "t", "expires_in": "soon"})", "KIS 오류: source_parse_error (http=200)"},
      {200, R"({"access_token": "", "expires_in": 86400})", "KIS 오류: source_parse_error (http=200)"},
      {200, R"({"expires_in": 86400})", "KIS 오류: source_parse_error (http=200)"},
      {200, "[]", "KIS 오류: source_parse_error (http=200)"},
      {200, R"({"access_token": "t", "expires_in": "86400"})", ""},
  };
  // Each row needs its own client without a cache, because a token accepted or stored earlier
  // would let the request go through without asking the token route.
  for (const Case& k : cases) {
    SCOPED_TRACE(k.body);
    auto c = client(false);
    token_answer(k.body, k.status);
    // An expires_in sent as the string "86400" passes like a number, while "soon", 0 or a missing
    // field fails even though access_token is there.
    if (k.message.empty()) {
      EXPECT_NO_THROW(c->request("GET", kPath, "T"));
    } else {
      // The data route still has its accepting default, so a failure here can come only from the
      // token answer.
      EXPECT_STREQ(caught<KisApiError>([&] { c->request("GET", kPath, "T"); }).what(), k.message.c_str());
    }
  }
}

TEST_F(KisTest, RefreshMarginAndCacheMargin) {
  // a token with 61 s left is used; with 60 s left the client looks in the cache, then issues
  token_answer(R"({"access_token": "tok-1", "expires_in": 161})");
  auto c = client(false);
  c->request("GET", kPath, "T");
  // 161 - 100 leaves 61 seconds, one more than the margin, so the second request reuses the slot.
  // The single second added below brings it to 60, and this client, having no cache, issues again.
  h_.clocks.advance(100);
  c->request("GET", kPath, "T");
  EXPECT_EQ(issued_, 1);
  h_.clocks.advance(1);
  c->request("GET", kPath, "T");
  EXPECT_EQ(issued_, 2);

  // a cached entry with 120 s left is not taken; with 121 s it is, and is valid in the slot
  for (double left : {120.0, 121.0}) {
    SCOPED_TRACE(left);
    issued_ = 0;
    // Keychain and cache are replaced in each round, else the token that the 120-second round
    // issued and saved would still be found in the next. The cache reads the same fake clock that
    // the expiry below is counted from.
    h_.keychain = std::make_shared<MemoryKeychain>();
    h_.cache = std::make_shared<TokenStore>(h_.keychain, [this] { return h_.clocks.wall; });
    // The client is built before the entry is saved, which shows that the cache is read when a
    // token is needed and not at construction.
    auto fresh = client();
    const std::string fp = credential_fingerprint(creds_);
    h_.cache->save("kis", "real", fp, Secret("cached"), h_.clocks.wall + left);
    h_.fake->clear_requests();
    fresh->request("GET", kPath, "T");
    EXPECT_EQ(issued_, left > 120 ? 0 : 1);
    EXPECT_EQ(tokens_sent().back(), left > 120 ? "Bearer cached" : "Bearer tok-1");
  }
}

TEST_F(KisTest, GenerationChangeDropsTheSlot) {
  auto c = client();
  c->request("GET", kPath, "T");
  // A new generation number makes the client give up the token in its slot on the next request,
  // however long that token still has to live.
  h_.generation = 7;
  token_answer(R"({"access_token": "tok-2", "expires_in": 86400})");
  c->request("GET", kPath, "T");  // the cache still holds tok-1 for these keys: taken, no issue
  EXPECT_EQ(issued_, 1);
  EXPECT_EQ(tokens_sent().back(), "Bearer tok-1");
  // With no cache to fall back on, this client issues for its first request and again after the
  // generation moves to 8, which brings the count from 1 to 3.
  auto lone = client(false);
  lone->request("GET", kPath, "T");
  h_.generation = 8;
  lone->request("GET", kPath, "T");
  EXPECT_EQ(issued_, 3);
  EXPECT_EQ(tokens_sent().back(), "Bearer tok-2");
}

TEST_F(KisTest, TwoConcurrentFirstRequestsIssueOnce) {
  // Lets both threads start their request together, so that both find the slot empty.
  std::barrier both(2);
  auto c = client();
  // The pause keeps the first issue under way while the other thread arrives. Without it the
  // second request could come after the token was stored, and the test would pass without any
  // overlap.
  h_.fake->route("POST", "/oauth2/tokenP", [this](const Request&) {
    ++issued_;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return make_response(200, R"({"access_token": "tok-1", "expires_in": 86400})");
  });
  auto run = [&] {
    both.arrive_and_wait();
    c->request("GET", kPath, "T");
  };
  // std::thread copies run, but the lambda holds references, so both copies use the same barrier
  // and the same client. The joins come before issued_ is read.
  std::thread a(run), b(run);
  a.join();
  b.join();
  EXPECT_EQ(issued_, 1);
  EXPECT_EQ(tokens_sent(), (std::vector<std::string>{"Bearer tok-1", "Bearer tok-1"}));
}

TEST_F(KisTest, KeychainFailingEverywhereIsInvisible) {
  // Failed cache reads and writes must not fail a request. The token still sits in the client's
  // slot, so the second request needs no new issue.
  h_.keychain->fail_everything();
  auto c = client();
  c->request("GET", kPath, "T");
  c->request("GET", kPath, "T");
  EXPECT_EQ(issued_, 1);
}

TEST_F(KisTest, RejectedTwiceMeansTwoSendings) {
  // Every data sending is refused, whichever token it carries, so the client's retry fails too. It
  // then stops, with two sendings in all.
  data_answer(401, "{}");
  auto c = client();
  auto e = caught<KisApiError>([&] { c->request("GET", kPath, "T"); });
  EXPECT_STREQ(e.what(), "KIS 오류: authentication_failed (http=401)");
  EXPECT_EQ(tokens_sent().size(), 2u);
  // The second issue shows that the token just refused is not taken back out of the cache,
  // although it would be valid there for a day.
  EXPECT_EQ(issued_, 2);
}

TEST_F(KisTest, RevokedCachedTokenIsNotSentAgain) {
  // another process left tok-old in the cache; the broker refuses it once
  h_.cache->save("kis", "real", credential_fingerprint(creds_), Secret("tok-old"), h_.clocks.wall + 3600);
  // The answer depends on the token sent, so the sequence shows which token the client chose:
  // tok-old comes from the cache, is refused, and tok-1 is issued for the retry.
  h_.fake->route("GET", kPath, [](const Request& r) {
    return header_of(r, "authorization") == "Bearer tok-old" ? make_response(401, "{}")
                                                              : make_response(200, R"({"rt_cd": "0"})");
  });
  auto c = client();
  EXPECT_EQ(c->request("GET", kPath, "T"), Json({{"rt_cd", "0"}}));
  EXPECT_EQ(tokens_sent(), (std::vector<std::string>{"Bearer tok-old", "Bearer tok-1"}));
  EXPECT_EQ(issued_, 1);
  // The new token has replaced the refused one in the cache, so other users of these keys do not
  // pick up tok-old again.
  EXPECT_EQ(h_.cache->load("kis", "real", credential_fingerprint(creds_))->token.reveal(), "tok-1");
  // a usable newer token in the cache after a 401 is taken without an issue
  h_.cache->save("kis", "real", credential_fingerprint(creds_), Secret("tok-new"), h_.clocks.wall + 3600);
  // Now the slot holds tok-1 and the cache holds tok-new. After the 401 the client finds a token
  // in the cache other than the refused one and retries with it, so the issue count stays at 1.
  h_.fake->route("GET", kPath, [](const Request& r) {
    return header_of(r, "authorization") == "Bearer tok-1" ? make_response(401, "{}")
                                                            : make_response(200, R"({"rt_cd": "0"})");
  });
  c->request("GET", kPath, "T");
  EXPECT_EQ(tokens_sent().back(), "Bearer tok-new");
  EXPECT_EQ(issued_, 1);
}

TEST_F(KisTest, CredentialsAsMappingOrRecordAndNoSecretInAnyText) {
  BrokerCredentials record(Secret("AK-secret-key"), Secret("AS-secret-value"));
  KisClient from_record(record, "demo", h_.options(false), &no_pacing_);
  // A mapping without app_secret is accepted by the constructor. The gap shows up only in the
  // token request, where appsecret is sent as null and not left out.
  Creds no_secret{{"app_key", "AK-secret-key"}};
  KisClient partial(no_secret, "real", h_.options(false), &no_pacing_);
  token_answer("{}", 403);
  EXPECT_THROW(partial.request("GET", kPath, "T"), KisApiError);
  EXPECT_EQ(*h_.fake->requests().back().body,
            R"({"grant_type": "client_credentials", "appkey": "AK-secret-key", "appsecret": null})");
  std::ostringstream text;
  text << from_record << partial;
  // Both key values contain the word "secret", so one search over the printed text of the two
  // clients finds either of them.
  EXPECT_EQ(text.str().find("secret"), std::string::npos);
  EXPECT_EQ(from_record.base_url(), "https://openapivts.koreainvestment.com:29443");
}

TEST(KisLoopback, AnOverrideOnLoopbackIsReachedOverPlainHttp) {
  fixture::FixtureServer server;
  server.route("POST", "/oauth2/tokenP", fixture::FixtureResponse(200, R"({"access_token": "t", "expires_in": 86400})"));
  server.route("GET", kPath, fixture::FixtureResponse(200, R"({"rt_cd": "0"})"));
  // The override is in place before the client is built, and base_url() then gives the fixture's
  // address in place of the broker's.
  EnvGuard env("PRICELOOM_ENDPOINT_KIS_REAL", server.base_url().c_str());
  RateLimiter no_pacing(0);
  ClientOptions o;
  // This client talks to the fixture server through the real curl transport over a loopback
  // socket, not through the fake used by the rest of the tests here.
  o.transport = std::make_shared<http::CurlTransport>();
  KisClient c(Creds{{"app_key", "a"}, {"app_secret", "b"}}, "real", o, &no_pacing);
  EXPECT_EQ(c.base_url(), server.base_url());
  EXPECT_EQ(c.request("GET", kPath, "T", http::Fields{{"q", "1"}}), Json({{"rt_cd", "0"}}));
  ASSERT_EQ(server.requests().size(), 2u);
  EXPECT_EQ(server.requests()[1].header("appsecret"), "b");
}

TEST(KisPacer, SpacingIdleAndOff) {
  double now = 50.0;
  std::vector<double> waits;
  // The sleeper only notes the wait and does not move the clock, so waits add up from one instant:
  // at 16 requests a second a slot is 0.0625 s, and the third call waits two slots, 0.125 s.
  RateLimiter pacer(KIS_REQUESTS_PER_SECOND, [&] { return now; }, [&](double s) { waits.push_back(s); });
  pacer.acquire();
  pacer.acquire();
  pacer.acquire();
  EXPECT_EQ(waits, (std::vector<double>{0.0625, 0.125}));
  // The booked slots ended at 50.125, before the new time of 51.0. The next call therefore goes at
  // once and the one after it waits a single slot again, as unused slots are not saved up for a
  // burst.
  now += 1.0;  // a quiet second: at once, no credit
  pacer.acquire();
  pacer.acquire();
  EXPECT_EQ(waits, (std::vector<double>{0.0625, 0.125, 0.0625}));
  // A rate of zero or below means no pacing: the sleeper is not called at all, so the list keeps
  // its three entries.
  for (double rate : {0.0, -3.0}) {
    RateLimiter off(rate, [&] { return now; }, [&](double s) { waits.push_back(s); });
    off.acquire();
    off.acquire();
  }
  EXPECT_EQ(waits.size(), 3u);
}

TEST(KisPacer, OneSlotPerRequestNotForTheIssueOrTheRetry) {
  Harness h;
  double now = 0.0;
  std::vector<double> waits;
  RateLimiter pacer(KIS_REQUESTS_PER_SECOND, [&] { return now; }, [&](double s) { waits.push_back(s); });
  h.fake->route("POST", "/oauth2/tokenP", make_response(200, R"({"access_token": "t", "expires_in": 86400})"));
  // With a 401 for every token, one call to request() makes four sendings: issue, data, issue,
  // data.
  h.fake->route("GET", kPath, make_response(401, "{}"));
  Creds creds{{"app_key", "a"}, {"app_secret", "b"}};
  KisClient c(creds, "real", h.options(), &pacer);
  EXPECT_THROW(c.request("GET", kPath, "T"), KisApiError);  // two issues, two sendings
  EXPECT_TRUE(waits.empty());
  // The clock stands still at 0, so this wait counts the slots already booked. One slot of 0.0625
  // s means that the four sendings together took only one.
  pacer.acquire();
  EXPECT_EQ(waits, (std::vector<double>{0.0625}));
}

}  // namespace
}  // namespace priceloom::brokers::kis
