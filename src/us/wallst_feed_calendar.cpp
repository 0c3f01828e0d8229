// The fill's view of the US market calendar.
#include "calendar/bourse_hours.h"
#include "us/wallst_feed.h"

namespace priceloom::us {

const FillCalendar& us_fill_calendar() {
  static const FillCalendar cal = [] {
    auto us = std::make_shared<const calendar::MarketCalendar>(calendar::us_calendar());
    return FillCalendar{[us](Day d) { return us->is_trading_day(d); },
                        [us](Day d) { return us->close_datetime(d).instant; }};
  }();
  return cal;
}

}  // namespace priceloom::us
