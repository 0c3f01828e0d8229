/*
 * Pins how state words for single capabilities become one word per group, from the grouping table
 * and the roll-up to the JSON projections. A connection record and a provider name go through
 * capability_states and evidence_projection, while catalog_projection answers from the provider
 * and catalogue alone. The group words expected of the projections agree with the RollUp table, so
 * a changed precedence there has to be carried into the later tables. Much of the output is
 * compared as dump() text, which makes key order part of the expectation. Provider rows depend on
 * route_test_catalogue(), so editing that fixture can change the expected words.
 */
#include "investor_flow/capabilities.h"

#include <gtest/gtest.h>

#include "investor_flow/route_util.h"

namespace priceloom::investor_flow::capabilities {
namespace {

using investor_flow::test::route_connected;
using investor_flow::test::route_not_connected;
using investor_flow::test::route_test_catalogue;

TEST(FlowCapabilities, GroupsDeriveFromTheRoutingNames) {
  // ASSERT rather than EXPECT: the indexing below would run past the end of a shorter GROUPS.
  ASSERT_EQ(GROUPS.size(), 3u);
  EXPECT_EQ(GROUPS[0], (std::pair<std::string, std::vector<std::string>>{"basic_market_data", {"kr_intraday", "us_intraday"}}));
  EXPECT_EQ(GROUPS[1], (std::pair<std::string, std::vector<std::string>>{"detailed_flow", {"kr_investor_flow"}}));
  EXPECT_EQ(GROUPS[2].first, "supply_pressure");
  // The third group is the routing list minus its first entry, in the same order, so a capability
  // appended to that list must join this group without an edit here.
  EXPECT_EQ(GROUPS[2].second, std::vector<std::string>(investor_flow::routing::ROUTING_CAPABILITIES.begin() + 1, investor_flow::routing::ROUTING_CAPABILITIES.end()));
  // The last two rows pin the fallback: a name in none of the groups, even an empty one, yields
  // "other" instead of an error.
  for (const auto& [capability, group] : std::vector<std::pair<std::string, std::string>>{
           {"kr_credit", "supply_pressure"}, {"kr_cfd", "supply_pressure"}, {"us_intraday", "basic_market_data"},
           {"kr_investor_flow", "detailed_flow"}, {"kr_daily", "other"}, {"", "other"}}) {
    EXPECT_EQ(group_of(capability), group) << capability;
  }
}

// The rows fix a precedence. Unanimous "available" or "not_configured" keeps its word; a mix
// containing "available" is "partial"; failing that, "verifying", "unknown" or "unverified" gives
// "checking"; what remains, including an empty list, is "unsupported". So {"not_configured",
// "verifying"} is "checking", but swapping "verifying" for "available" makes it "partial".
TEST(FlowCapabilities, RollUp) {
  using Words = std::vector<std::string>;
  struct Case {
    Words states;
    const char* group;
  } cases[] = {
      {{}, "unsupported"},
      {{"available", "available"}, "available"},
      {{"available", "verifying"}, "partial"},
      {{"verifying", "unsupported"}, "checking"},
      {{"unsupported", "unsupported"}, "unsupported"},
      {{"not_configured", "not_configured"}, "not_configured"},
      {{"not_configured", "unsupported"}, "unsupported"},
      {{"not_configured", "verifying"}, "checking"},
      {{"not_configured", "available"}, "partial"},
      {{"unknown", "unsupported"}, "checking"},
      {{"unverified"}, "checking"},
      {{"available"}, "available"},
      {{"not_configured"}, "not_configured"},
      {{"unsupported", "something_else"}, "unsupported"},
      // one served kind never stands for the other five
      {{"available", "available", "available", "available", "available", "unsupported"}, "partial"},
      {{"verifying", "verifying", "verifying", "verifying", "verifying", "unsupported"}, "checking"},
      {Words(6, "unsupported"), "unsupported"},
  };
  for (const auto& c : cases) EXPECT_EQ(roll_up(c.states), c.group) << Json(c.states).dump();
}

TEST(FlowCapabilities, NotConnectedRecords) {
  // The fourth record has a state but no "connected" key: a stored state alone must not make a
  // provider count as connected.
  for (const Json& record : {Json(), Json::object(), Json{{"connected", false}}, Json{{"kr_intraday_state", "available"}},
                             route_not_connected()}) {
    const Json projection = evidence_projection("kiwoom", record, route_test_catalogue());
    EXPECT_EQ(projection["evidence_groups"].dump(),
              R"({"basic_market_data":"not_configured","detailed_flow":"not_configured","supply_pressure":"not_configured"})")
        << record.dump();
    // Nine is two minute-bar capabilities, one investor flow and six supply-pressure kinds. The
    // size is asserted first because the loop below would pass without checking anything on an
    // empty array.
    ASSERT_EQ(projection["flow_reach"].size(), 9u) << record.dump();
    for (const auto& entry : projection["flow_reach"]) EXPECT_EQ(entry["state"], "not_configured") << record.dump();
  }
  // Null counts as not connected, but a record of another non-object type, here a string, is
  // rejected with an exception.
  EXPECT_THROW(evidence_projection("kiwoom", Json("connected"), route_test_catalogue()), InvalidValueError);
}

TEST(FlowCapabilities, MinuteBarStatesComeFromTheRecord) {
  struct Case {
    Json kr_state;  // null: key left out
    // Separates an absent key from a key holding null, which kr_state alone cannot express; both
    // must read as "unknown".
    bool leave_out;
    const char* us_state;
    const char* kr_word;
    const char* group;
  } cases[] = {
      {Json(), true, "available", "unknown", "partial"},
      {Json(), false, "available", "unknown", "partial"},
      {Json(""), false, "available", "unknown", "partial"},
      {Json(), true, "unsupported", "unknown", "checking"},
      {Json("available"), false, "available", "available", "available"},
      {Json("available"), false, "verifying", "available", "partial"},
      {Json("verifying"), false, "unsupported", "verifying", "checking"},
      {Json("unsupported"), false, "unsupported", "unsupported", "unsupported"},
      // any other value in its text form
      {Json(true), false, "available", "True", "partial"},
  };
  for (const auto& c : cases) {
    Json record = route_connected();
    // The leave_out rows work only while route_connected() supplies no kr_intraday_state of its
    // own; otherwise they would read the fixture's value instead of a missing key.
    if (!c.leave_out) record["kr_intraday_state"] = c.kr_state;
    record["us_intraday_state"] = c.us_state;
    const Json states = capability_states("toss", record, route_test_catalogue());
    // JSON true becomes "True" with a capital T, not JSON's own "true". It passes through as an
    // unrecognised word, so beside an "available" US state the group is "partial".
    EXPECT_EQ(states["kr_intraday"], c.kr_word) << record.dump();
    EXPECT_EQ(evidence_projection("toss", record, route_test_catalogue())["evidence_groups"]["basic_market_data"], c.group)
        << record.dump();
  }
}

TEST(FlowCapabilities, EvidenceProjection) {
  // only names and words leave: nothing else of the record
  const Json record{{"connected", true},          {"kr_intraday", true},
                    {"kr_intraday_state", "available"}, {"us_intraday_state", "verifying"},
                    {"probe_body", "계좌 123-45"},   {"access_token", "tok-secret"}};
  const Json states = capability_states("kiwoom", record, route_test_catalogue());
  // States keep group order, minute bars first. Matching the whole text also proves that
  // probe_body, access_token and the bare kr_intraday flag add no keys.
  EXPECT_EQ(states.dump(),
            R"({"kr_intraday":"available","us_intraday":"verifying","kr_investor_flow":"available",)"
            R"("kr_program_trading":"available","kr_short_selling":"available","kr_credit":"available",)"
            R"("kr_securities_lending":"available","kr_foreign_holding":"verifying","kr_cfd":"unsupported"})");
  // Unlike the states above, flow_reach is sorted by capability name, so kr_cfd comes first.
  // Supply pressure is "partial" because four of its kinds are available, one is verifying and one
  // is unsupported.
  EXPECT_EQ(evidence_projection("kiwoom", record, route_test_catalogue()).dump(),
            R"({"evidence_contract_version":1,"evidence_groups":{"basic_market_data":"partial",)"
            R"("detailed_flow":"available","supply_pressure":"partial"},"flow_reach":[)"
            R"({"capability":"kr_cfd","state":"unsupported","group":"supply_pressure"},)"
            R"({"capability":"kr_credit","state":"available","group":"supply_pressure"},)"
            R"({"capability":"kr_foreign_holding","state":"verifying","group":"supply_pressure"},)"
            R"({"capability":"kr_intraday","state":"available","group":"basic_market_data"},)"
            R"({"capability":"kr_investor_flow","state":"available","group":"detailed_flow"},)"
            R"({"capability":"kr_program_trading","state":"available","group":"supply_pressure"},)"
            R"({"capability":"kr_securities_lending","state":"available","group":"supply_pressure"},)"
            R"({"capability":"kr_short_selling","state":"available","group":"supply_pressure"},)"
            R"({"capability":"us_intraday","state":"verifying","group":"basic_market_data"}]})");

  struct Case {
    const char* provider;
    const char* groups;
  } cases[] = {
      // investor flow released; pressure: one kind served, one verifying, one unverified
      {"kis", R"({"basic_market_data":"partial","detailed_flow":"available","supply_pressure":"partial"})"},
      // no evidence adapter: the two evidence groups are unsupported, the bars follow the record
      {"toss", R"({"basic_market_data":"partial","detailed_flow":"unsupported","supply_pressure":"unsupported"})"},
  };
  // The record stays the same across providers, so basic_market_data is "partial" in both rows
  // (available plus verifying) and only the evidence groups differ.
  for (const auto& c : cases) {
    EXPECT_EQ(evidence_projection(c.provider, record, route_test_catalogue())["evidence_groups"].dump(), c.groups)
        << c.provider;
  }
}

// With no record to read, the minute-bar word comes from the catalogue's gates: none open gives
// "unsupported", one gives "partial", both give "available". "not_configured" does not appear,
// since connection plays no part here.
TEST(FlowCapabilities, CatalogProjection) {
  struct Case {
    const char* provider;
    const char* projection;
  } cases[] = {
      // both minute-bar gates closed, no adapter
      {"toss", R"({"evidence_contract_version":1,"evidence_groups":{"basic_market_data":"unsupported",)"
               R"("detailed_flow":"unsupported","supply_pressure":"unsupported"}})"},
      // one minute-bar gate open
      {"kis", R"({"evidence_contract_version":1,"evidence_groups":{"basic_market_data":"partial",)"
              R"("detailed_flow":"available","supply_pressure":"partial"}})"},
      {"kiwoom", R"({"evidence_contract_version":1,"evidence_groups":{"basic_market_data":"available",)"
                 R"("detailed_flow":"available","supply_pressure":"partial"}})"},
  };
  // Comparing the full text also pins that this projection carries no flow_reach list, unlike
  // evidence_projection.
  for (const auto& c : cases) EXPECT_EQ(catalog_projection(c.provider, route_test_catalogue()).dump(), c.projection) << c.provider;
}

}  // namespace
}  // namespace priceloom::investor_flow::capabilities
