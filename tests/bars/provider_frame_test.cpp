// The shared frame of the broker bar providers, told through a small provider over a scripted
// client: failures before and after the first bar, the budget, warning order, the row limit
// and the coverage keys.
#include "bars/provider_frame.h"

#include <gtest/gtest.h>

#include "bars/test_util.h"
#include "connections/client_util.h"
#include "platform/error.h"

namespace priceloom::bars {

using connections::BrokerApiError;

namespace {

using bars::testing::kst;
using bars::testing::minute_bar;
using bars::testing::ymd;

// The error type the provider hands to the frame as a template argument. The scripted client
// throws it with an HTTP status, while the frame builds it from a status word alone when a reply
// arrived but could not be used.
class FramePageError : public BrokerApiError {
 public:
  // The HTTP status is optional because an error raised over a reply that did arrive has none to
  // give; the failure code test expects it to be empty there.
  explicit FramePageError(std::string status, std::optional<int> http = std::nullopt)
      : BrokerApiError("Frame 오류: ", std::move(status), http) {}
};

// One scripted page: bars (minutes after 09:00), a thrown status, a failure code or rows
// none of which can be read.
struct FramePage {
  // Minutes after 09:00, so 390 stands for 15:30. A negative minute marks a row the provider
  // filters out, which still counts towards the size of the page.
  std::vector<int> minutes;
  std::string thrown;
  bool failure_code = false;
  // Rows that are only counted, never turned into bars. With no readable bar beside them the whole
  // page is treated as unreadable.
  int unreadable_rows = 0;
  bool last = false;     // the member stops after this page on its own, the broker having more
  bool no_more = false;  // the broker says no page follows
  bool keyless = false;  // the broker says a page follows but gives no key for it
};
FramePage frame_bars(std::vector<int> minutes, int unreadable = 0) {
  FramePage p;
  p.minutes = std::move(minutes);
  p.unreadable_rows = unreadable;
  return p;
}
FramePage frame_thrown(std::string status) {
  FramePage p;
  p.thrown = std::move(status);
  return p;
}
FramePage frame_code() {
  FramePage p;
  p.failure_code = true;
  return p;
}

// Plays its pages back in the order of the requests. The cursor is recorded but does not choose
// the page, so a provider that sent wrong cursors would still get the script and only cursors_sent
// would show it.
struct FrameScriptClient {
  std::vector<FramePage> pages;
  std::vector<std::string> cursors_sent;
  FramePage request(const std::string& cursor) {
    // Recorded before anything can throw, so a failed request appears in cursors_sent and the next
    // request moves on to the next page.
    cursors_sent.push_back(cursor);
    std::size_t at = cursors_sent.size() - 1;
    // Past the end of the script the broker answers with an empty page, which ends the walk
    // instead of reading beyond the vector.
    if (at >= pages.size()) return frame_bars({});
    // The fixed 429 lets a test tell an error that came from the client from one the frame raised
    // itself.
    if (!pages[at].thrown.empty()) throw FramePageError(pages[at].thrown, 429);
    return pages[at];
  }
};

// Pages backwards by a cursor "p<N>" (the page number it asks for).
class FrameProbeProvider : public BarFrame<FrameScriptClient> {
 public:
  using BarFrame::BarFrame;
  std::string provider_id() const override { return "probe"; }
  ProviderCapabilities capabilities(const std::string& profile) const override {
    return frame_capabilities({"probe", {"KR"}, {"KRX"}, {"1m"}, {"1m"}, std::nullopt}, profile);
  }
  // Checks the request, then lets the run call the page lambda until it returns false, the budget
  // is spent or an error leaves. The second lambda names the cursor to resume from, and finish
  // turns what was gathered into the dataset.
  BarDataset fetch_bars(const BarRequest& request) const override {
    // The four checks throw on the first fault, so their order decides which message a request
    // with several faults gets. They stand before start so that a refused request sends no page.
    check_interval(request, request.interval == "1m", "probe는 1m만: ");
    check_market(request, "KR", "probe는 KR 전용: ");
    check_session(request);
    check_trading_date(request);
    FetchRun run = start(request);
    // Shared by both lambdas. It grows only at the very end of a good page, so after a failure on
    // page 3 it still reads 3 and the resume cursor is p3, and after a budget of 2 it names page
    // 3, which was not asked for yet.
    int next = 1;
    std::size_t filtered = 0;
    run.run(
        [&] {
          const std::string cursor = "p" + std::to_string(next);
          // The client's error is caught inside request, which needs the type to know what to
          // catch. Before the first accepted bar the error goes on to the caller; after it the run
          // is marked as partial and no page comes back.
          auto page = run.request<FramePageError>([&] { return client().request(cursor); }, cursor);
          // The run has already noted the failure and its warning, so nothing more is reported
          // here.
          if (!page) return false;
          // A failure code arrives in a normal reply, so the client throws nothing and the
          // provider has to report it. Like a thrown error, it raises while no bar is held and
          // ends as a partial result afterwards.
          if (page->failure_code) {
            run.failure_code<FramePageError>(cursor);
            return false;
          }
          // Unreadable rows keep a page from being empty: an empty page can mean the history is at
          // its end, whereas rows that cannot be read are a failure. A page of filtered rows only
          // is not empty either, since its minutes are still listed.
          if (page->minutes.empty() && page->unreadable_rows == 0) {
            run.empty_page();
            return false;
          }
          // Counted before the page is judged, so the count is kept whether or not the page holds
          // a readable bar.
          for (int i = 0; i < page->unreadable_rows; ++i) run.count_unreadable_row();
          std::vector<NormalizedBar> bars;
          for (int m : page->minutes) {
            if (m < 0) {
              ++filtered;
              continue;
            }
            // The minute is split into hour and minute from 09:00: 390 gives 9 + 6 = 15 and 30,
            // that is 15:30. The date is dereferenced without a test because check_trading_date
            // has refused a request without one.
            bars.push_back(minute_bar(kst(*request.trading_date, 9 + m / 60, m % 60)));
          }
          // Tested after filtering, so one filtered row beside one unreadable row also ends here.
          // Filtered rows alone pass on, and the walk continues to the next page.
          if (bars.empty() && page->unreadable_rows > 0) {
            run.unreadable_page<FramePageError>(cursor);
            return false;
          }
          std::vector<WalkRow> walked;
          for (const auto& bar : bars) walked.push_back(walk_row(bar.start_at, request.trading_date));
          // The walk sees the kept bars, but the page size includes filtered and unreadable rows.
          // With the kept rows alone a full page could look short, and a short last page is taken
          // as a sign that the broker has no more. False means the page brought the walk no
          // further back.
          if (!run.walk(walked, page->minutes.size() + page->unreadable_rows)) {
            // The bars are accepted even when the walk stops here. A page that repeats the one
            // before it adds only duplicates, which finish drops and counts.
            run.accept(std::move(bars));
            run.stop_with_warning("probe cursor 정지");
            return false;
          }
          run.accept(std::move(bars));
          // Asked only after accept, so that the page just read counts towards the limit.
          if (run.row_limit_reached() || page->last) return false;
          // Reached only when the limit is not met, so a full result ends as such whatever the
          // broker says about further pages.
          if (page->no_more) {
            run.no_more_pages();
            return false;
          }
          // The broker claims another page but gives nothing to ask for it with. Going on would
          // mean inventing a cursor, so the run ends with a warning, and only a walk that had
          // reached the open still counts as complete.
          if (page->keyless) {
            run.keyless_continuation("probe 키 없음");
            return false;
          }
          ++next;
          return true;
        },
        [&] { return std::optional<std::string>("p" + std::to_string(next)); });
    // The leading notes and filter counts are handed over apart because finish puts its own count
    // of unreadable rows between them.
    CountWarnings counts;
    counts.leading.push_back("범위 밖 안내");
    // Added only for a count above zero, so a fetch without filtered rows carries no such warning.
    if (filtered) counts.filters.push_back("걸러낸 행 " + std::to_string(filtered) + "개");
    // finish is called on the moved run, which is used up by it; nothing may be asked of the run
    // afterwards.
    return std::move(run).finish(
        {"KR", request.symbol, "KRX", "Asia/Seoul", "regular", "1m", "probe_minute", true}, counts);
  }
};

// A valid request for Monday 2026-03-16, a full KRX session from 09:00 to 15:30. The default limit
// of 1000 is above the 391 minute stamps from open to close, so it stops no walk unless a test
// lowers it.
BarRequest frame_request(std::int64_t row_limit = 1000) {
  return BarRequest{"005930", "KR", std::nullopt, "1m", "regular", ymd(2026, 3, 16), row_limit};
}

// Holds the client by shared pointer so that a test can read the cursors sent after the provider
// is gone.
struct FrameFixture : ::testing::Test {
  std::shared_ptr<FrameScriptClient> client = std::make_shared<FrameScriptClient>();
  BarDataset fetch(std::vector<FramePage> pages, int budget = 40, std::int64_t row_limit = 1000) {
    client->pages = std::move(pages);
    // The client picks its page by the number of cursors recorded, so without this a second fetch
    // in the same test would begin in the middle of its script.
    client->cursors_sent.clear();
    return FrameProbeProvider(client, "real", budget).fetch_bars(frame_request(row_limit));
  }
};

TEST_F(FrameFixture, RequestChecksRunInOrderBeforeAnyPage) {
  FrameProbeProvider provider(client, "real", 40);
  struct Case {
    BarRequest request;
    std::string message;
  };
  // Wrong in every checked field. Each later case repairs one more field, so the message it gets
  // shows which check comes next.
  BarRequest all_wrong{"005930", "US", std::nullopt, "5m", "extended", std::nullopt, 10};
  BarRequest market_wrong = all_wrong, session_wrong = all_wrong, no_date = all_wrong;
  market_wrong.interval = "1m";
  session_wrong.interval = "1m";
  session_wrong.market = "KR";
  // Copied only after session_wrong has its interval and market repaired, so that with the session
  // mended too the missing date is the one fault left.
  no_date = session_wrong;
  no_date.session = "regular";
  for (const Case& c : std::vector<Case>{{all_wrong, "probe는 1m만: 5m"},
                                         {market_wrong, "probe는 KR 전용: US"},
                                         {session_wrong, "검증되지 않은 session: extended (현재 regular 만 지원)"},
                                         {no_date, "trading_date가 필요합니다"}}) {
    try {
      provider.fetch_bars(c.request);
      ADD_FAILURE() << "no refusal for " << c.message;
    } catch (const InvalidValueError& e) {
      EXPECT_EQ(e.message(), c.message);
    }
  }
  // None of the refusals reached the client.
  EXPECT_TRUE(client->cursors_sent.empty());
}

// The whole coverage is compared as text, so a stray resume_cursor or failure_status would fail
// the test as well as a wrong value would.
TEST_F(FrameFixture, CleanEndHasNoResumeOrFailureKeys) {
  // Four bars on two pages, then an empty page that still counts as the third. Minute 0 is the
  // open, so the walk is complete.
  BarDataset d = fetch({frame_bars({3, 2}), frame_bars({1, 0}), frame_bars({})});
  EXPECT_EQ(d.coverage.dump(), Json({{"requested_rows", 1000},
                                     {"returned_rows", 4},
                                     {"pages", 3},
                                     {"complete", true},
                                     {"trading_date", "20260316"}})
                                   .dump());
  EXPECT_EQ(d.warnings, std::vector<std::string>{"범위 밖 안내"});
  ASSERT_EQ(d.bars.size(), 4u);
  // The pages ran from newest to oldest, yet the bars come back oldest first, so 09:00 leads.
  EXPECT_EQ(d.bars.front().start_at, kst(ymd(2026, 3, 16), 9, 0));
  EXPECT_EQ(d.provider, "probe");
  EXPECT_EQ(d.profile, "real");
  EXPECT_EQ(d.requested_interval, "1m");
  EXPECT_EQ(d.aggregation_method, "provider_native");
  EXPECT_EQ(d.adjustment_basis, "unadjusted");
}

TEST_F(FrameFixture, ClientErrorBeforeFirstBarLeavesUnchangedAfterItGivesAPartialResult) {
  // page 1 of bars filtered away: still nothing accepted, so the failing page 2 raises
  auto e = connections::test::caught<FramePageError>([&] { fetch({frame_bars({-1, -1}), frame_thrown("rate_limited")}); });
  EXPECT_EQ(e.provider_status(), "rate_limited");
  // The client's own error comes through with its HTTP status, not wrapped in a new one.
  EXPECT_EQ(e.http_status(), 429);

  // The failed request counts as page 3, and the resume cursor names that same page so that a
  // later fetch asks for it again.
  BarDataset d = fetch({frame_bars({10, 9}), frame_bars({8, 7}), frame_thrown("rate_limited")});
  EXPECT_EQ(d.coverage.dump(), Json({{"requested_rows", 1000},
                                     {"returned_rows", 4},
                                     {"pages", 3},
                                     {"complete", false},
                                     {"trading_date", "20260316"},
                                     {"resume_cursor", "p3"},
                                     {"failure_status", "rate_limited"}})
                                   .dump());
  // The failure is told first, ahead of the provider's own notes.
  EXPECT_EQ(d.warnings.front(), "페이지 3 조회 실패(rate_limited). 이미 받은 구간만 돌려줘요.");
}

// Both failures sit inside a reply that did arrive. Each is fetched twice: as page 1, where
// nothing is held and it must raise, and as page 2 after one good bar, where it must end as a
// partial result.
TEST_F(FrameFixture, FailureCodeAndUnreadablePageRaiseFirstThenEndAsPartial) {
  struct Case {
    FramePage failing;
    std::string status;
    std::string warning;
  };
  for (const Case& c : std::vector<Case>{
           {frame_code(), "provider_unavailable", "페이지 2에서 공급자 오류 응답. 이미 받은 구간만 돌려줘요."},
           {frame_bars({}, 2), "source_parse_error", "페이지 2의 행을 해석하지 못했어요. 이미 받은 구간만 돌려줘요."},
       }) {
    SCOPED_TRACE(c.status);
    auto e = connections::test::caught<FramePageError>([&] { fetch({c.failing}); });
    EXPECT_EQ(e.provider_status(), c.status);
    // No HTTP status here, in contrast to the 429 of a thrown client error.
    EXPECT_EQ(e.http_status(), std::nullopt);

    BarDataset d = fetch({frame_bars({3}), c.failing});
    EXPECT_FALSE(d.coverage["complete"].get<bool>());
    EXPECT_EQ(d.coverage["failure_status"], c.status);
    // The resume cursor is the failed page, not the one after it.
    EXPECT_EQ(d.coverage["resume_cursor"], "p2");
    EXPECT_EQ(d.coverage["pages"], 2);
    EXPECT_EQ(d.warnings.front(), c.warning);
  }
}

// With a budget of 2 the pages p1 and p2 are read and the counter stands at 3, so p3 is the place
// to resume, although the script holds a third page.
TEST_F(FrameFixture, BudgetSpentResumesAtTheNextPageWithoutFailureStatus) {
  BarDataset d = fetch({frame_bars({9}), frame_bars({8}), frame_bars({7})}, 2);
  EXPECT_EQ(client->cursors_sent, (std::vector<std::string>{"p1", "p2"}));
  EXPECT_EQ(d.coverage["pages"], 2);
  EXPECT_FALSE(d.coverage["complete"].get<bool>());
  EXPECT_EQ(d.coverage["resume_cursor"], "p3");
  // A spent budget is a limit of the caller and not a failure of the broker, so it leaves no
  // failure status.
  EXPECT_FALSE(d.coverage.contains("failure_status"));
  EXPECT_EQ(d.warnings.front(), "페이지 예산(2)을 소진해 중단했어요.");

  // With a budget of 0 no request goes out, and the result is an empty dataset that resumes at p1.
  // Unlike a failing first page, this does not raise.
  BarDataset none = fetch({frame_bars({9})}, 0);
  EXPECT_TRUE(client->cursors_sent.empty());
  EXPECT_EQ(none.coverage["resume_cursor"], "p1");
  EXPECT_EQ(none.coverage["pages"], 0);
  EXPECT_EQ(none.warnings.front(), "페이지 예산(0)을 소진해 중단했어요.");
}

// The run's own stop comes first, then the provider's leading note, the unreadable count, the
// filter count and last the duplicates.
TEST_F(FrameFixture, WarningsComeInOrderAndRepeatedBarsAreDroppedOnce) {
  // page 2 repeats 09:05, holds an unreadable row and a filtered one; page 3 fails
  BarDataset d = fetch({frame_bars({6, 5}), frame_bars({5, 4, -1}, 1), frame_thrown("provider_unavailable")});
  EXPECT_EQ(d.warnings, (std::vector<std::string>{
                            "페이지 3 조회 실패(provider_unavailable). 이미 받은 구간만 돌려줘요.",
                            "범위 밖 안내",
                            "해석할 수 없는 행 1개를 제외했어요.",
                            "걸러낸 행 1개",
                            "중복 timestamp 봉 1개를 제거했어요.",
                        }));
  // Minutes 6, 5, 5 and 4 were accepted; the second 09:05 is dropped, which leaves three.
  EXPECT_EQ(d.bars.size(), 3u);
}

// Three bars are below the limit of 4, so a second page is read. That makes six, paging stops, and
// the oldest two, 09:15 and 09:16, are cut.
TEST_F(FrameFixture, RowLimitKeepsTheLatestBarsAndStopsPaging) {
  BarDataset d = fetch({frame_bars({20, 19, 18}), frame_bars({17, 16, 15}), frame_bars({14})}, 40, 4);
  EXPECT_EQ(client->cursors_sent.size(), 2u);
  ASSERT_EQ(d.bars.size(), 4u);
  EXPECT_EQ(d.bars.front().start_at, kst(ymd(2026, 3, 16), 9, 17));
  EXPECT_EQ(d.bars.back().start_at, kst(ymd(2026, 3, 16), 9, 20));
  EXPECT_EQ(d.coverage["requested_rows"], 4);
  EXPECT_EQ(d.coverage["returned_rows"], 4);
  // Meeting the limit counts as complete even though the walk is still far from the open.
  EXPECT_TRUE(d.coverage["complete"].get<bool>());
}

// Tells the ways a walk can end without a failure and whether the day then counts as whole. A page
// is short when it holds fewer rows than the one before; the end of the data after a short page is
// believed, after a full page it is not.
TEST_F(FrameFixture, OnlyAWalkFromTheCloseBackToTheOpenIsComplete) {
  // These helpers take the page by value and return the changed copy, so they can wrap a page
  // inside the case table.
  auto last = [](FramePage p) {
    p.last = true;
    return p;
  };
  auto no_more = [](FramePage p) {
    p.no_more = true;
    return p;
  };
  auto keyless = [](FramePage p) {
    p.keyless = true;
    return p;
  };
  // The gap told runs from the open to the minute before the oldest bar held. With 387 as the
  // oldest, which is 15:27, it ends at 15:26; with 300, which is 14:00, it ends at 13:59.
  const std::string missing = "2026-03-16 정규장 09:00~";
  const std::string gap_end = " 구간을 받지 못했어요. 받은 봉만 돌려줘요.";
  struct Case {
    const char* name;
    std::vector<FramePage> pages;
    std::int64_t row_limit;
    bool complete;
    std::vector<std::string> warnings;  // before the member's count warnings
  };
  // A lone first page has no other page to be measured against, so the end of the data after it is
  // accepted as the end of the day. A limit of 2 is met by three bars at once and needs no open. A
  // page that repeats earlier rows stops the walk and leaves the gap before its oldest bar.
  for (const Case& c : std::vector<Case>{
           {"reaches the open", {frame_bars({390, 389}), last(frame_bars({1, 0}))}, 1000, true, {}},
           {"no more after a short page", {frame_bars({390, 389, 388}), no_more(frame_bars({200}))}, 1000, true, {}},
           {"empty page after a short page", {frame_bars({390, 389, 388}), frame_bars({200}), frame_bars({})}, 1000, true, {}},
           {"row limit met", {frame_bars({390, 389, 388})}, 2, true, {}},
           {"empty page after a full page", {frame_bars({390, 389}), frame_bars({388, 387}), frame_bars({})}, 1000, false,
            {missing + "15:26" + gap_end}},
           {"no more after a full page", {frame_bars({390, 389}), no_more(frame_bars({388, 387}))}, 1000, false,
            {missing + "15:26" + gap_end}},
           {"no more on a lone first page of unknown size", {no_more(frame_bars({390, 389}))}, 1000, true, {}},
           {"empty page after a lone first page of unknown size", {frame_bars({390, 389}), frame_bars({})}, 1000, true, {}},
           {"continuation without a key", {keyless(frame_bars({390, 389}))}, 1000, false,
            {"probe 키 없음", missing + "15:28" + gap_end}},
           {"keyless once the open is reached", {frame_bars({390, 389}), keyless(frame_bars({1, 0}))}, 1000, true,
            {"probe 키 없음"}},
           {"empty first page",
            {frame_bars({})},
            1000,
            false,
            {"2026-03-16 정규장 봉이 하나도 없어요. 그날 거래가 없었거나 공급자가 더 이상 보관하지 않는 날이에요."}},
           {"stops early", {frame_bars({390, 389}), last(frame_bars({300}))}, 1000, false, {missing + "13:59" + gap_end}},
           {"repeated page", {frame_bars({390, 389}), frame_bars({390, 389})}, 1000, false,
            {"probe cursor 정지", missing + "15:28" + gap_end}},
           {"no progress", {frame_bars({390, 389}), frame_bars({389})}, 1000, false,
            {"probe cursor 정지", missing + "15:28" + gap_end}},
       }) {
    SCOPED_TRACE(c.name);
    BarDataset d = fetch(c.pages, 40, c.row_limit);
    EXPECT_EQ(d.coverage["complete"].get<bool>(), c.complete);
    // Not even a stuck cursor or a missing key is recorded as a failure; those show only in
    // complete and the warnings.
    EXPECT_FALSE(d.coverage.contains("failure_status"));
    std::vector<std::string> expected = c.warnings;
    // The leading note always follows the warnings about how the walk ended, so it marks where
    // they stop.
    expected.push_back("범위 밖 안내");
    // Only the front of the list is compared, since a repeated page adds a duplicate count behind
    // it. The min keeps the range inside the list when fewer warnings came than expected.
    EXPECT_EQ(std::vector<std::string>(d.warnings.begin(), d.warnings.begin() + std::min(d.warnings.size(), expected.size())),
              expected);
  }
}

TEST_F(FrameFixture, TheRowLimitCountsDistinctMinutes) {
  // every row twice: two pages hold the three minutes asked for
  BarDataset d = fetch({frame_bars({390, 390, 389, 389}), frame_bars({388, 388, 387, 387}), frame_bars({386})}, 40, 3);
  EXPECT_EQ(client->cursors_sent.size(), 2u);
  EXPECT_EQ(d.coverage["returned_rows"], 3);
  EXPECT_TRUE(d.coverage["complete"].get<bool>());
  // Four repeats include the one of minute 387, a bar the limit then cuts. Duplicates are
  // therefore counted over all accepted rows and not only over those returned.
  EXPECT_EQ(d.warnings.back(), "중복 timestamp 봉 4개를 제거했어요.");
}

// The unreadable row may have been a minute of the session, so the day cannot be called whole.
// There is nothing to fetch again, hence no resume cursor and no failure status.
TEST_F(FrameFixture, AnUnreadableRowKeepsAWalkThatReachedTheOpenPartial) {
  BarDataset d = fetch({frame_bars({390, 389}), frame_bars({1, 0}, 1)});
  EXPECT_FALSE(d.coverage["complete"].get<bool>());
  EXPECT_FALSE(d.coverage.contains("failure_status"));
  EXPECT_FALSE(d.coverage.contains("resume_cursor"));
  EXPECT_EQ(d.warnings, (std::vector<std::string>{"범위 밖 안내", "해석할 수 없는 행 1개를 제외했어요."}));
  EXPECT_EQ(d.bars.size(), 4u);
}

// The walk's time order, told through FetchRun itself: pages of rows of the trading day
// (2026-03-16, 09:00–15:30), of the day before ('E') and of the day after ('L'); rows of the
// day inside the session are accepted as bars, as a member's session filter would.
struct ShapeRow {
  char day;  // 'D' the trading day, 'E' the trading day before, 'L' the day after
  int h, m;
  // Goes into the bar's figures, so two rows of one minute with different prices are bars that
  // disagree.
  int price = 100;
};
ShapeRow D(int h, int m, int price = 100) { return {'D', h, m, price}; }
ShapeRow E(int h, int m) { return {'E', h, m}; }
ShapeRow L(int h, int m) { return {'L', h, m}; }
// the trading day's rows from h:m back `count` minutes, newest first
std::vector<ShapeRow> D_back(int h, int m, int count) {
  std::vector<ShapeRow> out;
  // Counts in minutes since midnight, so a step can cross the hour: D_back(9, 1, 2) gives 09:01
  // and 09:00, and starting from 09:00 the next would be 08:59.
  for (int at = h * 60 + m, i = 0; i < count; ++i, --at) out.push_back(D(at / 60, at % 60));
  return out;
}
// the rows of the parts one after another
std::vector<ShapeRow> cat(std::initializer_list<std::vector<ShapeRow>> parts) {
  std::vector<ShapeRow> out;
  for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

// Drives the run by hand in the order a provider uses: walk, then accept, then the question
// whether to stop. No client is involved, so request errors and the budget play no part.
BarDataset walk_pages(const std::vector<std::vector<ShapeRow>>& pages) {
  const BarRequest request = frame_request();
  // The 16th is a Monday, so the trading day before it is Friday the 13th.
  const Day day = *request.trading_date, before = ymd(2026, 3, 13), after = ymd(2026, 3, 17);
  const auto window = session_window("KR", day);
  FetchRun run(request, "probe", "real", 40);
  for (const auto& rows : pages) {
    // A page without rows in the table stands for the broker's empty page and ends the walk.
    if (rows.empty()) {
      run.empty_page();
      break;
    }
    std::vector<WalkRow> walked;
    std::vector<NormalizedBar> bars;
    for (const auto& r : rows) {
      const Moment at = kst(r.day == 'D' ? day : (r.day == 'E' ? before : after), r.h, r.m);
      // Every row is walked, also those outside the session, because rows before the open or of
      // the day before are what show that the day is finished.
      walked.push_back(walk_row(at, day));
      // Both ends belong to the session, so the 15:30 closing row becomes a bar. The comparison is
      // by instant.
      if (r.day == 'D' && at.instant >= window->open_at.instant && at.instant <= window->close_at.instant)
        bars.push_back(minute_bar(at, 10, r.price));
    }
    // The answer is kept until the page's bars are accepted, so a page that ends the walk still
    // gives its bars.
    const bool on = run.walk(walked, rows.size());
    run.accept(std::move(bars));
    // passed_open ends the walk once the rows have gone beyond the start of the day; pages after
    // that are not read.
    if (!on || run.passed_open()) break;
  }
  return std::move(run).finish({"KR", request.symbol, "KRX", "Asia/Seoul", "regular", "1m", "probe_minute", true});
}

TEST(FrameWalk, ASessionIsWholeOnlyWhenItsRowsComeInTimeOrder) {
  // Used when rows came out of order or the day went on after it seemed finished. Then no single
  // range can be named as missing, only that minutes may be lacking.
  const std::string maybe_missing = "2026-03-16 정규장 봉을 끝까지 이어 받지 못해 빠진 분이 있을 수 있어요. 받은 봉만 돌려줘요.";
  // Used when the order held but the walk stopped short. The last missing minute is the one before
  // the oldest bar: 119 rows back from 15:30 end at 13:32, so the gap ends at 13:31.
  const auto missing_until = [](const char* last) {
    return "2026-03-16 정규장 09:00~" + std::string(last) + " 구간을 받지 못했어요. 받은 봉만 돌려줘요.";
  };
  struct Case {
    const char* name;
    std::vector<std::vector<ShapeRow>> pages;
    bool complete;
    std::vector<std::string> warnings;
  };
  // A jump such as 15:28 to 09:01 is no gap as long as time only runs backwards. A row past the
  // open proves the end of the day only if another such row or the end of the data follows it;
  // alone at the end of a page it waits for the next page. A repeated minute is harmless with
  // equal figures, but with different ones the first is kept and the day is not whole. Of five
  // such minutes the earliest three are named and the other two counted.
  for (const Case& c : std::vector<Case>{
           {"close back to the open", {D_back(15, 30, 3), D_back(9, 1, 2)}, true, {}},
           {"the open, the minutes before it, then the day before",
            {D_back(15, 30, 3), cat({D_back(9, 1, 2), {D(8, 59), D(8, 30), E(15, 30)}})}, true, {}},
           {"a thin day: its last row, then the day before", {D_back(15, 30, 2), {D(13, 31), E(15, 30), E(15, 29)}}, true, {}},
           {"a quiet start: the session's rows, then before the open", {D_back(15, 30, 3), cat({D_back(9, 5, 2), {D(8, 59), D(8, 58)}})},
            true, {}},
           // the first row past the open ends its page: the next page shows whether the day goes on
           {"a row before the open ending its page, then rows before the open",
            {cat({D_back(15, 30, 3), D_back(9, 5, 2), {D(8, 59)}}), {D(8, 59), D(8, 58), E(15, 30)}}, true, {}},
           {"a row of the day before ending its page, then nothing", {cat({D_back(15, 30, 3), {E(15, 30)}}), {}}, true, {}},
           {"a row of the day before ending its page while the day goes on",
            {cat({D_back(15, 30, 3), {E(15, 30)}}), D_back(15, 27, 2), D_back(9, 1, 2)}, false, {maybe_missing}},
           {"a row before the open ending its page while the day goes on",
            {cat({D_back(15, 30, 3), {D(8, 59)}}), cat({D_back(15, 27, 2), {D(8, 59)}}), D_back(9, 0, 1)}, false,
            {maybe_missing}},
           {"a row before the open ending the last page, never confirmed", {cat({D_back(15, 30, 119), {D(8, 30)}})}, false,
            {missing_until("13:31")}},
           {"the day after and after the close come first",
            {{L(9, 0), D(18, 0), L(8, 0), D(15, 45)}, cat({D_back(15, 30, 2), D_back(9, 1, 2)})}, true, {}},
           {"an inclusive cursor repeats the boundary row", {D_back(15, 30, 3), D_back(15, 28, 2), D_back(9, 0, 1)}, true,
            {"중복 timestamp 봉 1개를 제거했어요."}},
           {"the same minute twice on a page with the same figures", {{D(15, 30), D(15, 30), D(15, 29)}, D_back(9, 0, 1)},
            true, {"중복 timestamp 봉 1개를 제거했어요."}},
           {"no row of the session at all",
            {{D(8, 30), E(15, 30)}},
            false,
            {"2026-03-16 정규장 봉이 하나도 없어요. 그날 거래가 없었거나 공급자가 더 이상 보관하지 않는 날이에요."}},
           // broken walks: never whole, the gap told
           {"a row of the day before second on a page", {cat({{D(15, 30), E(15, 30)}, D_back(15, 29, 3)}), D_back(9, 1, 2)},
            false, {maybe_missing}},
           {"a row of the day before inside the second page",
            {D_back(15, 30, 3), cat({D_back(15, 27, 2), {E(15, 30)}, D_back(15, 25, 2)}), D_back(9, 0, 1)}, false,
            {maybe_missing}},
           {"the day's rows after the day before's, first page", {cat({{E(15, 30)}, D_back(15, 30, 2)}), D_back(9, 0, 1)}, false,
            {maybe_missing}},
           {"the day after between the session's rows", {{D(15, 30), L(9, 0), D(15, 29)}, D_back(9, 0, 1)}, false,
            {maybe_missing}},
           {"after the close between the session's rows", {{D(15, 30), D(15, 45), D(15, 29)}, D_back(9, 0, 1)}, false,
            {maybe_missing}},
           {"before the open between the session's rows", {{D(15, 30), D(8, 59), D(15, 29)}, D_back(9, 0, 1)}, false,
            {maybe_missing}},
           {"a session row newer than the one before it", {{D(15, 30), D(15, 28), D(15, 29)}, D_back(9, 0, 1)}, false,
            {maybe_missing}},
           {"before the open after the day before", {cat({D_back(15, 30, 2), D_back(9, 0, 1), {E(15, 30), D(8, 40)}})},
            false, {maybe_missing}},
           {"the same minute twice with different figures",
            {D_back(15, 30, 2), {D(15, 29, 105), D(15, 28)}, D_back(9, 0, 1)}, false,
            {"중복 timestamp 봉 1개를 제거했어요.",
             "2026-03-16 15:29 봉이 서로 다른 값으로 두 번 왔어요. 어느 쪽이 맞는지 알 수 없어 먼저 받은 값을 돌려주고, 온전한 결과로 보지 않아요."}},
           {"five minutes twice with different figures",
            {{D(15, 30), D(15, 30, 1), D(15, 29), D(15, 29, 1), D(15, 28), D(15, 28, 1), D(15, 27), D(15, 27, 1), D(15, 26),
              D(15, 26, 1)},
             D_back(9, 0, 1)},
            false,
            {"중복 timestamp 봉 5개를 제거했어요.",
             "2026-03-16 15:26, 2026-03-16 15:27, 2026-03-16 15:28 외 2개 봉이 서로 다른 값으로 두 번 왔어요. 어느 쪽이 맞는지 "
             "알 수 없어 먼저 받은 값을 돌려주고, 온전한 결과로 보지 않아요."}},
       }) {
    SCOPED_TRACE(c.name);
    BarDataset d = walk_pages(c.pages);
    EXPECT_EQ(d.coverage["complete"].get<bool>(), c.complete);
    // The full list is compared here, as no provider notes are added, so an unexpected warning
    // fails the case as well.
    EXPECT_EQ(d.warnings, c.warnings);
  }
}

// The hours passed in are only a fallback. On a trading day the calendar's own hours win, so 15:59
// is outside the half day that closes at 13:00; on the holiday there is no session and 15:00 is
// judged by the given 09:30 to 16:00.
TEST(FrameRowReading, TheRegularSessionIsTheCalendarsOwnForTheDay) {
  const auto et = [](Day day, int h, int m) { return calendar::at_local(calendar::ET(), day, {h, m}); };
  const Day half = ymd(2026, 11, 27), full = ymd(2026, 3, 12), holiday = ymd(2026, 11, 26);
  struct Case {
    Moment at;
    bool in;
  };
  // The closing minute itself is inside and the one after it is outside, on the half day and the
  // full day alike.
  for (const Case& c : std::vector<Case>{{et(half, 9, 30), true},
                                         {et(half, 13, 0), true},
                                         {et(half, 13, 1), false},
                                         {et(half, 15, 59), false},
                                         {et(full, 16, 0), true},
                                         {et(full, 16, 1), false},
                                         {et(full, 9, 29), false},
                                         {et(holiday, 15, 0), true}}) {  // no session: the given hours
    EXPECT_EQ(within_regular_session("US", c.at, {9, 30}, {16, 0}), c.in) << compact_datetime(c.at);
  }
  // The given close of 16:00 is replaced by the calendar's 13:00.
  EXPECT_EQ(regular_hours("US", half, {9, 30}, {16, 0}).second, (calendar::TimeOfDay{13, 0}));
  EXPECT_EQ(regular_hours("KR", ymd(2026, 3, 16), {9, 0}, {15, 30}).second, (calendar::TimeOfDay{15, 30}));
}

// A row becomes a bar only if its prices are positive and fit a double, the low and high enclose
// the open and close, and the volume is not negative. A volume of zero is allowed.
TEST(FrameRowReading, ImpossibleFiguresAreNoBar) {
  const Moment at = kst(ymd(2026, 3, 16), 9, 0);
  struct Case {
    const char *open, *high, *low, *close;
    std::int64_t volume;
    bool bar;
  };
  // 1E+400 is above the largest double and 1E-400 would shrink to zero, so both are refused
  // although they are valid decimals. 1E+2 equals 100, so the range test has to compare values and
  // not spellings.
  for (const Case& c : std::vector<Case>{
           {"100", "101", "99", "100.5", 0, true},
           {"1E+2", "100", "100.00", "100", 7, true},
           {"1E+400", "1E+400", "1E+400", "1E+400", 1, false},
           {"100", "1e309", "99", "100", 1, false},
           {"1E-400", "1E-400", "1E-400", "1E-400", 1, false},
           {"0", "101", "0", "100", 1, false},
           {"-5", "101", "-6", "100", 1, false},
           {"100", "99", "101", "100", 1, false},
           {"102", "101", "99", "100", 1, false},
           {"100", "101", "99", "98", 1, false},
           {"100", "101", "99", "100", -1, false},
       }) {
    RowPrices p{Decimal::parse(c.open), Decimal::parse(c.high), Decimal::parse(c.low), Decimal::parse(c.close)};
    EXPECT_EQ(broker_bar(at, 1, "1m", p, c.volume).has_value(), c.bar)
        << c.open << " " << c.high << " " << c.low << " " << c.close << " " << c.volume;
  }
  struct Order {
    const char *a, *b;
    int sign;
  };
  // Order goes by value: trailing zeros and the sign of zero do not matter, and exponents are
  // weighed against plain digits. The 38-digit number is about 1.23E+37 and so above 1.2E+37.
  for (const Order& o : std::vector<Order>{{"1.50", "1.5", 0},  {"0.999", "1", -1}, {"1E+3", "999.99", 1},
                                           {"-2", "-1", -1},     {"-0", "0", 0},     {"12345678901234567890123456789012345678", "1.2E+37", 1},
                                           {"0.0001", "1E-5", 1}}) {
    const int got = compare_decimal(Decimal::parse(o.a), Decimal::parse(o.b));
    // Only the sign of the result is checked, so compare_decimal may return any positive or
    // negative number.
    EXPECT_EQ((got > 0) - (got < 0), o.sign) << o.a << " vs " << o.b;
  }
}

// Outside the real profile the lists stay, but no interval counts as verified. With
// nothing_outside_real set the lists are emptied too, and only the id, the version number and the
// row limit of 120 remain.
TEST(FrameCapabilities, VerifiedOnlyForRealAndNothingAtAllWhenAskedTo) {
  CapabilityLists lists{"kis", {"US"}, {"NYS", "NAS", "AMS"}, {"1m", "5m"}, {"1m"}, 120};
  ProviderCapabilities real = frame_capabilities(lists, "real");
  EXPECT_EQ(real, (ProviderCapabilities{"kis", 1, {"US"}, {"NYS", "NAS", "AMS"}, {"1m", "5m"}, {"1m"}, {"regular"},
                                        {"unadjusted"}, 120, nullptr}));
  ProviderCapabilities demo = frame_capabilities(lists, "demo");
  EXPECT_TRUE(demo.verified_intervals.empty());
  EXPECT_EQ(demo.markets, real.markets);
  EXPECT_EQ(demo.sessions, real.sessions);
  lists.nothing_outside_real = true;
  EXPECT_EQ(frame_capabilities(lists, "demo"),
            (ProviderCapabilities{"kis", 1, {}, {}, {}, {}, {}, {}, 120, nullptr}));
  // The profile is matched exactly, so a capital letter already makes it a profile other than
  // real.
  EXPECT_EQ(frame_capabilities(lists, "Real").verified_intervals, std::vector<std::string>{});
}

TEST(FrameRowReading, CompactTimesAndWholeNumbers) {
  // The seconds are read but dropped, so 09:30:15 becomes the minute 09:30 and is written back
  // with 00.
  auto at = read_compact_minute("20260316093015", calendar::KST());
  ASSERT_TRUE(at);
  EXPECT_EQ(*at, kst(ymd(2026, 3, 16), 9, 30));
  EXPECT_EQ(compact_time(*at), "093000");
  EXPECT_EQ(compact_datetime(*at), "20260316093000");
  // Exactly fourteen digits are needed: thirteen, fifteen, a letter or a leading plus sign all
  // fail. So do impossible values such as 30 February, hour 24 and minute 60.
  for (const char* bad : {"2026031609301", "202603160930150", "20260230093000", "20260316243000", "2026031609x000",
                          "20260316096000", "+0260316093000"})
    EXPECT_FALSE(read_compact_minute(bad, calendar::KST())) << bad;

  EXPECT_EQ(whole_number(Json(12)), 12);
  EXPECT_EQ(whole_number(Json(" 12 ")), 12);
  EXPECT_EQ(whole_number(Json("-3")), -3);
  // A floating number is taken when it has no fraction, so 4.0 is 4 while 4.5 is refused below.
  EXPECT_EQ(whole_number(Json(4.0)), 4);
  // Text must be a plain integer, so "12.0" and "1e3" fail although their values are whole. Null,
  // an empty text and a boolean give no number instead of 0 or 1.
  for (const Json& bad : {Json(4.5), Json("12.0"), Json(""), Json(nullptr), Json(true), Json("1e3")})
    EXPECT_FALSE(whole_number(bad)) << bad.dump();
}

}  // namespace
}  // namespace priceloom::bars
