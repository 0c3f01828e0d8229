#pragma once
// Settings from the environment. Every outside host is a named setting with its public
// default, overridable by PRICELOOM_ENDPOINT_<NAME> so tests can point the server at a fixture.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"

namespace priceloom::settings {

PRICELOOM_ERROR_CLASS(EndpointOverrideError, InvalidValueError, "EndpointOverrideError");

// The environment variable's value, or nullopt when unset.
std::optional<std::string> env(std::string_view name);
// env(), with empty counted as unset
std::optional<std::string> env_nonempty(std::string_view name);

// Base address of a source: PRICELOOM_ENDPOINT_<NAME> when set, else `default_url`.
// No trailing slash is added or removed. NAME is upper case ASCII letters, digits and _.
std::string endpoint(std::string_view name, std::string_view default_url);

// Checks every PRICELOOM_ENDPOINT_* variable: each must be an absolute http(s) URL with a
// host and without spaces, query or fragment; a broker endpoint must be a loopback origin
// (no user name, no path). Throws InvalidValueError naming the bad
// variable (Korean message); the server refuses to start with it on stderr.
void validate_endpoint_overrides();

// Broker API origins (scheme://host[:port]). These requests carry the user's keys, so an
// override is accepted only on the loopback address (127.0.0.1 or [::1]), where plain http is
// allowed too; validate_endpoint_overrides() refuses any other value.
struct BrokerEndpoint {
  std::string_view name;            // PRICELOOM_ENDPOINT_<name>
  std::string_view default_origin;  // the broker's public host
};
// KIS_REAL, KIS_DEMO, KIWOOM_REAL, KIWOOM_DEMO, TOSS_REAL
const std::vector<BrokerEndpoint>& broker_endpoints();
// The override of a broker endpoint, else its default. Throws EndpointOverrideError (naming
// the variable, never its value) for an override that is not a loopback origin.
std::string broker_origin(std::string_view name, std::string_view default_origin);

// Requests in flight per host (PRICELOOM_HTTP_MAX_PER_HOST, default 8, clamped to 1..64;
// text that is not a whole number gives the default, with a warning on stderr).
int http_max_in_flight_per_host();

// Bytes of response bodies the process holds at once (PRICELOOM_HTTP_BODY_BUDGET_MB, default
// 256 MB, clamped to 16..4096 MB; text that is not a whole number gives the default).
std::size_t http_body_budget_bytes();

// Overall time budget of one tool call in seconds (PRICELOOM_CALL_DEADLINE_SECONDS, default 55,
// clamped to 1..3600; text that is not a whole number gives the default).
int call_deadline_seconds();

// Budget of a call whose client asked for progress notes, in seconds
// (PRICELOOM_PROGRESS_CALL_DEADLINE_SECONDS, default 300, clamped to 1..3600).
int progress_call_deadline_seconds();

// Memory the result cache may hold, in MB (PRICELOOM_RESULT_CACHE_MB, default 48, clamped to
// 0..4096; 0 keeps nothing).
int result_cache_mb();

// The product version ("0.1.0").
std::string_view product_version();

}  // namespace priceloom::settings
