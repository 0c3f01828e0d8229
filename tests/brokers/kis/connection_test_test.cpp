// The KIS connection test: (token outcome, KRX probe, US probe) → verdict record.
#include "brokers/kis/connection_test.h"

#include <gtest/gtest.h>

#include "connections/client_util.h"
#include "connections/profile_store.h"

namespace priceloom::brokers::kis {

using connections::BrokerCredentials;
using connections::TokenStore;
using connections::credential_fingerprint;

namespace {

using namespace connections::test;
using http::make_response;

constexpr const char* kKr = "/uapi/domestic-stock/v1/quotations/inquire-time-dailychartprice";
constexpr const char* kUs = "/uapi/overseas-price/v1/quotations/inquire-time-itemchartprice";

// A scripted status and body for one route. The bodies are string literals, so the plain pointers
// stay valid for the whole test.
struct ProbeAnswer {
  int status;
  const char* body;
};

// The probes run in order, and a refused token or a KRX probe that stays at 401 ends the test
// before the US probe. A 401 on the US probe alone, after a good KRX answer, counts against that
// market only and not against the keys.
TEST(KisVerifier, Verdicts) {
  const ProbeAnswer ok_token{200, R"({"access_token": "t", "expires_in": 86400})"};
  const ProbeAnswer ok{200, R"({"rt_cd": "0"})"};
  // An rt_cd of "0" or 0 means available; another or a missing one means unavailable. Answers that
  // say nothing about access, such as HTTP 500, HTTP 429 or the code EGW00201, give unverified
  // with a warning, while OPSQ2001 counts as a plain refusal.
  struct Case {
    const char* name;
    ProbeAnswer token, kr, us;
    Json expected;
    // Retries are counted too: the row with the US 401 expects 2, the first sending and the one
    // after a new token.
    std::size_t us_sent;  // US data sendings
  } cases[] = {
      {"all good", ok_token, ok, ok, verdicts("ok", "available", "available"), 1},
      {"rt_cd as a number", ok_token, {200, R"({"rt_cd": 0})"}, {200, R"({"rt_cd": "1"})"},
       verdicts("ok", "available", "unavailable"), 1},
      {"no rt_cd", ok_token, {200, "{}"}, ok, verdicts("ok", "unavailable", "available"), 1},
      {"refused token", {403, R"({"error_code": "EGW00103"})"}, ok, ok,
       verdicts("credential_invalid", "unverified", "unverified"), 0},
      {"401 twice", ok_token, {401, "{}"}, ok, verdicts("credential_invalid", "unverified", "unverified"), 0},
      {"KRX 403", ok_token, {403, "{}"}, ok, verdicts("ok", "unavailable", "available"), 1},
      {"rate limit at issue", {403, R"({"msg_cd": "EGW00133"})"}, ok, ok,
       untested_record("rate_limited", std::string(KIS_PROBE_MINUTE_WARNING)), 0},
      {"outage", ok_token, {500, "{}"}, {429, "{}"},
       warned(verdicts("ok", "unverified", "unverified"),
              {"국내 분봉(kr_intraday) 확인 요청에 증권사 서버가 HTTP 500으로 답했어요(서버 오류). 키는 확인됐지만 국내 "
               "분봉(kr_intraday)을 쓸 수 있는지는 확인하지 못했어요(결과 unverified). 증권사 서버의 점검이나 장애가 끝난 뒤 "
               "다시 연결하면 그때 다시 확인해요.",
               "미국 분봉(us_intraday) 확인 요청에 증권사 서버가 HTTP 429로 답했어요(요청 한도 초과). 키는 확인됐지만 미국 "
               "분봉(us_intraday)을 쓸 수 있는지는 확인하지 못했어요(결과 unverified). 잠시 뒤 다시 연결하면 그때 다시 확인해요."}),
       1},
      {"per-second limit code", ok_token, {200, R"({"rt_cd": "1", "msg_cd": "EGW00201"})"}, {200, R"({"rt_cd": "1", "msg_cd": "OPSQ2001"})"},
       warned(verdicts("ok", "unverified", "unavailable"),
              {"국내 분봉(kr_intraday) 확인 요청에 증권사 서버가 HTTP 200으로 답했어요(요청 한도 초과, EGW00201). 키는 확인됐지만 "
               "국내 분봉(kr_intraday)을 쓸 수 있는지는 확인하지 못했어요(결과 unverified). 잠시 뒤 다시 연결하면 그때 다시 "
               "확인해요."}),
       1},
      {"US-only auth failure", ok_token, ok, {401, "{}"}, verdicts("ok", "available", "authentication_failed"), 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new fake for each case starts the request count at zero and keeps routes of an earlier
    // case out.
    auto fake = std::make_shared<http::FakeTransport>();
    fake->route("POST", "/oauth2/tokenP", make_response(c.token.status, c.token.body));
    fake->route("GET", kKr, make_response(c.kr.status, c.kr.body));
    fake->route("GET", kUs, make_response(c.us.status, c.us.body));
    RateLimiter no_pacing(0);
    // The whole record is compared, warnings included, so a change in the wording of a warning
    // fails here.
    EXPECT_EQ(KisVerifier(fake, &no_pacing).verify(BrokerCredentials(Secret("ak"), Secret("as")), "real"), c.expected);
    EXPECT_EQ(fake->count(kUs), c.us_sent);
  }
}

TEST(KisVerifier, ProbeParametersAndRefusals) {
  auto fake = std::make_shared<http::FakeTransport>();
  fake->route("POST", "/oauth2/tokenP", make_response(200, R"({"access_token": "t", "expires_in": 86400})"));
  fake->route("GET", kKr, make_response(200, R"({"rt_cd": "0"})"));
  fake->route("GET", kUs, make_response(200, R"({"rt_cd": "0"})"));
  RateLimiter no_pacing(0);
  // The keys come as a mapping here and as a record in the verdict table; verify() takes both.
  Creds payload{{"app_key", "ak"}, {"app_secret", "as"}};
  KisVerifier(fake, &no_pacing).verify(payload, "demo");
  const auto sent = fake->requests();
  // When nothing fails, a connection test costs three requests: the token, the KRX probe, then the
  // US probe. The indexes below rely on that order.
  ASSERT_EQ(sent.size(), 3u);
  // rfind with position 0 matches only at the start, so this checks that the probe went to the
  // demo host.
  EXPECT_EQ(sent[1].url.rfind("https://openapivts.koreainvestment.com:29443/", 0), 0u);
  // The query is matched as one piece of text, so the order of the parameters counts, and a
  // parameter without a value must still be sent, as with FID_INPUT_DATE_1.
  EXPECT_NE(sent[1].url.find("?FID_COND_MRKT_DIV_CODE=J&FID_INPUT_ISCD=005930&FID_INPUT_DATE_1=&FID_INPUT_HOUR_1="
                             "100000&FID_PW_DATA_INCU_YN=Y&FID_FAKE_TICK_INCU_YN=N"),
            std::string::npos);
  EXPECT_EQ(header_of(sent[1], "tr_id"), "FHKST03010230");
  EXPECT_NE(sent[2].url.find("?AUTH=&EXCD=NAS&SYMB=AAPL&NMIN=1&PINC=1&NEXT=&NREC=2&FILL=&KEYB="), std::string::npos);
  EXPECT_EQ(header_of(sent[2], "tr_id"), "HHDFS76950200");
  EXPECT_THROW(KisVerifier(fake, &no_pacing).verify(payload, "paper"), InvalidValueError);
}

// A test's token stays in this process until its keys are saved; then the shared cache gets it.
TEST(KisVerifier, TokenGoesToTheSharedCacheOnlyWhenHandedOver) {
  auto fake = std::make_shared<http::FakeTransport>();
  fake->route("POST", "/oauth2/tokenP", make_response(200, R"({"access_token": "PROBE-T", "expires_in": 86400})"));
  fake->route("GET", kKr, make_response(200, R"({"rt_cd": "0"})"));
  fake->route("GET", kUs, make_response(200, R"({"rt_cd": "0"})"));
  RateLimiter no_pacing(0);
  Creds payload{{"app_key", "hand-k"}, {"app_secret", "hand-s"}};
  // verify() is not given this keychain, so an entry in it can come only from
  // hand_over_probe_token.
  auto shared = std::make_shared<MemoryKeychain>();
  const TokenStore cache(shared);
  const std::string fp = credential_fingerprint(payload);
  // The token is kept outside the verifier, since both verifiers here are temporaries and the
  // hand-over further down still finds it.
  KisVerifier(fake, &no_pacing).verify(payload, "real");
  KisVerifier(fake, &no_pacing).verify(payload, "real");
  EXPECT_EQ(fake->count("/oauth2/tokenP"), 2u);  // every test asks for its own token
  EXPECT_TRUE(shared->entries().empty());
  // The token is held for a pair of profile and keys. The same keys under "demo" do not match a
  // test made under "real", so nothing is written.
  hand_over_probe_token("kis", "demo", payload, shared);  // other keys' profile: nothing
  EXPECT_TRUE(shared->entries().empty());
  hand_over_probe_token("kis", "real", payload, shared);
  const auto token = cache.load("kis", "real", fp);
  ASSERT_TRUE(token);
  EXPECT_EQ(token->token.reveal(), "PROBE-T");
  EXPECT_GT(token->expires_at, 0);
  // The entry is deleted so that a second hand-over would be visible: if the token were still
  // held, it would be written again.
  shared->remove("priceloom-broker-token-kis", TokenStore::username("real", fp));
  hand_over_probe_token("kis", "real", payload, shared);  // handed over once
  EXPECT_TRUE(shared->entries().empty());
}

}  // namespace
}  // namespace priceloom::brokers::kis
