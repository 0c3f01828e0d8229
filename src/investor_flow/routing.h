#pragma once
// Evidence routing: pins one investor-flow request to exactly one provider, and says whether a
// provider can deliver an evidence capability right now. It never switches providers on its
// own; what cannot be served is refused with a reason, and another connected provider that
// could serve is at most named in the refusal.
//
// A verdict is worked out afresh on every call from three things kept apart: the connection
// record (is the provider connected), the adapter's measured static tables (does it deliver the
// data) and the registry's release gate (may it be released).
#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "investor_flow/adapter.h"
#include "connections/connection_facts.h"
#include "connections/registry.h"
#include "platform/error.h"
#include "platform/json.h"

namespace priceloom::investor_flow::routing {

using connections::ProviderRegistry;
using connections::StateOf;

// the supply-pressure kinds in routing order
inline constexpr std::array<std::string_view, 6> PRESSURE_KINDS{
    "program_trading", "short_selling", "credit", "securities_lending", "foreign_holding", "cfd"};
inline constexpr std::string_view INVESTOR_FLOW = "kr_investor_flow";
// the adapter contract key "kr_investor_flow" stands for
inline constexpr std::string_view INVESTOR_FLOW_CONTRACT_KEY = "kr.investor_flow.daily.total";

// routing capability → pressure kind ("kr_" + kind), in PRESSURE_KINDS order
inline const std::vector<std::pair<std::string, std::string>> CAPABILITY_TO_KIND = [] {
  std::vector<std::pair<std::string, std::string>> out;
  for (auto kind : PRESSURE_KINDS) out.emplace_back("kr_" + std::string(kind), std::string(kind));
  return out;
}();
// the seven routing capabilities: investor flow, then one per pressure kind
inline const std::vector<std::string> ROUTING_CAPABILITIES = [] {
  std::vector<std::string> out{std::string(INVESTOR_FLOW)};
  for (const auto& entry : CAPABILITY_TO_KIND) out.push_back(entry.first);
  return out;
}();

// Where the routing reads the adapters' static tables and the release gate.
struct EvidenceCatalogue {
  const EvidenceTableIndex& adapters;
  const ProviderRegistry& registry;
};

// What a refusal is about, beside its status word and message.
struct RefusalFields {
  std::string error_code;  // "provider_not_configured", "unknown_capability", ...
  std::optional<std::string> provider{};
  std::optional<std::string> capability{};
  // another connected provider that could serve: guidance only, never used by the router
  std::optional<std::string> alternative{};
};

// A refused evidence request. Holds only provider ids, capability names and fixed text.
class EvidenceRouterError : public Error {
 public:
  EvidenceRouterError(std::string provider_status, std::string message, RefusalFields fields);
  std::string_view type_name() const noexcept override { return "EvidenceRouterError"; }
  const std::string& provider_status() const noexcept { return provider_status_; }
  const std::string& error_code() const noexcept { return fields_.error_code; }
  const std::optional<std::string>& provider() const noexcept { return fields_.provider; }
  const std::optional<std::string>& capability() const noexcept { return fields_.capability; }
  const std::optional<std::string>& alternative() const noexcept { return fields_.alternative; }

 private:
  std::string provider_status_;
  RefusalFields fields_;
};

// One pinned selection; there is no fallback provider.
struct EvidenceResolution {
  std::string capability;
  std::string requested_source;  // "auto" on the auto road
  std::string selected_provider;
  std::string selection_reason;  // "explicit_source_<source>_strict" or "auto_primary_provider"
  std::optional<std::string> primary_provider{};

  bool operator==(const EvidenceResolution&) const = default;
};

// routing capability → the adapter's measured word ("available", "unsupported", "unverified");
// empty for a provider without an adapter. A fresh mapping on every call.
EvidenceTable adapter_capabilities(std::string_view provider_id, const EvidenceTableIndex& adapters);

// "not_configured", "unsupported", "unverified", "verifying" or "available"
std::string capability_state(std::string_view provider_id, std::string_view capability, const Json& provider_caps,
                             const EvidenceCatalogue& catalogue);

// capability_state of every routing capability, in ROUTING_CAPABILITIES order, reading the adapter's
// tables once
EvidenceTable routing_states(std::string_view provider_id, const Json& provider_caps,
                             const EvidenceCatalogue& catalogue);

// the given public list, or the registry's ids when none is given
std::vector<std::string> public_ids(const std::optional<std::vector<std::string>>& public_providers,
                                    const ProviderRegistry& registry);

// The refusal of a provider whose state is not "available" (returned, not raised); `strict`
// adds the tail of an explicitly requested source.
EvidenceRouterError denied(const std::string& provider, const std::string& capability, const std::string& state,
                           const StateOf& state_of, const std::vector<std::string>& public_ids, bool strict);

// The arguments of select_provider.
struct ProviderChoice {
  std::string requested_source;       // a provider id or "auto"
  Json capabilities = Json::object();  // provider id → connection-capabilities record
  std::optional<std::string> primary_provider{};
  std::optional<std::vector<std::string>> public_providers{};  // none: the registry's ids
};
// The one provider for a request, judging no capability. Throws EvidenceRouterError, whose
// message names `subject`, what was asked (e.g. "수급 압력").
std::string select_provider(const ProviderChoice& choice, const EvidenceCatalogue& catalogue,
                            std::string_view subject);

// The arguments of resolve_evidence_source.
struct EvidenceSourceRequest {
  std::string capability;  // a routing capability
  std::string requested_source;
  Json capabilities = Json::object();
  std::optional<std::string> primary_provider{};
  std::optional<std::vector<std::string>> public_providers{};
  bool release_override = false;  // "verifying" counts as "available"
};
// The one provider pinned for one capability. Throws EvidenceRouterError.
EvidenceResolution resolve_evidence_source(const EvidenceSourceRequest& request,
                                           const EvidenceCatalogue& catalogue);

// A result whose connection changed while it was fetched is discarded: throws when the
// generations read before and after the fetch differ.
void assert_same_generation(const std::string& provider, std::int64_t before, std::int64_t after);
// the refusal of a request whose connection changed under it
[[noreturn]] void refuse_changed_connection(const std::string& provider);

}  // namespace priceloom::investor_flow::routing
