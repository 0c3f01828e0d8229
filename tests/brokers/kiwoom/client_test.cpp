// The Kiwoom client over a scripted fake broker: token answers, expiry in Korean time, data
// failures, continuation headers both ways and a refused line break in the broker's next-key.
#include "brokers/kiwoom/client.h"

#include <gtest/gtest.h>

#include <sstream>

#include "connections/client_util.h"

namespace priceloom::brokers::kiwoom {

using connections::ClientOptions;
using connections::EndpointNotAllowedError;
using connections::credential_fingerprint;

namespace {

using namespace connections::test;
using http::make_response;
using http::Request;

// The chart path is used both to script answers and to count sendings, so the two cannot drift
// apart.
constexpr const char* kChart = "/api/dostk/chart";
// 2026-12-31 14:59:59 UTC
constexpr double kEndOf2026 = 1798729199.0;

// Each test gets its own harness, so the clock, scripted routes, recorded requests and token cache
// start fresh. Tests script the broker through routes and call the client as production code
// would.
class KiwoomTest : public ::testing::Test {
 protected:
  Harness h_;
  Creds creds_{{"app_key", "AK-secret-key"}, {"secret_key", "SK-secret-value"}};
  // Counts calls to the token route, refusals included, because the handler increments it before
  // it answers.
  int issued_ = 0;

  void SetUp() override {
    // One day before the expiry that the scripted token carries, so a token stays usable unless a
    // test moves the clock.
    h_.clocks.wall = kEndOf2026 - 86400;
    token_answer(200, R"({"token": "tok-1", "token_type": "bearer", "expires_dt": "20261231235959", "return_code": 0})");
    h_.fake->route("POST", kChart, make_response(200, R"({"return_code": 0, "stk_min_pole_chart_qry": []})"));
  }
  void token_answer(int status, std::string body) {
    // Status and body are captured by value because the handler runs long after this call has
    // returned. Calling this again for the same path puts a new answer in force, which
    // TokenAnswers relies on.
    h_.fake->route("POST", "/oauth2/token", [this, status, body](const Request&) {
      ++issued_;
      return make_response(status, body);
    });
  }
  // Without the cache, a new client has no stored token to pick up and must ask for one. Tests
  // that count or provoke token requests pass false for that reason.
  KiwoomClient client(bool with_cache = true) { return KiwoomClient(creds_, "real", h_.options(with_cache, true)); }
};

// The broker sends expiry as fourteen digits in Korean time, nine hours ahead of UTC: 23:59:59 on
// 31 December in Seoul is 14:59:59 UTC, which is kEndOf2026.
TEST_F(KiwoomTest, TokenExpiryIsSeoulTimeAndSavedAsEpochSeconds) {
  EXPECT_EQ(kst_epoch_seconds("20261231235959"), kEndOf2026);
  // Separators, a date without a time, month 13 and a letter in the last place each give nullopt
  // instead of a guessed time.
  for (const char* bad : {"2026-12-31 23:59:59", "20261231", "20261331000000", "2026123123595x"})
    EXPECT_EQ(kst_epoch_seconds(bad), std::nullopt) << bad;
  auto c = client();
  c.request("kr_chart", "ka10080", Json{{"stk_cd", "005930"}});
  // The lookup must use the provider, profile and credential fingerprint that the client saved
  // under; a change to any of them shows up here as a missing entry.
  const auto cached = h_.cache->load("kiwoom", "real", credential_fingerprint(creds_));
  ASSERT_TRUE(cached);
  EXPECT_EQ(cached->expires_at, kEndOf2026);
  // The token request comes first and the data request second, so the indexes below depend on that
  // order.
  const auto sent = h_.fake->requests();
  EXPECT_EQ(*sent[0].body,
            R"({"grant_type": "client_credentials", "appkey": "AK-secret-key", "secretkey": "SK-secret-value"})");
  EXPECT_EQ(sent[0].url, "https://api.kiwoom.com/oauth2/token");
  // The whole header set is compared, so this also shows that a call without continuation
  // arguments adds no cont-yn or next-key.
  EXPECT_EQ(sent[1].headers,
            (http::Fields{{"authorization", "Bearer tok-1"}, {"api-id", "ka10080"}, {"Content-Type", "application/json"}}));
  EXPECT_EQ(*sent[1].body, R"({"stk_cd": "005930"})");
}

// A token is reused with 61 seconds left and replaced with 60 left, so the margin includes its own
// boundary. The cache is off to keep the count to what this one client holds.
TEST_F(KiwoomTest, RefreshMarginOnTheWallClock) {
  auto c = client(false);
  h_.clocks.wall = kEndOf2026 - 61;
  c.request("kr_chart", "ka10080", Json::object());
  c.request("kr_chart", "ka10080", Json::object());
  EXPECT_EQ(issued_, 1);
  h_.clocks.wall = kEndOf2026 - 60;
  c.request("kr_chart", "ka10080", Json::object());
  EXPECT_EQ(issued_, 2);
}

// A refusal can arrive inside an HTTP 200, so return_code is judged as well as the status, and it
// counts the same as a number or as text. An answer with no refusal still needs both a token and a
// readable expires_dt; otherwise it is a parse error.
TEST_F(KiwoomTest, TokenAnswers) {
  struct Case {
    int status;
    std::string body;
    std::string message;
  } cases[] = {
      {200, R"({"return_code": 3, "return_msg": "x"})", "Kiwoom 오류: credential_invalid (http=200)"},
      {200, R"({"return_code": "3"})", "Kiwoom 오류: credential_invalid (http=200)"},
      {200, R"({"return_code": 5, "return_msg": "허용된 요청 개수를 초과하였습니다"})", "Kiwoom 오류: rate_limited (http=200)"},
      {200, R"({"return_code": "5"})", "Kiwoom 오류: rate_limited (http=200)"},
      {200, R"({"return_code": 0})", "Kiwoom 오류: source_parse_error (http=200)"},
      {200, R"({"return_code": "0", "token": "t"})", "Kiwoom 오류: source_parse_error (http=200)"},
      {200, R"({"token": "t", "expires_dt": ""})", "Kiwoom 오류: source_parse_error (http=200)"},
      {200, R"({"token": "t", "expires_dt": "2026-12-31"})", "Kiwoom 오류: source_parse_error (http=200)"},
      {200, R"({"token": "t", "expires_dt": "20261231"})", "Kiwoom 오류: source_parse_error (http=200)"},
      {200, "[]", "Kiwoom 오류: source_parse_error (http=200)"},
      {403, "{}", "Kiwoom 오류: credential_invalid (http=403)"},
      {400, "{}", "Kiwoom 오류: credential_invalid (http=400)"},
      {429, "{}", "Kiwoom 오류: rate_limited (http=429)"},
      {500, "{}", "Kiwoom 오류: provider_unavailable (http=500)"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.body);
    token_answer(k.status, k.body);
    // A new client without a cache has to ask for a token again, so one case cannot be answered by
    // what an earlier one left behind.
    auto c = client(false);
    EXPECT_STREQ(caught<KiwoomApiError>([&] { c.request("kr_chart", "ka10080", Json::object()); }).what(),
                 k.message.c_str());
  }
}

// The same status can mean something else here than at token issue: 403 is permission_denied for
// data but credential_invalid for a token.
TEST_F(KiwoomTest, DataAnswers) {
  auto c = client();
  struct Case {
    int status;
    std::string message;
  } cases[] = {{403, "Kiwoom 오류: permission_denied (http=403)"},
               {429, "Kiwoom 오류: rate_limited (http=429)"},
               {500, "Kiwoom 오류: provider_unavailable (http=500)"},
               {401, "Kiwoom 오류: authentication_failed (http=401)"}};
  for (const Case& k : cases) {
    h_.fake->route("POST", kChart, make_response(k.status, "{}"));
    // Clearing the record makes the count below cover this case alone.
    h_.fake->clear_requests();
    EXPECT_STREQ(caught<KiwoomApiError>([&] { c.request("kr_chart", "ka10080", Json::object()); }).what(),
                 k.message.c_str());
    // A 401 on data is sent a second time before the client gives up, hence two sendings for one
    // call.
    if (k.status == 401) {
      EXPECT_EQ(h_.fake->count(kChart), 2u);
    }
  }
  // Valid JSON that is not an object counts as a parse error even under HTTP 200.
  h_.fake->route("POST", kChart, make_response(200, "[1]"));
  EXPECT_STREQ(caught<KiwoomApiError>([&] { c.request("kr_chart", "ka10080", Json::object()); }).what(),
               "Kiwoom 오류: source_parse_error (http=200)");
  // At this level a non-zero return_code in a data answer is no exception: the payload goes back
  // as it came, and the caller decides what it means.
  h_.fake->route("POST", kChart, make_response(200, R"({"return_code": 7})"));
  EXPECT_EQ(c.request("kr_chart", "ka10080", Json::object()).payload, Json({{"return_code", 7}}));
  // Emptying the record first lets the last check show that the endpoint was refused before
  // anything was sent.
  h_.fake->clear_requests();
  EXPECT_STREQ(caught<EndpointNotAllowedError>([&] { c.request("kr_orders", "kt10000", Json::object()); }).what(),
               "kiwoom에 허용되지 않은 endpoint: kr_orders");
  EXPECT_TRUE(h_.fake->requests().empty());
}

TEST_F(KiwoomTest, ContinuationHeaders) {
  auto c = client();
  http::Response page = make_response(200, R"({"return_code": 0})");
  // The mixed case is deliberate input: the client has to find both headers whatever their
  // capitals.
  page.headers.emplace_back("Cont-Yn", "Y");
  page.headers.emplace_back("NEXT-KEY", "k-2");
  h_.fake->route("POST", kChart, page);
  KiwoomResponse r = c.request("kr_chart", "ka10080", Json::object(), std::string(""), std::nullopt);
  EXPECT_EQ(r.cont_yn, "Y");
  EXPECT_EQ(r.next_key, "k-2");
  // The printed form shows cont_yn and leaves the continuation key out.
  EXPECT_EQ(r.repr(), "KiwoomResponse(cont_yn='Y')");
  EXPECT_EQ(header_of(h_.fake->requests().back(), "cont-yn"), "");
  c.request("kr_chart", "ka10080", Json::object(), std::string("N"), std::string("k-2"));
  EXPECT_EQ(header_of(h_.fake->requests().back(), "cont-yn"), "N");
  EXPECT_EQ(header_of(h_.fake->requests().back(), "next-key"), "k-2");
  // With neither header in the answer the fields are nullopt, which stays distinct from a header
  // that came with an empty value.
  h_.fake->route("POST", kChart, make_response(200, "{}"));
  r = c.request("kr_chart", "ka10080", Json::object());
  EXPECT_EQ(r.cont_yn, std::nullopt);
  EXPECT_EQ(r.next_key, std::nullopt);
  EXPECT_EQ(r.repr(), "KiwoomResponse(cont_yn=None)");
}

TEST_F(KiwoomTest, ALineBreakInTheBrokersNextKeyIsRefusedOnCurl) {
  // the real transport: a next-key with CRLF would become a header of its own
  ClientOptions o = h_.options(false, true);
  o.transport = std::make_shared<http::CurlTransport>();
  // the token comes from a fake first, so the data request is what meets curl
  ClientOptions fake_opts = h_.options(true, true);
  // This client runs on the fake transport and leaves its token in the harness cache. It must
  // finish its request before the cold client starts.
  KiwoomClient warm(creds_, "real", fake_opts);
  warm.request("kr_chart", "ka10080", Json::object());
  // Both clients share credentials and profile, so the cold one finds the warm one's token and
  // needs no token request over curl.
  o.token_cache = h_.cache;
  KiwoomClient cold(creds_, "real", o);
  auto e = caught<KiwoomApiError>(
      [&] { cold.request("kr_chart", "ka10080", Json::object(), std::string("Y"), std::string("k\r\nX-Evil: 1")); });
  // The text carries no HTTP status because the request was turned down before sending, and it is
  // reported as provider_unavailable.
  EXPECT_STREQ(e.what(), "Kiwoom 오류: provider_unavailable (no-http: 안전하지 않은 요청이라 보내지 않았어요)");
}

// The streamed client names its profile and nothing from the credentials. An error built without a
// status says no-http, and one built with 429 says http=429.
TEST_F(KiwoomTest, NoSecretInAnyText) {
  auto c = client();
  std::ostringstream text;
  text << c;
  EXPECT_EQ(text.str(), "KiwoomClient(profile=real)");
  EXPECT_STREQ(KiwoomApiError("authentication_failed").what(), "Kiwoom 오류: authentication_failed (no-http)");
  EXPECT_STREQ(KiwoomApiError("rate_limited", 429).what(), "Kiwoom 오류: rate_limited (http=429)");
}

}  // namespace
}  // namespace priceloom::brokers::kiwoom
