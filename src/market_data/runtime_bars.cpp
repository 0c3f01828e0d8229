/*
 * Makes a broker's Korean and US bar providers in two forms: direct ones over a client that
 * already exists, and deferred ones that hold only the connection's keys. A deferred provider asks
 * the keys for the built parts on each call and forwards to the real provider for its market. Both
 * factories must offer the same markets per provider id, or a deferred provider finds nothing to
 * forward to.
 */
#include "brokers/kiwoom/kr_bars.h"
#include "brokers/kiwoom/us_bars.h"
#include "brokers/kis/kr_bars.h"
#include "brokers/kis/us_bars.h"
#include "brokers/toss/bars.h"
#include "market_data/runtime.h"

namespace priceloom::market_data {

using bars::BarDataset;
using bars::BarProvider;
using bars::BarRequest;
using bars::ProviderCapabilities;
using brokers::kis::KisClient;
using brokers::kis::KisDomesticProvider;
using brokers::kis::KisOverseasProvider;
using brokers::kiwoom::KiwoomClient;
using brokers::kiwoom::KiwoomDomesticProvider;
using brokers::kiwoom::KiwoomOverseasProvider;
using brokers::toss::TossBarProvider;
using brokers::toss::TossClient;

namespace {

// A bar provider whose keys are read at its first use.
class DeferredBars : public BarProvider {
 public:
  DeferredBars(std::shared_ptr<ConnectionKeys> keys, bool kr) : keys_(std::move(keys)), kr_(kr) {}
  std::string provider_id() const override { return keys_->provider_id(); }
  // Asking for capabilities counts as a use too: it reads the keys if needed and throws
  // CredentialIssueError when they cannot be used.
  ProviderCapabilities capabilities(const std::string& profile) const override {
    const auto parts = keys_->parts();
    return side(*parts).capabilities(profile);
  }
  BarDataset fetch_bars(const BarRequest& request) const override {
    const auto parts = keys_->parts();  // held until the fetch is done
    return side(*parts).fetch_bars(request);
  }

 private:
  // The reference points into `parts`, so the caller keeps its shared_ptr until the call on it
  // returns. A missing market throws here rather than dereferencing null.
  const BarProvider& side(const KeyedParts& parts) const {
    const auto& provider = kr_ ? parts.bars.kr : parts.bars.us;
    if (!provider) throw RuntimeError("bar provider missing for " + keys_->provider_id());
    return *provider;
  }
  std::shared_ptr<ConnectionKeys> keys_;
  bool kr_;
};

}  // namespace

// The id alone decides which pointers are set, with no keychain access: "toss" gives a null `kr`
// and a set `us`, an unknown id gives two nulls.
BarProviderPair deferred_bar_providers(std::string_view provider_id, const std::shared_ptr<ConnectionKeys>& keys) {
  BarProviderPair out;
  // the markets of make_bar_providers below
  const bool kis_or_kiwoom = provider_id == "kis" || provider_id == "kiwoom";
  if (kis_or_kiwoom) out.kr = std::make_shared<DeferredBars>(keys, true);
  if (kis_or_kiwoom || provider_id == "toss") out.us = std::make_shared<DeferredBars>(keys, false);
  return out;
}

// The client must hold the type that matches the id and be non-null; otherwise, as with an empty
// client in fakes, both pointers stay null and nothing is thrown.
BarProviderPair make_bar_providers(std::string_view provider_id, const BrokerClient& client,
                                   const std::string& profile) {
  BarProviderPair out;
  if (provider_id == "kis") {
    if (const auto* kis = std::get_if<std::shared_ptr<KisClient>>(&client); kis && *kis) {
      out.kr = std::make_shared<KisDomesticProvider>(*kis, profile);
      out.us = std::make_shared<KisOverseasProvider>(*kis, profile);
    }
  } else if (provider_id == "kiwoom") {
    if (const auto* kiwoom = std::get_if<std::shared_ptr<KiwoomClient>>(&client); kiwoom && *kiwoom) {
      out.kr = std::make_shared<KiwoomDomesticProvider>(*kiwoom, profile);
      out.us = std::make_shared<KiwoomOverseasProvider>(*kiwoom, profile);
    }
  } else if (provider_id == "toss") {
    // Toss serves US stocks only: its KRX candles do not keep the documented contract
    if (const auto* toss = std::get_if<std::shared_ptr<TossClient>>(&client); toss && *toss) {
      out.us = std::make_shared<TossBarProvider>(*toss, profile);
    }
  }
  return out;
}

}  // namespace priceloom::market_data
