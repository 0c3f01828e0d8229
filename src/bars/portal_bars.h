#pragma once
// Daily, weekly and monthly KRX bars over the Korean portal's chart rows.
#include <optional>
#include <string>

#include "bars/records.h"
#include "platform/json.h"

namespace priceloom::bars {

class HanwebBarProvider : public BarProvider {
 public:
  static constexpr const char* PROVIDER_ID = "hanweb";
  std::string provider_id() const override { return PROVIDER_ID; }
  ProviderCapabilities capabilities(const std::string& profile) const override;
  // Bars 09:00–15:30 Seoul time on each row's date; the newest bar's completeness is unknown.
  // Portal failures pass through unchanged.
  BarDataset fetch_bars(const BarRequest& request) const override;
};

// the day of eight leading digits (YYYYMMDD, any separators) at midnight, or nullopt
std::optional<Day> parse_bar_date(const Json& raw);

}  // namespace priceloom::bars
