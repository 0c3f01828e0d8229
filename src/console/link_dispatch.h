#pragma once
// Answers one request of the broker connection contract: validates it, runs one action on the
// broker service and returns the response document. Every check on the request's own fields
// comes before the first call that could write the state, the keychain or a cache. No
// credential value ever enters a response.
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "console/broker_service.h"
#include "connections/credentials.h"
#include "platform/json.h"

namespace priceloom::bars {
class ProviderCache;
}

namespace priceloom::console {

// Runs a provider's connection test to completion with (provider, profile, payload) and gives
// its verdicts {"auth", "kr_intraday", "us_intraday"}, or nullopt when it has no test for that
// provider (never: a test that failed).
using Verifier =
    std::function<std::optional<Json>(const std::string& provider, const std::string& profile,
                                      const connections::SecretPayload& payload)>;

// Builds the evidence cache on `home` and deletes the provider's folder; every error is raised.
// (Its own file: the minute-bar and evidence cache headers cannot share a translation unit.)
void remove_evidence_cache(const Home& home, std::string_view provider);

// The message of an internal_error: the Korean message of this system's own error, or the
// paths and the system's reason of a file-system failure, each with the error's type name.
std::string internal_error_message(const std::exception& e);

// {"ok": false, "contract_version": 1, "error": {"code", "message"}}
Json _error(std::string_view code, std::string_view message);
// the refusal of a provider this build does not offer (provider_not_public)
Json _not_public_error();
// (full status report, false), or (minimal status, true) when the full report fails; a
// failure of the minimal status reaches the caller
std::pair<Json, bool> _safe_status(BrokerService& service, std::string_view provider);
// ok, contract_version, action, status[, status_unavailable, warnings], then the extra keys;
// `changed` false: the action saved nothing, and the warning of a failed status says no more
Json _ok(std::string_view action, BrokerService& service, std::string_view provider, const Json& extra = Json(),
         bool changed = true);

// `service` nullptr: a default BrokerService, built after validation; `verifier` empty: the
// verifying actions answer verifier_unavailable; `cache` nullptr: disconnect_provider builds
// the minute-bar cache on the service's home. Raises only what happens before the guard
// (a registry failure other than an unknown provider).
Json handle_request(const Json& request, BrokerService* service = nullptr, const Verifier& verifier = {},
                    bars::ProviderCache* cache = nullptr);

}  // namespace priceloom::console
