#pragma once
// Figures about a KRX-listed ETF from its distribution rows (ex_date "YYYY-MM-DD", amount;
// newest first) and its distribution-adjusted daily bars (date "YYYYMMDD", close; oldest
// first). No requests, no state, no clock: `today` and `start` come from the caller.
#include <array>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/clock.h"
#include "platform/json.h"

namespace priceloom::analytics {

struct FrequencyBand {
  int max_gap_days;
  std::string_view label;
};
// Upper limit (inclusive) of the median ex-date gap for each label, searched in this order.
inline constexpr std::array<FrequencyBand, 3> FREQUENCY_BY_GAP = {
    FrequencyBand{45, "월분배"}, FrequencyBand{120, "분기분배"}, FrequencyBand{200, "반기분배"}};
inline constexpr std::string_view FREQUENCY_YEARLY = "연 1회 분배";
inline constexpr std::string_view FREQUENCY_NONE = "최근 2년 분배 없음";
inline constexpr std::string_view FREQUENCY_UNDECIDED = "판정 불가(최근 2년 분배 1회)";

// The calendar date of the first ten characters of an ex_date text ("YYYY-MM-DD");
// throws InvalidValueError when they are no such date.
Day payout_day(std::string_view text);

// Distributions with an ex-date in (today - 365 days, today]: {start, end, count, total}.
Json trailing_12m(const Json& rows, Day today);

// How often the fund distributes, from the median gap of its ex-dates in
// (today - 730 days, today]: {label, median_gap_days, events_2y}.
Json distribution_frequency(const Json& rows, Day today);

struct UnadjustedCloses {
  Json closes = Json::object();       // bar day "YYYYMMDD" -> rebuilt close, newest day first
  std::vector<std::string> missing;   // ex-dates "YYYY-MM-DD" the rebuild could not use, ascending
};

// Undoes the distribution adjustment of the bars, newest to oldest. An ex-date within the
// bars' span that is no bar day is reported as missing. So is an ex-date whose previous
// trading day has no usable close (0 or less): the rebuild stops there, as no factor can be
// read, and the older bars get no rebuilt close.
UnadjustedCloses unadjusted_closes(const Json& bars, const Json& rows);

// Price return on rebuilt closes plus the distributions of the period over the start price,
// from the first bar on or after `start` to the last bar. Null with fewer than two bars in the
// period, an ex-date missing after the start bar, or a start price of 0 or less.
Json simple_total_return(const Json& bars, const Json& rows, Day start);

}  // namespace priceloom::analytics
