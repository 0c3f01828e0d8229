#pragma once
// Regular-session one-minute bars of one US stock for one business day from Kiwoom's US chart
// (usa06011): a 24-hour stream, newest first, whose rows are picked by their business date.
#include <memory>
#include <string>

#include "brokers/kiwoom/client.h"
#include "bars/provider_frame.h"

namespace priceloom::brokers::kiwoom {

using bars::BarDataset;
using bars::BarFrame;
using bars::BarRequest;
using bars::ProviderCapabilities;

inline constexpr int KIWOOM_US_DEFAULT_MAX_PAGES = 40;

class KiwoomOverseasProvider : public BarFrame<KiwoomClient> {
 public:
  static constexpr const char* PROVIDER_ID = "kiwoom";
  KiwoomOverseasProvider(std::shared_ptr<KiwoomClient> client, std::string profile,
                         int max_pages = KIWOOM_US_DEFAULT_MAX_PAGES)
      : BarFrame(std::move(client), std::move(profile), max_pages) {}

  std::string provider_id() const override { return PROVIDER_ID; }
  ProviderCapabilities capabilities(const std::string& profile) const override;
  // a venue or ticker the chart cannot take raises KiwoomSymbolMappingError before any request
  BarDataset fetch_bars(const BarRequest& request) const override;
};

}  // namespace priceloom::brokers::kiwoom
