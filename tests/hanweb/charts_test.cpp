/*
 * Checks how chart text turns into rows of date, open, high, low, close and volume, and how a
 * day's regular-session close is picked from minute bars. The text tests hand literal answers
 * straight to the count reader (`parse_chart_text`) and the range reader (`parse_sise_text`),
 * which differ in what they accept; `read_chart_text` also reports how many bars were read and
 * whether the answer was whole. The request tests route canned answers through `fake` before the
 * call, then look at both the result and the requests it recorded.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "hanweb/access.h"
#include "hanweb/charts.h"
#include "hanweb/consensus.h"
#include "hanweb/etf_detail.h"
#include "hanweb/news_search.h"
#include "hanweb_fixture.h"
#include "platform/http.h"

namespace priceloom::hanweb {
namespace {

using testing::HanwebTest;
using testing::json_response;
using testing::param;
using testing::query_of;
using testing::text_response;

// The bar lines mix single and double quotes, whole and decimal numbers, a space before a comma
// and spaces inside a quoted date, and carry a seventh field that the rows leave out. The two
// readers disagree on this text: the count reader takes three bars, the range reader two.
const char* kChart =
    "\n[['날짜', '시가', '고가', '저가', '종가', '거래량', '외국인소진율'],\n"
    "[\"20261005\", 500, 510.0, 490, 505, 12345, 51.2],\n"
    "['20261006' , 505.0, 520, 500, 2650.35, 900.0, 51.3],\n"
    "[\" 20261007 \", 506, 521, 501, 511, 12.7, 51.4],\n"
    "]\n";

Json bar(const std::string& date, Json o, Json h, Json l, Json c, std::int64_t v) {
  return Json{{"date", date}, {"open", o}, {"high", h}, {"low", l}, {"close", c}, {"volume", v}};
}

TEST(ChartText, ReadsBarLinesInOrderWithExactTypes) {
  Json rows = parse_chart_text(kChart, "005930", "day");
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0], bar("20261005", 500, 510, 490, 505, 12345));
  EXPECT_EQ(rows[1], bar("20261006", 505, 520, 500, 2650.35, 900));
  // The spaces around the date are trimmed, and the volume 12.7 is cut to 12 rather than rounded
  // to 13.
  EXPECT_EQ(rows[2], bar("20261007", 506, 521, 501, 511, 12));
  // Json equality treats 510 and 510.0 as equal, so the comparisons above can't see how a number
  // is stored. The high came as 510.0 and must be held as an integer, while 2650.35 stays a float.
  EXPECT_TRUE(rows[0]["high"].is_number_integer());
  EXPECT_TRUE(rows[1]["close"].is_number_float());
  // key order is part of the row
  std::vector<std::string> keys;
  for (auto it = rows[0].begin(); it != rows[0].end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"date", "open", "high", "low", "close", "volume"}));
}

TEST(ChartText, BothReadersKeepTheAnswersOrderAndDuplicates) {
  const char* text =
      "[['날짜','시가','고가','저가','종가','거래량'],\r\n"
      "[\"20261007\", 1, 1, 1, 1, 1],\r\n"
      "[\"20261005\", 2, 2, 2, 2, 2],\r\n"
      "[\"20261005\", 3, 3, 3, 3, 3]\r\n]";
  // The range ends "a" and "b" are no dates, yet all three rows come back: the text reader does
  // not filter by them, that is left to `get_ohlcv_range_rows`. Sorting by date would move
  // 20261007 off the front, and merging would lose one of the 20261005 bars.
  for (const Json& rows : {parse_chart_text(text, "c", "day"), parse_sise_text(text, "c", "day", "a", "b")}) {
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0]["date"], "20261007");
    EXPECT_EQ(rows[2]["close"], 3);
  }
}

TEST(ChartText, NoBarLineIsNoData) {
  for (const char* text : {"", "   \n", "[['날짜', '시가', '고가', '저가', '종가', '거래량'],\n[\n]\n", "[\n]"}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(parse_chart_text(text, "c", "day"), Json::array());
    EXPECT_EQ(parse_sise_text(text, "c", "day", "20260101", "20261001"), Json::array());
  }
  // seven-digit dates are no bar lines for the range reader
  EXPECT_EQ(parse_sise_text("[\n[\"2026100\", 1, 2, 3, 4, 5]\n]", "c", "day", "a", "b"), Json::array());
}

TEST(ChartText, UnreadableBarLinesAreAReadFailureNamingTheCount) {
  // Five fields, a date and four prices, are one short of the six a bar needs. As not one of the
  // three lines reads, the result is an error that counts them, not an empty array that a caller
  // would take for no data.
  const char* five_fields = "[\n[\"20261005\", 1, 2, 3, 4],\n[\"20261006\", 1, 2, 3, 4],\n[\"20261007\", 1, 2, 3, 4]\n]";
  try {
    parse_chart_text(five_fields, "005930", "week");
    FAIL() << "no error";
  } catch (const HanwebParseError& e) {
    EXPECT_EQ(e.message(), "차트 응답 3줄을 한 줄도 읽지 못했어요.");
    EXPECT_EQ(e.detail().value_or(""), "chart rows unparsed: code=005930 timeframe=week");
  }
  try {
    parse_sise_text("[\"20261005\", 'x', 2, 3, 4, 5],\n[\"20261006\", 1, 2]", "005930", "day", "20261001", "20261010");
    FAIL() << "no error";
  } catch (const HanwebParseError& e) {
    EXPECT_EQ(e.message(), "기간 차트 응답 2줄을 한 줄도 읽지 못했어요.");
    EXPECT_EQ(e.detail().value_or(""), "sise rows unparsed: code=005930 timeframe=day 20261001~20261010");
  }
  // some lines read: those rows come back, the rest are skipped quietly
  Json rows = parse_chart_text("[\"20261005\", 1, 2, 3, 4, 5],\n[\"20261006\", x, 2, 3, 4, 5]", "c", "day");
  EXPECT_EQ(rows.size(), 1u);
}

// An answer proves it holds all the source has only when its list closes at its end and every
// bar line read: then fewer bars than asked is the whole history, not a shortfall.
TEST(ChartText, AnAnswerIsWholeOnlyWhenItsListClosesAndEveryBarReads) {
  const std::string head = "[['날짜', '시가', '고가', '저가', '종가', '거래량'],\n";
  const std::string row = "[\"20261005\", 1, 2, 3, 4, 5]";
  const struct {
    std::string text;
    bool whole;
  } cases[] = {
      {head + row + ",\n]", true},
      {"\n" + head + row + "\n]\n", true},
      {"[" + row + "]", true},                       // on one line
      {"[['날짜', '[시가'],\n" + row + "\n]", true},  // a bracket inside a quoted name
      {head + row + ",", false},                     // cut after a bar line
      {head + row, false},                           // cut at a bar line's end
      {head + row + ",\n[\"20261006\", x, 2, 3, 4, 5]\n]", false},  // a bar line that did not read
      {head + row + "\n]\n]", false},
      {head + row + "\n]\n<html>", false},
  };
  for (const auto& c : cases) {
    // Every case holds one good bar, so `sent` stays 1 even where a second line fails to read: it
    // counts bars that were read, not lines that look like bars.
    const ChartRows read = read_chart_text(c.text, "c", "day", 200, 10);
    EXPECT_EQ(read.sent, 1u) << c.text;
    EXPECT_EQ(read.whole, c.whole) << c.text;
  }
}

TEST(ChartText, EmptyVolumeDiffersBetweenTheReaders) {
  // The first line's volume is blank. The count reader drops that bar and returns the 20261006
  // one, while the range reader keeps both and stores volume 0, so sharing one line parser between
  // them would change a result.
  const char* text = "[\n[\"20261005\", 1, 2, 3, 4, ],\n[\"20261006\", 1, 2, 3, 4, 7]\n]";
  Json by_count = parse_chart_text(text, "c", "day");
  ASSERT_EQ(by_count.size(), 1u);
  EXPECT_EQ(by_count[0]["date"], "20261006");
  Json by_range = parse_sise_text(text, "c", "day", "a", "b");
  ASSERT_EQ(by_range.size(), 2u);
  EXPECT_EQ(by_range[0]["volume"], 0);
}

TEST(ChartText, APageInPlaceOfChartTextIsNeverNoData) {
  // with digits: the lines are candidates that do not read
  const char* page_with_digits = "<!DOCTYPE html>\n<html>\n<body>Error 503</body>\n</html>";
  EXPECT_THROW(parse_chart_text(page_with_digits, "c", "day"), HanwebParseError);
  // without digits, and for the range reader (whose bar lines must start with "[")
  const char* page = "<html><head><title>점검</title></head><body>잠시 후 다시</body></html>";
  for (const char* body : {page, page_with_digits}) {
    SCOPED_TRACE(body);
    try {
      parse_sise_text(body, "005930", "day", "20261001", "20261010");
      ADD_FAILURE() << "no error";
    } catch (const HanwebParseError& e) {
      EXPECT_EQ(e.message(), "기간 차트(005930): 네이버 응답 형식이 예상과 달라요.");
    }
  }
  try {
    parse_chart_text(page, "005930", "day");
    FAIL() << "no error";
  } catch (const HanwebParseError& e) {
    EXPECT_EQ(e.message(), "차트(005930): 네이버 응답 형식이 예상과 달라요.");
  }
  // an error status with nothing readable is a failure too; with bars it is read
  EXPECT_THROW(parse_chart_text("", "c", "day", 404), HanwebParseError);
  EXPECT_EQ(parse_chart_text("[\"20261005\", 1, 2, 3, 4, 5]", "c", "day", 404).size(), 1u);
}

// A chart answer of the days `from`..`to` of February 2026 (oldest first).
std::string february_bars(int from, int to) {
  std::string text = "[['날짜', '시가', '고가', '저가', '종가', '거래량'],\n";
  for (int d = from; d <= to; ++d) text += fmt::format("[\"202602{:02d}\", 1, 2, 1, 2, {}],\n", d, d);
  return text + "]";
}

TEST(ChartText, KeepsTheNewestRowsAskedForAndCountsWhatWasSent) {
  const std::string text = february_bars(1, 28);
  struct Case {
    std::size_t keep, rows;
    const char* first;
  } cases[] = {{1, 1, "20260228"}, {5, 5, "20260224"}, {13, 13, "20260216"}, {28, 28, "20260201"}, {120, 28, "20260201"}};
  // The newest rows are the last ones: of 28 days, keeping 5 starts at 28 - 5 + 1 = 24, and
  // keeping 120 returns all 28 without an error. `sent` stays 28 whatever is kept, so a caller can
  // tell trimming from a short answer.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.keep);
    const ChartRows read = read_chart_text(text, "005930", "day", 200, c.keep);
    EXPECT_EQ(read.sent, 28u);
    ASSERT_EQ(read.rows.size(), c.rows);
    EXPECT_EQ(read.rows.front()["date"], c.first);
    EXPECT_EQ(read.rows.back()["date"], "20260228");
    for (std::size_t i = 1; i < read.rows.size(); ++i)
      EXPECT_LT(read.rows[i - 1]["date"].get<std::string>(), read.rows[i]["date"].get<std::string>());
  }
}

// More rows than the budget of answers in memory holds: the read fails, nothing stays counted,
// and rows kept to what was asked read from the same text.
TEST(ChartText, RowsAreCountedAgainstTheBudgetOfAnswers) {
  // Resets the budget on every way out of the test, including a fatal assertion or a stray
  // exception; left in place, the small budget could fail later tests.
  struct Restore {
    ~Restore() { http::testing::set_body_budget(std::nullopt); }
  } restore;
  // The budget is 8 MiB and the text about 2 MiB, some 72,000 lines of 29 characters. The text
  // alone fits, so the failures below come from the rows built out of it.
  http::testing::set_body_budget(std::size_t{8} << 20);
  std::string text;
  while (text.size() < (std::size_t{2} << 20)) text += "[\"20260227\", 1, 2, 1, 2, 3],\n";
  EXPECT_THROW(parse_chart_text(text, "c", "day"), http::ResponseTooLargeError);
  EXPECT_THROW(parse_sise_text(text, "c", "day", "20260101", "20261231"), http::ResponseTooLargeError);
  EXPECT_EQ(http::body_bytes_in_memory(), 0u);
  // The same text under the same budget reads once 1000 rows are asked for. Holding all rows first
  // and trimming afterwards would run into the limit as the two reads above do.
  EXPECT_EQ(read_chart_text(text, "c", "day", 200, 1000).rows.size(), 1000u);
}

class ChartRequestTest : public HanwebTest {};

TEST_F(ChartRequestTest, GetOhlcvGivesTheNewestCountAndWhatTheAnswerHeld) {
  fake->route("GET", "/siseJson.nhn", text_response(february_bars(1, 28)));
  for (int round = 0; round < 2; ++round) {  // the second from the cache, with the same count of what was sent
    // The answer holds 28 bars although 5 were asked for, so the surplus is cut on this side and
    // the rows begin at 20260224.
    const ChartRows read = get_ohlcv_rows("005930", "day", 5);
    EXPECT_EQ(read.sent, 28u);
    ASSERT_EQ(read.rows.size(), 5u);
    EXPECT_EQ(read.rows[0]["date"], "20260224");
  }
  EXPECT_EQ(fake->requests().size(), 1u);
  EXPECT_EQ(get_ohlcv("005930", "day", 5).size(), 5u);
}

TEST_F(ChartRequestTest, GetOhlcvRangeKeepsTheBarsOfTheAskedPeriods) {
  // weeks and months may be dated by their first or their last day: the period decides
  struct Case {
    const char* timeframe;
    std::vector<const char*> dates;
    const char *start, *end;
    std::vector<const char*> kept;
  } cases[] = {
      {"day", {"20260130", "20260202", "20260227", "20260302"}, "20260201", "20260228", {"20260202", "20260227"}},
      {"week",
       {"20260123", "20260126", "20260202", "20260227", "20260302"},
       "20260128",
       "20260224",
       {"20260126", "20260202", "20260227"}},
      {"month", {"20251231", "20260101", "20260228", "20260301"}, "20260115", "20260210", {"20260101", "20260228"}},
  };
  // The day case cuts at the exact dates. In the week case 20260128 is a Wednesday, so the bar of
  // Monday 20260126 belongs to the first asked week and stays, and Friday 20260227 stays for an
  // end on Tuesday the 24th, while 20260123 and 20260302 fall in the weeks outside. In the month
  // case the ends 0115 and 0210 stand for all of January and February.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.timeframe);
    std::string text = "[['날짜', '시가', '고가', '저가', '종가', '거래량'],\n";
    for (const char* d : c.dates) text += std::string("[\"") + d + "\", 1, 2, 1, 2, 3],\n";
    fake->route("GET", "/siseJson.naver", text_response(text + "]"));
    const ChartRows read = get_ohlcv_range_rows("005930", c.timeframe, c.start, c.end);
    // `sent` counts the bars before the period filter: the day case sends 4 and keeps 2.
    EXPECT_EQ(read.sent, c.dates.size());
    std::vector<std::string> kept;
    for (const Json& row : read.rows) kept.push_back(row["date"].get<std::string>());
    EXPECT_EQ(kept, std::vector<std::string>(c.kept.begin(), c.kept.end()));
  }
}

TEST_F(ChartRequestTest, APageOrTextWithAServerErrorIsAFailedSourceNotAFormatChange) {
  // the portal's readers that are not JSON: an error page is no "unknown format" and no empty answer
  struct Case {
    const char* path;
    std::function<void()> read;
    const char* what;
  };
  const std::vector<Case> cases = {
      {"/siseJson.nhn", [] { get_ohlcv("005930", "day", 5); }, "차트(005930)"},
      {"/siseJson.naver", [] { get_ohlcv_range("005930", "day", "20260101", "20260131"); }, "기간 차트(005930)"},
      {"/search.naver", [] { search_news("삼성전자"); }, "뉴스 검색"},
      {"/v2/ETF/index.aspx", [] { get_etf_detail("069500"); }, "ETF 상세(069500)"},
      {"/v2/company/c1010001.aspx", [] { get_consensus("005930"); }, "컨센서스(005930)"},
  };
  // The 503 round repeats the reads of the 500 round and must see the new status, so an error
  // answer may not be served from the cache.
  for (int status : {500, 503}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.path) + " " + std::to_string(status));
      fake->route("GET", c.path, text_response("<html>Internal Server Error</html>", status, "text/html"));
      try {
        c.read();
        ADD_FAILURE() << "no error";
      } catch (const http::HttpStatusError& e) {
        EXPECT_EQ(e.message(), std::string(c.what) + ": 네이버가 오류로 응답했어요(HTTP " + std::to_string(status) +
                                   "). 잠시 후 다시 시도해 주세요.");
      }
    }
  }
}

TEST_F(ChartRequestTest, GetOhlcvAsksByCountWithDefaults) {
  fake->route("GET", "/siseJson.nhn", text_response(kChart));
  // With just the code given, the query below shows the defaults: timeframe day and count 120.
  // Three bars for 120 asked is a normal result, not an error.
  Json rows = get_ohlcv("005930");
  EXPECT_EQ(rows.size(), 3u);
  auto reqs = fake->requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(http::url_host(reqs[0].url), "fchart.stock.naver.com");
  EXPECT_EQ(query_of(reqs[0].url),
            (http::Fields{{"symbol", "005930"}, {"timeframe", "day"}, {"count", "120"}, {"requestType", "0"}}));
}

TEST_F(ChartRequestTest, GetOhlcvRangeAsksByDatesAndIsNotCached) {
  fake->route("GET", "/siseJson.naver", text_response(kChart));
  // the range reader takes the date as it stands: " 20261007 " inside the quotes is no date
  EXPECT_EQ(get_ohlcv_range("005930", "week", "20260101", "20261031").size(), 2u);
  EXPECT_EQ(get_ohlcv_range("005930", "week", "20260101", "20261031").size(), 2u);
  auto reqs = fake->requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(query_of(reqs[0].url), (http::Fields{{"symbol", "005930"},
                                                 {"requestType", "1"},
                                                 {"startTime", "20260101"},
                                                 {"endTime", "20261031"},
                                                 {"timeframe", "week"}}));
}

// ---- regular-session close ----------------------------------------------------------------

Json minute(const std::string& stamp, Json price) {
  Json bar = Json{{"currentPrice", price}};
  if (!stamp.empty()) bar["localDateTime"] = stamp;
  return bar;
}

// First means earliest by time, not by place in the list: with 1532 listed before 1531, the 1531
// price of 101 wins. That earliest bar decides even when its price is null; a later bar does not
// step in.
TEST(RegularClose, TheFirstBarFrom1530To1533Decides) {
  const std::string d = "20261008";
  struct C {
    Json bars;
    std::optional<std::int64_t> expected;
  };
  // A stamp counts by its minute, so 153359 is still within 1533. Prices may carry thousands
  // commas, 262,000 giving 262000. Entries that are not objects are passed over rather than
  // failing the whole list, and a bar without a time cannot be the close.
  const std::vector<C> cases = {
      {Json::array({minute(d + "1529", "100"), minute(d + "1531", "101")}), 101},
      {Json::array({minute(d + "1530", "100"), minute(d + "1532", "101")}), 100},
      {Json::array({minute(d + "1534", "100")}), std::nullopt},
      {Json::array({minute(d + "1532", "102"), minute(d + "1531", "101"), minute(d + "1520", "99")}), 101},
      {Json::array({minute(d + "1530", nullptr), minute(d + "1531", "101")}), std::nullopt},
      {Json::array({minute(d + "1530", "262,000")}), 262000},
      {Json::array({minute(d + "153359", "7")}), 7},
      {Json::array({minute("", "5"), minute(d + "1540", "6")}), std::nullopt},
      {Json::array({"junk", 3, minute(d + "1533", "8")}), 8},
      {Json::array(), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bars.dump());
    EXPECT_EQ(pick_regular_close(c.bars, d), c.expected);
  }
}

// The window runs from the close to three minutes later, and the request starts ten minutes before
// the close. A normal day gives 1520, 1530 and 1533; an exam day moves all three by an hour. A
// date that does not exist, such as 20261399, gets the normal window instead of an error.
TEST(RegularClose, TheWindowFollowsTheDaysOwnClose) {
  struct C {
    std::string digits;
    RegularCloseWindow window;
  };
  const std::vector<C> cases = {
      {"20261008", {"202610081520", "202610081530", "202610081533"}},
      // exam days close at 16:30, 2017-11-16 included although the exam itself moved
      {"20261119", {"202611191620", "202611191630", "202611191633"}},
      {"20171116", {"201711161620", "201711161630", "201711161633"}},
      {"20271118", {"202711181620", "202711181630", "202711181633"}},
      // a late opening alone leaves the close where it is
      {"20260102", {"202601021520", "202601021530", "202601021533"}},
      // no such day: the usual window
      {"20261399", {"202613991520", "202613991530", "202613991533"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.digits);
    const RegularCloseWindow w = regular_close_window(c.digits);
    EXPECT_EQ(w.request_from, c.window.request_from);
    EXPECT_EQ(w.first, c.window.first);
    EXPECT_EQ(w.last, c.window.last);
  }
  // on an exam day the 15:30 minute is continuous trading, the 16:30 print is the close
  const std::string d = "20261119";
  EXPECT_EQ(pick_regular_close(Json::array({minute(d + "1530", "100"), minute(d + "1630", "105")}), d), 105);
  // The exam-day window replaces the usual one instead of adding to it, so bars at 15:30 and 15:31
  // yield no close.
  EXPECT_EQ(pick_regular_close(Json::array({minute(d + "1530", "100"), minute(d + "1531", "101")}), d), std::nullopt);
}

class RegularCloseRequestTest : public HanwebTest {};

TEST_F(RegularCloseRequestTest, AsksTheMinuteChartOfTheDay) {
  fake->route("GET", "/chart/domestic/item/005930/minute",
              json_response(Json::array({minute("202610081530", "71,000")})));
  // The time in the argument is ignored: its first eight digits name the day, and the window is
  // derived from that day.
  EXPECT_EQ(get_regular_session_close("005930", "2026-10-08 15:30"), 71000);
  auto reqs = fake->requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(http::url_host(reqs[0].url), "api.stock.naver.com");
  EXPECT_EQ(query_of(reqs[0].url),
            (http::Fields{{"startDateTime", "202610081520"}, {"endDateTime", "202610081533"}}));
  // a date without eight digits asks nothing
  EXPECT_EQ(get_regular_session_close("005930", "2026-10-8"), std::nullopt);
  EXPECT_EQ(fake->requests().size(), 1u);
}

TEST_F(RegularCloseRequestTest, AnExamDayIsAskedAroundItsOwnClose) {
  const std::string d = "20261119";
  // The canned answer also holds a 15:30 bar from outside the asked times. The pick applies the
  // window again, so 70,000 is passed over for the 16:30 price.
  fake->route("GET", "/chart/domestic/item/005930/minute",
              json_response(Json::array({minute(d + "1530", "70,000"), minute(d + "1630", "71,500")})));
  EXPECT_EQ(get_regular_session_close("005930", "2026-11-19"), 71500);
  auto reqs = fake->requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(query_of(reqs[0].url), (http::Fields{{"startDateTime", d + "1620"}, {"endDateTime", d + "1633"}}));
}

TEST_F(RegularCloseRequestTest, ReadFailuresAreErrorsNotNull) {
  // No value means the answer was read and had no closing price; an answer that can't be read must
  // throw. One body is HTML with status 200, the other is valid JSON whose top level is an object
  // where a list is expected.
  fake->route("GET", "/chart/domestic/item/000001/minute", text_response("<html>x</html>", 200, "text/html"));
  fake->route("GET", "/chart/domestic/item/000002/minute", json_response({{"bars", Json::array()}}));
  try {
    get_regular_session_close("000001", "20261008");
    FAIL();
  } catch (const HanwebParseError& e) {
    EXPECT_EQ(e.message(), "분봉(000001 20261008): 네이버 응답 형식이 예상과 달라요.");
  }
  try {
    get_regular_session_close("000002", "20261008");
    FAIL();
  } catch (const HanwebParseError& e) {
    EXPECT_EQ(e.message(), "분봉(000002 20261008): 응답에서 목록을 찾지 못했어요.");
    EXPECT_EQ(e.detail().value_or(""), "list key missing: root");
  }
}

}  // namespace
}  // namespace priceloom::hanweb
