/*
 * Sends the SEC requests and returns their bodies as JSON or text. Both public getters go through
 * sec_get, which takes a slot from the shared pacer before each hop, follows redirects itself and
 * turns a final status outside 200 to 299 into an exception. Errors leave the getters unwrapped;
 * callers add their own prefix through throw_sec_fetch_error. The pacer and the headers are
 * created on first use and then shared by the whole process.
 */
#include "us/us_filings_request.h"

#include "surface/fault_kinds.h"

#include <thread>
#include <utility>

#include <fmt/format.h>

#include "platform/settings.h"
#include "platform/lazy_library.h"

namespace priceloom::us {
namespace {

// The deployment's contact for the User-Agent when PRICELOOM_SEC_CONTACT is not set.
constexpr std::string_view kBuiltInSecContact = "priceloom@harborline.invalid";

// Gives an empty view when there is no "://". The result points into the argument, which must
// outlive it.
std::string_view scheme_of(std::string_view url) {
  auto colon = url.find("://");
  return colon == std::string_view::npos ? std::string_view{} : url.substr(0, colon);
}

// Folds ASCII letters only, so the result does not depend on the locale.
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// The absolute address a Location header points to, seen from `base`.
std::string resolve_location(const std::string& base, std::string_view location) {
  if (location.find("://") != std::string_view::npos) {
    // only an absolute URL when the scheme is made of scheme characters
    auto scheme = location.substr(0, location.find("://"));
    // "://" may also stand inside a query: in a path such as /go?to= followed by a full URL, the
    // text before it contains "/" and "?", so the location is treated as relative.
    bool plain = !scheme.empty();
    for (char c : scheme)
      if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'))
        plain = false;
    if (plain) return std::string(location);
  }
  std::string_view scheme = scheme_of(base);
  // The 3 skips "://". The search for the path must start after it, or the slashes of the scheme
  // would be taken for the path.
  std::size_t authority_start = scheme.size() + 3;
  std::size_t path_start = base.find_first_of("/?#", authority_start);
  std::string origin = base.substr(0, path_start == std::string::npos ? base.size() : path_start);
  if (location.starts_with("//")) return std::string(scheme) + ":" + std::string(location);
  if (location.starts_with("/")) return origin + std::string(location);
  std::string path = path_start == std::string::npos ? "/" : base.substr(path_start);
  path = path.substr(0, path.find_first_of("?#"));
  if (location.starts_with("?")) return origin + path + std::string(location);
  auto slash = path.rfind('/');
  // The last segment is replaced: base path /a/b.json with location c.json gives /a/c.json. A base
  // with a query but no path leaves an empty path here, which becomes "/".
  path = slash == std::string::npos ? "/" : path.substr(0, slash + 1);
  return origin + path + std::string(location);
}

// Other 3xx codes, and a redirect without a Location, are not followed and end as HttpStatusError
// in sec_get.
bool is_redirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

http::Response sec_get(const std::string& url) {
  http::FetchOptions options;
  options.headers = sec_headers();
  // A retry inside fetch would send more requests than the slots taken from the pacer below.
  options.max_retries = 0;
  options.timeout = kSecTimeout;
  // Redirects are followed here, hop by hop, so a hop to another scheme is refused before
  // anything is sent to it.
  options.follow_redirects = false;
  std::string current = url;
  for (int hop = 0;; ++hop) {
    sec_pacer().acquire();
    http::Response response = http::fetch(current, options);
    auto location = response.header("location");
    if (is_redirect(response.status_code) && location && !location->empty()) {
      // hop starts at 0, so a limit of 2 would follow two redirects and throw on the third, after
      // three requests.
      if (hop >= kSecMaxRedirects) throw http::TooManyRedirectsError("SEC 요청의 리디렉션이 너무 많아요.");
      std::string next = resolve_location(current, *location);
      if (!iequals(scheme_of(next), scheme_of(current)))
        throw RedirectSchemeError("SEC 요청이 다른 프로토콜로 리디렉션되어 중단했어요.");
      // only among the configured SEC hosts: another host's page is never taken for a filing
      if (!http::redirect_allowed(current, next, {sec_www_host(), sec_data_host()}))
        throw http::RedirectRefusedError("SEC 요청이 설정된 SEC 주소 밖으로 리디렉션되어 중단했어요.");
      // The next Location is resolved and checked against this address, not against the first one.
      current = std::move(next);
      continue;
    }
    if (response.status_code < 200 || response.status_code > 299)
      throw http::HttpStatusError(fmt::format("HTTP {}", response.status_code), response.status_code);
    return response;
  }
}

}  // namespace

// This host and the one below serve both to build request addresses and to limit redirects, so an
// overridden endpoint changes the two together.
std::string sec_www_host() { return settings::endpoint("SEC_WWW", "https://www.sec.gov"); }
std::string sec_data_host() { return settings::endpoint("SEC_DATA", "https://data.sec.gov"); }

std::string build_sec_user_agent(std::string_view version, std::string_view contact) {
  return fmt::format("PriceLoom/{} ({})", version, contact);
}

std::string sec_contact_from(const std::optional<std::string>& env_value) {
  return env_value ? *env_value : std::string(kBuiltInSecContact);
}

// Built once on first use, so a contact changed in the environment later has no effect in a
// running process.
const http::Fields& sec_headers() {
  static const http::Fields headers = {
      {"User-Agent", build_sec_user_agent(settings::product_version(),
                                          sec_contact_from(settings::env("PRICELOOM_SEC_CONTACT")))},
      {"Accept-Encoding", "gzip, deflate"},
  };
  return headers;
}

// A maximum of 0 is raised to 1, because acquire would otherwise read the front of an empty queue.
// Empty clock or sleep functions are replaced by the steady clock and a real sleep.
RequestPacer::RequestPacer(std::size_t max_requests, std::chrono::milliseconds window, NowFn now, SleepFn sleep_until)
    : max_requests_(max_requests == 0 ? 1 : max_requests),
      window_(window),
      now_(now ? std::move(now) : NowFn([] { return std::chrono::steady_clock::now(); })),
      sleep_until_(sleep_until ? std::move(sleep_until) : SleepFn([](TimePoint t) { std::this_thread::sleep_until(t); })) {}

// Reserves a start time so that a request begins no sooner than one window after the one
// max_requests places before it. With 10 per 1000 ms, ten calls at time 0 start at once, calls 11
// to 20 get 1000 and call 21 gets 2000.
RequestPacer::TimePoint RequestPacer::acquire() {
  TimePoint now = now_();
  TimePoint slot = now;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (starts_.size() >= max_requests_) {
      TimePoint free_at = starts_.front() + window_;
      if (free_at > slot) slot = free_at;
      starts_.pop_front();
    }
    // Recorded before the wait, even when it lies in the future, so later callers queue behind it.
    // The sleep happens outside the lock, so they can reserve meanwhile.
    starts_.push_back(slot);
  }
  ++issued_;
  if (slot > now) sleep_until_(slot);
  return slot;
}

RequestPacer& sec_pacer() {
  static RequestPacer pacer(10, std::chrono::milliseconds(1000));
  return pacer;
}

Json sec_get_json(const std::string& url) { return sec_get(url).json(); }

std::string sec_get_text(const std::string& url) { return sec_get(url).text(); }

// Call this only from a catch handler, with the exception being handled: the bare throw and
// current_exception both need it active, and without one the bare throw ends the program. Each
// path throws, so control never returns to the caller.
void throw_sec_fetch_error(std::string_view prefix, const std::exception& caught) {
  if (lazy::library_missing(caught)) throw;  // its own text names the library and the package
  SecFetchError error(std::string(prefix) + surface::failure_reason(caught));
  // Keeps the original exception available behind the new message.
  error.set_cause(std::current_exception());
  throw error;
}

// Pads to ten characters, so 12345 gives "0000012345"; a longer number is not cut.
std::string cik10(std::int64_t cik) {
  return fmt::format("{:010d}", cik);  // fmt pads after the sign, as Python does
}

}  // namespace priceloom::us
