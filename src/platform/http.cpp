#include "platform/http.h"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <condition_variable>
#include <list>
#include <map>
#include <thread>

#include "platform/call_context.h"
#include "platform/encoding.h"
#include "platform/pyjson.h"
#include "platform/settings.h"

namespace priceloom::http {
namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r' || s.front() == '\n')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) s.remove_suffix(1);
  return s;
}

std::string_view reason_phrase(int status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Request Entity Too Large";
    case 414: return "Request-URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Requested Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 425: return "Too Early";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 511: return "Network Authentication Required";
    default: return "";
  }
}

// Query keys whose values are credentials; their values never appear in a message.
bool secret_query_key(std::string_view key) {
  std::string k;
  for (char c : key) {
    if (c != '_' && c != '-') k += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  static const std::array<std::string_view, 18> exact = {
      "key",    "apikey",    "token",     "accesstoken", "secret",     "clientsecret",
      "password", "passwd",  "pwd",       "servicekey",  "appkey",     "appsecret",
      "authkey", "crtfckey", "signature", "sig",         "sessionid",  "auth"};
  if (std::find(exact.begin(), exact.end(), k) != exact.end()) return true;
  for (std::string_view end : {"token", "secret", "apikey", "password"}) {
    if (k.size() >= end.size() && k.compare(k.size() - end.size(), end.size(), end) == 0) return true;
  }
  return false;
}

// The address as shown in messages: user info and credential query values hidden.
std::string display_url(std::string_view url) {
  std::string out;
  std::string_view rest = url;
  if (auto scheme = url.find("://"); scheme != std::string_view::npos) {
    out.append(url.substr(0, scheme + 3));
    rest = url.substr(scheme + 3);
    std::size_t auth_end = rest.find_first_of("/?#");
    std::string_view authority = rest.substr(0, auth_end);
    if (auto at = authority.rfind('@'); at != std::string_view::npos) {
      out.append("***@");
      rest.remove_prefix(at + 1);
    }
  }
  std::size_t q = rest.find('?');
  if (q == std::string_view::npos) return out.append(rest);
  out.append(rest.substr(0, q + 1));
  std::string_view query = rest.substr(q + 1);
  std::string_view fragment;
  if (auto h = query.find('#'); h != std::string_view::npos) {
    fragment = query.substr(h);
    query = query.substr(0, h);
  }
  bool first = true;
  while (true) {
    std::size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    if (!first) out += '&';
    first = false;
    std::size_t eq = pair.find('=');
    if (eq != std::string_view::npos && secret_query_key(encoding::percent_decode(pair.substr(0, eq), true))) {
      out.append(pair.substr(0, eq + 1)).append("***");
    } else {
      out.append(pair);
    }
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return out.append(fragment);
}

std::string charset_of(std::string_view content_type) {
  std::string lowered = lower(content_type);
  std::size_t pos = 0;
  while ((pos = lowered.find("charset", pos)) != std::string::npos) {
    std::size_t i = pos + 7;
    // only as a parameter name (after ';' or white space)
    bool param = pos > 0 && (lowered[pos - 1] == ';' || lowered[pos - 1] == ' ' || lowered[pos - 1] == '\t');
    while (i < lowered.size() && (lowered[i] == ' ' || lowered[i] == '\t')) ++i;
    if (param && i < lowered.size() && lowered[i] == '=') {
      ++i;
      while (i < lowered.size() && (lowered[i] == ' ' || lowered[i] == '\t')) ++i;
      std::size_t end = lowered.find(';', i);
      std::string_view v = trim(std::string_view(lowered).substr(i, end == std::string::npos ? std::string::npos : end - i));
      if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()) v = v.substr(1, v.size() - 2);
      return std::string(trim(v));
    }
    pos = i;
  }
  return {};
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Response

std::optional<std::string> Response::header(std::string_view name) const {
  std::optional<std::string> found;
  for (const auto& [k, v] : headers) {
    if (!iequals(k, name)) continue;
    if (found) {
      *found += ", ";
      *found += v;
    } else {
      found = v;
    }
  }
  return found;
}

BudgetClaim::BudgetClaim(std::size_t bytes, std::string_view what)
    : owner_(budget_owner()), bytes_(bytes <= kSmallAnswerBytes ? 0 : bytes) {
  if (bytes_ && !take_body_budget(bytes_, owner_)) throw_budget_refusal(bytes_, what);
}
BudgetClaim::~BudgetClaim() { give_body_budget(bytes_, owner_); }
void BudgetClaim::keep_for_call() {
  if (keep_taken_for_call(bytes_, owner_)) bytes_ = 0;
}
std::shared_ptr<const void> BudgetClaim::hand_over() {
  auto hold = hold_taken_budget(bytes_, owner_);
  bytes_ = 0;
  return hold;
}

namespace {
// Room in the body budget for a copy an answer becomes, for as long as it is made: a large
// copy that finds none fails as the body itself would have.
class DerivedHold : public BudgetClaim {
 public:
  explicit DerivedHold(std::size_t bytes) : BudgetClaim(bytes, "the decoded text of an answer") {}
};

bool utf8_charset(std::string_view charset) {
  return charset.empty() || iequals(charset, "utf-8") || iequals(charset, "utf8");
}

// a legacy Korean encoding takes up to half as much again once it is UTF-8
std::size_t decoded_size(std::string_view content, std::string_view charset) {
  return utf8_charset(charset) ? content.size() : content.size() / 2 * 3;
}

std::string decode_body(std::string_view content, std::string_view charset) {
  return encoding::decode_by_charset(content, charset.empty() ? std::string_view("utf-8") : charset);
}
}  // namespace

std::string Response::text() const {
  std::string charset = charset_of(header("content-type").value_or(""));
  DerivedHold room(decoded_size(content, charset));
  return decode_body(content, charset);
}

std::string_view Response::text_view(std::string& decoded) const {
  const std::string charset = charset_of(header("content-type").value_or(""));
  if (utf8_charset(charset) && encoding::is_valid_utf8(content)) return content;
  DerivedHold room(decoded_size(content, charset));
  decoded = decode_body(content, charset);
  decoded_hold = room.hand_over();
  return decoded;
}

Json Response::json() const {
  std::string_view body = content;
  std::string decoded;
  const std::string charset = charset_of(header("content-type").value_or(""));
  // UTF-8 as it came is read where it lies; only another encoding or broken bytes make a copy,
  // counted while the tree is read from it
  std::optional<DerivedHold> room;
  if (!utf8_charset(charset) || !encoding::is_valid_utf8(body)) {
    room.emplace(decoded_size(content, charset));
    decoded = decode_body(content, charset);
    body = decoded;
  }
  if (body.substr(0, 3) == "\xEF\xBB\xBF") body.remove_prefix(3);  // a UTF-8 byte order mark is not part of the JSON
  return pyjson::loads(body);
}

HttpStatusError::HttpStatusError(std::string message, int status_code)
    : Error(std::move(message)), status_code_(status_code) {}

void Response::raise_for_status() const {
  if (status_code < 400) return;
  std::string kind = status_code < 500 ? "Client error" : "Server error";
  std::string status = std::to_string(status_code);
  if (auto reason = reason_phrase(status_code); !reason.empty()) status += " " + std::string(reason);
  throw HttpStatusError(kind + " '" + status + "' for url '" + display_url(url) + "'", status_code);
}

void throw_status_failure(const Response& response, std::string_view what, std::string_view who) {
  const std::string status = std::to_string(response.status_code);
  HttpStatusError error(std::string(what) + ": " + std::string(who) + " 오류로 응답했어요(HTTP " + status +
                            "). 잠시 후 다시 시도해 주세요.",
                        response.status_code);
  try {
    response.raise_for_status();
    throw HttpStatusError("HTTP " + status, response.status_code);
  } catch (const HttpStatusError&) {
    error.set_cause(std::current_exception());
  }
  throw error;
}

void raise_if_failed(const Response& response, std::string_view what, std::string_view who) {
  if (response.status_code < 200 || response.status_code > 299) throw_status_failure(response, what, who);
}

Response make_response(int status, std::string body, std::string content_type) {
  Response r;
  r.status_code = status;
  r.content = std::move(body);
  if (!content_type.empty()) r.headers.emplace_back("content-type", std::move(content_type));
  return r;
}

// ---------------------------------------------------------------------------------------------
// URL helpers

std::string build_url(std::string_view base, const Fields& params) {
  if (params.empty()) return std::string(base);
  std::string_view head = base;
  std::string_view fragment;
  if (auto h = base.find('#'); h != std::string_view::npos) {
    head = base.substr(0, h);
    fragment = base.substr(h);
  }
  std::string out(head);
  auto q = head.find('?');
  if (q == std::string_view::npos) {
    out += '?';
  } else if (out.back() != '?' && out.back() != '&') {
    out += '&';
  }
  out += form_body(params);
  out.append(fragment);
  return out;
}

std::string path_segment(std::string_view text) {
  // "." and ".." would move up the path once the address is normalised
  if (text == ".") return "%2E";
  if (text == "..") return "%2E%2E";
  return encoding::percent_encode(text, "");
}

std::string form_body(const Fields& fields) {
  std::string out;
  for (const auto& [k, v] : fields) {
    if (!out.empty()) out += '&';
    out += encoding::percent_encode_plus(k);
    out += '=';
    out += encoding::percent_encode_plus(v);
  }
  return out;
}

std::string url_host(std::string_view url) {
  auto scheme = url.find("://");
  if (scheme == std::string_view::npos) return {};
  std::string_view rest = url.substr(scheme + 3);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  if (!authority.empty() && authority.front() == '[') {
    auto close = authority.find(']');
    return lower(authority.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1));
  }
  return lower(authority.substr(0, authority.find(':')));
}

std::string url_scheme(std::string_view url) {
  const auto scheme = url.find("://");
  return scheme == std::string_view::npos ? std::string() : lower(url.substr(0, scheme));
}

namespace {
// "host:port" of an absolute URL, the scheme's default port filled in; "" without a host.
std::string host_and_port(std::string_view url) {
  const std::string host = url_host(url);
  if (host.empty()) return {};
  std::string_view rest = url.substr(url.find("://") + 3);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  std::string_view port;
  const auto close = authority.rfind(']');
  const auto colon = authority.rfind(':');
  if (colon != std::string_view::npos && (close == std::string_view::npos || colon > close)) port = authority.substr(colon + 1);
  if (port.empty()) port = url_scheme(url) == "https" ? "443" : "80";
  return host + ":" + std::string(port);
}
}  // namespace

bool redirect_allowed(std::string_view from, std::string_view to, const std::vector<std::string>& other_hosts) {
  const std::string scheme = url_scheme(to);
  if (scheme.empty() || scheme != url_scheme(from)) return false;
  const std::string target = host_and_port(to);
  if (target.empty()) return false;
  if (target == host_and_port(from)) return true;
  return std::any_of(other_hosts.begin(), other_hosts.end(), [&](const std::string& allowed) {
    // an origin names its port; a bare host name means the scheme's default port
    return target == host_and_port(allowed.find("://") == std::string::npos ? scheme + "://" + allowed : allowed);
  });
}

void check_headers(const Fields& headers) {
  for (const auto& [name, value] : headers) {
    const auto bad = [](std::string_view text) { return text.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos; };
    if (name.empty() || bad(name) || bad(value) || name.find(':') != std::string::npos)
      throw InvalidHeaderError("invalid header: a name or value holds a line break or NUL",
                               "header " + std::string(bad(name) ? "(name withheld)" : name) + " refused");
  }
}

std::string url_path(std::string_view url) {
  std::string_view rest = url;
  if (auto scheme = url.find("://"); scheme != std::string_view::npos) {
    rest = url.substr(scheme + 3);
    auto slash = rest.find_first_of("/?#");
    if (slash == std::string_view::npos || rest[slash] != '/') return "/";
    rest = rest.substr(slash);
  }
  rest = rest.substr(0, rest.find_first_of("?#"));
  if (rest.empty()) return "/";
  return std::string(rest);
}

// ---------------------------------------------------------------------------------------------
// CurlTransport

namespace {

void curl_init_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// The process budget of response bodies in memory: bytes are taken as a body grows and given
// back when its response is gone (or its transfer failed). Counted per host as well: a host
// goes past half of the budget only while no other host holds any of it.
//
// Counted per call too (its id; 0 outside a call). A call with a deadline that finds no room
// waits its turn: older calls first, a younger one only where it leaves room for what the
// older ones wait for. Calls that hold memory wait for memory that others hold, so the budget
// can get stuck: every call holding some of it waiting, and none of them can be given its
// claim. Then the youngest of them gives way: its waiting claims are refused (it fails its read
// and lets go of what it holds) and it is told so, to be run again once room comes. The oldest
// call never gives way, so the calls go on in order. A claim that cannot fit even with every
// other call gone (more than the budget, counting what its own call holds) is refused at once.
// While a thread waits for room in the budget, the request places it holds are lent (quick
// requests go on beside it) and so is its call's place among the running calls; both are taken
// back as it goes on, once the budget's lock is let go.
class MemoryWait {
 public:
  explicit MemoryWait(CallContext* call) : call_(call) {}
  ~MemoryWait();
  MemoryWait(const MemoryWait&) = delete;
  MemoryWait& operator=(const MemoryWait&) = delete;
  bool began() const { return began_; }
  void begin();

 private:
  CallContext* call_;
  bool began_ = false;
};

class BodyBudget {
 public:
  // Takes `n` bytes for `host` and `owner`. A claim of a call with a deadline (`call`, the
  // current one, whose id is `owner`) waits as told above; any other waits up to `wait`. false
  // when not taken: no room, the call stopped, or it gave way.
  bool take(std::size_t n, std::chrono::milliseconds wait, const std::string& host, std::uint64_t owner,
            CallContext* call) {
    return claim(n, wait, host, owner, call, true);
  }
  // Waits as a claim of `n` would, without taking it: true once it would be given.
  bool wait_turn(std::size_t n, const std::string& host, std::uint64_t owner, CallContext* call) {
    return claim(n, std::chrono::milliseconds(0), host, owner, call, false);
  }
  // Counts `n` bytes already allocated (or always admitted), room or not.
  void add(std::size_t n, const std::string& host, std::uint64_t owner) {
    {
      std::lock_guard lock(mu_);
      count(n, host, owner);
    }
    room_.notify_all();  // a call that held nothing may now count as one that holds
  }
  void give(std::size_t n, const std::string& host, std::uint64_t owner) {
    if (n == 0) return;
    {
      std::lock_guard lock(mu_);
      used_ -= std::min(used_, n);
      if (auto it = by_host_.find(host); it != by_host_.end()) {
        it->second -= std::min(it->second, n);
        if (it->second == 0) by_host_.erase(it);
      }
      if (auto it = shares_.find(owner); it != shares_.end()) {
        it->second.held -= std::min(it->second.held, n);
        forget_if_idle(it);
      }
    }
    room_.notify_all();
  }
  // Whether the last claim this thread made and was refused can never be given while its call
  // holds what it holds: no wait can cure it (the setting is too small for what the call needs).
  static bool refused_for_good() { return refused_for_good_; }
  std::size_t used() {
    std::lock_guard lock(mu_);
    return used_;
  }
  std::size_t waits() {
    std::lock_guard lock(mu_);
    return waits_;
  }
  std::size_t limit() {
    std::lock_guard lock(mu_);
    return limit_locked();
  }
  std::chrono::milliseconds wait() {
    std::lock_guard lock(mu_);
    return wait_;
  }
  void set(std::optional<std::size_t> bytes, std::chrono::milliseconds wait) {
    {
      std::lock_guard lock(mu_);
      override_ = bytes;
      wait_ = wait;
    }
    room_.notify_all();
  }

 private:
  struct Share {
    std::size_t held = 0;
    int waiting = 0;         // its claims waiting now
    bool giving_way = false;  // refused while the budget is stuck; until it holds nothing
  };
  struct Waiter {
    std::uint64_t owner;  // also its place in line: call ids rise in the order calls were made
    std::size_t n;
    const std::string* host;
  };
  using Shares = std::map<std::uint64_t, Share>;

  bool claim(std::size_t n, std::chrono::milliseconds wait, const std::string& host, std::uint64_t owner,
             CallContext* call, bool take) {
    MemoryWait waiting(call);  // made before the lock, so it ends after the lock is let go
    std::unique_lock lock(mu_);
    refused_for_good_ = false;
    const std::size_t budget = limit_locked();
    const auto own = owner ? shares_.find(owner) : shares_.end();
    const std::size_t own_held = own == shares_.end() ? 0 : own->second.held;
    if (!fits_with_own(n, own_held, budget)) {  // it would not fit with every other call gone
      refused_for_good_ = true;
      return false;
    }
    const bool in_line = owner && call && call->id() == owner && call->has_deadline();
    bool given = false;
    if (!in_line) {
      // a claim outside the line never takes what the calls in line wait for
      const auto until = std::chrono::steady_clock::now() + wait;
      for (bool counted = false;; counted = true) {
        given = fits(n, host, nullptr);
        if (given || (call && call->stopped()) || std::chrono::steady_clock::now() >= until) break;
        if (!counted) ++waits_;
        if (!waiting.began()) {
          lock.unlock();
          waiting.begin();
          lock.lock();
          continue;
        }
        room_.wait_for(lock, std::chrono::milliseconds(50));
      }
    } else if (!(given = fits(n, host, nullptr))) {  // room now, behind every claim in line: no wait
      Share& mine = share(owner);  // made first: should the line's node find no memory, nothing dangles
      const auto me = waiters_.insert(waiters_.end(), Waiter{owner, n, &host});
      ++mine.waiting;
      ++waits_;
      room_.notify_all();  // whether the budget is stuck may have changed
      for (;;) {
        if (mine.giving_way) break;
        given = fits(n, host, &*me);
        if (given || call->stopped()) break;
        if (const auto [victim, gives_way] = stuck(); victim == owner) {
          if (gives_way) {
            mine.giving_way = true;
            call->give_way(mine.held + n);
            room_.notify_all();  // its other waiting claims give way too
          } else {
            refused_for_good_ = true;  // what keeps it out is its own call's
          }
          break;
        }
        if (!waiting.began()) {
          lock.unlock();
          waiting.begin();
          lock.lock();
          continue;
        }
        room_.wait_for(lock, std::chrono::milliseconds(50));
      }
      waiters_.erase(me);
      --mine.waiting;
    }
    if (given && take) count(n, host, owner);
    if (auto it = shares_.find(owner); it != shares_.end()) forget_if_idle(it);
    lock.unlock();
    room_.notify_all();  // a claim leaving the line may let a younger one by
    return given;
  }

  // Room for `n` of `host` now, leaving room for what every older waiter asks (`me`: this claim
  // in line; nullptr: a claim outside the line, behind every waiter).
  bool fits(std::size_t n, const std::string& host, const Waiter* me) const {
    const std::size_t budget = limit_locked_const();
    if (!room_for(n, budget, host)) return false;
    std::size_t ahead = 0;
    for (const Waiter& w : waiters_)
      if (&w != me && (!me || w.owner < me->owner)) ahead += w.n;
    return used_ + ahead + n <= budget;
  }

  // Who must let go now, and whether it gives way (else its claim just fails), or {0, false}.
  // The budget is stuck when every call holding part of it waits and no waiting claim can be
  // given: then the youngest of those holding some gives way, the oldest waiter excepted; when
  // there is none, what the oldest waits for is held by its own call alone (or kept out of reach
  // by the share of a host), and its claim fails. Memory counted outside any call is let go by
  // its own code: it does not stick.
  std::pair<std::uint64_t, bool> stuck() const {
    if (waiters_.empty()) return {0, false};
    std::size_t in_shares = 0;
    for (const auto& [owner, share] : shares_) {
      // a call still working, or letting go after it gave way
      if (share.held > 0 && (share.waiting == 0 || share.giving_way)) return {0, false};
      in_shares += share.held;
    }
    if (used_ > in_shares) return {0, false};
    std::uint64_t oldest = waiters_.front().owner;
    for (const Waiter& w : waiters_) {
      oldest = std::min(oldest, w.owner);
      if (fits(w.n, *w.host, &w)) return {0, false};  // it is given its claim as soon as it looks
    }
    std::uint64_t victim = 0;
    for (const auto& [owner, share] : shares_)
      if (owner != oldest && share.held > 0) victim = std::max(victim, owner);
    if (victim) return {victim, true};
    return {oldest, false};
  }

  static bool fits_with_own(std::size_t n, std::size_t own_held, std::size_t budget) {
    return n <= budget && own_held <= budget - n;
  }
  bool room_for(std::size_t n, std::size_t budget, const std::string& host) const {
    if (used_ + n > budget) return false;
    if (host.empty()) return true;  // what answers become is no source's: it takes no host's share
    const auto it = by_host_.find(host);
    const std::size_t own = it == by_host_.end() ? 0 : it->second;
    return own + n <= budget / 2 || used_ == own;
  }
  Share& share(std::uint64_t owner) { return shares_[owner]; }
  // the nodes made first: a failed allocation leaves nothing counted
  void count(std::size_t n, const std::string& host, std::uint64_t owner) {
    Share* own = owner ? &share(owner) : nullptr;
    by_host_[host] += n;
    used_ += n;
    if (own) own->held += n;
  }
  void forget_if_idle(Shares::iterator it) {
    if (it->second.held == 0 && it->second.waiting == 0) shares_.erase(it);
  }
  std::size_t limit_locked() {
    if (override_) return *override_;
    if (!setting_) setting_ = settings::http_body_budget_bytes();
    return *setting_;
  }
  std::size_t limit_locked_const() const { return override_ ? *override_ : setting_.value_or(0); }

  static thread_local bool refused_for_good_;
  std::mutex mu_;
  std::condition_variable room_;
  std::size_t used_ = 0;
  std::size_t waits_ = 0;  // claims that have had to wait for room, ever (tests)
  std::map<std::string, std::size_t> by_host_;
  Shares shares_;              // calls holding some of the budget or waiting for it
  std::list<Waiter> waiters_;  // claims in line, in the order they came
  std::optional<std::size_t> setting_, override_;
  std::chrono::milliseconds wait_{2000};
};

thread_local bool BodyBudget::refused_for_good_ = false;

BodyBudget& body_budget() {
  static BodyBudget budget;
  return budget;
}

// A body's bytes counted against the budget, given back with the last response copy holding it.
struct BudgetHold {
  std::size_t bytes = 0;
  std::string host;
  std::uint64_t owner = 0;
  BudgetHold() = default;
  BudgetHold(const BudgetHold&) = delete;
  BudgetHold& operator=(const BudgetHold&) = delete;
  ~BudgetHold() { body_budget().give(bytes, host, owner); }
};

// The time a transfer gives its source (the request's time-out), over all of its hops. What the
// source takes is counted, never the program's own wait for room in the budget of bodies in
// memory (spent in write_body): however long a transfer waited for memory, the source still has
// its whole time. curl's own time-out cannot leave that wait out, so this one is kept instead; a
// transfer past it fails with TimeoutError.
struct SourceClock {
  using Clock = std::chrono::steady_clock;
  Clock::time_point started = Clock::now();
  std::chrono::milliseconds limit{0};
  Clock::duration waited{0};  // for memory, not counted
  bool ran_out = false;       // the transfer was stopped for it

  Clock::duration used() const { return Clock::now() - started - waited; }
  // what the source has left, at least 1 ms
  std::chrono::milliseconds left() const {
    const auto rest = std::chrono::duration_cast<std::chrono::milliseconds>(limit - used());
    return std::max(std::chrono::milliseconds(1), rest);
  }
  // past its time: noted, and the transfer is to stop
  bool over() {
    if (!ran_out && used() >= limit) ran_out = true;
    return ran_out;
  }
};

// The body as curl hands it over (decoded). Nothing may be thrown through curl: a body over
// the cap, no room in the process budget or a failed allocation stops the transfer (a short
// count) and is noted here.
struct BodySink {
  std::string* out;
  std::size_t cap;
  std::string host;  // whose share of the budget the body takes
  std::uint64_t owner = budget_owner();  // the call it is counted for
  bool over = false;
  bool over_budget = false;
  std::size_t refused = 0;  // the claim the budget did not give
  bool no_memory = false;
  std::size_t held = 0;  // bytes taken from the budget for this body (its capacity)
  std::chrono::milliseconds wait_left{0};  // for room in the budget, over the whole transfer
  CURL* handle = nullptr;
  const Fields* headers = nullptr;  // of the answer now arriving
  std::size_t expected = 0;         // the body's length as the answer states it (0: unknown)
  bool sized = false;               // expected looked up for the answer now arriving
  SourceClock clock{};              // the source's time, waits for memory left out
  ~BodySink() { release(); }
  void release() {
    body_budget().give(held, host, owner);
    held = 0;
  }
  // the bytes taken so far, handed to the response that keeps the body
  std::shared_ptr<const void> hold() {
    auto out = std::make_shared<BudgetHold>();
    out->bytes = held;
    out->host = host;
    out->owner = owner;
    held = 0;
    return out;
  }
};

// The decoded length of the body now arriving as its answer states it, or 0: the stated length
// of an encoded (compressed) body is not what it decodes to, and one past the cap is not reserved.
std::size_t stated_length(const BodySink& sink) {
  if (!sink.handle || !sink.headers) return 0;
  for (const auto& [name, value] : *sink.headers)
    if (name == "content-encoding" && !iequals(trim(value), "identity")) return 0;
  curl_off_t length = -1;
  if (curl_easy_getinfo(sink.handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) != CURLE_OK || length <= 0) return 0;
  const auto bytes = static_cast<std::uint64_t>(length);
  return bytes > sink.cap ? 0 : static_cast<std::size_t>(bytes);
}

size_t write_body(char* data, size_t size, size_t n, void* user) noexcept {
  auto* sink = static_cast<BodySink*>(user);
  const std::size_t length = size * n;
  if (length > sink->cap - std::min(sink->cap, sink->out->size())) {
    sink->over = true;
    return 0;
  }
  if (!sink->sized) {
    sink->sized = true;
    sink->expected = stated_length(*sink);
  }
  try {
    std::string& out = *sink->out;
    const std::size_t need = out.size() + length;
    if (need > out.capacity()) {
      // the memory a body takes is its capacity: the length the answer states, else (or past it)
      // at least twice what it had (never past the cap); taken from the budget before it is
      // allocated; a small answer is always admitted
      const std::size_t grow = need <= sink->expected ? sink->expected : std::max(need, std::min(2 * out.capacity(), sink->cap));
      if (grow <= kSmallAnswerBytes) {
        body_budget().add(grow - std::min(grow, sink->held), sink->host, sink->owner);
        sink->held = std::max(sink->held, grow);
      } else if (grow > sink->held) {
        const auto started = std::chrono::steady_clock::now();
        const bool taken = body_budget().take(grow - sink->held, sink->wait_left, sink->host, sink->owner, current_call());
        const auto waited = std::chrono::steady_clock::now() - started;
        sink->clock.waited += waited;  // the program's wait, not the source's time
        sink->wait_left -= std::min(sink->wait_left, std::chrono::duration_cast<std::chrono::milliseconds>(waited));
        if (!taken) {
          sink->over_budget = true;
          sink->refused = grow - sink->held;
          return 0;
        }
        sink->held = grow;
      }
      // a fresh string of exactly `grow` (reserve would round up to twice the old capacity)
      std::string grown;
      grown.reserve(grow);
      grown.append(out);
      out.swap(grown);
      // what the allocation really took, should it round up further
      if (out.capacity() > sink->held) {
        body_budget().add(out.capacity() - sink->held, sink->host, sink->owner);
        sink->held = out.capacity();
      }
    }
    out.append(data, length);
  } catch (...) {
    sink->no_memory = true;
    return 0;
  }
  return length;
}

bool is_redirect(long status) { return status == 301 || status == 302 || status == 303 || status == 307 || status == 308; }

// Sets the method options for one hop (a handle keeps options between hops).
void apply_method(CURL* h, const std::string& method, const std::string* body) {
  curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, static_cast<char*>(nullptr));
  curl_easy_setopt(h, CURLOPT_NOBODY, 0L);
  if (method == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else if (body) {
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, body->data());
    if (method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
  } else if (method == "GET") {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
    if (method == "POST") {
      curl_easy_setopt(h, CURLOPT_POST, 1L);
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, "");
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(0));
    }
  }
}

size_t write_header(char* data, size_t size, size_t n, void* user) {
  auto* headers = static_cast<Fields*>(user);
  std::string_view line(data, size * n);
  if (line.rfind("HTTP/", 0) == 0) {
    headers->clear();  // a new answer (after a redirect or a 100 Continue): keep the final one only
    return size * n;
  }
  auto colon = line.find(':');
  if (colon != std::string_view::npos) {
    headers->emplace_back(lower(trim(line.substr(0, colon))), std::string(trim(line.substr(colon + 1))));
  }
  return size * n;
}

}  // namespace

// Messages follow what the failure classification reads: the type name and these words.
[[noreturn]] void detail::raise_curl_error(int code_number, std::string_view text, std::string_view host) {
  auto code = static_cast<CURLcode>(code_number);
  std::string curl_text = !text.empty() ? std::string(text) : std::string(curl_easy_strerror(code));
  std::string diag = "curl " + std::to_string(code_number) + ": " + curl_text;
  if (!host.empty()) diag += " (host " + std::string(host) + ")";
  std::string lowered = lower(curl_text);
  switch (code) {
    case CURLE_OPERATION_TIMEDOUT:
      throw TimeoutError("timed out", diag);
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      throw DnsError("[Errno -2] Name or service not known", diag);
    case CURLE_COULDNT_CONNECT:
      if (lowered.find("timed out") != std::string::npos) throw TimeoutError("timed out", diag);
      if (lowered.find("no route") != std::string::npos) throw ConnectError("[Errno 113] No route to host", diag);
      if (lowered.find("unreachable") != std::string::npos) throw ConnectError("[Errno 101] Network is unreachable", diag);
      throw ConnectError("[Errno 111] Connection refused", diag);
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
      throw ConnectError("[Errno 104] Connection reset by peer", diag);
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
      throw SslError("[SSL: CERTIFICATE_VERIFY_FAILED] certificate verify failed: " + curl_text, diag);
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_USE_SSL_FAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CLIENTCERT:
      throw SslError("[SSL] " + curl_text, diag);
    case CURLE_TOO_MANY_REDIRECTS:
      throw TooManyRedirectsError("Exceeded maximum allowed redirects.", diag);
    default:
      throw TransportError(std::string(curl_easy_strerror(code)), diag);
  }
}

// An easy handle and the multi handle it runs on. The connections a transfer leaves open live
// in the multi handle's cache, so the pair is pooled together and a reused pair reuses them.
struct CurlPair {
  CURL* easy = nullptr;
  CURLM* multi = nullptr;
};

void close_pair(CurlPair pair) {
  if (pair.multi && pair.easy) curl_multi_remove_handle(pair.multi, pair.easy);
  if (pair.multi) curl_multi_cleanup(pair.multi);
  if (pair.easy) curl_easy_cleanup(pair.easy);
}

struct CurlTransport::Impl {
  CURLSH* share = nullptr;
  // one lock per kind of shared data: DNS answers and TLS sessions only. The connection cache
  // cannot be shared between threads that transfer at once; each pooled pair keeps its own.
  std::array<std::mutex, CURL_LOCK_DATA_LAST> share_locks;
  std::mutex pool_mu;
  std::vector<CurlPair> idle;  // kept for their connections
  std::string no_proxy;        // the environment's list plus loopback, which never goes through a proxy
  static constexpr std::size_t kMaxIdle = 32;

  static void lock_cb(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<Impl*>(user)->share_locks[static_cast<std::size_t>(data)].lock();
  }
  static void unlock_cb(CURL*, curl_lock_data data, void* user) {
    static_cast<Impl*>(user)->share_locks[static_cast<std::size_t>(data)].unlock();
  }

  CurlPair acquire() {
    {
      std::lock_guard lock(pool_mu);
      if (!idle.empty()) {
        CurlPair pair = idle.back();
        idle.pop_back();
        curl_easy_reset(pair.easy);  // options only: live connections and caches stay
        return pair;
      }
    }
    CurlPair pair{curl_easy_init(), nullptr};
    if (!pair.easy) {
      require_http_library();
      throw TransportError("could not create an HTTP client handle");
    }
    pair.multi = curl_multi_init();
    if (!pair.multi) {
      curl_easy_cleanup(pair.easy);
      throw TransportError("could not create an HTTP client handle");
    }
    return pair;
  }

  void release(CurlPair pair) {
    {
      std::lock_guard lock(pool_mu);
      if (idle.size() < kMaxIdle) {
        idle.push_back(pair);
        return;
      }
    }
    close_pair(pair);
  }
};

CurlTransport::CurlTransport() : impl_(std::make_unique<Impl>()) {
  curl_init_once();
  for (const char* name : {"no_proxy", "NO_PROXY"}) {
    if (auto v = settings::env_nonempty(name)) {
      impl_->no_proxy = *v;
      break;
    }
  }
  if (impl_->no_proxy != "*") {
    impl_->no_proxy += std::string(impl_->no_proxy.empty() ? "" : ",") + "localhost,127.0.0.1,::1";
  }
  impl_->share = curl_share_init();
  if (impl_->share) {
    curl_share_setopt(impl_->share, CURLSHOPT_LOCKFUNC, &Impl::lock_cb);
    curl_share_setopt(impl_->share, CURLSHOPT_UNLOCKFUNC, &Impl::unlock_cb);
    curl_share_setopt(impl_->share, CURLSHOPT_USERDATA, impl_.get());
    curl_share_setopt(impl_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(impl_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }
}

CurlTransport::~CurlTransport() {
  for (const CurlPair& pair : impl_->idle) close_pair(pair);
  impl_->idle.clear();
  if (impl_->share) curl_share_cleanup(impl_->share);
}

namespace {
// Ends the transfer of a call that was cancelled or ran out of time, or one whose source used up
// its time, while data flows (curl asks as data arrives); an idle transfer is ended by
// run_transfer's own checks.
int stop_transfer(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  const CallContext* call = current_call();
  if (call && call->stopped()) return 1;
  return static_cast<SourceClock*>(user)->over() ? 1 : 0;
}

// How long a transfer waits on its sockets before it looks again whether its call stopped, so
// a cancel, the deadline's wrap-up or the end of input ends it well within a tenth of a second.
constexpr int kStopCheckMs = 40;

// Runs one transfer of `pair` to its end on the calling thread. Returns curl's result, or
// CURLE_ABORTED_BY_CALLBACK when the call stopped first or the source used up its time on
// `clock` (which then says so); `multi_failed` is set when the multi interface itself failed
// (the transfer's state is then unknown).
CURLcode run_transfer(const CurlPair& pair, SourceClock& clock, bool& multi_failed) {
  multi_failed = false;
  if (curl_multi_add_handle(pair.multi, pair.easy) != CURLM_OK) {
    multi_failed = true;
    return CURLE_FAILED_INIT;
  }
  CURLcode result = CURLE_FAILED_INIT;
  for (;;) {
    // looked at before anything is sent, too: a call that stopped sends nothing more
    if (const CallContext* call = current_call(); (call && call->stopped()) || clock.over()) {
      result = CURLE_ABORTED_BY_CALLBACK;
      break;
    }
    int running = 0;
    if (curl_multi_perform(pair.multi, &running) != CURLM_OK) {
      multi_failed = true;
      break;
    }
    bool done = false;
    int queued = 0;
    while (CURLMsg* message = curl_multi_info_read(pair.multi, &queued)) {
      if (message->msg == CURLMSG_DONE && message->easy_handle == pair.easy) {
        result = message->data.result;
        done = true;
      }
    }
    if (done) break;
    if (running == 0) {  // ended without a result: nothing to trust
      multi_failed = true;
      break;
    }
    // wakes early for socket activity and for curl's own timers (time-outs)
    if (curl_multi_poll(pair.multi, nullptr, 0, kStopCheckMs, nullptr) != CURLM_OK) {
      multi_failed = true;
      break;
    }
  }
  curl_multi_remove_handle(pair.multi, pair.easy);
  return result;
}
}  // namespace

Response CurlTransport::send(const Request& request) {
  check_headers(request.headers);
  if (request.https_only && url_scheme(request.url) != "https")
    throw HttpsRequiredError("refused: the request allows https only");
  const CurlPair pair = impl_->acquire();
  CURL* const h = pair.easy;
  struct Guard {
    Impl* impl;
    CurlPair pair;
    curl_slist* headers = nullptr;
    bool healthy = false;  // only a pair whose transfer completed goes back to the pool
    ~Guard() {
      if (healthy)
        impl->release(pair);
      else
        close_pair(pair);
      if (headers) curl_slist_free_all(headers);
    }
  } guard{impl_.get(), pair};

  Response response;
  BodySink sink{&response.content, request.max_body_bytes.value_or(kDefaultMaxBodyBytes), url_host(request.url)};
  sink.wait_left = body_budget().wait();
  sink.handle = h;
  sink.headers = &response.headers;
  char errbuf[CURL_ERROR_SIZE] = {0};
  std::string method = request.method.empty() ? std::string("GET") : request.method;
  std::transform(method.begin(), method.end(), method.begin(), [](unsigned char c) { return std::toupper(c); });
  const char* protocols = request.https_only ? "https" : "http,https";

  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  if (impl_->share) curl_easy_setopt(h, CURLOPT_SHARE, impl_->share);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, protocols);
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, protocols);
  curl_easy_setopt(h, CURLOPT_NOPROXY, impl_->no_proxy.c_str());
  curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "gzip, deflate");
  // redirects are followed below, hop by hop, so each target is checked before it is asked
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  static const bool has_http2 = (curl_version_info(CURLVERSION_NOW)->features & CURL_VERSION_HTTP2) != 0;
  curl_easy_setopt(h, CURLOPT_HTTP_VERSION,
                   request.prefer_http2 && has_http2 ? CURL_HTTP_VERSION_2TLS : CURL_HTTP_VERSION_NONE);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &write_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &write_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &response.headers);

  guard.headers = curl_slist_append(guard.headers, "Expect:");  // no 100-continue round trip
  for (const auto& [k, v] : request.headers) {
    std::string line = v.empty() ? k + ";" : k + ": " + v;
    guard.headers = curl_slist_append(guard.headers, line.c_str());
  }
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, guard.headers);

  // no CURLOPT_TIMEOUT_MS: it would count the waits for memory as the source's time (see SourceClock)
  sink.clock.limit = request.timeout;
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &stop_transfer);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &sink.clock);

  constexpr int kMaxRedirects = 10;
  std::string url = request.url;
  const std::string* body = request.body ? &*request.body : nullptr;
  for (int hop = 0;; ++hop) {
    std::string().swap(response.content);  // an earlier hop's body and its memory are gone
    sink.release();
    sink.sized = false;
    response.headers.clear();
    // connecting is the source's time alone (no body is read meanwhile)
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(sink.clock.left().count()));
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    apply_method(h, method, body);

    bool multi_failed = false;
    const CURLcode rc = run_transfer(pair, sink.clock, multi_failed);
    if (multi_failed)
      throw TransportError("the HTTP client failed while running the request",
                           "curl multi interface (host " + url_host(url) + ")");
    if (rc != CURLE_OK) {
      if (sink.over)
        throw ResponseTooLargeError("response body over " + std::to_string(sink.cap) + " bytes",
                                    "transfer stopped at the cap (host " + url_host(url) + ")");
      if (sink.over_budget) throw_budget_refusal(sink.refused, "the body (host " + url_host(url) + ")");
      if (sink.no_memory) throw TransportError("out of memory while receiving the response", "host " + url_host(url));
      if (rc == CURLE_ABORTED_BY_CALLBACK) check_current_call();
      if (sink.clock.ran_out) {
        const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(sink.clock.waited).count();
        throw TimeoutError("timed out", "no answer within the source's " + std::to_string(request.timeout.count()) +
                                            " ms (host " + url_host(url) + ")" +
                                            (waited > 0 ? "; " + std::to_string(waited) + " ms waiting for memory not counted" : ""));
      }
      detail::raise_curl_error(rc, errbuf, url_host(url));
    }
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    char* next = nullptr;
    if (request.follow_redirects && is_redirect(status) &&
        curl_easy_getinfo(h, CURLINFO_REDIRECT_URL, &next) == CURLE_OK && next) {
      if (hop >= kMaxRedirects) {
        guard.healthy = true;
        throw TooManyRedirectsError("Exceeded maximum allowed redirects.", "host " + url_host(request.url));
      }
      const std::string target(next);
      if (!redirect_allowed(url, target, request.redirect_hosts)) {
        guard.healthy = true;
        throw RedirectRefusedError("redirect from " + url_host(request.url) + " to another host refused",
                                   "refused redirect to " + display_url(target));
      }
      // as browsers do: 303, and 301/302 after a POST, continue as GET without the body
      if (status == 303 ? method != "HEAD" : ((status == 301 || status == 302) && method == "POST")) {
        method = "GET";
        body = nullptr;
      }
      url = target;
      continue;
    }
    guard.healthy = true;
    response.status_code = static_cast<int>(status);
    response.url = url;
    response.budget_hold = sink.hold();
    long version = 0;
    curl_easy_getinfo(h, CURLINFO_HTTP_VERSION, &version);
    response.http_version = version == CURL_HTTP_VERSION_2_0 ? "2"
                            : version == CURL_HTTP_VERSION_1_1 ? "1.1"
                            : version == CURL_HTTP_VERSION_1_0 ? "1.0"
                                                               : "";
    return response;
  }
}

void load_http_library() noexcept {
  try {
    require_http_library();
    curl_init_once();
  } catch (...) {
    // said by the first request that needs it
  }
}

std::size_t body_budget_bytes() { return body_budget().limit(); }
std::uint64_t budget_owner() {
  const CallContext* call = current_call();
  return call ? call->id() : 0;
}
namespace {
// counted as a host of no name: what answers become is shared by every source
const std::string kDerived;
}  // namespace
bool take_body_budget(std::size_t bytes, std::uint64_t owner) {
  return body_budget().take(bytes, std::chrono::milliseconds(0), kDerived, owner, current_call());
}
void give_body_budget(std::size_t bytes, std::uint64_t owner) { body_budget().give(bytes, kDerived, owner); }
bool keep_taken_for_call(std::size_t bytes, std::uint64_t owner) {
  CallContext* call = current_call();
  if (bytes == 0 || !call || call->id() != owner) return false;
  call->keep_until_answered(hold_taken_budget(bytes, owner));
  return true;
}
std::shared_ptr<const void> hold_taken_budget(std::size_t bytes, std::uint64_t owner) {
  if (bytes == 0) return nullptr;
  auto hold = std::make_shared<BudgetHold>();
  hold->host = kDerived;
  hold->owner = owner;
  hold->bytes = bytes;
  return hold;
}
std::shared_ptr<const void> count_in_body_budget(std::size_t bytes) {
  auto hold = std::make_shared<BudgetHold>();
  hold->host = kDerived;
  hold->owner = budget_owner();
  body_budget().add(bytes, kDerived, hold->owner);
  hold->bytes = bytes;  // given back only once counted
  return hold;
}
bool wait_for_body_budget_turn(std::size_t bytes) {
  // counted for no host: the wait is for room, not for a source's share (which is at most half)
  static const std::string kTurn = "(turn)";
  return body_budget().wait_turn(std::min(bytes, body_budget().limit() / 2), kTurn, budget_owner(), current_call());
}
std::size_t body_bytes_in_memory() { return body_budget().used(); }

void throw_budget_refusal(std::size_t bytes, std::string_view what) {
  check_current_call();
  const std::string budget = std::to_string(body_budget().limit());
  if (BodyBudget::refused_for_good())
    throw ResponseTooLargeError("response larger than the whole budget of " + budget + " bytes",
                                std::string(what) + " needs " + std::to_string(bytes) +
                                    " bytes more, which its call's own memory keeps out of the budget however long it waits");
  throw ResponseTooLargeError("responses in memory over the budget of " + budget + " bytes",
                              "no room for " + std::string(what) + " within the process budget");
}

void testing::set_body_budget(std::optional<std::size_t> bytes, std::chrono::milliseconds wait) {
  body_budget().set(bytes, wait);
}
std::size_t testing::body_budget_waits() { return body_budget().waits(); }

// ---------------------------------------------------------------------------------------------
// FakeTransport

namespace {
bool is_full_url(std::string_view target) {
  return target.rfind("http://", 0) == 0 || target.rfind("https://", 0) == 0;
}
bool target_matches(std::string_view target, const std::string& url) {
  if (is_full_url(target)) return url.rfind(target, 0) == 0;
  return url_path(url) == target;
}
}  // namespace

void FakeTransport::route(std::string method, std::string target, Handler handler) {
  std::lock_guard lock(mu_);
  routes_.push_back(Route{std::move(method), std::move(target), std::move(handler)});
}

void FakeTransport::route(std::string method, std::string target, Response response) {
  route(std::move(method), std::move(target), [response](const Request&) { return response; });
}

void FakeTransport::fail(std::string method, std::string target, std::function<void()> thrower) {
  route(std::move(method), std::move(target), [thrower = std::move(thrower)](const Request&) -> Response {
    thrower();
    throw RuntimeError("fake route did not throw");
  });
}

Response FakeTransport::send(const Request& request) {
  check_headers(request.headers);
  Handler handler;
  {
    std::lock_guard lock(mu_);
    requests_.push_back(request);
    for (auto it = routes_.rbegin(); it != routes_.rend(); ++it) {
      if ((it->method == "*" || iequals(it->method, request.method)) && target_matches(it->target, request.url)) {
        handler = it->handler;
        break;
      }
    }
  }
  // the handler runs unlocked: it may block or send requests of its own
  Response r = handler ? handler(request) : make_response(404, "", "");
  if (r.url.empty()) r.url = request.url;
  if (const std::size_t cap = request.max_body_bytes.value_or(kDefaultMaxBodyBytes); r.content.size() > cap)
    throw ResponseTooLargeError("response body over " + std::to_string(cap) + " bytes");
  return r;
}

std::vector<Request> FakeTransport::requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

std::size_t FakeTransport::count(std::string_view path_or_url_prefix) const {
  std::lock_guard lock(mu_);
  return static_cast<std::size_t>(std::count_if(requests_.begin(), requests_.end(), [&](const Request& r) {
    return target_matches(path_or_url_prefix, r.url);
  }));
}

void FakeTransport::clear_requests() {
  std::lock_guard lock(mu_);
  requests_.clear();
}

// ---------------------------------------------------------------------------------------------
// The process transport

namespace {
std::mutex g_transport_mu;
std::shared_ptr<Transport> g_transport;
// Replaced transports stay alive: a caller may still hold the reference transport() gave.
std::vector<std::shared_ptr<Transport>> g_retired;

std::shared_ptr<Transport> current_transport() {
  std::lock_guard lock(g_transport_mu);
  if (!g_transport) g_transport = std::make_shared<CurlTransport>();
  return g_transport;
}
}  // namespace

Transport& transport() { return *current_transport(); }

void set_transport(std::shared_ptr<Transport> t) {
  std::lock_guard lock(g_transport_mu);
  if (g_transport) g_retired.push_back(std::move(g_transport));
  g_transport = std::move(t);
}

// ---------------------------------------------------------------------------------------------
// fetch

namespace {

constexpr std::string_view kUserAgent =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/124.0.0.0 "
    "Safari/537.36";

bool has_header(const Fields& headers, std::string_view name) {
  return std::any_of(headers.begin(), headers.end(), [&](const auto& h) { return iequals(h.first, name); });
}

// Per host: at most N requests of this process in flight to one host.
class HostSlots {
 public:
  RequestSlots& of(const std::string& host) {
    std::lock_guard lock(mu_);
    return slots_[host];
  }

 private:
  std::mutex mu_;
  std::map<std::string, RequestSlots> slots_;  // nodes never move, so waiting on one is safe
};

HostSlots& host_slots() {
  static HostSlots slots;
  return slots;
}

// the places this thread holds, innermost first
thread_local RequestPlace* t_places = nullptr;

}  // namespace

bool RequestSlots::take(int limit, bool quiet, const char* setting) {
  std::unique_lock lock(mu_);
  CallContext* const call = current_call();
  // the call hears how long it waits in this line (the program's time, not its source's)
  struct Waiting {
    CallContext* call = nullptr;
    ~Waiting() {
      if (call) call->waiting_for_place(false);
    }
  } waiting;
  // a stopped call leaves the queue instead of waiting behind other calls' slow requests, and
  // takes no slot that frees up after it stopped (the client may be gone)
  for (;;) {
    if (call && !waiting.call && in_flight_ >= limit) {
      waiting.call = call;
      call->waiting_for_place(true, limit, setting);
    }
    const bool free = cv_.wait_for(lock, std::chrono::milliseconds(100), [&] { return in_flight_ < limit; });
    if (call && call->stopped()) {
      if (free) cv_.notify_one();  // the slot goes to the next in line
      if (quiet) return false;
      lock.unlock();
      check_current_call();
      lock.lock();
      continue;
    }
    if (free) break;
  }
  ++in_flight_;
  return true;
}

void RequestSlots::give() {
  std::lock_guard lock(mu_);
  --in_flight_;
  cv_.notify_one();
}

RequestPlace::RequestPlace(RequestSlots& slots, int limit, const char* setting)
    : slots_(slots), limit_(limit), setting_(setting), call_(current_call()) {
  held_ = slots_.take(limit_, false, setting_);
  if (held_ && call_) call_->holding_place(true);
  outer_ = t_places;
  t_places = this;
}

RequestPlace::~RequestPlace() {
  t_places = outer_;
  if (held_) {
    slots_.give();
    if (call_) call_->holding_place(false);
  }
}

struct detail::PlaceLending {
  static void lend() {
    for (RequestPlace* p = t_places; p; p = p->outer_)
      if (p->held_) {
        p->held_ = false;
        p->slots_.give();
        if (p->call_) p->call_->holding_place(false);
      }
  }
  // outermost first, as they were taken; a call that stopped meanwhile takes none back
  static void take_back() { take_back_from(t_places); }
  static void take_back_from(RequestPlace* p) {
    if (!p) return;
    take_back_from(p->outer_);
    if (!p->held_) {
      p->held_ = p->slots_.take(p->limit_, true, p->setting_);
      if (p->held_ && p->call_) p->call_->holding_place(true);
    }
  }
};

namespace {
void MemoryWait::begin() {
  began_ = true;
  detail::PlaceLending::lend();
  if (call_) call_->waiting_for_memory(true, body_budget().limit());
}

MemoryWait::~MemoryWait() {
  if (!began_) return;
  detail::PlaceLending::take_back();
  if (call_) call_->waiting_for_memory(false);
}
}  // namespace

Response send_capped(Transport& t, const Request& request) {
  RequestPlace place(host_slots().of(url_host(request.url)), settings::http_max_in_flight_per_host(),
                     "PRICELOOM_HTTP_MAX_PER_HOST");
  return t.send(request);
}

namespace {

bool retryable_status(int status) { return status == 502 || status == 503 || status == 504; }

std::chrono::milliseconds backoff(int attempt) {
  return std::chrono::milliseconds(std::min(2000, 200 << std::min(attempt, 4)));
}

}  // namespace

Response fetch(std::string_view url, const FetchOptions& options) {
  Request request;
  request.url = build_url(url, options.params);
  request.timeout = options.timeout;
  request.follow_redirects = options.follow_redirects;
  request.redirect_hosts = options.redirect_hosts;
  request.max_body_bytes = options.max_body_bytes;
  if (!has_header(options.headers, "User-Agent")) request.headers.emplace_back("User-Agent", std::string(kUserAgent));
  request.headers.insert(request.headers.end(), options.headers.begin(), options.headers.end());
  if (options.data) {
    request.method = "POST";
    request.body = form_body(*options.data);
    if (!has_header(options.headers, "Content-Type")) {
      request.headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
    }
  } else if (options.json_body) {
    request.method = "POST";
    request.body = *options.json_body;
    if (!has_header(options.headers, "Content-Type")) request.headers.emplace_back("Content-Type", "application/json");
  }
  if (options.method) request.method = *options.method;

  std::shared_ptr<Transport> t = current_transport();
  const int retries = std::max(0, options.max_retries);
  for (int attempt = 0;; ++attempt) {
    const bool last = attempt >= retries;
    // no new request for a cancelled or overdue call, and none that outlives its deadline
    check_current_call();
    if (CallContext* call = current_call())
      if (auto left = call->remaining()) request.timeout = std::max(std::chrono::milliseconds(1), std::min(options.timeout, *left));
    try {
      Response r = send_capped(*t, request);
      if (last || !retryable_status(r.status_code)) return r;
    } catch (const SslError&) {
      throw;  // a certificate problem does not go away by asking again
    } catch (const TooManyRedirectsError&) {
      throw;
    } catch (const RedirectRefusedError&) {
      throw;  // the same answer would come again
    } catch (const ResponseTooLargeError&) {
      throw;
    } catch (const InvalidHeaderError&) {
      throw;
    } catch (const HttpsRequiredError&) {
      throw;
    } catch (const TransportError&) {
      if (last) throw;
    }
    pause_for_current_call(backoff(attempt));
  }
}

}  // namespace priceloom::http
