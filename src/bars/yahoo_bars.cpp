/*
 * Fetches US price history and turns its rows into bars. fetch_bars picks a plan from the interval
 * table, asks for the history, and sends each row through time, price and volume reading; a row
 * that cannot be read is left out and counted, and the counts become warnings. It then adds
 * warnings from the source's quality marks, sorts and dedupes, cuts to the row limit and wraps the
 * result with web_dataset. The order matters: the cut relies on ascending bars.
 */
#include "bars/yahoo_bars.h"

#include <cfenv>
#include <cmath>
#include <cstdlib>

#include <fmt/format.h>

#include "bars/values.h"
#include "bars/ordering.h"
#include "platform/error.h"
#include "platform/pytext.h"
#include "us/wallst_feed.h"

namespace priceloom::bars {

namespace {

constexpr calendar::TimeOfDay US_OPEN{9, 30};
constexpr calendar::TimeOfDay US_CLOSE{16, 0};
constexpr int US_SESSION_MINUTES = 390;

// `interval` is the name used in requests, `client_interval` the one passed to get_history: 60m is
// asked for as 1h. An absent intraday_minutes marks daily and longer bars, which are placed by
// date instead of by instant.
struct IntervalPlan {
  const char* interval;
  const char* client_interval;
  std::optional<int> intraday_minutes;
  const char* period;
};
constexpr IntervalPlan INTERVALS[] = {
    {"1m", "1m", 1, "5d"},     {"5m", "5m", 5, "5d"},          {"15m", "15m", 15, "5d"},
    {"30m", "30m", 30, "5d"},  {"60m", "1h", 60, "5d"},        {"1d", "1d", std::nullopt, "6mo"},
    {"1wk", "1wk", std::nullopt, "2y"}, {"1mo", "1mo", std::nullopt, "10y"},
};

const IntervalPlan* plan_of(const std::string& interval) {
  for (const auto& plan : INTERVALS)
    if (interval == plan.interval) return &plan;
  return nullptr;
}

// A missing key, a null and a row that is no object all give the same shared null, so callers need
// only one test. The reference points into `row` or to that static, never to a temporary.
const Json& member(const Json& row, const char* key) {
  static const Json null_value;
  if (!row.is_object()) return null_value;
  auto it = row.find(key);
  return it == row.end() ? null_value : *it;
}

// round(float(value)), halves to the even neighbour; nullopt when unreadable
std::optional<std::int64_t> volume_of(const Json& value) {
  double d;
  if (value.is_number()) {
    d = value.get<double>();
  } else if (value.is_string()) {
    std::string text = pytext::strip(value.get<std::string>());
    if (text.empty()) return std::nullopt;
    char* end = nullptr;
    d = std::strtod(text.c_str(), &end);
    // The whole text has to be used up: "12,000" stops at the comma and is refused rather than
    // read as 12.
    if (end != text.c_str() + text.size()) return std::nullopt;
  } else {
    return std::nullopt;
  }
  // strtod also accepts nan and inf. The bound lies just under the int64 maximum of about 9.22e18,
  // so the cast below stays in range.
  if (!std::isfinite(d) || std::fabs(d) >= 9.2e18) return std::nullopt;
  return static_cast<std::int64_t>(std::nearbyint(d));  // default rounding: to nearest, ties to even
}

std::string listed(const std::vector<std::string>& days) {
  std::string out;
  // Names at most five days; the messages give the full count beside them.
  for (std::size_t i = 0; i < days.size() && i < 5; ++i) {
    if (i) out += ", ";
    out += days[i];
  }
  return out;
}

}  // namespace

std::optional<calendar::IsoDateTime> to_bar_datetime(const Json& value) {
  if (!value.is_string()) return std::nullopt;
  return calendar::parse_iso_datetime(value.get<std::string>());
}

ProviderCapabilities YahooBarProvider::capabilities(const std::string&) const {
  std::vector<std::string> intervals{"1m", "5m", "15m", "30m", "60m", "1d", "1wk", "1mo"};
  return ProviderCapabilities{PROVIDER_ID, 1,           {"US"},           {"NYS", "NAS", "AMS"}, intervals, intervals,
                              {"regular"}, {"unadjusted"}, std::nullopt, nullptr};
}

BarDataset YahooBarProvider::fetch_bars(const BarRequest& request) const {
  const IntervalPlan* plan = plan_of(request.interval);
  if (!plan) throw InvalidValueError("yahoo 어댑터가 지원하지 않는 interval: " + request.interval);
  if (request.market != "US") throw InvalidValueError("yahoo 어댑터는 US 전용입니다: " + request.market);
  if (request.session != "regular") throw InvalidValueError("yahoo 어댑터가 검증하지 않은 session: " + request.session);

  Json rows = us::get_history(request.symbol, plan->period, plan->client_interval, false);
  const auto intraday = plan->intraday_minutes;
  const int expected = intraday ? *intraday : US_SESSION_MINUTES;
  std::size_t unreadable = 0, missing_price = 0, missing_volume = 0;
  std::vector<NormalizedBar> bars;
  for (const Json& row : rows) {
    // Intraday rows are stamped by datetime, longer ones by date; when the preferred key is null
    // the other one serves.
    const Json* stamp = &member(row, intraday ? "datetime" : "date");
    if (stamp->is_null()) {
      const Json& d = member(row, "date");
      stamp = pytext::truthy(d) ? &d : &member(row, "datetime");
    }
    auto when = to_bar_datetime(*stamp);
    if (!when) {
      ++unreadable;
      continue;
    }
    auto open = member(row, "open"), high = member(row, "high"), low = member(row, "low"),
         close = member(row, "close");
    // Tested before prices_of, which gives nullopt for null and bad text alike; this keeps absent
    // and unreadable values in separate counts.
    if (open.is_null() || high.is_null() || low.is_null() || close.is_null()) {
      ++missing_price;
      continue;
    }
    if (member(row, "volume").is_null()) {
      ++missing_volume;
      continue;
    }
    Moment start, end;
    if (intraday) {
      if (!when->utc_offset) {  // a time without offset names no instant
        ++unreadable;
        continue;
      }
      // Local time minus offset is UTC: 09:30 at -04:00 gives 13:30.
      Instant instant{when->local.time_since_epoch() - std::chrono::duration_cast<Micros>(*when->utc_offset)};
      start = calendar::Moment{instant, calendar::ET()};
      end = calendar::Moment{instant + std::chrono::minutes{*intraday}, calendar::ET()};
    } else {
      Day day{date::floor<date::days>(when->local)};
      // The bar spans the regular hours of the stamped day in New York time. 1wk and 1mo rows come
      // here too, and they carry the same 390 expected minutes as a 1d row.
      start = calendar::at_local(calendar::ET(), day, US_OPEN);
      end = calendar::at_local(calendar::ET(), day, US_CLOSE);
    }
    auto prices = prices_of(row);
    auto volume = volume_of(member(row, "volume"));
    if (!prices || !volume) {
      ++unreadable;
      continue;
    }
    NormalizedBar bar = web_bar(start, end, *prices, *volume, request.interval, expected);
    if (request.trading_date && bar.start_at.day() > *request.trading_date) continue;
    bars.push_back(std::move(bar));
  }

  std::vector<std::string> warnings;
  // Without a bar on the requested day, older bars would pass for that day's answer, so all are
  // dropped. An empty history gets no such warning.
  if (request.trading_date && !rows.empty()) {
    bool on_day = false;
    for (const auto& bar : bars) on_day = on_day || bar.start_at.day() == *request.trading_date;
    if (!on_day) {
      bars.clear();
      warnings.push_back(
          fmt::format("기준일 {} 데이터가 Yahoo 제공 범위 밖이에요.", format_iso_day(*request.trading_date)));
    }
  }
  if (unreadable > 0) warnings.push_back(fmt::format("해석할 수 없는 행 {}개를 제외했어요.", unreadable));
  if (missing_price > 0)
    warnings.push_back(fmt::format("가격 결측 행 {}개를 제외했어요(결측을 0으로 간주하지 않아요).", missing_price));
  if (missing_volume > 0)
    warnings.push_back(fmt::format("거래량 결측 행 {}개를 제외했어요(결측을 0으로 간주하지 않아요).", missing_volume));

  // the source's own quality marks: warnings only, values stay
  std::vector<std::pair<std::string, Json>> marks;
  for (const Json& row : rows) {
    if (!row.is_object()) continue;
    const Json& d = member(row, "date");
    const Json& dt = member(row, "datetime");
    // The first ten characters are the date part of an ISO stamp. Marks are taken from every
    // object row, even one left out above, so a message can name a day that has no bar.
    std::string day = pytext::truthy(d) ? pytext::py_str(d) : pytext::truthy(dt) ? pytext::py_str(dt) : "";
    const Json& q = member(row, std::string(us::QUALITY_KEY).c_str());
    marks.emplace_back(day.substr(0, 10), q.is_object() ? q : Json::object());
  }
  auto days_with = [&](const char* mark) {
    std::vector<std::string> days;
    for (const auto& [day, annotation] : marks)
      if (annotation.contains(mark) && pytext::truthy(annotation[mark])) days.push_back(day);
    return days;
  };
  if (auto days = days_with("suspect"); !days.empty())
    warnings.push_back(fmt::format("전일 값이 남은 것으로 의심되는 봉 {}개가 있어요(시가·종가가 전일 종가와 같음): {}.",
                                   days.size(), listed(days)));
  if (auto days = days_with("outlier"); !days.empty())
    warnings.push_back(fmt::format("앞뒤 봉과 크게 동떨어진 값이 있는 봉 {}개가 있어요(공급자 오류 의심): {}.",
                                   days.size(), listed(days)));
  if (auto days = days_with("gap_before"); !days.empty())
    warnings.push_back(fmt::format("공급자 응답에 빠진 기간이 {}곳 있어요(다음 봉 날짜: {}).", days.size(), listed(days)));
  if (!marks.empty()) {
    const auto& [last_day, annotation] = marks.back();
    if (annotation.contains("tail_missing") && pytext::truthy(annotation["tail_missing"])) {
      const Json& mark = annotation["tail_missing"];
      std::string quote_day = pytext::py_str(mark.is_object() ? member(mark, "quote_day") : Json(nullptr));
      warnings.push_back(fmt::format("공급자 시세는 {} 기준인데 이력은 {} 봉에서 끝나요.", quote_day, last_day));
    }
  }

  auto [kept, dedupe_warnings] = sort_and_dedupe(std::move(bars));
  warnings.insert(warnings.end(), dedupe_warnings.begin(), dedupe_warnings.end());
  // Counted before the cut: with 120 bars and a limit of 100, source_rows is 120, returned_rows is
  // 100, and the 20 oldest go. A row_limit of 0 or below keeps none.
  std::size_t source_rows = kept.size();
  std::size_t limit = request.row_limit > 0 ? static_cast<std::size_t>(request.row_limit) : 0;
  if (kept.size() > limit) kept.erase(kept.begin(), kept.end() - static_cast<std::ptrdiff_t>(limit));
  // web_bar marks its bars complete, yet the newest one may still be forming, so its state is left
  // undecided. Done after the cut, this touches the last bar actually handed out.
  if (!kept.empty()) kept.back().complete = std::nullopt;

  BarDataset out = web_dataset(std::move(kept), request, "US", PROVIDER_ID, request.venue, "America/New_York",
                               "unadjusted", SOURCE_ENDPOINT, std::move(warnings));
  out.coverage["source_rows"] = source_rows;
  out.coverage["period"] = plan->period;
  return out;
}

}  // namespace priceloom::bars
