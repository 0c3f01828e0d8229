/*
 * Builds the two collaborators an evidence service works with: a runtime that answers with
 * connection snapshots, and adapters that answer with daily rows or pressure blocks. A test
 * connects an adapter to the runtime and names a primary; a snapshot then describes that
 * connection and the runtime hands out the adapter by provider id. A script set on an adapter
 * replaces its default answer, and may change the runtime in the middle of a fetch so that the
 * next snapshot differs. Adapter, runtime and gate each hold their own mutex, because several
 * codes may be fetched at once.
 */
#pragma once
// A provider runtime and evidence adapters for the investor-flow service tests: connection
// state built in memory with a generation a test can move, adapters scripted per code that
// count their calls.
#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "calendar/bourse_hours.h"
#include "market_data/investor_flow_service.h"
#include "market_data/runtime.h"
#include "platform/clock.h"
#include "platform/decimal.h"

namespace priceloom::market_data::test {

using connections::ProviderRegistry;
using connections::registry;
using investor_flow::FlowFacts;
using investor_flow::FlowMap;
using investor_flow::InvestorFlowDataset;
using investor_flow::InvestorFlowRequest;
using investor_flow::InvestorFlowRow;
using investor_flow::MarketEvidenceProvider;
using investor_flow::PressureBlock;
using investor_flow::PressureRow;
using investor_flow::SupplyPressureRequest;

inline Day fd_day(int y, unsigned m, unsigned d) { return Day{date::year{y}, date::month{m}, date::day{d}}; }

// `count` daily rows on the KRX trading days ending at `newest` (newest first), all final
// unless the newest is marked provisional
inline InvestorFlowDataset fd_dataset(const std::string& code, int count, Day newest, bool provisional_newest = false,
                                      const std::string& provider = "kiwoom") {
  InvestorFlowDataset out;
  out.symbol = code;
  out.provider = provider;
  out.profile = "real";
  out.market = "KR";
  out.data_state = provisional_newest ? "provisional" : "final";
  out.coverage = FlowFacts(Json{{"rows", count}, {"complete", true}});
  out.measure = "net_quantity";
  out.unit = "shares";
  out.source_endpoint = "ka10059";
  const auto trading = [](Day d) {
    return calendar::weekday_index(d) < 5 && !calendar::krx_holiday_name(d).has_value();
  };
  // A newest day without trading falls back to the trading day before it: asked for Saturday
  // 2026-12-05, the rows start on Friday 2026-12-04.
  Day day = trading(newest) ? newest : calendar::shift_trading_day(newest, -1, calendar::krx_holiday_name);
  for (int i = 0; i < count; ++i, day = calendar::shift_trading_day(day, -1, calendar::krx_holiday_name)) {
    InvestorFlowRow row;
    row.date = day;
    // Closes run 71200.5, 71201.5 and so on going back in time, so rows that are swapped or
    // dropped do not compare equal. Parsing text keeps the half exact.
    row.close = Decimal::parse(fmt::format("{}.5", 71200 + i));
    row.volume = 1000 + i;
    // The three values cancel out on every row, (100 - i) + (-60 + i) - 40 = 0, which is what
    // makes the zero principal sum and the balance flag below true. Changing one of them means
    // changing another.
    row.values = {{"individual", 100 - i}, {"foreign_registered", -60 + i}, {"institution_total", -40}};
    row.raw_categories = {{"individual", "ind_invsr"}, {"foreign_registered", "frgnr_invsr"},
                          {"institution_total", "orgn"}};
    row.data_state = provisional_newest && i == 0 ? "provisional" : "final";
    row.balance_ok = true;
    row.principal_sum = 0;
    out.rows.push_back(std::move(row));
  }
  return out;
}

// the dataset with the fourteen categories of the richer provider on every row, as wide as a
// real answer
inline InvestorFlowDataset fd_wide(InvestorFlowDataset dataset) {
  static const char* const categories[][2] = {
      {"individual", "ind_invsr"},       {"foreign_registered", "frgnr_invsr"}, {"institution_total", "orgn"},
      {"other_corporation", "etc_corp"}, {"domestic_foreign", "natfor"},        {"financial_investment", "fnnc_invt"},
      {"insurance", "insrnc"},           {"investment_trust", "invtrt"},        {"other_financial", "etc_fnnc"},
      {"bank", "bank"},                  {"pension_fund", "penfnd_etc"},        {"private_equity_fund", "samo_fund"},
      {"government", "natn"},            {"foreign", "frgnr_invsr+natfor"}};
  // Runs on across rows, so no two cells share a value. The first is -1234567 + 7919 = -1226648,
  // and the sign turns at cell 156 (797), the second category of the twelfth row, so long datasets
  // hold both signs.
  std::int64_t n = 0;
  for (auto& row : dataset.rows)
    for (const auto& [name, field] : categories) {
      row.values.set(name, -1234567 + 7919 * ++n);
      row.raw_categories.set(name, field);
    }
  return dataset;
}

// Makes a block with a single row. Any status other than "ok" turns both the completeness and the
// coverage to partial, so a test picks a partial block by its status alone.
inline PressureBlock fd_block(const std::string& kind, const std::string& status, const std::string& provider,
                              Day day) {
  PressureBlock block;
  block.kind = kind;
  block.status = status;
  block.provider = provider;
  block.market = "KR";
  block.data_as_of = day;
  block.data_completeness = status == "ok" ? "complete" : "partial";
  PressureRow row;
  row.date = day;
  row.measures = {{"net", Decimal::parse("12.5")}};
  row.raw_fields = {{"net", "net_qty"}};
  block.rows.push_back(row);
  block.coverage = FlowFacts(Json{{"rows", 1}, {"complete", status == "ok"}});
  return block;
}

// An adapter scripted per call; thread-safe counters and request log.
class FdAdapter : public MarketEvidenceProvider {
 public:
  FdAdapter(std::string provider, std::string profile = "real") : provider_(std::move(provider)), profile_(std::move(profile)) {}
  std::string provider_id() const override { return provider_; }
  std::string profile() const override { return profile_; }

  InvestorFlowDataset fetch_investor_flow(const std::string& symbol, const InvestorFlowRequest& request) override {
    {
      // The lock covers the log only and is released before the script runs. A script that waits
      // for other fetches, as with FdGate, would otherwise block them here and run into its
      // timeout.
      std::lock_guard lock(mu_);
      flow_codes.push_back(symbol);
      flow_requests.push_back(request);
    }
    ++flow_calls;
    if (on_flow) return on_flow(symbol, request);
    // Unscripted, the adapter answers with as many final rows as were asked for, ending at the
    // requested base date.
    return fd_dataset(symbol, static_cast<int>(request.row_limit.value_or(30)), request.base_date, false, provider_);
  }

  FlowMap<PressureBlock> fetch_supply_pressure(const std::string& symbol,
                                               const SupplyPressureRequest& request) override {
    {
      std::lock_guard lock(mu_);
      pressure_requests.push_back(request);
    }
    ++pressure_calls;
    if (on_pressure) return on_pressure(symbol, request);
    FlowMap<PressureBlock> out;
    for (const auto& kind : request.kinds) out.set(kind, fd_block(kind, "ok", provider_, request.base_date));
    return out;
  }

  std::function<InvestorFlowDataset(const std::string&, const InvestorFlowRequest&)> on_flow;
  std::function<FlowMap<PressureBlock>(const std::string&, const SupplyPressureRequest&)> on_pressure;
  std::atomic<int> flow_calls{0};
  std::atomic<int> pressure_calls{0};
  // Entries stand in order of arrival, which for codes fetched at once may differ from the order
  // asked.
  std::vector<std::string> flow_codes;
  std::vector<InvestorFlowRequest> flow_requests;
  std::vector<SupplyPressureRequest> pressure_requests;

 private:
  std::string provider_;
  std::string profile_;
  std::mutex mu_;
};

// The runtime over an in-memory connection state: the listed providers connected (verified
// "real" profile), a primary, and a generation per provider that tests may move at any time.
class FdRuntime : public ProviderRuntimeInterface {
 public:
  // The registry is kept by reference, so one passed in has to outlive the runtime; the tests make
  // theirs static.
  explicit FdRuntime(const ProviderRegistry& reg = registry()) : reg_(reg) {}

  void connect(const std::string& provider, std::shared_ptr<MarketEvidenceProvider> adapter, std::int64_t generation = 1) {
    std::lock_guard lock(mu_);
    generations_[provider] = generation;
    adapters_[provider] = std::move(adapter);
  }
  void set_primary(std::optional<std::string> provider) {
    std::lock_guard lock(mu_);
    primary_ = std::move(provider);
  }
  // The next snapshot carries the new generation; snapshots already handed out keep the old one.
  void bump(const std::string& provider) {
    std::lock_guard lock(mu_);
    ++generations_[provider];
  }
  // the connection removed and made again: the same generation under a new credential
  void recreate(const std::string& provider) {
    std::lock_guard lock(mu_);
    ++remade_[provider];
  }
  // the adapter is withheld (credentials unusable) with this issue
  void withhold(std::optional<std::string> issue) {
    std::lock_guard lock(mu_);
    withheld_ = true;
    issue_ = std::move(issue);
  }

  ProviderSnapshot snapshot() override {
    ++snapshots;
    Json state{{"state_version", 2}, {"routing_generation", 1}, {"data_source_mode", "auto"},
               {"providers", Json::object()}, {"pending_operations", Json::array()}};
    std::lock_guard lock(mu_);
    state["primary_provider"] = primary_ ? Json(*primary_) : Json(nullptr);
    for (const auto& [provider, generation] : generations_) {
      // The reference is "r1" until recreate() is called and "r2" after the first call. That is
      // the one thing that tells a remade connection from the old one, since its generation stays
      // the same.
      Json profile{{"credential_ref", "r" + std::to_string(1 + remade_[provider])},
                   {"verified", true},
                   {"verified_at", "2026-01-01T00:00:00+00:00"},
                   {"capabilities", Json{{"auth", "available"}}}};
      state["providers"][provider] = Json{{"generation", generation}, {"lifecycle", "connected"},
                                          {"active_profile", "real"}, {"profiles", Json{{"real", profile}}}};
    }
    // epochs continue from the previous reading, as the real watcher's do
    last_ = ProviderSnapshot::of_state(state, reg_, last_ ? &*last_ : nullptr);
    // Copied out while the lock is still held, so a concurrent snapshot() cannot replace last_
    // halfway through the copy.
    return *last_;
  }
  PinnedSet pin(std::string_view, const ProviderSnapshot&) override { return PinnedSet{}; }
  std::shared_ptr<MarketEvidenceProvider> flow_port_for(std::string_view provider, const ProviderSnapshot&) override {
    std::lock_guard lock(mu_);
    // Withholding applies to all providers and lasts for the life of the runtime; snapshots still
    // show them as connected.
    if (withheld_) return nullptr;
    auto it = adapters_.find(std::string(provider));
    return it == adapters_.end() ? nullptr : it->second;
  }
  std::optional<std::string> credential_issue(std::string_view) override {
    std::lock_guard lock(mu_);
    return issue_;
  }

  std::atomic<int> snapshots{0};

 private:
  const ProviderRegistry& reg_;
  std::mutex mu_;
  std::map<std::string, std::int64_t> generations_;
  std::map<std::string, int> remade_;
  std::optional<ProviderSnapshot> last_;
  std::map<std::string, std::shared_ptr<MarketEvidenceProvider>> adapters_;
  std::optional<std::string> primary_;
  bool withheld_ = false;
  std::optional<std::string> issue_;
};

// Holds every arrival until `expected` have arrived (or the wait times out): a sequential
// caller never gets past the first.
class FdGate {
 public:
  explicit FdGate(int expected) : expected_(expected) {}
  // Returns true once enough callers have arrived and false if five seconds pass first. The count
  // is not reset, so callers after the expected number go straight through.
  bool arrive_and_wait() {
    std::unique_lock lock(mu_);
    ++arrived_;
    cv_.notify_all();
    return cv_.wait_for(lock, std::chrono::seconds(5), [&] { return arrived_ >= expected_; });
  }

 private:
  int expected_;
  int arrived_ = 0;
  std::mutex mu_;
  std::condition_variable cv_;
};

}  // namespace priceloom::market_data::test
