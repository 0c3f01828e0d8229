/*
 * Reads quotes, PEG ratios and price history from Yahoo Finance and turns the answers into checked
 * JSON or tables. HttpClient describes a request as a Call; Session adds cookie and crumb, sends
 * it, classifies the answer and tries once more after a refused session or a rate limit. The
 * answer's entries are then matched to the symbol asked for before merge_quote or chart_to_history
 * reads them. Calls share the cookie jar, crumb and generation number under the session mutex,
 * which functions ending in _locked expect to be held. The cookie has to be there before the crumb
 * is asked for.
 */
#include "yahoo/client.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <random>
#include <span>
#include <thread>

#include "platform/call_context.h"
#include "platform/clock.h"
#include "platform/log.h"
#include "platform/parallel.h"
#include "platform/pyjson.h"
#include "platform/regex.h"
#include "platform/settings.h"

namespace priceloom::yahoo {

const char* const kRateLimitedMessage =
    "Yahoo Finance가 요청을 잠시 거부하고 있어요(요청 과다, HTTP 429). 잠시 후 다시 시도해 주세요.";

namespace {

constexpr std::string_view kUserAgent =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/131.0.0.0 "
    "Safari/537.36";
constexpr std::string_view kAcceptJson = "application/json,text/plain,*/*";
constexpr std::string_view kAcceptHtml = "text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8";
constexpr std::string_view kAcceptLanguage = "en-US,en;q=0.9";
constexpr int kMaxCookieHops = 6;

std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string_view trim_ws(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// Only the first 2048 bytes are lowered and searched, so a large body costs little. A body whose
// first visible character is an angle bracket counts as HTML, which takes in XML too.
bool looks_html(std::string_view body) {
  std::string head = lower_ascii(body.substr(0, std::min<std::size_t>(body.size(), 2048)));
  std::string_view t = trim_ws(head);
  return (!t.empty() && t.front() == '<') || head.find("<html") != std::string::npos;
}

// A cheap look at the first visible character, not a parse: broken JSON passes here and fails in
// the reader. A bare number or string does not count.
bool looks_json(std::string_view body) {
  std::string_view t = trim_ws(body);
  return !t.empty() && (t.front() == '{' || t.front() == '[');
}

// rfind from position 0 tests the start only, so a page that merely mentions the phrase further
// down does not count as a refusal.
bool too_many_requests_body(std::string_view body) {
  return trim_ws(body).rfind("Too Many Requests", 0) == 0;
}

// Text that is not a whole number, or too large for an int, gives the fallback with a warning,
// while a readable number is held to the range: between 1 and 64, "200" gives 64 and "8x" gives
// the fallback.
int env_int(std::string_view name, int fallback, int lo, int hi) {
  auto v = settings::env_nonempty(name);
  if (!v) return fallback;
  std::string_view s = trim_ws(*v);
  int n = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  if (ec != std::errc() || ptr != s.data() + s.size()) {
    log::warning(std::string(name) + " is not a whole number; using the default");
    return fallback;
  }
  return std::clamp(n, lo, hi);
}

// The error envelope most answers carry: {"<top>": {"result": ..., "error": {"code", "description"}}}.
struct Envelope {
  bool present = false;
  std::string code;
  std::string description;
};

// An error object at the top wins; otherwise the first one found a level down is taken, whatever
// its parent is called, so one reader serves the chart, quote and other answers. An error that is
// null is no object and leaves present false.
Envelope error_envelope(const Json& j) {
  Envelope e;
  if (!j.is_object()) return e;
  const Json* err = nullptr;
  if (auto it = j.find("error"); it != j.end() && it->is_object()) err = &*it;
  for (auto it = j.begin(); !err && it != j.end(); ++it) {
    if (!it->is_object()) continue;
    if (auto jt = it->find("error"); jt != it->end() && jt->is_object()) err = &*jt;
  }
  if (!err) return e;
  e.present = true;
  if (auto c = err->find("code"); c != err->end() && c->is_string()) e.code = c->get<std::string>();
  if (auto d = err->find("description"); d != err->end() && d->is_string()) e.description = d->get<std::string>();
  return e;
}

// Yahoo's description without anything that could look like an address with a query.
std::string safe_text(std::string_view text) {
  // Cut to 300 bytes first, which bounds both the message and the searches below.
  std::string s(text.substr(0, 300));
  for (std::string_view marker : {"http://", "https://"}) {
    for (std::size_t p = s.find(marker); p != std::string::npos; p = s.find(marker, p + 1)) {
      std::size_t end = s.find_first_of(" \t\r\n\"'", p);
      std::string_view url(s.data() + p, (end == std::string::npos ? s.size() : end) - p);
      if (auto q = url.find('?'); q != std::string_view::npos) {
        // url is a view into s, so it must not be read after this erase; the loop looks in s
        // afresh from p + 1.
        s.erase(p + q, url.size() - q);
      }
    }
  }
  return s;
}

std::string detail_of(const Call& call, int status, const Envelope& env, std::string_view extra = {}) {
  std::string d = call.what.empty() ? "request" : call.what;
  d += " answered HTTP " + std::to_string(status);
  if (env.present && (!env.code.empty() || !env.description.empty())) {
    d += " (" + safe_text(env.code) + (env.description.empty() ? "" : ": " + safe_text(env.description)) + ")";
  }
  if (!extra.empty()) d += " " + std::string(extra);
  return d;
}

enum class Verdict { Ok, Refresh, Wait };

// Classifies an answer: Ok, Refresh (a rejected crumb or cookie on the first try), Wait (a 429
// on the first try: the session stays, the retry waits), or throws the typed error.
Verdict classify(const Call& call, const http::Response& r, bool first_try) {
  const std::string& body = r.content;
  Envelope env;
  if (looks_json(body)) {
    try {
      env = error_envelope(pyjson::loads(r.text()));
    } catch (const std::exception&) {
      // unreadable JSON of a success is reported by the reader
    }
  }
  // Asked before the rejection test, since a rate limit must not throw the session away: building
  // a new one would send more requests to a host that is already refusing them.
  if (r.status_code == 429 || too_many_requests_body(body)) {
    if (first_try) return Verdict::Wait;
    throw RateLimitedError(kRateLimitedMessage, detail_of(call, r.status_code, env), r.status_code);
  }
  // The envelope's words are searched as well as the status, so a stale crumb reported under
  // another status still renews the session.
  std::string words = lower_ascii(env.code + " " + env.description);
  bool rejected = r.status_code == 401 || r.status_code == 403 || words.find("invalid crumb") != std::string::npos ||
                  words.find("invalid cookie") != std::string::npos || env.code == "Unauthorized";
  if (rejected) {
    if (first_try) return Verdict::Refresh;
    throw HttpError("Yahoo Finance가 요청을 거부했어요 (HTTP " + std::to_string(r.status_code) +
                        ", 인증 세션 거부). 잠시 후 다시 시도해 주세요.",
                    detail_of(call, r.status_code, env), r.status_code);
  }
  // A 404 and an envelope code of "not found" under any status become the same error, which
  // quote() takes to mean an unknown symbol and not a failed read.
  bool not_found = r.status_code == 404 || (env.present && lower_ascii(env.code) == "not found");
  if (not_found) {
    std::string msg = "Yahoo Finance에서 요청한 데이터를 찾을 수 없어요";
    if (!env.description.empty()) msg += " (" + safe_text(env.description) + ")";
    throw NotFoundError(msg + ".", detail_of(call, r.status_code, env), r.status_code);
  }
  // An envelope with a code or a description fails the call even under status 200. An error object
  // holding neither is let through.
  if (r.status_code >= 400 || (env.present && (!env.code.empty() || !env.description.empty()))) {
    std::string msg = "Yahoo Finance가 오류로 응답했어요 (HTTP " + std::to_string(r.status_code);
    if (!env.description.empty()) msg += ": " + safe_text(env.description);
    msg += ").";
    std::string extra;
    if (looks_html(body)) {
      extra = body.find("Will be right back") != std::string::npos ? "with its outage page" : "with an HTML page";
    }
    throw HttpError(msg, detail_of(call, r.status_code, env, extra), r.status_code);
  }
  // Only a status below 200 or a redirect can reach this test and fail it, and neither carries the
  // data asked for.
  if (r.status_code < 200 || r.status_code >= 300) {
    throw HttpError("Yahoo Finance가 예상하지 못한 응답을 보냈어요 (HTTP " + std::to_string(r.status_code) + ").",
                    detail_of(call, r.status_code, env), r.status_code);
  }
  return Verdict::Ok;
}

// Gives the value of the first input tag with this name that also has a quoted value, or nullopt.
// The value is looked for in the whole tag, so it may stand before or after the name. Returning
// false ends the walk through the matches.
std::optional<std::string> hidden_input(std::string_view html, std::string_view name) {
  static const Regex re(R"(<input\b[^>]*\bname\s*=\s*["']([^"']+)["'][^>]*>)", Regex::kIgnoreCase);
  static const Regex value_re(R"(\bvalue\s*=\s*["']([^"']*)["'])", Regex::kIgnoreCase);
  // match by match, never all at once: a page of inputs would take many times its size
  std::optional<std::string> found;
  re.for_each(html, [&](const Regex::Match& m) {
    if (m.str(1) != name) return true;
    if (auto v = value_re.search(m.str(0))) {
      found = v->str(1);
      return false;
    }
    return true;
  });
  return found;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// settings and errors

Settings Settings::from_environment() {
  Settings s;
  s.query1 = settings::endpoint("YAHOO_QUERY1", "https://query1.finance.yahoo.com");
  s.query2 = settings::endpoint("YAHOO_QUERY2", "https://query2.finance.yahoo.com");
  s.web = settings::endpoint("YAHOO_WEB", "https://finance.yahoo.com");
  s.cookie = settings::endpoint("YAHOO_COOKIE", "https://fc.yahoo.com");
  s.consent = settings::endpoint("YAHOO_CONSENT", "https://consent.yahoo.com");
  s.feeds = settings::endpoint("YAHOO_FEEDS", "https://feeds.finance.yahoo.com");
  s.user_agent = std::string(kUserAgent);
  s.max_in_flight = env_int("PRICELOOM_YAHOO_MAX_IN_FLIGHT", 8, 1, 64);
  return s;
}

// Compares whole origins, not the beginnings of addresses, so a longer host name that starts like
// a configured one does not match. An address without an origin is refused.
bool Settings::configured_origin(std::string_view url) const {
  std::string origin = url_origin(url);
  if (origin.empty()) return false;
  for (const std::string* host : {&query1, &query2, &web, &cookie, &consent, &feeds}) {
    if (url_origin(*host) == origin) return true;
  }
  return false;
}

std::chrono::milliseconds rate_limit_delay(const std::optional<std::string>& retry_after, std::chrono::milliseconds base,
                                           std::chrono::milliseconds cap, double jitter, Instant now) {
  using std::chrono::milliseconds;
  // Base plus up to half of it: base 2000 ms with jitter 0.5 gives 2000 + 1000 * 0.5 = 2500 ms.
  // The random part spreads out calls that were refused together.
  milliseconds wait = base + milliseconds(static_cast<std::int64_t>(static_cast<double>(base.count()) / 2 *
                                                                     std::clamp(jitter, 0.0, 1.0)));
  if (retry_after) {
    std::string_view t = trim_ws(*retry_after);
    long long secs = 0;
    // The header holds either seconds or an HTTP date, and the whole text must be a number to
    // count as seconds. They are held to one day before the step to milliseconds, so a huge figure
    // cannot overflow. Text that is neither leaves the wait computed above.
    auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), secs);
    if (ec == std::errc() && p == t.data() + t.size() && secs >= 0) {
      wait = milliseconds(std::min<long long>(secs, 86400) * 1000);
    } else if (auto at = parse_http_date(t)) {
      // A date already past gives a wait of zero, not a negative one.
      wait = std::max(milliseconds(0), std::chrono::duration_cast<milliseconds>(*at - now));
    }
  }
  // The cap applies to the server's wish too: a request for 120 seconds under a cap of 10 waits
  // 10.
  return std::min(wait, cap);
}

YahooError::YahooError(std::string message, std::optional<std::string> detail, int status)
    : Error(std::move(message), std::move(detail)), status_(status) {}

// ---------------------------------------------------------------------------------------------
// session

Session::Session(Settings settings, std::shared_ptr<http::Transport> transport)
    : settings_(std::move(settings)), transport_(std::move(transport)) {
  if (settings_.max_in_flight < 1) settings_.max_in_flight = 1;
}

Session::~Session() = default;

// A transport given to the constructor wins; without one the process-wide transport is used.
http::Transport& Session::transport() { return transport_ ? *transport_ : http::transport(); }

// Session steps and data calls both go out here, so the timeout, the in-flight limit and the sent
// count cover them alike. The place is a local, held until the answer has been read and returned.
http::Response Session::send_raw(http::Request request) {
  request.timeout = settings_.timeout;
  request.prefer_http2 = true;
  // a stopped call leaves the queue instead of waiting behind other calls' slow requests
  http::RequestPlace place(slots_, settings_.max_in_flight, "PRICELOOM_YAHOO_MAX_IN_FLIGHT");
  ++sent_;
  http::Response r = transport().send(request);
  static std::once_flag logged;
  if (!r.http_version.empty()) {
    std::call_once(logged, [&] { log::debug("Yahoo answers over HTTP/" + r.http_version); });
  }
  return r;
}

// Takes the session lock itself, so the _locked functions must not call it: the mutex is not
// recursive. They already hold the lock and use jar_ directly.
void Session::absorb(const std::string& url, const http::Response& r) {
  auto lock = lock_session();
  jar_.absorb(url, r.headers, clock().now());
}

// Reads jar_ without locking, so the caller must hold the session mutex. Redirects are switched
// off so that page_locked sees each answer on the way and the cookies it sets.
http::Request Session::browser_request(std::string url, std::string_view accept) {
  http::Request req;
  req.url = std::move(url);
  req.follow_redirects = false;
  req.headers = {{"User-Agent", settings_.user_agent},
                 {"Accept", std::string(accept)},
                 {"Accept-Language", std::string(kAcceptLanguage)}};
  std::string cookies = jar_.header_for(req.url, clock().now());
  if (!cookies.empty()) req.headers.emplace_back("Cookie", std::move(cookies));
  return req;
}

// A page of the session step, its redirects followed by hand (their Set-Cookie must be kept),
// only among the configured hosts.
http::Response Session::page_locked(std::string method, std::string url, std::optional<std::string> form) {
  http::Response r;
  // Six requests at most. When they are used up, the last redirect is returned as it stands, and
  // the caller judges it like another page.
  for (int hop = 0; hop < kMaxCookieHops; ++hop) {
    http::Request req = browser_request(url, kAcceptHtml);
    req.method = method;
    if (form) {
      req.body = *form;
      req.headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
    }
    r = send_raw(req);
    jar_.absorb(url, r.headers, clock().now());
    // Keeps the address that really gave this answer; the consent step later sends copyConsent to
    // its origin.
    r.url = url;
    auto location = r.header("location");
    if (r.status_code < 300 || r.status_code >= 400 || !location) return r;
    auto next = resolve_location(url, *location);
    if (!next || !settings_.configured_origin(*next)) {
      log::info("Yahoo session step: a redirect to an address outside the Yahoo settings was not followed");
      return r;
    }
    // The following request is a plain GET without the form, so a posted consent is not sent again
    // to the address it leads to.
    url = std::move(*next);
    method = "GET";
    form.reset();
  }
  return r;
}

void Session::fetch_cookie_locked() {
  http::Response r;
  try {
    r = page_locked("GET", settings_.cookie, std::nullopt);
  } catch (const http::TransportError& e) {
    // the cookie host is unreachable (some DNS block lists hold it): the site sets the cookie too
    log::info(std::string("Yahoo cookie host unreachable (") + std::string(e.type_name()) + "); trying the site");
    r = page_locked("GET", settings_.web + "/", std::nullopt);
  }
  // Only a rate limit stops the step. Other statuses pass, since cookies come in the headers
  // whatever the status, and a session that did not work out shows in the crumb step.
  if (r.status_code == 429 || too_many_requests_body(r.content)) {
    throw RateLimitedError(kRateLimitedMessage, "cookie step answered HTTP " + std::to_string(r.status_code),
                           r.status_code);
  }
  // The EU consent form: agree, then copy the consent to the session.
  std::string html = r.text();
  auto csrf = hidden_input(html, "csrfToken");
  auto session_id = hidden_input(html, "sessionId");
  // Without both hidden fields the page is no consent form, and the cookies already taken in are
  // all there is to get.
  if (!csrf || !session_id) return;
  http::Fields form = {{"agree", "agree"},         {"agree", "agree"},
                       {"consentUUID", "default"}, {"sessionId", *session_id},
                       {"csrfToken", *csrf},       {"originalDoneUrl", settings_.web + "/"},
                       {"namespace", "yahoo"}};
  page_locked("POST", http::build_url(settings_.consent + "/v2/collectConsent", {{"sessionId", *session_id}}),
              http::form_body(form));
  // r is still the page that held the form, so the consent is copied to the origin that showed it,
  // which may differ from the consent host in the settings.
  page_locked("GET", http::build_url(url_origin(r.url) + "/copyConsent", {{"sessionId", *session_id}}), std::nullopt);
}

// Runs after the cookie step, since the request carries the jar's cookies and the crumb belongs to
// them. On success it raises generation_, which marks credentials handed out earlier as old; on
// failure crumb_ and generation_ stay as they were.
void Session::fetch_crumb_locked() {
  http::Request req = browser_request(settings_.query1 + "/v1/test/getcrumb", "*/*");
  req.headers.emplace_back("Origin", settings_.web);
  req.headers.emplace_back("Referer", settings_.web + "/");
  http::Response r = send_raw(req);
  jar_.absorb(req.url, r.headers, clock().now());
  if (r.status_code == 429 || too_many_requests_body(r.content)) {
    throw RateLimitedError(kRateLimitedMessage, "crumb step answered HTTP " + std::to_string(r.status_code),
                           r.status_code);
  }
  std::string crumb(trim_ws(r.content));
  // Status 200 alone is not enough: an HTML page or overlong text stored as the crumb would go out
  // with each later call until the session was renewed.
  if (r.status_code != 200 || crumb.empty() || looks_html(crumb) || crumb.size() > 200) {
    std::string why = crumb.empty() ? "an empty body" : (looks_html(crumb) ? "an HTML page" : "no usable crumb");
    throw BadResponseError("Yahoo Finance 접속 세션을 만들지 못했어요. 잠시 후 다시 시도해 주세요.",
                           "crumb step answered HTTP " + std::to_string(r.status_code) + " with " + why,
                           r.status_code);
  }
  crumb_ = std::move(crumb);
  ++generation_;
}

std::unique_lock<std::timed_mutex> Session::lock_session() {
  std::unique_lock lock(mu_, std::defer_lock);
  // With no one else in the session the lock is taken at once, and the call is not counted as
  // waiting.
  if (lock.try_lock()) return lock;
  // Counts the call in waiting_ while it waits. The destructor lowers the count again, also when
  // check_current_call throws out of the loop.
  struct Waiting {
    std::atomic<std::size_t>& n;
    explicit Waiting(std::atomic<std::size_t>& count) : n(count) { ++n; }
    ~Waiting() { --n; }
  } waiting(waiting_);
  // the session step of another call may hang on a dead host: a stopped call leaves the wait
  while (!lock.try_lock_for(std::chrono::milliseconds(100))) check_current_call();
  return lock;
}

// The lock is held through the network steps, so one call builds the session while the others wait
// and then find crumb_ filled. The generation is handed out with the crumb, so that refresh can
// tell later which session was refused.
Session::Credentials Session::current(bool need_crumb) {
  // Taken before the lock so that waiting time counts. A call that asked at 10 s shares a failure
  // stamped at 12 s; one that asks at 13 s finds that failure older than itself and tries the step
  // again.
  const auto asked = std::chrono::steady_clock::now();
  auto lock = lock_session();
  if (need_crumb && crumb_.empty()) {
    // the step failed while this call waited for it: the same answer, without asking again
    if (session_failure_ && session_failed_at_ >= asked) std::rethrow_exception(session_failure_);
    try {
      // A jar that already holds cookies skips the cookie step, so after a failed crumb request
      // the next call asks for the crumb alone.
      if (jar_.empty()) fetch_cookie_locked();
      fetch_crumb_locked();
      session_failure_ = nullptr;
    } catch (const CancelledError&) {
      throw;  // this call's own stop says nothing about the session
    } catch (...) {
      session_failure_ = std::current_exception();
      session_failed_at_ = std::chrono::steady_clock::now();
      throw;
    }
  }
  return Credentials{need_crumb ? crumb_ : std::string(), generation_};
}

void Session::refresh(std::uint64_t failed_generation) {
  auto lock = lock_session();
  // Say two calls are refused with generation 4. The first renews the session, which raises the
  // number to 5 here and to 6 with the crumb. The second then sees 6, returns, and retries with
  // the new crumb without clearing it.
  if (generation_ != failed_generation) return;  // another call already renewed the session
  jar_.clear();
  crumb_.clear();
  // Raised before the network steps: should they throw, the old generation is gone and crumb_ is
  // empty, so the next call that needs a crumb builds the session in current().
  ++generation_;
  fetch_cookie_locked();
  fetch_crumb_locked();
}

// Leaves the rebuilding to the next call that needs a crumb. With the generation raised, a call
// still under way with the old credentials cannot make refresh clear the session built after this.
void Session::reset() {
  std::lock_guard lock(mu_);
  jar_.clear();
  crumb_.clear();
  ++generation_;
}

http::Response Session::send(const Call& call, const Credentials& creds) {
  http::Fields params = call.params;
  // The crumb goes into the query, while the cookies it belongs to go into a header below.
  if (call.crumb) params.emplace_back("crumb", creds.crumb);
  http::Request req;
  req.method = call.method;
  req.url = http::build_url(call.base + call.path, params);
  req.headers = {{"User-Agent", settings_.user_agent},
                 {"Accept", call.accept.empty() ? std::string(kAcceptJson) : call.accept},
                 {"Accept-Language", std::string(kAcceptLanguage)},
                 {"Origin", settings_.web},
                 {"Referer", settings_.web + "/"}};
  std::string cookies;
  {
    // Held only to read the jar and not during the request, so data calls run side by side.
    auto lock = lock_session();
    cookies = jar_.header_for(req.url, clock().now());
  }
  if (!cookies.empty()) req.headers.emplace_back("Cookie", std::move(cookies));
  if (call.json_body) {
    req.body = *call.json_body;
    req.headers.emplace_back("Content-Type", "application/json");
    // A body turns a GET into a POST; another method set by the caller is kept.
    if (call.method == "GET") req.method = "POST";
  }
  http::Response r = send_raw(req);
  absorb(req.url, r);
  return r;
}

// Sends twice at most. classify gives Refresh or Wait only on attempt 0 and throws for the same
// answers on attempt 1, which is what ends the loop.
http::Response Session::perform(const Call& call) {
  for (int attempt = 0;; ++attempt) {
    // Read afresh in each round, so the retry after a refresh carries the new crumb.
    Credentials creds = current(call.crumb);
    http::Response r = send(call, creds);
    switch (classify(call, r, attempt == 0)) {
      case Verdict::Ok:
        return r;
      case Verdict::Refresh:
        refresh(creds.generation);
        break;
      case Verdict::Wait: {
        // One generator for each thread, so concurrent calls draw their jitter without a lock.
        thread_local std::mt19937 rng{std::random_device{}()};
        double jitter = std::uniform_real_distribution<double>(0.0, 1.0)(rng);
        // a call stopped or cancelled meanwhile does not sit out the rest of the wait
        pause_for_current_call(rate_limit_delay(r.header("retry-after"), settings_.rate_limit_wait,
                                                settings_.rate_limit_wait_cap, jitter, clock().now()));
        break;
      }
    }
  }
}

Json Session::json(const Call& call) {
  // The claim on the parsed tree's memory ends when this overload returns. A caller that works on
  // a large tree should use the other overload and hold the claim meanwhile.
  std::shared_ptr<const void> counted;
  return json(call, counted);
}

Json Session::json(const Call& call, std::shared_ptr<const void>& counted) {
  http::Response r = perform(call);
  // classify judges only the status and the error envelope, so a web page or an empty body under
  // status 200 gets this far and is turned into a typed error here.
  if (!looks_json(r.content)) {
    std::string what = looks_html(r.content) ? "an HTML page" : (trim_ws(r.content).empty() ? "an empty body" : "no JSON");
    throw BadResponseError("Yahoo Finance의 응답을 읽을 수 없어요(JSON이 아닌 응답).",
                           (call.what.empty() ? std::string("request") : call.what) + " answered with " + what,
                           r.status_code);
  }
  try {
    // Storage for text that needs decoding. It is declared outside the parse because the view
    // passed to loads may point into it.
    std::string decoded;
    return pyjson::loads(r.text_view(decoded), counted);
  } catch (const http::ResponseTooLargeError&) {
    throw;  // too large to read, not broken
  } catch (const std::bad_alloc&) {
    // bad_alloc is a std::exception too, so without this handler the one below would report it as
    // broken JSON.
    throw;
  } catch (const std::exception& e) {
    throw BadResponseError("Yahoo Finance의 응답을 읽을 수 없어요(깨진 JSON).",
                           (call.what.empty() ? std::string("request") : call.what) + ": " + e.what(), r.status_code);
  }
}

std::string Session::text(const Call& call) { return perform(call).text(); }

// The environment is read when the first caller arrives; changes made to it later do not reach
// this session.
std::shared_ptr<Session> session() {
  static std::mutex mu;
  static std::shared_ptr<Session> s;
  std::lock_guard lock(mu);
  if (!s) s = std::make_shared<Session>(Settings::from_environment());
  return s;
}

// ---------------------------------------------------------------------------------------------
// chart answer -> History

namespace {

// One price row on its way from the answer to the table. An empty optional is a missing price,
// while zero in dividends, splits or gains means no such event.
struct Bar {
  Instant t;
  Day day{};  // exchange-local day (daily-like intervals: after the late-stamp shift)
  std::optional<double> open, high, low, close, adj;
  // A cell and not a double, so whole volumes stay integers and a missing one stays null.
  Cell volume;
  double dividends = 0, splits = 0, gains = 0;
};

// A missing array, an index past its end, a null, a non-number and NaN all give nullopt, so a
// column shorter than the list of stamps is read as having gaps.
std::optional<double> num_at(const Json* arr, std::size_t i) {
  if (!arr || !arr->is_array() || i >= arr->size()) return std::nullopt;
  const Json& v = (*arr)[i];
  if (!v.is_number() || v.is_boolean()) return std::nullopt;
  double d = v.get<double>();
  if (std::isnan(d)) return std::nullopt;
  return d;
}

Cell volume_at(const Json* arr, std::size_t i) {
  if (!arr || !arr->is_array() || i >= arr->size()) return std::monostate{};
  const Json& v = (*arr)[i];
  if (v.is_number_integer()) return cell_from_json(v);
  if (v.is_number_float()) {
    double d = v.get<double>();
    if (std::isnan(d)) return std::monostate{};
    // A whole float becomes an integer, 1200.0 giving 1200. The bound lies just under 2^53, about
    // 9.007e15, up to which a double holds each whole number exactly.
    if (std::isfinite(d) && d == std::floor(d) && std::fabs(d) < 9e15) return static_cast<std::int64_t>(d);
    return d;
  }
  return std::monostate{};
}

bool daily_like(std::string_view interval) {
  return interval == "1d" || interval == "5d" || interval == "1wk" || interval == "1mo" || interval == "3mo";
}

// Reads instants in the exchange zone, or at the answer's fixed offset when the zone is unknown.
struct ZoneReader {
  const date::time_zone* zone = nullptr;
  int fixed_offset = 0;

  Timestamp stamp(Instant t) const {
    if (zone) return Timestamp::in_zone(t, zone);
    return Timestamp{t, fixed_offset};
  }
  Day day(Instant t) const { return stamp(t).local_day(); }
  int hour(Instant t) const {
    Timestamp s = stamp(t);
    // Shifts the instant to local clock time before taking the hour: 14:30 UTC with an offset of
    // -18000 seconds is 09:30, so hour 9.
    auto local = s.at + Micros{static_cast<std::int64_t>(*s.offset_seconds) * 1000000};
    return static_cast<int>(date::hh_mm_ss<Micros>{local - date::floor<date::days>(local)}.hours().count());
  }
  Instant midnight(Day d) const {
    if (zone) {
      auto local = date::local_days{d};
      try {
        // When a clock change makes midnight happen twice, the first of the two is taken.
        return date::floor<Micros>(zone->to_sys(local, date::choose::earliest));
      } catch (const std::exception&) {
        // midnight skipped by a clock change: the first instant of the day
        auto info = zone->get_info(local);
        return date::floor<Micros>(info.first.end);
      }
    }
    // Local midnight less the offset is the instant in UTC: with -18000 seconds, midnight is 05:00
    // UTC.
    return date::floor<Micros>(date::sys_days{d}) - Micros{static_cast<std::int64_t>(fixed_offset) * 1000000};
  }
};

ZoneReader reader_for(const Json& meta) {
  ZoneReader z;
  if (const Json* name = json_at(meta, {"exchangeTimezoneName"}); name && name->is_string() && !name->get<std::string>().empty()) {
    try {
      z.zone = priceloom::zone(name->get<std::string>());
    } catch (const std::exception&) {
      // A name the time zone database does not know is no failure: zone stays null and stamp()
      // falls back to the fixed offset, which is 0 when the answer states none.
      z.zone = nullptr;
    }
  }
  if (const Json* off = json_at(meta, {"gmtoffset"}); off && off->is_number() && !off->is_boolean()) {
    z.fixed_offset = static_cast<int>(off->get<double>());
  }
  return z;
}

// A missing side gives way to the other, so the result is missing only when both are. nan_min
// works the same way.
std::optional<double> nan_max(std::optional<double> a, std::optional<double> b) {
  if (!a) return b;
  if (!b) return a;
  return std::max(*a, *b);
}
std::optional<double> nan_min(std::optional<double> a, std::optional<double> b) {
  if (!a) return b;
  if (!b) return a;
  return std::min(*a, *b);
}
// Two integers add up as an integer. As soon as one side is a float both are added as doubles, and
// a null side leaves the other unchanged.
Cell volume_sum(const Cell& a, const Cell& b) {
  if (is_null(a)) return b;
  if (is_null(b)) return a;
  auto* ia = std::get_if<std::int64_t>(&a);
  auto* ib = std::get_if<std::int64_t>(&b);
  if (ia && ib) return *ia + *ib;
  return *cell_number(a) + *cell_number(b);
}

// later folded into earlier: one bar of the longer period
void merge_into(Bar& first, const Bar& later) {
  // first has to be the earlier bar: it keeps its stamp, day and open and takes over the later
  // close. Dividends and gains are sums of money and add up; a split is a ratio, so a later one
  // replaces the earlier.
  if (!first.open) first.open = later.open;
  first.high = nan_max(first.high, later.high);
  first.low = nan_min(first.low, later.low);
  first.close = later.close;
  first.adj = later.adj;
  first.volume = volume_sum(first.volume, later.volume);
  first.dividends += later.dividends;
  if (later.splits != 0) first.splits = later.splits;
  first.gains += later.gains;
}

// 30-minute bars from 15-minute ones, buckets aligned to local half hours
std::vector<Bar> resample_30m(const std::vector<Bar>& bars, const ZoneReader& z) {
  std::vector<Bar> out;
  std::int64_t current_key = INT64_MIN;
  for (const Bar& b : bars) {
    Timestamp s = z.stamp(b.t);
    auto local_us = (s.at.time_since_epoch() + Micros{static_cast<std::int64_t>(*s.offset_seconds) * 1000000}).count();
    std::int64_t bucket_us = 30LL * 60 * 1000000;
    // Division rounded down by hand, since C++ rounds toward zero. With a bucket of 10, -1 gives
    // (-1 - 10 + 1) / 10 = -1 and not 0, so times before 1970 fall into the right bucket.
    std::int64_t key = local_us >= 0 ? local_us / bucket_us : (local_us - bucket_us + 1) / bucket_us;
    // Only the last bucket is compared, so the bars must come in time order; a bar out of order
    // would open a second bucket for the same half hour.
    if (out.empty() || key != current_key) {
      Bar start = b;
      // The difference is how far the bar stands into its half hour. If the 09:30 bar is missing,
      // the 09:45 one opens the bucket and is moved back 15 minutes to 09:30.
      start.t = b.t - Micros{local_us - key * bucket_us};
      out.push_back(start);
      current_key = key;
    } else {
      merge_into(out.back(), b);
    }
  }
  return out;
}

bool same_period(const Bar& a, const Bar& b, std::string_view interval) {
  if (interval == "1wk") {
    auto monday = [](Day d) {
      date::sys_days sd{d};
      date::weekday wd{sd};
      // c_encoding counts Sunday as 0, so the formula gives the days since Monday: Monday (1 + 6)
      // % 7 = 0, Wednesday 2, Sunday 6. Sunday thus closes the week and does not open it.
      return sd - date::days{(wd.c_encoding() + 6) % 7};
    };
    return monday(a.day) == monday(b.day);
  }
  if (interval == "1mo") return a.day.year() == b.day.year() && a.day.month() == b.day.month();
  // Other intervals are never merged; chart_to_history handles "1d" itself before it asks here.
  return false;
}

// Zero counts as empty just like a missing value. A bar with a dividend, split or gain is kept
// even without prices, so the event is not lost with it.
bool all_empty(const Bar& b) {
  auto empty = [](const std::optional<double>& v) { return !v || *v == 0; };
  bool volume_empty = is_null(b.volume) || cell_number(b.volume).value_or(0) == 0;
  return empty(b.open) && empty(b.high) && empty(b.low) && empty(b.close) && empty(b.adj) && volume_empty &&
         b.dividends == 0 && b.splits == 0 && b.gains == 0;
}

// Events keyed by epoch text: {"1700000000": {"amount": 0.24, "date": 1700000000}, ...}
void attach_events(std::vector<Bar>& bars, const Json* events, std::string_view kind, const ZoneReader& z,
                   std::string_view interval) {
  if (!events || !events->is_object() || bars.empty()) return;
  for (auto it = events->begin(); it != events->end(); ++it) {
    const Json& e = it.value();
    if (!e.is_object()) continue;
    const Json* date_v = json_at(e, {"date"});
    if (!date_v || !date_v->is_number()) continue;
    // The event's own date field is used, not its key, and it is read as a day in the exchange's
    // zone to match Bar::day.
    Instant when{std::chrono::duration_cast<Micros>(std::chrono::seconds(date_v->get<std::int64_t>()))};
    Day eday = z.day(when);
    // the bar whose period holds the event's day
    std::optional<std::size_t> at;
    // Searched from the back for the last bar starting on or before the event's day, which relies
    // on the bars being in day order. An event older than the first bar finds none and is dropped.
    for (std::size_t i = bars.size(); i-- > 0;) {
      if (date::sys_days{bars[i].day} <= date::sys_days{eday}) {
        at = i;
        break;
      }
    }
    if (!at) continue;
    const Bar& b = bars[*at];
    // The bar found may end before the event when bars are missing. A weekly bar of the 1st takes
    // events of the 1st to the 7th; one on the 8th is dropped, not booked into the wrong week.
    bool inside;
    if (interval == "1wk") {
      inside = date::sys_days{eday} - date::sys_days{b.day} < date::days{7};
    } else if (interval == "1mo") {
      inside = eday.year() == b.day.year() && eday.month() == b.day.month();
    } else if (interval == "3mo") {
      inside = date::sys_days{eday} < date::sys_days{b.day + date::months{3}};
    } else if (interval == "5d") {
      inside = date::sys_days{eday} - date::sys_days{b.day} < date::days{7};
    } else {
      inside = eday == b.day;
    }
    if (!inside) continue;
    if (kind == "dividends") {
      const Json* amount = json_at(e, {"amount"});
      if (amount && amount->is_number()) bars[*at].dividends += amount->get<double>();
    } else if (kind == "capitalGains") {
      const Json* amount = json_at(e, {"amount"});
      if (amount && amount->is_number()) bars[*at].gains += amount->get<double>();
    } else if (kind == "splits") {
      const Json* n = json_at(e, {"numerator"});
      const Json* d = json_at(e, {"denominator"});
      if (n && d && n->is_number() && d->is_number() && d->get<double>() != 0) {
        // New shares for each old one: 4 for 1 gives 4.0 and 1 for 10 gives 0.1. It is assigned
        // and not added, so with two splits in one bar the last one read stands.
        bars[*at].splits = n->get<double>() / d->get<double>();
      }
    }
  }
}

Cell opt_cell(const std::optional<double>& v) { return v ? Cell{*v} : Cell{}; }

}  // namespace

// Follows the keys down and returns a pointer into j, which must outlive it. nullptr means a key
// is missing or a value on the way is no object; a stored JSON null comes back as a pointer to
// that null, so callers still test the type.
const Json* json_at(const Json& j, std::initializer_list<std::string_view> keys) {
  const Json* cur = &j;
  for (std::string_view k : keys) {
    if (!cur->is_object()) return nullptr;
    auto it = cur->find(std::string(k));
    if (it == cur->end()) return nullptr;
    cur = &*it;
  }
  return cur;
}

const Json* first_element(const Json* arr) {
  if (!arr || !arr->is_array() || arr->empty()) return nullptr;
  return &(*arr)[0];
}

// The order of the steps matters. Half hours are joined first, then local days are set, since the
// folding of the live row and the events both go by day. Events come before the test for empty
// bars, which would otherwise drop a day that has only a dividend. The date cut comes last and the
// table is built from what is left.
History chart_to_history(const Json& answer, const HistoryQuery& query) {
  History out;
  out.meta = nullptr;
  const Json* result = first_element(json_at(answer, {"chart", "result"}));
  if (!result || !result->is_object()) return out;
  if (const Json* meta = json_at(*result, {"meta"}); meta && meta->is_object()) out.meta = *meta;
  const Json* stamps = json_at(*result, {"timestamp"});
  // An answer without stamps still returns its meta, beside an empty table.
  if (!stamps || !stamps->is_array() || stamps->empty()) return out;

  ZoneReader z = reader_for(out.meta.is_object() ? out.meta : Json::object());
  const Json* quote = first_element(json_at(*result, {"indicators", "quote"}));
  const Json* adj_root = first_element(json_at(*result, {"indicators", "adjclose"}));
  const Json* adj = adj_root ? json_at(*adj_root, {"adjclose"}) : nullptr;
  auto col = [&](const char* name) { return quote ? json_at(*quote, {name}) : nullptr; };
  const Json *o = col("open"), *h = col("high"), *l = col("low"), *c = col("close"), *v = col("volume");

  // the bars (twice at most: as read, then kept) and the table made of them
  http::BudgetClaim built(stamps->size() * (2 * sizeof(Bar) + 10 * sizeof(Cell)), "the price table of an answer");
  std::vector<Bar> bars;
  bars.reserve(stamps->size());
  for (std::size_t i = 0; i < stamps->size(); ++i) {
    const Json& ts = (*stamps)[i];
    // A stamp that is no number is skipped, but the columns are read by i and not by the number of
    // bars, so the later values stay with their own stamps.
    if (!ts.is_number()) continue;
    Bar b;
    b.t = Instant{std::chrono::duration_cast<Micros>(std::chrono::seconds(ts.get<std::int64_t>()))};
    b.open = num_at(o, i);
    b.high = num_at(h, i);
    b.low = num_at(l, i);
    b.close = num_at(c, i);
    b.adj = adj ? num_at(adj, i) : b.close;  // intraday answers carry no adjusted close
    b.volume = volume_at(v, i);
    bars.push_back(std::move(b));
  }

  const std::string& interval = query.interval;
  if (interval == "30m") bars = resample_30m(bars, z);
  const bool daily = daily_like(interval);
  for (Bar& b : bars) {
    b.day = z.day(b.t);
    if (daily) {
      // late-evening stamps belong to the next day's bar
      if ((interval == "1d" || interval == "1wk") && z.hour(b.t) >= 22) {
        // A daily stamp of 23:00 on the 4th becomes day 5. The hour was read from b.t before the
        // line below replaces it with midnight.
        b.day = Day{date::sys_days{b.day} + date::days{1}};
      }
      // Daily-like bars get the exchange's own midnight as their stamp, so the index says a day
      // and not a time of trading.
      b.t = z.midnight(b.day);
    }
  }
  // the live bar may arrive as its own row behind the last one
  if (bars.size() >= 2) {
    Bar& prev = bars[bars.size() - 2];
    const Bar& last = bars.back();
    if (interval == "1d" && prev.day == last.day) {
      // For "1d" the later row replaces the one before it, while weeks and months are merged
      // below. The erase moves the last bar down, so prev and last must not be used after it.
      bars.erase(bars.end() - 2);
    } else if (same_period(prev, last, interval)) {
      merge_into(prev, last);
      bars.pop_back();
    }
  }

  if (daily) {
    const Json* events = json_at(*result, {"events"});
    if (events) {
      attach_events(bars, json_at(*events, {"dividends"}), "dividends", z, interval);
      attach_events(bars, json_at(*events, {"splits"}), "splits", z, interval);
      attach_events(bars, json_at(*events, {"capitalGains"}), "capitalGains", z, interval);
    }
  }
  // Decided by the answer and not by the bars: the column is there whenever the answer has the
  // capital gains part, even if each of its events was dropped.
  const bool has_gains = json_at(*result, {"events", "capitalGains"}) != nullptr;

  std::optional<Day> start = query.start.empty() ? std::nullopt : parse_iso_day(query.start);
  // end is exclusive and counts only together with start: a start on the 3rd and an end on the 5th
  // keep the 3rd and the 4th. history() asks for a day more on each side, and the loop below cuts
  // that surplus.
  std::optional<Day> end = query.start.empty() || query.end.empty() ? std::nullopt : parse_iso_day(query.end);
  std::vector<Bar> kept;
  kept.reserve(bars.size());
  for (Bar& b : bars) {
    if (all_empty(b)) continue;
    if (start && date::sys_days{b.day} < date::sys_days{*start}) continue;
    if (end && date::sys_days{b.day} >= date::sys_days{*end}) continue;
    kept.push_back(std::move(b));
  }
  // clear() would keep the capacity; swapping with an empty vector gives the memory back before
  // the columns are made.
  std::vector<Bar>().swap(bars);  // each bar moved to `kept`
  if (kept.empty()) return out;

  Table& t = out.table;
  t.index_name = daily ? "Date" : "Datetime";
  std::vector<Cell> open, high, low, close, adjc, volume, divs, splits, gains;
  // columns made at their final size: a long history holds no slack in them
  t.index.reserve(kept.size());
  for (auto* column : {&open, &high, &low, &close, &adjc, &volume, &divs, &splits, &gains}) column->reserve(kept.size());
  for (const Bar& b : kept) {
    t.index.emplace_back(z.stamp(b.t));
    open.push_back(opt_cell(b.open));
    high.push_back(opt_cell(b.high));
    low.push_back(opt_cell(b.low));
    close.push_back(opt_cell(b.close));
    adjc.push_back(opt_cell(b.adj));
    volume.push_back(b.volume);
    divs.emplace_back(b.dividends);
    splits.emplace_back(b.splits);
    gains.emplace_back(b.gains);
  }
  t.set_column("Open", std::move(open));
  t.set_column("High", std::move(high));
  t.set_column("Low", std::move(low));
  t.set_column("Close", std::move(close));
  t.set_column("Adj Close", std::move(adjc));
  t.set_column("Volume", std::move(volume));
  t.set_column("Dividends", std::move(divs));
  t.set_column("Stock Splits", std::move(splits));
  if (has_gains) t.set_column("Capital Gains", std::move(gains));
  // The claim on the memory budget goes over to the result, so the table stays counted after this
  // function has returned.
  out.counted = built.hand_over();
  return out;
}

// ---------------------------------------------------------------------------------------------
// quote dictionary

namespace {

Json format_value(const Json& v) {
  if (v.is_object()) {
    // A value wrapped with its display text is reduced to the value: raw 1.5 with fmt "1.50" gives
    // 1.5, and raw standing alone is unwrapped too. An object with raw and other members but no
    // fmt is kept as an object.
    if (v.contains("raw") && (v.contains("fmt") || v.size() == 1)) return v["raw"];
    Json out = Json::object();
    for (auto it = v.begin(); it != v.end(); ++it) out[it.key()] = format_value(it.value());
    return out;
  }
  if (v.is_array()) {
    Json out = Json::array();
    for (const auto& e : v) out.push_back(format_value(e));
    return out;
  }
  if (v.is_string()) {
    std::string s = v.get<std::string>();
    // Replaces each two-byte UTF-8 no-break space with a plain one. The search may go on from p
    // itself, since the space put there cannot match again.
    for (std::size_t p = s.find("\xC2\xA0"); p != std::string::npos; p = s.find("\xC2\xA0", p)) s.replace(p, 2, " ");
    return s;
  }
  return v;
}

}  // namespace

Json merge_quote(const std::string& symbol, const Json& summary_result, const Json& v7_result) {
  Json out = Json::object();
  bool known = false;
  if (summary_result.is_object() && !summary_result.empty()) {
    known = true;
    // The modules are flattened into one mapping, so for a key that several of them carry, the
    // module read last decides.
    for (auto mod = summary_result.begin(); mod != summary_result.end(); ++mod) {
      if (!mod->is_object()) continue;
      for (auto it = mod->begin(); it != mod->end(); ++it) {
        if (it.key() == "maxAge") continue;
        Json v = format_value(it.value());
        if (v.is_object() && v.empty()) continue;  // {} stands for "no value"
        out[it.key()] = std::move(v);
      }
    }
  }
  if (v7_result.is_object() && !v7_result.empty()) {
    known = true;
    for (auto it = v7_result.begin(); it != v7_result.end(); ++it) {
      // The v7 quote is written second and wins over the summary. Its nulls are skipped, or they
      // would wipe out values the summary does have.
      if (it->is_null()) continue;
      out[it.key()] = format_value(it.value());
    }
  }
  // Neither answer knew the symbol; the empty object has no "symbol" field, which is how readers
  // recognise that.
  if (!known) return Json::object();
  // Written last so that the caller's spelling of the symbol stands, whatever the two answers call
  // it.
  out["symbol"] = symbol;
  return out;
}

// ---------------------------------------------------------------------------------------------
// HTTP client

HttpClient::HttpClient(std::shared_ptr<Session> session) : session_(std::move(session)) {}

Session& HttpClient::s() {
  if (!session_) session_ = yahoo::session();
  return *session_;
}

// The result refers into answer, which must outlive it. An empty list is a valid answer and
// passes; only a missing list or a value of another type is a failed read.
const Json& result_list(const Json& answer, std::string_view top, std::string_view what) {
  const Json* list = json_at(answer, {top, "result"});
  if (!list || !list->is_array()) {
    throw BadResponseError("Yahoo Finance의 응답을 읽을 수 없어요(필요한 내용이 없는 응답).",
                           std::string(what) + " answered without its result list");
  }
  return *list;
}

namespace {

// Case and outer blanks do not matter, so " aapl" is the same as "AAPL".
bool same_symbol(std::string_view stated, std::string_view asked) {
  return lower_ascii(trim_ws(stated)) == lower_ascii(trim_ws(asked));
}

// What an entry says about its symbol: absent (states none), ours, or another's.
enum class Stated { none, ours, other };

Stated stated_symbol(const Json& entry, std::string_view symbol, std::initializer_list<std::string_view> at,
                     std::string* other) {
  const Json* named = entry.is_object() ? json_at(entry, at) : nullptr;
  if (!named || named->is_null()) return Stated::none;
  auto check = [&](const Json& v) {
    if (v.is_string() && same_symbol(v.get_ref<const std::string&>(), symbol)) return true;
    // A symbol that is not a string counts as another's, and its JSON text is reported as the
    // name.
    if (other) *other = v.is_string() ? v.get<std::string>() : v.dump();
    return false;
  };
  // Some answers name the symbol in a list. All its members must be ours, one foreign name makes
  // the whole entry another's, and an empty list names no one.
  if (named->is_array()) {
    if (named->empty()) return Stated::none;
    for (const Json& v : *named)
      if (!check(v)) return Stated::other;
    return Stated::ours;
  }
  return check(*named) ? Stated::ours : Stated::other;
}

[[noreturn]] void another_symbols_answer(std::string_view symbol, const std::string& other, std::string_view what) {
  throw BadResponseError("Yahoo Finance의 응답을 읽을 수 없어요(요청한 " + std::string(symbol) + " 대신 다른 종목 " + other +
                             "의 응답).",
                         std::string(what) + " answered for another symbol");
}

// The one judgement of an entry read for `symbol`: an entry naming no symbol cannot be told to
// be this symbol's, so it is a failed read wherever it stands; ours or another's is the caller's
// to weigh (`other` gets the name).
Stated judged_entry(const Json& entry, std::string_view symbol, std::initializer_list<std::string_view> at,
                    std::string_view what, std::string* other) {
  const Stated stated = stated_symbol(entry, symbol, at, other);
  if (stated == Stated::none) {
    throw BadResponseError("Yahoo Finance의 응답을 읽을 수 없어요(요청한 " + std::string(symbol) +
                               "의 것인지 알 수 없는, 종목이 적히지 않은 응답).",
                           std::string(what) + " answered an entry naming no symbol");
  }
  return stated;
}

// Two entries of one symbol say the same when they differ at most in how the symbol is written
// (the value at `skip`, a key path) and in the order of an object's members. Lists keep their
// order: it is part of what they say.
bool same_figures(const Json& a, const Json& b, std::span<const std::string_view> skip) {
  if (a.is_object() && b.is_object()) {
    // skip loses one key on each level. With the path quoteType, symbol the outer call passes on
    // just symbol below quoteType, and there a single key is left, so that member is dropped from
    // the comparison.
    const bool drop = skip.size() == 1;
    auto kept = [&](const Json& o) { return o.size() - (drop && o.contains(std::string(skip[0])) ? 1 : 0); };
    // Equal counts, together with the check that each key of a is found in b, prove both objects
    // hold the same keys; b need not be walked a second time.
    if (kept(a) != kept(b)) return false;
    auto in_b = b.begin();  // members mostly stand in the same order: look there first
    for (auto it = a.begin(); it != a.end(); ++it) {
      const std::string& key = it.key();
      const bool on_path = !skip.empty() && key == skip[0];
      const Json* other = nullptr;
      if (in_b != b.end() && in_b.key() == key) {
        other = &*in_b;
      } else if (auto found = b.find(key); found != b.end()) {
        other = &*found;
      }
      // in_b moves on even after a mismatch. It is only a guess at where the next key stands, and
      // find() settles the cases where the guess fails.
      if (in_b != b.end()) ++in_b;
      if (on_path && drop) continue;
      if (!other || !same_figures(*it, *other, on_path ? skip.subspan(1) : std::span<const std::string_view>{}))
        return false;
    }
    return true;
  }
  if (a.is_array() && b.is_array()) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
      if (!same_figures(a[i], b[i], {})) return false;
    return true;
  }
  return a == b;
}

// What a time-series entry holds: the series its meta names and the series it carries.
std::vector<std::string> series_of(const Json& entry) {
  std::vector<std::string> out;
  if (!entry.is_object()) return out;
  if (const Json* types = json_at(entry, {"meta", "type"})) {
    if (types->is_string()) out.push_back(types->get<std::string>());
    if (types->is_array())
      for (const Json& t : *types)
        if (t.is_string()) out.push_back(t.get<std::string>());
  }
  for (auto it = entry.begin(); it != entry.end(); ++it)
    if (it.key() != "meta" && it.key() != "timestamp") out.push_back(it.key());
  // Sorted because share_any looks names up by binary search. A series both named in meta and
  // carried by the entry is listed once.
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

bool share_any(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  for (const auto& x : a)
    if (std::binary_search(b.begin(), b.end(), x)) return true;
  return false;
}

[[noreturn]] void answered_twice(std::string_view symbol, std::string_view what) {
  throw BadResponseError("Yahoo Finance의 응답을 읽을 수 없어요(요청한 " + std::string(symbol) +
                             "의 시세가 서로 다른 값으로 두 번 들어 있는 응답).",
                         std::string(what) + " answered the symbol twice with different figures");
}

// The one check of the entries an answer holds for `symbol`, whatever the path: an entry naming no
// symbol is a failed read; one naming another symbol is that symbol's answer, a failed read unless
// the list may hold several symbols and this one's stands there too; the symbol standing twice with
// different figures cannot be told apart, a failed read. Gives this symbol's entries, a repeat with
// the same figures once. With `by_series`, entries holding different series (a time-series answer)
// are separate parts of the answer, not repeats of each other.
std::vector<const Json*> checked_entries(const Json& list, std::string_view symbol,
                                         std::initializer_list<std::string_view> at, std::string_view what,
                                         bool others_may_stand, bool by_series) {
  std::vector<const Json*> kept;
  // Runs parallel to kept: kept_series[i] holds the series of kept[i], so both must be pushed
  // together.
  std::vector<std::vector<std::string>> kept_series;
  if (!list.is_array()) return kept;
  const std::span<const std::string_view> symbol_at(at.begin(), at.size());
  std::string other;
  for (const Json& entry : list) {
    std::string named;
    if (judged_entry(entry, symbol, at, what, &named) == Stated::other) {
      if (!others_may_stand) another_symbols_answer(symbol, named, what);
      // Remembers the first foreign name for the message below, in case none of the entries turns
      // out to be ours.
      if (other.empty()) other = named;
      continue;
    }
    std::vector<std::string> series = by_series ? series_of(entry) : std::vector<std::string>{};
    bool repeat = false;
    for (std::size_t i = 0; i < kept.size(); ++i) {
      if (by_series && !share_any(series, kept_series[i])) continue;
      // Compared with the kept entries it could repeat, and not just the latest. Equal figures
      // mark it as a repeat, and the first difference fails the read.
      if (!same_figures(*kept[i], entry, symbol_at)) answered_twice(symbol, what);
      repeat = true;
    }
    if (repeat) continue;
    kept.push_back(&entry);
    kept_series.push_back(std::move(series));
  }
  // entries only of others: this symbol's answer is missing, not empty
  if (kept.empty() && !other.empty()) another_symbols_answer(symbol, other, what);
  return kept;
}

}  // namespace

// For lists that may hold several symbols. nullptr comes only from an empty list, since a list
// with nothing but other symbols throws.
const Json* entry_of_symbol(const Json& list, std::string_view symbol, std::initializer_list<std::string_view> at,
                            std::string_view what) {
  auto own = checked_entries(list, symbol, at, what, true, false);
  return own.empty() ? nullptr : own.front();
}

// For answers that should hold this symbol alone: an entry naming another one fails the read, even
// when ours stands beside it.
const Json* own_entry(const Json& list, std::string_view symbol, std::initializer_list<std::string_view> at,
                      std::string_view what) {
  auto own = checked_entries(list, symbol, at, what, false, false);
  return own.empty() ? nullptr : own.front();
}

// The pointers refer into list, so the answer must stay alive while they are used. A symbol may
// have several entries here as long as they carry different series.
std::vector<const Json*> own_series(const Json& list, std::string_view symbol, std::string_view what) {
  return checked_entries(list, symbol, {"meta", "symbol"}, what, false, true);
}

Json HttpClient::quote(const std::string& symbol) {
  Session& ses = s();
  const Settings& cfg = ses.settings();
  const std::string seg = http::path_segment(symbol);

  Call v7;
  v7.base = cfg.query1;
  v7.path = "/v7/finance/quote";
  v7.params = {{"symbols", symbol}, {"formatted", "false"}, {"lang", "en-US"}, {"region", "US"}};
  v7.crumb = true;
  v7.what = "quote";
  Call summary;
  summary.base = cfg.query2;
  summary.path = "/v10/finance/quoteSummary/" + seg;
  summary.params = {{"modules", "financialData,quoteType,defaultKeyStatistics,assetProfile,summaryDetail"},
                    {"corsDomain", "finance.yahoo.com"},
                    {"formatted", "false"},
                    {"symbol", symbol},
                    {"lang", "en-US"},
                    {"region", "US"}};
  summary.crumb = true;
  summary.what = "quoteSummary";

  // the two answers are independent: ask side by side (an unknown symbol is a 404 of either)
  const std::vector<const Call*> calls = {&v7, &summary};
  auto answers = parallel_map(
      calls,
      [&](const Call* c) -> Json {
        // Stays null for an unknown symbol. Failures other than not-found are not caught in this
        // function, so a rate limit on one request cannot pass for a symbol without data.
        Json first = nullptr;
        try {
          Json answer = ses.json(*c);
          // the quote list may hold other symbols: only the entry naming this one is its quote
          const Json* r =
              c == &v7 ? entry_of_symbol(result_list(answer, "quoteResponse", c->what), symbol, {"symbol"}, c->what)
                       : own_entry(result_list(answer, "quoteSummary", c->what), symbol, {"quoteType", "symbol"},
                                   c->what);
          // Copied, because r points into answer, which ends with the try block.
          if (r) first = *r;
        } catch (const NotFoundError&) {
          // an unknown symbol: the other answer decides
        }
        return first;
      },
      0);
  const Json& v7_result = answers[0].get();
  const Json& summary_result = answers[1].get();
  // Only when both halves are empty is the symbol unknown; one half alone goes on to merge_quote.
  if ((!v7_result.is_object() || v7_result.empty()) && (!summary_result.is_object() || summary_result.empty())) {
    return Json::object();
  }
  // a known symbol whose answers hold no price (an empty v7 list beside a normal summary) is
  // still answered: the readers leave the price fields null (the caller does not keep it)
  return merge_quote(symbol, summary_result, v7_result);
}

std::optional<double> HttpClient::trailing_peg_ratio(const std::string& symbol) {
  Session& ses = s();
  Call ts;
  ts.base = ses.settings().query1;
  ts.path = "/ws/fundamentals-timeseries/v1/finance/timeseries/" + http::path_segment(symbol);
  // Cut to the start of the UTC day, so the window runs from 182 days back to the end of today and
  // the request stays the same all day.
  auto today = date::floor<date::days>(clock().now());
  auto secs = [](date::sys_days d) {
    return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(d.time_since_epoch()).count());
  };
  ts.params = {{"symbol", symbol},
               {"type", "trailingPegRatio"},
               {"period1", secs(today - date::days{182})},
               {"period2", secs(today + date::days{1})}};
  ts.what = "timeseries";
  Json answer = ses.json(ts);
  std::optional<double> peg;
  for (const Json* r : own_series(result_list(answer, "timeseries", ts.what), symbol, ts.what)) {
    if (const Json* series = json_at(*r, {"trailingPegRatio"}); series && series->is_array()) {
      for (const auto& e : *series) {
        const Json* raw = json_at(e, {"reportedValue", "raw"});
        // Each number found overwrites the one before, so the last in the answer's order is
        // returned. Entries that are null or have no raw number leave the earlier one standing,
        // and with no number at all the result is nullopt.
        if (raw && raw->is_number() && !raw->is_boolean()) peg = raw->get<double>();
      }
    }
  }
  return peg;
}

History HttpClient::history(const std::string& symbol, const HistoryQuery& query) {
  if (query.start.empty() && !query.end.empty()) {
    // a period runs back from today: answering it would hand back rows past the end asked for
    throw InvalidValueError(std::string(kEndWithoutStartMessage));
  }
  Session& ses = s();
  Call c;
  c.base = ses.settings().query2;
  c.path = "/v8/finance/chart/" + http::path_segment(symbol);
  c.what = "chart";
  auto secs = [](Instant t) {
    return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count());
  };
  if (!query.start.empty()) {
    auto start = parse_iso_day(query.start);
    if (!start) {
      throw InvalidValueError("시작일은 YYYY-MM-DD 형식이어야 해요: " + query.start);
    }
    std::optional<Day> end;
    if (!query.end.empty()) {
      end = parse_iso_day(query.end);
      if (!end) throw InvalidValueError("종료일은 YYYY-MM-DD 형식이어야 해요: " + query.end);
    }
    // a day wider on both sides: the exchange zone is known only from the answer, which
    // is then cut to the exchange-local days asked for
    Instant p1 = Instant{date::sys_days{*start} - date::days{1}};
    // Without an end the window closes now. An end on the 5th asks up to the 6th at 00:00 UTC, and
    // chart_to_history then drops the 5th itself, since the end is exclusive.
    Instant p2 = end ? Instant{date::sys_days{*end} + date::days{1}} : clock().now();
    c.params.emplace_back("period1", secs(p1));
    c.params.emplace_back("period2", secs(p2));
  } else {
    c.params.emplace_back("range", query.period);
  }
  // Yahoo's 30-minute bars are hourly: ask for 15 minutes and join them
  c.params.emplace_back("interval", query.interval == "30m" ? "15m" : query.interval);
  c.params.emplace_back("includePrePost", query.prepost ? "true" : "false");
  c.params.emplace_back("events", "div,splits,capitalGains");
  std::shared_ptr<const void> counted;  // the tree, until the table is made from it
  // The claim on the tree is kept in counted, so tree and table are both counted while the one is
  // turned into the other.
  Json answer = ses.json(c, counted);
  // Called only for its checks: it throws when the chart names another symbol or none. An empty
  // result list passes and gives an empty History.
  own_entry(result_list(answer, "chart", c.what), symbol, {"meta", "symbol"}, c.what);
  return chart_to_history(answer, query);
}

// ---------------------------------------------------------------------------------------------
// process client

namespace {
// Guards the pointer and not the client's work. Each caller gets its own shared_ptr, so replacing
// the client leaves calls already under way on the old one.
std::mutex g_client_mu;
std::shared_ptr<Client> g_client;
}  // namespace

std::shared_ptr<Client> client() {
  std::lock_guard lock(g_client_mu);
  if (!g_client) g_client = std::make_shared<HttpClient>();
  return g_client;
}

// Passing null drops the present client, and the next client() call then makes a new HttpClient.
void set_client(std::shared_ptr<Client> c) {
  std::lock_guard lock(g_client_mu);
  g_client = std::move(c);
}

}  // namespace priceloom::yahoo
