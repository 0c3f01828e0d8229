/*
 * Answers two assistant tools with broker-supplied evidence on KRX stocks: net trading by investor
 * category, and supply pressure by kind. A handler first turns its JSON arguments into a query,
 * refusing bad ones, and then asks the evidence service for one stock or a batch. A failure the
 * service reports with an error code becomes a ToolError carrying that code. Otherwise the result
 * is written as JSON, while an Extent gathers dates and completeness from the same result for the
 * reply's envelope. The service is either the one given at registration or a process-wide one that
 * is rebuilt when the broker runtime changes.
 */
#include "server/evidence_tools.h"

#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "hanweb/search.h"
#include "investor_flow/routing.h"
#include "platform/clock.h"
#include "platform/error.h"
#include "platform/pytext.h"
#include "server/broker_context.h"
#include "server/reply.h"
#include "server/tool_common.h"

namespace priceloom::server {

namespace flow_service = market_data::flow_service;
using investor_flow::InvestorFlowDataset;
using investor_flow::InvestorFlowRow;
using investor_flow::PressureBlock;
using investor_flow::PressureRow;
using mcp::ToolError;

// Compares the broker context's present runtime with the one the cached service was built over,
// and builds a new service when they differ. A call still working with the previous service keeps
// it alive through its own shared_ptr.
std::shared_ptr<flow_service::EvidenceService> shared_evidence_service() {
  static std::mutex mu;
  static std::shared_ptr<market_data::ProviderRuntimeInterface> built_for;
  static std::shared_ptr<flow_service::EvidenceService> service;
  // Fetched before the lock is taken, so mu covers just the comparison and the rebuild, not the
  // broker context's own work.
  auto runtime = broker_context()->runtime();
  std::lock_guard lock(mu);
  // one service per runtime: its cache access is serialised across concurrent calls
  if (!service || built_for != runtime) {
    flow_service::EvidenceServiceOptions options;
    options.cache = std::make_shared<const investor_flow::EvidenceCache>();
    service = std::make_shared<flow_service::EvidenceService>(runtime, std::move(options));
    // Recorded after the service exists: if its construction throws, built_for still names the old
    // runtime and the next call tries again. Holding the runtime by shared_ptr also keeps its
    // address from being reused, so the pointer comparison stays meaningful.
    built_for = runtime;
  }
  return service;
}

namespace {

// Keeps the key in the output with an explicit null, so a reader can tell "no value" from an empty
// text.
Json optional_text(const std::optional<std::string>& value) { return value ? Json(*value) : Json(nullptr); }

Json failures_json(const std::vector<flow_service::EntityFailure>& failures) {
  Json out = Json::array();
  for (const auto& f : failures) out.push_back(Json{{"code", f.code}, {"reason", f.reason}});
  return out;
}

// The dataset's category → raw field mapping once; a row whose own mapping says otherwise keeps it.
Json flow_dataset_json(const InvestorFlowDataset& dataset) {
  // The first row that names a category decides its field here; later rows that disagree are
  // caught in the row loop below.
  Json raw = Json::object();
  for (const auto& row : dataset.rows)
    for (const auto& [name, field] : row.raw_categories)
      if (!raw.contains(name)) raw[name] = field;
  Json rows = Json::array();
  for (const InvestorFlowRow& row : dataset.rows) {
    Json values = Json::object();
    for (const auto& [name, value] : row.values) values[name] = value;
    Json item = Json::object();
    item["date"] = format_iso_day(row.date);
    item["data_state"] = row.data_state;
    item["values"] = std::move(values);
    item["unsettled"] = row.unsettled;
    // Figures the row lacks go out as null rather than 0, which would read as a real price, volume
    // or sum.
    item["close"] = row.close ? row.close->to_json() : Json(nullptr);
    item["volume"] = row.volume ? Json(*row.volume) : Json(nullptr);
    item["balance_ok"] = row.balance_ok;
    item["principal_sum"] = row.principal_sum ? Json(*row.principal_sum) : Json(nullptr);
    // The row's whole mapping is collected while comparing, since the difference may show up at
    // its last category. If the first row maps a category to field A and a later one maps it to B,
    // the later row carries its full own mapping and the first carries none.
    Json own = Json::object();
    bool differs = false;
    for (const auto& [name, field] : row.raw_categories) {
      own[name] = field;
      // Each name of this row went into raw in the first loop, so the empty default does not
      // decide anything. A row that merely lacks some category does not count as different.
      if (raw.value(name, std::string()) != field) differs = true;
    }
    if (differs) item["raw_categories"] = std::move(own);
    rows.push_back(std::move(item));
  }
  Json out = Json::object();
  out["symbol"] = dataset.symbol;
  out["provider"] = dataset.provider;
  out["profile"] = dataset.profile;
  out["market"] = dataset.market;
  out["measure"] = dataset.measure;
  out["unit"] = dataset.unit;
  out["data_state"] = dataset.data_state;
  out["source_endpoint"] = dataset.source_endpoint;
  out["coverage"] = dataset.coverage.value;
  out["warnings"] = dataset.warnings;
  out["raw_categories"] = std::move(raw);
  out["rows"] = std::move(rows);
  return out;
}

Json pressure_row_json(const PressureRow& row) {
  Json measures = Json::object();
  for (const auto& [name, value] : row.measures) measures[name] = value.to_json();
  Json raw = Json::object();
  for (const auto& [name, field] : row.raw_fields) raw[name] = field;
  Json out = Json::object();
  out["date"] = format_iso_day(row.date);
  // Left out altogether when unset, unlike the null used for a block's data_as_of, so a reader
  // must test for the key.
  if (row.observed_at) out["observed_at"] = calendar::iso_seconds(*row.observed_at);
  out["measures"] = std::move(measures);
  out["raw_fields"] = std::move(raw);
  return out;
}

// Writes a block whatever its status: one that was not delivered still appears, with its status,
// reason and warnings, so the reader sees why its rows are missing.
Json block_json(const PressureBlock& block) {
  Json units = Json::object();
  for (const auto& [name, unit] : block.measure_units) units[name] = unit;
  Json rows = Json::array();
  for (const auto& row : block.rows) rows.push_back(pressure_row_json(row));
  Json out = Json::object();
  out["kind"] = block.kind;
  out["status"] = block.status;
  out["provider"] = block.provider;
  out["market"] = block.market;
  out["granularity"] = block.granularity;
  out["data_as_of"] = block.data_as_of ? Json(format_iso_day(*block.data_as_of)) : Json(nullptr);
  out["data_completeness"] = block.data_completeness;
  out["unavailable_reason"] = optional_text(block.unavailable_reason);
  out["warnings"] = block.warnings;
  out["coverage"] = block.coverage.value;
  out["measure_units"] = std::move(units);
  out["rows"] = std::move(rows);
  return out;
}

// Keyed by kind, which lets a reader pick one kind without scanning. block_json repeats the kind
// inside, so a block also stands on its own.
Json blocks_json(const investor_flow::FlowMap<PressureBlock>& blocks) {
  Json out = Json::object();
  for (const auto& [kind, block] : blocks) out[kind] = block_json(block);
  return out;
}

// the fields every evidence result opens with
template <class Result>
Json result_head(const Result& result) {
  Json out = Json::object();
  out["ok"] = result.ok;
  out["provider"] = optional_text(result.provider);
  out["profile"] = optional_text(result.profile);
  out["market"] = result.market;
  return out;
}

// ... and how it went, after the fields of its own kind
template <class Result>
void add_outcome(Json& out, const Result& result) {
  out["coverage"] = result.coverage;
  out["warnings"] = result.warnings;
  out["error_code"] = optional_text(result.error_code);
}

// Works for the single and the batch flow result alike, because both have the same field names; a
// field read here must exist in both types.
template <class Result>
Json flow_head(const Result& result) {
  Json out = result_head(result);
  out["measure"] = result.measure;
  out["unit"] = result.unit;
  out["data_availability"] = result.data_availability;
  add_outcome(out, result);
  // Present just when the service names another provider; the key's absence means there is none to
  // suggest.
  if (result.alternative_provider) out["alternative_provider"] = *result.alternative_provider;
  return out;
}

// Pressure results get no measure or unit at this level: each block states its own measure units.
template <class Result>
Json pressure_head(const Result& result) {
  Json out = result_head(result);
  add_outcome(out, result);
  return out;
}

template <class Result>
Json records_json(const Result& result) {
  Json out = Json::array();
  for (const auto& record : result.records) out.push_back(flow_dataset_json(record));
  return out;
}

}  // namespace

// The batch form adds the stocks that failed beside the records that arrived, so a partly failed
// request still delivers the rest.
Json flow_result_json(const flow_service::BatchEvidenceResult& result) {
  Json out = flow_head(result);
  out["entity_failures"] = failures_json(result.entity_failures);
  out["records"] = records_json(result);
  return out;
}

Json flow_result_json(const flow_service::EvidenceResult& result) {
  Json out = flow_head(result);
  out["records"] = records_json(result);
  return out;
}

Json pressure_result_json(const flow_service::BatchPressureResult& result) {
  Json out = pressure_head(result);
  out["entity_failures"] = failures_json(result.entity_failures);
  out["fallback_blocks"] = blocks_json(result.fallback_blocks);
  // a list, so that a long batch pages by stock
  out["entities"] = Json::array();
  for (const auto& [code, blocks] : result.entities)
    out["entities"].push_back(Json{{"code", code}, {"blocks", blocks_json(blocks)}});
  return out;
}

// The single form has its blocks directly at the top, without the code wrapper or the failure list
// of the batch form.
Json pressure_result_json(const flow_service::PressureResult& result) {
  Json out = pressure_head(result);
  out["blocks"] = blocks_json(result.blocks);
  return out;
}

namespace {

constexpr const char* kFlowTool = "get_detailed_investor_flow";
constexpr const char* kPressureTool = "get_supply_pressure";

// ---------------------------------------------------------------------------------------
// arguments

struct Codes {
  std::optional<std::string> code;  // the single form
  std::vector<std::string> codes;   // the batch form (possibly empty)
};

// Returns the trimmed code, so " 005930 " is looked up as "005930". A refusal quotes the text as
// received, spaces included, to let the caller recognise the input.
std::string checked_code(const std::string& raw) {
  std::string code = pytext::strip(raw);
  if (!hanweb::is_krx_code(code)) throw krx_code_refusal(pytext::py_repr(std::string_view(raw)));
  return code;
}

// Accepts exactly one of the two forms; a key set to null counts as not given. The handlers rely
// on this: when Codes.code is empty, the request is a batch.
Codes codes_arg(const Json& args) {
  const bool has_code = args.contains("code") && !args["code"].is_null();
  const bool has_codes = args.contains("codes") && !args["codes"].is_null();
  // Equal flags mean both forms or neither: code with codes gives true == true, no argument at all
  // gives false == false, and both are refused. An empty codes list counts as given.
  if (has_code == has_codes)
    throw ToolError("code(종목 하나)와 codes(여러 종목) 중 하나만 넣어 주세요. 예: code=\"005930\" 또는 "
                    "codes=[\"005930\", \"000660\"].");
  Codes out;
  if (has_code) {
    out.code = checked_code(args["code"].get<std::string>());
    return out;
  }
  for (const auto& item : args["codes"]) out.codes.push_back(checked_code(item.get<std::string>()));
  try {
    // The size check sees the output of unique, while out.codes keeps the list as it was sent,
    // repeats included. Its error is turned into a ToolError so that the message reaches the
    // caller as a refusal.
    flow_service::guard_batch_size(flow_service::unique(out.codes));
  } catch (const InvalidValueError& e) {
    throw ToolError(e.message());
  }
  return out;
}

// An absent or null date gives nullopt, which leaves the choice of day to the service. Text that
// does not parse is refused instead of being treated as absent, since the answer would otherwise
// silently cover other days.
std::optional<Day> base_date_arg(const Json& args) {
  auto it = args.find("base_date");
  if (it == args.end() || it->is_null()) return std::nullopt;
  const std::string text = pytext::strip(it->get<std::string>());
  auto day = parse_iso_day(text);
  if (!day)
    throw ToolError("base_date는 YYYY-MM-DD 형식의 날짜여야 해요(받은 값: " +
                    pytext::py_repr(std::string_view(it->get_ref<const std::string&>())) + ").");
  return day;
}

std::string source_arg(const Json& args) {
  // Blank text becomes "auto", so the query and the envelope's selection reason agree on one word.
  // Other names pass through unchecked here.
  std::string source = pytext::strip(args.value("source", std::string("auto")));
  return source.empty() ? std::string("auto") : source;
}

// ---------------------------------------------------------------------------------------
// refusals

std::string reason_sentence(const std::string& reason) {
  if (reason == "entity_not_found") return "증권사에서 이 종목을 찾지 못했어요. 종목코드를 확인해 주세요.";
  if (reason == "rate_limited") return "증권사 조회 한도에 걸렸어요. 잠시 뒤 다시 시도해 주세요.";
  if (reason == "authentication_failed" || reason == "credential_invalid")
    return "증권사 인증에 실패했어요. 증권사 연결(앱 키)을 확인해 주세요.";
  if (reason == "permission_denied") return "증권사가 이 조회를 허용하지 않았어요. 계정의 Open API 권한을 확인해 주세요.";
  if (reason == "provider_unavailable") return "증권사 응답을 받지 못했어요. 잠시 뒤 다시 시도해 주세요.";
  if (reason == "all_entities_failed") return "요청한 종목의 자료를 하나도 받지 못했어요.";
  if (reason == "provider_changed_during_request")
    return "조회 중 증권사 연결이 바뀌어 결과를 돌려드리지 않아요. 다시 요청해 주세요.";
  if (reason == "provider_not_configured") return "연결된 증권사가 없어요. 증권사 연결 후 다시 시도해 주세요.";
  // Reached by any code not listed above. The sentence is vague, but refuse appends the code
  // itself, so the exact reason is not lost.
  return "증권사에서 자료를 받지 못했어요.";
}

// "code(reason), ..." of the stocks a request could not deliver
std::string failed_codes(const std::vector<flow_service::EntityFailure>& failures) {
  std::vector<std::string> parts;
  for (const auto& f : failures) parts.push_back(f.code + "(" + f.reason + ")");
  return pytext::join(parts, ", ");
}

// Ends the call with one of two texts: the service's warnings joined by spaces, or, without any, a
// sentence chosen from error_code plus the failed stocks. Both end with the code in brackets, so
// the assistant can act on it whatever the wording.
[[noreturn]] void refuse(const std::vector<std::string>& warnings, const std::string& error_code,
                         const std::vector<flow_service::EntityFailure>& failures) {
  std::string text;
  for (const auto& w : warnings) text += (text.empty() ? "" : " ") + w;
  // a refusal with its own message says why for every code alike
  if (!text.empty()) throw ToolError(text + " [error_code: " + error_code + "]");
  text = reason_sentence(error_code);
  if (!failures.empty()) {
    // For instance, rate_limited with 005930 failing for that reason adds "005930(rate_limited)"
    // after the general sentence. The per-stock reasons matter when the overall code is just
    // all_entities_failed.
    text += " 받지 못한 종목: " + failed_codes(failures) + ".";
  } else if (error_code == "all_entities_failed") {
    // All failed, yet no failure is listed: the text then says that no stock was requested, rather
    // than leaving the user to look for a broken one.
    text += " 요청한 종목이 없어요.";
  }
  throw ToolError(text + " [error_code: " + error_code + "]");
}

// ---------------------------------------------------------------------------------------
// envelopes

surface::ProviderArgs provider_args(const std::optional<std::string>& provider, const std::optional<std::string>& profile,
                                    const std::string& source, bool partial) {
  // Describes how the provider was chosen from the requested source, not from the provider that
  // answered: "auto" gives auto_primary_provider, while "kis" gives explicit_source_kis_strict. A
  // result without a provider is sent as an empty name.
  surface::ProviderArgs args;
  args.provider = provider.value_or("");
  args.provider_status = partial ? "partial" : "ok";
  args.provider_profile = profile;
  args.requested_source = source;
  args.selection_reason = source == "auto" ? "auto_primary_provider" : "explicit_source_" + source + "_strict";
  args.fallback_used = false;
  return args;
}

// the stocks a batch could not deliver, for the envelope's warnings
std::vector<std::string> failure_note(const std::vector<flow_service::EntityFailure>& failures) {
  // An empty list gives no warning at all, so callers can pass the result on without testing it.
  if (failures.empty()) return {};
  return {"받지 못한 종목이 있어요: " + failed_codes(failures) + ". entity_failures를 확인해 주세요."};
}

// What an answer holds, gathered over its datasets or blocks: the envelope says the worst
// of them, and "realtime" when any figure can still change today.
struct Extent {
  std::optional<Day> newest;
  bool partial = false;
  bool some = false;   // a part that holds data
  bool empty = false;  // a part that holds none
  bool realtime = false;

  // Sorts one part into complete, none or partial. Any text that is neither of the two known
  // constants lands in partial, so an unfamiliar state cannot make the answer look complete.
  void add(const std::string& completeness) {
    if (completeness == surface::COMPLETE)
      some = true;
    else if (completeness == surface::NONE)
      empty = true;
    else
      partial = true;
  }
  // Keeps the latest day seen, so the order in which rows and stocks are visited does not matter.
  void see(Day day) {
    if (!newest || day > *newest) newest = day;
  }
  // One complete part and one empty part make the answer partial; two empty parts make it none.
  // With nothing added it says complete, which is why callers set partial themselves for stocks
  // that failed.
  std::string completeness() const {
    if (partial || (some && empty)) return std::string(surface::PARTIAL);
    if (empty) return std::string(surface::NONE);
    return std::string(surface::COMPLETE);
  }
};

ReplyMeta evidence_meta(const Extent& extent, const std::optional<std::string>& provider,
                        const std::optional<std::string>& profile, const std::string& source,
                        std::vector<std::string> warnings = {}) {
  ReplyMeta meta;
  meta.warnings = std::move(warnings);
  meta.data_basis = std::string(extent.realtime ? surface::BASIS_REALTIME : surface::BASIS_LAST_CLOSE);
  meta.market = std::string(flow_service::MARKET);
  meta.data_as_of = extent.newest ? Json(format_iso_day(*extent.newest)) : Json(nullptr);
  meta.data_completeness = extent.completeness();
  // Any completeness other than complete, none included, gives the provider status "partial". It
  // is read from meta, so the status and the envelope's completeness cannot disagree.
  meta.provider = provider_args(provider, profile, source, meta.data_completeness != surface::COMPLETE);
  return meta;
}

// True just for an explicit boolean false. A coverage without the "complete" key, or with another
// type there, is not held against the answer.
bool coverage_incomplete(const Json& coverage) {
  auto it = coverage.find("complete");
  return it != coverage.end() && it->is_boolean() && !it->get<bool>();
}

// Feeds the extent from the overall coverage, each dataset's completeness and the rows. The
// realtime test reads rows.front() as the newest row and so depends on newest-first order, whereas
// the newest day is found by comparing all rows.
template <class Result>
void flow_extent(const Result& result, Extent& extent) {
  if (coverage_incomplete(result.coverage)) extent.partial = true;
  for (const auto& record : result.records) {
    extent.add(flow_service::dataset_completeness(record));
    // an unsettled newest row is the running session's, still moving
    if (!record.rows.empty() && record.rows.front().data_state != "final") extent.realtime = true;
    for (const auto& row : record.rows) extent.see(row.date);
  }
}

// All arguments are checked before a service is looked up, so a bad request is refused without
// touching the broker context. The single and batch paths differ in the service call and in how
// failures are told.
mcp::ToolResult flow_tool(const std::shared_ptr<flow_service::EvidenceService>& given, const Json& args) {
  const Codes codes = codes_arg(args);
  flow_service::FlowQuery query;
  // The defaults here repeat those declared in the tool's schema at registration; change both
  // together, or the documented default and the one applied drift apart.
  query.days = args.value("days", std::int64_t{20});
  query.measure = args.value("measure", std::string(investor_flow::DEFAULT_MEASURE));
  query.source = source_arg(args);
  query.base_date = base_date_arg(args);
  auto service = given ? given : shared_evidence_service();

  Extent extent;
  if (codes.code) {
    const flow_service::EvidenceResult result = service->investor_flow(*codes.code, query);
    // Needs both signs of failure: a result that is ok but carries an error_code is still
    // delivered, with the code shown in its JSON.
    if (!result.ok && result.error_code)
      refuse(result.warnings, *result.error_code,
             result.records.empty() ? std::vector<flow_service::EntityFailure>{{*codes.code, *result.error_code}}
                                    : std::vector<flow_service::EntityFailure>{});
    flow_extent(result, extent);
    return json_reply(flow_result_json(result), evidence_meta(extent, result.provider, result.profile, query.source));
  }
  const flow_service::BatchEvidenceResult result = service->investor_flow_batch(codes.codes, query);
  if (!result.ok && result.error_code) refuse(result.warnings, *result.error_code, result.entity_failures);
  flow_extent(result, extent);
  // Failed stocks have no record to count, so they are added by hand: with two complete stocks and
  // one failed, the extent alone would say complete.
  if (!result.entity_failures.empty()) extent.partial = true;
  return json_reply(flow_result_json(result), evidence_meta(extent, result.provider, result.profile, query.source,
                                                            failure_note(result.entity_failures)));
}

// Counts the blocks of one stock into an extent that the batch path shares across its stocks, so a
// single missing block lowers the whole answer.
void block_extent(const investor_flow::FlowMap<PressureBlock>& blocks, Extent& extent) {
  for (const auto& [kind, block] : blocks) {
    // a block that was not delivered holds nothing, whatever it says of itself
    extent.add(block.status == "ok" ? block.data_completeness : std::string(surface::NONE));
    // Makes the answer partial even when no block at all was delivered; "none" is left for blocks
    // that arrived and report holding nothing.
    if (block.status != "ok") extent.partial = true;
    if (block.data_as_of) extent.see(*block.data_as_of);
    // intraday rows are the running session's
    if (block.status == "ok" && block.granularity == "intraday" && !block.rows.empty()) extent.realtime = true;
  }
}

// Follows the steps of flow_tool, but the single form also goes through the batch call, and any
// error_code refuses the request, with no look at ok.
mcp::ToolResult pressure_tool(const std::shared_ptr<flow_service::EvidenceService>& given, const Json& args) {
  const Codes codes = codes_arg(args);
  flow_service::PressureQuery query;
  // at() throws when the key is missing, so args must carry kinds; the schema declares all_kinds()
  // as the default.
  for (const auto& kind : args.at("kinds")) query.kinds.push_back(kind.get<std::string>());
  try {
    // Replaces the list with the cleaned one before anything is fetched; a list it rejects ends as
    // a ToolError with the same message.
    query.kinds = flow_service::EvidenceService::clean_kinds(query.kinds);
  } catch (const InvalidValueError& e) {
    throw ToolError(e.message());
  }
  query.days = args.value("days", std::int64_t{30});
  query.source = source_arg(args);
  query.base_date = base_date_arg(args);
  auto service = given ? given : shared_evidence_service();

  Extent extent;
  if (codes.code) {
    // the batch of one, so that a refusal can name the stock's own reason
    const flow_service::BatchPressureResult batch = service->supply_pressure_batch({*codes.code}, query);
    // Unpacks the one stock from the batch. The batch must stay in scope, because its
    // entity_failures supply the stock's reason in the refusal below.
    const flow_service::PressureResult result = flow_service::pressure_of_one(batch, *codes.code);
    if (result.error_code) refuse(result.warnings, *result.error_code, batch.entity_failures);
    block_extent(result.blocks, extent);
    if (coverage_incomplete(result.coverage)) extent.partial = true;
    return json_reply(pressure_result_json(result), evidence_meta(extent, result.provider, result.profile, query.source));
  }
  const flow_service::BatchPressureResult result = service->supply_pressure_batch(codes.codes, query);
  if (result.error_code) refuse(result.warnings, *result.error_code, result.entity_failures);
  for (const auto& [code, blocks] : result.entities) block_extent(blocks, extent);
  if (!result.entity_failures.empty() || coverage_incomplete(result.coverage)) extent.partial = true;
  return json_reply(pressure_result_json(result), evidence_meta(extent, result.provider, result.profile, query.source,
                                                                failure_note(result.entity_failures)));
}

// Built from the routing table, so a kind added there joins the schema's default by itself. The
// kinds listed in the tool's description text are written by hand and need their own update.
Json all_kinds() {
  Json out = Json::array();
  for (auto kind : investor_flow::routing::PRESSURE_KINDS) out.push_back(std::string(kind));
  return out;
}

}  // namespace

void register_evidence_tools(mcp::Server& server, std::shared_ptr<flow_service::EvidenceService> service) {
  {
    // Both code and codes are nullable in the schema; that exactly one must be given is enforced
    // later by codes_arg.
    mcp::SchemaBuilder b(kFlowTool);
    b.nullable("code", "string", nullptr, "6자리 종목코드 하나 / one KRX code")
        .array("codes", "string", Json(nullptr), true, "6자리 종목코드 목록(최대 30) / up to 30 KRX codes")
        .optional("days", "integer", 20, "거래일 수(최대 120행) / trading days, at most 120 rows")
        .choice("measure", {"net_quantity", "net_amount"}, Json("net_quantity"),
                "순매수 수량(주) 또는 금액(백만원) / net shares or net amount in KRW million")
        .optional("source", "string", "auto", "auto(주 증권사) 또는 kis, kiwoom / auto or a broker id")
        .nullable("base_date", "string", nullptr, "기준일 YYYY-MM-DD / latest day wanted");
    server.add_tool(mcp::Tool{kFlowTool,
                              "증권사 연결로 받는 투자자별 상세 수급(개인·외국인·기관 세부, 일별 순매수). 포털 요약은 "
                              "get_investor_flow. / Detailed daily net trading by investor category through the "
                              "connected broker.",
                              b.build(), std::nullopt,
                              [service](const Json& args) { return flow_tool(service, args); }});
  }
  {
    mcp::SchemaBuilder b(kPressureTool);
    b.nullable("code", "string", nullptr, "6자리 종목코드 하나 / one KRX code")
        .array("codes", "string", Json(nullptr), true, "6자리 종목코드 목록(최대 30) / up to 30 KRX codes")
        .array("kinds", "string", all_kinds(), false,
               "program_trading, short_selling, credit, securities_lending, foreign_holding, cfd")
        .optional("days", "integer", 30, "조회 기간(일) / look-back in days")
        .optional("source", "string", "auto", "auto(주 증권사) 또는 kis, kiwoom / auto or a broker id")
        .nullable("base_date", "string", nullptr, "기준일 YYYY-MM-DD / latest day wanted");
    server.add_tool(mcp::Tool{kPressureTool,
                              "증권사 연결로 받는 수급 압력: 프로그램매매·공매도·신용·대차·외국인 보유·CFD, 종류별로 "
                              "따로. / Supply pressure by kind through the connected broker.",
                              b.build(), std::nullopt,
                              [service](const Json& args) { return pressure_tool(service, args); }});
  }
}

}  // namespace priceloom::server
