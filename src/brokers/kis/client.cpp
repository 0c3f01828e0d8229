/*
 * Gets KIS access tokens and sends allow-listed requests with them, turning transport and HTTP
 * failures into KisApiError status words. A request checks its path, takes a pacing slot, then
 * runs as a callback of the inherited with_token, which hands it a token; an empty result from the
 * callback says that this token was refused. Token issue and ordinary requests both go out through
 * send(), so they share one timeout, one https rule and one treatment of transport errors. Unless
 * a limiter is passed in, clients pace against one limiter for the whole process, whose slot time
 * is guarded by a mutex.
 */
#include "brokers/kis/client.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <ostream>
#include <thread>

#include "platform/pyjson.h"

namespace priceloom::brokers::kis {

using connections::ClientOptions;
using connections::CredentialSource;
using connections::EndpointNotAllowedError;
using connections::ProviderDescriptor;
using connections::TokenLifecycle;
using connections::broker_code;
using connections::broker_origin_needs_https;
using connections::checked_profile;
using connections::credential_field;
using connections::credential_fields;
using connections::credential_json;
using connections::lifetime_seconds;
using connections::registry;
using connections::send_broker_request;
using connections::usable_token_text;

namespace {

const ProviderDescriptor& kis_descriptor() { return registry().require("kis"); }

// Pacing measures gaps, so it needs a steady clock: a wall clock set back would leave next_at_ far
// ahead and stall the callers.
double monotonic_seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

void sleep_seconds(double s) { std::this_thread::sleep_for(std::chrono::duration<double>(s)); }

// Sizes are compared first because std::equal reads as many characters of b as a has. The
// characters pass as unsigned char since tolower is undefined for negative values.
bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](unsigned char x, unsigned char y) {
           return std::tolower(x) == std::tolower(y);
         });
}

// "error_code", else "msg_cd", when it is text; the body goes nowhere else
std::optional<std::string> token_error_code(const http::Response& r) {
  // A body that does not parse gives nullopt, so the caller judges by the HTTP status alone.
  Json body;
  try {
    body = pyjson::loads(r.content);
  } catch (...) {
    return std::nullopt;
  }
  if (!body.is_object()) return std::nullopt;
  auto field = [&](const char* name) -> const Json* {
    auto it = body.find(name);
    return it == body.end() ? nullptr : &*it;
  };
  const Json* code = field("error_code");
  // An absent, null or empty "error_code" gives way to "msg_cd": {"error_code": "", "msg_cd":
  // "EGW00123"} is read as EGW00123.
  if (!code || code->is_null() || (code->is_string() && code->get_ref<const std::string&>().empty()))
    code = field("msg_cd");
  return code ? broker_code(*code) : std::nullopt;
}

// KIS's own words for a token it no longer takes: "유효하지 않은 token", "기간이 만료된 token"
bool names_dead_token(const std::optional<std::string>& code) { return code == "EGW00121" || code == "EGW00123"; }

bool names_dead_token(const Json& body) {
  auto it = body.find("msg_cd");
  return it != body.end() && it->is_string() && names_dead_token(std::optional<std::string>(it->get<std::string>()));
}

// request() filters out 401 and the dead-token codes before it calls this, so a 403 here speaks of
// permission, not of the token. The body must be an object because what follows looks up keys in
// it.
Json parse_response(const http::Response& r) {
  const int status = r.status_code;
  if (status == 403) throw KisApiError("permission_denied", 403);
  if (status == 429) throw KisApiError("rate_limited", 429);
  if (status != 200) throw KisApiError("provider_unavailable", status);
  Json body;
  try {
    body = pyjson::loads(r.content);
  } catch (...) {
    throw KisApiError("source_parse_error", status);
  }
  if (!body.is_object()) throw KisApiError("source_parse_error", status);
  return body;
}

}  // namespace

// A rate of zero or less gives interval 0, which acquire() takes as no pacing. 16 a second gives
// 0.0625 s.
RateLimiter::RateLimiter(double per_second, std::function<double()> clock, std::function<void(double)> sleeper)
    : interval_(per_second > 0 ? 1.0 / per_second : 0.0),
      clock_(clock ? std::move(clock) : std::function<double()>(monotonic_seconds)),
      sleeper_(sleeper ? std::move(sleeper) : std::function<void(double)>(sleep_seconds)) {}

// Example at 16 a second, idle, three calls at t=10: the first returns at once and sets next_at_
// to 10.0625, the second waits 0.0625 and moves it to 10.125, the third waits 0.125. Sleeping
// under the lock would keep other threads from reserving their own later slots.
void RateLimiter::acquire() {
  if (interval_ <= 0) return;
  double wait = 0;
  {
    std::lock_guard guard(mu_);
    const double now = clock_();
    if (next_at_ <= now) {
      next_at_ = now + interval_;
      return;
    }
    wait = next_at_ - now;
    // Counts on from the reserved slot, not from now; otherwise two waiting callers could get the
    // same slot.
    next_at_ += interval_;
  }
  sleeper_(wait);
}

RateLimiter& kis_limiter() {
  static RateLimiter limiter(KIS_REQUESTS_PER_SECOND);
  return limiter;
}

std::string kis_base_url(std::string_view profile) {
  const ProviderDescriptor& d = kis_descriptor();
  if (auto origin = d.origin_for_profile(profile)) return *origin;
  return "https://" + d.host_for_profile(profile).value_or("");
}

// The base is built first, so the profile goes through checked_profile before kis_base_url uses
// it. The limiter is a borrowed pointer and must outlive the client.
KisClient::KisClient(const CredentialSource& credentials, std::string_view profile, ClientOptions options,
                     RateLimiter* limiter)
    : TokenLifecycle({"kis", false, false}, checked_profile(kis_descriptor(), profile), std::move(options),
                     credential_fields(credentials, {"app_key", "app_secret"})),
      base_url_(kis_base_url(profile)),
      app_key_(credential_field(credentials, "app_key")),
      app_secret_(credential_field(credentials, "app_secret")),
      limiter_(limiter ? limiter : &kis_limiter()) {}

std::string KisClient::repr() const { return "KisClient(profile=" + profile() + ", base_url=" + base_url_ + ")"; }

std::ostream& operator<<(std::ostream& out, const KisClient& client) { return out << client.repr(); }

// The 401 is fixed here: the refusal itself may have come as a token code under another status.
void KisClient::raise_rejected_twice() const { throw KisApiError("authentication_failed", 401); }

http::Response KisClient::send(http::Request request) const {
  request.timeout = std::chrono::milliseconds(static_cast<long long>(KIS_TIMEOUT_SECONDS * 1000));
  request.https_only = broker_origin_needs_https(base_url_);
  std::optional<http::Response> r;
  try {
    r = send_broker_request(transport(), std::move(request));
  } catch (const http::HttpLibraryMissing&) {
    // nothing was sent: no outage of the broker, and the message names what to install
    throw;
  } catch (const http::TransportError& e) {
    // what became of the request (timed out, refused), never its content
    throw KisApiError("provider_unavailable", std::nullopt, connections::no_answer_text(e));
  }
  if (!r) throw KisApiError("provider_unavailable");
  return std::move(*r);
}

TokenLifecycle::IssuedToken KisClient::issue_new_token() {
  Json body = {{"grant_type", "client_credentials"},
               {"appkey", credential_json(app_key_)},
               {"appsecret", credential_json(app_secret_)}};
  http::Request req;
  req.method = "POST";
  req.url = base_url_ + std::string(KIS_TOKEN_PATH);
  req.headers = {{"Content-Type", "application/json"}};
  req.body = pyjson::dumps(body);
  // The keys are wiped from the Json once they are serialised, as only req.body is needed from
  // here on.
  wipe_strings(body);
  http::Response r = send(std::move(req));

  const int status = r.status_code;
  // While a token is being issued, 403 means refused keys, unlike in parse_response. The minute
  // code is looked for first because those keys may be good and only a wait is needed.
  if (status == 400 || status == 401 || status == 403) {
    // KIS refuses a second issue within a minute with this code
    if (token_error_code(r) == "EGW00133") throw KisTokenMinuteError(status);
    throw KisApiError("credential_invalid", status);
  }
  if (status == 429) throw KisApiError("rate_limited", 429);
  if (status != 200) throw KisApiError("provider_unavailable", status);
  Json answer;
  try {
    answer = pyjson::loads(r.content);
  } catch (...) {
    throw KisApiError("source_parse_error", status);
  }
  // The raw text holds the token too, so it moves into a Secret, but only after parsing, which
  // still reads r.content.
  Secret wipe_body(std::move(r.content));
  if (!answer.is_object() || !answer.contains("access_token")) throw KisApiError("source_parse_error", status);
  // A missing "expires_in" becomes 0.0 and fails the *lifetime <= 0 test below, so a token without
  // a lifetime ends as source_parse_error.
  std::optional<double> lifetime = answer.contains("expires_in") ? lifetime_seconds(answer["expires_in"]) : 0.0;
  const Json& token = answer["access_token"];
  if (!lifetime || !token.is_string() || !usable_token_text(token.get_ref<const std::string&>()) || *lifetime <= 0) {
    wipe_strings(answer);
    throw KisApiError("source_parse_error", status);
  }
  // token refers into answer, so the copy must be made before answer is wiped.
  IssuedToken issued = lasting(Secret(token.get<std::string>()), *lifetime);
  wipe_strings(answer);
  return issued;
}

// The path is checked before the limiter, so a refused path uses up no slot.
Json KisClient::request(std::string_view method, std::string_view path, std::string_view tr_id,
                        const std::optional<http::Fields>& params, const std::optional<http::Fields>& headers) {
  const auto& allowed = kis_descriptor().allowed_paths;
  if (std::find(allowed.begin(), allowed.end(), path) == allowed.end())
    throw EndpointNotAllowedError("kis에 허용되지 않은 경로 요청: " + std::string(path));
  limiter_->acquire();
  return with_token<Json>([&](const Secret& token) -> std::optional<Json> {
    http::Fields h = {{"authorization", "Bearer " + token.reveal()},
                      {"appkey", app_key_ ? app_key_->reveal() : std::string()},
                      {"appsecret", app_secret_ ? app_secret_->reveal() : std::string()},
                      {"tr_id", std::string(tr_id)},
                      {"custtype", "P"}};
    // Caller headers replace a default whatever their case: "CustType" changes the value of
    // "custtype" instead of adding a second header.
    if (headers) {
      for (const auto& [name, value] : *headers) {
        auto same = std::find_if(h.begin(), h.end(), [&name = name](const auto& e) { return iequals(e.first, name); });
        if (same != h.end()) {
          same->second = value;
        } else {
          h.emplace_back(name, value);
        }
      }
    }
    http::Request req;
    req.method = std::string(method);
    req.url = http::build_url(base_url_ + std::string(path), params.value_or(http::Fields{}));
    req.headers = std::move(h);
    http::Response r = send(std::move(req));
    // the token is refused: 401, or a token code in whatever answer carries it
    if (r.status_code == 401 || (r.status_code != 200 && names_dead_token(token_error_code(r)))) return std::nullopt;
    // A 500 with EGW00123 has already returned as a refused token, while a 500 without a token
    // code throws provider_unavailable here. The check after this one catches a token code under
    // status 200.
    Json body = parse_response(r);
    if (names_dead_token(body)) return std::nullopt;
    return body;
  });
}

}  // namespace priceloom::brokers::kis
