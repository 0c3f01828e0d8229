/*
 * Tests the file layer on a fresh temporary folder per test. atomic_write puts the new content
 * into a hidden sibling and renames it over the target, and the before-rename hook lets the tests
 * look at, fail or kill the process at the moment between the two. Directory entry counts then
 * show whether temporaries were left behind. The remaining tests cover home folders, permissions,
 * numbered backups and reads that must not block.
 */
#include "platform/files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <cstdlib>
#include <stdexcept>

namespace priceloom::files {
namespace {

class FilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/priceloom-files-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    // The hook outlives the test that set it and may refer to that test's local variables, so it
    // has to be cleared.
    testing::set_before_rename_hook(nullptr);
    fs::remove_all(dir_);
  }
  // Counts direct children, hidden ones included, so a leftover temporary raises the number.
  std::size_t entries(const fs::path& d) const {
    return static_cast<std::size_t>(std::distance(fs::directory_iterator(d), fs::directory_iterator()));
  }
  fs::path dir_;
};

TEST_F(FilesTest, HomesFollowTheEnvironmentUnchanged) {
  setenv("HOME", "/home/someone", 1);
  struct Case {
    const char* value;  // nullptr: unset
    const char* product;
    const char* suite;
  };
  // An empty value counts as unset. Other values are taken literally: the tilde is not expanded
  // and a relative path stays relative.
  for (const Case& c : {Case{nullptr, "/home/someone/.priceloom", "/home/someone/.harborline"},
                        Case{"", "/home/someone/.priceloom", "/home/someone/.harborline"},
                        Case{"~/x", "~/x", "~/x"}, Case{"rel/dir", "rel/dir", "rel/dir"}}) {
    for (const char* name : {"PRICELOOM_HOME", "HARBORLINE_HOME"}) {
      if (c.value) setenv(name, c.value, 1); else unsetenv(name);
    }
    EXPECT_EQ(product_home(), fs::path(c.product));
    EXPECT_EQ(suite_home(), fs::path(c.suite));
  }
  unsetenv("HOME");
  EXPECT_FALSE(user_home().empty());  // from the password database
}

TEST_F(FilesTest, AtomicWriteCreatesFoldersReplacesAndLeavesNoTemporary) {
  const fs::path target = dir_ / "a" / "b" / "state.json";
  EXPECT_EQ(read_file(target), std::nullopt);
  atomic_write(target, "first");
  // The length is given because the text contains a zero byte. The content must be treated as
  // bytes, not as a C string.
  atomic_write(target, std::string("second\0x", 8));
  EXPECT_EQ(read_file(target), std::string("second\0x", 8));
  // Only the target remains, though it was written twice.
  EXPECT_EQ(entries(target.parent_path()), 1u);
  EXPECT_EQ(fs::status(target).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(fs::status(dir_ / "a").permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_THROW(read_file(dir_ / "a"), fs::filesystem_error);  // a folder is not "missing"
}

TEST_F(FilesTest, AtomicWriteNamesItsTemporaryWithTheGivenPrefix) {
  const fs::path target = dir_ / "broker_state.json";
  fs::path seen;
  // The hook stays in place for both writes below, so seen holds the latest temporary.
  testing::set_before_rename_hook([&](const fs::path& tmp) { seen = tmp; });
  atomic_write(target, "{}", AtomicWriteOptions{".broker_state_", true});
  EXPECT_EQ(seen.parent_path(), dir_);
  // rfind with position 0 tests whether the name starts with the prefix.
  EXPECT_EQ(seen.filename().string().rfind(".broker_state_", 0), 0u);
  EXPECT_EQ(seen.extension(), ".tmp");
  atomic_write(target, "{\"a\": 1}", AtomicWriteOptions{".cache_", false});
  EXPECT_EQ(seen.filename().string().rfind(".cache_", 0), 0u);
  EXPECT_EQ(read_file(target), "{\"a\": 1}");
  EXPECT_EQ(entries(dir_), 1u);
}

TEST_F(FilesTest, FailureBeforeRenameKeepsOldFileAndRemovesTemporary) {
  const fs::path target = dir_ / "bars.json";
  atomic_write(target, "old");
  // Throwing from the hook stands in for an error after the temporary has been written but before
  // the target is touched.
  testing::set_before_rename_hook([](const fs::path& tmp) {
    EXPECT_TRUE(fs::exists(tmp));
    throw std::runtime_error("injected");
  });
  EXPECT_THROW(atomic_write(target, "new"), std::runtime_error);
  EXPECT_EQ(read_file(target), "old");
  EXPECT_EQ(entries(dir_), 1u);

  // a target that cannot be replaced (a folder) fails cleanly too
  testing::set_before_rename_hook(nullptr);
  // A regular file cannot be renamed over a folder, so here the rename itself fails.
  fs::create_directory(dir_ / "taken");
  fs::create_directory(dir_ / "taken" / "inside");
  EXPECT_THROW(atomic_write(dir_ / "taken", "x"), fs::filesystem_error);
  // The two entries are bars.json and the folder, so this failure also removed its temporary.
  EXPECT_EQ(entries(dir_), 2u);
}

TEST_F(FilesTest, CrashBetweenWriteAndRenameLeavesOldFileIntact) {
  const fs::path target = dir_ / "state.json";
  atomic_write(target, "old");
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Unlike an exception, _exit runs no destructors, so the temporary is not cleaned up.
    testing::set_before_rename_hook([](const fs::path&) { _exit(7); });  // the process dies here
    atomic_write(target, "new");
    // Reached only if the hook did not run. Status 0 then fails the check for 7 in the parent.
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 7);
  EXPECT_EQ(read_file(target), "old");
  // the orphaned temporary is a hidden sibling, never the target
  bool saw_temporary = false;
  for (const auto& e : fs::directory_iterator(dir_)) {
    if (e.path() != target) {
      saw_temporary = true;
      EXPECT_EQ(e.path().filename().string().rfind(".state.json.", 0), 0u);
      // The full new content is already in the temporary when the hook runs.
      EXPECT_EQ(read_file(e.path()), "new");
    }
  }
  EXPECT_TRUE(saw_temporary);
}

TEST_F(FilesTest, StaleTemporariesOfOurOwnNamingAreSweptOthersKept) {
  const fs::path target = dir_ / "watchlist.json";
  // Moves the modification time into the past, so the test need not wait.
  const auto age = [](const fs::path& p, std::chrono::minutes by) {
    fs::last_write_time(p, fs::last_write_time(p) - by);
  };
  const std::string stale = ".watchlist.json.0123456789abcdef.tmp";
  const std::string fresh = ".watchlist.json.fedcba9876543210.tmp";  // a writer busy right now
  const std::string foreign = ".watchlist.json.mine.tmp";            // not our naming
  const std::string other = ".other.json.0123456789abcdef.tmp";      // another target's
  const std::string prefixed = ".cache_0123456789abcdef.tmp";
  for (const auto& name : {stale, fresh, foreign, other, prefixed}) {
    atomic_write(dir_ / "seed", "x");
    fs::rename(dir_ / "seed", dir_ / name);
    // One minute beyond the limit makes a file stale. The fresh one keeps its current time and
    // must survive on age alone, while the other survivors must do so by name.
    if (name != fresh) age(dir_ / name, kStaleTemporaryAge + std::chrono::minutes(1));
  }
  // Sweeping is part of a normal write, and the target's name decides which temporaries are
  // considered.
  atomic_write(target, "[]");
  EXPECT_FALSE(fs::exists(dir_ / stale));
  for (const auto& name : {fresh, foreign, other, prefixed}) EXPECT_TRUE(fs::exists(dir_ / name)) << name;
  // With a prefix given, the sweep looks for that prefix instead, so the .cache_ file goes
  // although its name does not mention entry.json. The old temporary of other.json still stays.
  atomic_write(dir_ / "entry.json", "{}", AtomicWriteOptions{".cache_", false});
  EXPECT_FALSE(fs::exists(dir_ / prefixed));
  EXPECT_TRUE(fs::exists(dir_ / other));
}

TEST_F(FilesTest, ModeAndOwnerKeptAndAPlantedLinkIsReplacedNotFollowed) {
  const fs::path target = dir_ / "config.json";
  atomic_write(target, "old", {}, FileMode::exactly(0640));
  EXPECT_EQ(fs::status(target).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  // Changes the mode from 0640 to 0604, so the next write can only get it right by reading it from
  // the existing file.
  fs::permissions(target, fs::perms::owner_read | fs::perms::owner_write | fs::perms::others_read);
  atomic_write(target, "new", {}, FileMode::kept_from_target());
  EXPECT_EQ(read_file(target), "new");
  EXPECT_EQ(fs::status(target).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::others_read);

  const fs::path victim = dir_ / "victim";
  atomic_write(victim, "precious");
  fs::create_symlink(victim, dir_ / "notice.json");
  // The rename replaces the link itself. Writing through it would have overwritten the victim.
  atomic_write(dir_ / "notice.json", "{}");
  EXPECT_EQ(read_file(victim), "precious");
  EXPECT_FALSE(fs::is_symlink(dir_ / "notice.json"));
}

TEST_F(FilesTest, CorruptedBackupsAreNumberedAndNeverOverwritten) {
  const fs::path target = dir_ / "watchlist.json";
  const fs::path victim = dir_ / "victim";
  atomic_write(victim, "precious");
  fs::create_symlink(victim, dir_ / "watchlist.json.corrupted-2.backup");  // planted
  // A planted link occupies number 2, so the first backup takes 1 and the next one skips to 3.
  // Even a link counts as a taken name.
  EXPECT_EQ(write_corrupted_backup(target, "one"), dir_ / "watchlist.json.corrupted-1.backup");
  EXPECT_EQ(write_corrupted_backup(target, "three", 0640), dir_ / "watchlist.json.corrupted-3.backup");
  EXPECT_EQ(read_file(dir_ / "watchlist.json.corrupted-1.backup"), "one");
  EXPECT_EQ(read_file(dir_ / "watchlist.json.corrupted-3.backup"), "three");
  EXPECT_EQ(read_file(victim), "precious");
  EXPECT_EQ(fs::status(dir_ / "watchlist.json.corrupted-3.backup").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  // The four are the victim, the link and the two backups. The target itself was never created.
  EXPECT_EQ(entries(dir_), 4u);  // no staged temporary left
}

// Runs `body` in a child process that is killed after a few seconds: a read that blocks
// fails the test instead of hanging the suite. True when the child ended with status 0.
bool finishes_in_time(const std::function<bool()>& body) {
  const pid_t child = fork();
  if (child == 0) {
    // SIGALRM ends the process by default. The parent then sees a death by signal rather than an
    // exit, and returns false.
    alarm(10);
    // The result travels back as the exit status, since values set in the child's memory never
    // reach the parent.
    _exit(body() ? 0 : 1);
  }
  int status = 0;
  waitpid(child, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

TEST_F(FilesTest, ReadFileTakesOnlyARegularFileUnderItsCapAndNeverBlocks) {
  const fs::path fifo = dir_ / "fifo.json";
  // Opening a pipe for reading normally waits for a writer, and none ever comes.
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  atomic_write(dir_ / "four", "1234");
  atomic_write(dir_ / "five", "12345");
  // An endless device: reading it to the end would never finish.
  fs::create_symlink("/dev/zero", dir_ / "zero.json");
  fs::create_symlink(dir_ / "four", dir_ / "link.json");
  // The first rule is the size cap and is inclusive: four bytes pass a cap of 4, five do not. The
  // second decides whether a symbolic link may be followed, as the two link.json rows show.
  struct Case {
    fs::path path;
    ReadRules rules;
    std::optional<std::string> bytes;  // nullopt with `unusable` false: missing
    bool unusable;
  } cases[] = {
      {fifo, {}, std::nullopt, true},
      {dir_ / "zero.json", {}, std::nullopt, true},
      {dir_ / "link.json", {4, false}, std::nullopt, true},
      {dir_ / "link.json", {4, true}, "1234", false},
      {dir_ / "four", {4, false}, "1234", false},
      {dir_ / "five", {4, false}, std::nullopt, true},
      {dir_, {}, std::nullopt, true},
      {dir_ / "missing", {}, std::nullopt, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path.string() + " cap " + std::to_string(c.rules.max_bytes));
    EXPECT_TRUE(finishes_in_time([&] {
      try {
        const std::optional<std::string> got = read_file(c.path, c.rules);
        // A normal return is wrong for an unusable path. For a missing one it must be an empty
        // optional, so callers can tell the two apart.
        return !c.unusable && got == c.bytes;
      } catch (const UnusableFile&) {
        return c.unusable;
      }
    }));
  }
  struct stat st {};
  EXPECT_EQ(read_file(dir_ / "four", {}, &st), "1234");
  EXPECT_EQ(st.st_size, 4);
  struct stat direct {};
  ASSERT_EQ(::stat((dir_ / "four").c_str(), &direct), 0);
  // The same inode shows that the returned details belong to the file that was read.
  EXPECT_EQ(st.st_ino, direct.st_ino);
}

TEST_F(FilesTest, PrivateFoldersAreOwnerOnly) {
  create_private_folders(dir_ / "x" / "y");
  create_private_folders(dir_ / "x" / "y");  // existing ones are fine
  // The intermediate folder must be private too, not just the last one.
  for (const fs::path& d : {dir_ / "x", dir_ / "x" / "y"})
    EXPECT_EQ(fs::status(d).permissions() & fs::perms::all, fs::perms::owner_all) << d;
  atomic_write(dir_ / "file", "");
  // An existing path is accepted only if it is a folder.
  EXPECT_THROW(create_private_folders(dir_ / "file"), fs::filesystem_error);
}

}  // namespace
}  // namespace priceloom::files
