// The Toss connection test: its one US probe → verdict record.
#include "brokers/toss/connection_test.h"

#include <gtest/gtest.h>

#include "connections/client_util.h"

namespace priceloom::brokers::toss {
namespace {

using namespace connections::test;
using http::make_response;

// Each row scripts the token answer and the candle answer, then compares the whole record. The
// arguments of `verdicts` are auth, KR intraday and US intraday; KR is "unavailable" once the keys
// hold and "unverified" when they are refused.
TEST(TossVerifier, Verdicts) {
  const std::pair<int, std::string> ok_token{200, R"({"access_token": "t", "expires_in": 86399})"};
  struct Case {
    const char* name;
    // The candle status can still overturn the keys: a 401 there gives `credential_invalid`
    // although a token was issued, while a 404 only makes US intraday unavailable.
    std::pair<int, std::string> token, candles;
    Json expected;
  } cases[] = {
      {"candles", ok_token, {200, R"({"result": {"candles": []}})"}, verdicts("ok", "unavailable", "available")},
      {"result without candles", ok_token, {200, R"({"result": {}})"}, verdicts("ok", "unavailable", "unavailable")},
      {"result not an object", ok_token, {200, R"({"result": []})"}, verdicts("ok", "unavailable", "unavailable")},
      {"404", ok_token, {404, "{}"}, verdicts("ok", "unavailable", "unavailable")},
      {"429", ok_token, {429, "{}"},
       warned(verdicts("ok", "unavailable", "unverified"),
              {"미국 분봉(us_intraday) 확인 요청에 증권사 서버가 HTTP 429로 답했어요(요청 한도 초과). 키는 확인됐지만 미국 "
               "분봉(us_intraday)을 쓸 수 있는지는 확인하지 못했어요(결과 unverified). 잠시 뒤 다시 연결하면 그때 다시 확인해요."})},
      {"ip refused", {403, R"({"error": "access_denied"})"}, {200, "{}"},
       verdicts("ip_not_allowed", "unverified", "unverified")},
      {"other refusal", {403, R"({"error": "invalid_client"})"}, {200, "{}"},
       verdicts("credential_invalid", "unverified", "unverified")},
      {"401 twice", ok_token, {401, "{}"}, verdicts("credential_invalid", "unverified", "unverified")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new fake for each row keeps routes and recorded requests from carrying over.
    auto fake = std::make_shared<http::FakeTransport>();
    fake->route("POST", "/oauth2/token", make_response(c.token.first, c.token.second));
    fake->route("GET", "/api/v1/candles", make_response(c.candles.first, c.candles.second));
    Creds payload{{"client_id", "id"}, {"client_secret", "s"}};
    EXPECT_EQ(TossVerifier(fake).verify(payload, "real"), c.expected);
    // The probe's query is the same whatever comes back, so one row checks it. `back()` is the
    // last request sent, which here is the probe and not the token request.
    if (std::string(c.name) == "candles") {
      EXPECT_EQ(fake->requests().back().url,
                "https://openapi.tossinvest.com/api/v1/candles?symbol=AAPL&interval=1m&count=2&adjusted=false");
    }
  }
}

}  // namespace
}  // namespace priceloom::brokers::toss
