// What a broker's answer may put into the three clients' failure texts: a code only when it
// looks like one, never this connection's keys or tokens; and a token no request can carry is
// a failed issue, never kept in memory or in the shared cache.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "connections/client_util.h"
#include "brokers/kiwoom/client.h"
#include "brokers/kis/client.h"
#include "brokers/toss/client.h"

namespace priceloom::market_data {
namespace {

using namespace test;
using http::make_response;
using http::Request;

// Secrets each broker's credentials hold; each is short enough to pass as a code on its own.
constexpr const char* kKey = "AKsecretKey123";
constexpr const char* kSecret = "SCsecretValue456";
constexpr const char* kToken = "tokSecret789";

struct Broker {
  const char* name;
  const char* token_path;
  const char* data_method;
  const char* data_path;
  std::string token_answer;  // a good one, holding kToken
  // one request through a fresh client; throws the client's error
  std::function<void(Harness&)> call;
};

RateLimiter& no_pacing() {
  static RateLimiter limiter(0);
  return limiter;
}

std::vector<Broker> brokers() {
  return {
      {"kis", "/oauth2/tokenP", "GET", "/uapi/domestic-stock/v1/quotations/inquire-time-dailychartprice",
       std::string(R"({"access_token": ")") + kToken + R"(", "expires_in": 86400})",
       [](Harness& h) {
         Creds creds{{"app_key", kKey}, {"app_secret", kSecret}};
         KisClient c(creds, "real", h.options(), &no_pacing());
         c.request("GET", "/uapi/domestic-stock/v1/quotations/inquire-time-dailychartprice", "FHKST03010200");
       }},
      {"kiwoom", "/oauth2/token", "POST", "/api/dostk/chart",
       std::string(R"({"token": ")") + kToken + R"(", "expires_dt": "20991231235959", "return_code": 0})",
       [](Harness& h) {
         Creds creds{{"app_key", kKey}, {"secret_key", kSecret}};
         KiwoomClient c(creds, "real", h.options(true, true));
         c.request("kr_chart", "ka10080", Json::object());
       }},
      {"toss", "/oauth2/token", "GET", "/api/v1/candles",
       std::string(R"({"access_token": ")") + kToken + R"(", "expires_in": 86399})",
       [](Harness& h) {
         Creds creds{{"client_id", kKey}, {"client_secret", kSecret}};
         TossClient c(creds, "real", h.options());
         c.request("candles");
       }},
  };
}

// the error text of one call, "" when it succeeded
std::string failure_of(const Broker& b, Harness& h) {
  try {
    b.call(h);
  } catch (const BrokerApiError& e) {
    return e.what();
  }
  return "";
}

void expect_no_secret(const std::string& text) {
  for (const char* secret : {kKey, kSecret, kToken}) EXPECT_EQ(text.find(secret), std::string::npos) << text;
  EXPECT_EQ(text.find("Bearer"), std::string::npos) << text;
  EXPECT_EQ(text.find("secret"), std::string::npos) << text;
}

// The token endpoint answers with what it was sent; the data endpoint with the headers.
TEST(BrokerEcho, NoAnswerPutsTheConnectionsKeysOrTokenIntoAFailure) {
  for (const Broker& b : brokers()) {
    SCOPED_TRACE(b.name);
    // each body shape a broker could echo in: the OAuth "error", the API's "error"."code",
    // KIS's error_code and msg_cd, Kiwoom's return_msg, each as text and as a bare secret
    const std::vector<std::function<std::string(const std::string&)>> shapes = {
        [](const std::string& echo) { return Json{{"error", echo}}.dump(); },
        [](const std::string& echo) { return Json{{"error", {{"code", echo}}}}.dump(); },
        [](const std::string& echo) { return Json{{"error_code", echo}, {"msg_cd", echo}, {"msg1", echo}}.dump(); },
        [](const std::string& echo) { return Json{{"return_code", 3}, {"return_msg", echo}}.dump(); },
    };
    for (const auto& shape : shapes) {
      for (int status : {400, 401, 403, 429, 500}) {
        SCOPED_TRACE(status);
        Harness h;
        h.clocks.wall = 1'800'000'000.0;
        // the token endpoint echoes the form or JSON body it was sent
        h.fake->route("POST", b.token_path, [&](const Request& r) { return make_response(status, shape(r.body.value_or(""))); });
        expect_no_secret(failure_of(b, h));
        h.fake->route("POST", b.token_path, [&](const Request&) { return make_response(status, shape(kSecret)); });
        expect_no_secret(failure_of(b, h));

        // a good token, then a data endpoint that echoes the headers it got
        h.fake->route("POST", b.token_path, make_response(200, b.token_answer));
        h.fake->route(b.data_method, b.data_path, [&](const Request& r) {
          std::string all;
          for (const auto& [k, v] : r.headers) all += k + ": " + v + "\n";
          return make_response(status == 401 ? 400 : status, shape(all));
        });
        expect_no_secret(failure_of(b, h));
        for (const char* echo : {kToken, kKey, kSecret}) {
          h.fake->route(b.data_method, b.data_path,
                        make_response(status == 401 ? 400 : status, shape(echo)));
          expect_no_secret(failure_of(b, h));
        }
      }
    }
  }
}

TEST(BrokerEcho, ACodeThatLooksLikeOneStaysAndEchoesOfSecretsAreMasked) {
  Harness h;
  h.fake->route("POST", "/oauth2/token", make_response(200, R"({"access_token": "tokSecret789", "expires_in": 86399})"));
  struct Case {
    Json error;
    std::string message;
  } cases[] = {
      {Json{{"code", "NOT_FOUND.v2-x"}}, "Toss 오류: entity_not_found (http=404, code=NOT_FOUND.v2-x)"},
      {Json{{"code", std::string(64, 'A')}}, "Toss 오류: entity_not_found (http=404, code=" + std::string(64, 'A') + ")"},
      {Json{{"code", std::string(65, 'A')}}, "Toss 오류: entity_not_found (http=404)"},
      {Json{{"code", "not found"}}, "Toss 오류: entity_not_found (http=404)"},
      {Json{{"code", "a\r\nb"}}, "Toss 오류: entity_not_found (http=404)"},
      {Json{{"code", ""}}, "Toss 오류: entity_not_found (http=404)"},
      {Json{{"code", 404}}, "Toss 오류: entity_not_found (http=404)"},
      {Json{{"code", "코드"}}, "Toss 오류: entity_not_found (http=404)"},
      // the connection's own secrets and token, whole, inside a code or cut short
      {Json{{"code", "X_tokSecret789_Y"}}, "Toss 오류: entity_not_found (http=404, code=X_***_Y)"},
      {Json{{"code", "SCsecretValue456"}}, "Toss 오류: entity_not_found (http=404, code=***)"},
      {Json{{"code", "SCsecretVal"}}, "Toss 오류: entity_not_found (http=404, code=***)"},
      {Json{{"code", "AKsecretKey123-AKsecretKey123"}}, "Toss 오류: entity_not_found (http=404, code=***-***)"},
  };
  Creds creds{{"client_id", kKey}, {"client_secret", kSecret}};
  TossClient c(creds, "real", h.options());
  for (const Case& k : cases) {
    SCOPED_TRACE(k.error.dump());
    h.fake->route("GET", "/api/v1/candles", make_response(404, Json{{"error", k.error}}.dump()));
    auto e = caught<TossApiError>([&] { c.request("candles"); });
    EXPECT_EQ(std::string(e.what()), k.message);
  }
  EXPECT_EQ(broker_code(Json("EGW00133")), "EGW00133");
  EXPECT_EQ(broker_code(Json("client_secret=x")), std::nullopt);
  EXPECT_EQ(broker_code(Json(nullptr)), std::nullopt);
  // the error type itself drops what is not code-shaped, whoever built it
  EXPECT_STREQ(TossApiError("provider_unavailable", 500, "Bearer abc").what(), "Toss 오류: provider_unavailable (http=500)");
}

// A token that holds a control character: refused when issued, never cached; a good one
// follows on the next call. One in the shared cache reads as absent.
TEST(BrokerEcho, ATokenNoHeaderCanCarryIsAFailedIssue) {
  for (const Broker& b : brokers()) {
    for (const std::string& bad : {std::string("tok\r\nX-Evil: 1"), std::string("tok\n"), std::string("tok\0x", 5),
                                  std::string("tok\tx"), std::string("tok\x7fx")}) {
      SCOPED_TRACE(std::string(b.name) + " " + Json(bad).dump());
      Harness h;
      h.clocks.wall = 1'800'000'000.0;
      std::string answer = b.token_answer;
      answer.replace(answer.find(kToken), std::string(kToken).size(), Json(bad).dump().substr(1, Json(bad).dump().size() - 2));
      h.fake->route("POST", b.token_path, make_response(200, answer));
      h.fake->route(b.data_method, b.data_path, make_response(200, R"({"rt_cd": "0", "return_code": 0, "result": {}})"));
      EXPECT_EQ(failure_of(b, h).find("source_parse_error") != std::string::npos, true);
      EXPECT_EQ(h.keychain->entries().size(), 0u);
      for (const auto& r : h.fake->requests()) EXPECT_EQ(http::url_path(r.url), b.token_path);

      h.fake->route("POST", b.token_path, make_response(200, b.token_answer));
      EXPECT_EQ(failure_of(b, h), "");
    }
  }
  Harness h;
  h.cache->save("toss", "real", "fp", Secret("tok\r\nx"), h.clocks.wall + 3600);
  EXPECT_EQ(h.keychain->entries().size(), 0u);
  Json entry{{"token", "tok\r\nx"}, {"expires_at", h.clocks.wall + 3600}};
  h.keychain->write(TokenStore::service("toss"), TokenStore::username("real", "fp"), Secret(entry.dump()));
  EXPECT_FALSE(h.cache->load("toss", "real", "fp"));
}

}  // namespace
}  // namespace priceloom::market_data
