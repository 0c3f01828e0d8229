#pragma once
// The one door to the Kiwoom and Toss Open APIs: a caller names an endpoint of a provider
// descriptor and a profile, never a URL. Host and path come from the descriptor's allow-lists;
// redirects are never followed, certificates are verified, answers are capped while they
// arrive, and no error text carries the URL, a query, a header or a body.
#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "connections/registry.h"
#include "platform/error.h"
#include "platform/http.h"
#include "platform/json.h"

namespace priceloom::connections {

inline constexpr std::size_t MAX_RESPONSE_BYTES = 5242880;
inline constexpr double TRANSPORT_TIMEOUT_SECONDS = 15.0;

// The endpoint, host or path lies outside the descriptor's allow-lists; nothing was built.
PRICELOOM_ERROR_CLASS(EndpointNotAllowedError, Error, "EndpointNotAllowedError");

class BrokerHttpError : public Error {
 public:
  BrokerHttpError(std::string provider_status, std::string message, std::optional<int> status_code = std::nullopt,
                  Json payload = nullptr, std::optional<int> retry_after = std::nullopt);
  std::string_view type_name() const noexcept override { return "BrokerHttpError"; }
  const std::string& provider_status() const noexcept { return provider_status_; }
  const std::optional<int>& status_code() const noexcept { return status_code_; }
  // the error answer's body when it is a JSON object, else null; never in any text form
  const Json& payload() const noexcept { return payload_; }
  const std::optional<int>& retry_after() const noexcept { return retry_after_; }
  // what became of a request that got no answer (timed out, refused), in Korean; never its content
  const std::optional<std::string>& unanswered() const noexcept { return unanswered_; }
  BrokerHttpError& with_unanswered(std::optional<std::string> why) {
    unanswered_ = std::move(why);
    return *this;
  }
  // BrokerHttpError(provider_status='rate_limited', status_code=429)
  std::string repr() const;

 private:
  std::string provider_status_;
  std::optional<int> status_code_;
  Json payload_;
  std::optional<int> retry_after_;
  std::optional<std::string> unanswered_;
};

class SafeHttpResponse {
 public:
  SafeHttpResponse(int status_code, Json payload, const http::Fields& headers);
  int status_code() const noexcept { return status_code_; }
  // the parsed body; null when it was not JSON
  const Json& json() const noexcept { return payload_; }
  // case-insensitive; null for the credential and cookie headers, which are never handed out
  std::optional<std::string> get_header(std::string_view name) const;
  // SafeHttpResponse(status=200)
  std::string repr() const;

 private:
  int status_code_;
  Json payload_;
  std::map<std::string, std::string> headers_;  // lower-cased names, last value wins
};

// "rate_limited" for 429, "authentication_failed" for 401 and 403, else "provider_unavailable"
std::string status_for(int code);

// What one broker call sends besides the endpoint: each part optional.
struct BrokerCall {
  http::Fields headers;
  std::optional<http::Fields> params;
  std::optional<Json> json_body;
  std::optional<http::Fields> form_body;
  // numbers no double holds exactly (prices sent as JSON numbers) stay exact numbers
  bool exact_numbers = false;
};

// The scheme check of a broker origin: https, or plain http on a loopback override only.
bool broker_origin_needs_https(std::string_view origin);

class BrokerHttpTransport {
 public:
  // transport nullptr: the process transport
  explicit BrokerHttpTransport(std::shared_ptr<http::Transport> transport = nullptr,
                               double timeout = TRANSPORT_TIMEOUT_SECONDS);
  SafeHttpResponse request(const ProviderDescriptor& descriptor, std::string_view endpoint_id,
                           std::string_view profile, const BrokerCall& call = {}) const;

 private:
  std::shared_ptr<http::Transport> transport_;
  double timeout_;
};

// One sending of a broker request on `transport` (nullptr: the process transport), never
// retried. Over `MAX_RESPONSE_BYTES` decoded bytes gives nullopt, whether the transport
// stopped the transfer or delivered it whole.
std::optional<http::Response> send_broker_request(const std::shared_ptr<http::Transport>& transport,
                                                  http::Request request);

}  // namespace priceloom::connections
