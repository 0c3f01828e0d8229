#pragma once
// Minute bars of US stocks (NYS, NAS, AMS) from the KIS overseas minute chart, paged backwards
// by its KEYB key; regular-session rows only, times on the New York wall clock.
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

inline constexpr int KIS_US_DEFAULT_MAX_PAGES = 30;
inline constexpr int KIS_US_MAX_ROWS_PER_CALL = 120;

class KisOverseasProvider : public BarFrame<KisClient> {
 public:
  static constexpr const char* PROVIDER_ID = "kis";
  KisOverseasProvider(std::shared_ptr<KisClient> client, std::string profile,
                      int max_pages = KIS_US_DEFAULT_MAX_PAGES)
      : BarFrame(std::move(client), std::move(profile), max_pages) {}

  std::string provider_id() const override { return PROVIDER_ID; }
  ProviderCapabilities capabilities(const std::string& profile) const override;
  // the trading date is optional: without one, paging starts at the newest bar
  BarDataset fetch_bars(const BarRequest& request) const override;
};

// One row of the overseas chart as a bar of `minutes`; nullopt when it does not convert.
std::optional<NormalizedBar> parse_kis_us_row(const Json& row, int minutes, const std::string& interval);

}  // namespace priceloom::brokers::kis
