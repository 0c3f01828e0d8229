#include "server/tools.h"

#include "server/calendar_tools.h"

namespace priceloom::server {

void register_all_tools(mcp::Server& server) {
  register_calendar_tools(server);
}

}  // namespace priceloom::server
