/*
 * Answers investor-flow and supply-pressure questions for a list of stock codes by routing to one
 * broker, asking it for the codes in parallel and packing rows, failures and warnings into one
 * result. Each batch call works from a snapshot of the connections and compares it with a fresh
 * one after fetching, so that data from a swapped connection is not served. Flow answers are
 * looked up in an evidence cache first and whole ones are written back; pressure answers are
 * fetched each time. Single-stock calls run as a batch of one. Routing errors become refused
 * results, while cancellation and missing libraries are thrown on.
 */
#include "market_data/investor_flow_service.h"

#include <algorithm>
#include <exception>
#include <map>
#include <set>

#include "calendar/bourse_hours.h"
#include "market_data/adapter_index.h"
#include "connections/broker_transport.h"
#include "connections/credential_store.h"
#include "connections/token_life.h"
#include "platform/call_context.h"
#include "platform/decimal.h"
#include "platform/error.h"
#include "platform/log.h"
#include "platform/parallel.h"
#include "platform/particle.h"
#include "platform/pytext.h"
#include "platform/lazy_library.h"

namespace priceloom::market_data::flow_service {

using connections::BrokerApiError;
using connections::BrokerHttpError;
using connections::ProviderRegistry;
using connections::credential_issue_message;
using investor_flow::EVIDENCE_SCHEMA_VERSION;
using investor_flow::EvidenceCacheKey;
using investor_flow::EvidenceKeyFields;
using investor_flow::EvidenceReadOptions;
using investor_flow::EvidenceSpan;
using investor_flow::EvidenceTable;
using investor_flow::EvidenceTableIndex;
using investor_flow::EvidenceWriteOptions;
using investor_flow::FlowFacts;
using investor_flow::FlowMap;
using investor_flow::InvestorFlowDataset;
using investor_flow::InvestorFlowRequest;
using investor_flow::InvestorFlowRow;
using investor_flow::MarketEvidenceProvider;
using investor_flow::PressureBlock;
using investor_flow::SupplyPressureRequest;
using investor_flow::unit_by_measure;

using investor_flow::routing::EvidenceRouterError;

namespace {

// A measure the unit table does not know is reported in shares instead of raising an error.
std::string unit_or_shares(std::string_view measure) {
  if (auto unit = unit_by_measure(measure)) return std::string(*unit);
  return "shares";
}

std::vector<std::string> flow_keys() { return {FLOW_CAPABILITIES.begin(), FLOW_CAPABILITIES.end()}; }

Json availability(const std::vector<std::string>& requested, const std::vector<std::string>& returned,
                  Json unavailable) {
  return Json{{"requested", Json(requested)}, {"returned", Json(returned)},
              {"unavailable", std::move(unavailable)}};
}

// A cancelled request, or one that could do nothing at all (a library missing: HTTP, keychain,
// hashing).
bool ends_the_call(const std::exception_ptr& error) {
  // Asked before the type test below, because a missing library ends the call whatever exception
  // type carries it.
  if (lazy::library_missing(error)) return true;
  try {
    // An exception_ptr can be examined only by throwing it again, so the type test is a rethrow
    // that is caught on the spot.
    std::rethrow_exception(error);
  } catch (const CancelledError&) {
    return true;
  } catch (...) {
    return false;
  }
}

// A cancelled request ends here, and so does one that could do nothing at all (its message
// names the library to install); ordinary failures stay outcomes of their own item.
template <class T>
void rethrow_cancellation(const std::vector<Outcome<T>>& outcomes) {
  // Outcomes are scanned in item order, so when several would end the call, the error thrown is
  // the first by position, not the first to happen.
  for (const auto& outcome : outcomes)
    if (!outcome.ok() && ends_the_call(outcome.error))
      std::rethrow_exception(outcome.error);
  // A cancellation can arrive without any item failing, for instance when all items had finished
  // or there were none, so the call itself is checked too.
  if (CallContext* call = current_call()) call->check();
}

// Gives the word that explains one item's failure. An exception without a known status, or with an
// empty one, becomes "provider_unavailable", so the result is not empty.
std::string reason_of(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    std::string status = provider_status_of(e);
    return status.empty() ? "provider_unavailable" : status;
  } catch (...) {
    return "provider_unavailable";
  }
}

// Writes the row in the shape row_from_cache reads. The key names are shared between the two by
// spelling alone, so a rename in one must be made in the other or stored rows lose that field or
// stop loading.
Json row_to_cache(const InvestorFlowRow& row) {
  Json values = Json::object();
  for (const auto& [name, value] : row.values) values[name] = value;
  Json raw = Json::object();
  for (const auto& [name, field] : row.raw_categories) raw[name] = field;
  Json out = Json::object();
  out["date"] = format_iso_day(row.date);
  out["data_state"] = row.data_state;
  out["values"] = std::move(values);
  out["unsettled"] = row.unsettled;
  out["raw_categories"] = std::move(raw);
  // The price is stored as text, so its digits do not pass through a binary float. An absent close
  // or volume is written as null, which member treats like a missing key on the way back.
  out["close"] = row.close ? Json(row.close->to_sci_string()) : Json(nullptr);
  out["volume"] = row.volume ? Json(*row.volume) : Json(nullptr);
  out["balance_ok"] = row.balance_ok;
  out["principal_sum"] = row.principal_sum ? Json(*row.principal_sum) : Json(nullptr);
  return out;
}

// A value that is not an object, a missing key and a null all give nullptr, so callers need one
// test for "nothing there". The pointer refers into the given object and must not be used after
// that object is changed or destroyed.
const Json* member(const Json& object, const char* name) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(name);
  if (it == object.end() || it->is_null()) return nullptr;
  return &*it;
}

// Rebuilds one stored row. The date is the one compulsory field; a missing data_state reads as
// "final" and a missing balance_ok as false. Errors are thrown, not patched over, so that
// cached_flow can treat the whole entry as a miss instead of serving a window with a hole in it.
InvestorFlowRow row_from_cache(const Json& item) {
  if (!item.is_object()) throw InvalidValueError("캐시 행이 객체가 아닙니다");
  InvestorFlowRow row;
  const Json* date = member(item, "date");
  if (!date || !date->is_string()) throw InvalidValueError("캐시 행에 date 가 없습니다");
  auto day = parse_iso_day(date->get_ref<const std::string&>());
  if (!day) throw InvalidValueError("캐시 행의 date 를 읽을 수 없습니다");
  row.date = *day;
  if (const Json* close = member(item, "close")) row.close = Decimal::parse(close->get<std::string>());
  if (const Json* volume = member(item, "volume")) row.volume = volume->get<std::int64_t>();
  if (const Json* values = member(item, "values")) {
    // The loop below needs keys, which only an object has, so another shape is refused with a
    // clear message first.
    if (!values->is_object()) throw InvalidValueError("캐시 행의 values 가 매핑이 아닙니다");
    for (auto it = values->begin(); it != values->end(); ++it) row.values.set(it.key(), it.value().get<std::int64_t>());
  }
  if (const Json* unsettled = member(item, "unsettled"))
    for (const auto& name : *unsettled) row.unsettled.push_back(name.get<std::string>());
  const Json* state = member(item, "data_state");
  row.data_state = state ? state->get<std::string>() : "final";
  const Json* balance = member(item, "balance_ok");
  row.balance_ok = balance ? pytext::truthy(*balance) : false;
  if (const Json* sum = member(item, "principal_sum")) row.principal_sum = sum->get<std::int64_t>();
  if (const Json* raw = member(item, "raw_categories")) {
    if (!raw->is_object()) throw InvalidValueError("캐시 행의 raw_categories 가 매핑이 아닙니다");
    // Unlike values, which are read as integers, a raw category that is not text is turned into
    // text and kept.
    for (auto it = raw->begin(); it != raw->end(); ++it)
      row.raw_categories.set(it.key(), it->is_string() ? it->get_ref<const std::string&>() : pytext::py_str(*it));
  }
  return row;
}

// A connection removed and made again may come back at the same generation: its epoch tells
// the two apart.
void assert_same_connection(const std::string& provider, const ProviderSnapshot& before, const ProviderSnapshot& after) {
  if (!before.same_connection(provider, after)) investor_flow::routing::refuse_changed_connection(provider);
}

// The stretches of days a whole fetch for `base` received every broker row of, as stored: only
// settled rows are kept, so a row that is not settled splits them. The newest reaches the base
// date when the broker sent that day's row or the day is over (no row: it had none, a halt or
// a closure the calendar may not know); else it ends at its newest row, since the base date's
// row may still come.
std::vector<EvidenceSpan> whole_spans(const std::vector<InvestorFlowRow>& rows, Day base, Day today) {
  // Example with base and today both 10 June: rows 10 (unsettled), 9 and 8 give one span, 8 to 9.
  // If today is 11 June and the rows are 9 and 8, both settled, the span is 8 to 10, since the
  // base date is over and its row would have been sent.
  std::vector<EvidenceSpan> out;
  std::optional<Day> newest;
  std::optional<Day> oldest;
  bool top = true;
  const auto close_run = [&] {
    if (newest && oldest) {
      // The && is evaluated before the ?:, so a run below the first one ends at its own newest row
      // whatever the dates say.
      const Day through = top && (*newest == base || base < today) ? base : *newest;
      out.push_back({format_iso_day(*oldest), format_iso_day(through)});
    }
    newest.reset();
    oldest.reset();
    // Cleared even when no run was open. An unsettled row at the head of the list therefore stops
    // the next run from claiming the days up to the base date.
    top = false;
  };
  for (const auto& row : rows) {  // newest first
    // Rows after the base date are passed over without closing a run, so they do not split the
    // settled days below them.
    if (row.date > base) continue;
    if (row.data_state != "final") {
      close_run();
      continue;
    }
    if (!newest) newest = row.date;
    // Overwritten by each settled row, which gives the oldest day only because the rows come
    // newest first. Rows in another order would give wrong spans.
    oldest = row.date;
  }
  // The last run has no unsettled row behind it to close it, so it is closed here. With no open
  // run this adds nothing.
  close_run();
  return out;
}

// Only a boolean false counts as incomplete. A missing key, coverage that is not an object, or
// another type such as 0 does not.
bool coverage_says_incomplete(const Json& coverage) {
  const auto it = coverage.is_object() ? coverage.find("complete") : coverage.end();
  return coverage.is_object() && it != coverage.end() && it->is_boolean() && !it->get<bool>();
}

// every code refused for one routing error, with the refused single-stock envelope's fields
BatchEvidenceResult refused_batch(EvidenceResult base, const std::vector<std::string>& codes,
                                  std::optional<std::string> provider, std::optional<std::string> profile) {
  BatchEvidenceResult out;
  out.ok = false;
  out.provider = std::move(provider);
  out.profile = std::move(profile);
  out.data_availability = std::move(base.data_availability);
  out.coverage = std::move(base.coverage);
  out.warnings = std::move(base.warnings);
  out.error_code = base.error_code;
  out.unit = std::move(base.unit);
  // The error code is dereferenced for each code, so base must carry one; the results of
  // error_result do. It was copied above, not moved, to be still readable here.
  for (const auto& code : codes) out.entity_failures.push_back({code, *base.error_code});
  out.measure = std::move(base.measure);
  out.alternative_provider = std::move(base.alternative_provider);
  return out;
}

// The fallback covers a missing or null member only. A member that is present but not text throws,
// which makes a damaged cache entry a miss.
std::string text_member_or(const Json& payload, const char* name, std::string fallback) {
  const Json* value = member(payload, name);
  return value ? value->get<std::string>() : std::move(fallback);
}

// "'a', 'b', ..." of the six kinds
std::string quoted_kinds() {
  std::vector<std::string> parts;
  for (auto kind : investor_flow::routing::PRESSURE_KINDS) parts.push_back(pytext::py_repr(std::string(kind)));
  return pytext::join(parts, ", ");
}

}  // namespace

// ---------------------------------------------------------------------------------------
// module functions

std::vector<std::string> unique(const Json& codes) {
  // Codes are trimmed, blanks and repeats are dropped, and the order of first appearance is kept:
  // " A1 ", "B2", "A1", "" gives A1, B2. Items that are not text are turned into text first, and
  // anything but an array gives an empty list.
  std::vector<std::string> out;
  std::set<std::string> seen;
  if (!codes.is_array()) return out;
  for (const auto& item : codes) {
    std::string text = pytext::strip(item.is_string() ? item.get_ref<const std::string&>() : pytext::py_str(item));
    // The set keeps its own copy of the text, so moving the text into the list afterwards does not
    // disturb later duplicate tests.
    if (text.empty() || !seen.insert(text).second) continue;
    out.push_back(std::move(text));
  }
  return out;
}

// Goes through Json so that both overloads share one set of rules; batch lookups depend on a code
// being cleaned the same way everywhere.
std::vector<std::string> unique(const std::vector<std::string>& codes) { return unique(Json(codes)); }

// Expects the list that unique returned, so repeats and blanks do not use up the limit. Exactly
// MAX_BATCH_CODES codes still pass; one more throws.
void guard_batch_size(const std::vector<std::string>& unique_codes) {
  if (unique_codes.size() > MAX_BATCH_CODES)
    throw InvalidValueError("한 번에 조회할 수 있는 종목은 최대 " + std::to_string(MAX_BATCH_CODES) + "개입니다 (요청 " +
                            std::to_string(unique_codes.size()) + "개).");
}

// Turns a routing refusal into the single-stock envelope. Each requested capability is listed as
// unavailable with the same error code, and the exception's message becomes the one warning.
// refused_batch takes this envelope and spreads it over the codes of a batch.
EvidenceResult error_result(const EvidenceRouterError& exc, const std::vector<std::string>& requested,
                            const std::string& measure) {
  Json unavailable = Json::array();
  for (const auto& key : requested) unavailable.push_back(Json{{"capability", key}, {"reason", exc.error_code()}});
  EvidenceResult out;
  out.ok = false;
  out.provider = exc.provider();
  out.profile = std::nullopt;
  out.market = std::string(MARKET);
  out.data_availability = availability(requested, {}, std::move(unavailable));
  out.coverage = Json{{"rows", 0}, {"complete", false}};
  out.warnings = {exc.message()};
  out.error_code = exc.error_code();
  out.measure = measure;
  out.unit = unit_or_shares(measure);
  out.alternative_provider = exc.alternative();
  return out;
}

std::pair<std::vector<std::string>, Json> flow_availability(const MarketEvidenceProvider& adapter,
                                                            const EvidenceTableIndex& adapters) {
  // Stays empty when the adapter has no registered tables or no capabilities function, and then
  // each capability below is listed as unavailable.
  EvidenceTable table;
  if (auto tables = adapters.find(adapter.provider_id()); tables && tables->capabilities) table = tables->capabilities();
  std::vector<std::string> returned;
  Json unavailable = Json::array();
  for (auto key : FLOW_CAPABILITIES) {
    const std::string* state = table.find(key);
    // The exact word "available" is required. Any other state, or no entry, ends up under the same
    // "unsupported_by_selected_provider" reason.
    if (state && *state == "available")
      returned.emplace_back(key);
    else
      unavailable.push_back(Json{{"capability", key}, {"reason", "unsupported_by_selected_provider"}});
  }
  return {std::move(returned), std::move(unavailable)};
}

// The pointer form of dynamic_cast gives null on a mismatch, so the known error types can be tried
// in turn. An empty text means the error carries no status; reason_of replaces it with a general
// word.
std::string provider_status_of(const std::exception& e) {
  if (const auto* api = dynamic_cast<const BrokerApiError*>(&e)) return api->provider_status();
  if (const auto* http = dynamic_cast<const BrokerHttpError*>(&e)) return http->provider_status();
  if (const auto* route = dynamic_cast<const EvidenceRouterError*>(&e)) return route->provider_status();
  return "";
}

// Tells whether the fetch itself reported missing data: complete is false, or unreadable_rows or
// conflicting_dates is truthy, so unreadable_rows 2 counts and 0 does not. store_flow relies on
// this to keep partial answers out of the cache, so a new kind of loss must be added here to be
// kept out as well.
bool dataset_lost_rows(const InvestorFlowDataset& dataset) {
  const Json& coverage = dataset.coverage.value;
  if (!coverage.is_object()) return false;
  if (coverage_says_incomplete(coverage)) return true;
  const auto unreadable = coverage.find("unreadable_rows");
  if (unreadable != coverage.end() && pytext::truthy(*unreadable)) return true;
  const auto conflicts = coverage.find("conflicting_dates");
  return conflicts != coverage.end() && pytext::truthy(*conflicts);
}

// The order of the tests matters: a dataset without rows is "none" even if its coverage also
// reports lost rows. Otherwise lost rows or a single unsettled row is enough for "partial".
std::string dataset_completeness(const InvestorFlowDataset& dataset) {
  if (dataset.rows.empty()) return "none";
  if (dataset_lost_rows(dataset)) return "partial";
  const bool unsettled =
      std::any_of(dataset.rows.begin(), dataset.rows.end(), [](const InvestorFlowRow& r) { return r.data_state != "final"; });
  return unsettled ? "partial" : "complete";
}

// Symbol, provider and profile are left out of the payload. They are part of the cache key, and
// dataset_from_cache gets them back as arguments.
Json dataset_to_cache(const InvestorFlowDataset& dataset) {
  Json rows = Json::array();
  for (const auto& row : dataset.rows) rows.push_back(row_to_cache(row));
  Json out = Json::object();
  out["rows"] = std::move(rows);
  out["coverage"] = dataset.coverage.value.is_object() ? dataset.coverage.value : Json::object();
  out["measure"] = dataset.measure;
  out["unit"] = dataset.unit;
  out["market"] = dataset.market;
  out["data_state"] = dataset.data_state;
  out["source_endpoint"] = dataset.source_endpoint;
  out["warnings"] = dataset.warnings;
  return out;
}

// Reverses dataset_to_cache. Absent texts take defaults, with the unit derived from the measure
// that was asked for, but one row that cannot be read throws and fails the whole rebuild.
InvestorFlowDataset dataset_from_cache(const Json& payload, const std::string& symbol, const std::string& provider,
                                       const std::string& profile, const std::string& measure) {
  InvestorFlowDataset out;
  out.symbol = symbol;
  out.provider = provider;
  out.profile = profile;
  if (const Json* rows = member(payload, "rows"))
    for (const auto& item : *rows) out.rows.push_back(row_from_cache(item));
  Json coverage = Json::object();
  if (const Json* stored = member(payload, "coverage"); stored && stored->is_object()) coverage = *stored;
  // Set after the stored coverage has been copied in, so it overrides whatever the entry said
  // about its own origin.
  coverage["from_cache"] = true;
  out.coverage = FlowFacts(std::move(coverage));
  out.market = text_member_or(payload, "market", std::string(MARKET));
  out.data_state = text_member_or(payload, "data_state", "final");
  if (const Json* warnings = member(payload, "warnings"))
    for (const auto& w : *warnings) out.warnings.push_back(w.get<std::string>());
  out.measure = text_member_or(payload, "measure", measure);
  out.unit = text_member_or(payload, "unit", unit_or_shares(measure));
  out.source_endpoint = text_member_or(payload, "source_endpoint", "");
  return out;
}

// Builds the block for a kind that has no data, with zero rows and a message for the user. The
// state picks the status, and any state not named in the branches ends as "unsupported". A given
// reason is used for "unverified" and for that last case; the other two states have fixed reasons.
PressureBlock state_block(const std::string& kind, const std::string& state, const std::string& provider,
                          const std::optional<std::string>& reason, const std::string& granularity) {
  PressureBlock block;
  block.kind = kind;
  block.provider = provider;
  block.market = std::string(MARKET);
  block.data_as_of = std::nullopt;
  block.data_completeness = "none";
  block.coverage = FlowFacts(Json{{"rows", 0}, {"complete", false}});
  block.granularity = granularity;
  // An empty reason is treated like a missing one, so unavailable_reason is not left blank.
  const bool has_reason = reason && !reason->empty();
  if (state == "verifying") {
    block.status = "unverified";
    block.unavailable_reason = "release_gate_closed";
    block.warnings = {kind + " 는 데이터 계약 검증 중이라 아직 제공하지 않습니다. API 키 문제가 아닙니다."};
  } else if (state == "unverified") {
    block.status = "unverified";
    block.unavailable_reason = has_reason ? *reason : "not_verified";
    block.warnings = {kind + " 는 응답은 오지만 데이터를 확인하지 못했습니다. 된다고도 안 된다고도 말하지 않습니다."};
  } else if (state == "not_configured") {
    block.status = "not_configured";
    block.unavailable_reason = "provider_not_configured";
    block.warnings = {provider + " 가 연결되어 있지 않습니다."};
  } else {
    block.status = "unsupported";
    // A reason of plain "unsupported" would only repeat the status, so it is replaced by
    // "not_provided_by_provider"; any other non-empty reason passes through.
    block.unavailable_reason = has_reason && *reason != "unsupported" ? *reason : "not_provided_by_provider";
    block.warnings = {kind + " 는 " + provider + " 가 제공하지 않습니다."};
  }
  return block;
}

// ---------------------------------------------------------------------------------------
// service core

EvidenceService::EvidenceService(std::shared_ptr<ProviderRuntimeInterface> runtime, EvidenceServiceOptions options)
    : runtime_(std::move(runtime)), options_(std::move(options)), product_catalogue_(product_catalogue()) {}

// A catalogue set in the options wins over the built-in one. The result is a reference, so callers
// should not hold it beyond the life of the service.
const investor_flow::routing::EvidenceCatalogue& EvidenceService::catalogue() const {
  return options_.catalogue ? *options_.catalogue : product_catalogue_;
}

std::shared_ptr<ProviderRuntimeInterface> EvidenceService::runtime() {
  // The runtime is built on first use, and the lock keeps two threads from building one each.
  // Callers get a shared pointer, so they can use the runtime after the lock is released.
  std::lock_guard lock(runtime_mutex_);
  if (!runtime_) {
    runtime_ = options_.runtime_factory ? options_.runtime_factory() : std::make_shared<ProviderRuntime>();
  }
  return runtime_;
}

// The day is taken from the caller, then from the options, then from the market calendar. Only the
// caller's day is compared with today in Korean time: if today is 10 June, 10 June is accepted and
// 11 June throws.
Day EvidenceService::resolve_base_date(const std::optional<Day>& given) const {
  if (given) {
    // a day that has not come yet has no rows; stored as the day a fetch was for, it would
    // vouch for rows nobody has seen
    if (*given > day_of(clock().now(), kst_zone())) {
      // Looked up only to name a usable date in the message; the refusal itself does not depend on
      // it.
      const Day latest = latest_trading_day();
      throw InvalidValueError("기준일 " + with_particle(format_iso_day(*given), "은/는") + " 아직 오지 않은 날이에요. 가장 최근 거래일은 " +
                              with_particle(format_iso_day(latest), "이에요/예요") + ". base_date를 비우거나 그날 이전으로 넣어 주세요.");
    }
    return *given;
  }
  if (options_.base_date) return *options_.base_date;
  return latest_trading_day();
}

// The market_day hook replaces the calendar when it is set. Otherwise a missing calendar key or an
// unreadable date throws, so no made-up day can become the base date of a fetch.
Day EvidenceService::latest_trading_day() const {
  if (options_.market_day) return options_.market_day();
  const Json hours = calendar::get_bourse_hours();
  const std::string text = hours.at("krx").at("last_trading_day").get<std::string>();
  auto day = parse_iso_day(text);
  if (!day) throw RuntimeError("시장 달력의 최근 거래일을 읽을 수 없습니다: " + text);
  return *day;
}

RequestContext EvidenceService::context() {
  RequestContext out;
  out.runtime = runtime();
  // Taken once for the whole call. Routing, the choice of port and the generation used with the
  // cache all read this one copy, so they cannot disagree if a connection changes meanwhile.
  out.snapshot = out.runtime->snapshot();
  // a state file that cannot be read chooses no broker and is no "not connected"
  if (auto message = out.snapshot.unreadable()) {
    throw EvidenceRouterError("provider_unavailable", std::move(*message),
                              investor_flow::routing::RefusalFields{.error_code = "state_unreadable"});
  }
  // A configured list of public providers limits whose capabilities are gathered; without one, all
  // providers in the registry are asked about.
  const std::vector<std::string> ids =
      options_.public_providers ? *options_.public_providers : catalogue().registry.ids();
  for (const auto& id : ids) out.caps[id] = out.snapshot.capabilities(id);
  return out;
}

namespace {

// A connection's keys are read when its broker must be asked; unusable ones refuse as before.
void require_keys(MarketEvidenceProvider& port, const std::string& provider, const ProviderRegistry& reg) {
  try {
    // The result is not used. The call is made for the error it throws, so that unusable keys
    // refuse the request once, before any thread starts fetching.
    read_keys(port);
  } catch (const CredentialIssueError& e) {
    throw EvidenceRouterError("not_configured", credential_issue_message(provider, e.issue(), reg),
                              investor_flow::routing::RefusalFields{.error_code = "provider_not_configured", .provider = provider});
  }
}

}  // namespace

std::shared_ptr<MarketEvidenceProvider> EvidenceService::adapter(ProviderRuntimeInterface& runtime,
                                                                 const ProviderSnapshot& snapshot,
                                                                 const std::string& provider) const {
  // Either a port is returned or an error is thrown, so callers use the result without a null
  // test. The credential issue is asked for only after a miss, to explain in the message why there
  // is no port.
  if (auto found = runtime.flow_port_for(provider, snapshot)) return found;
  const std::optional<std::string> issue = runtime.credential_issue(provider);
  throw EvidenceRouterError("not_configured", credential_issue_message(provider, issue, catalogue().registry),
                            investor_flow::routing::RefusalFields{.error_code = "provider_not_configured", .provider = provider});
}

// ---------------------------------------------------------------------------------------
// cache glue

std::optional<EvidenceCacheKey> EvidenceService::flow_key(const std::string& provider, const std::string& profile,
                                                          const std::string& code, const std::string& measure) const {
  // Without a cache, or with a field the cache refuses, there is no key; lookups then miss and
  // stores do nothing, but the code can still be fetched. Date and row limit are not in the key,
  // so one entry can serve different windows and the read options decide whether it covers the one
  // wanted.
  if (!options_.cache) return std::nullopt;
  try {
    return options_.cache->key(EvidenceKeyFields{.provider = provider,
                                                 .profile = profile,
                                                 .schema_version = EVIDENCE_SCHEMA_VERSION,
                                                 .capability = std::string(FLOW_CACHE_CAPABILITY),
                                                 .symbol = code,
                                                 .variant = measure});
  } catch (const InvalidValueError&) {
    return std::nullopt;
  }
}

// Every failure on this path, from a missing key to a payload that does not load, is answered with
// nullopt. The caller then fetches the code, so cache trouble costs a request and not the answer.
std::optional<InvestorFlowDataset> EvidenceService::cached_flow(const std::string& provider,
                                                                const MarketEvidenceProvider& adapter,
                                                                const std::string& code, const std::string& measure,
                                                                std::int64_t generation, Day day,
                                                                std::int64_t row_limit,
                                                                EvidenceCache::Look* look) const {
  const std::string profile = adapter.profile();
  const auto key = flow_key(provider, profile, code, measure);
  if (!key || !look) return std::nullopt;
  std::optional<Json> entry;
  try {
    // The lock is held for the read alone; rebuilding the dataset from the entry happens after it
    // is released.
    std::lock_guard lock(cache_mutex_);
    // judged by what stored fetches received, not by the market calendar: a halted stock, or a
    // closure the calendar lacks, has no row the calendar would ask for
    entry = options_.cache->get(*key, EvidenceReadOptions{.connected = true,
                                                          .generation = generation,
                                                          .base_date = format_iso_day(day),
                                                          .row_limit = row_limit,
                                                          .by_spans = true},
                                   *look);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  if (!entry || entry->is_null() || entry->empty()) return std::nullopt;
  try {
    static const Json no_payload;
    const auto payload = entry->find("payload");
    InvestorFlowDataset hit =
        dataset_from_cache(payload == entry->end() ? no_payload : *payload, code, provider, profile, measure);
    // the hit is its own answer: the whole window, without the notices of the fetch that
    // filled the cache
    hit.coverage = FlowFacts(Json{{"rows", hit.rows.size()},
                                  {"complete", true},
                                  {"requested_rows", row_limit},
                                  {"from_cache", true}});
    hit.warnings.clear();
    return hit;
  } catch (const std::exception& e) {
    // an entry that cannot be rebuilt is a miss: it stays until a whole fetch replaces it
    log::warning("증거 캐시 항목을 읽을 수 없어 두고 다시 받습니다 (" + provider + "/" + code + "): " +
                 error_type_name(e));
    return std::nullopt;
  }
}

// Storing is best effort: an exception is logged at debug level and the fetched answer still goes
// out. The generation must be the one read before the fetch, so the entry is filed under the
// connection that was asked.
void EvidenceService::store_flow(const std::string& provider, const MarketEvidenceProvider& adapter,
                                 const std::string& code, const std::string& measure, std::int64_t generation, Day day,
                                 const InvestorFlowDataset& dataset, EvidenceCache::Look* look) const {
  const auto key = flow_key(provider, adapter.profile(), code, measure);
  if (!key || !look) return;
  // a partial answer (a walk cut short, rows that could not be read, a library missing on the
  // way) leaves the cache as it was
  if (dataset_lost_rows(dataset) || current_call_met_missing_library()) return;
  try {
    std::optional<Day> newest;
    // Looks at all rows and does not rely on their order. Unsettled rows are skipped because their
    // figures may still change.
    for (const auto& row : dataset.rows)
      if (row.data_state == "final" && (!newest || row.date > *newest)) newest = row.date;
    Json payload = dataset_to_cache(dataset);
    // the entry vouches for days up to its newest settled row, never for a later base date
    const std::optional<std::string> through = newest ? std::optional(format_iso_day(*newest)) : std::nullopt;
    // With day 10 June and the newest settled row on 9 June, this is 9 June. With a settled row
    // for 10 June, or no settled row at all, it is 10 June. through is dereferenced only when
    // newest is set, so it has a value there.
    const std::string fetched_for = newest && *newest < day ? *through : format_iso_day(day);
    const Day today = day_of(clock().now(), kst_zone());
    // The same mutex guards the read in cached_flow, so lookups and stores made through this
    // service do not overlap.
    std::lock_guard lock(cache_mutex_);
    options_.cache->put(*key, payload,
                        EvidenceWriteOptions{.generation = generation,
                                             .final_through = through,
                                             .fetched_for = fetched_for,
                                             .spans = whole_spans(dataset.rows, day, today)},
                        *look);
  } catch (const std::exception& e) {
    log::debug("증거 캐시에 저장하지 못했습니다 (" + provider + "/" + code + "): " + error_type_name(e));
  }
}

// ---------------------------------------------------------------------------------------
// investor flow

BatchEvidenceResult EvidenceService::investor_flow_batch(const std::vector<std::string>& codes,
                                                         const FlowQuery& query) {
  const std::vector<std::string> codes_unique = unique(codes);
  // Too many codes throw to the caller before any connection state is read. Only routing errors
  // are turned into a refused result.
  guard_batch_size(codes_unique);
  const std::string& measure = query.measure;

  RequestContext ctx;
  std::string provider;
  std::shared_ptr<MarketEvidenceProvider> port;
  std::int64_t before = 0;
  try {
    ctx = context();
    investor_flow::routing::EvidenceSourceRequest request;
    request.capability = std::string(investor_flow::routing::INVESTOR_FLOW);
    request.requested_source = query.source;
    request.capabilities = ctx.caps;
    request.primary_provider = ctx.snapshot.primary_provider();
    request.public_providers = options_.public_providers;
    request.release_override = options_.release_override;
    provider = investor_flow::routing::resolve_evidence_source(request, catalogue()).selected_provider;
    port = adapter(*ctx.runtime, ctx.snapshot, provider);
    // Read from the snapshot that routing used. Cache lookups and stores below both use this
    // number, which ties the rows to the connection chosen here.
    before = ctx.snapshot.provider_generation(provider);
  } catch (const EvidenceRouterError& exc) {
    return refused_batch(error_result(exc, flow_keys(), measure), codes_unique, exc.provider(), std::nullopt);
  }

  const Day day = resolve_base_date(query.base_date);
  // Clamped to the range 1 to MAX_FLOW_ROWS, so 0 or a negative number of days asks for one row.
  const std::int64_t row_limit = std::max<std::int64_t>(1, std::min(query.days, MAX_FLOW_ROWS));
  const std::string profile = port->profile();

  // one look at the cache's folders for the whole call, not one for every code
  std::optional<EvidenceCache::Look> look;
  if (options_.cache) look.emplace(*options_.cache);
  // Null when there is no cache; cached_flow and store_flow then return at once, so the code below
  // needs no separate path.
  EvidenceCache::Look* cache_look = look ? &*look : nullptr;
  std::map<std::string, InvestorFlowDataset> cached;
  std::vector<std::string> pending;
  for (const auto& code : codes_unique) {
    // Each code ends up in exactly one of cached and pending, which is why the assembly further
    // down can look in one and then the other.
    if (auto hit = cached_flow(provider, *port, code, measure, before, day, row_limit, cache_look))
      cached.emplace(code, std::move(*hit));
    else
      pending.push_back(code);
  }

  if (!pending.empty()) {
    try {
      // Keys are read only if some code must be fetched, so an answer found wholly in the cache
      // needs no credentials. If they are unusable, all codes are refused, including those that
      // had a hit.
      require_keys(*port, provider, catalogue().registry);
    } catch (const EvidenceRouterError& exc) {
      return refused_batch(error_result(exc, flow_keys(), measure), codes_unique, exc.provider(), std::nullopt);
    }
  }
  InvestorFlowRequest fetch_request{.base_date = day, .measure = measure, .row_limit = row_limit};
  // limit 0: one thread per pending code; the HTTP layer's per-host cap paces the broker
  auto fetched = parallel_map(
      pending,
      [&](const std::string& code) { return port->fetch_investor_flow(code, fetch_request); },
      0);
  // Must come before the outcomes are sorted into successes and failures. Otherwise a cancelled
  // call would look like a list of stocks that failed.
  rethrow_cancellation(fetched);

  if (!pending.empty()) {
    try {
      // Runs after the fetch and before anything is stored, so rows that arrived while the
      // connection changed reach neither the caller nor the cache. An answer made of hits alone
      // skips the check.
      assert_same_connection(provider, ctx.snapshot, ctx.runtime->snapshot());
    } catch (const EvidenceRouterError& exc) {
      EvidenceResult base = error_result(exc, flow_keys(), measure);
      // the connection changed under the request: no other provider is offered
      base.alternative_provider = std::nullopt;
      return refused_batch(std::move(base), codes_unique, provider, profile);
    }
  }

  // Holds pointers into fetched, which must therefore stay alive and unchanged in size until the
  // records have been moved out.
  std::map<std::string, InvestorFlowDataset*> settled;
  std::vector<EntityFailure> failures;
  for (std::size_t i = 0; i < pending.size(); ++i) {
    if (fetched[i].ok()) {
      settled[pending[i]] = &*fetched[i].value;
      // Stored while the dataset is still whole. The record assembly below moves it away, and a
      // store after that would write whatever the move left behind.
      store_flow(provider, *port, pending[i], measure, before, day, *fetched[i].value, cache_look);
    } else {
      // A failed code is noted with its reason and the others go on; one stock does not refuse the
      // batch.
      failures.push_back({pending[i], reason_of(fetched[i].error)});
    }
  }

  std::vector<InvestorFlowDataset> records;
  // Records follow the order of the cleaned request, not hits first: for A, B, C with B cached the
  // result is A, B, C, and if A fails it is B, C.
  for (const auto& code : codes_unique) {
    if (auto hit = cached.find(code); hit != cached.end())
      records.push_back(std::move(hit->second));
    else if (auto got = settled.find(code); got != settled.end())
      records.push_back(std::move(*got->second));
  }

  std::vector<std::string> warnings;
  std::set<std::string> seen_warnings;
  for (const auto& record : records)
    for (const auto& w : record.warnings)
      if (seen_warnings.insert(w).second) warnings.push_back(w);

  auto [returned, unavailable] = flow_availability(*port, catalogue().adapters);
  // The adapter's table says what it can deliver, not what arrived, so the list is emptied when no
  // stock gave a record.
  if (records.empty()) returned.clear();

  std::int64_t rows = 0;
  for (const auto& record : records) rows += static_cast<std::int64_t>(record.rows.size());

  BatchEvidenceResult out;
  // One record is enough. With three codes and one failure, ok is true, returned_entities is 2 and
  // complete is false, so callers who need all stocks must look at complete or entity_failures.
  out.ok = !records.empty();
  out.provider = provider;
  out.profile = profile;
  out.data_availability = availability(flow_keys(), returned, std::move(unavailable));
  out.unit = records.empty() ? unit_or_shares(measure) : records.front().unit;
  out.coverage = Json{{"requested_entities", codes_unique.size()},
                      {"returned_entities", records.size()},
                      {"rows", rows},
                      {"from_cache_entities", cached.size()},
                      {"complete", failures.empty()}};
  // Moved only now, because ok, the unit and the counts above are read from records. The error
  // code below uses out.ok for the same reason.
  out.records = std::move(records);
  out.warnings = std::move(warnings);
  out.error_code = out.ok ? std::nullopt : std::optional<std::string>("all_entities_failed");
  out.entity_failures = std::move(failures);
  out.measure = measure;
  out.alternative_provider = std::nullopt;
  return out;
}

EvidenceResult EvidenceService::investor_flow(const std::string& code, const FlowQuery& query) {
  BatchEvidenceResult batch = investor_flow_batch({code}, query);
  if (!batch.ok && batch.records.empty()) {
    // The code is cleaned as the batch cleaned it, so " A1 " finds the failure listed under A1. A
    // blank code leaves an empty text and an empty failure list to search.
    const std::vector<std::string> normalised = unique(std::vector<std::string>{code});
    const std::string wanted = normalised.empty() ? std::string() : normalised.front();
    EvidenceResult out;
    out.ok = false;
    out.provider = batch.provider;
    out.profile = batch.profile;
    out.data_availability = batch.data_availability;
    out.coverage = batch.coverage;
    out.warnings = batch.warnings;
    out.unit = batch.unit;
    out.alternative_provider = batch.alternative_provider;
    out.error_code = batch.error_code;
    for (const auto& failure : batch.entity_failures) {
      if (failure.code == wanted) {
        // The stock's own reason is more exact than the batch's "all_entities_failed", so it takes
        // its place. After a routing refusal the two are the same code.
        if (!failure.reason.empty()) out.error_code = failure.reason;
        break;
      }
    }
    out.measure = query.measure;
    return out;
  }
  // The batch is ok only with at least one record, so front() is valid once the branch above has
  // been passed.
  InvestorFlowDataset dataset = batch.records.front();
  EvidenceResult out;
  out.ok = true;
  out.provider = batch.provider;
  out.profile = batch.profile;
  out.data_availability = batch.data_availability;
  out.coverage = dataset.coverage.value;
  out.warnings = dataset.warnings;
  out.error_code = std::nullopt;
  out.measure = dataset.measure;
  out.unit = dataset.unit;
  // The dataset is moved last, since coverage, warnings, measure and unit are copied from it
  // above.
  out.records = {std::move(dataset)};
  return out;
}

// ---------------------------------------------------------------------------------------
// supply pressure

std::vector<std::string> EvidenceService::clean_kinds(const std::vector<std::string>& kinds) {
  // Repeats are dropped and the first order is kept, which also fixes the order of blocks in the
  // result. One unknown kind throws for the whole call, while a known kind the broker lacks gets a
  // state block later.
  std::vector<std::string> out;
  for (const auto& kind : kinds) {
    const bool known = std::find(investor_flow::routing::PRESSURE_KINDS.begin(), investor_flow::routing::PRESSURE_KINDS.end(), kind) !=
                       investor_flow::routing::PRESSURE_KINDS.end();
    if (!known) throw InvalidValueError("지원하지 않는 수급 종류: " + kind + " (지원: (" + quoted_kinds() + "))");
    if (std::find(out.begin(), out.end(), kind) == out.end()) out.push_back(kind);
  }
  return out;
}

BatchPressureResult EvidenceService::supply_pressure_batch(const std::vector<std::string>& codes,
                                                           const PressureQuery& query) {
  const std::vector<std::string> requested = clean_kinds(query.kinds);
  const std::vector<std::string> codes_unique = unique(codes);
  guard_batch_size(codes_unique);

  RequestContext ctx;
  std::string provider;
  std::shared_ptr<MarketEvidenceProvider> port;
  try {
    ctx = context();
    investor_flow::routing::ProviderChoice choice;
    choice.requested_source = query.source;
    choice.capabilities = ctx.caps;
    choice.primary_provider = ctx.snapshot.primary_provider();
    choice.public_providers = options_.public_providers;
    provider = investor_flow::routing::select_provider(choice, catalogue(), "수급 압력");
    port = adapter(*ctx.runtime, ctx.snapshot, provider);
    // Pressure has no cache to answer from, so the keys are needed up front. Inside this try,
    // unusable keys are handled like any other routing refusal.
    require_keys(*port, provider, catalogue().registry);
  } catch (const EvidenceRouterError& exc) {
    // "none" fills the block texts when the error names no provider; the provider field of the
    // result stays unset in that case.
    const std::string name = exc.provider().value_or("none");
    FlowMap<PressureBlock> blocks;
    for (const auto& kind : requested) blocks.set(kind, state_block(kind, "not_configured", name, std::nullopt));
    BatchPressureResult out;
    out.ok = false;
    out.provider = exc.provider();
    out.profile = std::nullopt;
    for (const auto& code : codes_unique) out.entities.set(code, blocks);
    // The same blocks again, for pressure_of_one to use when a code has no entry in entities, as
    // happens with a blank code.
    out.fallback_blocks = blocks;
    out.coverage = Json{{"requested_kinds", requested.size()},
                        {"fetched_kinds", 0},
                        {"requested_entities", codes_unique.size()},
                        {"complete", false}};
    out.warnings = {exc.message()};
    out.error_code = exc.error_code();
    return out;
  }

  EvidenceTable reasons;
  EvidenceTable shapes;
  // Both tables are optional. Without them a kind gets the default reason of state_block and the
  // shape "unknown".
  if (auto tables = catalogue().adapters.find(port->provider_id())) {
    if (tables->pressure_unavailable_reasons) reasons = tables->pressure_unavailable_reasons();
    if (tables->pressure_granularity) shapes = tables->pressure_granularity();
  }
  // contains is asked first because indexing a missing key would add it. A null then tells
  // capability_state that nothing is known about this provider.
  const Json provider_caps = ctx.caps.contains(provider) ? ctx.caps[provider] : Json(nullptr);
  std::vector<std::string> fetchable;
  FlowMap<PressureBlock> state_blocks;
  for (const auto& kind : requested) {
    std::string state = investor_flow::routing::capability_state(provider, "kr_" + kind, provider_caps, catalogue());
    // The release override opens kinds that are still being verified and nothing else; an
    // unsupported or unverified kind keeps its state.
    if (options_.release_override && state == "verifying") state = "available";
    if (state == "available") {
      fetchable.push_back(kind);
      continue;
    }
    const std::string* reason = reasons.find(kind);
    const std::string* shape = shapes.find(kind);
    // Prepared once for each kind and shared by all stocks, since these states depend on the
    // provider and not on the code.
    state_blocks.set(kind, state_block(kind, state, provider, reason ? std::optional(*reason) : std::nullopt,
                                       shape ? *shape : "unknown"));
  }

  const Day day = resolve_base_date(query.base_date);
  // The lookback is raised to at least one day, so 0 becomes 1. The row limit is a fixed default
  // here and does not follow the requested days.
  const SupplyPressureRequest fetch_request{.kinds = fetchable,
                                            .base_date = day,
                                            .lookback_days = std::max<std::int64_t>(query.days, 1),
                                            .row_limit = DEFAULT_ROW_LIMIT};
  // one code's blocks, or the reason its fetch failed
  auto one = [&](const std::string& code) -> FlowMap<PressureBlock> {
    // With no kind to fetch, the broker is not asked, yet the code still counts as a success, so
    // its state blocks are filled in below.
    if (fetchable.empty()) return {};
    return port->fetch_supply_pressure(code, fetch_request);
  };
  auto outcomes = parallel_map(codes_unique, one, 0);
  rethrow_cancellation(outcomes);

  try {
    // Unlike in the flow batch, this runs even if nothing was fetched. After a change all codes
    // are listed as failures and no blocks are returned.
    assert_same_connection(provider, ctx.snapshot, ctx.runtime->snapshot());
  } catch (const EvidenceRouterError& exc) {
    BatchPressureResult out;
    out.ok = false;
    out.provider = provider;
    out.profile = port->profile();
    for (const auto& code : codes_unique) out.entity_failures.push_back({code, exc.error_code()});
    out.coverage = Json{{"complete", false}};
    out.warnings = {exc.message()};
    out.error_code = exc.error_code();
    return out;
  }

  BatchPressureResult out;
  std::size_t served = 0;
  for (std::size_t i = 0; i < codes_unique.size(); ++i) {
    const std::string& code = codes_unique[i];
    // A failed code gets no entry in entities, only a failure with its reason. pressure_of_one
    // then answers for it from the fallback blocks.
    if (!outcomes[i].ok()) {
      out.entity_failures.push_back({code, reason_of(outcomes[i].error)});
      continue;
    }
    const FlowMap<PressureBlock>& fetched = *outcomes[i].value;
    FlowMap<PressureBlock> entity;
    for (const auto& kind : requested) {
      const PressureBlock* block = fetched.find(kind);
      // What the broker sent comes first, and the prepared state block fills in for kinds that
      // were not asked for. A kind that was fetched but not returned has neither, and is left out
      // of the entity.
      if (!block) block = state_blocks.find(kind);
      if (!block) continue;
      if (block->status == "ok") ++served;
      entity.set(kind, *block);
    }
    out.entities.set(code, std::move(entity));
  }
  // ok needs at least one block with status "ok", while the error code below depends on having no
  // entities. If all kinds are unsupported, ok is false and there is no error code; the blocks
  // carry the reasons.
  out.ok = served > 0;
  out.provider = provider;
  out.profile = port->profile();
  out.fallback_blocks = state_blocks;
  // complete means that all kinds could be asked for and no code failed. With three kinds, two of
  // them fetchable, it is false even if each stock answered; the status of single blocks is not
  // considered.
  out.coverage = Json{{"requested_kinds", requested.size()},
                      {"fetched_kinds", fetchable.size()},
                      {"requested_entities", codes_unique.size()},
                      {"returned_entities", out.entities.size()},
                      {"complete", fetchable.size() == requested.size() && out.entity_failures.empty()}};
  out.warnings = {};
  out.error_code = out.entities.empty() ? std::optional<std::string>("all_entities_failed") : std::nullopt;
  return out;
}

PressureResult EvidenceService::supply_pressure(const std::string& code, const PressureQuery& query) {
  return pressure_of_one(supply_pressure_batch({code}, query), code);
}

PressureResult pressure_of_one(const BatchPressureResult& batch, const std::string& code) {
  // Cleaned with the same rules as the batch used, because entities is keyed by the cleaned code.
  const std::vector<std::string> normalised = unique(std::vector<std::string>{code});
  const FlowMap<PressureBlock>* entity = normalised.empty() ? nullptr : batch.entities.find(normalised.front());
  PressureResult out;
  // A stock that is missing or has no blocks gets the fallback blocks, so the caller still sees a
  // state for each kind that could not be served.
  out.blocks = entity && !entity->empty() ? *entity : batch.fallback_blocks;
  // Worked out from this stock's blocks and not copied from the batch, where ok may be true
  // because of another stock.
  out.ok = std::any_of(out.blocks.begin(), out.blocks.end(), [](const auto& e) { return e.second.status == "ok"; });
  out.provider = batch.provider;
  out.profile = batch.profile;
  out.coverage = batch.coverage;
  out.warnings = batch.warnings;
  out.error_code = batch.error_code;
  return out;
}

}  // namespace priceloom::market_data::flow_service
