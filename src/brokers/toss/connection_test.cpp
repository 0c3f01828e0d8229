/*
 * Tries candidate credentials with a single US candle request and writes the findings into a
 * verdict record. verify puts an AnswerWatch around the transport, probe turns the answer or a
 * TossApiError into an outcome, and the settle functions combine that outcome with what the watch
 * saw. Sign-in is settled before the capability, after the probe has had its chance to obtain a
 * token.
 */
#include "brokers/toss/connection_test.h"

#include "connections/probe_verdicts.h"

namespace priceloom::brokers::toss {

using connections::AnswerWatch;
using connections::ClientOptions;
using connections::CredentialSource;
using connections::ProbeOutcome;
using connections::probe_failure_word;
using connections::settle_auth;
using connections::settle_capability;
using connections::unverified_record;

namespace {
// Toss's own "too many requests" code, as the Open API or the OAuth endpoint writes it, under
// any status
std::optional<std::string> toss_limit_code(const Json& body) {
  // The two codes sit in different JSON shapes, so both readers are tried.
  if (api_error_code(body) == TOSS_RATE_LIMIT_CODE) return std::string(TOSS_RATE_LIMIT_CODE);
  if (oauth_error_code(body) == TOSS_OAUTH_SLOW_DOWN) return std::string(TOSS_OAUTH_SLOW_DOWN);
  return std::nullopt;
}
}  // namespace

ProbeOutcome TossVerifier::probe(TossClient& client, std::string_view symbol) {
  Json answer;
  try {
    answer = client.request("candles", http::Fields{{"symbol", std::string(symbol)},
                                                    {"interval", "1m"},
                                                    {"count", "2"},
                                                    {"adjusted", "false"}});
  } catch (const TossApiError& e) {
    const std::string& ps = e.provider_status();
    // Tested first because this error's provider status is permission_denied, and the general
    // mapping below would hide the address problem.
    if (e.error_code() == "ip_not_allowed") return {"ip_not_allowed", ps};
    return {probe_failure_word(ps, ps == "permission_denied" || ps == "entity_not_found"), ps};
  }
  auto result = answer.find("result");
  // Only the key is required: {"result": {"candles": []}} still counts as available.
  const bool ok = result != answer.end() && result->is_object() && result->contains("candles");
  return {ok ? "available" : "unavailable", ""};
}

Json TossVerifier::verify(const CredentialSource& credentials, std::string_view profile) const {
  ClientOptions options;
  const auto watch = std::make_shared<AnswerWatch>(transport_, toss_limit_code);
  // Set before the client is built, since its constructor takes the transport from these options.
  options.transport = watch;
  TossClient client(credentials, profile, options);
  Json record = unverified_record();
  const ProbeOutcome us = probe(client, "AAPL");
  // On false the record goes back at once, with neither capability step below run.
  if (!settle_auth(record, us, client.token_issued(), *watch)) return record;
  record["kr_intraday"] = "unavailable";
  settle_capability(record, "us_intraday", us, *watch);
  return record;
}

}  // namespace priceloom::brokers::toss
