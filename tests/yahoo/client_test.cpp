// The Yahoo client against a fixture server on 127.0.0.1: session (cookie, consent, crumb),
// error shapes, chart and quote answers.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <optional>
#include <mutex>
#include <string>
#include <thread>

#include "platform/call_context.h"
#include "support/fixture_server.h"
#include "support/waiting.h"
#include "yahoo/client.h"
#include "yahoo/research.h"

namespace priceloom::yahoo {
namespace {

using fixture::FixtureRequest;
using fixture::FixtureResponse;
using fixture::FixtureServer;
using fixture::Pairs;
using fixture::SideBySide;
using fixture::wait_until;

// The slash is deliberate: it has to be percent-encoded in a query, so a crumb pasted in raw would
// show up in the tests.
constexpr const char* kCrumb = "abc/def.123";

// Every host points at the one fixture server, so the tests tell the steps of a session apart by
// path alone. The waits after a rate limit are cut to milliseconds to keep the retry tests quick.
Settings fixture_settings(const FixtureServer& srv) {
  Settings s;
  s.query1 = s.query2 = s.web = s.cookie = s.consent = s.feeds = srv.base_url();
  s.user_agent = "Mozilla/5.0 (test)";
  s.timeout = std::chrono::milliseconds(5000);
  s.rate_limit_wait = std::chrono::milliseconds(10);
  s.rate_limit_wait_cap = std::chrono::milliseconds(200);
  return s;
}

// A session with its own connections, closed before the fixture server stops.
std::shared_ptr<Session> make_session(const FixtureServer& srv, Settings cfg) {
  (void)srv;
  // Each session gets a transport of its own, so no connection is shared between tests that start
  // and stop different servers.
  return std::make_shared<Session>(std::move(cfg), std::make_shared<http::CurlTransport>());
}
std::shared_ptr<Session> make_session(const FixtureServer& srv) { return make_session(srv, fixture_settings(srv)); }

// fc answers 404 with the A3 cookie; getcrumb answers the crumb to a request carrying it.
void route_session(FixtureServer& srv, std::string crumb = kCrumb) {
  // The 404 is part of the normal exchange: the cookie in its headers is what matters, and the
  // session must not take the status for a failure.
  srv.route("GET", "/", FixtureResponse(404, "", "text/html", {{"Set-Cookie", "A3=d=AQAB&S=xyz; Path=/; Secure"}}));
  // The crumb is captured by value because the handler goes on running after this function's
  // argument is gone. Without the cookie the answer is 401, so a session that skips the cookie
  // step cannot get through.
  srv.route("GET", "/v1/test/getcrumb", [crumb](const FixtureRequest& r) {
    if (r.header("cookie").find("A3=") == std::string::npos) return FixtureResponse(401, "", "text/plain");
    return FixtureResponse(200, crumb, "text/plain");
  });
}

// Joins every text an error can show, so that a single search finds a crumb, cookie or query
// string wherever it might have slipped in.
std::string error_text(const YahooError& e) {
  return std::string(e.what()) + "|" + e.message() + "|" + e.detail().value_or("");
}

// Three daily bars, each stamped 09:30 New York time on 7, 8 and 11 March 2024. Summer time begins
// on the 10th, so the fixed gmtoffset of -14400 is wrong for the first two and the zone name has
// to be used. The last close is null, and the dividend carries the stamp of the second bar.
const char* kDailyChart = R"({"chart":{"result":[{
  "meta":{"currency":"USD","symbol":"AAPL","exchangeName":"NMS","instrumentType":"EQUITY",
          "gmtoffset":-14400,"timezone":"EDT","exchangeTimezoneName":"America/New_York",
          "regularMarketPrice":172.75,"regularMarketTime":1710187200},
  "timestamp":[1709821800,1709908200,1710163800],
  "events":{"dividends":{"1709908200":{"amount":0.24,"date":1709908200}}},
  "indicators":{"quote":[{"open":[169.15,169.0,172.9],"high":[170.73,173.7,174.4],"low":[168.49,168.94,172.0],
                          "close":[169.0,170.73,null],"volume":[71765100,76114600,60139500]}],
                "adjclose":[{"adjclose":[168.5,170.2,null]}]}}],"error":null}})";

TEST(YahooSession, CookieThenCrumbHoldingSlashIsSentEncoded) {
  FixtureServer srv;
  route_session(srv);
  srv.route("GET", "/v7/finance/quote", FixtureResponse(200, R"({"quoteResponse":{"result":[
      {"symbol":"AAPL","regularMarketPrice":172.75,"longName":"Apple Inc.","trailingPE":null}],"error":null}})"));
  srv.route("GET", "/v10/finance/quoteSummary/AAPL", FixtureResponse(200, R"({"quoteSummary":{"result":[
      {"quoteType":{"symbol":"AAPL"},"assetProfile":{"sector":"Technology","maxAge":86400,"longBusinessSummary":"Apple\u00a0designs"},
       "summaryDetail":{"beta":{"raw":1.29,"fmt":"1.29"},"trailingPE":27.1,"dividendYield":{}}}],"error":null}})"));
  srv.route("GET", "/ws/fundamentals-timeseries/v1/finance/timeseries/AAPL", FixtureResponse(200, R"({"timeseries":{"result":[
      {"meta":{"symbol":["AAPL"],"type":["trailingPegRatio"]},"trailingPegRatio":[{"reportedValue":{"raw":2.1}},null,{"reportedValue":{"raw":2.3}}]}]}})"));

  HttpClient client(make_session(srv));
  // A quote is merged from two reads, v7 and quoteSummary. The price comes from the first, the
  // sector and beta from the second, and trailingPE is null in the first so that the merge has to
  // take 27.1.
  Json q = client.quote("AAPL");
  EXPECT_EQ(q["symbol"], "AAPL");
  EXPECT_EQ(q["regularMarketPrice"], 172.75);
  EXPECT_EQ(q["sector"], "Technology");
  EXPECT_EQ(q["beta"], 1.29);                // {raw, fmt} -> raw
  EXPECT_EQ(q["trailingPE"], 27.1);          // a null of the v7 answer does not win
  EXPECT_FALSE(q.contains("dividendYield"));  // {} is no value
  // maxAge sits among the company fields in the summary but says nothing about the company, so it
  // must not reach the merged quote.
  EXPECT_FALSE(q.contains("maxAge"));
  EXPECT_EQ(q["longBusinessSummary"], "Apple designs");
  // the PEG series is a read of its own, made only where a result shows it
  EXPECT_FALSE(q.contains("trailingPegRatio"));
  EXPECT_EQ(srv.count("/ws/fundamentals-timeseries/v1/finance/timeseries/AAPL"), 0u);
  // The series holds 2.1, null and 2.3. The last value is the one wanted, and the null must be
  // stepped over without failing.
  EXPECT_EQ(client.trailing_peg_ratio("AAPL"), 2.3);

  // The count guards the loop: if neither path had been requested, the checks inside would never
  // run and the test would pass for nothing.
  int with_crumb = 0;
  for (const auto& r : srv.requests()) {
    if (r.path == "/v7/finance/quote" || r.path == "/v10/finance/quoteSummary/AAPL") {
      ++with_crumb;
      EXPECT_EQ(r.param("crumb"), kCrumb);
      // param() gives the decoded value, which would look right even for a raw slash. The encoding
      // is therefore checked on the query text itself.
      EXPECT_NE(r.query.find("crumb=abc%2Fdef.123"), std::string::npos) << r.query;
      EXPECT_NE(r.header("cookie").find("A3=d=AQAB&S=xyz"), std::string::npos);
      EXPECT_NE(r.header("user-agent").find("Mozilla/5.0"), std::string::npos);
      EXPECT_FALSE(r.header("accept-language").empty());
    }
  }
  EXPECT_EQ(with_crumb, 2);
  // Both reads need a crumb, yet one fetch has to serve them.
  EXPECT_EQ(srv.count("/v1/test/getcrumb"), 1u);

  // the session is kept: a second quote fetches no new crumb
  client.quote("AAPL");
  EXPECT_EQ(srv.count("/v1/test/getcrumb"), 1u);
}

// A refusal can arrive as status 429 or as a 200 whose body says so, and both must end as a
// rate-limit error. A page of HTML or an empty body is no crumb either, but it is a bad answer and
// not a refusal.
TEST(YahooSession, CrumbFailures) {
  struct Case {
    const char* name;
    FixtureResponse crumb_answer;
    bool rate_limited;
  };
  const Case cases[] = {
      {"too many requests body", FixtureResponse(200, "Too Many Requests\r\n", "text/plain"), true},
      {"status 429", FixtureResponse(429, "", "text/plain"), true},
      {"html page", FixtureResponse(200, "<html><body>Oops</body></html>", "text/html"), false},
      {"empty body", FixtureResponse(200, "", "text/plain"), false},
  };
  for (const auto& c : cases) {
    FixtureServer srv;
    route_session(srv);
    // Registered after route_session, this answer takes the place of the normal crumb.
    srv.route("GET", "/v1/test/getcrumb", c.crumb_answer);
    HttpClient client(make_session(srv));
    try {
      client.quote("AAPL");
      ADD_FAILURE() << c.name << ": no error";
    } catch (const RateLimitedError& e) {
      // Which handler runs depends on the error's type, so comparing the flag in each one checks
      // that the case ended in the right class.
      EXPECT_TRUE(c.rate_limited) << c.name;
      EXPECT_EQ(e.provider_status(), "rate_limited");
      EXPECT_EQ(e.message(), kRateLimitedMessage);
    } catch (const BadResponseError& e) {
      EXPECT_FALSE(c.rate_limited) << c.name;
      EXPECT_EQ(e.type_name(), "YahooBadResponseError");
    }
    // No quote may be asked for without a crumb; the failure has to surface before that request is
    // made.
    EXPECT_EQ(srv.count("/v7/finance/quote"), 0u) << c.name;
  }
}

// The server numbers its crumbs and refuses the first with a 401 "Invalid Crumb". The client must
// fetch a second one and repeat the request, which makes two crumbs and two quote requests in all.
TEST(YahooSession, InvalidCrumbRefreshesOnceThenSucceeds) {
  FixtureServer srv;
  std::atomic<int> crumbs{0};
  srv.route("GET", "/", FixtureResponse(404, "", "text/html", {{"Set-Cookie", "A3=one; Path=/"}}));
  srv.route("GET", "/v1/test/getcrumb", [&](const FixtureRequest&) {
    return FixtureResponse(200, "crumb" + std::to_string(++crumbs), "text/plain");
  });
  srv.route("GET", "/v7/finance/quote", [](const FixtureRequest& r) {
    if (r.param("crumb") == "crumb1") {
      return FixtureResponse(401, R"({"finance":{"result":null,"error":{"code":"Unauthorized","description":"Invalid Crumb"}}})");
    }
    return FixtureResponse(200, R"({"quoteResponse":{"result":[{"symbol":"MSFT","regularMarketPrice":400.5}]}})");
  });
  // No quoteSummary route is set up here, so the quote has to come from the v7 answer alone.
  HttpClient client(make_session(srv));
  Json q = client.quote("MSFT");
  EXPECT_EQ(q["regularMarketPrice"], 400.5);
  EXPECT_EQ(crumbs.load(), 2);
  EXPECT_EQ(srv.count("/v7/finance/quote"), 2u);
}

// With every crumb refused, the client renews the session once, tries again and then gives up. The
// count of two keeps this from becoming an endless loop.
TEST(YahooSession, RejectedTwiceIsAnErrorWithoutSecrets) {
  FixtureServer srv;
  route_session(srv);
  srv.route("GET", "/v7/finance/quote", FixtureResponse(401, R"({"finance":{"result":null,"error":{"code":"Unauthorized","description":"Invalid Crumb"}}})"));
  HttpClient client(make_session(srv));
  try {
    client.quote("MSFT");
    FAIL() << "no error";
  } catch (const HttpError& e) {
    EXPECT_EQ(e.status(), 401);
    std::string text = error_text(e);
    // The error may reach users and logs, so it must hold neither the crumb nor the cookie's value
    // ("xyz"). A question mark would mean that the request's query had been copied into the text.
    EXPECT_EQ(text.find(kCrumb), std::string::npos) << text;
    EXPECT_EQ(text.find("xyz"), std::string::npos) << text;
    EXPECT_EQ(text.find('?'), std::string::npos) << text;
  }
  EXPECT_EQ(srv.count("/v7/finance/quote"), 2u);
}

// One retry is allowed after a 429, and the second refusal becomes the error. The search for
// "range=" makes sure the request's parameters stay out of its text.
TEST(YahooSession, TooManyRequestsTwiceIsRateLimited) {
  FixtureServer srv;
  route_session(srv);
  srv.route("GET", "/v8/finance/chart/AAPL", FixtureResponse(429, "Too Many Requests", "text/plain"));
  HttpClient client(make_session(srv));
  try {
    client.history("AAPL", {});
    FAIL() << "no error";
  } catch (const RateLimitedError& e) {
    EXPECT_EQ(e.status(), 429);
    EXPECT_EQ(e.type_name(), "YahooRateLimitError");
    std::string text = error_text(e);
    EXPECT_EQ(text.find(kCrumb), std::string::npos) << text;
    EXPECT_EQ(text.find("range="), std::string::npos) << text;
  }
  EXPECT_EQ(srv.count("/v8/finance/chart/AAPL"), 2u);
}

TEST(YahooSession, OneTooManyRequestsIsRetried) {
  FixtureServer srv;
  route_session(srv);
  // The counter is atomic because handlers run on the server's side while the test thread waits in
  // the client.
  std::atomic<int> calls{0};
  srv.route("GET", "/v8/finance/chart/AAPL", [&](const FixtureRequest&) {
    if (++calls == 1) return FixtureResponse(429, "Too Many Requests\r\n", "text/plain");
    return FixtureResponse(200, kDailyChart);
  });
  HttpClient client(make_session(srv));
  EXPECT_EQ(client.history("AAPL", {}).table.rows(), 3u);
}

// A 429 says nothing about the session, unlike an invalid crumb. Options need a crumb, so there is
// a session here to lose: dropping it would add a cookie and a crumb request to each refusal, just
// when fewer requests are wanted.
TEST(YahooSession, RateLimitKeepsTheSessionAndCostsTwoRequests) {
  FixtureServer srv;
  route_session(srv);
  srv.route("GET", "/v7/finance/options/AAPL", FixtureResponse(429, "Too Many Requests", "text/plain"));
  HttpClient client(make_session(srv));
  EXPECT_THROW(client.option_expirations("AAPL"), RateLimitedError);
  EXPECT_EQ(srv.count("/v7/finance/options/AAPL"), 2u);
  // neither the cookie nor the crumb is fetched again for a refusal
  EXPECT_EQ(srv.count("/"), 1u);
  EXPECT_EQ(srv.count("/v1/test/getcrumb"), 1u);
}

// The first answer sets a cookie and redirects to a host outside the settings. The cookie on the
// redirect itself is kept, but the redirect is not followed; following it would let the other
// server replace A3 with its own value.
TEST(YahooSession, SessionRedirectsStayOnTheConfiguredHosts) {
  FixtureServer srv, other;
  other.route("*", "/steal", FixtureResponse(200, "<html>thanks</html>", "text/html", {{"Set-Cookie", "A3=planted; Path=/"}}));
  srv.route("GET", "/", FixtureResponse(302, "", "text/html",
                                        {{"Location", other.url("/steal")}, {"Set-Cookie", "A3=mine; Path=/"}}));
  srv.route("GET", "/v1/test/getcrumb", [](const FixtureRequest& r) {
    // The whole header is compared, so a replaced cookie or an additional one gets a 401 and no
    // crumb.
    return r.header("cookie") == "A3=mine" ? FixtureResponse(200, "crumbM", "text/plain")
                                           : FixtureResponse(401, "", "text/plain");
  });
  srv.route("GET", "/v7/finance/options/AAPL", FixtureResponse(200, R"({"optionChain":{"result":[],"error":null}})"));
  HttpClient client(make_session(srv));
  // An empty result list means there are no expirations. It is a valid answer and not an error.
  EXPECT_TRUE(client.option_expirations("AAPL").empty());
  EXPECT_EQ(other.requests().size(), 0u);  // neither followed nor sent the cookie
  EXPECT_EQ(srv.count("/v1/test/getcrumb"), 1u);
}

// The first call has no cookie to send and receives B=fresh. The second sends it and is told to
// delete it by Max-Age=0, so the third sends none again. The chart needs no crumb, so no session
// cookie mixes into the headers compared here.
TEST(YahooSession, CookiesOfDataAnswersAreKept) {
  FixtureServer srv;
  route_session(srv);
  std::atomic<int> calls{0};
  srv.route("GET", "/v8/finance/chart/AAPL", [&](const FixtureRequest&) {
    ++calls;
    Pairs set = calls == 1 ? Pairs{{"Set-Cookie", "B=fresh; Path=/"}} : Pairs{{"Set-Cookie", "B=gone; Path=/; Max-Age=0"}};
    return FixtureResponse(200, kDailyChart, "application/json", set);
  });
  HttpClient client(make_session(srv));
  client.history("AAPL", {});
  client.history("AAPL", {});
  client.history("AAPL", {});
  std::vector<std::string> cookies;
  for (const auto& r : srv.requests()) {
    if (r.path == "/v8/finance/chart/AAPL") cookies.push_back(r.header("cookie"));
  }
  EXPECT_EQ(cookies, (std::vector<std::string>{"", "B=fresh", ""}));
}

TEST(YahooSession, QuoteReadsSideBySideAndAnAnswerWithoutItsListIsNoQuote) {
  FixtureServer srv;
  route_session(srv);
  // each read waits (boundedly) for the other: side by side both arrive, one after the other
  // the first gives up waiting and the peak stays 1
  SideBySide reads(2);
  // The body is captured by value because the parameter is gone once the helper returns, while the
  // shared counter is captured by reference so that both routes meet in it.
  auto slow = [&](std::string body) {
    return [&, body](const FixtureRequest&) {
      // The guard counts this request as running for as long as it lives, so it has to exist
      // before the answer is built.
      SideBySide::Inside inside(reads);
      return FixtureResponse(200, body);
    };
  };
  srv.route("GET", "/v7/finance/quote", slow(R"({"quoteResponse":{"result":[{"symbol":"AAPL","regularMarketPrice":1.5}]}})"));
  srv.route("GET", "/v10/finance/quoteSummary/AAPL", slow(R"({"quoteSummary":{"result":[{"quoteType":{"symbol":"AAPL"},"price":{"longName":"A"}}]}})"));
  HttpClient client(make_session(srv));
  EXPECT_EQ(client.quote("AAPL")["regularMarketPrice"], 1.5);
  EXPECT_EQ(reads.peak(), 2);

  // 200 {} from either read is a failed read, never an unknown symbol
  for (const char* path : {"/v7/finance/quote", "/v10/finance/quoteSummary/AAPL"}) {
    // The first two answers together describe an unknown symbol, which on its own gives an empty
    // quote. One of them is then replaced by an empty object, so the error can come only from that
    // read.
    FixtureServer bad;
    route_session(bad);
    bad.route("GET", "/v7/finance/quote", FixtureResponse(200, R"({"quoteResponse":{"result":[],"error":null}})"));
    bad.route("GET", "/v10/finance/quoteSummary/AAPL", FixtureResponse(404, R"({"quoteSummary":{"result":null,"error":{"code":"Not Found","description":"Quote not found for symbol: AAPL"}}})"));
    bad.route("GET", path, FixtureResponse(200, "{}"));
    EXPECT_THROW(HttpClient(make_session(bad)).quote("AAPL"), BadResponseError) << path;
  }
}

// The two reads fill in for each other field by field. The name comes from the summary in the
// first case and from v7 in the second, and a missing price must not make a known symbol look
// unknown.
TEST(YahooSession, AQuoteWithoutAPriceKeepsItsOtherFields) {
  struct Case {
    const char* v7;
    const char* summary;
    const char* price_key;  // nullptr: no price at all
  };
  const Case cases[] = {
      // an empty v7 list beside a normal summary: the price is missing, not the symbol
      {R"({"quoteResponse":{"result":[],"error":null}})",
       R"({"quoteSummary":{"result":[{"quoteType":{"symbol":"AAPL","longName":"Apple Inc."},"summaryDetail":{"previousClose":99}}]}})",
       nullptr},
      {R"({"quoteResponse":{"result":[{"symbol":"AAPL","longName":"Apple Inc."}]}})",
       R"({"quoteSummary":{"result":[{"quoteType":{"symbol":"AAPL"},"summaryDetail":{"previousClose":99}}]}})", nullptr},
      // the summary's own price is enough
      {R"({"quoteResponse":{"result":[]}})",
       R"({"quoteSummary":{"result":[{"financialData":{"currentPrice":101.5},"quoteType":{"symbol":"AAPL","longName":"Apple Inc."}}]}})",
       "currentPrice"},
  };
  for (const auto& c : cases) {
    FixtureServer srv;
    route_session(srv);
    srv.route("GET", "/v7/finance/quote", FixtureResponse(200, c.v7));
    srv.route("GET", "/v10/finance/quoteSummary/AAPL", FixtureResponse(200, c.summary));
    const Json quote = HttpClient(make_session(srv)).quote("AAPL");
    EXPECT_EQ(quote["symbol"], "AAPL") << c.v7;
    EXPECT_EQ(quote["longName"], "Apple Inc.") << c.v7;
    // an answer without the field leaves it out
    EXPECT_EQ(quote.value("previousClose", Json()).is_null(), c.price_key != nullptr) << c.v7;
    // price_key has a second role: the check above expects previousClose to be absent exactly in
    // the rows that set it. A new case has to keep that pairing or the check must change.
    if (c.price_key) {
      EXPECT_EQ(quote[c.price_key], 101.5);
    }
    // The summary's currentPrice keeps its own key and is not copied into regularMarketPrice.
    EXPECT_FALSE(quote.contains("regularMarketPrice")) << c.v7;
  }
}

// The v7 quote of a symbol is the entry naming it; an answer that names it nowhere (only
// another's entry, or an entry naming none) or twice with different figures is a failed read,
// never an unknown symbol nor a known one without a price.
TEST(YahooSession, AQuoteIsTheEntryNamingTheSymbolNeverTheFirstOne) {
  const char* kSummary404 =
      R"({"quoteSummary":{"result":null,"error":{"code":"Not Found","description":"Quote not found"}}})";
  const char* kSummaryMsft = R"({"quoteSummary":{"result":[{"quoteType":{"symbol":"MSFT","longName":"Microsoft"}}]}})";
  // The four outcomes must stay apart: a quote with its price, a known symbol without one, an
  // unknown symbol (an empty object), and a read that failed and says nothing about the symbol.
  enum class Read { price, no_price, unknown, failed };
  struct Case {
    const char* name;
    const char* v7;
    const char* summary;  // the MSFT summary answer (404 when kSummary404)
    Read read;
    const char* said = nullptr;  // a part of the failure's text
  };
  // Symbols are compared after trimming and without regard to case, so " msft " is MSFT's entry
  // even behind AAPL's. Two entries with the same figures count as one. With 400.5 beside 172.75
  // there is no telling which is right, and the read fails.
  const Case cases[] = {
      {"only another's entry", R"({"quoteResponse":{"result":[{"symbol":"AAPL","regularMarketPrice":172.75}]}})",
       kSummary404, Read::failed, "다른 종목 AAPL"},
      {"another's entry beside this symbol's summary",
       R"({"quoteResponse":{"result":[{"symbol":"AAPL","regularMarketPrice":172.75,"longName":"Apple Inc."}]}})",
       kSummaryMsft, Read::failed, "다른 종목 AAPL"},
      {"an entry naming no symbol", R"({"quoteResponse":{"result":[{"regularMarketPrice":172.75}]}})", kSummary404,
       Read::failed, "종목이 적히지 않은"},
      {"an entry naming no symbol beside this symbol's summary",
       R"({"quoteResponse":{"result":[{"regularMarketPrice":172.75}]}})", kSummaryMsft, Read::failed,
       "종목이 적히지 않은"},
      {"this symbol's entry beside one naming none",
       R"({"quoteResponse":{"result":[{"symbol":"MSFT","regularMarketPrice":400.5},{"regularMarketPrice":172.75}]}})",
       kSummaryMsft, Read::failed, "종목이 적히지 않은"},
      {"the symbol twice with different prices",
       R"({"quoteResponse":{"result":[{"symbol":"MSFT","regularMarketPrice":400.5},{"symbol":"MSFT","regularMarketPrice":172.75}]}})",
       kSummaryMsft, Read::failed, "두 번"},
      {"another's entry first", R"({"quoteResponse":{"result":[{"symbol":"AAPL","regularMarketPrice":172.75},
        {"symbol":" msft ","regularMarketPrice":400.5}]}})", kSummary404, Read::price},
      {"the symbol twice alike", R"({"quoteResponse":{"result":[{"symbol":"MSFT","regularMarketPrice":400.5},
        {"symbol":"msft","regularMarketPrice":400.5}]}})", kSummaryMsft, Read::price},
      {"its own entry without a price", R"({"quoteResponse":{"result":[{"symbol":"MSFT","longName":"Microsoft"}]}})",
       kSummary404, Read::no_price},
      {"no entry and no summary", R"({"quoteResponse":{"result":[]}})", kSummary404, Read::unknown},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FixtureServer srv;
    route_session(srv);
    srv.route("GET", "/v7/finance/quote", FixtureResponse(200, c.v7));
    // The status is chosen by comparing pointers, not text. A case that wants the 404 must use the
    // variable kSummary404; a literal with the same words would be sent with status 200.
    srv.route("GET", "/v10/finance/quoteSummary/MSFT",
              FixtureResponse(c.summary == kSummary404 ? 404 : 200, c.summary));
    Json q;
    try {
      q = HttpClient(make_session(srv)).quote("MSFT");
    } catch (const BadResponseError& e) {
      // The expectation sits in the handler, so a case that should have given a quote is reported
      // with the message of the error it got instead.
      EXPECT_EQ(c.read, Read::failed) << e.message();
      EXPECT_THAT(e.message(), ::testing::HasSubstr("MSFT"));
      if (c.said) {
        EXPECT_THAT(e.message(), ::testing::HasSubstr(c.said));
      }
      // A failed read leaves q null, so the checks below have nothing to look at.
      continue;
    }
    ASSERT_NE(c.read, Read::failed) << q.dump();
    if (c.read == Read::unknown) {
      // Unknown is an empty object, which has neither a symbol nor a price to check.
      EXPECT_EQ(q, Json::object());
      continue;
    }
    EXPECT_EQ(q["symbol"], "MSFT");
    // value() with a default reads the name without adding the key, and a quote that has no name
    // passes as well.
    EXPECT_NE(q.value("longName", Json()), "Apple Inc.");
    if (c.read == Read::price) {
      EXPECT_EQ(q["regularMarketPrice"], 400.5);
    } else {
      EXPECT_FALSE(q.contains("regularMarketPrice"));
    }
  }
}

// Every answer asked for one symbol: an entry naming another symbol, or none, is a failed read, never
// this symbol's figures.
TEST(YahooSession, AnAnswerNamingAnotherSymbolIsAFailedRead) {
  struct Case {
    const char* name;
    const char* path;
    const char* body;
    std::function<void(HttpClient&)> call;
    bool names_another = true;  // false: the entry names no symbol
  };
  // Each case asks for MSFT through a different method and gets an entry for AAPL or for nobody.
  // In the statement case the first entry is MSFT's and only the second is foreign: one such entry
  // spoils the whole read, because its revenue would otherwise be filed under MSFT.
  const Case cases[] = {
      {"chart", "/v8/finance/chart/MSFT", kDailyChart, [](HttpClient& c) { c.history("MSFT", {}); }},
      {"dividends", "/v8/finance/chart/MSFT", kDailyChart, [](HttpClient& c) { c.dividends("MSFT"); }},
      {"summary of the quote", "/v10/finance/quoteSummary/MSFT",
       R"({"quoteSummary":{"result":[{"quoteType":{"symbol":"AAPL"},"financialData":{"currentPrice":172.75}}]}})",
       [](HttpClient& c) { c.quote("MSFT"); }},
      {"summary modules", "/v10/finance/quoteSummary/MSFT",
       R"({"quoteSummary":{"result":[{"quoteType":{"symbol":"AAPL"},"financialData":{"targetMeanPrice":200}}]}})",
       [](HttpClient& c) { c.price_targets("MSFT"); }},
      {"options", "/v7/finance/options/MSFT",
       R"({"optionChain":{"result":[{"underlyingSymbol":"AAPL","expirationDates":[1710460800]}]}})",
       [](HttpClient& c) { c.option_expirations("MSFT"); }},
      {"statement", "/ws/fundamentals-timeseries/v1/finance/timeseries/MSFT",
       R"({"timeseries":{"result":[{"meta":{"symbol":["MSFT"]}},{"meta":{"symbol":["AAPL"]},"annualTotalRevenue":[
         {"asOfDate":"2024-09-30","reportedValue":{"raw":391035000000}}]}]}})",
       [](HttpClient& c) { c.statement("MSFT", Statement::Income, false); }},
      {"peg ratio", "/ws/fundamentals-timeseries/v1/finance/timeseries/MSFT",
       R"({"timeseries":{"result":[{"meta":{"symbol":["AAPL"]},"trailingPegRatio":[{"reportedValue":{"raw":2.1}}]}]}})",
       [](HttpClient& c) { c.trailing_peg_ratio("MSFT"); }},
      // an entry naming no symbol is judged alike on every path: it cannot be told to be MSFT's
      {"chart naming none", "/v8/finance/chart/MSFT",
       R"({"chart":{"result":[{"meta":{"exchangeTimezoneName":"America/New_York"},"timestamp":[1710163800],
         "indicators":{"quote":[{"open":[1],"high":[1],"low":[1],"close":[1],"volume":[1]}]}}]}})",
       [](HttpClient& c) { c.history("MSFT", {}); }, false},
      {"summary of the quote naming none", "/v10/finance/quoteSummary/MSFT",
       R"({"quoteSummary":{"result":[{"financialData":{"currentPrice":172.75}}]}})", [](HttpClient& c) { c.quote("MSFT"); },
       false},
      {"summary modules naming none", "/v10/finance/quoteSummary/MSFT",
       R"({"quoteSummary":{"result":[{"financialData":{"targetMeanPrice":200}}]}})",
       [](HttpClient& c) { c.price_targets("MSFT"); }, false},
      {"quote naming none", "/v7/finance/quote", R"({"quoteResponse":{"result":[{"regularMarketPrice":172.75}]}})",
       [](HttpClient& c) { c.quote("MSFT"); }, false},
  };
  for (const auto& c : cases) {
    FixtureServer srv;
    route_session(srv);
    srv.route("GET", "/v7/finance/quote", FixtureResponse(200, R"({"quoteResponse":{"result":[]}})"));
    // This has to come after the empty v7 answer above. The last case uses the same path, and its
    // own body must be the one that counts.
    srv.route("GET", c.path, FixtureResponse(200, c.body));
    HttpClient client(make_session(srv));
    try {
      c.call(client);
      ADD_FAILURE() << c.name << ": another symbol's answer was taken";
    } catch (const BadResponseError& e) {
      // The message has to say what arrived, either the other symbol or that none was named, and
      // also which symbol was asked for.
      EXPECT_NE(e.message().find(c.names_another ? "AAPL" : "종목이 적히지 않은"), std::string::npos)
          << c.name << ": " << e.message();
      EXPECT_NE(e.message().find("MSFT"), std::string::npos) << c.name << ": " << e.message();
    }
  }
}

// Here the cookie step leads to a consent page. The client has to follow the redirect, read the
// hidden fields out of the form, post them with the agreement, and fetch /copyConsent before it
// can ask for a crumb. Each step sets a cookie of its own.
TEST(YahooSession, ConsentFormIsAgreedTo) {
  FixtureServer srv;
  srv.route("GET", "/", FixtureResponse(302, "", "text/html", {{"Location", "/consent?brandType=nonEu"}}));
  srv.route("GET", "/consent", FixtureResponse(200, R"(<html><form method="post">
      <input type="hidden" name="csrfToken" value="tok123">
      <input type="hidden" name="sessionId" value="sid-9">
      <button name="agree" value="agree">OK</button></form></html>)",
                                               "text/html", {{"Set-Cookie", "GUCS=g1; Path=/"}}));
  // The form is accepted only with both hidden values from the page, so the client cannot get by
  // with fixed ones. The agree field must appear twice in a row in the body.
  srv.route("POST", "/v2/collectConsent", [](const FixtureRequest& r) {
    bool ok = r.param("sessionId") == "sid-9" && r.body.find("csrfToken=tok123") != std::string::npos &&
              r.body.find("agree=agree&agree=agree") != std::string::npos;
    // This cookie arrives on a redirect, so it is lost if the client keeps only the cookies of the
    // final page.
    return ok ? FixtureResponse(302, "", "text/html", {{"Location", "/done"}, {"Set-Cookie", "GUC=c2; Path=/"}})
              : FixtureResponse(400, "bad form", "text/plain");
  });
  srv.route("GET", "/done", FixtureResponse(200, "<html>done</html>", "text/html"));
  srv.route("GET", "/copyConsent", FixtureResponse(200, "<html>copied</html>", "text/html", {{"Set-Cookie", "A3=consented; Path=/"}}));
  srv.route("GET", "/v1/test/getcrumb", [](const FixtureRequest& r) {
    std::string c = r.header("cookie");
    // A3 comes from /copyConsent and GUC from the posted form. Asking for both shows that cookies
    // from separate steps are gathered in one session.
    bool ok = c.find("A3=consented") != std::string::npos && c.find("GUC=c2") != std::string::npos;
    return ok ? FixtureResponse(200, "crumbX", "text/plain") : FixtureResponse(401, "", "text/plain");
  });
  srv.route("GET", "/v7/finance/quote", FixtureResponse(200, R"({"quoteResponse":{"result":[]}})"));
  srv.route("GET", "/v10/finance/quoteSummary/ZZZZ", FixtureResponse(404, R"({"quoteSummary":{"result":null,"error":{"code":"Not Found","description":"Quote not found for symbol: ZZZZ"}}})"));

  HttpClient client(make_session(srv));
  // an unknown symbol: empty v7 result and a swallowed 404 give an empty quote
  EXPECT_EQ(client.quote("ZZZZ"), Json::object());
  EXPECT_EQ(srv.count("/copyConsent"), 1u);
  // Checks that the crumb obtained after the consent is the one sent with the quote.
  for (const auto& r : srv.requests()) {
    if (r.path == "/v7/finance/quote") {
      EXPECT_EQ(r.param("crumb"), "crumbX");
    }
  }
}

// The cookie host refuses the connection, so the session goes on to the site's home page and takes
// its cookie from there. The crumb route accepts that cookie alone, which proves where it came
// from.
TEST(YahooSession, UnreachableCookieHostFallsBackToTheSite) {
  FixtureServer srv;
  srv.route("GET", "/", FixtureResponse(200, "<html>home</html>", "text/html", {{"Set-Cookie", "A3=site; Path=/"}}));
  srv.route("GET", "/v1/test/getcrumb", [](const FixtureRequest& r) {
    bool ok = r.header("cookie").find("A3=site") != std::string::npos;
    return ok ? FixtureResponse(200, "crumbS", "text/plain") : FixtureResponse(401, "", "text/plain");
  });
  // In this test v7 itself answers 404 "Not Found". Together with the summary's 404 that is an
  // unknown symbol, so the result is an empty quote and no exception.
  srv.route("GET", "/v7/finance/quote", FixtureResponse(404, R"({"finance":{"result":null,"error":{"code":"Not Found","description":"No data"}}})"));
  srv.route("GET", "/v10/finance/quoteSummary/ZZZZ", FixtureResponse(404, R"({"quoteSummary":{"result":null,"error":{"code":"Not Found","description":"Quote not found for symbol: ZZZZ"}}})"));
  Settings cfg = fixture_settings(srv);
  cfg.cookie = "http://127.0.0.1:9";  // nothing listens there
  HttpClient client(make_session(srv, cfg));
  EXPECT_EQ(client.quote("ZZZZ"), Json::object());
  EXPECT_EQ(srv.count("/v1/test/getcrumb"), 1u);
}

// The type tells callers what went wrong: a 404 is not found, other error statuses are HTTP
// errors, and a 200 that cannot be used is a bad response. When the JSON parses but lacks the
// chart, the status is 0 rather than 200.
TEST(YahooErrors, AnswerShapes) {
  struct Case {
    const char* name;
    FixtureResponse answer;
    std::string type;
    int status;
  };
  const Case cases[] = {
      {"chart 404", FixtureResponse(404, R"({"chart":{"result":null,"error":{"code":"Not Found","description":"No data found, symbol may be delisted"}}})"),
       "YahooNotFoundError", 404},
      {"outage page", FixtureResponse(503, "<html><body>Will be right back...</body></html>", "text/html"), "YahooHTTPError", 503},
      {"html instead of json", FixtureResponse(200, "<!DOCTYPE html><html></html>", "text/html"), "YahooBadResponseError", 200},
      {"broken json", FixtureResponse(200, R"({"chart":{"result":[)"), "YahooBadResponseError", 200},
      {"json without the chart", FixtureResponse(200, "{}"), "YahooBadResponseError", 0},
      {"bad request", FixtureResponse(400, R"({"chart":{"result":null,"error":{"code":"Bad Request","description":"Invalid input - interval=7m is not supported"}}})"),
       "YahooHTTPError", 400},
  };
  for (const auto& c : cases) {
    FixtureServer srv;
    route_session(srv);
    srv.route("GET", "/v8/finance/chart/AAPL", c.answer);
    HttpClient client(make_session(srv));
    try {
      client.history("AAPL", {});
      ADD_FAILURE() << c.name << ": no error";
    } catch (const YahooError& e) {
      EXPECT_EQ(e.type_name(), c.type) << c.name;
      EXPECT_EQ(e.status(), c.status) << c.name;
      // A question mark in any of the texts would show that the request's query had been carried
      // into the error.
      EXPECT_EQ(error_text(e).find('?'), std::string::npos) << c.name;
    }
    EXPECT_EQ(srv.count("/v8/finance/chart/AAPL"), 1u) << c.name;  // no retry for these
  }
}

TEST(YahooSession, AtMostTheConfiguredRequestsInFlight) {
  FixtureServer srv;
  // each request waits (boundedly) until three run at once: a fourth side by side is a fault
  SideBySide requests(3);
  // Holding each request until three are present makes the peak reliable; handlers that answered
  // at once might never overlap, even with a working limit.
  srv.route("GET", "/v8/finance/chart/AAPL", [&](const FixtureRequest&) {
    SideBySide::Inside inside(requests);
    return FixtureResponse(200, kDailyChart);
  });
  Settings cfg = fixture_settings(srv);
  cfg.max_in_flight = 3;
  auto session = make_session(srv, cfg);
  std::vector<std::thread> threads;
  for (int i = 0; i < 9; ++i) {
    // Every thread builds its own client on the shared session. The limit of 3 must therefore
    // belong to the session: counted per client, all nine requests could run together.
    threads.emplace_back([&] { HttpClient(session).history("AAPL", {}); });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(srv.count("/v8/finance/chart/AAPL"), 9u);
  // Exactly 3 is needed. Fewer would mean that the requests are held back more than configured,
  // more that the limit leaks.
  EXPECT_EQ(requests.peak(), 3);
}

// A slow session step that fails: calls that waited for it get its failure instead of each
// sitting through the same step again, and a stopped call leaves the wait for another's step.
TEST(YahooSession, CallsWaitingForAFailedSessionStepShareItsFailure) {
  FixtureServer srv;
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  std::atomic<int> site_asked{0};
  // Declared before the route because the handler refers to it, and assigned before any request
  // can arrive. Being declared after the server, it is also destroyed first, so its connections
  // close while the server still stands.
  std::shared_ptr<Session> session;
  srv.route("GET", "/", [&](const FixtureRequest&) {
    if (++site_asked == 1) {
      // the step fails only once the other three calls wait for it
      EXPECT_TRUE(wait_until([&] { return session->waiting_for_session() == 3; }));
    } else {
      // From the second request on, the site holds its answer until the test sets done. The wait
      // ends after 10 seconds in any case, so a failing test cannot hang here.
      std::unique_lock lock(mu);
      cv.wait_for(lock, std::chrono::seconds(10), [&] { return done; });
    }
    return FixtureResponse(503, "", "text/html");
  });
  srv.route("GET", "/v1/test/getcrumb", FixtureResponse(401, "", "text/plain"));
  Settings cfg = fixture_settings(srv);
  cfg.cookie = "http://127.0.0.1:9";  // nothing listens there: the step goes on to the site
  // Longer than the handler's 10-second hold, so a request held there is not ended early by the
  // client's own timeout.
  cfg.timeout = std::chrono::milliseconds(20000);
  session = make_session(srv, cfg);
  // crumb = true is what sends a call through the session step; without it the four calls would
  // have nothing to wait for.
  Call c;
  c.base = cfg.query1;
  c.path = "/v7/finance/quote";
  c.crumb = true;
  std::atomic<int> failed{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i)
    threads.emplace_back([&] {
      // An exception that leaves a thread function ends the whole process. The expected failure is
      // caught and counted here, and a different type would stop the run.
      try {
        session->json(c);
      } catch (const BadResponseError&) {
        ++failed;
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(failed.load(), 4);
  // Four calls failed, yet the site and the crumb were each asked once: the three that waited took
  // over the first one's failure. Repeating the step for each would multiply a slow failure by the
  // number of callers.
  EXPECT_EQ(site_asked.load(), 1);
  EXPECT_EQ(srv.count("/v1/test/getcrumb"), 1u);

  // a later call tries again; one whose deadline passes meanwhile does not wait for it
  std::atomic<bool> slow_finished{false};
  // This call exists to keep a session step busy in the background. How it ends is not under test,
  // so everything is caught to keep the thread from ending the process.
  std::thread slow([&] {
    try {
      session->json(c);
    } catch (const std::exception&) {
    }
    slow_finished = true;
  });
  // Waits until the second site request has reached the server. Without this, the call below might
  // start the step itself instead of finding one under way.
  EXPECT_TRUE(wait_until([&] { return site_asked.load() == 2; }));
  {
    // The 200 ms deadline applies to calls made on this thread while the scope lives, so the slow
    // thread is not touched by it.
    CallContext call(std::chrono::milliseconds(200));
    CallScope scope(&call);
    EXPECT_THROW(session->json(c), CancelledError);
  }
  // The slow step is still held at this point, which proves that the cancelled call left because
  // of its own deadline and not because the step had finished.
  EXPECT_FALSE(slow_finished.load());
  {
    // done is changed under the mutex that the handler's wait uses, so the handler cannot test the
    // old value and then miss the notification.
    std::lock_guard lock(mu);
    done = true;
  }
  cv.notify_all();
  // The thread must end before the mutex, the condition variable and the flags it depends on go
  // out of scope.
  slow.join();
}

// ---- chart answers ---------------------------------------------------------------------------

class YahooChart : public ::testing::Test {
 protected:
  // The order of these two members matters: the session is built from the server's address, and
  // members are destroyed in reverse, so the session closes before the server stops.
  FixtureServer srv;
  std::shared_ptr<Session> session = make_session(srv);
  // Registers the answer under the plain symbol and asks through a new client on the shared
  // session. Calling it again for the same symbol replaces the body.
  History get(const std::string& symbol, const std::string& body, HistoryQuery q = {}) {
    srv.route("GET", "/v8/finance/chart/" + symbol, FixtureResponse(200, body));
    return HttpClient(session).history(symbol, q);
  }
  // std::get throws if a cell is not a Timestamp, so a wrongly typed index fails the test instead
  // of giving odd text.
  static std::vector<std::string> index_iso(const Table& t) {
    std::vector<std::string> out;
    for (const auto& c : t.index) out.push_back(std::get<Timestamp>(c).iso());
    return out;
  }
};

// The opening stamps become midnight in New York, and the offset changes from -05:00 to -04:00
// between the 8th and the 11th. Applying the answer's single gmtoffset to all rows would shift the
// first two.
TEST_F(YahooChart, DailyWithNullLastCloseAndDividend) {
  History h = get("AAPL", kDailyChart);
  const Table& t = h.table;
  EXPECT_EQ(t.index_name, "Date");
  EXPECT_EQ(index_iso(t), (std::vector<std::string>{"2024-03-07T00:00:00-05:00", "2024-03-08T00:00:00-05:00",
                                                    "2024-03-11T00:00:00-04:00"}));
  EXPECT_EQ(t.columns, (std::vector<std::string>{"Open", "High", "Low", "Close", "Adj Close", "Volume", "Dividends",
                                                 "Stock Splits"}));
  // A bar without a close keeps its row with null cells. Dropping it would hide the current day
  // from callers that fill it from the quote.
  EXPECT_TRUE(is_null((*t.column("Close"))[2]));
  EXPECT_TRUE(is_null((*t.column("Adj Close"))[2]));
  EXPECT_EQ(std::get<double>((*t.column("Close"))[1]), 170.73);
  EXPECT_EQ(std::get<double>((*t.column("Adj Close"))[1]), 170.2);
  EXPECT_EQ(std::get<std::int64_t>((*t.column("Volume"))[0]), 71765100);
  // The dividend is matched to its bar by day, and days without one hold 0.0 rather than null.
  EXPECT_EQ(std::get<double>((*t.column("Dividends"))[1]), 0.24);
  EXPECT_EQ(std::get<double>((*t.column("Dividends"))[0]), 0.0);
  EXPECT_EQ(h.meta["exchangeTimezoneName"], "America/New_York");
  EXPECT_EQ(h.meta["regularMarketTime"], 1710187200);

  auto req = srv.requests().back();
  EXPECT_EQ(req.param("range"), "1mo");
  EXPECT_EQ(req.param("interval"), "1d");
  EXPECT_EQ(req.param("includePrePost"), "false");
  // param() gives an empty text for a parameter that is not in the request.
  EXPECT_EQ(req.param("crumb"), "");
  EXPECT_EQ(srv.count("/v1/test/getcrumb"), 0u);  // the chart needs no crumb
}

// The request is a day wider on both sides than the dates asked for, and the rows are cut to the
// exact range afterwards. The end is exclusive: from the 8th to the 11th leaves the 8th alone,
// although the answer also holds the 7th and the 11th.
TEST_F(YahooChart, StartAndEndReplaceThePeriod) {
  HistoryQuery q;
  q.start = "2024-03-08";
  q.end = "2024-03-11";
  History h = get("AAPL", kDailyChart, q);
  EXPECT_EQ(index_iso(h.table), (std::vector<std::string>{"2024-03-08T00:00:00-05:00"}));
  auto req = srv.requests().back();
  EXPECT_EQ(req.param("range"), "");
  EXPECT_EQ(req.param("period1"), "1709769600");  // 2024-03-07 00:00 UTC: a day of slack
  EXPECT_EQ(req.param("period2"), "1710201600");  // 2024-03-12 00:00 UTC

  // Without an end the range stays open, so the 8th and the 11th both remain and only the 7th is
  // cut.
  q.end = "";
  EXPECT_EQ(get("AAPL", kDailyChart, q).table.rows(), 2u);
  // A date in another order is refused rather than guessed at, since 08/03 can be read as two
  // different days.
  q.start = "08/03/2024";
  EXPECT_THROW(get("AAPL", kDailyChart, q), InvalidValueError);
}

TEST_F(YahooChart, AnEndWithoutAStartIsRefusedBeforeAnyRequest) {
  // the period runs back from today: its rows would reach past the end asked for
  srv.route("GET", "/v8/finance/chart/AAPL", FixtureResponse(200, kDailyChart));
  for (const std::string period : {"1mo", "max", "ytd"}) {
    HistoryQuery q;
    q.period = period;
    q.end = "2024-01-05";
    try {
      HttpClient(session).history("AAPL", q);
      ADD_FAILURE() << period << ": not refused";
    } catch (const InvalidValueError& e) {
      // The message tells the user the way out: give a start date together with the end.
      EXPECT_THAT(e.message(), ::testing::HasSubstr("시작일(start, YYYY-MM-DD)을 함께 입력"));
    }
  }
  // The route exists and would have answered, so a count of 0 shows that the check comes before
  // any request.
  EXPECT_EQ(srv.count("/v8/finance/chart/AAPL"), 0u);
}

TEST_F(YahooChart, WeeklyLiveRowIsMergedIntoItsWeek) {
  // the week of 2024-03-04 and a live row of Friday 2024-03-08 11:00
  const char* body = R"({"chart":{"result":[{"meta":{"symbol":"AAPL","exchangeTimezoneName":"America/New_York","gmtoffset":-18000},
    "timestamp":[1708923600,1709528400,1709913600],
    "indicators":{"quote":[{"open":[180.0,175.0,null],"high":[183.0,178.0,179.5],"low":[179.0,170.0,169.0],
                            "close":[181.0,172.0,171.5],"volume":[100,200,50]}],
                  "adjclose":[{"adjclose":[181.0,172.0,171.5]}]}}],"error":null}})";
  HistoryQuery q;
  q.interval = "1wk";
  // The third stamp falls inside the week that began on 4 March, so it is no week of its own.
  // Merged, the week keeps its open of 175 because the live one is null, takes the higher high
  // 179.5, the lower low 169 and the later close 171.5, and adds the volumes, 200 + 50 = 250.
  Table t = get("AAPL", body, q).table;
  ASSERT_EQ(t.rows(), 2u);
  EXPECT_EQ(index_iso(t)[1], "2024-03-04T00:00:00-05:00");
  EXPECT_EQ(std::get<double>((*t.column("Open"))[1]), 175.0);
  EXPECT_EQ(std::get<double>((*t.column("High"))[1]), 179.5);
  EXPECT_EQ(std::get<double>((*t.column("Low"))[1]), 169.0);
  EXPECT_EQ(std::get<double>((*t.column("Close"))[1]), 171.5);
  EXPECT_EQ(std::get<std::int64_t>((*t.column("Volume"))[1]), 250);
}

TEST_F(YahooChart, IntradayWithoutAdjustedClose) {
  const char* body = R"({"chart":{"result":[{"meta":{"symbol":"AAPL","exchangeTimezoneName":"America/New_York","gmtoffset":-14400},
    "timestamp":[1710163800,1710164100,1710164400],
    "indicators":{"quote":[{"open":[172.9,173.1,173.0],"high":[173.5,173.4,173.2],"low":[172.5,172.9,172.8],
                            "close":[173.1,173.0,null],"volume":[1000,900,null]}]}}],"error":null}})";
  HistoryQuery q;
  q.period = "1d";
  q.interval = "5m";
  q.prepost = true;
  // Within the day the rows keep their own times instead of being set to midnight, and the index
  // is named Datetime to show it.
  Table t = get("AAPL", body, q).table;
  EXPECT_EQ(t.index_name, "Datetime");
  EXPECT_EQ(index_iso(t), (std::vector<std::string>{"2024-03-11T09:30:00-04:00", "2024-03-11T09:35:00-04:00",
                                                    "2024-03-11T09:40:00-04:00"}));
  // The answer has no adjusted series, so the closes stand in for it, including the null in the
  // last row.
  EXPECT_EQ(*t.column("Adj Close"), *t.column("Close"));
  // An unknown volume stays null; 0 would claim that nothing was traded.
  EXPECT_TRUE(is_null((*t.column("Volume"))[2]));
  EXPECT_EQ(srv.requests().back().param("includePrePost"), "true");
}

TEST_F(YahooChart, ThirtyMinutesAreJoinedFromFifteen) {
  // 09:30, 09:45, 10:00 -> buckets 09:30 (two bars) and 10:00
  const char* body = R"({"chart":{"result":[{"meta":{"symbol":"AAPL","exchangeTimezoneName":"America/New_York"},
    "timestamp":[1710163800,1710164700,1710165600],
    "indicators":{"quote":[{"open":[10.0,11.0,12.0],"high":[10.5,11.8,12.5],"low":[9.5,10.8,11.5],
                            "close":[10.2,11.5,12.2],"volume":[100,50,70]}]}}],"error":null}})";
  HistoryQuery q;
  q.interval = "30m";
  // The bars of 09:30 and 09:45 join into one: first open 10.0, higher high 11.8, last close 11.5
  // and volume 100 + 50 = 150. The 10:00 bar starts the next bucket and stays there alone.
  Table t = get("AAPL", body, q).table;
  EXPECT_EQ(srv.requests().back().param("interval"), "15m");
  EXPECT_EQ(index_iso(t), (std::vector<std::string>{"2024-03-11T09:30:00-04:00", "2024-03-11T10:00:00-04:00"}));
  EXPECT_EQ(std::get<double>((*t.column("Open"))[0]), 10.0);
  EXPECT_EQ(std::get<double>((*t.column("High"))[0]), 11.8);
  EXPECT_EQ(std::get<double>((*t.column("Close"))[0]), 11.5);
  EXPECT_EQ(std::get<std::int64_t>((*t.column("Volume"))[0]), 150);
}

// The result names the symbol but has no timestamps. That is a valid answer without bars, so the
// table is empty, the metadata is still handed on and nothing is thrown.
TEST_F(YahooChart, EmptyAnswerGivesAnEmptyTableWithMeta) {
  History h = get("AAPL", R"({"chart":{"result":[{"meta":{"symbol":"AAPL","exchangeTimezoneName":"America/New_York"},
    "indicators":{"quote":[{}],"adjclose":[{}]}}],"error":null}})");
  EXPECT_TRUE(h.table.empty());
  EXPECT_EQ(h.meta["symbol"], "AAPL");
}

TEST_F(YahooChart, SeoulBarsAndLateStamps) {
  // Seoul 09:00 bars, and one stamped 23:00 the evening before 2024-03-07 (that day's bar)
  const char* body = R"({"chart":{"result":[{"meta":{"symbol":"005930.KS","exchangeTimezoneName":"Asia/Seoul","gmtoffset":32400},
    "timestamp":[1709733600,1709856000],
    "indicators":{"quote":[{"open":[73000,73500],"high":[73800,74000],"low":[72900,73100],"close":[73400,73900],
                            "volume":[1000,2000]}],"adjclose":[{"adjclose":[73400,73900]}]}}],"error":null}})";
  // A plain cut to the local date would put the 23:00 stamp on 6 March. It belongs to the next
  // day's bar, so the index must say the 7th, while the 09:00 stamp stays on its own day.
  Table t = get("005930.KS", body).table;
  EXPECT_EQ(index_iso(t), (std::vector<std::string>{"2024-03-07T00:00:00+09:00", "2024-03-08T00:00:00+09:00"}));
  // integer prices in the answer are prices all the same
  EXPECT_EQ(std::get<double>((*t.column("Open"))[0]), 73000.0);
}

// A caret and an equals sign have to be escaped in a path, as %5E and %3D. The raw target is
// checked because a decoded path would look the same either way; rfind with position 0 tests that
// the text starts with the prefix.
TEST_F(YahooChart, SymbolsAreEncodedInThePath) {
  get("^NDX", R"({"chart":{"result":[{"meta":{"symbol":"^NDX"}}],"error":null}})");
  EXPECT_EQ(srv.requests().back().target.rfind("/v8/finance/chart/%5ENDX?", 0), 0u) << srv.requests().back().target;
  get("CL=F", R"({"chart":{"result":[{"meta":{"symbol":"CL=F"}}],"error":null}})");
  EXPECT_EQ(srv.requests().back().target.rfind("/v8/finance/chart/CL%3DF?", 0), 0u) << srv.requests().back().target;
}

}  // namespace
}  // namespace priceloom::yahoo
