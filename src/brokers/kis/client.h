#pragma once
// The KIS Open API client: allow-listed read-only paths, process-wide pacing at 16 requests a
// second, the shared token life, and errors that carry only a status word and the HTTP status.
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "connections/broker_transport.h"
#include "connections/token_life.h"

namespace priceloom::brokers::kis {

using connections::BrokerApiError;
using connections::ClientOptions;
using connections::CredentialSource;
using connections::TokenLifecycle;

inline constexpr double KIS_REQUESTS_PER_SECOND = 16.0;
inline constexpr double KIS_TIMEOUT_SECONDS = 10.0;
inline constexpr std::string_view KIS_TOKEN_PATH = "/oauth2/tokenP";
// The msg_cd KIS answers when a key sends more requests a second than it may ("초당 거래건수를
// 초과하였습니다"), with rt_cd "1", usually under HTTP 500: it says nothing of what was asked.
inline constexpr std::string_view KIS_RATE_LIMIT_CODE = "EGW00201";

class KisApiError : public BrokerApiError {
 public:
  explicit KisApiError(std::string provider_status, std::optional<int> http_status = std::nullopt,
                       const std::optional<std::string>& unanswered = std::nullopt)
      : BrokerApiError("KIS 오류: ", std::move(provider_status), http_status, std::nullopt, unanswered) {}
  std::string_view type_name() const noexcept override { return "KisApiError"; }

 protected:
  KisApiError(std::string_view prefix, std::string provider_status, std::optional<int> http_status)
      : BrokerApiError(prefix, std::move(provider_status), http_status) {}
};

inline constexpr std::string_view KIS_TOKEN_MINUTE_NOTE =
    "KIS는 같은 키로 접근 토큰을 1분에 한 번만 발급해요. 1분쯤 지난 뒤 다시 시도해 주세요.";

// A token request refused because these keys were issued one less than a minute ago
// ("rate_limited"): the message says so, and when to try again.
class KisTokenMinuteError : public KisApiError {
 public:
  explicit KisTokenMinuteError(int http_status)
      : KisApiError(std::string(KIS_TOKEN_MINUTE_NOTE) + " KIS 오류: ", "rate_limited", http_status) {}
};

// Even spacing of sends: a slot is reserved under the lock and slept for outside it; an idle
// gap earns no credit.
class RateLimiter {
 public:
  // clock: monotonic seconds; sleeper: waits that many seconds (both the real ones by default)
  explicit RateLimiter(double per_second, std::function<double()> clock = nullptr,
                       std::function<void(double)> sleeper = nullptr);
  void acquire();

 private:
  double interval_;
  std::function<double()> clock_;
  std::function<void(double)> sleeper_;
  std::mutex mu_;
  double next_at_ = 0.0;
};

// the pacer every KisClient of the process shares
RateLimiter& kis_limiter();

// "https://" + the KIS host of the profile
std::string kis_base_url(std::string_view profile);

class KisClient : public TokenLifecycle {
 public:
  // reads "app_key" and "app_secret"; limiter nullptr: the process pacer
  KisClient(const CredentialSource& credentials, std::string_view profile, ClientOptions options = {},
            RateLimiter* limiter = nullptr);

  // The decoded JSON object of the answer, untouched (rt_cd is the caller's).
  Json request(std::string_view method, std::string_view path, std::string_view tr_id,
               const std::optional<http::Fields>& params = std::nullopt,
               const std::optional<http::Fields>& headers = std::nullopt);

  const std::string& base_url() const noexcept { return base_url_; }
  // KisClient(profile=real, base_url=https://...)
  std::string repr() const;

 private:
  IssuedToken issue_new_token() override;
  [[noreturn]] void raise_rejected_twice() const override;
  http::Response send(http::Request request) const;

  std::string base_url_;
  std::optional<Secret> app_key_;
  std::optional<Secret> app_secret_;
  RateLimiter* limiter_;
};

std::ostream& operator<<(std::ostream& out, const KisClient& client);

}  // namespace priceloom::brokers::kis
