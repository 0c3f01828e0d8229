// Reaction analysis: validation codes, the two record shapes, D0, points, window, flow.
#include "analytics/filing_impact.h"

#include <date/date.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <map>
#include <vector>

#include "platform/error.h"
#include "platform/pyjson.h"
#include "platform/pytext.h"
#include "platform/regex.h"

namespace priceloom::analytics {

namespace {

// The day count is read from FLOW_LOOKBACK_TRADING_DAYS when the text is built, so wording and
// limit stay in step. The text also tells the reader that missing rows are not a net trade of 0.
std::string flow_unavailable_message() {
  return "이 기간의 기관·외국인 수급이 없어요(수급은 최근 " + std::to_string(FLOW_LOOKBACK_TRADING_DAYS) +
         "거래일까지만 조회해요). 순매매 0이 아니라 데이터가 없는 거예요.";
}

std::string flow_partial_message() {
  return "구간 일부 거래일만 수급이 있어요. 표의 합계는 구간 전체 합이 아니에요(수급은 최근 " +
         std::to_string(FLOW_LOOKBACK_TRADING_DAYS) + "거래일까지만 조회해요).";
}

// Built on the first call rather than at namespace scope, because one entry appends
// RETRY_THEN_SUPPORT, a global string defined further down. A call made during static
// initialisation could read that string before it is constructed. std::less<> lets a string_view
// be looked up without making a string.
const std::map<std::string, std::string, std::less<>>& code_messages() {
  static const std::map<std::string, std::string, std::less<>> messages = {
      {std::string(EVENT_BEFORE_PRICE_HISTORY),
       "가지고 있는 첫 거래일로 옮겨 계산하면 엉뚱한 시기의 등락을 이 날짜의 반응처럼 보여 주게 되어, 계산하지 않고 멈췄어요."},
      {std::string(EVENT_AFTER_PRICE_HISTORY), "앞날짜이거나, 아직 반응을 볼 기간이 생기지 않았어요."},
      {std::string(NO_PRICE_HISTORY), "주가를 한 건도 받지 못해 앞뒤 기간을 만들 수 없었어요."},
      {std::string(NO_TRADING_ACTIVITY),
       "거래정지였거나 사려는 사람·팔려는 사람이 없던 기간이에요. 주가가 안 움직인 것과는 달라요."},
      {std::string(INSUFFICIENT_POST_EVENT_HISTORY),
       "기준 거래일 이후 거래된 날이 모자라 일부 시점은 등락률을 계산하지 못했어요."},
      {std::string(FLOW_UNAVAILABLE_FOR_EVENT_WINDOW), flow_unavailable_message()},
      {std::string(FLOW_PARTIAL_FOR_EVENT_WINDOW), flow_partial_message()},
      {std::string(PROVIDER_ERROR), "데이터를 불러오지 못했어요. 데이터가 없는 것과는 달라요. " + RETRY_THEN_SUPPORT},
  };
  return messages;
}

// Matched exactly and case-sensitively by price_adjustment_meta; any other spelling is reported as
// "unknown".
constexpr std::string_view kKnownAdjustments[] = {"raw", "split_adjusted", "total_return_adjusted"};
// Offsets after D0, counted in traded sessions. Only those not beyond the requested "after" are
// used: with after = 10 that leaves 1 and 5, and 10 itself is added separately.
constexpr std::int64_t kStandardOffsets[] = {1, 5, 20};

}  // namespace

const std::string RETRY_THEN_SUPPORT =
    "같은 질문을 한 번 더 해 보고, 그래도 같으면 Harborline Manager 상단 [지원 문의]를 눌러 주세요.";
const std::string MISSING_MARK = "\u2014";
const std::string DISCLOSURE_TIME_UNKNOWN_NOTE =
    "공시 시각 미확인 — 장 시작 전·장중 공시면 첫 반응은 D0, 장 마감 후 공시면 D+1이에요. D0와 D+1을 함께 보세요. "
    "장중 흐름은 get_intraday_chart 분봉으로 확인할 수 있어요.";
const std::string CORPORATE_ACTION_NOTE =
    "기업행위(액면분할·유상증자·합병) 전후 구간은 이 수치로 이어 붙여 비교하면 안 돼요. "
    "출처가 조정 기준을 밝히지 않아 수정주가인지 확인되지 않았어요.";

// These are the codes that make reaction_core stop and return unavailable_record; the remaining
// codes only lower the status to "partial". unavailable_headline holds a title for these same
// four, so a new fatal code needs an entry in both places.
const std::set<std::string, std::less<>>& fatal_codes() {
  static const std::set<std::string, std::less<>> codes = {
      std::string(EVENT_BEFORE_PRICE_HISTORY), std::string(EVENT_AFTER_PRICE_HISTORY),
      std::string(NO_PRICE_HISTORY), std::string(NO_TRADING_ACTIVITY)};
  return codes;
}

// Returns a pointer into a static map, so it stays valid and must not be freed. An unlisted code
// gives nullptr, and validation_block then shows the code itself as the message.
const std::string* code_message(std::string_view code) {
  const auto& messages = code_messages();
  auto it = messages.find(code);
  return it == messages.end() ? nullptr : &it->second;
}

// Has titles for the fatal codes only, so nullptr is the normal answer for a code that goes with a
// partial record.
const std::string* unavailable_headline(std::string_view code) {
  static const std::map<std::string, std::string, std::less<>> headlines = {
      {std::string(EVENT_BEFORE_PRICE_HISTORY), "이 날짜의 주가를 가지고 있지 않아요"},
      {std::string(EVENT_AFTER_PRICE_HISTORY), "이 날짜 이후로 아직 거래된 날이 없어요"},
      {std::string(NO_PRICE_HISTORY), "주가 데이터를 불러오지 못했어요"},
      {std::string(NO_TRADING_ACTIVITY), "이 기간에 거래가 한 건도 없었어요"},
  };
  auto it = headlines.find(code);
  return it == headlines.end() ? nullptr : &it->second;
}

namespace filing_impact_detail {

namespace {

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

// Turns numbers into a day only if they name a real one: year 1 to 9999, and ok() refuses dates
// such as 2023-02-29.
std::optional<date::year_month_day> make_day(int y, unsigned m, unsigned d) {
  if (y < 1 || y > 9999) return std::nullopt;
  date::year_month_day ymd{date::year{y}, date::month{m}, date::day{d}};
  if (!ymd.ok()) return std::nullopt;
  return ymd;
}

// digits with single "_" between them, as Python's numeric literals allow
std::optional<std::string> strip_underscores(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '_') {
      // An underscore must have a digit on both sides: "1_000" becomes "1000", while "_1", "1_"
      // and "1__0" are refused.
      if (i == 0 || i + 1 >= s.size() || !is_ascii_digit(s[i - 1]) || !is_ascii_digit(s[i + 1])) return std::nullopt;
      continue;
    }
    out.push_back(s[i]);
  }
  return out;
}

// Throws InvalidValueError, the type normalize_bars catches to read a bad volume as 0. Other
// callers of to_int let it propagate.
[[noreturn]] void int_conversion_failed(const Json& value) {
  throw InvalidValueError("정수로 바꿀 수 없는 값이에요: " + pytext::py_repr(value),
                          "int() cannot convert " + pytext::py_repr(value));
}

}  // namespace

// Gives the day as a count from 1970-01-01, so "1970-01-02" is 1. Anything but a string holding
// exactly one real date gives nullopt; nothing is thrown for bad input.
std::optional<std::int32_t> parse_day(const Json& value) {
  if (!value.is_string()) return std::nullopt;
  const std::string& s = value.get_ref<const std::string&>();
  // YYYY-M[M]-D[D], nothing before or after
  std::size_t pos = 0;
  // Reads digits at the shared position pos and moves it on, so the calls must follow the order of
  // the text. It takes at most max_len digits, which keeps stoi within range: in "2024-011-2" the
  // month takes "01", and the next "1" then fails the dash check.
  auto number = [&](std::size_t min_len, std::size_t max_len) -> std::optional<int> {
    std::size_t start = pos;
    while (pos < s.size() && pos - start < max_len && is_ascii_digit(s[pos])) ++pos;
    if (pos - start < min_len) return std::nullopt;
    return std::stoi(s.substr(start, pos - start));
  };
  auto year = number(4, 4);
  if (!year || pos >= s.size() || s[pos] != '-') return std::nullopt;
  ++pos;
  auto month = number(1, 2);
  if (!month || pos >= s.size() || s[pos] != '-') return std::nullopt;
  ++pos;
  auto day = number(1, 2);
  // Requiring the end of the text here refuses trailing content such as a time of day.
  if (!day || pos != s.size()) return std::nullopt;
  auto ymd = make_day(*year, static_cast<unsigned>(*month), static_cast<unsigned>(*day));
  if (!ymd) return std::nullopt;
  return static_cast<std::int32_t>(date::sys_days{*ymd}.time_since_epoch().count());
}

// Days from earlier to later, negative if the arguments are swapped: "2024-03-01" and "2024-02-28"
// give 2. An empty, null or unreadable date on either side gives nullopt, which the record shows
// as null.
std::optional<std::int64_t> calendar_gap(const Json& later, const Json& earlier) {
  if (!pytext::truthy(later) || !pytext::truthy(earlier)) return std::nullopt;
  auto a = parse_day(later);
  auto b = parse_day(earlier);
  if (!a || !b) return std::nullopt;
  return static_cast<std::int64_t>(*a) - *b;
}

// A missing or zero base gives null instead of a division by zero. A close of 110 on a base of 100
// gives 10.0.
Json return_pct(double close, std::optional<double> base) {
  if (!base || *base == 0.0) return nullptr;
  return pytext::py_round((close - *base) / *base * 100.0, 2);
}

// Follows Python's int(): booleans become 1 or 0, floats are cut toward zero, and strings may
// carry spaces, one sign and underscores. Null, arrays, objects and values outside 64 bits throw.
std::int64_t to_int(const Json& value) {
  switch (value.type()) {
    case Json::value_t::boolean:
      return value.get<bool>() ? 1 : 0;
    case Json::value_t::number_integer:
      return value.get<std::int64_t>();
    case Json::value_t::number_unsigned: {
      auto u = value.get<std::uint64_t>();
      if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) int_conversion_failed(value);
      return static_cast<std::int64_t>(u);
    }
    case Json::value_t::number_float: {
      double x = std::trunc(value.get<double>());
      // The range must be checked before the cast, since casting an out-of-range double is
      // undefined. The upper test uses >= because 2^63 is exact as a double but one too large for
      // int64, while -2^63 itself still fits.
      if (!std::isfinite(x) || x >= 9223372036854775808.0 || x < -9223372036854775808.0) int_conversion_failed(value);
      return static_cast<std::int64_t>(x);
    }
    case Json::value_t::string: {
      std::string text = pytext::strip(value.get_ref<const std::string&>());
      std::string_view body = text;
      bool negative = false;
      // The sign is taken off first so the rest can be required to be digits only: " -1_000 "
      // becomes -1000, and "+-5" is refused because a second sign is left over.
      if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
        negative = body[0] == '-';
        body.remove_prefix(1);
      }
      auto digits = strip_underscores(body);
      if (!digits || digits->empty() || !std::all_of(digits->begin(), digits->end(), is_ascii_digit)) {
        int_conversion_failed(value);
      }
      // strtoll sets errno on overflow but does not clear it on success, so a stale ERANGE would
      // refuse a good number. The end pointer needs no check, as the text is already known to be
      // all digits.
      errno = 0;
      char* end = nullptr;
      std::string signed_digits = (negative ? "-" : "") + *digits;
      long long n = std::strtoll(signed_digits.c_str(), &end, 10);
      if (errno == ERANGE) int_conversion_failed(value);
      return n;
    }
    default:
      int_conversion_failed(value);
  }
}

// Unlike to_int, this reports failure as nullopt instead of throwing, which lets normalize_bars
// drop a row whose close can't be read.
std::optional<double> to_float(const Json& value) {
  double x = 0.0;
  switch (value.type()) {
    case Json::value_t::boolean:
      x = value.get<bool>() ? 1.0 : 0.0;
      break;
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float:
      x = value.get<double>();
      break;
    case Json::value_t::string: {
      std::string text = pytext::strip(value.get_ref<const std::string&>());
      auto cleaned = strip_underscores(text);
      if (!cleaned || cleaned->empty()) return std::nullopt;
      // a plain decimal literal only: no thousands separators, no hex
      for (char c : *cleaned) {
        // strtod would also accept words such as "nan" and "inf"; this filter stops them before
        // the call.
        if (!is_ascii_digit(c) && c != '+' && c != '-' && c != '.' && c != 'e' && c != 'E') return std::nullopt;
      }
      char* end = nullptr;
      x = std::strtod(cleaned->c_str(), &end);
      // strtod stops at the first character it can't use, so "1.2.3" would otherwise be read as
      // 1.2. An overflowing literal such as "1e999" passes here and is refused by the finite check
      // below.
      if (end != cleaned->c_str() + cleaned->size()) return std::nullopt;
      break;
    }
    default:
      return std::nullopt;
  }
  // a close of nan or infinity can only produce meaningless percentages
  if (!std::isfinite(x)) return std::nullopt;
  return x;
}

}  // namespace filing_impact_detail

namespace fid = filing_impact_detail;

// Tries three readings in turn: a leading separated date, the first eight digits, then the first
// ten characters. A successful reading gives YYYY-MM-DD, but text that fails all three comes back
// as its unparsed head, so callers must still check the result with parse_day. A falsy value gives
// an empty string.
std::string normalize_date(const Json& value) {
  std::string text = pytext::truthy(value) ? pytext::strip(pytext::py_str(value)) : std::string();
  if (text.empty()) return text;
  // a leading separated date first: collecting the digits of "2024-1-12 10:00" would read the
  // hour as part of the day (2024-11-21)
  static const Regex separated(R"(^(\d{4})([-./])(\d{1,2})\2(\d{1,2})(?!\d))");
  // Both separators must be the same, so "2024.1.5" becomes "2024-01-05". A match that is no real
  // day, such as month 13, falls through to the later readings.
  if (auto m = separated.match(text)) {
    const int y = std::stoi(m->str(1));
    const date::year_month_day ymd{date::year{y}, date::month{static_cast<unsigned>(std::stoi(m->str(3)))},
                                   date::day{static_cast<unsigned>(std::stoi(m->str(4)))}};
    if (y >= 1 && ymd.ok()) return date::format("%Y-%m-%d", date::sys_days{ymd});
  }
  std::string digits;
  for (char c : text) {
    if (c >= '0' && c <= '9') digits.push_back(c);
  }
  // Digits after the eighth are ignored, so "20240112093000" gives 2024-01-12.
  if (digits.size() >= 8) {
    int y = std::stoi(digits.substr(0, 4));
    auto m = static_cast<unsigned>(std::stoi(digits.substr(4, 2)));
    auto d = static_cast<unsigned>(std::stoi(digits.substr(6, 2)));
    date::year_month_day ymd{date::year{y}, date::month{m}, date::day{d}};
    if (y >= 1 && ymd.ok()) return digits.substr(0, 4) + "-" + digits.substr(4, 2) + "-" + digits.substr(6, 2);
  }
  std::string head = pytext::slice(text, 0, 10);
  // "2026-1-8" is a day too; padding it keeps text order equal to date order
  if (auto day = fid::parse_day(head)) {
    return date::format("%Y-%m-%d", date::sys_days{date::days{*day}});
  }
  return head;
}

// Throws unless the event date is a real day. reaction_core relies on this: it compares the result
// with bar dates as text, which only works when both are zero-padded.
std::string checked_event_date(const Json& event_date) {
  std::string day = normalize_date(event_date);
  if (!fid::parse_day(Json(day))) {
    throw InvalidValueError("event_date(" + pytext::py_str(event_date) + ")를 날짜로 해석할 수 없어요.",
                            "event_date is not a day");
  }
  return day;
}

// Both flags follow from the status alone: they are true when the caller stated one of the known
// adjustments, and false for null, a non-string or any other text.
Json price_adjustment_meta(const Json& stated) {
  std::string status = "unknown";
  if (stated.is_string()) {
    const auto& text = stated.get_ref<const std::string&>();
    for (auto known : kKnownAdjustments) {
      if (text == known) status = text;
    }
  }
  bool confirmed = status != "unknown";
  Json block = Json::object();
  block["status"] = status;
  block["corporate_actions_checked"] = confirmed;
  block["cross_event_comparison_safe"] = confirmed;
  return block;
}

namespace {

// One daily bar. The date is padded YYYY-MM-DD text, so comparing strings compares days. A volume
// of 0 marks a session that did not trade, and such a session is never given an offset.
struct Bar {
  std::string date;
  double close;
  std::int64_t volume;
};

// The row pointer refers into the caller's JSON, so that JSON must outlive the FlowRow and stay
// unmodified.
struct FlowRow {
  std::string date;
  const Json* row;
};

// Null or empty input means no rows, whereas a truthy value that is not an array throws
// LookupFailedError. The result may refer to the argument itself, so don't pass a temporary and
// keep the reference.
const Json& rows_of(const Json& rows, const char* what) {
  static const Json empty = Json::array();
  if (!pytext::truthy(rows)) return empty;
  if (!rows.is_array()) {
    throw LookupFailedError(std::string(what) + " 목록 형식이 올바르지 않아요.", std::string(what) + " is not a list");
  }
  return rows;
}

// A missing key reads as null, but a row that is not an object throws, so one malformed row fails
// the whole list instead of being skipped.
const Json& row_field(const Json& row, const char* key, const char* what) {
  static const Json null_value = nullptr;
  if (!row.is_object()) {
    throw LookupFailedError(std::string(what) + " 행 형식이 올바르지 않아요.", std::string(what) + " row is not a mapping");
  }
  auto it = row.find(key);
  return it == row.end() ? null_value : *it;
}

// "" when the row has no valid day
std::string row_day(const Json& row, const char* what) {
  std::string day = normalize_date(row_field(row, "date", what));
  // normalize_date can hand back text that is no date, so it is checked again here; the callers
  // skip a row with an empty day.
  if (day.empty() || !fid::parse_day(Json(day))) return {};
  return day;
}

// Drops rows without a valid day or a finite close and returns the rest in ascending date order.
// reaction_core depends on that order for the first and last date and for its binary search.
std::vector<Bar> normalize_bars(const Json& ohlcv) {
  std::vector<Bar> bars;
  for (const auto& row : rows_of(ohlcv, "일봉")) {
    std::string day = row_day(row, "일봉");
    if (day.empty()) continue;
    auto close = fid::to_float(row_field(row, "close", "일봉"));
    if (!close) continue;
    const Json& raw_volume = row_field(row, "volume", "일봉");
    std::int64_t volume = 0;
    try {
      volume = pytext::truthy(raw_volume) ? fid::to_int(raw_volume) : 0;
    } catch (const InvalidValueError&) {
      volume = 0;  // an unreadable volume counts as a session that did not trade
    }
    bars.push_back({std::move(day), *close, volume});
  }
  // The stable sort keeps rows that share a date in the order they were given.
  std::stable_sort(bars.begin(), bars.end(), [](const Bar& a, const Bar& b) { return a.date < b.date; });
  return bars;
}

// Only the dates are read here. The figures are left for flow_segment, so an unreadable one throws
// only if its row falls inside the window.
std::vector<FlowRow> normalize_flows(const Json& flows) {
  std::vector<FlowRow> out;
  for (const auto& row : rows_of(flows, "수급")) {
    std::string day = row_day(row, "수급");
    if (day.empty()) continue;
    out.push_back({std::move(day), &row});
  }
  std::stable_sort(out.begin(), out.end(), [](const FlowRow& a, const FlowRow& b) { return a.date < b.date; });
  return out;
}

// A whole close is written as an integer, 70000.0 as 70000, while 70000.5 stays a double. The
// bounds keep the cast within int64.
Json close_value(double close) {
  if (std::isfinite(close) && close == std::trunc(close) && close < 9223372036854775808.0 &&
      close >= -9223372036854775808.0) {
    return static_cast<std::int64_t>(close);
  }
  return close;
}

// A negative number brings its own minus sign, so only the positive case adds one: 5 gives "D+5"
// and -5 gives "D-5".
std::string point_label(std::int64_t offset) {
  if (offset == 0) return "D0";
  return (offset > 0 ? "D+" : "D") + std::to_string(offset);
}

// The mean is cut to a whole number, so volumes 10 and 11 give 10. An empty list gives null, not
// 0. The callers pass traded bars only, so halted days don't pull the mean down.
Json avg(const std::vector<const Bar*>& bars) {
  if (bars.empty()) return nullptr;
  std::int64_t sum = 0;
  for (const Bar* bar : bars) sum += bar->volume;
  return static_cast<std::int64_t>(static_cast<double>(sum) / static_cast<double>(bars.size()));
}

// return_pct is measured from the D0 close for every point; reaction_core replaces it with null
// for points before D0.
Json make_point(const std::string& label, const Bar& bar, double base_close) {
  Json point = Json::object();
  point["label"] = label;
  point["date"] = bar.date;
  point["close"] = close_value(bar.close);
  point["volume"] = bar.volume;
  point["return_pct"] = fid::return_pct(bar.close, base_close);
  point["status"] = "available";
  return point;
}

// Carries the same keys as make_point, with null values, plus the code that explains why.
Json null_point(const std::string& label, std::string_view code) {
  Json point = Json::object();
  point["label"] = label;
  point["date"] = nullptr;
  point["close"] = nullptr;
  point["volume"] = nullptr;
  point["return_pct"] = nullptr;
  point["status"] = "unavailable";
  point["code"] = code;
  return point;
}

// Sums the rows of one side of the window. With no rows, "expected" separates a side that has no
// sessions at all ("not_applicable") from one whose data is missing ("unavailable"); the sums are
// then null, because 0 would read as balanced trading.
Json flow_segment(const std::vector<const FlowRow*>& rows, bool expected, bool flow_failed,
                  std::optional<std::int64_t> expected_days) {
  Json segment = Json::object();
  if (!rows.empty()) {
    std::int64_t institutional = 0;
    std::int64_t foreign = 0;
    for (const FlowRow* flow : rows) {
      const Json& inst = row_field(*flow->row, "institutional", "수급");
      const Json& frgn = row_field(*flow->row, "foreign", "수급");
      // a null figure counts as 0 but the row still counts as a day
      if (pytext::truthy(inst)) institutional += fid::to_int(inst);
      if (pytext::truthy(frgn)) foreign += fid::to_int(frgn);
    }
    auto days = static_cast<std::int64_t>(rows.size());
    segment["status"] = "available";
    segment["days"] = days;
    segment["institutional"] = institutional;
    segment["foreign"] = foreign;
    // "complete" is written only when it is false, so readers must default it to true. Three rows
    // for five sessions give complete = false and expected_days = 5.
    if (expected_days && days < *expected_days) {
      segment["complete"] = false;
      segment["expected_days"] = *expected_days;
    }
    return segment;
  }
  segment["status"] = expected ? "unavailable" : "not_applicable";
  segment["days"] = 0;
  segment["institutional"] = nullptr;
  segment["foreign"] = nullptr;
  if (!expected) {
    segment["reason"] = "empty_window";
  } else {
    segment["reason"] = flow_failed ? "provider_error" : "no_rows_in_window";
  }
  return segment;
}

// Fields left null are facts not known or not relevant for the record being built;
// validation_block still writes them, so the block has the same base keys for usable, partial and
// unavailable records.
struct ValidationArgs {
  std::string status;
  std::vector<std::string> codes;
  std::string event_date;
  Json earliest = nullptr;
  Json latest = nullptr;
  Json basis_date = nullptr;
  Json alignment_gap = nullptr;
  Json alignment_reason = nullptr;
  Json history_gap = nullptr;
  Json next_tradable_date = nullptr;
};

Json validation_block(const ValidationArgs& a) {
  Json block = Json::object();
  block["status"] = a.status;
  block["codes"] = a.codes;
  Json messages = Json::array();
  for (const auto& code : a.codes) {
    const std::string* text = code_message(code);
    messages.push_back(Json{{"code", code}, {"message", text ? *text : code}});
  }
  block["messages"] = std::move(messages);
  block["event_date"] = a.event_date;
  block["earliest_available_date"] = a.earliest;
  block["latest_available_date"] = a.latest;
  block["basis_trading_date"] = a.basis_date;
  block["alignment_gap_calendar_days"] = a.alignment_gap;
  block["alignment_reason"] = a.alignment_reason;
  block["history_gap_calendar_days"] = a.history_gap;
  block["next_tradable_date_outside_window"] = a.next_tradable_date;
  return block;
}

Json optional_int(std::optional<std::int64_t> value) {
  if (!value) return nullptr;
  return *value;
}

// Filled step by step in reaction_core, so a record shows what was known when it stopped: with no
// bars at all, earliest and latest stay null.
struct UnavailableArgs {
  Json code;
  std::string event_date;
  std::string fatal_code;
  Json earliest = nullptr;
  Json latest = nullptr;
  std::int64_t before = 0;
  std::int64_t after = 0;
  Json history_gap = nullptr;
  Json next_tradable_date = nullptr;
  Json details = nullptr;
};

// Builds the record for an event that can't be measured. Points is an empty object and both flow
// sides are blocked, and unlike the full record it has no day0 or disclosure_time key, so
// consumers must check validation first.
Json unavailable_record(const UnavailableArgs& a) {
  Json blocked = Json::object();
  blocked["status"] = "unavailable";
  blocked["days"] = 0;
  blocked["institutional"] = nullptr;
  blocked["foreign"] = nullptr;
  blocked["reason"] = "event_window_unavailable";

  ValidationArgs v;
  v.status = "unavailable";
  v.codes = {a.fatal_code};
  v.event_date = a.event_date;
  v.earliest = a.earliest;
  v.latest = a.latest;
  v.history_gap = a.history_gap;
  v.next_tradable_date = a.next_tradable_date;
  Json validation = validation_block(v);
  // Extra facts are merged in last, so a key in details would replace a validation key of the same
  // name.
  if (a.details.is_object()) {
    for (const auto& [key, value] : a.details.items()) validation[key] = value;
  }

  Json record = Json::object();
  record["code"] = a.code;
  record["event_date"] = a.event_date;
  record["basis_trading_date"] = nullptr;
  record["window"] = Json{{"before", a.before},     {"after", a.after},        {"actual_before", nullptr},
                          {"actual_after", nullptr}, {"start_date", nullptr},   {"end_date", nullptr}};
  record["points"] = Json::object();
  record["volume"] = Json{{"pre_avg", nullptr}, {"basis", nullptr}, {"post_avg", nullptr}};
  record["flow"] = Json{{"pre", blocked}, {"post", blocked}};
  record["validation"] = std::move(validation);
  return record;
}

// Finds the bars from the event date on, picks as D0 the first one that traded, then measures
// points, averages and flows around it in traded sessions. Each early return gives an unavailable
// record with one fatal code; problems found after D0 is fixed only add codes and leave the record
// partial.
Json reaction_core(const Json& code, const Json& event_date, const Json& ohlcv, const FilingImpactOptions& opt) {
  // Negative sizes are raised to 0, and later arithmetic relies on both being non-negative. A
  // value that is no integer throws.
  const std::int64_t before = std::max<std::int64_t>(fid::to_int(opt.before), 0);
  const std::int64_t after = std::max<std::int64_t>(fid::to_int(opt.after), 0);

  const std::string target = checked_event_date(event_date);

  UnavailableArgs unavailable;
  unavailable.code = code;
  unavailable.event_date = target;
  unavailable.before = before;
  unavailable.after = after;

  const std::vector<Bar> bars = normalize_bars(ohlcv);
  if (bars.empty()) {
    unavailable.fatal_code = NO_PRICE_HISTORY;
    return unavailable_record(unavailable);
  }
  const std::string& earliest = bars.front().date;
  const std::string& latest = bars.back().date;
  unavailable.earliest = earliest;
  unavailable.latest = latest;
  if (target < earliest) {
    // never moved to the first bar held: that would show an unrelated period's move
    unavailable.fatal_code = EVENT_BEFORE_PRICE_HISTORY;
    unavailable.history_gap = optional_int(fid::calendar_gap(Json(earliest), Json(target)));
    return unavailable_record(unavailable);
  }
  const auto first_candidate = static_cast<std::size_t>(
      std::lower_bound(bars.begin(), bars.end(), target, [](const Bar& b, const std::string& t) { return b.date < t; }) -
      bars.begin());
  // Zero candidates means the event lies after the last bar held; an event on the last bar still
  // has one.
  const std::size_t candidate_count = bars.size() - first_candidate;
  if (candidate_count == 0) {
    unavailable.fatal_code = EVENT_AFTER_PRICE_HISTORY;
    unavailable.history_gap = optional_int(fid::calendar_gap(Json(target), Json(latest)));
    return unavailable_record(unavailable);
  }

  // offsets count sessions that traded; tradable_pos maps a bar to its place among them
  std::vector<const Bar*> tradable;
  std::vector<std::int64_t> tradable_pos(bars.size(), -1);
  for (std::size_t i = 0; i < bars.size(); ++i) {
    if (bars[i].volume > 0) {
      tradable_pos[i] = static_cast<std::int64_t>(tradable.size());
      tradable.push_back(&bars[i]);
    }
  }
  // This is the smaller of after + 1 and candidate_count, compared first so that after + 1 can't
  // overflow. With after = 2 and 10 candidates it is 3; with after = 5 and 3 candidates it is 3 as
  // well.
  const std::size_t window_count =
      static_cast<std::uint64_t>(after) >= candidate_count ? candidate_count : static_cast<std::size_t>(after) + 1;
  // D0 must lie within the window, which here counts all bars held, including those without
  // trades.
  std::optional<std::size_t> basis_bar;
  for (std::size_t i = first_candidate; i < first_candidate + window_count; ++i) {
    if (bars[i].volume > 0) {
      basis_bar = i;
      break;
    }
  }
  if (!basis_bar) {
    Json next_tradable = nullptr;
    // The window is already known to have no trades, so any bar found by this scan lies beyond it.
    for (std::size_t i = first_candidate; i < bars.size(); ++i) {
      if (bars[i].volume > 0) {
        next_tradable = bars[i].date;
        break;
      }
    }
    const Bar& last = bars[first_candidate + window_count - 1];
    bool unchanged = true;
    for (std::size_t i = first_candidate; i < first_candidate + window_count; ++i) {
      if (bars[i].close != bars[first_candidate].close) unchanged = false;
    }
    unavailable.fatal_code = NO_TRADING_ACTIVITY;
    unavailable.next_tradable_date = next_tradable;
    unavailable.details = Json::object();
    unavailable.details["no_trade_sessions"] = static_cast<std::int64_t>(window_count);
    unavailable.details["no_trade_last_close"] = last.close;
    unavailable.details["no_trade_close_unchanged"] = unchanged;
    return unavailable_record(unavailable);
  }

  const Bar& basis = bars[*basis_bar];
  const std::string& basis_date = basis.date;
  const double base_close = basis.close;
  // Never -1 here, because the basis bar was chosen for its positive volume.
  const std::int64_t basis_idx = tradable_pos[*basis_bar];
  const auto n_tradable = static_cast<std::int64_t>(tradable.size());
  std::string_view alignment = ALIGN_FIRST_TRADABLE;
  // Exact means the event day itself traded. Next session means it had no bar but the first bar
  // after it traded, as when a Saturday event lands on Monday. First tradable remains when bars
  // without volume had to be passed over.
  if (basis_date == target) {
    alignment = ALIGN_EXACT;
  } else if (bars[first_candidate].date == basis_date) {
    alignment = ALIGN_NEXT_SESSION;
  }

  std::vector<std::string> codes;
  // Keeps codes in the order they were found and drops repeats, since several offsets can lack
  // history for the same reason.
  auto add_code = [&codes](std::string_view c) {
    if (std::find(codes.begin(), codes.end(), c) == codes.end()) codes.emplace_back(c);
  };

  // With before = 5 and after = 10 the list becomes -5, 0, 1, 5, 10. When before is 0 the list
  // starts with 0 twice, and the "seen" check below removes the repeat.
  std::vector<std::int64_t> offsets = {-before, 0};
  auto listed = [&offsets](std::int64_t n) { return std::find(offsets.begin(), offsets.end(), n) != offsets.end(); };
  for (std::int64_t standard : kStandardOffsets) {
    if (standard <= after) offsets.push_back(standard);
  }
  if (!listed(after)) offsets.push_back(after);
  if (pytext::truthy(opt.extra_points)) {
    if (!opt.extra_points.is_array()) {
      throw InvalidValueError("extra_points는 정수 목록이어야 해요.", "extra_points is not a list");
    }
    for (const auto& extra : opt.extra_points) {
      std::int64_t n = fid::to_int(extra);
      // Extra points outside 1 to "after" are ignored without an error, as are repeats.
      if (n > 0 && n <= after && !listed(n)) offsets.push_back(n);
    }
  }

  Json points = Json::object();
  std::vector<std::int64_t> seen;
  for (std::int64_t offset : offsets) {
    if (std::find(seen.begin(), seen.end(), offset) != seen.end()) continue;
    seen.push_back(offset);
    const std::string label = point_label(offset);
    // basis_idx + offset in [0, n_tradable), written so that no sum can overflow
    const bool in_range = offset >= -basis_idx && offset < n_tradable - basis_idx;
    if (in_range) {
      const Bar& bar = *tradable[static_cast<std::size_t>(basis_idx + offset)];
      Json point = make_point(label, bar, base_close);
      if (offset < 0) {
        // Before D0 the move runs from the earlier bar to D0, so the earlier close is the base: a
        // D-5 close of 100 and a D0 close of 110 give a change_pct of 10.0.
        point["return_pct"] = nullptr;
        point["change_pct"] = fid::return_pct(base_close, bar.close);
        point["change_span"] = label + "→D0";
      } else if (offset > 0) {
        point["change_pct"] = point["return_pct"];
        point["change_span"] = "D0→" + label;
      }
      points[label] = std::move(point);
    } else if (offset > 0) {
      // A later point without enough sessions is kept as a null point and adds a code. An earlier
      // point that is out of range is simply left out.
      points[label] = null_point(label, INSUFFICIENT_POST_EVENT_HISTORY);
      add_code(INSUFFICIENT_POST_EVENT_HISTORY);
    }
  }

  Json day0 = Json{{"prev_date", nullptr}, {"prev_close", nullptr}, {"change_pct", nullptr}, {"status", "unavailable"}};
  // The previous close comes from the last traded session, which may be several calendar days
  // back. If D0 is the first traded bar, day0 stays unavailable.
  if (basis_idx >= 1) {
    const Bar& prev = *tradable[static_cast<std::size_t>(basis_idx - 1)];
    day0 = Json{{"prev_date", prev.date},
                {"prev_close", close_value(prev.close)},
                {"change_pct", fid::return_pct(base_close, prev.close)},
                {"status", "available"}};
  }
  if (points.contains("D0")) {
    // Measured against itself D0 would show no move, so its change is taken from day0 instead.
    points["D0"]["change_pct"] = day0["change_pct"];
    points["D0"]["change_span"] = "D-1→D0";
  }

  // Both ends are clamped to the sessions held: with D0 at position 3 of 10, before = 5 and after
  // = 20 give positions 0 to 9. Comparing first keeps basis_idx + after from overflowing.
  const std::int64_t start_idx = before >= basis_idx ? 0 : basis_idx - before;
  const std::int64_t end_idx = after >= n_tradable - 1 - basis_idx ? n_tradable - 1 : basis_idx + after;
  // D0 belongs to the post side only. post_bars therefore has at least one entry, and actual_after
  // below subtracts it.
  std::vector<const Bar*> pre_bars(tradable.begin() + start_idx, tradable.begin() + basis_idx);
  std::vector<const Bar*> post_bars(tradable.begin() + basis_idx, tradable.begin() + end_idx + 1);
  const std::string& start_date = tradable[static_cast<std::size_t>(start_idx)]->date;
  const std::string& end_date = tradable[static_cast<std::size_t>(end_idx)]->date;

  const std::vector<FlowRow> flows = normalize_flows(opt.flows);
  std::vector<const FlowRow*> pre_rows;
  std::vector<const FlowRow*> post_rows;
  for (const auto& flow : flows) {
    // Flow rows are split as the bars are, with the D0 row on the post side, so row counts can be
    // compared with session counts.
    if (flow.date >= start_date && flow.date < basis_date) pre_rows.push_back(&flow);
    if (flow.date >= basis_date && flow.date <= end_date) post_rows.push_back(&flow);
  }
  // An empty error text counts as no failure.
  const bool flow_failed = opt.flow_error.has_value() && !opt.flow_error->empty();
  Json pre = flow_segment(pre_rows, !pre_bars.empty(), flow_failed, static_cast<std::int64_t>(pre_bars.size()));
  Json post = flow_segment(post_rows, true, flow_failed, static_cast<std::int64_t>(post_bars.size()));

  // A pre side that is "not_applicable" adds no code, so an event on the first traded bar is not
  // marked partial for that reason.
  if (pre["status"] == "unavailable" || post["status"] == "unavailable") add_code(FLOW_UNAVAILABLE_FOR_EVENT_WINDOW);
  if (pre.value("complete", true) == false || post.value("complete", true) == false) {
    add_code(FLOW_PARTIAL_FOR_EVENT_WINDOW);
  }
  // Added even when some rows did arrive, so a failed flow lookup always makes the record partial.
  if (flow_failed) add_code(PROVIDER_ERROR);
  const std::string status = codes.empty() ? "usable" : "partial";

  Json window = Json::object();
  window["before"] = before;
  window["after"] = after;
  window["actual_before"] = static_cast<std::int64_t>(pre_bars.size());
  window["actual_after"] = static_cast<std::int64_t>(post_bars.size()) - 1;
  window["start_date"] = start_date;
  window["end_date"] = end_date;

  Json volume = Json::object();
  volume["pre_avg"] = avg(pre_bars);
  volume["basis"] = basis.volume;
  volume["post_avg"] = avg(post_bars);

  ValidationArgs v;
  v.status = status;
  v.codes = codes;
  v.event_date = target;
  v.earliest = earliest;
  v.latest = latest;
  v.basis_date = basis_date;
  // Calendar days the basis was moved past the event: an event on 2024-01-13 with D0 on 2024-01-15
  // gives 2, and an exact match gives 0.
  v.alignment_gap = optional_int(fid::calendar_gap(Json(basis_date), Json(target)));
  v.alignment_reason = alignment;

  Json record = Json::object();
  record["code"] = code;
  record["event_date"] = target;
  record["basis_trading_date"] = basis_date;
  record["window"] = std::move(window);
  record["points"] = std::move(points);
  record["day0"] = std::move(day0);
  record["disclosure_time"] = nullptr;
  record["volume"] = std::move(volume);
  record["flow"] = Json{{"pre", std::move(pre)}, {"post", std::move(post)}};
  record["validation"] = validation_block(v);
  return record;
}

}  // namespace

// Adds price_adjustment to full and unavailable records alike. Errors about the event date, sizes
// or row format are not caught here and reach the caller.
Json build_filing_impact(const Json& code, const Json& event_date, const Json& ohlcv,
                         const FilingImpactOptions& options) {
  Json record = reaction_core(code, event_date, ohlcv, options);
  record["price_adjustment"] = price_adjustment_meta(options.price_adjustment);
  return record;
}

}  // namespace priceloom::analytics
