#include "server/tool_server.h"

#include "platform/settings.h"
#include "server/tools.h"

namespace priceloom::server {

namespace {
constexpr const char* kInstructions =
    "한국(KRX)·미국 주식 리서치 도구예요. 미국 종목 도구는 `us_`, SEC 공시 도구는 `sec_`로 시작해요. "
    "/ Research tools for Korean (KRX) and US equities; US tools start with `us_`, SEC filing tools with `sec_`.";
}  // namespace

std::unique_ptr<mcp::Server> make_tool_server() {
  mcp::ServerOptions options;
  options.name = "priceloom";
  options.version = std::string(settings::product_version());
  options.instructions = kInstructions;
  auto server = std::make_unique<mcp::Server>(std::move(options));
  register_all_tools(*server);
  return server;
}

int run_server(std::istream& in, std::ostream& out) { return make_tool_server()->serve(in, out); }

}  // namespace priceloom::server
