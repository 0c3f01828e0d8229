#include "hanweb/charts.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "calendar/bourse_hours.h"
#include "hanweb/access.h"
#include "hanweb/numbers.h"
#include "hanweb/text_util.h"
#include "platform/cache.h"
#include "platform/http.h"
#include "platform/memory.h"
#include "platform/pytext.h"
#include "platform/read_meter.h"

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

// A body that gave no bar line at all is "no bars" only when it is plain chart text that
// came with a success status; a page or an error answer is a read failure.
bool failed_answer(std::string_view body, int status) { return status >= 400 || tu::looks_like_markup(body); }

// The rows a reader builds: each metered as it is added, the newest `keep` kept (older ones
// are dropped in batches, so that a long answer holds at most twice as many at a time), taken
// apart without allocating when the read fails.
class RowSink {
 public:
  RowSink(std::size_t text_bytes, std::size_t keep) : meter_(text_bytes), keep_(std::max<std::size_t>(keep, 1)) {}

  void add(Json&& row, std::size_t date_bytes) {
    // the row's slot (with a growing list's slack), its six members and a long date's text
    meter_.add(kRowBytes + (date_bytes > 15 ? date_bytes + 17 : 0));
    auto& items = rows_.get_ref<Json::array_t&>();
    items.push_back(std::move(row));
    ++sent_;
    if (items.size() >= 2 * keep_) drop_oldest(items);
  }
  std::size_t sent() const { return sent_; }
  bool empty() const { return sent_ == 0; }
  Json take() {
    auto& items = rows_.get_ref<Json::array_t&>();
    if (items.size() > keep_) items.erase(items.begin(), items.end() - static_cast<std::ptrdiff_t>(keep_));
    meter_.keep_for_call();  // the rows go on to the call's answer
    return std::move(rows_);
  }

 private:
  // each of its blocks carries the allocator's own 16 bytes: the member list's header, the six
  // members, and the date's text object (a JSON string is a block of its own)
  static constexpr std::size_t kBlock = 16;
  static constexpr std::size_t kRowBytes = 2 * sizeof(Json) + (sizeof(Json::object_t) + kBlock) +
                                           (6 * sizeof(Json::object_t::value_type) + kBlock) +
                                           (sizeof(std::string) + kBlock);

  void drop_oldest(Json::array_t& items) {
    const std::size_t drop = items.size() - keep_;
    items.erase(items.begin(), items.begin() + static_cast<std::ptrdiff_t>(drop));
    meter_.remove(drop * kRowBytes);
  }

  http::ReadMeter meter_;
  std::size_t keep_;
  std::size_t sent_ = 0;
  Json rows_ = Json::array();
  memory::DiscardOnThrow discard_{rows_};
};

// Whether the bracketed list of a chart answer closes at its end (outside quoted fields): a body
// cut short, even at a line's end, leaves it open.
bool list_closed(std::string_view text) {
  text = tu::strip(text);
  int depth = 0;
  char quote = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (quote) {
      if (c == quote) quote = 0;
    } else if (c == '"' || c == '\'') {
      quote = c;
    } else if (c == '[') {
      ++depth;
    } else if (c == ']') {
      if (--depth < 0) return false;
      if (depth == 0) return i + 1 == text.size();
    }
  }
  return false;
}

ChartRows read_count_text(std::string_view body, const std::string& code, const std::string& timeframe, int status,
                          std::size_t keep) {
  RowSink rows(body.size(), keep);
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
    const std::string_view date = tu::strip(parts[0]);
    if (auto row = build_row(date, parts, false)) rows.add(std::move(*row), date.size());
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
  ChartRows out;
  out.sent = rows.sent();
  out.whole = out.sent == candidates && list_closed(all);
  out.rows = rows.take();
  return out;
}

// The period a bar of `timeframe` dated `digits` (YYYYMMDD) stands for, as a number that orders
// periods: the day, the month, or the Monday of the week (however the answer dates a week or a
// month bar, by its first or its last day, the period is the same). nullopt: no real day.
std::optional<long> period_of(std::string_view digits, const std::string& timeframe) {
  const auto day = day_of_digits(digits);
  if (!day) return std::nullopt;
  if (timeframe == "month") return static_cast<int>(day->year()) * 12L + static_cast<unsigned>(day->month());
  const date::sys_days at{*day};
  if (timeframe == "week") {
    const date::weekday wd{at};
    return (at - (wd - date::Monday)).time_since_epoch().count();
  }
  return at.time_since_epoch().count();
}

// Whether a bar lies within the asked range: by its period; a date that is no real day, by its text.
bool within_range(const std::string& date, const std::string& timeframe, const std::string& start,
                  const std::string& end) {
  const auto at = period_of(date, timeframe), from = period_of(start, timeframe), to = period_of(end, timeframe);
  if (at && from && to) return *from <= *at && *at <= *to;
  return start <= date && date <= end;
}

}  // namespace

ChartRows read_chart_text(std::string_view text, const std::string& code, const std::string& timeframe, int status,
                          std::size_t keep) {
  return read_count_text(text, code, timeframe, status, keep);
}

Json parse_chart_text(std::string_view body, const std::string& code, const std::string& timeframe, int status) {
  return read_count_text(body, code, timeframe, status, std::numeric_limits<std::size_t>::max() / 2).rows;
}

Json parse_sise_text(std::string_view body, const std::string& code, const std::string& timeframe, const std::string& start,
                     const std::string& end, int status) {
  RowSink rows(body.size(), std::numeric_limits<std::size_t>::max() / 2);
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
    if (auto row = build_row(parts[0], parts, true)) rows.add(std::move(*row), parts[0].size());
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
  return rows.take();
}

namespace {
// What get_ohlcv keeps in the cache: {"rows": the newest `count` bars, "sent": rows the portal
// sent, "whole": the answer proved whole}.
Json read_ohlcv(const std::string& code, const std::string& timeframe, int count) {
  http::FetchOptions options;
  options.params = {{"symbol", code}, {"timeframe", timeframe}, {"count", std::to_string(count)}, {"requestType", "0"}};
  http::Response response = http::fetch(fchart_url(), options);
  raise_if_failed(response, "차트(" + code + ")");
  std::string decoded;
  ChartRows read = read_chart_text(response.text_view(decoded), code, timeframe, response.status_code,
                                   static_cast<std::size_t>(std::max(count, 1)));
  Json out = Json::object();
  out["rows"] = std::move(read.rows);
  out["sent"] = read.sent;
  out["whole"] = read.whole;
  return out;
}
}  // namespace

ChartRows get_ohlcv_rows(const std::string& code, const std::string& timeframe, int count) {
  Json kept = cache::cached_krx<Json>(cache_operation("get_ohlcv"), Json::array({code, timeframe, count}),
                                      lifetimes::get_ohlcv, [&]() { return read_ohlcv(code, timeframe, count); });
  ChartRows out;
  out.sent = kept["sent"].get<std::size_t>();
  out.whole = kept["whole"].get<bool>();
  out.rows = std::move(kept["rows"]);
  return out;
}

std::shared_ptr<const Json> get_ohlcv_shared(const std::string& code, const std::string& timeframe, int count) {
  std::shared_ptr<const Json> kept = cache::cached_shared<Json>(
      cache_operation("get_ohlcv"), Json::array({code, timeframe, count}), lifetimes::get_ohlcv, cache::Market::Krx,
      [&]() { return read_ohlcv(code, timeframe, count); });
  const Json* rows = &kept->at("rows");
  return std::shared_ptr<const Json>(std::move(kept), rows);
}

Json get_ohlcv(const std::string& code, const std::string& timeframe, int count) {
  return get_ohlcv_rows(code, timeframe, count).rows;
}

ChartRows get_ohlcv_range_rows(const std::string& code, const std::string& timeframe, const std::string& start,
                               const std::string& end) {
  http::FetchOptions options;
  options.params = {{"symbol", code}, {"requestType", "1"}, {"startTime", start}, {"endTime", end}, {"timeframe", timeframe}};
  http::Response response = http::fetch(sise_json_url(), options);
  raise_if_failed(response, "기간 차트(" + code + ")");
  std::string decoded;
  Json rows = parse_sise_text(response.text_view(decoded), code, timeframe, start, end, response.status_code);
  memory::DiscardOnThrow discard(rows);
  ChartRows out;
  out.sent = rows.size();
  auto& items = rows.get_ref<Json::array_t&>();
  items.erase(std::remove_if(items.begin(), items.end(),
                             [&](const Json& row) {
                               return !within_range(row["date"].get_ref<const std::string&>(), timeframe, start, end);
                             }),
              items.end());
  out.rows = std::move(rows);
  return out;
}

Json get_ohlcv_range(const std::string& code, const std::string& timeframe, const std::string& start,
                     const std::string& end) {
  return get_ohlcv_range_rows(code, timeframe, start, end).rows;
}

std::optional<Day> day_of_digits(std::string_view digits) {
  if (digits.size() != 8 || !tu::all_ascii_digits(digits)) return std::nullopt;
  const auto number = [&](std::size_t from, std::size_t count) {
    int value = 0;
    for (std::size_t i = from; i < from + count; ++i) value = value * 10 + (digits[i] - '0');
    return value;
  };
  const Day day{date::year{number(0, 4)}, date::month{static_cast<unsigned>(number(4, 2))},
                date::day{static_cast<unsigned>(number(6, 2))}};
  if (!day.ok()) return std::nullopt;
  return day;
}

RegularCloseWindow regular_close_window(std::string_view digits) {
  // the closing auction follows the day's own regular close (16:30 on an exam day); a text
  // that names no real day keeps the usual 15:30
  calendar::TimeOfDay close = calendar::KRX_HOURS.regular_close;
  if (const auto day = day_of_digits(digits)) close = calendar::krx_hours(*day).regular_close;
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
