#pragma once
// The Yahoo session's cookie jar and the address rules of its own redirects.
//  - A cookie keeps the domain it was set for (host-only without a Domain attribute), its
//    path, Secure and its expiry; it goes only to requests whose host and path match.
//  - A Domain attribute the answering host does not belong to is refused.
//  - Secure cookies go over https only (and to the loopback host, which tests use).
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/clock.h"
#include "platform/http.h"

namespace priceloom::yahoo {

struct Cookie {
  std::string name, value;
  std::string domain;  // lower-case host or domain, no leading dot
  bool host_only = true;
  std::string path = "/";
  bool secure = false;
  std::optional<Instant> expires;  // none: until the session ends
};

class CookieJar {
 public:
  // Takes the Set-Cookie headers of an answer to `url`.
  void absorb(std::string_view url, const http::Fields& headers, Instant now);
  void set(std::string_view url, std::string_view set_cookie, Instant now);
  // The Cookie header for a request to `url` ("" when no cookie applies).
  std::string header_for(std::string_view url, Instant now) const;
  bool empty() const { return cookies_.empty(); }
  void clear() { cookies_.clear(); }
  const std::vector<Cookie>& cookies() const { return cookies_; }

 private:
  std::vector<Cookie> cookies_;
};

// "scheme://host[:port]" of an absolute http(s) address, lower-cased; "" otherwise.
std::string url_origin(std::string_view url);
// A redirect target against the address that answered (RFC 3986 reference resolution for
// absolute, scheme-relative, absolute-path, query-only and relative references). nullopt when
// the result is no http(s) address.
std::optional<std::string> resolve_location(std::string_view base, std::string_view location);
// An HTTP date ("Wed, 21 Oct 2026 07:28:00 GMT", also with dashes or a two-digit year).
std::optional<Instant> parse_http_date(std::string_view text);

}  // namespace priceloom::yahoo
