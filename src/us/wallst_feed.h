#pragma once
// The US equity source over the Yahoo data client: ticker forms, the cached raw quote,
// quotes and company profiles, price history with its quality annotation.
//
// Results are JSON-ready values (Json). Rows handed out by the cache are shared copies:
// callers treat them as read-only values.
#include <array>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/clock.h"
#include "platform/json.h"
#include "yahoo/table.h"

namespace priceloom::us {

// ---- constants -------------------------------------------------------------------------------
inline constexpr std::string_view QUALITY_KEY = "_quality";
inline constexpr std::array<std::string_view, 4> PRICE_FIELDS{"open", "high", "low", "close"};
inline constexpr int QUOTE_SETTLE_MINUTES = 20;
inline constexpr std::array<std::string_view, 4> CLOSED_MARKET_STATES{"POST", "POSTPOST", "CLOSED", "PREPRE"};
inline constexpr double STALE_TOLERANCE = 0.001;
inline constexpr double STALE_MIN_RANGE = 0.02;
inline constexpr int DAILY_GAP_DAYS = 10;
inline constexpr double OUTLIER_FACTOR = 10;
inline constexpr int OUTLIER_NEIGHBORS = 2;

// ---- core ------------------------------------------------------------------------------------

// Trimmed, upper-cased; a one-letter share class after a dot takes a hyphen (BRK.B -> BRK-B).
std::string normalize_ticker(std::string_view ticker);
// A plain US ticker: a letter, up to four letters or digits, optionally .X or -X.
bool is_us_ticker(std::string_view symbol);
// The current time at UTC+9: YYYY-MM-DDTHH:MM:SS+09:00.
std::string fetched_at();
// A JSON-safe value: NaN and infinities become null, at every depth of lists and objects.
Json clean(const Json& value);
// A table cell as a JSON-safe value (timestamps as ISO text).
Json clean_cell(const yahoo::Cell& cell);
// Rows of a table as objects (column label -> cleaned cell). With reset_index the row labels
// come first under the index name; without, they are dropped. Null or empty table: []. With
// `key`, the labels are rewritten by it.
Json df_to_records(const yahoo::Table* df, bool reset_index = true, std::string (*key)(std::string_view) = nullptr);
// Column-key rule: lower case, every blank turned into "_".
std::string column_key(std::string_view label);

// The raw quote dictionary of one symbol (Yahoo's names), or null when Yahoo does not know
// it. Cached 60 s while the US market is open, 3600 s otherwise. Client errors propagate.
Json get_info_raw(const std::string& ticker);

// ---- price history ---------------------------------------------------------------------------

// Bars oldest first (UsBarRow objects), sanitised, the last daily bar filled from the quote
// where provable, annotated for quality. Cached 300 / 3600 s unless a close is still missing or
// the tail is missing. Client errors propagate. An `end` without a `start` is refused
// (InvalidValueError) before anything is asked: the period runs back from today.
Json get_history(const std::string& ticker, const std::string& period = "1mo", const std::string& interval = "1d",
                 bool prepost = false, const std::string& start = "", const std::string& end = "");
bool has_unfilled_close(const Json& rows);
bool has_missing_tail(const Json& rows);

// ---- price sanitising ------------------------------------------------------------------------

// A number (not a boolean), finite and greater than 0.
bool valid_price(const Json& value);
// Invalid prices nulled and listed under QUALITY_KEY.missing; rows that are not objects dropped.
Json sanitize_price_rows(Json rows);

// ---- quote snapshots -------------------------------------------------------------------------

Json get_price(const std::string& ticker);  // snapshot or null
Json get_info(const std::string& ticker);   // company profile or null
// One entry per ticker, in order: a snapshot or {"ticker", "error"}.
Json get_multi_prices(const std::vector<std::string>& tickers);
// The snapshot and profile records built from a raw quote dictionary.
Json quote_snapshot(const Json& info);
Json company_profile(const Json& info);

// ---- last daily bar quote fill ---------------------------------------------------------------

// The two calendar questions the fill asks of the US market.
struct FillCalendar {
  std::function<bool(Day)> is_trading_day;
  std::function<Instant(Day)> close_at;  // the day's regular close (13:00 ET on early closes)
};
// The US market's calendar.
const FillCalendar& us_fill_calendar();

// Fills empty prices of the last daily bar from the quote when the quote provably belongs to
// the bar's session (or the next session's previous close); records the outcome in
// QUALITY_KEY.fill_status. `now` absent: the clock's time. `tz_name`: the exchange zone name.
Json fill_last_daily_from_quote(const std::string& ticker, const Json& rows, std::optional<Instant> now = std::nullopt,
                                const std::optional<std::string>& tz_name = std::nullopt);
// The same with a given calendar (tests).
Json fill_last_daily_from_quote_with(const FillCalendar& cal, const std::string& ticker, const Json& rows,
                                     std::optional<Instant> now, const std::optional<std::string>& tz_name);
// The nearest trading day before `day`, searching at most ten days back.
std::optional<Day> previous_trading_day(const FillCalendar& cal, Day day);

// ---- series quality annotation ---------------------------------------------------------------

// Marks outliers, carried-over closes, gaps and a missing tail for "1d", "1wk", "1mo" series;
// other intervals and empty rows come back as given.
Json annotate_series_quality(Json rows, std::string_view interval, const Json& meta = nullptr);
// The calendar date in `tz` of `value` epoch seconds; absent for non-numbers, booleans, <= 0
// and instants out of range.
std::optional<Day> epoch_to_day(const Json& value, const date::time_zone* tz);
// The bar's day from its `date` (or `datetime`) text.
std::optional<Day> row_day(const Json& row);

}  // namespace priceloom::us
