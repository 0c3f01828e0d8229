#pragma once
// Noticing changes of broker_state.json cheaply: a stat per poll, a re-read only when the file
// looks different or is too young to trust its timestamps. Each reading is an immutable view
// with per-provider connection keys and epochs; an epoch never goes back, so a client built
// for one connection is never mistaken for the next one's.
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "connections/state_file.h"
#include "connections/registry.h"
#include "platform/clock.h"
#include "platform/json.h"

namespace priceloom::connections {

// a file whose status changed less than this long ago is re-read at every poll: back-to-back
// saves often share one timestamp, and inodes are reused
inline constexpr std::int64_t STATE_SETTLE_NS = 2'000'000'000;

// What a stat of the state file tells; equal keys are taken for an unchanged file unless the
// file is younger than STATE_SETTLE_NS.
struct StatKey {
  bool present = false;
  std::uint64_t dev = 0;
  std::uint64_t ino = 0;
  std::int64_t size = 0;
  std::int64_t mtime_ns = 0;
  std::int64_t ctime_ns = 0;
  bool operator==(const StatKey&) const = default;
};

// The key of one stat of `path` (present false when it cannot be stat'ed).
StatKey stat_key(const fs::path& path);

// What identifies one provider's connection; any change means other clients are needed.
struct ConnectionKey {
  std::int64_t generation = -1;  // the file's generation, -1 without a record
  std::string lifecycle;         // "connected", "disabled_pending_cleanup" or "" without a record
  std::optional<std::string> active_profile;
  std::optional<std::string> credential_ref;
  bool verified = false;  // the active profile is verified
  bool is_public = false;
  bool operator==(const ConnectionKey&) const = default;
};

// One immutable reading of the state: the cleaned version-2 state and, per registered
// provider, its connection key, epoch and capabilities.
class StateView {
 public:
  // Builds a view of `state` (any JSON value; cleaned with sanitize_v2). Epochs continue from
  // `previous` (none: every epoch 0): a provider whose key differs gets its epoch + 1, and the
  // runtime-wide epoch goes up by one when the cleaned state differs at all.
  static std::shared_ptr<const StateView> build(const Json& state, const ProviderRegistry& reg = registry(),
                                                const StateView* previous = nullptr);

  const Json& state() const noexcept { return state_; }
  const ProviderRegistry& catalogue() const noexcept { return *reg_; }
  // "auto", "broker_first" or "legacy"
  const std::string& data_source_mode() const noexcept { return mode_; }
  // the primary provider when it is public, else nullopt
  const std::optional<std::string>& primary_provider() const noexcept { return primary_; }
  // provider_capabilities_v2, all off for a provider that is not public or not registered
  const Json& capabilities(std::string_view provider) const;
  // the file's generation of the provider's record, -1 without one
  std::int64_t provider_generation(std::string_view provider) const;
  // the key of a provider (a default key for an id not registered)
  const ConnectionKey& connection_key(std::string_view provider) const;
  // the provider's process-local epoch (0 for an id not registered)
  std::uint64_t provider_epoch(std::string_view provider) const;
  // raised by every change of the state
  std::uint64_t epoch() const noexcept { return epoch_; }
  // The file is there but cannot be read (the user's explanation naming it), or nullopt. Its
  // view holds the defaults, and no broker is used until it can be read again.
  const std::optional<std::string>& unreadable() const noexcept { return unreadable_; }

 private:
  friend class StateWatcher;
  // `clean` is already a cleaned version-2 state
  static std::shared_ptr<const StateView> of_clean(Json clean, const ProviderRegistry& reg, const StateView* previous,
                                                   std::optional<std::string> unreadable = std::nullopt);

  struct Entry {
    ConnectionKey key;
    std::uint64_t epoch = 0;
    Json capabilities;
  };
  const Entry* find(std::string_view provider) const;

  const ProviderRegistry* reg_ = nullptr;
  Json state_;
  std::string mode_;
  std::optional<std::string> primary_;
  std::map<std::string, Entry, std::less<>> providers_;
  std::uint64_t epoch_ = 0;
  std::optional<std::string> unreadable_;
};

// Watches <home>/broker_state.json. poll() is cheap when nothing changed and is safe from any
// thread; the views it gives never change.
class StateWatcher {
 public:
  // clock nullptr: the process clock (its wall time ages the file)
  explicit StateWatcher(Home home = std::nullopt, const ProviderRegistry& reg = registry(),
                        std::shared_ptr<const Clock> clock = nullptr);

  // the view of the file as it is now (the previous view when nothing changed)
  std::shared_ptr<const StateView> poll();
  // the last view given, without looking at the file
  std::shared_ptr<const StateView> current() const;
  // how many times the file's bytes were read (tests and benchmarks)
  std::uint64_t reads() const;
  const fs::path& path() const noexcept { return path_; }

 private:
  std::int64_t now_ns() const;

  fs::path path_;
  const ProviderRegistry* reg_;
  std::shared_ptr<const Clock> clock_;
  mutable std::mutex mu_;
  bool polled_ = false;
  StatKey stat_;
  bool seen_ = false;  // the file was there at some poll
  std::shared_ptr<const StateView> view_;
  std::uint64_t reads_ = 0;
};

}  // namespace priceloom::connections
