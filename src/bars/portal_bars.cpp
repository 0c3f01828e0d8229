/*
 * Turns the portal's chart rows into a dataset of daily, weekly or monthly bars. An interval or
 * market it does not serve is refused before the portal is asked. Each row is then read for its
 * date, prices and volume, and one lacking any of them is left out and counted, not treated as an
 * error. The bars that remain are counted against the after-market date, sorted and deduplicated,
 * and only then is the last one marked, because that mark relies on ascending order.
 */
#include "bars/portal_bars.h"

#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "calendar/bourse_hours.h"
#include "hanweb/charts.h"
#include "bars/values.h"
#include "bars/ordering.h"
#include "platform/error.h"
#include "platform/pytext.h"

namespace priceloom::bars {

namespace {

constexpr calendar::TimeOfDay SESSION_OPEN{9, 0};
constexpr calendar::TimeOfDay SESSION_CLOSE{15, 30};
// 09:00 to 15:30 is 6 × 60 + 30 = 390 minutes, so this changes together with the two times above.
constexpr int SESSION_MINUTES = 390;
constexpr Day AFTER_MARKET_START = calendar::KRX_AFTER_MARKET_START;

// nullopt is how fetch_bars learns that an interval is not served.
std::optional<std::string> timeframe_of(const std::string& interval) {
  if (interval == "1d") return "day";
  if (interval == "1wk") return "week";
  if (interval == "1mo") return "month";
  return std::nullopt;
}

// int(value): an integer, a float cut toward zero, or an integer numeral
std::optional<std::int64_t> volume_of(const Json& row) {
  if (!row.contains("volume")) return std::nullopt;
  const Json& v = row["volume"];
  if (v.is_number_integer()) return v.get<std::int64_t>();
  if (v.is_number_float()) {
    double d = v.get<double>();
    // The bound lies just under 2^63 (about 9.223e18), so the cast below stays in range; NaN and
    // infinity have no integer value at all.
    if (!std::isfinite(d) || std::fabs(d) >= 9.2e18) return std::nullopt;
    return static_cast<std::int64_t>(d);
  }
  if (v.is_string()) {
    std::string text = pytext::strip(v.get<std::string>());
    std::size_t i = (!text.empty() && (text[0] == '+' || text[0] == '-')) ? 1 : 0;
    if (i == text.size() || text.size() > 19) return std::nullopt;
    for (std::size_t j = i; j < text.size(); ++j)
      if (text[j] < '0' || text[j] > '9') return std::nullopt;
    return std::stoll(text);
  }
  return std::nullopt;
}

}  // namespace

std::optional<Day> parse_bar_date(const Json& raw) {
  std::string text = pytext::truthy(raw) ? pytext::py_str(raw) : "";
  std::string digits;
  // Only digits are kept, so "2024-03-05" and "20240305" both read as 20240305 and digits after
  // the eighth are ignored. "2024-3-5" yields only six and is refused.
  for (char c : text)
    if (c >= '0' && c <= '9') digits += c;
  if (digits.size() < 8) return std::nullopt;
  Day day{date::year{std::stoi(digits.substr(0, 4))}, date::month{unsigned(std::stoi(digits.substr(4, 2)))},
          date::day{unsigned(std::stoi(digits.substr(6, 2)))}};
  // Eight digits need not name a day: 20240230 is refused here.
  if (!day.ok()) return std::nullopt;
  return day;
}

ProviderCapabilities HanwebBarProvider::capabilities(const std::string&) const {
  return ProviderCapabilities{PROVIDER_ID, 1, {"KR"}, {"KRX"}, {"1d", "1wk", "1mo"}, {"1d", "1wk", "1mo"},
                              {"regular"}, {"unknown"}, std::nullopt, nullptr};
}

BarDataset HanwebBarProvider::fetch_bars(const BarRequest& request) const {
  auto timeframe = timeframe_of(request.interval);
  if (!timeframe) throw InvalidValueError("hanweb 어댑터가 지원하지 않는 interval: " + request.interval);
  if (request.market != "KR") throw InvalidValueError("hanweb 어댑터는 KR 전용입니다: " + request.market);

  // Clamped first because a bare cast of a wider row_limit could change its value or even its
  // sign.
  int count = static_cast<int>(std::clamp<std::int64_t>(request.row_limit, std::numeric_limits<int>::min(),
                                                        std::numeric_limits<int>::max()));
  Json rows = hanweb::get_ohlcv(request.symbol, *timeframe, count);

  std::size_t dropped = 0;
  std::vector<NormalizedBar> bars;
  for (const Json& row : rows) {
    if (!row.is_object()) {
      ++dropped;
      continue;
    }
    // A missing date is passed on as null, which reads as empty text and so drops the row.
    auto day = parse_bar_date(row.contains("date") ? row["date"] : Json(nullptr));
    auto prices = prices_of(row);
    auto volume = volume_of(row);
    if (!day || !prices || !volume) {
      ++dropped;
      continue;
    }
    // Weekly and monthly bars get the same hours on their row's single date; their span is not
    // widened to the period.
    bars.push_back(web_bar(calendar::at_local(calendar::KST(), *day, SESSION_OPEN),
                           calendar::at_local(calendar::KST(), *day, SESSION_CLOSE), *prices, *volume,
                           request.interval, SESSION_MINUTES));
  }

  std::vector<std::string> warnings;
  if (dropped > 0) warnings.push_back(fmt::format("해석할 수 없는 행 {}개를 제외했어요.", dropped));
  // the portal's daily figures include after-market trades from that date on
  std::size_t after_market = 0;
  // This count must come before the move into sort_and_dedupe, so repeated rows are included in
  // it.
  for (const auto& bar : bars)
    if (bar.start_at.day() >= AFTER_MARKET_START) ++after_market;
  if (after_market > 0)
    warnings.push_back(fmt::format("{} 이후 봉 {}개는 애프터마켓(16:00~20:00) 체결을 합친 값이에요. 종가는 정규장 종가가 아니에요.",
                                   format_iso_day(AFTER_MARKET_START), after_market));
  auto [kept, dedupe_warnings] = sort_and_dedupe(std::move(bars));
  warnings.insert(warnings.end(), dedupe_warnings.begin(), dedupe_warnings.end());
  // After the sort the last bar is the newest, and its period may still be running.
  if (!kept.empty()) kept.back().complete = std::nullopt;

  return web_dataset(std::move(kept), request, "KR", PROVIDER_ID, "KRX", "Asia/Seoul", "unknown", "hanweb_fchart",
                     std::move(warnings));
}

}  // namespace priceloom::bars
