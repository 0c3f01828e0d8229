/*
 * Drives the investor-flow and supply-pressure tools through an MCP server whose broker is a fake
 * adapter. Arguments go through the tool's checks and the evidence service to the adapter's
 * on_flow or on_pressure handler, and the answer comes back as JSON with a `_meta` envelope or as
 * a tool error. Tests shape the broker's side by replacing those handlers, and they count its
 * calls to prove when no request was made. The largest batches are followed through their cursors
 * to check page sizes and coverage.
 */
#include "server/evidence_tools.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <set>

#include "connections/test_util.h"
#include "market_data/investor_flow_service_fakes.h"
#include "connections/broker_transport.h"
#include "platform/pyjson.h"
#include "server/tool_calls.h"

namespace priceloom::server {
namespace {

namespace fd = market_data::flow_service;
using investor_flow::InvestorFlowDataset;
using investor_flow::InvestorFlowRequest;
using market_data::test::fd_dataset;
using market_data::test::fd_day;
using market_data::test::FdAdapter;
using market_data::test::FdRuntime;
using ::testing::HasSubstr;
using testing::call_ok;
using testing::tool_error_of;

constexpr const char* kEtFlow = "get_detailed_investor_flow";
constexpr const char* kEtPressure = "get_supply_pressure";

// Makes n distinct codes, counting up from "000200"; et_codes(31) ends at "000230".
Json et_codes(int n) {
  Json out = Json::array();
  for (int i = 0; i < n; ++i) out.push_back(fmt::format("{:06}", 200 + i));
  return out;
}

// Server, runtime and adapter are wired once per test. The service shares the runtime, so a change
// made in a test body, such as another primary broker or a new handler, takes effect on the next
// call.
class EvidenceTools : public ::testing::Test {
 protected:
  void SetUp() override {
    runtime->connect("kiwoom", kiwoom);
    runtime->set_primary("kiwoom");
    fd::EvidenceServiceOptions options;
    // A fixed base date keeps the expected dates independent of the day the tests run.
    options.base_date = fd_day(2026, 12, 16);
    register_evidence_tools(server, std::make_shared<fd::EvidenceService>(runtime, std::move(options)));
    // Paging is switched on per tool, after registration; the batch tests below need it to get
    // next_cursor.
    server.mark_paged(kEtFlow);
    server.mark_paged(kEtPressure);
  }

  std::shared_ptr<FdRuntime> runtime = std::make_shared<FdRuntime>();
  std::shared_ptr<FdAdapter> kiwoom = std::make_shared<FdAdapter>("kiwoom");
  mcp::Server server{mcp::ServerOptions{}};
};

// Each case breaks one rule: code and codes both or neither, malformed codes, 31 stocks where 30
// are allowed, an unknown kind, impossible dates such as 2026-02-30, or a wrong JSON type. Item
// positions in the messages count from 1, so index 1 is reported as the 2nd.
TEST_F(EvidenceTools, BadInputIsRefusedBeforeAnyRequest) {
  struct Case {
    const char* tool;
    Json args;
    const char* expected;
  };
  const std::vector<Case> cases{
      {kEtFlow, Json::object(), "code(종목 하나)와 codes(여러 종목) 중 하나만"},
      {kEtFlow, Json{{"code", "005930"}, {"codes", Json::array({"000660"})}}, "중 하나만"},
      {kEtPressure, Json::object(), "중 하나만"},
      {kEtFlow, Json{{"code", "5930"}}, "종목코드는 6자리 숫자·영문이어야 해요(받은 값: '5930')"},
      {kEtFlow, Json{{"codes", Json::array({"005930", "00-660"})}}, "'00-660'"},
      {kEtPressure, Json{{"codes", Json::array({"005930", " "})}}, "받은 값: ' '"},
      {kEtFlow, Json{{"codes", et_codes(31)}}, "한 번에 조회할 수 있는 종목은 최대 30개입니다 (요청 31개)."},
      {kEtPressure, Json{{"codes", et_codes(31)}}, "(요청 31개)"},
      {kEtPressure, Json{{"code", "005930"}, {"kinds", Json::array({"credit", "short_sale"})}},
       "지원하지 않는 수급 종류: short_sale (지원: ('program_trading', "},
      {kEtFlow, Json{{"code", "005930"}, {"base_date", "2026/12/16"}}, "base_date는 YYYY-MM-DD"},
      {kEtPressure, Json{{"code", "005930"}, {"base_date", "2026-02-30"}}, "base_date는 YYYY-MM-DD"},
      {kEtFlow, Json{{"code", "005930"}, {"measure", "gross"}}, "measure"},
      // the element that is wrong is named, not the kind of the whole list
      {kEtFlow, Json{{"codes", Json::array({"005930", 5})}},
       "`codes` 인자의 2번째 항목에는 문자열 값을 넣어 주세요(받은 값의 형식: 정수)."},
      {kEtPressure, Json{{"codes", Json::array({nullptr})}},
       "`codes` 인자의 1번째 항목에는 문자열 값을 넣어 주세요(받은 값의 형식: null)."},
      {kEtFlow, Json{{"codes", "005930"}}, "`codes` 인자에는 배열 또는 null 값을 넣어 주세요(받은 값의 형식: 문자열)."},
  };
  // Matches a part of the message; the dumped arguments show which case failed.
  for (const auto& c : cases) EXPECT_THAT(tool_error_of(server, c.tool, c.args), HasSubstr(c.expected)) << c.args.dump();
  // Zero snapshots means the checks come before the service even looks at which broker is
  // connected.
  EXPECT_EQ(runtime->snapshots, 0);
  EXPECT_EQ(kiwoom->flow_calls + kiwoom->pressure_calls, 0);
}

// Each refusal ends with a machine-readable error_code after the Korean text, so most checks here
// compare the whole string.
TEST_F(EvidenceTools, RefusalsCarryTheirTextAndCode) {
  // The adapter stays connected; having no primary broker is enough for this refusal.
  runtime->set_primary(std::nullopt);
  EXPECT_EQ(tool_error_of(server, kEtFlow, {{"code", "005930"}}),
            "연결된 증권사가 없습니다. 상세 수급은 증권사 Open API 연결이 필요합니다. "
            "[error_code: provider_not_configured]");
  EXPECT_THAT(tool_error_of(server, kEtPressure, {{"codes", Json::array({"005930"})}}),
              HasSubstr("[error_code: provider_not_configured]"));
  runtime->set_primary("kiwoom");

  // Gives each stock its own failure, so the batch message has to keep the reasons apart and in
  // request order.
  kiwoom->on_flow = [](const std::string& code, const InvestorFlowRequest&) -> InvestorFlowDataset {
    throw connections::BrokerHttpError(code == "005930" ? "entity_not_found" : "rate_limited", "x");
  };
  EXPECT_EQ(tool_error_of(server, kEtFlow, {{"codes", Json::array({"005930", "000660"})}}),
            "요청한 종목의 자료를 하나도 받지 못했어요. 받지 못한 종목: 005930(entity_not_found), "
            "000660(rate_limited). [error_code: all_entities_failed]");
  // A single stock the broker does not know gets its own code and advice. In the batch above the
  // same failure is listed under all_entities_failed.
  EXPECT_EQ(tool_error_of(server, kEtFlow, {{"code", "005930"}}),
            "증권사에서 이 종목을 찾지 못했어요. 종목코드를 확인해 주세요. 받지 못한 종목: 005930(entity_not_found). "
            "[error_code: entity_not_found]");
  kiwoom->on_pressure = [](const std::string&, const investor_flow::SupplyPressureRequest&)
      -> investor_flow::FlowMap<investor_flow::PressureBlock> { throw connections::BrokerHttpError("rate_limited", "x"); };
  // A single stock that was rate limited still falls under the general all_entities_failed.
  EXPECT_EQ(tool_error_of(server, kEtPressure, {{"code", "005930"}}),
            "요청한 종목의 자료를 하나도 받지 못했어요. 받지 못한 종목: 005930(rate_limited). "
            "[error_code: all_entities_failed]");
  // An empty list passes the argument checks and is reported as nothing received.
  EXPECT_EQ(tool_error_of(server, kEtFlow, {{"codes", Json::array()}}),
            "요청한 종목의 자료를 하나도 받지 못했어요. 요청한 종목이 없어요. [error_code: all_entities_failed]");
}

TEST_F(EvidenceTools, FlowResultCarriesDatesDecimalsAndTheEnvelope) {
  kiwoom->on_flow = [](const std::string& code, const InvestorFlowRequest& r) {
    // One of two stocks fails, so the batch further down is a partial result and not an error.
    if (code == "000660") throw connections::BrokerHttpError("rate_limited", "x");
    return fd_dataset(code, static_cast<int>(*r.row_limit), r.base_date);
  };
  // `days` reaches the adapter as row_limit, which the handler above dereferences, so the service
  // has to set it.
  Json single = call_ok(server, kEtFlow, {{"code", "005930"}, {"days", 3}});
  const Json& record = single["records"][0];
  EXPECT_EQ(record["rows"][0]["date"], "2026-12-16");
  EXPECT_EQ(record["rows"][0]["close"], 71200.5);
  // The broker's own category names are given once per record and not repeated in its rows.
  EXPECT_EQ(record["raw_categories"]["individual"], "ind_invsr");
  EXPECT_FALSE(record["rows"][0].contains("raw_categories"));
  EXPECT_EQ(single["_meta"]["data_as_of"], "2026-12-16");
  EXPECT_EQ(single["_meta"]["data_completeness"], "complete");
  EXPECT_EQ(single["_meta"]["provider"], "kiwoom");
  EXPECT_EQ(single["_meta"]["provider_profile"], "real");

  Json batch = call_ok(server, kEtFlow, {{"codes", Json::array({"005930", "000660"})}, {"days", 3}});
  // `ok` stays true as long as one stock was received; the loss shows in entity_failures,
  // completeness and warnings.
  EXPECT_EQ(batch["ok"], true);
  EXPECT_EQ(batch["entity_failures"], Json::array({Json{{"code", "000660"}, {"reason", "rate_limited"}}}));
  EXPECT_EQ(batch["_meta"]["data_completeness"], "partial");
  EXPECT_THAT(batch["_meta"]["warnings"].dump(), HasSubstr("000660(rate_limited)"));
}

// Sends the largest request allowed, 30 stocks of 120 days with wide rows, and follows the cursors
// to the end. Pages may break between stocks but not inside one.
TEST_F(EvidenceTools, LargestFlowBatchIsPagedByStock) {
  kiwoom->on_flow = [](const std::string& code, const InvestorFlowRequest& r) {
    return market_data::test::fd_wide(fd_dataset(code, static_cast<int>(*r.row_limit), r.base_date));
  };
  Json args{{"codes", et_codes(30)}, {"days", 120}};
  mcp::ToolResult first = server.call_tool(kEtFlow, args);
  ASSERT_FALSE(first.is_error) << first.first_text();
  std::vector<std::string> seen;
  Json page = pyjson::loads(first.first_text());
  int pages = 1;
  for (;;) {
    EXPECT_LE(mcp::estimate_tokens(page.dump()), mcp::kResultTokenBudget);
    // A cut result would also fit the budget, so its absence has to be checked separately.
    EXPECT_FALSE(page.contains("result_cut"));
    for (const auto& record : page["records"]) {
      EXPECT_EQ(record["rows"].size(), 120u);
      seen.push_back(record["symbol"]);
    }
    // The null default treats a missing next_cursor and a null one alike: both mean the last page.
    if (!page.value("next_cursor", Json()).is_string()) break;
    // The cursor goes alone; the first call's arguments are not repeated.
    mcp::ToolResult next = server.call_tool(kEtFlow, {{"cursor", page["next_cursor"]}});
    ASSERT_FALSE(next.is_error) << next.first_text();
    page = pyjson::loads(next.first_text());
    ++pages;
  }
  EXPECT_GT(pages, 1);
  std::vector<std::string> expected;
  for (const auto& code : et_codes(30)) expected.push_back(code);
  // Comparing the lists in order rules out lost, repeated and reordered stocks at once.
  EXPECT_EQ(seen, expected);
  // One broker call per stock in total: later pages are served from what the first call fetched.
  EXPECT_EQ(kiwoom->flow_calls, 30);
}

// No handler is set, so the adapter's default answers apply. A kind the broker does not offer is a
// state inside the result: `ok` is false, yet error_code is null and the call succeeds.
TEST_F(EvidenceTools, PressureWithStateBlocksIsAResult) {
  Json out = call_ok(server, kEtPressure, {{"codes", Json::array({"005930", "000660"})}, {"kinds", Json::array({"cfd"})}});
  EXPECT_EQ(out["ok"], false);
  EXPECT_TRUE(out["error_code"].is_null());
  ASSERT_EQ(out["entities"].size(), 2u);
  EXPECT_EQ(out["entities"][1]["code"], "000660");
  EXPECT_EQ(out["entities"][1]["blocks"]["cfd"]["status"], "unsupported");
  EXPECT_EQ(out["fallback_blocks"]["cfd"]["unavailable_reason"], "not_provided_by_provider");
  EXPECT_EQ(out["_meta"]["data_completeness"], "partial");

  // With no kinds given all six are returned, and for a single code the blocks stand at the top
  // level instead of under entities.
  Json all = call_ok(server, kEtPressure, {{"code", "005930"}});
  EXPECT_EQ(all["ok"], true);
  EXPECT_EQ(all["blocks"].size(), 6u);
  EXPECT_EQ(all["blocks"]["short_selling"]["rows"][0]["measures"]["net"], 12.5);
  EXPECT_EQ(all["_meta"]["data_as_of"], "2026-12-16");
}

TEST_F(EvidenceTools, LargestPressureBatchStaysWithinTheBudget) {
  kiwoom->on_pressure = [](const std::string&, const investor_flow::SupplyPressureRequest& r) {
    investor_flow::FlowMap<investor_flow::PressureBlock> out;
    for (const auto& kind : r.kinds) {
      auto block = market_data::test::fd_block(kind, "ok", "kiwoom", r.base_date);
      block.rows.assign(30, block.rows.front());
      out.set(kind, block);
    }
    return out;
  };
  Json args{{"codes", et_codes(30)}};
  Json page = call_ok(server, kEtPressure, args);
  std::set<std::string> seen;
  // The bound ends the loop even if the cursors never run out; 40 rounds leave room for one page
  // per stock.
  for (int guard = 0; guard < 40; ++guard) {
    EXPECT_LE(mcp::estimate_tokens(page.dump()), mcp::kResultTokenBudget);
    // A set, so this shows that every stock turns up somewhere, not in which order or how often.
    for (const auto& entity : page["entities"]) seen.insert(entity["code"].get<std::string>());
    if (!page.value("next_cursor", Json()).is_string()) break;
    page = call_ok(server, kEtPressure, {{"cursor", page["next_cursor"]}});
  }
  EXPECT_EQ(seen.size(), 30u);
}

// Checks three envelope fields that move independently: completeness, provider status and data
// basis. Each case changes one aspect of an otherwise good answer and states all three.
TEST_F(EvidenceTools, TheEnvelopeSaysTheWorstOfWhatItCarries) {
  using investor_flow::FlowMap;
  using investor_flow::PressureBlock;
  using investor_flow::SupplyPressureRequest;
  struct Case {
    const char* name;
    const char* tool;
    // A case alters either the flow data or the block; the hook for the other tool is the identity
    // function.
    std::function<InvestorFlowDataset(InvestorFlowDataset)> flow;
    std::function<void(PressureBlock&)> block;
    const char* completeness;
    const char* status;
    const char* basis;
  };
  const auto same_flow = [](InvestorFlowDataset d) { return d; };
  const auto same_block = [](PressureBlock&) {};
  const std::vector<Case> cases{
      {"settled rows", kEtFlow, same_flow, same_block, "complete", "ok", "last_close"},
      {"unreadable rows and a date conflict", kEtFlow,
       [](InvestorFlowDataset d) {
         // Rows that could not be read make the answer partial, but the newest row is settled, so
         // the basis stays last_close.
         d.coverage.value["unreadable_rows"] = 4;
         d.coverage.value["conflicting_dates"] = Json::array({"2026-12-15"});
         return d;
       },
       same_block, "partial", "partial", "last_close"},
      {"a provisional newest row", kEtFlow,
       [](InvestorFlowDataset d) {
         // The front row is the newest. When it is provisional, the basis becomes realtime.
         d.rows.front().data_state = "provisional";
         d.data_state = "provisional";
         return d;
       },
       same_block, "partial", "partial", "realtime"},
      {"an older row that did not balance", kEtFlow,
       [](InvestorFlowDataset d) {
         // The same flag on the oldest row also gives partial, but the basis stays last_close,
         // because the basis follows the newest row.
         d.rows.back().data_state = "provisional";
         d.data_state = "provisional";
         return d;
       },
       same_block, "partial", "partial", "last_close"},
      {"a block that holds part", kEtPressure, same_flow, [](PressureBlock& b) { b.data_completeness = "partial"; },
       "partial", "partial", "last_close"},
      {"a block without rows", kEtPressure, same_flow,
       [](PressureBlock& b) {
         // With no rows at all completeness drops to "none", while the status is still "partial":
         // the broker did answer.
         b.rows.clear();
         b.data_completeness = "none";
         b.data_as_of.reset();
       },
       "none", "partial", "last_close"},
      {"intraday program trading", kEtPressure, same_flow, [](PressureBlock& b) { b.granularity = "intraday"; },
       "complete", "ok", "realtime"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both handlers are replaced on every pass and refer to the current case.
    kiwoom->on_flow = [&](const std::string& code, const InvestorFlowRequest& r) {
      return c.flow(fd_dataset(code, static_cast<int>(*r.row_limit), r.base_date));
    };
    kiwoom->on_pressure = [&](const std::string&, const SupplyPressureRequest& r) {
      FlowMap<PressureBlock> out;
      for (const auto& kind : r.kinds) {
        auto block = market_data::test::fd_block(kind, "ok", "kiwoom", r.base_date);
        c.block(block);
        out.set(kind, block);
      }
      return out;
    };
    // Compared as strings, since comparing two char pointers would test addresses. The pressure
    // call asks for a single kind, so the altered block alone decides the envelope.
    const Json args = std::string(c.tool) == kEtFlow ? Json{{"code", "005930"}, {"days", 3}}
                                                     : Json{{"code", "005930"}, {"kinds", Json::array({"short_selling"})}};
    const Json out = call_ok(server, c.tool, args);
    EXPECT_EQ(out["_meta"]["data_completeness"], c.completeness);
    EXPECT_EQ(out["_meta"]["provider_status"], c.status);
    EXPECT_EQ(out["_meta"]["data_basis"], c.basis);
  }
}

}  // namespace
}  // namespace priceloom::server
