#pragma once
// Helpers shared by the calendar's source files only.
#include <chrono>
#include <string>

#include "calendar/bourse_hours.h"

namespace priceloom::calendar::detail {

// "YYYY-MM-DDTHH:MM[:SS]" of a wall-clock reading followed by the offset as ±HH:MM
std::string format_local(LocalTime local, std::chrono::seconds offset, bool with_seconds);

}  // namespace priceloom::calendar::detail
