/*
 * Checks how a failure is sorted into a short kind word and how it is put into Korean for the
 * user. classify_error decides from a type name and a detail text; classify_exception gives the
 * same kind words for an exception and also looks through its causes. The text functions take the
 * exception itself and return a sentence about a failed request, the bare reason, or the reason
 * with a type name, in the polite or the formal style. still_failing and action_for start from the
 * kind words instead of the exception.
 */
#include "surface/fault_kinds.h"

#include <gtest/gtest.h>

#include "platform/error.h"
#include "platform/http.h"
#include "platform/pyjson.h"
#include "support/fixture_server.h"

#include <chrono>
#include <thread>

namespace priceloom::surface {
namespace {

// Several rows carry clues for two kinds and so fix which one wins: a CancelledError with a
// certificate text is cancelled, a ConnectTimeout that says refused is timeout, and a ConnectError
// is tls or dns when its detail names that cause, not connect.
TEST(ClassifyError, Table) {
  // A code counts only when no further digit touches it. 451 is blocked alone or inside a
  // sentence, but 4510 is other; 10054 is found in x10054y, where letters touch it, but not in
  // 110054.
  struct Case {
    // Matched without regard to case or outer spaces, so " sslerror " is still tls. A module
    // prefix does no harm, and for timeouts a part of the name is enough, as in MyTimeoutThing.
    const char* type;
    // The bracketed three-digit codes count only for DartApiError and only at the start of the
    // detail, after optional spaces. [020] gives blocked there, but "x [020]" gives other, and so
    // does [020] under another type name.
    const char* detail;
    const char* expected;
  } cases[] = {
      {"", "", "other"},
      {"CancelledError", "certificate verify failed", "cancelled"},
      {"asyncio.CancelledError", "", "cancelled"},
      {"ConnectTimeout", "connection refused", "timeout"},
      {"ConnectError", "[SSL: CERTIFICATE_VERIFY_FAILED] bad", "tls"},
      {"ConnectError", "getaddrinfo failed", "dns"},
      {"SSLZeroReturnError", "", "tls"},
      {" sslerror ", "", "tls"},
      {"Exception", "self-signed certificate in chain", "tls"},
      {"OSError", "[Errno 11001] getaddrinfo", "dns"},
      {"OSError", "winerror 11001", "dns"},
      {"OSError", "code 110011", "other"},
      {"OSError", "code 211001", "other"},
      {"OSError", "[WinError 10061] refused", "connect"},
      {"OSError", "x10054y", "connect"},
      {"OSError", "110054", "other"},
      {"Exception", "451", "blocked"},
      {"Exception", "4510", "other"},
      {"Exception", "row 451 missing", "blocked"},
      {"Exception", "HTTP 429 TOO MANY requests", "blocked"},
      {"Exception", "http=429", "blocked"},
      {"Exception", "403 Forbidden", "blocked"},
      {"KisApiError", "rate_limited", "blocked"},
      {"Exception", "401 Unauthorized", "auth"},
      {"KiwoomApiError", "credential_invalid", "auth"},
      {"NoCredentialsError", "", "auth"},
      {"RemoteProtocolError", "", "connect"},
      {"Exception", "Connection reset by peer", "connect"},
      {"HanwebParseError", "", "schema"},
      {"JSONDecodeError", "", "schema"},
      {"ValueError", "Expecting Value: line 1", "schema"},
      {"Exception", "화면 구조가 바뀌었어요", "schema"},
      {"Exception", "source_parse_error", "schema"},
      {"DartApiError", "[020] 요청 제한", "blocked"},
      {"dartapierror", "  [012] x", "blocked"},
      {"DARTAPIERROR", "[010] 키 없음", "auth"},
      {"DartApiError", "[011] x", "auth"},
      {"DartApiError", "[013] 조회된 데이타가 없습니다", "other"},
      {"DartApiError", "x [020]", "other"},
      {"OtherError", "[020] 요청 제한", "other"},
      {"ReadTimeout", "", "timeout"},
      {"Exception", "The read operation timed out", "timeout"},
      {"MyTimeoutThing", "", "timeout"},
  };
  // The rows have no label, so the message prints both inputs to show which one failed.
  for (const auto& c : cases) EXPECT_EQ(classify_error(c.type, c.detail), c.expected) << c.type << " / " << c.detail;
}

// The project's own transport errors land in the network words by their type names alone.
TEST(ClassifyException, TransportErrors) {
  // exception_ptr lets one table hold unrelated types, even a thrown int, which has neither a
  // message nor a std::exception base and must still end as other. The plain TransportError is
  // other as well: only its more specific kinds get a network word. Both kinds of failed lookup
  // count as schema.
  const std::pair<std::exception_ptr, const char*> cases[] = {
      {std::make_exception_ptr(http::TimeoutError("응답 시간이 초과됐어요.")), "timeout"},
      {std::make_exception_ptr(http::ConnectError("서버에 연결하지 못했어요.")), "connect"},
      {std::make_exception_ptr(http::SslError("보안 연결에 실패했어요.")), "tls"},
      {std::make_exception_ptr(http::DnsError("주소를 찾지 못했어요.")), "dns"},
      {std::make_exception_ptr(http::TransportError("요청에 실패했어요.")), "other"},
      {std::make_exception_ptr(pyjson::JsonDecodeError("Expecting value: line 1 column 1 (char 0)")), "schema"},
      {std::make_exception_ptr(CancelledError("취소됐어요.")), "cancelled"},
      {std::make_exception_ptr(LookupFailedError("'price'")), "schema"},
      {std::make_exception_ptr(std::out_of_range("key")), "schema"},
      {std::make_exception_ptr(std::runtime_error("boom")), "other"},
      {std::make_exception_ptr(42), "other"},
  };
  for (const auto& [exc, expected] : cases) {
    EXPECT_EQ(classify_exception(exc), expected) << expected;
  }
}

// Failures of real requests on this machine, through the curl transport.
TEST(ClassifyException, RealTransportFailures) {
  fixture::FixtureServer fixture;
  // The answer comes after 1,500 ms while the client below waits 200 ms, so the timeout fires long
  // before the handler returns.
  fixture.route("GET", "/slow", [](const fixture::FixtureRequest&) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    return fixture::FixtureResponse(200, "{}");
  });
  // Takes the request by value and turns the outcome into text. A request that succeeds gives
  // "<answered>", which equals no kind word, so an unexpected success shows up as an ordinary
  // mismatch.
  auto failure_of = [](http::Request request) -> std::string {
    http::CurlTransport curl;
    try {
      curl.send(request);
    } catch (const std::exception&) {
      // current_exception has to be called inside the handler; outside it there is no exception to
      // hand over.
      return classify_exception(std::current_exception());
    }
    return "<answered>";
  };
  http::Request slow;
  slow.url = fixture.url("/slow");
  slow.timeout = std::chrono::milliseconds(200);
  EXPECT_EQ(failure_of(slow), "timeout");
  http::Request refused;
  // Relies on nothing listening on port 1 of this machine, so that the connection is refused at
  // once and not left to time out.
  refused.url = "http://127.0.0.1:1/";
  EXPECT_EQ(failure_of(refused), "connect");
  http::Request plain_as_tls;  // a TLS handshake with a server that speaks plain HTTP
  plain_as_tls.url = "https://127.0.0.1:" + std::to_string(fixture.port()) + "/";
  EXPECT_EQ(failure_of(plain_as_tls), "tls");
}

// What the user reads of a failed request: Korean, naming what "other" alone would hide; and what
// every text built from a caught failure says of it: Korean words, never its English text, with
// its type name in parentheses.
TEST(FailureTexts, KoreanForEveryFailure) {
  // One failure and the three texts made from it. The expected texts keep the English message out:
  // "socket closed" and "boom" both become the same general Korean sentence, while a message that
  // is already Korean is passed on in own_text and reason.
  struct Case {
    std::exception_ptr error;
    // The HTTP errors that have no network word of their own put their specific reason after the
    // colon. Connect, timeout and schema failures give the kind word in parentheses, and so do the
    // remaining errors, with other; the Korean message of the InvalidValueError does not appear
    // here.
    const char* request_text;  // request_failure_text("네이버 금융", ...)
    // The size limit is written in units of 1,024 * 1,024 bytes: 134217728 / 1048576 = 128.
    const char* own_text;      // korean_failure_text
    // This is own_text with a type name put before the final period. The name is not always the
    // C++ one: std::bad_alloc becomes MemoryError, std::out_of_range KeyError and
    // std::runtime_error Exception. A status code shares the parentheses, as in (HTTP 503,
    // HTTPStatusError). nullptr skips the check for that row.
    const char* reason;        // failure_reason
  };
  const char* kOther = "네이버 금융에 요청하지 못했어요(실패 종류: other). 잠시 후 다시 시도해 주세요.";
  const char* kSchema = "네이버 금융에 요청하지 못했어요(실패 종류: schema). 잠시 후 다시 시도해 주세요.";
  const Case cases[] = {
      {std::make_exception_ptr(http::ResponseTooLargeError("response body over 134217728 bytes")),
       "네이버 금융에 요청하지 못했어요: 응답이 크기 한도(128MB)를 넘어 받기를 멈췄어요.",
       "응답이 크기 한도(128MB)를 넘어 받기를 멈췄어요.", "응답이 크기 한도(128MB)를 넘어 받기를 멈췄어요(ResponseTooLarge)."},
      {std::make_exception_ptr(http::RedirectRefusedError("redirect from a.test to another host refused")),
       "네이버 금융에 요청하지 못했어요: 응답이 허용되지 않은 다른 주소로 옮겨 가라고 해서(리디렉션) 따르지 않았어요.",
       "응답이 허용되지 않은 다른 주소로 옮겨 가라고 해서(리디렉션) 따르지 않았어요.", nullptr},
      {std::make_exception_ptr(http::ConnectError("[Errno 104] Connection reset by peer")),
       "네이버 금융에 요청하지 못했어요(실패 종류: connect). 잠시 후 다시 시도해 주세요.", "연결이 도중에 끊겼어요.",
       "연결이 도중에 끊겼어요(ConnectError)."},
      {std::make_exception_ptr(http::ConnectError("[Errno 111] Connection refused")),
       "네이버 금융에 요청하지 못했어요(실패 종류: connect). 잠시 후 다시 시도해 주세요.", "연결이 거부됐어요.",
       "연결이 거부됐어요(ConnectError)."},
      {std::make_exception_ptr(http::TimeoutError("timed out")),
       "네이버 금융에 요청하지 못했어요(실패 종류: timeout). 잠시 후 다시 시도해 주세요.",
       "제한 시간 안에 응답이 오지 않았어요.", "제한 시간 안에 응답이 오지 않았어요(TimeoutError)."},
      {std::make_exception_ptr(http::HttpStatusError("Server error '503 Service Unavailable' for url 'x'", 503)),
       "네이버 금융에 요청하지 못했어요: 데이터 원천이 오류로 응답했어요(HTTP 503).",
       "데이터 원천이 오류로 응답했어요(HTTP 503).", "데이터 원천이 오류로 응답했어요(HTTP 503, HTTPStatusError)."},
      {std::make_exception_ptr(InvalidValueError("값이 잘못됐어요")), kOther, "값이 잘못됐어요", "값이 잘못됐어요(ValueError)."},
      {std::make_exception_ptr(std::bad_alloc()), kOther, "메모리가 부족해 처리하지 못했어요.",
       "메모리가 부족해 처리하지 못했어요(MemoryError)."},
      {std::make_exception_ptr(http::TransportError("curl: (56) Failure when receiving data")),
       "네이버 금융에 요청하지 못했어요: 데이터 원천에 요청하지 못했어요.",
       "데이터 원천에 요청하지 못했어요.", "데이터 원천에 요청하지 못했어요(TransportError)."},
      {std::make_exception_ptr(pyjson::JsonDecodeError("Expecting value: line 1 column 1 (char 0)")), kSchema,
       "응답을 JSON으로 읽지 못했어요.", "응답을 JSON으로 읽지 못했어요(JSONDecodeError)."},
      {std::make_exception_ptr(std::out_of_range("key 'x' not found")), kSchema, "응답에서 필요한 항목을 찾지 못했어요.",
       "응답에서 필요한 항목을 찾지 못했어요(KeyError)."},
      {std::make_exception_ptr(RuntimeError("socket closed")), kOther, "처리 중 오류가 났어요.",
       "처리 중 오류가 났어요(RuntimeError)."},
      {std::make_exception_ptr(std::runtime_error("boom")), kOther, "처리 중 오류가 났어요.",
       "처리 중 오류가 났어요(Exception)."},
  };
  for (const auto& c : cases) {
    try {
      // Throwing the stored exception again and catching it by reference keeps its real type,
      // which the text functions need to tell the failures apart.
      std::rethrow_exception(c.error);
    } catch (const std::exception& e) {
      EXPECT_EQ(request_failure_text("네이버 금융", e), c.request_text) << e.what();
      EXPECT_EQ(korean_failure_text(e), c.own_text) << e.what();
      if (c.reason) {
        EXPECT_EQ(failure_reason(e), c.reason) << e.what();
      }
    }
  }
}

// The reason after fixed words in the formal style ends as they do, whatever the failure says.
TEST(FailureTexts, FormalReasonsEndInTheFormalStyle) {
  // Besides the fixed texts, the rows cover messages that arrive in the polite style. Each
  // sentence of a message is changed, not just the last, irregular forms included (달라요 becomes
  // 다릅니다), and one that is already formal stays as it is. With or without a final period in the
  // message, the result ends in the type name and a single period.
  const std::pair<std::exception_ptr, const char*> cases[] = {
      {std::make_exception_ptr(http::ConnectError("[Errno 111] Connection refused")), "연결이 거부됐습니다(ConnectError)."},
      {std::make_exception_ptr(http::TimeoutError("timed out")), "제한 시간 안에 응답이 오지 않았습니다(TimeoutError)."},
      {std::make_exception_ptr(http::HttpStatusError("Server error '503 Service Unavailable' for url 'x'", 503)),
       "데이터 원천이 오류로 응답했습니다(HTTP 503, HTTPStatusError)."},
      {std::make_exception_ptr(pyjson::JsonDecodeError("Expecting value")), "응답을 JSON으로 읽지 못했습니다(JSONDecodeError)."},
      {std::make_exception_ptr(InvalidValueError("응답 형식이 예상과 달라요. 잠시 후 다시 시도해 주세요.")),
       "응답 형식이 예상과 다릅니다. 잠시 후 다시 시도해 주십시오(ValueError)."},
      {std::make_exception_ptr(InvalidValueError("코드가 없어요. 다시 입력하세요")), "코드가 없습니다. 다시 입력하십시오(ValueError)."},
      {std::make_exception_ptr(InvalidValueError("지원하지 않는 값이에요")), "지원하지 않는 값입니다(ValueError)."},
      {std::make_exception_ptr(InvalidValueError("이미 정했습니다")), "이미 정했습니다(ValueError)."},
  };
  for (const auto& [error, reason] : cases) {
    try {
      std::rethrow_exception(error);
    } catch (const std::exception& e) {
      EXPECT_EQ(formal_failure_reason(e), reason) << e.what();
    }
  }
}

// Makes inner the cause of outer and returns outer. It counts on the rethrown exception being the
// very object that outer points to; on a copy the cause would be lost. outer must hold an Error or
// a type derived from it, since anything else escapes the catch.
std::exception_ptr chain(std::exception_ptr outer, std::exception_ptr inner) {
  try {
    std::rethrow_exception(outer);
  } catch (Error& e) {
    // A null inner removes the earlier cause, which the cycle test below uses to clean up.
    e.set_cause(std::move(inner));
  }
  return outer;
}

TEST(ClassifyException, Chains) {
  // an auth error raised while a connection error was handled: the outer word wins
  auto auth = chain(std::make_exception_ptr(Error("401 Unauthorized")),
                    std::make_exception_ptr(http::ConnectError("연결 실패")));
  EXPECT_EQ(classify_exception(auth), "auth");
  // a TLS failure underneath wins over everything
  auto tls = chain(std::make_exception_ptr(Error("인증 실패 401 unauthorized")),
                   chain(std::make_exception_ptr(http::ConnectError("x")),
                         std::make_exception_ptr(http::SslError("certificate verify failed"))));
  // The TLS failure is the third link, behind an outer text that would give auth by itself, so the
  // search for tls has to run before the outermost word is accepted.
  EXPECT_EQ(classify_exception(tls), "tls");
  // an "other" outside leads to what is underneath
  auto wrapped = chain(std::make_exception_ptr(Error("조회 실패")), std::make_exception_ptr(http::DnsError("x")));
  EXPECT_EQ(classify_exception(wrapped), "dns");

  // seven links: the seventh is never read
  std::exception_ptr seven = std::make_exception_ptr(http::SslError("deep"));
  for (int i = 0; i < 6; ++i) seven = chain(std::make_exception_ptr(Error("link")), seven);
  EXPECT_EQ(classify_exception(seven), "other");
  // Five wrappers make the SslError the sixth link, the last one read. Together with the case
  // above this fixes the depth at exactly six.
  std::exception_ptr six = std::make_exception_ptr(http::SslError("deep"));
  for (int i = 0; i < 5; ++i) six = chain(std::make_exception_ptr(Error("link")), six);
  EXPECT_EQ(classify_exception(six), "tls");

  // a chain pointing back to an earlier link ends there
  auto a = std::make_exception_ptr(Error("a"));
  auto b = std::make_exception_ptr(Error("b"));
  chain(a, b);
  chain(b, a);
  // Neither link says more than other, so that is the result once the walk stops.
  EXPECT_EQ(classify_exception(a), "other");
  chain(a, nullptr);  // break the cycle so nothing leaks

  // std::nested_exception links are followed too
  try {
    try {
      throw http::TimeoutError("시간 초과");
    } catch (...) {
      // throw_with_nested stores the exception being handled, so it has to run inside this catch
      // block. The new exception is a runtime_error and a nested_exception at once.
      std::throw_with_nested(std::runtime_error("outer"));
    }
  } catch (const std::exception& e) {
    // This call takes the exception by reference instead of through an exception_ptr. The outer
    // runtime_error is only other, so the nested timeout decides.
    EXPECT_EQ(classify_exception(e), "timeout");
  }
}

TEST(StillFailing, Rules) {
  EXPECT_FALSE(still_failing({}));
  for (const char* c : {"timeout", "connect", "other"}) EXPECT_FALSE(still_failing({c})) << c;
  for (const char* c : {"auth", "tls", "dns", "blocked", "schema"}) EXPECT_TRUE(still_failing({c})) << c;
  // Each of these two words is let off alone, but not both together, so the number of words
  // matters as well as their kind.
  EXPECT_TRUE(still_failing({"timeout", "other"}));
}

TEST(ActionFor, Lines) {
  // A cancelled call has no advice at all, which is an empty optional and not the general line.
  EXPECT_FALSE(action_for("cancelled", "PriceLoom").has_value());
  EXPECT_EQ(action_for("auth", "FilingLoom"), "FilingLoom 카드의 [키 입력]에서 DART 인증키를 다시 입력해 주세요.");
  EXPECT_EQ(action_for("auth", "PriceLoom"), "PriceLoom 카드의 [증권사 연결]에서 연결을 다시 확인해 주세요.");
  const std::string other = "상단 [전체 업데이트]가 보이면 눌러 주세요. 업데이트 후에도 같으면 상단 [지원 문의]를 눌러 주세요.";
  // The name is compared with its case: in lower case it misses the auth line and gets the general
  // advice, just as an unknown kind does.
  EXPECT_EQ(action_for("auth", "priceloom"), other);
  EXPECT_EQ(action_for("weird", "PriceLoom"), other);
  EXPECT_EQ(action_for("dns", "PriceLoom"),
            "인터넷 주소를 찾지 못했어요. 인터넷 연결을 확인한 후 [진단]을 다시 눌러 주세요. 그래도 같으면 상단 [지원 "
            "문의]를 눌러 주세요.");
}

}  // namespace
}  // namespace priceloom::surface
