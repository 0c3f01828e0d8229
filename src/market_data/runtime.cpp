#include "market_data/runtime.h"

#include "market_data/amber_flow.h"
#include "market_data/cobalt_flow.h"
#include "market_data/flow_adapters.h"

namespace priceloom::market_data {

namespace {

const StateView& empty_view() {
  static const std::shared_ptr<const StateView> view = StateView::build(Json(nullptr));
  return *view;
}

// An adapter that keeps its client alive as long as anyone holds the adapter.
template <class Adapter, class Client>
std::shared_ptr<MarketEvidenceProvider> adapter_over(const std::shared_ptr<Client>& client, const std::string& profile) {
  auto* adapter = new Adapter(*client, profile);
  return std::shared_ptr<MarketEvidenceProvider>(adapter, [keep = client](MarketEvidenceProvider* p) { delete p; });
}

}  // namespace

// ---- snapshot ---------------------------------------------------------------------------------

ProviderSnapshot ProviderSnapshot::of_state(const Json& state, const ProviderRegistry& reg,
                                            const ProviderSnapshot* previous) {
  const StateView* before = previous ? previous->view_.get() : nullptr;
  return ProviderSnapshot(StateView::build(state, reg, before));
}

std::optional<std::string> ProviderSnapshot::primary_provider() const {
  return view_ ? view_->primary_provider() : std::nullopt;
}

Json ProviderSnapshot::capabilities(std::string_view provider) const {
  return (view_ ? *view_ : empty_view()).capabilities(provider);
}

std::int64_t ProviderSnapshot::provider_generation(std::string_view provider) const {
  return view_ ? view_->provider_generation(provider) : -1;
}

std::string ProviderSnapshot::data_source_mode() const {
  return (view_ ? *view_ : empty_view()).data_source_mode();
}

ConnectionKey ProviderSnapshot::connection_key(std::string_view provider) const {
  return (view_ ? *view_ : empty_view()).connection_key(provider);
}

std::uint64_t ProviderSnapshot::provider_epoch(std::string_view provider) const {
  return view_ ? view_->provider_epoch(provider) : 0;
}

std::uint64_t ProviderSnapshot::epoch() const { return view_ ? view_->epoch() : 0; }

bool ProviderSnapshot::same_connection(std::string_view provider, const ProviderSnapshot& later) const {
  return provider_generation(provider) == later.provider_generation(provider) &&
         provider_epoch(provider) == later.provider_epoch(provider);
}

// ---- what a connection is made of -------------------------------------------------------------

std::shared_ptr<MarketEvidenceProvider> make_evidence_adapter(std::string_view provider_id,
                                                              const BrokerClient& client,
                                                              const std::string& profile) {
  if (!evidence_adapters().find(provider_id)) return nullptr;
  if (const auto* kis = std::get_if<std::shared_ptr<KisClient>>(&client); kis && *kis) {
    return adapter_over<cobalt_flow::KisEvidenceProvider>(*kis, profile);
  }
  if (const auto* kiwoom = std::get_if<std::shared_ptr<KiwoomClient>>(&client); kiwoom && *kiwoom) {
    return adapter_over<amber_flow::KiwoomEvidenceProvider>(*kiwoom, profile);
  }
  return nullptr;
}

}  // namespace priceloom::market_data
