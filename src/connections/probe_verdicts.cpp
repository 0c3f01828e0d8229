/*
 * Judges a connection test from what its probes reported and what came back over the wire.
 * AnswerWatch sits between the client and the real transport and overwrites its notes on each
 * send; settle_auth and settle_capability combine those notes with a probe's outcome and write
 * words and warnings into the record. They must therefore run before another request passes
 * through the same watch. The mutex covers the notes, not the request itself.
 */
#include "connections/probe_verdicts.h"

#include <cctype>

#include "platform/particle.h"
#include "platform/pyjson.h"
#include "platform/secret.h"
#include "surface/fault_kinds.h"

namespace priceloom::connections {

namespace {

// a body that opens like an HTML page (a maintenance notice, a proxy's error page)
bool web_page(const http::Response& r) {
  // Either sign is enough: the header counts even with an empty body, and without it the first
  // non-space byte must be '<', so an XML body counts too.
  const std::string type = r.header("content-type").value_or("");
  if (type.find("text/html") != std::string::npos) return true;
  std::size_t i = 0;
  while (i < r.content.size() && std::isspace(static_cast<unsigned char>(r.content[i]))) ++i;
  return i < r.content.size() && r.content[i] == '<';
}

std::string http_text(int status) { return with_particle("HTTP " + std::to_string(status), "으로/로"); }

// the broker's limit code in a JSON object body; the parsed copy (a token answer's, say) is
// wiped before it goes
std::optional<std::string> limit_code_in(const http::Response& r, const LimitCodeReader& read) {
  // The brace test avoids parsing bodies that cannot hold an object. An array such as [{}] gets
  // past it and is stopped by the is_object test.
  if (!read || r.content.find('{') == std::string::npos) return std::nullopt;
  Json body;
  try {
    body = pyjson::loads(r.content);
  } catch (const InvalidValueError&) {
    return std::nullopt;  // no JSON body: no limit code in it
  }
  std::optional<std::string> code;
  // The reader must run before the wipe, which clears the strings it looks at; its result is a
  // string of its own and survives.
  if (body.is_object()) code = read(body);
  wipe_strings(body);
  return code;
}

// what a capability check is called in a warning, and that name with its object particle (the
// particle follows the Korean word, not the key in brackets)
std::pair<std::string, std::string> check_name(std::string_view capability) {
  if (capability == "kr_intraday") return {"국내 분봉(kr_intraday)", "국내 분봉(kr_intraday)을"};
  if (capability == "us_intraday") return {"미국 분봉(us_intraday)", "미국 분봉(us_intraday)을"};
  return {std::string(capability), with_particle(capability, "을/를")};
}

bool auth_failure(std::string_view word) { return word == "credential_invalid" || word == "authentication_failed"; }

}  // namespace

Json unverified_record() {
  return Json{{"auth", "unverified"}, {"kr_intraday", "unverified"}, {"us_intraday", "unverified"}};
}

std::string probe_failure_word(const std::string& ps, bool capability_refused) {
  // An authentication word wins over the flag: "credential_invalid" with capability_refused true
  // stays "credential_invalid", while "rate_limited" with false becomes "unverified".
  if (ps == "credential_invalid" || ps == "authentication_failed") return ps;
  return capability_refused ? "unavailable" : "unverified";
}

AnswerWatch::AnswerWatch(std::shared_ptr<http::Transport> inner, LimitCodeReader limit_code)
    : inner_(std::move(inner)), read_limit_code_(std::move(limit_code)) {}

http::Response AnswerWatch::send(const http::Request& request) {
  try {
    // Sending and parsing happen before the lock is taken, so a slow answer does not hold up a
    // thread reading the notes.
    http::Response r = inner_ ? inner_->send(request) : http::transport().send(request);
    std::optional<std::string> code = limit_code_in(r, read_limit_code_);
    std::lock_guard guard(mu_);
    status_ = r.status_code;
    web_page_ = web_page(r);
    limit_code_ = std::move(code);
    // An answer clears silence_ and a transport failure clears status_, so after a send at most
    // one of them is set and the warnings can branch on status_ alone.
    silence_.reset();
    return r;
  } catch (const http::TransportError& e) {
    std::lock_guard guard(mu_);
    // web_page_ keeps the value of an earlier answer here; the warnings read it only when status_
    // is set, which also means it was refreshed.
    status_.reset();
    limit_code_.reset();
    std::string why = surface::transport_failure_text(e).value_or("요청이 전달되지 않았어요.");
    // The closing period is dropped because the error's type name follows in brackets and the
    // warning adds a period of its own after that.
    if (!why.empty() && why.back() == '.') why.pop_back();
    silence_ = why + " (" + std::string(e.type_name()) + ")";
    // The client still gets the transport error, so its own failure handling runs as it would
    // without the watch.
    throw;
  }
}

std::string AnswerWatch::no_token_warning(bool rate_limited) const {
  std::lock_guard guard(mu_);
  const std::string head = "토큰 발급 요청에 증권사 서버가 ";
  const std::string untested = ". 키가 맞는지는 확인하지 못했어요(결과 unverified). ";
  if (!status_) {
    // The fallback text covers a watch that has sent nothing yet, where neither status_ nor
    // silence_ is set.
    std::string why = silence_.value_or("요청이 전달되지 않았어요");
    return "토큰 발급 요청의 답을 받지 못했어요: " + why + untested + "네트워크 연결과 증권사 서버 상태를 확인한 뒤 다시 연결해 주세요.";
  }
  const int s = *status_;
  // The tests run from the most specific cause to the least: a 503 with an HTML body is reported
  // as a web page, not as a server error, and a rate limit comes before both.
  if (rate_limited) return head + http_text(s) + " 답했어요(요청 한도 초과)" + untested + "잠시 뒤 다시 연결해 주세요.";
  const std::string after_outage = "증권사 서버의 점검이나 장애가 끝난 뒤 다시 연결해 주세요.";
  if (web_page_) {
    return head + "토큰 대신 웹 페이지로 답했어요(HTTP " + std::to_string(s) + ", 점검 안내일 수 있어요)" + untested +
           after_outage;
  }
  if (s >= 500) return head + http_text(s) + " 답했어요(서버 오류)" + untested + after_outage;
  if (s >= 200 && s < 300) return head + http_text(s) + " 답했지만 접근 토큰이 없었어요" + untested + "잠시 뒤 다시 연결해 주세요.";
  return head + http_text(s) + " 답했어요" + untested + "잠시 뒤 다시 연결해 주세요.";
}

std::optional<std::string> AnswerWatch::limit_code() const {
  std::lock_guard guard(mu_);
  // A copy made under the lock, so the caller's value does not change when a later send replaces
  // the note.
  return limit_code_;
}

std::string AnswerWatch::unchecked_warning(std::string_view capability, bool rate_limited) const {
  std::lock_guard guard(mu_);
  const auto [check, check_object] = check_name(capability);
  const std::string head = check + " 확인 요청에 증권사 서버가 ";
  const std::string unchecked = ". 키는 확인됐지만 " + check_object + " 쓸 수 있는지는 확인하지 못했어요(결과 unverified). ";
  const std::string again = "다시 연결하면 그때 다시 확인해요.";
  if (!status_) {
    std::string why = silence_.value_or("요청이 전달되지 않았어요");
    return check + " 확인 요청의 답을 받지 못했어요: " + why + unchecked + "네트워크 연결과 증권사 서버 상태를 확인한 뒤 " + again;
  }
  const int s = *status_;
  // A noted code is enough here without the flag. With HTTP 200 and the code "return_code 5", the
  // brackets read "요청 한도 초과, return_code 5".
  if (rate_limited || limit_code_) {
    const std::string code = limit_code_ ? ", " + *limit_code_ : "";
    return head + http_text(s) + " 답했어요(요청 한도 초과" + code + ")" + unchecked + "잠시 뒤 " + again;
  }
  const std::string after_outage = "증권사 서버의 점검이나 장애가 끝난 뒤 " + again;
  if (web_page_) {
    return head + "웹 페이지로 답했어요(HTTP " + std::to_string(s) + ", 점검 안내일 수 있어요)" + unchecked + after_outage;
  }
  if (s >= 500) return head + http_text(s) + " 답했어요(서버 오류)" + unchecked + after_outage;
  if (s >= 200 && s < 300) return head + http_text(s) + " 답했지만 알아볼 수 없는 답이었어요" + unchecked + "잠시 뒤 " + again;
  return head + http_text(s) + " 답했어요" + unchecked + "잠시 뒤 " + again;
}

bool settle_auth(Json& record, const ProbeOutcome& first, bool token_issued, const AnswerWatch& watch,
                 std::string_view rate_note) {
  // the broker's own limit code in the token answer is no refusal, whatever status it came under
  const bool limit_code = !token_issued && watch.limit_code();
  // Refusals are settled before token_issued decides anything, so a refusal ends the test even
  // when a token was issued. Both authentication words are recorded as "credential_invalid".
  if (auth_failure(first.word) && !limit_code) {
    record["auth"] = "credential_invalid";
    return false;
  }
  if (first.word == "ip_not_allowed") {
    record["auth"] = "ip_not_allowed";
    return false;
  }
  if (!token_issued) {
    // a rate limit, an outage, a web page, an error body or no answer: no verdict on the keys
    const bool limited = first.status == "rate_limited" || limit_code;
    // unverified_record has no "warnings" member; the first push_back turns the null that
    // operator[] inserts into an array. "auth" is not written on this path and keeps its starting
    // value.
    record["warnings"].push_back(limited && !rate_note.empty() ? std::string(rate_note) : watch.no_token_warning(limited));
    record[std::string(UNTESTED_KEY)] = limited ? "rate_limited" : "no_token";
    return false;
  }
  // Any other first word, such as "unavailable", still ends here once a token was issued, since
  // the token is what proves the keys.
  record["auth"] = "ok";
  return true;
}

void settle_capability(Json& record, std::string_view capability, const ProbeOutcome& outcome,
                       const AnswerWatch& watch) {
  std::string word = outcome.word;
  // a limit says nothing of the capability, whatever status or body code came with it
  const bool limited = !auth_failure(word) && (outcome.status == "rate_limited" || watch.limit_code());
  // For example, the word "unavailable" with an answer carrying "return_code 5" becomes
  // "unverified", because the refusal may only be the limit speaking.
  if (limited) word = "unverified";
  record[std::string(capability)] = word;
  // Tests the final word, so a check left open by an outage is warned about as well, with limited
  // false.
  if (word == "unverified") record["warnings"].push_back(watch.unchecked_warning(capability, limited));
}

}  // namespace priceloom::connections
