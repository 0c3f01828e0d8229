// The bar path: the source choice of every data-source mode, the session caches, the
// generation re-check, resampling and the refusals. Fake runtime and fake bar providers.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>

#include "market_data/bar_service_fakes.h"
#include "bars/cache.h"
#include "bars/test_util.h"
#include "connections/test_util.h"
#include "market_data/bar_service.h"
#include "connections/state_file.h"
#include "connections/credential_store.h"
#include "platform/clock.h"
#include "platform/http.h"
#include "platform/keychain.h"

#include <fmt/format.h>

namespace priceloom::market_data {

using bars::BarDataset;
using bars::BarRequest;
using bars::NormalizedBar;
using bars::ProviderCache;
using calendar::Moment;
using connections::ProfileUpdate;
using connections::ProviderRegistry;
using connections::connect_profile_v2;
using connections::credential_issue_message;
using connections::default_state_v2;
using connections::save_state_v2;
using connections::set_primary_v2;

namespace {

using namespace fakes;

using bars::testing::kst;
using bars::testing::ny;
using bars::testing::ymd;

Instant svc_at(const Moment& m) { return m.instant; }

// Everything one test needs: a temporary home, a fake runtime, fake providers that count their
// calls, and the service under test. The runtime and the service keep their own provider pointers,
// so replacing a member here is not enough. A new kis_kr or kis_us must be assigned to runtime->kr
// or runtime->us, and a new hanweb or yahoo needs make() again.
struct SvcWorld {
  connections::test::TempDir home;
  std::shared_ptr<SvcFakeRuntime> runtime;
  std::shared_ptr<SvcFakeProvider> kis_kr, kis_us, hanweb, yahoo;
  std::unique_ptr<BarService> service;

  // The web providers must exist before make() runs, because make() copies their pointers into the
  // service options.
  SvcWorld(Json state, Instant now) {
    runtime = std::make_shared<SvcFakeRuntime>(std::move(state));
    kis_kr = std::make_shared<SvcFakeProvider>(
        "kis", [](const BarRequest& r) { return svc_session(r, bars::testing::krx_day(*r.trading_date)); });
    kis_us = std::make_shared<SvcFakeProvider>("kis", [](const BarRequest& r) {
      std::vector<NormalizedBar> bars;
      // The minute count starts at 09:30, so m = 0 gives 09:30 and m = 389 gives (30 + 389) / 60 =
      // 6 and a remainder of 59, that is 15:59. There is no 16:00 row here.
      for (int m = 0; m < 390; ++m) bars.push_back(bars::testing::minute_bar(ny(*r.trading_date, 9 + (30 + m) / 60, (30 + m) % 60)));
      return svc_session(r, std::move(bars));
    });
    hanweb = std::make_shared<SvcFakeProvider>("hanweb", [](const BarRequest& r) { return svc_web(r, "hanweb"); });
    yahoo = std::make_shared<SvcFakeProvider>("yahoo", [](const BarRequest& r) { return svc_web(r, "yahoo"); });
    runtime->kr = kis_kr;
    runtime->us = kis_us;
    make(now);
  }
  // Builds a fresh service over the same home, runtime and providers. Tests call it a second time
  // to play a restarted process: what lies on disk survives and the providers' call counts go on,
  // but the previous service object is gone.
  void make(Instant now) {
    BarServiceOptions options;
    options.home = home.path();
    options.registry = &svc_registry();
    // Time stands still for the life of the service, so a test that needs another moment builds
    // another service or world.
    options.clock = std::make_shared<FixedClock>(now);
    options.hanweb = hanweb;
    options.yahoo = yahoo;
    service = std::make_unique<BarService>(runtime, options);
  }
};

// The usual starting state: auto mode with KIS as the primary broker and both minute-bar
// capabilities verified as available.
Json svc_kis_available() {
  return svc_state("auto", "kis", {{"kis", {{"kr_intraday", "available"}, {"us_intraday", "available"}}}},
                   svc_registry());
}

// a Thursday after the close, a Friday session before it
const Day kSvcDay = ymd(2026, 3, 5);
// 18:00 in Seoul is 04:00 in New York on the same date. The Korean session of 5 March is over
// while the American one has not opened, which is why US queries that expect bars at this clock
// ask for 4 March.
const Instant kSvcEvening = svc_at(kst(ymd(2026, 3, 5), 18, 0));

// ---- the choice table ----------------------------------------------------------------------

struct ChoiceCase {
  const char* name;
  std::string mode;
  std::string market;
  std::string interval;
  std::string source;
  // No value means that no primary broker is set, which is a different case from a primary that
  // lacks the capability.
  std::optional<std::string> primary;
  std::vector<SvcConn> conns;
  // the chosen source and reason, or the refusal's status and message
  std::string want_source;
  std::string want_reason;
  // Empty means the row expects a choice and compares source and reason. Any other value means it
  // expects a refusal with this status and message. The defaults let accepted rows stop after the
  // reason.
  std::string want_status = "";
  std::string want_message = "";
};

// Expected both when auto would pick the connected broker in legacy mode and when the caller names
// that broker, so an explicit source does not get round the mode.
const std::string kLegacyKis =
    "데이터 사용 방식(data_source_mode)이 legacy라 증권사 API를 호출하지 않아요. data_source_mode를 auto로 바꾸면 한국투자증권 "
    "데이터를 쓸 수 있어요.";
// With nothing connected this text is expected in legacy mode too: telling the user to change the
// mode would not help before a broker is connected.
const std::string kNoBroker =
    "한국 종목 분봉은 증권사(한국투자증권·키움증권) Open API 연결이 필요해요. 증권사 연결 후 다시 시도하세요.";

// Checks the choice by itself, without a service, a runtime or a fetch: query, snapshot and
// registry go in, a choice or a refusal comes out. The rows pin an asymmetry: in broker_first mode
// US minute bars fall back to Yahoo when the primary cannot serve, while Korean minute bars are
// refused, and an explicit source is not swapped for another one.
TEST(BarChoiceTable, EveryModeMarketAndSource) {
  const Json kr_ok{{"kr_intraday", "available"}, {"us_intraday", "available"}};
  const Json kr_no{{"kr_intraday", "unavailable"}, {"us_intraday", "unavailable"}};
  // Unverified is a third verdict beside yes and no. It is refused like "unavailable", but the
  // text must not claim that the broker lacks the data.
  const Json kr_unverified{{"kr_intraday", "unverified"}, {"us_intraday", "unverified"}};
  // This hint is expected at the end of the refusal when the primary lacks the capability and
  // another connected broker has it. The caller is told about the other broker, not switched to
  // it.
  const std::string alt_kiwoom =
      " 이미 연결된 kiwoom 는 이 항목을 제공합니다. source=\"kiwoom\" 로 요청하면 받을 수 있습니다.";
  const std::vector<ChoiceCase> cases = {
      {"legacy KR daily", "legacy", "KR", "1d", "auto", "kis", {{"kis", kr_ok}}, "hanweb", "auto_kr_daily_hanweb"},
      {"auto KR weekly", "auto", "KR", "1wk", "auto", "kis", {{"kis", kr_ok}}, "hanweb", "auto_kr_daily_hanweb"},
      {"legacy KR minute", "legacy", "KR", "5m", "auto", "kis", {{"kis", kr_ok}}, "", "", "not_configured", kLegacyKis},
      {"legacy KR minute, nothing connected", "legacy", "KR", "1m", "auto", std::nullopt, {}, "", "", "not_configured",
       kNoBroker},
      {"auto KR minute, nothing connected", "auto", "KR", "1m", "auto", std::nullopt, {}, "", "", "not_configured",
       kNoBroker},
      {"auto KR minute", "auto", "KR", "5m", "auto", "kis", {{"kis", kr_ok}}, "kis", "auto_primary_provider"},
      {"broker_first KR minute", "broker_first", "KR", "60m", "auto", "kiwoom", {{"kiwoom", kr_ok}}, "kiwoom",
       "auto_primary_provider"},
      {"auto KR minute, primary lacks it, kiwoom has it", "auto", "KR", "5m", "auto", "kis",
       {{"kis", kr_no}, {"kiwoom", kr_ok}}, "", "", "unsupported",
       "kis 는 kr_intraday 를 제공하지 않습니다. 키나 연결 문제가 아닙니다." + alt_kiwoom},
      {"auto KR minute, verdict unverified", "auto", "KR", "5m", "auto", "kis", {{"kis", kr_unverified}}, "", "",
       "unsupported",
       "kis 의 kr_intraday 는 연결 시험에서 제공 여부를 확인하지 못했어요. 된다고도 안 된다고도 말하지 않아요. 증권사 "
       "서버가 응답할 때 priceloom-broker의 verify_and_save로 다시 연결하면 확인돼요."},
      {"auto US minute stays on Yahoo", "auto", "US", "5m", "auto", "kis", {{"kis", kr_ok}}, "yahoo",
       "auto_us_intraday_yahoo"},
      {"legacy US minute", "legacy", "US", "1m", "auto", "kis", {{"kis", kr_ok}}, "yahoo", "auto_us_intraday_yahoo"},
      {"US daily", "broker_first", "US", "1d", "auto", "kis", {{"kis", kr_ok}}, "yahoo", "auto_us_daily_yahoo"},
      {"broker_first US minute", "broker_first", "US", "5m", "auto", "kis", {{"kis", kr_ok}}, "kis",
       "broker_first_primary_provider"},
      {"broker_first US minute, primary lacks it", "broker_first", "US", "5m", "auto", "kis", {{"kis", kr_no}}, "yahoo",
       "broker_first_yahoo_kis_us_intraday_unsupported"},
      {"broker_first US minute, no primary", "broker_first", "US", "5m", "auto", std::nullopt, {}, "yahoo",
       "broker_first_yahoo_no_primary_provider"},
      {"explicit broker in legacy", "legacy", "KR", "5m", "kis", "kis", {{"kis", kr_ok}}, "", "", "not_configured",
       kLegacyKis},
      {"explicit broker not connected", "auto", "KR", "5m", "kiwoom", "kis", {{"kis", kr_ok}}, "", "", "not_configured",
       "키움증권 연결이 없어요. 증권사 연결 후 다시 시도하세요."},
      {"explicit broker", "auto", "KR", "5m", "kiwoom", "kis", {{"kis", kr_ok}, {"kiwoom", kr_ok}}, "kiwoom",
       "explicit_source_kiwoom_strict"},
      {"explicit broker, US minute in auto mode", "auto", "US", "1m", "kis", "kis", {{"kis", kr_ok}}, "kis",
       "explicit_source_kis_strict"},
      {"explicit broker lacking it", "auto", "KR", "5m", "kis", "kis", {{"kis", kr_no}}, "", "", "unsupported",
       "kis 는 kr_intraday 를 제공하지 않습니다. 키나 연결 문제가 아닙니다. source=kis 는 strict 모드라 다른 공급자로 전환하지 "
       "않습니다."},
      {"explicit broker for daily bars", "auto", "KR", "1d", "kis", "kis", {{"kis", kr_ok}}, "", "", "unsupported",
       "kis 는 1d 봉을 제공하지 않습니다. 증권사에서는 분봉(1m~60m)만 받을 수 있어요. source=\"auto\" 로 요청하세요."},
      {"explicit hidden broker", "auto", "US", "5m", "toss", std::nullopt, {}, "", "", "not_configured",
       "토스증권 연결은 고객용 버전에서 제공하지 않아요."},
      {"explicit web source in legacy", "legacy", "US", "15m", "yahoo", std::nullopt, {}, "yahoo",
       "explicit_source_yahoo_strict"},
      {"explicit portal for minutes (its adapter refuses)", "auto", "KR", "5m", "hanweb", "kis", {{"kis", kr_ok}},
       "hanweb", "explicit_source_hanweb_strict"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The toss row expects the refusal for a hidden broker, so the switch for experimental brokers
    // is held at null while a row runs, whatever the environment of the test run contains.
    connections::test::EnvGuard hidden("HARBORLINE_ENABLE_EXPERIMENTAL_BROKERS", nullptr);
    auto snapshot = ProviderSnapshot::of_state(svc_state(c.mode, c.primary, c.conns, svc_registry()), svc_registry());
    // The same Korean code and an absent venue serve for the US rows as well. The choice therefore
    // accepts a US minute query for a broker without a venue, and the venue is demanded later,
    // inside get_bars.
    BarQuery q{"005930", c.market, c.interval, std::nullopt, std::nullopt, c.source, 120};
    if (c.want_status.empty()) {
      EXPECT_EQ(choose_bar_source(q, snapshot, svc_registry()), (BarChoice{c.want_source, c.want_reason}));
    } else {
      try {
        choose_bar_source(q, snapshot, svc_registry());
        // ADD_FAILURE records the failure and goes on, so the remaining rows still run. FAIL would
        // return from the test at the first bad row.
        ADD_FAILURE() << "not refused";
      } catch (const BarServiceError& e) {
        EXPECT_EQ(e.provider_status(), c.want_status);
        EXPECT_EQ(e.message(), c.want_message);
      }
    }
  }
}

TEST(BarChoiceTable, GateClosedReadsAsVerifying) {
  // The state below says the capability is available, but this registry has not opened it for KIS.
  // The registry's word wins over the connection's verdict.
  const ProviderRegistry closed = connections::test::test_registry();
  auto snapshot = ProviderSnapshot::of_state(
      svc_state("auto", "kis", {{"kis", {{"kr_intraday", "available"}}}}, closed), closed);
  try {
    choose_bar_source({"005930", "KR", "5m", std::nullopt, std::nullopt, "auto", 120}, snapshot, closed);
    FAIL() << "not refused";
  } catch (const BarServiceError& e) {
    // The text has to say that the API key is not the problem, since the connection itself is fine
    // and reconnecting would change nothing.
    EXPECT_EQ(e.message(), "kis 의 kr_intraday 는 데이터 계약 검증 중이라 아직 제공하지 않습니다. API 키 문제가 아닙니다.");
    EXPECT_EQ(e.error_code(), "unverified_by_selected_provider");
  }
}

// ---- the session path ----------------------------------------------------------------------

TEST(BarService, PastSessionIsFetchedOnceThenServedFromTheCaches) {
  // The first request has to reach the broker. Later ones must be answered from what that fetch
  // stored, even with another interval and another count.
  SvcWorld w(svc_kis_available(), kSvcEvening);
  BarQuery q{"005930", "KR", "5m", kSvcDay, std::nullopt, "auto", 120};
  BarResult first = w.service->get_bars(q);
  EXPECT_EQ(w.kis_kr->calls, 1);
  EXPECT_EQ(w.kis_kr->last.interval, "1m");  // brokers are always asked for one-minute bars
  // The limit comes from the length of the session, 390 minutes plus the 15:30 row, and not from
  // the 120 bars the query asks for. Fetching the whole session is what lets one stored copy
  // answer other queries.
  EXPECT_EQ(w.kis_kr->last.row_limit, 391);  // one session's minutes, 09:00 to 15:30
  EXPECT_FALSE(first.from_cache);
  // Trading from 09:00 to 15:20 is 380 minutes, or 76 buckets of five. The closing auction leaves
  // a gap, and the 15:30 price adds one more bucket.
  EXPECT_EQ(first.dataset.bars.size(), 77u);  // 76 buckets with trading, and the closing-price bucket
  EXPECT_EQ(first.dataset.aggregation_method, "priceloom_session_resample");
  EXPECT_EQ(first.dataset.coverage["requested_rows"], 120);
  // Both numbers count bars of the requested interval after resampling, not the one-minute rows
  // received from the broker.
  EXPECT_EQ(first.dataset.coverage["returned_rows"], 77);
  EXPECT_FALSE(first.last_bar_in_progress);

  BarResult again = w.service->get_bars(q);
  EXPECT_EQ(w.kis_kr->calls, 1);
  EXPECT_TRUE(again.from_cache);
  EXPECT_EQ(again.dataset, first.dataset);

  // a new process with the same home reads the disk entry
  w.make(kSvcEvening);
  // Neither the 30-minute interval nor the count of 3 was asked for before, yet the broker is not
  // called: the entry holds the one-minute session and is resampled for each query. The 15:30
  // price falls into the 15:00 bucket, so the newest three start at 14:00, 14:30 and 15:00.
  BarResult disk = w.service->get_bars({"005930", "KR", "30m", kSvcDay, std::nullopt, "auto", 3});
  EXPECT_EQ(w.kis_kr->calls, 1);
  EXPECT_TRUE(disk.from_cache);
  ASSERT_EQ(disk.dataset.bars.size(), 3u);  // the newest three
  EXPECT_EQ(disk.dataset.bars.back().start_at, kst(kSvcDay, 15, 0));
}

// A new process serves a stored session as it was fetched, and only an entry whose every row
// reads as a bar, written for the key's own market; anything else is fetched again.
TEST(BarService, AStoredSessionIsServedWholeOrFetchedAgain) {
  SvcWorld w(svc_kis_available(), kSvcEvening);
  // A count of 1000 is more than a session holds, so nothing is cut off and comparing the datasets
  // covers the complete session.
  const BarQuery q{"005930", "KR", "1m", kSvcDay, std::nullopt, "auto", 1000};
  const BarResult fetched = w.service->get_bars(q);
  ASSERT_EQ(w.kis_kr->calls, 1);
  // The service that made the fetch could answer from memory. A new one has to read the disk
  // entry.
  w.make(kSvcEvening);
  BarResult stored = w.service->get_bars(q);
  EXPECT_TRUE(stored.from_cache);
  EXPECT_EQ(stored.dataset, fetched.dataset);

  ProviderCache disk(w.home.path());
  // Written out by hand, this must equal the service's own key field by field. If the two drift
  // apart, the lookup below finds nothing and the test stops there, before it spoils an entry the
  // service would not read.
  const Json key = {{"provider", "kis"},       {"profile", "real"},          {"market", "KR"},
                    {"symbol", "005930"},      {"venue", "KRX"},             {"session", "regular"},
                    {"source_interval", "1m"}, {"trading_date", "2026-03-05"}, {"cursor", ""},
                    {"adjustment", "unadjusted"}};
  const auto good = disk.get(key, true);
  ASSERT_TRUE(good);
  // Each function damages one thing, in the eighth row or at the top level of the entry. The rest
  // stays valid, so a refetch can be put down to that one fault.
  const std::vector<std::function<void(Json&)>> spoil = {
      [](Json& p) { p["bars"][7][4] = "1E+400"; },  // a figure no bar can have
      [](Json& p) { p["bars"][7].erase(14); },      // a row of another shape
      [](Json& p) { p["bars"][7][0] = "09:07"; },   // a start that is no time
      [](Json& p) { p["market"] = "US"; },          // another market's session
      [](Json& p) { p.erase("timezone"); },
  };
  // Starts at one for the fetch above. Each spoiled entry must add exactly one broker call.
  int calls = 1;
  for (std::size_t i = 0; i < spoil.size(); ++i) {
    // A fresh copy of the good entry for each round, so that the damage does not add up.
    Json payload = good->payload;
    spoil[i](payload);
    // Still marked complete, so the entry has to be turned down for its contents and not for its
    // flag.
    disk.put(key, payload, true);
    w.make(kSvcEvening);
    BarResult again = w.service->get_bars(q);
    EXPECT_EQ(w.kis_kr->calls, ++calls) << i;
    EXPECT_FALSE(again.from_cache) << i;
    // One bad row must not cost just that row: the answer equals the first fetch in full, which a
    // repaired or shortened entry could not give.
    EXPECT_EQ(again.dataset, fetched.dataset) << i;
  }
  // an entry not marked complete is no session either
  disk.put(key, good->payload, false);
  // The payload is whole this time and just the completeness mark is missing, which must be reason
  // enough to fetch again.
  w.make(kSvcEvening);
  EXPECT_FALSE(w.service->get_bars(q).from_cache);
}

TEST(BarService, BarsOfAnotherDayAreDroppedBeforeStoring) {
  // a broker reading back from the trading date runs into the previous day when the day has gaps
  SvcWorld w(svc_kis_available(), svc_at(ny(ymd(2026, 3, 12), 20, 0)));
  // The fake fills the row limit the way such a broker would: 60 minutes of 11 March from 15:00,
  // then 331 minutes of 12 March from 10:00 to 15:30, together 391.
  w.kis_us = std::make_shared<SvcFakeProvider>("kis", [](const BarRequest& r) {
    std::vector<NormalizedBar> bars;
    for (int m = 0; m < 60; ++m) bars.push_back(bars::testing::minute_bar(ny(ymd(2026, 3, 11), 15, m)));
    for (int m = 0; m < 331; ++m) bars.push_back(bars::testing::minute_bar(ny(*r.trading_date, 10 + m / 60, m % 60)));
    return svc_session(r, std::move(bars));
  });
  // The runtime still points at the provider from the constructor. The service needs no
  // rebuilding, because it gets its brokers through the runtime.
  w.runtime->us = w.kis_us;
  // The count of 414 exceeds the 391 rows delivered, so the 331 bars expected below are the result
  // of the date filter and not of the count.
  BarQuery q{"AAPL", "US", "1m", ymd(2026, 3, 12), std::string("NAS"), "kis", 414};
  BarResult first = w.service->get_bars(q);
  EXPECT_EQ(w.kis_us->last.row_limit, 391);  // 09:30 to 16:00, both ends
  ASSERT_EQ(first.dataset.bars.size(), 331u);
  EXPECT_EQ(first.dataset.bars.front().start_at, ny(ymd(2026, 3, 12), 10, 0));
  BarResult again = w.service->get_bars(q);
  // Dropping the foreign rows does not make the session partial: it is still stored, and the
  // second request costs no call.
  EXPECT_EQ(w.kis_us->calls, 1);
  EXPECT_EQ(again.dataset.bars.size(), 331u);
}

TEST(BarService, PartialOrOpenSessionsAreNeverStored) {
  {
    SvcWorld w(svc_kis_available(), kSvcEvening);
    w.kis_kr = std::make_shared<SvcFakeProvider>("kis", [](const BarRequest& r) {
      auto bars = bars::testing::krx_day(*r.trading_date);
      // Cuts the first 200 rows, the earliest part of the day, as if paging back from the close
      // had stopped midway. The false passed to svc_session marks the answer as partial.
      bars.erase(bars.begin(), bars.begin() + 200);
      return svc_session(r, std::move(bars), false);
    });
    w.runtime->kr = w.kis_kr;
    BarQuery q{"005930", "KR", "1m", kSvcDay, std::nullopt, "auto", 500};
    BarResult r = w.service->get_bars(q);
    EXPECT_FALSE(r.complete);
    EXPECT_EQ(r.dataset.warnings.front(), "페이지 3 조회 실패(rate_limited). 이미 받은 구간만 돌려줘요.");
    w.service->get_bars(q);
    // The day is long over, but a partial answer must not be kept, or the missing morning would
    // stay missing for later requests.
    EXPECT_EQ(w.kis_kr->calls, 2);
  }
  {
    // 10:07 on the day: the session is open
    SvcWorld w(svc_kis_available(), svc_at(kst(kSvcDay, 10, 7)));
    w.kis_kr = std::make_shared<SvcFakeProvider>("kis", [](const BarRequest& r) {
      std::vector<NormalizedBar> bars;
      // 67 minutes run from 09:00 to 10:06, the last full minute before the clock's 10:07. The
      // newest five-minute bucket therefore holds two of its five minutes.
      for (int m = 0; m < 67; ++m) bars.push_back(bars::testing::minute_bar(kst(*r.trading_date, 9 + m / 60, m % 60)));
      return svc_session(r, std::move(bars));
    });
    w.runtime->kr = w.kis_kr;
    // Without a trading date the service picks the day itself. At 10:07 the session of 5 March has
    // opened, so that day is chosen.
    BarQuery q{"005930", "KR", "5m", std::nullopt, std::nullopt, "auto", 120};
    BarResult r = w.service->get_bars(q);
    EXPECT_EQ(r.trading_date, kSvcDay);
    EXPECT_TRUE(r.last_bar_in_progress);  // the 10:05 bucket runs to 10:10
    EXPECT_EQ(r.dataset.bars.back().complete, false);
    w.service->get_bars(q);
    // The provider called this answer complete, but the session is still running. A stored copy
    // would freeze the day at 10:06, so the second request has to fetch again.
    EXPECT_EQ(w.kis_kr->calls, 2);
  }
}

TEST(BarService, ConnectionChangedDuringTheFetchDiscardsTheAnswer) {
  SvcWorld w(svc_kis_available(), kSvcEvening);
  // The provider's callback takes a raw pointer because the runtime owns the provider. A shared
  // pointer in the callback would close a cycle and neither object would be freed.
  SvcFakeRuntime* runtime = w.runtime.get();
  w.kis_kr = std::make_shared<SvcFakeProvider>("kis", [runtime](const BarRequest& r) {
    // the user reconnects while the pages come in
    Json state = svc_state("auto", "kis", {{"kis", {{"kr_intraday", "available"}}}}, svc_registry());
    // Same broker, same profile, and the minute bars are still available, but under a new
    // credential reference. A re-check that looked just at source or capability would let the old
    // connection's bars through.
    state = connect_profile_v2(state, "kis", "real", {"r" + std::string(24, 'b'), true, nullptr, {{"kr_intraday", "available"}}},
                               svc_registry());
    // The state changes before the bars are returned, so the service meets it when it compares the
    // connection after the fetch.
    runtime->set_state(state);
    return svc_session(r, bars::testing::krx_day(*r.trading_date));
  });
  w.runtime->kr = w.kis_kr;
  try {
    // The bars are complete and of the right day. They are refused only because they were fetched
    // through a connection that is no longer the current one.
    w.service->get_bars({"005930", "KR", "5m", kSvcDay, std::nullopt, "auto", 120});
    FAIL() << "not refused";
  } catch (const BarServiceError& e) {
    EXPECT_EQ(e.provider_status(), "provider_unavailable");
    EXPECT_EQ(e.error_code(), "provider_changed_during_request");
    EXPECT_EQ(e.message(), "조회 중 kis 연결이 변경되어 결과를 반환하지 않습니다. 다시 요청해 주세요.");
  }
}

TEST(BarService, RefusalsBeforeAnyFetch) {
  // In broker_first mode US minute queries go to the primary broker, so the missing venue matters.
  // In auto mode they would go to Yahoo, which needs none.
  SvcWorld w(svc_state("broker_first", "kis", {{"kis", {{"kr_intraday", "available"}, {"us_intraday", "available"}}}},
                       svc_registry()),
             kSvcEvening);
  // Catches the base Error because refusals come in more than one type: a missing venue at Kiwoom,
  // for one, is an InvalidValueError. A query that is served returns a marker text, so the
  // comparison shows it plainly.
  auto refused = [&](BarQuery q) -> std::string {
    try {
      w.service->get_bars(q);
    } catch (const Error& e) {
      return e.message();
    }
    return "not refused";
  };
  // KIS's own text: the exchange is never guessed
  EXPECT_EQ(refused({"AAPL", "US", "5m", kSvcDay, std::nullopt, "auto", 120}),
            "거래소(venue)를 확정할 수 없습니다. NYS/NAS/AMS 중 하나를 지정하세요. 거래소를 추측해 전체 순회하지 않습니다.");
  // a Saturday, and a session that has not opened yet
  EXPECT_EQ(refused({"005930", "KR", "5m", ymd(2026, 3, 7), std::nullopt, "auto", 120}),
            "2026-03-07은 KRX 휴장일이라 정규장 분봉이 없어요. 거래일을 지정해 주세요.");
  // Friday 6 March is a trading day, but its session opens 15 hours after this clock. That needs a
  // different text from the Saturday above, which is no trading day at all.
  EXPECT_EQ(refused({"005930", "KR", "5m", ymd(2026, 3, 6), std::nullopt, "auto", 120}),
            "2026-03-06 KRX 정규장이 아직 열리지 않았어요. 지난 거래일을 지정해 주세요.");
  // a symbol no source can know is refused for what it is, not for a cache file name
  for (const char* symbol : {"ＡＡＰＬ", "AAPLAAPLAAPLAAPLAAPLA", "AA\nPL"}) {
    const std::string message = refused({symbol, "US", "5m", kSvcDay, std::string("NAS"), "auto", 120});
    // rfind with position 0 is a prefix test: the message must begin with the words for the
    // symbol, and what follows depends on the symbol.
    EXPECT_EQ(message.rfind("종목 기호(symbol) ", 0), 0u) << message;
  }
  // the portal's chart takes no date
  EXPECT_EQ(refused({"005930", "KR", "1d", kSvcDay, std::nullopt, "auto", 120}),
            "한국 종목 일·주·월봉은 trading_date 없이 최근 봉부터 돌려줘요. trading_date를 빼고 요청하세요.");
  // The counts cannot be negative, so a sum of zero means that none of the four providers was
  // called. The pin count below adds that no broker connection was taken either.
  EXPECT_EQ(w.kis_kr->calls + w.kis_us->calls + w.hanweb->calls + w.yahoo->calls, 0);
  EXPECT_EQ(w.runtime->pins, 0);

  // From here on the query itself is good and just the stored credentials have a problem. For
  // Korean minute bars that is a refusal, because there is no web source to fall back on.
  w.runtime->issue = "credential_missing";
  try {
    w.service->get_bars({"005930", "KR", "5m", kSvcDay, std::nullopt, "auto", 120});
    FAIL() << "not refused";
  } catch (const BarServiceError& e) {
    EXPECT_EQ(e.provider_status(), "credential_invalid");
    EXPECT_EQ(e.message(), "한국투자증권 자격 증명이 키체인에 없어요. 증권사 연결을 다시 해 주세요.");
  }
  EXPECT_EQ(w.kis_kr->calls, 0);
}

// A venue has no effect when the bars come from Yahoo. A caller who gave one evidently expects
// broker bars, so auto and legacy mode refuse and say how to get them instead of dropping the
// venue silently. Naming Yahoo, asking for daily bars or leaving the venue out is served.
TEST(BarService, AVenueForUsMinuteBarsOutsideBrokerFirstIsRefusedSayingHow) {
  struct Row {
    const char* mode;
    const char* interval;
    std::optional<std::string> venue;
    const char* source;
    const char* said;  // nullptr: served
  };
  const std::vector<Row> rows = {
      {"auto", "1m", "NAS", "auto", "지금은 auto라 Yahoo Finance에서 받으므로 venue(NAS)를 쓰지 않아요."},
      {"legacy", "5m", "NYS", "auto", "지금은 legacy라 Yahoo Finance에서 받으므로 venue(NYS)를 쓰지 않아요."},
      {"auto", "1m", std::nullopt, "auto", nullptr},      // Yahoo's bars, as asked
      {"auto", "1d", "NAS", "auto", nullptr},             // daily bars come from Yahoo in every mode
      {"auto", "1m", "NAS", "yahoo", nullptr},            // Yahoo asked by name
      {"broker_first", "1m", "NAS", "auto", nullptr},     // the broker's bars
  };
  for (const auto& row : rows) {
    SvcWorld w(svc_state(row.mode, "kis", {{"kis", {{"kr_intraday", "available"}, {"us_intraday", "available"}}}},
                         svc_registry()),
               kSvcEvening);
    // 4 March is the latest US session that has finished at this clock, so the date gives no
    // reason of its own to refuse.
    const BarQuery q{"AAPL", "US", row.interval, ymd(2026, 3, 4), row.venue, row.source, 120};
    if (!row.said) {
      EXPECT_NO_THROW(w.service->get_bars(q)) << row.mode << row.interval;
      continue;
    }
    try {
      w.service->get_bars(q);
      ADD_FAILURE() << row.mode << " not refused";
    } catch (const BarServiceError& e) {
      EXPECT_NE(e.message().find(row.said), std::string::npos) << e.message();
      EXPECT_EQ(e.message().rfind("미국 분봉은 data_source_mode가 broker_first일 때만 증권사에서 받아요.", 0), 0u);
      EXPECT_NE(e.message().find("set_data_source_mode"), std::string::npos);
      // The advice to name a broker as the source must appear in auto mode and be absent in legacy
      // mode, where an explicit broker is refused too. Comparing the two conditions checks both
      // directions in one line.
      EXPECT_EQ(e.message().find("source에 증권사") == std::string::npos, std::string(row.mode) == "legacy")
          << e.message();
    }
    // The refusal comes before the fetch. A check made afterwards would have spent a request on
    // bars nobody gets.
    EXPECT_EQ(w.yahoo->calls + w.kis_us->calls, 0) << row.mode;
  }
}

// The same omission as in the KIS case, but each broker has its own wording and here its own error
// type. The absent venue is printed as None in the text.
TEST(BarService, KiwoomUsWithoutVenueUsesItsOwnText) {
  SvcWorld w(svc_state("auto", "kiwoom", {{"kiwoom", {{"us_intraday", "available"}}}}, svc_registry()), kSvcEvening);
  try {
    w.service->get_bars({"AAPL", "US", "1m", ymd(2026, 3, 4), std::nullopt, "kiwoom", 120});
    FAIL() << "not refused";
  } catch (const InvalidValueError& e) {
    EXPECT_EQ(e.message(), "kiwoom 미국 시세가 지원하지 않는 거래소 코드입니다: None (지원: ('NYS', 'NAS', 'AMS'))");
  }
}

TEST(BarService, BrokerFirstUsGoesToYahooWhenThePrimaryCannotServe) {
  SvcWorld w(svc_state("broker_first", "kis", {{"kis", {{"us_intraday", "available"}}}}, svc_registry()), kSvcEvening);
  // With a credential problem at the primary, US minute bars go to Yahoo, and the reason carries
  // the problem's name at its end. The venue in the query is no obstacle in this mode.
  w.runtime->issue = "keychain_unavailable";
  BarResult r = w.service->get_bars({"AAPL", "US", "5m", ymd(2026, 3, 4), std::string("NAS"), "auto", 120});
  EXPECT_EQ(r.choice, (BarChoice{"yahoo", "broker_first_yahoo_kis_credential_keychain_unavailable"}));
  EXPECT_EQ(w.yahoo->calls, 1);
  EXPECT_EQ(w.kis_us->calls, 0);

  // The fallback is decided anew for each request: once the problem is gone, the same service goes
  // back to the broker.
  w.runtime->issue.reset();
  r = w.service->get_bars({"AAPL", "US", "15m", ymd(2026, 3, 4), std::string("NAS"), "auto", 2});
  EXPECT_EQ(r.choice.source, "kis");
  EXPECT_EQ(w.kis_us->last.venue, "NAS");
  EXPECT_EQ(w.kis_us->last.interval, "1m");
  // The session's 390 minutes make 26 buckets of fifteen. The newest two, starting at 15:30 and
  // 15:45, remain after the count of 2.
  ASSERT_EQ(r.dataset.bars.size(), 2u);
  EXPECT_EQ(r.dataset.bars.back().start_at, ny(ymd(2026, 3, 4), 15, 45));
}

TEST(BarService, YahooServesThreeAndTenMinutesFromItsOneMinuteBars) {
  SvcWorld w(svc_state("legacy", std::nullopt, {}, svc_registry()), kSvcEvening);
  const Day day = ymd(2026, 3, 4);
  w.yahoo = std::make_shared<SvcFakeProvider>("yahoo", [day](const BarRequest& r) {
    BarDataset d = svc_web(r, "yahoo");
    // Thirty minutes from 09:30 to 09:59, enough for exactly three ten-minute buckets.
    for (int m = 0; m < 30; ++m) d.bars.push_back(bars::testing::minute_bar(ny(day, 9 + (30 + m) / 60, (30 + m) % 60)));
    return d;
  });
  // The service copied the first yahoo pointer when it was built, so the replacement takes effect
  // just for a new service.
  w.make(kSvcEvening);
  BarResult r = w.service->get_bars({"AAPL", "US", "10m", day, std::nullopt, "auto", 120});
  EXPECT_EQ(w.yahoo->last.interval, "1m");
  // The dataset must name the interval the caller asked for, although one-minute bars were
  // fetched.
  EXPECT_EQ(r.dataset.requested_interval, "10m");
  EXPECT_EQ(r.dataset.bars.size(), 3u);
  // Volumes are added up: ten one-minute bars of 10 each.
  EXPECT_EQ(r.dataset.bars[0].volume, 100);

  // native intervals pass as the adapter gives them
  w.service->get_bars({"AAPL", "US", "15m", day, std::nullopt, "auto", 120});
  // 15m is requested from Yahoo directly. Fetching one-minute bars for it would be wasted work.
  EXPECT_EQ(w.yahoo->last.interval, "15m");
}

// The opening minute itself counts as opened, so 08:59 gives the day before and 09:00 the day
// itself. On closed days the search goes back to the last session. The date is that of the market,
// not of the caller: 23:00 in Seoul is 09:00 in New York, still before the open, so the answer is
// 4 March.
TEST(BarService, DefaultTradingDateIsTheLatestOpenedSession) {
  struct Case {
    Moment now;
    std::string market;
    Day want;
  };
  const std::vector<Case> cases = {
      {kst(ymd(2026, 3, 5), 8, 59), "KR", ymd(2026, 3, 4)},   // before Thursday's open
      {kst(ymd(2026, 3, 5), 9, 0), "KR", ymd(2026, 3, 5)},    // at the open
      {kst(ymd(2026, 3, 8), 12, 0), "KR", ymd(2026, 3, 6)},   // Sunday: Friday
      {kst(ymd(2026, 3, 5), 23, 0), "US", ymd(2026, 3, 4)},   // Seoul evening = New York morning before 09:30
      {ny(ymd(2026, 3, 5), 9, 30), "US", ymd(2026, 3, 5)},
  };
  for (const auto& c : cases) EXPECT_EQ(BarService::default_trading_date(c.market, c.now), c.want) << c.market;
}

TEST(BarService, PayloadRoundTripKeepsEveryField) {
  BarDataset d = bars::testing::minute_dataset(bars::testing::krx_day(kSvcDay));
  // The trailing zero is deliberate. Equality may hold by value alone, so the text is compared as
  // well further down, to show that the written form survives.
  d.bars[3].open = Decimal::parse("103.50");
  // Completeness has three states. An unknown one must come back as unknown and not as false.
  d.bars[4].complete = std::nullopt;
  d.warnings = {"중복 timestamp 봉 1개를 제거했어요."};
  auto back = dataset_from_payload(dataset_to_payload(d));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, d);
  EXPECT_EQ(back->bars[3].open.to_sci_string(), "103.50");
  // A row that is a number and not a list gives an empty result, not an exception. The caller can
  // then treat the entry as absent and fetch again.
  EXPECT_FALSE(dataset_from_payload(Json{{"bars", Json::array({1})}}));
  // an entry holding figures no bar can have is no session to serve
  for (auto [column, text] : std::vector<std::pair<int, const char*>>{{3, "1E+400"}, {4, "200"}, {2, "0"}}) {
    Json poisoned = dataset_to_payload(d);
    // "200" and "0" are perfectly readable numbers, so these are refused because they cannot
    // belong to this bar, not because they fail to parse.
    poisoned["bars"][5][column] = text;
    EXPECT_FALSE(dataset_from_payload(poisoned)) << column << " " << text;
  }
}

TEST(BarService, AUsHalfDayIsReadWholeAndKeptToItsOwnSession) {
  const Day half = ymd(2026, 11, 27);  // the close is 13:00
  SvcWorld w(svc_kis_available(), svc_at(ny(half, 20, 0)));
  w.kis_us = std::make_shared<SvcFakeProvider>("kis", [](const BarRequest& r) {
    std::vector<NormalizedBar> bars;  // a provider that knows only the full day's hours
    // The loop includes m = 390, the 16:00 row, so 391 rows arrive. Those from 13:01 on, 180 of
    // them, lie after the early close and have to go.
    for (int m = 0; m <= 390; ++m) bars.push_back(bars::testing::minute_bar(ny(*r.trading_date, 9 + (30 + m) / 60, (30 + m) % 60)));
    return svc_session(r, std::move(bars));
  });
  w.runtime->us = w.kis_us;
  // The count of 400 is larger than the half day, so the 210 bars below come from the session's
  // hours: 211 rows up to 13:00, with the last one merged into its neighbour.
  BarResult r = w.service->get_bars({"AAPL", "US", "1m", half, std::string("NAS"), "kis", 400});
  EXPECT_EQ(w.kis_us->last.row_limit, 211);  // 09:30 to 13:00, both ends
  ASSERT_EQ(r.dataset.bars.size(), 210u);    // the 13:00 print joins the 12:59 bar
  EXPECT_EQ(r.dataset.bars.back().start_at, ny(half, 12, 59));
  // Taking in the 13:00 print must not stretch the bar beyond the close.
  EXPECT_EQ(r.dataset.bars.back().end_at, ny(half, 13, 0));
}

}  // namespace
}  // namespace priceloom::market_data

namespace priceloom::market_data {
namespace {

// The product runtime with KIS connected: keys from the keychain, the client over a fake
// transport, its KRX provider paging one session; the service aggregates and caches it.
TEST(BarServiceOverRuntime, KisSessionThroughTheProductRuntime) {
  connections::test::TempDir dir;
  auto keychain = std::make_shared<MemoryKeychain>();
  auto fake = std::make_shared<http::FakeTransport>();
  // Counts chart requests over the whole test. The route below holds a reference to it, so it has
  // to outlive the transport's use.
  int charts = 0;
  fake->route("POST", "/oauth2/tokenP",
              http::make_response(200, R"({"access_token": "TOK", "expires_in": 86400})"));
  fake->route("GET", "/uapi/domestic-stock/v1/quotations/inquire-time-dailychartprice",
              [&charts](const http::Request&) {
                ++charts;
                Json rows = Json::array();
                for (int m = 390; m >= 0; --m) {  // newest first, 15:30 down to the open
                  // Minutes 380 to 389 are 15:20 to 15:29. Leaving them out gives 381 rows: 380 of
                  // trading and the closing price at 15:30.
                  if (m >= 380 && m < 390) continue;  // the closing auction prints nothing
                  rows.push_back({{"stck_bsop_date", "20260304"},
                                  {"stck_cntg_hour", fmt::format("{:02}{:02}00", 9 + m / 60, m % 60)},
                                  {"stck_prpr", "70100"}, {"stck_oprc", "70000"}, {"stck_hgpr", "70200"},
                                  {"stck_lwpr", "69900"}, {"cntg_vol", "10"}});
                }
                return http::make_response(200, Json{{"rt_cd", "0"}, {"output2", rows}}.dump());
              });
  // The account name is made of broker, profile and credential reference, so it has to agree with
  // the "real" and "r1" put into the state below. Otherwise the runtime finds no keys for the
  // connection.
  keychain->put("priceloom-broker-kis", "kis:real:r1",
                R"({"v": 1, "fields": {"app_key": "K", "app_secret": "S"}})");
  Json state = default_state_v2();
  state["data_source_mode"] = "auto";
  ProfileUpdate update;
  update.credential_ref = "r1";
  update.verified = true;
  update.capabilities = Json{{"kr_intraday", "available"}, {"us_intraday", "available"}};
  // The broker is connected first and then made primary. Without a primary the auto source would
  // have nothing to choose for Korean minute bars.
  state = set_primary_v2(connect_profile_v2(state, "kis", "real", update), "kis");
  // The runtime is given just the directory, so the state must be on disk before a request is
  // made.
  save_state_v2(state, dir.path());
  // The runtime's clock runs near real time, ten seconds ahead of it. The service gets a separate
  // clock fixed on the evening of 4 March, and that one decides whether the session is over.
  auto watch_clock = std::make_shared<FixedClock>(date::floor<Micros>(std::chrono::system_clock::now()) +
                                                  std::chrono::seconds(10));
  auto runtime = std::make_shared<ProviderRuntime>(RuntimeOptions{dir.path(), keychain, fake, nullptr, watch_clock});

  BarServiceOptions options;
  options.home = dir.path();
  options.clock = std::make_shared<FixedClock>(kst(ymd(2026, 3, 4), 20, 0).instant);
  BarService service(runtime, options);
  BarQuery q{"005930", "KR", "60m", ymd(2026, 3, 4), std::nullopt, "auto", 120};
  BarResult r = service.get_bars(q);
  EXPECT_EQ(charts, 1);
  EXPECT_EQ(r.choice, (BarChoice{"kis", "auto_primary_provider"}));
  EXPECT_EQ(r.dataset.profile, "real");
  // One bar for each hour from 09:00 to 15:00. The last one holds 20 trading minutes and the
  // closing row, 21 rows of 10 shares.
  ASSERT_EQ(r.dataset.bars.size(), 7u);
  EXPECT_EQ(r.dataset.bars.back().start_at, kst(ymd(2026, 3, 4), 15, 0));
  EXPECT_EQ(r.dataset.bars.back().volume, 210);  // 15:00–15:19 and the closing-price row
  EXPECT_TRUE(r.complete);

  service.get_bars(q);
  EXPECT_EQ(charts, 1);
  // The file name shows what is stored: the one-minute session, although 60m was asked for, with
  // the venue filled in as KRX although the query gave none.
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "cache" / "market_data" / "kis" / "real" /
                                      "KR__005930__KRX__regular__1m__2026-03-04__none__unadjusted__p2.json"));

  // a new process whose keychain fails every call: the cached day needs no keys, a day the
  // broker must be asked for meets the keychain's refusal as before
  keychain->fail_everything();
  // Clears the record of the first runtime's calls, so that the check for an empty list below
  // speaks about the restarted service alone.
  keychain->clear_calls();
  // A new runtime as well as a new service, so that keys the first runtime may still hold cannot
  // answer for the failing keychain.
  BarService restarted(
      std::make_shared<ProviderRuntime>(RuntimeOptions{dir.path(), keychain, fake, nullptr, watch_clock}), options);
  BarResult cached = restarted.get_bars(q);
  EXPECT_TRUE(cached.from_cache);
  EXPECT_EQ(cached.dataset.bars.size(), 7u);
  // An empty list is stronger than a good answer: the cached day is served without even trying the
  // keychain.
  EXPECT_TRUE(keychain->calls().empty());
  // 3 March has not been fetched in this test, so nothing on disk can answer it and the broker
  // connection is needed.
  BarQuery other_day = q;
  other_day.trading_date = ymd(2026, 3, 3);
  try {
    restarted.get_bars(other_day);
    ADD_FAILURE() << "a broker request without keys succeeded";
  } catch (const BarServiceError& e) {
    EXPECT_EQ(e.provider_status(), "provider_unavailable");
    EXPECT_EQ(e.error_code(), "provider_not_configured");
    EXPECT_EQ(e.message(), credential_issue_message("kis", std::string("keychain_unavailable")));
  }
  // The refusal came before a chart request went out, so the count is still that of the first
  // fetch.
  EXPECT_EQ(charts, 1);
}

}  // namespace
}  // namespace priceloom::market_data

namespace priceloom::market_data {
namespace {

using namespace fakes;

// A web source hands its newest bar out with completeness unknown: the clock and the market
// calendar decide whether it may still change.
TEST(BarService, NewestWebBarIsJudgedByTheCalendar) {
  // Gives the newest bar's own span and the moment of asking. The week row shows why the end time
  // alone cannot decide: its bar ends on Thursday at 15:30, before the clock's 19:00, yet Friday's
  // session can still change it. For minute bars the end counts as over, so 10:05 on a bar ending
  // at 10:05 is finished.
  struct Case {
    const char* name;
    std::string market;
    std::string interval;
    Moment bar_start;
    Moment bar_end;
    Moment now;
    bool in_progress;
  };
  const Day thu = ymd(2026, 3, 5);
  const std::vector<Case> cases = {
      {"KR day during the session", "KR", "1d", kst(thu, 9, 0), kst(thu, 15, 30), kst(thu, 11, 0), true},
      {"KR day after the close", "KR", "1d", kst(thu, 9, 0), kst(thu, 15, 30), kst(thu, 19, 0), false},
      {"KR week still running", "KR", "1wk", kst(ymd(2026, 3, 2), 9, 0), kst(thu, 15, 30), kst(thu, 19, 0), true},
      {"US minute bar not yet ended", "US", "5m", ny(thu, 10, 0), ny(thu, 10, 5), ny(thu, 10, 3), true},
      {"US minute bar ended", "US", "5m", ny(thu, 10, 0), ny(thu, 10, 5), ny(thu, 10, 5), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Legacy mode with nothing connected sends Korean daily and weekly bars to hanweb and US
    // minute bars to Yahoo, so no broker is involved in these rows.
    SvcWorld w(svc_state("legacy", std::nullopt, {}, svc_registry()), c.now.instant);
    auto newest = [&c](const BarRequest& r) {
      BarDataset d = svc_web(r, c.market == "KR" ? "hanweb" : "yahoo");
      NormalizedBar bar = bars::testing::minute_bar(c.bar_start);
      // The helper makes a one-minute bar. End and interval are overwritten to suit the row, and
      // completeness is cleared so that the service has to judge it.
      bar.end_at = c.bar_end;
      bar.interval = r.interval;
      bar.complete = std::nullopt;
      d.bars.push_back(bar);
      return d;
    };
    w.hanweb = std::make_shared<SvcFakeProvider>("hanweb", newest);
    w.yahoo = std::make_shared<SvcFakeProvider>("yahoo", newest);
    // Rebuilds the service at the same moment, because the one from the constructor still holds
    // the web providers that were just replaced.
    w.make(c.now.instant);
    BarResult r = w.service->get_bars({c.market == "KR" ? "005930" : "AAPL", c.market, c.interval, std::nullopt,
                                       std::nullopt, "auto", 120});
    EXPECT_EQ(r.last_bar_in_progress, c.in_progress);
  }
}

}  // namespace
}  // namespace priceloom::market_data
