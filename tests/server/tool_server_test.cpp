/*
 * Checks the assembled tool server and the functions that wrap a tool's result in its envelope.
 * The ToolServer tests build the full server and walk its listing for annotations, descriptions
 * and schemas free of null, or start it with a bad setting and expect exit code 1 and a message on
 * the error stream. The Reply tests fix the clock, hand a ReplyMeta to json_reply or text_reply
 * and read the envelope back out of the text. No tool is called here.
 */
#include "server/tool_server.h"

#include <algorithm>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/clock.h"
#include "platform/error.h"
#include "platform/pyjson.h"
#include "server/reply.h"

namespace priceloom::server {
namespace {

using ::testing::HasSubstr;
using namespace std::chrono_literals;

TEST(ToolServer, StartsWithItsSettingsChecked) {
  // Building the server is part of the test: an exception thrown here fails it.
  auto server = make_tool_server();
  for (const auto& tool : server->list_tools()) {
    EXPECT_TRUE(tool.annotations.has_value()) << tool.name;
  }
}

// The listing hands out schemas without defaults: a client learns an argument's form and default
// only from its description.
TEST(ToolServer, EveryListedArgumentIsDescribed) {
  auto server = make_tool_server();
  for (const auto& tool : server->list_tools()) {
    // value() returns a copy; binding it to a const reference keeps that copy alive for the loop
    // and for the lambda below.
    const Json& properties = tool.input_schema.value("properties", Json::object());
    for (const auto& [name, property] : properties.items())
      EXPECT_FALSE(property.value("description", "").empty()) << tool.name << "." << name;
    if (tool.name != "get_filing_impact") continue;
    // at() throws for an argument that is not listed, so a renamed one fails the test.
    const auto described = [&](const char* name) { return properties.at(name).value("description", ""); };
    EXPECT_THAT(described("event_date"), HasSubstr("YYYY-MM-DD"));
    EXPECT_THAT(described("before"), HasSubstr("(default 5)"));
    EXPECT_THAT(described("after"), HasSubstr("(default 20)"));
  }
}

// No listed schema holds a union with null at any depth (a strict client relay hands such a
// union to the model as a schema without a type): no branch of type null, no type list naming null.
TEST(ToolServer, NoListedSchemaHoldsANullableUnion) {
  auto server = make_tool_server();
  std::vector<std::string> found;
  // A std::function, because the lambda has to call itself by name. The second argument grows into
  // the path of the node, such as tool.properties.x.anyOf[1], and is what a failure prints.
  std::function<void(const Json&, const std::string&)> walk = [&](const Json& node, const std::string& where) {
    if (node.is_array()) {
      for (std::size_t i = 0; i < node.size(); ++i) walk(node[i], where + "[" + std::to_string(i) + "]");
      return;
    }
    if (!node.is_object()) return;
    if (auto type = node.find("type"); type != node.end()) {
      // An argument that is itself called "type" does no harm: its value under "properties" is an
      // object, which is neither the text "null" nor an array.
      const bool null_type =
          *type == "null" || (type->is_array() && std::find(type->begin(), type->end(), "null") != type->end());
      if (null_type) found.push_back(where);
    }
    for (auto it = node.begin(); it != node.end(); ++it) walk(it.value(), where + "." + it.key());
  };
  std::size_t tools = 0;
  for (const auto& tool : server->list_tools()) {
    walk(tool.input_schema, tool.name);
    ++tools;
  }
  // An empty or short listing would pass the null check without proving anything.
  EXPECT_GT(tools, 80u);
  EXPECT_TRUE(found.empty()) << ::testing::PrintToString(found);
}

TEST(ToolServer, BadSettingStopsStartUp) {
  // A valid request waits on the input, so the empty output below shows that it was not answered
  // before the settings were refused.
  std::istringstream in(R"({"jsonrpc": "2.0", "id": 1, "method": "ping"})" "\n");
  std::ostringstream out, err;
  surface::LoomSettings bad = tool_settings();
  bad.write_tools.insert("no_such_tool");
  EXPECT_EQ(run_server(in, out, err, bad), 1);
  EXPECT_EQ(out.str(), "");
  EXPECT_EQ(err.str(), "write_tools 에 없는 도구 이름: ['no_such_tool']\n");

  // Starting again from good settings leaves the alias as the only fault.
  bad = tool_settings();
  bad.tool_aliases = Json{{"ghost", {{"stock", "code"}}}};
  // The first stream still holds the earlier message, and the text is compared whole.
  std::ostringstream err2;
  EXPECT_EQ(run_server(in, out, err2, bad), 1);
  // One alias entry gives two faults: the unknown tool, and the argument the alias leads to,
  // "code" and not "stock".
  EXPECT_EQ(err2.str(), "tool_aliases/arg_hints 에 없는 도구·인자 이름: ['ghost', 'ghost.code']\n");
}

class Reply : public ::testing::Test {
 protected:
  void SetUp() override {
    // 07:00 UTC is 16:00 in Seoul, the as_of time expected in the envelope.
    set_clock(std::make_shared<FixedClock>(date::sys_days{date::year{2026} / 8 / 14} + 7h, zone("Asia/Seoul")));
  }
  void TearDown() override { set_clock(nullptr); }
};

TEST_F(Reply, JsonResultsCarryTheEnvelope) {
  ReplyMeta meta;
  // The compact form is accepted and comes out as 2026-08-14.
  meta.data_as_of = "20260814";
  meta.price_session = "regular";
  meta.entity = {.stock_code = "005930", .name = "삼성전자"};
  const mcp::ToolResult result = json_reply(Json{{"price", 70000}, {"name", "삼성전자"}}, meta);
  EXPECT_FALSE(result.is_error);
  // The whole text is compared, so key order and spacing are fixed too. Fields left unset above
  // show their defaults, such as last_close and KR.
  EXPECT_EQ(result.first_text(),
            R"({"price": 70000, "name": "삼성전자", "_meta": {"meta_v": 4, "loom": "PriceLoom", )"
            R"("as_of": "2026-08-14T16:00:00+09:00", "data_as_of": "2026-08-14", "data_basis": "last_close", )"
            R"("market": "KR", "is_delayed": false, "data_completeness": "complete", "warnings": [], )"
            R"("price_session": "regular", "entity": {"stock_code": "005930", "name": "삼성전자"}}})");

  // An array has no place for a _meta key, so it is moved under "data".
  const Json listed = pyjson::loads(json_reply(Json::array({1, 2}), meta).first_text());
  EXPECT_EQ(listed["data"], Json::array({1, 2}));
  EXPECT_EQ(listed["_meta"]["meta_v"], 4);

  // A _meta already in the result is merged with the envelope: its own key stays and the
  // envelope's keys join it.
  const Json merged =
      pyjson::loads(json_reply(Json{{"_meta", {{"user_notice", "x"}}}, {"v", 1}}, meta).first_text());
  EXPECT_EQ(merged["_meta"]["user_notice"], "x");
  EXPECT_EQ(merged["_meta"]["data_as_of"], "2026-08-14");
}

TEST_F(Reply, TextResultsEndWithTheEnvelope) {
  ReplyMeta meta;
  // This basis alone brings in the warning checked at the end; the test sets none itself.
  meta.data_basis = "in_progress_bar";
  meta.provider = surface::ProviderArgs{.provider = "kis", .provider_status = "ok", .venue = "KRX"};
  meta.extra = Json{{"event_window", {{"pre", 5}}}};
  const std::string text = text_reply("분봉 요약이에요.", meta).first_text();
  EXPECT_THAT(text, ::testing::StartsWith("분봉 요약이에요.\n\nRESULT_META_JSON_START\n{"));
  EXPECT_THAT(text, ::testing::EndsWith("}\nRESULT_META_JSON_END"));
  // The first and last braces bound the envelope because neither the sentence before it nor the
  // end marker holds one; the + 1 keeps the closing brace.
  const auto json_start = text.find('{');
  const Json envelope = pyjson::loads(text.substr(json_start, text.rfind('}') - json_start + 1));
  EXPECT_EQ(envelope["provider"], "kis");
  EXPECT_EQ(envelope["venue"], "KRX");
  EXPECT_EQ(envelope["event_window"]["pre"], 5);
  EXPECT_EQ(envelope["warnings"][0], std::string(surface::IN_PROGRESS_WARNING));
}

TEST_F(Reply, ConventionFaultsAreRefused) {
  ReplyMeta meta;
  meta.data_basis = "live";
  EXPECT_THROW(json_reply(Json::object(), meta), InvalidValueError);
  // Each case starts from a fresh meta, so an earlier fault cannot cause the next throw.
  meta = {};
  // Extra keys may not take a name the envelope uses itself, even while that field is unset.
  meta.extra = Json{{"data_as_of", "2026-01-01"}};
  EXPECT_THROW(text_reply("x", meta), InvalidValueError);
  meta = {};
  // The provider is the one accepted above; only the status word differs, "fine" in place of "ok".
  meta.provider = surface::ProviderArgs{.provider = "kis", .provider_status = "fine"};
  EXPECT_THROW(text_reply("x", meta), InvalidValueError);
}

}  // namespace
}  // namespace priceloom::server
