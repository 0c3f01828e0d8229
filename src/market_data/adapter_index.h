#pragma once
// The investor-flow adapters the product ships, by provider id.
#include "investor_flow/adapter.h"

namespace priceloom::market_data {

// Provider id → the static tables of its adapter type; built on first use, then only read.
const EvidenceTableIndex& evidence_adapters();

}  // namespace priceloom::market_data
