#include "server/tool_common.h"

#include "calendar/bourse_hours.h"
#include "platform/error.h"
#include "platform/http.h"
#include "platform/log.h"
#include "platform/metrics.h"
#include "platform/pytext.h"
#include "platform/yahoo.h"
#include "server/watchlist_tools.h"
#include "surface/fault_kinds.h"

namespace priceloom::server {

std::string stripped_text_arg(const Json& args, const char* key) {
  auto it = args.find(key);
  if (it == args.end() || it->is_null()) return "";
  return pytext::strip(it->is_string() ? it->get<std::string>() : pytext::py_str(*it));
}

std::optional<std::string> nonblank_string_arg(const Json& args, const char* key) {
  auto it = args.find(key);
  if (it == args.end() || it->is_null()) return std::nullopt;
  std::string v = pytext::strip(it->get<std::string>());
  if (v.empty()) return std::nullopt;
  return v;
}

mcp::ToolError krx_code_refusal(const std::string& shown) {
  return mcp::ToolError("종목코드는 6자리 숫자·영문이어야 해요(받은 값: " + shown +
                        "). 종목명만 알면 search_stock 도구로 먼저 종목코드를 찾아 주세요.");
}

std::string krx_session_now_text() {
  auto session = calendar::krx_session_now();
  return session ? std::string(*session) : std::string("closed");
}

std::string krx_day_basis() {
  return std::string(calendar::krx_quotes_live() ? surface::BASIS_REALTIME : surface::BASIS_LAST_CLOSE);
}

void mark_partial(ReplyMeta& meta, std::string warning, std::optional<Json> coverage) {
  meta.data_completeness = std::string(surface::PARTIAL);
  meta.warnings.push_back(std::move(warning));
  if (coverage && !meta.coverage) meta.coverage = std::move(coverage);
}

std::string_view krx_bar_price_session(Day day) {
  return day >= calendar::KRX_AFTER_MARKET_START ? surface::PRICE_SESSION_REGULAR_AND_AFTER
                                                 : surface::PRICE_SESSION_REGULAR;
}

bool krx_bar_in_progress(Day day, std::string_view timeframe) {
  auto closed = calendar::krx_calendar(true).is_period_closed(day, timeframe, clock().now());
  return closed && !*closed;
}

void set_watch_mark(Json& record, const std::string& code, const std::set<std::string>& watched) {
  const std::string_view mark = watch_mark(code, watched);
  record["watched"] = !mark.empty();
  record["watch_mark"] = std::string(mark);
}

[[noreturn]] void fail_portal_tool(std::string_view tool, const std::exception& e, const std::string& message) {
  std::string detail;
  if (auto* own = dynamic_cast<const Error*>(&e); own && own->detail()) detail = *own->detail();
  const std::string kind = surface::classify_exception(e);
  log::warning("tool " + std::string(tool) + " failed (" + kind + "): " + error_type_name(e) + ": " + e.what() +
               (detail.empty() ? "" : " | " + detail));
  Json fields = Json::object();
  fields["tool"] = std::string(tool);
  fields["error_type"] = error_type_name(e);
  fields["category"] = kind;
  fields["message"] = std::string(e.what());
  fields["detail"] = detail.empty() ? Json(nullptr) : Json(detail);
  metrics::record_source_event("hanweb", "tool_failure", fields);
  throw mcp::ToolError(message);
}

[[noreturn]] void rethrow_yahoo_failure() {
  try {
    throw;
  } catch (const yahoo::YahooError& e) {
    mcp::ToolError err(e.message() + " (provider_status: " + std::string(e.provider_status()) + ")", e.detail());
    err.set_cause(std::current_exception());
    throw err;
  } catch (const http::TransportError& e) {
    mcp::ToolError err("Yahoo Finance에 연결하지 못했어요(" + std::string(e.type_name()) + ": " + e.message() +
                           "). 잠시 후 다시 시도해 주세요. (provider_status: provider_unavailable)",
                       e.detail());
    err.set_cause(std::current_exception());
    throw err;
  }
}

surface::ProviderArgs yahoo_provider(std::optional<std::string> as_of_timestamp) {
  surface::ProviderArgs p;
  p.provider = "yahoo";
  p.provider_status = "ok";
  p.data_as_of_timestamp = std::move(as_of_timestamp);
  return p;
}

}  // namespace priceloom::server
