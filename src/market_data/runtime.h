#pragma once
// The provider runtime: which brokers are connected (snapshots of the connection state), and
// the clients built from their keychain credentials with the bar providers and investor-flow
// adapter over them. A client set belongs to one connection (provider and epoch): a request
// pins one set and finishes on it even when the connection changes meanwhile, then compares
// generations and discards its answer.
#include <cstdint>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "brokers/kiwoom/client.h"
#include "brokers/kis/client.h"
#include "investor_flow/adapter.h"
#include "brokers/toss/client.h"
#include "connections/state_file.h"
#include "bars/records.h"
#include "connections/registry.h"
#include "connections/state_watcher.h"
#include "platform/clock.h"
#include "platform/http.h"
#include "platform/json.h"
#include "platform/keychain.h"

namespace priceloom::market_data {

using bars::BarProvider;
using brokers::kis::KisClient;
using brokers::kiwoom::KiwoomClient;
using brokers::toss::TossClient;
using connections::ClientOptions;
using connections::ConnectionKey;
using connections::Home;
using connections::ProviderRegistry;
using connections::StateView;
using connections::StateWatcher;
using connections::TokenStore;
using connections::registry;
using investor_flow::MarketEvidenceProvider;

// A consistent view of the connected providers, taken once per request (cheap to copy).
class ProviderSnapshot {
 public:
  ProviderSnapshot() = default;
  explicit ProviderSnapshot(std::shared_ptr<const StateView> view) : view_(std::move(view)) {}
  // A snapshot of a given state without any file (tests, fakes). Epochs continue from
  // `previous` as a watcher's would: pass the earlier snapshot to model a change.
  static ProviderSnapshot of_state(const Json& state, const ProviderRegistry& reg = registry(),
                                   const ProviderSnapshot* previous = nullptr);

  // the user's primary broker when it is public, else nullopt
  std::optional<std::string> primary_provider() const;
  // connected, kr_intraday, us_intraday, kr_daily, us_daily, kr_intraday_state,
  // us_intraday_state; all off for a provider that is not public
  Json capabilities(std::string_view provider) const;
  // the file's generation of the provider (-1 without a record); kept by caches across restarts
  std::int64_t provider_generation(std::string_view provider) const;
  // "auto", "broker_first" or "legacy"
  std::string data_source_mode() const;
  // the state file is there but cannot be read: the user's explanation naming it (no broker
  // may be used then), else nullopt
  std::optional<std::string> unreadable() const;

  // what pinning needs
  ConnectionKey connection_key(std::string_view provider) const;
  std::uint64_t provider_epoch(std::string_view provider) const;
  // raised by every change of the state (memory caches key on it)
  std::uint64_t epoch() const;
  // true when the provider's connection is the same in both snapshots (taken from one
  // runtime): same generation and same epoch (a record re-created at generation 1 is another
  // connection)
  bool same_connection(std::string_view provider, const ProviderSnapshot& later) const;

  const std::shared_ptr<const StateView>& view() const noexcept { return view_; }

 private:
  std::shared_ptr<const StateView> view_;
};

class ConnectionKeys;

// The one client of a connection (empty in fakes).
using BrokerClient = std::variant<std::monostate, std::shared_ptr<KisClient>, std::shared_ptr<KiwoomClient>,
                                  std::shared_ptr<TossClient>>;

// The bar providers over one client; either may be missing.
struct BarProviderPair {
  std::shared_ptr<BarProvider> kr;
  std::shared_ptr<BarProvider> us;
};

// Every broker's bar providers are made here, one line per provider and market.
BarProviderPair make_bar_providers(std::string_view provider_id, const BrokerClient& client,
                                   const std::string& profile);

// The bar providers a connection's set carries before its keys are read: the same markets as
// make_bar_providers, each reading the keys at its first use.
BarProviderPair deferred_bar_providers(std::string_view provider_id, const std::shared_ptr<ConnectionKeys>& keys);

// The evidence adapter over a client, or nullptr for a provider without one.
std::shared_ptr<MarketEvidenceProvider> make_evidence_adapter(std::string_view provider_id,
                                                              const BrokerClient& client,
                                                              const std::string& profile);

// The keys of a connection cannot be used: `issue` is "keychain_unavailable",
// "credential_missing" or "credential_unreadable"; the message is the user's explanation.
class CredentialIssueError : public Error {
 public:
  CredentialIssueError(std::string message, std::string issue);
  std::string_view type_name() const noexcept override { return "CredentialIssueError"; }
  const std::string& issue() const noexcept { return issue_; }

 private:
  std::string issue_;
};

// What of a connection needs its keys: the client and what is built over it.
struct KeyedParts {
  BrokerClient client;
  BarProviderPair bars;
  std::shared_ptr<MarketEvidenceProvider> evidence;
};

// The keys of one connection, read from the keychain by the first call that must reach the
// broker: a request served from a cache never touches the keychain. Unusable keys are asked
// for again at the next call (the user may mend the keychain meanwhile). Thread-safe.
class ConnectionKeys {
 public:
  // reads the keys and builds the parts, or gives nullptr and the issue
  using Builder = std::function<std::shared_ptr<const KeyedParts>(std::string& issue)>;
  ConnectionKeys(std::string provider_id, Builder build, std::function<std::string(const std::string&)> explain);

  // CredentialIssueError when the keys cannot be used
  std::shared_ptr<const KeyedParts> parts();
  // nullopt when the keys can be used, else the issue (reads them when not yet read)
  std::optional<std::string> issue();
  const std::string& provider_id() const noexcept { return provider_id_; }

 private:
  std::string provider_id_;
  Builder build_;
  std::function<std::string(const std::string&)> explain_;
  std::mutex mu_;  // held while the keychain is read: one read per connection
  std::shared_ptr<const KeyedParts> parts_;
};

// Reads the keys behind a flow adapter of the runtime now (CredentialIssueError when they
// cannot be used); nothing for any other adapter.
void read_keys(MarketEvidenceProvider& adapter);

// Everything built for one connection. Never changed after it is handed out. `bars` and
// `evidence` are there (or not) from the start; their first fetch reads the keys.
struct ClientSet {
  std::string provider_id;
  std::string profile;
  std::int64_t generation = -1;  // the file's generation the set was built for
  std::uint64_t epoch = 0;       // the provider's epoch the set was built for
  BarProviderPair bars;
  std::shared_ptr<MarketEvidenceProvider> evidence;  // nullptr: no adapter
  std::shared_ptr<ConnectionKeys> keys;

  // the client (empty in fakes); reads the keys, CredentialIssueError when unusable
  BrokerClient client() const;
};

// A pinned set, or why there is none.
struct PinnedSet {
  std::shared_ptr<const ClientSet> set;
  // when `set` is null: "state_unreadable", "mode_legacy", "provider_not_public", or nullopt
  // (not connected)
  std::optional<std::string> issue;
  explicit operator bool() const noexcept { return set != nullptr; }
};

// What the bar and investor-flow services call; tests substitute their own.
class ProviderRuntimeInterface {
 public:
  virtual ~ProviderRuntimeInterface() = default;
  // a view of the connection state as it is now
  virtual ProviderSnapshot snapshot() = 0;
  // the client set of the provider's connection in `snapshot`, built on first use (a request
  // arriving while it is built waits for it); its keys are read only when a fetch needs them
  virtual PinnedSet pin(std::string_view provider, const ProviderSnapshot& snapshot) = 0;
  // the provider's investor-flow adapter for that snapshot's connection, or nullptr when the
  // mode is "legacy", it is not connected or not public or has no adapter; the adapter stays
  // valid while the caller holds it, and read_keys() tells whether its keys can be used
  virtual std::shared_ptr<MarketEvidenceProvider> flow_port_for(std::string_view provider,
                                                                const ProviderSnapshot& snapshot) = 0;
  // why the provider cannot serve now (see PinnedSet::issue, or the keys' issue); for
  // credential_issue_message
  virtual std::optional<std::string> credential_issue(std::string_view provider) = 0;
};

// Injectable parts of the runtime; each left empty takes the product's own.
struct RuntimeOptions {
  Home home;                                    // nullopt: the product home
  std::shared_ptr<Keychain> keychain;           // nullptr: the platform keychain
  std::shared_ptr<http::Transport> transport;   // nullptr: the process transport
  const ProviderRegistry* registry = nullptr;   // nullptr: the product catalogue
  std::shared_ptr<const Clock> clock;           // nullptr: the process clock
};

class ProviderRuntime : public ProviderRuntimeInterface {
 public:
  explicit ProviderRuntime(RuntimeOptions options = {});

  ProviderSnapshot snapshot() override;
  PinnedSet pin(std::string_view provider, const ProviderSnapshot& snapshot) override;
  std::shared_ptr<MarketEvidenceProvider> flow_port_for(std::string_view provider,
                                                        const ProviderSnapshot& snapshot) override;
  std::optional<std::string> credential_issue(std::string_view provider) override;

  // how many client sets were built so far (tests)
  std::uint64_t sets_built() const;
  StateWatcher& watcher() noexcept { return *watcher_; }

 private:
  // the issue that stops the provider before any keychain call, or nullopt when it may serve
  // (not_connected true when there is no usable connection at all)
  std::optional<std::string> gate(std::string_view provider, const ProviderSnapshot& snapshot,
                                  bool& not_connected) const;
  std::shared_ptr<const ClientSet> build_set(std::string_view provider, const ProviderSnapshot& snapshot);

  // the keychain and its token cache, made on first use
  std::pair<std::shared_ptr<Keychain>, std::shared_ptr<const TokenStore>> keychain();
  ClientOptions client_options(std::string_view provider, std::shared_ptr<const TokenStore> tokens) const;

  RuntimeOptions options_;
  const ProviderRegistry* reg_;
  // shared with the clients' generation sources, which may outlive the runtime
  std::shared_ptr<StateWatcher> watcher_;
  std::shared_ptr<Keychain> keychain_;
  std::shared_ptr<const TokenStore> tokens_;

  mutable std::mutex mu_;
  // provider → the set of its latest connection, kept while that connection lasts
  std::map<std::string, std::shared_ptr<const ClientSet>, std::less<>> current_;
  // (provider, epoch) → every set still held by a request
  std::map<std::pair<std::string, std::uint64_t>, std::weak_ptr<const ClientSet>> sets_;
  // (provider, epoch) → the set being built, for requests that arrive meanwhile
  std::map<std::pair<std::string, std::uint64_t>, std::shared_future<PinnedSet>> building_;
  std::uint64_t built_ = 0;
};

}  // namespace priceloom::market_data
