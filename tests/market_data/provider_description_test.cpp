// The public description of the brokers: the registry's entries, then what connecting each
// would open.
#include "market_data/provider_description.h"

#include <gtest/gtest.h>

#include "investor_flow/route_util.h"

namespace priceloom::market_data {

using connections::registry;

namespace {

// Whole dumps are compared, so key order, labels and spacing are fixed along with the values: a
// key that merely moves fails here.
TEST(ProviderDescription, ShippedCatalogue) {
  const Json described = describe_public(registry());
  // An ASSERT, since the checks below index entries 1 and 2.
  ASSERT_EQ(described.size(), 3u);
  // the entry's own keys, then what connecting would open
  EXPECT_EQ(described[2].dump(),
            R"({"provider_id":"toss","display_name":"토스증권","profiles":["real"],"credential_fields":[{"name":"client_id","label":"클라이언트 ID"},{"name":"client_secret","label":"클라이언트 시크릿"}],"experimental":true,)"
            R"("evidence_contract_version":1,"evidence_groups":{"basic_market_data":"partial","detailed_flow":"unsupported","supply_pressure":"unsupported"}})");
  EXPECT_EQ(described[1]["evidence_groups"].dump(),
            R"({"basic_market_data":"available","detailed_flow":"available","supply_pressure":"partial"})");
}

// Key names are compared for each entry in stored order, so a key added, dropped or moved for a
// single broker is caught, and the failing entry is printed with the mismatch.
TEST(ProviderDescription, EndsWithTheCatalogueProjection) {
  const std::vector<std::string> keys{"provider_id",  "display_name",           "profiles",       "credential_fields",
                                      "experimental", "evidence_contract_version", "evidence_groups"};
  const Json described = describe_public(registry(), investor_flow::test::route_test_adapters());
  ASSERT_EQ(described.size(), 3u);
  for (const auto& entry : described) {
    std::vector<std::string> got;
    for (auto it = entry.begin(); it != entry.end(); ++it) got.push_back(it.key());
    EXPECT_EQ(got, keys) << entry.dump();
  }
  // the registry's own gate decides, over the adapter tables it is given
  EXPECT_EQ(described[0]["provider_id"], "kis");
  EXPECT_EQ(described[0]["evidence_groups"].dump(),
            R"({"basic_market_data":"available","detailed_flow":"available","supply_pressure":"partial"})");
  // Same adapter tables, another registry: basic_market_data goes from available to unsupported
  // and detailed_flow from available to checking. Only the registry differs between the two calls,
  // so the adapters alone cannot decide a group.
  const Json closed = describe_public(connections::test::test_registry(), investor_flow::test::route_test_adapters());
  EXPECT_EQ(closed[0]["evidence_groups"].dump(),
            R"({"basic_market_data":"unsupported","detailed_flow":"checking","supply_pressure":"checking"})");
}

}  // namespace
}  // namespace priceloom::market_data
