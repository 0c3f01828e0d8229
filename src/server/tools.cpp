#include "server/tools.h"

namespace priceloom::server {

void register_all_tools(mcp::Server& server) {
  (void)server;  // each area adds its registration call here
}

}  // namespace priceloom::server
