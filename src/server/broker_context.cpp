/*
 * Holds one lazily built runtime and one bar service per context, plus a lazily created context
 * for the process. The context's mu_ guards its two members, while context_mu guards the installed
 * pointer.
 */
#include "server/broker_context.h"

namespace priceloom::server {

BrokerContext::BrokerContext(RuntimeFactory factory, market_data::BarServiceOptions bar_options)
    : factory_(std::move(factory)), bar_options_(std::move(bar_options)) {}

std::shared_ptr<market_data::ProviderRuntimeInterface> BrokerContext::runtime() {
  std::lock_guard lock(mu_);
  if (!runtime_) runtime_ = factory_ ? factory_() : std::make_shared<market_data::ProviderRuntime>();
  return runtime_;
}

market_data::BarService& BrokerContext::bar_service() {
  // Fetched before the lock is taken: runtime() locks the same non-recursive mu_, so calling it
  // with the lock held would deadlock.
  auto rt = runtime();
  std::lock_guard lock(mu_);
  if (!bars_) bars_ = std::make_unique<market_data::BarService>(std::move(rt), bar_options_);
  return *bars_;
}

namespace {

std::mutex context_mu;
std::shared_ptr<BrokerContext> installed;

}  // namespace

std::shared_ptr<BrokerContext> broker_context() {
  std::lock_guard lock(context_mu);
  if (!installed) installed = std::make_shared<BrokerContext>();
  return installed;
}

namespace testing {

void set_broker_context(std::shared_ptr<BrokerContext> context) {
  std::lock_guard lock(context_mu);
  installed = std::move(context);
}

}  // namespace testing

}  // namespace priceloom::server
