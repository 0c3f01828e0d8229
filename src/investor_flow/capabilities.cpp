/*
 * Works out a provider's evidence capability states and rolls them up into one word per group. Bar
 * states come from the connection record, or from the release gate in the catalogue view, and
 * routing states are then laid over them. Both projections pass the merged object to the group
 * roll-up, so it must be filled first.
 */
#include "investor_flow/capabilities.h"

#include <algorithm>

#include "connections/connection_facts.h"
#include "platform/pytext.h"

namespace priceloom::investor_flow::capabilities {

using connections::is_connected_record;

namespace {

// Relies on order: the first entry of GROUPS has to be the bar group, because both state builders
// take their bar names from here.
const std::vector<std::string>& bar_capabilities() { return GROUPS.front().second; }

// Each capability listed in GROUPS needs a string in `states`, since the lookup has no fallback
// for an absent one.
Json group_words(const Json& states) {
  Json out = Json::object();
  for (const auto& [group, members] : GROUPS) {
    std::vector<std::string> words;
    words.reserve(members.size());
    for (const auto& capability : members) words.push_back(states[capability].get<std::string>());
    out[group] = roll_up(words);
  }
  return out;
}

}  // namespace

std::string bar_state(const Json& connection_caps, std::string_view capability) {
  if (!is_connected_record(connection_caps)) return std::string(NOT_CONFIGURED);
  // The record keeps a state under the capability name plus a suffix, so "x" is read from
  // "x_state". An absent or falsy value becomes "unknown", which roll_up counts as still being
  // checked.
  auto it = connection_caps.find(std::string(capability) + "_state");
  if (it == connection_caps.end() || !pytext::truthy(*it)) return "unknown";
  return pytext::py_str(*it);
}

// The order of the tests decides mixed groups. One available and one unknown give PARTIAL, as
// availability is tested before checking; one unsupported and one unknown give CHECKING.
// NOT_CONFIGURED needs every member to agree, so mixed with only unsupported members it falls
// through to UNSUPPORTED.
std::string roll_up(const std::vector<std::string>& states) {
  if (states.empty()) return std::string(UNSUPPORTED);
  auto count = [&](std::string_view word) { return std::count(states.begin(), states.end(), word); };
  const auto size = static_cast<std::ptrdiff_t>(states.size());
  if (count(NOT_CONFIGURED) == size) return std::string(NOT_CONFIGURED);
  const auto available = count(AVAILABLE);
  if (available == size) return std::string(AVAILABLE);
  if (available > 0) return std::string(PARTIAL);
  if (count("verifying") + count("unverified") + count("unknown") > 0) return std::string(CHECKING);
  return std::string(UNSUPPORTED);
}

// The first group in GROUPS order wins if a capability is listed in several.
std::string group_of(std::string_view capability) {
  for (const auto& [group, members] : GROUPS) {
    if (std::find(members.begin(), members.end(), capability) != members.end()) return group;
  }
  return "other";
}

Json capability_states(std::string_view provider_id, const Json& connection_caps,
                       const investor_flow::routing::EvidenceCatalogue& catalogue) {
  Json out = Json::object();
  for (const auto& capability : bar_capabilities()) out[capability] = bar_state(connection_caps, capability);
  // Runs after the bar loop, so a routing state replaces a bar state of the same name.
  for (const auto& [capability, state] : investor_flow::routing::routing_states(provider_id, connection_caps, catalogue))
    out[capability] = state;
  return out;
}

Json evidence_projection(std::string_view provider_id, const Json& connection_caps,
                         const investor_flow::routing::EvidenceCatalogue& catalogue) {
  const Json states = capability_states(provider_id, connection_caps, catalogue);
  std::vector<std::string> names;
  names.reserve(states.size());
  for (auto it = states.begin(); it != states.end(); ++it) names.push_back(it.key());
  std::sort(names.begin(), names.end());  // byte order of UTF-8 is code-point order
  Json list = Json::array();
  for (const auto& name : names) list.push_back(Json{{"capability", name}, {"state", states[name]}, {"group", group_of(name)}});
  return Json{{"evidence_contract_version", EVIDENCE_CONTRACT_VERSION},
              {"evidence_groups", group_words(states)},
              {"flow_reach", std::move(list)}};
}

Json catalog_projection(std::string_view provider_id, const investor_flow::routing::EvidenceCatalogue& catalogue) {
  // before a connection exists only the adapters' tables and the release gate are known
  const Json assumed{{"connected", true}};
  Json states = Json::object();
  for (const auto& capability : bar_capabilities()) {
    // The gate answers yes or no, so a bar capability starts here as available or unsupported,
    // never as checking.
    states[capability] =
        std::string(catalogue.registry.is_release_verified(provider_id, capability) ? AVAILABLE : UNSUPPORTED);
  }
  for (const auto& [capability, state] : investor_flow::routing::routing_states(provider_id, assumed, catalogue))
    states[capability] = state;
  return Json{{"evidence_contract_version", EVIDENCE_CONTRACT_VERSION}, {"evidence_groups", group_words(states)}};
}

}  // namespace priceloom::investor_flow::capabilities
