#pragma once
// A catalogue for the routing and projection tests: Kiwoom-like tables under "kiwoom", KIS-like
// tables under "kis", "toss" without an adapter, and a release gate open for some pairs only.
#include "connections/test_util.h"
#include "investor_flow/routing.h"

namespace priceloom::investor_flow::test {

using connections::ProviderRegistry;
using connections::test::test_registry;

// the KIS adapter's measured tables
inline EvidenceTable route_kis_like_flow() {
  return {{"kr.investor_flow.daily.total", "available"},
          {"kr.investor_flow.daily.breakdown", "unsupported"},
          {"kr.investor_flow.daily.buy_sell", "available"}};
}
inline EvidenceTable route_kis_like_pressure() {
  return {{"short_selling", "available"},       {"program_trading", "available"}, {"securities_lending", "unsupported"},
          {"foreign_holding", "unsupported"},   {"cfd", "unsupported"},           {"credit", "unverified"}};
}
// the Kiwoom adapter's measured tables
inline EvidenceTable route_kiwoom_like_flow() {
  return {{"kr.investor_flow.daily.total", "available"},
          {"kr.investor_flow.daily.breakdown", "available"},
          {"kr.investor_flow.daily.buy_sell", "unsupported"}};
}
inline EvidenceTable route_kiwoom_like_pressure() {
  return {{"program_trading", "available"},    {"short_selling", "available"},   {"credit", "available"},
          {"securities_lending", "available"}, {"foreign_holding", "available"}, {"cfd", "unsupported"}};
}
inline EvidenceTable route_kiwoom_like_granularity() {
  return {{"program_trading", "daily"},    {"short_selling", "daily"},   {"credit", "daily"},
          {"securities_lending", "daily"}, {"foreign_holding", "daily"}};
}
inline EvidenceTable route_kiwoom_like_reasons() { return {{"cfd", "not_provided_by_provider"}}; }
inline EvidenceTable route_empty_table() { return {}; }

inline const EvidenceTableIndex& route_test_adapters() {
  static const EvidenceTableIndex index = [] {
    EvidenceTableIndex out;
    out.add("kis", EvidenceTables{&route_kis_like_flow, &route_kis_like_pressure, &route_empty_table, &route_empty_table});
    out.add("kiwoom", EvidenceTables{&route_kiwoom_like_flow, &route_kiwoom_like_pressure,
                                     &route_kiwoom_like_granularity, &route_kiwoom_like_reasons});
    return out;
  }();
  return index;
}

// Open: kis kr_intraday, kr_investor_flow, kr_short_selling and kr_credit (which its adapter
// leaves unverified); kiwoom both minute-bar capabilities and everything but kr_foreign_holding,
// plus kr_cfd (which its adapter does not deliver). Closed: everything else.
inline const ProviderRegistry& route_test_registry() {
  static const ProviderRegistry reg = test_registry({
      {"kis", "kr_intraday"},
      {"kis", "kr_investor_flow"},
      {"kis", "kr_short_selling"},
      {"kis", "kr_credit"},
      {"kiwoom", "kr_intraday"},
      {"kiwoom", "us_intraday"},
      {"kiwoom", "kr_investor_flow"},
      {"kiwoom", "kr_program_trading"},
      {"kiwoom", "kr_short_selling"},
      {"kiwoom", "kr_credit"},
      {"kiwoom", "kr_securities_lending"},
      {"kiwoom", "kr_cfd"},
  });
  return reg;
}

inline investor_flow::routing::EvidenceCatalogue route_test_catalogue() {
  return investor_flow::routing::EvidenceCatalogue{route_test_adapters(), route_test_registry()};
}

inline Json route_connected() { return Json{{"connected", true}}; }
// the record of a provider that is not connected
inline Json route_not_connected() {
  return Json{{"connected", false},      {"kr_intraday", false},         {"us_intraday", false},
              {"kr_daily", false},       {"us_daily", false},            {"kr_intraday_state", "unknown"},
              {"us_intraday_state", "unknown"}};
}

}  // namespace priceloom::investor_flow::test
