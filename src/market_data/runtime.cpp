/*
 * Turns connection state into broker clients and adapters, grouped in one set per provider and
 * epoch. A snapshot wraps a view polled from the state watcher; pin() gates the provider against
 * it, then reuses, waits for or builds the matching set. Building a set reads no keys: its ports
 * share one ConnectionKeys, whose builder runs at the first fetch and makes the real client. The
 * runtime holds only the latest set of a provider strongly, and mu_ guards its maps and the lazily
 * made keychain.
 */
#include "market_data/runtime.h"

#include "brokers/kiwoom/investor_flow.h"
#include "brokers/kis/investor_flow.h"
#include "market_data/adapter_index.h"
#include "connections/credential_store.h"

namespace priceloom::market_data {

using brokers::kis::KisClient;
using brokers::kiwoom::KiwoomClient;
using brokers::toss::TossClient;
using connections::ClientOptions;
using connections::ConnectionKey;
using connections::CredentialRead;
using connections::ProviderRegistry;
using connections::StateView;
using connections::StateWatcher;
using connections::TokenStore;
using connections::UnknownProviderError;
using connections::credential_issue_message;
using connections::read_credentials;
using connections::registry;
using connections::state_home;
using investor_flow::FlowMap;
using investor_flow::InvestorFlowDataset;
using investor_flow::InvestorFlowRequest;
using investor_flow::MarketEvidenceProvider;
using investor_flow::PressureBlock;
using investor_flow::SupplyPressureRequest;

namespace {

// Stands in for the view of a snapshot that has none. The static pointer owns it, so the returned
// reference stays valid between calls.
const StateView& empty_view() {
  static const std::shared_ptr<const StateView> view = StateView::build(Json(nullptr));
  return *view;
}

// An adapter that keeps its client alive as long as anyone holds the adapter.
template <class Adapter, class Client>
std::shared_ptr<MarketEvidenceProvider> adapter_over(const std::shared_ptr<Client>& client, const std::string& profile) {
  auto* adapter = new Adapter(*client, profile);
  // The deleter carries its own copy of the client pointer, so the adapter is destroyed first and
  // the client is released after it.
  return std::shared_ptr<MarketEvidenceProvider>(adapter, [keep = client](MarketEvidenceProvider* p) { delete p; });
}

}  // namespace

// ---- snapshot ---------------------------------------------------------------------------------

ProviderSnapshot ProviderSnapshot::of_state(const Json& state, const ProviderRegistry& reg,
                                            const ProviderSnapshot* previous) {
  // Null both without a previous snapshot and when that snapshot holds no view.
  const StateView* before = previous ? previous->view_.get() : nullptr;
  return ProviderSnapshot(StateView::build(state, reg, before));
}

std::optional<std::string> ProviderSnapshot::primary_provider() const {
  return view_ ? view_->primary_provider() : std::nullopt;
}

Json ProviderSnapshot::capabilities(std::string_view provider) const {
  return (view_ ? *view_ : empty_view()).capabilities(provider);
}

std::int64_t ProviderSnapshot::provider_generation(std::string_view provider) const {
  // Without a view the generation is -1 while the epoch is 0.
  return view_ ? view_->provider_generation(provider) : -1;
}

std::string ProviderSnapshot::data_source_mode() const {
  return (view_ ? *view_ : empty_view()).data_source_mode();
}

std::optional<std::string> ProviderSnapshot::unreadable() const { return view_ ? view_->unreadable() : std::nullopt; }

ConnectionKey ProviderSnapshot::connection_key(std::string_view provider) const {
  return (view_ ? *view_ : empty_view()).connection_key(provider);
}

std::uint64_t ProviderSnapshot::provider_epoch(std::string_view provider) const {
  return view_ ? view_->provider_epoch(provider) : 0;
}

std::uint64_t ProviderSnapshot::epoch() const { return view_ ? view_->epoch() : 0; }

bool ProviderSnapshot::same_connection(std::string_view provider, const ProviderSnapshot& later) const {
  // Both numbers must agree: generation 4 at epoch 7 and generation 4 at epoch 8 are different
  // connections. Two snapshots without a view compare equal, as -1 and 0 match on both sides.
  return provider_generation(provider) == later.provider_generation(provider) &&
         provider_epoch(provider) == later.provider_epoch(provider);
}

// ---- what a connection is made of -------------------------------------------------------------

std::shared_ptr<MarketEvidenceProvider> make_evidence_adapter(std::string_view provider_id,
                                                              const BrokerClient& client,
                                                              const std::string& profile) {
  // The id is only checked against the adapter index; after that the client's type picks the
  // adapter. A null client pointer, or a client type with no branch here, gives nullptr.
  if (!evidence_adapters().find(provider_id)) return nullptr;
  if (const auto* kis = std::get_if<std::shared_ptr<KisClient>>(&client); kis && *kis) {
    return adapter_over<brokers::kis::flow::KisEvidenceProvider>(*kis, profile);
  }
  if (const auto* kiwoom = std::get_if<std::shared_ptr<KiwoomClient>>(&client); kiwoom && *kiwoom) {
    return adapter_over<brokers::kiwoom::flow::KiwoomEvidenceProvider>(*kiwoom, profile);
  }
  return nullptr;
}

// ---- keys read on first use -------------------------------------------------------------------

CredentialIssueError::CredentialIssueError(std::string message, std::string issue)
    : Error(std::move(message), "credential issue: " + issue), issue_(std::move(issue)) {}

ConnectionKeys::ConnectionKeys(std::string provider_id, Builder build,
                               std::function<std::string(const std::string&)> explain)
    : provider_id_(std::move(provider_id)), build_(std::move(build)), explain_(std::move(explain)) {}

std::shared_ptr<const KeyedParts> ConnectionKeys::parts() {
  std::lock_guard lock(mu_);
  // The lock is held through the build, so concurrent first users wait and share one key read.
  // Only success is remembered: after a failure parts_ stays null and the next call reads again.
  if (parts_) return parts_;
  std::string issue;
  parts_ = build_(issue);
  if (!parts_) throw CredentialIssueError(explain_(issue), issue);
  return parts_;
}

std::optional<std::string> ConnectionKeys::issue() {
  try {
    // Performs the real key read if none has succeeded yet, so this can be slow. Only a
    // CredentialIssueError becomes a return value; other exceptions pass through.
    parts();
    return std::nullopt;
  } catch (const CredentialIssueError& e) {
    return e.issue();
  }
}

// May trigger the key read and throw CredentialIssueError; a set without keys yields a default
// BrokerClient instead.
BrokerClient ClientSet::client() const { return keys ? keys->parts()->client : BrokerClient{}; }

namespace {

// An investor-flow adapter whose keys are read at its first fetch.
class DeferredEvidence : public MarketEvidenceProvider {
 public:
  DeferredEvidence(std::shared_ptr<ConnectionKeys> keys, std::string profile)
      : keys_(std::move(keys)), profile_(std::move(profile)) {}
  std::string provider_id() const override { return keys_->provider_id(); }
  std::string profile() const override { return profile_; }
  InvestorFlowDataset fetch_investor_flow(const std::string& symbol, const InvestorFlowRequest& request) override {
    const auto parts = keys_->parts();  // held until the fetch is done
    return adapter(*parts).fetch_investor_flow(symbol, request);
  }
  FlowMap<PressureBlock> fetch_supply_pressure(const std::string& symbol,
                                               const SupplyPressureRequest& request) override {
    const auto parts = keys_->parts();
    return adapter(*parts).fetch_supply_pressure(symbol, request);
  }
  // Loads the keys without fetching, so a credential problem shows before any request is made.
  void read_keys() { keys_->parts(); }

 private:
  // The reference points into parts, so the caller has to hold the KeyedParts pointer until its
  // fetch returns.
  MarketEvidenceProvider& adapter(const KeyedParts& parts) const {
    if (!parts.evidence) throw RuntimeError("investor-flow adapter missing for " + keys_->provider_id());
    return *parts.evidence;
  }
  std::shared_ptr<ConnectionKeys> keys_;
  std::string profile_;
};

}  // namespace

void read_keys(MarketEvidenceProvider& adapter) {
  // Does nothing for other adapter types; those from make_evidence_adapter() were given a client
  // that already has its keys.
  if (auto* deferred = dynamic_cast<DeferredEvidence*>(&adapter)) deferred->read_keys();
}

// ---- the runtime ------------------------------------------------------------------------------

namespace {

double seconds_of(Instant t) { return std::chrono::duration<double>(t.time_since_epoch()).count(); }

double seconds_of(MonoTime t) { return std::chrono::duration<double>(t.time_since_epoch()).count(); }

}  // namespace

// Members initialise in declaration order, so options_, reg_ and watcher_ must stay declared in
// that order, each reading the ones before. A registry passed in is kept as a plain pointer and
// must outlive the runtime and the sets built from it.
ProviderRuntime::ProviderRuntime(RuntimeOptions options)
    : options_(std::move(options)),
      reg_(options_.registry ? options_.registry : &registry()),
      watcher_(std::make_shared<StateWatcher>(options_.home, *reg_, options_.clock)) {}

ProviderSnapshot ProviderRuntime::snapshot() { return ProviderSnapshot(watcher_->poll()); }

std::pair<std::shared_ptr<Keychain>, std::shared_ptr<const TokenStore>> ProviderRuntime::keychain() {
  std::lock_guard lock(mu_);
  // Keychain and token store are made together, once, so the clients of all sets share one token
  // store. Without a clock option, wall stays empty.
  if (!keychain_) {
    keychain_ = options_.keychain ? options_.keychain : keychain_for_home(state_home(options_.home));
    std::function<double()> wall;
    if (options_.clock) wall = [clock = options_.clock] { return seconds_of(clock->now()); };
    tokens_ = std::make_shared<const TokenStore>(keychain_, std::move(wall));
  }
  return {keychain_, tokens_};
}

ClientOptions ProviderRuntime::client_options(std::string_view provider,
                                              std::shared_ptr<const TokenStore> tokens) const {
  ClientOptions out;
  out.transport = options_.transport;
  out.token_cache = std::move(tokens);
  // a token issued for one connection is dropped once the provider's connection moves on
  out.generation_provider = [watcher = watcher_, id = std::string(provider)] {
    // Polled at each call, not fixed when the client is made, so a client sees its connection move
    // on. The lambda shares ownership of the watcher and does not touch the runtime object, which
    // the client may outlive.
    return static_cast<std::int64_t>(watcher->poll()->provider_epoch(id));
  };
  if (const auto clock = options_.clock) {
    // Kiwoom's clock is given wall time, the other providers' clock monotonic time; mixing them up
    // would compare seconds counted from different zeros.
    if (provider == "kiwoom") {
      out.clock = [clock] { return seconds_of(clock->now()); };
    } else {
      out.clock = [clock] { return seconds_of(clock->monotonic()); };
    }
    out.wall_clock = [clock] { return seconds_of(clock->now()); };
  }
  return out;
}

// Has three outcomes: a reason means refused, not_connected with no reason means there is simply
// no usable connection, and neither means the provider may be used.
std::optional<std::string> ProviderRuntime::gate(std::string_view provider, const ProviderSnapshot& snapshot,
                                                 bool& not_connected) const {
  not_connected = false;
  // The order decides which reason is reported: an unreadable state is named before mode or
  // provider are looked at.
  if (snapshot.unreadable()) return "state_unreadable";
  if (snapshot.data_source_mode() == "legacy") return "mode_legacy";
  try {
    reg_->require(provider);
  } catch (const UnknownProviderError&) {
    not_connected = true;
    return std::nullopt;
  }
  const ConnectionKey key = snapshot.connection_key(provider);
  if (!key.is_public) return "provider_not_public";
  if (key.lifecycle != "connected" || !key.active_profile || !key.verified) not_connected = true;
  return std::nullopt;
}

std::shared_ptr<const ClientSet> ProviderRuntime::build_set(std::string_view provider,
                                                           const ProviderSnapshot& snapshot) {
  const ConnectionKey key = snapshot.connection_key(provider);
  auto set = std::make_shared<ClientSet>();
  set->provider_id = std::string(provider);
  // Dereferenced unchecked: pin() gets here only after gate() has found an active profile.
  set->profile = *key.active_profile;
  set->generation = key.generation;
  set->epoch = snapshot.provider_epoch(provider);
  // making the keychain object talks to no keychain yet
  auto [chain, tokens] = keychain();
  // Captures copies and shared pointers, not the runtime, because the builder runs later, at first
  // use, and a held set can outlast the runtime. The registry is the exception, captured as a
  // plain pointer.
  ConnectionKeys::Builder build = [chain = chain, opts = client_options(provider, tokens), reg = reg_,
                                   id = set->provider_id, profile = set->profile,
                                   ref = key.credential_ref](std::string& issue) -> std::shared_ptr<const KeyedParts> {
    // the keychain may be slow (a locked or busy Secret Service): no runtime lock is held here
    CredentialRead read = read_credentials(*chain, id, profile, ref ? Json(*ref) : Json(nullptr), *reg);
    if (!read.payload) {
      issue = read.issue;
      return nullptr;
    }
    auto parts = std::make_shared<KeyedParts>();
    // An id outside these three leaves the client default, and make_evidence_adapter() then
    // returns null.
    if (id == "kis") {
      parts->client = std::make_shared<KisClient>(*read.payload, profile, opts);
    } else if (id == "kiwoom") {
      parts->client = std::make_shared<KiwoomClient>(*read.payload, profile, opts);
    } else if (id == "toss") {
      parts->client = std::make_shared<TossClient>(*read.payload, profile, opts);
    }
    parts->bars = make_bar_providers(id, parts->client, profile);
    parts->evidence = make_evidence_adapter(id, parts->client, profile);
    return parts;
  };
  auto explain = [id = set->provider_id, reg = reg_](const std::string& issue) {
    return credential_issue_message(id, issue, *reg);
  };
  set->keys = std::make_shared<ConnectionKeys>(set->provider_id, std::move(build), std::move(explain));
  // The bar and flow ports get the same ConnectionKeys, so a key read made through one serves the
  // other.
  set->bars = deferred_bar_providers(provider, set->keys);
  if (evidence_adapters().find(provider)) set->evidence = std::make_shared<DeferredEvidence>(set->keys, set->profile);
  return set;
}

PinnedSet ProviderRuntime::pin(std::string_view provider, const ProviderSnapshot& snapshot) {
  bool not_connected = false;
  std::optional<std::string> refused = gate(provider, snapshot, not_connected);
  const std::uint64_t epoch = snapshot.provider_epoch(provider);
  if (refused || not_connected) {
    // a connection that ended keeps no client (nor its keys) in memory
    std::lock_guard lock(mu_);
    auto it = current_.find(provider);
    // The epoch test stops a late request with an old snapshot from dropping a newer set: with
    // epoch 7 held, a snapshot at 5 leaves it and one at 8 erases it.
    if (it != current_.end() && it->second->epoch <= epoch) current_.erase(it);
    return {nullptr, std::move(refused)};
  }
  // The epoch is part of the key, so a reconnected provider gets a new slot and is not handed a
  // set made for the earlier connection.
  const std::pair<std::string, std::uint64_t> slot{std::string(provider), epoch};
  std::shared_future<PinnedSet> pending;
  std::promise<PinnedSet> mine;
  {
    std::lock_guard lock(mu_);
    auto it = sets_.find(slot);
    if (it != sets_.end()) {
      // sets_ holds weak pointers; once the last holder lets go, lock() yields null and the set is
      // built again.
      if (auto set = it->second.lock()) return {std::move(set), std::nullopt};
    }
    // requests arriving while the set is being built wait for it: the keys are read once
    auto [waiting, first] = building_.try_emplace(slot);
    if (first) {
      waiting->second = mine.get_future().share();
    } else {
      pending = waiting->second;
    }
  }
  // Waits with mu_ released, since the building thread needs it to publish. get() also rethrows
  // that thread's failure.
  if (pending.valid()) return pending.get();

  PinnedSet out;
  try {
    // Runs without mu_, because build_set() takes it through keychain().
    std::shared_ptr<const ClientSet> built = build_set(provider, snapshot);
    out = PinnedSet{built, std::nullopt};
    std::lock_guard lock(mu_);
    // Leaving building_ and entering sets_ happen under one lock, so no request can find the slot
    // in neither and start a second build.
    building_.erase(slot);
    sets_[slot] = built;
    ++built_;
    auto& latest = current_[slot.first];
    // the latest connection's set stays alive between requests; older ones live while held
    if (!latest || latest->epoch <= epoch) latest = built;
    std::erase_if(sets_, [](const auto& entry) { return entry.second.expired(); });
  } catch (...) {
    {
      std::lock_guard lock(mu_);
      // Frees the slot so that a later request builds afresh, while those already waiting receive
      // this same exception.
      building_.erase(slot);
    }
    mine.set_exception(std::current_exception());
    throw;
  }
  mine.set_value(out);
  return out;
}

std::shared_ptr<MarketEvidenceProvider> ProviderRuntime::flow_port_for(std::string_view provider,
                                                                       const ProviderSnapshot& snapshot) {
  PinnedSet pinned = pin(provider, snapshot);
  // Null covers a refusal, a missing connection and, below, a provider without a flow adapter. A
  // returned adapter owns its keys, so it stays usable after the pinned set is let go.
  if (!pinned) return nullptr;
  return pinned.set->evidence;
}

std::optional<std::string> ProviderRuntime::credential_issue(std::string_view provider) {
  // Judges a fresh snapshot, not one the caller holds. An empty answer means either that the keys
  // were read or that the provider is not connected.
  PinnedSet pinned = pin(provider, snapshot());
  if (!pinned) return pinned.issue;
  return pinned.set->keys->issue();
}

std::uint64_t ProviderRuntime::sets_built() const {
  std::lock_guard lock(mu_);
  // Counts sets built successfully, whether or not their keys were ever read.
  return built_;
}

}  // namespace priceloom::market_data
