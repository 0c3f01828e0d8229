// Every broker's connection test: only a token the broker issued proves the keys. A test that
// got no answer to its token request, or any answer but a token or a refusal, has not tested
// them ("auth" stays "unverified", with what came back as a warning); once a token was issued,
// what the charts answer settles only the capabilities.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "brokers/kis/connection_test.h"
#include "brokers/kiwoom/connection_test.h"
#include "brokers/toss/connection_test.h"
#include "connections/client_util.h"

namespace priceloom::brokers::verify_reach {
namespace {

using namespace connections::test;
using http::make_response;

struct Tested {
  const char* name;
  const char* token_path;
  const char* data_method;
  const char* data_path;  // the first probe's
  std::string token_answer;
  std::function<Json(const std::shared_ptr<http::Transport>&)> verify;
};

kis::RateLimiter& unpaced() {
  static kis::RateLimiter limiter(0);
  return limiter;
}

std::vector<Tested> tested() {
  return {
      {"kis", "/oauth2/tokenP", "GET", "/uapi/domestic-stock/v1/quotations/inquire-time-dailychartprice",
       R"({"access_token": "t", "expires_in": 86400})",
       [](const std::shared_ptr<http::Transport>& t) {
         return kis::KisVerifier(t, &unpaced()).verify(Creds{{"app_key", "ak-reach"}, {"app_secret", "as"}}, "real");
       }},
      {"kiwoom", "/oauth2/token", "POST", "/api/dostk/chart",
       R"({"token": "t", "expires_dt": "20991231235959", "return_code": 0})",
       [](const std::shared_ptr<http::Transport>& t) {
         return kiwoom::KiwoomVerifier(t).verify(Creds{{"app_key", "ak"}, {"secret_key", "sk"}}, "real");
       }},
      {"toss", "/oauth2/token", "GET", "/api/v1/candles", R"({"access_token": "t", "expires_in": 86399})",
       [](const std::shared_ptr<http::Transport>& t) {
         return toss::TossVerifier(t).verify(Creds{{"client_id", "id"}, {"client_secret", "s"}}, "real");
       }},
  };
}

// the record without its warning, and that warning
std::pair<Json, std::string> split(Json record) {
  std::string warning;
  if (record.contains("warnings") && record["warnings"].size() == 1) warning = record["warnings"][0].get<std::string>();
  record.erase("warnings");
  return {record, warning};
}

TEST(ConnectionTestReach, NoAnswerAtAllLeavesTheKeysUntested) {
  struct Silence {
    const char* type;  // what the warning names
    std::function<void()> raise;
  };
  const std::vector<Silence> silences{
      {"ConnectError", [] { throw http::ConnectError("Failed to connect: Connection refused"); }},
      {"gaierror", [] { throw http::DnsError("name or service not known"); }},
      {"SSLError", [] { throw http::SslError("certificate verify failed"); }},
      {"TimeoutError", [] { throw http::TimeoutError("timed out"); }},
      {"ResponseTooLarge", [] { throw http::ResponseTooLargeError("response exceeded 5242880 bytes"); }},
  };
  for (const Tested& b : tested()) {
    for (const Silence& s : silences) {
      SCOPED_TRACE(std::string(b.name) + " " + s.type);
      auto fake = std::make_shared<http::FakeTransport>();
      fake->fail("*", b.token_path, s.raise);
      fake->fail("*", b.data_path, s.raise);
      const auto [record, warning] = split(b.verify(fake));
      Json want = verdicts("unverified", "unverified", "unverified");
      want["untested"] = "no_token";
      EXPECT_EQ(record, want);
      EXPECT_EQ(warning.rfind("토큰 발급 요청의 답을 받지 못했어요: ", 0), 0u) << warning;
      EXPECT_NE(warning.find(std::string("(") + s.type + ")"), std::string::npos) << warning;
      // the test stops there: one token request, nothing else
      EXPECT_EQ(fake->requests().size(), 1u);
    }
  }
}

// Any answer to the token request but a token or a refusal: what came back, with the particle
// that follows the status's sound.
TEST(ConnectionTestReach, AnswersWithoutATokenLeaveTheKeysUntested) {
  struct Answer {
    int status;
    const char* body;
    const char* said;
    const char* why;
  };
  const std::vector<Answer> answers{
      {503, R"({"error": "service unavailable"})", "HTTP 503으로 답했어요(서버 오류)", "no_token"},
      {500, R"({"rt_cd": "1", "msg1": "internal error"})", "HTTP 500으로 답했어요(서버 오류)", "no_token"},
      {502, "", "HTTP 502로 답했어요(서버 오류)", "no_token"},
      {503, "<html><body>점검 중입니다</body></html>", "토큰 대신 웹 페이지로 답했어요(HTTP 503, 점검 안내일 수 있어요)", "no_token"},
      {200, "\n <!DOCTYPE html><p>점검</p>", "토큰 대신 웹 페이지로 답했어요(HTTP 200, 점검 안내일 수 있어요)", "no_token"},
      {200, R"({"error": "server_error"})", "HTTP 200으로 답했지만 접근 토큰이 없었어요", "no_token"},
      {404, "", "HTTP 404로 답했어요", "no_token"},
      {429, "{}", "HTTP 429로 답했어요(요청 한도 초과)", "rate_limited"},
  };
  for (const Tested& b : tested()) {
    for (const Answer& a : answers) {
      SCOPED_TRACE(std::string(b.name) + " " + std::to_string(a.status) + " " + a.body);
      auto fake = std::make_shared<http::FakeTransport>();
      fake->route("*", b.token_path, make_response(a.status, a.body));
      fake->route("*", b.data_path, make_response(200, "{}"));
      const auto [record, warning] = split(b.verify(fake));
      Json want = verdicts("unverified", "unverified", "unverified");
      want["untested"] = a.why;
      EXPECT_EQ(record, want);
      EXPECT_EQ(warning.rfind(std::string("토큰 발급 요청에 증권사 서버가 ") + a.said + ". 키가 맞는지는 확인하지 못했어요", 0), 0u)
          << warning;
      EXPECT_EQ(fake->requests().size(), 1u);
    }
  }
}

// Once a token was issued the keys are proven, whatever the charts answer; a refusal disproves.
TEST(ConnectionTestReach, ATokenOrARefusalSettlesAuth) {
  struct Case {
    const char* name;
    std::function<void(http::FakeTransport&, const Tested&)> arrange;
    const char* auth;
  };
  const std::vector<Case> cases{
      {"token issued, the charts then silent",
       [](http::FakeTransport& f, const Tested& b) {
         f.route("POST", b.token_path, make_response(200, b.token_answer));
         f.fail("*", b.data_path, [] { throw http::TimeoutError("timed out"); });
         f.fail("*", "/uapi/overseas-price/v1/quotations/inquire-time-itemchartprice",
                [] { throw http::TimeoutError("timed out"); });
         f.fail("*", "/api/us/chart", [] { throw http::TimeoutError("timed out"); });
       },
       "ok"},
      {"token issued, the charts then down (500) or limited (429)",
       [](http::FakeTransport& f, const Tested& b) {
         f.route("POST", b.token_path, make_response(200, b.token_answer));
         f.route("*", b.data_path, make_response(500, "{}"));
         f.route("*", "/uapi/overseas-price/v1/quotations/inquire-time-itemchartprice", make_response(429, "{}"));
         f.route("*", "/api/us/chart", make_response(429, "{}"));
       },
       "ok"},
      {"keys refused",
       [](http::FakeTransport& f, const Tested& b) { f.route("POST", b.token_path, make_response(401, "{}")); },
       "credential_invalid"},
  };
  for (const Tested& b : tested()) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(b.name) + " " + c.name);
      auto fake = std::make_shared<http::FakeTransport>();
      c.arrange(*fake, b);
      const Json record = b.verify(fake);
      EXPECT_EQ(record.value("auth", ""), c.auth) << record.dump();
      EXPECT_FALSE(record.contains("warnings")) << record.dump();
      EXPECT_FALSE(record.contains("untested")) << record.dump();
      if (std::string(c.auth) == "ok") {
        EXPECT_NE(record["kr_intraday"], "available");
        EXPECT_NE(record["us_intraday"], "available");
      }
    }
  }
}

}  // namespace
}  // namespace priceloom::brokers::verify_reach
