#pragma once
// The KIS exchange code and symbol of a US bar request. The exchange is never guessed: a
// missing or unknown venue is refused, never tried exchange by exchange.
#include <string>
#include <string_view>
#include <utility>
#include <optional>

#include "platform/error.h"

namespace priceloom::brokers::kis {

inline constexpr std::string_view REGULAR_EXCHANGES[] = {"NYS", "NAS", "AMS"};
inline constexpr std::string_view DAYTIME_EXCHANGES[] = {"BAY", "BAA", "BAQ"};

// A refused symbol or venue: "symbol_empty" or "exchange_unresolved" with a Korean message.
class SymbolMappingError : public InvalidValueError {
 public:
  SymbolMappingError(std::string code, std::string message)
      : InvalidValueError(std::move(message)), code_(std::move(code)) {}
  std::string_view type_name() const noexcept override { return "SymbolMappingError"; }
  const std::string& code() const noexcept { return code_; }

 private:
  std::string code_;
};

struct UsSymbolOptions {
  std::string session = "regular";
};

// (exchange code, KIS symbol); the session only by name: resolve_us_symbol(s, v, {.session = …})
std::pair<std::string, std::string> resolve_us_symbol(const std::optional<std::string>& symbol,
                                                      const std::optional<std::string>& venue,
                                                      const UsSymbolOptions& options = {});

}  // namespace priceloom::brokers::kis
