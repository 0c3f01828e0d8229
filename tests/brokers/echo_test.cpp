// What a broker's answer may put into the three clients' failure texts: a code only when it
// looks like one (Toss: only a code Toss documents), never this connection's keys or tokens; a
// token no request can carry is a failed issue, never kept in memory or in the shared cache;
// a token's life is at most a day and never already over; a token is dropped only when the
// broker names it dead.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "connections/client_util.h"
#include "brokers/kiwoom/client.h"
#include "brokers/kis/client.h"
#include "brokers/toss/client.h"

namespace priceloom::brokers {

using connections::BrokerApiError;
using connections::MAX_TOKEN_LENGTH;
using connections::MAX_TOKEN_LIFETIME_SECONDS;
using connections::PAST_END_LIFETIME_SECONDS;
using connections::REFRESH_MARGIN_SECONDS;
using connections::TokenStore;
using connections::broker_code;
using kis::KisClient;
using kis::RateLimiter;
using kiwoom::KiwoomClient;
using toss::TossApiError;
using toss::TossClient;

namespace {

using namespace connections::test;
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

TEST(BrokerEcho, ATossCodeIsShownOnlyWhenTossDocumentsIt) {
  Harness h;
  h.fake->route("POST", "/oauth2/token", make_response(200, R"({"access_token": "tokSecret789", "expires_in": 86399})"));
  const std::string unknown = "Toss 오류: entity_not_found (http=404, code=unknown)";
  const std::string none = "Toss 오류: entity_not_found (http=404)";
  struct Case {
    Json code;
    std::string message;
  } cases[] = {
      {"rate-limit-exceeded", "Toss 오류: entity_not_found (http=404, code=rate-limit-exceeded)"},
      {"invalid-request", "Toss 오류: entity_not_found (http=404, code=invalid-request)"},
      {"NOT_FOUND", unknown},
      {"Invalid-Request", unknown},
      {std::string(65, 'A'), unknown},
      {"not found", unknown},
      {"a\r\nb", unknown},
      {"코드", unknown},
      // the connection's secrets and token in changed forms
      {"sCSECRETvALUE456", unknown},
      {"scsecretvalue456", unknown},
      {"U0NzZWNyZXRWYWx1ZTQ1Ng==", unknown},  // base64
      {"654eulaVterceSCS", unknown},          // reversed
      {"A-K-s-e-c-r-e-t-K-e-y", unknown},
      {"ecret78", unknown},                   // a 7-character piece of the token
      {"tokSecret789", unknown},
      {"", none},
      {404, none},
      {nullptr, none},
  };
  Creds creds{{"client_id", kKey}, {"client_secret", kSecret}};
  TossClient c(creds, "real", h.options());
  for (const Case& k : cases) {
    SCOPED_TRACE(k.code.dump());
    h.fake->route("GET", "/api/v1/candles", make_response(404, Json{{"error", {{"code", k.code}}}}.dump()));
    auto e = caught<TossApiError>([&] { c.request("candles"); });
    EXPECT_EQ(std::string(e.what()), k.message);
  }
  // the token endpoint's OAuth codes: the documented ones shown, an echo of the secret not
  for (const auto& [error, message] : std::vector<std::pair<std::string, std::string>>{
           {"invalid_client", "Toss 오류: credential_invalid (http=401, code=invalid_client)"},
           {"unauthorized_client", "Toss 오류: credential_invalid (http=401, code=unauthorized_client)"},
           {"scsecretvalue456", "Toss 오류: credential_invalid (http=401, code=unknown)"},
           {"SCsecretValue456", "Toss 오류: credential_invalid (http=401, code=unknown)"}}) {
    SCOPED_TRACE(error);
    Harness fresh;
    fresh.fake->route("POST", "/oauth2/token", make_response(401, Json{{"error", error}}.dump()));
    TossClient issuing(creds, "real", fresh.options());
    EXPECT_EQ(std::string(caught<TossApiError>([&] { issuing.request("candles"); }).what()), message);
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
                                  std::string("tok\tx"), std::string("tok\x7fx"), std::string("토큰"),
                                  std::string("tok x"), std::string("tok\xc3\xa9"), std::string(1 << 18, 'a'),
                                  std::string(MAX_TOKEN_LENGTH + 1, 'a')}) {
      SCOPED_TRACE(std::string(b.name) + " " + Json(bad).dump().substr(0, 40));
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
  for (const std::string& bad : {std::string("토큰"), std::string(MAX_TOKEN_LENGTH + 1, 'a')}) {
    Json odd{{"token", bad}, {"expires_at", h.clocks.wall + 3600}};
    h.keychain->write(TokenStore::service("toss"), TokenStore::username("real", "fp"), Secret(odd.dump()));
    EXPECT_FALSE(h.cache->load("toss", "real", "fp"));
  }
  h.cache->save("toss", "real", "fp2", Secret(std::string(MAX_TOKEN_LENGTH, 'a')), h.clocks.wall + 3600);
  EXPECT_TRUE(h.cache->load("toss", "real", "fp2"));
}

// One client kept across calls, for what a client remembers between them.
struct HeldClient {
  const char* name;
  const char* token_path;
  const char* data_method;
  const char* data_path;
  std::function<std::function<void()>(Harness&)> make;
};

std::vector<HeldClient> held_clients() {
  return {
      {"kis", "/oauth2/tokenP", "GET", "/uapi/domestic-stock/v1/quotations/inquire-time-dailychartprice",
       [](Harness& h) -> std::function<void()> {
         auto c = std::make_shared<KisClient>(Creds{{"app_key", kKey}, {"app_secret", kSecret}}, "real", h.options(),
                                              &no_pacing());
         return [c] { c->request("GET", "/uapi/domestic-stock/v1/quotations/inquire-time-dailychartprice", "FHKST03010200"); };
       }},
      {"kiwoom", "/oauth2/token", "POST", "/api/dostk/chart",
       [](Harness& h) -> std::function<void()> {
         auto c = std::make_shared<KiwoomClient>(Creds{{"app_key", kKey}, {"secret_key", kSecret}}, "real",
                                                 h.options(true, true));
         return [c] { c->request("kr_chart", "ka10080", Json::object()); };
       }},
      {"toss", "/oauth2/token", "GET", "/api/v1/candles",
       [](Harness& h) -> std::function<void()> {
         auto c = std::make_shared<TossClient>(Creds{{"client_id", kKey}, {"client_secret", kSecret}}, "real", h.options());
         return [c] { c->request("candles"); };
       }},
  };
}

int token_issues(const Harness& h, const char* token_path) {
  int n = 0;
  for (const auto& r : h.fake->requests()) n += http::url_path(r.url) == token_path;
  return n;
}

const char* kDataOk = R"({"rt_cd": "0", "return_code": 0, "result": {}})";

TEST(BrokerTokenLife, ALifeIsADayAtMostAndAnEndAlreadyComeIsNoReasonToIssueOnEveryCall) {
  for (const HeldClient& b : held_clients()) {
    const bool kiwoom = std::string(b.name) == "kiwoom";
    struct Case {
      std::string answer;
      double life;  // what the token is then taken to live, in seconds
    };
    std::vector<Case> cases;
    if (kiwoom) {
      cases = {{R"({"token": "tokA", "expires_dt": "99991231235959", "return_code": 0})", MAX_TOKEN_LIFETIME_SECONDS},
               {R"({"token": "tokA", "expires_dt": "20200101000000", "return_code": 0})", PAST_END_LIFETIME_SECONDS}};
    } else {
      for (const char* life : {"1e30", "1e308", "\"1e308\"", "86400"})
        cases.push_back({std::string(R"({"access_token": "tokA", "expires_in": )") + life + "}", MAX_TOKEN_LIFETIME_SECONDS});
    }
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(b.name) + " " + c.answer);
      Harness h;
      h.clocks.wall = 1'800'000'000.0;
      h.fake->route("POST", b.token_path, make_response(200, c.answer));
      h.fake->route(b.data_method, b.data_path, make_response(200, kDataOk));
      auto call = b.make(h);
      call();
      ASSERT_EQ(h.keychain->entries().size(), 1u);
      for (const auto& [where, entry] : h.keychain->entries()) {
        const Json saved = Json::parse(entry.reveal());
        EXPECT_LE(saved["expires_at"].get<double>(), h.clocks.wall + c.life) << where.first;
        EXPECT_GT(saved["expires_at"].get<double>(), h.clocks.wall + c.life - 1) << where.first;
      }
      // used while more than the refresh margin is left, issued again after
      h.clocks.advance(c.life - REFRESH_MARGIN_SECONDS - 1);
      call();
      EXPECT_EQ(token_issues(h, b.token_path), 1);
      h.clocks.advance(2);
      call();
      EXPECT_EQ(token_issues(h, b.token_path), 2);
    }
  }
}

// A token is dropped only when the broker names it invalid or expired (401, KIS's token codes):
// then it is issued again once for that call. Refusals that say nothing of the token (a
// permission the account lacks, a bad parameter, a rate limit, an outage, no answer at all)
// leave it in use however often they come.
TEST(BrokerTokenLife, ATokenIsDroppedOnlyWhenTheBrokerNamesItDead) {
  constexpr int kNoAnswer = 0;
  struct Answer {
    int status;
    const char* body;
  };
  const Answer ok{200, kDataOk};
  struct Case {
    const char* only;  // nullptr: every broker
    std::vector<Answer> answers;  // the data endpoint's, one a call
    int issues;                   // token issues after the calls
  };
  const std::vector<Case> cases{
      {nullptr, {{400, "{}"}, {400, "{}"}, {400, "{}"}, {400, "{}"}, ok}, 1},
      {nullptr, {{403, "{}"}, {403, "{}"}, {403, "{}"}, {403, "{}"}, ok}, 1},
      {nullptr, {{kNoAnswer, ""}, {kNoAnswer, ""}, {kNoAnswer, ""}, {kNoAnswer, ""}, ok}, 1},
      {nullptr, {{429, "{}"}, {429, "{}"}, {429, "{}"}, {429, "{}"}, ok}, 1},
      {nullptr, {{500, "{}"}, {503, "{}"}, {500, "{}"}, {500, "{}"}, ok}, 1},
      // refused twice within the call: the second token stays for the next call
      {nullptr, {{401, "{}"}, ok, ok}, 2},
      {"kis", {{500, R"({"rt_cd": "1", "msg_cd": "EGW00123", "msg1": "기간이 만료된 token 입니다."})"}, ok, ok}, 2},
      {"kis", {{500, R"({"rt_cd": "1", "msg_cd": "EGW00121"})"}, ok}, 2},
      {"kis", {{200, R"({"rt_cd": "1", "msg_cd": "EGW00123"})"}, ok}, 2},
      {"kis", {{403, R"({"rt_cd": "1", "msg_cd": "EGW00500"})"}, {500, R"({"rt_cd": "1", "msg_cd": "EGW00201"})"}, ok}, 1},
  };
  for (const HeldClient& b : held_clients()) {
    const bool kiwoom = std::string(b.name) == "kiwoom";
    const std::string answer = kiwoom ? R"({"token": "tokA", "expires_dt": "20991231235959", "return_code": 0})"
                                      : R"({"access_token": "tokA", "expires_in": 86400})";
    for (const Case& c : cases) {
      if (c.only && std::string(c.only) != b.name) continue;
      std::string trace = b.name;
      for (const Answer& a : c.answers) trace += " " + std::to_string(a.status) + a.body;
      SCOPED_TRACE(trace);
      Harness h;
      h.clocks.wall = 1'800'000'000.0;
      h.fake->route("POST", b.token_path, make_response(200, answer));
      auto call = b.make(h);
      for (const Answer& a : c.answers) {
        if (a.status == kNoAnswer) {
          h.fake->fail(b.data_method, b.data_path, [] { throw http::ConnectError("refused"); });
        } else {
          h.fake->route(b.data_method, b.data_path, make_response(a.status, a.body));
        }
        try {
          call();
        } catch (const BrokerApiError&) {
        }
      }
      EXPECT_EQ(token_issues(h, b.token_path), c.issues);
    }
  }
}

}  // namespace
}  // namespace priceloom::brokers
