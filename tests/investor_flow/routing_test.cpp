/*
 * Checks how an evidence request is routed to a provider, from the adapter tables up to the final
 * answer. adapter_capabilities turns an adapter's tables into one state per capability,
 * capability_state adds the connection record and the release gate, and select_provider and
 * resolve_evidence_source pick a provider or refuse. The cases run against the fixed catalogue
 * from route_util.h, so changing its tables or its list of open pairs changes the results expected
 * here. Choices and refusals go through expect_route_outcome, which accepts either one result or
 * one exact refusal.
 */
#include "investor_flow/routing.h"

#include <gtest/gtest.h>

#include "investor_flow/route_util.h"

namespace priceloom::investor_flow::routing {
namespace {

using investor_flow::test::route_connected;
using investor_flow::test::route_not_connected;
using investor_flow::test::route_test_catalogue;
using Ids = std::optional<std::vector<std::string>>;

// what a refusal must carry
struct RouteRefusal {
  // The broad outcome, which the code below narrows: verifying, unverified and unsupported
  // capabilities are all refused with the status unsupported.
  std::string status;
  std::string code;
  // Empty when the refusal blames no provider, as when auto finds no connected primary in
  // select_provider.
  std::optional<std::string> provider;
  // Empty for refusals from select_provider and assert_same_generation, which are not given a
  // capability.
  std::optional<std::string> capability;
  // A connected provider that could deliver the capability instead. It is only named; the request
  // is not switched to it.
  std::optional<std::string> alternative;
  std::string message;
};

// Uses EXPECT throughout, so one run shows all the fields that differ, and the label tells which
// table row they belong to.
void expect_route_refusal(const EvidenceRouterError& e, const RouteRefusal& want, const std::string& label) {
  EXPECT_EQ(e.provider_status(), want.status) << label;
  EXPECT_EQ(e.error_code(), want.code) << label;
  EXPECT_EQ(e.provider(), want.provider) << label;
  EXPECT_EQ(e.capability(), want.capability) << label;
  EXPECT_EQ(e.alternative(), want.alternative) << label;
  EXPECT_EQ(e.message(), want.message) << label;
  EXPECT_EQ(std::string(e.what()), want.message) << label;
}

// the call gives `want` when one is set, and is refused as `refusal` otherwise
template <class Call, class Result>
void expect_route_outcome(const Call& call, const std::optional<Result>& want, const RouteRefusal& refusal,
                          const std::string& label) {
  // Only EvidenceRouterError is caught. Another exception type escapes to GoogleTest and fails the
  // test, which also skips the remaining cases of the table.
  try {
    const Result got = call();
    if (want) {
      EXPECT_EQ(got, *want) << label;
    } else {
      ADD_FAILURE() << label << ": not refused";
    }
  } catch (const EvidenceRouterError& e) {
    if (want) {
      ADD_FAILURE() << label << ": refused: " << e.message();
    } else {
      expect_route_refusal(e, refusal, label);
    }
  }
}

TEST(FlowRouting, RoutingNamesDeriveFromTheKinds) {
  EXPECT_EQ(ROUTING_CAPABILITIES, (std::vector<std::string>{"kr_investor_flow", "kr_program_trading", "kr_short_selling",
                                                  "kr_credit", "kr_securities_lending", "kr_foreign_holding",
                                                  "kr_cfd"}));
  // ASSERT, because the loop uses this size to index two other lists: six pairs need seven
  // capabilities and six pressure kinds.
  ASSERT_EQ(CAPABILITY_TO_KIND.size(), 6u);
  for (std::size_t i = 0; i < CAPABILITY_TO_KIND.size(); ++i) {
    // The investor-flow capability comes first and has no pressure kind, hence the offset: pair 0
    // belongs to capability 1, kr_program_trading.
    EXPECT_EQ(CAPABILITY_TO_KIND[i].first, ROUTING_CAPABILITIES[i + 1]);
    EXPECT_EQ(CAPABILITY_TO_KIND[i].second, PRESSURE_KINDS[i]);
  }
}

TEST(FlowRouting, AdapterTablesAreReadThroughTheIndex) {
  // The gate plays no part at this level: kr_foreign_holding reads available although the
  // catalogue keeps it closed for kiwoom. One unsupported flow entry, here buy_sell, does not make
  // kr_investor_flow unsupported.
  const EvidenceTable kiwoom = adapter_capabilities("kiwoom", investor_flow::test::route_test_adapters());
  std::vector<std::pair<std::string, std::string>> got(kiwoom.begin(), kiwoom.end());
  EXPECT_EQ(got, (std::vector<std::pair<std::string, std::string>>{
                     {"kr_investor_flow", "available"}, {"kr_program_trading", "available"},
                     {"kr_short_selling", "available"}, {"kr_credit", "available"},
                     {"kr_securities_lending", "available"}, {"kr_foreign_holding", "available"},
                     {"kr_cfd", "unsupported"}}));
  // A provider without an adapter gives an empty table, while an adapter with gaps in its tables
  // still gives a full row, as shown below.
  EXPECT_TRUE(adapter_capabilities("toss", investor_flow::test::route_test_adapters()).empty());

  // entries an adapter's tables lack count as unsupported
  EvidenceTableIndex sparse;
  sparse.add("thin", EvidenceTables{&investor_flow::test::route_empty_table, [] { return EvidenceTable{{"credit", "unverified"}}; },
                                    &investor_flow::test::route_empty_table, &investor_flow::test::route_empty_table});
  const EvidenceTable thin = adapter_capabilities("thin", sparse);
  // Stops here if entries are missing, since the results of find are dereferenced below.
  ASSERT_EQ(thin.size(), 7u);
  EXPECT_EQ(*thin.find("kr_investor_flow"), "unsupported");
  EXPECT_EQ(*thin.find("kr_credit"), "unverified");
  EXPECT_EQ(*thin.find("kr_short_selling"), "unsupported");
}

// Without a connection the state is not_configured even for a capability that is otherwise
// available. With one, the adapter's unsupported or unverified stands whatever the gate says; the
// gate matters only when the adapter says available, and a closed one then gives verifying. Two
// closed kis pairs show this: kr_program_trading is verifying, kr_foreign_holding is unsupported.
TEST(FlowRouting, CapabilityState) {
  struct Case {
    const char* provider;
    const char* capability;
    // connected is read by truthiness: 1 counts as connected, while false, an empty string and a
    // missing key do not.
    Json record;
    const char* state;
  } cases[] = {
      {"kiwoom", "kr_investor_flow", Json(), "not_configured"},
      {"kiwoom", "kr_investor_flow", Json::object(), "not_configured"},
      {"kiwoom", "kr_investor_flow", Json{{"connected", false}}, "not_configured"},
      {"kiwoom", "kr_investor_flow", Json{{"connected", ""}}, "not_configured"},
      {"kiwoom", "kr_investor_flow", Json{{"kr_intraday", true}}, "not_configured"},
      {"kiwoom", "kr_investor_flow", route_not_connected(), "not_configured"},
      {"kiwoom", "kr_investor_flow", route_connected(), "available"},
      {"kiwoom", "kr_investor_flow", Json{{"connected", 1}}, "available"},
      {"toss", "kr_investor_flow", route_connected(), "unsupported"},    // no adapter
      {"kiwoom", "kr_daily", route_connected(), "unsupported"},          // not a routing capability
      {"kiwoom", "kr_cfd", route_connected(), "unsupported"},            // gate open, adapter says no
      {"kis", "kr_credit", route_connected(), "unverified"},             // gate open, not asked
      {"kis", "kr_short_selling", route_connected(), "available"},
      {"kis", "kr_program_trading", route_connected(), "verifying"},     // gate closed
      {"kiwoom", "kr_foreign_holding", route_connected(), "verifying"},
      {"kis", "kr_foreign_holding", route_connected(), "unsupported"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(capability_state(c.provider, c.capability, c.record, route_test_catalogue()), c.state)
        << c.provider << " " << c.capability << " " << c.record.dump();
  }
  // the whole row reads the same as one capability at a time
  for (const char* provider : {"kis", "kiwoom", "toss"}) {
    // Three providers, three records and seven capabilities give 63 comparisons. They include
    // toss, which must still get a full row although its adapter table is empty.
    for (const Json& record : {Json(), route_not_connected(), route_connected()}) {
      const EvidenceTable row = routing_states(provider, record, route_test_catalogue());
      // Guards the walk below: the iterator moves in step with ROUTING_CAPABILITIES and would run
      // past the end of a shorter row.
      ASSERT_EQ(row.size(), ROUTING_CAPABILITIES.size());
      auto it = row.begin();
      for (const auto& capability : ROUTING_CAPABILITIES) {
        EXPECT_EQ(it->first, capability);
        EXPECT_EQ(it->second, capability_state(provider, capability, record, route_test_catalogue()))
            << provider << " " << capability << " " << record.dump();
        ++it;
      }
    }
  }
  // a record that is neither a mapping nor empty is not read as "not connected"
  EXPECT_THROW(capability_state("kis", "kr_credit", Json::array({1}), route_test_catalogue()), InvalidValueError);
}

TEST(FlowRouting, SelectProvider) {
  const Json both{{"kis", route_connected()}, {"kiwoom", route_connected()}};
  const Json kiwoom_only{{"kis", route_not_connected()}, {"kiwoom", route_connected()}};
  const std::string not_connected = " 가 연결되어 있지 않습니다. 증권사 연결 후 다시 시도하세요.";
  // the refusals name what was asked (supply pressure), not the investor-flow tool
  const std::string not_a_broker = " 로는 수급 압력을 받을 수 없습니다. 증권사(한국투자증권·키움증권)를 연결해 주세요.";
  // The subject in this text is the third argument passed to select_provider;
  // resolve_evidence_source words its own refusals with a different one.
  const std::string no_broker = "연결된 증권사가 없습니다. 수급 압력은 증권사 Open API 연결이 필요합니다.";
  struct Case {
    const char* label;
    // Filled by position: requested source, connection records, primary provider, public ids.
    // Leaving out the ids differs from giving an empty list: without them kis, kiwoom and toss can
    // be asked for by name, and only the misspelt kiwom is turned away.
    ProviderChoice choice;
    std::optional<std::string> picked;
    RouteRefusal refusal;
  } cases[] = {
      {"explicit connected", {"kis", both}, "kis", {}},
      // no capability is judged: toss has no adapter but is public and connected
      {"explicit toss", {"toss", Json{{"toss", route_connected()}}}, "toss", {}},
      {"explicit, no record", {"kis", kiwoom_only}, std::nullopt,
       {"not_configured", "provider_not_configured", "kis", std::nullopt, std::nullopt, "kis" + not_connected}},
      {"explicit, empty record", {"kiwoom", Json{{"kiwoom", Json::object()}}}, std::nullopt,
       {"not_configured", "provider_not_configured", "kiwoom", std::nullopt, std::nullopt, "kiwoom" + not_connected}},
      {"not public", {"toss", Json{{"toss", route_connected()}}, std::nullopt, Ids{std::vector<std::string>{"kis", "kiwoom"}}}, std::nullopt,
       {"not_configured", "provider_not_configured", "toss", std::nullopt, std::nullopt, "toss" + not_a_broker}},
      {"misspelt", {"kiwom", both}, std::nullopt,
       {"not_configured", "provider_not_configured", "kiwom", std::nullopt, std::nullopt, "kiwom" + not_a_broker}},
      {"auto, primary connected", {"auto", both, "kiwoom"}, "kiwoom", {}},
      {"auto, no primary", {"auto", both}, std::nullopt,
       {"not_configured", "provider_not_configured", std::nullopt, std::nullopt, std::nullopt, no_broker}},
      {"auto, empty primary", {"auto", both, ""}, std::nullopt,
       {"not_configured", "provider_not_configured", std::nullopt, std::nullopt, std::nullopt, no_broker}},
      // never switched to the other connected provider
      {"auto, primary not connected", {"auto", kiwoom_only, "kis"}, std::nullopt,
       {"not_configured", "provider_not_configured", std::nullopt, std::nullopt, std::nullopt, no_broker}},
      // the public list is not consulted on the auto road
      {"auto, primary not public", {"auto", both, "kis", Ids{std::vector<std::string>{}}}, "kis", {}},
  };
  // The lambda delays the call until expect_route_outcome is inside its try block; a direct call
  // here would let the refusal escape.
  for (const auto& c : cases)
    expect_route_outcome([&] { return select_provider(c.choice, route_test_catalogue(), "수급 압력"); }, c.picked,
                         c.refusal, c.label);
}

// An unknown capability wins over an unknown source: kr_foo asked of nobody is refused for the
// capability and names no provider. After that an explicit source is held to strictly and auto
// uses the primary alone, so neither moves on to another provider.
TEST(FlowRouting, ResolveEvidenceSource) {
  const Json both{{"kis", route_connected()}, {"kiwoom", route_connected()}};
  // kis has no record at all here, which must read the same as a record that says it is not
  // connected.
  const Json kiwoom_only{{"kiwoom", route_connected()}};
  const Json all{{"kis", route_connected()}, {"kiwoom", route_connected()}, {"toss", route_connected()}};
  // Ends the refusals of an explicitly named kis, both when it is not connected and when it cannot
  // deliver. Refusals under auto leave it out, and so do those for a source that is not public.
  const std::string kis_tail = " source=kis 는 strict 모드라 다른 공급자로 전환하지 않습니다.";
  // Appears exactly when the refusal has an alternative, and stands before the strict tail: state
  // text, hint, tail.
  const std::string kiwoom_hint = " 이미 연결된 kiwoom 는 이 항목을 제공합니다. source=\"kiwoom\" 로 요청하면 받을 수 있습니다.";
  const std::string no_broker = "연결된 증권사가 없습니다. 상세 수급은 증권사 Open API 연결이 필요합니다.";
  struct Case {
    const char* label;
    // Filled by position: capability, requested source, connection records, primary provider,
    // public ids, override flag. The flag makes verifying count as available, for the chosen
    // provider and for the alternative alike: kis then resolves for kr_program_trading, and kiwoom
    // is named for kr_foreign_holding. It lifts neither unverified nor unsupported.
    EvidenceSourceRequest request;
    // Holds capability, requested source, chosen provider, reason and primary. The primary is
    // passed on even when it is not used: an explicit kis with primary kiwoom resolves to kis and
    // keeps kiwoom in the last field.
    std::optional<EvidenceResolution> resolution;
    // An alternative has to be public, connected and available. When both brokers qualify, as for
    // kr_investor_flow asked of toss, kis is the one named.
    RouteRefusal refusal;
  } cases[] = {
      // the capability is judged before any provider
      {"unknown capability", {"kr_daily", "kis", Json::object()}, std::nullopt,
       {"entity_not_found", "unknown_capability", std::nullopt, "kr_daily", std::nullopt,
        "지원하지 않는 증거 종류: kr_daily"}},
      {"unknown capability, unknown source", {"kr_foo", "nobody", both, "kis"}, std::nullopt,
       {"entity_not_found", "unknown_capability", std::nullopt, "kr_foo", std::nullopt, "지원하지 않는 증거 종류: kr_foo"}},
      {"explicit available", {"kr_investor_flow", "kis", both, "kiwoom"},
       EvidenceResolution{"kr_investor_flow", "kis", "kis", "explicit_source_kis_strict", "kiwoom"}, {}},
      // no alternative for a provider that is not connected
      {"explicit not connected", {"kr_investor_flow", "kis", kiwoom_only, "kiwoom"}, std::nullopt,
       {"not_configured", "provider_not_configured", "kis", "kr_investor_flow", std::nullopt,
        "kis 가 연결되어 있지 않습니다. 증권사 연결 후 다시 시도하세요." + kis_tail}},
      {"explicit verifying", {"kr_program_trading", "kis", both}, std::nullopt,
       {"unsupported", "unverified_by_selected_provider", "kis", "kr_program_trading", "kiwoom",
        "kis 의 kr_program_trading 는 데이터 계약 검증 중이라 아직 제공하지 않습니다. API 키 문제가 아닙니다." +
            kiwoom_hint + kis_tail}},
      {"explicit verifying, override", {"kr_program_trading", "kis", both, std::nullopt, std::nullopt, true},
       EvidenceResolution{"kr_program_trading", "kis", "kis", "explicit_source_kis_strict", std::nullopt}, {}},
      // the override never lifts "unverified"
      {"explicit unverified, override", {"kr_credit", "kis", both, std::nullopt, std::nullopt, true}, std::nullopt,
       {"unsupported", "unverified_by_selected_provider", "kis", "kr_credit", "kiwoom",
        "kis 의 kr_credit 는 응답은 오지만 데이터를 확인하지 못했습니다. 된다고도 안 된다고도 말하지 않습니다." +
            kiwoom_hint + kis_tail}},
      // kiwoom is only verifying for foreign holding: not named
      {"explicit unsupported, alternative verifying", {"kr_foreign_holding", "kis", both}, std::nullopt,
       {"unsupported", "unsupported_by_selected_provider", "kis", "kr_foreign_holding", std::nullopt,
        "kis 는 kr_foreign_holding 를 제공하지 않습니다. 키나 연결 문제가 아닙니다." + kis_tail}},
      {"explicit unsupported, override names the alternative",
       {"kr_foreign_holding", "kis", both, std::nullopt, std::nullopt, true}, std::nullopt,
       {"unsupported", "unsupported_by_selected_provider", "kis", "kr_foreign_holding", "kiwoom",
        "kis 는 kr_foreign_holding 를 제공하지 않습니다. 키나 연결 문제가 아닙니다." + kiwoom_hint + kis_tail}},
      // a connected kiwoom that is not public is no alternative
      {"alternative not public", {"kr_securities_lending", "kis", both, std::nullopt, Ids{std::vector<std::string>{"kis"}}}, std::nullopt,
       {"unsupported", "unsupported_by_selected_provider", "kis", "kr_securities_lending", std::nullopt,
        "kis 는 kr_securities_lending 를 제공하지 않습니다. 키나 연결 문제가 아닙니다." + kis_tail}},
      {"explicit toss, no adapter", {"kr_investor_flow", "toss", all}, std::nullopt,
       {"unsupported", "unsupported_by_selected_provider", "toss", "kr_investor_flow", "kis",
        "toss 는 kr_investor_flow 를 제공하지 않습니다. 키나 연결 문제가 아닙니다. 이미 연결된 kis 는 이 항목을 "
        "제공합니다. source=\"kis\" 로 요청하면 받을 수 있습니다. source=toss 는 strict 모드라 다른 공급자로 "
        "전환하지 않습니다."}},
      {"not public", {"kr_investor_flow", "toss", all, std::nullopt, Ids{std::vector<std::string>{"kis", "kiwoom"}}}, std::nullopt,
       {"not_configured", "provider_not_configured", "toss", "kr_investor_flow", std::nullopt,
        "toss 로는 상세 수급을 받을 수 없습니다. 증권사(한국투자증권·키움증권)를 연결해 주세요."}},
      {"empty public list", {"kr_investor_flow", "kis", all, "kis", Ids{std::vector<std::string>{}}}, std::nullopt,
       {"not_configured", "provider_not_configured", "kis", "kr_investor_flow", std::nullopt,
        "kis 로는 상세 수급을 받을 수 없습니다. 증권사(한국투자증권·키움증권)를 연결해 주세요."}},
      {"auto without primary", {"kr_investor_flow", "auto", both}, std::nullopt,
       {"not_configured", "provider_not_configured", std::nullopt, "kr_investor_flow", std::nullopt, no_broker}},
      {"auto available", {"kr_short_selling", "auto", both, "kis"},
       EvidenceResolution{"kr_short_selling", "auto", "kis", "auto_primary_provider", "kis"}, {}},
      // refused through the denial, naming the primary, without the strict tail and without hint
      {"auto, primary not connected", {"kr_investor_flow", "auto", kiwoom_only, "kis"}, std::nullopt,
       {"not_configured", "provider_not_configured", "kis", "kr_investor_flow", std::nullopt,
        "kis 가 연결되어 있지 않습니다. 증권사 연결 후 다시 시도하세요."}},
      // never switched: the available kiwoom is only named
      {"auto, primary verifying", {"kr_program_trading", "auto", both, "kis"}, std::nullopt,
       {"unsupported", "unverified_by_selected_provider", "kis", "kr_program_trading", "kiwoom",
        "kis 의 kr_program_trading 는 데이터 계약 검증 중이라 아직 제공하지 않습니다. API 키 문제가 아닙니다." +
            kiwoom_hint}},
      {"auto, nobody delivers", {"kr_cfd", "auto", both, "kiwoom"}, std::nullopt,
       {"unsupported", "unsupported_by_selected_provider", "kiwoom", "kr_cfd", std::nullopt,
        "kiwoom 는 kr_cfd 를 제공하지 않습니다. 키나 연결 문제가 아닙니다."}},
  };
  // Unlike in select_provider, an auto primary that is not connected is named in the refusal:
  // primary kis gives provider kis, while a request without a primary gives none.
  for (const auto& c : cases) {
    expect_route_outcome([&] { return resolve_evidence_source(c.request, route_test_catalogue()); }, c.resolution,
                         c.refusal, c.label);
  }
}

TEST(FlowRouting, GenerationMustNotMove) {
  EXPECT_NO_THROW(assert_same_generation("kis", 3, 3));
  try {
    assert_same_generation("kis", 3, 4);
    // Reached only when nothing was thrown; without it a silent return for 3 against 4 would pass.
    ADD_FAILURE() << "moved generation let through";
  } catch (const EvidenceRouterError& e) {
    expect_route_refusal(e,
                         {"provider_unavailable", "provider_changed_during_request", "kis", std::nullopt, std::nullopt,
                          "조회 중 kis 연결이 변경되어 결과를 반환하지 않습니다. 다시 요청해 주세요."},
                         "moved");
    EXPECT_EQ(e.type_name(), "EvidenceRouterError");
  }
}

}  // namespace
}  // namespace priceloom::investor_flow::routing
