/*
 * Checks the evidence service from end to end: choosing a provider, fetching investor flow and
 * supply pressure per code, and answering flow from the disk cache. Most tests script the fake
 * kiwoom adapter, send a request and then compare the answer with the number of adapter calls,
 * snapshots or cache files, which shows where the answer came from. Two tests put the product
 * runtime over the same home folder, so that entries stored through the fake runtime are read back
 * under a real state file. The cache tests depend on the order of their requests, since each one
 * finds what the earlier ones stored.
 */
#include "market_data/investor_flow_service.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "connections/test_util.h"
#include "market_data/adapter_index.h"
#include "market_data/investor_flow_service_fakes.h"
#include "connections/broker_transport.h"
#include "market_data/runtime.h"
#include "connections/credential_store.h"
#include "platform/call_context.h"
#include "platform/error.h"

namespace priceloom::market_data {

using connections::BrokerHttpError;
using connections::ProfileUpdate;
using connections::ProviderRegistry;
using connections::connect_profile_v2;
using connections::credential_issue_message;
using connections::default_state_v2;
using connections::save_state_v2;
using connections::set_primary_v2;
using investor_flow::EvidenceCache;
using investor_flow::FlowFacts;
using investor_flow::FlowMap;
using investor_flow::InvestorFlowDataset;
using investor_flow::InvestorFlowRequest;
using investor_flow::PressureBlock;
using investor_flow::SupplyPressureRequest;
using investor_flow::unit_by_measure;

namespace {

namespace fd = flow_service;
using test::fd_block;
using test::fd_dataset;
using test::fd_day;
using test::FdAdapter;
using test::FdGate;
using test::FdRuntime;
using connections::test::TempDir;

// A Wednesday and a trading day, so default datasets start exactly on it and the trading days
// before it are 12-15, 12-14, 12-11 and 12-10.
const Day kFdDay = fd_day(2026, 12, 16);

// Returns the message of a thrown Error, or a fixed text when nothing is thrown, so both outcomes
// can be compared as strings. An exception of another type passes through and fails the test.
std::string fd_message_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const Error& e) {
    return e.message();
  }
  return "(no error)";
}

// Distinct six-digit codes counting up from "000100".
std::vector<std::string> fd_codes(int n) {
  std::vector<std::string> out;
  for (int i = 0; i < n; ++i) out.push_back(fmt::format("{:06}", 100 + i));
  return out;
}

std::vector<std::string> fd_failure_codes(const std::vector<fd::EntityFailure>& failures) {
  std::vector<std::string> out;
  for (const auto& f : failures) out.push_back(f.code);
  return out;
}

fd::PressureQuery fd_kinds(std::vector<std::string> kinds) {
  fd::PressureQuery q;
  q.kinds = std::move(kinds);
  return q;
}

// A kiwoom-primary runtime, a service over it with a fixed base date, and (optionally) a cache.
class FlowServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    runtime->connect("kiwoom", kiwoom);
    runtime->set_primary("kiwoom");
  }
  // Fills in only what the test left open. A test that supplies market_day gets no fixed base
  // date, because the fixed date takes precedence and the function would not be asked.
  fd::EvidenceService service(bool with_cache = true, fd::EvidenceServiceOptions options = {}) {
    if (with_cache && !options.cache) options.cache = cache;
    if (!options.base_date && !options.market_day) options.base_date = kFdDay;
    return fd::EvidenceService(runtime, std::move(options));
  }
  // The service over the product's own runtime reading this home's state with `keychain`, its
  // clock ten seconds ahead of now.
  fd::EvidenceService product_service(std::shared_ptr<MemoryKeychain> keychain) {
    auto settled = std::make_shared<FixedClock>(date::floor<Micros>(std::chrono::system_clock::now()) +
                                                std::chrono::seconds(10));
    auto product = std::make_shared<ProviderRuntime>(
        RuntimeOptions{home.path(), std::move(keychain), std::make_shared<http::FakeTransport>(), nullptr, settled});
    fd::EvidenceServiceOptions options;
    options.cache = cache;
    options.base_date = kFdDay;
    return fd::EvidenceService(product, std::move(options));
  }
  // The root does not exist until something has been stored, and iterating over a missing folder
  // throws, so that case is answered with zero first.
  std::size_t cache_files() const {
    std::size_t n = 0;
    if (!std::filesystem::exists(cache->root())) return 0;
    for (const auto& e : std::filesystem::recursive_directory_iterator(cache->root()))
      if (e.is_regular_file()) ++n;
    return n;
  }

  TempDir home;
  // Built on the same folder as the product runtime's state, which lets product_service() find
  // entries stored through service(). It must be declared after home, because members are
  // initialised in order of declaration.
  std::shared_ptr<const EvidenceCache> cache = std::make_shared<const EvidenceCache>(home.path());
  std::shared_ptr<FdRuntime> runtime = std::make_shared<FdRuntime>();
  std::shared_ptr<FdAdapter> kiwoom = std::make_shared<FdAdapter>("kiwoom");
};

// ---------------------------------------------------------------------------------------
// core

TEST(FlowServiceCore, UniqueTrimsDropsBlanksAndKeepsFirstOccurrences) {
  // The number 5930 becomes the text "5930" and is not padded, so it stays a different code from
  // "005930".
  EXPECT_EQ(fd::unique(Json::array({" 005930", "005930", "", "000660 ", 5930})),
            (std::vector<std::string>{"005930", "000660", "5930"}));
}

// The limit applies after unique(): thirty codes plus a padded repeat of the first still count as
// thirty, while thirty-one different codes are refused with the count in the message.
TEST(FlowServiceCore, BatchLimitCountsDistinctCodes) {
  auto thirty = fd_codes(30);
  auto with_repeat = thirty;
  with_repeat.push_back(" " + thirty.front());
  EXPECT_NO_THROW(fd::guard_batch_size(fd::unique(with_repeat)));
  EXPECT_EQ(fd_message_of([] { fd::guard_batch_size(fd::unique(fd_codes(31))); }),
            "한 번에 조회할 수 있는 종목은 최대 30개입니다 (요청 31개).");
}

// The precedence is a date in the request, then the service's fixed date, then market_day. The
// counter stays at zero while either of the first two answers, and reaches two after two
// resolutions by the clock, so the day is not remembered between requests and a long-lived service
// follows the calendar.
TEST_F(FlowServiceTest, BaseDateComesFromRequestThenServiceThenClock) {
  int clock_calls = 0;
  fd::EvidenceServiceOptions fixed;
  fixed.base_date = fd_day(2026, 12, 1);
  fixed.market_day = [&] {
    ++clock_calls;
    return fd_day(2026, 12, 15);
  };
  auto with_fixed = service(false, fixed);
  EXPECT_EQ(with_fixed.resolve_base_date(fd_day(2026, 11, 3)), fd_day(2026, 11, 3));
  EXPECT_EQ(with_fixed.resolve_base_date(std::nullopt), fd_day(2026, 12, 1));
  EXPECT_EQ(clock_calls, 0);
  fixed.base_date.reset();
  auto from_clock = service(false, fixed);
  EXPECT_EQ(from_clock.resolve_base_date(std::nullopt), fd_day(2026, 12, 15));
  EXPECT_EQ(from_clock.resolve_base_date(std::nullopt), fd_day(2026, 12, 15));
  EXPECT_EQ(clock_calls, 2);  // asked anew at every request
}

// A list that is present but empty differs from one that is not set: it offers no provider at all.
// The connected primary is then of no use, and the request is refused before the adapter is
// called.
TEST_F(FlowServiceTest, EmptyPublicListLeavesNoProviderToRoute) {
  fd::EvidenceServiceOptions options;
  options.public_providers = std::vector<std::string>{};
  auto svc = service(false, options);
  EXPECT_TRUE(svc.context().caps.empty());
  auto result = svc.investor_flow_batch({"005930"}, {});
  EXPECT_FALSE(result.ok);
  EXPECT_EQ(result.error_code, "provider_not_configured");
  EXPECT_EQ(kiwoom->flow_calls, 0);
}

// With a null runtime the factory is run by the first request, not by the constructor. The flow
// and the pressure request then share the one runtime, so the count stays at one.
TEST_F(FlowServiceTest, RuntimeIsBuiltOnceAtTheFirstRequest) {
  int built = 0;
  fd::EvidenceServiceOptions options;
  options.base_date = kFdDay;
  options.runtime_factory = [&]() -> std::shared_ptr<ProviderRuntimeInterface> {
    ++built;
    return runtime;
  };
  fd::EvidenceService svc(nullptr, options);
  EXPECT_EQ(built, 0);
  EXPECT_TRUE(svc.investor_flow("005930", {}).ok);
  EXPECT_TRUE(svc.supply_pressure("005930", fd::PressureQuery{}).blocks.empty());
  EXPECT_EQ(built, 1);
}

// The provider is routed but the runtime gives no adapter for it. The warning depends on the
// credential issue: without one it says that the broker is not connected, with
// "credential_missing" it says that the keychain holds no credentials. The provider is named in
// the refusal, unlike the case where no primary is set.
TEST_F(FlowServiceTest, MissingAdapterIsRefusedWithTheCredentialText) {
  runtime->withhold(std::nullopt);
  EXPECT_EQ(service().investor_flow("005930", {}).warnings,
            (std::vector<std::string>{"키움증권 연결이 없어요. 증권사 연결 후 다시 시도하세요."}));
  runtime->withhold("credential_missing");
  auto result = service().investor_flow("005930", {});
  EXPECT_FALSE(result.ok);
  EXPECT_EQ(result.error_code, "provider_not_configured");
  EXPECT_EQ(result.provider, "kiwoom");
  ASSERT_EQ(result.warnings.size(), 1u);
  EXPECT_EQ(result.warnings[0], "키움증권 자격 증명이 키체인에 없어요. 증권사 연결을 다시 해 주세요.");
  // every contract key unavailable with the refusal's code; unit follows the measure
  ASSERT_EQ(result.data_availability["unavailable"].size(), 3u);
  EXPECT_EQ(result.data_availability["unavailable"][2]["reason"], "provider_not_configured");
  EXPECT_EQ(result.coverage, (Json{{"rows", 0}, {"complete", false}}));
}

// The product runtime over a keychain that fails every call: codes in the cache are answered
// without any key; a code the broker must be asked for, and supply pressure, refuse as before.
TEST_F(FlowServiceTest, CachedFlowNeedsNoKeys) {
  EXPECT_TRUE(service().investor_flow_batch({"005930", "000660"}, {}).ok);  // fills the cache
  ASSERT_EQ(kiwoom->flow_calls, 2);

  Json state = default_state_v2();
  state["data_source_mode"] = "auto";
  ProfileUpdate update;
  update.credential_ref = "r1";
  update.verified = true;
  update.capabilities = Json{{"auth", "available"}};
  // The connection has to match the one the fake runtime stored the entries under, kiwoom's "real"
  // profile at its first generation, because an entry from another generation is discarded instead
  // of being returned.
  save_state_v2(set_primary_v2(connect_profile_v2(state, "kiwoom", "real", update), "kiwoom"), home.path());
  auto keychain = std::make_shared<MemoryKeychain>();
  keychain->fail_everything();
  fd::EvidenceService svc = product_service(keychain);

  auto hit = svc.investor_flow_batch({"005930", "000660"}, {});
  EXPECT_TRUE(hit.ok);
  EXPECT_EQ(hit.coverage["from_cache_entities"], 2);
  EXPECT_EQ(hit.records.size(), 2u);
  EXPECT_TRUE(keychain->calls().empty());

  const std::string refusal = credential_issue_message("kiwoom", std::string("keychain_unavailable"));
  // One code outside the cache is enough to need the broker, and the batch is then refused as a
  // whole although 005930 is cached.
  auto miss = svc.investor_flow_batch({"005930", "035720"}, {});
  EXPECT_FALSE(miss.ok);
  EXPECT_EQ(miss.error_code, "provider_not_configured");
  EXPECT_EQ(miss.warnings, std::vector<std::string>{refusal});
  // Pressure has no cache to answer from, so even a query without kinds asks for the adapter and
  // meets the failing keychain.
  auto pressure = svc.supply_pressure_batch({"005930"}, fd::PressureQuery{});
  EXPECT_FALSE(pressure.ok);
  EXPECT_EQ(pressure.warnings, std::vector<std::string>{refusal});
  EXPECT_EQ(kiwoom->flow_calls, 2);
}

// A state file that is there but cannot be read routes nothing, not even to the cache: the
// refusal names the file instead of saying that no broker is connected.
TEST_F(FlowServiceTest, UnreadableStateIsSaidNotTakenForNoBroker) {
  EXPECT_TRUE(service().investor_flow_batch({"005930"}, {}).ok);  // fills the cache
  const auto file = home.path() / "broker_state.json";
  // The text stops after a comma, so the file exists and can be opened but does not parse as JSON.
  connections::test::write_bytes(file, R"({"state_version": 2, "routing_generation": 1, "data_source_mode": "auto", )");
  auto keychain = std::make_shared<MemoryKeychain>();
  fd::EvidenceService svc = product_service(keychain);
  const std::string said = "연결 상태 파일을 읽을 수 없어요: " + file.string() + " (손상된 JSON이에요: ";
  auto flow = svc.investor_flow_batch({"005930"}, {});
  EXPECT_FALSE(flow.ok);
  EXPECT_EQ(flow.error_code, "state_unreadable");
  ASSERT_EQ(flow.warnings.size(), 1u);
  // rfind with position 0 tests for a prefix. The parser's own words follow it, and the test does
  // not depend on them.
  EXPECT_EQ(flow.warnings[0].rfind(said, 0), 0u) << flow.warnings[0];
  auto pressure = svc.supply_pressure_batch({"005930"}, fd::PressureQuery{});
  EXPECT_FALSE(pressure.ok);
  EXPECT_EQ(pressure.error_code, "state_unreadable");
  ASSERT_EQ(pressure.warnings.size(), 1u);
  EXPECT_EQ(pressure.warnings[0].rfind(said, 0), 0u) << pressure.warnings[0];
  EXPECT_TRUE(keychain->calls().empty());
  EXPECT_EQ(kiwoom->flow_calls, 1);
}

// The split is looked up by the adapter's provider id, not by asking the adapter. For kis two of
// the three contract keys are returned and the third is listed with its reason; for a provider
// without tables all three are unavailable.
TEST(FlowServiceCore, AvailabilitySplitsTheAdapterTable) {
  FdAdapter kis("kis");
  auto [returned, unavailable] = fd::flow_availability(kis);
  EXPECT_EQ(returned, (std::vector<std::string>{"kr.investor_flow.daily.total", "kr.investor_flow.daily.buy_sell"}));
  EXPECT_EQ(unavailable, (Json::array({Json{{"capability", "kr.investor_flow.daily.breakdown"},
                                            {"reason", "unsupported_by_selected_provider"}}})));
  FdAdapter toss("toss");  // no adapter tables at all
  EXPECT_EQ(fd::flow_availability(toss).second.size(), 3u);
}

// ---------------------------------------------------------------------------------------
// investor flow

TEST_F(FlowServiceTest, DaysAreClampedToOneThroughHundredTwenty) {
  // The cache is left out so that each pass reaches the adapter. With it, the second one-day
  // request (-3 after 0) would be answered from the first one's entry, and the request log would
  // not show how -3 was clamped.
  auto svc = service(false);
  for (auto [days, expected] : std::vector<std::pair<std::int64_t, std::int64_t>>{{0, 1}, {-3, 1}, {20, 20}, {500, 120}}) {
    fd::FlowQuery q;
    q.days = days;
    auto result = svc.investor_flow("005930", q);
    ASSERT_TRUE(result.ok);
    EXPECT_EQ(kiwoom->flow_requests.back().row_limit, expected) << days;
    EXPECT_EQ(kiwoom->flow_requests.back().base_date, kFdDay);
  }
}

// With no primary, automatic routing has no provider to name, so the field stays empty and no
// adapter is called. The failures list the cleaned codes: the padded repeat of 005930 does not add
// a third entry.
TEST_F(FlowServiceTest, AutoWithoutPrimaryIsRefusedForEveryCode) {
  runtime->set_primary(std::nullopt);
  auto result = service().investor_flow_batch({"005930", " 005930 ", "000660"}, {});
  EXPECT_FALSE(result.ok);
  EXPECT_EQ(result.error_code, "provider_not_configured");
  EXPECT_EQ(result.provider, std::nullopt);
  EXPECT_EQ(fd_failure_codes(result.entity_failures), (std::vector<std::string>{"005930", "000660"}));
  EXPECT_EQ(result.warnings, (std::vector<std::string>{"연결된 증권사가 없습니다. 상세 수급은 증권사 Open API 연결이 필요합니다."}));
  EXPECT_EQ(kiwoom->flow_calls, 0);
}

// An explicit source is not quietly replaced by another provider. The request for kis is refused
// with kiwoom named as the alternative, neither adapter is called, and the unit still follows the
// requested measure, net_amount giving KRW_million, although no row was fetched.
TEST_F(FlowServiceTest, ExplicitSourceStillGatedIsRefusedForEveryCodeNamingTheAlternative) {
  // kis's investor flow is still closed in this catalogue, kiwoom's is open
  static const ProviderRegistry reg = connections::test::test_registry({{"kiwoom", "kr_investor_flow"}});
  const investor_flow::routing::EvidenceCatalogue catalogue{evidence_adapters(), reg};
  // Replaces the runtime made by the fixture, so the connections and the primary set up there have
  // to be made again. The runtime keeps a reference to the registry, which is why that is static.
  runtime = std::make_shared<FdRuntime>(reg);
  auto kis = std::make_shared<FdAdapter>("kis");
  runtime->connect("kiwoom", kiwoom);
  runtime->connect("kis", kis);
  runtime->set_primary("kiwoom");
  fd::EvidenceServiceOptions options;
  options.catalogue = &catalogue;
  fd::FlowQuery query;
  query.source = "kis";
  query.measure = "net_amount";
  auto result = service(false, options).investor_flow_batch({"005930", "000660"}, query);
  EXPECT_FALSE(result.ok);
  EXPECT_EQ(result.error_code, "unverified_by_selected_provider");
  EXPECT_EQ(result.provider, "kis");
  EXPECT_EQ(result.profile, std::nullopt);
  EXPECT_EQ(result.alternative_provider, "kiwoom");
  EXPECT_EQ(result.measure, "net_amount");
  EXPECT_EQ(result.unit, "KRW_million");
  EXPECT_EQ(result.coverage, (Json{{"rows", 0}, {"complete", false}}));
  EXPECT_EQ(result.data_availability["unavailable"].size(), 3u);
  EXPECT_EQ(fd_failure_codes(result.entity_failures), (std::vector<std::string>{"005930", "000660"}));
  EXPECT_EQ(result.entity_failures[1].reason, "unverified_by_selected_provider");
  EXPECT_EQ(kis->flow_calls + kiwoom->flow_calls, 0);
}

// Each fetch waits until three are under way. Run one after another, the first two would each wait
// five seconds and throw, while the third would bring the count to three and succeed. One good
// stock is enough for ok to be true, so the empty failure list and the three records are what
// prove the fetches overlapped.
TEST_F(FlowServiceTest, PendingCodesAreFetchedSideBySide) {
  FdGate gate(3);
  kiwoom->on_flow = [&](const std::string& code, const InvestorFlowRequest& r) {
    if (!gate.arrive_and_wait()) throw std::runtime_error("fetched one after another");
    return fd_dataset(code, static_cast<int>(*r.row_limit), r.base_date);
  };
  auto result = service(false).investor_flow_batch({"005930", "000660", "035420"}, {});
  EXPECT_TRUE(result.ok);
  EXPECT_TRUE(result.entity_failures.empty());
  EXPECT_EQ(result.records.size(), 3u);
}

// A request that fetches takes two snapshots, one to route and one afterwards to see that the
// connection has not changed. A request answered wholly from the cache has nothing to check and
// takes one, so the total goes from 2 to 3. The 40 rows are two stocks at the default of twenty
// days.
TEST_F(FlowServiceTest, BatchWhollyFromTheCacheMakesNoCallAndNoSecondSnapshot) {
  auto svc = service();
  auto first = svc.investor_flow_batch({"005930", "000660"}, {});
  ASSERT_TRUE(first.ok);
  EXPECT_EQ(kiwoom->flow_calls, 2);
  EXPECT_EQ(runtime->snapshots, 2);  // the request's own and the generation check
  auto second = svc.investor_flow_batch({"005930", "000660"}, {});
  EXPECT_EQ(kiwoom->flow_calls, 2);
  EXPECT_EQ(runtime->snapshots, 3);
  EXPECT_EQ(second.coverage["from_cache_entities"], 2);
  EXPECT_EQ(second.coverage["returned_entities"], 2);
  EXPECT_EQ(second.coverage["rows"], 40);
  EXPECT_EQ(second.records[0].coverage.value["from_cache"], true);
  EXPECT_EQ(second.records[1].rows, first.records[1].rows);
}

// 005930 comes from the cache and only 000660 is fetched, but the connection changes during that
// fetch. Both are dropped, because an answer must not mix rows from before and after the change.
// The script is set after the first request, so that one is stored undisturbed and its file is the
// one still counted at the end.
TEST_F(FlowServiceTest, GenerationMovingDuringFetchesDropsEverythingCachedToo) {
  auto svc = service();
  ASSERT_TRUE(svc.investor_flow("005930", {}).ok);  // cached now
  kiwoom->on_flow = [&](const std::string& code, const InvestorFlowRequest& r) {
    runtime->bump("kiwoom");
    return fd_dataset(code, static_cast<int>(*r.row_limit), r.base_date);
  };
  auto result = svc.investor_flow_batch({"005930", "000660"}, {});
  EXPECT_FALSE(result.ok);
  EXPECT_EQ(result.error_code, "provider_changed_during_request");
  EXPECT_EQ(result.provider, "kiwoom");
  EXPECT_EQ(result.profile, "real");
  EXPECT_TRUE(result.records.empty());
  EXPECT_EQ(fd_failure_codes(result.entity_failures), (std::vector<std::string>{"005930", "000660"}));
  EXPECT_EQ(result.entity_failures[0].reason, "provider_changed_during_request");
  EXPECT_EQ(result.warnings,
            (std::vector<std::string>{"조회 중 kiwoom 연결이 변경되어 결과를 반환하지 않습니다. 다시 요청해 주세요."}));
  EXPECT_EQ(cache_files(), 1u);  // the fetched stock was not stored
}

// A broker error passes its code on as the stock's reason, here rate_limited, while an exception
// without a code becomes provider_unavailable. Two of four stocks are enough for ok, but coverage
// is then incomplete. Warnings are joined in the order the codes were asked for, not the order the
// fetches finished, and the shared one appears once.
TEST_F(FlowServiceTest, OneStockFailingKeepsTheOthersAndWarningsComeOnce) {
  kiwoom->on_flow = [&](const std::string& code, const InvestorFlowRequest& r) {
    if (code == "000660") throw BrokerHttpError("rate_limited", "요청 한도 초과", 429);
    if (code == "035420") throw std::runtime_error("no status");
    auto d = fd_dataset(code, static_cast<int>(*r.row_limit), r.base_date);
    d.warnings = {"공통 경고", "종목 경고 " + code};
    return d;
  };
  auto result = service(false).investor_flow_batch({"005930", "000660", "035420", "005380"}, {});
  EXPECT_TRUE(result.ok);
  EXPECT_EQ(result.error_code, std::nullopt);
  EXPECT_EQ(result.coverage["complete"], false);
  EXPECT_EQ(result.coverage["requested_entities"], 4);
  EXPECT_EQ(result.coverage["returned_entities"], 2);
  EXPECT_EQ(result.entity_failures,
            (std::vector<fd::EntityFailure>{{"000660", "rate_limited"}, {"035420", "provider_unavailable"}}));
  EXPECT_EQ(result.warnings, (std::vector<std::string>{"공통 경고", "종목 경고 005930", "종목 경고 005380"}));
  EXPECT_EQ(result.data_availability["returned"],
            Json::array({"kr.investor_flow.daily.total", "kr.investor_flow.daily.breakdown"}));
}

// The single form reports the stock's own reason where a batch would say all_entities_failed. The
// padded code checks that the failure is found under the trimmed code. The broker's message text
// is not passed on as a warning.
TEST_F(FlowServiceTest, SingleStockTakesItsOwnFailureReason) {
  kiwoom->on_flow = [](const std::string&, const InvestorFlowRequest&) -> InvestorFlowDataset {
    throw BrokerHttpError("entity_not_found", "없는 종목");
  };
  for (const char* code : {"005930", " 005930 "}) {
    auto result = service(false).investor_flow(code, {});
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.error_code, "entity_not_found") << code;
    EXPECT_TRUE(result.warnings.empty());
  }
}

// The service passes the measure on unchecked and the adapter rejects it. Routing succeeded, so
// the unavailable list holds only the one key kiwoom's table does not offer, not all three as in a
// routing refusal. A measure without a known unit falls back to shares.
TEST_F(FlowServiceTest, UnknownMeasureFailsEveryStockAsUnavailable) {
  kiwoom->on_flow = [](const std::string&, const InvestorFlowRequest& r) -> InvestorFlowDataset {
    throw InvalidValueError("지원하지 않는 measure: " + r.measure.value_or(""));
  };
  fd::FlowQuery q;
  q.measure = "gross";
  auto result = service(false).investor_flow_batch({"005930", "000660"}, q);
  EXPECT_FALSE(result.ok);
  EXPECT_EQ(result.error_code, "all_entities_failed");
  EXPECT_EQ(result.unit, "shares");
  EXPECT_EQ(result.entity_failures[1].reason, "provider_unavailable");
  EXPECT_TRUE(result.data_availability["returned"].empty());
  EXPECT_EQ(result.data_availability["unavailable"].size(), 1u);
}

// CancelledError must not be turned into a stock's failure reason as other exceptions are. The
// check inside the script also needs the call to be visible wherever the fetch runs: if it were
// not, the runtime_error after it would be recorded as an ordinary failure and no exception would
// reach the caller.
TEST_F(FlowServiceTest, CancelledCallEndsTheRequestInsteadOfFailingStocks) {
  CallContext call;
  CallScope scope(&call);
  kiwoom->on_flow = [&](const std::string&, const InvestorFlowRequest&) -> InvestorFlowDataset {
    call.cancel();
    check_current_call();  // what the broker client does before each request
    throw std::runtime_error("not reached");
  };
  kiwoom->on_pressure = [&](const std::string&, const SupplyPressureRequest&) -> FlowMap<PressureBlock> {
    call.cancel();
    check_current_call();
    return {};
  };
  auto svc = service();
  EXPECT_THROW(svc.investor_flow_batch({"005930", "000660"}, {}), CancelledError);
  EXPECT_EQ(cache_files(), 0u);
  EXPECT_THROW(svc.supply_pressure_batch({"005930"}, fd_kinds({"short_selling"})), CancelledError);
}

// Blank codes are dropped, leaving nothing to fetch. The provider is still resolved, coverage
// counts as complete because none of zero stocks is missing, and yet the result is not ok, since
// no record came back.
TEST_F(FlowServiceTest, EmptyCodeListStillRoutes) {
  auto result = service(false).investor_flow_batch({" ", ""}, {});
  EXPECT_FALSE(result.ok);
  EXPECT_EQ(result.error_code, "all_entities_failed");
  EXPECT_EQ(result.provider, "kiwoom");
  EXPECT_EQ(result.coverage["complete"], true);
  EXPECT_EQ(result.coverage["requested_entities"], 0);
}

// ---------------------------------------------------------------------------------------
// cache glue

TEST_F(FlowServiceTest, WithoutCacheEveryCodeIsFetchedAndNoFileWritten) {
  // Neither creating the cache object nor a service without it makes the folder, so its absence
  // shows that nothing was written.
  auto svc = service(false);
  svc.investor_flow("005930", {});
  svc.investor_flow("005930", {});
  EXPECT_EQ(kiwoom->flow_calls, 2);
  EXPECT_FALSE(std::filesystem::exists(cache->root()));
}

// A code with a slash or two dots could lead a file path out of its folder, so such codes get no
// entry. They are still fetched and answered, which makes two codes in two rounds four calls.
TEST_F(FlowServiceTest, UnsafeCodeIsNeverCached) {
  auto svc = service();
  for (int i = 0; i < 2; ++i) {
    EXPECT_TRUE(svc.investor_flow("00/593", {}).ok);
    EXPECT_TRUE(svc.investor_flow("00..93", {}).ok);
  }
  EXPECT_EQ(kiwoom->flow_calls, 4);
  EXPECT_EQ(cache_files(), 0u);
}

// The measure is part of the cache key, so one stock has a file per measure. Without that, the
// second request would be answered with share counts for a query about amounts. After two fetches
// both measures are hits, each with its own unit.
TEST_F(FlowServiceTest, MeasuresAreCachedApart) {
  kiwoom->on_flow = [](const std::string& code, const InvestorFlowRequest& r) {
    auto d = fd_dataset(code, static_cast<int>(*r.row_limit), r.base_date);
    d.measure = *r.measure;
    d.unit = *unit_by_measure(*r.measure);
    return d;
  };
  auto svc = service();
  fd::FlowQuery amount;
  amount.measure = "net_amount";
  svc.investor_flow("005930", {});
  svc.investor_flow("005930", amount);
  EXPECT_EQ(kiwoom->flow_calls, 2);
  EXPECT_EQ(cache_files(), 2u);
  auto hit = svc.investor_flow("005930", amount);
  EXPECT_EQ(kiwoom->flow_calls, 2);
  EXPECT_EQ(hit.unit, "KRW_million");
  EXPECT_EQ(svc.investor_flow("005930", {}).unit, "shares");
  EXPECT_EQ(kiwoom->flow_calls, 2);
}

// Five days from 12-16 bring 12-16, 12-15, 12-14, 12-11 and 12-10, of which the first is
// provisional and is left out of the entry. The same query therefore has to be fetched again,
// while four days from 12-15 are covered by the four final rows and make no call.
TEST_F(FlowServiceTest, ProvisionalNewestRowIsNotStoredSoTheBaseDayIsFetchedAgain) {
  kiwoom->on_flow = [](const std::string& code, const InvestorFlowRequest& r) {
    return fd_dataset(code, static_cast<int>(*r.row_limit), r.base_date, true);
  };
  auto svc = service();
  fd::FlowQuery q;
  q.days = 5;
  auto fetched = svc.investor_flow("005930", q);
  EXPECT_EQ(fetched.records[0].rows.front().data_state, "provisional");
  // the base day is a trading day the file does not hold: never an answer that ends before it
  auto again = svc.investor_flow("005930", q);
  EXPECT_EQ(kiwoom->flow_calls, 2);
  EXPECT_EQ(again.records[0].rows.front().date, kFdDay);
  // the day before is held whole
  q.base_date = fd_day(2026, 12, 15);
  q.days = 4;
  auto hit = svc.investor_flow("005930", q);
  EXPECT_EQ(kiwoom->flow_calls, 2);
  ASSERT_EQ(hit.records[0].rows.size(), 4u);
  EXPECT_EQ(hit.records[0].rows.front().date, fd_day(2026, 12, 15));
  EXPECT_EQ(hit.records[0].data_state, "final");
  EXPECT_EQ(hit.coverage["from_cache"], true);
  EXPECT_EQ(hit.coverage["rows"], 4);
}

// Entries for one stock are merged, but a hit needs each trading day of the window, not just
// enough rows. After the first two fetches the cache holds 12-01 to 12-03 and 12-08 to 12-10: six
// rows, yet six days from 12-10 must include 12-07 and 12-04, so the third step fetches. The
// eight-day window is then complete, and the ninth day, 11-30, costs the fourth call.
TEST_F(FlowServiceTest, CacheAnswersOnlyForAWholeWindowOfTradingDays) {
  auto svc = service();
  const auto ask = [&](std::int64_t days, Day base) {
    fd::FlowQuery q;
    q.days = days;
    q.base_date = base;
    auto result = svc.investor_flow("005930", q);
    std::vector<std::string> dates;
    for (const auto& row : result.records.at(0).rows) dates.push_back(format_iso_day(row.date));
    return dates;
  };
  struct Step {
    std::int64_t days;
    Day base;
    int calls_after;
    std::vector<std::string> dates;
  };
  const std::vector<Step> steps{
      {3, fd_day(2026, 12, 3), 1, {"2026-12-03", "2026-12-02", "2026-12-01"}},
      {3, fd_day(2026, 12, 10), 2, {"2026-12-10", "2026-12-09", "2026-12-08"}},
      // six rows are stored on or before 12-10, but 12-07 and 12-04 are not among them
      {6, fd_day(2026, 12, 10), 3,
       {"2026-12-10", "2026-12-09", "2026-12-08", "2026-12-07", "2026-12-04", "2026-12-03"}},
      {6, fd_day(2026, 12, 10), 3,
       {"2026-12-10", "2026-12-09", "2026-12-08", "2026-12-07", "2026-12-04", "2026-12-03"}},
      // a Saturday inside what the stored fetches walked: the broker had no row on it
      {2, fd_day(2026, 12, 5), 3, {"2026-12-04", "2026-12-03"}},
      // three answers that together hold every day of the window
      {8, fd_day(2026, 12, 10), 3,
       {"2026-12-10", "2026-12-09", "2026-12-08", "2026-12-07", "2026-12-04", "2026-12-03", "2026-12-02",
        "2026-12-01"}},
      {9, fd_day(2026, 12, 10), 4,
       {"2026-12-10", "2026-12-09", "2026-12-08", "2026-12-07", "2026-12-04", "2026-12-03", "2026-12-02",
        "2026-12-01", "2026-11-30"}},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(format_iso_day(step.base) + " x" + std::to_string(step.days));
    EXPECT_EQ(ask(step.days, step.base), step.dates);
    EXPECT_EQ(kiwoom->flow_calls, step.calls_after);
  }
}

// What counts as a missing day is decided by what the broker sent, not by the trading calendar. A
// weekday without a row inside a fetched range is a known gap and does not force another call, and
// a row on a Saturday is kept. The current day is the exception, because its row may still arrive.
TEST_F(FlowServiceTest, TheCacheHoldsTheDaysTheBrokerSentNotTheCalendars) {
  // 2026-12-17 12:00 in Seoul, a Thursday in session
  set_clock(std::make_shared<FixedClock>(date::sys_days{date::year{2026} / 12 / 17} + std::chrono::hours(3)));
  // Puts the clock back on every way out of the test body, including a throw from records.at(0),
  // so later tests do not run in December 2026.
  struct ClockReset {
    ~ClockReset() { set_clock(nullptr); }
  } reset;
  // the broker has no row on Wednesday 12-09 (a halt) and one on Saturday 12-05; today's row
  // comes only once `today_sent` is set
  bool today_sent = false;
  kiwoom->on_flow = [&](const std::string& code, const InvestorFlowRequest& r) {
    std::vector<Day> broker_days;
    // Walks back from the base date until enough days with rows are found. Five from 12-10 give
    // 12-10, 12-08, 12-07, 12-05 and 12-04: 12-09 is skipped as the halt and 12-06 as a Sunday.
    for (Day d = r.base_date; broker_days.size() < static_cast<std::size_t>(*r.row_limit);
         d = Day{date::sys_days{d} - date::days{1}}) {
      const bool weekday = calendar::weekday_index(d) < 5;
      if (d == fd_day(2026, 12, 9) || (d == fd_day(2026, 12, 17) && !today_sent)) continue;
      if (weekday || d == fd_day(2026, 12, 5)) broker_days.push_back(d);
    }
    auto out = fd_dataset(code, static_cast<int>(broker_days.size()), r.base_date);
    // fd_dataset follows the KRX calendar, so its dates are replaced one by one with the broker's
    // own; the row counts match because it was asked for exactly that many.
    for (std::size_t i = 0; i < broker_days.size(); ++i) out.rows[i].date = broker_days[i];
    return out;
  };
  fd::EvidenceServiceOptions options;
  options.market_day = [] { return fd_day(2026, 12, 17); };
  auto svc = service(true, options);
  const auto ask = [&](std::int64_t days, Day base) {
    fd::FlowQuery q;
    q.days = days;
    q.base_date = base;
    auto result = svc.investor_flow("005930", q);
    std::vector<std::string> dates;
    for (const auto& row : result.records.at(0).rows) dates.push_back(format_iso_day(row.date));
    EXPECT_EQ(fd::dataset_completeness(result.records.at(0)), "complete");
    return std::pair{dates, result.coverage.value("from_cache", false)};
  };
  struct Step {
    std::int64_t days;
    Day base;
    int calls_after;
    bool cached;
    std::vector<std::string> dates;
  };
  const std::vector<Step> steps{
      {5, fd_day(2026, 12, 10), 1, false, {"2026-12-10", "2026-12-08", "2026-12-07", "2026-12-05", "2026-12-04"}},
      {5, fd_day(2026, 12, 10), 1, true, {"2026-12-10", "2026-12-08", "2026-12-07", "2026-12-05", "2026-12-04"}},
      {3, fd_day(2026, 12, 9), 1, true, {"2026-12-08", "2026-12-07", "2026-12-05"}},
      {2, fd_day(2026, 12, 6), 1, true, {"2026-12-05", "2026-12-04"}},
      // today without a row yet: the row may still come, so today is asked again
      {2, fd_day(2026, 12, 17), 2, false, {"2026-12-16", "2026-12-15"}},
      {2, fd_day(2026, 12, 17), 3, false, {"2026-12-16", "2026-12-15"}},
      {2, fd_day(2026, 12, 16), 3, true, {"2026-12-16", "2026-12-15"}},
  };
  // The first fetch covers 12-10 back to 12-04, which answers the next three steps, including
  // those based on 12-09 and 12-06, days without a row. A base of 12-17 is fetched twice because
  // no row for it has come, yet those fetches store 12-16 and 12-15, so the last step is a hit.
  for (const auto& step : steps) {
    SCOPED_TRACE(format_iso_day(step.base) + " x" + std::to_string(step.days));
    const auto [dates, cached] = ask(step.days, step.base);
    EXPECT_EQ(dates, step.dates);
    EXPECT_EQ(cached, step.cached);
    EXPECT_EQ(kiwoom->flow_calls, step.calls_after);
  }
  // once today's row has come, today is whole
  today_sent = true;
  // This fetch is the fourth and brings a final row for 12-17, after which the same question is
  // answered from the cache.
  EXPECT_EQ(ask(2, fd_day(2026, 12, 17)).first, (std::vector<std::string>{"2026-12-17", "2026-12-16"}));
  EXPECT_EQ(ask(2, fd_day(2026, 12, 17)).second, true);
  EXPECT_EQ(kiwoom->flow_calls, 4);
}

// The entry comes from a twenty-day fetch with two pages and a warning about 12-16. The hit covers
// three days from 12-15, so its counts are worked out anew as 3 of 3, the page count is gone, and
// the warning about a day outside the answer is not repeated.
TEST_F(FlowServiceTest, AHitDescribesItsOwnAnswer) {
  kiwoom->on_flow = [](const std::string& code, const InvestorFlowRequest& r) {
    auto out = fd_dataset(code, static_cast<int>(*r.row_limit), r.base_date, true);
    out.coverage = FlowFacts(Json{{"pages", 2}, {"rows", *r.row_limit}, {"complete", true}, {"requested_rows", *r.row_limit}});
    out.warnings = {"2026-12-16 는 아직 정산 전입니다."};
    return out;
  };
  auto svc = service();
  fd::FlowQuery q;
  q.days = 20;
  ASSERT_TRUE(svc.investor_flow("005930", q).ok);
  q.days = 3;
  q.base_date = fd_day(2026, 12, 15);
  auto hit = svc.investor_flow("005930", q);
  EXPECT_EQ(kiwoom->flow_calls, 1);
  ASSERT_EQ(hit.records.size(), 1u);
  EXPECT_EQ(hit.records[0].coverage.value,
            (Json{{"rows", 3}, {"complete", true}, {"requested_rows", 3}, {"from_cache", true}}));
  EXPECT_TRUE(hit.records[0].warnings.empty());
  EXPECT_TRUE(hit.warnings.empty());
  EXPECT_EQ(hit.coverage, hit.records[0].coverage.value);
}

// An answer is stored only if nothing in its coverage speaks against it. The complete flag alone
// is not enough: unreadable rows or conflicting dates make the dataset partial even when the flag
// is true. Storing one would let later hits present a gap as a whole window.
TEST_F(FlowServiceTest, PartialAnswersLeaveTheCacheAlone) {
  struct Case {
    const char* name;
    Json coverage;
    bool stored;
  };
  const std::vector<Case> cases{
      {"whole", Json{{"rows", 5}, {"complete", true}}, true},
      {"walk cut short", Json{{"rows", 5}, {"complete", false}}, false},
      {"unreadable rows", Json{{"rows", 5}, {"complete", true}, {"unreadable_rows", 4}}, false},
      {"dates in conflict", Json{{"rows", 5}, {"complete", true}, {"conflicting_dates", Json::array({"2026-12-15"})}},
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts with an empty cache, so the file count belongs to it alone and no earlier
    // entry can answer.
    std::filesystem::remove_all(cache->root());
    kiwoom->on_flow = [&](const std::string& code, const InvestorFlowRequest& r) {
      auto out = fd_dataset(code, static_cast<int>(*r.row_limit), r.base_date);
      out.coverage = FlowFacts(c.coverage);
      return out;
    };
    fd::FlowQuery q;
    q.days = 5;
    auto result = service().investor_flow("005930", q);
    EXPECT_EQ(fd::dataset_completeness(result.records.at(0)), c.stored ? "complete" : "partial");
    EXPECT_EQ(cache_files(), c.stored ? 1u : 0u);
  }
}

// A base date after the current market day is refused with an exception, not with a result that is
// not ok, and the message names the latest trading day to use. The second half checks that an
// entry's fetched_for stops at its newest stored row, so a day that was asked for but not settled
// is not treated as covered.
TEST_F(FlowServiceTest, ABaseDateAfterTodayIsRefusedAndNoEntryVouchesPastItsRows) {
  // 2026-12-17 12:00 in Seoul, a Thursday in session
  set_clock(std::make_shared<FixedClock>(date::sys_days{date::year{2026} / 12 / 17} + std::chrono::hours(3)));
  struct ClockReset {
    ~ClockReset() { set_clock(nullptr); }
  } reset;
  fd::EvidenceServiceOptions options;
  options.market_day = [] { return fd_day(2026, 12, 17); };
  auto svc = service(true, options);
  fd::FlowQuery q;
  q.base_date = fd_day(2026, 12, 18);
  EXPECT_EQ(fd_message_of([&] { svc.investor_flow("005930", q); }),
            "기준일 2026-12-18은 아직 오지 않은 날이에요. 가장 최근 거래일은 2026-12-17이에요. base_date를 비우거나 "
            "그날 이전으로 넣어 주세요.");
  // The same query without a date takes the market day and goes through, so the refusal that
  // follows is due to the date and not to the kind.
  EXPECT_EQ(fd_message_of([&] { svc.supply_pressure("005930", fd_kinds({"credit"})); }), "(no error)");
  fd::PressureQuery later = fd_kinds({"credit"});
  later.base_date = fd_day(2027, 1, 4);
  EXPECT_NE(fd_message_of([&] { svc.supply_pressure("005930", later); }).find("2026-12-17"), std::string::npos);
  EXPECT_EQ(kiwoom->flow_calls, 0);

  // today's row is not settled yet: the entry vouches for yesterday only
  kiwoom->on_flow = [](const std::string& code, const InvestorFlowRequest& r) {
    return fd_dataset(code, static_cast<int>(*r.row_limit), r.base_date, true);
  };
  q.base_date = fd_day(2026, 12, 17);
  q.days = 3;
  ASSERT_TRUE(svc.investor_flow("005930", q).ok);
  // Reads the stored entry directly, giving the connection state that a fresh FdRuntime reports,
  // generation 1, since the entry is tied to the generation it was stored under.
  const auto entry = cache->get(*svc.flow_key("kiwoom", "real", "005930", "net_quantity"),
                                {.connected = true, .generation = 1});
  ASSERT_TRUE(entry);
  EXPECT_EQ((*entry)["fetched_for"], "2026-12-16");
  ASSERT_TRUE(svc.investor_flow("005930", q).ok);
  EXPECT_EQ(kiwoom->flow_calls, 2);
}

// The generation is 1 before and after, and only the credential reference changes, from r1 to r2.
// Comparing generations alone would accept the answer and write it back into the folder just
// removed, leaving data of the old connection behind. The missing folder shows that the check
// comes before the store.
TEST_F(FlowServiceTest, AConnectionMadeAgainAtTheSameGenerationDropsTheAnswer) {
  auto svc = service();
  // disconnected and connected again while the broker answers: the cache folder is gone
  kiwoom->on_flow = [&](const std::string& code, const InvestorFlowRequest& r) {
    cache->remove_provider("kiwoom");
    runtime->recreate("kiwoom");
    return fd_dataset(code, static_cast<int>(*r.row_limit), r.base_date);
  };
  auto flow = svc.investor_flow_batch({"005930"}, {});
  EXPECT_FALSE(flow.ok);
  EXPECT_EQ(flow.error_code, "provider_changed_during_request");
  EXPECT_TRUE(flow.records.empty());
  EXPECT_FALSE(std::filesystem::exists(cache->root() / "kiwoom"));

  // The same change during a pressure fetch, now from r2 to r3. Nothing is cached here, but the
  // blocks must still not be returned under the new connection.
  kiwoom->on_pressure = [&](const std::string&, const SupplyPressureRequest& r) {
    runtime->recreate("kiwoom");
    FlowMap<PressureBlock> out;
    for (const auto& kind : r.kinds) out.set(kind, fd_block(kind, "ok", "kiwoom", r.base_date));
    return out;
  };
  auto pressure = svc.supply_pressure_batch({"005930"}, fd_kinds({"credit"}));
  EXPECT_FALSE(pressure.ok);
  EXPECT_EQ(pressure.error_code, "provider_changed_during_request");
  EXPECT_TRUE(pressure.entities.empty());
}

// Ten rows are stored for 12-16. Four days are cut from the newest end of them, eleven need a
// second call because one row is missing, and four days from 12-17 need a third, since the entries
// say nothing about a day after the one they were fetched for.
TEST_F(FlowServiceTest, CacheHitsOnlyForCoveredBaseDateAndRowCount) {
  auto svc = service();
  fd::FlowQuery q;
  q.days = 10;
  svc.investor_flow("005930", q);
  q.days = 4;  // fewer rows than stored: the newest four
  auto smaller = svc.investor_flow("005930", q);
  EXPECT_EQ(kiwoom->flow_calls, 1);
  ASSERT_EQ(smaller.records[0].rows.size(), 4u);
  EXPECT_EQ(smaller.records[0].rows.front().date, kFdDay);
  q.days = 11;  // more than stored
  svc.investor_flow("005930", q);
  EXPECT_EQ(kiwoom->flow_calls, 2);
  q.days = 4;
  q.base_date = fd_day(2026, 12, 17);  // later than the entry was fetched for
  svc.investor_flow("005930", q);
  EXPECT_EQ(kiwoom->flow_calls, 3);
}

// The stale entry is removed when it is looked up, not when a new one replaces it. The fetch is
// made to fail so that nothing is stored afterwards, and the count of zero can only come from that
// removal.
TEST_F(FlowServiceTest, GenerationChangeDeletesTheEntry) {
  auto svc = service();
  svc.investor_flow("005930", {});
  ASSERT_EQ(cache_files(), 1u);
  runtime->bump("kiwoom");
  kiwoom->on_flow = [](const std::string&, const InvestorFlowRequest&) -> InvestorFlowDataset {
    throw BrokerHttpError("provider_unavailable", "down");
  };
  EXPECT_FALSE(svc.investor_flow("005930", {}).ok);
  EXPECT_EQ(kiwoom->flow_calls, 2);
  EXPECT_EQ(cache_files(), 0u);
}

// A payload that is valid JSON but cannot be turned into rows counts as a miss, so the stock is
// fetched. Unlike an entry of an old generation it is not deleted: with the fetch failing too, the
// file must still match byte for byte what the test wrote.
TEST_F(FlowServiceTest, DamagedEntryIsKeptAndTheStockFetched) {
  auto svc = service();
  svc.investor_flow("005930", {});
  auto key = *svc.flow_key("kiwoom", "real", "005930", "net_quantity");
  const auto path = cache->path_for(key);
  Json doc = Json::parse(connections::test::read_bytes(path));
  doc["payload"]["rows"][0]["close"] = "not a number";
  connections::test::write_bytes(path, doc.dump());
  kiwoom->on_flow = [](const std::string&, const InvestorFlowRequest&) -> InvestorFlowDataset {
    throw BrokerHttpError("rate_limited", "slow down");
  };
  auto result = svc.investor_flow("005930", {});
  EXPECT_EQ(kiwoom->flow_calls, 2);
  EXPECT_EQ(result.error_code, "rate_limited");
  // a failed fetch leaves what was stored as it was
  EXPECT_EQ(connections::test::read_bytes(path), doc.dump());
}

// The close is stored as text so that it returns as the same decimal, and a missing close is
// stored as null and not as zero. The symbol is not part of the payload; the reader gets it, with
// provider, profile and measure, from its caller.
TEST(FlowServicePayload, RoundTripKeepsExactCloseAndFillsGaps) {
  auto dataset = fd_dataset("005930", 2, kFdDay);
  dataset.rows[0].close = Decimal::parse("71200.5");
  dataset.rows[1].close.reset();
  Json payload = fd::dataset_to_cache(dataset);
  EXPECT_EQ(payload["rows"][0]["close"], "71200.5");
  EXPECT_EQ(payload["rows"][0]["date"], "2026-12-16");
  EXPECT_TRUE(payload["rows"][1]["close"].is_null());
  EXPECT_FALSE(payload.contains("symbol"));
  auto back = fd::dataset_from_cache(payload, "005930", "kiwoom", "real", "net_quantity");
  EXPECT_EQ(back.rows, dataset.rows);
  EXPECT_EQ(back.rows[0].close->to_sci_string(), "71200.5");
  EXPECT_EQ(back.coverage.value["from_cache"], true);

  // members the reader fills in
  Json sparse{{"rows", Json::array({Json{{"date", "2026-12-16"}, {"values", Json{{"individual", 5}}}}})}};
  // The unit is derived from the measure passed in. A missing row state is read as final, but a
  // missing balance flag as false, so a balance that was not recorded is not claimed.
  auto amount = fd::dataset_from_cache(sparse, "005930", "kiwoom", "real", "net_amount");
  EXPECT_EQ(amount.unit, "KRW_million");
  EXPECT_EQ(amount.rows[0].data_state, "final");
  EXPECT_FALSE(amount.rows[0].balance_ok);
  EXPECT_EQ(amount.market, "KR");
  EXPECT_EQ(amount.data_state, "final");
  EXPECT_EQ(fd::dataset_from_cache(sparse, "005930", "kiwoom", "real", "gross").unit, "shares");
}

// ---------------------------------------------------------------------------------------
// supply pressure

TEST_F(FlowServiceTest, KindsAreCleanedAndAnUnknownKindStopsTheRequest) {
  // Repeats are dropped and the caller's order is kept; an empty list stays empty and does not
  // stand for all kinds.
  EXPECT_EQ(fd::EvidenceService::clean_kinds({"credit", "credit", "cfd"}), (std::vector<std::string>{"credit", "cfd"}));
  EXPECT_TRUE(fd::EvidenceService::clean_kinds({}).empty());
  auto svc = service(false);
  EXPECT_EQ(fd_message_of([&] { svc.supply_pressure_batch({"005930"}, fd_kinds({"short_sale", "credit"})); }),
            "지원하지 않는 수급 종류: short_sale (지원: ('program_trading', 'short_selling', 'credit', "
            "'securities_lending', 'foreign_holding', 'cfd'))");
  // The kinds are checked before the runtime is asked for anything, so a misspelt kind is reported
  // the same way whatever the connection state.
  EXPECT_EQ(runtime->snapshots, 0);
  auto result = svc.supply_pressure_batch({"005930"}, fd_kinds({"cfd", "program_trading"}));
  const auto& entity = *result.entities.find("005930");
  // The entity keeps the order asked for, although its two blocks have different origins: cfd is a
  // state block made by the service, and program_trading, the only kind sent to the adapter, was
  // fetched.
  ASSERT_EQ(entity.size(), 2u);
  EXPECT_EQ(entity.begin()->first, "cfd");
  EXPECT_EQ(entity.begin()->second.status, "unsupported");
  EXPECT_EQ(entity.begin()->second.unavailable_reason, "not_provided_by_provider");
  EXPECT_EQ(kiwoom->pressure_requests.back().kinds, (std::vector<std::string>{"program_trading"}));
  EXPECT_EQ(kiwoom->pressure_requests.back().row_limit, 30);
}

// Neither request reaches the adapter. Without kinds each code still gets an entry, an empty one,
// and the result is not ok but has no error code, since nothing failed. Without codes there is no
// entity at all, and that is reported as all_entities_failed.
TEST_F(FlowServiceTest, EmptyKindsAndEmptyCodes) {
  auto svc = service(false);
  auto no_kinds = svc.supply_pressure_batch({"005930", "000660"}, fd_kinds({}));
  EXPECT_EQ(kiwoom->pressure_calls, 0);
  EXPECT_EQ(no_kinds.entities.size(), 2u);
  EXPECT_TRUE(no_kinds.entities.find("000660")->empty());
  EXPECT_TRUE(no_kinds.fallback_blocks.empty());
  EXPECT_EQ(no_kinds.coverage["complete"], true);
  EXPECT_FALSE(no_kinds.ok);
  EXPECT_EQ(no_kinds.error_code, std::nullopt);

  auto no_codes = svc.supply_pressure_batch({}, fd_kinds({"credit"}));
  EXPECT_EQ(kiwoom->pressure_calls, 0);
  EXPECT_TRUE(no_codes.entities.empty());
  EXPECT_EQ(no_codes.coverage["returned_entities"], 0);
  EXPECT_EQ(no_codes.error_code, "all_entities_failed");
}

// Without a primary each requested kind still gets a block saying why it is missing, with "none"
// in place of a provider name. The result's own provider stays empty, so code reading it must not
// expect the word there.
TEST_F(FlowServiceTest, PressureWithoutPrimaryNamesNone) {
  runtime->set_primary(std::nullopt);
  auto result = service(false).supply_pressure_batch({"005930"}, fd_kinds({"credit", "cfd"}));
  EXPECT_FALSE(result.ok);
  EXPECT_EQ(result.provider, std::nullopt);
  EXPECT_EQ(result.error_code, "provider_not_configured");
  const auto& block = *result.entities.find("005930")->find("credit");
  EXPECT_EQ(block.status, "not_configured");
  EXPECT_EQ(block.provider, "none");
  EXPECT_EQ(block.warnings, (std::vector<std::string>{"none 가 연결되어 있지 않습니다."}));
  EXPECT_EQ(result.fallback_blocks.size(), 2u);
  EXPECT_EQ(result.coverage, (Json{{"requested_kinds", 2}, {"fetched_kinds", 0}, {"requested_entities", 1},
                                   {"complete", false}}));
}

// Only two of the six kinds are sent to the kis adapter; the other four are answered with state
// blocks whose status and reason differ by kind. The two fetched blocks make the result ok, while
// coverage stays incomplete because of the other four.
TEST_F(FlowServiceTest, KisStateBlocksCarryTheirReasons) {
  auto kis = std::make_shared<FdAdapter>("kis");
  runtime->connect("kis", kis);
  runtime->set_primary("kis");
  auto result = service(false).supply_pressure_batch(
      {"005930"}, fd_kinds({"program_trading", "short_selling", "credit", "securities_lending", "foreign_holding", "cfd"}));
  EXPECT_EQ(kis->pressure_requests.back().kinds, (std::vector<std::string>{"program_trading", "short_selling"}));
  struct Expected {
    const char* kind;
    const char* status;
    const char* reason;
  };
  for (auto [kind, status, reason] : std::vector<Expected>{{"credit", "unverified", "empty_response_not_verified"},
                                                           {"securities_lending", "unsupported", "market_level_only"},
                                                           {"foreign_holding", "unsupported", "not_provided_by_provider"},
                                                           {"cfd", "unsupported", "not_provided_by_provider"}}) {
    const auto* block = result.fallback_blocks.find(kind);
    ASSERT_NE(block, nullptr) << kind;
    EXPECT_EQ(block->status, status) << kind;
    EXPECT_EQ(block->unavailable_reason, reason) << kind;
    EXPECT_EQ(block->granularity, "unknown") << kind;
    EXPECT_EQ(block->data_completeness, "none");
  }
  EXPECT_EQ(result.fallback_blocks.find("cfd")->warnings, (std::vector<std::string>{"cfd 는 kis 가 제공하지 않습니다."}));
  EXPECT_EQ(result.coverage["fetched_kinds"], 2);
  EXPECT_EQ(result.coverage["complete"], false);
  EXPECT_TRUE(result.ok);
}

// The adapter could deliver credit, but the registry has not opened it, so the service leaves it
// out of the request and returns an unverified block. The warning says that the API key is not the
// cause, to keep users from reconnecting for nothing.
TEST_F(FlowServiceTest, ClosedReleaseGateGivesAStateBlockUnlessOverridden) {
  // kiwoom's credit is still closed in this catalogue
  static const ProviderRegistry reg = connections::test::test_registry({{"kiwoom", "kr_investor_flow"}, {"kiwoom", "kr_short_selling"}});
  const investor_flow::routing::EvidenceCatalogue catalogue{evidence_adapters(), reg};
  runtime = std::make_shared<FdRuntime>(reg);
  runtime->connect("kiwoom", kiwoom);
  runtime->set_primary("kiwoom");
  fd::EvidenceServiceOptions options;
  options.catalogue = &catalogue;
  auto gated = service(false, options).supply_pressure_batch({"005930"}, fd_kinds({"short_selling", "credit"}));
  const auto& credit = *gated.entities.find("005930")->find("credit");
  EXPECT_EQ(credit.status, "unverified");
  EXPECT_EQ(credit.unavailable_reason, "release_gate_closed");
  EXPECT_EQ(credit.warnings,
            (std::vector<std::string>{"credit 는 데이터 계약 검증 중이라 아직 제공하지 않습니다. API 키 문제가 아닙니다."}));
  EXPECT_EQ(kiwoom->pressure_requests.back().kinds, (std::vector<std::string>{"short_selling"}));
  // service() takes the options by value, so this changes only the next service. With the override
  // both kinds reach the adapter and coverage becomes complete.
  options.release_override = true;
  auto opened = service(false, options).supply_pressure_batch({"005930"}, fd_kinds({"short_selling", "credit"}));
  EXPECT_EQ(kiwoom->pressure_requests.back().kinds, (std::vector<std::string>{"short_selling", "credit"}));
  EXPECT_EQ(opened.entities.find("005930")->find("credit")->status, "ok");
  EXPECT_EQ(opened.coverage["complete"], true);
}

// Zero days are raised to a lookback of one, and an unset value becomes thirty. A stock with only
// partial blocks is returned but does not make the result ok, and there is no error code either,
// as the fetch itself worked. In the batch of three, 035420 has an ok block, which is enough for
// ok, while the failure of 000660 leaves coverage incomplete.
TEST_F(FlowServiceTest, PressureFailuresPartialBlocksAndLookback) {
  kiwoom->on_pressure = [](const std::string& code, const SupplyPressureRequest& r) {
    if (code == "000660") throw BrokerHttpError("rate_limited", "slow", 429);
    FlowMap<PressureBlock> out;
    for (const auto& kind : r.kinds) out.set(kind, fd_block(kind, code == "005930" ? "partial" : "ok", "kiwoom", r.base_date));
    return out;
  };
  auto svc = service(false);
  fd::PressureQuery q = fd_kinds({"short_selling"});
  q.days = 0;
  auto all_partial = svc.supply_pressure_batch({"005930"}, q);
  EXPECT_FALSE(all_partial.ok);
  EXPECT_EQ(all_partial.error_code, std::nullopt);
  EXPECT_EQ(kiwoom->pressure_requests.back().lookback_days, 1);

  auto three = svc.supply_pressure_batch({"005930", "000660", "035420"}, fd_kinds({"short_selling"}));
  EXPECT_TRUE(three.ok);
  EXPECT_EQ(three.entities.size(), 2u);
  EXPECT_EQ(three.entity_failures, (std::vector<fd::EntityFailure>{{"000660", "rate_limited"}}));
  EXPECT_EQ(three.coverage["complete"], false);
  EXPECT_EQ(kiwoom->pressure_requests.back().lookback_days, 30);

  // the single form: the failed stock falls back to the state blocks, a blank-padded code is found
  auto failed = svc.supply_pressure("000660", fd_kinds({"short_selling", "cfd"}));
  // The stock has no entity of its own, so the single form shows the blocks that hold for any
  // stock. That is cfd alone: short_selling was to be fetched, and no block is made up for it.
  EXPECT_EQ(failed.error_code, "all_entities_failed");
  ASSERT_EQ(failed.blocks.size(), 1u);
  EXPECT_EQ(failed.blocks.begin()->first, "cfd");
  auto padded = svc.supply_pressure(" 035420 ", fd_kinds({"short_selling"}));
  EXPECT_TRUE(padded.ok);
  EXPECT_EQ(padded.blocks.find("short_selling")->status, "ok");
}

// The answer is dropped as a whole, including the state block for cfd, which needed no fetch but
// was decided under the old connection. Coverage shrinks to the complete flag, so callers must not
// count on the kind and entity counts being there. Both codes are listed as failed.
TEST_F(FlowServiceTest, PressureGenerationChangeFailsEveryCode) {
  kiwoom->on_pressure = [&](const std::string&, const SupplyPressureRequest& r) {
    runtime->bump("kiwoom");
    FlowMap<PressureBlock> out;
    for (const auto& kind : r.kinds) out.set(kind, fd_block(kind, "ok", "kiwoom", r.base_date));
    return out;
  };
  auto result = service(false).supply_pressure_batch({"005930", "000660"}, fd_kinds({"credit", "cfd"}));
  EXPECT_FALSE(result.ok);
  EXPECT_EQ(result.error_code, "provider_changed_during_request");
  EXPECT_TRUE(result.entities.empty());
  EXPECT_TRUE(result.fallback_blocks.empty());
  EXPECT_EQ(result.entity_failures.size(), 2u);
  EXPECT_EQ(result.coverage, (Json{{"complete", false}}));
}

}  // namespace
}  // namespace priceloom::market_data
