/*
 * Builds the inputs for tests of the bar path without a network or real credentials. svc_state
 * makes a connection state as JSON, SvcFakeRuntime turns it into a snapshot, and pin hands out a
 * client set that carries the test's own bar providers. Those are usually SvcFakeProvider objects,
 * whose answer function can call svc_session or svc_web to build a dataset for the request. The
 * counters on the runtime and the provider then show how often the code under test pinned and
 * fetched.
 */
#pragma once
// Fakes of the bar path for the service and tool tests: connection states, a runtime that pins
// fake providers, and bar sources that count their calls.
#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bars/test_util.h"
#include "connections/test_util.h"
#include "market_data/bar_service.h"
#include "connections/state_file.h"
#include "market_data/runtime.h"

namespace priceloom::market_data::fakes {

using bars::BarDataset;
using bars::BarProvider;
using bars::BarRequest;
using bars::NormalizedBar;
using bars::ProviderCapabilities;
using connections::ProfileUpdate;
using connections::ProviderRegistry;
using connections::connect_profile_v2;
using connections::default_state_v2;
using connections::set_primary_v2;
using investor_flow::MarketEvidenceProvider;

// ---- connection states ---------------------------------------------------------------------

struct SvcConn {
  std::string id;
  Json verdicts;  // {"kr_intraday": "available", ...}
};

// Each connection is added to the state returned by the one before, so they accumulate in the
// order of conns. The primary is set only after all of them are connected, and without one the
// state keeps what the connections left. The mode is written straight into the JSON at the end.
inline Json svc_state(const std::string& mode, const std::optional<std::string>& primary, const std::vector<SvcConn>& conns,
               const ProviderRegistry& reg) {
  Json state = default_state_v2();
  for (const auto& c : conns) {
    ProfileUpdate update;
    update.credential_ref = "r" + std::string(24, 'a');
    update.verified = true;
    update.verified_at = "2026-01-01T00:00:00+09:00";
    update.capabilities = c.verdicts;
    state = connect_profile_v2(state, c.id, "real", update, reg);
  }
  if (primary) state = set_primary_v2(state, *primary, reg);
  state["data_source_mode"] = mode;
  return state;
}

// Toss is listed for US intraday only, unlike the other two. SvcFakeRuntime reads its states
// against this registry.
inline const ProviderRegistry& svc_registry() {
  static const ProviderRegistry reg = connections::test::test_registry({{"kis", "kr_intraday"},
                                                                        {"kis", "us_intraday"},
                                                                        {"kiwoom", "kr_intraday"},
                                                                        {"kiwoom", "us_intraday"},
                                                                        {"toss", "us_intraday"}});
  return reg;
}

// ---- fakes ---------------------------------------------------------------------------------

// A bar source that answers with a dataset built per request, counting its calls.
class SvcFakeProvider : public BarProvider {
 public:
  using Answer = std::function<BarDataset(const BarRequest&)>;
  SvcFakeProvider(std::string id, Answer answer) : id_(std::move(id)), answer_(std::move(answer)) {}
  std::string provider_id() const override { return id_; }
  ProviderCapabilities capabilities(const std::string&) const override { return {}; }
  BarDataset fetch_bars(const BarRequest& request) const override {
    // Counted before the answer runs, so a call whose answer throws is counted too. The members
    // are mutable because fetch_bars is const.
    ++calls;
    last = request;
    return answer_(request);
  }
  mutable std::atomic<int> calls{0};
  mutable BarRequest last;

 private:
  std::string id_;
  Answer answer_;
};

class SvcFakeRuntime : public ProviderRuntimeInterface {
 public:
  explicit SvcFakeRuntime(Json state) { set_state(std::move(state)); }
  void set_state(Json state) {
    // Passes the snapshot in use as the predecessor of the new one. On the first call, made by the
    // constructor, current_ has no view yet and null is passed instead.
    current_ = ProviderSnapshot::of_state(state, svc_registry(), current_.view() ? &current_ : nullptr);
  }
  ProviderSnapshot snapshot() override { return current_; }
  PinnedSet pin(std::string_view provider, const ProviderSnapshot& snapshot) override {
    // A refused pin counts as well. While issue is set, the caller gets no client set, only the
    // issue text.
    ++pins;
    if (issue) return PinnedSet{nullptr, issue};
    auto set = std::make_shared<ClientSet>();
    set->provider_id = std::string(provider);
    set->profile = "real";
    // Generation and epoch come from the snapshot the caller passed, not from current_, so a pin
    // taken after set_state still belongs to the state its caller saw.
    set->generation = snapshot.provider_generation(provider);
    set->epoch = snapshot.provider_epoch(provider);
    // The providers are read at pin time: replacing kr or us affects later pins, not sets already
    // handed out.
    set->bars.kr = kr;
    set->bars.us = us;
    return PinnedSet{set, std::nullopt};
  }
  std::shared_ptr<MarketEvidenceProvider> flow_port_for(std::string_view, const ProviderSnapshot&) override {
    return nullptr;
  }
  std::optional<std::string> credential_issue(std::string_view) override { return issue; }

  std::shared_ptr<BarProvider> kr;
  std::shared_ptr<BarProvider> us;
  std::optional<std::string> issue;
  int pins = 0;

 private:
  ProviderSnapshot current_;
};

inline BarDataset svc_session(const BarRequest& request, std::vector<NormalizedBar> bars, bool complete = true) {
  BarDataset d = bars::testing::minute_dataset(std::move(bars), request.market);
  d.symbol = request.symbol;
  // returned_rows is the number of bars really in the dataset, so a row_limit of 400 with two bars
  // gives 400 requested and 2 returned. With complete false, the coverage flag and the warning
  // text change together, as for a session cut short.
  d.coverage = Json{{"requested_rows", request.row_limit}, {"returned_rows", d.bars.size()}, {"pages", 3},
                    {"complete", complete}, {"trading_date", "x"}};
  if (!complete) d.warnings.push_back("페이지 3 조회 실패(rate_limited). 이미 받은 구간만 돌려줘요.");
  return d;
}

// An answer with no bars, labelled with the given provider. Both intervals are the requested one,
// so the dataset does not look resampled.
inline BarDataset svc_web(const BarRequest& request, const std::string& provider) {
  BarDataset d = bars::testing::minute_dataset({}, request.market);
  d.provider = provider;
  d.requested_interval = request.interval;
  d.source_interval = request.interval;
  return d;
}

}  // namespace priceloom::market_data::fakes
