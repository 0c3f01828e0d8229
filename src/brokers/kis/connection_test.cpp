/*
 * Tries candidate KIS keys with one domestic and one overseas chart request and folds the outcomes
 * into a verdict record. verify() builds a client whose transport is an AnswerWatch, and the
 * settle functions get that watch along with each outcome. The domestic probe settles
 * authentication as well as its own capability, and a failed authentication ends the test before
 * the overseas request. Issued tokens sit in a memory-only store of the process until
 * hand_over_probe_token moves them to a shared one.
 */
#include "brokers/kis/connection_test.h"

#include "connections/probe_verdicts.h"

namespace priceloom::brokers::kis {

using connections::AnswerWatch;
using connections::CachedToken;
using connections::ClientOptions;
using connections::CredentialSource;
using connections::TokenStore;
using connections::credential_fields;
using connections::credential_fingerprint;
using connections::ProbeOutcome;
using connections::probe_failure_word;
using connections::settle_auth;
using connections::settle_capability;
using connections::unverified_record;

namespace {
constexpr std::string_view kDomesticPath = "/uapi/domestic-stock/v1/quotations/inquire-time-dailychartprice";
constexpr std::string_view kDomesticTr = "FHKST03010230";
constexpr std::string_view kOverseasPath = "/uapi/overseas-price/v1/quotations/inquire-time-itemchartprice";
constexpr std::string_view kOverseasTr = "HHDFS76950200";

// KIS's per-second limit code, in "msg_cd" (or "error_code") under any status
std::optional<std::string> kis_limit_code(const Json& body) {
  // Both fields are tried, so a different code in "msg_cd" does not hide the limit code in
  // "error_code".
  for (const char* name : {"msg_cd", "error_code"}) {
    auto it = body.find(name);
    if (it != body.end() && it->is_string() && it->get_ref<const std::string&>() == KIS_RATE_LIMIT_CODE) {
      return std::string(KIS_RATE_LIMIT_CODE);
    }
  }
  return std::nullopt;
}
}  // namespace

const std::shared_ptr<const TokenStore>& probe_token_store() {
  static const std::shared_ptr<const TokenStore> store = std::make_shared<TokenStore>(std::make_shared<MemoryKeychain>());
  return store;
}

// The token is found only if the fingerprint of keys equals the one verify() made from "app_key"
// and "app_secret". The function is noexcept, so an exception that got past the catch would end
// the process.
void hand_over_probe_token(std::string_view provider, std::string_view profile, const CredentialSource& keys,
                           const std::shared_ptr<Keychain>& shared) noexcept {
  try {
    const std::string fingerprint = credential_fingerprint(keys);
    const auto& store = probe_token_store();
    const std::optional<CachedToken> token = store->load(provider, profile, fingerprint);
    // Removal comes before the save, so the token leaves this store even when the save fails, and
    // a second call finds nothing to move.
    store->remove(provider, profile, fingerprint);
    if (token) TokenStore(shared).save(provider, profile, fingerprint, token->token, token->expires_at);
  } catch (...) {
  }
}

// minute_refused is only ever set here, never cleared, so one flag serves both probes. The
// KisTokenMinuteError handler must stay first: it derives from KisApiError, whose handler would
// otherwise take it and leave the flag unset.
ProbeOutcome KisVerifier::probe(KisClient& client, std::string_view path, std::string_view tr_id,
                                const http::Fields& params, bool& minute_refused) {
  Json answer;
  try {
    answer = client.request("GET", path, tr_id, params);
  } catch (const KisTokenMinuteError& e) {
    minute_refused = true;
    return {probe_failure_word(e.provider_status(), false), e.provider_status()};
  } catch (const KisApiError& e) {
    return {probe_failure_word(e.provider_status(), e.provider_status() == "permission_denied"), e.provider_status()};
  }
  // "rt_cd" as text: the number 0 counts like "0"
  const Json rt = answer.value("rt_cd", Json(""));
  // A missing or null code, or a fraction such as 0.0, becomes "" and so counts as unavailable.
  const std::string text = rt.is_string() ? rt.get<std::string>() : rt.is_number_integer() ? rt.dump() : "";
  return {text == "0" ? "available" : "unavailable", ""};
}

Json KisVerifier::verify(const CredentialSource& credentials, std::string_view profile) const {
  ClientOptions options;
  const auto watch = std::make_shared<AnswerWatch>(transport_, kis_limit_code);
  options.transport = watch;
  // every test asks for its own token; it stays in this process unless the keys are saved
  const std::string fingerprint = credential_fingerprint(credential_fields(credentials, {"app_key", "app_secret"}));
  // A token left by an earlier test of the same keys has to go before the client gets this store
  // as its cache, or the client could reuse it and the keys would not be put to the test.
  probe_token_store()->remove("kis", profile, fingerprint);
  options.token_cache = probe_token_store();
  KisClient client(credentials, profile, options, limiter_);
  Json record = unverified_record();
  bool minute_refused = false;
  // The flag is captured by reference, so warn sees its value after both probes.
  auto warn = [&](Json& r) {
    if (minute_refused) r["warnings"].push_back(std::string(KIS_PROBE_MINUTE_WARNING));
    return r;
  };
  const ProbeOutcome kr = probe(client, kDomesticPath, kDomesticTr,
                               {{"FID_COND_MRKT_DIV_CODE", "J"},
                                {"FID_INPUT_ISCD", "005930"},
                                {"FID_INPUT_DATE_1", ""},
                                {"FID_INPUT_HOUR_1", "100000"},
                                {"FID_PW_DATA_INCU_YN", "Y"},
                                {"FID_FAKE_TICK_INCU_YN", "N"}},
                               minute_refused);
  // settle_auth is handed the minute warning itself, so the early return does not go through warn.
  if (!settle_auth(record, kr, client.token_issued(), *watch, minute_refused ? KIS_PROBE_MINUTE_WARNING : "")) {
    return record;
  }
  settle_capability(record, "kr_intraday", kr, *watch);
  // The same client is used again, so the token from the first probe can serve this one, which
  // matters under the one-token-a-minute rule.
  const ProbeOutcome us = probe(client, kOverseasPath, kOverseasTr,
                                {{"AUTH", ""},
                                 {"EXCD", "NAS"},
                                 {"SYMB", "AAPL"},
                                 {"NMIN", "1"},
                                 {"PINC", "1"},
                                 {"NEXT", ""},
                                 {"NREC", "2"},
                                 {"FILL", ""},
                                 {"KEYB", ""}},
                                minute_refused);
  settle_capability(record, "us_intraday", us, *watch);
  return warn(record);
}

}  // namespace priceloom::brokers::kis
