/*
 * Builds one JSON object per registered broker: the registry's own fields first, then the keys
 * catalog_projection() derives from the adapter tables and that same registry. The one-argument
 * form delegates with the built-in adapter index.
 */
#include "market_data/provider_description.h"

#include "investor_flow/capabilities.h"
#include "market_data/adapter_index.h"

namespace priceloom::market_data {

using connections::ProviderDescriptor;
using connections::ProviderRegistry;
using investor_flow::EvidenceTableIndex;

Json describe_public(const ProviderRegistry& registry) { return describe_public(registry, evidence_adapters()); }

Json describe_public(const ProviderRegistry& registry, const EvidenceTableIndex& adapters) {
  const investor_flow::routing::EvidenceCatalogue catalogue{adapters, registry};
  Json out = Json::array();
  for (const auto& id : registry.ids()) {
    const ProviderDescriptor& p = registry.require(id);
    Json fields = Json::array();
    for (const auto& f : p.credential_schema) fields.push_back(Json{{"name", f.name}, {"label", f.label}});
    out.push_back(Json{{"provider_id", p.provider_id},
                       {"display_name", p.display_name},
                       {"profiles", p.supported_profiles},
                       {"credential_fields", fields},
                       {"experimental", p.experimental}});
    const Json opens = investor_flow::capabilities::catalog_projection(p.provider_id, catalogue);
    // Copied key by key onto the object just pushed, so the projection's entries sit flat beside
    // the registry fields; a projected key with the same name as one of those would replace it.
    for (auto it = opens.begin(); it != opens.end(); ++it) out.back()[it.key()] = *it;
  }
  return out;
}

}  // namespace priceloom::market_data
