#pragma once
// What every broker minute-bar provider shares: the constructor, the capability rule, the
// request checks, the page loop with its budget, partial results after a failure, the warnings,
// ordering, the row limit and the coverage report. A member provider states only its own
// request, row parser, cursor, filters and stop rules.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "calendar/bourse_hours.h"
#include "bars/values.h"
#include "bars/records.h"
#include "bars/sessions.h"
#include "platform/json.h"

namespace priceloom::bars {

// ---- capabilities --------------------------------------------------------------------------

// The fixed lists of a provider's capability record (sessions "regular", adjustment
// "unadjusted", contract version 1 and no historical limit are the same for every broker).
struct CapabilityLists {
  std::string provider;
  std::vector<std::string> markets;
  std::vector<std::string> venues;
  std::vector<std::string> native_intervals;
  std::vector<std::string> verified_intervals;  // for the profile "real"
  std::optional<std::int64_t> max_rows_per_call;
  // outside "real" the provider declares nothing at all, not only no verified interval
  bool nothing_outside_real = false;
};

// Verified intervals only for the profile "real": no other profile has been checked.
ProviderCapabilities frame_capabilities(const CapabilityLists& lists, const std::string& profile);

// ---- request checks, in the order a provider applies them -----------------------------------

// InvalidValueError `refusal` + the requested interval unless `served`
void check_interval(const BarRequest& request, bool served, std::string_view refusal);
// InvalidValueError `refusal` + the requested market unless it is `market`
void check_market(const BarRequest& request, std::string_view market, std::string_view refusal);
// only the regular session is served
void check_session(const BarRequest& request);
// "trading_date가 필요합니다" without a trading date
void check_trading_date(const BarRequest& request);

// ---- row reading shared by the providers ----------------------------------------------------

// "YYYYMMDD"
std::string compact_date(Day day);
// "HHMMSS" of the moment's wall clock
std::string compact_time(const Moment& at);
// "YYYYMMDDHHMMSS" of the moment's wall clock
std::string compact_datetime(const Moment& at);
// Exactly 14 digits YYYYMMDDHHMMSS naming a real date and time, seconds dropped, placed on the
// zone's wall clock; nullopt otherwise.
std::optional<Moment> read_compact_minute(std::string_view text, calendar::Zone zone);
// A whole number: a JSON integer (or an integral float) or a text of digits with an optional
// sign; nullopt otherwise.
std::optional<std::int64_t> whole_number(const Json& value);
// The whole number a value's text form writes ("12", "+12"; not "12.5" nor "12.0"); nullopt
// for null.
std::optional<std::int64_t> whole_number_text(const Json& value);
// the start's wall-clock minute lies between `open` and `close`, both included
bool within_session(const Moment& start, calendar::TimeOfDay open, calendar::TimeOfDay close);
// The start lies in the regular session of its own day by the market calendar, both ends
// included (a short day ends early, a late-start day opens late); `open` and `close` serve a
// day the calendar has no session for.
bool within_regular_session(std::string_view market, const Moment& start, calendar::TimeOfDay open,
                            calendar::TimeOfDay close);
// The regular open and close of a trading day by the market calendar, or the given defaults
// for a day without a session.
std::pair<calendar::TimeOfDay, calendar::TimeOfDay> regular_hours(std::string_view market, Day day,
                                                                  calendar::TimeOfDay open,
                                                                  calendar::TimeOfDay close);
// A broker bar of `minutes` starting at `start`: complete, regular, nothing cut; nullopt when
// the figures cannot be a bar (possible_bar), so the row counts as unreadable.
std::optional<NormalizedBar> broker_bar(const Moment& start, int minutes, const std::string& interval, const RowPrices& prices,
                         std::int64_t volume);
// The member of a row, or a null value when the row is no object or lacks it.
const Json& field_of(const Json& row, const char* key);

// ---- the walk -------------------------------------------------------------------------------

// Where a row lies against the trading day: its (business) date before, on or after it.
enum class RowDay { earlier, same, later };

// One row of a page as the walk sees it, in the order the broker sent it (newest first). A row
// of the trading day without a readable start tells the walk nothing.
struct WalkRow {
  RowDay day;
  std::optional<Moment> start;
};
// the row of a start, placed by its own calendar day; without a trading date every row is the day's
WalkRow walk_row(const Moment& start, const std::optional<Day>& trading_date);
// the day of an eight-digit YYYYMMDD text against the trading date's; nullopt for any other text
std::optional<RowDay> row_day_text(std::string_view day, std::string_view trading_date);

// ---- one fetch ------------------------------------------------------------------------------

// What a provider writes into its dataset besides bars, warnings and coverage.
struct DatasetHead {
  std::string market;
  std::string symbol;
  std::optional<std::string> venue;
  std::string timezone;
  std::string session;
  std::string source_interval;
  std::string source_endpoint;
  bool coverage_trading_date = true;  // "trading_date" in the coverage (the request must have one)
};

// The count warnings that follow the paging warning: `leading` (a member's out-of-range text)
// comes before the unreadable-row count, `filters` (the member's filter counts) after it.
struct CountWarnings {
  std::vector<std::string> leading;
  std::vector<std::string> filters;
};

// The state of one fetch. Nothing in it outlives the call.
class FetchRun {
 public:
  FetchRun(const BarRequest& request, std::string provider, std::string profile, int max_pages);

  // Runs `page()` while the budget lasts; `page` returns false at any stop. When the budget
  // runs out first, the fetch is incomplete and `budget_cursor()` (the cursor the next page
  // would send, or nullopt) becomes the resume cursor.
  template <class Page, class BudgetCursor>
  void run(Page&& page, BudgetCursor&& budget_cursor) {
    while (pages_ < max_pages_) {
      if (!page()) return;
    }
    budget_spent(budget_cursor());
  }

  // Counts a page and sends it. The client's error leaves unchanged while no bar is accepted;
  // afterwards it ends paging as a partial result (nullopt), resuming at `cursor`.
  template <class ClientError, class Send>
  auto request(Send&& send, const std::string& cursor) -> std::optional<decltype(send())> {
    ++pages_;
    try {
      return send();
    } catch (const ClientError& e) {
      if (bars_.empty()) throw;
      page_failed(e.provider_status(), cursor);
      return std::nullopt;
    }
  }

  // The broker answered with a failure code in the body: raises "provider_unavailable" while
  // no bar is accepted; afterwards ends paging as a partial result.
  template <class ClientError>
  void failure_code(const std::string& cursor) {
    if (bars_.empty()) throw ClientError("provider_unavailable");
    failure_answer(cursor);
  }

  // No row of the page could be read: raises "source_parse_error" while no bar is accepted;
  // afterwards ends paging as a partial result with `warning` (its {} the page number).
  template <class ClientError>
  void unreadable_page(const std::string& cursor, std::string_view warning = UNREADABLE_PAGE_WARNING) {
    if (bars_.empty()) throw ClientError("source_parse_error");
    unreadable_answer(cursor, warning);
  }

  static constexpr std::string_view UNREADABLE_PAGE_WARNING = "페이지 {}의 행을 해석하지 못했어요. 이미 받은 구간만 돌려줘요.";

  // A page's rows in the order the broker sent them (newest first), rows of other days and
  // outside the session included, and the number of rows the page held. False when the page
  // does not go on from the one before (its rows reach above where that page ended, or it gets
  // no further back: a stalled or repeated cursor); the fetch is then incomplete and the member
  // stops with its warning.
  //
  // Across the whole walk the rows must come in time order: rows of later days and after the
  // close, then the session's, then before the open, then earlier days. A row of another day or
  // outside the session between the session's rows, any row of the day after an earlier day's,
  // or a session row newer than the one before it breaks the walk: the fetch goes on but is
  // never whole. A day with no trade in a stretch simply has no rows there, at its start too:
  // the first row before the open after the day's rows has passed it. Where that row ends its
  // page, the day's rows could still go on over the page break: the walk is confirming until
  // one more page, asked from where the day's own rows stopped, shows no row of the day.
  bool walk(const std::vector<WalkRow>& rows, std::size_t page_rows);
  // the most rows the broker puts on one page, when the member knows it; otherwise the largest
  // page of the fetch stands for it
  void set_page_size(std::size_t rows) noexcept { page_size_ = rows; }
  // The broker gives no further page. Only a short last page proves the broker has nothing
  // further back; after a full page the walk may have been cut. Nothing after a row that
  // passed the open confirms it.
  void no_more_pages() noexcept {
    ended_ = last_page_short_;
    pending_ = false;
  }
  // A page without rows: after a short page the broker's end, otherwise a cut walk (on the
  // first page: nothing of the day at all). As the page confirming a pass, it confirms it.
  void empty_page() noexcept {
    ended_ = last_page_short_;
    pending_ = false;
  }
  // The walk has passed the session's open and nothing is left to confirm: it ends.
  bool passed_open() const noexcept { return passed_ && !pending_; }
  // No further page can add to the day: the walk came down to the session's first minute or
  // passed it with nothing left to confirm, or the row limit is met. Every walk of a trading day
  // ends here, so a day already whole never waits on a page that might fail.
  bool walk_done() const noexcept { return passed_open() || session_reached_open() || row_limit_reached(); }
  // The row that passed the open ended its page: the next page is asked from where the day's
  // own rows stopped (day_end(), or the broker's own continuation key) to confirm it.
  bool confirming() const noexcept { return pending_; }
  // the last row of the day before the row that passed the open, while confirming
  const std::optional<Moment>& day_end() const noexcept { return day_end_; }
  // The broker says more pages follow but gives no key to ask for them.
  void keyless_continuation(std::string warning);
  // the last row the walk has read, nullopt before any
  const std::optional<Moment>& frontier() const noexcept { return frontier_; }

  void count_unreadable_row() noexcept { ++unreadable_rows_; }
  std::size_t unreadable_rows() const noexcept { return unreadable_rows_; }
  // bars that passed every filter, appended in arrival order
  void accept(std::vector<NormalizedBar> bars);
  std::size_t accepted() const noexcept { return bars_.size(); }
  // at least row_limit distinct minutes accepted
  bool row_limit_reached() const noexcept;
  // a member's clean stop that tells why (complete stays true)
  void stop_with_warning(std::string warning);

  int pages() const noexcept { return pages_; }
  bool complete() const noexcept { return complete_; }
  const BarRequest& request_record() const noexcept { return request_; }

  // Count warnings, ordering and de-duplication, the newest row_limit, coverage and dataset.
  BarDataset finish(DatasetHead head, CountWarnings counts = {}) &&;

 private:
  void page_failed(const std::string& status, const std::string& cursor);
  void failure_answer(const std::string& cursor);
  void unreadable_answer(const std::string& cursor, std::string_view warning);
  void budget_spent(std::optional<std::string> cursor);
  void stop_partial(std::string status, const std::string& cursor, std::string warning);
  // A fetch of a trading day is whole only when the walk went from the session's end back to
  // its first minute (a session row at it, a confirmed row before it, or the broker's end after
  // a short page) without a break and without an unreadable row, or the caller's row limit was
  // met; otherwise it becomes incomplete with the missing span told. A day without any row of
  // its session is told as such.
  void judge_session_walk(std::vector<std::string>& warnings);
  // one row's place in the walk's time order (see walk)
  void place(const WalkRow& row, bool first_on_page, bool last_on_page);
  // the session's own rows have come down to its first minute
  bool session_reached_open() const noexcept;

  const BarRequest& request_;
  std::string provider_;
  std::string profile_;
  int max_pages_;
  std::vector<NormalizedBar> bars_;
  std::vector<std::string> paging_warnings_;
  std::size_t unreadable_rows_ = 0;
  int pages_ = 0;
  bool complete_ = true;
  std::optional<std::string> failure_status_;
  std::optional<std::string> resume_cursor_;
  std::optional<SessionWindow> session_;
  std::optional<Moment> frontier_;
  std::unordered_set<std::int64_t> minutes_;  // distinct starts of the accepted bars
  std::optional<std::size_t> page_size_;
  std::optional<std::size_t> largest_page_;
  bool last_page_short_ = false;
  bool walk_broken_ = false;
  bool stopped_ = false;  // a failure or the budget ended paging; its own warning told it
  // the walk's time order: 0 later days and after the close, 1 the session, 2 before the
  // open, 3 earlier days; it never goes back
  int rank_ = 0;
  std::optional<Instant> run_last_;  // the last session row walked
  bool out_of_order_ = false;
  bool cut_ = false;
  bool ended_ = false;
  // the rank and start of the row walked last, the day's rows' end before a pass, and the pass
  std::optional<int> prev_rank_;
  std::optional<Moment> prev_start_;
  std::optional<Moment> day_end_;
  bool passed_ = false;   // a row before the open came after the day's rows (or began the walk)
  bool pending_ = false;  // that row ended its page: the next page confirms it
};

// The base of a broker provider over its client. The provider keeps nothing between calls,
// so one object may serve overlapping fetches.
template <class Client>
class BarFrame : public BarProvider {
 public:
  BarFrame(std::shared_ptr<Client> client, std::string profile, int max_pages)
      : client_(std::move(client)), profile_(std::move(profile)), max_pages_(max_pages) {}

  const std::string& profile() const noexcept { return profile_; }
  int max_pages() const noexcept { return max_pages_; }

 protected:
  Client& client() const { return *client_; }
  FetchRun start(const BarRequest& request) const { return FetchRun(request, provider_id(), profile_, max_pages_); }

 private:
  std::shared_ptr<Client> client_;
  std::string profile_;
  int max_pages_;
};

}  // namespace priceloom::bars
