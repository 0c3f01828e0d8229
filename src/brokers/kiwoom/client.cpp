/*
 * Sends Kiwoom REST calls under a bearer token and obtains that token from the app key and secret
 * key. request() hands the inherited with_token a lambda that makes one attempt; issue_new_token()
 * supplies the token with its expiry, and raise_rejected_twice() supplies the error for a token
 * refused again. HTTP failures are turned into KiwoomApiError with a short status word, and the
 * same status can mean different things at token issue and at a data call.
 */
#include "brokers/kiwoom/client.h"

#include <date/tz.h>

#include <algorithm>
#include <ostream>

namespace priceloom::brokers::kiwoom {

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
using connections::credential_json;
using connections::registry;
using connections::usable_token_text;

namespace {

const ProviderDescriptor& kiwoom_descriptor() { return registry().require("kiwoom"); }

// The type test has to come first: get_ref throws on a value that is not a string.
bool non_empty_text(const Json& v) { return v.is_string() && !v.get_ref<const std::string&>().empty(); }

}  // namespace

std::string KiwoomResponse::repr() const {
  return "KiwoomResponse(cont_yn=" + (cont_yn ? "'" + *cont_yn + "'" : std::string("None")) + ")";
}

std::optional<double> kst_epoch_seconds(std::string_view t) {
  // Only digits may reach stoi, which would accept a sign or leading blanks and throw on letters.
  if (t.size() != 14 || !std::all_of(t.begin(), t.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  auto num = [&](std::size_t at, std::size_t n) { return std::stoi(std::string(t.substr(at, n))); };
  const date::year_month_day day{date::year{num(0, 4)}, date::month(num(4, 2)), date::day(num(6, 2))};
  const int h = num(8, 2), m = num(10, 2), s = num(12, 2);
  // year_month_day can hold an impossible date, so "20240230000000" is caught here by ok().
  if (!day.ok() || h > 23 || m > 59 || s > 59) return std::nullopt;
  const date::local_seconds local =
      date::local_days{day} + std::chrono::hours(h) + std::chrono::minutes(m) + std::chrono::seconds(s);
  // "20240101090000" is 09:00 in Seoul, midnight UTC, and gives 1704067200.
  const auto sys = date::make_zoned("Asia/Seoul", local).get_sys_time();
  return static_cast<double>(sys.time_since_epoch().count());
}

KiwoomClient::KiwoomClient(const CredentialSource& credentials, std::string_view profile, ClientOptions options)
    : TokenLifecycle({"kiwoom", true, true}, checked_profile(kiwoom_descriptor(), profile), options,
                     credential_fields(credentials, {"app_key", "secret_key"})),
      http_(options.transport),
      app_key_(credential_field(credentials, "app_key")),
      secret_key_(credential_field(credentials, "secret_key")) {}

std::string KiwoomClient::repr() const { return "KiwoomClient(profile=" + profile() + ")"; }

std::ostream& operator<<(std::ostream& out, const KiwoomClient& client) { return out << client.repr(); }
std::ostream& operator<<(std::ostream& out, const KiwoomResponse& response) { return out << response.repr(); }

void KiwoomClient::raise_rejected_twice() const { throw KiwoomApiError("authentication_failed", 401); }

TokenLifecycle::IssuedToken KiwoomClient::issue_new_token() {
  BrokerCall call;
  call.json_body = Json{{"grant_type", "client_credentials"},
                        {"appkey", credential_json(app_key_)},
                        {"secretkey", credential_json(secret_key_)}};
  // Kept outside the try so that the answer can be judged after the key texts in the request body
  // are wiped.
  std::optional<SafeHttpResponse> answer;
  try {
    answer.emplace(http_.request(kiwoom_descriptor(), "token", profile(), call));
  } catch (const BrokerHttpError& e) {
    // The body holds both keys in plain text, so it is wiped on each way out: here, in the
    // catch-all and after success.
    wipe_strings(*call.json_body);
    // Tested before the status codes, because a rate limit says nothing about the keys.
    if (e.provider_status() == "rate_limited") throw KiwoomApiError("rate_limited", e.status_code());
    const int s = e.status_code().value_or(0);
    // At token issue these three statuses are blamed on the keys. A failure without any status
    // counts as 0 and falls through to provider_unavailable.
    if (s == 400 || s == 401 || s == 403) throw KiwoomApiError("credential_invalid", s);
    throw KiwoomApiError("provider_unavailable", e.status_code());
  } catch (...) {
    wipe_strings(*call.json_body);
    throw;
  }
  wipe_strings(*call.json_body);
  const int status = answer->status_code();
  const Json& payload = answer->json();
  if (!payload.is_object()) throw KiwoomApiError("source_parse_error", status);
  const Json token = payload.value("token", Json(nullptr));
  const Json expires = payload.value("expires_dt", Json(nullptr));
  if (!non_empty_text(token) || !non_empty_text(expires)) {
    const Json code = payload.value("return_code", Json(nullptr));
    // Without a usable token the return_code picks the error: missing, null, 0 or "0" claims
    // success and so is a parse error, 5 is the rate limit, and another value such as 3 is blamed
    // on the keys.
    const bool zero = code.is_null() || (code.is_number_integer() && code.get<long long>() == 0) ||
                      (code.is_string() && code.get_ref<const std::string&>() == "0");
    // return_code 5: too many requests, no word on the keys
    const bool limited = (code.is_number_integer() && code.get<long long>() == KIWOOM_RATE_LIMIT_CODE) ||
                         (code.is_string() && code.get_ref<const std::string&>() == std::to_string(KIWOOM_RATE_LIMIT_CODE));
    if (limited) throw KiwoomApiError("rate_limited", status);
    throw KiwoomApiError(zero ? "source_parse_error" : "credential_invalid", status);
  }
  const std::optional<double> epoch = kst_epoch_seconds(expires.get_ref<const std::string&>());
  // An unreadable expiry is refused along with an unusable token, since the token's life could not
  // be told.
  if (!epoch || !usable_token_text(token.get_ref<const std::string&>())) throw KiwoomApiError("source_parse_error", status);
  return ending_at(Secret(token.get<std::string>()), *epoch);
}

KiwoomResponse KiwoomClient::request(std::string_view endpoint_id, std::string_view api_id, const Json& body,
                                     const std::optional<std::string>& cont_yn,
                                     const std::optional<std::string>& next_key) {
  const ProviderDescriptor& d = kiwoom_descriptor();
  // Refused before with_token is entered, so an unknown endpoint id costs no token.
  if (!d.endpoint(endpoint_id))
    throw EndpointNotAllowedError("kiwoom에 허용되지 않은 endpoint: " + std::string(endpoint_id));
  SafeHttpResponse answer = with_token<SafeHttpResponse>([&](const Secret& token) -> std::optional<SafeHttpResponse> {
    BrokerCall call;
    call.headers = {{"authorization", "Bearer " + token.reveal()}, {"api-id", std::string(api_id)}};
    // An empty continuation value is treated like a missing one, and the request then asks for the
    // first page.
    if (cont_yn && !cont_yn->empty()) call.headers.emplace_back("cont-yn", *cont_yn);
    if (next_key && !next_key->empty()) call.headers.emplace_back("next-key", *next_key);
    call.json_body = body;
    try {
      return http_.request(d, endpoint_id, profile(), call);
    } catch (const BrokerHttpError& e) {
      // nullopt tells with_token that the token was refused; throwing here would end the call at
      // the first 401.
      if (e.status_code() == 401) return std::nullopt;
      // With a token in hand, 403 means a missing permission, not bad keys as in
      // issue_new_token().
      if (e.status_code() == 403) throw KiwoomApiError("permission_denied", 403);
      if (e.provider_status() == "rate_limited") throw KiwoomApiError("rate_limited", e.status_code());
      throw KiwoomApiError("provider_unavailable", e.status_code(), e.unanswered());
    }
  });
  // Only the shape is checked here. A nonzero return_code in the body is returned as a normal
  // answer, and callers have to judge it.
  if (!answer.json().is_object()) throw KiwoomApiError("source_parse_error", answer.status_code());
  return KiwoomResponse{answer.json(), answer.get_header("cont-yn"), answer.get_header("next-key")};
}

}  // namespace priceloom::brokers::kiwoom
