/*
 * Turns loosely typed JSON rows into exact decimal prices and fills in the bar and dataset records
 * built around them. A row passes through price_of for each field and prices_of for the set of
 * four; the result goes to web_bar, and the finished bars go to web_dataset together with the
 * request they answer. No state is kept between calls, and a row that cannot be read comes back as
 * nullopt, so the caller decides whether to skip it.
 */
#include "market_data/bar_values.h"

#include "platform/error.h"
#include "platform/pytext.h"

namespace priceloom::market_data {

std::optional<Decimal> price_of(const Json& row, const char* key) {
  if (!row.is_object() || !row.contains(key)) return std::nullopt;
  const Json& value = row[key];
  std::string text;
  if (value.is_number()) {
    // Numbers and texts meet in one string here, so both take the same parser and the same failure
    // path.
    text = pytext::number_str(value);
  } else if (value.is_string()) {
    text = value.get<std::string>();
  } else {
    return std::nullopt;
  }
  try {
    return Decimal::parse(text);
  } catch (const InvalidValueError&) {
    // A text the parser refuses counts as no price; other exception types still reach the caller.
    return std::nullopt;
  }
}

}  // namespace priceloom::market_data

namespace priceloom::market_data {

std::optional<RowPrices> prices_of(const Json& row) {
  auto open = price_of(row, "open"), high = price_of(row, "high"), low = price_of(row, "low"),
       close = price_of(row, "close");
  // One unreadable price drops the whole row: open 10, high 12, low 9 and a null close give
  // nullopt, not a bar with three prices.
  if (!open || !high || !low || !close) return std::nullopt;
  return RowPrices{*open, *high, *low, *close};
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
  // Both minute counts come from the same argument and complete is fixed to true, so callers
  // should pass finished bars.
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
  // Counted from out.bars because the bars parameter has already been moved from.
  out.coverage["returned_rows"] = out.bars.size();
  out.warnings = std::move(warnings);
  return out;
}

}  // namespace priceloom::market_data
