#include "server/tools.h"

#include "server/hanweb_group_tools.h"

namespace priceloom::server {

void register_all_tools(mcp::Server& server) {
  register_hanweb_group_tools(server);
}

}  // namespace priceloom::server
