// The broker transport over a fake transport and a test catalogue, and the capped, never
// redirected, https-only sending on curl against a loopback fixture server.
#include "connections/broker_transport.h"

#include <gtest/gtest.h>

#include "connections/client_util.h"
#include "support/fixture_server.h"

namespace priceloom::connections {
namespace {

using connections::test::caught;
using http::FakeTransport;
using http::Request;
using http::Response;

// Built so that each refusal has its own trigger: "bare" is a listed profile without an origin,
// and "hidden" is a defined endpoint whose path is absent from allowed_paths. Just "chart" with
// "real" or "demo" has everything it needs.
ProviderDescriptor test_descriptor() {
  ProviderDescriptor d{"kiwoom", "키움", {"real", "demo", "bare"}, {}, {}, {}, {}, false};
  d.origins = {{"real", "TESTBROKER_REAL_UNSET", "https://api.test"},
               {"demo", "TESTBROKER_DEMO_UNSET", "https://elsewhere.test"}};
  d.endpoints = {{"chart", {"POST", "/api/chart"}}, {"hidden", {"GET", "/api/hidden"}}};
  d.allowed_paths = {"/api/chart"};
  return d;
}

TEST(LinkTransport, RefusalsComeInOrderAndBuildNothing) {
  auto fake = std::make_shared<FakeTransport>();
  BrokerHttpTransport t(fake);
  ProviderDescriptor d = test_descriptor();
  // Returns the message, so each check below can tell which rule refused the call and not merely
  // that one did.
  auto refused = [&](std::string_view id, std::string_view profile) {
    return std::string(caught<EndpointNotAllowedError>([&] { t.request(d, id, profile); }).what());
  };
  // Each call passes the checks before it and fails at the next: an unknown endpoint, then a known
  // endpoint on a profile without a host, then a known host with a path outside the allowed list.
  EXPECT_EQ(refused("orders", "real"), "kiwoom에 허용되지 않은 endpoint: orders");
  EXPECT_EQ(refused("chart", "bare"), "kiwoom에 정의되지 않은 프로필 host: bare");
  // every configured host is an allowed host, so the path test is the next to refuse
  EXPECT_EQ(refused("hidden", "real"), "kiwoom 허용 path 밖입니다");
  // The refusals must happen before anything reaches the transport.
  EXPECT_TRUE(fake->requests().empty());
}

TEST(LinkTransport, StatusesAndBodies) {
  auto fake = std::make_shared<FakeTransport>();
  BrokerHttpTransport t(fake);
  const ProviderDescriptor d = test_descriptor();
  struct Case {
    int status;
    std::string body;
    std::string provider_status;  // "" = success
  };
  // The codes sit at the edges of the groups: 299 is still a success, 300 and 399 are treated as
  // redirects, and errors start at 400. Of those, 401 and 403 mean failed authentication and 429
  // means rate limiting; the other codes listed fall under provider_unavailable.
  const Case cases[] = {{299, R"({"a": 1})", ""},
                        {300, R"({"a": 1})", "provider_unavailable"},
                        {399, "", "provider_unavailable"},
                        {400, R"({"code": "X"})", "provider_unavailable"},
                        {401, "[1]", "authentication_failed"},
                        {403, "text", "authentication_failed"},
                        {404, "", "provider_unavailable"},
                        {429, R"({"code": "R"})", "rate_limited"},
                        {500, "oops", "provider_unavailable"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    // Sets a new answer for the same endpoint on each pass, so one transport object serves the
    // whole table.
    fake->route("POST", "/api/chart", http::make_response(c.status, c.body));
    if (c.provider_status.empty()) {
      SafeHttpResponse r = t.request(d, "chart", "real");
      EXPECT_EQ(r.status_code(), c.status);
      EXPECT_EQ(r.json(), Json({{"a", 1}}));
      // The literal 299 works because it is the sole success row; another one would need the text
      // built from its status, as the error branch does.
      EXPECT_EQ(r.repr(), "SafeHttpResponse(status=299)");
      continue;
    }
    auto e = caught<BrokerHttpError>([&] { t.request(d, "chart", "real"); });
    EXPECT_EQ(e.provider_status(), c.provider_status);
    EXPECT_EQ(e.status_code(), c.status);
    const std::string s = std::to_string(c.status);
    if (c.status < 400) {
      EXPECT_STREQ(e.what(), ("kiwoom:chart 응답이 redirect(" + s + ")입니다. 따라가지 않습니다").c_str());
      // A redirect's body is dropped even when it is valid JSON, as in the 300 row.
      EXPECT_TRUE(e.payload().is_null());
    } else {
      EXPECT_STREQ(e.what(), ("kiwoom:chart 오류 응답: HTTP " + s).c_str());
      EXPECT_EQ(e.payload().is_object(), c.body.front() == '{');
    }
    EXPECT_EQ(e.repr(), "BrokerHttpError(provider_status='" + c.provider_status + "', status_code=" + s + ")");
  }
  fake->route("POST", "/api/chart", http::make_response(200, "not json"));
  // A success whose body is not JSON still returns normally and reads as null, so callers have to
  // check for null themselves and cannot count on an exception.
  EXPECT_TRUE(t.request(d, "chart", "real").json().is_null());
  fake->route("POST", "/api/chart", http::make_response(200, "[1, 2]"));
  EXPECT_EQ(t.request(d, "chart", "real").json(), Json::parse("[1, 2]"));
}

TEST(LinkTransport, RetryAfterOnlyWholeSecondsOfErrorAnswers) {
  auto fake = std::make_shared<FakeTransport>();
  BrokerHttpTransport t(fake);
  const ProviderDescriptor d = test_descriptor();
  // A number of whole seconds is passed on. A fraction, an HTTP date or an empty value gives no
  // wait time; the fraction is not rounded.
  const std::pair<std::string, std::optional<int>> cases[] = {
      {"120", 120}, {"1.5", std::nullopt}, {"Wed, 21 Oct 2026 07:28:00 GMT", std::nullopt}, {"", std::nullopt}};
  for (const auto& [value, expected] : cases) {
    Response r = http::make_response(429, "{}");
    r.headers.emplace_back("retry-after", value);
    fake->route("POST", "/api/chart", r);
    EXPECT_EQ(caught<BrokerHttpError>([&] { t.request(d, "chart", "real"); }).retry_after(), expected) << value;
  }
}

TEST(LinkTransport, SizeCapOnAnInjectedTransport) {
  auto fake = std::make_shared<FakeTransport>();
  BrokerHttpTransport t(fake);
  const ProviderDescriptor d = test_descriptor();
  // The limit is inclusive: exactly MAX_RESPONSE_BYTES passes, and one byte more fails in the loop
  // below.
  fake->route("POST", "/api/chart", http::make_response(200, std::string(MAX_RESPONSE_BYTES, ' ')));
  EXPECT_EQ(t.request(d, "chart", "real").status_code(), 200);
  // Being too large outweighs the status. The 404 and the 302 give the same message as the 200,
  // and the error carries no status code, so callers cannot read the oversized answer as an
  // ordinary HTTP error.
  for (int status : {200, 404, 302}) {
    fake->route("POST", "/api/chart", http::make_response(status, std::string(MAX_RESPONSE_BYTES + 1, ' ')));
    auto e = caught<BrokerHttpError>([&] { t.request(d, "chart", "real"); });
    EXPECT_STREQ(e.what(), "kiwoom:chart 응답이 허용 크기를 초과했습니다");
    EXPECT_EQ(e.status_code(), std::nullopt);
    EXPECT_EQ(e.provider_status(), "provider_unavailable");
  }
}

// an injected transport that ignores the request's cap
struct Uncapped : http::Transport {
  Response send(const Request&) override { return http::make_response(200, std::string(MAX_RESPONSE_BYTES + 1, ' ')); }
};

// BrokerHttpTransport measures the body itself and does not rely on the transport below to respect
// the limit. Without that second comparison this 200 would be returned as a success.
TEST(LinkTransport, SizeComparedAgainAfterAnUncappedTransport) {
  auto e = caught<BrokerHttpError>(
      [&] { BrokerHttpTransport(std::make_shared<Uncapped>()).request(test_descriptor(), "chart", "real"); });
  EXPECT_STREQ(e.what(), "kiwoom:chart 응답이 허용 크기를 초과했습니다");
  EXPECT_EQ(e.status_code(), std::nullopt);
}

TEST(LinkTransport, HeadersAreReadCaseInsensitivelyAndCredentialsNeverGivenOut) {
  auto fake = std::make_shared<FakeTransport>();
  BrokerHttpTransport t(fake);
  Response r = http::make_response(200, "{}");
  // The names are stored in one letter case and asked for in another, so a filter that compared
  // exact spelling would let some of these values out.
  for (const char* h : {"Authorization", "Set-Cookie", "APPKEY", "appsecret", "app_key", "App_Secret", "Cookie",
                        "Proxy-Authorization"})
    r.headers.emplace_back(h, "secret-value");
  r.headers.emplace_back("cont-yn", "Y");
  r.headers.emplace_back("Next-Key", "k1");
  // The same header twice, in different case: the later value wins, so the lookup below gives
  // "k2".
  r.headers.emplace_back("next-key", "k2");
  fake->route("POST", "/api/chart", r);
  SafeHttpResponse a = t.request(test_descriptor(), "chart", "real");
  for (const char* h : {"authorization", "SET-COOKIE", "appKey", "APPSECRET", "APP_KEY", "app_secret", "cookie",
                        "proxy-authorization"})
    EXPECT_EQ(a.get_header(h), std::nullopt) << h;
  EXPECT_EQ(a.get_header("CONT-YN"), "Y");
  EXPECT_EQ(a.get_header("next-key"), "k2");
}

// Sends the three shapes of a call and inspects the recorded requests. The BrokerCall arguments
// are, in order, headers, query fields, JSON body and form fields.
TEST(LinkTransport, WhatIsSent) {
  auto fake = std::make_shared<FakeTransport>();
  fake->route("POST", "/api/chart", http::make_response(200, "{}"));
  BrokerHttpTransport t(fake);
  const ProviderDescriptor d = test_descriptor();
  // Empty field lists count as nothing to send: the URL gets no question mark, there is no body,
  // and the headers stay exactly as given.
  t.request(d, "chart", "real", BrokerCall{{{"api-id", "ka1"}}, http::Fields{}, std::nullopt, http::Fields{}});
  t.request(d, "chart", "real", BrokerCall{{}, http::Fields{{"q", "a b"}}, Json{{"k", "v"}}, std::nullopt});
  t.request(d, "chart", "real", BrokerCall{{}, std::nullopt, std::nullopt, http::Fields{{"grant_type", "x y"}}});
  const auto sent = fake->requests();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0].url, "https://api.test/api/chart");
  EXPECT_FALSE(sent[0].body);
  EXPECT_EQ(sent[0].headers, (http::Fields{{"api-id", "ka1"}}));
  // Spaces in query and form values are encoded as "+", and the JSON body has a space after the
  // colon. The comparison is by text, so changing either style breaks this test.
  EXPECT_EQ(sent[1].url, "https://api.test/api/chart?q=a+b");
  EXPECT_EQ(sent[1].body, R"({"k": "v"})");
  EXPECT_EQ(sent[2].body, "grant_type=x+y");
  // These limits must be on each request whatever its shape: no redirects, https required, the
  // size cap, and a timeout of 15 seconds.
  for (const Request& r : sent) {
    EXPECT_FALSE(r.follow_redirects);
    EXPECT_TRUE(r.https_only);
    EXPECT_EQ(r.max_body_bytes, MAX_RESPONSE_BYTES);
    EXPECT_EQ(r.timeout, std::chrono::milliseconds(15000));
  }
}

// The transport's own error text holds the full URL with a key in it. The reported message is
// instead put together from the provider, the endpoint, a fixed phrase and the error's type name,
// so neither the key nor the authorization header appears.
TEST(LinkTransport, FailureTextSaysWhatHappenedNeverTheAddress) {
  auto fake = std::make_shared<FakeTransport>();
  fake->fail("POST", "/api/chart",
             [] { throw http::ConnectError("https://api.test/api/chart?appkey=SECRET connection refused"); });
  BrokerHttpTransport t(fake);
  auto e = caught<BrokerHttpError>([&] {
    t.request(test_descriptor(), "chart", "real", BrokerCall{{{"authorization", "Bearer SECRET"}}, {}, {}, {}});
  });
  EXPECT_STREQ(e.what(), "kiwoom:chart 요청 실패: 연결이 거부됐어요(ConnectError).");
  EXPECT_EQ(e.status_code(), std::nullopt);
  // The original error must not be attached either, since its text could then still reach a log
  // through the cause.
  EXPECT_FALSE(e.cause());
}

// curl against 127.0.0.1

class LinkTransportCurl : public ::testing::Test {
 protected:
  fixture::FixtureServer server_;
  std::shared_ptr<http::Transport> curl_ = std::make_shared<http::CurlTransport>();
  // Replaces the origins at run time, because the server's address is known only once it exists.
  // Just the "real" profile has a host afterwards.
  ProviderDescriptor loopback() {
    ProviderDescriptor d = test_descriptor();
    d.origins = {{"real", "TESTBROKER_REAL_UNSET", server_.base_url()}};
    return d;
  }
};

// The cap applies to the unpacked size. A long run of spaces shrinks to very little under gzip, so
// a limit on the bytes received would let the body of MAX_RESPONSE_BYTES + 1 through.
TEST_F(LinkTransportCurl, BodiesAtAndOverTheCapPlainAndGzip) {
  BrokerHttpTransport t(curl_);
  const ProviderDescriptor d = loopback();
  for (bool zipped : {false, true}) {
    for (std::size_t n : {MAX_RESPONSE_BYTES, MAX_RESPONSE_BYTES + 1}) {
      SCOPED_TRACE(std::to_string(n) + (zipped ? " gzip" : " plain"));
      const std::string body(n, ' ');
      fixture::Pairs headers;
      if (zipped) headers.emplace_back("Content-Encoding", "gzip");
      server_.route("POST", "/api/chart", fixture::FixtureResponse(200, zipped ? fixture::gzip(body) : body, "text/plain", headers));
      if (n == MAX_RESPONSE_BYTES) {
        EXPECT_EQ(t.request(d, "chart", "real").status_code(), 200);
      } else {
        auto e = caught<BrokerHttpError>([&] { t.request(d, "chart", "real"); });
        EXPECT_STREQ(e.what(), "kiwoom:chart 응답이 허용 크기를 초과했습니다");
        EXPECT_EQ(e.status_code(), std::nullopt);
      }
    }
  }
}

TEST_F(LinkTransportCurl, RedirectNotFollowed) {
  server_.route("POST", "/api/chart", fixture::FixtureResponse(302, "", "text/plain", {{"Location", "/api/next"}}));
  // Accepts any method, because a client that follows a 302 may switch from POST to GET. The zero
  // count below therefore covers both.
  server_.route("*", "/api/next", fixture::FixtureResponse(200, "{}"));
  auto e = caught<BrokerHttpError>([&] { BrokerHttpTransport(curl_).request(loopback(), "chart", "real"); });
  EXPECT_EQ(e.status_code(), 302);
  EXPECT_EQ(server_.count("/api/next"), 0u);
}

// The value contains a line break that would start a second header on the wire. The request has to
// be refused before sending, so the test checks the server's record as well as the error.
TEST_F(LinkTransportCurl, LineBreakInAHeaderIsRefusedBeforeSending) {
  server_.route("POST", "/api/chart", fixture::FixtureResponse(200, "{}"));
  auto e = caught<BrokerHttpError>([&] {
    BrokerHttpTransport(curl_).request(loopback(), "chart", "real",
                                       BrokerCall{{{"next-key", "k\r\nX-Injected: 1"}}, {}, {}, {}});
  });
  EXPECT_STREQ(e.what(), "kiwoom:chart 요청 실패: 안전하지 않은 요청이라 보내지 않았어요(InvalidHeaderError).");
  EXPECT_EQ(server_.requests().size(), 0u);
}

// Calls curl directly, without the broker layer, to show that the https_only flag is enforced by
// the transport itself and before any request goes out.
TEST_F(LinkTransportCurl, HttpsOnlyRefusesPlainHttp) {
  server_.route("GET", "/x", fixture::FixtureResponse(200, "{}"));
  http::Request r;
  r.url = server_.url("/x");
  r.https_only = true;
  EXPECT_THROW(curl_->send(r), http::HttpsRequiredError);
  EXPECT_EQ(server_.requests().size(), 0u);
  EXPECT_TRUE(broker_origin_needs_https("https://api.test"));
  // The rule depends on the host and not on the scheme written: a plain http address elsewhere
  // still demands https and would be refused. The loopback server is exempt, which is what lets
  // the tests above run over plain http.
  EXPECT_TRUE(broker_origin_needs_https("http://api.test"));
  EXPECT_FALSE(broker_origin_needs_https(server_.base_url()));
}

}  // namespace
}  // namespace priceloom::connections
