/*
 * Runs the life of one client's access token: it is taken from memory while fresh, else from the
 * shared cache, else issued by the derived client. A lock guards the slot and is held through the
 * whole search, so concurrent callers wait for one issue and then share its token. Each token
 * carries the connection generation it was stamped with, and a changed generation empties the
 * slot. Expiry is kept in the client's own clock for the slot and in epoch seconds for the cache,
 * so times are converted wherever the two meet. The free functions prepare credentials, lifetimes
 * and secret-free error texts for the clients.
 */
#include "connections/token_life.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>

#include "surface/fault_kinds.h"

namespace priceloom::connections {

namespace {

bool code_char(char c, bool redacted_mark) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '.' ||
         c == '-' || (redacted_mark && c == '*');
}

// The limit is inclusive: 64 characters pass and 65 do not.
bool code_shaped(std::string_view text, bool redacted_mark) {
  if (text.empty() || text.size() > MAX_BROKER_CODE_LENGTH) return false;
  for (const char c : text)
    if (!code_char(c, redacted_mark)) return false;
  return true;
}

// For prefix "X ", status "failed", HTTP 401 and code "E1" the text is "X failed (http=401,
// code=E1)". The unanswered reason appears only without an HTTP status, and a badly shaped code is
// dropped silently so that echoed input cannot reach the message.
std::string error_text(std::string_view prefix, const std::string& status, const std::optional<int>& http_status,
                       const std::optional<std::string>& code, const std::optional<std::string>& unanswered) {
  std::string detail = http_status ? "http=" + std::to_string(*http_status) : std::string("no-http");
  if (!http_status && unanswered) detail += ": " + *unanswered;
  if (code && code_shaped(*code, true)) detail += ", code=" + *code;
  return std::string(prefix) + status + " (" + detail + ")";
}

// Monotonic, so a change of the system time does not shorten or lengthen a token's life; its
// values mean nothing to another machine or after a restart.
double steady_seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

double wall_seconds() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

}  // namespace

std::optional<std::string> broker_code(std::string_view text) {
  if (!code_shaped(text, false)) return std::nullopt;
  return std::string(text);
}

// A JSON number is refused even when its digits would pass as text.
std::optional<std::string> broker_code(const Json& value) {
  if (!value.is_string()) return std::nullopt;
  return broker_code(std::string_view(value.get_ref<const std::string&>()));
}

// The base class is initialised first, so error_text reads provider_status before it is moved into
// the member.
BrokerApiError::BrokerApiError(std::string_view prefix, std::string provider_status, std::optional<int> http_status,
                               const std::optional<std::string>& error_code, const std::optional<std::string>& unanswered)
    : Error(error_text(prefix, provider_status, http_status, error_code, unanswered)),
      provider_status_(std::move(provider_status)),
      http_status_(http_status) {}

std::string checked_profile(const ProviderDescriptor& descriptor, std::string_view profile) {
  if (!descriptor.supports_profile(profile)) throw InvalidValueError("지원하지 않는 프로필: " + std::string(profile));
  return std::string(profile);
}

// The final period goes because error_text places this text inside parentheses.
std::optional<std::string> no_answer_text(const std::exception& e) {
  std::optional<std::string> why = surface::transport_failure_text(e);
  if (why && !why->empty() && why->back() == '.') why->pop_back();
  return why;
}

// Only a failed lookup means a missing field; any other exception passes to the caller.
std::optional<Secret> credential_field(const CredentialSource& credentials, std::string_view name) {
  try {
    return credentials.get(name);
  } catch (const LookupFailedError&) {
    return std::nullopt;
  }
}

// Missing names are left out. A field that is held but empty stays in the map, yet the fingerprint
// skips it, so both cases hash alike.
std::map<std::string, Secret> credential_fields(const CredentialSource& credentials,
                                                std::initializer_list<const char*> names) {
  std::map<std::string, Secret> out;
  for (const char* name : names) {
    if (auto v = credential_field(credentials, name)) out.emplace(name, *v);
  }
  return out;
}

Json credential_json(const std::optional<Secret>& value) { return value ? Json(value->reveal()) : Json(nullptr); }

// Text may have blanks around the number: "3600 " gives 3600, while "3600s" gives nullopt. Zero
// and negative values are returned as they are.
std::optional<double> lifetime_seconds(const Json& value) {
  double v;
  if (value.is_number()) {
    v = value.get<double>();
  } else if (value.is_string()) {
    const std::string& s = value.get_ref<const std::string&>();
    const char* begin = s.c_str();
    char* end = nullptr;
    v = std::strtod(begin, &end);
    if (end == begin) return std::nullopt;
    while (*end == ' ' || *end == '\t' || *end == '\n' || *end == '\r') ++end;
    if (*end != '\0') return std::nullopt;
  } else {
    return std::nullopt;
  }
  if (!std::isfinite(v)) return std::nullopt;
  return v;
}

// policy_ must stay declared before clock_, because the default clock is chosen from it. Empty
// generation and clock functions are replaced here, so later code calls them unchecked; cache_ may
// stay null and is tested at each use.
TokenLifecycle::TokenLifecycle(Policy policy, std::string profile, ClientOptions options,
                               const std::map<std::string, Secret>& fingerprint_fields)
    : policy_(std::move(policy)),
      profile_(std::move(profile)),
      transport_(std::move(options.transport)),
      generation_(options.generation_provider ? std::move(options.generation_provider)
                                              : std::function<std::int64_t()>([] { return std::int64_t{0}; })),
      clock_(options.clock ? std::move(options.clock)
                           : std::function<double()>(policy_.clock_is_epoch ? wall_seconds : steady_seconds)),
      wall_(options.wall_clock ? std::move(options.wall_clock) : std::function<double()>(wall_seconds)),
      cache_(std::move(options.token_cache)),
      fingerprint_(credential_fingerprint(fingerprint_fields)) {}

// The same lifetime is added to both clocks; 100000 seconds is cut to 86400 first.
TokenLifecycle::IssuedToken TokenLifecycle::lasting(Secret token, double seconds) const {
  seconds = std::min(seconds, MAX_TOKEN_LIFETIME_SECONDS);
  return IssuedToken{std::move(token), clock_() + seconds, wall_() + seconds};
}

// With the wall clock at 1000, an end of 1060 leaves just the margin and becomes 1600, while 1061
// is kept.
TokenLifecycle::IssuedToken TokenLifecycle::ending_at(Secret token, double epoch_seconds) const {
  const double wall = wall_();
  // an end already come would have every call issue again
  if (epoch_seconds - wall <= REFRESH_MARGIN_SECONDS) epoch_seconds = wall + PAST_END_LIFETIME_SECONDS;
  epoch_seconds = std::min(epoch_seconds, wall + MAX_TOKEN_LIFETIME_SECONDS);
  // A monotonic clock gets the time left, not the moment itself: clock 50, wall 1000 and end 4600
  // give 3650.
  const double at = policy_.clock_is_epoch ? epoch_seconds : clock_() + (epoch_seconds - wall);
  return IssuedToken{std::move(token), at, epoch_seconds};
}

// The caller holds lock_, which is not recursive; the other _locked methods expect the same.
void TokenLifecycle::invalidate_locked() {
  token_.reset();
  expires_at_.reset();
  token_generation_.reset();
}

// Unlike reject(), this does not remember the token, so the next ensure_token() may take the same
// one from the cache again.
void TokenLifecycle::invalidate_token() {
  std::lock_guard guard(lock_);
  invalidate_locked();
}

bool TokenLifecycle::token_valid_locked() {
  if (!token_ || !expires_at_) return false;
  if (token_generation_ != generation_()) {
    invalidate_locked();
    return false;
  }
  // A token with exactly 60 seconds left already counts as expired.
  return *expires_at_ - clock_() > REFRESH_MARGIN_SECONDS;
}

// The cache hands out only tokens with more than 120 seconds left, above the 60-second margin
// here, so a loaded token is not stale at once. issued_ stays unchanged.
bool TokenLifecycle::load_shared_token_locked() {
  if (!cache_) return false;
  std::optional<CachedToken> cached = cache_->load(policy_.provider_id, profile_, fingerprint_);
  if (!cached) return false;
  // the entry still holds the token the broker has just refused: issue instead
  if (rejected_ && cached->token == *rejected_) return false;
  const double at = policy_.clock_is_epoch ? cached->expires_at : clock_() + (cached->expires_at - wall_());
  token_ = std::move(cached->token);
  expires_at_ = at;
  token_generation_ = generation_();
  return true;
}

// When issue_new_token() throws, nothing below runs: the slot and rejected_ stay as they were, and
// a refused cache entry is still skipped next time.
void TokenLifecycle::issue_token_locked() {
  IssuedToken issued = issue_new_token();
  token_ = issued.token;
  expires_at_ = issued.expires_at;
  // The order matters if the generation changes during the save: stamped before, the token is
  // dropped at the next check; stamped after, it counts as belonging to the new generation.
  if (policy_.stamp_before_save) token_generation_ = generation_();
  if (cache_) cache_->save(policy_.provider_id, profile_, fingerprint_, issued.token, issued.expires_epoch);
  if (!policy_.stamp_before_save) token_generation_ = generation_();
  rejected_.reset();
  issued_ = true;
}

// Returns a copy, so the caller can send it after the lock is released while another thread
// replaces the slot.
Secret TokenLifecycle::ensure_token() {
  std::lock_guard guard(lock_);
  if (!token_valid_locked() && !load_shared_token_locked()) issue_token_locked();
  return *token_;
}

// If two requests sent token A and the first has already replaced it with B, the second refusal of
// A leaves B in place.
void TokenLifecycle::reject(const Secret& sent) {
  std::lock_guard guard(lock_);
  rejected_ = sent;
  // a request that ran alongside may already have put a newer token in the slot
  if (token_ && *token_ == sent) invalidate_locked();
}

}  // namespace priceloom::connections
