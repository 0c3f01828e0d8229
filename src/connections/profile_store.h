#pragma once
// The version-1 store of one broker's application keys: one keychain entry per profile
// (both keys as one JSON text), kept in step with the version-1 connection state.
// An unusable keychain is never taken for a missing entry or a done deletion.
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "connections/state_file.h"
#include "connections/credentials.h"
#include "platform/error.h"
#include "platform/keychain.h"
#include "platform/secret.h"

namespace priceloom::connections {

// The keychain is missing, locked or refused access: the entry's real state is unknown.
PRICELOOM_ERROR_CLASS(KeychainUnavailableError, Error, "KeychainUnavailableError");

// "real", "demo"
const std::vector<std::string>& profiles();
inline constexpr std::string_view SERVICE_PREFIX = "priceloom-broker";

class BrokerCredentials : public CredentialSource {
 public:
  // InvalidValueError "app_key와 app_secret이 모두 필요합니다" when either is empty
  BrokerCredentials(Secret app_key, Secret app_secret);
  const Secret& app_key() const noexcept { return app_key_; }
  const Secret& app_secret() const noexcept { return app_secret_; }
  const Secret& get(std::string_view name) const override;
  std::vector<std::string> field_names() const override;
  bool operator==(const BrokerCredentials& other) const noexcept {
    return app_key_ == other.app_key_ && app_secret_ == other.app_secret_;
  }

 private:
  Secret app_key_;
  Secret app_secret_;
};

// "BrokerCredentials(app_key=***, app_secret=***)", whatever the values
std::ostream& operator<<(std::ostream& out, const BrokerCredentials&);
std::string to_string(const BrokerCredentials&);

class BrokerProfileStore {
 public:
  // keychain nullptr: the platform's keychain
  explicit BrokerProfileStore(std::string provider = "kis", std::shared_ptr<Keychain> keychain = nullptr,
                              Home home = std::nullopt);

  const std::string& provider() const noexcept { return provider_; }
  const Home& home() const noexcept { return home_; }
  std::string service() const;                          // priceloom-broker-<provider>
  std::string username(std::string_view profile) const;  // <provider>:<profile>
  void check_profile(std::string_view profile) const;

  std::optional<Secret> get_raw(std::string_view profile);
  std::optional<BrokerCredentials> load_profile(std::string_view profile);
  bool has_profile(std::string_view profile);
  Json status();
  // capability_results nullopt leaves the state's results as they are
  void save_profile(std::string_view profile, const BrokerCredentials& credentials,
                    const std::optional<Json>& capability_results = std::nullopt);
  void switch_profile(std::string_view profile);
  void delete_if_present(std::string_view profile);
  void disconnect_profile(std::string_view profile);
  void disconnect_provider();
  void set_data_source_mode(std::string_view mode);

 private:
  // a version-2 file is the broker command line's: this store never writes over it, nor over a
  // file that is there but cannot be read (StateFileUnreadable)
  void refuse_version_2() const;
  void save_bumped(const Json& state);
  std::string provider_;
  std::shared_ptr<Keychain> keychain_;
  Home home_;
};

}  // namespace priceloom::connections
