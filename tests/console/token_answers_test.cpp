// Only a token the broker issued proves keys: every other answer to the token request leaves
// them untested, through the real connection tests of the three brokers and the dispatcher.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "brokers/kis/connection_test.h"
#include "brokers/kiwoom/connection_test.h"
#include "brokers/toss/connection_test.h"
#include "console/link_console.h"
#include "console_test_util.h"

namespace priceloom::console {
namespace {

using test::ConsoleBench;
using test::console_request;
using test::EnvGuard;

// Runs the three brokers' connection tests over a fake transport, with tables that pair a planted
// HTTP answer with the reply expected from handle_request. The first test varies the answer to the
// token request and expects no verdict and no save. The second issues a token and expects new keys
// to be stored. The third issues a token and varies the answers to the chart checks, then follows
// the verdicts into the reply, the state file and the status. Benches and transports are built
// anew for each combination, so no case sees another's state.
struct Broker {
  const char* id;
  const char* token_path;
  Json earlier;  // keys saved before
  Json typo;     // the keys tested now
  // the broker's own way to say "too many requests" at token issue
  http::Response own_limit;
  std::string own_limit_said;
};

// One row of the token table: install plants the answer on the fake, code is the expected error
// code, and said builds the expected text. Both functions take the broker because the row for the
// broker's own limit differs between brokers.
struct Answer {
  const char* name;
  std::function<void(http::FakeTransport&, const std::string& path, const Broker&)> install;
  const char* code;
  std::function<std::string(const Broker&)> said;  // in the warning and the message
};

const std::string kUntested = "키가 맞는지는 확인하지 못했어요(결과 unverified).";

// The earlier and the tested keys differ, so a wrong overwrite shows up. The own_limit answers use
// HTTP 403, 200 and 400, so the status alone cannot identify a rate limit; the code in the body
// has to.
std::vector<Broker> brokers() {
  return {
      {"kis", "/oauth2/tokenP", Json{{"app_key", "K0"}, {"app_secret", "S0"}},
       Json{{"app_key", "TYPO-K"}, {"app_secret", "TYPO-S"}},
       http::make_response(403, R"({"error_code": "EGW00133", "error_description": "1분당 1회"})"),
       std::string(brokers::kis::KIS_PROBE_MINUTE_WARNING)},
      {"kiwoom", "/oauth2/token", Json{{"app_key", "K0"}, {"secret_key", "S0"}},
       Json{{"app_key", "TYPO-K"}, {"secret_key", "TYPO-S"}},
       http::make_response(200, R"({"return_code": 5, "return_msg": "허용된 요청 개수를 초과하였습니다"})"),
       "HTTP 200으로 답했어요(요청 한도 초과). " + kUntested},
      {"toss", "/oauth2/token", Json{{"client_id", "K0"}, {"client_secret", "S0"}},
       Json{{"client_id", "TYPO-K"}, {"client_secret", "TYPO-S"}}, http::make_response(400, R"({"error": "slow_down"})"),
       "HTTP 400으로 답했어요(요청 한도 초과). " + kUntested},
  };
}

void answer_with(http::FakeTransport& fake, const std::string& path, http::Response r) { fake.route("POST", path, r); }

// The lambdas hold outage by value because they are returned and outlive this function's local
// string.
std::vector<Answer> answers() {
  const std::string outage = "증권사 서버의 점검이나 장애가 끝난 뒤 다시 연결해 주세요.";
  return {
      {"429", [](auto& f, auto& p, auto&) { answer_with(f, p, http::make_response(429, "{}")); }, "rate_limited",
       [](const Broker&) { return "HTTP 429로 답했어요(요청 한도 초과). " + kUntested; }},
      {"own rate-limit code", [](auto& f, auto& p, const Broker& b) { answer_with(f, p, b.own_limit); }, "rate_limited",
       [](const Broker& b) { return b.own_limit_said; }},
      {"503", [](auto& f, auto& p, auto&) { answer_with(f, p, http::make_response(503, R"({"error": "maintenance"})")); },
       "broker_unreachable", [outage](const Broker&) { return "HTTP 503으로 답했어요(서버 오류). " + kUntested + " " + outage; }},
      {"200 web page",
       [](auto& f, auto& p, auto&) {
         // The status is 200, so only the content type and the body tell this page from a token
         // answer.
         answer_with(f, p, http::make_response(200, "<!doctype html><p>점검 중입니다</p>", "text/html; charset=utf-8"));
       },
       "broker_unreachable",
       [outage](const Broker&) {
         return "토큰 대신 웹 페이지로 답했어요(HTTP 200, 점검 안내일 수 있어요). " + kUntested + " " + outage;
       }},
      {"200 error body", [](auto& f, auto& p, auto&) { answer_with(f, p, http::make_response(200, R"({"error": "server_error"})")); },
       "broker_unreachable", [](const Broker&) { return "HTTP 200으로 답했지만 접근 토큰이 없었어요. " + kUntested; }},
      {"404", [](auto& f, auto& p, auto&) { answer_with(f, p, http::make_response(404, "")); }, "broker_unreachable",
       [](const Broker&) { return "HTTP 404로 답했어요. " + kUntested + " 잠시 뒤 다시 연결해 주세요."; }},
      {"time-out",
       [](auto& f, auto& p, auto&) { f.fail("POST", p, [] { throw http::TimeoutError("operation timed out"); }); },
       "broker_unreachable",
       [](const Broker&) { return "답을 받지 못했어요: 제한 시간 안에 응답이 오지 않았어요 (TimeoutError). " + kUntested; }},
  };
}

// The lambdas share ownership of the verifiers, which therefore live as long as the returned
// function needs them. The limiter is passed by address and not owned, so the caller must keep it
// alive while the verifier is in use; the tests declare it ahead of their loops.
Verifier verifier_over(const std::shared_ptr<http::FakeTransport>& fake, brokers::kis::RateLimiter& pacing) {
  auto kis = std::make_shared<brokers::kis::KisVerifier>(fake, &pacing);
  auto kiwoom = std::make_shared<brokers::kiwoom::KiwoomVerifier>(fake);
  auto toss = std::make_shared<brokers::toss::TossVerifier>(fake);
  return make_default_verifier(ConnectionTests{
      [kis](const connections::CredentialSource& p, std::string_view profile) { return kis->verify(p, profile); },
      [kiwoom](const connections::CredentialSource& p, std::string_view profile) { return kiwoom->verify(p, profile); },
      [toss](const connections::CredentialSource& p, std::string_view profile) { return toss->verify(p, profile); },
  });
}

// A missing file reads as an empty string. On a bench with no earlier keys, before and after then
// compare equal only if the request left no content in a state file.
std::string state_bytes(const ConsoleBench& bench) {
  const auto path = bench.home() / "broker_state.json";
  return std::filesystem::exists(path) ? connections::test::read_bytes(path) : "";
}

// Covers 3 brokers, 7 answers, 2 actions and both starting states, 84 combinations in all. The
// trace names the combination, since the assertions are the same for all of them.
TEST(TokenAnswers, NoTokenNoVerdictNothingSaved) {
  EnvGuard experimental("HARBORLINE_ENABLE_EXPERIMENTAL_BROKERS", "1");
  const Json untested{{"auth", "unverified"}, {"kr_intraday", "unverified"}, {"us_intraday", "unverified"}};
  brokers::kis::RateLimiter no_pacing(0);
  for (const Broker& broker : brokers()) {
    for (const Answer& answer : answers()) {
      for (const char* action : {"verify", "verify_and_save"}) {
        for (const bool earlier : {false, true}) {
          SCOPED_TRACE(std::string(broker.id) + " " + answer.name + " " + action + (earlier ? " with earlier keys" : ""));
          ConsoleBench bench;
          if (earlier) bench.connect(broker.id, "real", broker.earlier);
          // Both snapshots are taken after the optional connect and before the request, so they
          // hold the earlier keys and nothing from the tested ones.
          const std::string before = state_bytes(bench);
          const auto entries = bench.keychain->entries();
          auto fake = std::make_shared<http::FakeTransport>();
          answer.install(*fake, broker.token_path, broker);
          const Json reply = handle_request(
              console_request(action, broker.id, {{"profile", "real"}, {"credentials", broker.typo}}), &bench.service,
              verifier_over(fake, no_pacing));
          // Stops the test on an unexpected success: reply is const, and indexing a const Json by
          // a missing key such as "error" is undefined.
          ASSERT_EQ(reply["ok"], false) << reply.dump();
          EXPECT_EQ(reply["error"]["code"], answer.code);
          EXPECT_EQ(reply["verification"], untested);
          ASSERT_EQ(reply["warnings"].size(), 1u) << reply.dump();
          const std::string warning = reply["warnings"][0].get<std::string>();
          EXPECT_NE(warning.find(answer.said(broker)), std::string::npos) << warning;
          const std::string message = reply["error"]["message"].get<std::string>();
          // The message must carry the whole warning, not just the expected part of it, so a
          // caller that shows only the message loses nothing.
          EXPECT_NE(message.find(warning), std::string::npos) << message;
          // Compares two booleans: the "not saved" phrase must be present for verify_and_save and
          // absent for verify, which never promised to save. The action is wrapped in std::string
          // because comparing two char pointers would compare addresses.
          EXPECT_EQ(message.find("저장하지 않았고") != std::string::npos, std::string(action) == "verify_and_save");
          // nothing tested past the token, nothing saved, the earlier keys as they were
          EXPECT_EQ(fake->requests().size(), 1u);
          EXPECT_EQ(state_bytes(bench), before);
          EXPECT_EQ(bench.keychain->entries(), entries);
        }
      }
    }
  }
}

// the same rig with a token issued: the keys are proven and saved (the table above can fail)
TEST(TokenAnswers, AnIssuedTokenProvesTheKeys) {
  EnvGuard experimental("HARBORLINE_ENABLE_EXPERIMENTAL_BROKERS", "1");
  brokers::kis::RateLimiter no_pacing(0);
  // Success bodies differ by broker: kiwoom uses "token" with an absolute expires_dt and
  // return_code 0, the others "access_token" with expires_in in seconds. The lookup by at() throws
  // if a broker has no row here.
  const std::map<std::string, http::Response> issued = {
      {"kis", http::make_response(200, R"({"access_token": "T", "expires_in": 86400})")},
      {"kiwoom", http::make_response(200, R"({"token": "T", "expires_dt": "20991231235959", "return_code": 0})")},
      {"toss", http::make_response(200, R"({"access_token": "T", "expires_in": 3600})")},
  };
  for (const Broker& broker : brokers()) {
    SCOPED_TRACE(broker.id);
    ConsoleBench bench;
    // Earlier keys are saved first so that there is a reference to compare with after the second
    // save.
    bench.connect(broker.id, "real", broker.earlier);
    auto fake = std::make_shared<http::FakeTransport>();
    fake->route("POST", broker.token_path, issued.at(broker.id));
    // no chart answers (404): the token alone settles "auth"
    const Json before = bench.state()["providers"][broker.id]["profiles"]["real"]["credential_ref"];
    const Json reply =
        handle_request(console_request("verify_and_save", broker.id, {{"profile", "real"}, {"credentials", broker.typo}}),
                       &bench.service, verifier_over(fake, no_pacing));
    ASSERT_EQ(reply["ok"], true) << reply.dump();
    EXPECT_EQ(reply["verification"]["auth"], "ok");
    // A changed reference shows that the new keys were stored under a name of their own and that
    // the profile now points to it.
    EXPECT_NE(bench.state()["providers"][broker.id]["profiles"]["real"]["credential_ref"], before);
  }
}

// A token issued, then the capability checks meet a rate limit (429 or the broker's own limit
// code), an outage or no answer: the answer is "ok" with those checks "unverified" and a warning
// per check, what is saved is "unverified" (never "unavailable" over the earlier "available"),
// and status shows the capability unknown, not unsupported; a refusal code alone says
// "unavailable", without a warning.
TEST(CapabilityAnswers, AnOpenCheckIsSavedAndShownAsOpen) {
  EnvGuard experimental("HARBORLINE_ENABLE_EXPERIMENTAL_BROKERS", "1");
  brokers::kis::RateLimiter no_pacing(0);
  // One row per broker: the token answer that lets the test go on, the chart requests its checks
  // make, and the broker's own bodies for a rate limit and for a refusal.
  struct Charts {
    const char* broker;
    http::Response token;
    std::vector<std::pair<const char*, const char*>> checks;  // (method, path) per check, KRX first
    http::Response own_limit, refusal;
  };
  // For kiwoom both own answers are HTTP 200, and return_code 5 against 1 decides between
  // "unverified" and "unavailable". The kis limit comes with a 500, so its msg_cd has to be read
  // before the status is taken for an outage. The toss row has a single chart path.
  const std::vector<Charts> charts{
      {"kis", http::make_response(200, R"({"access_token": "T", "expires_in": 86400})"),
       {{"GET", "/uapi/domestic-stock/v1/quotations/inquire-time-dailychartprice"},
        {"GET", "/uapi/overseas-price/v1/quotations/inquire-time-itemchartprice"}},
       http::make_response(500, R"({"rt_cd": "1", "msg_cd": "EGW00201", "msg1": "초당 거래건수를 초과하였습니다."})"),
       http::make_response(200, R"({"rt_cd": "1", "msg_cd": "OPSQ2001", "msg1": "조회할 수 없습니다"})")},
      {"kiwoom", http::make_response(200, R"({"token": "T", "expires_dt": "20991231235959", "return_code": 0})"),
       {{"POST", "/api/dostk/chart"}, {"POST", "/api/us/chart"}},
       http::make_response(200, R"({"return_code": 5, "return_msg": "허용된 요청 개수를 초과하였습니다"})"),
       http::make_response(200, R"({"return_code": 1, "return_msg": "조회 권한이 없습니다"})")},
      {"toss", http::make_response(200, R"({"access_token": "T", "expires_in": 3600})"), {{"GET", "/api/v1/candles"}},
       http::make_response(403, R"({"error": {"code": "rate-limit-exceeded"}})"),
       http::make_response(404, R"({"error": {"code": "invalid-request"}})")},
  };
  // The word is the verdict expected for a check that met this answer. A null said means more than
  // no warning: further down it also selects "unsupported" over "unknown" as the state shown.
  struct Met {
    const char* name;
    std::function<void(http::FakeTransport&, const char*, const char*, const Charts&)> install;
    const char* word;
    const char* said;  // in each warning; nullptr: no warning
  };
  const std::vector<Met> mets{
      {"own limit code", [](auto& f, auto m, auto p, const Charts& c) { f.route(m, p, c.own_limit); }, "unverified", "요청 한도 초과, "},
      {"429", [](auto& f, auto m, auto p, auto&) { f.route(m, p, http::make_response(429, "{}")); }, "unverified",
       "429로 답했어요(요청 한도 초과)"},
      {"503", [](auto& f, auto m, auto p, auto&) { f.route(m, p, http::make_response(503, "{}")); }, "unverified",
       "503으로 답했어요(서버 오류)"},
      {"no answer", [](auto& f, auto m, auto p, auto&) { f.fail(m, p, [] { throw http::ConnectError("refused"); }); },
       "unverified", "답을 받지 못했어요"},
      {"refusal code", [](auto& f, auto m, auto p, const Charts& c) { f.route(m, p, c.refusal); }, "unavailable", nullptr},
  };
  // Both capabilities start as "available", so a stale verdict left in place would differ from
  // each word expected below.
  const Json earlier_verdicts{{"auth", "ok"}, {"kr_intraday", "available"}, {"us_intraday", "available"}};
  // Finds the row for a capability in the provider's flow_reach list. If there is none it returns
  // "(none)", which matches no expected state, so a missing row fails the comparison with a
  // readable value.
  const auto state_of = [](const Json& status, const std::string& id, const char* capability) {
    for (const auto& row : status["providers"][id]["flow_reach"]) {
      if (row["capability"] == capability) return row["state"].get<std::string>();
    }
    return std::string("(none)");
  };
  for (const Broker& broker : brokers()) {
    // The result is dereferenced without a check for the end, so a broker added to brokers() needs
    // a row in charts too. The ids are compared as strings, not as pointers.
    const Charts& c = *std::find_if(charts.begin(), charts.end(), [&](const Charts& x) { return x.broker == std::string(broker.id); });
    for (const Met& met : mets) {
      for (const char* action : {"verify", "verify_and_save"}) {
        SCOPED_TRACE(std::string(broker.id) + " " + met.name + " " + action);
        ConsoleBench bench;
        bench.connect(broker.id, "real", broker.earlier, earlier_verdicts);
        const std::string before = state_bytes(bench);
        auto fake = std::make_shared<http::FakeTransport>();
        fake->route("POST", broker.token_path, c.token);
        // All of the broker's checks get the same answer, which is why one expected word and one
        // expected phrase serve for every warning.
        for (const auto& [method, path] : c.checks) met.install(*fake, method, path, c);
        const Json reply = handle_request(
            console_request(action, broker.id, {{"profile", "real"}, {"credentials", broker.typo}}), &bench.service,
            verifier_over(fake, no_pacing));
        ASSERT_EQ(reply["ok"], true) << reply.dump();
        const bool toss = std::string(broker.id) == "toss";
        // The toss row has no domestic chart check, so its kr_intraday is "unavailable" whatever
        // the answer. With a 503, toss gives "unavailable" and "unverified", while kis gives
        // "unverified" twice.
        const Json want{{"auth", "ok"}, {"kr_intraday", toss ? "unavailable" : met.word}, {"us_intraday", met.word}};
        EXPECT_EQ(reply["verification"], want);
        if (met.said) {
          // Checked before indexing because reply is const and a missing key must not be indexed.
          ASSERT_TRUE(reply.contains("warnings")) << reply.dump();
          ASSERT_EQ(reply["warnings"].size(), c.checks.size()) << reply.dump();
          // The names follow the order of the checks, domestic first, so warning i must belong to
          // check i. Toss has one check and so one name.
          const std::vector<std::string> named = toss ? std::vector<std::string>{"미국 분봉(us_intraday)"}
                                                      : std::vector<std::string>{"국내 분봉(kr_intraday)", "미국 분봉(us_intraday)"};
          for (std::size_t i = 0; i < named.size(); ++i) {
            const std::string w = reply["warnings"][i].get<std::string>();
            // rfind with position 0 can match only at the start, so this tests that the warning
            // begins with the capability's name.
            EXPECT_EQ(w.rfind(named[i], 0), 0u) << w;
            EXPECT_NE(w.find(met.said), std::string::npos) << w;
            EXPECT_NE(w.find("다시 연결하면 그때 다시 확인해요."), std::string::npos) << w;
          }
        } else {
          EXPECT_FALSE(reply.contains("warnings")) << reply.dump();
        }
        // A plain verify reports the same verdicts but must leave the file byte for byte as it
        // was. The rest of the loop body looks at saved results, so it is skipped.
        if (std::string(action) == "verify") {
          EXPECT_EQ(state_bytes(bench), before);
          continue;
        }
        // saved as found: the open checks "unverified", not "unavailable" nor the earlier "available"
        EXPECT_EQ(bench.state()["providers"][broker.id]["profiles"]["real"]["capabilities"], want);
        // Asked through the dispatcher with no verifier, so the states shown come from what was
        // saved, not from a new connection test.
        const Json status = handle_request(console_request("status", broker.id), &bench.service, nullptr)["status"];
        // An open check must read as "unknown", and a refusal as "unsupported": a 429 leads to the
        // first, kiwoom's return_code 1 to the second.
        const std::string shown = met.said ? "unknown" : "unsupported";
        // For toss the domestic verdict does not depend on the planted answer, so the expected
        // state in shown would not apply to it.
        if (!toss) {
          EXPECT_EQ(state_of(status, broker.id, "kr_intraday"), shown);
        }
        EXPECT_EQ(state_of(status, broker.id, "us_intraday"), shown);
      }
    }
  }
}

}  // namespace
}  // namespace priceloom::console
