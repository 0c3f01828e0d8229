/*
 * Checks what a type must offer to serve as an evidence adapter, mostly at compile time. The
 * static assertions accept a complete fake and reject types that each break one requirement: a
 * table is absent, the base class is absent, or a table has another return type. The runtime tests
 * then register the fake by type, read its static tables by provider id without building an
 * adapter, and call a fake through the base class reference.
 */
#include "investor_flow/adapter.h"

#include <gtest/gtest.h>

namespace priceloom::investor_flow {
namespace {

// Meets the whole contract: it derives from the provider interface and has all four static tables.
// The fetch echoes its symbol and measure, so a test can see what arrived through the interface.
class ConformingFake : public MarketEvidenceProvider {
 public:
  std::string provider_id() const override { return "fake"; }
  std::string profile() const override { return "real"; }
  InvestorFlowDataset fetch_investor_flow(const std::string& symbol, const InvestorFlowRequest& request) override {
    InvestorFlowDataset ds{.symbol = symbol, .provider = "fake", .profile = "real", .market = "KR", .rows = {},
                           .data_state = "final", .coverage = Json::object(), .warnings = {}};
    // A request without a measure gets the default, which the last test expects to be
    // net_quantity.
    ds.measure = request.measure.value_or(std::string(DEFAULT_MEASURE));
    return ds;
  }
  FlowMap<PressureBlock> fetch_supply_pressure(const std::string&, const SupplyPressureRequest&) override {
    return {};
  }
  static EvidenceTable capabilities() { return {{"kr.investor_flow.daily.total", "available"}}; }
  static EvidenceTable pressure_capabilities() { return {{"short_selling", "available"}, {"lending", "unverified"}}; }
  static EvidenceTable pressure_granularity() { return {{"short_selling", "daily"}}; }
  // Explains the entry that pressure_capabilities marks unverified; the granularity table has no
  // entry for it.
  static EvidenceTable pressure_unavailable_reasons() { return {{"lending", "empty_response_not_verified"}}; }
};

// has the interface but lacks the static reason table
class MissingReasons : public MarketEvidenceProvider {
 public:
  std::string provider_id() const override { return "x"; }
  std::string profile() const override { return "real"; }
  InvestorFlowDataset fetch_investor_flow(const std::string&, const InvestorFlowRequest&) override { return {}; }
  FlowMap<PressureBlock> fetch_supply_pressure(const std::string&, const SupplyPressureRequest&) override {
    return {};
  }
  // These three tables have the right type, so the absent fourth is the only ground for rejection.
  static EvidenceTable capabilities() { return {}; }
  static EvidenceTable pressure_capabilities() { return {}; }
  static EvidenceTable pressure_granularity() { return {}; }
};

// offers every table but is not an evidence provider
struct TablesOnly {
  static EvidenceTable capabilities() { return {}; }
  static EvidenceTable pressure_capabilities() { return {}; }
  static EvidenceTable pressure_granularity() { return {}; }
  static EvidenceTable pressure_unavailable_reasons() { return {}; }
};

// a table of the wrong type
class WrongTable : public ConformingFake {
 public:
  // Hides the inherited function of the same name. The other tables still come from
  // ConformingFake, so the return type alone makes the concept fail.
  static std::map<std::string, std::string> pressure_granularity() { return {}; }
};

// A change to the concept that lets a wrong type in, or keeps the right one out, stops the build
// here.
static_assert(EvidenceAdapter<ConformingFake>);
static_assert(!EvidenceAdapter<MissingReasons>);
static_assert(!EvidenceAdapter<TablesOnly>);
static_assert(!EvidenceAdapter<WrongTable>);
static_assert(std::is_abstract_v<MarketEvidenceProvider>);

TEST(FlowPort, TablesByIdWithoutAnAdapterAndFreshEachCall) {
  EvidenceTableIndex index;
  // Takes the type and an id but no object, so the tables can be read before any adapter exists.
  index.add<ConformingFake>("fake");
  EXPECT_EQ(index.find("kis"), std::nullopt);
  ASSERT_TRUE(index.find("fake").has_value());
  // Copied out, because the optional returned by find is gone at the end of this statement.
  const auto tables = *index.find("fake");
  auto first = tables.pressure_capabilities();
  // The fake lists these two entries the other way round; the comparison does not depend on that
  // order.
  EXPECT_EQ(first, (EvidenceTable{{"lending", "unverified"}, {"short_selling", "available"}}));
  first.set("short_selling", "unsupported");
  first.set("program_trading", "available");
  // The changes to first stayed in that copy: the next call builds its table anew, with
  // short_selling still available and program_trading absent.
  EXPECT_EQ(*tables.pressure_capabilities().find("short_selling"), "available");
  EXPECT_FALSE(tables.pressure_capabilities().contains("program_trading"));
  // find returns a pointer, null for an absent name, so a caller must check it before
  // dereferencing.
  EXPECT_EQ(tables.pressure_granularity().find("lending"), nullptr);  // the service labels it "unknown"
  EXPECT_EQ(*tables.pressure_unavailable_reasons().find("lending"), "empty_response_not_verified");
  EXPECT_EQ(*tables.capabilities().find("kr.investor_flow.daily.total"), "available");
  EXPECT_EQ(index.ids(), std::vector<std::string>{"fake"});
}

TEST(FlowPort, CallsThroughTheInterface) {
  ConformingFake fake;
  MarketEvidenceProvider& port = fake;
  using namespace date::literals;
  const auto ds = port.fetch_investor_flow("005930", {.base_date = 2026_y / 12 / 16, .measure = "net_amount"});
  EXPECT_EQ(ds.measure, "net_amount");
  // Leaves measure out of the request, which reaches the fake as an empty optional and brings in
  // the default.
  EXPECT_EQ(port.fetch_investor_flow("005930", {.base_date = 2026_y / 12 / 16}).measure, "net_quantity");
}

}  // namespace
}  // namespace priceloom::investor_flow
