/*
 * Tests the watchlist tools by name through a complete tool server, and the update notices through
 * the reply builders json_reply and text_reply. The watchlist tests keep their list in a temporary
 * suite folder and check the replies as well as the bytes on disk. The notice tests follow a fixed
 * order: one reply starts a background check, the test waits for it, and the next reply shows what
 * was found. Environment variables, the transport, the rename hook and the notice state are shared
 * by the whole process, so what a test changes must be put back before the next one.
 */
#include "server/watchlist_tools.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "housekeeping/bulletin.h"
#include "housekeeping/release_watch.h"
#include "platform/files.h"
#include "platform/http.h"
#include "platform/pyjson.h"
#include "platform/settings.h"
#include "server/reply.h"
#include "server/tool_server.h"

namespace priceloom::server {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Ties a temporary directory to the lifetime of its owner. As a fixture member it exists before
// SetUp and goes away after TearDown.
class TempFolder {
 public:
  TempFolder() {
    std::string pattern = (fs::temp_directory_path() / "pl-wl-XXXXXX").string();
    // A constructor cannot use ASSERT, so a failure is thrown, and gtest reports the test as
    // failed.
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp");
    path = pattern;
  }
  ~TempFolder() {
    std::error_code ec;
    // A destructor must not throw, so an error while deleting goes into ec and is dropped.
    fs::remove_all(path, ec);
  }
  fs::path path;
};

class WatchlistTools : public ::testing::Test {
 protected:
  TempFolder home;
  // Declared after home and therefore destroyed before it: the server is gone by the time its
  // folder is deleted.
  std::unique_ptr<surface::LoomFastMCP> server;
  void SetUp() override {
    ::setenv("HARBORLINE_HOME", home.path.c_str(), 1);
    server = make_tool_server();
  }
  void TearDown() override {
    ::unsetenv("HARBORLINE_HOME");
    // Cleared here as well as in the test, since a FAIL in the middle of a test would otherwise
    // leave the hook to break later writes.
    files::testing::set_before_rename_hook(nullptr);
  }
  Json call(const std::string& tool, const Json& args = Json::object()) {
    const mcp::ToolResult r = server->call_tool(tool, args);
    EXPECT_FALSE(r.is_error) << r.first_text();
    Json out = pyjson::loads(r.first_text());
    // The envelope is checked once here and then removed, so the tests can compare the rest of a
    // reply with an exact object.
    EXPECT_EQ(out["_meta"]["meta_v"], 4);
    out.erase("_meta");
    return out;
  }
};

TEST_F(WatchlistTools, ListedWithWriteAnnotationsWhereTheyChangeTheFile) {
  // The map is compared as a whole: a new tool named watchlist_ fails this test until it is
  // entered here with its read-only hint.
  std::map<std::string, bool> read_only;
  for (const auto& t : server->list_tools()) {
    if (t.name.rfind("watchlist_", 0) == 0) read_only[t.name] = t.annotations->read_only_hint.value();
  }
  EXPECT_EQ(read_only, (std::map<std::string, bool>{{"watchlist_add", false},
                                                    {"watchlist_clear", false},
                                                    {"watchlist_list", true},
                                                    {"watchlist_remove", false}}));
}

TEST_F(WatchlistTools, AddListRemoveClear) {
  EXPECT_EQ(call("watchlist_add", {{"code", "005930"}, {"name", "삼성전자"}}),
            Json::parse(R"({"added": true, "code": "005930", "name": "삼성전자", "count": 1})"));
  // "symbol" is taken in place of "code", and the blanks around the value are trimmed: the list
  // below shows "000660".
  EXPECT_EQ(call("watchlist_add", {{"symbol", " 000660 "}, {"name", "SK하이닉스"}})["count"], 2);
  // Adding a code twice is no error. The count stays at 2, and the empty name is just this call's
  // own; the list below still has the name stored first.
  EXPECT_EQ(call("watchlist_add", {{"code", "005930"}}),
            Json::parse(R"({"added": false, "code": "005930", "name": "", "reason": "이미 등록됨", "count": 2})"));
  EXPECT_EQ(call("watchlist_list"), Json::parse(R"({"stocks": [{"code": "005930", "name": "삼성전자"},
      {"code": "000660", "name": "SK하이닉스"}], "count": 2, "max_stocks": 50})"));
  // The tool lists stocks in the order they were added, whereas this is a std::set and so sorted
  // by code.
  EXPECT_EQ(watched_codes(), (std::set<std::string>{"000660", "005930"}));
  EXPECT_EQ(watch_mark("005930", watched_codes()), "★");
  EXPECT_EQ(watch_mark("035720", watched_codes()), "");

  // Part of a name is enough for a removal: "하이닉스" finds "SK하이닉스".
  EXPECT_EQ(call("watchlist_remove", {{"code_or_name", "하이닉스"}}),
            Json::parse(R"({"removed": {"code": "000660", "name": "SK하이닉스"}, "count": 1})"));
  // Finding nothing to remove is a normal reply with a null "removed" and a reason, not a tool
  // error.
  const Json none = call("watchlist_remove", {{"code_or_name", "카카오"}});
  EXPECT_TRUE(none["removed"].is_null());
  // "카카오" ends in a vowel and takes 와. The code 035720 ends in 0, read 영 with a final consonant,
  // and takes 과.
  EXPECT_EQ(none["reason"], "관심종목에 '카카오'와 일치하는 종목이 없어요.");
  // the particle follows the sound the value ends with
  EXPECT_EQ(call("watchlist_remove", {{"code_or_name", "035720"}})["reason"], "관심종목에 '035720'과 일치하는 종목이 없어요.");
  EXPECT_EQ(call("watchlist_clear"), Json::parse(R"({"cleared": 1})"));
  EXPECT_EQ(call("watchlist_list")["count"], 0);
}

TEST_F(WatchlistTools, UnreadableListIsSaidAndKeptWhenReplaced) {
  // The comma after the last entry makes this invalid JSON.
  const std::string broken = "\xEF\xBB\xBF{\"stocks\": [{\"code\": \"005930\"},]}";
  std::ofstream(home.path / "watchlist.json", std::ios::binary) << broken;
  // Reading does not fail on such a list: it counts as empty and the reply carries a warning.
  const Json listed = call("watchlist_list");
  EXPECT_EQ(listed["count"], 0);
  EXPECT_THAT(listed["warning"].get<std::string>(), HasSubstr("읽을 수 없어"));
  // The add has to replace the unreadable list, so the old content is first set aside under a
  // numbered backup name, which the reply gives both as a field and in its warning.
  const Json added = call("watchlist_add", {{"code", "000660"}});
  const fs::path backup = home.path / "watchlist.json.corrupted-1.backup";
  EXPECT_EQ(added["backup_path"], backup.string());
  EXPECT_THAT(added["warning"].get<std::string>(), HasSubstr(backup.string()));
  // The backup must equal the old content byte for byte, the byte-order mark included, so that the
  // user can still repair it by hand.
  EXPECT_EQ(files::read_file(backup), broken);
  EXPECT_FALSE(call("watchlist_list").contains("warning"));
}

// Each add reads the list, changes it and writes it back. Without a lock around those steps two
// threads could start from the same list and one entry would be lost. The codes 100000 to 100039
// are all different, and 40 stays below the limit of 50.
TEST_F(WatchlistTools, FortyParallelAddsAllKept) {
  std::vector<std::thread> threads;
  for (int i = 0; i < 40; ++i)
    threads.emplace_back([this, i] { call("watchlist_add", {{"code", std::to_string(100000 + i)}}); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(call("watchlist_list")["count"], 40);
}

TEST_F(WatchlistTools, RefusalsAndFailuresAreErrors) {
  EXPECT_THROW(server->call_tool("watchlist_add", {{"code", "  "}}), mcp::ToolError);
  EXPECT_THROW(server->call_tool("watchlist_remove", {{"code_or_name", ""}}), mcp::ToolError);
  // what is not a stock code, or too long to answer with, is refused before the file is touched
  const std::string huge(100000, 'a');
  // In turn: far too long, five digits, characters that no code has, and a valid code with an
  // oversized name.
  const Json refused[] = {
      {{"code", huge}}, {{"code", "12345"}}, {{"code", "AAPL; rm"}}, {{"code", "005930"}, {"name", huge}},
  };
  for (const Json& args : refused) {
    try {
      server->call_tool("watchlist_add", args);
      // Records the failure and lets the loop go on to the other inputs; only the first 80 bytes
      // are printed because some are 100000 long.
      ADD_FAILURE() << args.dump().substr(0, 80);
    } catch (const mcp::ToolError& e) {
      // The limit shows that a huge input is not repeated in full in the error.
      EXPECT_LT(e.message().size(), 400u);
    }
  }
  EXPECT_THROW(server->call_tool("watchlist_remove", {{"code_or_name", huge}}), mcp::ToolError);
  // Still no list on disk: none of the refused calls created one.
  EXPECT_FALSE(fs::exists(home.path / "watchlist.json"));
  // Accepted forms: six digits, six characters with a letter among them, and tickers in either
  // case with a dot or a hyphen.
  for (const char* code : {"005930", "0088M0", "AAPL", "brk.b", "BF-B"})
    EXPECT_TRUE(call("watchlist_add", {{"code", code}})["added"]) << code;
  // an entry written by another product: its removal is reported, shortened
  std::ofstream(home.path / "watchlist.json") << Json{{"stocks", {{{"code", huge}, {"name", huge}}}}}.dump();
  // "aaa" matches as a part of the huge entry. Code and name together hold 200000 characters, yet
  // the reply must stay under 1000 bytes.
  const Json removed = call("watchlist_remove", {{"code_or_name", "aaa"}});
  EXPECT_LT(removed.dump().size(), 1000u);
  EXPECT_EQ(call("watchlist_list")["count"], 0);
  // a write that did not happen is not reported as done
  files::testing::set_before_rename_hook([](const fs::path&) { throw std::runtime_error("disk full"); });
  // The hook throws just before the new file would be renamed into place, as a full disk might.
  try {
    server->call_tool("watchlist_add", {{"code", "005930"}});
    FAIL() << "expected a failure";
  } catch (const mcp::ToolError& e) {
    EXPECT_THAT(e.message(), HasSubstr("저장하지 못했어요"));
  }
  // Clearing fails in the same way although the list is already empty.
  EXPECT_THROW(server->call_tool("watchlist_clear", Json::object()), mcp::ToolError);
  files::testing::set_before_rename_hook(nullptr);
  // With the hook gone the list reads as it did before, so the failed add left no entry behind.
  EXPECT_EQ(call("watchlist_list")["count"], 0);

  // a suite folder that cannot be made
  std::ofstream(home.path / "blocker") << "x";
  ::setenv("HARBORLINE_HOME", (home.path / "blocker" / "sub").c_str(), 1);
  // Unlike a damaged list, a folder that cannot be used is an error for the tool. watched_codes
  // gives an empty set instead, so look-ups that only want marks can go on.
  EXPECT_THROW(server->call_tool("watchlist_list", Json::object()), mcp::ToolError);
  EXPECT_TRUE(watched_codes().empty());
}

TEST(ToolServerNotices, InstructionsCarryTheSuiteRule) {
  auto server = make_tool_server();
  // EndsWith, not HasSubstr: the rule has to be the last thing in the instructions.
  EXPECT_THAT(server->options().instructions, ::testing::EndsWith(std::string(housekeeping::bulletin::INSTRUCTION)));
}

// Gives the update check a home folder and a package index of its own. The index offers version
// 99.0.0, so there is an update to announce.
class Notices : public ::testing::Test {
 protected:
  TempFolder home;
  std::shared_ptr<http::FakeTransport> fake = std::make_shared<http::FakeTransport>();
  // A member initialiser runs before SetUp, so this still holds the real HOME.
  std::optional<std::string> saved_home = settings::env("HOME");
  void SetUp() override {
    ::setenv("HOME", home.path.c_str(), 1);
    ::setenv("PRICELOOM_HOME", (home.path / ".priceloom").c_str(), 1);
    ::setenv("PRICELOOM_ENDPOINT_PACKAGE_INDEX", "https://index.test/pypi", 1);
    fake->route("GET", "https://index.test/pypi/priceloom-mcp/json",
                http::make_response(200, R"({"info": {"version": "99.0.0"}})"));
    http::set_transport(fake);
    // A notice is given once per process, so what earlier tests already showed or looked up has to
    // be forgotten for each test to start anew.
    testing::forget_notice_checks();
    housekeeping::release_watch::testing::reset_process_watch();
    housekeeping::bulletin::testing::reset_process_bulletin();
  }
  // The notices come from a check in the background: the first reply starts it and goes out
  // without waiting; the reply after it finished carries what it found.
  void run_check() {
    (void)json_reply(Json{{"a", 1}}, ReplyMeta{});
    testing::wait_for_notice_checks();
  }
  void TearDown() override {
    // Pending checks are dropped first, before the folders and the transport they use are changed
    // back.
    testing::forget_notice_checks();
    if (saved_home) ::setenv("HOME", saved_home->c_str(), 1);
    ::unsetenv("PRICELOOM_ENDPOINT_PACKAGE_INDEX");
    ::unsetenv("PRICELOOM_HOME");
    http::set_transport(nullptr);
    housekeeping::release_watch::testing::reset_process_watch();
    housekeeping::bulletin::testing::reset_process_bulletin();
  }
  // The expected texts are built from the running version, so they need no edit at a release.
  std::string current() const { return std::string(settings::product_version()); }
};

TEST_F(Notices, JsonResultCarriesBothOnce) {
  run_check();
  const mcp::ToolResult first = json_reply(Json{{"a", 1}}, ReplyMeta{});
  // ASSERT, because content[1] is read further down. The suite notice travels inside the JSON
  // under _meta, the product's own notice as a second content item.
  ASSERT_EQ(first.content.size(), 2u);
  const Json doc = pyjson::loads(first.first_text());
  EXPECT_EQ(doc["_meta"]["user_notice"], "📢 Harborline 안내: PriceLoom 새 버전(v99.0.0)이 나왔어요. Harborline Manager에서 "
                                         "상단 [전체 업데이트]를 눌러 주세요 (지금 v" + current() + ")");
  EXPECT_EQ(doc["_meta"]["user_notice_rule"], std::string(housekeeping::bulletin::RELAY_RULE));
  EXPECT_EQ(doc["_meta"]["meta_v"], 4);
  EXPECT_THAT(first.content[1]["text"].get<std::string>(),
              StartsWith("\n\n---\nℹ️ PriceLoom 업데이트 정보\n새 버전: v99.0.0 (현재 v" + current() + ")\n"));
  EXPECT_TRUE(fs::exists(home.path / ".priceloom" / "update_check.json"));
  EXPECT_TRUE(fs::exists(home.path / ".priceloom" / "update_notice.json"));

  // Any check the reply above may have started is over before the second one is built, so the
  // result does not depend on timing.
  testing::wait_for_notice_checks();
  const mcp::ToolResult second = json_reply(Json{{"a", 1}}, ReplyMeta{});
  EXPECT_EQ(second.content.size(), 1u);
  EXPECT_FALSE(pyjson::loads(second.first_text())["_meta"].contains("user_notice"));
}

TEST_F(Notices, TextResultEndsWithThem) {
  run_check();
  const std::string text = text_reply("본문이에요.", ReplyMeta{}).first_text();
  EXPECT_THAT(text, StartsWith("본문이에요.\n\nRESULT_META_JSON_START\n"));
  // The order within the text is body, metadata block, product notice, suite notice, and last the
  // relay rule in brackets.
  const auto product = text.find("RESULT_META_JSON_END\n\n---\nℹ️ PriceLoom 업데이트 정보\n");
  const auto suite = text.find("\n\n📢 Harborline 안내: PriceLoom 새 버전(v99.0.0)");
  // Both positions must be real before they are compared, since npos would make the order check
  // below meaningless.
  ASSERT_NE(product, std::string::npos) << text;
  ASSERT_NE(suite, std::string::npos) << text;
  EXPECT_LT(product, suite);
  EXPECT_THAT(text, ::testing::EndsWith("\n(" + std::string(housekeeping::bulletin::RELAY_RULE) + ")"));
  testing::wait_for_notice_checks();
  EXPECT_EQ(text_reply("둘째", ReplyMeta{}).first_text().find("Harborline 안내"), std::string::npos);
}

TEST_F(Notices, NoneWhenTheIndexIsDown) {
  // Takes the place of the good answer from SetUp. The check still comes to an end, and the reply
  // goes out without a notice or an error.
  fake->fail("GET", "https://index.test/pypi/priceloom-mcp/json", [] { throw http::ConnectError("refused"); });
  run_check();
  const mcp::ToolResult r = json_reply(Json{{"a", 1}}, ReplyMeta{});
  EXPECT_EQ(r.content.size(), 1u);
  EXPECT_FALSE(pyjson::loads(r.first_text())["_meta"].contains("user_notice"));
}

TEST_F(Notices, ForcedNoticesAreOnEveryResultTheFirstOneToo) {
  ::setenv("PRICELOOM_FORCE_UPDATE_NOTICE", "1", 1);
  // No run_check here: when forced, even the first reply has to bring the notice, and repeating it
  // does not use it up.
  std::vector<mcp::ToolResult> results;
  for (int i = 0; i < 3; ++i) results.push_back(json_reply(Json{{"a", i}}, ReplyMeta{}));
  results.push_back(text_reply("본문이에요.", ReplyMeta{}));
  ::unsetenv("PRICELOOM_FORCE_UPDATE_NOTICE");
  // The variable is already unset at this point, so an ASSERT that leaves the test early cannot
  // pass it on to the next one.
  for (std::size_t i = 0; i < 3; ++i) {
    ASSERT_EQ(results[i].content.size(), 2u) << i;
    EXPECT_THAT(results[i].content[1]["text"].get<std::string>(), HasSubstr("새 버전: v99.0.0")) << i;
  }
  EXPECT_THAT(results[3].first_text(), HasSubstr("새 버전: v99.0.0"));
}

TEST_F(Notices, AHungIndexNeverDelaysAResult) {
  // The route below holds references to these three locals, so the test must not return while a
  // look-up is still inside it.
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  fake->route("GET", "https://index.test/pypi/priceloom-mcp/json", [&](const http::Request&) {
    std::unique_lock lock(mu);
    // The condition is tested before waiting and after each wake-up, so a release that comes
    // before the look-up gets here is not missed.
    cv.wait(lock, [&] { return release; });  // hangs until the test lets it go
    return http::make_response(200, R"({"info": {"version": "99.0.0"}})");
  });
  // the replies come back while the look-up hangs (were they waiting, this would never end)
  for (int i = 0; i < 3; ++i) {
    const mcp::ToolResult r = json_reply(Json{{"a", i}}, ReplyMeta{});
    // EXPECT on purpose: an ASSERT would leave the test with the look-up still hanging on the
    // locals above.
    EXPECT_EQ(r.content.size(), 1u);
  }
  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  // Lets the released look-up finish, both for its result to reach the next reply and for the
  // handler to be done with mu and cv.
  testing::wait_for_notice_checks();
  const mcp::ToolResult after = json_reply(Json{{"a", 1}}, ReplyMeta{});
  EXPECT_EQ(after.content.size(), 2u);
  EXPECT_TRUE(pyjson::loads(after.first_text())["_meta"].contains("user_notice"));
}

}  // namespace
}  // namespace priceloom::server
