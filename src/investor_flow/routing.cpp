/*
 * Decides which single provider serves an evidence request, or throws a refusal saying why none
 * does. A capability's state is built in layers: the connection record first, then the adapter's
 * measured word, then the registry's release gate. resolve_evidence_source applies that judgement
 * to an explicit source or, for "auto", to the primary provider, while select_provider looks at
 * the connection only. No verdict is kept between calls. The connection's generation is read
 * before and after a fetch, and assert_same_generation rejects the result when the two differ.
 */
#include "investor_flow/routing.h"

#include <algorithm>

#include "connections/connection_facts.h"
#include "platform/pytext.h"

namespace priceloom::investor_flow::routing {

using connections::ProviderRefusal;
using connections::ProviderRegistry;
using connections::StateOf;
using connections::is_connected_record;
using connections::not_connected_text;
using connections::refusal_for_state;

namespace {

constexpr std::string_view FLOW_SUBJECT = "상세 수급";

// the refusal of a source that is no broker, naming what was asked ("상세 수급", "수급 압력")
std::string not_a_broker_text(const std::string& source, std::string_view subject) {
  return source + " 로는 " + std::string(subject) + "을 받을 수 없습니다. 증권사(한국투자증권·키움증권)를 연결해 주세요.";
}

std::string no_broker_text(std::string_view subject) {
  return "연결된 증권사가 없습니다. " + std::string(subject) + "은 증권사 Open API 연결이 필요합니다.";
}

// capabilities.get(provider): null when absent or when the mapping is not one
const Json& record_of(const Json& capabilities, const std::string& provider) {
  // The shared null is static because a reference is returned and must outlive the call. Otherwise
  // the result points into `capabilities` and is valid only while that JSON lives unchanged.
  static const Json none;
  if (!capabilities.is_object()) return none;
  auto it = capabilities.find(provider);
  return it == capabilities.end() ? none : *it;
}

bool contains(const std::vector<std::string>& ids, const std::string& id) {
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}

EvidenceRouterError not_configured(std::string message, std::optional<std::string> provider,
                                   std::optional<std::string> capability) {
  return EvidenceRouterError("not_configured", std::move(message),
                             RefusalFields{"provider_not_configured", std::move(provider), std::move(capability)});
}

}  // namespace

EvidenceRouterError::EvidenceRouterError(std::string provider_status, std::string message, RefusalFields fields)
    : Error(std::move(message)), provider_status_(std::move(provider_status)), fields_(std::move(fields)) {}

EvidenceTable adapter_capabilities(std::string_view provider_id, const EvidenceTableIndex& adapters) {
  EvidenceTable out;
  const auto tables = adapters.find(provider_id);
  // A provider without an adapter gets an empty table, not one filled with "unsupported";
  // connected_state reads a missing entry as "unsupported", so the verdict is the same.
  if (!tables) return out;
  // an entry the adapter's table lacks is not delivered
  auto measured = [](const EvidenceTable& table, std::string_view key) {
    const std::string* word = table.find(key);
    return word ? *word : std::string("unsupported");
  };
  // Investor flow is looked up by its contract key but stored under its routing name. The pressure
  // kinds follow in routing order, so the word for "credit" is stored as "kr_credit".
  out.set(ROUTING_CAPABILITIES.front(), measured(tables->capabilities(), INVESTOR_FLOW_CONTRACT_KEY));
  const EvidenceTable pressure = tables->pressure_capabilities();
  for (const auto& [capability, kind] : CAPABILITY_TO_KIND) out.set(capability, measured(pressure, kind));
  return out;
}

namespace {

// the state of a connected provider: its measured word, then the release gate
std::string connected_state(const EvidenceTable& measured_table, std::string_view provider_id,
                            std::string_view capability, const ProviderRegistry& registry) {
  const std::string* measured = measured_table.find(capability);
  if (!measured || *measured == "unsupported") return "unsupported";
  // Returned before the registry is asked, so a release entry cannot lift data the adapter reports
  // as unverified.
  if (*measured == "unverified") return "unverified";
  return registry.is_release_verified(provider_id, capability) ? "available" : "verifying";
}

}  // namespace

std::string capability_state(std::string_view provider_id, std::string_view capability, const Json& provider_caps,
                             const EvidenceCatalogue& catalogue) {
  // Connection is judged first, so an unconnected provider reports "not_configured" even for a
  // capability its adapter does not deliver.
  if (!is_connected_record(provider_caps)) return "not_configured";
  return connected_state(adapter_capabilities(provider_id, catalogue.adapters), provider_id, capability,
                         catalogue.registry);
}

EvidenceTable routing_states(std::string_view provider_id, const Json& provider_caps,
                             const EvidenceCatalogue& catalogue) {
  EvidenceTable out;
  if (!is_connected_record(provider_caps)) {
    for (const auto& capability : ROUTING_CAPABILITIES) out.set(capability, "not_configured");
    return out;
  }
  // Built once for the whole loop, where capability_state would build it again for each
  // capability. The two functions must keep the same rules, or the list and the single answer
  // would disagree.
  const EvidenceTable measured = adapter_capabilities(provider_id, catalogue.adapters);
  for (const auto& capability : ROUTING_CAPABILITIES)
    out.set(capability, connected_state(measured, provider_id, capability, catalogue.registry));
  return out;
}

std::vector<std::string> public_ids(const std::optional<std::vector<std::string>>& public_providers,
                                    const ProviderRegistry& registry) {
  // Only an absent list falls back to the registry. A list that is given but empty stays empty,
  // and then no source counts as public.
  return public_providers ? *public_providers : registry.ids();
}

EvidenceRouterError denied(const std::string& provider, const std::string& capability, const std::string& state,
                           const StateOf& state_of, const std::vector<std::string>& public_ids, bool strict) {
  ProviderRefusal refusal = refusal_for_state(provider, capability, state, state_of, public_ids, strict);
  return EvidenceRouterError(std::move(refusal.provider_status), std::move(refusal.message),
                             RefusalFields{std::move(refusal.error_code), provider, capability,
                                           std::move(refusal.alternative)});
}

std::string select_provider(const ProviderChoice& choice, const EvidenceCatalogue& catalogue,
                            std::string_view subject) {
  const std::string& source = choice.requested_source;
  const auto ids = public_ids(choice.public_providers, catalogue.registry);
  if (contains(ids, source)) {
    // a public id is always taken as explicit
    if (!is_connected_record(record_of(choice.capabilities, source)))
      throw not_configured(not_connected_text(source), source, std::nullopt);
    return source;
  }
  if (source != "auto") throw not_configured(not_a_broker_text(source, subject), source, std::nullopt);
  // auto means the primary provider and nothing else
  const auto& primary = choice.primary_provider;
  // An empty primary id counts as none. Other connected providers are not tried, so the refusal
  // below is thrown even when a second broker is connected.
  if (primary && !primary->empty() && is_connected_record(record_of(choice.capabilities, *primary))) return *primary;
  throw not_configured(no_broker_text(subject), std::nullopt, std::nullopt);
}

EvidenceResolution resolve_evidence_source(const EvidenceSourceRequest& request, const EvidenceCatalogue& catalogue) {
  const std::string& capability = request.capability;
  const std::string& source = request.requested_source;
  // An unknown name is rejected before a provider is looked at; otherwise its absence from the
  // adapter's table would read as "unsupported" and blame the provider.
  if (!contains(ROUTING_CAPABILITIES, capability)) {
    throw EvidenceRouterError("entity_not_found", "지원하지 않는 증거 종류: " + capability,
                              RefusalFields{"unknown_capability", std::nullopt, capability});
  }
  const auto ids = public_ids(request.public_providers, catalogue.registry);
  // one judge for the pinned provider and any alternative
  const StateOf state_of = [&](const std::string& provider) {
    std::string state = capability_state(provider, capability, record_of(request.capabilities, provider), catalogue);
    // The override lifts "verifying" alone: a provider that is unconnected, unsupported or
    // unverified is still refused.
    if (request.release_override && state == "verifying") return std::string("available");
    return state;
  };
  if (contains(ids, source)) {
    const std::string state = state_of(source);
    if (state != "available") throw denied(source, capability, state, state_of, ids, /*strict=*/true);
    // The primary is carried along for information and had no part in this choice. For a source
    // "x" the reason reads "explicit_source_x_strict".
    return EvidenceResolution{capability, source, source, "explicit_source_" + source + "_strict",
                              request.primary_provider};
  }
  if (source != "auto") throw not_configured(not_a_broker_text(source, FLOW_SUBJECT), source, capability);
  if (!request.primary_provider) throw not_configured(no_broker_text(FLOW_SUBJECT), std::nullopt, capability);
  const std::string& primary = *request.primary_provider;
  // The primary is judged exactly as an explicit source is; a failure differs only in its
  // non-strict refusal and does not lead to a second provider.
  const std::string state = state_of(primary);
  if (state != "available") throw denied(primary, capability, state, state_of, ids, /*strict=*/false);
  return EvidenceResolution{capability, "auto", primary, "auto_primary_provider", primary};
}

void assert_same_generation(const std::string& provider, std::int64_t before, std::int64_t after) {
  // Any difference counts, up or down, because the fetched data may then belong to another
  // connection than the one first read.
  if (before == after) return;
  refuse_changed_connection(provider);
}

void refuse_changed_connection(const std::string& provider) {
  throw EvidenceRouterError("provider_unavailable",
                            "조회 중 " + provider + " 연결이 변경되어 결과를 반환하지 않습니다. 다시 요청해 주세요.",
                            RefusalFields{"provider_changed_during_request", provider});
}

}  // namespace priceloom::investor_flow::routing
