#pragma once
// The broker side of the tool server: the one provider runtime (product home, OS keychain, real
// transport) and the services built over it. Nothing is built until a tool first asks, so a
// server that never touches a broker starts and runs as before.
#include <functional>
#include <memory>
#include <mutex>

#include "market_data/bar_service.h"
#include "market_data/runtime.h"

namespace priceloom::server {

class BrokerContext {
 public:
  using RuntimeFactory = std::function<std::shared_ptr<market_data::ProviderRuntimeInterface>()>;

  // factory nullptr: the product runtime with its defaults
  explicit BrokerContext(RuntimeFactory factory = nullptr, market_data::BarServiceOptions bar_options = {});

  // built on first use; the same object for the life of the context
  std::shared_ptr<market_data::ProviderRuntimeInterface> runtime();
  market_data::BarService& bar_service();

 private:
  RuntimeFactory factory_;
  market_data::BarServiceOptions bar_options_;
  std::mutex mu_;
  std::shared_ptr<market_data::ProviderRuntimeInterface> runtime_;
  std::unique_ptr<market_data::BarService> bars_;
};

// The context of this process (shared, so a test that swaps it cannot pull it from under a call).
std::shared_ptr<BrokerContext> broker_context();

namespace testing {
// Replaces the process's context until reset with nullptr (tests only).
void set_broker_context(std::shared_ptr<BrokerContext> context);
}  // namespace testing

}  // namespace priceloom::server
