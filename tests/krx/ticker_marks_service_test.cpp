// The flag service with a fixed clock, a fake transport and the real KRX calendar: fresh and
// stale downloads, the memo, the last-good fallback and its limit, the events and the lock.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "krx/krx_fixture.h"
#include "krx/ticker_marks.h"
#include "platform/files.h"
#include "platform/http.h"
#include "platform/metrics.h"

namespace priceloom::krx {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;
using calendar::Moment;
using testing::dos_date;
using testing::dos_time;

// Each market has its own path, so a test can fail, replace or count one market's download without
// touching the other.
constexpr const char* kKospiPath = "/common/master/kospi_code.mst.zip";
constexpr const char* kKosdaqPath = "/common/master/kosdaq_code.mst.zip";

Day ymd(int y, unsigned m, unsigned d) { return Day{date::year{y}, date::month{m}, date::day{d}}; }
// Builds a moment from Seoul wall-clock time. The hour matters wherever dates are compared: 00:30
// on 10 June in Seoul is 15:30 on 9 June in UTC.
Moment kst(int y, unsigned m, unsigned d, int hour, int minute = 0) {
  return calendar::at_local(calendar::KST(), ymd(y, m, d), calendar::TimeOfDay{hour, minute});
}

const std::string& kospi_body() {
  // Built once per process and shared by the tests. The 1798 filler rows plus the two named ones
  // give the 1800 rows the fresh download test expects. The mark on 900001 puts that code, and
  // only that one, in the LIQUIDATION set.
  static const std::string body =
      testing::master_file("KOSPI", 1798, {{"900001", "정리될회사", {{61, 'Y'}}}, {"900002", "관리회사", {{62, 'Y'}}}});
  return body;
}
const std::string& kosdaq_body() {
  // 1799 filler rows and one marked company make 1800, inside the 1550 to 2100 rows that the
  // service's own error text gives as usual for KOSDAQ.
  static const std::string body = testing::master_file("KOSDAQ", 1799, {{"900003", "환기회사", {{30, 'Y'}}}});
  return body;
}

// Every test runs against process-wide settings that SetUp replaces: the home directory, the HTTP
// transport, the clock and the metrics sink. The service's memo is process-wide too, so it is
// cleared on both sides of a test; otherwise a list from one test would answer the first call of
// the next without a download.
class FlagService : public ::testing::Test {
 protected:
  void SetUp() override {
    // A writable array is needed because mkdtemp replaces the X characters in place with the name
    // it picked.
    char pattern[] = "/tmp/priceloom-krx-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    home = pattern;
    ::setenv("PRICELOOM_HOME", home.c_str(), 1);
    fake = std::make_shared<http::FakeTransport>();
    http::set_transport(fake);
    // Tests start on Tuesday 9 June 2026 at 10:00 in Seoul, a trading day, unless they move the
    // clock. A list stamped 9 June is then 0 trading days behind and one stamped 8 June is 1
    // behind.
    clock = std::make_shared<FixedClock>(kst(2026, 6, 9, 10).instant);
    set_clock(clock);
    // The sink can be called from the worker threads of the concurrency test, hence the lock.
    // Events from other sources are dropped, so the indexes used with fields() count this
    // service's events alone.
    metrics::set_sink([this](const Json& event) {
      std::lock_guard lock(events_mu);
      if (event.value("source", "") == "ticker_marks") events.push_back(event);
    });
    clear_cache();
  }
  void TearDown() override {
    clear_cache();
    // The sink captures this, so it has to be detached before the fixture object is destroyed.
    metrics::set_sink(nullptr);
    set_clock(nullptr);
    http::set_transport(nullptr);
    ::unsetenv("PRICELOOM_HOME");
    std::error_code ec;
    // The error_code overload reports a failed removal through ec instead of throwing out of
    // TearDown.
    fs::remove_all(home, ec);
  }

  // Serves a one-member zip whose entry stamp carries the list's day and time, since the service
  // takes list_day and generated_at from that stamp and not from the body. Calling it again for
  // the same path puts the newer archive in place of the old one, which is how tests move on to
  // the next day's file. The month and day go through unsigned first because the date types
  // convert only to that.
  void serve(const char* path, const std::string& body, Day stamp, int hour = 7, int minute = 35) {
    const std::string zip = testing::make_zip(
        {{"master.mst", body}}, dos_time(hour, minute, 0),
        dos_date(static_cast<int>(stamp.year()), static_cast<int>(static_cast<unsigned>(stamp.month())),
                 static_cast<int>(static_cast<unsigned>(stamp.day()))));
    fake->route("GET", path, http::make_response(200, zip, "application/zip"));
  }
  void serve_kospi(Day stamp) { serve(kKospiPath, kospi_body(), stamp); }

  // Returns the event kinds in the order they were emitted, so a comparison checks the sequence as
  // well as the content.
  std::vector<std::string> kinds() {
    std::lock_guard lock(events_mu);
    std::vector<std::string> out;
    for (const Json& e : events) out.push_back(e["kind"].get<std::string>());
    return out;
  }
  // the event's fields after source and kind, without the time stamp
  Json fields(std::size_t i) {
    std::lock_guard lock(events_mu);
    Json out = Json::object();
    // Using at(i) turns a missing event into an exception, so a test that expected more events
    // fails instead of reading past the end.
    for (auto it = events.at(i).begin(); it != events.at(i).end(); ++it)
      if (it.key() != "source" && it.key() != "kind" && it.key() != "at") out[it.key()] = it.value();
    return out;
  }
  // Writes a last-good list through the service's own save function, so the file has the format
  // the service reads back. Code 111111 appears in neither served body, which lets a test tell
  // from the answer whether it came from this list or from a download.
  void store(const std::string& market, Day list_day) {
    MarketFlags f;
    f.market = market;
    f.codes = {{"정리매매", {"111111"}}, {"관리종목", {}}};
    f.names = {{"111111", "저장된회사"}};
    f.rows = 1900;
    f.list_day = list_day;
    save_last_good(f);
  }
  // Counts requests to both markets together, including those that were answered with an error
  // status.
  std::size_t downloads() { return fake->requests().size(); }

  std::string home;
  std::shared_ptr<http::FakeTransport> fake;
  std::shared_ptr<FixedClock> clock;
  // Guards events against the sink. Tests that touch events directly do so on their own thread
  // while no service call is running.
  std::mutex events_mu;
  std::vector<Json> events;
};

TEST_F(FlagService, FreshDownloadIsStoredAndServesTheWholeDay) {
  serve_kospi(ymd(2026, 6, 9));
  // The market is asked for in lower case here and in upper case below. Both reach the same memo
  // entry, so the name must be normalised before the lookup.
  const auto flags = get_market_flags("kospi");
  EXPECT_EQ(flags->market, "KOSPI");
  EXPECT_EQ(flags->list_day, ymd(2026, 6, 9));
  EXPECT_EQ(flags->days_behind, 0);
  EXPECT_FALSE(flags->from_last_good);
  EXPECT_EQ(flags->rows, 1800);
  EXPECT_EQ(*flags->codes_of(LIQUIDATION), CodeSet{"900001"});
  ASSERT_TRUE(flags->generated_at);
  // 07:35 is the default stamp from serve(). A DOS stamp has no zone, and the expected +09:00
  // shows it is read as Seoul time.
  EXPECT_EQ(iso_datetime_text(*flags->generated_at), "2026-06-09T07:35:00+09:00");
  EXPECT_EQ(kinds(), std::vector<std::string>{"ok"});
  EXPECT_EQ(fields(0), (Json{{"market", "KOSPI"}, {"list_day", "2026-06-09"}, {"rows", 1800}}));

  // the last good list on disk: the record's JSON, Korean unescaped, no temporary left behind
  const auto text = files::read_file(fs::path(home) / "cache" / "ticker_marks" / "KOSPI.json");
  ASSERT_TRUE(text);
  EXPECT_NE(text->find("\"정리매매\": [\"900001\"]"), std::string::npos) << *text;
  EXPECT_EQ(std::distance(fs::directory_iterator(fs::path(home) / "cache" / "ticker_marks"), fs::directory_iterator()), 1);

  // late that evening: the same record, no request, no event
  clock->set(kst(2026, 6, 9, 23, 50).instant);
  // Comparing the pointers proves that the very same record was handed out; an equal record built
  // again would fail here.
  EXPECT_EQ(get_market_flags("KOSPI").get(), flags.get());
  EXPECT_EQ(downloads(), 1u);
  EXPECT_EQ(events.size(), 1u);

  // the next trading day downloads again
  clock->set(kst(2026, 6, 10, 8).instant);
  serve_kospi(ymd(2026, 6, 10));
  EXPECT_EQ(get_market_flags("KOSPI")->list_day, ymd(2026, 6, 10));
  EXPECT_EQ(downloads(), 2u);
}

TEST_F(FlagService, WeekendAndHolidayUseTheTradingDayBefore) {
  // Friday's list still serves on Saturday; Monday downloads again
  clock->set(kst(2026, 6, 12, 9).instant);
  serve_kospi(ymd(2026, 6, 12));
  const auto friday = get_market_flags("KOSPI");
  clock->set(kst(2026, 6, 13, 11).instant);
  // Saturday's effective day is still Friday 12 June, so the memo entry made on Friday remains
  // valid and no request is sent.
  EXPECT_EQ(get_market_flags("KOSPI").get(), friday.get());
  EXPECT_EQ(downloads(), 1u);
  // an archive stamped on Saturday while the effective day is Friday is fresh
  clear_cache();
  serve_kospi(ymd(2026, 6, 13));
  // A list day later than the effective day counts as 0 behind, never as a negative number.
  EXPECT_EQ(get_market_flags("KOSPI")->days_behind, 0);
  clock->set(kst(2026, 6, 15, 9).instant);
  serve_kospi(ymd(2026, 6, 15));
  EXPECT_EQ(get_market_flags("KOSPI")->list_day, ymd(2026, 6, 15));
  // One download on Friday, one on Saturday after the cache was cleared, and one on Monday, whose
  // effective day is no longer Friday.
  EXPECT_EQ(downloads(), 3u);

  EXPECT_EQ(effective_day(kst(2026, 6, 13, 12)), ymd(2026, 6, 12));
  EXPECT_EQ(effective_day(kst(2026, 6, 3, 12)), ymd(2026, 6, 2));  // election day
  EXPECT_EQ(effective_day(kst(2026, 6, 9, 0, 5)), ymd(2026, 6, 9));
  // just after midnight in Seoul is still the day before in UTC
  EXPECT_EQ(effective_day(kst(2026, 6, 10, 0, 30).in(calendar::UTC())), ymd(2026, 6, 10));
}

// At 07:00 the archive of 9 June is not there yet and the one of 8 June is served. It is a good
// download, so the event is ok and the list is stored, but being one day behind it stays in the
// memo for ten minutes only and not for the whole day.
TEST_F(FlagService, YesterdaysArchiveIsServedAndRetriedAfterTenMinutes) {
  clock->set(kst(2026, 6, 9, 7).instant);
  serve_kospi(ymd(2026, 6, 8));
  const auto early = get_market_flags("KOSPI");
  EXPECT_EQ(early->list_day, ymd(2026, 6, 8));
  EXPECT_EQ(early->days_behind, 1);
  EXPECT_FALSE(early->from_last_good);
  EXPECT_EQ(kinds(), std::vector<std::string>{"ok"});
  EXPECT_TRUE(fs::exists(fs::path(home) / "cache" / "ticker_marks" / "KOSPI.json"));

  // 599 seconds is just inside the ten minutes, so the memo answers. Two more make 601, just
  // outside, and the next call downloads.
  clock->advance(seconds{599});
  EXPECT_EQ(get_market_flags("KOSPI").get(), early.get());
  EXPECT_EQ(downloads(), 1u);
  clock->advance(seconds{2});
  serve_kospi(ymd(2026, 6, 9));
  EXPECT_EQ(get_market_flags("KOSPI")->days_behind, 0);
  EXPECT_EQ(downloads(), 2u);
}

TEST_F(FlagService, OldArchiveIsReturnedAsDownloaded) {
  // the staleness limit applies to fallbacks only
  serve_kospi(ymd(2026, 6, 1));
  // Five days behind would be refused for a stored list, whose limit is three.
  const auto old = get_market_flags("KOSPI");
  EXPECT_EQ(old->days_behind, 5);  // 2, 4, 5, 8, 9 June (3 June is a holiday)
  EXPECT_FALSE(old->from_last_good);
}

TEST_F(FlagService, InvalidStampTakesTodayFromTheClock) {
  // A DOS date holds the years since 1980 from bit 9 up, the month in bits 5 to 8 and the day in
  // the low five bits. Here that is 46 << 9 | 0 << 5 | 9 = 23561: the year 2026 and day 9, but
  // month 0, which is no date.
  const std::string zip = testing::make_zip({{"m", kospi_body()}}, dos_time(7, 0, 0),
                                            static_cast<std::uint16_t>((2026 - 1980) << 9 | 0 << 5 | 9));
  fake->route("GET", kKospiPath, http::make_response(200, zip, "application/zip"));
  // asked about Friday 5 June; the clock says Tuesday 9 June
  const auto flags = get_market_flags("KOSPI", kst(2026, 6, 5, 12));
  EXPECT_FALSE(flags->generated_at);
  EXPECT_EQ(flags->list_day, ymd(2026, 6, 9));
  EXPECT_EQ(flags->days_behind, 0);
}

TEST_F(FlagService, FailedDownloadFallsBackToTheStoredList) {
  store("KOSPI", ymd(2026, 6, 8));
  // The bytes are kept so that the check below can show the fallback left the file untouched.
  const auto before = files::read_file(fs::path(home) / "cache" / "ticker_marks" / "KOSPI.json");
  fake->route("GET", kKospiPath, http::make_response(500, "busy", "text/plain"));
  const auto flags = get_market_flags("KOSPI");
  EXPECT_TRUE(flags->from_last_good);
  EXPECT_EQ(flags->days_behind, 1);
  EXPECT_EQ(flags->list_day, ymd(2026, 6, 8));
  EXPECT_EQ(flags->name_of("111111"), "저장된회사");
  // The failure is reported first and the decision to use the old list second; the two fields()
  // checks rely on that order.
  EXPECT_EQ(kinds(), (std::vector<std::string>{"download_failed", "stale_fallback"}));
  EXPECT_EQ(fields(0), (Json{{"market", "KOSPI"}, {"error", "TickerMarksError"}, {"detail", "KOSPI 종목 마스터 응답이 500 입니다."}}));
  EXPECT_EQ(fields(1), (Json{{"market", "KOSPI"}, {"last_good_day", "2026-06-08"}, {"trading_days_behind", 1}}));
  // the disk is not rewritten by a fallback
  EXPECT_EQ(files::read_file(fs::path(home) / "cache" / "ticker_marks" / "KOSPI.json"), before);

  // within ten minutes the same fallback, without a request; then another try
  clock->advance(seconds{590});
  EXPECT_EQ(get_market_flags("KOSPI").get(), flags.get());
  EXPECT_EQ(downloads(), 1u);
  clock->advance(seconds{20});
  serve_kospi(ymd(2026, 6, 9));
  const auto fresh = get_market_flags("KOSPI");
  EXPECT_FALSE(fresh->from_last_good);
  EXPECT_EQ(downloads(), 2u);
}

TEST_F(FlagService, FallbackUpToThreeTradingDaysAndNoFurther) {
  clock->set(kst(2026, 6, 15, 10).instant);  // Monday
  fake->route("GET", kKospiPath, http::make_response(404, "gone", "text/plain"));
  store("KOSPI", ymd(2026, 6, 10));  // Wednesday: Thursday, Friday, Monday behind
  const auto three = get_market_flags("KOSPI");
  EXPECT_EQ(three->days_behind, 3);
  EXPECT_TRUE(three->from_last_good);

  // Without clearing the memo, the fallback just returned would still answer for ten minutes and
  // the older stored list would never be looked at. The events are emptied so that the kinds below
  // belong to the second attempt alone.
  clear_cache();
  events.clear();
  store("KOSPI", ymd(2026, 6, 9));  // Tuesday: four behind
  // Handlers are tried in order, so ListingFormatError is singled out before the TickerMarksError
  // handler can take it. The error that is thrown speaks of the age of the list, and the failed
  // download that led there travels along as its cause.
  try {
    get_market_flags("KOSPI");
    FAIL() << "no error";
  } catch (const ListingFormatError&) {
    FAIL() << "wrong type";
  } catch (const TickerMarksError& e) {
    EXPECT_EQ(e.message(), "KOSPI 마지막 목록이 2026-06-09 것이라 너무 오래됐습니다(4거래일 전).");
    ASSERT_TRUE(e.cause());
    try {
      std::rethrow_exception(e.cause());
    } catch (const TickerMarksError& cause) {
      EXPECT_EQ(cause.message(), "KOSPI 종목 마스터 응답이 404 입니다.");
    }
  }
  EXPECT_EQ(kinds(), (std::vector<std::string>{"download_failed", "too_stale"}));
  EXPECT_EQ(fields(1), (Json{{"market", "KOSPI"}, {"last_good_day", "2026-06-09"}, {"trading_days_behind", 4}}));
  // an error leaves no memo entry: the next call tries again at once
  const std::size_t before = downloads();
  EXPECT_THROW(get_market_flags("KOSPI"), TickerMarksError);
  EXPECT_EQ(downloads(), before + 1);
}

TEST_F(FlagService, FirstRunWithoutAnyListRaisesTheDownloadError) {
  // the socket's English text never reaches the message: what happened, in Korean
  fake->fail("GET", kKospiPath, [] { throw http::ConnectError("[Errno 111] Connection refused"); });
  try {
    get_market_flags("KOSPI");
    FAIL() << "no error";
  } catch (const TickerMarksError& e) {
    // With no list to fall back on, the download's own error is thrown, unlike the stale case
    // above, where it is only the cause.
    EXPECT_EQ(e.message(), "KOSPI 종목 마스터를 받지 못했습니다: 연결이 거부됐습니다(ConnectError).");
  }
  // too_stale is also the event when there is no stored list at all. The null last_good_day tells
  // the two cases apart, and trading_days_behind is then left out.
  EXPECT_EQ(kinds(), (std::vector<std::string>{"download_failed", "too_stale"}));
  // The event names the transport's exception type, while the message above is already the Korean
  // text. An error status has no such type and is reported as TickerMarksError.
  EXPECT_EQ(fields(0)["error"], "ConnectError");
  EXPECT_EQ(fields(1), (Json{{"market", "KOSPI"}, {"last_good_day", nullptr}}));
  // asked once: the download runs under the lock every flag and screen call waits on
  EXPECT_EQ(fake->count(kKospiPath), 1u);
  clear_cache();
  // Resets the request count, so the check at the end sees the 503 attempt by itself and proves
  // that it was not retried either.
  fake->clear_requests();
  fake->route("GET", kKospiPath, http::make_response(503, "busy", "text/plain"));
  EXPECT_THROW(get_market_flags("KOSPI"), TickerMarksError);
  EXPECT_EQ(fake->count(kKospiPath), 1u);
}

TEST_F(FlagService, ArchiveAndFormatFailures) {
  struct Case {
    std::string body;  // raw response body
    std::string error, reason, message;
  };
  // Three bodies that arrive with status 200 and still cannot be used: one that is not a zip, one
  // with 100 rows where at least 1550 are usual, and one whose member unpacks to a single byte
  // over MAX_MEMBER_BYTES. The first and last have reason shape, the second has reason count.
  const std::vector<Case> cases{
      {"<html>점검 중</html>", "BadZipFile", "shape", "KOSDAQ 종목 마스터 압축을 풀지 못했습니다: 처리 중 오류가 났습니다(BadZipFile)."},
      {testing::make_zip({{"m", testing::master_file("KOSDAQ", 100)}}, 0, dos_date(2026, 6, 9)), "ListingFormatError",
       "count", "KOSDAQ 종목 마스터가 100줄입니다(평소 1550~2100줄)."},
      {testing::make_zip({{"m", std::string(MAX_MEMBER_BYTES + 1, ' ')}}, 0, dos_date(2026, 6, 9)), "BadZipFile",
       "shape", "KOSDAQ 종목 마스터 압축을 풀지 못했습니다: 처리 중 오류가 났습니다(BadZipFile)."},
  };
  // Nothing needs clearing between the cases except the events: an error leaves no memo entry and
  // an unusable list is not stored, so each case downloads again and finds no fallback.
  for (const Case& c : cases) {
    events.clear();
    fake->route("GET", kKosdaqPath, http::make_response(200, c.body, "application/zip"));
    try {
      get_market_flags("KOSDAQ");
      // ADD_FAILURE records the failure and goes on, so the remaining cases still run; FAIL would
      // leave the test here.
      ADD_FAILURE() << "no error for " << c.message;
    } catch (const ListingFormatError& e) {
      EXPECT_EQ(e.message(), c.message);
      EXPECT_EQ(e.reason(), c.reason);
    }
    // A response that arrived but is unusable is reported as format_anomaly, not download_failed,
    // and its event carries the extra reason field.
    EXPECT_EQ(kinds(), (std::vector<std::string>{"format_anomaly", "too_stale"}));
    EXPECT_EQ(fields(0), (Json{{"market", "KOSDAQ"}, {"error", c.error}, {"detail", c.message}, {"reason", c.reason}}));
  }
}

TEST_F(FlagService, TheMemoWinsOverTheDisk) {
  clock->set(kst(2026, 6, 8, 10).instant);
  serve_kospi(ymd(2026, 6, 8));
  get_market_flags("KOSPI");
  // the disk now holds something else; the server has been running since Monday
  store("KOSPI", ymd(2026, 6, 5));
  clock->set(kst(2026, 6, 9, 10).instant);
  fake->route("GET", kKospiPath, http::make_response(500, "", "text/plain"));
  // The memo entry of 8 June is too old to answer directly, so a download is tried; when it fails,
  // that entry is still preferred to the file. The file's list of 5 June would have been two
  // trading days behind and would have held 111111 instead of 900001.
  const auto flags = get_market_flags("KOSPI");
  EXPECT_EQ(flags->list_day, ymd(2026, 6, 8));
  EXPECT_EQ(flags->days_behind, 1);
  EXPECT_EQ(*flags->codes_of(LIQUIDATION), CodeSet{"900001"});
}

TEST_F(FlagService, UnusableStoreIsNoLastList) {
  const fs::path dir = fs::path(home) / "cache" / "ticker_marks";
  fs::create_directories(dir);
  fake->route("GET", kKospiPath, http::make_response(500, "", "text/plain"));
  // Text that does not parse, valid JSON that lacks most of a record's fields, and bytes that are
  // not UTF-8. All three must count as having no stored list, without an error of their own from
  // load_last_good.
  for (const std::string& content : {std::string("{not json"), std::string(R"({"market": "KOSPI", "rows": 1})"),
                                     std::string("\xFF\xFE")}) {
    // The temporary stream truncates the earlier content and is closed at the end of the
    // statement, so the file is complete before it is read.
    std::ofstream(dir / "KOSPI.json") << content;
    EXPECT_FALSE(load_last_good("KOSPI")) << content;
    events.clear();
    EXPECT_THROW(get_market_flags("KOSPI"), TickerMarksError);
    EXPECT_EQ(fields(1), (Json{{"market", "KOSPI"}, {"last_good_day", nullptr}}));
  }
}

TEST_F(FlagService, UnwritableStoreDoesNotChangeTheAnswer) {
  // the product home is a file: nothing can be stored below it
  const fs::path blocker = fs::path(home) / "blocker";
  std::ofstream(blocker) << "x";
  ::setenv("PRICELOOM_HOME", blocker.c_str(), 1);
  serve_kospi(ymd(2026, 6, 9));
  const auto flags = get_market_flags("KOSPI");
  EXPECT_EQ(flags->list_day, ymd(2026, 6, 9));
  // The failed save does not keep the list out of the memo: the second call returns the same
  // record. The only event is ok, so the failed write is not reported as one either.
  EXPECT_EQ(get_market_flags("KOSPI").get(), flags.get());
  EXPECT_EQ(kinds(), std::vector<std::string>{"ok"});
}

TEST_F(FlagService, UnknownMarketIsRefusedBeforeAnything) {
  try {
    get_market_flags("konex");
    FAIL() << "no error";
  } catch (const TickerMarksError& e) {
    // The message shows the name in upper case although it was given in lower case, so the name is
    // normalised before it is refused.
    EXPECT_EQ(e.message(), "모르는 시장입니다: KONEX");
  }
  EXPECT_EQ(downloads(), 0u);
  EXPECT_TRUE(events.empty());
}

// Six threads ask for the two markets in turn. in_flight counts the handlers running at a given
// time and most keeps the highest count seen, so a value of 1 means the KOSPI and KOSDAQ downloads
// never overlapped.
TEST_F(FlagService, ConcurrentCallersShareOneDownloadAndOneLock) {
  std::atomic<int> in_flight{0}, most{0};
  auto slow = [&](const std::string& body) {
    const std::string zip = testing::make_zip({{"m", body}}, dos_time(7, 35, 0), dos_date(2026, 6, 9));
    // The archive is captured by value because the returned handler outlives the call to slow that
    // built it.
    return [&, zip](const http::Request&) {
      const int now = ++in_flight;
      most = std::max(most.load(), now);
      // Holding each response for 60 ms gives a second download time to start, so that a missing
      // lock would show up in most.
      std::this_thread::sleep_for(milliseconds(60));
      --in_flight;
      return http::make_response(200, zip, "application/zip");
    };
  };
  fake->route("GET", kKospiPath, slow(kospi_body()));
  fake->route("GET", kKosdaqPath, slow(kosdaq_body()));
  // Sized before the threads start, so each one writes its own element and no lock is needed. They
  // are read only after every thread has been joined.
  std::vector<std::shared_ptr<const MarketFlags>> got(6);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < got.size(); ++i)
    threads.emplace_back([&, i] { got[i] = get_market_flags(i % 2 ? "KOSDAQ" : "KOSPI"); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(fake->count(kKospiPath), 1u);
  EXPECT_EQ(fake->count(kKosdaqPath), 1u);
  EXPECT_EQ(most.load(), 1);  // one lock for both markets
  // Even indexes asked for KOSPI and odd ones for KOSDAQ, so 2 and 4 must hold the same record as
  // 0, and 3 and 5 the same as 1.
  for (std::size_t i = 2; i < got.size(); ++i) EXPECT_EQ(got[i].get(), got[i % 2].get());
  EXPECT_EQ(kinds(), (std::vector<std::string>{"ok", "ok"}));
}

TEST(FlagCalendar, TradingDaysBehindAndPreviousTradingDay) {
  struct Case {
    Day list_day, day;
    std::int64_t behind;
  };
  // The count covers trading days after the list day up to and including the day asked about. From
  // Thursday 11 June to Monday 15 June these are Friday and Monday, so 2; from Friday to Sunday
  // there are none, so 0.
  const std::vector<Case> cases{
      {ymd(2026, 6, 9), ymd(2026, 6, 9), 0},  {ymd(2026, 6, 10), ymd(2026, 6, 9), 0},
      {ymd(2026, 6, 12), ymd(2026, 6, 15), 1}, {ymd(2026, 6, 11), ymd(2026, 6, 15), 2},
      {ymd(2026, 6, 2), ymd(2026, 6, 4), 1},   // election day between
      {ymd(2026, 6, 12), ymd(2026, 6, 14), 0},  // weekend only
  };
  for (const Case& c : cases) EXPECT_EQ(trading_days_behind(c.list_day, c.day), c.behind);
  EXPECT_EQ(previous_trading_day(ymd(2026, 6, 15)), ymd(2026, 6, 12));
  EXPECT_EQ(previous_trading_day(ymd(2026, 6, 4)), ymd(2026, 6, 2));
  EXPECT_EQ(previous_trading_day(ymd(2026, 2, 19)), ymd(2026, 2, 13));  // Lunar New Year
}

TEST(FlagCalendar, ListDayLabel) {
  struct Case {
    Day list_day;
    Moment now;
    std::string label;
  };
  // The word for yesterday depends on calendar days, not trading days: Friday's list gets it on
  // Saturday but not on Monday, though it is the latest earlier list on both. In the last case
  // 00:10 on 9 June in Seoul is 15:10 on 8 June in UTC, and taking the UTC date would make the
  // list look like today's.
  const std::vector<Case> cases{
      {ymd(2026, 6, 8), kst(2026, 6, 9, 10), "어제(6/8)"},   // Monday's list on Tuesday
      {ymd(2026, 6, 12), kst(2026, 6, 15, 10), "6/12"},      // Friday's list on Monday
      {ymd(2026, 6, 12), kst(2026, 6, 13, 10), "어제(6/12)"},  // Friday's list on Saturday
      {ymd(2026, 6, 2), kst(2026, 6, 4, 10), "6/2"},         // across the Wednesday holiday
      {ymd(2026, 6, 9), kst(2026, 6, 9, 10), "6/9"},         // today's list
      // Seoul's date, also when the moment is given in another zone
      {ymd(2026, 6, 8), kst(2026, 6, 9, 0, 10).in(calendar::UTC()), "어제(6/8)"},
  };
  for (const Case& c : cases) EXPECT_EQ(list_day_label(c.list_day, c.now), c.label) << c.label;
}

}  // namespace
}  // namespace priceloom::krx
