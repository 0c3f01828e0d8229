#pragma once
// The one object through which the broker command line reads and changes broker connections:
// the connection state file (through the version-2 state operations) and the OS keychain
// (through the credential store). It keeps no secret and no cached state; every operation
// loads the file afresh. Also the contract constants of the command line and the public-
// provider test that hides experimental brokers.
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "connections/state_file.h"
#include "connections/credential_store.h"
#include "connections/credentials.h"
#include "platform/json.h"
#include "platform/keychain.h"

namespace priceloom::console {

using connections::CleanupReport;
using connections::Home;

inline constexpr int CONTRACT_VERSION = 1;
inline constexpr std::string_view EXPERIMENTAL_BROKER_ENV = "HARBORLINE_ENABLE_EXPERIMENTAL_BROKERS";
inline const std::set<std::string, std::less<>> EXPERIMENTAL_BROKERS{"toss"};
// the only actions still accepted for a provider that is not public, so a hidden broker can
// always be disconnected and cleaned up
inline const std::set<std::string, std::less<>> HIDDEN_PROVIDER_CLEANUP_ACTIONS{
    "disconnect_profile", "disconnect_provider", "recover_cleanup"};
inline const std::vector<std::string> ACTIONS{"status",
                                             "describe_providers",
                                             "verify",
                                             "verify_and_save",
                                             "switch_profile",
                                             "disconnect_profile",
                                             "disconnect_provider",
                                             "set_data_source_mode",
                                             "set_primary_provider",
                                             "recover_cleanup"};

// Not experimental (also an id no registry knows), or the experimental-broker variable is
// exactly "1". Read at every call.
bool _provider_is_public(std::string_view provider);

class BrokerService {
 public:
  // keychain nullptr: the platform's keychain; home nullopt: the product home
  explicit BrokerService(std::shared_ptr<Keychain> keychain = nullptr, Home home = std::nullopt);

  const Home& home() const noexcept { return home_; }
  // a freshly loaded version-2 state the caller may change
  Json state() const;
  // the keychain holds a non-empty secret for the profile's slot (KeychainUnavailableError
  // when it cannot be read)
  bool has_profile(std::string_view provider, std::string_view profile);
  void save_verified(std::string_view provider, std::string_view profile, const connections::SecretPayload& payload,
                     const Json& verification);
  // InvalidValueError "프로필 {profile}이(가) 설정되어 있지 않아요" when the profile is not stored
  void switch_profile(std::string_view provider, std::string_view profile);
  // `mode` as the request gave it; InvalidValueError for anything but a data-source mode
  void set_data_source_mode(const Json& mode);
  // InvalidValueError unless the provider is connected with a verified active profile
  void set_primary(std::string_view provider);
  CleanupReport disconnect_profile(std::string_view provider, std::string_view profile);
  // takes the provider out of use first, then deletes its credentials
  CleanupReport disconnect_provider(std::string_view provider);
  CleanupReport recover(connections::Staging staging = connections::Staging::Take);

  // the full report: reads the keychain for every supported profile
  Json status(std::string_view provider);
  // the report from the state file alone, with an empty profile table
  Json minimal_status(std::string_view provider);
  Json _status_from_state(const Json& state, std::string_view provider, const Json& profiles) const;

  connections::CredentialStore credentials;

 private:
  Home home_;
};

}  // namespace priceloom::console
