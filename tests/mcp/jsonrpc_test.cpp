/*
 * Feeds newline-delimited JSON-RPC messages to an MCP server and compares the replies with
 * expected text, ids and error codes. Messages take one of two paths: `handle_line` answers a
 * single line and returns the reply, while `serve` reads a stream to its end and writes replies to
 * an output as calls finish. Tool calls inside `serve` run beside each other, so tests find
 * replies by id unless the input forces an order. A session must send `initialize` before it lists
 * or calls tools, which is why most inputs begin with `kInit`. `WatchedOutput` lets a tool or a
 * test wait for a given reply, so ordering is tested by what was written and not by sleeping.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <ext/stdio_filebuf.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <functional>
#include <future>
#include <limits>
#include <memory>
#include <mutex>
#include <sstream>
#include <streambuf>
#include <thread>

#include "mcp/server.h"
#include "mcp/watched_output.h"
#include "platform/decimal.h"
#include "platform/pyjson.h"
#include "support/waiting.h"

namespace priceloom::mcp {
namespace {

using namespace std::chrono_literals;
using testing::WatchedOutput;

// One server with eight tools, joined to an output the tests can watch. Some tools capture `this`
// to reach `watched` and `counting`, so those calls must not outlive the harness. `out` writes
// through the address of `watched`; the listing test relies on the number and order of the tools
// registered here.
struct Harness {
  explicit Harness(int max_calls = 16)
      : server(ServerOptions{"priceloom", "9.9.9", "지시문 / instructions", max_calls}), out(&watched) {
    // The annotations are positional: no title, then read-only, destructive, idempotent and
    // open-world, as the listing test spells out.
    server.add_tool(Tool{"echo", "Repeats the text.",
                         SchemaBuilder("echo").required("text", "string").optional("times", "integer", 1).build(),
                         ToolAnnotations{std::nullopt, true, false, true, true}, [](const Json& args) {
                           // `times` is read with no fallback, so the handler relies on the server
                           // filling in the schema default of 1 when the client leaves it out.
                           // With text "ab" and times 2 the loop gives "abab".
                           std::string text;
                           for (int i = 0; i < args.at("times").get<int>(); ++i) text += args.at("text").get<std::string>();
                           return ToolResult::text(text);
                         }});
    // The text of a `ToolError` reaches the client unchanged, as an error result.
    server.add_tool(Tool{"tool_error", "", SchemaBuilder("tool_error").build(), std::nullopt,
                         [](const Json&) -> ToolResult { throw ToolError("⚠️ 실패했어요"); }});
    // The first text goes to the client; "detail" must not appear in the result.
    server.add_tool(Tool{"own_error", "", SchemaBuilder("own_error").build(), std::nullopt,
                         [](const Json&) -> ToolResult { throw InvalidValueError("값이 잘못됐어요", "detail"); }});
    // An exception that is none of the server's own types: the client gets a general sentence, and
    // "kaput" stays out of it.
    server.add_tool(Tool{"crash", "", SchemaBuilder("crash").build(), std::nullopt,
                         [](const Json&) -> ToolResult { throw std::runtime_error("kaput"); }});
    // "b" is put before "a" so that the test can see members go out in insertion order, not
    // sorted.
    server.add_tool(Tool{"json", "", SchemaBuilder("json").build(), std::nullopt,
                         [](const Json&) { return ToolResult::json(Json{{"b", "가"}, {"a", 1}}); }});
    // waits until the reply to request 2 is out
    server.add_tool(Tool{"wait_for_2", "", SchemaBuilder("wait_for_2").build(), std::nullopt, [this](const Json&) {
                           // The trailing comma in the needle keeps ids such as 20 from matching.
                           // The reply can only be seen if another call runs while this one waits,
                           // so "timed out" means that calls were held up behind each other.
                           return ToolResult::text(watched.wait_for(R"("id":2,)") ? "saw 2" : "timed out");
                         }});
    // Long enough that the end of the input is normally reached while the call is still running.
    server.add_tool(Tool{"slow", "", SchemaBuilder("slow").build(), std::nullopt, [](const Json&) {
                           std::this_thread::sleep_for(50ms);
                           return ToolResult::text("slow done");
                         }});
    // waits (boundedly) until two calls count at once
    server.add_tool(Tool{"count", "", SchemaBuilder("count").build(), std::nullopt, [this](const Json&) {
                           // `inside` lives until the handler returns, so the call counts as
                           // running for the whole body. The highest count is read later through
                           // `counting.peak()`.
                           fixture::SideBySide::Inside inside(counting);
                           return ToolResult::text("counted");
                         }});
  }

  // Serves the lines; returns the output as written.
  std::string serve_text(const std::string& input) {
    // `serve` returns once the input has ended and the calls in flight are answered, so the text
    // read afterwards holds their replies too.
    std::istringstream in(input);
    EXPECT_EQ(server.serve(in, out), 0);
    const std::string text = watched.text();
    // Each reply must be closed by a newline, or a client reading by lines would wait for the last
    // one. No output at all is fine too, as for empty input.
    EXPECT_TRUE(text.empty() || text.back() == '\n');
    // Holds even when the input used CRLF: the carriage return is accepted on the way in but not
    // written back.
    EXPECT_EQ(text.find('\r'), std::string::npos);
    return text;
  }
  // Serves the lines; returns the reply lines in output order.
  std::vector<Json> serve(const std::string& input) {
    std::vector<Json> replies;
    std::istringstream lines(serve_text(input));
    // Parsing line by line also checks the framing: a reply broken over two lines would make
    // `Json::parse` throw.
    for (std::string line; std::getline(lines, line);) replies.push_back(Json::parse(line));
    return replies;
  }

  Server server;
  WatchedOutput watched;
  std::ostream out;
  fixture::SideBySide counting{2};
};

// The request gets a reply and the notification does not, so a session opened with this has one
// reply more than the requests that follow it.
const std::string kInit = R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-06-18"}})"
                          "\n"
                          R"({"jsonrpc":"2.0","method":"notifications/initialized"})"
                          "\n";

// Builds a `tools/call` line by joining text. `arguments` must already be JSON, and `tool` is not
// escaped, so it must not hold quotes or backslashes. The ending newline is harmless when the line
// goes to `handle_line`.
std::string call(int id, const std::string& tool, const std::string& arguments = "{}") {
  return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":"tools/call","params":{"name":")" + tool +
         R"(","arguments":)" + arguments + "}}\n";
}

// Returns the first match, or null if there is none. The pointer goes into `replies`, so it is
// good only while that vector lives unchanged. A reply without an "id" counts as having a null
// one.
const Json* by_id(const std::vector<Json>& replies, const Json& id) {
  for (const auto& r : replies)
    if (r.value("id", Json()) == id) return &r;
  return nullptr;
}

TEST(McpLoop, InitializeNegotiatesTheVersion) {
  // A version the server knows comes back as asked. An unknown one, one of the wrong type and a
  // missing one all give "2025-11-25" instead of an error.
  const std::pair<std::string, std::string> cases[] = {
      {R"("protocolVersion":"2025-11-25")", "2025-11-25"}, {R"("protocolVersion":"2025-06-18")", "2025-06-18"},
      {R"("protocolVersion":"2025-03-26")", "2025-03-26"}, {R"("protocolVersion":"2024-11-05")", "2024-11-05"},
      {R"("protocolVersion":"2099-01-01")", "2025-11-25"}, {R"("protocolVersion":5)", "2025-11-25"},
      {R"("capabilities":{})", "2025-11-25"},
  };
  // Each case gets a new harness, so each is the first `initialize` its server sees.
  for (const auto& [params, version] : cases) {
    Harness h;
    const std::string reply = h.server.handle_line(R"({"jsonrpc":"2.0","id":"a","method":"initialize","params":{)" +
                                                   params + "}}");
    // Compared as text, not as parsed JSON, so the order of the members and the unescaped Korean
    // are checked as well.
    EXPECT_EQ(reply, R"({"jsonrpc":"2.0","id":"a","result":{"protocolVersion":")" + version +
                         R"(","capabilities":{"tools":{"listChanged":false}},"serverInfo":{"name":"priceloom","version":"9.9.9"},)"
                         R"("instructions":"지시문 / instructions"}})")
        << params;
  }
  // With empty instructions the member is left out altogether, not sent as "". The request also
  // shows that `initialize` works without any params.
  Server quiet(ServerOptions{"priceloom", "1", "", 16});
  EXPECT_EQ(Json::parse(quiet.handle_line(R"({"jsonrpc":"2.0","id":1,"method":"initialize"})"))["result"].count("instructions"),
            0u);
}

TEST(McpLoop, ListsToolsAndAnswersCalls) {
  Harness h;
  // A null cursor counts as no cursor; a cursor with a value is refused, as the error code table
  // below shows.
  const auto replies = h.serve(kInit + R"({"jsonrpc":"2.0","id":1,"method":"tools/list","params":{"cursor":null}})" "\n" +
                               R"({"jsonrpc":"2.0","id":2,"method":"ping"})" "\n" + call(3, "echo", R"({"text":"ab","times":2})") +
                               call(4, "echo", R"({"text":"x"})") + call(5, "json"));
  // The initialize reply and one for each of the five requests.
  ASSERT_EQ(replies.size(), 6u);
  const Json& tools = by_id(replies, 1)->at("result").at("tools");
  // The eight tools of the harness, listed in the order they were added, which is what lets the
  // next checks use index 0 and 1.
  ASSERT_EQ(tools.size(), 8u);
  // `text` is required and has no default; `times` has a default and so is missing from
  // "required". The titles come from the names: "text" gives "Text" and "echo" gives
  // "echoArguments".
  EXPECT_EQ(tools[0].dump(),
            R"({"name":"echo","description":"Repeats the text.","inputSchema":{"properties":{"text":{"title":"Text","type":"string"},)"
            R"("times":{"default":1,"title":"Times","type":"integer"}},"required":["text"],"title":"echoArguments","type":"object"},)"
            R"("annotations":{"readOnlyHint":true,"destructiveHint":false,"idempotentHint":true,"openWorldHint":true}})");
  // An empty description, absent annotations and an empty "required" list are left out rather than
  // sent as empty values.
  EXPECT_EQ(tools[1].dump(), R"({"name":"tool_error","inputSchema":{"properties":{},"title":"tool_errorArguments","type":"object"}})");
  EXPECT_EQ(by_id(replies, 2)->dump(), R"({"jsonrpc":"2.0","id":2,"result":{}})");
  EXPECT_EQ(by_id(replies, 3)->at("result").dump(), R"({"content":[{"type":"text","text":"abab"}],"isError":false})");
  EXPECT_EQ(by_id(replies, 4)->at("result")["content"][0]["text"], "x");
  // a JSON result is one line with non-ASCII kept as is
  EXPECT_EQ(by_id(replies, 5)->at("result")["content"][0]["text"], R"({"b": "가", "a": 1})");
}

// Separates two kinds of failure. When the tool is known and its arguments are an object, a bad
// value or a throwing handler gives a normal result with `isError` true. An unknown tool, a
// missing name or arguments that are not an object give a JSON-RPC error instead.
TEST(McpLoop, ToolFailuresBecomeErrorResults) {
  Harness h;
  const auto replies = h.serve(kInit + call(1, "tool_error") + call(2, "own_error") + call(3, "crash") +
                               call(4, "echo", R"({"times":2})") + call(5, "echo", R"({"text":"a","times":"2"})") +
                               call(6, "nope") +
                               R"({"jsonrpc":"2.0","id":7,"method":"tools/call","params":{"name":"echo","arguments":[1]}})" "\n" +
                               R"({"jsonrpc":"2.0","id":8,"method":"tools/call","params":{"arguments":{}}})" "\n" +
                               R"({"jsonrpc":"2.0","id":9,"method":"tools/call","params":{"name":"echo"}})" "\n");
  // `at("result")` throws if the server answered with a JSON-RPC error, so the helper also proves
  // which of the two kinds came back.
  auto error_text = [&](int id) {
    const Json& result = by_id(replies, id)->at("result");
    EXPECT_EQ(result["isError"], true) << id;
    return result["content"][0]["text"].get<std::string>();
  };
  EXPECT_EQ(error_text(1), "⚠️ 실패했어요");
  EXPECT_EQ(error_text(2), "값이 잘못됐어요");
  // The general text for an exception of a foreign type; the exception's own message is not shown
  // to the client.
  EXPECT_EQ(error_text(3), "도구 실행 중 오류가 발생했어요(Exception).");
  EXPECT_EQ(error_text(4), "⚠️ `echo` 도구의 `text` 인자가 필요해요.");
  // The string "2" is not converted to a number, although it would read as one. The message names
  // the type received.
  EXPECT_EQ(error_text(5), "⚠️ `echo` 도구의 `times` 인자에는 정수 값을 넣어 주세요(받은 값의 형식: 문자열).");
  EXPECT_EQ(error_text(9), "⚠️ `echo` 도구의 `text` 인자가 필요해요.");  // no arguments at all
  EXPECT_EQ(by_id(replies, 6)->at("error").dump(), R"({"code":-32602,"message":"Unknown tool: nope"})");
  EXPECT_EQ(by_id(replies, 7)->at("error")["code"], -32602);
  // Without a name there is no tool to report about, so this is a protocol error and not an error
  // result.
  EXPECT_EQ(by_id(replies, 8)->at("error")["code"], -32602);
}

// Checks the standard codes: -32700 for text that is not JSON, -32600 for JSON that is no valid
// request, -32601 for an unknown method and -32602 for bad params. The id is echoed when the
// message could be read and held a usable one, and is null otherwise.
TEST(McpLoop, BadMessagesGetTheirErrorCodes) {
  struct Case {
    std::string line;
    int code;  // 0: no reply
    Json id;
  };
  // Balanced brackets, so it is well-formed JSON, but one level past the limit. It is expected to
  // fail as an invalid request (-32600), not as a parse error.
  const std::string deep = std::string(kMaxJsonDepth + 1, '[') + std::string(kMaxJsonDepth + 1, ']');
  // The NUL cases are joined from pieces with a `'\0'` character, since a plain C string would end
  // at the NUL and the rest would never reach the server. An id of 1e400 makes the whole line a
  // parse error, so even the id is not echoed there.
  const Case cases[] = {
      {"{not json", -32700, nullptr},
      {R"({"jsonrpc":"2.0","id":1,"method":"ping")", -32700, nullptr},
      {"\"\xff\xfe\"", -32700, nullptr},
      {R"([{"jsonrpc":"2.0","id":1,"method":"ping"}])", -32600, nullptr},
      {"[]", -32600, nullptr},
      {"42", -32600, nullptr},
      {"null", -32600, nullptr},
      {R"({"id":1,"method":"ping"})", -32600, 1},
      {R"({"jsonrpc":"1.0","id":"x","method":"ping"})", -32600, "x"},
      {R"({"jsonrpc":2.0,"id":1,"method":"ping"})", -32600, 1},
      {R"({"jsonrpc":"2.0","id":{},"method":"ping"})", -32600, nullptr},
      {R"({"jsonrpc":"2.0","id":null,"method":"ping"})", -32600, nullptr},
      {R"({"jsonrpc":"2.0","id":1})", -32600, 1},
      {R"({"jsonrpc":"2.0","id":1,"method":7})", -32600, 1},
      {R"({"jsonrpc":"2.0","id":1,"method":"resources/list"})", -32601, 1},
      {R"({"jsonrpc":"2.0","id":1,"method":"tools/list","params":[1]})", -32602, 1},
      // the whole list comes in one answer: no cursor was ever handed out
      {R"({"jsonrpc":"2.0","id":1,"method":"tools/list","params":{"cursor":"x"}})", -32602, 1},
      {R"({"jsonrpc":"2.0","id":2,"method":"tools/list","params":{"cursor":""}})", -32602, 2},
      {R"({"jsonrpc":"2.0","id":3,"method":"tools/list","params":{"cursor":7}})", -32602, 3},
      {deep, -32600, nullptr},
      {R"({"jsonrpc":"2.0","method":"notifications/whatever","params":{"a":1}})", 0, nullptr},
      {R"({"jsonrpc":"2.0","method":"tools/list"})", 0, nullptr},  // a notification is never answered
      {R"({"jsonrpc":"2.0","id":5,"result":{}})", 0, nullptr},      // a client's response
      {R"({"jsonrpc":"2.0","id":5,"error":{"code":1,"message":"x"}})", 0, nullptr},
      {"   ", 0, nullptr},
      // a NUL anywhere in the line, and numbers no value of ours holds
      {std::string(R"({"jsonrpc":"2.0","id":1,"method":"ping"})") + '\0' + "junk", -32700, nullptr},
      {std::string(R"({"jsonrpc":"2.0","id":1,"method":"pi)") + '\0' + R"(ng"})", -32700, nullptr},
      {R"({"jsonrpc":"2.0","id":1,"method":"ping","params":{"x":1e400}})", -32700, nullptr},
      {R"({"jsonrpc":"2.0","id":1e400,"method":"ping"})", -32700, nullptr},
  };
  Harness h;
  // Without this the method and params cases would be answered with -32002, the code for a session
  // not yet initialized.
  ASSERT_NE(h.server.handle_line(R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{}})"), "");
  // All the lines go to one server, so the test also shows that a bad message does not spoil the
  // handling of those after it.
  for (const auto& c : cases) {
    const std::string reply = h.server.handle_line(c.line);
    if (c.code == 0) {
      // An empty string from `handle_line` means that nothing is to be written.
      EXPECT_EQ(reply, "") << c.line;
      continue;
    }
    const Json parsed = Json::parse(reply);
    EXPECT_EQ(parsed["jsonrpc"], "2.0");
    // The line is cut to 80 bytes in the failure message because the nested case is long.
    EXPECT_EQ(parsed["id"], c.id) << c.line.substr(0, 80);
    EXPECT_EQ(parsed["error"]["code"], c.code) << c.line.substr(0, 80);
  }
}

TEST(McpLoop, IdsComeBackExactlyAsSent) {
  Harness h;
  // The ids are compared as text. 18446744073709551616 is one more than an unsigned 64-bit integer
  // holds and -9223372036854775809 one less than a signed one holds; "1.50" would lose its last
  // zero if it were read as a number and written again.
  for (const std::string id : {"18446744073709551616", "-9223372036854775809", "1.50", "-1.5e3", "123456789012345678901234567890",
                               "7", "\"x\"", "0"}) {
    EXPECT_EQ(h.server.handle_line(R"({"jsonrpc":"2.0","id":)" + id + R"(,"method":"ping"})"),
              R"({"jsonrpc":"2.0","id":)" + id + R"(,"result":{}})");
    // `rfind(prefix, 0) == 0` is a "starts with" test. The server is not initialized at this
    // point, so the request is refused for that reason; what matters is that the refusal carries
    // the id unchanged.
    EXPECT_EQ(h.server.handle_line(R"({"jsonrpc":"2.0","id":)" + id + R"(,"method":"nope"})").rfind(
                  R"({"jsonrpc":"2.0","id":)" + id + R"(,"error":)", 0),
              0u)
        << id;
  }
  // the last "id" is the one the message carries, a nested one is not it
  EXPECT_EQ(h.server.handle_line(R"({"jsonrpc":"2.0","params":{"id":1},"id":2.0,"method":"ping"})"),
            R"({"jsonrpc":"2.0","id":2.0,"result":{}})");
  // served calls too
  const std::string big = "18446744073709551616";
  // The same large id sent through `serve`, where the id has to last until the tool call has
  // finished.
  std::istringstream in(kInit + R"({"jsonrpc":"2.0","id":)" + big +
                        R"(,"method":"tools/call","params":{"name":"echo","arguments":{"text":"a"}}})" "\n");
  std::ostringstream out;
  h.server.serve(in, out);
  EXPECT_NE(out.str().find(R"({"jsonrpc":"2.0","id":)" + big + R"(,"result":)"), std::string::npos) << out.str();
}

// An escaped surrogate without its partner is what a client writes when it cuts a string inside
// an emoji: the request is read with U+FFFD in its place and answered by its id like any other.
TEST(McpLoop, LoneSurrogateEscapesAreReadAsReplacementCharacters) {
  // The UTF-8 bytes of U+FFFD, the replacement character.
  const std::string fffd = "\xEF\xBF\xBD";
  struct Case {
    std::string text;  // the JSON text of the argument, quotes included
    std::string read;  // what the tool is given
  };
  const std::vector<Case> cases = {
      {R"("\ud800")", fffd},
      {R"("a\uDBFFb")", "a" + fffd + "b"},
      {R"("\udc00")", fffd},
      {R"("\ude00\ud83d")", fffd + fffd},
      {R"("\ud83dx\ude00")", fffd + "x" + fffd},
      {R"("\ud800\u0041")", fffd + "A"},
      {R"("\ud83d\ud83d\ude00")", fffd + "\xF0\x9F\x98\x80"},  // a lone high, then a whole pair
      {R"("\ud83d\ude00")", "\xF0\x9F\x98\x80"},
      {R"("\\ud800")", "\\ud800"},  // an escaped backslash: the letters are text, not an escape
      {R"("\"\ud800\"")", "\"" + fffd + "\""},
  };
  Harness h;
  std::string input = kInit;
  // Ids start at 1 because `kInit` uses 0, and stay well below the 50 and 51 used after the loop.
  for (std::size_t i = 0; i < cases.size(); ++i)
    input += call(static_cast<int>(i + 1), "echo", R"({"text":)" + cases[i].text + "}");
  // a key, a tool name and a string id
  input += R"({"jsonrpc":"2.0","id":50,"method":"tools/call","params":{"name":"echo","arguments":{"text":"k","t\udfffx":1}}})" "\n";
  input += R"({"jsonrpc":"2.0","id":51,"method":"tools/call","params":{"name":"ech\ud800","arguments":{}}})" "\n";
  const auto replies = h.serve(input);
  // The three extra replies are those to initialize, 50 and 51.
  ASSERT_EQ(replies.size(), cases.size() + 3);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Json* reply = by_id(replies, static_cast<int>(i + 1));
    ASSERT_NE(reply, nullptr) << cases[i].text;
    EXPECT_EQ(reply->at("result")["content"][0]["text"], cases[i].read) << cases[i].text;
  }
  ASSERT_NE(by_id(replies, 50), nullptr);
  // Just a result is asked for, whether or not it reports an error: the odd argument name must not
  // turn the call into a JSON-RPC error.
  EXPECT_TRUE(by_id(replies, 50)->contains("result"));
  ASSERT_NE(by_id(replies, 51), nullptr);
  EXPECT_EQ(by_id(replies, 51)->at("error")["code"], -32602);
  // The unknown tool is named as it was read, with U+FFFD in place of the half pair.
  EXPECT_NE(by_id(replies, 51)->at("error")["message"].get<std::string>().find("ech" + fffd), std::string::npos);
  // a string that stays unterminated is still no JSON: its id cannot be told
  EXPECT_EQ(Json::parse(h.server.handle_line(R"({"jsonrpc":"2.0","id":9,"method":"ping","x":"\ud800)"))["id"], nullptr);
}

// A string id comes back as the very text it was sent as: a client matches replies by it, and
// one holding a lone surrogate escape read back would be another id.
TEST(McpLoop, AStringIdIsEchoedAsSent) {
  Harness h;
  const std::vector<std::pair<std::string, std::string>> cases = {
      // the line, the id's text in it
      {R"({"jsonrpc":"2.0","id":"r\udbff","method":"ping"})", R"("r\udbff")"},
      {R"({"jsonrpc":"2.0","id":"a\udc00b\ud800","method":"ping"})", R"("a\udc00b\ud800")"},
      {R"({ "id" : "\u0041\/b" , "params":{"id":"inner"},"jsonrpc":"2.0","method":"ping"})", R"("\u0041\/b")"},
      {R"({"jsonrpc":"2.0","params":{"id":"inner","x":["}",{"id":1}]},"method":"ping","id":"가\ud83d\ude00"})",
       R"("가\ud83d\ude00")"},
      {R"({"jsonrpc":"2.0","id":"first","method":"ping","id":"r\ud800"})", R"("r\ud800")"},  // the last one, as read
  };
  // `ping` is used because it is answered before `initialize`, which this harness has not had.
  for (const auto& [line, id] : cases)
    EXPECT_EQ(h.server.handle_line(line), R"({"jsonrpc":"2.0","id":)" + id + R"(,"result":{}})") << line;
  // a refusal carries it too (not initialized yet)
  EXPECT_EQ(h.server.handle_line(R"({"jsonrpc":"2.0","id":"e\ud800","method":"tools/list"})")
                .rfind(R"({"jsonrpc":"2.0","id":"e\ud800","error":{"code":-32002,)", 0),
            0u);
}

// Ids differing only in a lone surrogate escape are two calls: a cancel stops the one it names.
TEST(McpLoop, ACancelNamesACallWhoseIdHeldALoneSurrogate) {
  Harness h;
  // Read as text, both ids become "w" plus U+FFFD, so a cancel matched on that text could not tell
  // them apart. Both calls wait for the reply to request 2, which is sent last, so the cancel is
  // read while they are still waiting.
  const std::string text = h.serve_text(
      kInit + R"({"jsonrpc":"2.0","id":"w\ud800","method":"tools/call","params":{"name":"wait_for_2","arguments":{}}})" "\n" +
      R"({"jsonrpc":"2.0","id":"w\ud801","method":"tools/call","params":{"name":"wait_for_2","arguments":{}}})" "\n" +
      R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":"w\ud800"}})" "\n" +
      call(2, "echo", R"({"text":"b"})"));
  // The cancelled call must leave no reply, while the other one goes on and sees the reply to 2.
  EXPECT_EQ(text.find(R"("id":"w\ud800")"), std::string::npos) << text;
  EXPECT_NE(text.find(R"({"jsonrpc":"2.0","id":"w\ud801","result":{"content":[{"type":"text","text":"saw 2"})"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find(R"({"jsonrpc":"2.0","id":2,)"), std::string::npos) << text;
}

TEST(McpLoop, ErrorTextsQuoteLongArgumentsByAShortPrefix) {
  Harness h;
  ASSERT_NE(h.server.handle_line(R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{}})"), "");
  const std::string huge(100000, 'x');
  // Three places where the client's text could be repeated in a message: an unknown tool name, an
  // argument of the wrong type and an unknown method.
  for (const std::string& line :
       {R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":")" + huge + R"(","arguments":{}}})",
        R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"echo","arguments":{"text":1,"times":")" + huge +
            R"("}}})",
        R"({"jsonrpc":"2.0","id":1,"method":")" + huge + R"("})"}) {
    const std::string reply = h.server.handle_line(line);
    // The input is 100,000 characters, so a reply below 1,000 bytes cannot contain it whole.
    EXPECT_LT(reply.size(), 1000u) << reply.substr(0, 200);
  }
  // a text the tool changed before quoting it (case, separators, a cut) is shortened too
  h.server.add_tool(Tool{"changed", "", SchemaBuilder("changed").required("key", "string").build(), std::nullopt,
                         [](const Json& args) -> ToolResult {
                           std::string key = args.at("key").get<std::string>();
                           // The cast to `unsigned char` is needed because `std::tolower` has
                           // undefined behaviour for negative values, which the bytes of Korean
                           // text can be where `char` is signed.
                           for (char& c : key) c = c == ' ' ? '-' : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
                           // `substr(3)` removes exactly the first "가", which takes three bytes in
                           // UTF-8, so the remaining text is still valid. By now it is no longer a
                           // piece of the argument as sent, so shortening cannot depend on finding
                           // the original in the message.
                           throw ToolError("알 수 없는 섹터예요: '" + key.substr(3) + "'. 목록에서 골라 주세요.");
                         }});
  // Every third step adds "가C" (4 bytes) and the others "Ab " (3 bytes), about 66,000 bytes in
  // all. Mixing one-byte and three-byte characters makes it likely that a careless cut would split
  // a character.
  const std::string mixed = [] {
    std::string text;
    for (int i = 0; i < 20000; ++i) text += i % 3 ? "Ab " : "가C";
    return text;
  }();
  const Json reply = Json::parse(h.server.handle_line(
      R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"changed","arguments":{"key":)" + Json(mixed).dump() + "}}}"));
  const std::string text = reply["result"]["content"][0]["text"].get<std::string>();
  // The quoted part is shortened, but the sentences before and after it must both remain.
  EXPECT_LT(text.size(), 300u) << text.substr(0, 300);
  EXPECT_NE(text.find("알 수 없는 섹터예요"), std::string::npos);
  EXPECT_NE(text.find("목록에서 골라 주세요."), std::string::npos);
  // Writing the text as JSON again checks that the cut left valid UTF-8.
  EXPECT_NO_THROW((void)Json(text).dump());
}

TEST(McpLoop, OnlyPingAndInitializeBeforeInitialize) {
  Harness h;
  EXPECT_EQ(h.server.handle_line(R"({"jsonrpc":"2.0","id":1,"method":"ping"})"), R"({"jsonrpc":"2.0","id":1,"result":{}})");
  // Even a method that does not exist gets -32002 here, so the check for initialization comes
  // before the method is looked up.
  for (const char* method : {"tools/list", "tools/call", "nope"}) {
    const Json reply = Json::parse(h.server.handle_line(std::string(R"({"jsonrpc":"2.0","id":2,"method":")") + method +
                                                        R"(","params":{"name":"echo","arguments":{"text":"a"}}})"));
    EXPECT_EQ(reply["error"]["code"], -32002) << method;
    EXPECT_NE(reply["error"]["message"].get<std::string>().find("initialize"), std::string::npos);
  }
}

TEST(McpLoop, SkipsOverlongLinesAndKeepsServing) {
  Harness h;
  std::string input = kInit;
  // One byte over the limit. The line is answered with -32600 and a null id, since it is not
  // parsed, and reading goes on at the next line.
  input += std::string(kMaxLineBytes + 1, 'x') + "\n";
  input += R"({"jsonrpc":"2.0","id":1,"method":"ping"})" "\r\n";  // CRLF tolerated
  // exactly at the limit is still read (and is not JSON)
  input += std::string(kMaxLineBytes - 1, ' ') + "{\n";
  // The end of the input closes a line as a newline does.
  input += R"({"jsonrpc":"2.0","id":2,"method":"ping"})";  // last line without LF
  const auto replies = h.serve(input);
  // None of these lines is a tool call, so the replies are checked by their position in input
  // order.
  ASSERT_EQ(replies.size(), 5u);
  EXPECT_EQ(replies[1]["error"]["code"], -32600);
  EXPECT_EQ(replies[1]["id"], nullptr);
  EXPECT_EQ(replies[2]["id"], 1);
  // The limit does not count the newline: kMaxLineBytes - 1 spaces and one brace fit exactly. This
  // line is parsed and so fails with -32700, unlike the overlong one.
  EXPECT_EQ(replies[3]["error"]["code"], -32700);
  EXPECT_EQ(replies[4]["id"], 2);
}

TEST(McpLoop, RepliesMayComeOutOfOrder) {
  Harness h;
  // Call 1 cannot finish before the reply to call 2 is written, so the order of the replies is
  // fixed although the calls run side by side.
  const auto replies = h.serve(kInit + call(1, "wait_for_2") + call(2, "echo", R"({"text":"b"})"));
  ASSERT_EQ(replies.size(), 3u);
  EXPECT_EQ(replies[1]["id"], 2);
  EXPECT_EQ(replies[2]["id"], 1);
  EXPECT_EQ(replies[2]["result"]["content"][0]["text"], "saw 2");
}

TEST(McpLoop, CancelledCallGetsNoReply) {
  Harness h;
  // the cancel is read before call 2, whose reply is what call 1 waits for
  const auto replies = h.serve(kInit + call(1, "wait_for_2") +
                               R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":1,"reason":"x"}})" "\n" +
                               R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":99}})" "\n" +
                               call(2, "echo", R"({"text":"b"})"));
  // The replies to initialize and call 2. The cancel for 99 names no running call and is passed
  // over without an answer.
  ASSERT_EQ(replies.size(), 2u);
  EXPECT_EQ(replies[1]["id"], 2);
}

TEST(McpLoop, EndOfInputWaitsForCallsInFlight) {
  Harness h;
  // The input ends right after the second call, while both may still be sleeping; their replies
  // must come out before `serve` returns.
  const auto replies = h.serve(kInit + call(7, "slow") + call(8, "slow"));
  ASSERT_EQ(replies.size(), 3u);
  EXPECT_EQ(by_id(replies, 7)->at("result")["content"][0]["text"], "slow done");
  EXPECT_NE(by_id(replies, 8), nullptr);
}

TEST(McpLoop, BoundsConcurrentCalls) {
  // Sets `max_calls` to 2, against eight calls waiting in the input.
  Harness h(2);
  std::string input = kInit;
  for (int i = 1; i <= 8; ++i) input += call(i, "count");
  const auto replies = h.serve(input);
  EXPECT_EQ(replies.size(), 9u);
  // Tests both directions: more than 2 would break the limit, and 1 would mean that calls never
  // ran side by side.
  EXPECT_EQ(h.counting.peak(), 2);
}

TEST(McpLoop, EmptyInputEndsCleanly) {
  Harness h;
  EXPECT_TRUE(h.serve("").empty());
}

TEST(McpLoop, AnswersEachLineWhileInputStaysOpen) {
  // a real pipe: the reply must come before the client closes its end
  Harness h;
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  // The buffer takes over the read end and closes it when destroyed, so only the write end is
  // closed by hand.
  __gnu_cxx::stdio_filebuf<char> in_buf(fds[0], std::ios::in);
  std::istream in(&in_buf);
  std::thread loop([&] { EXPECT_EQ(h.server.serve(in, h.out), 0); });
  auto send = [&](const std::string& text) {
    // A failed `ASSERT` leaves just this lambda, not the whole test.
    ASSERT_EQ(write(fds[1], text.data(), text.size()), static_cast<ssize_t>(text.size()));
  };
  send(kInit);
  // Waiting before the next send shows that the reply is written and flushed while the server
  // could still expect more input.
  EXPECT_TRUE(h.watched.wait_for(R"("id":0,)"));
  send(call(1, "echo", R"({"text":"piped"})"));
  EXPECT_TRUE(h.watched.wait_for("piped"));
  send(call(2, "slow"));
  // Closing the write end is what gives `serve` its end of input, so it must come before the join,
  // which would otherwise wait for ever. The slow call has to be answered all the same.
  close(fds[1]);
  loop.join();
  EXPECT_NE(h.watched.text().find("slow done"), std::string::npos);
}

// The work set to run after initialize runs once, after the initialize reply is out, never
// holds up a call, and may fail without harm; a server that gets no call still ends. So does
// the loading beside it.
TEST(McpLoop, WorkAfterInitializeRunsOnceBesideTheCalls) {
  Harness h;
  // Atomics, because the callbacks run beside the calls while the test's own thread reads the
  // results.
  std::atomic<int> runs{0}, loads{0};
  std::atomic<bool> reply_was_out{false}, call_answered_meanwhile{false};
  std::atomic<bool> load_saw_reply{false}, load_saw_call{false}, load_ended{false};
  h.server.set_load_after_initialize([&] {
    ++loads;
    load_saw_reply = h.watched.text().find(R"("id":0,)") != std::string::npos;
    // Waits for the answer to call 1. If the loading held up the calls, this wait would fail
    // instead of seeing it.
    load_saw_call = h.watched.wait_for("answered");
    load_ended = true;
    // Thrown after `load_ended` is set, so the test can tell that the callback got this far. The
    // error must not disturb the replies.
    throw std::runtime_error("load failed");
  });
  h.server.set_after_initialize([&] {
    ++runs;
    reply_was_out = h.watched.text().find(R"("id":0,)") != std::string::npos;
    // the call sent after initialize is answered while this still runs
    call_answered_meanwhile = h.watched.wait_for("answered");
    throw std::runtime_error("work failed");
  });
  // The second `initialize` is answered like the first but must not start either callback again.
  const auto replies =
      h.serve(kInit + call(1, "echo", R"({"text":"answered"})") +
              R"({"jsonrpc":"2.0","id":2,"method":"initialize","params":{"protocolVersion":"2025-06-18"}})" "\n" +
              call(3, "slow") + call(4, "echo", R"({"text":"x"})"));
  EXPECT_EQ(replies.size(), 5u);
  EXPECT_EQ(runs.load(), 1);
  EXPECT_TRUE(reply_was_out.load());
  EXPECT_TRUE(call_answered_meanwhile.load());
  EXPECT_EQ(by_id(replies, 3)->at("result")["content"][0]["text"], "slow done");
  // `serve` does not promise that the loading is over when it returns, so the test waits for it
  // before reading the flags, which the callback holds by reference.
  ASSERT_TRUE(fixture::wait_until([&] { return load_ended.load(); }));
  EXPECT_EQ(loads.load(), 1);
  EXPECT_TRUE(load_saw_reply.load());
  EXPECT_TRUE(load_saw_call.load());

  // The counters are shared with the first harness, so one more run of each takes them from 1 to
  // 2. Here no call follows `initialize`, so nothing but the session itself starts the callbacks.
  Harness idle;
  idle.server.set_after_initialize([&] { ++runs; });
  idle.server.set_load_after_initialize([&] { ++loads; });
  EXPECT_EQ(idle.serve(kInit).size(), 1u);
  EXPECT_EQ(runs.load(), 2);
  ASSERT_TRUE(fixture::wait_until([&] { return loads.load() == 2; }));
}

// Tools left until initialize are registered once, after its reply is out and before any
// message that needs them; a session that never initializes never registers them, and one that
// fails to register says so to every message that needs the tools.
TEST(McpLoop, ToolsLeftUntilInitializeAreThereForEveryMessageThatNeedsThem) {
  const std::string list = R"({"jsonrpc":"2.0","id":5,"method":"tools/list"})" "\n";
  Server server(ServerOptions{"priceloom", "9.9.9", "", 16});
  int adds = 0;
  bool reply_was_out = false;
  WatchedOutput watched;
  std::ostream out(&watched);
  // The callback adds to the server it was given to, so the new tool must be visible to messages
  // handled after it returns.
  server.set_tools_after_initialize([&] {
    ++adds;
    reply_was_out = watched.text().find(R"("id":0,)") != std::string::npos;
    server.add_tool(Tool{"late", "", SchemaBuilder("late").build(), std::nullopt,
                         [](const Json&) { return ToolResult::text("late answer"); }});
  });
  {
    // not initialized: a tool call is refused without registering anything
    std::istringstream in(call(1, "late"));
    EXPECT_EQ(server.serve(in, out), 0);
    EXPECT_EQ(adds, 0);
  }
  // The same server now reads a second stream. A list, a call and another list all need the tools,
  // yet the callback may run just once.
  std::istringstream in(kInit + list + call(6, "late") + list);
  EXPECT_EQ(server.serve(in, out), 0);
  EXPECT_EQ(adds, 1);
  EXPECT_TRUE(reply_was_out);
  std::vector<Json> replies;
  std::istringstream lines(watched.text());
  for (std::string line; std::getline(lines, line);) replies.push_back(Json::parse(line));
  ASSERT_NE(by_id(replies, 5), nullptr);
  // Both list requests use id 5; `by_id` gives the reply written first.
  EXPECT_EQ(by_id(replies, 5)->at("result")["tools"][0]["name"], "late");
  EXPECT_EQ(by_id(replies, 6)->at("result")["content"][0]["text"], "late answer");

  // answered one message at a time (no serving loop): the first message after initialize registers them
  Server direct(ServerOptions{"priceloom", "9.9.9", "", 16});
  direct.set_tools_after_initialize([&] {
    ++adds;
    direct.add_tool(Tool{"late", "", SchemaBuilder("late").build(), std::nullopt,
                         [](const Json&) { return ToolResult::text("late answer"); }});
  });
  (void)direct.handle_line(R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-06-18"}})");
  // Still 1, carried over from the first server: `handle_line` returns the initialize reply
  // without registering, since its caller has yet to send it. The next message that needs the
  // tools brings the count to 2.
  EXPECT_EQ(adds, 1);
  EXPECT_NE(direct.handle_line(list).find(R"("name":"late")"), std::string::npos);
  EXPECT_EQ(adds, 2);

  Server failing(ServerOptions{"priceloom", "9.9.9", "", 16});
  int tries = 0;
  failing.set_tools_after_initialize([&] {
    ++tries;
    throw RuntimeError("도구를 등록하지 못했어요");
  });
  WatchedOutput failed;
  std::ostream failed_out(&failed);
  std::istringstream failing_in(kInit + list + call(6, "late"));
  EXPECT_EQ(failing.serve(failing_in, failed_out), 0);
  // A failed registration is not tried again for the second message; the failure is kept and
  // reported to both.
  EXPECT_EQ(tries, 1);
  std::vector<Json> failures;
  std::istringstream failed_lines(failed.text());
  for (std::string line; std::getline(failed_lines, line);) failures.push_back(Json::parse(line));
  ASSERT_EQ(failures.size(), 3u);
  EXPECT_TRUE(by_id(failures, 0)->contains("result"));
  // -32603 is the JSON-RPC code for an internal error. `initialize` itself has already succeeded,
  // so the failure shows up first in the messages that need the tools.
  EXPECT_EQ(by_id(failures, 5)->at("error")["code"], -32603);
  EXPECT_EQ(by_id(failures, 6)->at("error")["code"], -32603);
}

// Tools whose results hold a number JSON cannot carry, or one a double would change.
std::unique_ptr<Server> number_server() {
  auto owned = std::make_unique<Server>(ServerOptions{"priceloom", "1", "", 16});
  Server& server = *owned;
  // `make` is copied into the handler because the tool stays in the server after this function has
  // returned.
  const auto tool = [&server](std::string name, std::function<ToolResult()> make) {
    server.add_tool(Tool{name, "", SchemaBuilder(name).build(), std::nullopt, [make](const Json&) { return make(); }});
  };
  const double inf = std::numeric_limits<double>::infinity();
  // Nested on purpose: the log is expected to give the place as /rows/0/close.
  tool("json_inf", [inf] { return ToolResult::json(Json{{"rows", Json::array({Json{{"close", inf}}})}}); });
  tool("json_nan", [] { return ToolResult::json(Json{{"close", std::nan("")}}); });
  // a broker's figure past a double's range
  tool("decimal_1e400", [] { return ToolResult::json(Json{{"close", Decimal::parse("1E+400").to_json()}}); });
  tool("text_copy_inf", [inf] { return ToolResult::text("보고서\n" + pyjson::dumps_sorted_unicode(Json{{"v", -inf}})); });
  // a content item of its own (as structured content would be) goes out through the JSON-RPC writer
  tool("item_inf", [inf] {
    // Adding the item by hand goes past `ToolResult::json`, so the number is met only when the
    // whole reply is written.
    ToolResult r = ToolResult::text("ok");
    r.content.push_back(Json{{"type", "data"}, {"value", inf}});
    return r;
  });
  tool("decimals", [] {
    Json row = Json::object();
    // Spellings that are easily changed: more digits than a double keeps, a very small value,
    // exponents, trailing zeros and a negative zero. Each text is also the key, so the output
    // shows the original beside the number.
    for (const char* text : {"123456789.123456789", "99999999999999999999", "-0.000000000000000000001", "1.5E+3",
                             "12345678901234567890E+5", "70100.5", "72100.00", "-0"})
      row[text] = Decimal::parse(text).to_json();
    return ToolResult::json(row);
  });
  tool("item_decimal", [] {
    ToolResult r = ToolResult::text("ok");
    r.content.push_back(Json{{"type", "data"}, {"value", Decimal::parse("123456789.123456789").to_json()}});
    return r;
  });
  // Done here so that the tests can call tools at once; the reply is not needed.
  server.handle_line(R"({"jsonrpc":"2.0","id":0,"method":"initialize"})");
  return owned;
}

TEST(McpLoop, NonFiniteNumbersNeverReachAResult) {
  auto server = number_server();
  for (const char* name : {"json_inf", "json_nan", "text_copy_inf", "item_inf", "decimal_1e400"}) {
    ::testing::internal::CaptureStderr();
    const std::string line = server->handle_line(call(1, name));
    const std::string log = ::testing::internal::GetCapturedStderr();
    // strict JSON (the reader refuses NaN and Infinity), the number not hidden in a text either
    Json reply;
    ASSERT_NO_THROW(reply = Json::parse(line)) << name << ": " << line;
    EXPECT_EQ(line.find("Infinity"), std::string::npos) << name;
    EXPECT_EQ(line.find("null"), std::string::npos) << name << ": " << line;  // not silently blanked either
    const Json& result = reply.at("result");
    EXPECT_EQ(result.at("isError"), true) << name;
    // The error replaces the whole content. `item_inf` had an "ok" text before its bad item, and
    // that text must be gone as well.
    EXPECT_EQ(result.at("content").size(), 1u) << name;
    const std::string text = result.at("content")[0].at("text");
    // Two openings are accepted: one for infinity or NaN, the other for a finite decimal too large
    // for a double, as in `decimal_1e400`.
    EXPECT_TRUE(text.rfind("결과에 JSON으로 쓸 수 없는 수", 0) == 0 || text.rfind("숫자가 너무 커서", 0) == 0) << text;
    // the English detail goes to stderr
    EXPECT_TRUE(log.find("non-finite number") != std::string::npos || log.find("beyond the range of a double") != std::string::npos)
        << name << ": " << log;
  }
  ::testing::internal::CaptureStderr();
  // Checks that the log names both the value and its path inside the result.
  server->handle_line(call(1, "json_inf"));
  EXPECT_NE(::testing::internal::GetCapturedStderr().find("non-finite number inf at /rows/0/close"), std::string::npos);
}

TEST(McpLoop, DecimalFiguresGoOutAsTheirExactText) {
  auto server = number_server();
  const std::string line = server->handle_line(call(1, "decimals"));
  const Json reply = Json::parse(line);
  EXPECT_EQ(reply.at("result").at("isError"), false);
  // The value is exact but the spelling may change: 1.5E+3 is written as 1500, 72100.00 as 72100
  // and -0 as 0. 12345678901234567890E+5 has 20 digits, so with one digit before the point its
  // exponent is 19 + 5 = 24.
  EXPECT_EQ(reply.at("result").at("content")[0].at("text"),
            R"({"123456789.123456789": 123456789.123456789, "99999999999999999999": 99999999999999999999, )"
            R"("-0.000000000000000000001": -1e-21, "1.5E+3": 1500, "12345678901234567890E+5": 1.2345678901234567890E+24, )"
            R"("70100.5": 70100.5, "72100.00": 72100, "-0": 0})");
  // the JSON-RPC writer too, for a value outside the text
  const std::string item = server->handle_line(call(2, "item_decimal"));
  EXPECT_NE(item.find(R"({"type":"data","value":123456789.123456789})"), std::string::npos) << item;
  EXPECT_NO_THROW(Json::parse(item));
  // the token estimate reads the exact text, not bytes of a binary value
  ToolResult r = server->call_tool("item_decimal", Json::object());
  // The estimate is the sum over the content items: a text item counts by its text, another item
  // by its JSON form.
  EXPECT_EQ(estimate_result_tokens(r), estimate_tokens("ok") + estimate_tokens(R"({"type":"data","value":123456789.123456789})"));
}

TEST(McpServer, RegistryAndListingCopies) {
  Harness h;
  // A name can be registered once; a second tool with that name is refused with an exception and
  // does not replace the first.
  EXPECT_THROW(h.server.add_tool(Tool{"echo", "", Json::object(), std::nullopt, [](const Json&) { return ToolResult{}; }}),
               RuntimeError);
  // Names are matched with case, and an unknown one gives null.
  EXPECT_EQ(h.server.get_tool("Echo"), nullptr);
  ASSERT_NE(h.server.get_tool("echo"), nullptr);
  auto listed = h.server.list_tools();
  // Changes the listed copy; the schema held by the server must still have `times`.
  listed[0].input_schema["properties"].erase("times");
  EXPECT_TRUE(h.server.get_tool("echo")->parameters["properties"].contains("times"));
  // Called directly, an unknown tool throws; over JSON-RPC the same case is the -32602 error.
  EXPECT_THROW(h.server.call_tool("missing", Json::object()), UnknownToolError);
}

}  // namespace
}  // namespace priceloom::mcp
