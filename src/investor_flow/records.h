#pragma once
// Investor-flow evidence records shared by the broker adapters, the evidence cache and the
// investor-flow service. Plain values built once: mappings keep the producer's insertion order
// but compare without regard to it, sequences compare in order, decimals by value.
#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "calendar/bourse_hours.h"
#include "platform/clock.h"
#include "platform/decimal.h"
#include "platform/json.h"

namespace priceloom::investor_flow {

// JSON equality as a dictionary comparison sees it: object members in any order, at every
// level; arrays in order; integers and floats by numeric value.
bool json_equal_unordered(const Json& a, const Json& b);

// A text-keyed mapping that keeps insertion order; equality ignores the order. Copies share
// their entries until one of them changes (rows are copied far more often than changed).
template <class V>
class FlowMap {
 public:
  using Entry = std::pair<std::string, V>;
  FlowMap() = default;
  FlowMap(std::initializer_list<Entry> entries) {
    for (const auto& [k, v] : entries) set(k, v);
  }

  // inserts, or replaces the value of an existing key in its place
  void set(std::string key, V value) {
    auto& entries = own();
    for (auto& e : entries) {
      if (e.first == key) {
        e.second = std::move(value);
        return;
      }
    }
    entries.emplace_back(std::move(key), std::move(value));
  }
  void reserve(std::size_t count) { own().reserve(count); }
  const V* find(std::string_view key) const {
    for (const auto& e : entries())
      if (e.first == key) return &e.second;
    return nullptr;
  }
  bool contains(std::string_view key) const { return find(key) != nullptr; }
  std::size_t size() const noexcept { return entries().size(); }
  bool empty() const noexcept { return entries().empty(); }
  auto begin() const noexcept { return entries().begin(); }
  auto end() const noexcept { return entries().end(); }

  friend bool operator==(const FlowMap& a, const FlowMap& b) {
    if (a.size() != b.size()) return false;
    return std::all_of(a.begin(), a.end(), [&](const Entry& e) {
      const V* other = b.find(e.first);
      return other != nullptr && *other == e.second;
    });
  }

 private:
  using Entries = std::vector<Entry>;

  const Entries& entries() const noexcept {
    static const Entries none;
    return entries_ ? *entries_ : none;
  }
  // the entries to change: this map's own, copied first while another map shares them
  Entries& own() {
    if (!entries_) {
      entries_ = std::make_shared<Entries>();
    } else if (entries_.use_count() != 1) {
      entries_ = std::make_shared<Entries>(*entries_);
    } else {
      // pairs with the release of the last other owner, whose reads must come before our writes
      std::atomic_thread_fence(std::memory_order_acquire);
    }
    return *entries_;
  }

  std::shared_ptr<Entries> entries_;
};

// A free-form JSON mapping (coverage facts) with dictionary equality.
struct FlowFacts {
  Json value = Json::object();
  FlowFacts() = default;
  FlowFacts(Json v) : value(std::move(v)) {}  // NOLINT: built from a Json object in place
  friend bool operator==(const FlowFacts& a, const FlowFacts& b) { return json_equal_unordered(a.value, b.value); }
};

// measure → unit: net quantity in shares, net amount in millions of won
inline const std::array<std::pair<std::string_view, std::string_view>, 2> UNIT_BY_MEASURE{{
    {"net_quantity", "shares"},
    {"net_amount", "KRW_million"},
}};
inline constexpr std::string_view DEFAULT_MEASURE = "net_quantity";
// the five principal categories whose net figures balance to zero on a settled day
inline constexpr std::array<std::string_view, 5> PRINCIPAL_CATEGORIES{
    "individual", "foreign_registered", "institution_total", "other_corporation", "domestic_foreign"};
// the eight parts that add up to "institution_total" on a settled day
inline constexpr std::array<std::string_view, 8> INSTITUTION_PARTS{
    "financial_investment", "insurance",          "investment_trust", "other_financial",
    "bank",                 "pension_fund",       "private_equity_fund", "government"};

// the unit of a measure, nullopt for a measure outside UNIT_BY_MEASURE
std::optional<std::string_view> unit_by_measure(std::string_view measure);

// One trading day of one stock's flow by investor category. A category listed in `unsettled`
// has no entry in `values`: an unsettled figure is a state, never 0.
struct InvestorFlowRow {
  Day date{};
  std::optional<Decimal> close;
  std::optional<std::int64_t> volume;
  FlowMap<std::int64_t> values;
  std::vector<std::string> unsettled;
  std::string data_state;  // "final" or "provisional"
  bool balance_ok = false;
  std::optional<std::int64_t> principal_sum;
  FlowMap<std::string> raw_categories{};  // category → the provider's own field name(s)

  std::optional<std::int64_t> value(std::string_view name) const;
  bool is_unsettled(std::string_view name) const;
  std::optional<std::string> raw_category(std::string_view name) const;
  // sum of the eight institution parts; nullopt as soon as one of them has no value
  std::optional<std::int64_t> institution_subtotal() const;

  bool operator==(const InvestorFlowRow&) const = default;
};

// One stock's investor flow from one provider and profile; rows newest first.
struct InvestorFlowDataset {
  std::string symbol;
  std::string provider;
  std::string profile;
  std::string market;
  std::vector<InvestorFlowRow> rows;
  std::string data_state;
  FlowFacts coverage;
  std::vector<std::string> warnings;
  std::string measure{DEFAULT_MEASURE};
  std::string unit = "shares";
  std::string source_endpoint{};

  bool operator==(const InvestorFlowDataset&) const = default;
};

// One dated row of a supply-pressure kind.
struct PressureRow {
  Day date{};
  FlowMap<Decimal> measures;
  FlowMap<std::string> raw_fields;
  // the moment of an intraday observation; compared by instant, whatever zone it is read in
  std::optional<calendar::Moment> observed_at{};

  std::optional<Decimal> value(std::string_view name) const;
  std::optional<std::string> raw_field(std::string_view name) const;

  friend bool operator==(const PressureRow& a, const PressureRow& b);
};

// The result for one supply-pressure kind of one stock; never merged with another kind.
struct PressureBlock {
  std::string kind;
  std::string status;  // "ok", "unsupported", "unverified" or the provider's status word
  std::string provider;
  std::string market;
  std::vector<PressureRow> rows;
  std::optional<Day> data_as_of;
  std::string data_completeness;  // "complete", "partial" or "none"
  std::vector<std::string> warnings;
  std::optional<std::string> unavailable_reason;
  FlowFacts coverage;
  std::string granularity = "daily";  // "daily", "intraday" or "unknown"
  FlowMap<std::string> measure_units{};

  bool operator==(const PressureBlock&) const = default;
};

}  // namespace priceloom::investor_flow
