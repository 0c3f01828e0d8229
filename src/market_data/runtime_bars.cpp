#include "market_data/amber_kr_bars.h"
#include "market_data/amber_us_bars.h"
#include "market_data/cobalt_kr_bars.h"
#include "market_data/cobalt_us_bars.h"
#include "market_data/jade_bars.h"
#include "market_data/runtime.h"

namespace priceloom::market_data {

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
