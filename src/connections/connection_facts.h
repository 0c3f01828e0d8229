#pragma once
// What a provider's connection-capabilities record says of the connection itself, read alike by
// the bar service and the evidence routing.
#include "platform/json.h"

namespace priceloom::market_data {

// Whether a connection-capabilities record says connected: a null or empty record, or a falsy
// "connected", is not. A non-empty record that is not a mapping is refused (InvalidValueError).
bool is_connected_record(const Json& record);

}  // namespace priceloom::market_data
