/*
 * Drives the stock watchlist through load, add, remove and clear against real files, and checks
 * both the returned values and the bytes left on disk. The fixture points HARBORLINE_HOME at a
 * fresh temporary folder, so the functions, which take no path, find their file through the
 * environment. Because that variable and the before-rename hook are shared by the whole process,
 * teardown resets both. Later tests use threads, forked children and a FIFO to show that
 * concurrent adds lose nothing and that content which cannot be read is backed up or left in
 * place.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <set>
#include <thread>

#include "housekeeping/watchlist.h"
#include "platform/error.h"
#include "platform/files.h"
#include "test_files.h"

namespace priceloom::housekeeping::watchlist {
namespace {

using test::read_bytes;
using test::write_bytes;

class WatchlistTest : public ::testing::Test {
 protected:
  // Must stay above home, whose initializer reads it: members are initialized in declaration
  // order.
  test::TempDir tmp;
  std::filesystem::path home = tmp / "suite";
  // Sets only the variable and leaves the folder unmade, which the folder creation test depends
  // on.
  void SetUp() override { ::setenv("HARBORLINE_HOME", home.c_str(), 1); }
  void TearDown() override {
    ::unsetenv("HARBORLINE_HOME");
    // Also covers a test that ends before its own reset; a throwing hook left in place would break
    // the saves of the next test.
    files::testing::set_before_rename_hook(nullptr);
  }
  std::filesystem::path file() const { return home / "watchlist.json"; }
  // Writes n entries straight to the file, bypassing add and its limit, so a list longer than 50
  // can be set up. Codes count up from 100000: fill(3) gives 100000, 100001 and 100002.
  void fill(int n) {
    std::string text = R"({"stocks": [)";
    for (int i = 0; i < n; ++i) text += (i ? ", " : "") + std::string(R"({"code": ")") + std::to_string(100000 + i) + R"(", "name": "종목"})";
    write_bytes(file(), text + "]}");
  }
};

TEST_F(WatchlistTest, FolderCreatedFileNot) {
  // The first read creates the folder but must not leave an empty list file behind.
  EXPECT_TRUE(load().empty());
  EXPECT_TRUE(std::filesystem::is_directory(home));
  EXPECT_FALSE(std::filesystem::exists(file()));
}

TEST_F(WatchlistTest, EmptyVariableMeansDefaultFolder) {
  const char* old_home = std::getenv("HOME");
  // Copied before the setenv calls below, since the pointer from getenv may no longer be valid
  // once HOME changes.
  const std::string saved = old_home ? old_home : "";
  ::setenv("HARBORLINE_HOME", "", 1);
  ::setenv("HOME", tmp.path().c_str(), 1);
  // An empty HARBORLINE_HOME counts as unset, so the path falls back to .harborline under HOME.
  EXPECT_EQ(harborline_dir(), tmp / ".harborline");
  EXPECT_EQ(watchlist_path(), tmp / ".harborline" / "watchlist.json");
  ::setenv("HOME", saved.c_str(), 1);
}

TEST_F(WatchlistTest, ReadingShapes) {
  // Pairs a file's text with the codes that should come out of it. Text of the wrong shape gives
  // an empty list rather than an error, and a single bad entry costs only itself: in the mixed
  // array just 000660 has a non-empty string code. A leading UTF-8 byte order mark is skipped,
  // while an invalid UTF-8 byte empties the result.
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
      {"\xEF\xBB\xBF" R"({"stocks": [{"code": "039840"}]})", {"039840"}},
      {"{\"stocks\": [{\"code\": \"\xff\"}]}", {}},
      {R"({"stocks": [)", {}},
  };
  for (const auto& c : cases) {
    write_bytes(file(), c.text);
    std::vector<std::string> got;
    // get throws on anything but a string, so this also proves that load passes on no entry with a
    // missing or null code.
    for (const auto& e : load()) got.push_back(e["code"].get<std::string>());
    EXPECT_EQ(got, c.codes) << c.text;
    EXPECT_EQ(codes(), std::set<std::string>(c.codes.begin(), c.codes.end())) << c.text;
  }
}

TEST_F(WatchlistTest, AddWritesTheSuiteFormat) {
  Outcome outcome;
  // Preset to false so that the true below can only come from add.
  outcome.saved = false;
  EXPECT_EQ(add("039840", "디오", &outcome), std::make_pair(true, std::string()));
  EXPECT_TRUE(outcome.saved);
  // Pins the exact layout: two-space indent, Korean text unescaped, code before name and no final
  // newline.
  EXPECT_EQ(read_bytes(file()), "{\n  \"stocks\": [\n    {\n      \"code\": \"039840\",\n      \"name\": \"디오\"\n    }\n  ]\n}");
  // Only the code decides what is a duplicate; the different name does not make this a new entry.
  EXPECT_EQ(add("039840", "다른 이름"), std::make_pair(false, std::string("이미 등록됨")));
  // codes compare exactly
  EXPECT_TRUE(add("39840", "디오").first);
  EXPECT_EQ(codes(), (std::set<std::string>{"039840", "39840"}));
}

TEST_F(WatchlistTest, LimitAndDuplicateOrder) {
  // One below the limit: the next add makes 50 and succeeds, the one after it is refused.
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
  // 100059 is the last of the 60 entries. The 59 left are still over the limit, so saving must not
  // cut the list to 50; only add enforces it.
  EXPECT_TRUE(remove("100059").has_value());
  EXPECT_EQ(load().size(), 59u);
}

TEST_F(WatchlistTest, EntriesKeepTheirMembersOtherTopLevelMembersGo) {
  // Here version and the bare 5 disappear with the next save, while memo and added stay inside
  // their entry in their original order.
  write_bytes(file(), R"({"version": 2, "stocks": [{"code": "005930", "name": "삼성전자", "memo": "장기", "added": 1}, 5]})");
  EXPECT_TRUE(add("000660", "SK하이닉스").first);
  EXPECT_EQ(read_bytes(file()),
            "{\n  \"stocks\": [\n    {\n      \"code\": \"005930\",\n      \"name\": \"삼성전자\",\n      \"memo\": \"장기\",\n"
            "      \"added\": 1\n    },\n    {\n      \"code\": \"000660\",\n      \"name\": \"SK하이닉스\"\n    }\n  ]\n}");
}

TEST_F(WatchlistTest, EmptyCodeIsWrittenButNotRead) {
  EXPECT_EQ(add("", "빈 코드"), std::make_pair(true, std::string()));
  EXPECT_NE(read_bytes(file()).find("빈 코드"), std::string::npos);
  // Reading drops entries with an empty code, so this add reports success and yet nothing is
  // listed.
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
  // Four entries became three: one call removes one entry even when two share the code, and the
  // entry without a name still counts.
  EXPECT_EQ(load().size(), 3u);
  EXPECT_EQ(remove("005930").value()["name"], "같은 코드");
  // by a part of the name: the first in list order
  write_bytes(file(), R"({"stocks": [{"code": "1", "name": "삼성전자우"}, {"code": "2", "name": "삼성전자"}]})");
  EXPECT_EQ(remove("삼성").value()["code"], "1");
  const std::string before = read_bytes(file());
  EXPECT_FALSE(remove("없는 종목").has_value());
  // A remove that finds nothing must leave the file's bytes unchanged.
  EXPECT_EQ(read_bytes(file()), before);
  EXPECT_FALSE(remove("samsung").has_value());  // case matters
}

TEST_F(WatchlistTest, ClearAlwaysWrites) {
  // The result is the number of entries that could be read before clearing, so a missing or broken
  // file gives 0, yet an empty list is still written.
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
  // Throws at the last step before the new file would replace the old one, imitating a crash in
  // the middle of a save.
  files::testing::set_before_rename_hook([](const std::filesystem::path&) { throw std::runtime_error("crash"); });
  Outcome outcome;
  // A failed save is not an error to the caller: the result still says added, and only
  // outcome.saved tells that the disk was not changed.
  EXPECT_EQ(add("000660", "SK하이닉스", &outcome), std::make_pair(true, std::string()));
  EXPECT_FALSE(outcome.saved);
  outcome = {};
  // Counts 1, not 2, because the failed add above never reached the file.
  EXPECT_EQ(clear(&outcome), 1u);
  EXPECT_FALSE(outcome.saved);
  outcome = {};
  EXPECT_TRUE(remove("005930", &outcome));
  EXPECT_FALSE(outcome.saved);
  files::testing::set_before_rename_hook(nullptr);
  EXPECT_EQ(read_bytes(file()), before);
  // no temporary file is left beside it (the lock file stays)
  std::set<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(home)) names.insert(e.path().filename().string());
  EXPECT_EQ(names, (std::set<std::string>{"watchlist.json", "watchlist.json.lock"}));
}

TEST_F(WatchlistTest, UnreadableFileIsKeptInABackupNoLaterChangeOverwrites) {
  // a trailing comma, CP949 bytes: neither reads, and each is kept whole before a change
  const std::string broken[] = {R"({"stocks": [{"code": "005930", "name": "삼성전자"},]})",
                                "{\"stocks\": [{\"code\": \"005930\", \"name\": \"\xBB\xEF\xBC\xBA\"}]}"};
  for (int i = 0; i < 2; ++i) {
    write_bytes(file(), broken[i]);
    // load gives an empty list for a broken file as well as for an empty one; this flag tells them
    // apart.
    EXPECT_TRUE(read().unreadable);
    EXPECT_TRUE(load().empty());
    Outcome outcome;
    EXPECT_TRUE(add("000660", "SK하이닉스", &outcome).first);
    ASSERT_TRUE(outcome.saved);
    // Stops here if no backup was made, since the next check dereferences it.
    ASSERT_TRUE(outcome.backup);
    // Numbers go up instead of being reused: the first broken file becomes corrupted-1, the second
    // corrupted-2.
    EXPECT_EQ(*outcome.backup, home / ("watchlist.json.corrupted-" + std::to_string(i + 1) + ".backup"));
    // Only the new entry is in the list; the old text survives in the backup alone.
    EXPECT_EQ(load().size(), 1u);
  }
  EXPECT_EQ(read_bytes(home / "watchlist.json.corrupted-1.backup"), broken[0]);
  EXPECT_EQ(read_bytes(home / "watchlist.json.corrupted-2.backup"), broken[1]);
  // a readable file is replaced without a backup
  Outcome outcome;
  EXPECT_EQ(clear(&outcome), 1u);
  EXPECT_FALSE(outcome.backup);
  // a list that reads gives nothing to keep, nor does a file truncated to nothing
  write_bytes(file(), "");
  EXPECT_FALSE(read().unreadable);
}

TEST_F(WatchlistTest, ParallelAddsAllKept) {
  // Kept under the limit of 50 so that no add is refused for lack of room. Each add reads, changes
  // and rewrites the whole file, so two overlapping without a lock would lose an entry and leave
  // fewer than 40.
  constexpr int kThreads = 40;
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i)
    threads.emplace_back([i] { EXPECT_TRUE(add(std::to_string(100000 + i), "종목").first); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(load().size(), static_cast<std::size_t>(kThreads));
}

TEST_F(WatchlistTest, ParallelAddsFromTwoProcessesAllKept) {
  // Two children with 20 adds each stay under the limit, and their codes do not overlap: 100000 to
  // 100019 and 100100 to 100119. A lock that worked only between threads would fail here.
  constexpr int kEach = 20;
  pid_t children[2];
  for (int p = 0; p < 2; ++p) {
    children[p] = ::fork();
    ASSERT_GE(children[p], 0);
    // The child leaves through _exit, so it neither returns into the test runner nor runs the
    // destructor that would delete the shared temporary folder.
    if (children[p] == 0) {
      bool ok = true;
      // add stands before ok in the condition, so the remaining adds still run after one has
      // failed.
      for (int i = 0; i < kEach; ++i) ok = add(std::to_string(100000 + p * 100 + i), "종목").first && ok;
      ::_exit(ok ? 0 : 1);
    }
  }
  for (const pid_t child : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  EXPECT_EQ(load().size(), static_cast<std::size_t>(2 * kEach));
}

TEST_F(WatchlistTest, UnreadableFileWithoutReadPermissionIsLeftAlone) {
  // Permission bits do not stop root, so the read would succeed and nothing would throw.
  if (::geteuid() == 0) GTEST_SKIP() << "root reads every file";
  write_bytes(file(), R"({"stocks": [{"code": "005930"}]})");
  std::filesystem::permissions(file(), std::filesystem::perms::none);
  // Saving without having read the list would replace it with a single entry, so add throws
  // instead.
  EXPECT_THROW(add("000660", "x"), Error);
  std::filesystem::permissions(file(), std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  EXPECT_EQ(load().size(), 1u);
}

// A FIFO at the list's place: an empty list at once and a change refused with a reason,
// never a wait for a writer; the folder made for the list is the owner's alone.
TEST_F(WatchlistTest, AFifoIsNoListAndNeverWaitedOn) {
  std::filesystem::create_directories(home);
  ASSERT_EQ(::mkfifo(file().c_str(), 0600), 0);
  // Runs in a child because opening a FIFO can block for good. If it does, the alarm kills the
  // child by signal, WIFEXITED is false and the test fails instead of hanging.
  const pid_t child = ::fork();
  if (child == 0) {
    ::alarm(10);
    bool ok = load().empty();
    try {
      add("005930", "삼성전자");
      ok = false;
    } catch (const Error& e) {
      ok = ok && e.message().find("일반 파일이 아니거나 너무 커서 바꾸지 않았어요") != std::string::npos;
    }
    ::_exit(ok && std::filesystem::is_fifo(file()) ? 0 : 1);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  ::setenv("HARBORLINE_HOME", (tmp / "fresh" / "suite").c_str(), 1);
  EXPECT_TRUE(load().empty());
  // Both levels were missing, and each must get mode 0700, not only the innermost.
  for (const auto& d : {tmp / "fresh", tmp / "fresh" / "suite"})
    EXPECT_EQ(std::filesystem::status(d).permissions() & std::filesystem::perms::all, std::filesystem::perms::owner_all) << d;
}

TEST_F(WatchlistTest, FolderThatCannotBeMadeIsAnError) {
  write_bytes(tmp / "blocker", "a file");
  ::setenv("HARBORLINE_HOME", (tmp / "blocker").c_str(), 1);
  // A regular file stands where the folder should be. Even load throws here, rather than passing
  // the failure off as an empty list.
  EXPECT_THROW(load(), std::filesystem::filesystem_error);
  EXPECT_THROW(add("1", "x"), std::filesystem::filesystem_error);
}

}  // namespace
}  // namespace priceloom::housekeeping::watchlist
