/*
 * Stores the cookies that answers set and works out which of them go with a later request, along
 * with the URL and date parsing this needs. absorb passes each Set-Cookie header to set, which
 * parses it, checks its domain against the answering host and replaces, adds or deletes an entry
 * in cookies_; header_for filters that list by expiry, domain, path and scheme. url_origin and
 * resolve_location are pure helpers sharing split, for comparing hosts and following redirects.
 * The jar takes no lock here, so its owner must serialise calls.
 */
#include "yahoo/cookies.h"

#include <algorithm>
#include <cctype>
#include <charconv>

#include "platform/pytext.h"

namespace priceloom::yahoo {
namespace {

using pytext::lower;

// Digits and dots alone count as IPv4, with no range check. The colon test takes any host with a
// colon as IPv6, so the host must come without its port.
bool is_ip_literal(std::string_view host) {
  if (host.find(':') != std::string_view::npos) return true;  // IPv6
  return !host.empty() && std::all_of(host.begin(), host.end(), [](char c) {
    return c == '.' || std::isdigit(static_cast<unsigned char>(c));
  });
}

bool loopback(std::string_view host) { return host == "127.0.0.1" || host == "localhost" || host == "::1"; }

bool domain_match(std::string_view host, std::string_view domain) {
  if (host == domain) return true;
  if (is_ip_literal(host) || host.size() <= domain.size()) return false;
  return host.substr(host.size() - domain.size()) == domain && host[host.size() - domain.size() - 1] == '.';
}

// "/a" covers "/a" and "/a/b" but not "/ab". After the prefix test the request path is strictly
// longer, so the index is in range; cookie_path must not be empty, which set ensures by storing
// only paths that begin with '/'.
bool path_match(std::string_view request_path, std::string_view cookie_path) {
  if (request_path == cookie_path) return true;
  if (request_path.rfind(cookie_path, 0) != 0) return false;
  return cookie_path.back() == '/' || request_path[cookie_path.size()] == '/';
}

// The directory of the request path, the default cookie path.
std::string default_path(std::string_view request_path) {
  if (request_path.empty() || request_path.front() != '/') return "/";
  // "/a/b" gives "/a"; "/a" gives "/", since the only slash is the first one.
  auto last = request_path.rfind('/');
  return last == 0 ? "/" : std::string(request_path.substr(0, last));
}

bool https(std::string_view url) { return lower(url.substr(0, 8)) == "https://"; }

// The whole text must be a number: trailing characters, an empty text or an overflow give nullopt.
std::optional<int> number(std::string_view s) {
  int n = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return n;
}

// Removes "." and ".." segments (RFC 3986 5.2.4).
std::string remove_dot_segments(std::string_view path) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  bool trailing = false;
  // `<=` lets one more, empty segment through after a final slash, so "/a/" keeps its slash.
  while (i <= path.size()) {
    std::size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view seg = path.substr(i, j - i);
    trailing = false;
    if (seg == "..") {
      // A ".." with nothing left to remove is dropped, so the result can't climb above the root.
      // "/a/b/../c" gives "/a/c", and "/a/b/.." gives "/a/" through `trailing`.
      if (!out.empty()) out.pop_back();
      trailing = true;
    } else if (seg == ".") {
      trailing = true;
    } else if (i != 0 || !seg.empty()) {
      out.push_back(seg);
    }
    i = j + 1;
  }
  std::string r;
  for (auto s : out) {
    r += '/';
    r += s;
  }
  if (trailing || r.empty()) r += '/';
  return r;
}

struct Parts {
  std::string scheme, authority, path, query;
};

// Cuts a URL into parts without validating them. The fragment is dropped, the query keeps its
// leading '?', and the path is empty when none is written; only the scheme is lower-cased.
std::optional<Parts> split(std::string_view url) {
  auto colon = url.find("://");
  if (colon == std::string_view::npos) return std::nullopt;
  Parts p;
  p.scheme = lower(url.substr(0, colon));
  std::string_view rest = url.substr(colon + 3);
  rest = rest.substr(0, rest.find('#'));
  auto end = rest.find_first_of("/?");
  p.authority = std::string(rest.substr(0, end));
  rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  auto q = rest.find('?');
  p.path = std::string(rest.substr(0, q));
  if (q != std::string_view::npos) p.query = std::string(rest.substr(q));
  return p;
}

}  // namespace

std::string url_origin(std::string_view url) {
  auto p = split(url);
  if (!p || (p->scheme != "http" && p->scheme != "https") || p->authority.empty()) return {};
  std::string authority = lower(p->authority);
  if (auto at = authority.rfind('@'); at != std::string::npos) authority.erase(0, at + 1);
  // the default port is the same origin as no port
  const std::string def = p->scheme == "https" ? ":443" : ":80";
  if (authority.size() > def.size() && authority.compare(authority.size() - def.size(), def.size(), def) == 0) {
    authority.resize(authority.size() - def.size());
  }
  return p->scheme + "://" + authority;
}

std::optional<std::string> resolve_location(std::string_view base, std::string_view location) {
  const std::string stripped = pytext::strip(location);
  location = stripped;
  auto b = split(base);
  if (!b) return std::nullopt;
  std::string out;
  auto colon = location.find(':');
  auto first_delim = location.find_first_of("/?#");
  if (colon != std::string_view::npos && (first_delim == std::string_view::npos || colon < first_delim)) {
    out = std::string(location);  // has its own scheme
  } else if (location.rfind("//", 0) == 0) {
    out = b->scheme + ":" + std::string(location);
  } else {
    std::string_view ref = location.substr(0, location.find('#'));
    std::string origin = b->scheme + "://" + b->authority;
    if (ref.empty()) {
      out = origin + (b->path.empty() ? "/" : b->path) + b->query;
    } else if (ref.front() == '?') {
      out = origin + (b->path.empty() ? "/" : b->path) + std::string(ref);
    } else {
      auto q = ref.find('?');
      std::string_view rpath = ref.substr(0, q);
      std::string_view rquery = q == std::string_view::npos ? std::string_view() : ref.substr(q);
      std::string merged;
      if (rpath.front() == '/') {
        merged = std::string(rpath);
      } else {
        // The reference replaces what follows the base path's last slash: "/a/b" with "c" gives
        // "/a/c".
        std::string dir = b->path.empty() ? "/" : b->path.substr(0, b->path.rfind('/') + 1);
        merged = dir + std::string(rpath);
      }
      out = origin + remove_dot_segments(merged) + std::string(rquery);
    }
  }
  // Checked on the finished URL, so every branch above is held to http or https with an authority.
  auto r = split(out);
  if (!r || (r->scheme != "http" && r->scheme != "https") || r->authority.empty()) return std::nullopt;
  return out;
}

// Reads tokens by shape instead of position, so "Sun, 06 Nov 1994 08:49:37 GMT" and "Sun Nov 6
// 08:49:37 1994" give the same instant. Weekday and zone words match no month and are passed over;
// the time is taken as UTC.
std::optional<Instant> parse_http_date(std::string_view text) {
  static constexpr std::string_view kMonths[] = {"jan", "feb", "mar", "apr", "may", "jun",
                                                 "jul", "aug", "sep", "oct", "nov", "dec"};
  std::optional<int> day, month, year, hh, mm, ss;
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t j = text.find_first_of(" ,-\t", i);
    if (j == std::string_view::npos) j = text.size();
    std::string_view tok = text.substr(i, j - i);
    i = j + 1;
    if (tok.empty()) continue;
    if (tok.find(':') != std::string_view::npos) {
      auto a = tok.find(':'), b = tok.find(':', a + 1);
      if (b == std::string_view::npos) return std::nullopt;
      hh = number(tok.substr(0, a));
      mm = number(tok.substr(a + 1, b - a - 1));
      ss = number(tok.substr(b + 1));
      if (!hh || !mm || !ss) return std::nullopt;
    } else if (std::isalpha(static_cast<unsigned char>(tok.front()))) {
      std::string l = lower(tok.substr(0, 3));
      for (int m = 0; m < 12; ++m) {
        if (l == kMonths[m] && !month) month = m + 1;
      }
    } else if (auto n = number(tok)) {
      // The first short number is the day, so a two-digit year must come after it. 70 to 99 fall
      // in the 1900s and 0 to 69 in the 2000s: "94" is 1994, "37" is 2037.
      if (tok.size() <= 2 && !day) {
        day = *n;
      } else if (!year) {
        year = tok.size() == 2 ? (*n >= 70 ? 1900 + *n : 2000 + *n) : *n;
      }
    }
  }
  if (!day || !month || !year || !hh) return std::nullopt;
  date::year_month_day ymd{date::year{*year}, date::month{static_cast<unsigned>(*month)},
                           date::day{static_cast<unsigned>(*day)}};
  // No lower bounds are needed for the time, as '-' separates tokens and no number can be
  // negative. Second 60 admits a leap second.
  if (!ymd.ok() || *hh > 23 || *mm > 59 || *ss > 60) return std::nullopt;
  return Instant{date::sys_days{ymd}} + std::chrono::hours{*hh} + std::chrono::minutes{*mm} +
         std::chrono::seconds{*ss};
}

void CookieJar::set(std::string_view url, std::string_view set_cookie, Instant now) {
  const std::string host = http::url_host(url);
  if (host.empty()) return;
  std::size_t semi = set_cookie.find(';');
  std::string_view pair = set_cookie.substr(0, semi);
  auto eq = pair.find('=');
  if (eq == std::string_view::npos) return;
  Cookie c;
  c.name = pytext::strip(pair.substr(0, eq));
  c.value = pytext::strip(pair.substr(eq + 1));
  if (c.name.empty()) return;
  c.domain = host;
  c.path = default_path(http::url_path(url));
  std::optional<Instant> expires;
  std::optional<long long> max_age;
  while (semi != std::string_view::npos) {
    std::size_t next = set_cookie.find(';', semi + 1);
    std::string_view attr = set_cookie.substr(semi + 1, next == std::string_view::npos ? std::string_view::npos
                                                                                         : next - semi - 1);
    // Advanced before the attribute is read, so the `continue` below can't repeat it.
    semi = next;
    auto aeq = attr.find('=');
    std::string key = lower(pytext::strip(attr.substr(0, aeq)));
    const std::string val = aeq == std::string_view::npos ? std::string() : pytext::strip(attr.substr(aeq + 1));
    if (key == "domain") {
      std::string d = lower(val);
      while (!d.empty() && d.front() == '.') d.erase(0, 1);
      if (d.empty()) continue;
      // a cookie for a domain the answering host is not part of, or for a bare suffix
      if (!domain_match(host, d)) return;
      // "com" is refused for "example.com", while a single-label host such as "localhost" may name
      // itself.
      if (d != host && d.find('.') == std::string::npos) return;
      c.domain = d;
      c.host_only = false;
    } else if (key == "path") {
      if (!val.empty() && val.front() == '/') c.path = std::string(val);
    } else if (key == "secure") {
      c.secure = true;
    } else if (key == "max-age") {
      long long n = 0;
      auto [p, ec] = std::from_chars(val.data(), val.data() + val.size(), n);
      if (ec == std::errc() && p == val.data() + val.size()) max_age = n;
    } else if (key == "expires") {
      expires = parse_http_date(val);
    }
  }
  // Max-Age wins over Expires whichever comes first. The 400-day cap also keeps a huge value from
  // overflowing the addition; with neither attribute the cookie has no expiry.
  if (max_age) {
    c.expires = *max_age <= 0 ? now - std::chrono::seconds(1)
                              : now + std::chrono::seconds(std::min<long long>(*max_age, 400LL * 86400));
  } else if (expires) {
    c.expires = *expires;
  }
  // Name, domain and path together identify a cookie. The old one goes before the expiry test
  // below, which is how an expired Set-Cookie deletes it.
  std::erase_if(cookies_, [&](const Cookie& o) {
    return o.name == c.name && o.domain == c.domain && o.path == c.path;
  });
  if (c.expires && *c.expires <= now) return;  // an expiry in the past deletes the cookie
  cookies_.push_back(std::move(c));
}

void CookieJar::absorb(std::string_view url, const http::Fields& headers, Instant now) {
  for (const auto& [name, value] : headers) {
    // The name is compared exactly, so header names must arrive in lower case.
    if (name == "set-cookie") set(url, value, now);
  }
}

std::string CookieJar::header_for(std::string_view url, Instant now) const {
  const std::string host = http::url_host(url);
  const std::string path = http::url_path(url);
  // Secure cookies also go to a loopback host over plain http.
  const bool secure_ok = https(url) || loopback(host);
  std::vector<const Cookie*> hits;
  for (const auto& c : cookies_) {
    // Expired entries are only skipped, since this method is const and can't remove them.
    if (c.expires && *c.expires <= now) continue;
    if (c.host_only ? host != c.domain : !domain_match(host, c.domain)) continue;
    if (!path_match(path, c.path)) continue;
    if (c.secure && !secure_ok) continue;
    hits.push_back(&c);
  }
  // longer paths first, as browsers send them
  std::stable_sort(hits.begin(), hits.end(), [](const Cookie* a, const Cookie* b) { return a->path.size() > b->path.size(); });
  std::string out;
  for (const Cookie* c : hits) {
    if (!out.empty()) out += "; ";
    out += c->name + "=" + c->value;
  }
  return out;
}

}  // namespace priceloom::yahoo
