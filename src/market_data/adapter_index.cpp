/*
 * Builds the table of broker investor-flow adapters once and pairs it with the product registry to
 * form the catalogue that routing reads.
 */
#include "market_data/adapter_index.h"

#include "brokers/kiwoom/investor_flow.h"
#include "brokers/kis/investor_flow.h"

namespace priceloom::market_data {

using connections::registry;
using investor_flow::EvidenceTableIndex;

const EvidenceTableIndex& evidence_adapters() {
  // A function-local static: the first call builds the table, and concurrent first calls wait for
  // it.
  static const EvidenceTableIndex index = [] {
    EvidenceTableIndex out;
    // every broker adapter is registered here, one line each
    out.add<brokers::kiwoom::flow::KiwoomEvidenceProvider>("kiwoom");
    out.add<brokers::kis::flow::KisEvidenceProvider>("kis");
    return out;
  }();
  return index;
}

investor_flow::routing::EvidenceCatalogue product_catalogue() {
  return investor_flow::routing::EvidenceCatalogue{evidence_adapters(), registry()};
}

}  // namespace priceloom::market_data
