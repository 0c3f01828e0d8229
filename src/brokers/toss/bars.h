#pragma once
// Regular-session one-minute bars of one US stock for one trading day from the Toss candle
// inquiry, paged backwards by its inclusive `before` bound. KRX requests are refused: Toss's KRX
// candles do not keep the documented contract (end-labelled times, mixed volume, no closing print).
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "bars/provider_frame.h"
#include "brokers/toss/client.h"

namespace priceloom::brokers::toss {

using bars::BarDataset;
using bars::BarFrame;
using bars::BarRequest;
using bars::NormalizedBar;
using bars::ProviderCapabilities;

inline constexpr int TOSS_DEFAULT_MAX_PAGES = 40;
inline constexpr int TOSS_PAGE_SIZE = 200;

// One market of the candle inquiry: its zone, regular session (both ends included) and the
// currency every adopted candle must carry.
struct TossMarket {
  std::string_view market;
  calendar::Zone tz;
  std::string_view tz_name;
  calendar::TimeOfDay open;
  calendar::TimeOfDay close;
  std::string_view currency;
};
// the row of `market`, or nullptr
const TossMarket* toss_market(std::string_view market);

class TossBarProvider : public BarFrame<TossClient> {
 public:
  static constexpr const char* PROVIDER_ID = "toss";
  TossBarProvider(std::shared_ptr<TossClient> client, std::string profile, int max_pages = TOSS_DEFAULT_MAX_PAGES)
      : BarFrame(std::move(client), std::move(profile), max_pages) {}

  std::string provider_id() const override { return PROVIDER_ID; }
  ProviderCapabilities capabilities(const std::string& profile) const override;
  BarDataset fetch_bars(const BarRequest& request) const override;
};

// One candle as a one-minute bar in the market's zone, seconds dropped; nullopt when a field is
// missing or does not read, the timestamp has no offset, or the currency is not the market's.
std::optional<NormalizedBar> parse_toss_candle(const Json& candle, const TossMarket& market);

}  // namespace priceloom::brokers::toss
