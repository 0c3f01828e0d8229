#pragma once
// Broker access tokens shared between processes through the keychain, keyed by provider,
// profile and a one-way fingerprint of the credentials. Every keychain failure makes the
// cache act empty: callers fall back to tokens held in memory.
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "connections/credentials.h"
#include "platform/keychain.h"
#include "platform/secret.h"

namespace priceloom::connections {

inline constexpr std::string_view TOKEN_SERVICE_PREFIX = "priceloom-broker-token";
inline constexpr int SAFETY_MARGIN_SECONDS = 120;

// 16 lowercase hex digits of SHA-256 over "k1=v1|k2=v2" (keys by code point, empty values skipped)
std::string credential_fingerprint(const std::map<std::string, Secret>& values);
std::string credential_fingerprint(const CredentialSource& source);

inline constexpr std::size_t MAX_TOKEN_LENGTH = 4096;
// A broker token lives hours, a day at most: a later stated end is cut to this.
inline constexpr double MAX_TOKEN_LIFETIME_SECONDS = 86400;

// A token a broker can take back in a header: 1 to MAX_TOKEN_LENGTH printable ASCII
// characters, no space. Any other is refused where it is issued and never kept or taken from
// the cache: every request with it would be refused, for the token's whole life.
bool usable_token_text(std::string_view token) noexcept;

// The adoption rule for a name this home's state names (a slot, or the token entry of a slot's
// keys): an item of it that another home wrote is taken once that home no longer uses it
// (home_may_use), as after the home folder was moved or renamed.
AdoptRule adopt_unused(std::string_view provider, std::string_view user, bool token);

struct CachedToken {
  Secret token;
  double expires_at;  // seconds since the Unix epoch
};

class TokenStore {
 public:
  // keychain nullptr: the platform's keychain; clock nullptr: the wall clock (seconds)
  explicit TokenStore(std::shared_ptr<Keychain> keychain = nullptr, std::function<double()> clock = nullptr);

  // the token while more than 120 s of it are left, its end cut to a day from now; never raises
  // for keychain or entry trouble; a token that is not usable_token_text reads as absent
  std::optional<CachedToken> load(std::string_view provider, std::string_view profile, std::string_view fingerprint) const;
  // errors are swallowed; a token that is not usable_token_text is not stored
  void save(std::string_view provider, std::string_view profile, std::string_view fingerprint, const Secret& token,
            double expires_at) const noexcept;
  // true when the entry was deleted
  // (load, save and remove take an entry of these keys that another home left and no longer
  // uses as this home's: the keys are the same; save marks it for this home)
  bool remove(std::string_view provider, std::string_view profile, std::string_view fingerprint) const noexcept;
  // "provider:profile" for each (profile, fingerprint) whose entry was deleted, in order
  std::vector<std::string> delete_provider(std::string_view provider,
                                           const std::vector<std::pair<std::string, std::string>>& entries) const;

  static std::string service(std::string_view provider);
  static std::string username(std::string_view profile, std::string_view fingerprint);

 private:
  std::shared_ptr<Keychain> keychain_;
  std::function<double()> clock_;
};

// "TokenStore(<redacted>)"
std::ostream& operator<<(std::ostream& out, const TokenStore&);

}  // namespace priceloom::connections
