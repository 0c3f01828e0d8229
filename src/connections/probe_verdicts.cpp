#include "connections/probe_verdicts.h"

#include "surface/fault_kinds.h"

namespace priceloom::connections {

Json unverified_record() {
  return Json{{"auth", "unverified"}, {"kr_intraday", "unverified"}, {"us_intraday", "unverified"}};
}

std::string probe_failure_word(const std::string& ps, bool capability_refused) {
  if (ps == "credential_invalid" || ps == "authentication_failed") return ps;
  return capability_refused ? "unavailable" : "unverified";
}

AnswerWatch::AnswerWatch(std::shared_ptr<http::Transport> inner) : inner_(std::move(inner)) {}

http::Response AnswerWatch::send(const http::Request& request) {
  try {
    http::Response r = inner_ ? inner_->send(request) : http::transport().send(request);
    if (r.status_code >= 500) {
      // a server error (an outage, a maintenance page) is no verdict on the keys
      std::lock_guard guard(mu_);
      silence_ = "증권사 서버 오류: HTTP " + std::to_string(r.status_code) + "로 답했어요. 키를 판단한 답이 아니에요.";
    } else {
      answered_ = true;
    }
    return r;
  } catch (const http::ResponseTooLargeError&) {
    // the broker did answer, at length
    answered_ = true;
    throw;
  } catch (const http::TransportError& e) {
    std::lock_guard guard(mu_);
    silence_ = "증권사 서버 응답 없음: " + surface::transport_failure_text(e).value_or("요청이 전달되지 않았어요.") + " (" +
               std::string(e.type_name()) + ")";
    throw;
  }
}

std::optional<std::string> AnswerWatch::silence() const {
  std::lock_guard guard(mu_);
  return silence_;
}

bool settle_auth(Json& record, const std::string& first_word, const AnswerWatch& watch) {
  if (first_word == "credential_invalid" || first_word == "authentication_failed") {
    record["auth"] = "credential_invalid";
    return false;
  }
  if (first_word == "ip_not_allowed") {
    record["auth"] = "ip_not_allowed";
    return false;
  }
  if (!watch.answered()) {
    if (auto why = watch.silence()) record["warnings"] = Json::array({*why});
    return false;
  }
  record["auth"] = "ok";
  return true;
}

}  // namespace priceloom::connections
