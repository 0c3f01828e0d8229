// Calls and the memory budget: a call that gave way to older calls waiting for memory runs again
// once room comes, and a finished result counts against the budget until its reply is written.
#include <gtest/gtest.h>
#include <unistd.h>

#include <ext/stdio_filebuf.h>

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "mcp/server.h"
#include "mcp/watched_output.h"
#include "platform/cache.h"
#include "platform/http.h"

namespace priceloom::mcp {
namespace {

constexpr std::size_t kBudgetMiB = std::size_t{1} << 20;

struct BudgetOf10MiB {
  BudgetOf10MiB() { http::testing::set_body_budget(10 * kBudgetMiB); }
  ~BudgetOf10MiB() { http::testing::set_body_budget(std::nullopt); }
};

// Memory taken from the budget for the current call, given back when it goes out of scope.
class Taken {
 public:
  explicit Taken(std::size_t bytes) : bytes_(bytes), owner_(http::budget_owner()) {
    if (!http::take_body_budget(bytes_, owner_)) throw http::ResponseTooLargeError("no room in the budget");
  }
  ~Taken() { http::give_body_budget(bytes_, owner_); }
  Taken(const Taken&) = delete;
  Taken& operator=(const Taken&) = delete;

 private:
  std::size_t bytes_;
  std::uint64_t owner_;
};

TEST(BudgetLine, ACallThatGaveWayRunsAgainAndBothCallsSucceed) {
  BudgetOf10MiB budget;
  std::mutex mu;
  std::condition_variable cv;
  int holding = 0;                      // runs that hold their first part
  std::map<std::uint64_t, int> runs;    // by call
  Server server(ServerOptions{});
  // each run reads in two parts of 4 MiB; two calls at once cannot both hold two parts
  server.add_tool(Tool{"reader", "", SchemaBuilder("reader").build(), std::nullopt, [&](const Json&) {
                         {
                           std::lock_guard lock(mu);
                           ++runs[current_call()->id()];
                         }
                         Taken first(4 * kBudgetMiB);
                         {
                           std::unique_lock lock(mu);
                           ++holding;
                           cv.notify_all();
                           cv.wait(lock, [&] { return holding >= 2; });
                         }
                         Taken second(4 * kBudgetMiB);
                         return ToolResult::text("read");
                       }});
  CallContext older(std::chrono::minutes(1)), younger(std::chrono::minutes(1));
  ToolResult older_result, younger_result;
  const auto run = [&](CallContext& call, ToolResult& result) {
    return std::thread([&] {
      CallScope scope(&call);
      result = server.call_tool("reader", Json::object());
    });
  };
  std::thread a = run(older, older_result), b = run(younger, younger_result);
  a.join();
  b.join();
  EXPECT_FALSE(older_result.is_error) << older_result.first_text();
  EXPECT_FALSE(younger_result.is_error) << younger_result.first_text();
  EXPECT_EQ(older_result.first_text(), "read");
  EXPECT_EQ(younger_result.first_text(), "read");
  EXPECT_EQ(runs[older.id()], 1);
  EXPECT_EQ(runs[younger.id()], 2);
  older.release_kept();
  younger.release_kept();
  EXPECT_EQ(http::body_bytes_in_memory(), 0u);
}

// A claim that its own call's memory keeps out of the budget can never be given, however long
// it waits: it is refused at once, and said to be too large for the setting.
TEST(BudgetLine, AClaimItsOwnCallKeepsOutIsRefusedAsTooLargeForTheSetting) {
  BudgetOf10MiB budget;
  CallContext call(std::chrono::minutes(1));
  CallScope scope(&call);
  const std::uint64_t owner = http::budget_owner();
  Taken held(6 * kBudgetMiB);
  for (const std::size_t claim : {5 * kBudgetMiB, 11 * kBudgetMiB}) {
    std::string said;
    try {
      if (!http::take_body_budget(claim, owner)) http::throw_budget_refusal(claim, "a test claim");
    } catch (const http::ResponseTooLargeError& e) {
      said = e.message();
    }
    EXPECT_EQ(said, "response larger than the whole budget of 10485760 bytes") << claim;
  }
  EXPECT_EQ(http::body_bytes_in_memory(), 6 * kBudgetMiB);
}

// What the budget counts whenever the reply stream is written to.
class CountingOutput : public testing::WatchedOutput {
 public:
  std::size_t most() {
    std::lock_guard lock(mu_);
    return most_;
  }

 protected:
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    {
      std::lock_guard lock(mu_);
      most_ = std::max(most_, http::body_bytes_in_memory());
    }
    return WatchedOutput::xsputn(s, n);
  }

 private:
  std::mutex mu_;
  std::size_t most_ = 0;
};

TEST(BudgetLine, AFinishedResultCountsUntilItsReplyIsWritten) {
  BudgetOf10MiB budget;
  Server server(ServerOptions{});
  // some megabytes of rows: far over the result budget, so the reply carries a cut of them
  server.add_tool(Tool{"rows", "", SchemaBuilder("rows").build(), std::nullopt, [](const Json&) {
                         Json rows = Json::array();
                         for (int i = 0; i < 40000; ++i) rows.push_back("row " + std::to_string(i) + " of the result");
                         return ToolResult::json_value(Json{{"rows", std::move(rows)}});
                       }});
  CountingOutput watched;
  std::ostream out(&watched);
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  __gnu_cxx::stdio_filebuf<char> in_buf(fds[0], std::ios::in);
  std::istream in(&in_buf);
  std::thread serving([&] { server.serve(in, out); });
  const std::string lines =
      R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{}})"
      "\n"
      R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"rows","arguments":{}}})"
      "\n";
  ASSERT_EQ(write(fds[1], lines.data(), lines.size()), static_cast<ssize_t>(lines.size()));
  EXPECT_TRUE(watched.wait_for(R"("id":1,)"));
  ::close(fds[1]);
  serving.join();
  EXPECT_GE(watched.most(), kBudgetMiB);  // the rows were counted while the reply went out
  EXPECT_EQ(http::body_bytes_in_memory(), 0u);
}

// What a call kept while it built its result (rows it read) went into that result: once the result
// is counted, the rows are not counted beside it as well.
TEST(BudgetLine, WhatAResultWasBuiltFromIsCountedOnceTheResultIs) {
  BudgetOf10MiB budget;
  Server server(ServerOptions{});
  std::size_t result_bytes = 0;
  server.add_tool(Tool{"rows", "", SchemaBuilder("rows").build(), std::nullopt, [&](const Json&) {
                         http::BudgetClaim read(6 * kBudgetMiB, "rows");
                         read.keep_for_call();
                         Json rows = Json::array();
                         for (int i = 0; i < 20000; ++i) rows.push_back("row " + std::to_string(i) + " of the result");
                         Json value{{"rows", std::move(rows)}};
                         result_bytes = cache::json_heap_bytes(value);
                         return ToolResult::json_value(std::move(value));
                       }});
  CallContext call(std::chrono::minutes(1));
  {
    CallScope scope(&call);
    const ToolResult result = server.call_tool("rows", Json::object());
    EXPECT_FALSE(result.is_error) << result.first_text();
    ASSERT_GT(result_bytes, kBudgetMiB);
    // the result alone (and its first page), not the 6 MiB of rows it was made of beside it
    EXPECT_GE(http::body_bytes_in_memory(), result_bytes);
    EXPECT_LT(http::body_bytes_in_memory(), result_bytes + kBudgetMiB);
  }
  call.release_kept();
  EXPECT_EQ(http::body_bytes_in_memory(), 0u);
}

// A caller's own copy of a large value the result cache keeps is counted for its call.
TEST(BudgetLine, ACopyOfAKeptValueCountsForTheCall) {
  BudgetOf10MiB budget;
  cache::clear();
  const auto compute = [] {
    Json rows = Json::array();
    for (int i = 0; i < 60000; ++i) rows.push_back("row " + std::to_string(i) + " of the kept value");
    return rows;
  };
  const Json key{{"test", "copy"}};
  CallContext call(std::chrono::minutes(1));
  {
    CallScope scope(&call);
    const Json first = cache::cached<Json>("copy_counted", key, {60, 60}, cache::Market::Krx, compute);
    ASSERT_EQ(cache::size(), 1u);  // kept: the caller has a copy
    ASSERT_GT(cache::json_heap_bytes(first), http::kSmallAnswerBytes);
    EXPECT_GE(http::body_bytes_in_memory(), cache::json_heap_bytes(first) - sizeof(Json));
  }
  call.release_kept();
  EXPECT_EQ(http::body_bytes_in_memory(), 0u);
  cache::clear();
}

}  // namespace
}  // namespace priceloom::mcp
