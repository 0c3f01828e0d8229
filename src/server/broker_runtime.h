#pragma once
// The one provider runtime of the tool server, shared by every broker-side tool.
#include <memory>

#include "market_data/runtime.h"

namespace priceloom::server {

// Built at the first call (product home, platform keychain, process transport), so a server
// that never touches a broker starts without it; the same object afterwards.
std::shared_ptr<market_data::ProviderRuntimeInterface> shared_provider_runtime();

}  // namespace priceloom::server
