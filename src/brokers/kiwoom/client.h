#pragma once
// The Kiwoom REST client: requests named by endpoint id through the broker transport, the
// API id and the continuation headers, and the shared token life (expiry in Korean time).
#include <optional>
#include <string>
#include <string_view>

#include "connections/broker_transport.h"
#include "connections/token_life.h"

namespace priceloom::brokers::kiwoom {

using connections::BrokerApiError;
using connections::BrokerHttpTransport;
using connections::ClientOptions;
using connections::CredentialSource;
using connections::TokenLifecycle;

// The return_code Kiwoom answers when the allowed number of requests is exceeded ("허용된 요청
// 개수를 초과하였습니다"); at token issue it says nothing of the keys.
inline constexpr long long KIWOOM_RATE_LIMIT_CODE = 5;

class KiwoomApiError : public BrokerApiError {
 public:
  explicit KiwoomApiError(std::string provider_status, std::optional<int> http_status = std::nullopt,
                          const std::optional<std::string>& unanswered = std::nullopt)
      : BrokerApiError("Kiwoom 오류: ", std::move(provider_status), http_status, std::nullopt, unanswered) {}
  std::string_view type_name() const noexcept override { return "KiwoomApiError"; }
};

// One answer: the body and the continuation headers. Its text form shows only cont_yn.
struct KiwoomResponse {
  Json payload;
  std::optional<std::string> cont_yn;
  std::optional<std::string> next_key;
  // KiwoomResponse(cont_yn='Y') or KiwoomResponse(cont_yn=None)
  std::string repr() const;
};

// "YYYYMMDDHHmmss" read as that wall time in Asia/Seoul, in epoch seconds; nullopt otherwise
std::optional<double> kst_epoch_seconds(std::string_view text);

class KiwoomClient : public TokenLifecycle {
 public:
  // reads "app_key" and "secret_key"; the clock gives epoch seconds
  KiwoomClient(const CredentialSource& credentials, std::string_view profile, ClientOptions options = {});

  KiwoomResponse request(std::string_view endpoint_id, std::string_view api_id, const Json& body,
                         const std::optional<std::string>& cont_yn = std::nullopt,
                         const std::optional<std::string>& next_key = std::nullopt);
  // KiwoomClient(profile=real)
  std::string repr() const;

 private:
  IssuedToken issue_new_token() override;
  [[noreturn]] void raise_rejected_twice() const override;

  BrokerHttpTransport http_;
  std::optional<Secret> app_key_;
  std::optional<Secret> secret_key_;
};

std::ostream& operator<<(std::ostream& out, const KiwoomClient& client);
std::ostream& operator<<(std::ostream& out, const KiwoomResponse& response);

}  // namespace priceloom::brokers::kiwoom
