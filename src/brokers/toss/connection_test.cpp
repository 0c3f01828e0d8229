#include "brokers/toss/connection_test.h"

#include "connections/probe_verdicts.h"

namespace priceloom::brokers::toss {

using connections::AnswerWatch;
using connections::ClientOptions;
using connections::CredentialSource;
using connections::ProbeOutcome;
using connections::probe_failure_word;
using connections::settle_auth;
using connections::unverified_record;

ProbeOutcome TossVerifier::probe(TossClient& client, std::string_view symbol) {
  Json answer;
  try {
    answer = client.request("candles", http::Fields{{"symbol", std::string(symbol)},
                                                    {"interval", "1m"},
                                                    {"count", "2"},
                                                    {"adjusted", "false"}});
  } catch (const TossApiError& e) {
    const std::string& ps = e.provider_status();
    if (e.error_code() == "ip_not_allowed") return {"ip_not_allowed", ps};
    return {probe_failure_word(ps, ps == "permission_denied" || ps == "entity_not_found"), ps};
  }
  auto result = answer.find("result");
  const bool ok = result != answer.end() && result->is_object() && result->contains("candles");
  return {ok ? "available" : "unavailable", ""};
}

Json TossVerifier::verify(const CredentialSource& credentials, std::string_view profile) const {
  ClientOptions options;
  const auto watch = std::make_shared<AnswerWatch>(transport_);
  options.transport = watch;
  TossClient client(credentials, profile, options);
  Json record = unverified_record();
  const ProbeOutcome us = probe(client, "AAPL");
  if (!settle_auth(record, us, client.token_issued(), *watch)) return record;
  record["kr_intraday"] = "unavailable";
  record["us_intraday"] = us.word;
  return record;
}

}  // namespace priceloom::brokers::toss
