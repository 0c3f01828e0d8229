#pragma once
// The one road to the SEC EDGAR service: identification headers, a 20-second time-out,
// redirects that keep the scheme, process-wide pacing, and the subsystem's failure type.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/error.h"
#include "platform/http.h"
#include "platform/json.h"

namespace priceloom::us {

// SEC 조회 실패. '데이터 없음'과 구분해야 하는 상태다.
// The message is a Korean prefix naming what was being read, then what happened in Korean with
// the type name of the error that caused it (attached as the cause) in parentheses; never the
// address nor that error's own English text.
PRICELOOM_ERROR_CLASS(SecFetchError, RuntimeError, "SecFetchError");

// A redirect that would change the scheme of the request (https to http, say).
using HttpTransportError = http::TransportError;
PRICELOOM_ERROR_CLASS(RedirectSchemeError, HttpTransportError, "RedirectSchemeError");
// The service answered JSON of a shape no caller can read (an array where an object belongs).
PRICELOOM_ERROR_CLASS(UnexpectedJsonShapeError, Error, "UnexpectedJsonShape");

// Hosts (settings PRICELOOM_ENDPOINT_SEC_WWW and PRICELOOM_ENDPOINT_SEC_DATA).
std::string sec_www_host();   // ticker file and filing archive
std::string sec_data_host();  // submissions and XBRL APIs

// "PriceLoom/<version> (<contact>)"
std::string build_sec_user_agent(std::string_view version, std::string_view contact);
// The contact: PRICELOOM_SEC_CONTACT when set (an empty value stays empty), else the built-in one.
std::string sec_contact_from(const std::optional<std::string>& env_value);
// Headers of every request, built once per process: User-Agent, then Accept-Encoding.
const http::Fields& sec_headers();

inline constexpr std::chrono::milliseconds kSecTimeout{20000};
inline constexpr int kSecMaxRedirects = 20;

// At most `max_requests` request starts within any `window`: a caller that would exceed it
// reserves the next free slot and sleeps until then (outside the lock).
class RequestPacer {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  using NowFn = std::function<TimePoint()>;
  using SleepFn = std::function<void(TimePoint)>;
  RequestPacer(std::size_t max_requests, std::chrono::milliseconds window, NowFn now = {}, SleepFn sleep_until = {});
  // Blocks until a request may start; returns the moment it was given.
  TimePoint acquire();
  // Slots given so far (one per request sent).
  std::uint64_t issued() const { return issued_.load(); }

 private:
  std::atomic<std::uint64_t> issued_{0};
  std::size_t max_requests_;
  std::chrono::milliseconds window_;
  NowFn now_;
  SleepFn sleep_until_;
  std::mutex mu_;
  std::deque<TimePoint> starts_;
};

// The process-wide pacer of SEC requests: ten a second, the service's fair-access limit.
RequestPacer& sec_pacer();

// GET `url` and the body as JSON / as text. Nothing is converted here: transport errors,
// HttpStatusError (any final status outside 2xx), RedirectSchemeError, TooManyRedirectsError
// and JsonDecodeError reach the caller, which turns them into SecFetchError.
Json sec_get_json(const std::string& url);
std::string sec_get_text(const std::string& url);

// Runs `fn`; an ordinary error becomes SecFetchError(prefix + surface::failure_reason of it)
// with it as the cause. Cancellation passes through unchanged.
template <class Fn>
auto sec_guard(std::string_view prefix, Fn&& fn) -> decltype(fn());

[[noreturn]] void throw_sec_fetch_error(std::string_view prefix, const std::exception& caught);

template <class Fn>
auto sec_guard(std::string_view prefix, Fn&& fn) -> decltype(fn()) {
  try {
    return fn();
  } catch (const CancelledError&) {
    throw;
  } catch (const std::exception& e) {
    throw_sec_fetch_error(prefix, e);
  }
}

// {cik:010d} as Python formats it (sign first, zero-filled to ten characters).
std::string cik10(std::int64_t cik);

}  // namespace priceloom::us
