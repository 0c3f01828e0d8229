#pragma once
// Detailed investor flow and supply pressure of KRX stocks through the user's connected broker:
// get_detailed_investor_flow and get_supply_pressure.
#include <memory>

#include "market_data/investor_flow_service.h"
#include "mcp/server.h"
#include "platform/json.h"

namespace priceloom::server {

// The service every evidence tool of this process shares: one over the broker context's provider
// runtime, with the evidence cache in the product home. Built at its first use.
std::shared_ptr<market_data::flow_service::EvidenceService> shared_evidence_service();

// Results as the assistant gets them (no envelope).
Json flow_result_json(const market_data::flow_service::BatchEvidenceResult& result);
Json flow_result_json(const market_data::flow_service::EvidenceResult& result);
Json pressure_result_json(const market_data::flow_service::BatchPressureResult& result);
Json pressure_result_json(const market_data::flow_service::PressureResult& result);

// Registers both tools over `service` (nullptr: shared_evidence_service(), looked up per call).
void register_evidence_tools(mcp::Server& server,
                             std::shared_ptr<market_data::flow_service::EvidenceService> service = nullptr);

}  // namespace priceloom::server
