// Calls that stop when cancelled or overdue, report progress, never wait behind slow network
// calls when they are local, and results kept within the token budget.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <ext/stdio_filebuf.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <new>
#include <stdexcept>
#include <mutex>
#include <set>
#include <sstream>
#include <streambuf>
#include <thread>

#include "mcp/server.h"
#include "mcp/watched_output.h"
#include "support/fixture_server.h"
#include "support/temp_dir.h"
#include "support/waiting.h"
#include "platform/background.h"
#include "platform/files.h"
#include "platform/http.h"
#include "platform/parallel.h"
#include "platform/pyjson.h"

namespace priceloom::mcp {
namespace {
// Allocations on this thread that fail before any succeeds again (memory pressure, made here).
thread_local int fail_allocations = 0;
}  // namespace
}  // namespace priceloom::mcp

void* operator new(std::size_t size) {
  if (priceloom::mcp::fail_allocations > 0) {
    --priceloom::mcp::fail_allocations;
    throw std::bad_alloc();
  }
  if (void* p = std::malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t size) { return ::operator new(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace priceloom::mcp {
namespace {

using namespace std::chrono_literals;
using testing::WatchedOutput;

ServerOptions options(int max_calls, std::chrono::milliseconds deadline) {
  ServerOptions o;
  o.version = "1";
  o.max_concurrent_calls = max_calls;
  o.call_deadline = deadline;
  o.progress_call_deadline = 5 * deadline;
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
                           ++stalling;
                           std::unique_lock lock(mu);
                           cv.wait_for(lock, 30s, [&] { return released; });
                           return ToolResult::text("stall done");
                         }});
    server.add_tool(Tool{"local", "", SchemaBuilder("local").build(), std::nullopt,
                         [](const Json&) { return ToolResult::text("local done"); }});
    // a fan-out over named pieces (codes) in phases of the given sizes, a JSON list of what came back
    server.add_tool(Tool{"codes", "",
                         SchemaBuilder("codes").optional("phases", "array", Json::array({40})).optional("ms", "integer", 20).build(),
                         std::nullopt, [this](const Json& args) {
                           const auto pause = std::chrono::milliseconds(args.at("ms").get<int>());
                           Json rows = Json::array();
                           int phase = 0;
                           for (const auto& size : args.at("phases")) {
                             std::vector<std::string> codes;
                             for (int i = 0; i < size.get<int>(); ++i) codes.push_back(std::to_string(phase * 1000 + i));
                             auto out = parallel_map(codes, [&](const std::string& code) {
                               ++started;
                               std::this_thread::sleep_for(pause);
                               return code;
                             }, 2);
                             for (const auto& o : out)
                               if (o.ok()) rows.push_back(*o.value);
                             ++phase;
                           }
                           ++returned;
                           return ToolResult::json(Json{{"rows", rows}, {"_meta", Json{{"data_completeness", "complete"}}}});
                         }});
    // failures for want of memory: in the tool, and in reporting the tool's failure (tools
    // without arguments: a JSON value with members needs memory even to be destroyed)
    server.add_tool(Tool{"oom_tool", "", SchemaBuilder("oom_tool").build(), std::nullopt,
                         [](const Json&) -> ToolResult { throw std::bad_alloc(); }});
    server.add_tool(Tool{"oom_report", "", SchemaBuilder("oom_report").build(), std::nullopt,
                         [](const Json&) -> ToolResult {
                           std::runtime_error failure("source broke");
                           fail_allocations = 1;  // the first piece of memory the report asks for
                           throw failure;
                         }});
    // pieces that each wait for the call to stop: at the deadline not one of them is whole
    server.add_tool(Tool{"hang", "", SchemaBuilder("hang").optional("n", "integer", 6).build(), std::nullopt,
                         [this](const Json& args) {
                           std::vector<std::string> codes;
                           for (int i = 0; i < args.at("n").get<int>(); ++i) codes.push_back("H" + std::to_string(i));
                           Json rows = Json::array();
                           for (const auto& o : parallel_map(codes, [this](const std::string& code) {
                                  ++started;
                                  while (!current_call()->stopped()) std::this_thread::sleep_for(5ms);
                                  check_current_call();
                                  return code;
                                }, 2))
                             if (o.ok()) rows.push_back(*o.value);
                           ++returned;
                           return ToolResult::json(Json{{"rows", rows}});
                         }});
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
  std::atomic<int> started{0};   // pieces of scan, codes and hang
  std::atomic<int> returned{0};  // codes and hang tools that ended
  std::atomic<int> stalling{0};  // stall tools entered
  std::mutex mu;
  std::condition_variable cv;
  bool released = false;
};

using fixture::wait_until;

TEST(CallLimits, CancelStopsTheFanOutAndTheServerAnswersOn) {
  Loop loop(options(16, 60s));
  // 200 pieces two at a time, each running until the call stops: the first two are all there is
  // before the cancel
  loop.call(1, "hang", R"({"n":200})");
  ASSERT_TRUE(wait_until([&] { return loop.started >= 2; }));
  loop.send(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":1}})" "\n");
  ASSERT_TRUE(wait_until([&] { return loop.returned == 1; }));
  EXPECT_EQ(loop.started, 2) << "pieces started after the cancel";
  loop.call(2, "scan", R"({"n":4,"ms":1})");
  ASSERT_TRUE(loop.watched.wait_for("scanned 4"));
  EXPECT_TRUE(loop.replies_to(1).empty());
}

TEST(CallLimits, DeadlineAnswersInTimeAndStopsTheWork) {
  // a budget whose wrap-up (half a second) a loaded machine still meets; ten seconds of work
  Loop loop(options(16, 3s));
  const auto begin = std::chrono::steady_clock::now();
  loop.call(1, "scan", R"({"n":1000,"ms":20})");
  loop.call(2, "stall");
  ASSERT_TRUE(loop.watched.wait_for(R"("id":2,)"));
  ASSERT_TRUE(loop.watched.wait_for(R"("id":1,)"));
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 5s);
  const int at_deadline = loop.started;
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(loop.started, at_deadline);
  EXPECT_LT(at_deadline, 1000);
  // the fan-out hands back what it did, saying how much is missing
  const auto scan = loop.replies_to(1);
  ASSERT_EQ(scan.size(), 1u);
  EXPECT_EQ(scan[0]["result"]["isError"], false) << scan[0].dump();
  const auto& content = scan[0]["result"]["content"];
  ASSERT_EQ(content.size(), 2u);
  const int done = std::stoi(content[0]["text"].get<std::string>().substr(8));
  EXPECT_NE(content[1]["text"].get<std::string>().find(std::to_string(1000 - done) + "건이 빠진 부분 결과"),
            std::string::npos)
      << content.dump();
  // work that never looks at the call is answered by the framework with the Korean message
  const auto stall = loop.replies_to(2);
  ASSERT_EQ(stall.size(), 1u);
  EXPECT_EQ(stall[0]["result"]["isError"], true);
  EXPECT_NE(stall[0]["result"]["content"][0]["text"].get<std::string>().find("제한 시간(3초)"), std::string::npos)
      << stall[0].dump();
  loop.release();  // the stalled tool's own late answer is dropped
  loop.close();
  EXPECT_EQ(loop.replies_to(2).size(), 1u);
}

TEST(CallLimits, AFanOutPastTheDeadlineNamesWhatIsMissing) {
  // 200 codes two at a time, 40 ms each: four seconds of work against a budget of two
  Loop loop(options(16, 2s));
  loop.call(1, "codes", R"({"phases":[200],"ms":40})");
  ASSERT_TRUE(loop.watched.wait_for(R"("id":1,)", 10s));
  const auto replies = loop.replies_to(1);
  ASSERT_EQ(replies.size(), 1u);
  ASSERT_EQ(replies[0]["result"]["isError"], false) << replies[0].dump();
  const Json page = Json::parse(replies[0]["result"]["content"][0]["text"].get<std::string>());
  const Json& meta = page["_meta"];
  EXPECT_EQ(meta["data_completeness"], "partial");
  EXPECT_EQ(meta["unfinished"]["reason"], "deadline");
  // what came back and what is named as missing are the whole list, each code once
  std::set<std::string> codes;
  for (const auto& c : page["rows"]) codes.insert(c.get<std::string>());
  for (const auto& c : meta["unfinished"]["items"]) EXPECT_TRUE(codes.insert(c.get<std::string>()).second) << c;
  EXPECT_EQ(codes.size(), 200u);
  EXPECT_GT(page["rows"].size(), 0u);
  EXPECT_EQ(meta["unfinished"]["skipped"], 200 - page["rows"].size());
  EXPECT_NE(meta["warnings"].back().get<std::string>().find("만 다시 조회해 주세요"), std::string::npos);
}

TEST(CallLimits, AClientThatSeesProgressGetsTheLongerBudget) {
  // 3 s of work: past the plain budget of two seconds, within the ten of a call with progress
  Loop loop(options(16, 2s));
  loop.call(1, "codes", R"({"phases":[60],"ms":100})", R"({"progressToken":"p"})");
  loop.call(2, "codes", R"({"phases":[60],"ms":100})");
  ASSERT_TRUE(loop.watched.wait_for(R"("id":1,)", 20s));
  ASSERT_TRUE(loop.watched.wait_for(R"("id":2,)", 20s));
  const Json whole = Json::parse(loop.replies_to(1)[0]["result"]["content"][0]["text"].get<std::string>());
  EXPECT_EQ(whole["rows"].size(), 60u);
  EXPECT_EQ(whole["_meta"]["data_completeness"], "complete");
  const Json cut = Json::parse(loop.replies_to(2)[0]["result"]["content"][0]["text"].get<std::string>());
  EXPECT_EQ(cut["_meta"]["data_completeness"], "partial");
}

TEST(CallLimits, ProgressTotalNeverFallsBehindAndTheLastNoteIsWhole) {
  Loop loop(options(16, 60s));
  // three phases, each known only when it starts
  loop.call(1, "codes", R"({"phases":[20,60,30],"ms":10})", R"({"progressToken":"t"})");
  ASSERT_TRUE(loop.watched.wait_for(R"("id":1,)", 20s));
  std::vector<Json> notes;
  for (auto& m : loop.watched.messages())
    if (m.value("method", "") == "notifications/progress") notes.push_back(m["params"]);
  ASSERT_GE(notes.size(), 3u);
  double last_total = 0;
  for (std::size_t i = 0; i < notes.size(); ++i) {
    if (i) {
      EXPECT_GT(notes[i]["progress"], notes[i - 1]["progress"]);
    }
    if (!notes[i].contains("total")) continue;
    const double total = notes[i]["total"].get<double>();
    EXPECT_GE(total, last_total) << notes[i].dump();
    EXPECT_GE(total, notes[i]["progress"].get<double>()) << notes[i].dump();
    last_total = total;
  }
  ASSERT_TRUE(notes.back().contains("total"));
  EXPECT_EQ(notes.back()["progress"], notes.back()["total"]);
  EXPECT_EQ(notes.back()["total"], 110);
}

TEST(CallLimits, NoFailureForWantOfMemoryEndsTheServer) {
  Loop loop(options(2, 60s));
  for (const auto& [id, tool] : std::vector<std::pair<int, std::string>>{{1, "oom_tool"}, {2, "oom_report"}, {3, "oom_report"}}) {
    loop.call(id, tool);
    ASSERT_TRUE(loop.watched.wait_for("\"id\":" + std::to_string(id) + ",")) << tool;
    const auto replies = loop.replies_to(id);
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0]["result"]["isError"], true);
    EXPECT_NE(replies[0]["result"]["content"][0]["text"].get<std::string>().find("메모리가 부족해"), std::string::npos)
        << tool << replies[0].dump();
  }
  loop.call(4, "local");
  ASSERT_TRUE(loop.watched.wait_for("local done"));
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
  EXPECT_EQ(scan.back()["total"], 40);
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

// Large answers that wait for room in the memory budget give up their workers and their
// places among the requests to one host: quick calls of the same source and host answer while
// the large ones wait, and the large ones still come whole once room comes.
TEST(CallLimits, CallsWaitingForMemoryLeaveTheirPlacesToQuickCalls) {
  static constexpr std::size_t kBudget = std::size_t{8} << 20;
  struct Budget {
    Budget() { http::testing::set_body_budget(kBudget); }
    ~Budget() {
      http::testing::set_body_budget(std::nullopt);
      ::unsetenv("PRICELOOM_HTTP_MAX_PER_HOST");
    }
  } budget;
  ::setenv("PRICELOOM_HTTP_MAX_PER_HOST", "2", 1);
  fixture::FixtureServer source;
  const std::string large(std::size_t{3} << 20, 'x');
  source.route("GET", "/large", fixture::FixtureResponse(200, large, "text/plain"));
  source.route("GET", "/quick", fixture::FixtureResponse(200, R"({"price":1})"));
  const auto fetching = [&](std::string path) {
    return [&source, path](const Json&) {
      http::FetchOptions o;
      o.max_retries = 0;
      const http::Response r = http::fetch(source.url(path), o);
      return ToolResult::text(path + " " + std::to_string(r.status_code) + " " + std::to_string(r.content.size()));
    };
  };
  Loop loop(options(2, 120s), [&](Server& server) {
    server.add_tool(Tool{"large", "", SchemaBuilder("large").build(), std::nullopt, fetching("/large")});
    server.add_tool(Tool{"quick", "", SchemaBuilder("quick").build(), std::nullopt, fetching("/quick")});
    server.set_call_source("large", "far");
    server.set_call_source("quick", "far");
  });
  // all of the budget taken outside any call: every large answer waits for room
  ASSERT_TRUE(http::take_body_budget(kBudget, 0));
  const std::size_t waits_before = http::testing::body_budget_waits();
  for (int id = 1; id <= 6; ++id) loop.call(id, "large");
  ASSERT_TRUE(wait_until([&] { return http::testing::body_budget_waits() >= waits_before + 6; }));
  for (int id = 101; id <= 110; ++id) loop.call(id, "quick");
  const bool quick_answered = wait_until([&] {
    for (int id = 101; id <= 110; ++id)
      if (loop.replies_to(id).empty()) return false;
    return true;
  });
  const bool large_answered_meanwhile = !loop.replies_to(1).empty();
  http::give_body_budget(kBudget, 0);
  ASSERT_TRUE(quick_answered);
  EXPECT_FALSE(large_answered_meanwhile);
  for (int id = 101; id <= 110; ++id)
    EXPECT_EQ(loop.replies_to(id)[0]["result"]["content"][0]["text"], "/quick 200 11") << loop.replies_to(id)[0].dump();
  ASSERT_TRUE(wait_until([&] {
    for (int id = 1; id <= 6; ++id)
      if (loop.replies_to(id).empty()) return false;
    return true;
  }));
  for (int id = 1; id <= 6; ++id)
    EXPECT_EQ(loop.replies_to(id)[0]["result"]["content"][0]["text"], "/large 200 " + std::to_string(large.size()))
        << loop.replies_to(id)[0].dump().substr(0, 300);
  loop.close();
  EXPECT_EQ(http::body_bytes_in_memory(), 0u);
}

// A call whose deadline passes while it waits in line (its source's one worker held by work that
// ignores the stop) is answered then, saying it waited its turn behind the running call and never
// asked its source, and never runs; the call that ran out its time puts it down to the source.
TEST(CallLimits, ACallPastItsDeadlineInLineIsAnsweredWithoutRunning) {
  std::atomic<int> runs{0};
  Loop loop(options(1, 1s), [&](Server& server) {
    server.add_tool(Tool{"counted", "", SchemaBuilder("counted").build(), std::nullopt, [&](const Json&) {
                           ++runs;
                           return ToolResult::text("counted");
                         }});
  });
  loop.call(1, "stall");
  ASSERT_TRUE(wait_until([&] { return loop.stalling == 1; }));
  loop.call(2, "counted");
  ASSERT_TRUE(wait_until([&] { return !loop.replies_to(2).empty(); }));
  EXPECT_EQ(loop.watched.text().find("stall done"), std::string::npos);  // the worker is still held
  const Json reply = loop.replies_to(2)[0];
  EXPECT_EQ(reply["result"]["isError"], true);
  const std::string text = reply["result"]["content"][0]["text"];
  EXPECT_EQ(text,
            "조회가 제한 시간(1초) 안에 끝나지 않아 작업을 멈췄어요. 먼저 실행 중인 다른 조회 1건이 끝나기를 기다리느라 "
            "차례가 오지 않아 이 조회는 시작하지도 못했어요(데이터 출처에는 요청하지 않았어요). 동시에 하는 조회를 줄이거나 "
            "잠시 후 다시 시도해 주세요.");
  // the stalled call had its whole time
  ASSERT_TRUE(wait_until([&] { return !loop.replies_to(1).empty(); }));
  EXPECT_EQ(loop.replies_to(1)[0]["result"]["content"][0]["text"], CallContext(1s).stop_message());
  loop.release();
  loop.close();
  EXPECT_EQ(runs, 0);
  EXPECT_EQ(loop.replies_to(2).size(), 1u);
}

// A call that waited in line for most of its time and then ran a little says it waited; a call
// that had its place at once and ran out its time says the source was slow, even when it ran
// after a call that was answered in line.
TEST(CallLimits, ACallThatWaitedInLineMostOfItsTimeSaysSo) {
  std::atomic<int> entered{0};
  Loop loop(options(1, 2s), [&](Server& server) {
    // work that stops only at its call's deadline
    server.add_tool(Tool{"until_stop", "", SchemaBuilder("until_stop").build(), std::nullopt, [&](const Json&) {
                           ++entered;
                           while (!current_call()->stopped()) std::this_thread::sleep_for(5ms);
                           check_current_call();
                           return ToolResult::text("never");
                         }});
  });
  // the first call holds the one place until three quarters of the second's time went by
  loop.call(1, "stall");
  ASSERT_TRUE(wait_until([&] { return loop.stalling == 1; }));
  const auto queued = std::chrono::steady_clock::now();
  loop.call(2, "until_stop");
  ASSERT_TRUE(wait_until([&] { return std::chrono::steady_clock::now() - queued > 1800ms; }));
  loop.release();
  ASSERT_TRUE(wait_until([&] { return !loop.replies_to(2).empty(); }));
  const std::string text = loop.replies_to(2)[0]["result"]["content"][0]["text"];
  // (a loaded machine may let its deadline pass before it starts: then it waited all its time)
  if (entered == 1) {
    EXPECT_NE(text.find("제한 시간의 대부분을 차례를 기다리며 보내"), std::string::npos) << text;
  }
  EXPECT_NE(text.find("먼저 실행 중인 다른 조회 1건이 끝나기를 기다리느라"), std::string::npos) << text;
  EXPECT_EQ(text.find("응답이 느린"), std::string::npos) << text;
  // alone in its line, the same work runs out its own time
  loop.call(3, "until_stop");
  ASSERT_TRUE(wait_until([&] { return !loop.replies_to(3).empty(); }));
  EXPECT_EQ(loop.replies_to(3)[0]["result"]["content"][0]["text"], CallContext(2s).stop_message());
}

TEST(CallLimits, AProgressBudgetShorterThanThePlainOneApplies) {
  ServerOptions o = options(16, 60s);
  o.progress_call_deadline.reset();  // from the setting
  ::setenv("PRICELOOM_PROGRESS_CALL_DEADLINE_SECONDS", "1", 1);
  Loop loop(o);
  const auto begin = std::chrono::steady_clock::now();
  loop.call(1, "stall", "{}", R"({"progressToken":"p"})");
  ASSERT_TRUE(loop.watched.wait_for(R"("id":1,)", 5s));
  ::unsetenv("PRICELOOM_PROGRESS_CALL_DEADLINE_SECONDS");
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 3s);
  const auto reply = loop.replies_to(1);
  ASSERT_EQ(reply.size(), 1u);
  EXPECT_NE(reply[0]["result"]["content"][0]["text"].get<std::string>().find("제한 시간(1초)"), std::string::npos)
      << reply[0].dump();
}

TEST(CallLimits, ACallWithEveryPieceMissingFailsInKorean) {
  Loop loop(options(16, 1s));
  loop.call(1, "hang", R"({"n":6})");
  ASSERT_TRUE(loop.watched.wait_for(R"("id":1,)", 5s));
  const auto reply = loop.replies_to(1);
  ASSERT_EQ(reply.size(), 1u);
  EXPECT_EQ(reply[0]["result"]["isError"], true) << reply[0].dump();
  EXPECT_NE(reply[0]["result"]["content"][0]["text"].get<std::string>().find("제한 시간(1초)"), std::string::npos)
      << reply[0].dump();
}

TEST(CallLimits, SkippedPiecesAreCountedApartAndNoNoteFollowsTheAnswer) {
  // pieces that outlive the deadline: the framework answers, the work ends later
  ServerOptions o = options(16, 1s);
  o.progress_call_deadline = 1s;
  Loop loop(o);
  loop.call(1, "codes", R"({"phases":[6],"ms":1600})", R"({"progressToken":"late"})");
  // a fan-out stopped by its deadline: what was done comes back, the rest counted as skipped
  o.progress_call_deadline = 2s;
  Loop partial(o);
  partial.call(2, "codes", R"({"phases":[200],"ms":40})", R"({"progressToken":"cut"})");
  ASSERT_TRUE(loop.watched.wait_for(R"("id":1,)", 5s));
  ASSERT_TRUE(partial.watched.wait_for(R"("id":2,)", 10s));
  ASSERT_TRUE(wait_until([&] { return loop.returned == 1; }));  // the late pieces have ended
  const auto messages = loop.watched.messages();
  std::size_t answer = messages.size();
  for (std::size_t i = 0; i < messages.size(); ++i) {
    if (messages[i].value("id", Json()) == 1) answer = i;
    if (messages[i].value("method", "") == "notifications/progress") {
      EXPECT_LT(i, answer) << "a progress note after the answer: " << messages[i].dump();
    }
  }
  ASSERT_LT(answer, messages.size());

  std::vector<Json> notes;
  for (auto& m : partial.watched.messages())
    if (m.value("method", "") == "notifications/progress") notes.push_back(m["params"]);
  ASSERT_FALSE(notes.empty());
  const std::string last = notes.back()["message"].get<std::string>();
  EXPECT_EQ(last.find("200/200건 조회 완료"), std::string::npos) << last;
  EXPECT_NE(last.find("건너뜀"), std::string::npos) << last;
  const Json page = Json::parse(partial.replies_to(2)[0]["result"]["content"][0]["text"].get<std::string>());
  const std::size_t done = page["rows"].size();
  EXPECT_NE(last.find(std::to_string(done) + "/200건 조회 완료, " + std::to_string(200 - done) + "건은"), std::string::npos)
      << last << " with " << done << " rows";
}

// A tool whose calls wait on the source their arguments name queue with that source.
TEST(CallLimits, TheQueueIsChosenByTheSourceEachCallWillUse) {
  fixture::FixtureServer hung, healthy;
  std::mutex mu;
  std::condition_variable cv;
  bool let_go = false;
  hung.route("GET", "/bars", [&](const fixture::FixtureRequest&) {
    std::unique_lock lock(mu);
    cv.wait_for(lock, 20s, [&] { return let_go; });
    return fixture::FixtureResponse(200, "{}");
  });
  healthy.route("GET", "/bars", fixture::FixtureResponse(200, "{}"));
  Loop loop(options(4, 60s), [&](Server& server) {
    server.add_tool(Tool{"bars", "", SchemaBuilder("bars").required("symbol", "string").build(), std::nullopt,
                         [&](const Json& args) {
                           const bool us = args.at("symbol").get<std::string>() == "AAPL";
                           http::FetchOptions f;
                           f.max_retries = 0;
                           const auto status = http::fetch((us ? hung : healthy).url("/bars"), f).status_code;
                           return ToolResult::text("bars " + std::to_string(status) + (us ? " us" : " kr"));
                         }});
    server.set_call_source("bars", [](const Json& args) {
      return args.value("symbol", "") == "AAPL" ? std::string("far") : std::string();
    });
  });
  for (int id = 1; id <= 24; ++id) loop.call(id, "bars", R"({"symbol":"AAPL"})");
  for (int id = 101; id <= 104; ++id) loop.call(id, "bars", R"({"symbol":"005930"})");
  EXPECT_TRUE(wait_until([&] {
    for (int id = 101; id <= 104; ++id)
      if (loop.replies_to(id).empty()) return false;
    return true;
  }));
  EXPECT_TRUE(loop.replies_to(1).empty());  // still hanging all along
  {
    std::lock_guard lock(mu);
    let_go = true;
  }
  cv.notify_all();
  EXPECT_TRUE(wait_until([&] { return !loop.replies_to(24).empty(); }, 30s));
  loop.close();
}

TEST(CallLimits, ClosedInputStopsEveryCallAtOnce) {
  ServerOptions o = options(16, 60s);
  o.eof_grace = 60s;  // calls that stop when told end long before this
  Loop loop(o);
  // ten seconds of work, two pieces at a time: far longer than the bound below
  loop.call(1, "scan", R"({"n":4000,"ms":5})");
  loop.call(2, "codes", R"({"phases":[4000],"ms":5})");
  ASSERT_TRUE(wait_until([&] { return loop.started >= 8; }));
  const auto begin = std::chrono::steady_clock::now();
  loop.close();
  // the old way waited two seconds for the calls to answer, sending requests all along
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 1500ms);
  const int at_close = loop.started;
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(loop.started, at_close);
  // what still answers says it stopped because the input closed: no half-done result passes for a
  // whole one, and nobody cancelled anything
  for (int id : {1, 2})
    for (const auto& reply : loop.replies_to(id)) {
      EXPECT_EQ(reply["result"]["isError"], true) << reply.dump();
      const std::string text = reply["result"]["content"][0]["text"].get<std::string>();
      EXPECT_NE(text.find("입력을 닫아"), std::string::npos) << text;
      EXPECT_EQ(text.find("취소"), std::string::npos) << text;
    }
}

TEST(CallLimits, CallsThatEndAnywayStillAnswerAfterTheInputCloses) {
  Loop loop(options(16, 60s));
  for (int id = 1; id <= 20; ++id) loop.call(id, "local");
  loop.close();
  for (int id = 1; id <= 20; ++id) EXPECT_EQ(loop.replies_to(id).size(), 1u) << id;
}

TEST(CallLimits, ACallThatIgnoresTheStopIsAnsweredBeforeTheExitHook) {
  // one call at a time: call 1 runs and ignores the stop, call 2 waits behind it
  ServerOptions o = options(1, 60s);
  o.eof_grace = 100ms;
  std::atomic<bool> stuck{false};
  std::vector<std::vector<Json>> at_exit;
  Loop* self = nullptr;
  o.on_stuck_at_end = [&] {
    stuck = true;
    for (int id : {1, 2}) at_exit.push_back(self->replies_to(id));
    self->release();  // a real program exits here
  };
  Loop loop(o);
  self = &loop;
  loop.call(1, "stall");
  loop.call(2, "stall");
  ASSERT_TRUE(wait_until([&] { return loop.stalling == 1; }));
  loop.close();
  ASSERT_TRUE(stuck);
  // both were answered before the program would have ended, and only once
  ASSERT_EQ(at_exit.size(), 2u);
  for (int id : {1, 2}) {
    ASSERT_EQ(at_exit[id - 1].size(), 1u) << id;
    const Json& reply = at_exit[id - 1][0];
    EXPECT_EQ(reply["result"]["isError"], true) << reply.dump();
    EXPECT_NE(reply["result"]["content"][0]["text"].get<std::string>().find("입력을 닫아"), std::string::npos);
    EXPECT_EQ(loop.replies_to(id).size(), 1u) << id;
  }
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
    EXPECT_FALSE(page.contains("has_next")) << "the tool said nothing of more: the cursor's state is in paging";
    if (!page["paging"]["has_next"].get<bool>()) break;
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

TEST(ResultBudget, CutAndPagedResultsKeepExactFiguresExact) {
  // figures a double would change must come out of a cut or a page as they went in
  const auto figures = [](std::size_t n) {
    Json rows = Json::array();
    for (std::size_t i = 0; i < n; ++i)
      rows.push_back(Json{{"close", pyjson::exact_number("123456789.123456789")},
                          {"big", pyjson::exact_number("99999999999999999999")}, {"i", i}});
    return Json{{"rows", rows}, {"_meta", Json{{"data_completeness", "complete"}, {"warnings", Json::array()}}}};
  };
  const auto rows_in = [](const std::string& text) {
    std::size_t count = 0;
    for (auto at = text.find("123456789.123456789, \"big\": 99999999999999999999,"); at != std::string::npos;
         at = text.find("123456789.123456789, \"big\": 99999999999999999999,", at + 1))
      ++count;
    return count;
  };
  const ToolResult cut = fit_result_to_budget(ToolResult::json(figures(300)), "", 2000);
  ASSERT_FALSE(cut.is_error);
  EXPECT_EQ(rows_in(cut.first_text()), Json::parse(cut.first_text())["rows"].size());

  Server server(ServerOptions{});
  server.add_tool(Tool{"figures", "", SchemaBuilder("figures").build(), std::nullopt,
                       [&](const Json&) { return ToolResult::json(figures(3000)); }});
  server.mark_paged("figures");
  std::size_t seen = 0;
  std::string text = server.call_tool("figures", Json::object()).first_text();
  for (int pages = 1;; ++pages) {
    ASSERT_LT(pages, 100);
    const Json page = Json::parse(text);
    EXPECT_EQ(rows_in(text), page["rows"].size());
    seen += page["rows"].size();
    if (!page["paging"]["has_next"].get<bool>()) break;
    text = server.call_tool("figures", Json{{"cursor", page["next_cursor"]}}).first_text();
  }
  EXPECT_EQ(seen, 3000u);
}

TEST(ResultBudget, ATextsTokensAreCountedWithoutWritingItWhole) {
  Json mixed = Json::array();
  for (int i = 0; i < 5000; ++i) mixed.push_back(i % 2 ? Json(i * 0.25) : Json("가" + std::to_string(i)));
  Json wide = Json::object();
  for (int i = 0; i < 5000; ++i) wide["키" + std::to_string(i)] = i;
  const std::pair<const char*, Json> cases[] = {
      {"plain values", Json::array({nullptr, true, false, -7, std::uint64_t{18446744073709551615u}, 1e-05, 1e16, 0.1})},
      {"texts that are escaped", Json{{"a\"b", "줄\n바꿈\t탭\x01"}, {"슬래시\\", "😀 é"}}},
      {"bytes that are not UTF-8", Json{{"bad", std::string("ok\xff\xfe끝")}}},
      {"exact figures", Json{{"close", pyjson::exact_number("123456789.123456789")}}},
      {"empty and nested containers",
       Json{{"e", Json::array()}, {"o", Json::object()}, {"n", Json::array({Json::array({1, Json::object()})})}}},
      {"a long list of mixed values", mixed},
      {"an object of many members", wide},
      {"rows under an envelope", rows_result(3000)},
  };
  for (const auto& [name, value] : cases)
    EXPECT_EQ(estimate_json_tokens(value), estimate_tokens(ToolResult::json(value).first_text())) << name;
  // a number JSON cannot hold is refused as the whole text's writer refuses it, naming where
  const Json bad{{"rows", Json::array({Json{{"close", 1.0}}, Json{{"close", std::nan("")}}})}};
  try {
    (void)estimate_json_tokens(bad);
    ADD_FAILURE() << "no refusal";
  } catch (const pyjson::NonFiniteNumberError& e) {
    ASSERT_TRUE(e.detail());
    EXPECT_NE(e.detail()->find("/rows/1/close"), std::string::npos) << *e.detail();
  }
}

// A result kept as its value and written only when read answers exactly as its text does: short,
// cut, paged, or refused.
TEST(ResultBudget, AResultWrittenOnlyWhenReadAnswersAsItsText) {
  const auto cursor_id = [](const std::string& text) {
    const Json doc = Json::parse(text, nullptr, false);  // a refusal is no JSON
    const Json cursor = doc.is_object() ? doc.value("next_cursor", Json()) : Json();
    return cursor.is_string() ? cursor.get<std::string>().substr(0, cursor.get<std::string>().find(':')) : "";
  };
  const std::pair<const char*, Json> cases[] = {
      {"short", rows_result(3)},
      {"rows over the budget", rows_result(5000)},
      {"one text over the budget, no list", Json{{"blob", std::string(200000, 'x')}}},
      {"a list that is not an object", Json::array({std::string(100000, 'y'), std::string(100000, 'z')})},
  };
  for (const auto& [name, doc] : cases) {
    const ToolResult kept = ToolResult::json_value(Json(doc));
    EXPECT_EQ(kept.unwritten_tokens.has_value(), estimate_json_tokens(doc) > kResultTokenBudget) << name;
    EXPECT_EQ(estimate_result_tokens(kept), estimate_result_tokens(ToolResult::json(doc))) << name;
    EXPECT_EQ(kept.first_text(), ToolResult::json(doc).first_text()) << name;
    EXPECT_EQ(kept.to_json(), ToolResult::json(doc).to_json()) << name;
    ASSERT_TRUE(kept.value);
    EXPECT_EQ(*kept.value, doc) << name;
    for (const bool paged : {false, true}) {
      Server server(ServerOptions{});
      server.add_tool(Tool{"as_text", "", SchemaBuilder("as_text").build(), std::nullopt,
                           [&](const Json&) { return ToolResult::json(doc); }});
      server.add_tool(Tool{"as_value", "", SchemaBuilder("as_value").build(), std::nullopt,
                           [&](const Json&) { return ToolResult::json_value(Json(doc)); }});
      if (paged) {
        server.mark_paged("as_text");
        server.mark_paged("as_value");
      }
      const ToolResult from_text = server.call_tool("as_text", Json::object());
      const ToolResult from_value = server.call_tool("as_value", Json::object());
      EXPECT_FALSE(from_value.unwritten_tokens) << name;
      EXPECT_EQ(from_value.is_error, from_text.is_error) << name << (paged ? " paged" : "");
      std::string text = from_value.first_text();
      // the kept results' ids are drawn at random
      const std::string id = cursor_id(text), other_id = cursor_id(from_text.first_text());
      for (auto at = id.empty() ? std::string::npos : text.find(id); at != std::string::npos;
           at = text.find(id, at + other_id.size()))
        text.replace(at, id.size(), other_id);
      EXPECT_EQ(text, from_text.first_text()) << name << (paged ? " paged" : "");
      EXPECT_EQ(from_value.content.size(), from_text.content.size()) << name;
    }
  }
}

// A paged tool over `n` rows, with a text argument that changes what it returns.
void add_big(Server& server, std::atomic<int>& runs) {
  server.add_tool(Tool{"big", "",
                       SchemaBuilder("big").optional("n", "integer", 5000).optional("market", "string", "ALL").build(),
                       std::nullopt, [&](const Json& args) {
                         ++runs;
                         Json r = rows_result(args.at("n").get<std::size_t>());
                         r["market"] = args.at("market");
                         return ToolResult::json(r);
                       }});
  server.mark_paged("big");
}

TEST(ResultBudget, ACursorRefusesOtherArgumentsThanItsResults) {
  Server server(ServerOptions{});
  std::atomic<int> runs{0};
  add_big(server, runs);
  const Json page = Json::parse(server.call_tool("big", Json{{"n", 4000}, {"market", "KOSDAQ"}}).first_text());
  const std::string cursor = page["next_cursor"];
  // the result's own arguments may come along (clients that send every argument); a null where
  // the argument takes none is "not given"
  for (const Json& args : {Json{{"cursor", cursor}}, Json{{"cursor", cursor}, {"n", 4000}},
                           Json{{"cursor", cursor}, {"market", "KOSDAQ"}, {"n", 4000.0}},
                           Json{{"cursor", cursor}, {"n", nullptr}}}) {
    const Json next = Json::parse(server.call_tool("big", args).first_text());
    EXPECT_EQ(next["market"], "KOSDAQ") << args.dump();
    EXPECT_EQ(next["paging"]["from"], page["paging"]["to"].get<int>() + 1) << args.dump();
  }
  // anything else asks for another result: refused, naming the argument
  for (const auto& [args, name] : std::vector<std::pair<Json, std::string>>{
           {Json{{"cursor", cursor}, {"market", "KOSPI"}}, "market"},
           {Json{{"cursor", cursor}, {"n", 3}}, "n"},
           // a default is a value like any other: not the result's own
           {Json{{"cursor", cursor}, {"market", "ALL"}}, "market"},
           {Json{{"cursor", cursor}, {"n", 5000}}, "n"},
           {Json{{"cursor", cursor}, {"n", "many"}}, "n"},
           {Json{{"cursor", cursor}, {"code", "000660"}}, "code"}}) {
    try {
      server.call_tool("big", args);
      ADD_FAILURE() << args.dump();
    } catch (const ToolError& e) {
      EXPECT_NE(e.message().find("cursor는 앞 결과의 다음 쪽을 받는 값이라"), std::string::npos) << e.message();
      EXPECT_NE(e.message().find(name + "(받은 값"), std::string::npos) << e.message();
    }
  }
  EXPECT_EQ(runs, 1);
}

TEST(ResultBudget, ACursorTakesANullOnlyWhereItIsTheResultsOwnValue) {
  Server server(ServerOptions{});
  server.add_tool(Tool{"dated", "", SchemaBuilder("dated").nullable("day", "string").build(), std::nullopt,
                       [](const Json& args) {
                         Json r = rows_result(4000);
                         r["day"] = args.at("day");
                         return ToolResult::json(r);
                       }});
  server.mark_paged("dated");
  const std::string of_day = Json::parse(server.call_tool("dated", Json{{"day", "2026-01-02"}}).first_text())["next_cursor"];
  const std::string of_none = Json::parse(server.call_tool("dated", Json::object()).first_text())["next_cursor"];
  EXPECT_EQ(Json::parse(server.call_tool("dated", Json{{"cursor", of_none}, {"day", nullptr}}).first_text())["day"],
            nullptr);
  EXPECT_EQ(Json::parse(server.call_tool("dated", Json{{"cursor", of_day}, {"day", "2026-01-02"}}).first_text())["day"],
            "2026-01-02");
  for (const Json& args : {Json{{"cursor", of_day}, {"day", nullptr}}, Json{{"cursor", of_none}, {"day", "2026-01-02"}}})
    EXPECT_THROW(server.call_tool("dated", args), ToolError) << args.dump();
}

// A list of `n` rows whose row `huge` holds a 30,000-character Hangul title and row `bulky` a
// list of figures no shortening of texts brings under the budget (npos: no such row).
Json rows_with_giants(std::size_t n, std::size_t huge, std::size_t bulky) {
  Json r = rows_result(n);
  if (huge < n) {
    std::string title;
    for (int i = 0; i < 30000; ++i) title += "가";
    r["rows"][huge]["title"] = title;
    r["rows"][huge]["body"] = std::string(100000, 'x');
  }
  if (bulky < n) r["rows"][bulky]["figures"] = Json(std::vector<int>(40000, 123456));
  return r;
}

TEST(ResultBudget, ARowOverTheBudgetNeverBlocksTheRest) {
  constexpr std::size_t npos = static_cast<std::size_t>(-1);
  struct Case {
    std::size_t rows, huge, bulky;
  };
  for (const Case c : {Case{40, 0, npos}, Case{40, 10, 25}, Case{40, 39, 0}, Case{1, 0, npos}, Case{3, npos, 2}}) {
    const std::string label = std::to_string(c.rows) + "/" + std::to_string(c.huge) + "/" + std::to_string(c.bulky);
    Server server(ServerOptions{});
    server.add_tool(Tool{"news", "", SchemaBuilder("news").build(), std::nullopt,
                         [&](const Json&) { return ToolResult::json(rows_with_giants(c.rows, c.huge, c.bulky)); }});
    server.mark_paged("news");
    const Json all = rows_with_giants(c.rows, c.huge, c.bulky)["rows"];
    ToolResult result = server.call_tool("news", Json::object());
    std::size_t next = 0;
    for (int pages = 0;; ++pages) {
      ASSERT_LT(pages, 50) << label;
      ASSERT_FALSE(result.is_error) << label << result.first_text().substr(0, 300);
      EXPECT_LE(estimate_result_tokens(result), kResultTokenBudget) << label;
      const Json page = Json::parse(result.first_text());
      ASSERT_EQ(page["paging"]["from"], next + 1) << label;
      const std::string note = page["paging"]["note"];
      std::size_t at = next;
      if (page["rows"].empty()) {
        // the row no shortening fits is left out, saying so, and the cursor goes past it
        EXPECT_EQ(at, c.bulky) << label;
        EXPECT_NE(note.find(std::to_string(at + 1) + "번째 행은 글자를 줄여도 응답 한도를 넘어 이 쪽에서 뺐어요"),
                  std::string::npos)
            << label << note;
        ++at;
      }
      for (const Json& row : page["rows"]) {
        ASSERT_LT(at, c.rows) << label;
        ASSERT_NE(at, c.bulky) << label;
        if (at == c.huge) {
          EXPECT_EQ(page["rows"].size(), 1u) << label;
          const std::string title = row["title"];
          EXPECT_EQ(title.substr(title.size() - 3), "…") << label;
          EXPECT_EQ(all[at]["title"].get<std::string>().rfind(title.substr(0, title.size() - 3), 0), 0u) << label;
          EXPECT_GT(title.size(), 3000u) << label << ": shortened no more than needed";
          const std::string said = std::to_string(at + 1) + "번째 행은 혼자서도 응답 한도를 넘어 긴 글자 값(";
          EXPECT_NE(note.find(said), std::string::npos) << label << note;
          EXPECT_NE(note.find("/title", note.find(said)), std::string::npos) << label << note;
          EXPECT_NE(note.find("/body", note.find(said)), std::string::npos) << label << note;
          EXPECT_EQ(row["code"], all[at]["code"]) << label;
        } else {
          EXPECT_EQ(row, all[at]) << label;
        }
        ++at;
      }
      EXPECT_EQ(page["paging"]["to"], at) << label;
      EXPECT_EQ(page["_meta"]["data_completeness"], "partial") << label;
      next = at;
      if (next == c.rows) {
        EXPECT_EQ(page["next_cursor"], nullptr) << label;
        break;
      }
      ASSERT_TRUE(page["next_cursor"].is_string()) << label << ": the rest must stay reachable";
      result = server.call_tool("news", Json{{"cursor", page["next_cursor"]}});
    }
  }
}

TEST(ResultBudget, TheToolsOwnMoreSignalsAreLeftAsItSaidThem) {
  // a page of a source that pages itself: whatever the cursor's pieces, the tool's word stands
  for (const auto& [key, value] : std::vector<std::pair<std::string, Json>>{
           {"has_more", true}, {"has_next", true}, {"has_next", false}}) {
    Server server(ServerOptions{});
    server.add_tool(Tool{"kind", "", SchemaBuilder("kind").build(), std::nullopt, [&](const Json&) {
                           Json r = rows_result(4000);
                           r[key] = value;
                           return ToolResult::json(r);
                         }});
    server.mark_paged("kind");
    Json page = Json::parse(server.call_tool("kind", Json::object()).first_text());
    int pages = 1;
    while (true) {
      EXPECT_EQ(page[key], value) << key;
      if (key == "has_more") {
        EXPECT_FALSE(page.contains("has_next"));
      }
      if (page["next_cursor"].is_null()) break;
      page = Json::parse(server.call_tool("kind", Json{{"cursor", page["next_cursor"]}}).first_text());
      ASSERT_LT(++pages, 100);
    }
    EXPECT_GT(pages, 1);
    EXPECT_FALSE(page["paging"]["has_next"].get<bool>());
  }
}

// a product home of the test's own: pages go below it, and it goes with the test
struct TemporaryHome {
  fixture::TempDir dir{"pl-pages"};
  TemporaryHome() { ::setenv("PRICELOOM_HOME", dir.path().c_str(), 1); }
  ~TemporaryHome() { ::unsetenv("PRICELOOM_HOME"); }
  std::filesystem::path operator/(const std::string& name) const { return dir / name; }
};

TEST(ResultBudget, ResultsBeyondTheMemoryBoundArePagedFromPrivateFiles) {
  const TemporaryHome home;
  std::filesystem::path folder;
  {
    ServerOptions o;
    o.page_memory_bytes = 1;  // everything past its first page goes to disk
    Server server(o);
    std::atomic<int> runs{0};
    add_big(server, runs);
    // forty long results at once: every cursor must still walk its whole result
    std::vector<Json> firsts;
    for (int i = 0; i < 40; ++i)
      firsts.push_back(Json::parse(server.call_tool("big", Json{{"n", 3000 + i}}).first_text()));
    EXPECT_EQ(server.kept_page_bytes(), 0u);
    for (const auto& f : std::filesystem::directory_iterator(home / "pages")) folder = f.path();
    ASSERT_EQ(folder.filename().string().rfind(std::to_string(::getpid()) + "-", 0), 0u) << folder;
    EXPECT_EQ(std::filesystem::status(folder).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_all);
    EXPECT_EQ(std::filesystem::status(home / "pages").permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_all);
    std::size_t files = 0;
    for (const auto& f : std::filesystem::directory_iterator(folder)) {
      ++files;
      EXPECT_EQ(f.status().permissions() & std::filesystem::perms::all,
                std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    }
    EXPECT_EQ(files, 40u);
    for (int i : {0, 39, 17}) {
      Json page = firsts[static_cast<std::size_t>(i)];
      std::size_t rows = page["rows"].size();
      while (page["paging"]["has_next"].get<bool>()) {
        page = Json::parse(server.call_tool("big", Json{{"cursor", page["next_cursor"]}}).first_text());
        EXPECT_EQ(page["paging"]["from"], rows + 1);
        rows += page["rows"].size();
      }
      EXPECT_EQ(rows, static_cast<std::size_t>(3000 + i));
      EXPECT_EQ(page["rows"].back()["code"], std::to_string(100000 + 3000 + i - 1));
    }
    EXPECT_EQ(runs, 40);
  }
  EXPECT_FALSE(std::filesystem::exists(folder)) << "a server's own files leave with it";
}

// A process that leaves without destructors (work that would not stop at the end) still takes
// its kept pages with it.
TEST(ResultBudget, KeptPagesGoWhenTheProcessLeavesAtOnce) {
  const TemporaryHome home;
  EXPECT_EXIT(
      {
        ServerOptions o;
        o.page_memory_bytes = 1;
        Server server(o);
        std::atomic<int> runs{0};
        add_big(server, runs);
        for (int i = 0; i < 3; ++i) (void)server.call_tool("big", Json{{"n", 3000 + i}});
        std::size_t files = 0;
        for (const auto& folder : std::filesystem::directory_iterator(home / "pages"))
          for ([[maybe_unused]] const auto& f : std::filesystem::directory_iterator(folder.path())) ++files;
        if (files != 3) std::_Exit(9);
        background::leave_now(0);
      },
      ::testing::ExitedWithCode(0), "");
  ASSERT_TRUE(std::filesystem::exists(home / "pages"));
  EXPECT_TRUE(std::filesystem::is_empty(home / "pages")) << "the server's folder and its files are gone";
}

TEST(ResultBudget, APageFromDiskReadsOnlyItsOwnRows) {
  const TemporaryHome home;
  {
    ServerOptions o;
    o.page_memory_bytes = 1;
    Server server(o);
    std::atomic<int> runs{0};
    add_big(server, runs);
    const Json first = Json::parse(server.call_tool("big", Json{{"n", 30000}}).first_text());
    std::filesystem::path file;
    for (const auto& folder : std::filesystem::directory_iterator(home / "pages"))
      for (const auto& f : std::filesystem::directory_iterator(folder.path())) file = f.path();
    ASSERT_FALSE(file.empty());
    // the file's last row made unreadable: a page far from it never reads it
    std::string text;
    {
      std::ifstream in(file, std::ios::binary);
      text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    const std::size_t last = text.rfind('\n', text.size() - 2) + 1;
    std::fill(text.begin() + static_cast<std::ptrdiff_t>(last), text.end() - 1, '#');
    std::ofstream(file, std::ios::binary | std::ios::trunc) << text;
    const Json second = Json::parse(server.call_tool("big", Json{{"cursor", first["next_cursor"]}}).first_text());
    EXPECT_EQ(second["paging"]["from"], first["paging"]["to"].get<int>() + 1);
    EXPECT_EQ(second["rows"][0]["code"], std::to_string(100000 + first["paging"]["to"].get<int>()));
    const std::string id = first["next_cursor"].get<std::string>().substr(0, 12);
    EXPECT_THROW(server.call_tool("big", Json{{"cursor", id + ":29999"}}), ToolError);
  }
}

TEST(ResultBudget, KeptPagesOfEndedRunsAreRemovedAtStart) {
  const TemporaryHome home;
  // a process that has ended, and a live one whose file is past its lifetime beside a fresh one;
  // each with the temporary of a file it was writing (the ended one was stopped mid-write)
  const pid_t child = fork();
  if (child == 0) _exit(0);
  ASSERT_GT(child, 0);
  ASSERT_EQ(waitpid(child, nullptr, 0), child);
  const auto gone = home / "pages" / (std::to_string(child) + "-1");
  const auto live = home / "pages" / (std::to_string(::getpid()) + "-2");
  const std::string temporary = ".0123456789ab.json.fedcba9876543210.tmp";
  for (const auto& folder : {gone, live}) {
    std::filesystem::create_directories(folder);
    std::ofstream(folder / "old.json") << "{}";
    std::ofstream(folder / temporary) << "{\"tool\"";
    std::filesystem::last_write_time(folder / temporary, std::filesystem::file_time_type::clock::now() - 31min);
  }
  std::ofstream(live / "new.json") << "{}";
  std::filesystem::last_write_time(live / "old.json", std::filesystem::file_time_type::clock::now() - 31min);
  Server server(ServerOptions{});
  std::istringstream in("");
  std::ostringstream out;
  EXPECT_EQ(server.serve(in, out), 0);
  EXPECT_FALSE(std::filesystem::exists(gone)) << "its temporary went with its results";
  EXPECT_FALSE(std::filesystem::exists(live / "old.json"));
  EXPECT_TRUE(std::filesystem::exists(live / "new.json")) << "another server's pages stay";
  EXPECT_TRUE(std::filesystem::exists(live / temporary)) << "a running server may be writing it";
}

// The clean-up at start deletes only what has this program's names, never through a link:
// a pages folder that is a link (to a folder of documents), a live server's folder that is a
// link, and anything not named "<pid>-<hex>/*.json" (or such a file's temporary) all stay.
TEST(ResultBudget, KeptPagesCleanUpNeverFollowsALinkNorTakesOtherFiles) {
  namespace fs = std::filesystem;
  const TemporaryHome home;
  const pid_t child = fork();
  if (child == 0) _exit(0);
  ASSERT_GT(child, 0);
  ASSERT_EQ(waitpid(child, nullptr, 0), child);
  const std::string dead = std::to_string(child);
  const auto documents = home / "Documents";
  for (const auto& folder : {documents / (dead + "-1"), documents / "notes"}) {
    fs::create_directories(folder);
    std::ofstream(folder / "a.json") << "{}";
  }
  fs::create_directory_symlink(documents, home / "pages");
  const auto start = [] {
    Server server(ServerOptions{});
    std::istringstream in("");
    std::ostringstream out;
    EXPECT_EQ(server.serve(in, out), 0);
  };
  start();
  EXPECT_TRUE(fs::exists(documents / (dead + "-1") / "a.json"));
  EXPECT_TRUE(fs::exists(documents / "notes" / "a.json"));

  fs::remove(home / "pages");
  const auto pages = home / "pages";
  fs::create_directories(pages / (dead + "-ab12"));
  std::ofstream(pages / (dead + "-ab12") / "c0ffee.json") << "{}";
  std::ofstream(pages / (dead + "-ab12") / "notes.txt") << "mine";
  // temporaries of our naming go; look-alikes of other files or other naming stay
  std::ofstream(pages / (dead + "-ab12") / ".c0ffee.json.0123456789abcdef.tmp") << "{";
  for (const char* name : {".notes.txt.0123456789abcdef.tmp", ".c0ffee.json.0123456789abcdeg.tmp",
                           ".c0ffee.json.0123456789abcde.tmp", "..json.0123456789abcdef.tmp", ".c0ffee.json.tmp"})
    std::ofstream(pages / (dead + "-ab12") / name) << "mine";
  fs::create_symlink(documents / "notes" / "a.json", pages / (dead + "-ab12") / ".b.json.0123456789abcdef.tmp");
  fs::create_symlink(documents / "notes" / "a.json", pages / (dead + "-ab12") / "b.json");
  fs::create_directories(pages / (dead + "-zz"));  // not a hex tail
  std::ofstream(pages / (dead + "-zz") / "x.json") << "{}";
  fs::create_directories(pages / "photos");
  std::ofstream(pages / "photos" / "y.json") << "{}";
  fs::create_directory_symlink(documents / "notes", pages / (std::to_string(::getpid()) + "-ff"));
  fs::create_directory_symlink(documents / "notes", pages / (dead + "-ee"));
  fs::last_write_time(documents / "notes" / "a.json", fs::file_time_type::clock::now() - 31min);
  start();
  EXPECT_FALSE(fs::exists(pages / (dead + "-ab12") / "c0ffee.json"));
  EXPECT_TRUE(fs::exists(pages / (dead + "-ab12") / "notes.txt"));
  EXPECT_FALSE(fs::exists(pages / (dead + "-ab12") / ".c0ffee.json.0123456789abcdef.tmp"));
  for (const char* name : {".notes.txt.0123456789abcdef.tmp", ".c0ffee.json.0123456789abcdeg.tmp",
                           ".c0ffee.json.0123456789abcde.tmp", "..json.0123456789abcdef.tmp", ".c0ffee.json.tmp"})
    EXPECT_TRUE(fs::exists(pages / (dead + "-ab12") / name)) << name;
  EXPECT_TRUE(fs::is_symlink(pages / (dead + "-ab12") / ".b.json.0123456789abcdef.tmp"));
  EXPECT_TRUE(fs::is_symlink(pages / (dead + "-ab12") / "b.json"));
  EXPECT_TRUE(fs::exists(pages / (dead + "-zz") / "x.json"));
  EXPECT_TRUE(fs::exists(pages / "photos" / "y.json"));
  EXPECT_TRUE(fs::exists(documents / "notes" / "a.json"));
  EXPECT_TRUE(fs::is_symlink(pages / (dead + "-ee")));
}

// A kept page file that someone else removed is "not found", not "expired".
TEST(ResultBudget, AKeptPageRemovedFromDiskIsNotFound) {
  const TemporaryHome home;
  {
    ServerOptions o;
    o.page_memory_bytes = 1;
    Server server(o);
    std::atomic<int> runs{0};
    add_big(server, runs);
    const Json first = Json::parse(server.call_tool("big", Json{{"n", 3000}}).first_text());
    for (const auto& folder : std::filesystem::directory_iterator(home / "pages"))
      for (const auto& file : std::filesystem::directory_iterator(folder.path())) std::filesystem::remove(file.path());
    try {
      server.call_tool("big", Json{{"cursor", first["next_cursor"]}});
      ADD_FAILURE() << "a removed page was served";
    } catch (const ToolError& e) {
      EXPECT_NE(e.message().find("결과 파일을 찾을 수 없어요"), std::string::npos) << e.message();
      EXPECT_EQ(e.message().find("기한"), std::string::npos) << e.message();
    }
  }
}


// Holds each page file being written, just before it is put in place, until released (or past
// a bound far above a loaded machine's, which the test then reports); or fails each one, as a
// full disk would.
class HeldPageWrites {
 public:
  explicit HeldPageWrites(bool fail = false) : fail_(fail) {
    files::testing::set_before_rename_hook([this](const std::filesystem::path& temporary) {
      std::unique_lock lock(mu_);
      held_.push_back(temporary);
      cv_.notify_all();
      if (fail_) throw std::filesystem::filesystem_error("no room", temporary, std::make_error_code(std::errc::no_space_on_device));
      if (!cv_.wait_for(lock, 60s, [this] { return released_; })) gave_up_ = true;
    });
  }
  ~HeldPageWrites() {
    release();
    files::testing::set_before_rename_hook(nullptr);
  }
  bool wait_for(std::size_t writes) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 60s, [&] { return held_.size() >= writes; });
  }
  void release() {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }
  std::size_t writes() {
    std::lock_guard lock(mu_);
    return held_.size();
  }
  // the cursor id of a held write: its temporary is ".<id>.json.<random>.tmp"
  std::string id(std::size_t write) {
    std::lock_guard lock(mu_);
    return held_.at(write).filename().string().substr(1, 12);
  }
  // a write held past the bound: what the test did meanwhile waited for it
  bool gave_up() {
    std::lock_guard lock(mu_);
    return gave_up_;
  }

 private:
  const bool fail_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::filesystem::path> held_;
  bool released_ = false;
  bool gave_up_ = false;
};

// every row of a paged result, read by its cursors from `first` on: their count, or -1 when a
// page did not follow the one before
long rows_by_cursor(Server& server, Json page) {
  std::size_t rows = page["rows"].size();
  while (page["paging"]["has_next"].get<bool>()) {
    page = Json::parse(server.call_tool("big", Json{{"cursor", page["next_cursor"]}}).first_text());
    if (page["paging"]["from"] != rows + 1 || page["rows"][0]["code"] != std::to_string(100000 + rows)) return -1;
    rows += page["rows"].size();
  }
  return static_cast<long>(rows);
}

std::vector<std::filesystem::path> page_files(const std::filesystem::path& home) {
  std::vector<std::filesystem::path> out;
  if (std::filesystem::exists(home / "pages"))
    for (const auto& folder : std::filesystem::directory_iterator(home / "pages"))
      for (const auto& file : std::filesystem::directory_iterator(folder.path())) out.push_back(file.path());
  return out;
}

// While a long result's file is written, other calls keep and read their pages (its own too,
// from memory); the write does not hold them up.
TEST(ResultBudget, AResultBeingWrittenToDiskHoldsUpNoOtherPage) {
  const TemporaryHome home;
  ServerOptions o;
  o.page_memory_bytes = std::size_t{4} << 20;
  Server server(o);
  std::atomic<int> runs{0};
  add_big(server, runs);
  HeldPageWrites held;
  Json first;
  std::jthread large([&] { first = Json::parse(server.call_tool("big", Json{{"n", 20000}}).first_text()); });
  ASSERT_TRUE(held.wait_for(1));
  const std::string id = held.id(0);
  EXPECT_GT(server.kept_page_bytes(), o.page_memory_bytes) << "it is still served from memory";
  const Json own = Json::parse(server.call_tool("big", Json{{"cursor", id + ":19000"}}).first_text());
  EXPECT_EQ(own["rows"][0]["code"], "119000");
  std::vector<Json> smalls;
  for (int i = 0; i < 3; ++i) {
    smalls.push_back(Json::parse(server.call_tool("big", Json{{"n", 3000 + i}}).first_text()));
    EXPECT_EQ(rows_by_cursor(server, smalls.back()), 3000 + i);
  }
  EXPECT_EQ(held.writes(), 1u) << "the small results stayed in memory";
  held.release();
  large.join();
  EXPECT_FALSE(held.gave_up()) << "the other pages waited for the write";
  EXPECT_EQ(first["next_cursor"].get<std::string>().substr(0, 12), id);
  const std::size_t kept = server.kept_page_bytes();
  EXPECT_GT(kept, 0u);
  EXPECT_LE(kept, o.page_memory_bytes);
  EXPECT_EQ(page_files(home.dir.path()).size(), 1u);
  // from disk now
  EXPECT_EQ(Json::parse(server.call_tool("big", Json{{"cursor", first["next_cursor"]}}).first_text())["paging"]["from"],
            first["rows"].size() + 1);
  EXPECT_EQ(Json::parse(server.call_tool("big", Json{{"cursor", id + ":19999"}}).first_text())["rows"],
            Json::array({Json{{"code", "119999"}, {"name", "종목이름"}}}));
  for (int i = 0; i < 3; ++i) EXPECT_EQ(rows_by_cursor(server, smalls[static_cast<std::size_t>(i)]), 3000 + i);
}

// A result that expires while its file is written leaves no file behind, and its cursor says
// it expired.
TEST(ResultBudget, AResultThatExpiresWhileWrittenLeavesNoFile) {
  const TemporaryHome home;
  ServerOptions o;
  o.page_memory_bytes = 1;
  o.page_lifetime = 1s;
  Server server(o);
  std::atomic<int> runs{0};
  add_big(server, runs);
  HeldPageWrites held;
  Json first;
  std::jthread large([&] { first = Json::parse(server.call_tool("big", Json{{"n", 10000}}).first_text()); });
  ASSERT_TRUE(held.wait_for(1));
  const std::string id = held.id(0);
  // a look-up sweeps what is past its lifetime
  ASSERT_TRUE(wait_until([&] {
    EXPECT_THROW(server.call_tool("big", Json{{"cursor", "000000000000:1"}}), ToolError);
    return server.kept_page_bytes() == 0;
  }));
  try {
    server.call_tool("big", Json{{"cursor", id + ":1"}});
    ADD_FAILURE() << "an expired result was served";
  } catch (const ToolError& e) {
    EXPECT_NE(e.message().find("기한(30분)이 지나 지워졌어요"), std::string::npos) << e.message();
  }
  held.release();
  large.join();
  EXPECT_FALSE(held.gave_up());
  EXPECT_EQ(first["next_cursor"].get<std::string>().substr(0, 12), id);
  EXPECT_EQ(page_files(home.dir.path()), std::vector<std::filesystem::path>{});
  EXPECT_EQ(server.kept_page_bytes(), 0u);
}

// A result larger than a quarter of the page memory goes to its file while its call still runs,
// even with room in that memory: kept there past its call, many such results would hold memory
// the call's budget no longer counts. Smaller ones stay in memory.
TEST(ResultBudget, ALargeResultIsKeptInItsFileFromTheStart) {
  const TemporaryHome home;
  ServerOptions o;
  o.page_memory_bytes = std::size_t{16} << 20;
  Server server(o);
  std::atomic<int> runs{0};
  add_big(server, runs);
  const Json small = Json::parse(server.call_tool("big", Json{{"n", 3000}}).first_text());
  const std::size_t small_bytes = server.kept_page_bytes();
  EXPECT_GT(small_bytes, 0u);
  EXPECT_EQ(page_files(home.dir.path()).size(), 0u);
  const Json large = Json::parse(server.call_tool("big", Json{{"n", 40000}}).first_text());
  EXPECT_EQ(server.kept_page_bytes(), small_bytes) << "the large result stayed in memory";
  EXPECT_EQ(page_files(home.dir.path()).size(), 1u);
  EXPECT_EQ(rows_by_cursor(server, large), 40000);
  EXPECT_EQ(rows_by_cursor(server, small), 3000);
}

// Keeps that spill at once each write a result of their own; a write that fails keeps its
// result in memory (its cursor still reads) and is tried once, not again and again.
TEST(ResultBudget, KeepsSpillSideBySideAndAFailedWriteLosesNoCursor) {
  const TemporaryHome home;
  ServerOptions o;
  o.page_memory_bytes = 1;
  Server server(o);
  std::atomic<int> runs{0};
  add_big(server, runs);
  {
    HeldPageWrites held;
    Json firsts[2];
    std::jthread a([&] { firsts[0] = Json::parse(server.call_tool("big", Json{{"n", 5000}}).first_text()); });
    std::jthread b([&] { firsts[1] = Json::parse(server.call_tool("big", Json{{"n", 5001}}).first_text()); });
    ASSERT_TRUE(held.wait_for(2)) << "the second write waited for the first";
    EXPECT_NE(held.id(0), held.id(1));
    held.release();
    a.join();
    b.join();
    EXPECT_FALSE(held.gave_up());
    EXPECT_EQ(held.writes(), 2u);
    EXPECT_EQ(server.kept_page_bytes(), 0u);
    EXPECT_EQ(page_files(home.dir.path()).size(), 2u);
    EXPECT_EQ(rows_by_cursor(server, firsts[0]), 5000);
    EXPECT_EQ(rows_by_cursor(server, firsts[1]), 5001);
  }
  std::vector<Json> firsts;
  {
    HeldPageWrites full(true);
    for (int i = 0; i < 2; ++i) {
      firsts.push_back(Json::parse(server.call_tool("big", Json{{"n", 3000 + i}}).first_text()));
      EXPECT_EQ(full.writes(), static_cast<std::size_t>(i + 1)) << "one try a keep";
    }
    EXPECT_GT(server.kept_page_bytes(), 0u);
    EXPECT_EQ(page_files(home.dir.path()).size(), 2u) << "no half-written file is left";
    for (int i = 0; i < 2; ++i) EXPECT_EQ(rows_by_cursor(server, firsts[static_cast<std::size_t>(i)]), 3000 + i);
  }
  // with room again, the next keep writes what stayed in memory too
  firsts.push_back(Json::parse(server.call_tool("big", Json{{"n", 3002}}).first_text()));
  EXPECT_EQ(server.kept_page_bytes(), 0u);
  EXPECT_EQ(page_files(home.dir.path()).size(), 5u);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(rows_by_cursor(server, firsts[static_cast<std::size_t>(i)]), 3000 + i);
}

// Many keeps and reads at once over the memory bound: the bound holds once they are done, and
// every cursor reads its whole result.
TEST(ResultBudget, ConcurrentKeepsEndWithinTheBoundAndEveryCursorReads) {
  const TemporaryHome home;
  ServerOptions o;
  o.page_memory_bytes = std::size_t{2} << 20;
  Server server(o);
  std::atomic<int> runs{0};
  add_big(server, runs);
  constexpr int kThreads = 6;
  constexpr int kKeeps = 4;
  std::vector<std::vector<Json>> firsts(kThreads);
  std::vector<std::jthread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int k = 0; k < kKeeps; ++k) {
        firsts[static_cast<std::size_t>(t)].push_back(
            Json::parse(server.call_tool("big", Json{{"n", 1700 + 100 * ((t + k) % 5) + t * kKeeps + k}}).first_text()));
        // a page of an earlier result read beside the keeps of the others
        const Json& earlier = firsts[static_cast<std::size_t>(t)][static_cast<std::size_t>(k / 2)];
        const Json second = Json::parse(server.call_tool("big", Json{{"cursor", earlier["next_cursor"]}}).first_text());
        EXPECT_EQ(second["paging"]["from"], earlier["rows"].size() + 1);
      }
    });
  for (auto& thread : threads) thread.join();
  EXPECT_LE(server.kept_page_bytes(), o.page_memory_bytes);
  EXPECT_GT(page_files(home.dir.path()).size(), 0u);
  for (int t = 0; t < kThreads; ++t)
    for (int k = 0; k < kKeeps; ++k)
      EXPECT_EQ(rows_by_cursor(server, firsts[static_cast<std::size_t>(t)][static_cast<std::size_t>(k)]),
                1700 + 100 * ((t + k) % 5) + t * kKeeps + k);
}

}  // namespace
}  // namespace priceloom::mcp
