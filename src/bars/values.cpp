/*
 * Reads prices from source rows, tests and orders them, and fills the shared bar and dataset
 * records. prices_of needs all four prices from price_of; possible_bar judges such a set with
 * compare_decimal, which works on digit strings so that no rounding enters the order. web_bar and
 * web_dataset only fill in records and check nothing themselves.
 */
#include "bars/values.h"

#include <algorithm>
#include <cmath>

#include "platform/error.h"
#include "platform/pyjson.h"
#include "platform/pytext.h"

namespace priceloom::bars {

std::optional<Decimal> price_of(const Json& row, const char* key) {
  if (!row.is_object() || !row.contains(key)) return std::nullopt;
  const Json& value = row[key];
  std::string text;
  if (value.is_number()) {
    text = pytext::number_str(value);
  } else if (auto exact = pyjson::exact_number_text(value)) {
    text = *exact;
  } else if (value.is_string()) {
    text = value.get<std::string>();
  } else {
    return std::nullopt;
  }
  // A bad text costs the caller only this value: the parse error becomes the same nullopt as a
  // missing key.
  try {
    return Decimal::parse(text);
  } catch (const InvalidValueError&) {
    return std::nullopt;
  }
}

}  // namespace priceloom::bars

namespace priceloom::bars {

std::optional<RowPrices> prices_of(const Json& row) {
  auto open = price_of(row, "open"), high = price_of(row, "high"), low = price_of(row, "low"),
       close = price_of(row, "close");
  if (!open || !high || !low || !close) return std::nullopt;
  return RowPrices{*open, *high, *low, *close};
}

namespace {

std::string digits_of(unsigned __int128 value) {
  if (value == 0) return "0";
  std::string out;
  for (; value > 0; value /= 10) out.insert(out.begin(), static_cast<char>('0' + static_cast<int>(value % 10)));
  return out;
}

// the magnitudes of two decimals compared exactly
int compare_magnitude(const Decimal& a, const Decimal& b) {
  // Zero has no leading digit to place, so it is settled first: zero against non-zero gives -1,
  // two zeros give 0.
  if (a.is_zero() || b.is_zero()) return (a.is_zero() ? 0 : 1) - (b.is_zero() ? 0 : 1);
  std::string da = digits_of(a.coefficient()), db = digits_of(b.coefficient());
  // the power of ten of the leading digit decides first
  const long long lead_a = a.exponent() + static_cast<long long>(da.size());
  const long long lead_b = b.exponent() + static_cast<long long>(db.size());
  if (lead_a != lead_b) return lead_a < lead_b ? -1 : 1;
  // The leading digits now stand at the same power of ten, so zeros added on the right make the
  // texts equally long and text order becomes number order. 1.0 and 1.00 have coefficients 10 and
  // 100 with exponents -1 and -2: both lead at 1, and "10" padded to "100" is equal.
  const std::size_t width = std::max(da.size(), db.size());
  da.append(width - da.size(), '0');
  db.append(width - db.size(), '0');
  return da.compare(db) < 0 ? -1 : (da == db ? 0 : 1);
}

bool finite_positive(const Decimal& price) {
  if (price.negative() || price.is_zero()) return false;
  // Besides a value too large for a double, this refuses a positive price so small that it
  // converts to 0.
  const double value = price.to_double();
  return std::isfinite(value) && value > 0;
}

}  // namespace

int compare_decimal(const Decimal& a, const Decimal& b) {
  // A negative zero counts as zero. For two negatives the magnitude order is turned round: -2
  // against -1 gives 1, then -1.
  const bool neg_a = a.negative() && !a.is_zero(), neg_b = b.negative() && !b.is_zero();
  if (neg_a != neg_b) return neg_a ? -1 : 1;
  const int magnitude = compare_magnitude(a, b);
  return neg_a ? -magnitude : magnitude;
}

bool possible_bar(const RowPrices& p, std::int64_t volume) {
  if (volume < 0) return false;
  for (const Decimal* price : {&p.open, &p.high, &p.low, &p.close})
    if (!finite_positive(*price)) return false;
  if (compare_decimal(p.high, p.low) < 0) return false;
  // Equality is allowed at both ends, so a bar with four identical prices passes.
  for (const Decimal* price : {&p.open, &p.close})
    if (compare_decimal(*price, p.low) < 0 || compare_decimal(*price, p.high) > 0) return false;
  return true;
}

NormalizedBar web_bar(const Moment& start, const Moment& end, const RowPrices& prices, std::int64_t volume,
                      const std::string& interval, int minutes) {
  NormalizedBar bar;
  bar.start_at = start;
  bar.end_at = end;
  bar.open = prices.open;
  bar.high = prices.high;
  bar.low = prices.low;
  bar.close = prices.close;
  bar.volume = volume;
  bar.interval = interval;
  bar.session = "regular";
  bar.complete = true;
  bar.session_tail = false;
  bar.expected_minutes = minutes;
  bar.actual_minutes = minutes;
  bar.data_integrity = "complete";
  bar.source_gap_status = "none";
  return bar;
}

BarDataset web_dataset(std::vector<NormalizedBar> bars, const BarRequest& request, const std::string& market,
                       const std::string& provider, std::optional<std::string> venue, const std::string& timezone,
                       const std::string& adjustment_basis, const std::string& source_endpoint,
                       std::vector<std::string> warnings) {
  BarDataset out;
  // `bars` is moved from here on, so the row count below is read from out.bars.
  out.bars = std::move(bars);
  out.market = market;
  out.symbol = request.symbol;
  out.provider = provider;
  out.profile = std::nullopt;
  out.venue = std::move(venue);
  out.timezone = timezone;
  out.session = "regular";
  out.requested_interval = request.interval;
  out.source_interval = request.interval;
  out.aggregation_method = "provider_native";
  out.adjustment_basis = adjustment_basis;
  out.source_endpoint = source_endpoint;
  out.coverage = Json::object();
  out.coverage["requested_rows"] = request.row_limit;
  out.coverage["returned_rows"] = out.bars.size();
  out.warnings = std::move(warnings);
  return out;
}

}  // namespace priceloom::bars
