/*
 * Stores broker access tokens in the keychain as small JSON entries, so that processes holding the
 * same credentials can share one token instead of each asking the broker. An entry is found by a
 * service name made from the provider and a user name made from the profile and the credential
 * fingerprint, so changed credentials lead to a different entry. Loading checks an entry's text,
 * expiry and shape again before handing out the token, while saving and removing turn every
 * exception into silence or false. Expiry times are wall-clock epoch seconds, because another
 * process must be able to read them.
 */
#include "connections/token_cache.h"

#include <openssl/evp.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <ostream>

#include <fmt/format.h>

#include "connections/state_file.h"
#include "platform/pyjson.h"
#include "platform/pytext.h"
#include "platform/secret.h"

namespace priceloom::connections {

// Skipping empty values makes a blank field and a missing one give the same result: a=1, b empty,
// c=2 is hashed as "a=1|c=2".
std::string credential_fingerprint(const std::map<std::string, Secret>& values) {
  // std::map orders UTF-8 keys bytewise, which is code point order
  std::string joined;
  for (const auto& [key, value] : values) {
    if (value.empty()) continue;
    if (!joined.empty()) joined += '|';
    joined += key + "=" + value.reveal();
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  try {
    EVP_Digest(joined.data(), joined.size(), digest, &length, EVP_sha256(), nullptr);
  } catch (...) {
    wipe_text(joined);  // libcrypto is missing: said by the caller
    throw;
  }
  // The joined text holds the plain credentials, so it is cleared as soon as the digest exists.
  wipe_text(joined);
  std::string hex;
  for (unsigned int i = 0; i < 8; ++i) hex += fmt::format("{:02x}", digest[i]);
  return hex;
}

// The map sorts the fields, so the order in which field_names() lists them does not change the
// fingerprint.
std::string credential_fingerprint(const CredentialSource& source) {
  std::map<std::string, Secret> values;
  for (const auto& name : source.field_names()) values[name] = source.get(name);
  return credential_fingerprint(values);
}

// The rule owns copies of provider and user, since it may run after the caller's string views have
// gone.
AdoptRule adopt_unused(std::string_view provider, std::string_view user, bool token) {
  return [provider = std::string(provider), user = std::string(user), token](const std::string& mark) {
    return !home_may_use(fs::path(mark), provider, user, token);
  };
}

TokenStore::TokenStore(std::shared_ptr<Keychain> keychain, std::function<double()> clock)
    : keychain_(keychain ? std::move(keychain) : default_keychain()), clock_(std::move(clock)) {
  if (!clock_) {
    clock_ = [] {
      return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    };
  }
}

std::string TokenStore::service(std::string_view provider) {
  return std::string(TOKEN_SERVICE_PREFIX) + "-" + std::string(provider);
}

std::string TokenStore::username(std::string_view profile, std::string_view fingerprint) {
  return std::string(profile) + ":" + std::string(fingerprint);
}

// A keychain or JSON failure reads as a missing token; only an exception from the clock gets
// through to the caller.
std::optional<CachedToken> TokenStore::load(std::string_view provider, std::string_view profile,
                                            std::string_view fingerprint) const {
  std::optional<Secret> raw;
  try {
    // this home's entry, else one a moved home left (the same keys)
    const std::string user = username(profile, fingerprint);
    raw = keychain_->read(service(provider), user, adopt_unused(provider, user, true));
  } catch (const std::exception&) {
    return std::nullopt;
  }
  if (!raw || raw->empty()) return std::nullopt;
  Json entry;
  try {
    entry = pyjson::loads(raw->reveal());
  } catch (const std::exception&) {
    return std::nullopt;
  }
  std::optional<CachedToken> out;
  // The checks sit in a lambda so that an early return still reaches the wipe below, with out left
  // empty.
  [&] {
    if (!entry.is_object() || !entry.contains("token") || !entry.contains("expires_at")) return;
    const Json& expires = entry["expires_at"];
    double expires_at;
    if (expires.is_number()) {
      expires_at = expires.get<double>();
    } else if (expires.is_string()) {
      const std::string text = pytext::strip(expires.get_ref<const std::string&>());
      char* end = nullptr;
      expires_at = std::strtod(text.c_str(), &end);
      // The whole text must be a number, so "12x" is refused. Empty text needs its own test,
      // because strtod would stop at its end and yield 0.
      if (text.empty() || end != text.c_str() + text.size()) return;
    } else {
      return;
    }
    // strtod accepts "nan" and "inf"; a NaN would slip past the margin test, as its comparison is
    // false.
    if (!std::isfinite(expires_at)) return;
    const Json& token = entry["token"];
    if (!token.is_string() || !usable_token_text(token.get_ref<const std::string&>())) return;
    // the clock may raise: that reaches the caller
    const double now = clock_();
    // With now at 1000, an end of 1120 is refused and 1121 is accepted.
    if (expires_at - now <= SAFETY_MARGIN_SECONDS) return;
    expires_at = std::min(expires_at, now + MAX_TOKEN_LIFETIME_SECONDS);
    out = CachedToken{Secret(token.get<std::string>()), expires_at};
  }();
  // out already has its own copy of the token, so the parsed entry can be wiped.
  wipe_strings(entry);
  return out;
}

// Accepted bytes run from 0x21 to 0x7E, which shuts out line breaks, DEL and every byte of a
// multi-byte UTF-8 character.
bool usable_token_text(std::string_view token) noexcept {
  if (token.empty() || token.size() > MAX_TOKEN_LENGTH) return false;
  for (const char c : token) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte <= 0x20 || byte >= 0x7F) return false;
  }
  return true;
}

// The expiry is stored as given; load() applies the margin and the one-day cut. issued_at is
// written but not consulted by load().
void TokenStore::save(std::string_view provider, std::string_view profile, std::string_view fingerprint,
                      const Secret& token, double expires_at) const noexcept {
  if (!usable_token_text(token.reveal())) return;
  try {
    Json entry{{"token", token.reveal()}, {"expires_at", expires_at}, {"issued_at", clock_()}};
    const Secret text(pyjson::dumps(entry));
    wipe_strings(entry);
    const std::string user = username(profile, fingerprint);
    keychain_->write(service(provider), user, text, adopt_unused(provider, user, true));
  } catch (...) {
  }
}

// The result is true when the keychain call returns without throwing.
bool TokenStore::remove(std::string_view provider, std::string_view profile, std::string_view fingerprint) const noexcept {
  try {
    const std::string user = username(profile, fingerprint);
    keychain_->remove(service(provider), user, adopt_unused(provider, user, true));
    return true;
  } catch (...) {
    return false;
  }
}

// A failed removal is left out of the result and does not stop the others. The fingerprint is not
// shown, so two deleted entries of one profile give the same text twice.
std::vector<std::string> TokenStore::delete_provider(std::string_view provider,
                                                     const std::vector<std::pair<std::string, std::string>>& entries) const {
  std::vector<std::string> out;
  for (const auto& [profile, fingerprint] : entries) {
    if (remove(provider, profile, fingerprint)) out.push_back(std::string(provider) + ":" + profile);
  }
  return out;
}

std::ostream& operator<<(std::ostream& out, const TokenStore&) { return out << "TokenStore(<redacted>)"; }

}  // namespace priceloom::connections
