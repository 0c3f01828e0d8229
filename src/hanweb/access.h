#pragma once
// Access layer of the Korean portal source: base addresses (each a host setting), the JSON
// request and list extraction, the portal's error model and the unknown-code detectors.
//
// Three outcomes are kept apart everywhere in hanweb and must never be confused:
//   - no data: an empty list or null, never an error;
//   - HanwebParseError: the portal answered in a shape we cannot read;
//   - HanwebCodeNotFoundError: the portal said plainly that the code does not exist.
// Requests that get no answer at all (refused, time-out, DNS) raise the transport's own
// errors (http::TransportError and subclasses), unchanged; an answer with an error status
// that cannot be read as the portal's JSON is a failed source (http::HttpStatusError).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/cache.h"
#include "platform/error.h"
#include "platform/http.h"
#include "platform/json.h"
#include "platform/regex.h"

namespace priceloom::hanweb {

// ---- base addresses --------------------------------------------------------------------
// Each host is a setting: PRICELOOM_ENDPOINT_<NAME> overrides the public origin
// (scheme://host[:port], no path); the fixed paths are appended here.
//   HANWEB_FINANCE      base_url()           finance site root
//   HANWEB_FCHART       fchart_url()         + "/siseJson.nhn"   bars by count
//   HANWEB_SISE         sise_json_url()      + "/siseJson.naver" bars by date range
//   HANWEB_MINUTE_CHART minute_chart_url()   + "/chart/domestic/item/{code}/minute"
//   HANWEB_MSTOCK       mstock_api()         + "/api"            (autocomplete: mstock_origin())
//   HANWEB_STOCK        stock_api()          + "/api"
//   HANWEB_POLLING      polling_api()        + "/api"
//   HANWEB_SEARCH       hanweb_search_url()  + "/search.naver"
std::string base_url();
std::string fchart_url();
std::string sise_json_url();
// the minute chart of one code; the code is percent-encoded as a path segment
std::string minute_chart_url(std::string_view code);
std::string mstock_origin();
std::string mstock_api();
std::string stock_origin();
std::string stock_api();
std::string polling_api();
std::string hanweb_search_url();
// The stock site's address without its scheme: host[:port], plus the path prefix an override
// may carry (what the portal's page links to stock pages start with).
std::string stock_host();

// Outside text (codes, names) as one path segment: percent-encoded, and never a dot segment
// ("." / "..") that would change which path is asked.
std::string path_part(std::string_view text);

// ---- errors ------------------------------------------------------------------------------
// The portal answered, but not in a shape we can read. `message` is Korean and reaches the
// user unchanged; `detail` is English diagnosis (addresses, keys) for stderr and metrics only.
// Building one records the source-health event ("hanweb", "format_anomaly").
class HanwebParseError : public RuntimeError {
 public:
  explicit HanwebParseError(std::string message, std::optional<std::string> detail = std::nullopt);
  std::string_view type_name() const noexcept override { return "HanwebParseError"; }
};

// The portal said the code does not exist (or is of the other kind: stock vs ETF).
// Unrelated to HanwebParseError: a handler of one never catches the other.
class HanwebCodeNotFoundError : public LookupFailedError {
 public:
  // empty or absent message: the default "종목코드(<code>)를 찾지 못했어요. ..." text
  explicit HanwebCodeNotFoundError(std::string code, std::optional<std::string> message = std::nullopt);
  std::string_view type_name() const noexcept override { return "HanwebCodeNotFoundError"; }
  const std::string& code() const noexcept { return code_; }

 private:
  std::string code_;
};

// The default text of HanwebCodeNotFoundError for a code.
std::string code_not_found_message(std::string_view code);

// Key under which a record lists the names of the fields it failed to read.
inline constexpr std::string_view PARSE_MISS_KEY = "_parse_miss";

// ---- requests ----------------------------------------------------------------------------
// An answer with a status outside 2xx is a failed source, whatever its body (http::raise_if_failed):
// http::HttpStatusError with the Korean "{what}: 네이버가 오류로 응답했어요(HTTP N). …" text.
void raise_if_failed(const http::Response& response, std::string_view what);

// _api_json: GET `url` with `params` (in order) and return the body read as JSON. A status
// outside 2xx raises as raise_if_failed does. A 2xx body that is not JSON:
// HanwebParseError(what + ": 네이버 응답 형식이 예상과 달라요.", "non-json status=<status> url=<url>"),
// with the decoding failure as its cause. Transport errors reach the caller unchanged. `what`
// is the Korean request label. `max_retries` as in http::FetchOptions; requests that must be
// sent once pass 0.
Json api_json(const std::string& url, std::string_view what, const http::Fields& params = {},
              int max_retries = http::FetchOptions{}.max_retries);
// As api_json, for the two requests whose 404 is the portal's own answer that it does not know
// the code (the stock detail, the market section): such a 404 JSON body is returned for
// is_unknown_code to read; any other error status raises.
Json api_json_or_unknown_code(const std::string& url, std::string_view what, const http::Fields& params = {});

// _api_list: the list under `key` of `payload` (no key: the payload itself). An empty list is
// a valid answer. Anything else: HanwebParseError(what + ": 응답에서 목록을 찾지 못했어요.",
// "list key missing: <key or root>"). A null/empty payload counts as an empty object; a
// non-empty payload that is not an object cannot hold the key and fails the same way.
Json api_list(Json payload, std::string_view what, std::optional<std::string_view> key = std::nullopt);

// ---- unknown-code detectors ------------------------------------------------------------------
// _is_unknown_code: the portal's two ways of saying a code does not exist. Each argument is
// a parsed answer, or nullopt when that request failed (a failure never reads as unknown).
//  - market section: {"sosok": "INVALID_ITEMCODE"} (any letter case)
//  - stock detail without itemcode whose message + " " + result mentions "invalid item code"
//    or "not found" (lower-cased)
bool is_unknown_code(const std::optional<Json>& detail, const std::optional<Json>& sosok);

// _WISEREPORT_BOUNCE_RE: the company-analysis site's alert-and-redirect script.
const Regex& wisereport_bounce_re();
// _wisereport_bounced: a page under 2000 characters (code points) holding that script.
bool wisereport_bounced(const std::optional<std::string_view>& html);

// ---- cache lifetimes (seconds: market open, closed) ---------------------------------------
namespace lifetimes {
inline constexpr cache::Lifetimes search_stock{600, 86400};
inline constexpr cache::Lifetimes search_stock_by_former_name{86400, 86400};
inline constexpr cache::Lifetimes get_ohlcv{300, 3600};
inline constexpr cache::Lifetimes get_regular_session_close{300, 3600};
inline constexpr cache::Lifetimes get_current_price{30, 3600};
inline constexpr cache::Lifetimes get_investor_flow{300, 7200};
inline constexpr cache::Lifetimes get_financials{3600, 86400};
inline constexpr cache::Lifetimes group_members_all{300, 3600};
inline constexpr cache::Lifetimes list_themes{300, 3600};
inline constexpr cache::Lifetimes get_theme_stocks{300, 3600};
inline constexpr cache::Lifetimes list_sectors{300, 3600};
inline constexpr cache::Lifetimes get_stock_sector{300, 3600};
}  // namespace lifetimes

// Cache key prefix of hanweb operations ("hanweb.get_ohlcv", ...).
std::string cache_operation(std::string_view name);

// ---- market-section memo (_SOSOK_CACHE) ----------------------------------------------------
// Code -> market-section text ("KOSPI", "ETF", ...). Process lifetime, successful readings
// only, never expired (a listing section does not change within a day). Thread-safe.
std::optional<std::string> sosok_memo_get(std::string_view code);
void sosok_memo_put(std::string code, std::string section);
// tests only: the memo otherwise lives as long as the process
void sosok_memo_clear_for_tests();

}  // namespace priceloom::hanweb
