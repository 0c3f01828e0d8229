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

extern char** environ;

namespace priceloom::settings {
namespace {

constexpr std::string_view kEndpointPrefix = "PRICELOOM_ENDPOINT_";
constexpr int kDefaultMaxPerHost = 8;
constexpr int kMaxPerHostLimit = 64;
// below the 60-second time-out common assistant clients give a tool call
constexpr int kDefaultCallDeadline = 55;
constexpr int kMaxCallDeadline = 3600;

bool valid_setting_name(std::string_view name) {
  if (name.empty()) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
  });
}

bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Why an override is not a usable base address, or empty when it is.
std::string endpoint_problem(std::string_view value) {
  for (unsigned char c : value) {
    if (c <= 0x20 || c == 0x7f) return "contains white space or control characters";
  }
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
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  std::string_view host = authority;
  std::string_view port;
  if (!authority.empty() && authority.front() == '[') {
    auto close = authority.find(']');
    if (close == std::string_view::npos || close == 1) return "bad IPv6 host";
    host = authority.substr(0, close + 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return "bad host";
      port = after.substr(1);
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
    if (!all_digits(port) || port.size() > 5) return "bad port";
    std::from_chars(port.data(), port.data() + port.size(), n);
    if (n < 1 || n > 65535) return "bad port";
  }
  return {};
}

}  // namespace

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
  if (auto v = env_nonempty(std::string(kEndpointPrefix) + std::string(name))) return *v;
  return std::string(default_url);
}

void validate_endpoint_overrides() {
  std::set<std::string> bad;  // sorted, so the message does not depend on environment order
  std::vector<std::string> details;
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    if (entry.rfind(kEndpointPrefix, 0) != 0) continue;
    auto eq = entry.find('=');
    if (eq == std::string_view::npos) continue;
    std::string name(entry.substr(0, eq));
    std::string_view value = entry.substr(eq + 1);
    if (value.empty()) continue;  // empty counts as unset: the default address is used
    std::string problem;
    if (!valid_setting_name(std::string_view(name).substr(kEndpointPrefix.size()))) {
      problem = "bad variable name";
    } else {
      problem = endpoint_problem(value);
    }
    // the value itself is never echoed: it may carry credentials
    if (!problem.empty()) {
      bad.insert(name);
      details.push_back(name + ": " + problem);
    }
  }
  if (bad.empty()) return;
  std::string names;
  for (const auto& n : bad) names += (names.empty() ? "" : ", ") + n;
  std::sort(details.begin(), details.end());
  std::string detail;
  for (const auto& d : details) detail += (detail.empty() ? "" : "; ") + d;
  throw InvalidValueError("환경 변수 " + names +
                              "의 값이 올바른 주소가 아니에요. http:// 또는 https://로 시작하고 호스트가 있는 "
                              "주소여야 하며, 공백·쿼리(?)·조각(#)은 쓸 수 없어요.",
                          detail);
}

namespace {

// A whole-number setting clamped to [lo, hi]; text that is not a whole number gives the
// default, with one warning on stderr.
int whole_number_setting(const char* name, int fallback, int lo, int hi, std::once_flag& warned) {
  auto v = env_nonempty(name);
  if (!v) return fallback;
  std::string_view s(*v);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  long long n = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  if (s.empty() || ec == std::errc::invalid_argument || ptr != s.data() + s.size()) {
    std::call_once(warned, [&] {
      log::warning(std::string(name) + " is not a whole number; using the default " + std::to_string(fallback));
    });
    return fallback;
  }
  if (ec == std::errc::result_out_of_range) return s.front() == '-' ? lo : hi;
  return static_cast<int>(std::clamp<long long>(n, lo, hi));
}

}  // namespace

int http_max_in_flight_per_host() {
  static std::once_flag warned;
  return whole_number_setting("PRICELOOM_HTTP_MAX_PER_HOST", kDefaultMaxPerHost, 1, kMaxPerHostLimit, warned);
}

int call_deadline_seconds() {
  static std::once_flag warned;
  return whole_number_setting("PRICELOOM_CALL_DEADLINE_SECONDS", kDefaultCallDeadline, 1, kMaxCallDeadline, warned);
}

std::string_view product_version() { return PRICELOOM_VERSION; }

}  // namespace priceloom::settings
