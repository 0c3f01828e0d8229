#include "market_data/flow_adapters.h"

#include "market_data/amber_flow.h"
#include "market_data/cobalt_flow.h"

namespace priceloom::market_data {

const EvidenceTableIndex& evidence_adapters() {
  static const EvidenceTableIndex index = [] {
    EvidenceTableIndex out;
    // every broker adapter is registered here, one line each
    out.add<amber_flow::KiwoomEvidenceProvider>("kiwoom");
    out.add<cobalt_flow::KisEvidenceProvider>("kis");
    return out;
  }();
  return index;
}

}  // namespace priceloom::market_data
