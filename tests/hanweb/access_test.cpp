/*
 * Drives the portal request helpers against a fake transport and pins how an outcome is sorted:
 * parsed JSON, a format error, a failed source or a transport error passed through. A test
 * registers an answer on `fake`, calls the helper, then checks the recorded requests and
 * anomaly_count(), which rises for a HanwebParseError and stays at zero for the other error kinds
 * tried here. The list, unknown-code and bounce checks judge values passed in and need no route.
 * The last test changes process-wide environment variables, so it unsets them before it checks the
 * default hosts.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <set>

#include "hanweb/access.h"
#include "hanweb_fixture.h"
#include "platform/http.h"
#include "platform/metrics.h"
#include "platform/pytext.h"

namespace priceloom::hanweb {
namespace {

using testing::HanwebTest;
using testing::json_response;
using testing::text_response;

class AccessTest : public HanwebTest {};

TEST_F(AccessTest, ApiJsonReadsTheJsonOfAnAnswer) {
  // 203 instead of 200 shows that a success status other than 200 still has its body read.
  fake->route("GET", "/api/x", json_response({{"message", "ok"}}, 203));
  Json got = api_json(stock_api() + "/x", "라벨", {{"a", "1"}, {"b", "two words"}});
  EXPECT_EQ(got, Json({{"message", "ok"}}));
  auto reqs = fake->requests();
  ASSERT_EQ(reqs.size(), 1u);
  // The space in "two words" has to survive encoding into the address and decoding by query_of.
  EXPECT_EQ(testing::query_of(reqs[0].url), (http::Fields{{"a", "1"}, {"b", "two words"}}));
  EXPECT_EQ(anomaly_count(), 0u);
}

TEST_F(AccessTest, ApiJsonTurnsAPageIntoAParseErrorWithDiagnosisApart) {
  // The status is 200, so only the body can cause the error; with an error status the same page
  // would raise HttpStatusError instead.
  fake->route("GET", "/api/x", text_response("<html><body>점검 중</body></html>", 200, "text/html"));
  const std::string url = stock_api() + "/x";
  try {
    api_json(url, "종목 상세(005930)", {{"codeType", "KRX"}});
    FAIL() << "no error";
  } catch (const HanwebParseError& e) {
    EXPECT_EQ(e.message(), "종목 상세(005930): 네이버 응답 형식이 예상과 달라요.");
    EXPECT_EQ(std::string(e.what()), e.message());
    // The detail holds the address as passed in, without the codeType parameter, and none of it
    // reaches the message.
    EXPECT_EQ(e.detail().value_or(""), "non-json status=200 url=" + url);
    EXPECT_TRUE(e.cause());
    EXPECT_EQ(e.type_name(), "HanwebParseError");
  }
  // Building the parse error is what gets counted, so one bad answer gives exactly one anomaly.
  EXPECT_EQ(anomaly_count(), 1u);
}

TEST_F(AccessTest, AnErrorStatusIsAFailedSourceNotAFormatChange) {
  struct Case {
    int status;
    http::Response response;
  };
  const std::vector<Case> cases = {
      {500, text_response("<html>Internal Server Error</html>", 500, "text/html")},
      {502, text_response("", 502)},
      // a server error is no answer even when its body is JSON that would read as "no rows"
      {503, json_response({{"datas", Json::array()}}, 503)},
      {404, text_response("<html>Not Found</html>", 404, "text/html")},
      {429, text_response("slow down", 429)},
      // an error status's JSON is no answer either, though it reads as one
      {429, json_response({{"content", "목표주가 상향"}}, 429)},
      {403, json_response({{"datas", Json::array()}}, 403)},
      {404, json_response({{"message", "Not Found"}, {"result", "invalid item code"}}, 404)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    // Routing the same path again replaces the previous answer, so each pass meets its own status.
    fake->route("GET", "/api/x", c.response);
    try {
      api_json(stock_api() + "/x", "공시 목록(005930)");
      // ADD_FAILURE records the miss and lets the loop go on, where FAIL would leave the test and
      // hide the remaining cases.
      ADD_FAILURE() << "no error";
    } catch (const http::HttpStatusError& e) {
      EXPECT_EQ(e.message(), "공시 목록(005930): 네이버가 오류로 응답했어요(HTTP " + std::to_string(c.status) +
                                 "). 잠시 후 다시 시도해 주세요.");
      EXPECT_EQ(e.status_code(), c.status);
      EXPECT_TRUE(e.cause());
    }
  }
  // None of the eight statuses counts as an anomaly, which keeps the counter a signal for changed
  // formats rather than for outages.
  EXPECT_EQ(anomaly_count(), 0u);
}

TEST_F(AccessTest, TransportFailuresPassThroughUnchanged) {
  // The callback throws in place of an answer; the helper must let that type through without
  // wrapping it or adding the label.
  fake->fail("GET", "/api/x", [] { throw http::ConnectError("connection refused"); });
  EXPECT_THROW(api_json(stock_api() + "/x", "라벨"), http::ConnectError);
  EXPECT_EQ(anomaly_count(), 0u);
}

TEST_F(AccessTest, ApiListKeepsEmptyListsApartFromMissingOnes) {
  // An empty list is a valid answer meaning "no rows"; only a missing or non-list value is an
  // error.
  EXPECT_EQ(api_list(Json{{"datas", Json::array()}}, "w", "datas"), Json::array());
  EXPECT_EQ(api_list(Json::array({1, 2}), "w"), Json::array({1, 2}));
  EXPECT_EQ(api_list(Json{{"datas", {1}}}, "w", "datas"), Json::array({1}));

  struct Bad {
    Json payload;
    std::optional<std::string_view> key;
    std::string detail;
  };
  // A key that is absent, null or holding an object gives the same detail, and so does a payload
  // that is no object at all. An empty key behaves like no key: the payload itself must be the
  // list, and the detail then names "root".
  const std::vector<Bad> bad = {
      {nullptr, "datas", "list key missing: datas"},
      {Json::object(), "datas", "list key missing: datas"},
      {Json{{"other", 1}}, "datas", "list key missing: datas"},
      {Json{{"datas", nullptr}}, "datas", "list key missing: datas"},
      {Json{{"datas", {{"a", 1}}}}, "datas", "list key missing: datas"},
      {Json{{"a", 1}}, std::nullopt, "list key missing: root"},
      {"text", std::nullopt, "list key missing: root"},
      {Json{{"a", 1}}, "", "list key missing: root"},
      {Json::array({1}), "datas", "list key missing: datas"},  // a list cannot hold a key
      {"text", "datas", "list key missing: datas"},
  };
  for (const auto& b : bad) {
    SCOPED_TRACE(b.payload.dump());
    try {
      api_list(b.payload, "시장 지수", b.key);
      ADD_FAILURE() << "no error";
    } catch (const HanwebParseError& e) {
      EXPECT_EQ(e.message(), "시장 지수: 응답에서 목록을 찾지 못했어요.");
      EXPECT_EQ(e.detail().value_or(""), b.detail);
    }
  }
}

TEST_F(AccessTest, ParseErrorSurvivesABrokenMetricsSink) {
  // The event is sent while the error is being constructed. If the sink's exception escaped, the
  // caller would get a runtime_error instead of the parse error, so construction has to swallow
  // it.
  metrics::set_sink([](const Json&) { throw std::runtime_error("sink down"); });
  HanwebParseError e("메시지", "detail text");
  EXPECT_EQ(e.message(), "메시지");
  EXPECT_EQ(e.detail().value_or(""), "detail text");
  HanwebParseError no_detail("메시지");
  EXPECT_FALSE(no_detail.detail().has_value());
}

TEST_F(AccessTest, ParseErrorEventCarriesMessageAndDetail) {
  // Nothing is thrown here: constructing the error is enough to emit the event.
  HanwebParseError e("메시지", std::nullopt);
  // The event list is shared with the sink, so it is read under its mutex.
  std::lock_guard lock(events_mu);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["message"], "메시지");
  // A missing detail is written as an explicit null, so the key is present in the event either
  // way.
  EXPECT_TRUE(events[0]["detail"].is_null());
}

TEST_F(AccessTest, CodeNotFoundHasItsDefaultTextAndIsNoParseError) {
  const std::string expected =
      "종목코드(005930)를 찾지 못했어요. 6자리 코드가 맞는지 확인하거나 종목명으로 다시 검색해 주세요.";
  EXPECT_EQ(HanwebCodeNotFoundError("005930").message(), expected);
  // An empty message counts as none given and falls back to the default text.
  EXPECT_EQ(HanwebCodeNotFoundError("005930", "").message(), expected);
  EXPECT_EQ(HanwebCodeNotFoundError("005930", "다른 말").message(), "다른 말");
  EXPECT_EQ(HanwebCodeNotFoundError("005930").code(), "005930");
  // the two error kinds never catch each other
  bool caught_as_parse = false;
  try {
    // The parse handler stands first, so if the not-found error ever derived from HanwebParseError
    // it would be caught there and set the flag.
    throw HanwebCodeNotFoundError("1");
  } catch (const HanwebParseError&) {
    caught_as_parse = true;
  } catch (const HanwebCodeNotFoundError&) {
  }
  EXPECT_FALSE(caught_as_parse);
  EXPECT_EQ(anomaly_count(), 0u);
}

TEST(UnknownCode, ReadsThePortalsTwoAnswers) {
  // An empty optional stands for a lookup that gave no answer, as opposed to an answer saying the
  // code is unknown.
  const std::optional<Json> failed;
  // The message alone must not decide: this detail says "Not Found" but carries an itemcode, so
  // the code counts as known.
  Json good_detail = {{"itemcode", "005930"}, {"message", "Not Found"}};
  Json missing_detail = {{"message", "Not Found"}, {"result", "..."}};
  Json invalid_detail = {{"message", "error"}, {"result", "Invalid Item Code: 999999"}};
  Json ok_section = {{"sosok", "KOSPI"}, {"isNxtYn", "Y"}};
  Json bad_section = {{"sosok", "invalid_itemcode"}};
  // Either answer is enough by itself. The section's "invalid_itemcode" decides even when the
  // detail failed or looks good, and a bad detail decides even beside a good section.
  EXPECT_TRUE(is_unknown_code(failed, bad_section));
  EXPECT_TRUE(is_unknown_code(good_detail, bad_section));
  EXPECT_FALSE(is_unknown_code(good_detail, ok_section));
  EXPECT_FALSE(is_unknown_code(good_detail, failed));
  EXPECT_TRUE(is_unknown_code(missing_detail, ok_section));
  EXPECT_TRUE(is_unknown_code(invalid_detail, failed));
  // Two failed lookups say nothing about the code, so an outage must not be reported as an unknown
  // code.
  EXPECT_FALSE(is_unknown_code(failed, failed));
  // Lists wrapping the same objects are not searched; only an object at the root is read.
  EXPECT_FALSE(is_unknown_code(Json::array({missing_detail}), Json::array({bad_section})));
  EXPECT_FALSE(is_unknown_code(Json{{"message", "fine"}}, Json{{"sosok", ""}}));
}

TEST(WisereportBounce, OnlyShortPagesWithTheScriptBounce) {
  // The line breaks and spaces around the alert and the redirect are part of the case, since the
  // match has to tolerate them.
  const std::string script = "<script>\n alert('없는 종목입니다.');\n location.replace('/');</script>";
  EXPECT_TRUE(wisereport_bounced(script));
  EXPECT_FALSE(wisereport_bounced(std::nullopt));
  EXPECT_FALSE(wisereport_bounced(std::string_view("<html>plain</html>")));
  std::string long_page = script;
  while (pytext::length(long_page) < 2000) long_page += 'x';
  // The bound is exclusive: at 2000 characters the page is taken as real content, at 1999 it still
  // counts as a bounce.
  EXPECT_FALSE(wisereport_bounced(long_page));
  long_page.pop_back();  // 1999 characters
  EXPECT_TRUE(wisereport_bounced(long_page));
  // the bound counts characters, not bytes: 900 Korean syllables are 2700 bytes but 900 characters
  std::string korean;
  for (int i = 0; i < 900; ++i) korean += "가";
  EXPECT_TRUE(wisereport_bounced(script + korean));
}

TEST(BaseAddresses, HostsAreSettingsAndPathsAreAppended) {
  ::setenv("PRICELOOM_ENDPOINT_HANWEB_STOCK", "http://127.0.0.1:8123", 1);
  ::setenv("PRICELOOM_ENDPOINT_HANWEB_MINUTE_CHART", "http://127.0.0.1:8124", 1);
  // The variables were set just above, so the host is read from the environment at call time and
  // not fixed at program start.
  EXPECT_EQ(stock_api(), "http://127.0.0.1:8123/api");
  EXPECT_EQ(stock_host(), "127.0.0.1:8123");
  // outside text never changes which path is asked
  EXPECT_EQ(minute_chart_url("../x"), "http://127.0.0.1:8124/chart/domestic/item/..%2Fx/minute");
  // A lone ".." has its dots encoded too, because a path step of two dots would otherwise climb
  // one level. In "../x" encoding the slash is enough, as "..%2Fx" is a single ordinary segment.
  EXPECT_EQ(minute_chart_url(".."), "http://127.0.0.1:8124/chart/domestic/item/%2E%2E/minute");
  EXPECT_EQ(path_part("005930"), "005930");
  EXPECT_EQ(path_part("a b?c#d"), "a%20b%3Fc%23d");
  ::unsetenv("PRICELOOM_ENDPOINT_HANWEB_STOCK");
  ::unsetenv("PRICELOOM_ENDPOINT_HANWEB_MINUTE_CHART");
  // With the variable gone the default host is back, which the host comparison below relies on.
  EXPECT_EQ(stock_host(), "stock.naver.com");
  // eight roles on eight hosts
  std::vector<std::string> hosts = {base_url(), fchart_url(), sise_json_url(), minute_chart_url("005930"),
                                    mstock_api(), stock_api(), polling_api(), hanweb_search_url()};
  std::set<std::string> distinct;
  // The set drops repeats, so a size of 8 means that no two roles share a host.
  for (auto& h : hosts) distinct.insert(http::url_host(h));
  EXPECT_EQ(distinct.size(), 8u);
  EXPECT_EQ(fchart_url(), "https://fchart.stock.naver.com/siseJson.nhn");
  EXPECT_EQ(hanweb_search_url(), "https://search.naver.com/search.naver");
}

}  // namespace
}  // namespace priceloom::hanweb
