// Every broker's connection test: only a token the broker issued proves the keys. A test that
// got no answer to its token request, or any answer but a token or a refusal, has not tested
// them ("auth" stays "unverified", with what came back as a warning); once a token was issued,
// what the charts answer settles only the capabilities.
#include <gtest/gtest.h>

#include <functional>
#include <map>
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

// What the tests need to run one scenario against each broker: where to script the answers, a
// token answer that broker accepts, and a call that runs its verifier.
struct Tested {
  const char* name;
  const char* token_path;
  const char* data_method;
  const char* data_path;  // the first probe's
  std::string token_answer;
  // Null for Toss, whose single probe at `data_path` is already the US one. Check it before use,
  // as `CapabilityCheckAnswers` does.
  const char* us_path;  // the US probe's, when it is not the first
  // Hides the differing constructors and credential names, so a test hands over a transport and
  // gets the verdict record back.
  std::function<Json(const std::shared_ptr<http::Transport>&)> verify;
};

kis::RateLimiter& unpaced() {
  // Static because `KisVerifier` is given its address: the limiter outlives each verifier, and all
  // KIS runs share it.
  static kis::RateLimiter limiter(0);
  return limiter;
}

std::vector<Tested> tested() {
  return {
      {"kis", "/oauth2/tokenP", "GET", "/uapi/domestic-stock/v1/quotations/inquire-time-dailychartprice",
       R"({"access_token": "t", "expires_in": 86400})",
       "/uapi/overseas-price/v1/quotations/inquire-time-itemchartprice",
       [](const std::shared_ptr<http::Transport>& t) {
         return kis::KisVerifier(t, &unpaced()).verify(Creds{{"app_key", "ak-reach"}, {"app_secret", "as"}}, "real");
       }},
      {"kiwoom", "/oauth2/token", "POST", "/api/dostk/chart",
       R"({"token": "t", "expires_dt": "20991231235959", "return_code": 0})", "/api/us/chart",
       [](const std::shared_ptr<http::Transport>& t) {
         return kiwoom::KiwoomVerifier(t).verify(Creds{{"app_key", "ak"}, {"secret_key", "sk"}}, "real");
       }},
      {"toss", "/oauth2/token", "GET", "/api/v1/candles", R"({"access_token": "t", "expires_in": 86399})", nullptr,
       [](const std::shared_ptr<http::Transport>& t) {
         return toss::TossVerifier(t).verify(Creds{{"client_id", "id"}, {"client_secret", "s"}}, "real");
       }},
  };
}

// the record without its warning, and that warning
std::pair<Json, std::string> split(Json record) {
  std::string warning;
  // Anything but exactly one warning leaves the text empty, and the callers' prefix checks then
  // fail. A missing or doubled warning is thus noticed although it is gone from the record.
  if (record.contains("warnings") && record["warnings"].size() == 1) warning = record["warnings"][0].get<std::string>();
  // Erased whatever the count, so callers can compare the rest with a plain `verdicts` record.
  // Erasing an absent key does nothing.
  record.erase("warnings");
  return {record, warning};
}

TEST(ConnectionTestReach, NoAnswerAtAllLeavesTheKeysUntested) {
  struct Silence {
    // Not always the name of the C++ exception: `DnsError` has to be reported as `gaierror`.
    const char* type;  // what the warning names
    // Run by the fake in place of an answer, so the verifier meets the exception inside its own
    // request.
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
      // The charts fail in the same way, so a verifier that wrongly went on would still end up
      // unverified; the request count at the end is what catches it.
      fake->fail("*", b.data_path, s.raise);
      const auto [record, warning] = split(b.verify(fake));
      Json want = verdicts("unverified", "unverified", "unverified");
      // Says why the keys stayed untested. Silence gives `no_token`; a rate limit at the token
      // gives `rate_limited` in the tests below.
      want["untested"] = "no_token";
      EXPECT_EQ(record, want);
      // `rfind` with position 0 only tries a match at the start, so a result of 0 means "begins
      // with". The message is not compared past this opening, apart from the type looked up next.
      EXPECT_EQ(warning.rfind("토큰 발급 요청의 답을 받지 못했어요: ", 0), 0u) << warning;
      // The brackets are part of the search, so the type has to stand there whole, as in
      // "(TimeoutError)".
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
    // The middle of the expected sentence, particle included: 503 and 500 take "으로", while 502,
    // 404 and 429 take "로".
    const char* said;
    // The expected `untested` value: only the 429 row is `rate_limited`, the others are
    // `no_token`.
    const char* why;
  };
  // A web page is told by its body and goes before the status: the HTML under 503 is not worded as
  // a server error, and the HTML under 200 is recognised despite the line break and space before
  // its doctype.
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
      // The charts would answer, so the verifier has to stop because it has no token and not
      // because the next call fails.
      fake->route("*", b.data_path, make_response(200, "{}"));
      const auto [record, warning] = split(b.verify(fake));
      Json want = verdicts("unverified", "unverified", "unverified");
      want["untested"] = a.why;
      EXPECT_EQ(record, want);
      // `said` is set between two fixed parts. For the 404 row the warning must begin "토큰 발급 요청에
      // 증권사 서버가 HTTP 404로 답했어요. 키가 맞는지는 확인하지 못했어요"; what follows is left open.
      EXPECT_EQ(warning.rfind(std::string("토큰 발급 요청에 증권사 서버가 ") + a.said + ". 키가 맞는지는 확인하지 못했어요", 0), 0u)
          << warning;
      EXPECT_EQ(fake->requests().size(), 1u);
    }
  }
}

// The broker's own limit code in the token answer is no refusal, whatever status it came under.
TEST(ConnectionTestReach, AnOwnLimitCodeAtTheTokenIsNoRefusal) {
  struct Limited {
    int status;
    const char* body;
    const char* said;
  };
  // Each broker puts its code in another place: KIS in `error_code`, Kiwoom in a numeric
  // `return_code`, Toss in a nested `error.code`. The statuses are 403, 400 and 401, so a verifier
  // that went by status alone could take them for refusals.
  const std::map<std::string, Limited> limited{
      {"kis", {403, R"({"error_code": "EGW00201", "error_description": "초당 거래건수를 초과하였습니다."})", "HTTP 403으로"}},
      {"kiwoom", {400, R"({"return_code": 5, "return_msg": "허용된 요청 개수를 초과하였습니다"})", "HTTP 400으로"}},
      {"toss", {401, R"({"error": {"code": "rate-limit-exceeded"}})", "HTTP 401로"}},
  };
  for (const Tested& b : tested()) {
    SCOPED_TRACE(b.name);
    // `at` throws for a name that is not in the map, so a broker added to `tested()` needs an
    // entry here as well.
    const Limited& l = limited.at(b.name);
    auto fake = std::make_shared<http::FakeTransport>();
    fake->route("POST", b.token_path, make_response(l.status, l.body));
    fake->route("*", b.data_path, make_response(200, "{}"));
    const auto [record, warning] = split(b.verify(fake));
    Json want = verdicts("unverified", "unverified", "unverified");
    // The same reason as a plain 429 gives, although none of these answers came with that status.
    want["untested"] = "rate_limited";
    EXPECT_EQ(record, want);
    EXPECT_EQ(warning.rfind(std::string("토큰 발급 요청에 증권사 서버가 ") + l.said +
                                " 답했어요(요청 한도 초과). 키가 맞는지는 확인하지 못했어요",
                            0),
              0u)
        << warning;
    EXPECT_EQ(fake->requests().size(), 1u);
  }
}

// Once a token was issued the keys are proven, whatever the charts answer; a refusal disproves.
TEST(ConnectionTestReach, ATokenOrARefusalSettlesAuth) {
  struct Case {
    const char* name;
    // Takes the broker's row because the token path, the token answer and the first chart path
    // differ between brokers.
    std::function<void(http::FakeTransport&, const Tested&)> arrange;
    const char* auth;
  };
  const std::vector<Case> cases{
      {"token issued, the charts then silent",
       [](http::FakeTransport& f, const Tested& b) {
         f.route("POST", b.token_path, make_response(200, b.token_answer));
         f.fail("*", b.data_path, [] { throw http::TimeoutError("timed out"); });
         // The US paths of KIS and Kiwoom are written out and scripted for every broker. A broker
         // that does not call them is unaffected, and the null `us_path` of Toss need not be
         // handled.
         f.fail("*", "/uapi/overseas-price/v1/quotations/inquire-time-itemchartprice",
                [] { throw http::TimeoutError("timed out"); });
         f.fail("*", "/api/us/chart", [] { throw http::TimeoutError("timed out"); });
       },
       "ok"},
      {"token issued, the charts then down (500) or limited (429)",
       [](http::FakeTransport& f, const Tested& b) {
         f.route("POST", b.token_path, make_response(200, b.token_answer));
         // KIS and Kiwoom meet a 500 at the first probe and a 429 at the US one. Toss has only the
         // first probe and so meets just the 500.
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
      // The default turns a missing `auth` into an empty string, which fails the comparison and
      // prints the record.
      EXPECT_EQ(record.value("auth", ""), c.auth) << record.dump();
      // `untested` belongs to keys left unverified; neither proven nor refused keys may carry it.
      EXPECT_FALSE(record.contains("untested")) << record.dump();
      if (std::string(c.auth) == "ok") {
        // Only "available" is ruled out, because the exact word differs: Toss reports KR intraday
        // as "unavailable" even when its probe got no answer.
        EXPECT_NE(record["kr_intraday"], "available");
        EXPECT_NE(record["us_intraday"], "available");
        // the warnings speak of the checks left open, never of the keys
        ASSERT_TRUE(record.contains("warnings")) << record.dump();
        for (const auto& w : record["warnings"]) {
          // Both check names contain this piece, "국내 분봉(kr_intraday)" and "미국 분봉(us_intraday)", so
          // it matches a warning about either.
          EXPECT_NE(w.get<std::string>().find("분봉("), std::string::npos) << w;
          // These words come from the warnings given at the token stage, and would cast doubt on
          // keys the token has already proven.
          EXPECT_EQ(w.get<std::string>().find("키가 맞는지는"), std::string::npos) << w;
        }
      } else {
        EXPECT_FALSE(record.contains("warnings")) << record.dump();
      }
    }
  }
}

// What a capability check met once a token proved the keys, per broker: a rate limit (429, or the
// broker's own limit code whatever status came with it), an outage or no answer says nothing of
// the capability ("unverified", with a warning naming the check, what came back and that
// connecting again checks it); only a refusal says "unavailable", without a warning.
TEST(ConnectionTestReach, CapabilityCheckAnswers) {
  // One answer given to every chart probe of one broker, with the verdict and the warning it must
  // lead to.
  struct Met {
    const char* broker;
    const char* name;
    int status;  // 0: no answer (time-out)
    const char* body;
    const char* word;
    const char* said;  // what the warning says came back; nullptr: no warning
  };
  // The rate-limit code outranks the status: `EGW00201` leaves the check open under 200, 500 and
  // 403 alike. For other codes the status counts: `EGW00500` is an outage under 503 but a refusal
  // under 403. Kiwoom's limit code must be recognised both as the number 5 and as the text "5".
  const std::vector<Met> table{
      {"kis", "own limit code in a 200", 200, R"({"rt_cd": "1", "msg_cd": "EGW00201", "msg1": "초당 거래건수를 초과하였습니다."})",
       "unverified", "증권사 서버가 HTTP 200으로 답했어요(요청 한도 초과, EGW00201)"},
      {"kis", "own limit code in a 500", 500, R"({"rt_cd": "1", "msg_cd": "EGW00201", "msg1": "초당 거래건수를 초과하였습니다."})",
       "unverified", "증권사 서버가 HTTP 500으로 답했어요(요청 한도 초과, EGW00201)"},
      {"kis", "own limit code in a 403", 403, R"({"rt_cd": "1", "msg_cd": "EGW00201"})", "unverified",
       "증권사 서버가 HTTP 403으로 답했어요(요청 한도 초과, EGW00201)"},
      {"kis", "429", 429, "{}", "unverified", "증권사 서버가 HTTP 429로 답했어요(요청 한도 초과)"},
      {"kis", "5xx", 503, R"({"rt_cd": "1", "msg_cd": "EGW00500"})", "unverified", "증권사 서버가 HTTP 503으로 답했어요(서버 오류)"},
      {"kis", "web page", 502, "<html>점검</html>", "unverified", "증권사 서버가 웹 페이지로 답했어요(HTTP 502, 점검 안내일 수 있어요)"},
      {"kis", "no answer", 0, "", "unverified", "확인 요청의 답을 받지 못했어요: 제한 시간 안에 응답이 오지 않았어요 (TimeoutError)"},
      {"kis", "refusal code", 200, R"({"rt_cd": "1", "msg_cd": "OPSQ2001", "msg1": "없는 종목"})", "unavailable", nullptr},
      {"kis", "403 refusal", 403, R"({"rt_cd": "1", "msg_cd": "EGW00500"})", "unavailable", nullptr},
      {"kiwoom", "own limit code", 200, R"({"return_code": 5, "return_msg": "허용된 요청 개수를 초과하였습니다"})", "unverified",
       "증권사 서버가 HTTP 200으로 답했어요(요청 한도 초과, return_code 5)"},
      {"kiwoom", "own limit code as text", 200, R"({"return_code": "5"})", "unverified",
       "증권사 서버가 HTTP 200으로 답했어요(요청 한도 초과, return_code 5)"},
      {"kiwoom", "429", 429, R"({"return_code": 5})", "unverified", "증권사 서버가 HTTP 429로 답했어요(요청 한도 초과, return_code 5)"},
      {"kiwoom", "5xx", 500, R"({"return_code": 1, "return_msg": "시스템 점검 중입니다"})", "unverified",
       "증권사 서버가 HTTP 500으로 답했어요(서버 오류)"},
      {"kiwoom", "no answer", 0, "", "unverified", "확인 요청의 답을 받지 못했어요: 제한 시간 안에 응답이 오지 않았어요 (TimeoutError)"},
      {"kiwoom", "refusal code", 200, R"({"return_code": 1, "return_msg": "조회 권한이 없습니다"})", "unavailable", nullptr},
      {"kiwoom", "refusal code 2", 200, R"({"return_code": 2})", "unavailable", nullptr},
      {"kiwoom", "403 refusal", 403, "{}", "unavailable", nullptr},
      {"toss", "own limit code under 403", 403, R"({"error": {"code": "rate-limit-exceeded"}})", "unverified",
       "증권사 서버가 HTTP 403으로 답했어요(요청 한도 초과, rate-limit-exceeded)"},
      {"toss", "own limit code in a 200", 200, R"({"error": {"code": "rate-limit-exceeded"}})", "unverified",
       "증권사 서버가 HTTP 200으로 답했어요(요청 한도 초과, rate-limit-exceeded)"},
      {"toss", "429", 429, "{}", "unverified", "증권사 서버가 HTTP 429로 답했어요(요청 한도 초과)"},
      {"toss", "5xx", 503, R"({"error": {"code": "internal-server-error"}})", "unverified",
       "증권사 서버가 HTTP 503으로 답했어요(서버 오류)"},
      {"toss", "unreadable answer", 200, "[]", "unverified", "증권사 서버가 HTTP 200으로 답했지만 알아볼 수 없는 답이었어요"},
      {"toss", "no answer", 0, "", "unverified", "확인 요청의 답을 받지 못했어요: 제한 시간 안에 응답이 오지 않았어요 (TimeoutError)"},
      {"toss", "404 refusal", 404, R"({"error": {"code": "invalid-request"}})", "unavailable", nullptr},
      {"toss", "403 refusal", 403, R"({"error": {"code": "unauthorized"}})", "unavailable", nullptr},
      {"toss", "no candles", 200, R"({"result": {}})", "unavailable", nullptr},
  };
  // The names the warnings use for the record's keys, needed both at the start of a warning and in
  // its second sentence.
  const std::map<std::string, std::string> names{{"kr_intraday", "국내 분봉(kr_intraday)"}, {"us_intraday", "미국 분봉(us_intraday)"}};
  for (const Tested& b : tested()) {
    for (const Met& m : table) {
      // The table is flat, so each broker picks out its own rows here.
      if (std::string(m.broker) != b.name) continue;
      SCOPED_TRACE(std::string(b.name) + " " + m.name);
      auto fake = std::make_shared<http::FakeTransport>();
      fake->route("POST", b.token_path, make_response(200, b.token_answer));
      std::vector<std::string> checked = {"us_intraday"};
      std::vector<const char*> paths = {b.data_path};
      if (b.us_path) {
        // KR goes in front because it is probed first. For KIS and Kiwoom `checked` becomes kr,
        // us, in step with `paths` and with the order of the warnings; for Toss it stays us alone.
        checked.insert(checked.begin(), "kr_intraday");
        paths.push_back(b.us_path);
      }
      // All probes of the broker get the same answer, which is why one `word` can be expected for
      // every key in `checked`.
      for (const char* path : paths) {
        if (m.status == 0) {
          fake->fail("*", path, [] { throw http::TimeoutError("timed out"); });
        } else {
          // The row with status 502 is the one whose body is a web page, so it alone is sent as
          // HTML.
          fake->route("*", path, make_response(m.status, m.body, m.status == 502 ? "text/html" : "application/json"));
        }
      }
      const Json record = b.verify(fake);
      EXPECT_EQ(record["auth"], "ok") << record.dump();
      for (const auto& key : checked) EXPECT_EQ(record[key], m.word) << key;
      // With no KR probe the verdict is fixed: even a rate limit or a time-out at the US probe
      // leaves it "unavailable", and no warning is expected for it.
      if (!b.us_path) {
        EXPECT_EQ(record["kr_intraday"], "unavailable");
      }
      if (!m.said) {
        EXPECT_FALSE(record.contains("warnings")) << record.dump();
        continue;
      }
      // one warning per check left open, in the order checked, each naming its check
      ASSERT_TRUE(record.contains("warnings")) << record.dump();
      // Two for KIS and Kiwoom, one for Toss. This has to stop the test on a mismatch, since the
      // loop below indexes the warnings by position.
      ASSERT_EQ(record["warnings"].size(), checked.size()) << record.dump();
      for (std::size_t i = 0; i < checked.size(); ++i) {
        const std::string w = record["warnings"][i].get<std::string>();
        const std::string& name = names.at(checked[i]);
        // Ties warning i to check i, so two warnings in swapped order fail even when both texts
        // are right.
        EXPECT_EQ(w.rfind(name + " 확인 요청", 0), 0u) << w;
        EXPECT_NE(w.find(m.said), std::string::npos) << w;
        EXPECT_NE(w.find("키는 확인됐지만 " + name + "을 쓸 수 있는지는 확인하지 못했어요(결과 unverified)."), std::string::npos) << w;
        EXPECT_NE(w.find("다시 연결하면 그때 다시 확인해요."), std::string::npos) << w;
      }
    }
  }
}

// The whole warning of one check, and a check left open beside one that was answered.
TEST(ConnectionTestReach, OnlyTheOpenCheckIsNamed) {
  auto fake = std::make_shared<http::FakeTransport>();
  // Unlike the Kiwoom answer in `tested()`, this one has no `return_code`; the token alone must be
  // enough for auth to be "ok".
  fake->route("POST", "/oauth2/token", make_response(200, R"({"token": "t", "expires_dt": "20991231235959"})"));
  fake->route("POST", "/api/dostk/chart", make_response(200, R"({"return_code": 5, "return_msg": "허용된 요청 개수를 초과하였습니다"})"));
  fake->route("POST", "/api/us/chart", make_response(200, R"({"return_code": 0})"));
  const Json record = kiwoom::KiwoomVerifier(fake).verify(Creds{{"app_key", "ak"}, {"secret_key", "sk"}}, "real");
  // The KR probe meets the limit code and stays open. The US probe answers `return_code` 0 with no
  // chart data, and that is enough for "available".
  Json want = verdicts("ok", "unverified", "available");
  want["warnings"] = Json::array(
      {"국내 분봉(kr_intraday) 확인 요청에 증권사 서버가 HTTP 200으로 답했어요(요청 한도 초과, return_code 5). 키는 확인됐지만 "
       "국내 분봉(kr_intraday)을 쓸 수 있는지는 확인하지 못했어요(결과 unverified). 잠시 뒤 다시 연결하면 그때 다시 확인해요."});
  // Comparing the whole record also rules out a second warning for the US check and a stray
  // `untested` field.
  EXPECT_EQ(record, want);

  // the other way round at KIS, where the limit comes in a 500
  auto kis_fake = std::make_shared<http::FakeTransport>();
  kis_fake->route("POST", "/oauth2/tokenP", make_response(200, R"({"access_token": "t", "expires_in": 86400})"));
  // An `rt_cd` of "0" without any rows counts as available, so the KR check is settled and must
  // not be named in a warning.
  kis_fake->route("GET", "/uapi/domestic-stock/v1/quotations/inquire-time-dailychartprice", make_response(200, R"({"rt_cd": "0"})"));
  kis_fake->route("GET", "/uapi/overseas-price/v1/quotations/inquire-time-itemchartprice",
                  make_response(500, R"({"rt_cd": "1", "msg_cd": "EGW00201"})"));
  const Json kis_record = kis::KisVerifier(kis_fake, &unpaced()).verify(Creds{{"app_key", "ak-open"}, {"app_secret", "as"}}, "real");
  ASSERT_TRUE(kis_record.contains("warnings")) << kis_record.dump();
  // Asserted before the first warning is read below, and it shows that the settled KR check added
  // none.
  ASSERT_EQ(kis_record["warnings"].size(), 1u) << kis_record.dump();
  EXPECT_EQ(kis_record["kr_intraday"], "available");
  EXPECT_EQ(kis_record["us_intraday"], "unverified");
  // The full stop after the bracket is part of the prefix, so the first sentence is pinned to its
  // end and the rest of the warning is left open.
  EXPECT_EQ(kis_record["warnings"][0].get<std::string>().rfind("미국 분봉(us_intraday) 확인 요청에 증권사 서버가 HTTP 500으로 답했어요(요청 한도 초과, EGW00201).", 0), 0u);
}

}  // namespace
}  // namespace priceloom::brokers::verify_reach
