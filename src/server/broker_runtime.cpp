/*
 * Builds one provider runtime through call_once, so concurrent first callers wait for a single
 * construction and share its result.
 */
#include "server/broker_runtime.h"

#include <mutex>

namespace priceloom::server {

std::shared_ptr<market_data::ProviderRuntimeInterface> shared_provider_runtime() {
  static std::once_flag once;
  static std::shared_ptr<market_data::ProviderRuntimeInterface> runtime;
  std::call_once(once, [] { runtime = std::make_shared<market_data::ProviderRuntime>(); });
  return runtime;
}

}  // namespace priceloom::server
