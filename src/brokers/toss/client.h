#pragma once
// The Toss Open API client: form-encoded client-credentials token, requests named by endpoint
// id through the broker transport, the shared token life, and errors with the official code.
#include <optional>
#include <string>
#include <string_view>

#include "connections/broker_transport.h"
#include "connections/token_life.h"

namespace priceloom::brokers::toss {

using connections::BrokerApiError;
using connections::BrokerHttpTransport;
using connections::ClientOptions;
using connections::CredentialSource;
using connections::TokenLifecycle;

// Toss's own words for "too many requests": the Open API's error code, and the OAuth error of
// the token endpoint. Neither says anything of the keys or of what was asked.
inline constexpr std::string_view TOSS_RATE_LIMIT_CODE = "rate-limit-exceeded";
inline constexpr std::string_view TOSS_OAUTH_SLOW_DOWN = "slow_down";

class TossApiError : public BrokerApiError {
 public:
  explicit TossApiError(std::string provider_status, std::optional<int> http_status = std::nullopt,
                        std::optional<std::string> error_code = std::nullopt,
                        std::optional<int> retry_after = std::nullopt,
                        const std::optional<std::string>& unanswered = std::nullopt)
      : BrokerApiError("Toss 오류: ", std::move(provider_status), http_status, error_code, unanswered),
        error_code_(std::move(error_code)),
        retry_after_(retry_after) {}
  std::string_view type_name() const noexcept override { return "TossApiError"; }
  const std::optional<std::string>& error_code() const noexcept { return error_code_; }
  const std::optional<int>& retry_after() const noexcept { return retry_after_; }

 private:
  std::optional<std::string> error_code_;
  std::optional<int> retry_after_;
};

// The OAuth "error" text of a token answer, else nullopt. Read for decisions only: what an
// error shows goes through shown_toss_code.
std::optional<std::string> oauth_error_code(const Json& payload);
// the API's "error"."code" text, else nullopt; for decisions only, as above
std::optional<std::string> api_error_code(const Json& payload);
// A code fit for a message: one of the codes Toss documents as it is, any other text "unknown"
// (a broker may echo a credential in a changed form), nullopt for none.
std::optional<std::string> shown_toss_code(const std::optional<std::string>& code);

class TossClient : public TokenLifecycle {
 public:
  // reads "client_id" and "client_secret"
  TossClient(const CredentialSource& credentials, std::string_view profile, ClientOptions options = {});

  // the answer's JSON object, unchanged
  Json request(std::string_view endpoint_id, const std::optional<http::Fields>& params = std::nullopt);
  // TossClient(profile=real)
  std::string repr() const;

 private:
  IssuedToken issue_new_token() override;
  [[noreturn]] void raise_rejected_twice() const override;

  BrokerHttpTransport http_;
  std::optional<Secret> client_id_;
  std::optional<Secret> client_secret_;
};

std::ostream& operator<<(std::ostream& out, const TossClient& client);

}  // namespace priceloom::brokers::toss
