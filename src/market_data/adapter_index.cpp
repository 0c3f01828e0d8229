#include "market_data/adapter_index.h"

#include "brokers/kiwoom/investor_flow.h"
#include "brokers/kis/investor_flow.h"

namespace priceloom::market_data {

const EvidenceTableIndex& evidence_adapters() {
  static const EvidenceTableIndex index = [] {
    EvidenceTableIndex out;
    // every broker adapter is registered here, one line each
    out.add<kiwoom_flow::KiwoomEvidenceProvider>("kiwoom");
    out.add<kis_flow::KisEvidenceProvider>("kis");
    return out;
  }();
  return index;
}

flow_routing::EvidenceCatalogue product_catalogue() {
  return flow_routing::EvidenceCatalogue{evidence_adapters(), registry()};
}

}  // namespace priceloom::market_data
