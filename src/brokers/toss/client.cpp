/*
 * Obtains an OAuth client-credentials token from Toss and sends API requests with it, turning
 * transport failures into TossApiError. request() runs its call inside the inherited with_token,
 * and issue_new_token overrides the lifecycle's hook for getting a token. Error codes travel two
 * ways: the raw text may steer a decision, but what an error displays first goes through
 * shown_toss_code or is a fixed word.
 */
#include "brokers/toss/client.h"

#include <ostream>

namespace priceloom::brokers::toss {

using connections::BrokerCall;
using connections::BrokerHttpError;
using connections::ClientOptions;
using connections::CredentialSource;
using connections::EndpointNotAllowedError;
using connections::ProviderDescriptor;
using connections::SafeHttpResponse;
using connections::TokenLifecycle;
using connections::checked_profile;
using connections::credential_field;
using connections::credential_fields;
using connections::lifetime_seconds;
using connections::registry;
using connections::usable_token_text;

namespace {

const ProviderDescriptor& toss_descriptor() { return registry().require("toss"); }

// Moves each value into a Secret that lives for one loop step. The fields are spent afterwards, so
// the same form must not be sent again.
void wipe_fields(http::Fields& fields) {
  for (auto& [name, value] : fields) Secret wipe(std::move(value));
}

}  // namespace

// Reads the token endpoint's shape, {"error": "invalid_client"}. The API's shape, with an object
// under "error", gives nullopt here and is read by api_error_code.
std::optional<std::string> oauth_error_code(const Json& payload) {
  if (!payload.is_object()) return std::nullopt;
  auto it = payload.find("error");
  if (it == payload.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::optional<std::string> api_error_code(const Json& payload) {
  if (!payload.is_object()) return std::nullopt;
  auto it = payload.find("error");
  if (it == payload.end() || !it->is_object()) return std::nullopt;
  auto code = it->find("code");
  if (code == it->end() || !code->is_string()) return std::nullopt;
  return code->get<std::string>();
}

std::optional<std::string> shown_toss_code(const std::optional<std::string>& code) {
  // the OAuth 2.0 error codes of the token endpoint, then the Open API's own
  static constexpr std::string_view documented[] = {
      "invalid_request", "invalid_client",      "invalid_grant",         "unauthorized_client",
      "unsupported_grant_type", "invalid_scope", "access_denied",        "invalid-request",
      "unauthorized",    "rate-limit-exceeded", "internal-server-error",
  };
  if (!code || code->empty()) return std::nullopt;
  // Returns the table's own text, never the broker's. A code that is missing from the table,
  // "slow_down" among them, is shown as "unknown".
  for (std::string_view known : documented)
    if (*code == known) return std::string(known);
  return std::string("unknown");
}

TossClient::TossClient(const CredentialSource& credentials, std::string_view profile, ClientOptions options)
    : TokenLifecycle({"toss", false, false}, checked_profile(toss_descriptor(), profile), options,
                     credential_fields(credentials, {"client_id", "client_secret"})),
      http_(options.transport),
      client_id_(credential_field(credentials, "client_id")),
      client_secret_(credential_field(credentials, "client_secret")) {}

std::string TossClient::repr() const { return "TossClient(profile=" + profile() + ")"; }

std::ostream& operator<<(std::ostream& out, const TossClient& client) { return out << client.repr(); }

// Kept apart from credential_invalid, which issue_new_token uses when the token request itself is
// refused.
void TossClient::raise_rejected_twice() const { throw TossApiError("authentication_failed", 401); }

TokenLifecycle::IssuedToken TossClient::issue_new_token() {
  BrokerCall call;
  // A missing credential is sent as empty text; nothing stops the request on this side.
  call.form_body = http::Fields{{"grant_type", "client_credentials"},
                                {"client_id", client_id_ ? client_id_->reveal() : std::string()},
                                {"client_secret", client_secret_ ? client_secret_->reveal() : std::string()}};
  // Optional because the answer is made inside the try block but read after the form has been
  // wiped.
  std::optional<SafeHttpResponse> answer;
  try {
    answer.emplace(http_.request(toss_descriptor(), "token", profile(), call));
  } catch (const BrokerHttpError& e) {
    // Each way out of the request wipes the form: this handler, the catch-all and the success
    // path. A throw from this handler does not enter the catch-all beside it, so it has to wipe
    // for itself.
    wipe_fields(*call.form_body);
    const std::optional<std::string> code = oauth_error_code(e.payload());
    const std::optional<int> s = e.status_code();
    // "slow_down": the OAuth word for asking too often, under any status; no word on the keys
    if (e.provider_status() == "rate_limited" || code == TOSS_OAUTH_SLOW_DOWN) {
      throw TossApiError("rate_limited", s, std::nullopt, e.retry_after());
    }
    // Must come before the general 403 case below, which would blame the keys. TossVerifier::probe
    // looks for the "ip_not_allowed" code set here; a 403 with any other code becomes
    // credential_invalid.
    if (s == 403 && code == "access_denied") throw TossApiError("permission_denied", 403, "ip_not_allowed");
    // the decision reads the broker's code; only the text shown is masked
    if (s == 400 || s == 401 || s == 403) throw TossApiError("credential_invalid", s, shown_toss_code(code));
    throw TossApiError("provider_unavailable", s);
  } catch (...) {
    wipe_fields(*call.form_body);
    throw;
  }
  wipe_fields(*call.form_body);
  const int status = answer->status_code();
  const Json& payload = answer->json();
  // value() throws a JSON type error on anything but an object, so the shape is settled first.
  if (!payload.is_object()) throw TossApiError("source_parse_error", status);
  const Json token = payload.value("access_token", Json(nullptr));
  // A missing or unreadable lifetime becomes 0 and fails the test below, so no token is kept
  // without a known end.
  const double lifetime = lifetime_seconds(payload.value("expires_in", Json(nullptr))).value_or(0.0);
  // The order matters: get_ref<const std::string&> throws on a non-string, and the is_string test
  // keeps it from being reached.
  if (!token.is_string() || !usable_token_text(token.get_ref<const std::string&>()) || lifetime <= 0)
    throw TossApiError("source_parse_error", status);
  return lasting(Secret(token.get<std::string>()), lifetime);
}

Json TossClient::request(std::string_view endpoint_id, const std::optional<http::Fields>& params) {
  const ProviderDescriptor& d = toss_descriptor();
  // Checked before with_token, so an unknown endpoint id costs no token request.
  if (!d.endpoint(endpoint_id))
    throw EndpointNotAllowedError("toss에 허용되지 않은 endpoint: " + std::string(endpoint_id));
  SafeHttpResponse answer = with_token<SafeHttpResponse>([&](const Secret& token) -> std::optional<SafeHttpResponse> {
    // Built inside the callback from the untouched params, so each run carries the token it was
    // given.
    BrokerCall call;
    call.headers = {{"authorization", "Bearer " + token.reveal()}};
    call.params = params.value_or(http::Fields{});
    call.exact_numbers = true;  // candle prices come as JSON numbers
    try {
      return http_.request(d, endpoint_id, profile(), call);
    } catch (const BrokerHttpError& e) {
      // A 401 is not thrown from here: nullopt tells with_token that the token was refused.
      if (e.status_code() == 401) return std::nullopt;
      const std::optional<std::string> code = shown_toss_code(api_error_code(e.payload()));
      const std::optional<int> s = e.status_code();
      // Tested ahead of the status codes, so a limit reported under 403 or 404 is not taken for a
      // missing permission or symbol. The masked code is only passed along; the choice rests on
      // provider_status and the HTTP status.
      if (e.provider_status() == "rate_limited") throw TossApiError("rate_limited", s, code, e.retry_after());
      if (s == 404) throw TossApiError("entity_not_found", 404, code);
      if (s == 403) throw TossApiError("permission_denied", 403, code);
      throw TossApiError("provider_unavailable", s, code, std::nullopt, e.unanswered());
    }
  });
  // Callers may rely on getting an object, as TossVerifier::probe does when it calls find on the
  // answer.
  if (!answer.json().is_object()) throw TossApiError("source_parse_error", answer.status_code());
  return answer.json();
}

}  // namespace priceloom::brokers::toss
