#pragma once
// What a provider's connection-capabilities record says of the connection itself, read alike by
// the bar service and the evidence routing, and the refusal both give when a provider cannot
// serve a capability.
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json.h"

namespace priceloom::connections {

// Whether a connection-capabilities record says connected: a null or empty record, or a falsy
// "connected", is not. A non-empty record that is not a mapping is refused (InvalidValueError).
bool is_connected_record(const Json& record);

// "<provider> 가 연결되어 있지 않습니다. ..." without a tail
std::string not_connected_text(const std::string& provider);

// one provider id in, its state word for the capability in question out
using StateOf = std::function<std::string(const std::string&)>;

// the first public provider other than `exclude` whose state is exactly "available"
std::optional<std::string> alternative_for(std::string_view capability, std::string_view exclude,
                                           const StateOf& state_of, const std::vector<std::string>& public_ids);

// Why a provider cannot serve a capability: its status word, code and message, and another
// connected provider that could serve (guidance only).
struct ProviderRefusal {
  std::string provider_status;  // "not_configured" or "unsupported"
  std::string error_code;
  std::string message;
  std::optional<std::string> alternative{};
};

// The refusal of a provider whose state is not "available"; `strict` adds the tail of an
// explicitly requested source. No alternative is looked up for a provider not connected.
// "unknown" is a capability its connection test could not settle.
ProviderRefusal refusal_for_state(const std::string& provider, const std::string& capability,
                                  const std::string& state, const StateOf& state_of,
                                  const std::vector<std::string>& public_ids, bool strict);

}  // namespace priceloom::connections
