#pragma once
// The access-token life shared by the three broker clients: a slot in memory, a 60-second
// refresh margin, a connection-generation check, tokens shared between processes through the
// keychain cache, one issue at a time per client, and one more sending after the broker names
// the token dead (401, or its own token code).
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "connections/token_cache.h"
#include "connections/credentials.h"
#include "connections/registry.h"
#include "platform/error.h"
#include "platform/http.h"
#include "platform/secret.h"

namespace priceloom::connections {

inline constexpr int REFRESH_MARGIN_SECONDS = 60;
// the life given to a token whose stated end has already come: long enough not to issue on
// every call, short enough that a dead token goes soon
inline constexpr double PAST_END_LIFETIME_SECONDS = 600;
inline constexpr std::size_t MAX_BROKER_CODE_LENGTH = 64;

// A broker's error code fit for a message: text of 1 to 64 ASCII letters, digits, "_", "." or
// "-". Anything else (an echoed request or header, a sentence, a number) gives nullopt.
std::optional<std::string> broker_code(const Json& value);
std::optional<std::string> broker_code(std::string_view text);

// A broker client's secret-free error: "<prefix><status> (http=N|no-http[: why][, code=C])",
// where `why` says in Korean what became of a request that got no answer (timed out, refused).
// A code that is not broker_code-shaped is left out ("*" is allowed: it marks a redacted part).
class BrokerApiError : public Error {
 public:
  const std::string& provider_status() const noexcept { return provider_status_; }
  const std::optional<int>& http_status() const noexcept { return http_status_; }

 protected:
  BrokerApiError(std::string_view prefix, std::string provider_status, std::optional<int> http_status,
                 const std::optional<std::string>& error_code = std::nullopt,
                 const std::optional<std::string>& unanswered = std::nullopt);

 private:
  std::string provider_status_;
  std::optional<int> http_status_;
};

// The constructor keywords of a client. Every member may stay empty.
struct ClientOptions {
  std::shared_ptr<http::Transport> transport;        // nullptr: the process transport
  std::function<std::int64_t()> generation_provider;  // nullptr: always 0
  // "now" in the unit of the token's expiry: KIS and Toss monotonic seconds (default the
  // steady clock), Kiwoom seconds since the Unix epoch (default the system clock)
  std::function<double()> clock;
  std::shared_ptr<const TokenStore> token_cache;  // nullptr: tokens live in memory only
  // the wall clock in epoch seconds (tests only; default the system clock)
  std::function<double()> wall_clock;
};

// The profile when the descriptor supports it; InvalidValueError "지원하지 않는 프로필: …" otherwise.
std::string checked_profile(const ProviderDescriptor& descriptor, std::string_view profile);
// A credential field, or nullopt when the source does not hold it.
std::optional<Secret> credential_field(const CredentialSource& credentials, std::string_view name);
// What became of a request that got no answer, for BrokerApiError's `unanswered`: "제한 시간 안에
// 응답이 오지 않았어요" and the like, without the final period.
std::optional<std::string> no_answer_text(const std::exception& e);
// The fields of `names` that the source holds: the mapping the fingerprint is made of.
std::map<std::string, Secret> credential_fields(const CredentialSource& credentials,
                                                std::initializer_list<const char*> names);
// a credential as a JSON text, or null when missing (token request bodies)
Json credential_json(const std::optional<Secret>& value);
// A lifetime in seconds from a token answer: a number, or a text holding one.
std::optional<double> lifetime_seconds(const Json& value);

class TokenLifecycle {
 public:
  virtual ~TokenLifecycle() = default;
  TokenLifecycle(const TokenLifecycle&) = delete;
  TokenLifecycle& operator=(const TokenLifecycle&) = delete;
  const std::string& profile() const noexcept { return profile_; }
  // whether the broker has issued this client a token (one taken from the shared cache is not)
  bool token_issued() const noexcept { return issued_.load(); }

 protected:
  struct Policy {
    std::string provider_id;
    bool stamp_before_save;  // Kiwoom stamps the generation before the cache save
    bool clock_is_epoch;     // Kiwoom's clock is the wall clock
  };
  struct IssuedToken {
    Secret token;
    double expires_at;     // clock unit
    double expires_epoch;  // seconds since the epoch, for the cache
  };

  TokenLifecycle(Policy policy, std::string profile, ClientOptions options,
                 const std::map<std::string, Secret>& fingerprint_fields);

  // The client's token request and the reading of its answer; throws the client's error.
  // Called with the token lock held.
  virtual IssuedToken issue_new_token() = 0;
  [[noreturn]] virtual void raise_rejected_twice() const = 0;

  // a token with `seconds` to live from now
  IssuedToken lasting(Secret token, double seconds) const;
  // a token whose end is an absolute moment (epoch seconds)
  IssuedToken ending_at(Secret token, double epoch_seconds) const;

  // Sends with a token; a nullopt answer means the broker named the token invalid or expired
  // (401, or the broker's own token code), after which the slot is emptied and the call sent
  // once more; a second refusal raises. Any other failure (a permission the account lacks, a bad
  // parameter, no answer) says nothing of the token, which stays.
  template <class Answer, class Send>
  Answer with_token(Send&& send_once) {
    Secret first = ensure_token();
    if (std::optional<Answer> a = send_once(first)) return std::move(*a);
    reject(first);
    Secret second = ensure_token();
    if (std::optional<Answer> a = send_once(second)) return std::move(*a);
    raise_rejected_twice();
    __builtin_unreachable();
  }

  Secret ensure_token();
  void invalidate_token();
  const std::shared_ptr<http::Transport>& transport() const noexcept { return transport_; }

 private:
  void invalidate_locked();
  bool token_valid_locked();
  bool load_shared_token_locked();
  void issue_token_locked();
  // after a 401: the slot is emptied when it still holds `sent`, and `sent` is remembered so
  // that the cache entry holding it is not taken again
  void reject(const Secret& sent);

  Policy policy_;
  std::string profile_;
  std::shared_ptr<http::Transport> transport_;
  std::function<std::int64_t()> generation_;
  std::function<double()> clock_;
  std::function<double()> wall_;
  std::shared_ptr<const TokenStore> cache_;
  std::string fingerprint_;

  std::mutex lock_;
  std::optional<Secret> token_;
  std::optional<double> expires_at_;
  std::optional<std::int64_t> token_generation_;
  std::optional<Secret> rejected_;
  std::atomic<bool> issued_{false};
};

}  // namespace priceloom::connections
