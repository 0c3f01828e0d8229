// The index of shipped investor-flow adapters and the product catalogue built on it.
#include "market_data/adapter_index.h"

#include <gtest/gtest.h>

#include "brokers/kiwoom/investor_flow.h"
#include "investor_flow/capabilities.h"
#include "investor_flow/route_util.h"

namespace priceloom::market_data {

using connections::registry;
using investor_flow::EvidenceTable;

namespace {

using Rows = std::vector<std::pair<std::string, std::string>>;

// Copies a table into pairs in its own order, so the comparisons below check the order of the
// kinds as well as their states.
Rows rows_of(const EvidenceTable& table) { return Rows(table.begin(), table.end()); }

TEST(AdapterIndex, AnswersWithTheShippedAdaptersOwnTables) {
  // The two adapters differ on purpose in what they claim: Kiwoom serves every kind but kr_cfd,
  // while KIS has three available, one unverified and three unsupported. A change to either
  // adapter's table has to be repeated here.
  EXPECT_EQ(rows_of(investor_flow::routing::adapter_capabilities("kiwoom", evidence_adapters())),
            (Rows{{"kr_investor_flow", "available"}, {"kr_program_trading", "available"},
                  {"kr_short_selling", "available"}, {"kr_credit", "available"},
                  {"kr_securities_lending", "available"}, {"kr_foreign_holding", "available"},
                  {"kr_cfd", "unsupported"}}));
  // A provider without an investor-flow adapter is simply not found in the index.
  EXPECT_FALSE(evidence_adapters().find("toss"));
  EXPECT_EQ(rows_of(investor_flow::routing::adapter_capabilities("kis", evidence_adapters())),
            (Rows{{"kr_investor_flow", "available"}, {"kr_program_trading", "available"},
                  {"kr_short_selling", "available"}, {"kr_credit", "unverified"},
                  {"kr_securities_lending", "unsupported"}, {"kr_foreign_holding", "unsupported"},
                  {"kr_cfd", "unsupported"}}));
  const auto catalogue = product_catalogue();
  // Comparing addresses shows that the catalogue refers to the shared index and registry and holds
  // no copies of them.
  EXPECT_EQ(&catalogue.adapters, &evidence_adapters());
  EXPECT_EQ(&catalogue.registry, &registry());
  // The same two kinds looked up through the catalogue with a connected record must agree with the
  // adapter's own table above.
  EXPECT_EQ(investor_flow::routing::capability_state("kiwoom", "kr_credit", investor_flow::test::route_connected(), catalogue), "available");
  EXPECT_EQ(investor_flow::routing::capability_state("kiwoom", "kr_cfd", investor_flow::test::route_connected(), catalogue), "unsupported");
}

// Ties the Kiwoom-like tables of the routing fixture to the shipped adapter. If the adapter
// changes and the fixture does not, this fails, so tests built on the fixture cannot go on
// describing an adapter that no longer exists.
TEST(AdapterIndex, TheRoutingFixtureMeasuresWhatKiwoomsAdapterDoes) {
  using brokers::kiwoom::flow::KiwoomEvidenceProvider;
  EXPECT_EQ(KiwoomEvidenceProvider::capabilities(), investor_flow::test::route_kiwoom_like_flow());
  EXPECT_EQ(KiwoomEvidenceProvider::pressure_capabilities(), investor_flow::test::route_kiwoom_like_pressure());
  EXPECT_EQ(KiwoomEvidenceProvider::pressure_granularity(), investor_flow::test::route_kiwoom_like_granularity());
  EXPECT_EQ(KiwoomEvidenceProvider::pressure_unavailable_reasons(), investor_flow::test::route_kiwoom_like_reasons());
}

TEST(AdapterIndex, ShippedCatalogueKeepsKiwoomsPressurePartial) {
  // The record is connected and its Korean intraday bars are available, so the partial result
  // comes from the adapter's pressure kinds and not from a missing connection.
  const Json record{{"connected", true},          {"kr_intraday", true},
                    {"kr_intraday_state", "available"}, {"us_intraday_state", "verifying"}};
  // five Kiwoom kinds served and cfd not is partial, never available
  EXPECT_EQ(investor_flow::capabilities::evidence_projection("kiwoom", record, product_catalogue())["evidence_groups"]
                                                                                          ["supply_pressure"],
            "partial");
}

}  // namespace
}  // namespace priceloom::market_data
