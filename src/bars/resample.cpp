/*
 * Turns short bars into longer ones, one market day at a time. resample_intraday checks the
 * request, groups the rows by market-local day, drops those outside the window that session_window
 * gives, and hands each day's rows to bucketize_rows, which folds them into buckets counted from
 * the open. Rows travel as pointers into the input's own bars, so the input must outlive the work.
 * bucketize is the one-day entry to the same folding, and expected_bucket_count walks the same
 * grid without rows.
 */
#include "bars/resample.h"

#include <algorithm>
#include <map>

#include <fmt/format.h>

#include "platform/error.h"

namespace priceloom::bars {

using namespace std::chrono;

namespace {

// Another market gives a null zone. The caller then takes the day from the bar's own zone, but
// session_window knows no session for such a market, so its rows all end up counted as
// non-trading.
calendar::Zone market_zone(const std::string& market) {
  if (market == "KR") return calendar::KST();
  if (market == "US") return calendar::ET();
  return nullptr;
}

long long whole_minutes(Instant from, Instant to) { return floor<std::chrono::minutes>(to - from).count(); }

}  // namespace

void require_aware(const Moment& value, const std::string& name) {
  if (value.zone == nullptr) throw InvalidValueError(fmt::format("{}: timezone-aware datetime이 필요합니다", name));
}

// Steps from the open in strides of `minutes`, the last one cut at the close: 390 minutes of
// continuous trading in strides of 60 give 7 buckets, the last 30 minutes long. A bucket wholly
// inside the closing auction is not counted. A stride of 0 would never reach the close, hence the
// check first.
int expected_bucket_count(const SessionWindow& window, int minutes) {
  if (minutes < 1) throw InvalidValueError(fmt::format("버킷 길이는 1분 이상이어야 합니다: {}", minutes));
  int count = 0;
  Moment start = window.open_at;
  while (start.instant < window.close_at.instant) {
    Moment end{std::min(start.instant + std::chrono::minutes{minutes}, window.close_at.instant), start.zone};
    if (window.trading_minutes(start, end) > 0) ++count;
    start = end;
  }
  return count;
}

namespace {

// the day's bars by reference: a year of minute rows is not copied on the way
// A bucket whose volume sum leaves int64 is left out and counted in `unreadable`.
std::vector<NormalizedBar> bucketize_rows(const SessionWindow& window, const std::vector<const NormalizedBar*>& bars,
                                          int minutes, int source_minutes, const std::string& interval,
                                          const Moment& now, std::size_t& unreadable) {
  std::map<long long, std::vector<const NormalizedBar*>> buckets;
  for (const NormalizedBar* bar : bars) {
    // Rows must already lie between open and close; nothing here checks it. With 390 minutes in
    // buckets of 30, offset 389 goes to index 12, and offset 390 goes there too through (390 - 1)
    // / 30, where plain division would open a bucket 13 starting at the close.
    long long offset = whole_minutes(window.open_at.instant, bar->start_at.instant);
    // the row at the close itself (the KRX closing-price row) joins the last bucket
    long long index = offset == window.minutes ? (offset - 1) / minutes : offset / minutes;
    buckets[index].push_back(bar);
  }
  std::vector<NormalizedBar> out;
  out.reserve(buckets.size());
  for (auto& [index, rows] : buckets) {
    // Stable, so rows with equal starts keep their input order; open is taken from the first row
    // and close from the last.
    std::stable_sort(rows.begin(), rows.end(), [](const NormalizedBar* a, const NormalizedBar* b) {
      return a->start_at.instant < b->start_at.instant;
    });
    Moment start{window.open_at.instant + std::chrono::minutes{index * minutes}, window.open_at.zone};
    // With 390 minutes and buckets of 60, index 6 starts at 360 and would end at 420. It is cut to
    // 390, which makes it a tail with 30 actual minutes.
    Instant nominal_end = start.instant + std::chrono::minutes{minutes};
    Moment end{std::min(nominal_end, window.close_at.instant), window.open_at.zone};
    int actual = static_cast<int>(whole_minutes(start.instant, end.instant));
    bool tail = nominal_end > window.close_at.instant;
    // Only continuous trading calls for rows, so missing auction minutes do not make a bucket
    // partial. The division rounds down: 30 trading minutes from 5-minute rows need 6 rows.
    long long expected_rows = window.trading_minutes(start, end) / source_minutes;
    bool partial = static_cast<long long>(rows.size()) < expected_rows;
    NormalizedBar bar;
    bar.start_at = start;
    bar.end_at = end;
    bar.open = rows.front()->open;
    bar.high = rows.front()->high;
    bar.low = rows.front()->low;
    bar.close = rows.back()->close;
    bool volume_overflow = false;
    for (const NormalizedBar* row : rows) {
      if (compare(row->high, bar.high) > 0) bar.high = row->high;
      if (compare(row->low, bar.low) < 0) bar.low = row->low;
      // On overflow the builtin stores the wrapped sum, so the flag is remembered and the whole
      // bucket dropped below instead of giving out a false volume.
      if (__builtin_add_overflow(bar.volume, row->volume, &bar.volume)) volume_overflow = true;
      if (row->data_integrity != "complete") partial = true;
    }
    if (volume_overflow) {
      ++unreadable;
      continue;
    }
    bar.interval = interval;
    bar.session = "regular";
    bar.complete = now.instant >= end.instant;
    bar.session_tail = tail;
    bar.expected_minutes = minutes;
    bar.actual_minutes = actual;
    bar.data_integrity = partial ? "partial" : "complete";
    bar.source_gap_status = partial ? "unknown_gap" : "none";
    out.push_back(std::move(bar));
  }
  return out;
}

}  // namespace

std::vector<NormalizedBar> bucketize(const SessionWindow& window, const std::vector<NormalizedBar>& bars, int minutes,
                                     int source_minutes, const std::string& interval, const Moment& now) {
  std::vector<const NormalizedBar*> rows;
  rows.reserve(bars.size());
  for (const auto& bar : bars) rows.push_back(&bar);
  std::size_t unreadable = 0;
  return bucketize_rows(window, rows, minutes, source_minutes, interval, now, unreadable);
}

BarDataset resample_intraday(const BarDataset& dataset, const std::string& interval, const Moment& now) {
  require_aware(now, "now");
  auto target = interval_minutes(interval);
  if (!target) throw InvalidValueError(fmt::format("지원하지 않는 interval: {}", interval));
  auto source = interval_minutes(dataset.source_interval);
  if (!source) throw InvalidValueError(fmt::format("집계할 수 없는 source_interval: {}", dataset.source_interval));
  // 15m from 5m passes; 5m from 3m leaves 2 and is refused, as its rows would straddle bucket
  // edges.
  if (*target % *source != 0)
    throw InvalidValueError(
        fmt::format("{}은 {}의 배수가 아니어서 집계할 수 없습니다", interval, dataset.source_interval));

  std::vector<std::string> warnings = dataset.warnings;
  std::size_t out_of_session = 0, non_trading = 0;
  calendar::Zone zone = market_zone(dataset.market);
  std::map<Day, std::vector<const NormalizedBar*>> days;
  std::optional<Day> last_day;
  std::optional<SessionWindow> window;
  for (const auto& bar : dataset.bars) {
    Day day = zone ? bar.start_at.in(zone).day()
                   : (bar.start_at.zone ? bar.start_at.day() : Day{date::floor<date::days>(bar.start_at.instant)});
    // rows come in runs of one day: ask the calendar once per run
    if (!last_day || *last_day != day) {
      last_day = day;
      window = session_window(dataset.market, day);
    }
    if (!window) {
      ++non_trading;
      continue;
    }
    // The close itself is let in, because bucketize_rows places that row in the last bucket.
    if (bar.start_at.instant < window->open_at.instant || bar.start_at.instant > window->close_at.instant) {
      ++out_of_session;
      continue;
    }
    days[day].push_back(&bar);
  }
  if (out_of_session > 0) warnings.push_back(fmt::format("세션 밖 행 {}개를 집계에서 제외했어요.", out_of_session));
  if (non_trading > 0) warnings.push_back(fmt::format("비거래일 행 {}개를 집계에서 제외했어요.", non_trading));

  std::vector<NormalizedBar> bars;
  std::size_t unreadable = 0;
  for (const auto& [day, group] : days) {
    // Never empty here: a day enters `days` only after its window was found. The map is ordered by
    // day, so the joined bars stay ascending.
    auto window = session_window(dataset.market, day);
    auto made = bucketize_rows(*window, group, *target, *source, interval, now, unreadable);
    bars.insert(bars.end(), std::make_move_iterator(made.begin()), std::make_move_iterator(made.end()));
  }
  if (unreadable > 0)
    warnings.push_back(fmt::format("거래량 합계가 너무 커서 읽을 수 없는 봉 {}개를 제외했어요.", unreadable));

  BarDataset out;
  out.bars = std::move(bars);
  out.market = dataset.market;
  out.symbol = dataset.symbol;
  out.provider = dataset.provider;
  out.profile = dataset.profile;
  out.venue = dataset.venue;
  out.timezone = dataset.timezone;
  out.session = dataset.session;
  out.requested_interval = interval;
  out.source_interval = dataset.source_interval;
  out.aggregation_method = interval == dataset.source_interval ? "provider_native" : "priceloom_session_resample";
  out.adjustment_basis = dataset.adjustment_basis;
  out.source_endpoint = dataset.source_endpoint;
  out.coverage = dataset.coverage;
  // a bar left out leaves the answer partial
  if (unreadable > 0 && out.coverage.is_object()) out.coverage["complete"] = false;
  out.warnings = std::move(warnings);
  return out;
}

}  // namespace priceloom::bars
