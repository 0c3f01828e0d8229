#include "server/tools.h"

#include "server/calendar_tools.h"
#include "server/sec_tools.h"
#include "server/us_price_tools.h"
#include "server/us_research_tools.h"

namespace priceloom::server {

void register_all_tools(mcp::Server& server) {
  register_calendar_tools(server);
  register_us_price_tools(server);
  register_us_research_tools(server);
  register_sec_tools(server);
}

}  // namespace priceloom::server
