#pragma once
// Kiwoom's exchange code for a US venue and the ticker forms its US chart is known to take.
// Nothing is guessed: an unknown venue or an unverified symbol form is refused.
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/error.h"

namespace priceloom::brokers::kiwoom {

// venue code → Kiwoom stex_tp, in this order
inline constexpr std::pair<std::string_view, std::string_view> KIWOOM_VENUE_TO_STEX[] = {
    {"NYS", "NY"}, {"NAS", "ND"}, {"AMS", "NA"}};

// A venue or symbol the Kiwoom US chart cannot be asked for. Not an invalid-argument error:
// callers read it as something this broker does not have.
class KiwoomSymbolMappingError : public Error {
 public:
  explicit KiwoomSymbolMappingError(std::string message) : Error(std::move(message)) {}
  std::string_view type_name() const noexcept override { return "KiwoomSymbolMappingError"; }
  const std::string& provider_status() const noexcept {
    static const std::string status = "entity_not_found";
    return status;
  }
};

// "NYS" → "NY", "NAS" → "ND", "AMS" → "NA"; exact codes only (no trimming, no case change)
std::string to_stex_tp(const std::optional<std::string>& venue);
// the trimmed, upper-cased ticker when it is ASCII letters and digits only
std::string validate_ticker(const std::optional<std::string>& symbol);

}  // namespace priceloom::brokers::kiwoom
