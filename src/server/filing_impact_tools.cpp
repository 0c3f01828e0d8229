// get_filing_impact: daily bars and investor flow of one KRX stock around an event date,
// analysed fail-closed, returned as the Korean report with the meta envelope.
#include "server/filing_impact_tools.h"

#include <string>
#include <vector>

#include "analytics/filing_impact.h"
#include "calendar/bourse_hours.h"
#include "hanweb/access.h"
#include "hanweb/charts.h"
#include "hanweb/flow.h"
#include "hanweb/search.h"
#include "platform/clock.h"
#include "platform/error.h"
#include "platform/http.h"
#include "platform/log.h"
#include "platform/metrics.h"
#include "platform/parallel.h"
#include "platform/pytext.h"
#include "server/reply.h"
#include "server/tool_common.h"
#include "surface/fault_kinds.h"

namespace priceloom::server {

namespace {

constexpr std::string_view kTool = "get_filing_impact";
// the report tells the user it looks at up to 500 daily bars (about two years)
constexpr int kDailyBars = 500;

// A value that is not a string is turned into text first, so the number 5930 is checked as "5930",
// its leading zeros gone. The refusal quotes the trimmed text.
std::string code_arg(const Json& args) {
  const Json& value = args.at("code");
  std::string code = pytext::strip(value.is_string() ? value.get<std::string>() : pytext::py_str(value));
  if (!hanweb::is_krx_code(code)) throw krx_code_refusal(pytext::py_repr(std::string_view(code)));
  return code;
}

// Korean reason of a failed request, for the user; the English side goes to stderr and metrics.
std::string describe_failure(const std::exception_ptr& error, std::string_view what) {
  try {
    // Rethrown to sort the stored error by type. The first matching handler wins, so the specific
    // types must stay ahead of Error and std::exception.
    std::rethrow_exception(error);
  } catch (const CancelledError&) {
    // A cancellation leaves the function as it came; turned into text, it would let a cancelled
    // request carry on as if a source had merely failed.
    throw;
  } catch (const http::TransportError& e) {
    const std::string kind = surface::classify_exception(e);
    log::warning("get_filing_impact: " + std::string(what) + " request failed (" + kind + "): " + e.what());
    return surface::request_failure_text("네이버 금융", e);
  } catch (const Error& e) {
    log::warning("get_filing_impact: " + std::string(what) + " failed: " + error_type_name(e) + ": " + e.what() +
                 (e.detail() ? " | " + *e.detail() : ""));
    // Errors of this branch are also recorded as metrics, unlike transport failures and unexpected
    // exceptions, which are just logged.
    Json fields = Json::object();
    fields["tool"] = std::string(kTool);
    fields["what"] = std::string(what);
    fields["error_type"] = error_type_name(e);
    fields["category"] = surface::classify_exception(e);
    fields["detail"] = e.detail() ? Json(*e.detail()) : Json(nullptr);
    metrics::record_source_event("hanweb", "tool_failure", fields);
    // The user gets the message; the detail stays in the log and the metrics.
    return e.message();
  } catch (const std::exception& e) {
    log::warning("get_filing_impact: " + std::string(what) + " failed: " + error_type_name(e) + ": " + e.what());
    // An unexpected exception's own text goes to the log, and the user gets a neutral sentence.
    return "요청을 처리하지 못했어요.";
  }
}

// The bars' own last day, and whether that day's bar may still change.
void describe_bars(ReplyMeta& meta, const Json& validation) {
  meta.data_as_of = validation.value("latest_available_date", Json(nullptr));
  meta.session = krx_session_now_text();
  // Set before the early returns, so a missing or unreadable last day leaves a valid basis, with
  // no price session claimed. It is raised to an in-progress bar when that day's bar can still
  // move.
  meta.data_basis = std::string(surface::BASIS_LAST_CLOSE);
  if (!meta.data_as_of.is_string()) return;
  auto last = parse_iso_day(meta.data_as_of.get<std::string>());
  if (!last) return;
  if (krx_bar_in_progress(*last, "day")) meta.data_basis = std::string(surface::BASIS_IN_PROGRESS_BAR);
  meta.price_session = std::string(krx_bar_price_session(*last));
}

// Checks the code and date, fetches bars and flow in parallel, builds the analysis record and
// renders it as text. Without bars there is no answer; without flow the report continues with the
// failure noted.
mcp::ToolResult get_filing_impact(const Json& args) {
  const std::string code = code_arg(args);
  const Json& event_date = args.at("event_date");
  // a date that is no day is refused before anything is fetched
  try {
    // Called for its exception alone; the analysis below receives the original event_date value.
    analytics::checked_event_date(event_date);
  } catch (const InvalidValueError& e) {
    throw mcp::ToolError(e.message());
  }

  // bars and flow are independent: fetch them side by side
  const std::vector<int> sources = {0, 1};
  // Each result keeps its source's position, 0 for bars and 1 for flow, and holds either a value
  // or a stored exception, so one failure does not discard the other's data.
  auto fetched = parallel_map(
      sources,
      [&code](int source) -> Json {
        if (source == 0) return hanweb::get_ohlcv(code, "day", kDailyBars);
        return hanweb::get_investor_flow(code, analytics::FLOW_LOOKBACK_TRADING_DAYS);
      },
      0);

  if (!fetched[0].ok()) {
    mcp::ToolError error("일봉 주가를 불러오지 못해 이벤트 반응을 계산하지 못했어요(" + code + "). " +
                         describe_failure(fetched[0].error, "daily bars"));
    // Keeps the original exception attached to the refusal, whose text carries just the user's
    // side of it.
    error.set_cause(fetched[0].error);
    throw error;
  }

  analytics::FilingImpactOptions options;
  // at() throws on a missing key, so args must hold before and after; the schema declares 5 and 20
  // as their defaults.
  options.before = args.at("before");
  options.after = args.at("after");
  if (fetched[1].ok()) {
    options.flows = *fetched[1].value;
  } else {
    // the price reaction still stands; the record marks the flow as failed, never as absent
    options.flow_error = describe_failure(fetched[1].error, "investor flow");
    // An error with an empty message would leave an empty flow_error, easily taken for no error,
    // so a fixed text stands in.
    if (options.flow_error->empty()) options.flow_error = "investor flow failed";
  }

  const Json record = analytics::build_filing_impact(code, event_date, *fetched[0].value, options);
  // The envelope's fields are derived from the same record as the report, so the two tell one
  // story about completeness, coverage and windows.
  const Json fields = analytics::reaction_meta_fields(record);

  ReplyMeta meta;
  describe_bars(meta, record["validation"]);
  meta.data_completeness = fields["data_completeness"].get<std::string>();
  meta.coverage = fields["coverage"];
  meta.warnings = fields["warnings"].get<std::vector<std::string>>();
  meta.entity.stock_code = code;
  meta.extra = Json::object();
  meta.extra["event_window"] = fields["event_window"];
  meta.extra["flow_window"] = fields["flow_window"];
  return text_reply(analytics::format_filing_impact(record), meta);
}

}  // namespace

void register_filing_impact_tools(mcp::Server& server) {
  mcp::Tool tool;
  tool.name = std::string(kTool);
  tool.description =
      "공시일 등 이벤트 날짜 전후 KRX 종목의 주가·거래량·기관/외국인 수급 반응. / Price, volume and investor-flow "
      "reaction of a KRX stock around an event date (e.g. a disclosure's receipt date).";
  // Reads tool.name, so the name must be set first. The defaults 5 and 20 appear both as values
  // and in the Korean and English texts; change them together.
  tool.parameters = mcp::SchemaBuilder(tool.name)
                        .required("code", "string", "KRX 종목코드 6자리(예: 005930) / 6-digit KRX stock code, e.g. 005930")
                        .required("event_date", "string",
                                  "이벤트 날짜(예: 공시 접수일), YYYY-MM-DD 또는 YYYYMMDD / event day such as a "
                                  "disclosure's receipt date, YYYY-MM-DD or YYYYMMDD")
                        .optional("before", "integer", 5,
                                  "이벤트일 앞의 거래일 수(기본 5) / trading sessions before the event day (default 5)")
                        .optional("after", "integer", 20,
                                  "이벤트일 뒤의 거래일 수(기본 20) / trading sessions after the event day (default 20)")
                        .build();
  tool.fn = get_filing_impact;
  server.add_tool(std::move(tool));
}

}  // namespace priceloom::server
