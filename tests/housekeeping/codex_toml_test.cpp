/*
 * Checks that registering and removing a server edits a TOML config by text, leaving foreign
 * tables, comments and number spellings as they were. CodexToml runs configure and remove against
 * a fake machine and compares the config and its backup byte by byte. Where Python's tomlkit is
 * installed, tomlkit_check parses both files as a second opinion on what the edit changed. Because
 * the backup is taken before an edit, it serves as the "before" side, but the next operation
 * overwrites it, so comparisons must come first.
 */
#include <gtest/gtest.h>

#include <cstdio>

#include "enroll_fixture.h"
#include "housekeeping/toml_edit.h"
#include "platform/pytext.h"

namespace priceloom::housekeeping::desktop_enroll {
namespace {

using test::FakeMachine;
using test::mode_bits;
using test::read_bytes;
using test::write_bytes;

// A Codex file as people keep them: comments, trailing comments, inline tables, a hex integer,
// other servers, our old table with a sub-table, the legacy name and a text that looks like a header.
const std::string kRich = R"(# Codex configuration
model = "gpt-5"   # trailing comment
approval_policy = "on-request"

[profiles.fast]
model = "small"
flags = 0x1F
limits = { max = 10, min = 1 }

[mcp_servers.filings]
command = "npx"
args = ["-y", "filings-mcp"]
env = { TOKEN_FILE = "~/.filings" }

# our old entry, with a note
[mcp_servers.priceloom]
command = "old-priceloom"   # replaced
args = [
  "--old",
]
startup_timeout_sec = 30

[mcp_servers.priceloom.env]
DEBUG = "1"

[mcp_servers.stock-data]
command = "stock-data"

[[hooks]]
name = "a"
script = """
[mcp_servers.fake]
not a header
"""

[mcp_servers.last]
command = 'last'
)";

// Expects text with bare LF endings; a CR LF already present would gain a second CR.
std::string crlf(const std::string& lf) { return pytext::replace_all(lf, "\n", "\r\n"); }

// The exact bytes of a rendered table, ending in one line break. Blank lines around it belong to
// the surrounding file, so the expectations add them separately.
std::string our_table(const std::string& command) {
  return "[mcp_servers.priceloom]\ncommand = \"" + command + "\"\ndefault_tools_approval_mode = \"auto\"\n";
}

// Python's format-keeping TOML library, where the system Python has it: both files parsed, our
// servers taken out of each, the rest compared; and our table as it reads.
std::optional<std::string> tomlkit_check(const fs::path& before, const fs::path& after) {
  // No Python or no tomlkit means no second opinion: callers skip the check instead of failing.
  if (std::system("/usr/bin/python3 -c 'import tomlkit' >/dev/null 2>&1") != 0) return std::nullopt;
  // Our table is read before the servers are popped. Both names are taken out of both files,
  // because registration keeps stock-data while removal deletes it, and an emptied mcp_servers is
  // dropped so that its disappearance does not count as a difference.
  const std::string script =
      "import json, sys, tomlkit\n"
      "def load(p):\n"
      "    return tomlkit.parse(open(p, encoding='utf-8').read()).unwrap()\n"
      "a, b = load(sys.argv[1]), load(sys.argv[2])\n"
      "ours = (b.get('mcp_servers') or {}).get('priceloom')\n"
      "for d in (a, b):\n"
      "    s = d.get('mcp_servers')\n"
      "    if isinstance(s, dict):\n"
      "        for k in ('priceloom', 'stock-data'): s.pop(k, None)\n"
      "        if not s: d.pop('mcp_servers')\n"
      "print(json.dumps({'same': a == b, 'ours': ours}, sort_keys=True))\n";
  // The script travels in an environment variable that the shell expands inside double quotes, so
  // its own quotes need no escaping. The variable has to be set before popen starts the shell.
  const std::string command = "/usr/bin/python3 -c \"$PL_SCRIPT\" '" + before.string() + "' '" + after.string() + "'";
  ::setenv("PL_SCRIPT", script.c_str(), 1);
  std::string output;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, pipe)) > 0) output.append(buf, n);
    ::pclose(pipe);
  }
  // Includes the line break of Python's print, which the exact comparisons expect. If the pipe
  // cannot be opened the text is empty and those comparisons fail.
  return output;
}

class CodexToml : public ::testing::Test {
 protected:
  FakeMachine m;
  // The fake machine's home stands in for the user's, so no real configuration is touched.
  fs::path config = m.home / ".codex" / "config.toml";
  fs::path backup = m.home / ".codex" / "config.toml.backup";
  // Expected command text; SetUp places a program at this very path.
  std::string command = (m.install / "priceloom").string();
  void SetUp() override { FakeMachine::make_program(m.install / "priceloom"); }
  RegistrationRecord register_codex() {
    std::ostringstream sink;
    // One client is asked for, so the first record is the one that matters.
    return configure(m.host(), "priceloom", {"codex"}, true, sink)[0];
  }
  bool remove_codex() { return remove(m.host(), {"codex"})[0].removed; }
};

TEST_F(CodexToml, NewFile) {
  std::ostringstream out;
  const auto record = configure(m.host(), "priceloom", {"codex"}, false, out)[0];
  EXPECT_EQ(read_bytes(config), our_table(command));
  // There was no file before, hence nothing to back up.
  EXPECT_EQ(record.backup_path, std::nullopt);
  EXPECT_TRUE(record.legacy_removed.empty());
  EXPECT_EQ(out.str(), "\n  → Codex CLI\n  [OK] Config updated (key: priceloom)\n  Path:    " + config.string() +
                           "\n  Command: " + command + "\n");
}

TEST_F(CodexToml, RegistrationTouchesOnlyOurTable) {
  // The old table goes together with its env sub-table and the multi-line args, and the new one
  // takes its place under the same note. The header-like line inside the triple-quoted script must
  // survive, which a plain search for lines starting with a bracket would get wrong.
  const std::string expected = R"(# Codex configuration
model = "gpt-5"   # trailing comment
approval_policy = "on-request"

[profiles.fast]
model = "small"
flags = 0x1F
limits = { max = 10, min = 1 }

[mcp_servers.filings]
command = "npx"
args = ["-y", "filings-mcp"]
env = { TOKEN_FILE = "~/.filings" }

# our old entry, with a note
)" + our_table(command) + R"(
[mcp_servers.stock-data]
command = "stock-data"

[[hooks]]
name = "a"
script = """
[mcp_servers.fake]
not a header
"""

[mcp_servers.last]
command = 'last'
)";
  // The same edit has to hold for both line endings, with the new table written in the file's own
  // style.
  for (bool windows_file : {false, true}) {
    const std::string original = windows_file ? crlf(kRich) : kRich;
    write_bytes(config, original);
    ::chmod(config.c_str(), 0600);
    const auto record = register_codex();
    EXPECT_EQ(read_bytes(config), windows_file ? crlf(expected) : expected);
    // The backup is a byte copy of the original, not a re-rendered version.
    EXPECT_EQ(read_bytes(backup), original);
    // The config was set to 0600, and a backup with wider rights would expose what the owner had
    // closed.
    EXPECT_EQ(mode_bits(backup), 0600u);
    EXPECT_EQ(record.backup_path, backup.string());
    EXPECT_TRUE(record.legacy_removed.empty());  // the legacy table stays on registration
    if (auto check = tomlkit_check(backup, config)) {
      EXPECT_EQ(*check, R"({"ours": {"command": ")" + command + R"(", "default_tools_approval_mode": "auto"}, "same": true})" "\n");
    }
  }
}

TEST_F(CodexToml, RemovalTouchesOnlyOurTables) {
  write_bytes(config, crlf(kRich));
  EXPECT_TRUE(remove_codex());
  const std::string after = read_bytes(config);
  // Removal takes out both our table and the legacy stock-data one. The note above them stays and
  // now stands directly before the next table.
  EXPECT_EQ(after, crlf(R"(# Codex configuration
model = "gpt-5"   # trailing comment
approval_policy = "on-request"

[profiles.fast]
model = "small"
flags = 0x1F
limits = { max = 10, min = 1 }

[mcp_servers.filings]
command = "npx"
args = ["-y", "filings-mcp"]
env = { TOKEN_FILE = "~/.filings" }

# our old entry, with a note
[[hooks]]
name = "a"
script = """
[mcp_servers.fake]
not a header
"""

[mcp_servers.last]
command = 'last'
)"));
  EXPECT_EQ(read_bytes(backup), crlf(kRich));
  if (auto check = tomlkit_check(backup, config)) {
    EXPECT_EQ(*check, "{\"ours\": null, \"same\": true}\n");
  }

  // nothing of ours left: not rewritten, but backed up again
  write_bytes(config, "[mcp_servers.other]\ncommand = \"x\"\n");
  // Deleting the earlier backup makes sure that the one read below comes from this call.
  fs::remove(backup);
  EXPECT_FALSE(remove_codex());
  EXPECT_EQ(read_bytes(config), "[mcp_servers.other]\ncommand = \"x\"\n");
  EXPECT_EQ(read_bytes(backup), "[mcp_servers.other]\ncommand = \"x\"\n");
}

TEST_F(CodexToml, RegisterThenRemoveGivesTheFileBack) {
  // Covers the spots where the new table may land: an empty file, no final line break, extra blank
  // lines, a bare [mcp_servers] header, a sub-table followed by another table's comment, CR LF
  // endings, and non-ASCII text with a quoted key.
  const std::vector<std::string> files{
      "",
      "model = \"o3\"",  // no final line break
      "model = \"o3\"\n\n\n",
      "[mcp_servers]\n",
      "[mcp_servers]\nother = { command = \"x\" }\n\n[tui]\nnotifications = true\n",
      "model = \"o3\"\n[mcp_servers.a]\ncommand = \"a\"\n[mcp_servers.a.env]\nK = \"v\"\n# about tui\n[tui]\nx = 1\n",
      "[mcp_servers.a]\r\ncommand = \"a\"\r\n\r\n[profiles]\r\nx = 1.5e3\r\n",
      "title = \"제목\" # 한국어 주석\n[mcp_servers.'quoted name']\ncommand = \"q\"\n",
  };
  for (const auto& original : files) {
    write_bytes(config, original);
    register_codex();
    const std::string registered = read_bytes(config);
    EXPECT_NE(registered.find("[mcp_servers.priceloom]"), std::string::npos) << original;
    // This has to run before remove_codex, which backs up the registered file over the original.
    if (auto check = tomlkit_check(backup, config)) {
      EXPECT_NE(check->find("\"same\": true"), std::string::npos) << original << "\n---\n" << registered;
    }
    EXPECT_TRUE(remove_codex()) << original;
    // The one lasting change is a final line break where the file lacked it; an empty file comes
    // back empty.
    const std::string expected = original.empty() || original.back() == '\n' ? original : original + "\n";
    EXPECT_EQ(read_bytes(config), original == "" ? "" : expected) << original << "\n---\n" << registered;
  }
}

TEST_F(CodexToml, LineEndings) {
  write_bytes(config, "a = 1\n");
  register_codex();
  EXPECT_EQ(read_bytes(config).find('\r'), std::string::npos);
  EXPECT_TRUE(remove_codex());
  EXPECT_EQ(read_bytes(config), "a = 1\n");

  // mixed endings come back entirely in CR LF; a lone CR is read as a line end
  write_bytes(config, "a = 1\r\nb = 2\nc = 3\rd = 4\n");
  register_codex();
  // One CR LF is enough to make the whole file CR LF, the inserted table and the blank line before
  // it included.
  EXPECT_EQ(read_bytes(config), "a = 1\r\nb = 2\r\nc = 3\r\nd = 4\r\n\r\n" + crlf(our_table(command)));
}

TEST_F(CodexToml, OurTableIsReplacedWhole) {
  // Here the server is an inline value inside [mcp_servers], not a table with its own header. Only
  // that line goes, the dotted sibling stays, and the new table is placed before [x].
  write_bytes(config,
              "[mcp_servers]\npriceloom = { command = \"inline\" }\nother.command = \"dotted\"\n\n[x]\ny = 1\n");
  register_codex();
  EXPECT_EQ(read_bytes(config),
            "[mcp_servers]\nother.command = \"dotted\"\n\n" + our_table(command) + "\n[x]\ny = 1\n");
  write_bytes(config, "[mcp_servers.priceloom]\n# inner comment\ncommand = \"old\"\nextra = [1,\n  2]\n\n[after]\n");
  register_codex();
  // A comment inside our table and the continued array belong to it and go with it, while the
  // blank line before [after] stays.
  EXPECT_EQ(read_bytes(config), our_table(command) + "\n[after]\n");
}

TEST_F(CodexToml, BrokenFile) {
  const std::string broken = "[mcp_servers.other]\ncommand = \"keep me\"\n[[[ not toml\n";
  write_bytes(config, broken);
  // Removal does not touch a file it cannot parse, and makes no backup of it.
  EXPECT_FALSE(remove_codex());
  EXPECT_EQ(read_bytes(config), broken);
  EXPECT_FALSE(fs::exists(backup));

  std::ostringstream out;
  const auto first = configure(m.host(), "priceloom", {"codex"}, false, out)[0];
  // Registration has to write a new file, so the broken bytes are first kept under a numbered
  // name, apart from the ordinary backup that later runs overwrite.
  const fs::path copy = m.home / ".codex" / "config.toml.corrupted-1.backup";
  EXPECT_EQ(first.backup_path, copy.string());
  EXPECT_EQ(read_bytes(copy), broken);
  EXPECT_NE(out.str().find("[WARN] Existing config is corrupted. Creating new one."), std::string::npos);
  // First and last occurrence coincide, so the warning is printed exactly once.
  EXPECT_EQ(out.str().find("corrupted. Creating"), out.str().rfind("corrupted. Creating"));
  // Stops the test here if the list is empty, since front() would then be undefined.
  ASSERT_FALSE(first.warnings.empty());
  EXPECT_EQ(first.warnings.front(), "Existing config is corrupted. Creating new one.");
  EXPECT_EQ(read_bytes(config), our_table(command));
  // a second registration backs up the fresh file and leaves the broken bytes alone
  EXPECT_EQ(register_codex().backup_path, backup.string());
  EXPECT_EQ(read_bytes(copy), broken);
  EXPECT_EQ(read_bytes(backup), our_table(command));

  // A byte that is not valid UTF-8 also counts as broken; number 1 is taken, so this copy gets
  // number 2.
  write_bytes(config, "a = \"\xff\"\n");
  register_codex();
  EXPECT_EQ(read_bytes(m.home / ".codex" / "config.toml.corrupted-2.backup"), "a = \"\xff\"\n");
}

TEST_F(CodexToml, ShapesItWillNotEdit) {
  // Each text is valid TOML, but mcp_servers is a string, an array, an array of tables or an
  // inline table, none of which can be extended by a [mcp_servers.priceloom] header.
  for (const std::string text : {"mcp_servers = \"x\"\n", "mcp_servers = [1]\n", "[[mcp_servers]]\nname = \"a\"\n",
                                 "mcp_servers = { other = { command = \"x\" } }\n"}) {
    write_bytes(config, text);
    // Without this, the backup compared below could be left over from the previous round.
    fs::remove(backup);
    // The refusal is an exception raised after the backup is made and before the config is
    // written.
    EXPECT_THROW(register_codex(), Error) << text;
    EXPECT_EQ(read_bytes(config), text);
    EXPECT_EQ(read_bytes(backup), text);
  }
  // removal: a non-table is an error after the backup; an inline table without us is left alone
  write_bytes(config, "mcp_servers = 5\n");
  EXPECT_THROW(remove_codex(), Error);
  write_bytes(config, "mcp_servers = { other = { command = \"x\" } }\n");
  // An inline table that does not hold our server needs no edit, so removal reports nothing
  // removed instead of failing.
  EXPECT_FALSE(remove_codex());
  write_bytes(config, "mcp_servers = { priceloom = { command = \"x\" } }\n");
  // With our server inside the inline table an edit would be needed, so the same shape is now
  // refused and the file stays as it was.
  EXPECT_THROW(remove_codex(), Error);
  EXPECT_EQ(read_bytes(config), "mcp_servers = { priceloom = { command = \"x\" } }\n");
}

TEST(TomlEdit, RenderedTableParses) {
  // Backslashes, quotes, a tab and a line break have to be escaped to survive in a TOML string, as
  // a program path or argument may contain them.
  const toml_edit::ServerTable table{"C:\\Tools\\\"price\"\tloom.exe", std::vector<std::string>{"-c", "줄\n바꿈"}};
  const std::string text = toml_edit::render_server_table("priceloom", table);
  // Reading the text back with a real parser tests the meaning of the escapes, not one particular
  // spelling.
  const toml::table doc = toml::parse(text);
  EXPECT_EQ(doc["mcp_servers"]["priceloom"]["command"].value<std::string>(), table.command);
  EXPECT_EQ(doc["mcp_servers"]["priceloom"]["args"][1].value<std::string>(), "줄\n바꿈");
  EXPECT_EQ(doc["mcp_servers"]["priceloom"]["default_tools_approval_mode"].value<std::string>(), "auto");
}

}  // namespace
}  // namespace priceloom::housekeeping::desktop_enroll
