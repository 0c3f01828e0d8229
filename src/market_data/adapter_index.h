#pragma once
// The investor-flow adapters the product ships, by provider id.
#include "investor_flow/adapter.h"
#include "investor_flow/routing.h"

namespace priceloom::market_data {

using investor_flow::EvidenceTableIndex;

// Provider id → the static tables of its adapter type; built on first use, then only read.
const EvidenceTableIndex& evidence_adapters();
// the shipped adapters and the product registry
investor_flow::routing::EvidenceCatalogue product_catalogue();

}  // namespace priceloom::market_data
