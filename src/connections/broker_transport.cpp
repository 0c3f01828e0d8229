/*
 * Sends broker calls that are named by endpoint and profile and turns each outcome into a parsed
 * response or a typed error. BrokerHttpTransport::request checks the descriptor first, then builds
 * the HTTP request and hands it to send_broker_request, which sets the redirect and size limits
 * and sends it once. An oversized answer, a redirect and an HTTP error status each become a
 * BrokerHttpError with a provider status; other answers become a SafeHttpResponse. The transport
 * object keeps only its HTTP transport and timeout, so calls share no other state through it.
 */
#include "connections/broker_transport.h"

#include <algorithm>
#include <cctype>

#include "connections/token_life.h"
#include "platform/pyjson.h"
#include "surface/fault_kinds.h"

namespace priceloom::connections {

namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  // The unsigned char parameter matters: tolower is undefined for negative values, which a plain
  // char above 127 can become.
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

// Compares whole names exactly, so the caller must pass an already lower-cased name.
bool is_blocked(std::string_view lowered) {
  static const char* const kBlocked[] = {"authorization", "proxy-authorization", "cookie",  "set-cookie",
                                         "appkey",        "appsecret",           "app_key", "app_secret"};
  return std::any_of(std::begin(kBlocked), std::end(kBlocked), [&](const char* b) { return lowered == b; });
}

// A body that fails to parse and the JSON literal null both come back as null, so callers cannot
// tell them apart.
Json parse_or_null(const std::string& body, bool exact_numbers) {
  try {
    return exact_numbers ? pyjson::loads_keeping_numbers(body) : pyjson::loads(body);
  } catch (...) {
    return nullptr;
  }
}

// Accepts only plain digits, so the HTTP-date form of the header gives nullopt. The limit of nine
// digits keeps stoi within int: 999999999 still fits.
std::optional<int> retry_after_seconds(const http::Response& r) {
  const std::optional<std::string> raw = r.header("retry-after");
  if (!raw || raw->empty() || raw->size() > 9) return std::nullopt;
  if (!std::all_of(raw->begin(), raw->end(), [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
  return std::stoi(*raw);
}

}  // namespace

BrokerHttpError::BrokerHttpError(std::string provider_status, std::string message, std::optional<int> status_code,
                                 Json payload, std::optional<int> retry_after)
    : Error(std::move(message)),
      provider_status_(std::move(provider_status)),
      status_code_(status_code),
      payload_(std::move(payload)),
      retry_after_(retry_after) {}

std::string BrokerHttpError::repr() const {
  return "BrokerHttpError(provider_status='" + provider_status_ +
         "', status_code=" + (status_code_ ? std::to_string(*status_code_) : std::string("None")) + ")";
}

SafeHttpResponse::SafeHttpResponse(int status_code, Json payload, const http::Fields& headers)
    : status_code_(status_code), payload_(std::move(payload)) {
  // Blocked headers are stored as well and are withheld in get_header, so another accessor to
  // headers_ would need the same check.
  for (const auto& [name, value] : headers) headers_[lower(name)] = value;
}

std::optional<std::string> SafeHttpResponse::get_header(std::string_view name) const {
  const std::string key = lower(name);
  if (is_blocked(key)) return std::nullopt;
  auto it = headers_.find(key);
  if (it == headers_.end()) return std::nullopt;
  return it->second;
}

std::string SafeHttpResponse::repr() const { return "SafeHttpResponse(status=" + std::to_string(status_code_) + ")"; }

std::string status_for(int code) {
  if (code == 429) return "rate_limited";
  if (code == 401 || code == 403) return "authentication_failed";
  return "provider_unavailable";
}

// Only the listed loopback addresses may use plain http; the name localhost is not among them and
// still needs https.
bool broker_origin_needs_https(std::string_view origin) {
  if (http::url_scheme(origin) != "http") return true;
  const std::string host = http::url_host(origin);
  return !(host == "127.0.0.1" || host == "[::1]" || host == "::1");
}

std::optional<http::Response> send_broker_request(const std::shared_ptr<http::Transport>& transport,
                                                  http::Request request) {
  // Both limits are set here on the local copy and override whatever the caller put in the
  // request.
  request.follow_redirects = false;
  request.max_body_bytes = MAX_RESPONSE_BYTES;
  http::Response r;
  try {
    r = http::send_capped(transport ? *transport : http::transport(), request);
  } catch (const http::ResponseTooLargeError&) {
    // nullopt stands only for an oversized answer; other transport errors pass through to the
    // caller.
    return std::nullopt;
  }
  // an injected transport may deliver the whole body
  if (r.content.size() > MAX_RESPONSE_BYTES) return std::nullopt;
  return r;
}

BrokerHttpTransport::BrokerHttpTransport(std::shared_ptr<http::Transport> transport, double timeout)
    : transport_(std::move(transport)), timeout_(timeout) {}

SafeHttpResponse BrokerHttpTransport::request(const ProviderDescriptor& descriptor, std::string_view endpoint_id,
                                              std::string_view profile, const BrokerCall& call) const {
  const std::string& pid = descriptor.provider_id;
  const EndpointRule* rule = descriptor.endpoint(endpoint_id);
  if (!rule) throw EndpointNotAllowedError(pid + "에 허용되지 않은 endpoint: " + std::string(endpoint_id));
  // All four checks come before the request is built, so a refused endpoint, profile, host or path
  // causes no network traffic.
  const std::optional<std::string> host = descriptor.host_for_profile(profile);
  if (!host) throw EndpointNotAllowedError(pid + "에 정의되지 않은 프로필 host: " + std::string(profile));
  if (!descriptor.allowed_hosts().count(*host)) throw EndpointNotAllowedError(pid + " 허용 host 밖입니다");
  const auto& paths = descriptor.allowed_paths;
  if (std::find(paths.begin(), paths.end(), rule->path) == paths.end())
    throw EndpointNotAllowedError(pid + " 허용 path 밖입니다");

  const std::string origin = descriptor.origin_for_profile(profile).value_or("https://" + *host);
  const std::string label = pid + ":" + std::string(endpoint_id);

  http::Request req;
  req.method = rule->method;
  req.url = http::build_url(origin + rule->path, call.params.value_or(http::Fields{}));
  req.headers = call.headers;
  // The timeout is held in seconds and passed on in whole milliseconds: 15.0 becomes 15000.
  req.timeout = std::chrono::milliseconds(static_cast<long long>(timeout_ * 1000));
  req.https_only = broker_origin_needs_https(origin);
  if (call.json_body) {
    req.headers.emplace_back("Content-Type", "application/json");
    req.body = pyjson::dumps(*call.json_body);
  }
  if (call.form_body && !call.form_body->empty()) {
    req.headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
    req.body = http::form_body(*call.form_body);
  }

  std::optional<http::Response> answer;
  try {
    answer = send_broker_request(transport_, std::move(req));
  } catch (const http::HttpLibraryMissing&) {
    // nothing was sent: no outage of the broker, and the message names what to install
    throw;
  } catch (const http::TransportError& e) {
    // No status code is set because no answer arrived; with_unanswered records what happened
    // instead.
    throw BrokerHttpError("provider_unavailable", label + " 요청 실패: " + surface::failure_reason(e))
        .with_unanswered(no_answer_text(e));
  }
  if (!answer) throw BrokerHttpError("provider_unavailable", label + " 응답이 허용 크기를 초과했습니다");
  const int status = answer->status_code;
  // Handled before the body is parsed, so the error carries the status but no payload.
  if (status >= 300 && status < 400) {
    throw BrokerHttpError("provider_unavailable",
                          label + " 응답이 redirect(" + std::to_string(status) + ")입니다. 따라가지 않습니다", status);
  }
  Json payload = parse_or_null(answer->content, call.exact_numbers);
  if (status >= 400) {
    std::optional<int> retry = retry_after_seconds(*answer);
    // Only a JSON object is kept as the payload; an array, a bare value or an unparsable body
    // becomes null.
    throw BrokerHttpError(status_for(status), label + " 오류 응답: HTTP " + std::to_string(status), status,
                          payload.is_object() ? std::move(payload) : Json(nullptr), retry);
  }
  // A body that was not JSON does not fail the call: the response is returned with a null payload,
  // which the caller has to check.
  return SafeHttpResponse(status, std::move(payload), answer->headers);
}

}  // namespace priceloom::connections
