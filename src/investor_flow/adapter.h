#pragma once
// The contract a broker's investor-flow adapter meets, and the static capability tables of
// each adapter type, reachable by provider id without building an adapter or connecting.
#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "investor_flow/records.h"
#include "platform/clock.h"

namespace priceloom::investor_flow {

// text → text (capability → verdict, kind → granularity or reason word), in the adapter's order
using EvidenceTable = FlowMap<std::string>;

// Named arguments of fetch_investor_flow; what is left out takes the adapter's own default.
struct InvestorFlowRequest {
  Day base_date{};                       // the reference trading day (required)
  std::optional<std::string> measure{};  // "net_quantity" or "net_amount"
  std::optional<std::int64_t> row_limit{};
};

// Named arguments of fetch_supply_pressure.
struct SupplyPressureRequest {
  std::vector<std::string> kinds;  // one block comes back per kind (required)
  Day base_date{};                 // required
  std::optional<std::int64_t> lookback_days{};
  std::optional<std::int64_t> row_limit{};
};

// A broker's investor-flow adapter. Several fetches may be in flight on one instance at once
// (one per stock of a batch, on worker threads): implementations are thread-safe.
class MarketEvidenceProvider {
 public:
  virtual ~MarketEvidenceProvider() = default;
  virtual std::string provider_id() const = 0;
  virtual std::string profile() const = 0;
  // Throws on a refused argument (unknown measure) or a provider failure that leaves nothing to
  // return; unsettled figures and partial deliveries are reported inside the dataset.
  virtual InvestorFlowDataset fetch_investor_flow(const std::string& symbol, const InvestorFlowRequest& request) = 0;
  // One block per requested kind, keyed by kind; a failed kind is a block carrying its status.
  // Throws on an unknown kind or a failure that leaves nothing to return.
  virtual FlowMap<PressureBlock> fetch_supply_pressure(const std::string& symbol,
                                                       const SupplyPressureRequest& request) = 0;
};

// What an adapter type must offer: the interface, plus its four static tables (each call a
// fresh mapping).
template <class T>
concept EvidenceAdapter = std::derived_from<T, MarketEvidenceProvider> && requires {
  { T::capabilities() } -> std::same_as<EvidenceTable>;
  { T::pressure_capabilities() } -> std::same_as<EvidenceTable>;
  { T::pressure_granularity() } -> std::same_as<EvidenceTable>;
  { T::pressure_unavailable_reasons() } -> std::same_as<EvidenceTable>;
};

// The static tables of one adapter type.
struct EvidenceTables {
  EvidenceTable (*capabilities)() = nullptr;                 // investor-flow capability → verdict
  EvidenceTable (*pressure_capabilities)() = nullptr;        // kind → verdict
  EvidenceTable (*pressure_granularity)() = nullptr;         // kind → "daily" / "intraday"
  EvidenceTable (*pressure_unavailable_reasons)() = nullptr;  // kind → reason word
};

template <EvidenceAdapter T>
EvidenceTables evidence_tables_of() {
  return EvidenceTables{&T::capabilities, &T::pressure_capabilities, &T::pressure_granularity,
                        &T::pressure_unavailable_reasons};
}

// Provider id → tables of its adapter type. Filled once by whoever knows the adapter types,
// then only read (safe from any thread).
class EvidenceTableIndex {
 public:
  EvidenceTableIndex() = default;
  EvidenceTableIndex(std::vector<std::pair<std::string, EvidenceTables>> entries);
  template <EvidenceAdapter T>
  void add(std::string provider_id) {
    add(std::move(provider_id), evidence_tables_of<T>());
  }
  // a later entry for the same id replaces the earlier one
  void add(std::string provider_id, EvidenceTables tables);
  // the tables of a provider id, nullopt for an id without an evidence adapter
  std::optional<EvidenceTables> find(std::string_view provider_id) const;
  std::vector<std::string> ids() const;

 private:
  std::vector<std::pair<std::string, EvidenceTables>> entries_;
};

}  // namespace priceloom::investor_flow
