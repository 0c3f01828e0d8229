/*
 * Tries candidate credentials with one Korean and one US minute-chart request and writes the
 * findings into a verdict record. The Korean probe runs first and also settles whether the login
 * works; if it does not, the record is returned without the US request. The client and the
 * settling calls share one AnswerWatch around the transport, so the verdicts can draw on the raw
 * answers as well as on the probe outcomes.
 */
#include "brokers/kiwoom/connection_test.h"

#include <date/tz.h>

#include <chrono>
#include <cmath>

#include "connections/probe_verdicts.h"

namespace priceloom::brokers::kiwoom {

using connections::AnswerWatch;
using connections::ClientOptions;
using connections::CredentialSource;
using connections::ProbeOutcome;
using connections::probe_failure_word;
using connections::settle_auth;
using connections::settle_capability;
using connections::unverified_record;

namespace {
// today's date in New York as YYYYMMDD
std::string new_york_day(double epoch_seconds) {
  // Floor keeps a fractional second within its own second. 1704067200.0, midnight UTC on 1 January
  // 2024, is 19:00 the day before in New York and gives "20231231".
  const date::sys_seconds at{std::chrono::seconds(static_cast<long long>(std::floor(epoch_seconds)))};
  const auto local = date::make_zoned("America/New_York", at).get_local_time();
  return date::format("%Y%m%d", date::floor<date::days>(local));
}

// Kiwoom's "too many requests" return_code (a number or its text) under any status
std::optional<std::string> kiwoom_limit_code(const Json& body) {
  // find() gives end() for a body that is not an object too, so arrays and plain values leave
  // here.
  auto it = body.find("return_code");
  if (it == body.end()) return std::nullopt;
  const std::string limit = std::to_string(KIWOOM_RATE_LIMIT_CODE);
  const bool limited = (it->is_number_integer() && it->get<long long>() == KIWOOM_RATE_LIMIT_CODE) ||
                       (it->is_string() && it->get_ref<const std::string&>() == limit);
  if (!limited) return std::nullopt;
  return "return_code " + limit;
}
}  // namespace

ProbeOutcome KiwoomVerifier::probe(KiwoomClient& client, std::string_view endpoint_id, std::string_view api_id,
                                   const Json& body) {
  KiwoomResponse answer;
  try {
    answer = client.request(endpoint_id, api_id, body);
  } catch (const KiwoomApiError& e) {
    return {probe_failure_word(e.provider_status(), e.provider_status() == "permission_denied"), e.provider_status()};
  }
  const Json code = answer.payload.value("return_code", Json(nullptr));
  // A missing or null return_code counts as success, like 0 and "0"; another code means the
  // request was answered but refused.
  const bool ok = code.is_null() || (code.is_number_integer() && code.get<long long>() == 0) ||
                  (code.is_string() && code.get_ref<const std::string&>() == "0");
  return {ok ? "available" : "unavailable", ""};
}

Json KiwoomVerifier::verify(const CredentialSource& credentials, std::string_view profile) const {
  ClientOptions options;
  const auto watch = std::make_shared<AnswerWatch>(transport_, kiwoom_limit_code);
  // Must be set before the client is built, as the client takes its transport from these options.
  options.transport = watch;
  KiwoomClient client(credentials, profile, options);
  Json record = unverified_record();
  const ProbeOutcome kr =
      probe(client, "kr_chart", "ka10080", Json{{"stk_cd", "005930"}, {"tic_scope", "1"}, {"upd_stkpc_tp", "0"}});
  if (!settle_auth(record, kr, client.token_issued(), *watch)) return record;
  settle_capability(record, "kr_intraday", kr, *watch);
  // The clock is read only once the login has passed.
  const double now = now_epoch_ ? now_epoch_()
                                : std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  const ProbeOutcome us = probe(client, "us_chart", "usa06011",
                                Json{{"stex_tp", "ND"},
                                     {"stk_cd", "AAPL"},
                                     {"strt_dt", new_york_day(now)},
                                     {"tic_scope", "1"},
                                     {"upd_stkpc_tp", "0"},
                                     {"exrt_appl_tp", "0"}});
  settle_capability(record, "us_intraday", us, *watch);
  return record;
}

}  // namespace priceloom::brokers::kiwoom
