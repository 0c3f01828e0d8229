/*
 * Tests what is common to all requests to the SEC: the identifying headers, the time limit, the
 * handling of redirects and the pace of sending. The request tests load the ticker map through the
 * fake service and then inspect what was sent; each redirect hop is a request of its own and takes
 * its own pacer slot. The pacer tests replace clock and sleep with lambdas, so they take no real
 * time.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <vector>

#include "platform/settings.h"
#include "sec_fixture.h"

namespace priceloom::us {
namespace {

using namespace sectest;
using ::testing::ElementsAre;

TEST(SecHeaders, UserAgentCarriesVersionAndContact) {
  EXPECT_EQ(build_sec_user_agent("1.2.3", "ops@example.com"), "PriceLoom/1.2.3 (ops@example.com)");
  // set but empty stays empty
  EXPECT_EQ(build_sec_user_agent("1.2.3", sec_contact_from(std::string())), "PriceLoom/1.2.3 ()");
  // An unset contact falls back to a default that is not empty, unlike one set to empty text.
  EXPECT_FALSE(sec_contact_from(std::nullopt).empty());
  EXPECT_EQ(sec_contact_from(std::string("me@x.org")), "me@x.org");
}

TEST_F(SecTest, EveryRequestSendsTheIdentificationHeadersAndTimeOut) {
  json_route("/files/company_tickers.json", R"({"0": {"cik_str": 5, "ticker": "ABC", "title": "A"}})");
  load_ticker_map();
  auto sent = fake->requests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].method, "GET");
  EXPECT_EQ(sent[0].url, "https://www.sec.gov/files/company_tickers.json");
  EXPECT_EQ(sent[0].timeout, std::chrono::milliseconds(20000));
  std::vector<std::string> names;
  for (const auto& [name, value] : sent[0].headers) names.push_back(name);
  EXPECT_THAT(names, ElementsAre("User-Agent", "Accept-Encoding"));
  // The expected value reads the same setting as the code under test, so the test holds whether or
  // not the variable is set where it runs.
  EXPECT_EQ(sent[0].headers[0].second,
            build_sec_user_agent(settings::product_version(), sec_contact_from(settings::env("PRICELOOM_SEC_CONTACT"))));
  EXPECT_EQ(sent[0].headers[1].second, "gzip, deflate");
}

// The location is passed on untouched, so a test can give a full URL, an absolute path or a
// relative name.
http::Response redirect_to(const std::string& location, int status = 301) {
  auto r = http::make_response(status, "", "text/html");
  r.headers.emplace_back("location", location);
  return r;
}

TEST_F(SecTest, RedirectOnTheSameSchemeIsFollowed) {
  fake->route("GET", "/files/company_tickers.json", redirect_to("/files/moved/tickers.json", 302));
  // "again.json" is relative to the address that answered, so it resolves to
  // /files/moved/again.json and not to /files/again.json.
  fake->route("GET", "/files/moved/tickers.json", redirect_to("again.json", 307));
  json_route("/files/moved/again.json", R"({"0": {"cik_str": 5, "ticker": "abc", "title": "A"}})");
  // The pacer's counter runs on across requests, so only the difference can be checked.
  const std::uint64_t slots_before = sec_pacer().issued();
  auto issuer = resolve_issuer("ABC");
  ASSERT_TRUE(issuer);
  EXPECT_EQ((*issuer)["cik"], 5);
  auto sent = fake->requests();
  ASSERT_EQ(sent.size(), 3u);
  // every hop is a request to the service and waits for its own pacer slot
  EXPECT_EQ(sec_pacer().issued() - slots_before, 3u);
  EXPECT_EQ(sent[2].url, "https://www.sec.gov/files/moved/again.json");
  EXPECT_EQ(sent[2].headers.size(), 2u);
}

TEST_F(SecTest, RedirectToAnotherSchemeIsRefusedBeforeItIsSent) {
  // The first request goes out over https and the target is plain http. The single recorded
  // request shows that the target was never contacted.
  fake->route("GET", "/files/company_tickers.json", redirect_to("http://www.sec.gov/files/company_tickers.json"));
  auto e = expect_sec_error([] { load_ticker_map(); });
  EXPECT_EQ(e.message(), "티커 맵 조회 실패: SEC 요청이 다른 프로토콜로 리디렉션되어 중단했어요(RedirectSchemeError).");
  EXPECT_EQ(fake->requests().size(), 1u);
}

TEST_F(SecTest, EndlessRedirectsStop) {
  fake->route("GET", "/files/company_tickers.json", redirect_to("/files/company_tickers.json"));
  auto e = expect_sec_error([] { load_ticker_map(); });
  EXPECT_EQ(e.message(), "티커 맵 조회 실패: SEC 요청의 리디렉션이 너무 많아요(TooManyRedirects).");
  // A limit of n allows the first request plus n followed hops; the hop after that throws without
  // being sent.
  EXPECT_EQ(fake->requests().size(), static_cast<std::size_t>(kSecMaxRedirects + 1));
}

// With nowhere to go, a redirect status is reported like any other bad status.
TEST_F(SecTest, RedirectStatusWithoutLocationIsAFailure) {
  json_route("/files/company_tickers.json", "{}", 302);
  auto e = expect_sec_error([] { load_ticker_map(); });
  EXPECT_EQ(e.message(), "티커 맵 조회 실패: 데이터 원천이 오류로 응답했어요(HTTP 302, HTTPStatusError).");
}

TEST(RequestPacer, AllowsTenStartsPerSecondAndQueuesTheRest) {
  using TP = RequestPacer::TimePoint;
  // The lambdas capture now and slept by reference: the test moves time by assigning now, and the
  // recorded sleep does not move it at all.
  TP now{std::chrono::seconds(100)};
  std::vector<TP> slept;
  RequestPacer pacer(
      10, std::chrono::milliseconds(1000), [&] { return now; },
      [&](TP until) { slept.push_back(until); });
  const TP t0 = now;
  for (int i = 0; i < 10; ++i) EXPECT_EQ(pacer.acquire(), t0);
  EXPECT_TRUE(slept.empty());
  // the 11th and 12th wait for the first and second to leave the window
  EXPECT_EQ(pacer.acquire(), t0 + std::chrono::seconds(1));
  // The clock still stands at t0, so this slot follows from the starts already given out. Ten
  // starts back lies the second one, at t0, hence t0 + 1 s again.
  EXPECT_EQ(pacer.acquire(), t0 + std::chrono::seconds(1));
  EXPECT_EQ(slept.size(), 2u);
  // later on, with the window clear again, no waiting
  now = t0 + std::chrono::seconds(5);
  slept.clear();
  EXPECT_EQ(pacer.acquire(), now);
  EXPECT_TRUE(slept.empty());
}

TEST(RequestPacer, SpreadsABurstOverWindows) {
  using TP = RequestPacer::TimePoint;
  TP now{std::chrono::seconds(0)};
  RequestPacer pacer(
      10, std::chrono::milliseconds(1000), [&] { return now; }, [](TP) {});
  std::vector<TP> slots;
  // Time stands still and the sleep does nothing, so the spacing comes from the booked slots: 0 to
  // 9 at 0 s, 10 to 19 at 1 s, 20 to 29 at 2 s and 30 to 34 at 3 s.
  for (int i = 0; i < 35; ++i) slots.push_back(pacer.acquire());
  // no window of one second ever holds more than ten starts
  for (std::size_t i = 10; i < slots.size(); ++i) EXPECT_GE(slots[i] - slots[i - 10], std::chrono::milliseconds(1000));
  EXPECT_EQ(slots.back(), TP{std::chrono::seconds(3)});
}

TEST(Cik10, ZeroFilledToTenDigits) {
  EXPECT_EQ(cik10(42), "0000000042");
  EXPECT_EQ(cik10(1652044), "0001652044");
  // Ten digits are a minimum width: a longer number is kept whole and not cut.
  EXPECT_EQ(cik10(12345678901), "12345678901");
}

}  // namespace
}  // namespace priceloom::us
