#pragma once
// The suite watch list as tools (list, add, remove, clear), and the look-up of watched codes
// that results showing stocks use to put the star (★) next to them.
#include <set>
#include <string>
#include <string_view>

#include "mcp/server.h"

namespace priceloom::server {

inline constexpr std::string_view WATCH_STAR = "★";

// The codes on the watch list; empty when the list cannot be read (a look-up never fails for it).
std::set<std::string> watched_codes();
// "★" for a watched code, else "".
std::string_view watch_mark(std::string_view code, const std::set<std::string>& watched);

// watchlist_list, watchlist_add, watchlist_remove, watchlist_clear; the last three change the
// file and are listed among the write tools of tool_settings().
void register_watchlist_tools(mcp::Server& server);

}  // namespace priceloom::server
