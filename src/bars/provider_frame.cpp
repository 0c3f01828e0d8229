/*
 * Collects one broker fetch page by page, from the newest row back to the oldest, and decides
 * whether the result is whole. A provider checks its request and reads its rows with the free
 * functions, then drives a FetchRun: walk follows the time order of the rows a page held, accept
 * keeps the bars that passed the filters, and the stop methods record why paging ended. finish
 * comes last and consumes the run: it judges the walk, orders the bars, trims them to the row
 * limit and writes the coverage. The methods share complete_, which starts true and is never set
 * back once false.
 */
#include "bars/provider_frame.h"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "bars/ordering.h"
#include "platform/error.h"
#include "platform/pytext.h"

namespace priceloom::bars {

// The record starts with no verified interval, and only "real" fills that list. Any other profile
// keeps the markets, venues and native intervals, unless nothing_outside_real empties those as
// well as the sessions and adjustment modes; the provider id and the row maximum remain.
ProviderCapabilities frame_capabilities(const CapabilityLists& lists, const std::string& profile) {
  const bool real = profile == "real";
  ProviderCapabilities caps{lists.provider, 1, lists.markets, lists.venues, lists.native_intervals,
                            {},             {"regular"},   {"unadjusted"}, lists.max_rows_per_call, nullptr};
  if (real) {
    caps.verified_intervals = lists.verified_intervals;
  } else if (lists.nothing_outside_real) {
    caps.markets.clear();
    caps.venues.clear();
    caps.native_intervals.clear();
    caps.sessions.clear();
    caps.adjustment_modes.clear();
  }
  return caps;
}

void check_interval(const BarRequest& request, bool served, std::string_view refusal) {
  if (!served) throw InvalidValueError(std::string(refusal) + request.interval);
}

void check_market(const BarRequest& request, std::string_view market, std::string_view refusal) {
  if (request.market != market) throw InvalidValueError(std::string(refusal) + request.market);
}

void check_session(const BarRequest& request) {
  if (request.session != "regular")
    throw InvalidValueError("검증되지 않은 session: " + request.session + " (현재 regular 만 지원)");
}

void check_trading_date(const BarRequest& request) {
  if (!request.trading_date) throw InvalidValueError("trading_date가 필요합니다");
}

// Zero padding gives every part a fixed width, so these texts sort as their dates do, which
// row_day_text relies on.
std::string compact_date(Day day) {
  return fmt::format("{:04}{:02}{:02}", static_cast<int>(day.year()), static_cast<unsigned>(day.month()),
                     static_cast<unsigned>(day.day()));
}

namespace {

// Subtracting the local midnight leaves the time since the day began on the wall clock of the
// moment's own zone, not UTC.
date::hh_mm_ss<std::chrono::seconds> clock_of(const Moment& at) {
  auto local = at.local();
  auto midnight = date::floor<date::days>(local);
  return date::hh_mm_ss<std::chrono::seconds>(date::floor<std::chrono::seconds>(local - midnight));
}

// Checks nothing itself: the caller must have made sure that the range lies inside the text and
// holds digits only. For "20240305", position 4 and length 2 give 3.
int digits_at(std::string_view text, std::size_t pos, std::size_t n) {
  int value = 0;
  for (std::size_t i = pos; i < pos + n; ++i) value = value * 10 + (text[i] - '0');
  return value;
}

}  // namespace

std::string compact_time(const Moment& at) {
  auto t = clock_of(at);
  return fmt::format("{:02}{:02}{:02}", t.hours().count(), t.minutes().count(), t.seconds().count());
}

std::string compact_datetime(const Moment& at) { return compact_date(at.day()) + compact_time(at); }

std::optional<Moment> read_compact_minute(std::string_view text, calendar::Zone zone) {
  if (text.size() != 14) return std::nullopt;
  for (char c : text)
    if (c < '0' || c > '9') return std::nullopt;
  Day day{date::year{digits_at(text, 0, 4)}, date::month{static_cast<unsigned>(digits_at(text, 4, 2))},
          date::day{static_cast<unsigned>(digits_at(text, 6, 2))}};
  int hour = digits_at(text, 8, 2), minute = digits_at(text, 10, 2), second = digits_at(text, 12, 2);
  // Seconds up to 61 leave room for leap seconds. They never reach the result: "20240305093060"
  // becomes 09:30.
  if (!day.ok() || hour > 23 || minute > 59 || second > 61) return std::nullopt;
  return calendar::at_local(zone, day, calendar::TimeOfDay{hour, minute});
}

std::optional<std::int64_t> whole_number(const Json& value) {
  if (value.is_number_integer()) {
    // An unsigned value above INT64_MAX would turn into a different number when read as signed.
    if (value.is_number_unsigned() && value.get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX))
      return std::nullopt;
    return value.get<std::int64_t>();
  }
  if (value.is_number_float()) {
    double d = value.get<double>();
    // 12.0 passes and 12.5 does not. The bound keeps the cast below within the 64-bit range.
    if (!std::isfinite(d) || d != std::floor(d) || std::fabs(d) >= 9.2e18) return std::nullopt;
    return static_cast<std::int64_t>(d);
  }
  if (!value.is_string()) return std::nullopt;
  std::string text = pytext::strip(value.get<std::string>());
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  // Eighteen digits reach at most 999,999,999,999,999,999, which fits in 64 bits, so the loop
  // cannot overflow. Leading zeros count towards the eighteen.
  if (digits.empty() || digits.size() > 18) return std::nullopt;
  std::int64_t n = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + (c - '0');
  }
  return negative ? -n : n;
}

std::optional<std::int64_t> whole_number_text(const Json& value) {
  if (value.is_null()) return std::nullopt;
  // Wrapping the text as a JSON string sends even a number through the digit branch of
  // whole_number, so a float written with a decimal point is refused although whole_number itself
  // would take 12.0.
  return whole_number(Json(pytext::py_str(value)));
}

bool within_session(const Moment& start, calendar::TimeOfDay open, calendar::TimeOfDay close) {
  // Seconds are cut off before comparing, so with a close of 15:30 a start at 15:30:45 still lies
  // inside.
  const auto minute = std::chrono::duration_cast<std::chrono::minutes>(start.time_of_day());
  return minute >= open.since_midnight() && minute <= close.since_midnight();
}

bool within_regular_session(std::string_view market, const Moment& start, calendar::TimeOfDay open,
                            calendar::TimeOfDay close) {
  // With a calendar window the full instants are compared, seconds included; the fallback below
  // compares whole minutes.
  if (auto window = session_window(market, start.day()))
    return start.instant >= window->open_at.instant && start.instant <= window->close_at.instant;
  return within_session(start, open, close);
}

std::pair<calendar::TimeOfDay, calendar::TimeOfDay> regular_hours(std::string_view market, Day day,
                                                                  calendar::TimeOfDay open,
                                                                  calendar::TimeOfDay close) {
  // The window only tells whether the day has a session; the hours come from the market's own
  // table, and any market other than "KR" reads the US one.
  if (!session_window(market, day)) return {open, close};
  auto hours = market == "KR" ? calendar::krx_hours(day) : calendar::us_hours(day);
  return {hours.regular_open, hours.regular_close};
}

std::optional<NormalizedBar> broker_bar(const Moment& start, int minutes, const std::string& interval,
                                        const RowPrices& prices, std::int64_t volume) {
  if (!possible_bar(prices, volume)) return std::nullopt;
  // The length is added to the instant, so a five-minute bar starting at 09:00 ends at 09:05 in
  // the same zone.
  Moment end{start.instant + std::chrono::minutes{minutes}, start.zone};
  return web_bar(start, end, prices, volume, interval, minutes);
}

const Json& field_of(const Json& row, const char* key) {
  // Static because the function returns a reference, which must stay valid after the call. A
  // reference to a found member lives only as long as the row it came from.
  static const Json null_value;
  if (!row.is_object()) return null_value;
  auto it = row.find(key);
  return it == row.end() ? null_value : *it;
}

WalkRow walk_row(const Moment& start, const std::optional<Day>& trading_date) {
  if (!trading_date) return {RowDay::same, start};
  const Day day = start.day();
  return {day < *trading_date ? RowDay::earlier : (day > *trading_date ? RowDay::later : RowDay::same), start};
}

std::optional<RowDay> row_day_text(std::string_view day, std::string_view trading_date) {
  // Only `day` is checked. `trading_date` must already be in the same eight-digit form, since the
  // texts are compared as they stand: "20240304" comes before "20240305", so it is earlier.
  if (day.size() != 8 || !std::all_of(day.begin(), day.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  if (day == trading_date) return RowDay::same;
  return day < trading_date ? RowDay::earlier : RowDay::later;
}

// The run keeps a reference to the request, which must outlive it. Without a trading date, or on a
// day with no session, session_ stays empty, and then neither place nor judge_session_walk does
// anything.
FetchRun::FetchRun(const BarRequest& request, std::string provider, std::string profile, int max_pages)
    : request_(request), provider_(std::move(provider)), profile_(std::move(profile)), max_pages_(max_pages) {
  if (request.trading_date) session_ = session_window(request.market, *request.trading_date);
}

void FetchRun::place(const WalkRow& row, bool first_on_page, bool last_on_page) {
  if (!session_) return;
  int rank = 0;
  if (row.day == RowDay::earlier) {
    rank = 3;
  } else if (row.day == RowDay::same) {
    // Returns before any state changes, so the next row is still compared with the last one that
    // could be placed.
    if (!row.start) return;
    const Instant at = row.start->instant;
    // Both ends belong to the session: a row exactly at the open or at the close has rank 1.
    rank = at > session_->close_at.instant ? 0 : (at < session_->open_at.instant ? 2 : 1);
  }
  // rank_ is the furthest rank seen so far, so a smaller one means the walk went back. In the
  // ranks 0, 1, 2, 1 the last row breaks the order.
  bool broken = rank < rank_;
  // Only a strictly newer start breaks the order, so a row repeated by an inclusive cursor does
  // not.
  if (!broken && rank == 1 && run_last_ && row.start->instant > *run_last_) broken = true;
  if (broken) {
    out_of_order_ = true;
    complete_ = false;
  }
  if (rank <= 1) {
    // a row of the day after one before the open: that row passed nothing (the order is broken)
    passed_ = false;
  } else if (!prev_rank_ || *prev_rank_ <= 1) {
    // The first row before the open after the day's rows has passed it (a quiet start simply
    // has no rows). Only where it ends its page can the day's rows still go on across the page
    // break, so one more page must show they do not.
    passed_ = true;
    // With an open at 09:00, a page ending 09:02, 09:01, 08:59 leaves the pass pending and
    // day_end_ at 09:01. Had 09:00 been among the rows, nothing would need confirming. A row
    // before the open that starts a page needs no confirmation either, since the day's rows did
    // not continue over that break.
    pending_ = prev_rank_ && prev_start_ && !first_on_page && last_on_page && !session_reached_open();
    if (pending_) day_end_ = prev_start_;
  }
  prev_rank_ = rank;
  prev_start_ = row.start;
  rank_ = std::max(rank_, rank);
  if (rank == 1) run_last_ = row.start->instant;
}

bool FetchRun::session_reached_open() const noexcept {
  // Rows before the open never set run_last_, so this holds when the last session row walked lies
  // exactly on the open.
  return session_ && run_last_ && *run_last_ <= session_->open_at.instant;
}

bool FetchRun::walk(const std::vector<WalkRow>& rows, std::size_t page_rows) {
  // A page is short when it holds fewer rows than the broker's page, or, where the page size
  // is not known, than an earlier page; a first page of unknown size is taken as short.
  const std::optional<std::size_t> full = page_size_ ? page_size_ : largest_page_;
  // Judged before largest_page_ takes in this page, which would otherwise be measured against
  // itself. With no known page size, pages of 100, 100 and 40 rows come out as short, full and
  // short.
  last_page_short_ = !full || page_rows < *full;
  if (!largest_page_ || page_rows > *largest_page_) largest_page_ = page_rows;
  // a page confirming a pass goes on from the day's last row, not from the row that passed
  const std::optional<Moment> reference = pending_ ? day_end_ : frontier_;
  // Cleared only after the reference was chosen from it, and before place runs, which may set it
  // again for this page.
  pending_ = false;
  for (std::size_t i = 0; i < rows.size(); ++i) place(rows[i], i == 0, i + 1 == rows.size());
  std::optional<Instant> newest;
  const Moment* last = nullptr;
  for (const auto& row : rows) {
    if (!row.start) continue;
    if (!newest || row.start->instant > *newest) newest = row.start->instant;
    last = &*row.start;
  }
  // Without a readable start there is nothing to compare, so the page is let through and the
  // frontier stays where it was.
  if (!last) return true;
  // one row shared with the page before (an inclusive cursor) still goes on from it
  if (reference && (*newest > reference->instant || last->instant >= reference->instant)) {
    // If the page before ended at 10:00, one running from 10:00 to 09:31 goes on from it. One that
    // starts at 10:01 reaches above it, and one holding only 10:00 gets no further; both end here.
    walk_broken_ = true;
    complete_ = false;
    return false;
  }
  frontier_ = *last;
  return true;
}

void FetchRun::keyless_continuation(std::string warning) {
  // Keeps judge_session_walk from reporting a day without rows when the walk was merely cut off.
  cut_ = true;
  paging_warnings_.push_back(std::move(warning));
}

void FetchRun::judge_session_walk(std::vector<std::string>& warnings) {
  // A stopped run is already incomplete and has its own warning, so a second one would only repeat
  // it.
  if (!session_ || stopped_) return;
  const bool broken = walk_broken_ || out_of_order_;
  const SessionWindow& s = *session_;
  std::optional<Moment> earliest;
  // Looks at accepted bars rather than walked rows, because the caller gets only those. Bars
  // outside the session say nothing about its gaps.
  for (const auto& bar : bars_) {
    if (bar.start_at.instant < s.open_at.instant || bar.start_at.instant > s.close_at.instant) continue;
    if (!earliest || bar.start_at.instant < earliest->instant) earliest = bar.start_at;
  }
  const std::string day = format_iso_day(*request_.trading_date);
  if (!earliest && !broken && !cut_) {
    // no row of the session at all: a halt, or a day the broker no longer keeps
    complete_ = false;
    warnings.push_back(
        fmt::format("{} 정규장 봉이 하나도 없어요. 그날 거래가 없었거나 공급자가 더 이상 보관하지 않는 날이에요.", day));
    return;
  }
  // a keyless continuation never sets ended_: only rows at the open make such a walk whole
  const bool reached = session_reached_open() || passed_open() || ended_;
  // Meeting the row limit is enough even far from the open, as the caller asked for no more.
  // Otherwise there must be a session bar and a walk that reached the start. A broken order rules
  // out both.
  if (!broken && (row_limit_reached() || (earliest && reached))) {
    // a row left out as unreadable leaves a hole nobody can place
    if (unreadable_rows_ > 0) complete_ = false;
    return;
  }
  complete_ = false;
  const auto clock = [](const Moment& at) {
    const std::string t = compact_time(at);
    return t.substr(0, 2) + ":" + t.substr(2, 2);
  };
  // If the earliest bar starts at 10:15 and the session at 09:00, the missing span is told as
  // 09:00 to 10:14. With no session bar at all it runs up to the close.
  const Moment last_missing =
      earliest ? Moment{earliest->instant - std::chrono::minutes{1}, s.open_at.zone} : s.close_at;
  // With a bar at the open there is no leading span to name, so the warning speaks only of minutes
  // that may be missing.
  if (earliest && earliest->instant <= s.open_at.instant) {
    warnings.push_back(
        fmt::format("{} 정규장 봉을 끝까지 이어 받지 못해 빠진 분이 있을 수 있어요. 받은 봉만 돌려줘요.", day));
    return;
  }
  warnings.push_back(
      fmt::format("{} 정규장 {}~{} 구간을 받지 못했어요. 받은 봉만 돌려줘요.", day, clock(s.open_at), clock(last_missing)));
}

void FetchRun::accept(std::vector<NormalizedBar> bars) {
  // Starts are noted before the bars are moved away. The set holds each start once, so repeated
  // bars do not count twice towards the row limit.
  for (const auto& bar : bars) minutes_.insert(bar.start_at.instant.time_since_epoch().count());
  if (bars_.empty()) {
    bars_ = std::move(bars);
    return;
  }
  bars_.insert(bars_.end(), std::make_move_iterator(bars.begin()), std::make_move_iterator(bars.end()));
}

bool FetchRun::row_limit_reached() const noexcept {
  // The size is made signed so that a negative row_limit counts as met at once.
  return static_cast<std::int64_t>(minutes_.size()) >= request_.row_limit;
}

// Leaves stopped_ unset, so judge_session_walk still examines the walk and may yet call it
// incomplete.
void FetchRun::stop_with_warning(std::string warning) { paging_warnings_.push_back(std::move(warning)); }

void FetchRun::stop_partial(std::string status, const std::string& cursor, std::string warning) {
  complete_ = false;
  stopped_ = true;
  failure_status_ = std::move(status);
  resume_cursor_ = cursor;
  paging_warnings_.push_back(std::move(warning));
}

void FetchRun::page_failed(const std::string& status, const std::string& cursor) {
  // request raises pages_ before sending, so the number told is that of the page that failed.
  stop_partial(status, cursor, fmt::format("페이지 {} 조회 실패({}). 이미 받은 구간만 돌려줘요.", pages_, status));
}

void FetchRun::failure_answer(const std::string& cursor) {
  stop_partial("provider_unavailable", cursor,
               fmt::format("페이지 {}에서 공급자 오류 응답. 이미 받은 구간만 돌려줘요.", pages_));
}

void FetchRun::unreadable_answer(const std::string& cursor, std::string_view warning) {
  // The format text arrives as an argument, so its placeholder is checked only when this runs; it
  // must suit the one page number.
  stop_partial("source_parse_error", cursor, fmt::format(fmt::runtime(warning), pages_));
}

// Sets no failure status, since running out of budget is no provider error. With an empty cursor
// the coverage names no place to resume.
void FetchRun::budget_spent(std::optional<std::string> cursor) {
  complete_ = false;
  stopped_ = true;
  resume_cursor_ = std::move(cursor);
  paging_warnings_.push_back(fmt::format("페이지 예산({})을 소진해 중단했어요.", max_pages_));
}

BarDataset FetchRun::finish(DatasetHead head, CountWarnings counts) && {
  std::vector<std::string> warnings = std::move(paging_warnings_);
  // Must run while bars_ is still filled, because it looks there for the earliest session bar; the
  // sort below moves the bars out.
  judge_session_walk(warnings);
  for (auto& text : counts.leading) warnings.push_back(std::move(text));
  if (unreadable_rows_ > 0) warnings.push_back(fmt::format("해석할 수 없는 행 {}개를 제외했어요.", unreadable_rows_));
  for (auto& text : counts.filters) warnings.push_back(std::move(text));

  std::vector<Moment> differing;
  auto [ordered, dedupe_warnings] = sort_and_dedupe(std::move(bars_), &differing);
  for (auto& text : dedupe_warnings) warnings.push_back(std::move(text));
  // which of two figures for one minute is the broker's own cannot be told: never whole
  if (!differing.empty()) {
    // Conflicts are judged before trimming, so one in a minute the row limit later cuts off still
    // makes the fetch incomplete.
    complete_ = false;
    warnings.push_back(differing_minutes_warning(differing));
  }
  // The bars are ascending, so the surplus lies at the front: with five bars and a limit of three,
  // the oldest two go. Trimming after deduplication keeps repeats from using up the limit, and a
  // negative limit trims nothing.
  if (request_.row_limit >= 0 && ordered.size() > static_cast<std::size_t>(request_.row_limit))
    ordered.erase(ordered.begin(), ordered.end() - static_cast<std::ptrdiff_t>(request_.row_limit));

  BarDataset out;
  out.coverage = Json::object();
  out.coverage["requested_rows"] = request_.row_limit;
  // Read before the bars move into the dataset below, and after trimming, so it matches what the
  // caller receives.
  out.coverage["returned_rows"] = ordered.size();
  out.coverage["pages"] = pages_;
  out.coverage["complete"] = complete_;
  if (head.coverage_trading_date && request_.trading_date)
    out.coverage["trading_date"] = compact_date(*request_.trading_date);
  // These two keys are left out, not written as null, when paging ended without a cursor or a
  // failure.
  if (resume_cursor_) out.coverage["resume_cursor"] = *resume_cursor_;
  if (failure_status_) out.coverage["failure_status"] = *failure_status_;

  out.bars = std::move(ordered);
  out.market = std::move(head.market);
  out.symbol = std::move(head.symbol);
  out.provider = provider_;
  out.profile = profile_;
  out.venue = std::move(head.venue);
  out.timezone = std::move(head.timezone);
  out.session = std::move(head.session);
  out.requested_interval = request_.interval;
  out.source_interval = std::move(head.source_interval);
  out.aggregation_method = "provider_native";
  out.adjustment_basis = "unadjusted";
  out.source_endpoint = std::move(head.source_endpoint);
  out.warnings = std::move(warnings);
  return out;
}

}  // namespace priceloom::bars
