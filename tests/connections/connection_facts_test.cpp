#include "connections/connection_facts.h"

#include <gtest/gtest.h>

#include "platform/error.h"

namespace priceloom::market_data {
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

}  // namespace
}  // namespace priceloom::market_data
