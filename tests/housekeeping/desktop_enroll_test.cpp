/*
 * Checks how the priceloom server is registered with Claude Desktop, Claude Code and Codex: where
 * each configuration lives, which command is recorded, how the files are rewritten, backed up and
 * cleaned again, and what the setup command prints and returns. A FakeMachine stands for the
 * computer, with its own home, install folder, PATH folder, environment and platform; tests hand
 * m.host() to the library calls or pass arguments to m.run(). State lives in that machine's files
 * and fields, so steps inside one test depend on their order: later expectations build on
 * programs, variables and configurations left by earlier ones. Many results are compared byte for
 * byte, so a change of spacing, line endings or wording shows up here.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>

#include "enroll_fixture.h"
#include "platform/files.h"
#include "platform/pyjson.h"

namespace priceloom::housekeeping::desktop_enroll {
namespace {

using test::FakeMachine;
using test::mode_bits;
using test::read_bytes;
using test::write_bytes;

// Runs configure with its quiet flag set and drops the stream, returning one record per key in the
// order given. Tests that check the printed report call configure themselves with false and a
// stream they keep.
std::vector<RegistrationRecord> register_quietly(const Host& host, const std::vector<std::string>& keys,
                                                 std::string_view command = "priceloom") {
  std::ostringstream sink;
  return configure(host, command, keys, true, sink);
}

// ---- configuration locations ----------------------------------------------------------------

TEST(Locations, EveryPlatform) {
  FakeMachine m;
  m.env["APPDATA"] = (m.root / "appdata").string();
  m.env["LOCALAPPDATA"] = (m.root / "local").string();
  // The inner folder must exist for a store package to count, so the Windows pass of the loop
  // below resolves inside this package. The other platforms must give their own paths although
  // both variables are set.
  fs::create_directories(m.root / "local" / "Packages" / "Claude_1" / "LocalCache" / "Roaming" / "Claude");

  m.platform = Platform::other;
  EXPECT_EQ(get_claude_desktop_config_path(m.host()), m.home / ".config" / "Claude" / "claude_desktop_config.json");
  m.platform = Platform::macos;
  EXPECT_EQ(get_claude_desktop_config_path(m.host()),
            m.home / "Library" / "Application Support" / "Claude" / "claude_desktop_config.json");
  // Claude Code and Codex use the same place under the home folder on each platform; only the
  // Claude Desktop path varies, and get_config_path is the same as that one.
  for (auto p : {Platform::other, Platform::macos, Platform::windows}) {
    m.platform = p;
    EXPECT_EQ(get_claude_code_config_path(m.host()), m.home / ".claude.json");
    EXPECT_EQ(get_codex_config_path(m.host()), m.home / ".codex" / "config.toml");
    EXPECT_EQ(get_config_path(m.host()), get_claude_desktop_config_path(m.host()));
  }
}

TEST(Locations, WindowsStorePackageThenAppData) {
  FakeMachine m;
  m.platform = Platform::windows;
  const fs::path local = m.root / "local";
  m.env["LOCALAPPDATA"] = local.string();
  m.env["APPDATA"] = (m.root / "roaming").string();
  const fs::path appdata_config = m.root / "roaming" / "Claude" / "claude_desktop_config.json";
  // The AppData file really exists, so the later steps show that a store package wins by its
  // folder alone, even when it holds no configuration file yet.
  write_bytes(appdata_config, "{}");

  // a package without the inner folder is passed over
  fs::create_directories(local / "Packages" / "Claude_empty");
  EXPECT_EQ(get_claude_desktop_config_path(m.host()), appdata_config);

  // "*Claude*" is the second pattern, names compared without regard to case
  const fs::path other = local / "Packages" / "Anthropic.claudeDesktop" / "LocalCache" / "Roaming" / "Claude";
  // Packages are added from the weakest match to the strongest and none is taken away, so each
  // expectation also proves precedence over the ones before it.
  fs::create_directories(other);
  EXPECT_EQ(get_claude_desktop_config_path(m.host()), other / "claude_desktop_config.json");

  const fs::path store = local / "Packages" / "Claude_pzs8sxrjxfjjc" / "LocalCache" / "Roaming" / "Claude";
  fs::create_directories(store);
  EXPECT_EQ(get_claude_desktop_config_path(m.host()), store / "claude_desktop_config.json");

  m.env.erase("LOCALAPPDATA");
  // An empty APPDATA is treated like a missing one: the message is "not found", and no relative
  // path is built from the empty text.
  m.env["APPDATA"] = "";
  try {
    get_claude_desktop_config_path(m.host());
    FAIL() << "expected a failure";
  } catch (const SetupError& e) {
    EXPECT_EQ(e.message(), "APPDATA environment variable not found.");
  }
  // other platforms never look at these variables
  m.platform = Platform::macos;
  EXPECT_NO_THROW(get_claude_desktop_config_path(m.host()));
}

// ---- server entry ---------------------------------------------------------------------------

TEST(ServerEntry, SearchOrder) {
  FakeMachine m;
  const fs::path local_bin = m.home / ".local" / "bin";
  const fs::path uv = m.root / "uv-bin";
  fs::create_directories(uv);
  m.env["UV_TOOL_BIN_DIR"] = (m.root / "missing").string();  // skipped without error
  // This folder exists but is still empty, so it yields nothing until programs are put into it
  // near the end of the test.
  m.env["XDG_BIN_HOME"] = uv.string();

  // nowhere: the server program beside the setup program, without arguments
  EXPECT_EQ(resolve_server_entry(m.host()), (ServerEntry{(m.install / "priceloom").string(), std::nullopt}));
  // Nothing has been created in the install folder yet, so this last resort is a computed path
  // that is returned without the file being there. Only the ".exe" suffix depends on the platform.
  m.platform = Platform::windows;
  EXPECT_EQ(resolve_server_entry(m.host()).command, (m.install / "priceloom.exe").string());
  m.platform = Platform::other;

  // beside the setup program
  FakeMachine::make_program(m.install / "priceloom");
  EXPECT_EQ(resolve_server_entry(m.host()).command, (m.install / "priceloom").string());

  // on PATH: exactly what the search found
  FakeMachine::make_program(m.path_dir / "priceloom");
  // From here each step adds a program in a place that is searched earlier and leaves the older
  // ones standing. Together they fix the order: XDG_BIN_HOME, then ~/.local/bin, then PATH, then
  // the install folder.
  EXPECT_EQ(resolve_server_entry(m.host()).command, (m.path_dir / "priceloom").string());

  // the tool bin folders win over PATH; ".exe" first, on every platform
  FakeMachine::make_program(local_bin / "priceloom");
  EXPECT_EQ(resolve_server_entry(m.host()).command, (local_bin / "priceloom").string());
  FakeMachine::make_program(uv / "priceloom");
  FakeMachine::make_program(uv / "priceloom.exe");
  EXPECT_EQ(resolve_server_entry(m.host()).command, (uv / "priceloom.exe").string());

  // an absolute preferred command that exists is taken as given, even a folder
  EXPECT_EQ(resolve_server_entry(m.host(), m.root.path().string()).command, m.root.path().string());
  // one that does not exist is searched like a name, and joining keeps it absolute
  const std::string ghost = (m.root / "ghost").string();
  // The answer is the install folder's program and not uv/priceloom.exe, because the bin folders
  // and PATH are asked for the ghost's own name. Joining a folder with an absolute path gives that
  // absolute path back, so each try ends at the same missing file.
  EXPECT_EQ(resolve_server_entry(m.host(), ghost).command, (m.install / "priceloom").string());
  EXPECT_FALSE(resolve_server_entry(m.host(), ghost).args);
}

// Outside Windows a hit must be a file with an execute bit, so plain files and folders are passed
// over. On Windows the extension decides instead.
TEST(ServerEntry, ExecutableSearch) {
  FakeMachine m;
  write_bytes(m.path_dir / "not-executable", "x");
  EXPECT_FALSE(search_path(m.host(), "not-executable"));
  fs::create_directories(m.path_dir / "a-folder");
  EXPECT_FALSE(search_path(m.host(), "a-folder"));
  FakeMachine::make_program(m.path_dir / "claude");
  EXPECT_EQ(search_path(m.host(), "claude"), m.path_dir / "claude");

  m.platform = Platform::windows;
  // Windows lists are split at ";", so the colon in "C:\nowhere" does not cut the entry in two,
  // and a folder that does not exist is stepped over.
  m.env["PATH"] = "C:\\nowhere;" + m.path_dir.string();
  m.env["PATHEXT"] = ".COM;.EXE;.CMD";
  EXPECT_FALSE(search_path(m.host(), "claude"));  // no extension: only the PATHEXT names
  // Written without an execute bit, as "not-executable" was above, yet found: under the Windows
  // rules the PATHEXT extension is enough. The name returned carries the extension as PATHEXT
  // spells it.
  write_bytes(m.path_dir / "claude.CMD", "@echo off");
  EXPECT_EQ(search_path(m.host(), "claude"), m.path_dir / "claude.CMD");
  EXPECT_EQ(search_path(m.host(), "claude.cmd"), std::nullopt);  // names as given (this file system folds no case)
}

// ---- JSON registration ----------------------------------------------------------------------

TEST(JsonRegistration, NewFileAndFolder) {
  FakeMachine m;
  FakeMachine::make_program(m.install / "priceloom");
  // An empty key list means Claude Desktop alone when registering. For remove an empty list means
  // nothing at all, see TargetLists.
  const auto records = register_quietly(m.host(), {});
  ASSERT_EQ(records.size(), 1u);
  const fs::path config = m.home / ".config" / "Claude" / "claude_desktop_config.json";
  const std::string command = (m.install / "priceloom").string();
  EXPECT_EQ(read_bytes(config),
            "{\n  \"mcpServers\": {\n    \"priceloom\": {\n      \"command\": \"" + command + "\"\n    }\n  }\n}");
  // The record spells out absent values as null, while the file simply has no "args" key. There
  // was no earlier file, so there is no backup to name.
  EXPECT_EQ(records[0].to_json(), Json::parse(R"({"target_label": "Claude Desktop", "config_path": ")" + config.string() +
                                              R"(", "backup_path": null, "command": ")" + command +
                                              R"(", "args": null, "legacy_removed": [], "warnings": []})"));
  EXPECT_FALSE(fs::exists(m.home / ".config" / "Claude" / "claude_desktop_config.json.backup"));
}

TEST(JsonRegistration, EveryPlatformRegistersAndRemoves) {
  for (auto platform : {Platform::other, Platform::macos, Platform::windows}) {
    FakeMachine m;
    m.platform = platform;
    // Must be set before the path is asked for, since the Windows location depends on it; the
    // other two platforms ignore it.
    m.env["APPDATA"] = (m.root / "roaming").string();
    const fs::path config = get_claude_desktop_config_path(m.host());
    write_bytes(config, R"({"mcpServers": {"other": {"command": "x"}}, "stock-data": 1})");
    ::chmod(config.c_str(), 0600);
    const auto record = register_quietly(m.host(), {"claude-desktop"})[0];
    EXPECT_EQ(record.config_path, config.string());
    // Line endings follow the platform being set up and not the file that was read: the seed has
    // no line break, yet the Windows result uses CRLF throughout.
    const std::string nl = platform == Platform::windows ? "\r\n" : "\n";
    const std::string command = (m.install / (platform == Platform::windows ? "priceloom.exe" : "priceloom")).string();
    // The top-level "stock-data" stays, although an entry of that name inside mcpServers is
    // removed as a legacy one. Only names directly under mcpServers are ours to touch.
    EXPECT_EQ(read_bytes(config), "{" + nl + "  \"mcpServers\": {" + nl + "    \"other\": {" + nl +
                                      "      \"command\": \"x\"" + nl + "    }," + nl + "    \"priceloom\": {" + nl +
                                      "      \"command\": \"" + command + "\"" + nl + "    }" + nl + "  }," + nl +
                                      "  \"stock-data\": 1" + nl + "}");
    // The backup takes the mode of the configuration, here 0600, so that a private file does not
    // get a readable copy.
    EXPECT_EQ(mode_bits(config.string() + ".backup"), 0600u);
    EXPECT_TRUE(remove(m.host(), {"claude-desktop"})[0].removed);
    // Removal takes out our entry but does not bring the seed's one-line layout back; the file
    // stays in the indented form.
    EXPECT_EQ(read_bytes(config), "{" + nl + "  \"mcpServers\": {" + nl + "    \"other\": {" + nl +
                                      "      \"command\": \"x\"" + nl + "    }" + nl + "  }," + nl + "  \"stock-data\": 1" +
                                      nl + "}");
  }
}

TEST(JsonRegistration, KeepsEverythingElseAndReportsAsItGoes) {
  FakeMachine m;
  FakeMachine::make_program(m.install / "priceloom");
  const fs::path config = m.home / ".claude.json";
  // Holds one of each case: a legacy entry, a foreign entry with its own env, a stale entry of
  // ours with extra keys, and text and numbers that a careless rewrite would change, such as 1.0
  // becoming 1 or the Korean text becoming escapes.
  const std::string original =
      R"({"numStartups": 12, "theme": "다크", "mcpServers": {"stock-data": {"command": "old"}, "other": {"command": "x", "env": {"KEY": "secret"}}, "priceloom": {"command": "stale", "args": ["-c"], "env": {"PRICELOOM_LOG_LEVEL": "debug"}}}, "ratio": 1.0, "tips": []})";
  write_bytes(config, original);
  ::chmod(config.c_str(), 0600);
  // An older backup with different bytes and the wider mode 0644 stands in the way. The checks
  // below need both replaced: the original bytes, and mode 0600 taken from the configuration.
  write_bytes(m.home / ".claude.json.backup", "old backup");
  ::chmod((m.home / ".claude.json.backup").c_str(), 0644);

  std::ostringstream out;
  // Quiet is false here, so the step lines land in `out` and can be compared whole at the end.
  const auto records = configure(m.host(), "priceloom", {"claude-code"}, false, out);
  const std::string command = (m.install / "priceloom").string();
  EXPECT_EQ(read_bytes(config), "{\n  \"numStartups\": 12,\n  \"theme\": \"다크\",\n  \"mcpServers\": {\n"
                                "    \"other\": {\n      \"command\": \"x\",\n      \"env\": {\n        \"KEY\": \"secret\"\n"
                                "      }\n    },\n    \"priceloom\": {\n      \"command\": \"" +
                                    command + "\"\n    }\n  },\n  \"ratio\": 1.0,\n  \"tips\": []\n}");
  // our own entry is written whole: its old `args` and `env` are gone, kept only in the backup;
  // the backup is the bytes that were there, and no more readable than they were
  EXPECT_EQ(read_bytes(m.home / ".claude.json.backup"), original);
  EXPECT_EQ(mode_bits(m.home / ".claude.json.backup"), 0600u);
  EXPECT_EQ(records[0].legacy_removed, std::vector<std::string>{"stock-data"});
  EXPECT_EQ(records[0].backup_path, (m.home / ".claude.json.backup").string());
  // The order of the lines follows the work: backup first, then legacy entries, then the update,
  // and last the path and command.
  EXPECT_EQ(out.str(), "\n  → Claude Code CLI\n  [OK] Backup saved: " + (m.home / ".claude.json.backup").string() +
                           "\n  [OK] Removed legacy entries: stock-data\n  [OK] Config updated (key: priceloom)\n"
                           "  Path:    " + config.string() + "\n  Command: " + command + "\n");
}

TEST(JsonRegistration, WindowsLineEndingsAndByteOrderMark) {
  FakeMachine m;
  m.platform = Platform::windows;
  m.env["APPDATA"] = (m.root / "roaming").string();
  const fs::path config = m.root / "roaming" / "Claude" / "claude_desktop_config.json";
  // The three leading bytes are a UTF-8 byte order mark. They must not make the file count as
  // corrupted, and they are not written back.
  write_bytes(config, "\xEF\xBB\xBF{\"mcpServers\": {\"other\": {\"command\": \"x\"}}}");
  register_quietly(m.host(), {"claude-desktop"});
  const std::string text = read_bytes(config);
  // rfind with position 0 can only match at the very start, so a result of 0 means "begins with".
  // Starting at "{" also proves that the mark is gone.
  EXPECT_EQ(text.rfind("{\r\n  \"mcpServers\": {\r\n    \"other\": {", 0), 0u) << text;
  EXPECT_EQ(text.find('\n', 0), text.find("\r\n", 0) + 1);
  EXPECT_NE(text.back(), '\n');
  // Equal counts of both characters, with the check above that the first line feed follows a
  // carriage return, catch a file that mixes the two kinds of line ending.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), std::count(text.begin(), text.end(), '\r'));
}

TEST(JsonRegistration, BrokenFileBytesAreNeverLost) {
  FakeMachine m;
  const fs::path config = m.home / ".claude.json";
  // The doubled comma makes the whole text invalid JSON, while the entry a user would miss is
  // still readable in it.
  const std::string broken = "{\"mcpServers\": {\"mine\": {\"command\": \"keep-me\"}},,}";
  write_bytes(config, broken);
  ::chmod(config.c_str(), 0640);

  std::ostringstream out;
  const auto first = configure(m.host(), "priceloom", {"claude-code"}, false, out);
  // Corrupted bytes go to a numbered name of their own and not to the plain ".backup", which the
  // next successful run would overwrite.
  const fs::path copy = m.home / ".claude.json.corrupted-1.backup";
  EXPECT_EQ(first[0].backup_path, copy.string());
  EXPECT_EQ(read_bytes(copy), broken);
  EXPECT_EQ(mode_bits(copy), 0640u);
  EXPECT_NE(out.str().find("  [OK] Backup saved: " + copy.string() + "\n  [WARN] Existing config is corrupted. Creating new one.\n"),
            std::string::npos);
  // printed once; the record (and so the JSON document) says it as well
  EXPECT_EQ(out.str().find("corrupted. Creating"), out.str().rfind("corrupted. Creating"));
  // Only the first warning is fixed. No server program was created on this machine, so a second
  // one about the recorded command file can follow.
  ASSERT_FALSE(first[0].warnings.empty());
  EXPECT_EQ(first[0].warnings.front(), "Existing config is corrupted. Creating new one.");
  // One entry, ours: "mine" is not carried over from the broken text and survives only in the
  // copy.
  EXPECT_EQ(pyjson::loads(read_bytes(config))["mcpServers"].size(), 1u);

  // the next run backs up the fresh file; the broken bytes stay where they were
  const auto second = register_quietly(m.host(), {"claude-code"});
  EXPECT_EQ(second[0].backup_path, (m.home / ".claude.json.backup").string());
  for (const auto& warning : second[0].warnings) EXPECT_EQ(warning.find("corrupted"), std::string::npos) << warning;
  EXPECT_EQ(read_bytes(copy), broken);

  // a file broken again gets a copy of its own
  write_bytes(config, "");
  // An empty file counts as corrupted too. Number 1 is taken by the first copy, so this one
  // becomes number 2 and the first keeps its bytes.
  const auto third = register_quietly(m.host(), {"claude-code"});
  EXPECT_EQ(third[0].backup_path, (m.home / ".claude.json.corrupted-2.backup").string());
  ASSERT_FALSE(third[0].warnings.empty());
  EXPECT_EQ(third[0].warnings.front(), "Existing config is corrupted. Creating new one.") << "quiet, as --json runs";
  EXPECT_EQ(read_bytes(m.home / ".claude.json.corrupted-2.backup"), "");
  EXPECT_EQ(read_bytes(copy), broken);
}

TEST(JsonRegistration, NumbersAndRepeatedNamesOurReaderCannotHoldAreKeptAsWritten) {
  FakeMachine m;
  FakeMachine::make_program(m.install / "priceloom");
  const fs::path config = m.home / ".claude.json";
  // Each value would be damaged by a trip through ordinary number types or a map: 1e400 is beyond
  // the largest double (about 1.8e308), the 30-digit id does not fit 64 bits, 1.50 would lose its
  // zero, and the second "dup" would replace the first.
  const std::string original =
      R"({"big": 1e400, "id": 123456789012345678901234567890, "price": 1.50, "dup": 1, "dup": 2, )"
      R"("mcpServers": {"other": {"command": "x", "timeout": -0.0}, "stock-data": {"command": "old"}}})";
  write_bytes(config, original);
  register_quietly(m.host(), {"claude-code"});
  const std::string command = (m.install / "priceloom").string();
  // Only the white space between tokens changes. The legacy entry goes, ours is added at the end
  // of mcpServers, and the rest keeps its spelling and order.
  EXPECT_EQ(read_bytes(config), "{\n  \"big\": 1e400,\n  \"id\": 123456789012345678901234567890,\n  \"price\": 1.50,\n"
                                "  \"dup\": 1,\n  \"dup\": 2,\n  \"mcpServers\": {\n    \"other\": {\n      \"command\": \"x\",\n"
                                "      \"timeout\": -0.0\n    },\n    \"priceloom\": {\n      \"command\": \"" +
                                    command + "\"\n    }\n  }\n}");
  EXPECT_EQ(read_bytes(m.home / ".claude.json.backup"), original);
  // removal keeps them too
  const auto removed = remove(m.host(), {"claude-code"});
  EXPECT_TRUE(removed[0].removed);
  const std::string after = read_bytes(config);
  for (const char* kept : {"1e400", "123456789012345678901234567890", "1.50", "\"dup\": 1", "\"dup\": 2", "-0.0"})
    EXPECT_NE(after.find(kept), std::string::npos) << kept << "\n" << after;
  EXPECT_EQ(after.find("priceloom"), std::string::npos);
}

TEST(JsonRegistration, KilledMidWriteLeavesTheOldFile) {
  for (const char* name : {".claude.json", ".codex/config.toml"}) {
    FakeMachine m;
    const fs::path config = m.home / name;
    const std::string original = config.extension() == ".toml" ? "[mcp_servers.other]\ncommand = \"x\"\n"
                                                               : R"({"mcpServers": {"other": {"command": "x"}}})";
    write_bytes(config, original);
    ::chmod(config.c_str(), 0640);
    // The kill needs a process of its own. The hook is set in the child alone, so the parent's
    // registration further down runs through to the end.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // The hook runs when the temporary file is about to be renamed over its target. Dying at
      // that point must leave the old configuration in place, because it is never opened for
      // writing itself.
      files::testing::set_before_rename_hook([&](const fs::path& tmp) {
        if (tmp.parent_path() == config.parent_path() && tmp.filename().string().find(config.filename().string() + ".") == 1)
          ::_exit(9);  // killed at the configuration's write
      });
      register_quietly(m.host(), {config.extension() == ".toml" ? "codex" : "claude-code"});
      ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // The exit status only has meaning when the child ended by itself and not by a signal. The
    // value 9 is what the hook passes to _exit; a child that never met the hook would report 0.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 9) << name;
    EXPECT_EQ(read_bytes(config), original) << name;
    // a finished run keeps the file's mode
    register_quietly(m.host(), {config.extension() == ".toml" ? "codex" : "claude-code"});
    EXPECT_NE(read_bytes(config).find("priceloom"), std::string::npos);
    EXPECT_EQ(mode_bits(config), 0640u) << name;
  }
}

TEST(JsonRegistration, APlantedLinkAtTheBackupIsReplacedNotWrittenThrough) {
  FakeMachine m;
  const fs::path config = m.home / ".claude.json";
  write_bytes(config, R"({"mcpServers": {}})");
  write_bytes(m.home / "victim", "precious");
  // Opening the backup path for writing would follow this link and overwrite "victim" with the
  // configuration. The checks want "victim" unchanged and an ordinary file where the link was.
  fs::create_symlink(m.home / "victim", m.home / ".claude.json.backup");
  register_quietly(m.host(), {"claude-code"});
  EXPECT_EQ(read_bytes(m.home / "victim"), "precious");
  EXPECT_FALSE(fs::is_symlink(m.home / ".claude.json.backup"));
  EXPECT_EQ(read_bytes(m.home / ".claude.json.backup"), R"({"mcpServers": {}})");
}

TEST(JsonRegistration, WrongShapesFailAfterTheBackup) {
  FakeMachine m;
  const fs::path config = m.home / ".claude.json";
  // These are all valid JSON, so the corrupted-file path with its fresh start does not apply.
  // Replacing an unexpected structure would lose data, so registration fails and leaves the file
  // alone.
  for (const std::string text : {R"({"mcpServers": [1, 2]})", R"({"mcpServers": null})", R"(["not", "an object"])"}) {
    write_bytes(config, text);
    // Taken away in each pass, so that a backup found afterwards was made by this pass. On the
    // first pass there is none, and fs::remove simply returns false.
    fs::remove(m.home / ".claude.json.backup");
    EXPECT_THROW(register_quietly(m.host(), {"claude-code"}), SetupError) << text;
    EXPECT_EQ(read_bytes(config), text);
    EXPECT_TRUE(fs::exists(m.home / ".claude.json.backup")) << text;
  }
  // not UTF-8: nothing is written, not even a backup
  fs::remove(m.home / ".claude.json.backup");
  // The byte 0xFF cannot occur in UTF-8. Unlike text with broken syntax, such a file is neither
  // copied nor replaced.
  write_bytes(config, "{\"a\": \"\xff\"}");
  EXPECT_THROW(register_quietly(m.host(), {"claude-code"}), SetupError);
  EXPECT_EQ(read_bytes(config), "{\"a\": \"\xff\"}");
  EXPECT_FALSE(fs::exists(m.home / ".claude.json.backup"));
}

TEST(JsonRegistration, CommandWarnings) {
  FakeMachine m;
  // No program is created, so this is the computed last resort. It is registered all the same and
  // the missing file is only a warning.
  const std::string ghost = (m.install / "priceloom").string();
  EXPECT_EQ(register_quietly(m.host(), {"claude-code"})[0].warnings,
            std::vector<std::string>{"Recorded command file does not exist: " + ghost});
  // With this off there is no install folder to fall back on, so the bare name is recorded and the
  // warning tells how to get a server.
  m.know_self = false;
  EXPECT_EQ(register_quietly(m.host(), {"claude-code"})[0].warnings,
            std::vector<std::string>{"'priceloom' not found in PATH. Build it with 'scripts/run', then run "
                                     "'priceloom-setup' again (README: Registering with an assistant)."});
  EXPECT_NE(read_bytes(m.home / ".claude.json").find("\"command\": \"priceloom\""), std::string::npos);
}

// A named command that is nowhere: the server beside the setup program is registered, and the
// record and the report say which was asked for and which was written.
TEST(JsonRegistration, AReplacedCommandIsSaid) {
  FakeMachine m;
  const std::string server = FakeMachine::make_program(m.install / "priceloom").string();
  const std::string ghost = (m.root / "nope" / "priceloom").string();
  // Both forms a caller may give, an absolute path and a plain name, end at the same fallback. Two
  // targets are used so that the JSON and the TOML writer both carry the warning.
  for (const std::string& asked : {ghost, std::string("other-server")}) {
    SCOPED_TRACE(asked);
    const auto records = register_quietly(m.host(), {"claude-code", "codex"}, asked);
    for (const auto& record : records) {
      EXPECT_EQ(record.command, server);
      EXPECT_EQ(record.warnings,
                std::vector<std::string>{"Given command not found: " + asked + ". Registered instead: " + server});
    }
  }
  // found as asked: nothing to say
  EXPECT_EQ(register_quietly(m.host(), {"claude-code"}, server)[0].warnings, std::vector<std::string>{});
  // The default name leads to the same program without a warning: a replacement is reported for a
  // command that was asked for by another name or path.
  EXPECT_EQ(register_quietly(m.host(), {"claude-code"})[0].warnings, std::vector<std::string>{});

  const auto r = m.run({"--target", "claude-code", ghost});
  EXPECT_EQ(r.status, 0);
  // The warning comes directly after the command line, so the reader sees the written command and
  // the reason for it together.
  EXPECT_NE(r.out.find("  Command: " + server + "\n  [WARN] Given command not found: " + ghost +
                       ". Registered instead: " + server + "\n"),
            std::string::npos)
      << r.out;
  const Json doc = pyjson::loads(m.run({"--json", "--target", "claude-code", ghost}).out);
  EXPECT_EQ(doc["targets"][0]["warnings"],
            Json::array({"Given command not found: " + ghost + ". Registered instead: " + server}));
}

TEST(JsonRegistration, TargetLists) {
  FakeMachine m;
  try {
    // The first key is valid and would be written first. No file may appear, which shows that the
    // whole list is checked before any work starts; the message names the unknown keys in their
    // order.
    register_quietly(m.host(), {"claude-code", "claude", "x"});
    FAIL();
  } catch (const SetupError& e) {
    EXPECT_EQ(e.message(), "Unknown target(s): ['claude', 'x']. Valid: ['claude-desktop', 'claude-code', 'codex']");
  }
  EXPECT_FALSE(fs::exists(m.home / ".claude.json"));
  EXPECT_THROW(remove(m.host(), {"claude"}), SetupError);

  // Repeated keys are not merged. The first pass finds no file and has no backup; the second backs
  // up what the first wrote and writes the same bytes again, so backup and configuration end up
  // equal.
  const auto twice = register_quietly(m.host(), {"claude-code", "claude-code"});
  ASSERT_EQ(twice.size(), 2u);
  EXPECT_EQ(twice[0].backup_path, std::nullopt);
  EXPECT_EQ(read_bytes(m.home / ".claude.json.backup"), read_bytes(m.home / ".claude.json"));
  EXPECT_TRUE(remove(m.host(), {}).empty());
}

// ---- JSON removal ---------------------------------------------------------------------------

TEST(JsonRemoval, Cases) {
  FakeMachine m;
  const fs::path config = m.home / ".claude.json";
  const fs::path backup = m.home / ".claude.json.backup";

  // Without a configuration, removal succeeds with "removed" false and creates neither the file
  // nor a backup.
  auto r = remove(m.host(), {"claude-code"});
  EXPECT_EQ(r[0].to_json(), Json::parse(R"({"target_label": "Claude Code CLI", "config_path": ")" + config.string() +
                                        R"(", "removed": false, "target": "claude-code"})"));
  EXPECT_FALSE(fs::exists(backup));

  // nothing of ours: the file is left as it is, the backup is written
  const std::string other = R"({"mcpServers": {"other": {"command": "x"}}})";
  write_bytes(config, other);
  // The seed is in one line, so equal bytes below also prove that the file was not reformatted.
  EXPECT_FALSE(remove(m.host(), {"claude-code"})[0].removed);
  EXPECT_EQ(read_bytes(config), other);
  EXPECT_TRUE(fs::exists(backup));

  write_bytes(config, R"({"a": 1, "mcpServers": {"priceloom": {"command": "p"}, "other": {}, "stock-data": {}}})");
  EXPECT_TRUE(remove(m.host(), {"claude-code"})[0].removed);
  EXPECT_EQ(read_bytes(config), "{\n  \"a\": 1,\n  \"mcpServers\": {\n    \"other\": {}\n  }\n}");

  // a null entry counts as nothing removed
  write_bytes(config, R"({"mcpServers": {"priceloom": null}})");
  EXPECT_FALSE(remove(m.host(), {"claude-code"})[0].removed);

  // Empty or zero values and a missing key are read as "no servers" on removal. Registration is
  // stricter about shape, since it has to write into that object.
  for (const char* empty : {R"({"mcpServers": []})", R"({"mcpServers": ""})", R"({"mcpServers": 0})", "{}"}) {
    write_bytes(config, empty);
    EXPECT_FALSE(remove(m.host(), {"claude-code"})[0].removed) << empty;
  }

  // unreadable: nothing at all happens
  fs::remove(backup);
  for (const char* broken : {"{oops", "", "\xff\xfe"}) {
    write_bytes(config, broken);
    // Removal reports false for text it cannot read and does not throw, whereas registration sets
    // broken JSON aside and throws on bytes that are not UTF-8.
    EXPECT_FALSE(remove(m.host(), {"claude-code"})[0].removed);
    EXPECT_EQ(read_bytes(config), broken);
    EXPECT_FALSE(fs::exists(backup));
  }

  // a wrong shape is an error after the backup
  for (const char* wrong : {R"({"mcpServers": ["priceloom"]})", R"([1])"}) {
    write_bytes(config, wrong);
    EXPECT_THROW(remove(m.host(), {"claude-code"}), SetupError);
    EXPECT_EQ(read_bytes(config), wrong);
    EXPECT_TRUE(fs::exists(backup));
  }
}

// Registering with every assistant and removing again in an empty home leaves exactly what the
// README lists: the emptied configurations, their backups and the folders made for them.
TEST(JsonRemoval, WhatStaysInAFreshHome) {
  FakeMachine m;
  FakeMachine::make_program(m.install / "priceloom");
  // Two rounds are needed because "both" means the two Claude programs only; Codex is a target of
  // its own.
  for (const char* target : {"both", "codex"}) {
    EXPECT_EQ(m.run({"--non-interactive", "--target", target}).status, 0);
    EXPECT_EQ(m.run({"--non-interactive", "--remove", "--target", target}).status, 0);
  }
  std::vector<std::string> left;
  for (const auto& entry : fs::recursive_directory_iterator(m.home)) {
    left.push_back(fs::relative(entry.path(), m.home).string());
  }
  // Directory iteration has no fixed order, so the names are sorted before the comparison. The
  // exact list also fails on any leftover temporary file.
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{".claude.json", ".claude.json.backup", ".codex", ".codex/config.toml",
                                            ".codex/config.toml.backup", ".config", ".config/Claude",
                                            ".config/Claude/claude_desktop_config.json",
                                            ".config/Claude/claude_desktop_config.json.backup"}));
  // The emptied "mcpServers" object stays in the JSON files, while the TOML file shrinks to zero
  // bytes.
  EXPECT_EQ(read_bytes(m.home / ".claude.json"), "{\n  \"mcpServers\": {}\n}");
  EXPECT_EQ(read_bytes(m.home / ".config" / "Claude" / "claude_desktop_config.json"), "{\n  \"mcpServers\": {}\n}");
  EXPECT_EQ(read_bytes(m.home / ".codex" / "config.toml"), "");
}

// ---- the command ----------------------------------------------------------------------------

TEST(SetupCommand, AutoWithBothClaudes) {
  FakeMachine m;
  // A "claude" program on PATH is the sign of Claude Code, and the Claude folder under .config is
  // the sign of Claude Desktop. With both present, automatic detection picks both.
  FakeMachine::make_program(m.path_dir / "claude");
  FakeMachine::make_program(m.install / "priceloom");
  fs::create_directories(m.home / ".config" / "Claude");
  const auto r = m.run({});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out.rfind("==============================================\n  PriceLoom - MCP Setup\n"
                        "==============================================\n  Targets: Claude Desktop, Claude Code CLI\n\n  → Claude Desktop\n",
                        0),
            0u)
      << r.out;
  const std::string tail =
      "\nDone! Claude Desktop 을 완전히 종료(트레이→Quit) 후 다시 실행하세요.\nDone! Claude Code 새 세션부터 priceloom 도구 사용 가능.\n";
  // One closing line per Claude target, Desktop first: it has to be quit fully and started again,
  // while Claude Code needs only a new session.
  EXPECT_EQ(r.out.substr(r.out.size() - tail.size()), tail);
  EXPECT_TRUE(fs::exists(m.home / ".claude.json"));
  EXPECT_TRUE(fs::exists(m.home / ".config" / "Claude" / "claude_desktop_config.json"));
}

TEST(SetupCommand, AutoDetection) {
  {
    FakeMachine m;
    // The folder alone is enough to detect Codex; no program is on PATH here.
    fs::create_directories(m.home / ".codex");
    const auto r = m.run({});
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find("  Targets: Codex CLI\n"), std::string::npos);
    EXPECT_EQ(r.out.substr(r.out.size() - 2), "\n\n");  // per-target lines, then only an empty line
    EXPECT_TRUE(fs::exists(m.home / ".codex" / "config.toml"));
  }
  {
    FakeMachine m;
    FakeMachine::make_program(m.path_dir / "codex");
    EXPECT_EQ(resolve_targets(m.host(), "auto"), std::vector<std::string>{"codex"});
    FakeMachine::make_program(m.path_dir / "claude");
    // The codex program is still on PATH but no longer chosen: detection turns to Codex only when
    // no Claude is found.
    EXPECT_EQ(resolve_targets(m.host(), "auto"), std::vector<std::string>{"claude-code"});
    // "both" is taken literally and does not look at the machine, so Claude Desktop is listed
    // although nothing of it exists here.
    EXPECT_EQ(resolve_targets(m.host(), "both"), (std::vector<std::string>{"claude-desktop", "claude-code"}));
  }
  {
    FakeMachine m;  // nothing at all: Claude Desktop, its folder created
    EXPECT_EQ(m.run({"--non-interactive"}).out, "");
    EXPECT_TRUE(fs::exists(m.home / ".config" / "Claude" / "claude_desktop_config.json"));
  }
}

TEST(SetupCommand, TargetVariable) {
  FakeMachine m;
  // The variable is trimmed and compared without regard to case, so " Both " means "both".
  m.env["PRICELOOM_TARGET"] = " Both ";
  EXPECT_EQ(resolve_targets(m.host(), "auto"), (std::vector<std::string>{"claude-desktop", "claude-code"}));
  // "AUTO" in the variable leads to ordinary detection, which finds the claude program created on
  // the next line.
  m.env["PRICELOOM_TARGET"] = "AUTO";
  FakeMachine::make_program(m.path_dir / "claude");
  EXPECT_EQ(resolve_targets(m.host(), "auto"), std::vector<std::string>{"claude-code"});
  m.env["PRICELOOM_TARGET"] = "codex";
  // The variable only replaces "auto". A target named by the caller wins, here "claude-code" over
  // "codex".
  EXPECT_EQ(resolve_targets(m.host(), "claude-code"), std::vector<std::string>{"claude-code"});

  m.env["PRICELOOM_TARGET"] = "claude";
  for (const auto& args : {std::vector<std::string>{}, std::vector<std::string>{"--json"}}) {
    const auto r = m.run(args);
    EXPECT_EQ(r.status, 1);
    // Choosing the targets fails before any report is started, so standard output stays empty even
    // under --json and the reason goes to the error stream.
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("Invalid target: claude"), std::string::npos);
  }
  EXPECT_FALSE(fs::exists(m.home / ".claude.json"));
}

TEST(SetupCommand, JsonDocuments) {
  FakeMachine m;
  FakeMachine::make_program(m.install / "priceloom");
  auto r = m.run({"--json", "--target", "both"});
  EXPECT_EQ(r.status, 0);
  // The document is one line ended by a single line feed, so a caller can read it as a line.
  ASSERT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1) << r.out;
  EXPECT_EQ(r.out.rfind(R"({"ok": true, "targets": [{"target_label": "Claude Desktop", "config_path": ")", 0), 0u) << r.out;
  const Json doc = pyjson::loads(r.out);
  EXPECT_EQ(doc["targets"].size(), 2u);
  EXPECT_EQ(doc["targets"][1]["target_label"], "Claude Code CLI");

  // The "=" form of the option is accepted as well. Nothing is registered with Codex, which is
  // still a success with "removed" false.
  r = m.run({"--json", "--remove", "--target=codex"});
  EXPECT_EQ(r.out, R"({"ok": true, "removed": [{"target_label": "Codex CLI", "config_path": ")" +
                       (m.home / ".codex" / "config.toml").string() + R"(", "removed": false, "target": "codex"}]})" "\n");
  // A server command is accepted along with --remove and does not change what is removed. Index 1
  // is Claude Code, registered by the first run of this test.
  r = m.run({"--json", "--remove", "--target", "both", "ignored-command"});
  EXPECT_EQ(pyjson::loads(r.out)["removed"][1]["removed"], true);
}

TEST(SetupCommand, HumanRemovalAndQuietModes) {
  FakeMachine m;
  register_quietly(m.host(), {"claude-code"});
  auto r = m.run({"--remove", "--target", "claude-code"});
  EXPECT_EQ(r.status, 0);
  // The banner is cut off and the rest compared whole. The Korean word says "removed"; a second
  // removal is also an [OK] but says that nothing was there.
  EXPECT_EQ(r.out.substr(r.out.find("  Targets:")), "  Targets: Claude Code CLI\n  [OK] Claude Code CLI: 해제됨\n");
  r = m.run({"--remove", "--target", "claude-code"});
  EXPECT_EQ(r.out.substr(r.out.find("  [OK]")), "  [OK] Claude Code CLI: 원래 없음\n");
  EXPECT_EQ(m.run({"--remove", "--target", "claude-code", "--non-interactive"}).out, "");
  EXPECT_EQ(m.run({"--target", "claude-code", "--non-interactive"}).out, "");

  // a failure in the quiet mode still says why, on the error stream
  write_bytes(m.home / ".claude.json", R"({"mcpServers": 5})");
  r = m.run({"--target", "claude-code", "--non-interactive"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err.rfind("  [ERROR] ", 0), 0u);
  r = m.run({"--target", "claude-code", "--json"});
  EXPECT_EQ(r.status, 1);
  // Under --json a failure during the work itself is a document on standard output, with exit
  // status 1 like the plain form.
  EXPECT_EQ(r.out.rfind(R"({"ok": false, "error": ")", 0), 0u);

  // a file-system failure is told in Korean with the path, never the library's English text
  fs::remove(m.home / ".claude.json");
  // A folder that is not empty now stands where the file belongs, so the file operation fails
  // whatever rights the user has.
  fs::create_directories(m.home / ".claude.json" / "inside");
  r = m.run({"--target", "claude-code", "--json"});
  EXPECT_EQ(r.status, 1);
  const std::string error = pyjson::loads(r.out)["error"].get<std::string>();
  // "filesystem error" is how the standard library's own exception text begins, so finding it
  // would mean that text had leaked into the message.
  EXPECT_EQ(error.find("filesystem error"), std::string::npos) << error;
  EXPECT_NE(error.find("설정 파일 작업에 실패했어요(" + (m.home / ".claude.json").string()), std::string::npos) << error;
}

TEST(SetupCommand, WindowsWithoutAppData) {
  FakeMachine m;
  m.platform = Platform::windows;
  // The target is named, so the missing variable is noticed only while registering, and the error
  // can be given as a JSON document.
  auto r = m.run({"--target", "claude-desktop", "--json"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "{\"ok\": false, \"error\": \"APPDATA environment variable not found.\"}\n");
  // Without a target, detection itself has to ask for the Claude Desktop path. It fails before
  // there is a report, so only the error stream speaks.
  r = m.run({"--json"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("APPDATA environment variable not found."), std::string::npos);
}

TEST(SetupCommand, CommandLineErrorsAndHelp) {
  FakeMachine m;
  // A target value outside the list, an unknown option and a second positional argument. These
  // misuses return 2, while failures of the work itself return 1.
  for (const auto& args : {std::vector<std::string>{"--target", "claude"}, std::vector<std::string>{"--bogus"},
                           std::vector<std::string>{"a", "b"}}) {
    const auto r = m.run(args);
    EXPECT_EQ(r.status, 2) << args[0];
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err, "");
  }
  const auto help = m.run({"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("Register priceloom in Claude config (Desktop and/or Code CLI)."), std::string::npos);
  EXPECT_NE(help.out.find("--non-interactive"), std::string::npos);
  // Neither the errors nor the help touched the home folder. A run that went on to register on
  // this empty machine would have created .config for Claude Desktop.
  EXPECT_FALSE(fs::exists(m.home / ".config"));
}

}  // namespace
}  // namespace priceloom::housekeeping::desktop_enroll
