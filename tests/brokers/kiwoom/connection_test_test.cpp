// The Kiwoom connection test: verdicts, and the US probe's New York date.
#include "brokers/kiwoom/connection_test.h"

#include <gtest/gtest.h>

#include "connections/client_util.h"
#include "platform/pyjson.h"

namespace priceloom::brokers::kiwoom {
namespace {

using namespace connections::test;
using http::make_response;

// One scripted answer. The body is a plain pointer, which is enough here because the cases use
// string literals.
struct Answer {
  int status;
  const char* body;
};

// 2026-07-01 02:00 UTC: 1 July in Seoul, 30 June in New York
constexpr double kJuly1 = 1782871200.0;

// Each case scripts the token, Korean and US answers and expects one record. A refused token or a
// repeated 401 on the Korean probe settles the key as invalid and leaves both markets unverified,
// while a Korean 403 marks that market alone and the US probe still runs.
TEST(KiwoomVerifier, Verdicts) {
  const Answer ok_token{200, R"({"token": "t", "expires_dt": "20991231235959"})"};
  const Answer ok{200, R"({"return_code": 0})"};
  struct Case {
    const char* name;
    // The answers are listed in the order the verifier asks for them: token, then Korean data,
    // then US data.
    Answer token, kr, us;
    Json expected;
    // Tells a skipped probe from one that was answered: 0 when an earlier step ended the test, 1
    // for a normal probe, 2 when a 401 made the client send again.
    std::size_t us_sent;  // US data sendings
  } cases[] = {
      {"all good", ok_token, {200, "{}"}, {200, R"({"return_code": "0"})"}, verdicts("ok", "available", "available"), 1},
      {"return_code 1", ok_token, {200, R"({"return_code": 1})"}, {200, R"({"return_code": "1"})"},
       verdicts("ok", "unavailable", "unavailable"), 1},
      {"refused token", {403, "{}"}, ok, ok, verdicts("credential_invalid", "unverified", "unverified"), 0},
      {"refused in a 200", {200, R"({"return_code": 3})"}, ok, ok,
       verdicts("credential_invalid", "unverified", "unverified"), 0},
      {"401 twice", ok_token, {401, "{}"}, ok, verdicts("credential_invalid", "unverified", "unverified"), 0},
      {"KRX 403", ok_token, {403, "{}"}, ok, verdicts("ok", "unavailable", "available"), 1},
      {"rate limit at issue", {429, "{}"}, ok, ok,
       untested_record("rate_limited", "토큰 발급 요청에 증권사 서버가 HTTP 429로 답했어요(요청 한도 초과). 키가 맞는지는 확인하지 "
                                       "못했어요(결과 unverified). 잠시 뒤 다시 연결해 주세요."),
       0},
      {"US-only auth failure", ok_token, ok, {401, "{}"}, verdicts("ok", "available", "authentication_failed"), 2},
      {"return_code 5: the limit, no refusal", ok_token, {200, R"({"return_code": 5, "return_msg": "허용된 요청 개수를 초과하였습니다"})"},
       {200, R"({"return_code": 1})"},
       warned(verdicts("ok", "unverified", "unavailable"),
              {"국내 분봉(kr_intraday) 확인 요청에 증권사 서버가 HTTP 200으로 답했어요(요청 한도 초과, return_code 5). 키는 "
               "확인됐지만 국내 분봉(kr_intraday)을 쓸 수 있는지는 확인하지 못했어요(결과 unverified). 잠시 뒤 다시 연결하면 "
               "그때 다시 확인해요."}),
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new transport per case keeps the sending counts from adding up across the table.
    auto fake = std::make_shared<http::FakeTransport>();
    fake->route("POST", "/oauth2/token", make_response(c.token.status, c.token.body));
    fake->route("POST", "/api/dostk/chart", make_response(c.kr.status, c.kr.body));
    fake->route("POST", "/api/us/chart", make_response(c.us.status, c.us.body));
    Creds payload{{"app_key", "ak"}, {"secret_key", "sk"}};
    // The clock is injected and fixed, so the result does not depend on the day the test runs; the
    // scripted token expires in 2099, well after it.
    EXPECT_EQ(KiwoomVerifier(fake, [] { return kJuly1; }).verify(payload, "real"), c.expected);
    EXPECT_EQ(fake->count("/api/us/chart"), c.us_sent);
  }
}

// Checks what the probes send. The demo profile must go to the mock host, and bodies are compared
// as text, so member order and spacing count too.
TEST(KiwoomVerifier, ProbeBodies) {
  auto fake = std::make_shared<http::FakeTransport>();
  fake->route("POST", "/oauth2/token", make_response(200, R"({"token": "t", "expires_dt": "20991231235959"})"));
  fake->route("POST", "/api/dostk/chart", make_response(200, "{}"));
  fake->route("POST", "/api/us/chart", make_response(200, "{}"));
  Creds payload{{"app_key", "ak"}, {"secret_key", "sk"}};
  KiwoomVerifier(fake, [] { return kJuly1; }).verify(payload, "demo");
  const auto sent = fake->requests();
  // Stops the test here if a request is missing, since the lines below index into the list.
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(http::url_host(sent[1].url), "mockapi.kiwoom.com");
  EXPECT_EQ(*sent[1].body, R"({"stk_cd": "005930", "tic_scope": "1", "upd_stkpc_tp": "0"})");
  EXPECT_EQ(header_of(sent[1], "api-id"), "ka10080");
  // At the fixed time it is 11:00 on 1 July in Seoul but 22:00 on 30 June in New York, so strt_dt
  // must be 20260630. A date taken from Seoul or UTC would read 20260701.
  EXPECT_EQ(*sent[2].body,
            R"({"stex_tp": "ND", "stk_cd": "AAPL", "strt_dt": "20260630", "tic_scope": "1", "upd_stkpc_tp": "0", )"
            R"("exrt_appl_tp": "0"})");
  EXPECT_EQ(header_of(sent[2], "api-id"), "usa06011");
}

}  // namespace
}  // namespace priceloom::brokers::kiwoom
