#pragma once
// The KIS connection test: one KRX and one US minute-chart request with candidate
// credentials, on a fresh client without token cache, answered as a verdict record.
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "market_data/cobalt_link.h"

namespace priceloom::market_data {

// {"auth", "kr_intraday", "us_intraday"}, each starting as "unverified"
Json unverified_record();
// The word of a probe the client refused with `provider_status`: the authentication failure
// itself, "unavailable" for a capability refusal, else "unverified".
std::string probe_failure_word(const std::string& provider_status, bool capability_refused);
// Sets "auth" from the first probe's word; false when the test ends there.
bool settle_auth(Json& record, const std::string& first_word);

class KisVerifier {
 public:
  explicit KisVerifier(std::shared_ptr<http::Transport> transport = nullptr, RateLimiter* limiter = nullptr)
      : transport_(std::move(transport)), limiter_(limiter) {}
  Json verify(const CredentialSource& credentials, std::string_view profile) const;

 private:
  static std::string probe(KisClient& client, std::string_view path, std::string_view tr_id,
                           const http::Fields& params);
  std::shared_ptr<http::Transport> transport_;
  RateLimiter* limiter_;  // tests only; nullptr: the process pacer
};

}  // namespace priceloom::market_data
