/*
 * Serves the get_bars tool, which returns minute or daily bars as JSON. query_of() checks the
 * arguments and fills in defaults, fetch() runs the bar service and turns its failures into tool
 * errors, and get_bars() lays the result out as column names, positional rows and reply metadata.
 * max_bar_rows() derives the row limit from the token size of the widest row, and both the
 * argument check and the tool's schema use it. bar_call_source() runs the same argument check to
 * tell which broker source a call would use, without fetching bars.
 */
#include "server/bar_tools.h"

#include <exception>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "hanweb/access.h"
#include "hanweb/search.h"
#include "market_data/bar_service.h"
#include "bars/indicator_feed.h"
#include "connections/token_life.h"
#include "platform/http.h"
#include "platform/particle.h"
#include "platform/pytext.h"
#include "server/broker_context.h"
#include "server/reply.h"
#include "server/tool_common.h"
#include "surface/fault_kinds.h"
#include "yahoo/client.h"

namespace priceloom::server {
namespace {


// room left for the dataset fields, the warnings and the envelope (about 1,000 tokens in practice)
constexpr std::size_t kHeadReserveTokens = 3000;
// The spellings a venue is compared with after upper-casing, so "nas" is accepted as "NAS".
const std::vector<std::string> kVenues{"NYS", "NAS", "AMS"};

// a bar's row, its start and end as written
Json bar_row(std::string start, std::string end, const bars::NormalizedBar& b) {
  // Values are positional: their order must match BAR_COLUMNS, which get_bars() sends as the
  // column names. An unset complete flag is written as null, which keeps later values in their
  // places.
  return Json::array({std::move(start), std::move(end), b.open.to_json(), b.high.to_json(), b.low.to_json(),
                      b.close.to_json(), b.volume, b.complete ? Json(*b.complete) : Json(nullptr), b.session_tail,
                      b.expected_minutes, b.actual_minutes, b.data_integrity, b.source_gap_status});
}

// Writes the bar's own moments as text. The other overload takes ready-made text, so that
// max_bar_rows() can measure a row without time-zone data.
Json bar_row(const bars::NormalizedBar& b) {
  return bar_row(bars::iso_text(b.start_at), bars::iso_text(b.end_at), b);
}

// the widest bar a source hands out: prices to ten million with cents, a trillion shares, the
// longest words (its moments are written apart, see max_bar_rows)
bars::NormalizedBar widest_bar() {
  bars::NormalizedBar b;
  b.open = b.high = b.low = b.close = Decimal::parse("9999999.99");
  b.volume = 999999999999;
  // The word false is one character longer than true or null, so it makes the wider row.
  b.complete = false;
  b.session_tail = false;
  b.expected_minutes = 60;
  b.actual_minutes = 60;
  b.data_integrity = "complete";
  b.source_gap_status = "unknown_gap";
  return b;
}

// A missing argument and an explicit null both mean no date. A value that is not a string is
// treated as empty text, while the refusal still quotes what was received.
std::optional<Day> date_arg(const Json& args, const char* name) {
  const Json& raw = args.contains(name) ? args[name] : Json();
  if (raw.is_null()) return std::nullopt;
  std::string text = raw.is_string() ? pytext::strip(raw.get<std::string>()) : std::string();
  auto refuse = [&] {
    return mcp::ToolError(with_particle(name, "은/는") + " YYYY-MM-DD 형식의 날짜여야 해요(받은 값: " + pytext::py_repr(raw) + ").");
  };
  auto day = parse_iso_day(text);
  if (!day) throw refuse();
  return day;
}

// The query of a call, every argument checked before anything is asked of a source.
market_data::BarQuery query_of(const Json& args) {
  market_data::BarQuery q;
  q.symbol = stripped_text_arg(args, "symbol");
  if (q.symbol.empty()) throw mcp::ToolError("종목코드나 티커(symbol)를 입력해 주세요 (예: 005930, AAPL).");
  // The symbol check reports InvalidValueError; its message is passed on as a tool error, the form
  // in which the other refusals here are given.
  try {
    market_data::check_bar_symbol(q.symbol);
  } catch (const InvalidValueError& e) {
    throw mcp::ToolError(e.message());
  }

  auto market = nonblank_string_arg(args, "market");
  if (market) {
    std::string m = pytext::upper(*market);
    if (m != "KR" && m != "US")
      throw mcp::ToolError("market은 KR(한국) 또는 US(미국) 중 하나로 입력해 주세요(받은 값: " + pytext::py_repr(*market) + ").");
    q.market = m;
  } else {
    // Without a market, the symbol decides: "005930" has six characters and is a KRX code, so KR;
    // "AAPL" becomes US.
    q.market = q.symbol.size() == 6 && hanweb::is_krx_code(q.symbol) ? "KR" : "US";
  }
  // This can only fail for an explicit KR, since an inferred KR has passed the same test just
  // above.
  if (q.market == "KR" && !hanweb::is_krx_code(q.symbol)) throw krx_code_refusal(pytext::py_repr(q.symbol));

  q.interval = args.value("interval", std::string("1d"));
  q.source = args.value("source", std::string("auto"));
  q.trading_date = date_arg(args, "trading_date");

  // The venue is checked for spelling in either market but kept for US alone: a misspelt venue on
  // a KR call is refused, a valid one is dropped.
  if (auto venue = nonblank_string_arg(args, "venue")) {
    std::string v = pytext::upper(*venue);
    if (std::find(kVenues.begin(), kVenues.end(), v) == kVenues.end())
      throw mcp::ToolError("venue는 NYS(뉴욕), NAS(나스닥), AMS(아멕스) 중 하나로 입력해 주세요(받은 값: " +
                           pytext::py_repr(*venue) + ").");
    if (q.market == "US") q.venue = v;
  }

  // The conditional yields a temporary, whose life the const reference extends. Anything but an
  // integer, such as null, "50" or 50.0, counts as 120.
  const Json& limit = args.contains("row_limit") ? args["row_limit"] : Json(120);
  q.row_limit = limit.is_number_integer() ? limit.get<std::int64_t>() : 120;
  // The upper bound is computed from the reply's token budget, so a change to the row layout can
  // move it.
  if (q.row_limit < 1 || q.row_limit > max_bar_rows())
    throw mcp::ToolError(fmt::format("row_limit은 1~{} 사이로 입력해 주세요(받은 값: {}). 더 긴 구간은 trading_date를 바꿔 나눠 받아 주세요.",
                                     max_bar_rows(), q.row_limit));
  // the exchange a KIS or Kiwoom US request needs is checked by the service once the data-source
  // mode has had its say: legacy mode refuses the broker first
  return q;
}

// Runs the service; a failure before the first bar becomes a Korean tool error naming the
// provider status.
market_data::BarResult fetch(const market_data::BarQuery& q) {
  // Each failure type gets its own wording and, in most handlers, a provider status; a type with
  // no handler here passes to the caller unchanged.
  try {
    return broker_context()->bar_service().get_bars(q);
  } catch (const market_data::BarServiceError& e) {
    throw mcp::ToolError(e.message() + " (provider_status: " + e.provider_status() + ")");
  } catch (const http::HttpLibraryMissing& e) {
    // nothing was sent: waiting would not help, installing the library does
    mcp::ToolError err(e.message());
    // The original exception travels along as the cause. current_exception() has to be called
    // inside the handler, while that exception is still being handled.
    err.set_cause(std::current_exception());
    throw err;
  } catch (const connections::BrokerApiError& e) {
    mcp::ToolError err("증권사에서 봉을 받지 못했어요: " + e.message() + " (provider_status: " + e.provider_status() + ")");
    err.set_cause(std::current_exception());
    throw err;
  } catch (const yahoo::YahooError&) {
    // No return follows the handlers, so this call is relied on to leave by throwing.
    rethrow_yahoo_failure();
  } catch (const hanweb::HanwebCodeNotFoundError& e) {
    throw mcp::ToolError(e.message() + " (provider_status: entity_not_found)");
  } catch (const hanweb::HanwebParseError& e) {
    throw mcp::ToolError(e.message() + " (provider_status: source_parse_error)");
  } catch (const http::TransportError& e) {
    // When transport_failure_text() has no wording for the failure, a general sentence stands in,
    // so the message is never left without a reason.
    throw mcp::ToolError("시세 원천에서 받지 못했어요: " +
                         with_retry_advice(surface::transport_failure_text(e).value_or("데이터 원천에 요청하지 못했어요.")) +
                         transfer_failure_status_tag(e));
  }
}

mcp::ToolResult get_bars(const Json& args) {
  const market_data::BarQuery q = query_of(args);
  market_data::BarResult r = fetch(q);
  // A reference into r, which therefore has to stay alive and unmoved until the reply is built.
  const bars::BarDataset& d = r.dataset;

  Json data = Json::object();
  data["symbol"] = d.symbol;
  data["market"] = d.market;
  data["interval"] = d.requested_interval;
  // An absent date, profile or venue is written as null instead of being left out, so the reply
  // keeps the same keys on each call.
  data["trading_date"] = r.trading_date ? Json(format_iso_day(*r.trading_date)) : Json(nullptr);
  data["provider"] = d.provider;
  data["profile"] = d.profile ? Json(*d.profile) : Json(nullptr);
  data["venue"] = d.venue ? Json(*d.venue) : Json(nullptr);
  data["timezone"] = d.timezone;
  data["session"] = d.session;
  data["source_interval"] = d.source_interval;
  data["aggregation_method"] = d.aggregation_method;
  data["adjustment_basis"] = d.adjustment_basis;
  data["source_endpoint"] = d.source_endpoint;
  data["coverage"] = d.coverage;
  data["warnings"] = d.warnings;
  Json columns = Json::array();
  // The names go out once and the rows carry bare values, which spares repeating thirteen keys per
  // bar.
  for (const char* c : BAR_COLUMNS) columns.push_back(c);
  data["columns"] = std::move(columns);
  Json rows = Json::array();
  for (const auto& b : d.bars) rows.push_back(bar_row(b));
  data["bars"] = std::move(rows);

  ReplyMeta meta;
  meta.market = q.market;
  meta.price_session = std::string(surface::PRICE_SESSION_REGULAR);
  meta.data_basis = std::string(r.last_bar_in_progress ? surface::BASIS_IN_PROGRESS_BAR : surface::BASIS_LAST_CLOSE);
  meta.entity.stock_code = d.symbol;
  // back() is taken as the newest bar, so this relies on the dataset being in time order. With no
  // bars the session date stands in; with neither, data_as_of is not set.
  if (!d.bars.empty())
    meta.data_as_of = format_iso_day(d.bars.back().start_at.day());
  else if (r.trading_date)
    meta.data_as_of = format_iso_day(*r.trading_date);
  meta.warnings = d.warnings;

  surface::ProviderArgs p;
  p.provider = d.provider;
  p.provider_status = r.complete ? "ok" : "partial";
  p.provider_profile = d.profile;
  p.requested_source = r.requested_source;
  p.selection_reason = r.choice.selection_reason;
  p.fallback_used = false;
  p.venue = d.venue;
  p.timezone = d.timezone;
  p.requested_interval = d.requested_interval;
  p.source_interval = d.source_interval;
  p.aggregation_method = d.aggregation_method;
  p.adjustment_basis = d.adjustment_basis;
  if (!d.bars.empty()) p.data_as_of_timestamp = bars::iso_text(d.bars.back().start_at);
  p.primary_provider = r.primary_provider;
  meta.provider = p;

  // Incompleteness is tested first: a source that broke off before giving a single bar is reported
  // as partial, while none is kept for a complete answer without bars.
  if (!r.complete) {
    meta.data_completeness = std::string(surface::PARTIAL);
    meta.coverage = Json{{"coverage_complete", false}, {"reason", "source_limit"}};
    // The general sentence is added only when the dataset gave no warning of its own.
    if (d.warnings.empty()) meta.warnings.push_back("원천이 구간을 끝까지 주지 않아 받은 봉만 돌려줘요.");
  } else if (d.bars.empty()) {
    meta.data_completeness = std::string(surface::NONE);
  }
  return json_reply(std::move(data), meta);
}

}  // namespace

std::int64_t max_bar_rows() {
  static const std::int64_t rows = [] {
    // a bar's moment is as wide in every zone (whole seconds and an offset), so the text of one
    // is written here: the schema needs no zone, and start-up reads no time-zone data
    const Json row = bar_row("2026-11-30T15:59:00-05:00", "2026-11-30T16:00:00-05:00", widest_bar());
    std::size_t per_bar = mcp::estimate_tokens(row.dump()) + 1;  // the comma between rows
    // The division rounds down, so a row that would fit only in part is not counted. The
    // subtraction is unsigned: the result budget must stay above the reserve or it would wrap to a
    // huge count.
    return static_cast<std::int64_t>((mcp::kResultTokenBudget - kHeadReserveTokens) / per_bar);
  }();
  return rows;
}

// Gives the broker source's name, or an empty string for hanweb. Sharing query_of() with
// get_bars() means both read the arguments and defaults alike.
std::string bar_call_source(const Json& arguments) {
  try {
    const market_data::BarQuery q = query_of(arguments);
    const auto runtime = broker_context()->runtime();
    const market_data::BarChoice choice = market_data::choose_bar_source(q, runtime->snapshot());
    return choice.source == "hanweb" ? std::string() : choice.source;
  } catch (const std::exception&) {
    // refused below, or no broker to ask: the call is answered quickly from any queue
    return "";
  }
}

// The defaults stated in this schema (1d, auto, 120) are repeated in query_of(), so a change has
// to be made in both. Building it calls max_bar_rows(), so the row limit is worked out by
// registration at the latest.
void register_bar_tools(mcp::Server& server) {
  std::vector<std::string> intervals = market_data::bar_intervals();
  std::vector<std::string> sources = market_data::bar_sources();
  server.add_tool(mcp::Tool{
      "get_bars",
      "세션 안에서만 집계한 분봉·일봉; 한국 분봉은 증권사 연결 필요. / Minute and daily bars of KRX and US stocks, "
      "aggregated only inside regular sessions; KRX minute bars need a connected broker.",
      mcp::SchemaBuilder("get_bars")
          .required("symbol", "string", "KRX code (005930) or US ticker (AAPL)")
          .nullable("market", "string", nullptr, "KR or US; null: a six-character KRX code is KR, else US")
          .choice("interval", intervals, Json("1d"), "bar length")
          .nullable("trading_date", "string", nullptr,
                    "YYYY-MM-DD session of minute bars (null: the latest session that has opened); for US daily "
                    "bars the last day")
          .nullable("venue", "string", nullptr, "US exchange NYS, NAS or AMS; needed for US bars from kis or kiwoom")
          .choice("source", sources, Json("auto"), "auto, or one source without fallback")
          .optional("row_limit", "integer", 120, fmt::format("newest bars to return, 1 to {}", max_bar_rows()))
          .build(),
      std::nullopt, get_bars});
}

}  // namespace priceloom::server
