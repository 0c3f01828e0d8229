#include "hanweb/charts.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include <fmt/format.h>

#include "calendar/bourse_hours.h"
#include "hanweb/access.h"
#include "hanweb/numbers.h"
#include "hanweb/text_util.h"
#include "platform/cache.h"
#include "platform/http.h"
#include "platform/pytext.h"

namespace priceloom::hanweb {

namespace tu = text;

namespace {

// The bracketed fields of one bar line: "[" / "]" off both ends, split at ",", each piece
// trimmed and its quotes removed.
void split_fields(std::string_view line, std::vector<std::string_view>& parts) {
  parts.clear();
  std::string_view core = tu::strip_set(line, "[]");
  std::size_t start = 0;
  for (;;) {
    std::size_t comma = core.find(',', start);
    std::string_view piece = core.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    parts.push_back(tu::strip_set(tu::strip(piece), "'\""));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
}

// int(float(text)): the volume field, truncated toward zero
std::optional<std::int64_t> read_volume(std::string_view field) {
  std::string_view trimmed = tu::strip(field);
  if (auto i = read_plain_int(trimmed)) return i;
  auto v = read_decimal(trimmed, true);
  if (!v) return std::nullopt;
  double t = std::trunc(*v);
  if (t < -9223372036854775808.0 || t >= 9223372036854775808.0) return std::nullopt;
  return static_cast<std::int64_t>(t);
}

std::optional<Json> build_row(std::string_view date, const std::vector<std::string_view>& parts, bool empty_volume_is_zero) {
  auto open = try_price(parts[1]);
  auto high = try_price(parts[2]);
  auto low = try_price(parts[3]);
  auto close = try_price(parts[4]);
  if (!open || !high || !low || !close) return std::nullopt;
  std::optional<std::int64_t> volume;
  if (empty_volume_is_zero && parts[5].empty()) {
    volume = 0;
  } else {
    volume = read_volume(parts[5]);
  }
  if (!volume) return std::nullopt;
  // keys are fixed and distinct: append them in order without the map's look-ups
  Json row(Json::value_t::object);
  auto& fields = row.get_ref<Json::object_t&>();
  fields.reserve(6);
  fields.emplace_back("date", std::string(date));
  fields.emplace_back("open", std::move(*open));
  fields.emplace_back("high", std::move(*high));
  fields.emplace_back("low", std::move(*low));
  fields.emplace_back("close", std::move(*close));
  fields.emplace_back("volume", *volume);
  return row;
}

std::size_t line_count(std::string_view body) { return static_cast<std::size_t>(std::count(body.begin(), body.end(), '\n')) + 1; }

// A body that gave no bar line at all is "no bars" only when it is plain chart text that
// came with a success status; a page or an error answer is a read failure.
bool failed_answer(std::string_view body, int status) { return status >= 400 || tu::looks_like_markup(body); }

}  // namespace

Json parse_chart_text(std::string_view body, const std::string& code, const std::string& timeframe, int status) {
  Json rows = Json::array();
  rows.get_ref<Json::array_t&>().reserve(line_count(body));
  std::size_t candidates = 0;
  std::vector<std::string_view> parts;
  std::string_view all = tu::strip(body);
  std::size_t pos = 0;
  while (pos <= all.size()) {
    std::size_t nl = all.find('\n', pos);
    std::string_view raw = all.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    pos = nl == std::string_view::npos ? all.size() + 1 : nl + 1;
    std::string_view line = tu::strip_set(tu::strip(raw), ",");
    if (line.empty() || line.find("날짜") != std::string_view::npos || !tu::has_ascii_digit(line)) continue;
    ++candidates;
    split_fields(line, parts);
    if (parts.size() < 6) continue;
    if (auto row = build_row(tu::strip(parts[0]), parts, false)) rows.push_back(std::move(*row));
  }
  if (candidates > 0 && rows.empty()) {
    throw HanwebParseError("차트 응답 " + std::to_string(candidates) + "줄을 한 줄도 읽지 못했어요.",
                           "chart rows unparsed: code=" + code + " timeframe=" + timeframe);
  }
  if (candidates == 0 && failed_answer(body, status)) {
    throw HanwebParseError("차트(" + code + "): 네이버 응답 형식이 예상과 달라요.",
                           "chart body is not chart text: status=" + std::to_string(status) + " code=" + code +
                               " timeframe=" + timeframe);
  }
  return rows;
}

Json parse_sise_text(std::string_view body, const std::string& code, const std::string& timeframe, const std::string& start,
                     const std::string& end, int status) {
  Json rows = Json::array();
  rows.get_ref<Json::array_t&>().reserve(line_count(body));
  std::size_t candidates = 0;
  std::vector<std::string_view> parts;
  std::size_t pos = 0;
  while (pos < body.size()) {
    std::size_t brk = pos;
    while (brk < body.size() && body[brk] != '\n' && body[brk] != '\r') ++brk;
    if (brk == body.size()) brk = std::string_view::npos;
    std::string_view raw = body.substr(pos, brk == std::string_view::npos ? std::string_view::npos : brk - pos);
    if (brk == std::string_view::npos) {
      pos = body.size();
    } else {
      pos = brk + 1;
      if (body[brk] == '\r' && pos < body.size() && body[pos] == '\n') ++pos;
    }
    std::string_view line = tu::rstrip_set(tu::strip(raw), ",");
    if (line.empty() || line.front() != '[' || !tu::has_ascii_digit(tu::first_chars(line, 12))) continue;
    split_fields(line, parts);
    if (parts[0].size() != 8 || !tu::all_ascii_digits(parts[0])) continue;
    ++candidates;
    if (parts.size() < 6) continue;
    if (auto row = build_row(parts[0], parts, true)) rows.push_back(std::move(*row));
  }
  if (candidates > 0 && rows.empty()) {
    throw HanwebParseError("기간 차트 응답 " + std::to_string(candidates) + "줄을 한 줄도 읽지 못했어요.",
                           "sise rows unparsed: code=" + code + " timeframe=" + timeframe + " " + start + "~" + end);
  }
  if (candidates == 0 && failed_answer(body, status)) {
    throw HanwebParseError("기간 차트(" + code + "): 네이버 응답 형식이 예상과 달라요.",
                           "sise body is not chart text: status=" + std::to_string(status) + " code=" + code +
                               " timeframe=" + timeframe + " " + start + "~" + end);
  }
  return rows;
}

Json get_ohlcv(const std::string& code, const std::string& timeframe, int count) {
  Json key = Json::array({code, timeframe, count});
  return cache::cached_krx<Json>(cache_operation("get_ohlcv"), key, lifetimes::get_ohlcv, [&]() {
    http::FetchOptions options;
    options.params = {{"symbol", code}, {"timeframe", timeframe}, {"count", std::to_string(count)}, {"requestType", "0"}};
    http::Response response = http::fetch(fchart_url(), options);
    return parse_chart_text(response.text(), code, timeframe, response.status_code);
  });
}

Json get_ohlcv_range(const std::string& code, const std::string& timeframe, const std::string& start,
                     const std::string& end) {
  http::FetchOptions options;
  options.params = {{"symbol", code}, {"requestType", "1"}, {"startTime", start}, {"endTime", end}, {"timeframe", timeframe}};
  http::Response response = http::fetch(sise_json_url(), options);
  return parse_sise_text(response.text(), code, timeframe, start, end, response.status_code);
}

RegularCloseWindow regular_close_window(std::string_view digits) {
  // the closing auction follows the day's own regular close (16:30 on an exam day); a text
  // that names no real day keeps the usual 15:30
  calendar::TimeOfDay close = calendar::KRX_HOURS.regular_close;
  if (digits.size() == 8 && tu::all_ascii_digits(digits)) {
    const auto number = [&](std::size_t from, std::size_t count) {
      int value = 0;
      for (std::size_t i = from; i < from + count; ++i) value = value * 10 + (digits[i] - '0');
      return value;
    };
    const Day day{date::year{number(0, 4)}, date::month{static_cast<unsigned>(number(4, 2))},
                  date::day{static_cast<unsigned>(number(6, 2))}};
    if (day.ok()) close = calendar::krx_hours(day).regular_close;
  }
  const auto stamp = [&](int minutes_from_close) {
    const int at = close.hour * 60 + close.minute + minutes_from_close;
    return fmt::format("{}{:02d}{:02d}", digits, at / 60, at % 60);
  };
  return {stamp(-10), stamp(0), stamp(3)};
}

std::optional<std::int64_t> pick_regular_close(const Json& bars, std::string_view digits) {
  struct Stamped {
    std::string stamp;
    const Json* bar;
  };
  std::vector<Stamped> kept;
  for (const Json& bar : bars) {
    if (!bar.is_object()) continue;
    auto it = bar.find("localDateTime");
    std::string stamp = it != bar.end() && pytext::truthy(*it) ? pytext::py_str(*it) : std::string();
    kept.push_back({std::move(stamp), &bar});
  }
  std::stable_sort(kept.begin(), kept.end(), [](const Stamped& a, const Stamped& b) { return a.stamp < b.stamp; });
  const RegularCloseWindow window = regular_close_window(digits);
  for (const Stamped& s : kept) {
    std::string head(tu::first_chars(s.stamp, 12));
    if (window.first <= head && head <= window.last) {
      auto it = s.bar->find("currentPrice");
      return num_int(it == s.bar->end() ? Json() : *it);
    }
  }
  return std::nullopt;
}

std::optional<std::int64_t> get_regular_session_close(const std::string& code, const std::string& day) {
  Json key = Json::array({code, day});
  Json result = cache::cached_krx<Json>(cache_operation("get_regular_session_close"), key,
                                        lifetimes::get_regular_session_close, [&]() -> Json {
    std::string digits;
    for (char c : day) {
      if (c >= '0' && c <= '9') digits.push_back(c);
      if (digits.size() == 8) break;
    }
    if (digits.size() != 8) return nullptr;
    std::string what = "분봉(" + code + " " + digits + ")";
    const RegularCloseWindow window = regular_close_window(digits);
    Json payload =
        api_json(minute_chart_url(code), what, {{"startDateTime", window.request_from}, {"endDateTime", window.last}});
    Json bars = api_list(std::move(payload), what);
    auto close = pick_regular_close(bars, digits);
    return close ? Json(*close) : Json(nullptr);
  });
  if (result.is_null()) return std::nullopt;
  return result.get<std::int64_t>();
}

}  // namespace priceloom::hanweb
