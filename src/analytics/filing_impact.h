#pragma once
// Price, volume and investor-flow reaction of a KRX stock around an event date (typically a
// disclosure's receipt date). Fail-closed: when the data cannot answer for the date, the record
// carries only the reason in codes, never figures from an unrelated period. Pure: no requests,
// no clock, no state; the input rows are only read.
//
// One record feeds both the Korean report and the meta-envelope fields, so they cannot disagree.
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "platform/json.h"

namespace priceloom::analytics {

// Validation codes (each value is its own name).
inline constexpr std::string_view EVENT_BEFORE_PRICE_HISTORY = "EVENT_BEFORE_PRICE_HISTORY";
inline constexpr std::string_view EVENT_AFTER_PRICE_HISTORY = "EVENT_AFTER_PRICE_HISTORY";
inline constexpr std::string_view NO_PRICE_HISTORY = "NO_PRICE_HISTORY";
inline constexpr std::string_view NO_TRADING_ACTIVITY = "NO_TRADING_ACTIVITY";
inline constexpr std::string_view INSUFFICIENT_POST_EVENT_HISTORY = "INSUFFICIENT_POST_EVENT_HISTORY";
inline constexpr std::string_view FLOW_UNAVAILABLE_FOR_EVENT_WINDOW = "FLOW_UNAVAILABLE_FOR_EVENT_WINDOW";
inline constexpr std::string_view FLOW_PARTIAL_FOR_EVENT_WINDOW = "FLOW_PARTIAL_FOR_EVENT_WINDOW";
inline constexpr std::string_view PROVIDER_ERROR = "PROVIDER_ERROR";

// The codes that make a record "unavailable".
const std::set<std::string, std::less<>>& fatal_codes();

// Trading days of investor flow the tool fetches; the analysis itself applies no limit.
inline constexpr int FLOW_LOOKBACK_TRADING_DAYS = 250;

extern const std::string RETRY_THEN_SUPPORT;
// code -> Korean message (CODE_MESSAGES); nullptr for a code without an entry
const std::string* code_message(std::string_view code);
// headline of the short report per fatal code (UNAVAILABLE_HEADLINES); nullptr when none
const std::string* unavailable_headline(std::string_view code);

inline constexpr std::string_view ALIGN_EXACT = "exact";
inline constexpr std::string_view ALIGN_NEXT_SESSION = "next_trading_session";
inline constexpr std::string_view ALIGN_FIRST_TRADABLE = "first_tradable_session_after_event";

extern const std::string MISSING_MARK;  // "—", a missing value in the report
extern const std::string DISCLOSURE_TIME_UNKNOWN_NOTE;
extern const std::string CORPORATE_ACTION_NOTE;

// YYYY-MM-DD for the forms the sources send (YYYYMMDD, YYYY.MM.DD, YYYY-MM-DD, anything
// behind the date); a date written with one-digit month or day comes back zero-padded, so
// text order is date order. Anything else: its first ten characters, unchanged.
std::string normalize_date(const Json& value);

// The event date as the analysis reads it; InvalidValueError ("event_date(...)를 날짜로 해석할 수
// 없어요.") when it is no day. Lets a caller refuse a bad date before fetching anything.
std::string checked_event_date(const Json& event_date);

// The price-adjustment block for a stated basis ("raw", "split_adjusted",
// "total_return_adjusted"); anything else, null included, records "unknown".
Json price_adjustment_meta(const Json& stated = nullptr);

struct FilingImpactOptions {
  Json flows = nullptr;          // investor-flow rows, any order; null or empty: none
  Json before = 5;               // sessions before D0; converted like Python's int(), negative -> 0
  Json after = 20;               // sessions after D0
  // reason of a failed flow request; only whether it is non-empty matters, it is not stored
  std::optional<std::string> flow_error;
  Json price_adjustment = nullptr;     // stated adjustment basis of the closes, if the source states one
  Json extra_points = Json::array();   // further post-event offsets (1..after)
};

// The reaction record (analysed or unavailable shape). Throws InvalidValueError when the
// event date is no day, and the conversion error when before/after/extra_points or a flow
// figure does not convert to an integer.
Json build_filing_impact(const Json& code, const Json& event_date, const Json& ohlcv,
                         const FilingImpactOptions& options = {});

// The Korean Markdown report of a reaction record, no trailing line feed.
std::string format_filing_impact(const Json& reaction);

// data_completeness, coverage, warnings (for the envelope builder) and the tool's own
// event_window and flow_window, derived from the record's validation block.
Json reaction_meta_fields(const Json& reaction);

// Building blocks, exposed for tests.
namespace filing_impact_detail {
std::optional<std::int32_t> parse_day(const Json& value);  // days since 1970-01-01
std::optional<std::int64_t> calendar_gap(const Json& later, const Json& earlier);
Json return_pct(double close, std::optional<double> base);
std::string format_unavailable(const Json& reaction);
std::string history_line(const Json& validation);
std::string fmt_int(const Json& value);
std::string fmt_signed(const Json& value);
std::string fmt_pct(const Json& value);
// Python's int() / float() on a JSON value; int throws InvalidValueError, float gives nullopt
std::int64_t to_int(const Json& value);
std::optional<double> to_float(const Json& value);
}  // namespace filing_impact_detail

}  // namespace priceloom::analytics
