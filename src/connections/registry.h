#pragma once
// The broker catalogue: ids, profiles, credential fields, hosts, allowed paths and endpoints,
// and the release gate of each capability. Immutable; read from any thread.
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/error.h"
#include "platform/json.h"

namespace priceloom::connections {

PRICELOOM_ERROR_CLASS(UnknownProviderError, InvalidValueError, "UnknownProviderError");

struct CredentialField {
  std::string name;   // key in the credentials mapping and the payload
  std::string label;  // Korean prompt label
};

struct EndpointRule {
  std::string method;
  std::string path;
};

struct ProfileOrigin {
  std::string profile;
  std::string setting;         // PRICELOOM_ENDPOINT_<setting>
  std::string default_origin;  // scheme://host[:port]
};

struct ProviderDescriptor {
  std::string provider_id;
  std::string display_name;
  std::vector<std::string> supported_profiles;
  std::vector<CredentialField> credential_schema;
  std::vector<ProfileOrigin> origins;
  std::vector<std::pair<std::string, EndpointRule>> endpoints;
  std::vector<std::string> allowed_paths;
  bool experimental = false;

  bool supports_profile(std::string_view profile) const;
  // scheme://host[:port] of a profile (its setting, else the default), or nullopt for a
  // profile without a host. Throws settings::EndpointOverrideError for a non-loopback override.
  std::optional<std::string> origin_for_profile(std::string_view profile) const;
  // host[:port] of a profile's origin
  std::optional<std::string> host_for_profile(std::string_view profile) const;
  std::set<std::string> allowed_hosts() const;
  const EndpointRule* endpoint(std::string_view id) const;
};

class ProviderRegistry {
 public:
  ProviderRegistry(std::vector<ProviderDescriptor> providers, std::set<std::pair<std::string, std::string>> released);

  // the descriptor of a registered id; UnknownProviderError for any other JSON value
  const ProviderDescriptor& require(const Json& provider) const;
  const ProviderDescriptor& require(std::string_view provider) const;
  const ProviderDescriptor& require(const std::string& provider) const { return require(std::string_view(provider)); }
  const ProviderDescriptor& require(const char* provider) const { return require(std::string_view(provider)); }
  std::vector<std::string> ids() const;
  // whether `provider` is a registered id
  bool knows(std::string_view provider) const { return find(provider) != nullptr; }
  // ('kis', 'kiwoom', 'toss')
  std::string ids_text() const;
  // has that capability of that provider passed the release gate
  bool is_release_verified(std::string_view provider, std::string_view capability) const;
  // offered to users: not experimental, or HARBORLINE_ENABLE_EXPERIMENTAL_BROKERS is exactly "1"
  bool is_public(std::string_view provider) const;
  std::optional<std::string> origin_for_profile(std::string_view provider, std::string_view profile) const;

 private:
  const ProviderDescriptor* find(std::string_view provider) const;
  std::vector<ProviderDescriptor> providers_;
  std::set<std::pair<std::string, std::string>> released_;
};

// the product's catalogue: kis, kiwoom, toss (experimental)
const ProviderRegistry& registry();
bool is_release_verified(std::string_view provider, std::string_view capability);

}  // namespace priceloom::connections
