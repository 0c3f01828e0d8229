/*
 * Pins down how the investor-flow records behave as values: what a lookup gives for an absent
 * category, when an institution subtotal exists, what equality looks at and which fields have
 * defaults. Investor-flow rows come from row_with, which fixes date, price and state so that cases
 * differ in their flow values and unsettled names; parts_each fills in the institution parts for
 * the subtotal cases. One subtotal case also relies on the order of the part list, whose last
 * entry the constants test checks.
 */
#include "investor_flow/records.h"

#include <gtest/gtest.h>

#include <limits>

namespace priceloom::investor_flow {
namespace {

using namespace date::literals;

// raw_categories is not set here, so rows start with it empty and a test that needs raw names adds
// them afterwards.
InvestorFlowRow row_with(FlowMap<std::int64_t> values, std::vector<std::string> unsettled = {}) {
  return InvestorFlowRow{.date = 2026_y / 12 / 16,
                         .close = Decimal::parse("71000"),
                         .volume = 1000,
                         .values = std::move(values),
                         .unsettled = std::move(unsettled),
                         .data_state = "final",
                         .balance_ok = true,
                         .principal_sum = 0};
}

// Sets no institution_total, so a subtotal over the result can come only from adding the parts:
// parts_each(-3) must give 8 * -3 = -24.
FlowMap<std::int64_t> parts_each(std::int64_t v) {
  FlowMap<std::int64_t> m;
  for (auto p : INSTITUTION_PARTS) m.set(std::string(p), v);
  return m;
}

TEST(FlowShapes, UnsettledIsAStateAndNeverReportedIsNot) {
  const auto unsettled = row_with({{"foreign_registered", 5}}, {"individual"});
  // value() gives nullopt here and also for the never-reported category below, so a caller that
  // needs the difference has to ask is_unsettled().
  EXPECT_EQ(unsettled.value("individual"), std::nullopt);
  EXPECT_TRUE(unsettled.is_unsettled("individual"));
  const auto never = row_with({{"foreign_registered", 5}});
  EXPECT_EQ(never.value("individual"), std::nullopt);
  EXPECT_FALSE(never.is_unsettled("individual"));
  EXPECT_EQ(never.value("foreign_registered"), 5);
  EXPECT_EQ(never.raw_category("individual"), std::nullopt);
}

TEST(FlowShapes, InstitutionSubtotal) {
  struct Case {
    const char* name;
    FlowMap<std::int64_t> values;
    std::vector<std::string> unsettled;
    std::optional<std::int64_t> want;
  };
  auto seven = FlowMap<std::int64_t>{};
  // Without government the parts add up to 7 * 10 = 70, exactly the total set below. The subtotal
  // must still be nullopt, because a reported total does not stand in for a missing part.
  for (auto p : INSTITUTION_PARTS)
    if (p != "government") seven.set(std::string(p), 10);
  seven.set("institution_total", 70);
  auto extra = parts_each(-3);
  extra.set("institution_total", 999);
  extra.set("individual", 5);
  auto mixed = parts_each(10);
  mixed.set("bank", -100);
  auto unsettled_part = seven;  // "government" unsettled rather than missing
  // government is last in INSTITUTION_PARTS, so adding in list order reaches max + 5 before the -7
  // brings it down to max - 2. A sum that gave up at the first int64 overflow would return nullopt
  // here.
  auto near_limit = parts_each(0);
  near_limit.set("financial_investment", std::numeric_limits<std::int64_t>::max());
  near_limit.set("insurance", 5);
  near_limit.set("government", -7);
  const std::vector<Case> cases = {
      {"all eight at zero", parts_each(0), {}, 0},
      {"seven of eight, total present", seven, {}, std::nullopt},
      {"one part unsettled", unsettled_part, {"government"}, std::nullopt},
      {"extra names ignored, negatives summed", extra, {}, -24},
      {"signed sum", mixed, {}, 70 - 100},
      // eight parts of 2^62 wrap to 0 in int64: no total can be given
      {"past int64", parts_each(std::int64_t{1} << 62), {}, std::nullopt},
      // a running sum past the limit that comes back within it is still exact
      {"back within int64", near_limit, {}, std::numeric_limits<std::int64_t>::max() - 2},
  };
  for (const auto& c : cases) EXPECT_EQ(row_with(c.values, c.unsettled).institution_subtotal(), c.want) << c.name;
}

TEST(FlowShapes, EqualityByValueMappingsUnordered) {
  auto a = row_with({{"individual", 1}, {"foreign_registered", -1}});
  auto b = row_with({{"foreign_registered", -1}, {"individual", 1}});
  a.close = Decimal::parse("1.0");
  b.close = Decimal::parse("1.00");
  EXPECT_EQ(a, b);  // close 1.0 == 1.00, value order does not matter
  // a equals b at this point, so the raw_categories entry is the one difference between a and c.
  auto c = b;
  c.raw_categories.set("individual", "ind_invsr");
  EXPECT_NE(a, c);  // differing raw_categories
  auto d = b;
  d.unsettled = {"bank", "insurance"};
  auto e = b;
  e.unsettled = {"insurance", "bank"};
  EXPECT_NE(d, e);  // sequences keep their order

  // insertion order is kept for iteration
  std::vector<std::string> keys;
  for (const auto& [k, v] : b.values) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"foreign_registered", "individual"}));
}

TEST(FlowShapes, DefaultsAndFreshMappings) {
  // measure, unit and source_endpoint are left out of the initialiser, so the checks below read
  // their defaults.
  const InvestorFlowDataset ds{.symbol = "005930", .provider = "kiwoom", .profile = "real", .market = "KR",
                               .rows = {}, .data_state = "final", .coverage = Json{{"requested", 20}},
                               .warnings = {}};
  EXPECT_EQ(ds.measure, "net_quantity");
  EXPECT_EQ(ds.unit, "shares");
  EXPECT_EQ(ds.source_endpoint, "");

  PressureBlock one{.kind = "short_selling", .status = "ok", .provider = "kis", .market = "KR",
                    .rows = {}, .data_as_of = std::nullopt, .data_completeness = "none", .warnings = {},
                    .unavailable_reason = std::nullopt, .coverage = Json::object()};
  // Copied before measure_units is changed, so the later inequality comes from that one entry.
  PressureBlock two = one;
  EXPECT_EQ(one.granularity, "daily");
  EXPECT_TRUE(one.measure_units.empty());
  one.measure_units.set("net", "shares");
  EXPECT_TRUE(two.measure_units.empty());  // no shared default mapping
  EXPECT_NE(one, two);
  const auto r = row_with({});
  EXPECT_TRUE(r.raw_categories.empty());

  const PressureRow pr{.date = 2026_y / 12 / 16, .measures = {{"net", Decimal::parse("1.50")}}, .raw_fields = {}};
  EXPECT_FALSE(pr.observed_at.has_value());
  EXPECT_EQ(pr.value("net"), Decimal::parse("1.5"));
  EXPECT_EQ(pr.raw_field("net"), std::nullopt);
}

TEST(FlowShapes, CopiesChangeIndependently) {
  FlowMap<std::string> original{{"individual", "ind_invsr"}, {"foreign_registered", "frgnr_invsr"}};
  FlowMap<std::string> copy = original;
  const FlowMap<std::string> untouched = original;
  // Setting an existing key replaces its value in place, while the new bank key goes to the end,
  // as the listing of copy shows.
  copy.set("foreign_registered", "changed");
  copy.set("bank", "bank");
  original.set("individual", "also changed");

  // Turns the entries into a vector, whose comparison depends on order, so a key that changed its
  // place would be noticed.
  const auto listed = [](const FlowMap<std::string>& m) {
    return std::vector<FlowMap<std::string>::Entry>(m.begin(), m.end());
  };
  using Entries = std::vector<FlowMap<std::string>::Entry>;
  EXPECT_EQ(listed(copy), (Entries{{"individual", "ind_invsr"}, {"foreign_registered", "changed"}, {"bank", "bank"}}));
  EXPECT_EQ(listed(original), (Entries{{"individual", "also changed"}, {"foreign_registered", "frgnr_invsr"}}));
  EXPECT_EQ(listed(untouched), (Entries{{"individual", "ind_invsr"}, {"foreign_registered", "frgnr_invsr"}}));

  FlowMap<std::string> moved = std::move(copy);
  EXPECT_EQ(moved.size(), 3u);
  FlowMap<std::string> assigned;
  // Assignment must copy the entries: changing moved afterwards leaves the bank value in assigned
  // as it was.
  assigned = moved;
  moved.set("bank", "other");
  EXPECT_EQ(*assigned.find("bank"), "bank");
  EXPECT_EQ(*moved.find("bank"), "other");
}

TEST(FlowShapes, CoverageAndObservedAtCompareByValue) {
  InvestorFlowDataset a{.symbol = "005930", .provider = "kis", .profile = "real", .market = "KR", .rows = {},
                        .data_state = "final", .coverage = Json{{"a", 1}, {"b", Json{{"x", 1}, {"y", 2}}}},
                        .warnings = {}};
  auto b = a;
  // The keys are reordered at both levels, outside and inside b. The next assignment keeps that
  // order and changes only a from 1 to 2.
  b.coverage = Json{{"b", Json{{"y", 2}, {"x", 1}}}, {"a", 1}};
  EXPECT_EQ(a, b);
  b.coverage = Json{{"b", Json{{"y", 2}, {"x", 1}}}, {"a", 2}};
  EXPECT_NE(a, b);

  const auto* seoul = date::locate_zone("Asia/Seoul");
  // sys_days starts at midnight UTC, so t is 01:00 UTC, which reads as 10:00 in Seoul on the same
  // day.
  const auto t = date::sys_days{2026_y / 12 / 16} + std::chrono::hours(1);
  PressureRow x{.date = 2026_y / 12 / 16, .measures = {}, .raw_fields = {},
                .observed_at = calendar::Moment{t, seoul}};
  PressureRow y = x;
  y.observed_at = calendar::Moment{t, date::locate_zone("UTC")};
  EXPECT_EQ(x, y);  // the same instant read in another zone
  y.observed_at = calendar::Moment{t + std::chrono::minutes(1), seoul};
  EXPECT_NE(x, y);
}

TEST(FlowShapes, Constants) {
  EXPECT_EQ(unit_by_measure("net_amount"), "KRW_million");
  EXPECT_EQ(unit_by_measure(DEFAULT_MEASURE), "shares");
  EXPECT_EQ(unit_by_measure("gross"), std::nullopt);
  EXPECT_EQ(PRINCIPAL_CATEGORIES.front(), "individual");
  EXPECT_EQ(INSTITUTION_PARTS.back(), "government");
}

}  // namespace
}  // namespace priceloom::investor_flow
