/*
 * Removes one provider's investor-flow evidence cache, letting exceptions reach the disconnect
 * action, which answers flow_vault_cleanup_failed.
 */
#include "console/link_dispatch.h"
#include "investor_flow/cache.h"

namespace priceloom::console {

void remove_evidence_cache(const Home& home, std::string_view provider) {
  investor_flow::EvidenceCache(home).remove_provider(provider);
}

}  // namespace priceloom::console
