#include "server/tools.h"

#include "server/hanweb_research_tools.h"
#include "server/sec_tools.h"

namespace priceloom::server {

void register_all_tools(mcp::Server& server) {
  register_hanweb_research_tools(server);
  register_sec_tools(server);
}

}  // namespace priceloom::server
