#include "market_data/cobalt_kr_bars.h"
#include "market_data/cobalt_us_bars.h"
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
  }
  return out;
}

}  // namespace priceloom::market_data
