#pragma once
// The KIS connection test: one KRX and one US minute-chart request with candidate
// credentials, on a fresh client without token cache, answered as a verdict record.
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "brokers/kis/client.h"
#include "connections/probe_verdicts.h"

namespace priceloom::brokers::kis {

using connections::CredentialSource;
using connections::TokenStore;

// The token-request refusal under KIS's one-token-a-minute rule, as a verify answer's warning.
inline constexpr std::string_view KIS_PROBE_MINUTE_WARNING =
    "KIS는 같은 키로 접근 토큰을 1분에 한 번만 발급해요. 1분 안에 이미 발급된 토큰이 있어 연결 시험을 마치지 "
    "못했어요(결과 unverified). 1분쯤 지난 뒤 다시 연결해 주세요.";

// Tokens the KIS connection tests of this process were issued, kept in its memory only: a
// test shares no token. Once its keys are saved and verified, hand_over_probe_token gives the
// token to the shared cache, since KIS issues one token a minute per key and the first call
// right after connecting would otherwise be refused.
const std::shared_ptr<const TokenStore>& probe_token_store();
// moves the token a connection test of this process was issued for these keys into `shared`
// (nothing when there is none); keychain failures are swallowed, as the cache's are
void hand_over_probe_token(std::string_view provider, std::string_view profile, const CredentialSource& keys,
                           const std::shared_ptr<Keychain>& shared) noexcept;

class KisVerifier {
 public:
  explicit KisVerifier(std::shared_ptr<http::Transport> transport = nullptr, RateLimiter* limiter = nullptr)
      : transport_(std::move(transport)), limiter_(limiter) {}
  // a token refused under the minute rule adds "warnings": [KIS_PROBE_MINUTE_WARNING]
  Json verify(const CredentialSource& credentials, std::string_view profile) const;

 private:
  static connections::ProbeOutcome probe(KisClient& client, std::string_view path, std::string_view tr_id,
                           const http::Fields& params, bool& minute_refused);
  std::shared_ptr<http::Transport> transport_;
  RateLimiter* limiter_;  // tests only; nullptr: the process pacer
};

}  // namespace priceloom::brokers::kis
