#pragma once
// The investor-flow service the tools call: detailed investor flow and supply pressure of KRX
// stocks. Each request pins one connected broker and one connection generation, reads and fills
// the evidence cache, and answers with a record that says exactly what could not be delivered.
// It never falls back to another provider.
#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "market_data/adapter_index.h"
#include "investor_flow/adapter.h"
#include "investor_flow/records.h"
#include "investor_flow/routing.h"
#include "investor_flow/cache.h"
#include "market_data/runtime.h"
#include "platform/clock.h"
#include "platform/json.h"

namespace priceloom::market_data::flow_service {

using investor_flow::DEFAULT_MEASURE;
using investor_flow::EvidenceCache;
using investor_flow::EvidenceCacheKey;
using investor_flow::EvidenceTableIndex;
using investor_flow::FlowMap;
using investor_flow::InvestorFlowDataset;
using investor_flow::MarketEvidenceProvider;
using investor_flow::PressureBlock;

inline constexpr std::string_view MARKET = "KR";
inline constexpr std::size_t MAX_BATCH_CODES = 30;
// rows asked per supply-pressure kind and stock
inline constexpr std::int64_t DEFAULT_ROW_LIMIT = 30;
// the adapter contract keys of daily investor flow, as reported in data_availability
inline constexpr std::array<std::string_view, 3> FLOW_CAPABILITIES{
    "kr.investor_flow.daily.total", "kr.investor_flow.daily.breakdown", "kr.investor_flow.daily.buy_sell"};
// the most daily rows one stock is asked for
inline constexpr std::int64_t MAX_FLOW_ROWS = 120;
// cache capability of daily investor flow (the measure is the variant)
inline constexpr std::string_view FLOW_CACHE_CAPABILITY = "kr.investor_flow.daily";

struct EntityFailure {
  std::string code;
  std::string reason;
  bool operator==(const EntityFailure&) const = default;
};

// data_availability: {"requested": [keys], "returned": [keys], "unavailable": [{capability, reason}]}
struct EvidenceResult {
  bool ok = false;
  std::optional<std::string> provider;
  std::optional<std::string> profile;
  std::string market{MARKET};
  Json data_availability = Json::object();
  std::vector<InvestorFlowDataset> records;
  Json coverage = Json::object();
  std::vector<std::string> warnings;
  std::optional<std::string> error_code;
  std::string measure{DEFAULT_MEASURE};
  std::string unit = "shares";
  std::optional<std::string> alternative_provider{};

  bool operator==(const EvidenceResult&) const = default;
};

struct BatchEvidenceResult {
  bool ok = false;
  std::optional<std::string> provider;
  std::optional<std::string> profile;
  std::string market{MARKET};
  Json data_availability = Json::object();
  std::vector<InvestorFlowDataset> records;
  Json coverage = Json::object();
  std::vector<std::string> warnings;
  std::optional<std::string> error_code;
  std::vector<EntityFailure> entity_failures{};
  std::string measure{DEFAULT_MEASURE};
  std::string unit = "shares";
  std::optional<std::string> alternative_provider{};

  bool operator==(const BatchEvidenceResult&) const = default;
};

// One block per requested kind; kinds are never summed.
struct PressureResult {
  bool ok = false;
  std::optional<std::string> provider;
  std::optional<std::string> profile;
  std::string market{MARKET};
  FlowMap<PressureBlock> blocks;
  Json coverage = Json::object();
  std::vector<std::string> warnings;
  std::optional<std::string> error_code;

  bool operator==(const PressureResult&) const = default;
};

struct BatchPressureResult {
  bool ok = false;
  std::optional<std::string> provider;
  std::optional<std::string> profile;
  std::string market{MARKET};
  FlowMap<FlowMap<PressureBlock>> entities;  // code → kind → block
  std::vector<EntityFailure> entity_failures;
  Json coverage = Json::object();
  std::vector<std::string> warnings;
  std::optional<std::string> error_code;
  FlowMap<PressureBlock> fallback_blocks{};

  bool operator==(const BatchPressureResult&) const = default;
};

// Arguments of the investor-flow requests (a code, or codes, given apart).
struct FlowQuery {
  std::int64_t days = 20;
  std::string measure{DEFAULT_MEASURE};
  std::string source = "auto";
  std::optional<Day> base_date{};
};

// Arguments of the supply-pressure requests.
struct PressureQuery {
  std::vector<std::string> kinds;
  std::int64_t days = 30;
  std::string source = "auto";
  std::optional<Day> base_date{};
};

struct EvidenceServiceOptions {
  std::optional<Day> base_date{};                                 // fixed for every request
  std::optional<std::vector<std::string>> public_providers{};    // none: the registry's ids
  bool release_override = false;                                  // "verifying" counts as available
  std::shared_ptr<const EvidenceCache> cache{};                   // none: no cache reads or writes
  // where routing reads the adapters' tables and the release gate; none: the product's
  const investor_flow::routing::EvidenceCatalogue* catalogue = nullptr;
  // the latest KRX trading day whose regular session has opened; none: the market calendar
  std::function<Day()> market_day{};
  // builds the runtime when none was given, at the first request that needs it (none: the
  // product's ProviderRuntime)
  std::function<std::shared_ptr<ProviderRuntimeInterface>()> runtime_factory{};
};

// the request context: one snapshot and the public providers' connection capabilities
struct RequestContext {
  std::shared_ptr<ProviderRuntimeInterface> runtime;
  ProviderSnapshot snapshot;
  Json caps = Json::object();  // provider id → connection capabilities, in public order
};

// distinct codes as text, trimmed, first occurrences in order; blanks dropped
std::vector<std::string> unique(const Json& codes);
std::vector<std::string> unique(const std::vector<std::string>& codes);
// InvalidValueError when more than MAX_BATCH_CODES distinct codes are named
void guard_batch_size(const std::vector<std::string>& unique_codes);
// the refused single-stock envelope of a routing error
EvidenceResult error_result(const investor_flow::routing::EvidenceRouterError& exc, const std::vector<std::string>& requested,
                            const std::string& measure);
// (returned keys, unavailable entries) of the adapter's investor-flow table
std::pair<std::vector<std::string>, Json> flow_availability(const MarketEvidenceProvider& adapter,
                                                            const EvidenceTableIndex& adapters = evidence_adapters());
// the provider status word an adapter's error carries ("" when none)
std::string provider_status_of(const std::exception& e);

// whether the answer lost anything it was sent or asked for: a walk cut short, rows that
// could not be read, a date that came twice with different values
bool dataset_lost_rows(const InvestorFlowDataset& dataset);
// "none" without rows; "partial" when rows were lost or a row is not settled; else "complete"
std::string dataset_completeness(const InvestorFlowDataset& dataset);

// the cache payload of a dataset
Json dataset_to_cache(const InvestorFlowDataset& dataset);
// a dataset rebuilt from a cache payload; throws on a payload the writer never produced
InvestorFlowDataset dataset_from_cache(const Json& payload, const std::string& symbol, const std::string& provider,
                                       const std::string& profile, const std::string& measure);

// the single-stock answer inside a one-code pressure batch: the code's blocks, else the
// batch's state blocks
PressureResult pressure_of_one(const BatchPressureResult& batch, const std::string& code);

// a non-fetched kind's block: its status, reason and Korean message from the state word
PressureBlock state_block(const std::string& kind, const std::string& state, const std::string& provider,
                          const std::optional<std::string>& reason, const std::string& granularity = "unknown");

class EvidenceService {
 public:
  explicit EvidenceService(std::shared_ptr<ProviderRuntimeInterface> runtime = nullptr, EvidenceServiceOptions options = {});

  EvidenceResult investor_flow(const std::string& code, const FlowQuery& query = {});
  BatchEvidenceResult investor_flow_batch(const std::vector<std::string>& codes, const FlowQuery& query = {});
  PressureResult supply_pressure(const std::string& code, const PressureQuery& query);
  BatchPressureResult supply_pressure_batch(const std::vector<std::string>& codes, const PressureQuery& query);

  // the given day (InvalidValueError for a day after today in Seoul), else the fixed one, else
  // the latest KRX trading day
  Day resolve_base_date(const std::optional<Day>& given) const;
  Day latest_trading_day() const;
  // the runtime, its snapshot and the capabilities; EvidenceRouterError "state_unreadable" when
  // the state file is there but cannot be read
  RequestContext context();
  std::shared_ptr<MarketEvidenceProvider> adapter(ProviderRuntimeInterface& runtime, const ProviderSnapshot& snapshot,
                                                  const std::string& provider) const;

  // cache glue; every miss or failure is silent to the request. `look`: the call's one look at
  // the cache (set whenever there is a cache)
  std::optional<EvidenceCacheKey> flow_key(const std::string& provider, const std::string& profile,
                                           const std::string& code, const std::string& measure) const;
  std::optional<InvestorFlowDataset> cached_flow(const std::string& provider, const MarketEvidenceProvider& adapter,
                                                 const std::string& code, const std::string& measure,
                                                 std::int64_t generation, Day day, std::int64_t row_limit,
                                                 EvidenceCache::Look* look) const;
  void store_flow(const std::string& provider, const MarketEvidenceProvider& adapter, const std::string& code,
                  const std::string& measure, std::int64_t generation, Day day, const InvestorFlowDataset& dataset,
                  EvidenceCache::Look* look) const;

  // kinds in order, repeats dropped; InvalidValueError at the first unknown kind
  static std::vector<std::string> clean_kinds(const std::vector<std::string>& kinds);

  const std::shared_ptr<const EvidenceCache>& cache() const noexcept { return options_.cache; }

 private:
  const investor_flow::routing::EvidenceCatalogue& catalogue() const;
  std::shared_ptr<ProviderRuntimeInterface> runtime();

  std::shared_ptr<ProviderRuntimeInterface> runtime_;
  std::mutex runtime_mutex_;
  // cache reads and writes of concurrent requests run one at a time
  mutable std::mutex cache_mutex_;
  EvidenceServiceOptions options_;
  investor_flow::routing::EvidenceCatalogue product_catalogue_;
};

}  // namespace priceloom::market_data::flow_service
