#pragma once
// The public account of what one broker provider can deliver: the two minute-bar capabilities
// and the seven investor-flow routing capabilities, as group states and as a per-capability
// list. One place, so the desktop manager, the broker command line and diagnostics never
// disagree. The output holds only the contract version, names and state words: nothing else of
// the input record ever reaches it.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "investor_flow/routing.h"
#include "platform/json.h"

namespace priceloom::investor_flow::capabilities {

inline constexpr int EVIDENCE_CONTRACT_VERSION = 1;

// group state words
inline constexpr std::string_view AVAILABLE = "available";
inline constexpr std::string_view PARTIAL = "partial";
inline constexpr std::string_view CHECKING = "checking";
inline constexpr std::string_view UNSUPPORTED = "unsupported";
inline constexpr std::string_view NOT_CONFIGURED = "not_configured";

// group name → its capabilities, in order; "supply_pressure" takes every routing capability
// but investor flow, so a capability added to the routing joins it
inline const std::vector<std::pair<std::string, std::vector<std::string>>> GROUPS = [] {
  std::vector<std::string> pressure;
  for (const auto& capability : investor_flow::routing::ROUTING_CAPABILITIES)
    if (capability != investor_flow::routing::INVESTOR_FLOW) pressure.push_back(capability);
  return std::vector<std::pair<std::string, std::vector<std::string>>>{
      {"basic_market_data", {"kr_intraday", "us_intraday"}},
      {"detailed_flow", {std::string(investor_flow::routing::INVESTOR_FLOW)}},
      {"supply_pressure", std::move(pressure)},
  };
}();

// the state word of one minute-bar capability from the connection record
std::string bar_state(const Json& connection_caps, std::string_view capability);
// one group word for the members' states
std::string roll_up(const std::vector<std::string>& states);
// the group holding the capability, or "other"
std::string group_of(std::string_view capability);

// capability → state word, nine entries: kr_intraday, us_intraday, then the routing
// capabilities in routing order
Json capability_states(std::string_view provider_id, const Json& connection_caps,
                       const investor_flow::routing::EvidenceCatalogue& catalogue);
// whether each capability works with the user's connection now: evidence_contract_version,
// evidence_groups, flow_reach (sorted by capability name)
Json evidence_projection(std::string_view provider_id, const Json& connection_caps,
                         const investor_flow::routing::EvidenceCatalogue& catalogue);
// what connecting this provider would open, before any connection exists:
// evidence_contract_version, evidence_groups
Json catalog_projection(std::string_view provider_id,
                        const investor_flow::routing::EvidenceCatalogue& catalogue);

}  // namespace priceloom::investor_flow::capabilities
