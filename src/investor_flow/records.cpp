/*
 * Gives the evidence records their lookups, their equality and the institution total. A lookup
 * copies the found entry out of a FlowMap, so an absent name comes back as nullopt and never as 0.
 * The comparisons stand behind the records' operator==: coverage facts go through
 * json_equal_unordered, which walks two JSON values together, and pressure rows compare their
 * moments by instant. Nothing here changes a record.
 */
#include "investor_flow/records.h"

#include <limits>

namespace priceloom::investor_flow {

namespace {
bool is_number(const Json& v) { return v.is_number_integer() || v.is_number_float(); }
}  // namespace

bool json_equal_unordered(const Json& a, const Json& b) {
  // Numbers are settled before the type test below, since nlohmann gives 1 and 1.0 different types
  // and they must still be equal here.
  if (is_number(a) && is_number(b)) {
    if (a.is_number_float() || b.is_number_float()) {
      // an integer beside a float compares as Python does for values that fit a double
      const double x = a.is_number_float() ? a.get<double>()
                       : a.is_number_unsigned() ? static_cast<double>(a.get<std::uint64_t>())
                                                : static_cast<double>(a.get<std::int64_t>());
      const double y = b.is_number_float() ? b.get<double>()
                       : b.is_number_unsigned() ? static_cast<double>(b.get<std::uint64_t>())
                                                : static_cast<double>(b.get<std::int64_t>());
      return x == y;
    }
    return a == b;  // nlohmann compares signed and unsigned integers by value
  }
  if (a.type() != b.type()) return false;
  if (a.is_object()) {
    // Equal sizes make the one-way walk enough: keys are unique, so when each key of `a` is found
    // in `b`, `b` has no key left over.
    if (a.size() != b.size()) return false;
    for (auto it = a.begin(); it != a.end(); ++it) {
      const auto other = b.find(it.key());
      if (other == b.end() || !json_equal_unordered(it.value(), *other)) return false;
    }
    return true;
  }
  if (a.is_array()) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
      if (!json_equal_unordered(a[i], b[i])) return false;
    return true;
  }
  return a == b;
}

std::optional<std::string_view> unit_by_measure(std::string_view measure) {
  for (const auto& [m, unit] : UNIT_BY_MEASURE)
    if (m == measure) return unit;
  return std::nullopt;
}

std::optional<std::int64_t> InvestorFlowRow::value(std::string_view name) const {
  const auto* v = values.find(name);
  if (v == nullptr) return std::nullopt;
  return *v;
}

bool InvestorFlowRow::is_unsettled(std::string_view name) const {
  return std::find(unsettled.begin(), unsettled.end(), name) != unsettled.end();
}

std::optional<std::string> InvestorFlowRow::raw_category(std::string_view name) const {
  const auto* v = raw_categories.find(name);
  if (v == nullptr) return std::nullopt;
  return *v;
}

std::optional<std::int64_t> InvestorFlowRow::institution_subtotal() const {
  // summed wide: broker figures near the limits must not wrap, and a total beyond int64
  // cannot be given
  __int128 total = 0;
  for (const auto part : INSTITUTION_PARTS) {
    const auto v = value(part);
    // A partial sum would look like a real subtotal, so one missing part, such as an unsettled
    // bank figure, withholds the whole result.
    if (!v) return std::nullopt;
    total += *v;
  }
  if (total > std::numeric_limits<std::int64_t>::max() || total < std::numeric_limits<std::int64_t>::min())
    return std::nullopt;
  return static_cast<std::int64_t>(total);
}

std::optional<Decimal> PressureRow::value(std::string_view name) const {
  const auto* v = measures.find(name);
  if (v == nullptr) return std::nullopt;
  return *v;
}

std::optional<std::string> PressureRow::raw_field(std::string_view name) const {
  const auto* v = raw_fields.find(name);
  if (v == nullptr) return std::nullopt;
  return *v;
}

bool operator==(const PressureRow& a, const PressureRow& b) {
  if (a.date != b.date || !(a.measures == b.measures) || !(a.raw_fields == b.raw_fields)) return false;
  if (a.observed_at.has_value() != b.observed_at.has_value()) return false;
  // Both moments are present or both absent by now, so testing `a` alone makes the two
  // dereferences valid.
  return !a.observed_at || a.observed_at->instant == b.observed_at->instant;
}

}  // namespace priceloom::investor_flow
