/*
 * Builds the session window of a market day from its exchange calendar and remembers it.
 * session_window looks in a static map under a mutex, has compute ask the calendar on a miss, and
 * stores the answer. trading_minutes then clips a span to the continuous part of such a window.
 */
#include "bars/sessions.h"

#include <map>
#include <mutex>
#include <utility>

namespace priceloom::bars {

using namespace std::chrono;

// A span wholly outside continuous trading gives 0, not a negative count.
int SessionWindow::trading_minutes(const calendar::Moment& start, const calendar::Moment& end) const {
  Instant from = std::max(start.instant, open_at.instant);
  Instant to = std::min(end.instant, continuous_end.instant);
  if (to <= from) return 0;
  return static_cast<int>(floor<std::chrono::minutes>(to - from).count());
}

namespace {

std::optional<SessionWindow> compute(std::string_view market, Day day) {
  const bool kr = market == "KR";
  if (!kr && market != "US") return std::nullopt;
  // the calendar's own open and close of the day: KRX opens late on some days
  const calendar::MarketCalendar cal = kr ? calendar::krx_calendar() : calendar::us_calendar();
  if (!cal.is_trading_day(day)) return std::nullopt;
  auto zone = cal.tz;
  SessionWindow w;
  w.market = std::string(market);
  w.open_at = cal.open_datetime(day);
  w.close_at = cal.close_datetime(day);
  // the KRX closing single-price auction is no continuous trading
  w.continuous_end = kr ? calendar::Moment{w.close_at.instant - calendar::KRX_CLOSE_SETTLE, zone} : w.close_at;
  w.minutes = static_cast<int>(floor<std::chrono::minutes>(w.close_at.instant - w.open_at.instant).count());
  return w;
}

}  // namespace

std::optional<SessionWindow> session_window(std::string_view market, Day day) {
  static std::mutex mu;
  static std::map<std::pair<std::string, int>, std::optional<SessionWindow>> memo;
  auto key = std::make_pair(std::string(market), date::sys_days{day}.time_since_epoch().count());
  {
    std::lock_guard lock(mu);
    if (auto it = memo.find(key); it != memo.end()) return it->second;
  }
  // Computed without the lock, so two threads may work out the same day; emplace keeps the first
  // answer. Days without trading are stored as nullopt too, while unknown markets are not, so they
  // cannot grow the map.
  auto window = compute(market, day);
  std::lock_guard lock(mu);
  if (market == "KR" || market == "US") memo.emplace(key, window);
  return window;
}

}  // namespace priceloom::bars
