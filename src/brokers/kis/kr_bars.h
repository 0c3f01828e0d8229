#pragma once
// One-minute bars of one KRX stock for one trading day from the KIS daily minute chart, paged
// backwards from the close by a time cursor.
#include <memory>
#include <optional>
#include <string>

#include "bars/provider_frame.h"
#include "brokers/kis/client.h"

namespace priceloom::brokers::kis {

using bars::BarDataset;
using bars::BarFrame;
using bars::BarRequest;
using bars::NormalizedBar;
using bars::ProviderCapabilities;

inline constexpr int KIS_KR_DEFAULT_MAX_PAGES = 40;

class KisDomesticProvider : public BarFrame<KisClient> {
 public:
  static constexpr const char* PROVIDER_ID = "kis";
  KisDomesticProvider(std::shared_ptr<KisClient> client, std::string profile,
                      int max_pages = KIS_KR_DEFAULT_MAX_PAGES)
      : BarFrame(std::move(client), std::move(profile), max_pages) {}

  std::string provider_id() const override { return PROVIDER_ID; }
  ProviderCapabilities capabilities(const std::string& profile) const override;
  BarDataset fetch_bars(const BarRequest& request) const override;
};

// One row of the minute chart (its date falls back to `trading_date` when missing or empty);
// nullopt when a field is missing or does not convert.
std::optional<NormalizedBar> parse_kis_kr_row(const Json& row, const std::string& trading_date);

}  // namespace priceloom::brokers::kis
