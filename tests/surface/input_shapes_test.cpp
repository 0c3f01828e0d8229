/*
 * Covers the handling of tool arguments before a tool runs, first as free functions and then
 * inside LoomFastMCP. normalize_arguments folds alternative names into the declared one and
 * refuses conflicting or undeclared arguments; coerce_integer_strings turns integers into text
 * where a property takes only text; client_safe_input_schema simplifies the schema shown to
 * clients. The server tests check the same steps through call_tool and list_tools, along with the
 * check of its own options. make_tool records the arguments that reach a tool, which shows both
 * what was passed on and that a refused call never ran.
 */
#include "surface/input_shapes.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/error.h"

namespace priceloom::surface {
namespace {

using ::testing::HasSubstr;

// code is required and has well-known aliases such as symbol and ticker; days is optional. Most of
// the alias tests below run against this pair.
Json code_days_schema() {
  return Json::parse(R"({"properties": {"code": {"title": "Code", "type": "string"},
                         "days": {"default": 20, "title": "Days", "type": "integer"}},
                         "required": ["code"], "title": "tArguments", "type": "object"})");
}

// Returns the text of the ToolError, or a marker that no expected message contains when fn goes
// through. Any other exception escapes and fails the test.
std::string refusal(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const mcp::ToolError& e) {
    return e.message();
  }
  return "<no refusal>";
}

struct NormalizeCase {
  const char* label;
  const char* arguments;
  const char* expected;  // JSON text in order, or "conflict"/"unknown"
};

// Two names for one argument are accepted together only if their values agree. Text is trimmed
// first, and an integer agrees with its plain decimal spelling: 42 matches "42" but not "042".
// Numbers and booleans compare by value, so true equals 1 and 1 equals 1.0, also inside lists. A
// decimal or a boolean never agrees with text in these rows.
TEST(NormalizeArguments, FoldsAliasesAndRefusesConflicts) {
  // Null is treated by where it stands. Under an alias or an undeclared name it is dropped, under
  // the declared name it is kept, and there it conflicts with an alias that carries a value.
  const NormalizeCase cases[] = {
      {"symbol becomes code", R"({"symbol": "A"})", R"({"code":"A"})"},
      {"code added after the last entry", R"({"ticker": "A", "days": 5})", R"({"days":5,"code":"A"})"},
      {"same value trimmed, real name wins", R"({"code": "A", "symbol": " A "})", R"({"code":"A"})"},
      {"first alias value kept", R"({"symbol": 42, "ticker": "42"})", R"({"code":42})"},
      {"text against text", R"({"code": "A", "symbol": "B"})", "conflict"},
      {"null against text", R"({"code": null, "symbol": "A"})", "conflict"},
      {"null alias dropped", R"({"code": "A", "symbol": null})", R"({"code":"A"})"},
      {"undeclared null dropped", R"({"code": "A", "foo": null})", R"({"code":"A"})"},
      {"true equals 1", R"({"code": true, "symbol": 1})", R"({"code":true})"},
      {"decimal against text", R"({"code": 1.5, "symbol": "1.5"})", "conflict"},
      {"042 is not 42", R"({"code": 42, "symbol": "042"})", "conflict"},
      {"1 equals 1.0", R"({"code": 1, "symbol": 1.0})", R"({"code":1})"},
      {"false against 0 text", R"({"code": false, "symbol": "0"})", "conflict"},
      {"lists compared deeply", R"({"code": [1, true], "symbol": [1.0, 1]})", R"({"code":[1,true]})"},
      {"declared null kept", R"({"code": null})", R"({"code":null})"},
      {"undeclared argument", R"({"code": "A", "market": "KOSPI"})", "unknown"},
      {"shared group of dates ignored when not declared", R"({"code": "A", "date": "x"})", "unknown"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const Json args = Json::parse(c.arguments);
    // Kept to show at the end of the loop that folding works on a copy.
    const Json before = args;
    if (std::string(c.expected) == "conflict") {
      EXPECT_THAT(refusal([&] { normalize_arguments("t", code_days_schema(), args); }),
                  HasSubstr("같은 뜻의 인자가 서로 다른 값으로"));
    } else if (std::string(c.expected) == "unknown") {
      EXPECT_THAT(refusal([&] { normalize_arguments("t", code_days_schema(), args); }), HasSubstr("인자가 없어요"));
    } else {
      // Compared as text so that the order of the entries and the spelling of numbers count: 1 and
      // 1.0 are equal as values. A renamed argument goes behind the remaining ones, so {"ticker",
      // "days"} comes out as days, then code.
      EXPECT_EQ(normalize_arguments("t", code_days_schema(), args).dump(), Json::parse(c.expected).dump());
    }
    EXPECT_EQ(args.dump(), before.dump());  // the caller's map is never changed
  }
}

TEST(NormalizeArguments, ConflictMessage) {
  // The message lists each name that was given with its value, the declared name first, in the
  // style of Python literals: text in single quotes, None and True.
  EXPECT_EQ(refusal([] { normalize_arguments("t", code_days_schema(), Json{{"code", "A"}, {"symbol", "B"}}); }),
            "⚠️ `t` 도구에 같은 뜻의 인자가 서로 다른 값으로 입력됐어요(`code`='A', `symbol`='B'). 어느 값이 맞는지 "
            "정할 수 없어 실행하지 않았어요. `code` 하나만 입력해 다시 호출해 주세요.");
  // literal forms of other values
  EXPECT_THAT(refusal([] {
                normalize_arguments("t", code_days_schema(),
                                    Json::parse(R"({"code": null, "symbol": true, "ticker": [1, "x"]})"));
              }),
              HasSubstr("(`code`=None, `symbol`=True, `ticker`=[1, 'x'])"));
}

TEST(NormalizeArguments, UndeclaredMessageWithHints) {
  const Json hints = {{"market", "시장 구분은 받지 않아요."}, {"x", ""}};
  // Both undeclared names are reported in one message, so the caller can mend them in a single
  // step. The hint for market gets a line of its own after the list of accepted arguments.
  EXPECT_EQ(refusal([&] {
              normalize_arguments("t", code_days_schema(), Json{{"code", "A"}, {"market", "KOSPI"}, {"x", 1}},
                                  nullptr, hints);
            }),
            "⚠️ `t` 도구에는 `market`, `x` 인자가 없어요. 요청과 다른 조건의 결과가 표시되지 않도록 실행하지 "
            "않았어요.\n"
            "사용할 수 있는 인자: `code`(필수), `days`\n"
            "시장 구분은 받지 않아요.\n"
            "사용할 수 있는 인자로 고쳐 다시 호출해 주세요.");
}

TEST(NormalizeArguments, ToolWithoutArguments) {
  const Json schema = Json::parse(R"({"properties": {}, "type": "object"})");
  // Null under an undeclared name is dropped even when the tool takes nothing, while 0 below is a
  // real value and is refused.
  EXPECT_EQ(normalize_arguments("n", schema, Json{{"x", nullptr}}), Json::object());
  const std::string msg = refusal([&] { normalize_arguments("n", schema, Json{{"x", 0}}); });
  EXPECT_THAT(msg, HasSubstr("\n사용할 수 있는 인자: 없음 (인자 없이 호출해 주세요)\n"));
}

TEST(NormalizeArguments, GroupWithTwoDeclaredMembersIsSkipped) {
  // With both code and symbol declared, they are two separate arguments to this tool, and ticker
  // could mean either. The whole group is left alone: symbol stays symbol and ticker counts as
  // undeclared.
  const Json schema = Json::parse(R"({"properties": {"code": {"type": "string"}, "symbol": {"type": "string"}}})");
  EXPECT_EQ(normalize_arguments("t", schema, Json{{"symbol", "A"}}), (Json{{"symbol", "A"}}));
  EXPECT_THAT(refusal([&] { normalize_arguments("t", schema, Json{{"ticker", "A"}}); }),
              HasSubstr("`ticker` 인자가 없어요"));
}

TEST(NormalizeArguments, ExtraAliasesComeFirst) {
  // Only the first entry takes effect. The second points to an argument the schema lacks, and the
  // third would rename days, which the tool declares itself.
  const Json extra = {{"stock", "code"}, {"nope", "missing"}, {"days", "code"}};
  // stock is folded before the built-in aliases are looked at, so by the time symbol conflicts,
  // the value A already goes by the name code.
  EXPECT_THAT(refusal([&] {
                normalize_arguments("t", code_days_schema(), Json{{"stock", "A"}, {"symbol", "B"}}, extra);
              }),
              HasSubstr("(`code`='A', `symbol`='B')"));
  EXPECT_EQ(normalize_arguments("t", code_days_schema(), Json{{"stock", "A"}, {"days", 3}}, extra).dump(),
            R"({"days":3,"code":"A"})");  // an alias the tool declares itself stays what it is
}

TEST(NormalizeArguments, SchemaWithoutPropertiesPassesAsIs) {
  const Json args = {{"anything", 1}, {"symbol", nullptr}};
  // Without a list of properties nothing can be called undeclared, so even the null alias stays. A
  // schema that is no object is treated alike.
  EXPECT_EQ(normalize_arguments("t", Json::object(), args), args);
  EXPECT_EQ(normalize_arguments("t", Json("x"), args), args);
}

TEST(ClientSafeInputSchema, FoldsNullableAndDropsOptionalDefaults) {
  const Json schema = Json::parse(R"({
    "properties": {
      "code": {"title": "Code", "type": "string", "default": "005930"},
      "x": {"anyOf": [{"type": "string", "title": "Inner"}, {"type": "null"}], "default": null, "title": "X"},
      "flag": {"default": true, "title": "Flag", "type": "boolean"},
      "three": {"title": "T", "anyOf": [{"type": "string"}, {"type": "integer"}, {"type": "null"}], "default": null},
      "only_null": {"anyOf": [{"type": "null"}], "title": "N"},
      "one": {"anyOf": [{"type": "string"}], "default": "a"},
      "typed": {"type": ["string", "null"], "default": null},
      "raw": true
    },
    "required": ["code"], "title": "tArguments", "type": "object"})");
  const Json before = schema;
  const Json out = client_safe_input_schema(schema);
  EXPECT_EQ(schema, before);
  const Json& p = out["properties"];
  // A required property keeps its default; the optional ones below lose theirs.
  EXPECT_EQ(p["code"].dump(), R"({"title":"Code","type":"string","default":"005930"})");
  // Once null is gone a single branch remains and is merged into the property. The outer title X
  // wins over the title Inner of the branch.
  EXPECT_EQ(p["x"].dump(), R"({"type":"string","title":"X"})");
  EXPECT_EQ(p["flag"].dump(), R"({"title":"Flag","type":"boolean"})");
  // Two branches remain after null is taken out, so the list has to stay.
  EXPECT_EQ(p["three"].dump(), R"({"title":"T","anyOf":[{"type":"string"},{"type":"integer"}]})");
  EXPECT_EQ(p["only_null"].dump(), R"({"title":"N","anyOf":[]})");
  // There was no null branch to take out, so a single branch is not unwrapped and only the default
  // goes.
  EXPECT_EQ(p["one"].dump(), R"({"anyOf":[{"type":"string"}]})");
  // Null inside a type list is left in place; only the anyOf form is folded.
  EXPECT_EQ(p["typed"].dump(), R"({"type":["string","null"]})");
  EXPECT_EQ(p["raw"], true);
  std::vector<std::string> order;
  for (auto it = p.begin(); it != p.end(); ++it) order.push_back(it.key());
  EXPECT_THAT(order, ::testing::ElementsAre("code", "x", "flag", "three", "only_null", "one", "typed", "raw"));
}

TEST(ClientSafeInputSchema, EdgeShapes) {
  const Json no_required = Json::parse(R"({"properties": {"a": {"type": "integer", "default": 1}}})");
  // Without a required list every property counts as optional, so the default goes.
  EXPECT_EQ(client_safe_input_schema(no_required)["properties"]["a"].dump(), R"({"type":"integer"})");
  const Json no_props = Json::parse(R"({"type": "object"})");
  EXPECT_EQ(client_safe_input_schema(no_props), no_props);
  const Json empty_props = Json::parse(R"({"properties": {}, "type": "object"})");
  EXPECT_EQ(client_safe_input_schema(empty_props), empty_props);
  // only the top level is folded
  const Json nested = Json::parse(
      R"({"properties": {"a": {"type": "array", "items": {"anyOf": [{"type": "string"}, {"type": "null"}]}}}})");
  EXPECT_EQ(client_safe_input_schema(nested), nested);
}

TEST(CoerceIntegerStrings, OnlyIntegersForTextOnlyProperties) {
  // The properties differ in whether they take text and nothing else. d, s and deep do, with null
  // allowed besides and anyOf followed into its inner levels; si and sn also take numbers, and
  // untyped allows anything.
  const Json schema = Json::parse(R"({"properties": {
      "d": {"anyOf": [{"type": "string"}, {"type": "null"}], "default": null},
      "s": {"type": "string"},
      "si": {"anyOf": [{"type": "string"}, {"type": "integer"}]},
      "sn": {"type": ["string", "number"]},
      "untyped": {},
      "deep": {"anyOf": [{"anyOf": [{"type": "string"}]}, {"type": "null"}]},
      "list": {"type": "array", "items": {"type": "string"}}}})");
  // Only true integers under a text-only property change. 3.0 and true stay as they are, as do
  // integers inside a list and those under undeclared names. The last row mixes both: s and d
  // become text while si keeps its number.
  struct Case {
    const char* args;
    const char* expected;  // nullptr: unchanged
  } cases[] = {
      {R"({"d": 20260916})", R"({"d":"20260916"})"},
      {R"({"s": 126380})", R"({"s":"126380"})"},
      {R"({"s": -7})", R"({"s":"-7"})"},
      {R"({"deep": 5})", R"({"deep":"5"})"},
      {R"({"si": 5})", nullptr},
      {R"({"sn": 5})", nullptr},
      {R"({"untyped": 5})", nullptr},
      {R"({"other": 5})", nullptr},
      {R"({"s": true})", nullptr},
      {R"({"s": 3.0})", nullptr},
      {R"({"list": [1, 2]})", nullptr},
      {R"({"s": 1, "si": 2, "d": 3})", R"({"s":"1","si":2,"d":"3"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    const Json args = Json::parse(c.args);
    // An empty optional means that nothing had to change and the given arguments still hold. A
    // filled one carries the complete set, not just the changed entries.
    const auto out = coerce_integer_strings(schema, args);
    if (!c.expected) {
      EXPECT_FALSE(out.has_value());
    } else {
      ASSERT_TRUE(out.has_value());
      EXPECT_EQ(out->dump(), c.expected);
    }
    EXPECT_EQ(args, Json::parse(c.args));
  }
  EXPECT_FALSE(coerce_integer_strings(Json::object(), Json{{"s", 1}}).has_value());
}

// --- the server class ---

mcp::Tool make_tool(std::string name, Json parameters, std::vector<Json>* calls,
                    std::optional<mcp::ToolAnnotations> annotations = std::nullopt) {
  mcp::Tool t;
  t.name = std::move(name);
  t.description = "test tool";
  t.parameters = std::move(parameters);
  t.annotations = std::move(annotations);
  // Captures the pointer, not the vector, so the vector has to outlive every call to the tool.
  // Tests that never look at the calls pass nullptr.
  t.fn = [calls](const Json& args) {
    if (calls) calls->push_back(args);
    return mcp::ToolResult::text(args.dump());
  };
  return t;
}

// date may be text or null and is registered in the anyOf form, which gives the listing test
// something to fold and the call test something to coerce.
Json price_schema() {
  return mcp::SchemaBuilder("get_price").required("code", "string").nullable("date", "string").build();
}

// Gives the message of the RuntimeError, or "<passed>" if the check accepts the options.
std::string runtime_error_of(const LoomFastMCP& server) {
  try {
    server.check_write_tools();
  } catch (const RuntimeError& e) {
    return e.message();
  }
  return "<passed>";
}

TEST(LoomFastMCP, CheckWriteTools) {
  {
    // Both options are wrong here, as no tool t exists either, but only the unknown write tool is
    // reported: that check comes first.
    LoomFastMCP s({}, {.write_tools = {"x", "add_watch"}, .tool_aliases = {{"t", {{"stock", "code"}}}}});
    s.add_tool(make_tool("add_watch", price_schema(), nullptr));
    EXPECT_EQ(runtime_error_of(s), "write_tools 에 없는 도구 이름: ['x']");
  }
  {
    // Wrong names from both options land in one sorted list. An unknown tool appears by its name,
    // an alias target that does not exist as tool.argument, and t appears both ways. The alias
    // stock itself is not reported, nor is the "*" entry, which stands for all tools.
    LoomFastMCP s({}, {.tool_aliases = {{"t", {{"stock", "code"}}}, {"get_price", {{"stock", "code"}, {"s", "nope"}}}},
                       .arg_hints = {{"*", {{"any", "x"}}}, {"ghost", {{"a", "b"}}}}});
    s.add_tool(make_tool("get_price", price_schema(), nullptr));
    EXPECT_EQ(runtime_error_of(s), "tool_aliases/arg_hints 에 없는 도구·인자 이름: ['get_price.nope', 'ghost', 't', 't.code']");
  }
  {
    // The argument names inside arg_hints are not checked against the schema, since a hint is
    // meant for an argument the tool does not have.
    LoomFastMCP s({}, {.write_tools = {"get_price"},
                       .tool_aliases = {{"get_price", {{"stock", "code"}}}},
                       .arg_hints = {{"*", {{"whatever", "x"}}}, {"get_price", {{"unknown_arg", "y"}}}}});
    s.add_tool(make_tool("get_price", price_schema(), nullptr));
    EXPECT_EQ(runtime_error_of(s), "<passed>");
  }
  {
    // A null in place of the alias map must end in the same RuntimeError and not in some error of
    // the JSON library.
    LoomFastMCP s({}, {.tool_aliases = {{"get_price", nullptr}}});
    s.add_tool(make_tool("get_price", price_schema(), nullptr));
    EXPECT_THROW(s.check_write_tools(), RuntimeError);
  }
}

TEST(LoomFastMCP, ListingIsClientSafeWithAnnotations) {
  mcp::ToolAnnotations own;
  own.title = "own";
  own.read_only_hint = true;
  // own is listed as a write tool and also brings annotations that say read-only. Its own
  // annotations win; write_tools only decides for tools that bring none.
  LoomFastMCP s({}, {.write_tools = {"save", "own"}});
  s.add_tool(make_tool("get_price", price_schema(), nullptr));
  s.add_tool(make_tool("save", price_schema(), nullptr));
  s.add_tool(make_tool("own", price_schema(), nullptr, own));
  const auto tools = s.list_tools();
  ASSERT_EQ(tools.size(), 3u);
  EXPECT_EQ(tools[0].annotations, read_only_annotations());
  EXPECT_EQ(tools[0].annotations->to_json().dump(),
            R"({"readOnlyHint":true,"destructiveHint":false,"idempotentHint":true,"openWorldHint":true})");
  EXPECT_EQ(tools[1].annotations->to_json().dump(),
            R"({"readOnlyHint":false,"destructiveHint":false,"idempotentHint":false,"openWorldHint":true})");
  EXPECT_EQ(tools[2].annotations, own);
  const Json& date = tools[0].input_schema["properties"]["date"];
  // The listing shows the folded form: no default, no anyOf, just the type.
  EXPECT_FALSE(date.contains("default"));
  EXPECT_FALSE(date.contains("anyOf"));
  EXPECT_EQ(date["type"], "string");
  // the registration keeps its own schema
  EXPECT_TRUE(s.get_tool("get_price")->parameters["properties"]["date"].contains("anyOf"));
}

TEST(LoomFastMCP, CallFoldsAliasesAndCoerces) {
  std::vector<Json> calls;
  LoomFastMCP s({}, {.tool_aliases = {{"get_price", {{"stock", "code"}}}}});
  s.add_tool(make_tool("get_price", price_schema(), &calls));
  s.call_tool("get_price", Json{{"symbol", "005930"}});
  // stock has to become code before integers are turned into text, because undeclared names are
  // not coerced. The number 5930 becomes "5930": leading zeros it may once have had are not
  // restored.
  s.call_tool("get_price", Json{{"stock", 5930}, {"date", 20260916}});
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0]["code"], "005930");
  EXPECT_EQ(calls[1]["code"], "5930");
  EXPECT_EQ(calls[1]["date"], "20260916");
}

TEST(LoomFastMCP, RefusedCallNeverRuns) {
  std::vector<Json> calls;
  // For market both a common hint and one for get_price exist. The one for the tool replaces the
  // common one there, and other falls back to "*".
  LoomFastMCP s({}, {.arg_hints = {{"*", {{"market", "공통 안내"}}}, {"get_price", {{"market", "이 도구의 안내"}}}}});
  s.add_tool(make_tool("get_price", price_schema(), &calls));
  s.add_tool(make_tool("other", price_schema(), &calls));
  EXPECT_THROW(s.call_tool("get_price", Json{{"code", "A"}, {"symbol", "B"}}), mcp::ToolError);
  try {
    s.call_tool("get_price", Json{{"code", "A"}, {"market", "KOSPI"}});
    // Reached only if the call was accepted; it ends the test as failed.
    FAIL();
  } catch (const mcp::ToolError& e) {
    EXPECT_THAT(e.message(), HasSubstr("\n이 도구의 안내\n"));
    EXPECT_THAT(e.message(), ::testing::Not(HasSubstr("공통 안내")));
  }
  try {
    s.call_tool("other", Json{{"code", "A"}, {"market", "KOSPI"}});
    FAIL();
  } catch (const mcp::ToolError& e) {
    EXPECT_THAT(e.message(), HasSubstr("\n공통 안내\n"));
  }
  // Both tools record into the same vector, so an empty one proves that none of the refused calls
  // reached a tool.
  EXPECT_TRUE(calls.empty());
}

TEST(LoomFastMCP, UnknownToolAndNonMapArgumentsGoToTheBase) {
  std::vector<Json> calls;
  LoomFastMCP s({}, {.tool_aliases = {{"list_all", {{"stock", "date"}}}}});
  s.add_tool(make_tool("get_price", price_schema(), &calls));
  s.add_tool(make_tool("list_all", mcp::SchemaBuilder("list_all").nullable("date", "string").build(), &calls));
  // An unknown tool is reported as such whatever the arguments look like, even though symbol would
  // be undeclared or an alias elsewhere.
  EXPECT_THROW(s.call_tool("nope", Json{{"symbol", "A"}}), mcp::UnknownToolError);
  EXPECT_THROW(s.call_tool("nope", nullptr), mcp::UnknownToolError);
  // null arguments are no arguments: the base fills defaults, or names the missing one
  s.call_tool("list_all", nullptr);
  ASSERT_EQ(calls.size(), 1u);
  // The missing date was filled with its default of null before the tool ran.
  EXPECT_EQ(calls[0], (Json{{"date", nullptr}}));
  try {
    s.call_tool("get_price", nullptr);
    ADD_FAILURE() << "accepted";
  } catch (const mcp::ToolError& e) {
    EXPECT_EQ(e.message(), "⚠️ `get_price` 도구의 `code` 인자가 필요해요.");
  }
  // arguments that are no map are refused by the base, untouched by the alias folding
  for (const Json& odd : {Json::array({"005930"}), Json("005930"), Json(5930)}) {
    try {
      s.call_tool("get_price", odd);
      ADD_FAILURE() << "accepted " << odd.dump();
    } catch (const mcp::ToolError& e) {
      EXPECT_EQ(e.message(), "⚠️ `get_price` 도구의 인자는 이름과 값을 짝지은 객체로 보내 주세요.") << odd.dump();
    }
  }
  // Still the single call of list_all: none of the refused calls above added one.
  EXPECT_EQ(calls.size(), 1u);
  const Json hints = s.hints_for("get_price");
  // A tool without any hints gets an empty object, not null.
  EXPECT_EQ(hints, Json::object());
}

}  // namespace
}  // namespace priceloom::surface
