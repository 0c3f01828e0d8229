#pragma once
// A product home with KIS and Kiwoom connected (automatic routing), one KRX session of 005930
// in the bar cache and 20 days of investor flow of 30 stocks in the evidence cache: what a
// client's cache hits read. Filled through the services over stand-in brokers, so the calls
// below are cache hits for the product runtime, which then needs no key at all.
#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "market_data/bar_service.h"
#include "market_data/investor_flow_service.h"
#include "connections/state_file.h"
#include "market_data/runtime.h"
#include "platform/decimal.h"
#include "stand_in_brokers.h"

namespace bench_home {

namespace fs = std::filesystem;
using namespace priceloom;
using namespace priceloom::bars;
using namespace priceloom::brokers::kis;
using namespace priceloom::brokers::kiwoom;
using namespace priceloom::brokers::toss;
using namespace priceloom::connections;
using namespace priceloom::investor_flow;
using namespace priceloom::market_data;

using namespace bench_brokers;

// the stand-in brokers over the home's saved state
class FillRuntime : public ProviderRuntimeInterface {
 public:
  explicit FillRuntime(const fs::path& home) : snapshot_(ProviderSnapshot::of_state(load_state_v2(home))) {}
  ProviderSnapshot snapshot() override { return snapshot_; }
  PinnedSet pin(std::string_view provider, const ProviderSnapshot&) override {
    auto set = std::make_shared<ClientSet>();
    set->provider_id = std::string(provider);
    set->profile = "real";
    set->bars.kr = std::make_shared<SessionProvider>();
    return PinnedSet{set, std::nullopt};
  }
  std::shared_ptr<MarketEvidenceProvider> flow_port_for(std::string_view, const ProviderSnapshot&) override {
    return std::make_shared<FlowAdapter>();
  }
  std::optional<std::string> credential_issue(std::string_view) override { return std::nullopt; }

 private:
  ProviderSnapshot snapshot_;
};

class CachedHome {
 public:
  CachedHome() {
    std::string tmpl = (fs::temp_directory_path() / "priceloom-bench-home-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
    Json state = default_state_v2();
    state["data_source_mode"] = "auto";
    state = connect_profile_v2(state, "kis", "real",
                               {"r1", true, nullptr, Json{{"kr_intraday", "available"}, {"us_intraday", "available"}}});
    state = connect_profile_v2(state, "kiwoom", "real", {"r1", true, nullptr, Json{{"auth", "available"}}});
    save_state_v2(set_primary_v2(state, "kiwoom"), path_);

    auto runtime = std::make_shared<FillRuntime>(path_);
    BarServiceOptions bar_options;
    bar_options.home = path_;
    BarService(runtime, bar_options).get_bars({"005930", "KR", "5m", kDay, std::nullopt, "kis", 120});
    flow_service::EvidenceServiceOptions flow_options;
    flow_options.cache = std::make_shared<const EvidenceCache>(path_);
    flow_service::FlowQuery query;
    query.base_date = kDay;
    query.source = "kiwoom";
    flow_service::EvidenceService(runtime, flow_options).investor_flow_batch(codes(), query);
  }
  ~CachedHome() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  CachedHome(const CachedHome&) = delete;
  CachedHome& operator=(const CachedHome&) = delete;

  const fs::path& path() const { return path_; }

  static std::vector<std::string> codes() {
    std::vector<std::string> out;
    for (int i = 0; i < 30; ++i) out.push_back(fmt::format("{:06}", 5930 + i));
    return out;
  }
  // the JSON-RPC calls a client sends for the cached data
  static std::string bars_call(int id) {
    return Json{{"jsonrpc", "2.0"}, {"id", id}, {"method", "tools/call"},
                {"params", {{"name", "get_bars"},
                            {"arguments", {{"symbol", "005930"}, {"market", "KR"}, {"interval", "5m"},
                                           {"trading_date", "2026-03-05"}, {"source", "kis"}}}}}}
        .dump();
  }
  static std::string flow_call(int id) {
    return Json{{"jsonrpc", "2.0"}, {"id", id}, {"method", "tools/call"},
                {"params", {{"name", "get_detailed_investor_flow"},
                            {"arguments", {{"codes", codes()}, {"days", 20}, {"base_date", "2026-03-05"},
                                           {"source", "kiwoom"}}}}}}
        .dump();
  }
  // "" for a successful tool result, else what went wrong
  static std::string failure_of(const std::string& reply) {
    try {
      const Json j = Json::parse(reply);
      if (j.contains("error")) return j["error"].dump();
      if (j["result"].value("isError", false)) return j["result"]["content"].dump().substr(0, 400);
      return "";
    } catch (const std::exception& e) {
      return std::string("unreadable reply: ") + e.what();
    }
  }

 private:
  fs::path path_;
};

}  // namespace bench_home
