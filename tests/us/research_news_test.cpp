// News: the client path, the headline feed fallback, and the feed parser.
#include <gtest/gtest.h>

#include "platform/http.h"
#include "platform/pytext.h"
#include "us/research_test_util.h"
#include "us/wallst_feed.h"
#include "us/wallst_feed_research.h"

namespace priceloom::us {
namespace {

// Tests news retrieval from the inside out: first the feed parser on literal XML, then the
// shortening of errors into user text, then get_news as a whole. get_news asks the client first
// and reads the headline feed over HTTP when the client fails or has nothing, adding a line to
// errors for each source that gave no headlines. The fixture replaces the HTTP transport as well
// as the client, so both sources are scripted and the requests sent can be inspected.
const char* kFeed = R"(<?xml version="1.0" encoding="UTF-8"?>
<rss version="2.0"><channel><title>Yahoo! Finance: AAPL News</title>
  <item><title>  Apple rises &amp; shines </title><description><![CDATA[Up <b>2%</b>]]></description>
    <pubDate>Tue, 01 Apr 2025 13:05:00 +0900</pubDate><link> https://finance.example/a1 </link></item>
  <section><item><title>Nested</title><pubDate>yesterday</pubDate></item></section>
  <item><title>   </title><pubDate>01 Apr 2025 23:30 EDT</pubDate><link>https://finance.example/a3</link></item>
  <item><title>Fourth</title><pubDate>  </pubDate></item>
</channel></rss>)";

TEST(RssParser, ItemsAtAnyDepthInDocumentOrder) {
  Json items = parse_yahoo_rss(kFeed, 10);
  ASSERT_EQ(items.size(), 4u);
  // Title and link are trimmed, the entity is decoded, and markup inside CDATA is kept as text.
  // The time is moved to UTC: 13:05 at +0900 is 04:05Z.
  EXPECT_EQ(items[0].dump(),
            R"({"title":"Apple rises & shines","summary":"Up <b>2%</b>","published":"2025-04-01T04:05:00Z","provider":"Yahoo Finance RSS","url":"https://finance.example/a1"})");
  EXPECT_EQ(items[1]["title"], "Nested");
  EXPECT_EQ(items[1]["published"], "yesterday");  // not a date: passed on
  EXPECT_TRUE(items[1]["url"].is_null());
  EXPECT_TRUE(items[2]["title"].is_null());  // white space only
  // The weekday is missing and the zone is a name, yet the date is read: EDT is four hours behind
  // UTC, so 23:30 on April 1 becomes 03:30 on April 2.
  EXPECT_EQ(items[2]["published"], "2025-04-02T03:30:00Z");
  EXPECT_TRUE(items[3]["published"].is_null());
  EXPECT_TRUE(items[3]["summary"].is_null());

  EXPECT_EQ(parse_yahoo_rss(kFeed, 2).size(), 2u);
  EXPECT_EQ(parse_yahoo_rss(kFeed, 0).size(), 1u);  // the count is tested after adding
  EXPECT_EQ(parse_yahoo_rss(kFeed, -5).size(), 1u);
  // A well-formed feed without items is an empty result, not an error, unlike the malformed texts
  // in the next test.
  EXPECT_EQ(parse_yahoo_rss("<rss><channel/></rss>", 10), Json::array());
}

TEST(RssParser, RefusesMalformedFeedsAndEntityDeclarations) {
  EXPECT_THROW(parse_yahoo_rss("<rss><channel><item><title>x</channel></rss>", 10), FeedParseError);
  EXPECT_THROW(parse_yahoo_rss("", 10), FeedParseError);
  EXPECT_THROW(parse_yahoo_rss("not xml at all", 10), FeedParseError);
  // Each of the nine levels names the one below ten times, so expanding lol9 would give 10^9
  // copies of "lol". The parser must therefore refuse at the declaration and not after expansion.
  std::string bomb = "<?xml version=\"1.0\"?><!DOCTYPE rss [<!ENTITY lol0 \"lol\">";
  for (int level = 1; level <= 9; ++level) {
    bomb += "<!ENTITY lol" + std::to_string(level) + " \"";
    for (int i = 0; i < 10; ++i) bomb += "&lol" + std::to_string(level - 1) + ";";
    bomb += "\">";
  }
  bomb += "]><rss><channel><item><title>&lol9;</title></item></channel></rss>";
  // Caught by hand instead of with EXPECT_THROW because the text made from the exception is
  // checked as well.
  try {
    parse_yahoo_rss(bomb, 10);
    FAIL() << "an entity bomb was read";
  } catch (const FeedParseError& e) {
    EXPECT_EQ(short_error(e), "피드에 엔티티 선언이 있어 읽지 않았어요(ParseError).");
  }
  // an external entity is refused the same way, and nothing is fetched
  EXPECT_THROW(parse_yahoo_rss(R"(<!DOCTYPE r [<!ENTITY x SYSTEM "file:///etc/passwd">]><rss><item><title>&x;</title></item></rss>)", 5),
               FeedParseError);
}

// What happened in Korean, the type name in parentheses, cut to 160 characters: an English text
// is never shown.
TEST(ShortError, KoreanWordsTypeNameAndCut) {
  EXPECT_EQ(short_error(std::runtime_error("boom")), "처리 중 오류가 났어요(Exception).");
  EXPECT_EQ(short_error(InvalidValueError(std::string(300, 'x'))), "처리 중 오류가 났어요(ValueError).");
  // A single Korean syllable at the front is enough for the message to be kept instead of
  // replaced. The cut counts characters, not bytes: this syllable takes three bytes in UTF-8, so
  // size() would give a different number.
  const std::string s = short_error(InvalidValueError("가" + std::string(300, 'x')));
  EXPECT_EQ(pytext::length(s), 160u);
  // Searching backwards from position 0 can match only at the start, which makes this a prefix
  // test.
  EXPECT_EQ(s.rfind("가xxx", 0), 0u);
}

class News : public testing::ResearchTest {
 protected:
  void SetUp() override {
    ResearchTest::SetUp();
    // The test keeps its own pointer to the transport so it can add routes and read back the
    // requests after get_news has run.
    transport = std::make_shared<http::FakeTransport>();
    http::set_transport(transport);
  }
  void TearDown() override {
    // Undoes SetUp in reverse order, so the routes of one test do not reach the next.
    http::set_transport(nullptr);
    ResearchTest::TearDown();
  }
  std::shared_ptr<http::FakeTransport> transport;
};

// Builds n nested records as the client returns them. The empty summary is there to make the
// output fall back to description, seen as "D". Pass at least 2, since entry 1 is replaced below.
Json client_news(int n) {
  Json list = Json::array();
  for (int i = 0; i < n; ++i) {
    list.push_back(Json{{"id", i},
                        {"content", Json{{"title", "T" + std::to_string(i)},
                                         {"summary", ""},
                                         {"description", "D"},
                                         {"pubDate", "2024-03-15T12:00:00Z"},
                                         {"provider", Json{{"displayName", "Reuters"}}},
                                         {"canonicalUrl", Json{{"url", "https://x/" + std::to_string(i)}}}}}});
  }
  // A record with empty content and the title at the top level: the title is still found, and the
  // other output fields become null.
  list[1] = Json{{"title", "flat"}, {"content", Json::object()}};
  return list;
}

TEST_F(News, ClientPathFirst) {
  fake->research.news = [](const std::string& sym, int) {
    EXPECT_EQ(sym, "BRK-B");
    return client_news(25);
  };
  Json r = get_news("brk.b");
  EXPECT_EQ(r["ticker"], "BRK-B");
  EXPECT_EQ(r["source"], NEWS_CLIENT_SOURCE);
  EXPECT_FALSE(r.contains("errors"));
  ASSERT_EQ(r["news"].size(), 10u);
  EXPECT_EQ(r["news"][0].dump(),
            R"({"title":"T0","summary":"D","published":"2024-03-15T12:00:00Z","provider":"Reuters","url":"https://x/0"})");
  EXPECT_EQ(r["news"][1].dump(), R"({"title":"flat","summary":null,"published":null,"provider":null,"url":null})");
  // A negative count drops entries from the end: 25 less 20 leaves 5. The check after it shows
  // that the feed is not requested when the client has news.
  EXPECT_EQ(get_news("brk.b", -20)["news"].size(), 5u);
  EXPECT_EQ(transport->requests().size(), 0u);
}

TEST_F(News, FeedWhenTheClientFailsOrIsEmpty) {
  fake->research.news = [](const std::string&, int) -> Json { testing::rate_limited(); };
  transport->route("GET", "/rss/2.0/headline", http::make_response(200, kFeed, "application/rss+xml"));
  // Even a count of 0 gives one headline here, because the parser tests the count after adding.
  // The client's failure is still listed in errors although the feed supplied the news.
  Json r = get_news("AAPL", 0);
  EXPECT_EQ(r["source"], "yahoo_rss");
  EXPECT_EQ(r["news"].size(), 1u);
  ASSERT_EQ(r["errors"].size(), 1u);
  EXPECT_EQ(r["errors"][0], "yahoo: Yahoo Finance가 요청을 잠시 거부하고 있어요(요청 과다, HTTP 429). 잠시 후 다시 시도해 주세요(YahooRateLimitError).");
  auto req = transport->requests().at(0);
  EXPECT_EQ(req.url, "https://feeds.finance.yahoo.com/rss/2.0/headline?s=AAPL&region=US&lang=en-US");

  // Each further step uses a new ticker, so headlines kept for an earlier one cannot answer it.
  // With both sources empty the result has no source key.
  fake->research.news = [](const std::string&, int) { return Json::array(); };
  transport->route("GET", "/rss/2.0/headline", http::make_response(200, "<rss><channel/></rss>", "text/xml"));
  r = get_news("MSFT");
  EXPECT_EQ(r.dump(), R"({"ticker":"MSFT","news":[],"errors":["yahoo: 빈 피드","yahoo_rss: 빈 피드"]})");
  get_news("MSFT");
  EXPECT_EQ(calls_of("news MSFT"), 2u);  // nothing kept without headlines

  transport->route("GET", "/rss/2.0/headline", http::make_response(404, "gone", "text/plain"));
  r = get_news("TSLA");
  ASSERT_EQ(r["errors"].size(), 2u);
  EXPECT_EQ(r["errors"][1], "yahoo_rss: 데이터 원천이 오류로 응답했어요(HTTP 404, HTTPStatusError).");

  // The feed is cut off after an opening tag. The parse error ends up in errors and does not
  // escape from get_news; the test compares just the beginning of the message.
  transport->route("GET", "/rss/2.0/headline", http::make_response(200, "<rss><item>", "text/xml"));
  r = get_news("NVDA");
  EXPECT_EQ(r["errors"][1].get<std::string>().rfind("yahoo_rss: 피드가 올바른 XML이 아니에요", 0), 0u);
}

}  // namespace
}  // namespace priceloom::us
