#include "server/watchlist_tools.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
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

class TempFolder {
 public:
  TempFolder() {
    std::string pattern = (fs::temp_directory_path() / "pl-wl-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp");
    path = pattern;
  }
  ~TempFolder() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
  fs::path path;
};

class WatchlistTools : public ::testing::Test {
 protected:
  TempFolder home;
  std::unique_ptr<surface::LoomFastMCP> server;
  void SetUp() override {
    ::setenv("HARBORLINE_HOME", home.path.c_str(), 1);
    server = make_tool_server();
  }
  void TearDown() override {
    ::unsetenv("HARBORLINE_HOME");
    files::testing::set_before_rename_hook(nullptr);
  }
  Json call(const std::string& tool, const Json& args = Json::object()) {
    const mcp::ToolResult r = server->call_tool(tool, args);
    EXPECT_FALSE(r.is_error) << r.first_text();
    Json out = pyjson::loads(r.first_text());
    EXPECT_EQ(out["_meta"]["meta_v"], 4);
    out.erase("_meta");
    return out;
  }
};

TEST_F(WatchlistTools, ListedWithWriteAnnotationsWhereTheyChangeTheFile) {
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
  EXPECT_EQ(call("watchlist_add", {{"symbol", " 000660 "}, {"name", "SK하이닉스"}})["count"], 2);
  EXPECT_EQ(call("watchlist_add", {{"code", "005930"}}),
            Json::parse(R"({"added": false, "code": "005930", "name": "", "reason": "이미 등록됨", "count": 2})"));
  EXPECT_EQ(call("watchlist_list"), Json::parse(R"({"stocks": [{"code": "005930", "name": "삼성전자"},
      {"code": "000660", "name": "SK하이닉스"}], "count": 2, "max_stocks": 50})"));
  EXPECT_EQ(watched_codes(), (std::set<std::string>{"000660", "005930"}));
  EXPECT_EQ(watch_mark("005930", watched_codes()), "★");
  EXPECT_EQ(watch_mark("035720", watched_codes()), "");

  EXPECT_EQ(call("watchlist_remove", {{"code_or_name", "하이닉스"}}),
            Json::parse(R"({"removed": {"code": "000660", "name": "SK하이닉스"}, "count": 1})"));
  const Json none = call("watchlist_remove", {{"code_or_name", "카카오"}});
  EXPECT_TRUE(none["removed"].is_null());
  EXPECT_THAT(none["reason"].get<std::string>(), HasSubstr("카카오"));
  EXPECT_EQ(call("watchlist_clear"), Json::parse(R"({"cleared": 1})"));
  EXPECT_EQ(call("watchlist_list")["count"], 0);
}

TEST_F(WatchlistTools, UnreadableListIsSaidAndKeptWhenReplaced) {
  const std::string broken = "\xEF\xBB\xBF{\"stocks\": [{\"code\": \"005930\"},]}";
  std::ofstream(home.path / "watchlist.json", std::ios::binary) << broken;
  const Json listed = call("watchlist_list");
  EXPECT_EQ(listed["count"], 0);
  EXPECT_THAT(listed["warning"].get<std::string>(), HasSubstr("읽을 수 없어"));
  const Json added = call("watchlist_add", {{"code", "000660"}});
  const fs::path backup = home.path / "watchlist.json.corrupted-1.backup";
  EXPECT_EQ(added["backup_path"], backup.string());
  EXPECT_THAT(added["warning"].get<std::string>(), HasSubstr(backup.string()));
  EXPECT_EQ(files::read_file(backup), broken);
  EXPECT_FALSE(call("watchlist_list").contains("warning"));
}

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
  // a write that did not happen is not reported as done
  files::testing::set_before_rename_hook([](const fs::path&) { throw std::runtime_error("disk full"); });
  try {
    server->call_tool("watchlist_add", {{"code", "005930"}});
    FAIL() << "expected a failure";
  } catch (const mcp::ToolError& e) {
    EXPECT_THAT(e.message(), HasSubstr("저장하지 못했어요"));
  }
  EXPECT_THROW(server->call_tool("watchlist_clear", Json::object()), mcp::ToolError);
  files::testing::set_before_rename_hook(nullptr);
  EXPECT_EQ(call("watchlist_list")["count"], 0);

  // a suite folder that cannot be made
  std::ofstream(home.path / "blocker") << "x";
  ::setenv("HARBORLINE_HOME", (home.path / "blocker" / "sub").c_str(), 1);
  EXPECT_THROW(server->call_tool("watchlist_list", Json::object()), mcp::ToolError);
  EXPECT_TRUE(watched_codes().empty());
}

TEST(ToolServerNotices, InstructionsCarryTheSuiteRule) {
  auto server = make_tool_server();
  EXPECT_THAT(server->options().instructions, ::testing::EndsWith(std::string(housekeeping::bulletin::INSTRUCTION)));
}

class Notices : public ::testing::Test {
 protected:
  TempFolder home;
  std::shared_ptr<http::FakeTransport> fake = std::make_shared<http::FakeTransport>();
  std::optional<std::string> saved_home = settings::env("HOME");
  void SetUp() override {
    ::setenv("HOME", home.path.c_str(), 1);
    ::setenv("PRICELOOM_HOME", (home.path / ".priceloom").c_str(), 1);
    ::setenv("PRICELOOM_ENDPOINT_PACKAGE_INDEX", "https://index.test/pypi", 1);
    fake->route("GET", "https://index.test/pypi/priceloom-mcp/json",
                http::make_response(200, R"({"info": {"version": "99.0.0"}})"));
    http::set_transport(fake);
    housekeeping::release_watch::testing::reset_process_watch();
    housekeeping::bulletin::testing::reset_process_bulletin();
  }
  void TearDown() override {
    if (saved_home) ::setenv("HOME", saved_home->c_str(), 1);
    ::unsetenv("PRICELOOM_ENDPOINT_PACKAGE_INDEX");
    ::unsetenv("PRICELOOM_HOME");
    http::set_transport(nullptr);
    housekeeping::release_watch::testing::reset_process_watch();
    housekeeping::bulletin::testing::reset_process_bulletin();
  }
  std::string current() const { return std::string(settings::product_version()); }
};

TEST_F(Notices, JsonResultCarriesBothOnce) {
  const mcp::ToolResult first = json_reply(Json{{"a", 1}}, ReplyMeta{});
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

  const mcp::ToolResult second = json_reply(Json{{"a", 1}}, ReplyMeta{});
  EXPECT_EQ(second.content.size(), 1u);
  EXPECT_FALSE(pyjson::loads(second.first_text())["_meta"].contains("user_notice"));
}

TEST_F(Notices, TextResultEndsWithThem) {
  const std::string text = text_reply("본문이에요.", ReplyMeta{}).first_text();
  EXPECT_THAT(text, StartsWith("본문이에요.\n\nRESULT_META_JSON_START\n"));
  const auto product = text.find("RESULT_META_JSON_END\n\n---\nℹ️ PriceLoom 업데이트 정보\n");
  const auto suite = text.find("\n\n📢 Harborline 안내: PriceLoom 새 버전(v99.0.0)");
  ASSERT_NE(product, std::string::npos) << text;
  ASSERT_NE(suite, std::string::npos) << text;
  EXPECT_LT(product, suite);
  EXPECT_THAT(text, ::testing::EndsWith("\n(" + std::string(housekeeping::bulletin::RELAY_RULE) + ")"));
  EXPECT_EQ(text_reply("둘째", ReplyMeta{}).first_text().find("Harborline 안내"), std::string::npos);
}

TEST_F(Notices, NoneWhenTheIndexIsDown) {
  fake->fail("GET", "https://index.test/pypi/priceloom-mcp/json", [] { throw http::ConnectError("refused"); });
  const mcp::ToolResult r = json_reply(Json{{"a", 1}}, ReplyMeta{});
  EXPECT_EQ(r.content.size(), 1u);
  EXPECT_FALSE(pyjson::loads(r.first_text())["_meta"].contains("user_notice"));
}

}  // namespace
}  // namespace priceloom::server
