#include <gtest/gtest.h>

#include <cstdlib>

#include "housekeeping/watchlist.h"
#include "platform/files.h"
#include "test_files.h"

namespace priceloom::housekeeping::watchlist {
namespace {

using test::read_bytes;
using test::write_bytes;

class WatchlistTest : public ::testing::Test {
 protected:
  test::TempDir tmp;
  std::filesystem::path home = tmp / "suite";
  void SetUp() override { ::setenv("HARBORLINE_HOME", home.c_str(), 1); }
  void TearDown() override {
    ::unsetenv("HARBORLINE_HOME");
    files::testing::set_before_rename_hook(nullptr);
  }
  std::filesystem::path file() const { return home / "watchlist.json"; }
  void fill(int n) {
    std::string text = R"({"stocks": [)";
    for (int i = 0; i < n; ++i) text += (i ? ", " : "") + std::string(R"({"code": ")") + std::to_string(100000 + i) + R"(", "name": "종목"})";
    write_bytes(file(), text + "]}");
  }
};

TEST_F(WatchlistTest, FolderCreatedFileNot) {
  EXPECT_TRUE(load().empty());
  EXPECT_TRUE(std::filesystem::is_directory(home));
  EXPECT_FALSE(std::filesystem::exists(file()));
}

TEST_F(WatchlistTest, EmptyVariableMeansDefaultFolder) {
  const char* old_home = std::getenv("HOME");
  const std::string saved = old_home ? old_home : "";
  ::setenv("HARBORLINE_HOME", "", 1);
  ::setenv("HOME", tmp.path().c_str(), 1);
  EXPECT_EQ(harborline_dir(), tmp / ".harborline");
  EXPECT_EQ(watchlist_path(), tmp / ".harborline" / "watchlist.json");
  ::setenv("HOME", saved.c_str(), 1);
}

TEST_F(WatchlistTest, ReadingShapes) {
  struct Case {
    std::string text;
    std::vector<std::string> codes;
  } cases[] = {
      {R"([{"code": "039840", "name": "디오"}])", {"039840"}},
      {R"({"stocks": [{"code": "039840", "name": "디오"}, {"code": "005930", "name": "삼성전자"}]})", {"039840", "005930"}},
      {"{}", {}},
      {"null", {}},
      {R"({"stocks": null})", {}},
      {R"({"stocks": []})", {}},
      {R"({"stocks": "039840"})", {}},
      {R"({"stocks": {"code": "039840"}})", {}},
      {R"({"stocks": 5})", {}},
      {"true", {}},
      {R"({"stocks": [{"name": "코드 없음"}, {"code": ""}, {"code": null}, "005930", 7, {"code": "000660"}]})", {"000660"}},
      {"\xEF\xBB\xBF" R"({"stocks": [{"code": "039840"}]})", {}},
      {"{\"stocks\": [{\"code\": \"\xff\"}]}", {}},
      {R"({"stocks": [)", {}},
  };
  for (const auto& c : cases) {
    write_bytes(file(), c.text);
    std::vector<std::string> got;
    for (const auto& e : load()) got.push_back(e["code"].get<std::string>());
    EXPECT_EQ(got, c.codes) << c.text;
    EXPECT_EQ(codes(), std::set<std::string>(c.codes.begin(), c.codes.end())) << c.text;
  }
}

TEST_F(WatchlistTest, AddWritesTheSuiteFormat) {
  bool saved = false;
  EXPECT_EQ(add("039840", "디오", &saved), std::make_pair(true, std::string()));
  EXPECT_TRUE(saved);
  EXPECT_EQ(read_bytes(file()), "{\n  \"stocks\": [\n    {\n      \"code\": \"039840\",\n      \"name\": \"디오\"\n    }\n  ]\n}");
  EXPECT_EQ(add("039840", "다른 이름"), std::make_pair(false, std::string("이미 등록됨")));
  // codes compare exactly
  EXPECT_TRUE(add("39840", "디오").first);
  EXPECT_EQ(codes(), (std::set<std::string>{"039840", "39840"}));
}

TEST_F(WatchlistTest, LimitAndDuplicateOrder) {
  fill(49);
  EXPECT_TRUE(add("000001", "마지막").first);
  EXPECT_EQ(add("000002", "넘침"), std::make_pair(false, std::string("최대 50개까지")));
  // a duplicate in a full list is reported as a duplicate
  EXPECT_EQ(add("100000", "중복"), std::make_pair(false, std::string("이미 등록됨")));
  EXPECT_EQ(load().size(), 50u);

  // a longer list from another product is read and written back whole
  fill(60);
  EXPECT_EQ(load().size(), 60u);
  EXPECT_FALSE(add("000003", "x").first);
  EXPECT_TRUE(remove("100059").has_value());
  EXPECT_EQ(load().size(), 59u);
}

TEST_F(WatchlistTest, EntriesKeepTheirMembersOtherTopLevelMembersGo) {
  write_bytes(file(), R"({"version": 2, "stocks": [{"code": "005930", "name": "삼성전자", "memo": "장기", "added": 1}, 5]})");
  EXPECT_TRUE(add("000660", "SK하이닉스").first);
  EXPECT_EQ(read_bytes(file()),
            "{\n  \"stocks\": [\n    {\n      \"code\": \"005930\",\n      \"name\": \"삼성전자\",\n      \"memo\": \"장기\",\n"
            "      \"added\": 1\n    },\n    {\n      \"code\": \"000660\",\n      \"name\": \"SK하이닉스\"\n    }\n  ]\n}");
}

TEST_F(WatchlistTest, EmptyCodeIsWrittenButNotRead) {
  EXPECT_EQ(add("", "빈 코드"), std::make_pair(true, std::string()));
  EXPECT_NE(read_bytes(file()).find("빈 코드"), std::string::npos);
  EXPECT_TRUE(load().empty());
}

TEST_F(WatchlistTest, RemoveRules) {
  write_bytes(file(), R"({"stocks": [
    {"code": "111111", "name": "삼성전자우"},
    {"code": "005930", "name": "삼성전자"},
    {"code": "005930", "name": "같은 코드"},
    {"code": "222222"}
  ]})");
  // a code match wins over an earlier name that contains the text
  EXPECT_EQ(remove("005930").value()["name"], "삼성전자");
  EXPECT_EQ(load().size(), 3u);
  EXPECT_EQ(remove("005930").value()["name"], "같은 코드");
  // by a part of the name: the first in list order
  write_bytes(file(), R"({"stocks": [{"code": "1", "name": "삼성전자우"}, {"code": "2", "name": "삼성전자"}]})");
  EXPECT_EQ(remove("삼성").value()["code"], "1");
  const std::string before = read_bytes(file());
  EXPECT_FALSE(remove("없는 종목").has_value());
  EXPECT_EQ(read_bytes(file()), before);
  EXPECT_FALSE(remove("samsung").has_value());  // case matters
}

TEST_F(WatchlistTest, ClearAlwaysWrites) {
  EXPECT_EQ(clear(), 0u);
  EXPECT_EQ(read_bytes(file()), "{\n  \"stocks\": []\n}");
  fill(3);
  EXPECT_EQ(clear(), 3u);
  EXPECT_TRUE(load().empty());
  // a broken file is replaced by a fresh one
  write_bytes(file(), "{oops");
  EXPECT_EQ(clear(), 0u);
  EXPECT_EQ(read_bytes(file()), "{\n  \"stocks\": []\n}");
}

TEST_F(WatchlistTest, InterruptedSaveLeavesTheOldFile) {
  EXPECT_TRUE(add("005930", "삼성전자").first);
  const std::string before = read_bytes(file());
  files::testing::set_before_rename_hook([](const std::filesystem::path&) { throw std::runtime_error("crash"); });
  bool saved = true;
  EXPECT_EQ(add("000660", "SK하이닉스", &saved), std::make_pair(true, std::string()));
  EXPECT_FALSE(saved);
  saved = true;
  EXPECT_EQ(clear(&saved), 1u);
  EXPECT_FALSE(saved);
  saved = true;
  EXPECT_TRUE(remove("005930", &saved));
  EXPECT_FALSE(saved);
  files::testing::set_before_rename_hook(nullptr);
  EXPECT_EQ(read_bytes(file()), before);
  // no temporary file is left beside it
  std::size_t entries = 0;
  for (const auto& e : std::filesystem::directory_iterator(home)) {
    (void)e;
    ++entries;
  }
  EXPECT_EQ(entries, 1u);
}

TEST_F(WatchlistTest, FolderThatCannotBeMadeIsAnError) {
  write_bytes(tmp / "blocker", "a file");
  ::setenv("HARBORLINE_HOME", (tmp / "blocker").c_str(), 1);
  EXPECT_THROW(load(), std::filesystem::filesystem_error);
  EXPECT_THROW(add("1", "x"), std::filesystem::filesystem_error);
}

}  // namespace
}  // namespace priceloom::housekeeping::watchlist
