#include "server/tools.h"

#include "server/bar_tools.h"
#include "server/calendar_tools.h"
#include "server/dividend_tools.h"
#include "server/evidence_tools.h"
#include "server/filing_impact_tools.h"
#include "server/hanweb_group_tools.h"
#include "server/hanweb_market_tools.h"
#include "server/hanweb_tools.h"
#include "server/krx_tools.h"
#include "server/hanweb_research_tools.h"
#include "server/screen_tools.h"
#include "server/sec_tools.h"
#include "server/tool_common.h"
#include "server/us_price_tools.h"
#include "server/us_research_tools.h"
#include "server/watchlist_tools.h"

namespace priceloom::server {

namespace {

void register_area_tools(mcp::Server& server) {
  register_calendar_tools(server);
  register_hanweb_tools(server);
  register_filing_impact_tools(server);
  register_hanweb_research_tools(server);
  register_hanweb_group_tools(server);
  register_hanweb_market_tools(server);
  register_us_price_tools(server);
  register_us_research_tools(server);
  register_sec_tools(server);
  register_watchlist_tools(server);
  register_krx_tools(server);
  register_screen_tools(server);
  register_dividend_tools(server);
  register_bar_tools(server);
  register_evidence_tools(server);
}

}  // namespace

void register_all_tools(mcp::Server& server) {
  // every tool goes behind the one failure guard, so no tool can answer a failure with raw
  // exception text (wrapped where it stands: no copy of its schema at start-up)
  const std::size_t before = server.tools().size();
  register_area_tools(server);
  server.wrap_tool_functions(before, guard_tool_failures);
}

}  // namespace priceloom::server
