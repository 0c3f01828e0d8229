/*
 * Pins the JSON that SchemaBuilder emits for a tool's arguments, and what validate_arguments and
 * Server::call_tool make of calls checked against such a schema. Accepted calls are judged by the
 * object that comes back, refused ones by the full text of the thrown ToolError, so a change of
 * wording fails here. Several validation tests share the schema from sample_schema(); the others
 * build their own for a shape it lacks. Many checks compare dump() text, which makes key order
 * part of the contract: Json has to keep keys as they were inserted.
 */
#include <gtest/gtest.h>

#include "mcp/server.h"

namespace priceloom::mcp {
namespace {

// A letter is upper case at the start or after anything that is not a letter, and lower case
// elsewhere. So "x2y" gives "X2Y" because y follows a digit, while "maxHits" loses its inner
// capital. A leading underscore still becomes a space, which is why "_private" starts with one.
TEST(TitleCase, MatchesPythonTitleWithSpaces) {
  const std::pair<const char*, const char*> cases[] = {
      {"code", "Code"},         {"start_date", "Start Date"}, {"maxHits", "Maxhits"},
      {"x2y", "X2Y"},           {"_private", " Private"},     {"usd_krw_rate", "Usd Krw Rate"},
      {"ALREADY", "Already"},   {"", ""},
  };
  for (const auto& [name, title] : cases) EXPECT_EQ(title_case(name), title) << name;
}

TEST(SchemaBuilder, EmitsTheFrameworkShapeInItsKeyOrder) {
  const Json schema = SchemaBuilder("get_ohlcv")
                          .required("code", "string", "종목 코드")
                          .optional("days", "integer", 30)
                          .nullable("start_date", "string")
                          .array("fields", "string", Json::array({"close"}))
                          .array("codes", "string", std::nullopt, true)
                          .choice("period", {"day", "week"}, Json("day"))
                          .raw("extra", Json{{"type", "object"}, {"title", "Extra"}}, false)
                          .build();
  // Keys inside the built properties come out alphabetically, while the raw one keeps the order it
  // was given, type before title. Only "code" is required: the others have a default, are
  // nullable, or, for raw, pass false. The nullable "codes" was given no default and still gets
  // null as one.
  EXPECT_EQ(schema.dump(),
            R"({"properties":{)"
            R"("code":{"description":"종목 코드","title":"Code","type":"string"},)"
            R"("days":{"default":30,"title":"Days","type":"integer"},)"
            R"("start_date":{"anyOf":[{"type":"string"},{"type":"null"}],"default":null,"title":"Start Date"},)"
            R"("fields":{"default":["close"],"items":{"type":"string"},"title":"Fields","type":"array"},)"
            R"("codes":{"anyOf":[{"items":{"type":"string"},"type":"array"},{"type":"null"}],"default":null,"title":"Codes"},)"
            R"("period":{"default":"day","enum":["day","week"],"title":"Period","type":"string"},)"
            R"("extra":{"type":"object","title":"Extra"}},)"
            R"("required":["code"],"title":"get_ohlcvArguments","type":"object"})");
}

TEST(SchemaBuilder, OmitsEmptyRequired) {
  EXPECT_EQ(SchemaBuilder("ping").build().dump(), R"({"properties":{},"title":"pingArguments","type":"object"})");
  // An array with neither a default nor nullability counts as required, unlike "codes" in the test
  // above, which is nullable.
  const Json required_array = SchemaBuilder("t").array("codes", "string").build();
  EXPECT_EQ(required_array["required"], Json::array({"codes"}));
}

// Built once and shared by reference. Only "code" is required, so a case can pass it together with
// the one argument under test and let defaults fill the rest.
const Json& sample_schema() {
  static const Json schema = SchemaBuilder("tool")
                                 .required("code", "string")
                                 .optional("days", "integer", 30)
                                 .optional("ratio", "number", 1.5)
                                 .optional("flag", "boolean", false)
                                 .nullable("date", "string")
                                 .array("codes", "string", Json::array())
                                 .choice("period", {"day", "week"}, Json("day"))
                                 .optional("opts", "object", Json::object())
                                 .build();
  return schema;
}

TEST(ValidateArguments, AcceptsAndFillsDefaultsInDeclarationOrder) {
  // The arguments arrive as extra, days, code, and come back in the schema's order. The given 5
  // wins over the default 30, and the undeclared "extra" is kept, placed after the declared ones.
  const Json out = validate_arguments("tool", sample_schema(), Json{{"extra", 1}, {"days", 5}, {"code", "A"}});
  EXPECT_EQ(out.dump(),
            R"({"code":"A","days":5,"ratio":1.5,"flag":false,"date":null,"codes":[],"period":"day","opts":{},"extra":1})");
}

TEST(ValidateArguments, AcceptedValues) {
  struct Case {
    const char* args;
    const char* name;
    // The JSON text of the one argument named, so an expected string carries its quotes.
    const char* expected;
  };
  const Case cases[] = {
      {R"({"code":"A","days":3.0})", "days", "3"},  // a whole float counts as an integer
      {R"({"code":"A","days":-7})", "days", "-7"},
      {R"({"code":"A","ratio":2})", "ratio", "2"},
      {R"({"code":"A","ratio":2.25})", "ratio", "2.25"},
      {R"({"code":"A","date":null})", "date", "null"},
      {R"({"code":"A","date":"2024-01-02"})", "date", "\"2024-01-02\""},
      {R"({"code":"A","codes":["a","b"]})", "codes", R"(["a","b"])"},
      {R"({"code":"A","period":"week"})", "period", "\"week\""},
      {R"({"code":"A","flag":true})", "flag", "true"},
      {R"({"code":""})", "code", "\"\""},
  };
  for (const auto& c : cases) {
    const Json out = validate_arguments("tool", sample_schema(), Json::parse(c.args));
    // Comparing text also checks the number's form: 3.0 for "days" has to come back as 3, and 2
    // for "ratio" must not turn into 2.0.
    EXPECT_EQ(out.at(c.name).dump(), c.expected) << c.args;
  }
}

TEST(ValidateArguments, ANullableListNamesTheElementThatIsWrong) {
  // Null is allowed for the list as a whole, not for its elements, so [null] is refused. Positions
  // in the messages count from 1: in ["a",2] the wrong element has index 1 and is reported as the
  // 2nd.
  const Json schema = SchemaBuilder("tool").array("codes", "string", Json(nullptr), true, "").build();
  const std::pair<const char*, const char*> cases[] = {
      {R"({"codes":["a",2]})", "⚠️ `tool` 도구의 `codes` 인자의 2번째 항목에는 문자열 값을 넣어 주세요(받은 값의 형식: 정수)."},
      {R"({"codes":[null]})", "⚠️ `tool` 도구의 `codes` 인자의 1번째 항목에는 문자열 값을 넣어 주세요(받은 값의 형식: null)."},
      {R"({"codes":"a"})", "⚠️ `tool` 도구의 `codes` 인자에는 배열 또는 null 값을 넣어 주세요(받은 값의 형식: 문자열)."},
  };
  for (const auto& [args, message] : cases) {
    try {
      validate_arguments("tool", schema, Json::parse(args));
      // Reached only when nothing was thrown; it records the failure and lets the remaining cases
      // run.
      ADD_FAILURE() << "accepted " << args;
    } catch (const ToolError& e) {
      EXPECT_EQ(e.message(), message) << args;
    }
  }
  EXPECT_EQ(validate_arguments("tool", schema, Json{{"codes", nullptr}}).dump(), R"({"codes":null})");
}

TEST(ValidateArguments, RefusalsNameTheArgumentInKorean) {
  struct Case {
    const char* args;
    const char* message;
  };
  // A missing argument and an explicit null get different messages, and booleans and numbers never
  // stand in for each other. Both huge floats lie outside the signed 64-bit range, about ±9.22e18,
  // so they are refused although 3.0 is accepted. The long period is 42 syllables of 3 bytes plus
  // two quotes, the 128 bytes reported; the quoted prefix stops after 19 syllables, between
  // characters.
  const Case cases[] = {
      {R"({})", "⚠️ `tool` 도구의 `code` 인자가 필요해요."},
      {R"({"days":1})", "⚠️ `tool` 도구의 `code` 인자가 필요해요."},
      {R"({"code":5})", "⚠️ `tool` 도구의 `code` 인자에는 문자열 값을 넣어 주세요(받은 값의 형식: 정수)."},
      {R"({"code":null})", "⚠️ `tool` 도구의 `code` 인자에는 문자열 값을 넣어 주세요(받은 값의 형식: null)."},
      {R"({"code":"A","days":3.5})", "⚠️ `tool` 도구의 `days` 인자에는 정수 값을 넣어 주세요(받은 값의 형식: 소수)."},
      {R"({"code":"A","days":true})",
       "⚠️ `tool` 도구의 `days` 인자에는 정수 값을 넣어 주세요(받은 값의 형식: 참/거짓)."},
      {R"({"code":"A","days":"5"})",
       "⚠️ `tool` 도구의 `days` 인자에는 정수 값을 넣어 주세요(받은 값의 형식: 문자열)."},
      {R"({"code":"A","ratio":false})",
       "⚠️ `tool` 도구의 `ratio` 인자에는 숫자 값을 넣어 주세요(받은 값의 형식: 참/거짓)."},
      {R"({"code":"A","flag":1})", "⚠️ `tool` 도구의 `flag` 인자에는 참/거짓 값을 넣어 주세요(받은 값의 형식: 정수)."},
      {R"({"code":"A","date":7})",
       "⚠️ `tool` 도구의 `date` 인자에는 문자열 또는 null 값을 넣어 주세요(받은 값의 형식: 정수)."},
      {R"({"code":"A","codes":"a"})", "⚠️ `tool` 도구의 `codes` 인자에는 배열 값을 넣어 주세요(받은 값의 형식: 문자열)."},
      {R"({"code":"A","codes":["a",2]})",
       "⚠️ `tool` 도구의 `codes` 인자의 2번째 항목에는 문자열 값을 넣어 주세요(받은 값의 형식: 정수)."},
      {R"({"code":"A","period":"month"})",
       "⚠️ `tool` 도구의 `period` 인자에는 다음 값 중 하나를 넣어 주세요: \"day\", \"week\" (받은 값: \"month\")"},
      {R"({"code":"A","opts":[]})", "⚠️ `tool` 도구의 `opts` 인자에는 객체 값을 넣어 주세요(받은 값의 형식: 배열)."},
      // huge floats are refused without converting them first
      {R"({"code":"A","days":1e300})", "⚠️ `tool` 도구의 `days` 인자에는 정수 값을 넣어 주세요(받은 값의 형식: 소수)."},
      {R"({"code":"A","days":-9.3e18})", "⚠️ `tool` 도구의 `days` 인자에는 정수 값을 넣어 주세요(받은 값의 형식: 소수)."},
      // a long value is quoted by a short prefix only
      {R"({"code":"A","period":"가나다라마바사아자차카타파하가나다라마바사아자차카타파하가나다라마바사아자차카타파하"})",
       "⚠️ `tool` 도구의 `period` 인자에는 다음 값 중 하나를 넣어 주세요: \"day\", \"week\" (받은 값: "
       "\"가나다라마바사아자차카타파하가나다라마…(128바이트 중 앞부분))"},
  };
  for (const auto& c : cases) {
    try {
      validate_arguments("tool", sample_schema(), Json::parse(c.args));
      ADD_FAILURE() << "accepted " << c.args;
    } catch (const ToolError& e) {
      EXPECT_EQ(e.message(), c.message) << c.args;
    }
  }
}

TEST(ValidateArguments, NullOrForeignShapes) {
  // null arguments are an empty call
  EXPECT_EQ(validate_arguments("t", SchemaBuilder("t").optional("n", "integer", 1).build(), nullptr).dump(), R"({"n":1})");
  // Null stands for no arguments, but an array is refused even when it is empty.
  EXPECT_THROW(validate_arguments("t", sample_schema(), Json::array()), ToolError);
  // a schema without properties checks nothing
  const Json args{{"anything", 1}};
  EXPECT_EQ(validate_arguments("t", Json{{"type", "object"}}, args), args);
  // a type list and unknown keywords
  const Json schema{{"properties", {{"v", {{"type", Json::array({"integer", "string"})}}}, {"w", {{"format", "x"}}}}}};
  // One matching entry in a type list is enough, and "w" declares no type, so true passes there.
  EXPECT_EQ(validate_arguments("t", schema, Json{{"v", "x"}, {"w", true}})["v"], "x");
  // 1.5 is neither a whole number nor a string, so no entry of the list takes it.
  EXPECT_THROW(validate_arguments("t", schema, Json{{"v", 1.5}}), ToolError);
}

// A list whose elements a tool also takes as null: its calls let null through where the element
// stands, the listing and every other refusal name the registered item type alone.
TEST(Server, NullItemsAreTakenWithoutBeingListed) {
  Server server(ServerOptions{});
  // Filled by the handler, to show the arguments as they reach the tool after validation.
  Json seen;
  server.add_tool(Tool{"tool", "d", SchemaBuilder("tool").array("codes", "string", std::nullopt, false, "codes").build(),
                       std::nullopt, [&](const Json& args) {
                         seen = args;
                         return ToolResult::text("ok");
                       }});
  // A copy taken before nulls are allowed, so the comparison below can show that the listing did
  // not change.
  const Json listed = server.list_tools().at(0).input_schema;
  server.accept_null_items("tool", "codes");
  EXPECT_EQ(server.list_tools().at(0).input_schema, listed);
  EXPECT_EQ(listed["properties"]["codes"]["items"], (Json{{"type", "string"}}));

  EXPECT_FALSE(server.call_tool("tool", Json::parse(R"({"codes":["a",null,"b"]})")).is_error);
  // The null keeps its place between "a" and "b"; it is neither dropped nor replaced.
  EXPECT_EQ(seen.dump(), R"({"codes":["a",null,"b"]})");
  // The allowance covers null elements only. A number in the list is still refused, and so is null
  // for the whole list, since the array was declared not nullable.
  const std::pair<const char*, const char*> refused[] = {
      {R"({"codes":["a",2]})", "⚠️ `tool` 도구의 `codes` 인자의 2번째 항목에는 문자열 값을 넣어 주세요(받은 값의 형식: 정수)."},
      {R"({"codes":null})", "⚠️ `tool` 도구의 `codes` 인자에는 배열 값을 넣어 주세요(받은 값의 형식: null)."},
  };
  for (const auto& [args, message] : refused) {
    try {
      // A refused argument leaves call_tool as a thrown ToolError, not as a result with is_error
      // set.
      server.call_tool("tool", Json::parse(args));
      ADD_FAILURE() << "accepted " << args;
    } catch (const ToolError& e) {
      EXPECT_EQ(e.message(), message) << args;
    }
  }
  // only a list argument of a registered tool
  EXPECT_THROW(server.accept_null_items("tool", "other"), RuntimeError);
  EXPECT_THROW(server.accept_null_items("none", "codes"), RuntimeError);
}

}  // namespace
}  // namespace priceloom::mcp
