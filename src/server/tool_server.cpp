#include "server/tool_server.h"

#include <cstdio>
#include <cstdlib>
#include <ostream>

#include "calendar/bourse_hours.h"
#include "housekeeping/bulletin.h"
#include "platform/background.h"
#include "platform/clock.h"
#include "platform/error.h"
#include "platform/http.h"
#include "platform/lazy_library.h"
#include "platform/memory.h"
#include "platform/log.h"
#include "platform/settings.h"
#include "server/bar_tools.h"
#include "server/broker_context.h"
#include "server/reply.h"
#include "server/tools.h"

namespace priceloom::server {

namespace {
constexpr const char* kInstructions =
    "한국(KRX)·미국 주식 리서치 도구예요. 미국 종목 도구는 `us_`, SEC 공시 도구는 `sec_`로 시작하고, "
    "`get_bars`는 두 시장 모두 받아요. "
    "/ Research tools for Korean (KRX) and US equities; US tools start with `us_`, SEC filing tools with `sec_`; "
    "`get_bars` serves both markets.";
}  // namespace

namespace {

// Which calls may skip the queue of network calls, and how long results reach the assistant.
void mark_call_limits(mcp::Server& server) {
  // answered from local files and the calendar alone
  for (const char* name : {"watchlist_list", "watchlist_add", "watchlist_remove", "watchlist_clear", "get_bourse_hours"})
    server.mark_local(name);
  // lists that can outgrow one result: handed out page by page; those with a `page` of their
  // own are paged too, so a page too long for one result is never cut with its rows unreachable
  for (const char* name : {"get_ohlcv", "us_get_history", "us_get_multi_prices", "us_screen_dividend",
                           "us_screen_dividend_stocks", "us_screen_large_etfs", "scan_stocks_to_snapshot",
                           "get_multi_chart_stats", "screen_chart", "sec_get_submissions", "get_volume_ranking",
                           "get_change_ranking", "get_detailed_investor_flow", "get_supply_pressure",
                           "get_market_universe", "get_market_cap_ranking", "get_kind_disclosure_page",
                           "get_theme_stocks", "get_sector_stocks", "get_disclosure_list", "get_stock_news"})
    server.mark_paged(name);
  server.set_rest_hint("get_bars", "row_limit을 줄이거나 trading_date를 바꿔 나눠 받아 주세요");
  // calls queue by the source they wait on: US tools read Yahoo, SEC tools the SEC, the others
  // the Korean sources, so a hung Yahoo never keeps a portal call waiting
  for (const mcp::Tool* tool : server.tools()) {
    if (tool->name.rfind("us_", 0) == 0) server.set_call_source(tool->name, "yahoo");
    if (tool->name.rfind("sec_", 0) == 0) server.set_call_source(tool->name, "sec");
  }
  // bars of either market: the queue of the source this call's symbol and interval go to
  server.set_call_source("get_bars", bar_call_source);
}

// What the first tool call of a new process would otherwise wait for, done while the client
// lists the tools: the time zones of the markets and of this machine read in, and the broker
// side made: its runtime, the bar service and the clients of the connected brokers (the state
// file is all they read; keys are read at a client's first request).
void prepare_first_calls() {
  const auto now = std::chrono::system_clock::now();
  for (const date::time_zone* zone : {calendar::KST(), calendar::ET(), calendar::UTC(), machine_zone()})
    (void)zone->get_info(now);
  const auto context = broker_context();
  context->bar_service();
  const auto runtime = context->runtime();
  const market_data::ProviderSnapshot snapshot = runtime->snapshot();
  for (const std::string& provider : connections::registry().ids()) (void)runtime->pin(provider, snapshot);
}

}  // namespace

surface::LoomSettings tool_settings() {
  surface::LoomSettings settings;
  settings.write_tools = {"watchlist_add", "watchlist_remove", "watchlist_clear"};
  settings.tool_aliases = Json::object();
  settings.arg_hints = Json::object();
  return settings;
}

namespace {

// The server with no tool yet.
std::unique_ptr<surface::LoomFastMCP> make_bare_server(surface::LoomSettings settings) {
  mcp::ServerOptions options;
  options.name = "priceloom";
  options.version = std::string(settings::product_version());
  options.instructions = std::string(kInstructions) + "\n\n" + std::string(housekeeping::bulletin::INSTRUCTION);
  auto server = std::make_unique<surface::LoomFastMCP>(std::move(options), std::move(settings));
  // cached data operations choose their lifetime by whether KRX or the US market trades now
  calendar::install_cache_market_predicates();
  return server;
}

void add_tools(surface::LoomFastMCP& server) {
  register_all_tools(server);
  mark_call_limits(server);
  // after the last registration, so a misspelt name never lists a writing tool as read-only
  server.check_write_tools();
}

int serve_tools(std::istream& in, std::ostream& out, std::ostream& err, surface::LoomSettings settings,
                bool tools_after_initialize) {
  std::unique_ptr<surface::LoomFastMCP> server;
  try {
    server = make_bare_server(std::move(settings));
    if (tools_after_initialize)
      server->set_tools_after_initialize([target = server.get()] { add_tools(*target); });
    else
      add_tools(*server);
  } catch (const RuntimeError& e) {
    err << e.message() << std::endl;
    return 1;
  }
  // once stdin closes, work that does not end at once (a paced wait, a slow lock) must not keep
  // the process: every call has its answer by then, what was written is flushed, the process's
  // own files are tidied and it ends (no output is being written while this runs)
  server->set_on_stuck_at_end([&out] {
    out.flush();
    background::leave_now(0);
  });
  // the new-version check after the time zones are read in: it reads them too, and a first read
  // on two threads at once is a race in the zone library
  server->set_after_initialize([] {
    try {
      prepare_first_calls();
    } catch (const std::exception& e) {
      // only a head start: the call that needs what failed here meets the failure and says so
      log::info(std::string("first-call preparation stopped: ") + error_type_name(e));
    }
    start_notice_checks();
  });
  // once initialize is answered, not on its way: memory freed by large calls goes back to the
  // system rather than staying with the allocator all day; the HTTP library takes tens of
  // milliseconds to load, the others a few, which the first call must not wait for either
  server->set_load_after_initialize([] {
    memory::start_idle_release();
    http::load_http_library();
    lazy::preload();
  });
  const int status = server->serve(in, out);
  out.flush();
  // the background work (notice look-ups, idle memory work, ...) stops before the server and the
  // process's statics go; what does not stop within the bound is left running as the process
  // leaves without destructors
  return background::finish(status);
}

}  // namespace

std::unique_ptr<surface::LoomFastMCP> make_tool_server(surface::LoomSettings settings) {
  auto server = make_bare_server(std::move(settings));
  add_tools(*server);
  return server;
}

// Building the tools is most of a start's own work: the program's own settings name only its
// own tools (make_tool_server checks them in the tests), so they are registered while the client
// reads the initialize answer. Settings given from outside are checked before anything is read.
int run_server(std::istream& in, std::ostream& out, std::ostream& err) {
  return serve_tools(in, out, err, tool_settings(), true);
}

int run_server(std::istream& in, std::ostream& out, std::ostream& err, surface::LoomSettings settings) {
  return serve_tools(in, out, err, std::move(settings), false);
}

}  // namespace priceloom::server
