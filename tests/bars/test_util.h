/*
 * Builds the days, zoned moments, one-minute bars and datasets that bar tests take as input. A day
 * and a local time become a moment, a bar is hung on that moment, and a dataset wraps a vector of
 * bars with metadata chosen by market. No state is shared between calls, so a test may alter what
 * it gets.
 */
#pragma once
// Bars built by hand for the bar-layer tests.
#include <string>

#include "calendar/bourse_hours.h"
#include "bars/records.h"

namespace priceloom::bars::testing {

inline Day ymd(int y, unsigned m, unsigned d) { return Day{date::year{y}, date::month{m}, date::day{d}}; }

inline Moment kst(Day day, int h, int m) { return calendar::at_local(calendar::KST(), day, {h, m}); }
inline Moment ny(Day day, int h, int m) { return calendar::at_local(calendar::ET(), day, {h, m}); }

// a one-minute bar as a broker source writes it; the price moves with `price`
inline NormalizedBar minute_bar(const Moment& start, std::int64_t volume = 10, int price = 100,
                                const std::string& integrity = "complete") {
  NormalizedBar bar;
  bar.start_at = start;
  bar.end_at = Moment{start.instant + std::chrono::minutes{1}, start.zone};
  // The default price of 100 gives open 100, high 102, low 99 and close 101, so low and high
  // enclose the other two.
  bar.open = Decimal::from_int(price);
  bar.high = Decimal::from_int(price + 2);
  bar.low = Decimal::from_int(price - 1);
  bar.close = Decimal::from_int(price + 1);
  bar.volume = volume;
  bar.interval = "1m";
  bar.session = "regular";
  bar.complete = true;
  bar.expected_minutes = 1;
  bar.actual_minutes = 1;
  bar.data_integrity = integrity;
  bar.source_gap_status = "none";
  return bar;
}

inline BarDataset minute_dataset(std::vector<NormalizedBar> bars, const std::string& market = "KR") {
  BarDataset d;
  d.bars = std::move(bars);
  d.market = market;
  d.symbol = market == "KR" ? "005930" : "AAPL";
  d.provider = "kis";
  d.profile = "real";
  // Every market but "KR" takes the US values and has no venue.
  d.venue = market == "KR" ? std::optional<std::string>("KRX") : std::nullopt;
  d.timezone = market == "KR" ? "Asia/Seoul" : "America/New_York";
  d.session = "regular";
  d.requested_interval = "1m";
  d.source_interval = "1m";
  d.aggregation_method = "provider_native";
  d.adjustment_basis = "unadjusted";
  d.source_endpoint = "domestic_minute";
  // Counted from d.bars, since the parameter was moved from above.
  d.coverage = Json{{"requested_rows", 500}, {"returned_rows", d.bars.size()}};
  return d;
}

// every minute of continuous KRX trading (09:00–15:19) and the 15:30 closing-price row
inline std::vector<NormalizedBar> krx_day(Day day) {
  std::vector<NormalizedBar> bars;
  // m counts minutes from 09:00, so 379 gives 15:19; prices cycle through 100 to 106. With the
  // closing row the day has 381 bars and none from 15:20 to 15:29.
  for (int m = 0; m < 380; ++m) bars.push_back(minute_bar(kst(day, 9 + m / 60, m % 60), 10, 100 + m % 7));
  bars.push_back(minute_bar(kst(day, 15, 30), 500, 103));
  return bars;
}

}  // namespace priceloom::bars::testing
