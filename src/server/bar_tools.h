#pragma once
// get_bars: minute, daily, weekly and monthly bars of KRX and US stocks, from a connected broker
// or the web sources, aggregated only inside regular sessions.
#include <cstdint>
#include <string>

#include "mcp/server.h"
#include "platform/json.h"

namespace priceloom::server {

// The largest row_limit whose result stays within the result budget, measured from the
// serialized size of the widest bar.
std::int64_t max_bar_rows();

// One bar as the tool hands it out (the columns of BAR_COLUMNS).
inline constexpr const char* BAR_COLUMNS[] = {"start_at", "end_at",       "open",           "high",
                                              "low",      "close",        "volume",         "complete",
                                              "session_tail", "expected_minutes", "actual_minutes", "data_integrity",
                                              "source_gap_status"};

void register_bar_tools(mcp::Server& server);

// The source a get_bars call will read: "yahoo", a broker's id, or "" for the Korean portal
// (also for arguments the tool will refuse). Quick: no request, the connection state as kept.
std::string bar_call_source(const Json& arguments);

}  // namespace priceloom::server
