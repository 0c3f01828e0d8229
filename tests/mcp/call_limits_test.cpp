// Calls that stop when cancelled or overdue, report progress, never wait behind slow network
// calls when they are local, and results kept within the token budget.
#include <gtest/gtest.h>
#include <unistd.h>

#include <ext/stdio_filebuf.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <sstream>
#include <streambuf>
#include <thread>

#include "mcp/server.h"
#include "mcp/watched_output.h"
#include "support/fixture_server.h"
#include "platform/http.h"
#include "platform/parallel.h"
#include "platform/pyjson.h"

namespace priceloom::mcp {
namespace {

using namespace std::chrono_literals;
using testing::WatchedOutput;

ServerOptions options(int max_calls, std::chrono::milliseconds deadline) {
  ServerOptions o;
  o.version = "1";
  o.max_concurrent_calls = max_calls;
  o.call_deadline = deadline;
  o.eof_grace = 200ms;
  return o;
}

// A server on a real pipe that stays open until close().
struct Loop {
  explicit Loop(ServerOptions o, const std::function<void(Server&)>& more_tools = {})
      : server(std::move(o)), out(&watched) {
    // a fan-out of `n` pieces, each a "request" of `ms` milliseconds, two at a time
    server.add_tool(Tool{"scan", "", SchemaBuilder("scan").optional("n", "integer", 200).optional("ms", "integer", 20).build(),
                         std::nullopt, [this](const Json& args) {
                           const int n = args.at("n").get<int>();
                           const auto pause = std::chrono::milliseconds(args.at("ms").get<int>());
                           std::vector<int> items(static_cast<std::size_t>(n));
                           auto out = parallel_map(items, [&](int) {
                             ++started;
                             std::this_thread::sleep_for(pause);
                             return 1;
                           }, 2);
                           int ok = 0;
                           for (const auto& o : out) ok += o.ok();
                           return ToolResult::text("scanned " + std::to_string(ok));
                         }});
    // work that never looks at the call: only the framework can answer it in time
    server.add_tool(Tool{"stall", "", SchemaBuilder("stall").build(), std::nullopt, [this](const Json&) {
                           std::unique_lock lock(mu);
                           cv.wait_for(lock, 3s, [&] { return released; });
                           return ToolResult::text("stall done");
                         }});
    server.add_tool(Tool{"local", "", SchemaBuilder("local").build(), std::nullopt,
                         [](const Json&) { return ToolResult::text("local done"); }});
    server.mark_local("local");
    if (more_tools) more_tools(server);
    EXPECT_EQ(pipe(fds), 0);
    in_buf = std::make_unique<__gnu_cxx::stdio_filebuf<char>>(fds[0], std::ios::in);
    in = std::make_unique<std::istream>(in_buf.get());
    thread = std::thread([this] { EXPECT_EQ(server.serve(*in, out), 0); });
    send(R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{}})" "\n");
    EXPECT_TRUE(watched.wait_for(R"("id":0,)"));
  }
  ~Loop() {
    release();
    close();
  }
  void send(const std::string& text) {
    ASSERT_EQ(write(fds[1], text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }
  void call(int id, const std::string& tool, const std::string& arguments = "{}", const std::string& meta = "") {
    send(R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":"tools/call","params":{"name":")" + tool +
         R"(","arguments":)" + arguments + (meta.empty() ? "" : R"(,"_meta":)" + meta) + "}}\n");
  }
  void release() {
    {
      std::lock_guard lock(mu);
      released = true;
    }
    cv.notify_all();
  }
  void close() {
    if (fds[1] >= 0) {
      ::close(fds[1]);
      fds[1] = -1;
    }
    if (thread.joinable()) thread.join();
  }
  std::vector<Json> replies_to(int id) {
    std::vector<Json> out;
    for (auto& m : watched.messages())
      if (m.value("id", Json()) == id) out.push_back(m);
    return out;
  }

  Server server;
  WatchedOutput watched;
  std::ostream out;
  int fds[2] = {-1, -1};
  std::unique_ptr<__gnu_cxx::stdio_filebuf<char>> in_buf;
  std::unique_ptr<std::istream> in;
  std::thread thread;
  std::atomic<int> started{0};
  std::mutex mu;
  std::condition_variable cv;
  bool released = false;
};

bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

TEST(CallLimits, CancelStopsTheFanOutAndTheServerAnswersOn) {
  Loop loop(options(16, 60s));
  loop.call(1, "scan");
  ASSERT_TRUE(wait_until([&] { return loop.started >= 6; }));
  loop.send(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":1}})" "\n");
  std::this_thread::sleep_for(100ms);  // the pieces already running end
  const int at_cancel = loop.started;
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(loop.started, at_cancel) << "pieces started after the cancel";
  EXPECT_LT(at_cancel, 40);
  loop.call(2, "scan", R"({"n":4,"ms":1})");
  ASSERT_TRUE(loop.watched.wait_for("scanned 4"));
  EXPECT_TRUE(loop.replies_to(1).empty());
}

TEST(CallLimits, DeadlineAnswersInTimeAndStopsTheWork) {
  Loop loop(options(16, 400ms));
  const auto begin = std::chrono::steady_clock::now();
  loop.call(1, "scan", R"({"n":1000,"ms":20})");
  loop.call(2, "stall");
  ASSERT_TRUE(loop.watched.wait_for(R"("id":2,)"));
  ASSERT_TRUE(loop.watched.wait_for(R"("id":1,)"));
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 2s);
  const int at_deadline = loop.started;
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(loop.started, at_deadline);
  EXPECT_LT(at_deadline, 200);
  for (int id : {1, 2}) {
    const auto replies = loop.replies_to(id);
    ASSERT_EQ(replies.size(), 1u) << id;
    EXPECT_EQ(replies[0]["result"]["isError"], true);
    EXPECT_NE(replies[0]["result"]["content"][0]["text"].get<std::string>().find("제한 시간(0초)"), std::string::npos)
        << replies[0].dump();
  }
  loop.release();  // the stalled tool's own late answer is dropped
  loop.close();
  EXPECT_EQ(loop.replies_to(2).size(), 1u);
}

TEST(CallLimits, ProgressRisesAtAFewPerSecondWithHeartbeats) {
  Loop loop(options(16, 60s));
  loop.call(1, "scan", R"({"n":40,"ms":50})", R"({"progressToken":"tok"})");
  loop.call(2, "stall", "{}", R"({"progressToken":7})");
  ASSERT_TRUE(loop.watched.wait_for("scanned 40"));
  std::this_thread::sleep_for(2500ms - 1000ms);
  loop.release();
  ASSERT_TRUE(loop.watched.wait_for("stall done"));
  std::map<Json, std::vector<Json>> notes;
  for (auto& m : loop.watched.messages())
    if (m.value("method", "") == "notifications/progress") notes[m["params"]["progressToken"]].push_back(m["params"]);
  const auto& scan = notes[Json("tok")];
  ASSERT_GE(scan.size(), 2u);
  // 40 pieces, two at a time, 50 ms each: about one second of work
  EXPECT_LE(scan.size(), 8u);
  for (std::size_t i = 1; i < scan.size(); ++i) EXPECT_GT(scan[i]["progress"], scan[i - 1]["progress"]);
  EXPECT_EQ(scan.back()["total"], 41);
  EXPECT_EQ(scan.back()["progress"], 40);
  EXPECT_NE(scan.back()["message"].get<std::string>().find("40/40건"), std::string::npos);
  // no fan-out at all: a heartbeat at least every two seconds, still rising
  const auto& stall = notes[Json(7)];
  ASSERT_GE(stall.size(), 1u);
  for (std::size_t i = 1; i < stall.size(); ++i) EXPECT_GT(stall[i]["progress"], stall[i - 1]["progress"]);
  EXPECT_EQ(notes.count(Json(nullptr)), 0u);
}

TEST(CallLimits, LocalToolsDoNotWaitBehindSlowCalls) {
  Loop loop(options(2, 60s));
  for (int id = 1; id <= 60; ++id) loop.call(id, "stall");
  const auto begin = std::chrono::steady_clock::now();
  loop.call(100, "local");
  ASSERT_TRUE(loop.watched.wait_for("local done", 2s));
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 1s);
  EXPECT_EQ(loop.watched.text().find("stall done"), std::string::npos);
}

// Calls stuck on a hung source take only the workers of that source: calls of a healthy
// source answer while they hang.
TEST(CallLimits, AHungSourceDoesNotHoldUpTheCallsOfAnother) {
  fixture::FixtureServer hung, healthy;
  std::mutex mu;
  std::condition_variable cv;
  bool let_go = false;
  hung.route("GET", "/quote", [&](const fixture::FixtureRequest&) {
    std::unique_lock lock(mu);
    cv.wait_for(lock, 20s, [&] { return let_go; });
    return fixture::FixtureResponse(200, "{}");
  });
  healthy.route("GET", "/price", fixture::FixtureResponse(200, R"({"price":1})"));
  const auto fetching = [](std::string url) {
    return [url](const Json&) {
      http::FetchOptions o;
      o.max_retries = 0;
      return ToolResult::text("status " + std::to_string(http::fetch(url, o).status_code) + " " + url);
    };
  };
  Loop loop(options(4, 60s), [&](Server& server) {
    server.add_tool(Tool{"hung_quote", "", SchemaBuilder("hung_quote").build(), std::nullopt, fetching(hung.url("/quote"))});
    server.add_tool(Tool{"healthy_price", "", SchemaBuilder("healthy_price").build(), std::nullopt,
                         fetching(healthy.url("/price"))});
    server.set_call_source("hung_quote", "far");
  });
  for (int id = 1; id <= 24; ++id) loop.call(id, "hung_quote");
  for (int id = 101; id <= 104; ++id) loop.call(id, "healthy_price");
  EXPECT_TRUE(wait_until([&] {
    for (int id = 101; id <= 104; ++id)
      if (loop.replies_to(id).empty()) return false;
    return true;
  }));
  for (int id = 101; id <= 104; ++id)
    for (const Json& reply : loop.replies_to(id)) EXPECT_EQ(reply["result"]["isError"], false) << reply.dump();
  EXPECT_TRUE(loop.replies_to(1).empty());  // still hanging all along
  {
    std::lock_guard lock(mu);
    let_go = true;
  }
  cv.notify_all();
  EXPECT_TRUE(wait_until([&] { return !loop.replies_to(24).empty(); }, 30s));
  loop.close();
}

TEST(CallLimits, ClosedInputStopsTheWorkAfterAShortGrace) {
  Loop loop(options(16, 60s));
  loop.call(1, "scan", R"({"n":100000,"ms":5})");
  ASSERT_TRUE(wait_until([&] { return loop.started >= 4; }));
  const auto begin = std::chrono::steady_clock::now();
  loop.close();
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 2s);
  EXPECT_TRUE(loop.replies_to(1).empty());
}

// ---------------------------------------------------------------------------------------
// result budget

TEST(ResultBudget, EstimatesTokensLikeTheClients) {
  const std::pair<std::string, std::size_t> cases[] = {
      {"", 0}, {"abcd", 1}, {"abcde", 2}, {"삼성전자", 4}, {"ab삼성", 3}, {"😀", 1}, {std::string(400, 'x'), 100}};
  for (const auto& [text, want] : cases) EXPECT_EQ(estimate_tokens(text), want) << text;
}

Json rows_result(std::size_t n) {
  Json rows = Json::array();
  for (std::size_t i = 0; i < n; ++i) rows.push_back(Json{{"code", std::to_string(100000 + i)}, {"name", "종목이름"}});
  return Json{{"count", n},
              {"rows", rows},
              {"_meta", Json{{"data_completeness", "complete"}, {"warnings", Json::array()}}}};
}

TEST(ResultBudget, CutsTheLongestListWithANoteInTheResultAndTheEnvelope) {
  pyjson::DumpOptions o;
  o.ensure_ascii = false;
  ToolResult big = ToolResult::json(rows_result(300));
  ASSERT_GT(estimate_result_tokens(big), 2000u);
  const ToolResult cut = fit_result_to_budget(big, "`page` 인자로 다음 쪽을 받아 주세요", 2000);
  EXPECT_FALSE(cut.is_error);
  EXPECT_LE(estimate_result_tokens(cut), 2000u);
  const Json doc = Json::parse(cut.first_text());
  const std::size_t kept = doc["rows"].size();
  EXPECT_GT(kept, 50u);
  // the rows kept are the first ones, unchanged
  for (std::size_t i = 0; i < kept; ++i) EXPECT_EQ(doc["rows"][i], rows_result(300)["rows"][i]);
  const std::string note = doc["result_cut"]["note"];
  EXPECT_EQ(doc["result_cut"]["omitted"], 300 - kept);
  EXPECT_NE(note.find("300개 중 앞의 " + std::to_string(kept) + "개"), std::string::npos) << note;
  EXPECT_NE(note.find("빠진 " + std::to_string(300 - kept) + "개는 `page` 인자로"), std::string::npos) << note;
  EXPECT_EQ(doc["_meta"]["warnings"], Json::array({note}));
  EXPECT_EQ(doc["_meta"]["data_completeness"], "partial");
  // within the budget: unchanged
  ToolResult small = ToolResult::json(rows_result(3));
  EXPECT_EQ(fit_result_to_budget(small, "", 2000).to_json(), small.to_json());
}

TEST(ResultBudget, TextBodiesAreCutAboveTheirEnvelope) {
  std::string body;
  for (int i = 0; i < 400; ++i) body += "줄 " + std::to_string(i) + " 내용\n";
  body += "끝";
  const std::string text = body + "\n\nRESULT_META_JSON_START\n{\"data_completeness\": \"complete\", \"warnings\": []}\nRESULT_META_JSON_END";
  const ToolResult cut = fit_result_to_budget(ToolResult::text(text), "", 1000);
  ASSERT_FALSE(cut.is_error) << cut.first_text();
  const std::string out = cut.first_text();
  EXPECT_LE(estimate_tokens(out), 1000u);
  EXPECT_EQ(out.rfind("줄 0 내용\n줄 1 내용\n", 0), 0u);
  const auto start = out.find("\n\nRESULT_META_JSON_START\n");
  ASSERT_NE(start, std::string::npos);
  const Json meta = Json::parse(out.substr(start + 25, out.find("\nRESULT_META_JSON_END") - start - 25));
  EXPECT_EQ(meta["data_completeness"], "partial");
  ASSERT_EQ(meta["warnings"].size(), 1u);
  EXPECT_NE(out.find("(" + meta["warnings"][0].get<std::string>() + ")"), std::string::npos);
  EXPECT_NE(meta["warnings"][0].get<std::string>().find("401개 중"), std::string::npos);
}

TEST(ResultBudget, AResultThatCannotBeCutBecomesAKoreanError) {
  const ToolResult one = ToolResult::json(Json{{"blob", std::string(50000, 'x')}});
  const ToolResult out = fit_result_to_budget(one, "", 2000);
  EXPECT_TRUE(out.is_error);
  EXPECT_NE(out.first_text().find("결과가 너무 커서"), std::string::npos);
}

TEST(ResultBudget, CallToolAppliesTheBudgetWithTheToolsHint) {
  Server server(ServerOptions{});
  server.add_tool(Tool{"big", "", SchemaBuilder("big").build(), std::nullopt,
                       [](const Json&) { return ToolResult::json(rows_result(5000)); }});
  server.set_rest_hint("big", "`cursor` 인자로 이어 받아 주세요");
  const ToolResult r = server.call_tool("big", Json::object());
  EXPECT_LE(estimate_result_tokens(r), kResultTokenBudget);
  EXPECT_NE(r.first_text().find("`cursor` 인자로 이어 받아"), std::string::npos);
  EXPECT_THROW(server.set_rest_hint("nope", "x"), RuntimeError);
  EXPECT_THROW(server.mark_local("nope"), RuntimeError);
}

TEST(ResultBudget, PagedToolsHandOutEveryRowOnceByCursor) {
  Server server(ServerOptions{});
  std::atomic<int> runs{0};
  server.add_tool(Tool{"big", "", SchemaBuilder("big").optional("n", "integer", 5000).build(), std::nullopt,
                       [&](const Json& args) {
                         ++runs;
                         EXPECT_FALSE(args.contains("cursor"));
                         return ToolResult::json(rows_result(args.at("n").get<std::size_t>()));
                       }});
  server.add_tool(Tool{"other", "", SchemaBuilder("other").build(), std::nullopt,
                       [](const Json&) { return ToolResult::json(rows_result(5000)); }});
  server.mark_paged("big");
  server.mark_paged("other");
  EXPECT_EQ(server.get_tool("big")->parameters["properties"]["cursor"]["default"], nullptr);
  // a short result is untouched
  const Json small = Json::parse(server.call_tool("big", Json{{"n", 3}}).first_text());
  EXPECT_FALSE(small.contains("next_cursor"));

  const Json all = rows_result(5000)["rows"];
  Json seen = Json::array();
  Json page = Json::parse(server.call_tool("big", Json::object()).first_text());
  int pages = 1;
  std::string first_cursor = page["next_cursor"];
  while (true) {
    EXPECT_LE(estimate_tokens(page.dump()), kResultTokenBudget);
    EXPECT_EQ(page["_meta"]["data_completeness"], "partial");
    EXPECT_EQ(page["_meta"]["warnings"].back(), page["paging"]["note"]);
    EXPECT_EQ(page["paging"]["from"], seen.size() + 1);
    for (auto& row : page["rows"]) seen.push_back(row);
    if (!page["has_next"].get<bool>()) break;
    page = Json::parse(server.call_tool("big", Json{{"cursor", page["next_cursor"]}}).first_text());
    ASSERT_LT(++pages, 100);
  }
  EXPECT_GT(pages, 2);
  EXPECT_EQ(seen, all);
  EXPECT_EQ(page["next_cursor"], nullptr);
  EXPECT_NE(page["paging"]["note"].get<std::string>().find("마지막 쪽"), std::string::npos);
  EXPECT_EQ(runs, 2);  // the pages came from the one result, not from new source reads
  // a cursor may be asked again (a retried call), but not of another tool, nor a made-up one
  EXPECT_EQ(Json::parse(server.call_tool("big", Json{{"cursor", first_cursor}}).first_text())["paging"]["from"],
            std::stoi(first_cursor.substr(first_cursor.find(':') + 1)) + 1);
  for (const auto& [tool, cursor] : std::vector<std::pair<std::string, std::string>>{
           {"other", first_cursor}, {"big", "zzz:5"}, {"big", first_cursor.substr(0, 12) + ":0"},
           {"big", first_cursor.substr(0, 12) + ":99999"}, {"big", std::string(500, 'x')}}) {
    try {
      server.call_tool(tool, Json{{"cursor", cursor}});
      ADD_FAILURE() << cursor;
    } catch (const ToolError& e) {
      EXPECT_NE(e.message().find("cursor 없이 다시 조회해 주세요"), std::string::npos);
      EXPECT_LT(e.message().size(), 300u);
    }
  }
}

}  // namespace
}  // namespace priceloom::mcp
