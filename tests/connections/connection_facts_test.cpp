#include "connections/connection_facts.h"

#include <gtest/gtest.h>

#include "platform/error.h"

namespace priceloom::connections {
namespace {

TEST(ConnectionFacts, ConnectedRecords) {
  struct Case {
    Json record;
    bool connected;
  } cases[] = {
      {Json(), false},
      {Json::object(), false},
      {Json::array(), false},
      {Json(""), false},
      {Json{{"kr_intraday", true}}, false},
      {Json{{"connected", false}}, false},
      {Json{{"connected", 0}}, false},
      {Json{{"connected", ""}}, false},
      {Json{{"connected", nullptr}}, false},
      {Json{{"connected", true}}, true},
      {Json{{"connected", 1}}, true},
      {Json{{"connected", "no"}}, true},  // a non-empty text is truthy
  };
  for (const auto& c : cases) EXPECT_EQ(is_connected_record(c.record), c.connected) << c.record.dump();
}

TEST(ConnectionFacts, ANonEmptyRecordThatIsNoMappingIsRefused) {
  for (const Json& bad : {Json("connected"), Json::array({1}), Json(true), Json(3)})
    EXPECT_THROW(is_connected_record(bad), InvalidValueError) << bad.dump();
}

// The refusal of a provider in each state: status, code, text, and the first other provider
// whose state is exactly "available" named as the alternative (never for one not connected).
TEST(ConnectionFacts, RefusalOfAProviderThatCannotServe) {
  const std::vector<std::string> ids{"kis", "kiwoom", "toss"};
  const StateOf state_of = [](const std::string& id) {
    return id == "kis" ? "available" : id == "kiwoom" ? "verifying" : "unsupported";
  };
  const std::string tail = " source=toss 는 strict 모드라 다른 공급자로 전환하지 않습니다.";
  const std::string hint = " 이미 연결된 kis 는 이 항목을 제공합니다. source=\"kis\" 로 요청하면 받을 수 있습니다.";
  struct Case {
    std::string provider, state;
    bool strict;
    ProviderRefusal want;
  } cases[] = {
      {"toss", "not_configured", true,
       {"not_configured", "provider_not_configured", "toss 가 연결되어 있지 않습니다. 증권사 연결 후 다시 시도하세요." + tail}},
      {"toss", "unsupported", false,
       {"unsupported", "unsupported_by_selected_provider", "toss 는 kr_credit 를 제공하지 않습니다. 키나 연결 문제가 아닙니다." + hint,
        "kis"}},
      {"toss", "unverified", true,
       {"unsupported", "unverified_by_selected_provider",
        "toss 의 kr_credit 는 응답은 오지만 데이터를 확인하지 못했습니다. 된다고도 안 된다고도 말하지 않습니다." + hint + tail,
        "kis"}},
      // a capability the connection test left open (it may never have reached the broker)
      // our own text, its hint and tail in one speech level
      {"toss", "unknown", true,
       {"unsupported", "unverified_by_selected_provider",
        "toss 의 kr_credit 는 연결 시험에서 제공 여부를 확인하지 못했어요. 된다고도 안 된다고도 말하지 않아요. 증권사 "
        "서버가 응답할 때 priceloom-broker의 verify_and_save로 다시 연결하면 확인돼요. 이미 연결된 kis 는 이 항목을 "
        "제공해요. source=\"kis\" 로 요청하면 받을 수 있어요. source=toss 는 strict 모드라 다른 공급자로 전환하지 않아요.",
        "kis"}},
      {"kis", "verifying", false,
       {"unsupported", "unverified_by_selected_provider",
        "kis 의 kr_credit 는 데이터 계약 검증 중이라 아직 제공하지 않습니다. API 키 문제가 아닙니다."}},
  };
  for (const auto& c : cases) {
    const ProviderRefusal got = refusal_for_state(c.provider, "kr_credit", c.state, state_of, ids, c.strict);
    EXPECT_EQ(got.provider_status, c.want.provider_status) << c.state;
    EXPECT_EQ(got.error_code, c.want.error_code) << c.state;
    EXPECT_EQ(got.message, c.want.message) << c.state;
    EXPECT_EQ(got.alternative, c.want.alternative) << c.state;
  }
}

}  // namespace
}  // namespace priceloom::connections
