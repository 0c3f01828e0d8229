/*
 * Computes payout totals, payout rhythm and a simple total return for a fund from its distribution
 * rows and daily bars. trailing_12m and distribution_frequency work on the rows alone, comparing
 * parsed days within a half-open window that ends today. simple_total_return first has
 * unadjusted_closes take the distribution adjustment out of the bars, then adds price change and
 * payouts over one start price. That path compares days as YYYYMMDD text, so ex-dates are
 * converted with bar_form. Bars must be oldest first, since the rebuild walks them backwards from
 * the newest.
 */
#include "analytics/fund_payouts.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>

#include "platform/error.h"
#include "platform/pytext.h"

namespace priceloom::analytics {
namespace {

Day shift(Day d, int days) { return Day{date::sys_days(d) + date::days(days)}; }

std::int64_t days_between(Day from, Day to) { return (date::sys_days(to) - date::sys_days(from)).count(); }

std::string text_field(const Json& record, const char* key) {
  const Json& value = record.at(key);
  if (!value.is_string()) throw std::invalid_argument(std::string(key) + " is not text");
  return value.get<std::string>();
}

double number_field(const Json& record, const char* key) {
  const Json& value = record.at(key);
  if (!value.is_number()) throw std::invalid_argument(std::string(key) + " is not a number");
  return value.get<double>();
}

// total += amount, staying an integer while every term is one (an empty sum is the integer 0)
void add_amount(Json& total, const Json& amount) {
  if (!amount.is_number()) throw std::invalid_argument("amount is not a number");
  if (total.is_number_integer() && amount.is_number_integer()) {
    total = total.get<std::int64_t>() + amount.get<std::int64_t>();
  } else {
    total = total.get<double>() + amount.get<double>();
  }
}

std::string bar_form(std::string_view row_form) { return pytext::replace_all(row_form, "-", ""); }

std::string row_form(const std::string& bar_day) {
  auto part = [&](std::size_t pos, std::size_t len) {
    // substr throws when the position lies beyond the end, so a text that is too short gives empty
    // parts instead: 20240115 becomes 2024-01-15 and 202401 becomes 2024-01-.
    return pos < bar_day.size() ? bar_day.substr(pos, len) : std::string();
  };
  return part(0, 4) + "-" + part(4, 2) + "-" + part(6, std::string::npos);
}

// the ex-dates of the rows inside (today - window, today], as days
std::vector<Day> ex_dates_within(const Json& rows, Day today, int window_days) {
  const Day lower = shift(today, -window_days);
  std::vector<Day> picked;
  for (const Json& row : rows) {
    const Day d = payout_day(text_field(row, "ex_date"));
    if (d > lower && d <= today) picked.push_back(d);
  }
  return picked;
}

}  // namespace

Day payout_day(std::string_view text) {
  const std::string head = pytext::slice(text, 0, 10);
  const auto day = parse_iso_day(head);
  if (!day) throw InvalidValueError("날짜를 읽을 수 없습니다: " + std::string(text), "Invalid isoformat string: " + head);
  return *day;
}

Json trailing_12m(const Json& rows, Day today) {
  // The first day is excluded: for today 2024-06-30 lower is 2023-07-01, and an ex-date on that
  // day is not counted although it is reported as start.
  const Day lower = shift(today, -365);
  std::int64_t count = 0;
  Json total = 0;
  for (const Json& row : rows) {
    const Day d = payout_day(text_field(row, "ex_date"));
    if (d > lower && d <= today) {
      ++count;
      add_amount(total, row.at("amount"));
    }
  }
  Json out = Json::object();
  out["start"] = format_iso_day(lower);
  out["end"] = format_iso_day(today);
  out["count"] = count;
  out["total"] = total;
  return out;
}

Json distribution_frequency(const Json& rows, Day today) {
  std::vector<Day> dates = ex_dates_within(rows, today, 730);
  // Rows arrive newest first; ascending order keeps the gaps from being negative, which the
  // integer halving of the median below depends on.
  std::sort(dates.begin(), dates.end());
  Json out = Json::object();
  if (dates.size() < 2) {
    out["label"] = std::string(dates.empty() ? FREQUENCY_NONE : FREQUENCY_UNDECIDED);
    out["median_gap_days"] = nullptr;
    out["events_2y"] = static_cast<std::int64_t>(dates.size());
    return out;
  }
  std::vector<std::int64_t> gaps;
  for (std::size_t i = 0; i + 1 < dates.size(); ++i) gaps.push_back(days_between(dates[i], dates[i + 1]));
  std::sort(gaps.begin(), gaps.end());
  // For gaps 30, 31, 34 and 92 mid is 2, so the median is (31 + 34) / 2 = 32 and the first band,
  // with its limit of 45, gives the label.
  const std::size_t mid = gaps.size() / 2;
  // gaps are never negative, so halving the sum cuts the mean to its integer part
  const std::int64_t gap = gaps.size() % 2 == 1 ? gaps[mid] : (gaps[mid - 1] + gaps[mid]) / 2;
  // Stands when the gap exceeds the last band's 200 days. The first band that fits wins, so the
  // table has to stay in ascending order.
  std::string_view label = FREQUENCY_YEARLY;
  for (const auto& band : FREQUENCY_BY_GAP) {
    if (band.max_gap_days >= gap) {
      label = band.label;
      break;
    }
  }
  out["label"] = std::string(label);
  out["median_gap_days"] = gap;
  out["events_2y"] = static_cast<std::int64_t>(dates.size());
  return out;
}

UnadjustedCloses unadjusted_closes(const Json& bars, const Json& rows) {
  std::map<std::string, Json> distributions;
  for (const Json& row : rows) {
    const Json& amount = row.at("amount");
    distributions[bar_form(text_field(row, "ex_date"))] = amount;
  }

  UnadjustedCloses out;
  if (bars.empty()) return out;

  const std::string first = text_field(bars.front(), "date");
  const std::string last = text_field(bars.back(), "date");
  std::set<std::string> bar_days;
  for (const Json& bar : bars) bar_days.insert(text_field(bar, "date"));
  for (const auto& [key, amount] : distributions) {
    (void)amount;
    // An ex-date on the first bar or earlier has no bar before it to rebuild, so it needs no
    // factor and is not reported.
    if (key > first && key <= last && !bar_days.count(key)) out.missing.push_back(row_form(key));
  }

  double factor = 1.0;
  for (std::size_t i = bars.size(); i-- > 0;) {
    const std::string day = text_field(bars[i], "date");
    // Stored before the factor changes: the close of the ex-date itself already trades without the
    // payout, so just the older closes are scaled.
    out.closes[day] = number_field(bars[i], "close") / factor;
    auto it = distributions.find(day);
    if (it == distributions.end() || it->second.is_null()) continue;
    if (!it->second.is_number()) throw std::invalid_argument("amount is not a number");
    const double d = it->second.get<double>();
    if (d == 0 || i == 0) continue;
    const double prev_close = number_field(bars[i - 1], "close");
    if (!(prev_close > 0)) {
      // no factor can be read from a day without a price: the older closes cannot be rebuilt
      out.missing.push_back(row_form(day));
      break;
    }
    // Adding the payout back to the previous close gives its unadjusted price. With a previous
    // close of 990, factor 1 and payout 10 the estimate is 1000, the factor becomes 0.99, and the
    // next pass yields 990 / 0.99 = 1000.
    const double estimate = prev_close / factor + d;
    if (estimate > 0) factor *= 1 - d / estimate;
  }
  std::sort(out.missing.begin(), out.missing.end());
  return out;
}

Json simple_total_return(const Json& bars, const Json& rows, Day start) {
  const std::string start_key = bar_form(format_iso_day(start));
  std::vector<const Json*> window;
  for (const Json& bar : bars) {
    if (text_field(bar, "date") >= start_key) window.push_back(&bar);
  }
  if (window.size() < 2) return nullptr;

  const UnadjustedCloses rebuilt = unadjusted_closes(bars, rows);
  const Json& start_bar = *window.front();
  const Json& end_bar = *window.back();
  const std::string start_day = text_field(start_bar, "date");
  const std::string end_day = text_field(end_bar, "date");

  for (const std::string& missing : rebuilt.missing) {
    // A missing ex-date at or before the start bar affects just closes older than the start price,
    // so the result can still be computed.
    if (bar_form(missing) > start_day) return nullptr;
  }
  if (!rebuilt.closes.contains(start_day) || !rebuilt.closes.contains(end_day)) return nullptr;
  const double start_price = rebuilt.closes.at(start_day).get<double>();
  const double end_price = rebuilt.closes.at(end_day).get<double>();
  if (!(start_price > 0)) return nullptr;

  Json distribution_total = 0;
  std::int64_t distribution_count = 0;
  for (const Json& row : rows) {
    const std::string key = bar_form(text_field(row, "ex_date"));
    // An ex-date on the start day is left out, as a purchase at that day's close no longer
    // receives the payout.
    if (key > start_day && key <= end_day) {
      add_amount(distribution_total, row.at("amount"));
      ++distribution_count;
    }
  }

  const double price_return = (end_price / start_price - 1) * 100;
  // Both percentages use the start price, so they can be added, with no reinvestment: 1000 to 1050
  // with 30 paid out gives 5 + 3 = 8.
  const double distribution_return = distribution_total.get<double>() / start_price * 100;

  Json out = Json::object();
  out["start_date"] = row_form(start_day);
  out["end_date"] = row_form(end_day);
  out["start_price"] = start_price;
  out["end_price"] = end_price;
  out["price_return_pct"] = price_return;
  out["distribution_total"] = distribution_total;
  out["distribution_count"] = distribution_count;
  out["distribution_return_pct"] = distribution_return;
  out["total_return_pct"] = price_return + distribution_return;
  out["listed_after_start"] = text_field(bars.front(), "date") > start_key;
  out["start_estimated"] = std::fabs(start_price - number_field(start_bar, "close")) >= 0.5;
  return out;
}

}  // namespace priceloom::analytics
