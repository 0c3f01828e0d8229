/*
 * Tests the path from a ticker to its issuer against a fake HTTP service and a clock that the
 * tests move by hand. resolve_issuer cleans its input, loads the ticker map when none is held and
 * answers from it; build_ticker_map turns the parsed file into that map. The loaded map is state
 * shared between calls, so a test that needs a fresh load after a good one clears it or advances
 * the clock. The failure tests check that a bad read surfaces as a SecFetchError with its cause
 * and leaves nothing behind for the next call.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "sec_fixture.h"

namespace priceloom::us {
namespace {

using namespace sectest;

// GOOGL before GOOG under one CIK; a digit-text CIK; a ticker listed twice; records without
// a ticker or with an empty title.
constexpr const char* kTickerFile = R"({
  "0": {"cik_str": 1652044, "ticker": "GOOGL", "title": "Alphabet Inc."},
  "1": {"cik_str": 320193, "ticker": "aapl", "title": "Apple Inc."},
  "2": {"cik_str": 1652044, "ticker": "GOOG", "title": "Alphabet Inc."},
  "3": {"cik_str": "789019", "ticker": "MSFT", "title": "Microsoft"},
  "4": {"cik_str": 111, "ticker": "DUP", "title": "First Owner"},
  "5": {"cik_str": 222, "title": "No Ticker Co"},
  "6": {"cik_str": 222, "ticker": "", "title": "Empty Ticker Co"},
  "7": {"cik_str": 222, "ticker": "DUP", "title": "Second Owner"},
  "8": {"cik_str": 333, "ticker": "BRK-B"},
  "9": {"cik_str": 1.5, "ticker": "FLT", "title": "Float CIK"}
})";

TEST_F(SecTest, ShareClassesOfOneIssuerResolveToIt) {
  json_route("/files/company_tickers.json", kTickerFile);
  auto googl = resolve_issuer("GOOGL");
  // Blanks and tabs around the input are cut and the letters upper-cased before the look-up, so
  // this finds GOOG, and requested_ticker reports the cleaned form.
  auto goog = resolve_issuer("  goog \t");
  ASSERT_TRUE(googl && goog);
  // The dumped text fixes the order of the keys as well as their values: requested_ticker comes
  // before cik, so keys follow insertion, not the alphabet.
  EXPECT_EQ(googl->dump(),
            R"({"requested_ticker":"GOOGL","cik":1652044,"name":"Alphabet Inc.","primary_ticker":"GOOGL","issuer_tickers":["GOOGL","GOOG"]})");
  EXPECT_EQ((*goog)["requested_ticker"], "GOOG");
  EXPECT_EQ((*goog)["cik"], 1652044);
  // The primary ticker is the first one listed for the CIK: record 0 is GOOGL and record 2 is
  // GOOG, so both share classes report GOOGL.
  EXPECT_EQ((*goog)["primary_ticker"], "GOOGL");
  EXPECT_EQ((*goog)["issuer_tickers"], (*googl)["issuer_tickers"]);
  // the file is read once for all look-ups
  EXPECT_EQ(fake->count("/files/company_tickers.json"), 1u);
}

TEST_F(SecTest, TickerMapSkipsUnusableRecordsAndLetsTheLaterDuplicateWin) {
  json_route("/files/company_tickers.json", kTickerFile);
  EXPECT_FALSE(resolve_issuer("MSFT"));  // cik_str given as text
  EXPECT_FALSE(resolve_issuer("FLT"));   // not an integer
  EXPECT_TRUE(resolve_issuer("AAPL"));   // upper-cased from the file's "aapl"
  auto dup = resolve_issuer("dup");
  ASSERT_TRUE(dup);
  // Record 4 gives DUP to CIK 111 and record 7 gives it to 222, which replaces the first. Records
  // 5 and 6 also carry CIK 222 but no usable ticker, so DUP stands alone in the issuer's list.
  EXPECT_EQ((*dup)["cik"], 222);
  EXPECT_EQ((*dup)["name"], "Second Owner");
  EXPECT_EQ((*dup)["issuer_tickers"], Json::array({"DUP"}));
  auto map = load_ticker_map();
  // Ten records leave five entries: 3 and 9 have no integer CIK, 5 and 6 have no ticker, and 4 and
  // 7 fall on the same key.
  EXPECT_EQ(map->size(), 5u);  // GOOGL AAPL GOOG DUP BRK-B
  auto brk = resolve_issuer("brk-b");
  ASSERT_TRUE(brk);
  // A record without a title is still usable; its name becomes empty text, not null.
  EXPECT_EQ((*brk)["name"], "");
  EXPECT_FALSE(resolve_issuer("BRK.B"));  // only the file's own spelling
}

TEST(TickerMapBuild, DuplicateTickerIsListedUnderEveryCik) {
  auto map = build_ticker_map(Json::parse(R"({"a": {"cik_str": 1, "ticker": "X"}, "b": {"cik_str": 1, "ticker": "Y"},
                                              "c": {"cik_str": 2, "ticker": "X"}})"));
  // X is read for CIK 1 and again for CIK 2. The entry under X moves to CIK 2 but the list of CIK
  // 1 keeps it, so Y still names X as its primary ticker although looking up X leads to the other
  // issuer.
  EXPECT_EQ(map.at("X").cik, 2);
  EXPECT_EQ(map.at("X").issuer_tickers, std::vector<std::string>{"X"});
  EXPECT_EQ(map.at("Y").issuer_tickers, (std::vector<std::string>{"X", "Y"}));
  EXPECT_EQ(map.at("Y").primary_ticker, "X");
  EXPECT_THROW(build_ticker_map(Json::array()), UnexpectedJsonShapeError);
}

// Blank input is trimmed before the check, so three spaces count as empty just like a missing
// value, and the answer is "no issuer" without loading the file.
TEST_F(SecTest, EmptyTickerFetchesNothing) {
  EXPECT_FALSE(resolve_issuer(""));
  EXPECT_FALSE(resolve_issuer("   "));
  EXPECT_FALSE(resolve_issuer(std::nullopt));
  EXPECT_TRUE(fake->requests().empty());
}

TEST_F(SecTest, TickerMapLivesTwentyFourHoursFromTheStartOfItsLoad) {
  json_route("/files/company_tickers.json", kTickerFile);
  auto first = load_ticker_map();
  // 86399 s is one second short of 24 hours. The next step makes the age exactly 86400 s, and the
  // map is already expired at that limit.
  fixed->advance(std::chrono::seconds(86399));
  EXPECT_EQ(load_ticker_map(), first);  // the same map, nothing fetched
  EXPECT_EQ(fake->count("/files/company_tickers.json"), 1u);
  fixed->advance(std::chrono::seconds(1));
  auto second = load_ticker_map();
  // The file text is the same for both loads, so this holds only because the handles compare by
  // object and not by content.
  EXPECT_NE(second, first);
  EXPECT_EQ(fake->count("/files/company_tickers.json"), 2u);
}

// A file without one usable record is a failed read, said in Korean: never an empty map held for
// a day, and the mended file is read on the very next call.
TEST_F(SecTest, BrokenTickerFileFailsAndIsNotHeld) {
  // Each body parses and is an object, so it passes the JSON and shape checks and fails only
  // because no member yields a record: wrong member types, no members, or a CIK given as text.
  const std::vector<std::string> broken = {
      R"({"s": "x"})",
      "{}",
      R"({"0": [320193, "AAPL"]})",
      R"({"fields": ["cik", "name", "ticker"], "data": [[320193, "Apple Inc.", "AAPL"]]})",
      R"({"0": {"s": "x"}, "1": {"cik_str": "320193", "ticker": "AAPL"}})",
  };
  for (const std::string& body : broken) {
    SCOPED_TRACE(body);
    // The round before ended with a good load, which would answer this one from memory. Clearing
    // the requests lets the count below cover this round alone.
    clear_ticker_cache();
    fake->clear_requests();
    json_route("/files/company_tickers.json", body);
    auto e = expect_sec_error([] { resolve_issuer("AAPL"); });
    EXPECT_EQ(e.message(), "티커 맵 조회 실패: 티커 파일에 읽을 수 있는 기업 기록이 없어요(UnexpectedJsonShape).");
    EXPECT_EQ(cause_type(e), "UnexpectedJsonShape");
    json_route("/files/company_tickers.json", kTickerFile);
    EXPECT_TRUE(resolve_issuer("AAPL"));
    // One request for the broken body and one for the mended file.
    EXPECT_EQ(fake->count("/files/company_tickers.json"), 2u);
  }
}

// Members that are no record are skipped like records without a ticker: the others are read.
TEST_F(SecTest, MembersThatAreNoRecordDoNotHideTheOthers) {
  json_route("/files/company_tickers.json",
             R"({"0": {"cik_str": 320193, "ticker": "AAPL", "title": "Apple Inc."}, "1": "x", "2": [1, "MSFT"],
                 "3": null, "4": {"cik_str": 789019, "ticker": "MSFT", "title": "Microsoft Corp"}})");
  auto apple = resolve_issuer("AAPL");
  ASSERT_TRUE(apple);
  EXPECT_EQ((*apple)["cik"], 320193);
  // Member 2 is an array that happens to contain "MSFT"; the entry must come from member 4.
  auto msft = resolve_issuer("MSFT");
  ASSERT_TRUE(msft);
  EXPECT_EQ((*msft)["cik"], 789019);
  EXPECT_EQ(load_ticker_map()->size(), 2u);
}

TEST_F(SecTest, FailedRefreshNeverServesTheExpiredMapAndIsRetried) {
  json_route("/files/company_tickers.json", kTickerFile);
  ASSERT_TRUE(resolve_issuer("AAPL"));
  // 25 hours is past the map's 24-hour life, so the next look-up has to fetch again and meets the
  // 503.
  fixed->advance(std::chrono::hours(25));
  json_route("/files/company_tickers.json", "unavailable", 503);
  auto e = expect_sec_error([] { resolve_issuer("AAPL"); });
  EXPECT_EQ(e.message(), "티커 맵 조회 실패: 데이터 원천이 오류로 응답했어요(HTTP 503, HTTPStatusError).");
  EXPECT_EQ(cause_type(e), "HTTPStatusError");
  // The first load and one failed refresh: a 503 is not asked again within the same call.
  EXPECT_EQ(fake->count("/files/company_tickers.json"), 2u);
  // failures are not remembered: the next call asks again and recovers
  json_route("/files/company_tickers.json", kTickerFile);
  EXPECT_TRUE(resolve_issuer("AAPL"));
  EXPECT_EQ(fake->count("/files/company_tickers.json"), 3u);
}

// Each failure says what happened in Korean, its type in parentheses: never an English text.
TEST_F(SecTest, TickerFileFailuresSayWhatHappenedAndNameTheirType) {
  // The lambdas capture nothing and get the fixture as an argument. They reach json_route and fake
  // through a SecTest reference, so those members must stay public: protected ones would not
  // compile here.
  struct Case {
    std::function<void(SecTest&)> arrange;
    const char* type;
    const char* words;
  };
  const std::vector<Case> cases = {
      {[](SecTest& t) { t.json_route("/files/company_tickers.json", "missing", 404); }, "HTTPStatusError",
       "데이터 원천이 오류로 응답했어요(HTTP 404, HTTPStatusError)."},
      {[](SecTest& t) { t.json_route("/files/company_tickers.json", "down", 503); }, "HTTPStatusError",
       "데이터 원천이 오류로 응답했어요(HTTP 503, HTTPStatusError)."},
      {[](SecTest& t) { t.json_route("/files/company_tickers.json", "<html>not json</html>"); }, "JSONDecodeError",
       "응답을 JSON으로 읽지 못했어요(JSONDecodeError)."},
      {[](SecTest& t) { t.json_route("/files/company_tickers.json", "[1, 2]"); }, "UnexpectedJsonShape",
       "티커 파일이 객체가 아니에요(UnexpectedJsonShape)."},
      {[](SecTest& t) {
         t.fake->fail("GET", "/files/company_tickers.json", [] { throw http::TimeoutError("timed out after 20 s"); });
       },
       "TimeoutError", "제한 시간 안에 응답이 오지 않았어요(TimeoutError)."},
      {[](SecTest& t) {
         t.fake->fail("GET", "/files/company_tickers.json", [] { throw http::ConnectError("refused"); });
       },
       "ConnectError", "연결이 거부됐어요(ConnectError)."},
  };
  // All cases share one fake, so each arrange step has to displace the answer left by the case
  // before it.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    clear_ticker_cache();
    c.arrange(*this);
    auto e = expect_sec_error([] { resolve_issuer("AAPL"); });
    EXPECT_EQ(e.message(), std::string("티커 맵 조회 실패: ") + c.words);
    // The outer error keeps one type for callers to catch, while the cause carries the type that
    // the message shows in parentheses.
    EXPECT_EQ(cause_type(e), c.type);
    EXPECT_EQ(e.type_name(), "SecFetchError");
  }
}

// Cancellation must reach the caller under its own type; wrapped as a fetch error, it would look
// like a failed source.
TEST_F(SecTest, CancellationIsNotConverted) {
  fake->fail("GET", "/files/company_tickers.json", [] { throw CancelledError("cancelled"); });
  EXPECT_THROW(load_ticker_map(), CancelledError);
}

}  // namespace
}  // namespace priceloom::us
