// Every broker's connection test: a test that got no answer from the broker at all, or only a
// server error (5xx) to its token request, has not tested the keys ("auth" stays "unverified",
// with the reason as a warning), while any other answer that came back, a refusal or a rate
// limit included, settles "auth" as before.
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
  };
  for (const Tested& b : tested()) {
    for (const Silence& s : silences) {
      SCOPED_TRACE(std::string(b.name) + " " + s.type);
      auto fake = std::make_shared<http::FakeTransport>();
      fake->fail("*", b.token_path, s.raise);
      fake->fail("*", b.data_path, s.raise);
      Json record = b.verify(fake);
      ASSERT_TRUE(record.contains("warnings")) << record.dump();
      const Json warnings = record["warnings"];
      record.erase("warnings");
      EXPECT_EQ(record, verdicts("unverified", "unverified", "unverified"));
      ASSERT_EQ(warnings.size(), 1u);
      const std::string warning = warnings[0].get<std::string>();
      EXPECT_EQ(warning.rfind("증권사 서버 응답 없음: ", 0), 0u) << warning;
      EXPECT_NE(warning.find(std::string("(") + s.type + ")"), std::string::npos) << warning;
      // the test stops there: one token request, nothing else
      EXPECT_EQ(fake->requests().size(), 1u);
    }
  }
}

// A broker whose token request answers with a server error (an outage, a maintenance page) was
// not reached behind its front: nothing is said of the keys.
TEST(ConnectionTestReach, ServerErrorOnTheTokenRequestLeavesTheKeysUntested) {
  struct Outage {
    int status;
    const char* body;
  };
  const std::vector<Outage> outages{{503, R"({"error": "service unavailable"})"},
                                    {503, "<html><body>점검 중입니다</body></html>"},
                                    {500, R"({"rt_cd": "1", "msg1": "internal error"})"}};
  for (const Tested& b : tested()) {
    for (const Outage& o : outages) {
      SCOPED_TRACE(std::string(b.name) + " " + std::to_string(o.status) + " " + o.body);
      auto fake = std::make_shared<http::FakeTransport>();
      fake->route("*", b.token_path, make_response(o.status, o.body));
      fake->route("*", b.data_path, make_response(o.status, o.body));
      Json record = b.verify(fake);
      ASSERT_TRUE(record.contains("warnings")) << record.dump();
      EXPECT_EQ(record["warnings"], Json::array({"증권사 서버 오류: HTTP " + std::to_string(o.status) +
                                                 "로 답했어요. 키를 판단한 답이 아니에요."}));
      record.erase("warnings");
      EXPECT_EQ(record, verdicts("unverified", "unverified", "unverified"));
    }
  }
}

// Any other answer that came back is a verdict on the keys: "ok" unless it refused them.
TEST(ConnectionTestReach, AnyAnswerThatCameBackSettlesAuth) {
  struct Case {
    const char* name;
    std::function<void(http::FakeTransport&, const Tested&)> arrange;
    const char* auth;
  };
  const std::vector<Case> cases{
      {"token answered, the chart then silent",
       [](http::FakeTransport& f, const Tested& b) {
         f.route("POST", b.token_path, make_response(200, b.token_answer));
         f.fail("*", b.data_path, [] { throw http::TimeoutError("timed out"); });
         f.fail("*", "/uapi/overseas-price/v1/quotations/inquire-time-itemchartprice",
                [] { throw http::TimeoutError("timed out"); });
         f.fail("*", "/api/us/chart", [] { throw http::TimeoutError("timed out"); });
       },
       "ok"},
      {"token answered, the chart then down (500)",
       [](http::FakeTransport& f, const Tested& b) {
         f.route("POST", b.token_path, make_response(200, b.token_answer));
         f.route("*", b.data_path, make_response(500, "{}"));
       },
       "ok"},
      {"token rate limited (429)",
       [](http::FakeTransport& f, const Tested& b) { f.route("POST", b.token_path, make_response(429, "{}")); }, "ok"},
      {"an answer stopped for its size",
       [](http::FakeTransport& f, const Tested& b) {
         f.fail("*", b.token_path, [] { throw http::ResponseTooLargeError("response exceeded 5242880 bytes"); });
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
    }
  }
}

}  // namespace
}  // namespace priceloom::brokers::verify_reach
