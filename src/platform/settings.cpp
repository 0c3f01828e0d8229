/*
 * Reads the process environment and turns it into settings: base addresses of outside hosts, and
 * whole numbers held within limits. Address overrides pass through two checks: endpoint_problem()
 * tests the general shape, and broker_override_problem() builds on it to accept a loopback origin
 * and nothing else. validate_endpoint_overrides() scans the whole environment and gathers the
 * problems into one error, so it belongs at start-up; endpoint() later returns an override without
 * testing its value, while broker_origin() tests it again on each call. The numeric getters share
 * whole_number_setting(), which re-reads its variable on each call but warns at most once per
 * setting.
 */
#include "platform/settings.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdlib>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "platform/error.h"
#include "platform/log.h"

// POSIX leaves this declaration to the program. The array ends with a null pointer; it is walked
// directly because getenv() can look up a known name but cannot list names by prefix.
extern char** environ;

namespace priceloom::settings {
namespace {

constexpr std::string_view kEndpointPrefix = "PRICELOOM_ENDPOINT_";
constexpr int kDefaultMaxPerHost = 8;
constexpr int kMaxPerHostLimit = 64;
// below the 60-second time-out common assistant clients give a tool call
constexpr int kDefaultCallDeadline = 55;
constexpr int kMaxCallDeadline = 3600;

// Ranges are compared by hand, so the answer does not depend on the locale: "KIS_REAL" passes,
// "kis_real" and an empty name do not.
bool valid_setting_name(std::string_view name) {
  if (name.empty()) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
  });
}

// An empty text is not a number here. The digit test also keeps out a sign, which from_chars would
// accept as in "-1".
bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Why an override is not a usable base address, or empty when it is.
std::string endpoint_problem(std::string_view value) {
  // Bytes are taken as unsigned: with a signed char, the bytes of non-ASCII text would be negative
  // and wrongly fall under the 0x20 test.
  for (unsigned char c : value) {
    if (c <= 0x20 || c == 0x7f) return "contains white space or control characters";
  }
  // The lower-case copy serves the scheme test alone. It has the same length as the value, so
  // rest_at found on it is valid in the original text.
  std::string lower(value);
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  std::size_t rest_at;
  if (lower.rfind("http://", 0) == 0) {
    rest_at = 7;
  } else if (lower.rfind("https://", 0) == 0) {
    rest_at = 8;
  } else {
    return "not an absolute http(s) address";
  }
  if (value.find('?') != std::string_view::npos) return "has a query";
  if (value.find('#') != std::string_view::npos) return "has a fragment";
  std::string_view rest = value.substr(rest_at);
  std::string_view authority = rest.substr(0, rest.find('/'));
  // User information goes before the port is split off: in "u:p@h" the last colon would otherwise
  // make "p@h" the port.
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  std::string_view host = authority;
  std::string_view port;
  // A bracketed IPv6 host has colons of its own, so a port is looked for only after the closing
  // bracket. close == 1 is the empty "[]".
  if (!authority.empty() && authority.front() == '[') {
    auto close = authority.find(']');
    if (close == std::string_view::npos || close == 1) return "bad IPv6 host";
    host = authority.substr(0, close + 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return "bad host";
      port = after.substr(1);
      // A dangling colon must be refused here, since further down an empty port means that none
      // was given.
      if (port.empty()) return "empty port";
    }
  } else if (auto colon = authority.rfind(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
    if (port.empty()) return "empty port";
  }
  if (host.empty()) return "no host";
  if (!port.empty()) {
    int n = 0;
    // At most five digits means at most 99999, which fits an int, so the from_chars result below
    // needs no error check.
    if (!all_digits(port) || port.size() > 5) return "bad port";
    std::from_chars(port.data(), port.data() + port.size(), n);
    if (n < 1 || n > 65535) return "bad port";
  }
  return {};
}

// Why a broker override is not a loopback origin, or empty when it is. Only the scheme is
// case-insensitive; the host must be the literal 127.0.0.1 or [::1] ("localhost" can be
// resolved elsewhere).
std::string broker_override_problem(std::string_view value) {
  // The general check must pass first: it guarantees the scheme that the prefix length below
  // relies on, and a well-formed port, which is not looked at again.
  if (std::string generic = endpoint_problem(value); !generic.empty()) return generic;
  std::string lower(value.substr(0, 8));
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  std::string_view authority = value.substr(lower.rfind("https://", 0) == 0 ? 8 : 7);
  if (authority.find('/') != std::string_view::npos) return "has a path";
  if (authority.find('@') != std::string_view::npos) return "has a user name";
  std::string_view host = authority;
  // Handled before the colon search, which would cut a bare "[::1]" down to "[:". Whatever follows
  // these five characters was already checked as a port.
  if (host.rfind("[::1]", 0) == 0) {
    host = host.substr(0, 5);
  } else if (auto colon = host.rfind(':'); colon != std::string_view::npos) {
    host = host.substr(0, colon);
  }
  if (host != "127.0.0.1" && host != "[::1]") return "not a loopback host";
  return {};
}

// The pointer refers into the static list of broker_endpoints(), so it stays valid after the call;
// nullptr means the name is not a broker's.
const BrokerEndpoint* find_broker_endpoint(std::string_view name) {
  for (const auto& b : broker_endpoints()) {
    if (b.name == name) return &b;
  }
  return nullptr;
}

}  // namespace

const std::vector<BrokerEndpoint>& broker_endpoints() {
  static const std::vector<BrokerEndpoint> endpoints = {
      {"KIS_REAL", "https://openapi.koreainvestment.com:9443"},
      {"KIS_DEMO", "https://openapivts.koreainvestment.com:29443"},
      {"KIWOOM_REAL", "https://api.kiwoom.com"},
      {"KIWOOM_DEMO", "https://mockapi.kiwoom.com"},
      {"TOSS_REAL", "https://openapi.tossinvest.com"},
  };
  return endpoints;
}

std::string broker_origin(std::string_view name, std::string_view default_origin) {
  const std::string variable = std::string(kEndpointPrefix) + std::string(name);
  auto v = env_nonempty(variable);
  if (!v) return std::string(default_origin);
  if (std::string problem = broker_override_problem(*v); !problem.empty()) {
    throw EndpointOverrideError("환경 변수 " + variable +
                                    "의 값은 이 컴퓨터 안의 주소(http(s)://127.0.0.1 또는 http(s)://[::1], 포트만 "
                                    "덧붙일 수 있어요)여야 해요. 증권사 요청에는 앱 키가 실리기 때문이에요.",
                                variable + ": " + problem);
  }
  return *v;
}

// The name is copied because a string_view need not end in a null character, which getenv()
// requires. The value is copied too, as a later change of the environment may invalidate the
// pointer.
std::optional<std::string> env(std::string_view name) {
  const char* v = std::getenv(std::string(name).c_str());
  if (!v) return std::nullopt;
  return std::string(v);
}

std::optional<std::string> env_nonempty(std::string_view name) {
  auto v = env(name);
  if (!v || v->empty()) return std::nullopt;
  return v;
}

std::string endpoint(std::string_view name, std::string_view default_url) {
  if (!valid_setting_name(name)) {
    throw InvalidValueError("설정 이름이 올바르지 않아요: " + std::string(name),
                            "endpoint name must be upper-case ASCII letters, digits and _");
  }
  // The name is checked above, but the value is handed out as it stands; its shape is the business
  // of validate_endpoint_overrides().
  if (auto v = env_nonempty(std::string(kEndpointPrefix) + std::string(name))) return *v;
  return std::string(default_url);
}

void validate_endpoint_overrides() {
  std::set<std::string> bad;  // sorted, so the message does not depend on environment order
  std::set<std::string> bad_broker;
  std::vector<std::string> details;
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    if (entry.rfind(kEndpointPrefix, 0) != 0) continue;
    // The first "=" ends the name; later ones belong to the value.
    auto eq = entry.find('=');
    if (eq == std::string_view::npos) continue;
    std::string name(entry.substr(0, eq));
    std::string_view value = entry.substr(eq + 1);
    if (value.empty()) continue;  // empty counts as unset: the default address is used
    std::string problem;
    const std::string_view short_name = std::string_view(name).substr(kEndpointPrefix.size());
    const bool broker = find_broker_endpoint(short_name) != nullptr;
    if (!valid_setting_name(short_name)) {
      problem = "bad variable name";
    } else {
      // A broker name gets the stricter check. The broker names are themselves well-formed, so a
      // bad variable name always lands in the general group.
      problem = broker ? broker_override_problem(value) : endpoint_problem(value);
    }
    // the value itself is never echoed: it may carry credentials
    if (!problem.empty()) {
      (broker ? bad_broker : bad).insert(name);
      details.push_back(name + ": " + problem);
    }
  }
  if (bad.empty() && bad_broker.empty()) return;
  auto join = [](const std::set<std::string>& names) {
    std::string out;
    for (const auto& n : names) out += (out.empty() ? "" : ", ") + n;
    return out;
  };
  // Environment order is arbitrary; sorting gives the joined detail the same stable order as the
  // sets give the message.
  std::sort(details.begin(), details.end());
  std::string detail;
  for (const auto& d : details) detail += (detail.empty() ? "" : "; ") + d;
  std::string message;
  if (!bad.empty()) {
    message = "환경 변수 " + join(bad) +
              "의 값이 올바른 주소가 아니에요. http:// 또는 https://로 시작하고 호스트가 있는 "
              "주소여야 하며, 공백·쿼리(?)·조각(#)은 쓸 수 없어요.";
  }
  if (!bad_broker.empty()) {
    message += std::string(message.empty() ? "" : " ") + "환경 변수 " + join(bad_broker) +
               "의 값은 이 컴퓨터 안의 주소(http(s)://127.0.0.1 또는 http(s)://[::1], 포트만 덧붙일 수 "
               "있어요)여야 해요. 증권사 요청에는 앱 키가 실리기 때문이에요.";
  }
  // When both groups have entries, one EndpointOverrideError carries both sentences.
  if (!bad_broker.empty()) throw EndpointOverrideError(message, detail);
  throw InvalidValueError(message, detail);
}

namespace {

// A whole-number setting clamped to [lo, hi]; text that is not a whole number gives the
// default. Either way one warning on stderr says what is used instead.
int whole_number_setting(const char* name, int fallback, int lo, int hi, std::once_flag& warned) {
  auto v = env_nonempty(name);
  if (!v) return fallback;
  std::string_view s(*v);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  long long n = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  // Trailing text leaves ptr short of the end, so "12abc" gives the default, as does "+5", whose
  // sign from_chars does not take. An overflowing number still consumes its digits and passes on
  // to the clamp.
  if (s.empty() || ec == std::errc::invalid_argument || ptr != s.data() + s.size()) {
    std::call_once(warned, [&] {
      log::warning(std::string(name) + " is not a whole number; using the default " + std::to_string(fallback));
    });
    return fallback;
  }
  // On overflow n is left unchanged at 0, so the sign of the text picks the limit: a minus and
  // twenty nines give lo, without the minus hi.
  const int clamped = ec == std::errc::result_out_of_range ? (s.front() == '-' ? lo : hi)
                                                           : static_cast<int>(std::clamp<long long>(n, lo, hi));
  if (ec == std::errc::result_out_of_range || clamped != n) {
    std::call_once(warned, [&] {
      log::warning(std::string(name) + "=" + std::string(s) + " is outside " + std::to_string(lo) + ".." +
                   std::to_string(hi) + "; using " + std::to_string(clamped));
    });
  }
  return clamped;
}

}  // namespace

int http_max_in_flight_per_host() {
  // Each getter owns its flag; a shared one would let the first bad setting silence the warnings
  // of the others.
  static std::once_flag warned;
  return whole_number_setting("PRICELOOM_HTTP_MAX_PER_HOST", kDefaultMaxPerHost, 1, kMaxPerHostLimit, warned);
}

std::size_t http_body_budget_bytes() {
  static std::once_flag warned;
  const int megabytes = whole_number_setting("PRICELOOM_HTTP_BODY_BUDGET_MB", 256, 16, 4096, warned);
  // Widened before the shift: 4096 << 20 is 4,294,967,296, too large for a 32-bit int. The default
  // 256 gives 268,435,456 bytes.
  return static_cast<std::size_t>(megabytes) << 20;
}

int call_deadline_seconds() {
  static std::once_flag warned;
  return whole_number_setting("PRICELOOM_CALL_DEADLINE_SECONDS", kDefaultCallDeadline, 1, kMaxCallDeadline, warned);
}

int progress_call_deadline_seconds() {
  static std::once_flag warned;
  return whole_number_setting("PRICELOOM_PROGRESS_CALL_DEADLINE_SECONDS", 300, 1, kMaxCallDeadline, warned);
}

int result_cache_mb() {
  static std::once_flag warned;
  return whole_number_setting("PRICELOOM_RESULT_CACHE_MB", 48, 0, 4096, warned);
}

std::string_view product_version() { return PRICELOOM_VERSION; }

}  // namespace priceloom::settings
