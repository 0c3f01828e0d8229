#pragma once
// The public description of the brokers: what the registry says of each, joined with what
// connecting it would open as the investor-flow adapters' tables and the release gate tell it.
#include "connections/registry.h"
#include "investor_flow/adapter.h"
#include "platform/json.h"

namespace priceloom::market_data {

using connections::ProviderRegistry;
using investor_flow::EvidenceTableIndex;

// per provider: provider_id, display_name, profiles, credential_fields, experimental, then
// what connecting it would open (evidence_contract_version, evidence_groups) as the shipped
// adapters' tables, or those of `adapters`, and the registry's release gate tell it
Json describe_public(const ProviderRegistry& registry);
Json describe_public(const ProviderRegistry& registry, const EvidenceTableIndex& adapters);

}  // namespace priceloom::market_data
