#pragma once
// Web requests: one Transport interface (curl in the product, a fake in tests), typed
// errors for requests that get no response, and fetch(), the request function of the
// data sources (query building, retries, per-host cap on requests in flight).
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/error.h"
#include "platform/json.h"

namespace priceloom {
class CallContext;
}  // namespace priceloom

namespace priceloom::http {

using Fields = std::vector<std::pair<std::string, std::string>>;

struct Request {
  std::string method = "GET";
  std::string url;                 // full address, query included
  Fields headers;                  // extra headers, in order
  std::optional<std::string> body;  // sent as is (set Content-Type in headers)
  // The source's time for the whole request, redirects included. A wait for room in the budget of
  // bodies in memory (see body_budget_bytes) is the program's and is not counted; the call's own
  // deadline counts everything.
  std::chrono::milliseconds timeout{20000};
  // Redirects are followed only with the same scheme to the request's own host or one of
  // `redirect_hosts` (the source's other configured hosts); any other target fails with
  // RedirectRefusedError before anything is sent to it.
  bool follow_redirects = true;
  bool prefer_http2 = false;  // ask for HTTP/2 over TLS (HTTP/1.1 where it is not offered)
  std::vector<std::string> redirect_hosts;
  // Decoded body bytes kept at most (kDefaultMaxBodyBytes when unset): a longer body stops
  // the transfer and fails with ResponseTooLargeError, so a huge or gzip-bomb answer is
  // bounded while it arrives.
  std::optional<std::size_t> max_body_bytes;
  // only https, also for redirects
  bool https_only = false;
};

// Large enough for the biggest real answers (SEC filing documents, the stock-master archives).
inline constexpr std::size_t kDefaultMaxBodyBytes = std::size_t{128} << 20;

// All response bodies of the process together, as they arrive decoded and while the answers
// holding them live, stay within one budget (settings::http_body_budget_bytes()): a transfer
// that would pass it waits for room (see take_body_budget), else fails with
// ResponseTooLargeError, so many large or gzip-bomb answers at once cannot take the memory that
// one is denied.
// Each host's bodies hold at most half of it, so one source's large answers leave room for the
// others (what answers become is no host's and takes the whole budget as the calls need);
// the first kSmallAnswerBytes of any body are always admitted (counted, never refused).
std::size_t body_budget_bytes();       // the budget
std::size_t body_bytes_in_memory();    // bytes counted against it now
inline constexpr std::size_t kSmallAnswerBytes = std::size_t{1} << 20;

// Bodies and what is made of them are counted for the call they were made in (its id; 0
// outside a call). A call with a deadline that finds no room waits its turn, older calls first,
// until the room comes or the call stops; should every call holding memory be waiting, so that
// none can go on, the youngest of them gives way (its claims are refused and the call is told
// so: CallContext::take_gave_way). A claim larger than the budget, counting what its call
// already holds, is refused at once. Other claims wait as set (testing::set_body_budget).
std::uint64_t budget_owner();  // the current call's id, 0 outside a call

// What an answer becomes (its decoded text, the tree parsed from it) counted against the same
// budget while it is built: `bytes` taken when there is room (see above), else false.
bool take_body_budget(std::size_t bytes, std::uint64_t owner);
void give_body_budget(std::size_t bytes, std::uint64_t owner);
// `bytes` taken for `owner`, given back when the returned hold is dropped (null for none)
std::shared_ptr<const void> hold_taken_budget(std::size_t bytes, std::uint64_t owner);
// `bytes` taken for `owner` stay counted until the current call is answered, when that call is
// `owner` (true); else nothing changes (false)
bool keep_taken_for_call(std::size_t bytes, std::uint64_t owner);
// After a claim of `bytes` was refused on this thread: stops as the call does when it
// stopped (or gave way), else throws ResponseTooLargeError, saying whether the claim can never be
// given (larger than the budget counting what its call holds, or kept out by its own call's
// memory alone: the setting is too small for the answer) or found no room now. `what` names what
// was claimed, for the detail.
[[noreturn]] void throw_budget_refusal(std::size_t bytes, std::string_view what);
// `bytes` already in memory for the current call (a result it built, until it is sent), counted
// room or not, until the returned hold is dropped.
std::shared_ptr<const void> count_in_body_budget(std::size_t bytes);
// Room for `bytes` a call is about to build from answers (a table, rows), taken at once as a read
// takes it (waiting its turn; throw_budget_refusal when none comes) and counted until the claim,
// or the hold it is handed over to, is dropped. Up to kSmallAnswerBytes is always admitted.
class BudgetClaim {
 public:
  BudgetClaim(std::size_t bytes, std::string_view what);
  ~BudgetClaim();
  BudgetClaim(const BudgetClaim&) = delete;
  BudgetClaim& operator=(const BudgetClaim&) = delete;
  // what the claim counts lives on in the returned hold (null when it counts nothing)
  std::shared_ptr<const void> hand_over();
  // what it counts went into the call's answer: counted until the call is answered
  void keep_for_call();

 private:
  std::uint64_t owner_;
  std::size_t bytes_;
};
// For a call that gave way and holds nothing now: waits its turn as a claim of `bytes` would,
// without taking it. false when the call stopped first.
bool wait_for_body_budget_turn(std::size_t bytes);
namespace testing {
// Another budget and wait for room (tests); nullopt restores the setting and the default wait.
void set_body_budget(std::optional<std::size_t> bytes, std::chrono::milliseconds wait = std::chrono::milliseconds(2000));
// Claims that have had to wait for room in the budget since the start, in line or not (tests
// wait on it; a claim counts once, as it starts to wait).
std::size_t body_budget_waits();
}  // namespace testing

struct Response {
  int status_code = 0;
  std::string content;  // raw body bytes (decompressed)
  // The body's share of the process budget of bodies in memory (see body_budget_bytes), given
  // back when the last copy of this response is gone.
  std::shared_ptr<const void> budget_hold;
  // the room of the copy text_view decoded (see there)
  mutable std::shared_ptr<const void> decoded_hold;
  Fields headers;       // response headers of the final answer, names lower-cased
  std::string url;      // final address after redirects
  std::string http_version;  // negotiated protocol version ("1.1", "2"); empty when unknown

  std::optional<std::string> header(std::string_view name) const;  // case-insensitive
  // body as text: charset from Content-Type (euc-kr/cp949 decoded), UTF-8 otherwise (lossy)
  std::string text() const;
  // The same text without a copy where the body already is valid UTF-8 text: a view of the body,
  // else of `decoded`, which then holds text() and is counted against the budget of bodies in
  // memory until this response is dropped. Valid while both live.
  std::string_view text_view(std::string& decoded) const;
  // body as JSON; raises pyjson::JsonDecodeError when it is not JSON
  Json json() const;
  bool ok() const { return status_code >= 200 && status_code < 400; }
  // raises HttpStatusError for 4xx and 5xx
  void raise_for_status() const;
};

// Errors of requests that get no response. Type names are what the failure classification reads.
PRICELOOM_ERROR_CLASS(TransportError, Error, "TransportError");
// libcurl cannot be loaded, so nothing was sent; the message names the library and its package
PRICELOOM_ERROR_CLASS(HttpLibraryMissing, TransportError, "HttpLibraryMissing");
inline constexpr std::string_view HTTP_LIBRARY_MISSING =
    "HTTP 요청에 필요한 libcurl 라이브러리(libcurl.so.4)를 불러올 수 없어 요청을 보내지 못했어요. "
    "libcurl4 패키지를 설치한 뒤 다시 시도하세요.";
// Loads libcurl if it is not loaded yet; HttpLibraryMissing when it cannot be.
void require_http_library();
// Loads and sets up libcurl now if it is not yet, failing quietly (a request says so when it
// needs it): done early, off the first request's way. A request that comes meanwhile waits for
// that load; it is never loaded twice.
void load_http_library() noexcept;
PRICELOOM_ERROR_CLASS(TimeoutError, TransportError, "TimeoutError");
PRICELOOM_ERROR_CLASS(ConnectError, TransportError, "ConnectError");
PRICELOOM_ERROR_CLASS(SslError, TransportError, "SSLError");
// name resolution failure; its message holds "name or service not known"
PRICELOOM_ERROR_CLASS(DnsError, TransportError, "gaierror");
PRICELOOM_ERROR_CLASS(TooManyRedirectsError, TransportError, "TooManyRedirects");
// a redirect to another host or scheme than the request's configured ones
PRICELOOM_ERROR_CLASS(RedirectRefusedError, TransportError, "RedirectRefused");
// the decoded body passed the request's cap, or the process budget of bodies held no room for
// it; the transfer was stopped
PRICELOOM_ERROR_CLASS(ResponseTooLargeError, TransportError, "ResponseTooLarge");
// a header name or value holding CR, LF or NUL (it would become a header line of its own);
// refused before anything is sent
PRICELOOM_ERROR_CLASS(InvalidHeaderError, TransportError, "InvalidHeaderError");
// an https-only request whose address is not https; refused before anything is sent
PRICELOOM_ERROR_CLASS(HttpsRequiredError, TransportError, "HttpsRequiredError");
// raise_for_status; message like "Client error '404 Not Found' for url '...'"
class HttpStatusError : public Error {
 public:
  HttpStatusError(std::string message, int status_code);
  std::string_view type_name() const noexcept override { return "HTTPStatusError"; }
  int status_code() const noexcept { return status_code_; }

 private:
  int status_code_;
};

// An answer whose status is outside 2xx is the failure of the source that gave it, whatever its
// body: an error page or error JSON read as the data could pass for "no rows", a changed format
// or an unknown code. Raises HttpStatusError("{what}: {who} 오류로 응답했어요(HTTP N). 잠시 후 다시
// 시도해 주세요.") with the library's status error (and the address) as its cause; `who` is the
// source with its particle ("네이버가").
[[noreturn]] void throw_status_failure(const Response& response, std::string_view what, std::string_view who);
void raise_if_failed(const Response& response, std::string_view what, std::string_view who);

class Transport {
 public:
  virtual ~Transport() = default;
  // Returns a response for every HTTP status; throws a TransportError subclass when none came.
  virtual Response send(const Request& request) = 0;
};

// libcurl: connection reuse, gzip/deflate, redirects followed hop by hop (see Request) with
// the final URL kept, one time-out of the source's time over all hops (see Request::timeout),
// the body cap, typed errors. A handle whose
// transfer failed is closed, never reused. Thread-safe.
class CurlTransport : public Transport {
 public:
  CurlTransport();
  ~CurlTransport() override;
  Response send(const Request& request) override;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

namespace detail {
// The typed error of a failed curl transfer: `code` is a CURLcode, `curl_text` curl's own
// message, `host` the request's host (for the English detail only).
[[noreturn]] void raise_curl_error(int code, std::string_view curl_text, std::string_view host);
}  // namespace detail

// For tests: answers by method and path (or full URL), records every request.
class FakeTransport : public Transport {
 public:
  using Handler = std::function<Response(const Request&)>;
  // `target` is a path ("/api/x", matched against the URL's path, query ignored) or a full URL
  // prefix ("https://host/api/x"); `method` "*" matches any. Later routes win over earlier ones.
  void route(std::string method, std::string target, Handler handler);
  void route(std::string method, std::string target, Response response);
  // a route that throws (outages in tests)
  void fail(std::string method, std::string target, std::function<void()> thrower);
  Response send(const Request& request) override;  // no route: a 404 response with an empty body
  std::vector<Request> requests() const;
  std::size_t count(std::string_view path_or_url_prefix) const;
  void clear_requests();

 private:
  mutable std::mutex mu_;
  struct Route {
    std::string method, target;
    Handler handler;
  };
  std::vector<Route> routes_;
  std::vector<Request> requests_;
};

// Helpers to make responses in tests and fakes.
Response make_response(int status, std::string body, std::string content_type = "application/json; charset=utf-8");

// The process transport (CurlTransport unless a test installed another).
Transport& transport();
void set_transport(std::shared_ptr<Transport> t);  // nullptr restores curl

// The one URL builder: `base` as given, then ?k=v&... with every key and value percent-encoded
// (urlencode with quote_plus). An existing query in base is extended with &.
std::string build_url(std::string_view base, const Fields& params);
// A path segment from outside text, percent-encoded (no '/' passes).
std::string path_segment(std::string_view text);
// "application/x-www-form-urlencoded" body of form fields, in order
std::string form_body(const Fields& fields);
// parts of a URL
std::string url_host(std::string_view url);
std::string url_path(std::string_view url);
std::string url_scheme(std::string_view url);  // lower-cased, "" when none

// Whether a redirect from `from` may go to `to` (absolute): same scheme, and the host of
// `from` or one of `other_hosts` (host names or origins).
bool redirect_allowed(std::string_view from, std::string_view to, const std::vector<std::string>& other_hosts = {});
// Throws InvalidHeaderError for a header name or value holding CR, LF or NUL, or an empty name.
void check_headers(const Fields& headers);

namespace detail {
struct PlaceLending;  // lends a thread's places while it waits for memory
}  // namespace detail

// A cap on requests in flight (a host's, a source's own), taken by RequestPlace.
class RequestSlots {
 public:
  RequestSlots() = default;
  RequestSlots(const RequestSlots&) = delete;
  RequestSlots& operator=(const RequestSlots&) = delete;

 private:
  friend class RequestPlace;
  friend struct detail::PlaceLending;
  // waits for one of `limit` places; a call that stops first leaves the line: false when
  // `quiet`, else CallStoppedError
  // (`setting`: the cap's environment variable, named to a call that stops while it waits)
  bool take(int limit, bool quiet, const char* setting = nullptr);
  void give();

  std::mutex mu_;
  std::condition_variable cv_;
  int in_flight_ = 0;
};

// A place among `slots`, held by the thread that took it until it goes out of scope. While that
// thread waits for room in the budget of bodies in memory, its places are lent, so quick
// requests beside a large answer that waits for memory go on; it takes them back before it goes
// on. Waiting for a place, a call that stops leaves the line with CallStoppedError. The call
// hears of its waits and places (CallContext::waiting_for_place, holding_place), so a deadline
// passed in that line is not put down to the source; `setting` names the variable of the cap.
class RequestPlace {
 public:
  RequestPlace(RequestSlots& slots, int limit, const char* setting = nullptr);
  ~RequestPlace();
  RequestPlace(const RequestPlace&) = delete;
  RequestPlace& operator=(const RequestPlace&) = delete;

 private:
  friend struct detail::PlaceLending;
  RequestSlots& slots_;
  int limit_;
  const char* setting_;
  CallContext* call_;  // of the thread that took it (nullptr: none)
  bool held_ = false;
  RequestPlace* outer_ = nullptr;  // the place this thread took before, still held
};

// One sending through `t` under the per-host cap on requests in flight: no retry, no added
// header. For requests that must never go out twice (token issues, broker calls).
Response send_capped(Transport& t, const Request& request);

struct FetchOptions {
  Fields params;                       // query keys and values
  Fields headers;                      // extra headers ("Referer", ...)
  std::optional<Fields> data;          // form fields: the request becomes a form POST
  std::optional<std::string> json_body;  // JSON body: a POST with Content-Type application/json
  std::optional<std::string> method;   // overrides GET/POST
  int max_retries = 2;                 // retries after a transport error or a 502/503/504 (so 3 tries)
  std::chrono::milliseconds timeout{15000};
  bool follow_redirects = true;
  std::vector<std::string> redirect_hosts;     // see Request
  std::optional<std::size_t> max_body_bytes;  // see Request
};

// The data sources' request: a browser-like User-Agent and Accept-Encoding unless given,
// retries with a short back-off on transport errors and 502/503/504, at most
// settings::http_max_in_flight_per_host() requests in flight per host.
// Returns a response for every status; transport errors reach the caller unchanged (a refused
// redirect, a body over the cap and a bad header are not retried).
Response fetch(std::string_view url, const FetchOptions& options = {});

}  // namespace priceloom::http
