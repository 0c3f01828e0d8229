/*
 * Serves the console's broker commands on top of the credential store: checking and switching
 * profiles, choosing the data source, disconnecting, recovering and reporting status. Queries load
 * the state anew instead of keeping a copy, and the edits to mode, profile and primary provider go
 * through update_state as one load-modify-save. Switching a profile or the mode also raises
 * generation counters, which let readers notice the change. The status calls turn the stored state
 * into a display form that leaves out unknown providers, unsupported profiles and experimental
 * brokers that are switched off.
 */
#include "console/broker_service.h"

#include <algorithm>

#include "brokers/kis/connection_test.h"
#include "investor_flow/capabilities.h"
#include "market_data/adapter_index.h"
#include "platform/file_lock.h"
#include "platform/pytext.h"
#include "platform/settings.h"

namespace priceloom::console {
namespace {

using connections::registry;

// Lookups can be chained without checks, because a missing member or a non-object gives a shared
// null. The result refers into obj, so obj must outlive it; callers therefore keep the loaded
// state in a local variable.
const Json& member_or_null(const Json& obj, const std::string& key) {
  static const Json null;
  if (!obj.is_object()) return null;
  auto it = obj.find(key);
  return it == obj.end() ? null : *it;
}

// A missing, null, text or fractional value counts as 0, so the first raise of a counter gives 1.
std::uint64_t counter(const Json& value) { return value.is_number_unsigned() || value.is_number_integer() ? value.get<std::uint64_t>() : 0; }

}  // namespace

// Only the exact value "1" opens the experimental brokers; "true" or an unset variable leaves them
// hidden.
bool _provider_is_public(std::string_view provider) {
  if (!EXPERIMENTAL_BROKERS.contains(provider)) return true;
  return settings::env(EXPERIMENTAL_BROKER_ENV).value_or("") == "1";
}

// home is copied for the store and then moved into home_, which relies on credentials being
// declared before home_, as members are initialised in declaration order.
BrokerService::BrokerService(std::shared_ptr<Keychain> keychain, Home home)
    : credentials(std::move(keychain), home), home_(std::move(home)) {}

Json BrokerService::state() const { return credentials.load_state(); }

// Tells whether key material is present, not whether it was verified: the answer comes from the
// keychain, and an empty item counts as none. Without a credential_ref the item name is
// "provider:profile".
bool BrokerService::has_profile(std::string_view provider, std::string_view profile) {
  const Json current = state();
  const Json& record = member_or_null(current["providers"], std::string(provider));
  const Json& prof = member_or_null(member_or_null(record, "profiles"), std::string(profile));
  const Json& ref = member_or_null(prof, "credential_ref");
  // a profile that points at a slot is judged by that slot alone
  const std::string user = ref.is_string() && !ref.get_ref<const std::string&>().empty()
                               ? credentials.username(provider, profile, ref)
                               : std::string(provider) + ":" + std::string(profile);
  const auto raw = credentials.get_raw(provider, user);
  return raw && !raw->empty();
}

void BrokerService::save_verified(std::string_view provider, std::string_view profile,
                                  const connections::SecretPayload& payload, const Json& verification) {
  // This comes first: if saving throws, the probe token is not handed over.
  credentials.save(provider, profile, payload, verification);
  // the keys are saved and verified now: the token their test was issued serves the server
  brokers::kis::hand_over_probe_token(provider, profile, payload, credentials.keychain());
}

// Every load-modify-save below holds the state lock (through the credential store), so two
// command-line runs cannot lose each other's change.
void BrokerService::switch_profile(std::string_view provider, std::string_view profile) {
  // The check precedes every edit, so an unknown provider or profile throws with the loaded
  // record's fields untouched.
  credentials.update_state([&](Json& current) {
    auto it = current["providers"].find(std::string(provider));
    if (it == current["providers"].end() || !(*it)["profiles"].is_object() ||
        !(*it)["profiles"].contains(std::string(profile))) {
      throw InvalidValueError("프로필 " + std::string(profile) + "이(가) 설정되어 있지 않아요");
    }
    (*it)["active_profile"] = std::string(profile);
    (*it)["generation"] = counter((*it)["generation"]) + 1;
    // Both the provider's own generation and the routing one go up, for example 4 to 5, even when
    // the chosen profile was already active. The provider's generation is part of its
    // ConnectionKey, so a state watcher gives the provider a new epoch.
    current["routing_generation"] = counter(current["routing_generation"]) + 1;
  });
}

// The mode is checked before the state is loaded or locked. The is_string test must come first,
// since get_ref needs a string. Setting the current mode again still raises the routing
// generation.
void BrokerService::set_data_source_mode(const Json& mode) {
  const auto& modes = connections::data_source_modes();
  if (!mode.is_string() || std::find(modes.begin(), modes.end(), mode.get_ref<const std::string&>()) == modes.end()) {
    throw InvalidValueError("지원하지 않는 data_source_mode: " + pytext::py_str(mode));
  }
  credentials.update_state([&](Json& current) {
    current["data_source_mode"] = mode;
    current["routing_generation"] = counter(current["routing_generation"]) + 1;
  });
}

// The whole state is replaced by what set_primary_v2 returns; no counter is raised here.
void BrokerService::set_primary(std::string_view provider) {
  credentials.update_state([&](Json& current) { current = connections::set_primary_v2(current, provider); });
}

// Cleans up one named profile; disconnect_provider and recover pass nullopt instead, naming no
// single profile.
CleanupReport BrokerService::disconnect_profile(std::string_view provider, std::string_view profile) {
  return credentials.cleanup_disabled(provider, std::string(profile));
}

// The active profile is disabled before the cleanup starts. A provider without a record skips that
// step but is still cleaned up, and a record without an active profile passes an empty name.
CleanupReport BrokerService::disconnect_provider(std::string_view provider) {
  const Json current = state();
  const Json& record = member_or_null(current["providers"], std::string(provider));
  if (!record.is_null()) {
    const Json& active = member_or_null(record, "active_profile");
    credentials.disable_profile(provider, active.is_string() ? active.get_ref<const std::string&>() : "");
  }
  return credentials.cleanup_disabled(provider, std::nullopt);
}

// Works in two passes: the store's own pending work first, then the providers still marked
// disabled_pending_cleanup. The loop walks a local copy of the state, so the cleanups it starts
// cannot disturb the iteration, and their reports are added to the first.
CleanupReport BrokerService::recover(connections::Staging staging) {
  CleanupReport report = credentials.recover_pending(staging);
  const Json current = state();  // after the recovery, so its changes are seen
  for (auto it = current["providers"].begin(); it != current["providers"].end(); ++it) {
    // a broker this build does not know is left as found
    if (!registry().knows(it.key())) continue;
    // A record without a lifecycle compares as null and is skipped.
    if (member_or_null(it.value(), "lifecycle") != Json("disabled_pending_cleanup")) continue;
    report = report + credentials.cleanup_disabled(it.key(), std::nullopt);
  }
  return report;
}

// Each supported profile costs another state load and a keychain read in has_profile;
// minimal_status avoids both.
Json BrokerService::status(std::string_view provider) {
  const auto& descriptor = registry().require(provider);
  const Json current = state();
  Json profiles = Json::object();
  for (const auto& name : descriptor.supported_profiles) {
    profiles[name] = Json{{"configured", has_profile(provider, name)}};
  }
  return _status_from_state(current, provider, profiles);
}

// The profiles object stays empty here, which means not looked up rather than not configured.
Json BrokerService::minimal_status(std::string_view provider) {
  return _status_from_state(state(), provider, Json::object());
}

// Builds the answer from the given state and profiles alone, without the keychain. The capability
// results concern the requested provider, while the entries cover every known public provider in
// the state.
Json BrokerService::_status_from_state(const Json& state, std::string_view provider, const Json& profiles) const {
  const Json& providers = member_or_null(state, "providers");
  const Json& record = member_or_null(providers, std::string(provider));
  Json capability_results = Json::object();
  const Json& stored = member_or_null(record, "profiles");
  const bool known = registry().knows(provider);
  // Knowledge of the provider is settled before require() is called in the loop. A supported
  // profile without stored capabilities still appears, with an empty object.
  if (stored.is_object() && known) {
    for (auto it = stored.begin(); it != stored.end(); ++it) {
      if (!registry().require(provider).supports_profile(it.key())) continue;
      const Json& caps = member_or_null(it.value(), "capabilities");
      capability_results[it.key()] = caps.is_object() ? caps : Json::object();
    }
  }
  // an experimental primary provider while experimental brokers are off is no primary at all
  Json primary = member_or_null(state, "primary_provider");
  if (primary.is_string() &&
      (!registry().knows(primary.get_ref<const std::string&>()) || !_provider_is_public(primary.get_ref<const std::string&>()))) {
    primary = nullptr;
  }
  // This is the primary provider's profile, not the requested one's: asking about b while a is
  // primary shows a's active profile. It stays null without a primary, or when the stored profile
  // is no longer supported.
  Json active_profile;
  if (primary.is_string()) {
    const Json& active = member_or_null(member_or_null(providers, primary.get<std::string>()), "active_profile");
    if (active.is_string() && registry().require(primary.get<std::string>()).supports_profile(active.get<std::string>())) {
      active_profile = active;
    }
  }
  Json entries = Json::object();
  if (providers.is_object()) {
    for (auto it = providers.begin(); it != providers.end(); ++it) {
      const std::string& id = it.key();
      if (!registry().knows(id) || !_provider_is_public(id)) continue;
      const Json& rec = it.value();
      std::vector<std::string> verified;
      const Json& profs = member_or_null(rec, "profiles");
      if (profs.is_object()) {
        for (auto p = profs.begin(); p != profs.end(); ++p) {
          if (!registry().require(id).supports_profile(p.key())) continue;
          // Only a boolean true counts; a number 1 or the text "true" does not.
          if (member_or_null(p.value(), "verified") == Json(true)) verified.push_back(p.key());
        }
      }
      // Taken as a copy, so an unsupported profile can be blanked in the answer without touching
      // the state.
      Json shown_active = member_or_null(rec, "active_profile");
      if (shown_active.is_string() && !registry().require(id).supports_profile(shown_active.get<std::string>())) {
        shown_active = nullptr;
      }
      // Sorted so that the list does not depend on the order in which the state holds the
      // profiles.
      std::sort(verified.begin(), verified.end());
      Json entry{{"lifecycle", member_or_null(rec, "lifecycle")},
                 {"active_profile", shown_active},
                 {"generation", member_or_null(rec, "generation")},
                 {"verified_profiles", verified},
                 {"release_verified",
                  Json{{"kr_intraday", registry().is_release_verified(id, "kr_intraday")},
                       {"us_intraday", registry().is_release_verified(id, "us_intraday")}}}};
      const Json projection =
          investor_flow::capabilities::evidence_projection(id, connections::provider_capabilities_v2(state, id),
                                                           market_data::product_catalogue());
      // Merged last, so a projection field with the same name as one set above replaces it.
      for (auto p = projection.begin(); p != projection.end(); ++p) entry[p.key()] = p.value();
      entries[id] = std::move(entry);
    }
  }
  // connection_generation carries the routing counter of the whole state; a provider's own
  // generation is in its entry under providers. The primary is given under two names,
  // active_provider and primary_provider, always with the same value.
  return Json{{"provider", std::string(provider)},
              {"connection_generation", member_or_null(state, "routing_generation")},
              {"active_provider", primary},
              {"active_profile", active_profile},
              {"data_source_mode", member_or_null(state, "data_source_mode")},
              {"profiles", profiles},
              {"capability_results", std::move(capability_results)},
              {"primary_provider", primary},
              {"providers", std::move(entries)}};
}

}  // namespace priceloom::console
