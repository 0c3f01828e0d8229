// The Yahoo session's cookie jar, its redirect addresses and the wait before a 429 retry.
#include <gtest/gtest.h>

#include "yahoo/client.h"
#include "yahoo/cookies.h"

namespace priceloom::yahoo {
namespace {

// Noon UTC on 10 March 2026, passed in as the current time so that expiries and HTTP dates give
// the same result on whatever day the tests run.
const Instant kNow = Instant{date::sys_days{date::year{2026} / 3 / 10}} + std::chrono::hours{12};

TEST(CookieJar, DomainPathSecureAndExpiry) {
  CookieJar jar;
  const std::string from = "https://fc.yahoo.com/";
  jar.set(from, "A3=host; Path=/", kNow);                                  // host-only
  // The leading dot is not part of the cookie's identity: the removal further down names the
  // domain as yahoo.com and still hits this A1.
  jar.set(from, "A1=site; Domain=.yahoo.com; Path=/", kNow);              // the whole site
  jar.set(from, "EVIL=1; Domain=attacker.example", kNow);                 // not this host's domain
  jar.set(from, "TLD=1; Domain=com", kNow);                               // a bare suffix
  jar.set(from, "S=1; Domain=yahoo.com; Secure", kNow);                   // https only
  jar.set(from, "P=1; Domain=yahoo.com; Path=/v7", kNow);                 // one path
  jar.set(from, "OLD=1; Domain=yahoo.com; Expires=Wed, 21 Oct 2015 07:28:00 GMT", kNow);
  jar.set(from, "SHORT=1; Domain=yahoo.com; Max-Age=60", kNow);
  struct Case {
    const char* url;
    Instant at;
    const char* header;
  };
  // Cookies with the longer path go first, then the order in which they were set: P=1 was stored
  // after A1 yet leads the /v7 header. A3 carries no Domain, so query1 does not get it, and SHORT
  // is gone at 61 seconds against its Max-Age of 60.
  const Case cases[] = {
      {"https://fc.yahoo.com/x", kNow, "A3=host; A1=site; S=1; SHORT=1"},
      {"https://query1.finance.yahoo.com/v7/finance/quote", kNow, "P=1; A1=site; S=1; SHORT=1"},
      {"http://query1.finance.yahoo.com/v7x", kNow, "A1=site; SHORT=1"},  // no Secure over http; /v7x is not /v7
      {"https://query1.finance.yahoo.com/", kNow + std::chrono::seconds(61), "A1=site; S=1"},
      {"https://attacker.example/", kNow, ""},
      {"https://notyahoo.com/", kNow, ""},
      {"https://yahoo.com.attacker.example/", kNow, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(jar.header_for(c.url, c.at), c.header) << c.url;

  // a later Set-Cookie replaces the cookie of the same name, domain and path; a past expiry removes it
  jar.set(from, "A3=renewed; Path=/", kNow);
  jar.set(from, "A1=gone; Domain=yahoo.com; Path=/; Max-Age=0", kNow);
  EXPECT_EQ(jar.header_for("https://fc.yahoo.com/", kNow), "S=1; SHORT=1; A3=renewed");
}

TEST(CookieJar, LoopbackCountsAsSecureAndPortsShareCookies) {
  CookieJar jar;
  jar.absorb("http://127.0.0.1:8080/", {{"set-cookie", "A3=x; Path=/; Secure"}, {"content-type", "text/html"}}, kNow);
  EXPECT_EQ(jar.header_for("http://127.0.0.1:9090/v1/test/getcrumb", kNow), "A3=x");
  EXPECT_EQ(jar.header_for("http://127.0.0.2/", kNow), "");
}

TEST(ResolveLocation, References) {
  struct Case {
    const char* base;
    const char* location;
    std::optional<std::string> want;
  };
  // A relative reference drops the base's query and last path segment, so z against /x/y gives
  // /x/z; a query alone keeps the path. file/// has no colon after the name, so it is read as a
  // path.
  const Case cases[] = {
      {"https://a.test/x/y?q=1", "https://b.test/z", "https://b.test/z"},
      {"https://a.test/x/y?q=1", "//b.test/z", "https://b.test/z"},
      {"https://a.test/x/y?q=1", "/z?k=v", "https://a.test/z?k=v"},
      {"https://a.test/x/y?q=1", "z", "https://a.test/x/z"},
      {"https://a.test/x/y?q=1", "../z", "https://a.test/z"},
      {"https://a.test/x/y?q=1", "?k=v", "https://a.test/x/y?k=v"},
      {"https://a.test", "consent", "https://a.test/consent"},  // an origin without a path
      {"http://a.test:8080", "file///etc/passwd", "http://a.test:8080/file///etc/passwd"},
      {"https://a.test/", "file:///etc/passwd", std::nullopt},
      {"https://a.test/", "javascript:alert(1)", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(resolve_location(c.base, c.location), c.want) << c.base << " + " << c.location;
  EXPECT_EQ(url_origin("HTTPS://Fc.Yahoo.com:443/x"), "https://fc.yahoo.com");
  EXPECT_EQ(url_origin("http://127.0.0.1:8080"), "http://127.0.0.1:8080");
}

TEST(RateLimitDelay, RetryAfterIsHonouredUpToTheCap) {
  using std::chrono::milliseconds;
  const milliseconds base{1000}, cap{4000};
  struct Case {
    std::optional<std::string> retry_after;
    double jitter;
    milliseconds want;
  };
  // Without a usable Retry-After the wait is base plus up to half of it by jitter: 1000 + 1000 *
  // 0.5 * 1.0 = 1500. A given value takes no jitter, so 2 seconds stay 2000 at jitter 0.5, and 120
  // seconds are cut to the cap.
  const Case cases[] = {
      {std::nullopt, 0.0, milliseconds(1000)},
      {std::nullopt, 1.0, milliseconds(1500)},
      {std::string("2"), 0.5, milliseconds(2000)},
      {std::string("120"), 0.5, cap},
      {std::string("Tue, 10 Mar 2026 12:00:03 GMT"), 0.0, milliseconds(3000)},
      {std::string("Tue, 10 Mar 2026 11:00:00 GMT"), 0.0, milliseconds(0)},  // already past
      {std::string("soon"), 0.0, milliseconds(1000)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(rate_limit_delay(c.retry_after, base, cap, c.jitter, kNow), c.want) << c.retry_after.value_or("-");
  }
  // The cap also holds for the jittered wait: 1500 becomes 1200.
  EXPECT_EQ(rate_limit_delay(std::nullopt, base, milliseconds(1200), 1.0, kNow), milliseconds(1200));
}

}  // namespace
}  // namespace priceloom::yahoo
