#pragma once
// US minute, daily, weekly and monthly bars over the US price history.
#include <optional>
#include <string>

#include "calendar/bourse_hours.h"
#include "bars/records.h"
#include "platform/json.h"

namespace priceloom::bars {

class YahooBarProvider : public BarProvider {
 public:
  static constexpr const char* PROVIDER_ID = "yahoo";
  static constexpr const char* SOURCE_ENDPOINT = "yahoo_history";
  std::string provider_id() const override { return PROVIDER_ID; }
  ProviderCapabilities capabilities(const std::string& profile) const override;
  // Regular-session bars only; rows with a missing price or volume are dropped and counted,
  // never read as 0. The newest bar's completeness is unknown. History failures pass through.
  BarDataset fetch_bars(const BarRequest& request) const override;
};

// an ISO-8601 date or date-time text, with its offset when written; nullopt for anything else
std::optional<calendar::IsoDateTime> to_bar_datetime(const Json& value);

}  // namespace priceloom::bars
