#pragma once
// The KRX list tools: a stock's disclosures from the KRX disclosure channel with minute-exact
// filing times, and the liquidation, investment-caution and management flags of KRX stocks.
#include "mcp/server.h"

namespace priceloom::server {

void register_krx_tools(mcp::Server& server);

}  // namespace priceloom::server
