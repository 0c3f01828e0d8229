#pragma once
// The regular session of a market on one trading day, from the market calendars.
#include <optional>
#include <string>
#include <string_view>

#include "calendar/bourse_hours.h"

namespace priceloom::bars {

struct SessionWindow {
  std::string market;  // "KR" or "US"
  calendar::Moment open_at;
  calendar::Moment close_at;
  int minutes = 0;  // open_at to close_at
  // end of continuous trading: close_at, or for KRX the start of the closing auction
  calendar::Moment continuous_end;

  // whole minutes of continuous trading in [start, end)
  int trading_minutes(const calendar::Moment& start, const calendar::Moment& end) const;
  bool operator==(const SessionWindow&) const = default;
};

// The session of "KR" or "US" on a market-local day; nullopt when the market does not trade
// that day (or for another market). Memoised per market and day; safe from any thread.
std::optional<SessionWindow> session_window(std::string_view market, Day day);

}  // namespace priceloom::bars
