/*
 * Builds the portal's request addresses, sends its GET requests and sorts the answers into parsed
 * JSON, a failed status, an unreadable shape or an unknown code. A request runs through get,
 * raise_if_failed and read_json in that order, so a body is parsed only after its status has
 * passed; a 404 in api_json_or_unknown_code is the exception and is parsed first. api_list and
 * is_unknown_code work on values already parsed and send nothing. The market-section memo is
 * shared by all threads, and its accessors take one mutex.
 */
#include "hanweb/access.h"

#include <mutex>
#include <new>
#include <unordered_map>

#include "platform/metrics.h"
#include "platform/pytext.h"
#include "platform/settings.h"

namespace priceloom::hanweb {

// ---- base addresses --------------------------------------------------------------------

std::string base_url() { return settings::endpoint("HANWEB_FINANCE", "https://finance.naver.com"); }
std::string fchart_url() { return settings::endpoint("HANWEB_FCHART", "https://fchart.stock.naver.com") + "/siseJson.nhn"; }
std::string sise_json_url() { return settings::endpoint("HANWEB_SISE", "https://api.finance.naver.com") + "/siseJson.naver"; }
std::string minute_chart_url(std::string_view code) {
  return settings::endpoint("HANWEB_MINUTE_CHART", "https://api.stock.naver.com") + "/chart/domestic/item/" +
         path_part(code) + "/minute";
}
std::string mstock_origin() { return settings::endpoint("HANWEB_MSTOCK", "https://m.stock.naver.com"); }
std::string mstock_api() { return mstock_origin() + "/api"; }
std::string stock_origin() { return settings::endpoint("HANWEB_STOCK", "https://stock.naver.com"); }
std::string stock_api() { return stock_origin() + "/api"; }
std::string polling_api() { return settings::endpoint("HANWEB_POLLING", "https://polling.finance.naver.com") + "/api"; }
std::string hanweb_search_url() { return settings::endpoint("HANWEB_SEARCH", "https://search.naver.com") + "/search.naver"; }

std::string stock_host() {
  std::string origin = stock_origin();
  auto pos = origin.find("://");
  std::string rest = pos == std::string::npos ? origin : origin.substr(pos + 3);
  while (!rest.empty() && rest.back() == '/') rest.pop_back();
  return rest;
}

std::string path_part(std::string_view text) { return http::path_segment(text); }

// ---- errors ------------------------------------------------------------------------------

HanwebParseError::HanwebParseError(std::string message, std::optional<std::string> detail)
    : RuntimeError(std::move(message), std::move(detail)) {
  // the source-health event must never disturb whoever builds the error
  try {
    // Read through the base class: both parameters were already handed over with std::move in the
    // initializer list.
    Json fields = Json::object();
    fields["message"] = this->message();
    fields["detail"] = this->detail() ? Json(*this->detail()) : Json(nullptr);
    metrics::record_source_event("hanweb", "format_anomaly", fields);
  } catch (...) {
  }
}

std::string code_not_found_message(std::string_view code) {
  return "종목코드(" + std::string(code) + ")를 찾지 못했어요. 6자리 코드가 맞는지 확인하거나 종목명으로 다시 검색해 주세요.";
}

// The base class is initialized before code_, so the default text is built from `code` before it
// is moved into the member.
HanwebCodeNotFoundError::HanwebCodeNotFoundError(std::string code, std::optional<std::string> message)
    : LookupFailedError(message && !message->empty() ? *message : code_not_found_message(code)), code_(std::move(code)) {}

// ---- requests ----------------------------------------------------------------------------

void raise_if_failed(const http::Response& response, std::string_view what) { http::raise_if_failed(response, what, "네이버가"); }

namespace {

// the body read as JSON, or nullopt with the decoding failure; an answer too large to read, or
// no memory to read it, is no format change and raises
std::optional<Json> try_json(const http::Response& response, std::exception_ptr& failure) {
  // Handlers are tried in order, so the two rethrows must stay above the std::exception one; below
  // it, a bad_alloc would be taken for a body that is not JSON.
  try {
    return response.json();
  } catch (const http::ResponseTooLargeError&) {
    throw;
  } catch (const std::bad_alloc&) {
    throw;
  } catch (const std::exception&) {
    // Holding the exception_ptr keeps the decoding failure alive after this handler ends, so
    // read_json can attach it as the cause.
    failure = std::current_exception();
    return std::nullopt;
  }
}

// Call it after raise_if_failed: any undecodable body becomes a HanwebParseError here, so an HTML
// error page would otherwise be reported as a changed format.
Json read_json(const http::Response& response, const std::string& url, std::string_view what) {
  std::exception_ptr failure;
  if (std::optional<Json> answer = try_json(response, failure)) return std::move(*answer);
  HanwebParseError error(std::string(what) + ": 네이버 응답 형식이 예상과 달라요.",
                         "non-json status=" + std::to_string(response.status_code) + " url=" + url);
  error.set_cause(failure);
  throw error;
}

http::Response get(const std::string& url, const http::Fields& params, int max_retries) {
  http::FetchOptions options;
  options.params = params;
  options.max_retries = max_retries;
  return http::fetch(url, options);
}

}  // namespace

Json api_json(const std::string& url, std::string_view what, const http::Fields& params, int max_retries) {
  const http::Response response = get(url, params, max_retries);
  raise_if_failed(response, what);
  return read_json(response, url, what);
}

Json api_json_or_unknown_code(const std::string& url, std::string_view what, const http::Fields& params) {
  const http::Response response = get(url, params, http::FetchOptions{}.max_retries);
  if (response.status_code == 404) {
    // Filled but not used: a 404 that is not JSON, or matches neither shape, goes on to
    // raise_if_failed, so the caller gets the status error and not a parse error.
    std::exception_ptr not_json;
    std::optional<Json> answer = try_json(response, not_json);
    // the body is read against both of the portal's unknown-code shapes
    if (answer && is_unknown_code(answer, answer)) return std::move(*answer);
  }
  raise_if_failed(response, what);
  return read_json(response, url, what);
}

// Each way of having no list leaves `candidate` a non-array and meets at the single throw. With
// key "items", {"items": []} returns the empty list, while {"items": null}, {} and a null payload
// all raise.
Json api_list(Json payload, std::string_view what, std::optional<std::string_view> key) {
  Json candidate;  // null: absent
  if (!key) {
    candidate = std::move(payload);
  } else if (payload.is_object()) {
    // Moving the value out is fine because `payload` is this function's own by-value parameter.
    if (auto it = payload.find(std::string(*key)); it != payload.end()) candidate = std::move(*it);
  } else if (pytext::truthy(payload)) {
    // a list, text or number cannot hold the key: the shape changed
    candidate = nullptr;
  }
  if (candidate.is_array()) return candidate;
  std::string name = key && !key->empty() ? std::string(*key) : "root";
  throw HanwebParseError(std::string(what) + ": 응답에서 목록을 찾지 못했어요.", "list key missing: " + name);
}

// ---- unknown-code detectors ------------------------------------------------------------------

namespace {
// `obj` must be an object. Null counts as absent; with empty_when_falsy a falsy value does too,
// otherwise it is turned into text.
std::string text_or_empty(const Json& obj, const char* key, bool empty_when_falsy) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return "";
  if (empty_when_falsy && !pytext::truthy(*it)) return "";
  return pytext::py_str(*it);
}
}  // namespace

bool is_unknown_code(const std::optional<Json>& detail, const std::optional<Json>& sosok) {
  if (sosok && sosok->is_object()) {
    if (pytext::upper(text_or_empty(*sosok, "sosok", true)) == "INVALID_ITEMCODE") return true;
  }
  if (detail && detail->is_object()) {
    auto item = detail->find("itemcode");
    // A usable itemcode settles it: the message is then not searched, so a stock that was found is
    // never read as unknown because of its wording.
    if (item == detail->end() || !pytext::truthy(*item)) {
      std::string said =
          pytext::lower(text_or_empty(*detail, "message", false) + " " + text_or_empty(*detail, "result", false));
      if (said.find("invalid item code") != std::string::npos || said.find("not found") != std::string::npos) return true;
    }
  }
  return false;
}

// Compiled once, on the first call. kDotAll lets the alert text run over several lines.
const Regex& wisereport_bounce_re() {
  static const Regex re(R"(<script>\s*alert\(.*?\);\s*location\.replace\()", Regex::kDotAll);
  return re;
}

// An absent page is searched as empty text and gives false. 900 Hangul syllables take 2700 bytes
// in UTF-8, so they pass the byte bound, are counted as under 2000 characters and are searched; a
// page of exactly 2000 characters is not.
bool wisereport_bounced(const std::optional<std::string_view>& html) {
  std::string_view text = html ? *html : std::string_view();
  // cheap byte bound first: 2000 characters take at least 2000 bytes
  if (text.size() >= 2000 && pytext::length(text) >= 2000) return false;
  return wisereport_bounce_re().contains(text);
}

std::string cache_operation(std::string_view name) { return "hanweb." + std::string(name); }

// ---- market-section memo -----------------------------------------------------------------------

namespace {
std::mutex& memo_mutex() {
  static std::mutex mu;
  return mu;
}
// Touch the map only while holding memo_mutex().
std::unordered_map<std::string, std::string>& memo() {
  static std::unordered_map<std::string, std::string> m;
  return m;
}
}  // namespace

std::optional<std::string> sosok_memo_get(std::string_view code) {
  std::lock_guard lock(memo_mutex());
  auto it = memo().find(std::string(code));
  if (it == memo().end()) return std::nullopt;
  // Copied out while the lock is held, since a later put or clear could change or destroy the
  // stored string.
  return it->second;
}

// A second put for the same code replaces the earlier section.
void sosok_memo_put(std::string code, std::string section) {
  std::lock_guard lock(memo_mutex());
  memo()[std::move(code)] = std::move(section);
}

void sosok_memo_clear_for_tests() {
  std::lock_guard lock(memo_mutex());
  memo().clear();
}

}  // namespace priceloom::hanweb
