#pragma once
// Daily, weekly and monthly bars of a KRX stock from the portal's chart text APIs, and the
// regular-session close of one day read from the minute chart.
//
// A bar row (HanwebBarRow) is a JSON object with exactly these keys, in this order:
//   date   text, eight digits YYYYMMDD
//   open, high, low, close   integer when whole, else floating point
//   volume integer
// Lists run oldest first, in the answer's order (no sorting, no de-duplication).
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/clock.h"
#include "platform/json.h"

namespace priceloom::hanweb {

// The bars a chart request asked for, and how many bar rows the answer held in all (more than
// asked: the rest were left out; fewer: the source had no more).
struct ChartRows {
  Json rows = Json::array();
  std::size_t sent = 0;
  // the answer proves it holds all the source has: its list closed and every bar line read (a
  // body cut short, or a line that did not read, leaves bars unaccounted for)
  bool whole = false;
};

// The latest `count` bars by "day", "week" or "month": the newest `count` rows of the answer (it
// runs oldest first), however many it holds. Cached (300 s open / 3600 s closed).
// No candidate line: empty list. Candidate lines of which none reads: HanwebParseError.
ChartRows get_ohlcv_rows(const std::string& code, const std::string& timeframe = "day", int count = 120);
// get_ohlcv_rows(...).rows
Json get_ohlcv(const std::string& code, const std::string& timeframe = "day", int count = 120);
// get_ohlcv's bars as the cache holds them, shared rather than copied (for readers that only read)
std::shared_ptr<const Json> get_ohlcv_shared(const std::string& code, const std::string& timeframe = "day",
                                             int count = 120);

// The bars between two dates (YYYYMMDD), both included: rows of the answer whose day (week or
// month, by the timeframe) lies outside are left out. Not cached.
ChartRows get_ohlcv_range_rows(const std::string& code, const std::string& timeframe, const std::string& start,
                               const std::string& end);
Json get_ohlcv_range(const std::string& code, const std::string& timeframe, const std::string& start,
                     const std::string& end);

// The readers of the two answers, on their own (the operations above add the request).
// `status` is the HTTP status of the answer; a body that yields no row and is markup or came
// with an error status is a read failure, not "no bars". The rows a reader builds are bounded
// by a multiple of the text and counted against the budget of answers in memory
// (http::ReadMeter); past it the read fails with http::ResponseTooLargeError.
Json parse_chart_text(std::string_view text, const std::string& code, const std::string& timeframe, int status = 200);
Json parse_sise_text(std::string_view text, const std::string& code, const std::string& timeframe,
                     const std::string& start, const std::string& end, int status = 200);
// parse_chart_text keeping only the newest `keep` rows (the others are read and counted in `sent`)
ChartRows read_chart_text(std::string_view text, const std::string& code, const std::string& timeframe, int status,
                          std::size_t keep);

// ---- regular-session close ---------------------------------------------------------------
// the last minute (HHMM) of the requested and the accepted window on a day closing at 15:30
inline constexpr std::string_view REGULAR_CLOSE_LAST_BAR = "1533";
// reason code for a day without a bar in its closing-auction window
inline constexpr std::string_view REGULAR_CLOSE_UNAVAILABLE = "no_1530_bar";

// The minute stamps (YYYYMMDDHHMM) around one day's closing auction, from that day's own
// regular close C (16:30 on an exam day): requested from C-10 to C+3, accepted from C to C+3.
struct RegularCloseWindow {
  std::string request_from;
  std::string first;
  std::string last;
};
// `digits` is the day's eight digits; a text that names no real day gets the usual 15:30
RegularCloseWindow regular_close_window(std::string_view digits);

// The day a YYYYMMDD text names; nullopt when it is not eight digits of a real day.
std::optional<Day> day_of_digits(std::string_view digits);

// The price of the closing auction of `day` ("YYYY-MM-DD" or "YYYYMMDD"): the first minute bar
// of the day's window (15:30 to 15:33 on a usual day), or nullopt when the day has none (never
// an earlier trade). Cached (300 s / 3600 s), null results included.
std::optional<std::int64_t> get_regular_session_close(const std::string& code, const std::string& day);

// The minute-bar reading of get_regular_session_close on an answer list.
std::optional<std::int64_t> pick_regular_close(const Json& bars, std::string_view digits);

}  // namespace priceloom::hanweb
