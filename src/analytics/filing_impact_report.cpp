// Korean report and meta-envelope fields of a reaction record.
#include <cmath>
#include <cstdio>
#include <map>
#include <vector>

#include "analytics/filing_impact.h"
#include "platform/error.h"
#include "platform/pyjson.h"
#include "platform/pytext.h"

namespace priceloom::analytics {

namespace fid = filing_impact_detail;
using pytext::py_str;
using pytext::truthy;

namespace {

// Shared null that get() hands out by reference when there is nothing to return; it has to outlive
// the call, which a local null would not.
const Json kNull = nullptr;

// strict read: a missing key is a fault of the record, never a silent default
const Json& at(const Json& object, const std::string& key) {
  if (object.is_object()) {
    auto it = object.find(key);
    if (it != object.end()) return *it;
  }
  // Thrown both for an absent key and for a value that is no mapping at all. A key present with
  // null passes, so callers still have to handle null.
  throw LookupFailedError("반응 기록에 '" + key + "' 항목이 없어요.", "missing key: " + key);
}

// lenient read: a missing key reads as null
const Json& get(const Json& object, const std::string& key) {
  // The result refers into the object passed in, or to kNull, so that object has to stay alive
  // while the reference is used. This is why maps from get_map are held in named locals before
  // get() reads from them.
  if (!object.is_object()) return kNull;
  auto it = object.find(key);
  return it == object.end() ? kNull : *it;
}

// lenient read of a mapping: missing, null or empty reads as an empty mapping
Json get_map(const Json& object, const std::string& key) {
  const Json& value = get(object, key);
  // Returns a copy, and a non-empty value comes back whatever its type. reaction_meta_fields
  // relies on that to read the codes and messages lists; an empty list turns into an empty
  // mapping, so list users must test is_array() first.
  return truthy(value) ? value : Json::object();
}

// Null or a missing flag does not count as false, so a flow segment without a "complete" entry is
// treated as complete.
bool is_exactly_false(const Json& value) { return value.is_boolean() && !value.get<bool>(); }

std::string join_lines(const std::vector<std::string>& lines) { return pytext::join(lines, "\n"); }

const std::map<std::string, std::string, std::less<>>& status_labels() {
  static const std::map<std::string, std::string, std::less<>> labels = {
      {"usable", "사용 가능(usable)"},
      {"partial", "일부만 사용 가능(partial)"},
      {"unavailable", "측정 불가(unavailable)"},
  };
  return labels;
}

const std::map<std::string, std::string, std::less<>>& alignment_labels() {
  static const std::map<std::string, std::string, std::less<>> labels = {
      {std::string(ALIGN_EXACT), "입력한 날짜에 거래가 있어 그대로 사용(exact)"},
      {std::string(ALIGN_NEXT_SESSION), "입력한 날짜가 휴장일이라 다음 거래일로(next_trading_session)"},
      {std::string(ALIGN_FIRST_TRADABLE), "그날 거래가 없어 다시 거래된 날로(first_tradable_session_after_event)"},
  };
  return labels;
}

// the value cut toward zero, as decimal digits grouped by three
std::string truncated_grouped(const Json& value) {
  if (value.is_number_float()) {
    double x = value.get<double>();
    if (!std::isfinite(x)) {
      throw InvalidValueError("정수로 바꿀 수 없는 숫자예요: " + pytext::py_repr(value),
                              "cannot convert float " + pytext::py_repr(value) + " to integer");
    }
    // + 0.0 turns -0.0 into 0.0
    return pytext::format_fixed(std::trunc(x) + 0.0, 0, true);
  }
  // Handled apart because an unsigned value above the signed 64-bit maximum would not fit the
  // std::int64_t that to_int returns.
  if (value.is_number_unsigned()) {
    std::string digits = std::to_string(value.get<std::uint64_t>());
    std::string out;
    for (std::size_t i = 0; i < digits.size(); ++i) {
      // A comma goes in where the count of digits still to write is a multiple of three: for
      // 1234567 that is at i = 1 (6 left) and i = 4 (3 left), giving 1,234,567.
      if (i > 0 && (digits.size() - i) % 3 == 0) out.push_back(',');
      out.push_back(digits[i]);
    }
    return out;
  }
  return pytext::format_thousands(fid::to_int(value));
}

// f"{value:,}" of an integer (a real keeps its fraction)
std::string grouped(const Json& value) {
  if (value.is_number_float()) {
    // Works on the printed text so that a fraction or exponent stays untouched: for -1234.5 the
    // digits to group run from index 1 up to 5, and the result is -1,234.5. A text with no leading
    // digits passes through unchanged instead of throwing.
    std::string text = pyjson::float_repr(value.get<double>());
    std::size_t begin = (!text.empty() && text[0] == '-') ? 1 : 0;
    std::size_t end = begin;
    while (end < text.size() && text[end] >= '0' && text[end] <= '9') ++end;
    std::string out = text.substr(0, begin);
    for (std::size_t i = begin; i < end; ++i) {
      if (i > begin && (end - i) % 3 == 0) out.push_back(',');
      out.push_back(text[i]);
    }
    return out + text.substr(end);
  }
  return truncated_grouped(value);
}

// Handles a record whose status is not "unavailable". Required sections are read with at() and
// throw when absent, while validation and optional details are read with get() and fall back to a
// mark or default text.
std::string format_full(const Json& reaction) {
  const Json validation = get_map(reaction, "validation");
  const Json& window = at(reaction, "window");
  // These are the requested sizes, not actual_before and actual_after, and they are reused in the
  // volume and flow labels below. Those labels therefore keep the requested span even when fewer
  // sessions were found.
  const std::string before = py_str(at(window, "before"));
  const std::string after = py_str(at(window, "after"));
  const Json& basis_date = at(reaction, "basis_trading_date");
  std::vector<std::string> lines;

  lines.push_back("# 이벤트 반응 — " + py_str(at(reaction, "code")) + " (event_date=" +
                  py_str(at(reaction, "event_date")) + ", 기준 거래일=" + py_str(basis_date) + ")");
  lines.emplace_back();
  lines.push_back("분석 구간: " + py_str(at(window, "start_date")) + " ~ " + py_str(at(window, "end_date")) + " (D-" +
                  before + " ~ D+" + after + " 거래일)");
  lines.emplace_back();

  const Json& points = at(reaction, "points");
  if (!points.is_object()) {
    throw LookupFailedError("반응 기록의 'points' 항목이 매핑이 아니에요.", "points is not a mapping");
  }
  const Json day0 = get_map(reaction, "day0");
  // With an available day0, its previous date, close and change must be present or at() throws.
  // The D0 close is read leniently and shows as the missing mark when absent.
  if (get(day0, "status") == "available") {
    const Json d0_point = get_map(points, "D0");
    lines.push_back("**발표 당일(D0) 움직임: 직전 거래일(" + py_str(at(day0, "prev_date")) + ") 종가 " +
                    fid::fmt_int(at(day0, "prev_close")) + "원 → " + py_str(basis_date) + " 종가 " +
                    fid::fmt_int(get(d0_point, "close")) + "원, " + fid::fmt_pct(at(day0, "change_pct")) + "**");
  } else {
    lines.emplace_back("**발표 당일(D0) 움직임: 직전 거래일 주가가 없어 계산하지 못했어요.**");
  }
  lines.push_back(DISCLOSURE_TIME_UNKNOWN_NOTE);

  lines.emplace_back();
  lines.emplace_back("| 지점 | 거래일 | 종가 | 구간 | 등락률 | 거래량 |");
  lines.emplace_back("|---|---|---:|---|---:|---:|");
  for (const auto& [label, point] : points.items()) {
    if (get(point, "status") == "unavailable") {
      // An unavailable point keeps its row: the label plus five marks, one here and four from the
      // loop, fills the six columns of the header.
      std::string cells = MISSING_MARK;
      for (int i = 1; i < 5; ++i) cells += " | " + MISSING_MARK;
      lines.push_back("| " + label + " | " + cells + " |");
      continue;
    }
    const Json& span_value = get(point, "change_span");
    std::string span = truthy(span_value) ? py_str(span_value) : MISSING_MARK;
    if (label == "D0") span += " (발표 당일)";
    lines.push_back("| " + label + " | " + py_str(at(point, "date")) + " | " + fid::fmt_int(at(point, "close")) +
                    " | " + span + " | " + fid::fmt_pct(get(point, "change_pct")) + " | " +
                    fid::fmt_int(at(point, "volume")) + " |");
  }
  lines.emplace_back();
  lines.emplace_back(
      "_등락률은 '구간' 칸의 앞 지점 종가에서 뒤 지점 종가까지의 변화예요. 발표 전 지점(D-n)은 발표일까지 얼마나 "
      "움직였는지, 발표 후 지점(D+n)은 발표일 종가에서 얼마나 움직였는지를 보여 줘요._");

  const Json& volume = at(reaction, "volume");
  lines.emplace_back();
  lines.emplace_back("## 거래량");
  lines.emplace_back();
  lines.emplace_back("| 구간 | 평균/당일 거래량 |");
  lines.emplace_back("|---|---:|");
  lines.push_back("| D-" + before + "~D-1 평균 | " + fid::fmt_int(at(volume, "pre_avg")) + " |");
  lines.push_back("| D0 당일 | " + fid::fmt_int(at(volume, "basis")) + " |");
  lines.push_back("| D0~D+" + after + " 평균 | " + fid::fmt_int(at(volume, "post_avg")) + " |");

  const Json& flow = at(reaction, "flow");
  lines.emplace_back();
  lines.emplace_back("## 수급");
  lines.emplace_back();
  lines.emplace_back("| 구간 | 일수 | 기관 순매매 | 외국인 순매매 |");
  lines.emplace_back("|---|---:|---:|---:|");
  std::vector<std::string> notes;
  const std::pair<std::string, std::string> segments[] = {{"pre", "D-" + before + "~D-1"},
                                                          {"post", "D0~D+" + after}};
  // The keys pre and post must match those of the record's flow block, as at() throws otherwise.
  // Notes are collected during the loop and printed after it, because a text line between two rows
  // would break up the Markdown table.
  for (const auto& [key, label] : segments) {
    const Json& segment = at(flow, key);
    const Json& status = at(segment, "status");
    if (status == "available") {
      const std::string days = py_str(at(segment, "days"));
      lines.push_back("| " + label + " | " + days + " | " + fid::fmt_signed(at(segment, "institutional")) + " | " +
                      fid::fmt_signed(at(segment, "foreign")) + " |");
      // The sum is shown even if some sessions lack flow, so the note has to say how much it
      // covers; with 3 days out of 5 expected it states both numbers and the partial code.
      if (is_exactly_false(get(segment, "complete"))) {
        notes.push_back("- " + label + ": " + py_str(get(segment, "expected_days")) + "거래일 중 " + days +
                        "거래일만 수급이 있어 합계가 구간 전체가 아니에요 (`" +
                        std::string(FLOW_PARTIAL_FOR_EVENT_WINDOW) + "`)");
      }
      continue;
    }
    lines.push_back("| " + label + " | " + MISSING_MARK + " | " + MISSING_MARK + " | " + MISSING_MARK + " |");
    // A status other than "available" gets a row of marks, but just "unavailable" earns a note. A
    // segment marked "not_applicable" therefore shows the marks without an explanation.
    if (status == "unavailable") {
      std::string why = get(segment, "reason") == "provider_error"
                            ? std::string("수급을 불러오지 못했어요")
                            : "수급은 최근 " + std::to_string(FLOW_LOOKBACK_TRADING_DAYS) + "거래일까지만 조회해요";
      notes.push_back("- " + label + ": 이 기간 수급 데이터 없음 — " + why + " (`" +
                      std::string(FLOW_UNAVAILABLE_FOR_EVENT_WINDOW) + "`)");
    }
  }
  if (!notes.empty()) {
    lines.emplace_back();
    bool any_unavailable = false;
    for (const auto& note : notes) {
      lines.push_back(note);
      // The code inside the note text decides whether the closing line about net buying of 0 is
      // added. Rewording the note without the code would silently drop that line. The partial code
      // does not contain this one, so partial notes alone do not trigger it.
      if (note.find(FLOW_UNAVAILABLE_FOR_EVENT_WINDOW) != std::string::npos) any_unavailable = true;
    }
    if (any_unavailable) lines.emplace_back("- 위 구간의 기관·외국인 값은 순매매 0이 아니라 데이터가 없는 거예요.");
  }

  const Json& status = get(validation, "status");
  std::string status_label = py_str(status);
  if (status.is_string()) {
    auto it = status_labels().find(status.get_ref<const std::string&>());
    if (it != status_labels().end()) status_label = it->second;
  }
  std::string alignment_label = "-";
  const Json& alignment = get(validation, "alignment_reason");
  if (alignment.is_string()) {
    auto it = alignment_labels().find(alignment.get_ref<const std::string&>());
    if (it != alignment_labels().end()) alignment_label = it->second;
  }
  lines.emplace_back();
  lines.emplace_back("## 판정");
  lines.emplace_back();
  lines.emplace_back("| 항목 | 값 |");
  lines.emplace_back("|---|---|");
  lines.push_back("| 판정 | " + status_label + " |");
  lines.push_back("| 기준 거래일을 고른 방법 | " + alignment_label + " |");
  lines.push_back("| 입력한 날짜와 며칠 차이 | " + fid::fmt_int(get(validation, "alignment_gap_calendar_days")) + "일 |");
  lines.push_back("| 가지고 있는 주가 기간 | " + fid::history_line(validation) + " |");

  const Json& messages = get(validation, "messages");
  if (truthy(messages)) {
    lines.emplace_back();
    lines.emplace_back("### 같이 봐 두실 점");
    lines.emplace_back();
    for (const auto& entry : messages) {
      lines.push_back("- `" + py_str(at(entry, "code")) + "` — " + py_str(at(entry, "message")));
    }
  }

  lines.emplace_back();
  lines.emplace_back(
      "_시간축: event_date는 FilingLoom의 공시 접수일을 그대로 전달하는 필드예요. 입력한 날짜가 휴장일이면 다음 "
      "거래일, 그날 거래가 없으면 거래가 다시 된 첫 날을 기준 거래일로 사용해요._");
  lines.push_back("_`" + MISSING_MARK +
                  "` 표기는 데이터 없음이고 0이 아니에요. D+ 지점은 거래량이 양수인 거래일만 기준으로 산정해요._");
  lines.emplace_back(
      "_반대 흐름: 주가·수급 이상 움직임에서 출발했다면 FilingLoom로 해당 기간 공시를 확인해 주세요. 이 도구는 원인 "
      "단정이나 매수/매도 판단이 아니라 시간축 정렬용이에요._");
  lines.push_back("_" + CORPORATE_ACTION_NOTE + "_");
  return join_lines(lines);
}

}  // namespace

namespace filing_impact_detail {

// Null turns into the mark while a real 0 prints as 0, so missing data cannot be read as a zero
// figure.
std::string fmt_int(const Json& value) {
  if (value.is_null()) return MISSING_MARK;
  return truncated_grouped(value);
}

std::string fmt_signed(const Json& value) {
  if (value.is_null()) return MISSING_MARK;
  std::string text = truncated_grouped(value);
  // Zero gets a plus as well. A value such as -0.5 is cut to 0 first and prints as +0, not -0.
  return text.starts_with('-') ? text : "+" + text;
}

std::string fmt_pct(const Json& value) {
  if (value.is_null()) return MISSING_MARK;
  double x = 0.0;
  // The JSON library does not count a boolean as a number, so it is mapped to 1 or 0 by hand. Text
  // is refused, even when it consists of digits.
  if (value.is_boolean()) {
    x = value.get<bool>() ? 1.0 : 0.0;
  } else if (value.is_number()) {
    x = value.get<double>();
  } else {
    throw InvalidValueError("백분율로 쓸 수 없는 값이에요: " + pytext::py_repr(value),
                            "not a number: " + pytext::py_repr(value));
  }
  std::string text = pytext::format_fixed(x, 2);
  // The sign is judged on the rounded text rather than on the number: 3.5 becomes 3.50 and then
  // +3.50%.
  if (!text.starts_with('-')) text = "+" + text;
  return text + "%";
}

std::string history_line(const Json& validation) {
  const Json& earliest = get(validation, "earliest_available_date");
  const Json& latest = get(validation, "latest_available_date");
  // One missing end is enough to report no price history, so half a range is not shown.
  if (!truthy(earliest) || !truthy(latest)) return "가지고 있는 주가 없음";
  return py_str(earliest) + " ~ " + py_str(latest);
}

std::string format_unavailable(const Json& reaction) {
  const Json& validation = at(reaction, "validation");
  const Json& codes_value = get(validation, "codes");
  const Json codes = truthy(codes_value) && codes_value.is_array() ? codes_value : Json::array();
  auto has_code = [&codes](std::string_view code) {
    for (const auto& c : codes) {
      if (c.is_string() && c.get_ref<const std::string&>() == code) return true;
    }
    return false;
  };

  std::string headline = "이 기간은 계산할 수 없어요";
  // The first code with a headline wins, so the order of codes in the record decides the headline
  // when several apply.
  for (const auto& c : codes) {
    if (!c.is_string()) continue;
    if (const std::string* text = unavailable_headline(c.get_ref<const std::string&>())) {
      headline = *text;
      break;
    }
  }

  const std::string event_date = py_str(at(reaction, "event_date"));
  std::vector<std::string> lines;
  lines.push_back("# 이벤트 반응 — " + py_str(at(reaction, "code")) + " (event_date=" + event_date + ")");
  lines.emplace_back();
  lines.push_back("**" + headline + ".**");
  lines.emplace_back();
  lines.emplace_back("| 항목 | 값 |");
  lines.emplace_back("|---|---|");
  lines.push_back("| 판정 | " + status_labels().at("unavailable") + " |");
  lines.push_back("| 입력한 날짜 | " + event_date + " |");
  lines.push_back("| 가지고 있는 주가 기간 | " + history_line(validation) + " |");

  const Json& history_gap = get(validation, "history_gap_calendar_days");
  // grouped() keeps the fraction of a real number, where fmt_int would cut it. The test is for
  // null, so a gap of 0 still gets a row.
  if (!history_gap.is_null()) lines.push_back("| 얼마나 벗어났나 | " + grouped(history_gap) + "일 |");

  const Json& sessions = get(validation, "no_trade_sessions");
  if (truthy(sessions)) {
    std::string detail = py_str(sessions) + "거래일 내내 거래량 0";
    const Json& last_close = get(validation, "no_trade_last_close");
    // This matches a JSON boolean true; a number 1 does not pass. The null test keeps the missing
    // mark from appearing as a price.
    if (get(validation, "no_trade_close_unchanged") == true && !last_close.is_null()) {
      detail += ", 종가 " + fmt_int(last_close) + "원 그대로";
    }
    lines.push_back("| 그 기간 거래 상황 | " + detail + " |");
  }

  const Json& resumed = get(validation, "next_tradable_date_outside_window");
  const bool resumed_shown = truthy(resumed);
  if (resumed_shown) {
    std::string suffix;
    // The later date goes first, which makes the gap positive: from 2024-03-01 to 2024-05-01 is 61
    // days. When calendar_gap has no answer, the date is shown without the suffix.
    if (auto days = calendar_gap(resumed, get(validation, "event_date"))) {
      suffix = " (입력한 날짜로부터 " + pytext::format_thousands(*days) + "일 후)";
    }
    lines.push_back("| 거래가 다시 시작된 날 | " + py_str(resumed) + suffix + " |");
  }

  lines.emplace_back();
  lines.emplace_back("## 사유");
  lines.emplace_back();
  const Json& messages = at(validation, "messages");
  if (!messages.is_array()) {
    throw LookupFailedError("반응 기록의 'messages' 항목이 목록이 아니에요.", "messages is not a list");
  }
  for (const auto& entry : messages) {
    lines.push_back("- `" + py_str(at(entry, "code")) + "` — " + py_str(at(entry, "message")));
  }

  lines.emplace_back();
  lines.emplace_back("_반응이 0이었다는 뜻이 아니라, 계산할 재료가 없다는 뜻이에요._");
  if (resumed_shown) {
    lines.emplace_back(
        "_거래가 다시 시작된 날은 보시려는 전후 기간을 한참 벗어나 있어요. 해당 날의 등락은 이 날짜에 대한 반응이 "
        "아니라 거래 재개 자체로 생긴 가격 조정이라 기준 거래일로 사용하지 않아요._");
  } else if (has_code(EVENT_BEFORE_PRICE_HISTORY)) {
    lines.emplace_back("_이 도구가 보는 주가는 일봉 500개(약 2년)까지예요._");
  }
  return join_lines(lines);
}

}  // namespace filing_impact_detail

// A record without a status, or without a validation block, takes the full path, where at() throws
// if the window or another required part is absent.
std::string format_filing_impact(const Json& reaction) {
  const Json validation = get_map(reaction, "validation");
  if (get(validation, "status") == "unavailable") return fid::format_unavailable(reaction);
  return format_full(reaction);
}

// Reads with get() and get_map(), so a gap in the record ends up as null or a default in the
// fields rather than as an exception. It can thus serve both record shapes.
Json reaction_meta_fields(const Json& reaction) {
  const Json validation = get_map(reaction, "validation");
  const Json window = get_map(reaction, "window");
  const Json flow = get_map(reaction, "flow");
  const Json pre = get_map(flow, "pre");
  const Json post = get_map(flow, "post");
  const Json codes = get_map(validation, "codes");
  const Json messages = get_map(validation, "messages");

  const Json& status = get(validation, "status");
  // Starts from "none" so that an unknown or missing status is reported as no data rather than as
  // complete.
  std::string completeness = "none";
  if (status == "usable") {
    completeness = "complete";
  } else if (status == "partial") {
    completeness = "partial";
  }
  bool insufficient = false;
  if (codes.is_array()) {
    for (const auto& c : codes) {
      if (c.is_string() && c.get_ref<const std::string&>() == INSUFFICIENT_POST_EVENT_HISTORY) insufficient = true;
    }
  }
  const bool complete = completeness == "complete";
  Json reason = nullptr;
  // The insufficient-history code takes precedence over the general source_limit, whatever the
  // completeness. Without that code a complete record has a null reason.
  if (insufficient) {
    reason = "insufficient_post_event_history";
  } else if (!complete) {
    reason = "source_limit";
  }

  const Json& after = get(window, "after");
  const Json& actual_after = get(window, "actual_after");
  // Compares just the sessions after the event: 20 requested and 12 found gives true, while a
  // shortfall before the event does not set it. If either side is not a number the result is
  // false.
  const bool truncated = after.is_number() && actual_after.is_number() &&
                         actual_after.get<double>() < after.get<double>();

  Json coverage = Json::object();
  coverage["requested"] = Json{{"unit", "trading_day"}, {"before", get(window, "before")}, {"after", after}};
  coverage["effective"] =
      Json{{"unit", "trading_day"}, {"before", get(window, "actual_before")}, {"after", actual_after}};
  coverage["truncated"] = truncated;
  coverage["coverage_complete"] = complete;
  coverage["reason"] = reason;

  Json warnings = Json::array();
  if (messages.is_array()) {
    for (const auto& entry : messages) {
      const Json& message = get(entry, "message");
      if (truthy(message)) warnings.push_back(message);
    }
  }

  Json event_window = Json::object();
  event_window["requested"] = Json{{"before", get(window, "before")}, {"after", after}};
  event_window["actual"] = Json{{"before", get(window, "actual_before")}, {"after", actual_after}};
  event_window["basis_trading_date"] = get(reaction, "basis_trading_date");
  event_window["basis_selection"] = get(validation, "alignment_reason");
  event_window["alignment_gap_calendar_days"] = get(validation, "alignment_gap_calendar_days");
  event_window["last_usable_trading_date"] = get(validation, "latest_available_date");
  event_window["day0"] = get(reaction, "day0");
  const Json& disclosure_time = get(reaction, "disclosure_time");
  event_window["disclosure_time"] = truthy(disclosure_time) ? disclosure_time : Json("unknown");
  const Json& resumed = get(validation, "next_tradable_date_outside_window");
  if (truthy(resumed)) event_window["next_tradable_date_outside_window"] = resumed;

  const Json& pre_status = get(pre, "status");
  const Json& post_status = get(post, "status");
  Json flow_window = Json::object();
  flow_window["pre_status"] = pre_status;
  flow_window["post_status"] = post_status;
  // "not_applicable" counts as complete for the segment before the event but not for the one after
  // it. An available segment is complete unless its flag is exactly false.
  flow_window["pre_complete"] =
      (pre_status == "available" || pre_status == "not_applicable") && !is_exactly_false(get(pre, "complete"));
  flow_window["post_complete"] = post_status == "available" && !is_exactly_false(get(post, "complete"));

  Json fields = Json::object();
  fields["data_completeness"] = completeness;
  fields["coverage"] = std::move(coverage);
  fields["warnings"] = std::move(warnings);
  fields["event_window"] = std::move(event_window);
  fields["flow_window"] = std::move(flow_window);
  return fields;
}

}  // namespace priceloom::analytics
