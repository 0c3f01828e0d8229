/*
 * Checks how the connection state is read, written, migrated and edited, in both of its versions.
 * Two readers are told apart: the lenient path turns a file it cannot use into defaults, while the
 * checked one returns nothing only for a missing file and raises with path and reason otherwise.
 * Version 2 is built by functions that take a state and return a changed one, and it is cleaned by
 * a sanitiser. The last tests fork real processes to show that locked updates all count and that a
 * killed writer leaves a whole file.
 */
#include "connections/state_file.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

#include "connections/test_util.h"
#include "platform/error.h"
#include "platform/files.h"
#include "platform/pyjson.h"

namespace priceloom::connections {
namespace {

using connections::test::read_bytes;
using connections::test::TempDir;
using connections::test::write_bytes;

Json parse(const std::string& text) { return pyjson::loads(text); }

class StateFileTest : public ::testing::Test {
 protected:
  // Must match the name state_path() builds, because tests place bytes here and then read them
  // through home().
  fs::path file() const { return dir_.path() / "broker_state.json"; }
  Home home() const { return dir_.path(); }
  TempDir dir_;
};

TEST_F(StateFileTest, WritesTheExactLayout) {
  Json state = default_state();
  state["active_provider"] = "kis";
  state["active_profile"] = "real";
  state["capability_results"] = Json{{"real", Json{{"kr_intraday", "available"}, {"메모", "한글 값"}}}};
  state["empty_list"] = Json::array();
  state["empty_map"] = Json::object();
  save_state(state, home());
  // Compared byte for byte: two-space indent, members in order, Korean text unescaped, empty
  // containers on one line and no newline at the end.
  EXPECT_EQ(read_bytes(file()),
            "{\n"
            "  \"connection_generation\": 0,\n"
            "  \"active_provider\": \"kis\",\n"
            "  \"active_profile\": \"real\",\n"
            "  \"data_source_mode\": \"legacy\",\n"
            "  \"capability_results\": {\n"
            "    \"real\": {\n"
            "      \"kr_intraday\": \"available\",\n"
            "      \"메모\": \"한글 값\"\n"
            "    }\n"
            "  },\n"
            "  \"empty_list\": [],\n"
            "  \"empty_map\": {}\n"
            "}");
  struct stat st {};
  ASSERT_EQ(::stat(file().c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions: owner read and write, nothing
  // for others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(connections::test::temporaries(dir_.path()), 0);
  // extra keys come back after the four fields, in file order
  EXPECT_EQ(load_state(home()), state);
}

TEST_F(StateFileTest, DamagedFilesReadAsDefaults) {
  // One bad member costs the whole file, not just that member: with generation 2 and mode "Auto"
  // the result is generation 0, not 2. A number has to be a non-negative integer, so -1, 1.5, "3"
  // and true all fail. A version-2 body and a byte order mark also end in defaults here.
  const std::string cases[] = {
      "[]",
      "\"text\"",
      "{\"connection_generation\": 1",
      std::string("{\"connection_generation\": 1, \"data_source_mode\": \"auto\", \"x\": \"\xff\"}"),
      "\xEF\xBB\xBF{\"connection_generation\": 1, \"data_source_mode\": \"auto\"}",
      "{\"connection_generation\": -1, \"data_source_mode\": \"auto\", \"capability_results\": {}}",
      "{\"connection_generation\": 1.5, \"data_source_mode\": \"auto\"}",
      "{\"connection_generation\": \"3\", \"data_source_mode\": \"auto\"}",
      "{\"connection_generation\": true, \"data_source_mode\": \"auto\"}",
      "{\"data_source_mode\": \"auto\", \"capability_results\": {\"real\": {}}}",
      "{\"connection_generation\": 2, \"data_source_mode\": \"Auto\"}",
      "{\"connection_generation\": 2}",
      "{\"connection_generation\": 2, \"data_source_mode\": \"auto\", \"active_provider\": 5}",
      "{\"connection_generation\": 2, \"data_source_mode\": \"auto\", \"active_profile\": [\"real\"]}",
      "{\"state_version\": 2, \"routing_generation\": 4, \"data_source_mode\": \"auto\", \"providers\": {}}",
      "",
  };
  for (const auto& c : cases) {
    write_bytes(file(), c);
    EXPECT_EQ(load_state(home()), default_state()) << c;
  }
  fs::remove(file());
  EXPECT_EQ(load_state(home()), default_state());
  // A folder in the file's place makes opening or reading fail, which must not reach the caller as
  // an exception.
  fs::create_directory(file());  // unreadable as a file
  EXPECT_EQ(load_state(home()), default_state());
}

TEST_F(StateFileTest, NullAndMissingPointersAreAccepted) {
  write_bytes(file(), "{\"data_source_mode\": \"broker_first\", \"connection_generation\": 3, \"active_provider\": null}");
  // The missing active_profile is filled in as null and the known members come back in their fixed
  // order, whatever order the file had. capability_results is not invented when absent.
  EXPECT_EQ(load_state(home()).dump(),
            R"({"connection_generation":3,"active_provider":null,"active_profile":null,"data_source_mode":"broker_first"})");
}

TEST_F(StateFileTest, HomeRules) {
  // Points HOME at the temporary folder, so the default path cannot lead to the real state of
  // whoever runs the tests.
  connections::test::EnvGuard user_home("HOME", dir_.path().c_str());
  {
    connections::test::EnvGuard unset("PRICELOOM_HOME", nullptr);
    EXPECT_EQ(state_path(), dir_.path() / ".priceloom" / "broker_state.json");
    EXPECT_EQ(load_state(), default_state());
  }
  {
    connections::test::EnvGuard empty("PRICELOOM_HOME", "");
    // An empty variable counts as unset; otherwise the state would land relative to the working
    // directory.
    EXPECT_EQ(state_path(), dir_.path() / ".priceloom" / "broker_state.json");
  }
  connections::test::EnvGuard set("PRICELOOM_HOME", "relative/home");
  // A relative home is used as it stands and not made absolute. An explicit argument, as on the
  // next line, wins over the variable.
  EXPECT_EQ(state_path(), fs::path("relative/home/broker_state.json"));
  EXPECT_EQ(state_path(fs::path("/explicit")), fs::path("/explicit/broker_state.json"));
}

TEST_F(StateFileTest, BumpGeneration) {
  const Json state{{"connection_generation", 4}, {"other", "x"}};
  const Json bumped = bump_generation(state);
  EXPECT_EQ(bumped.dump(), R"({"connection_generation":5,"other":"x"})");
  // The argument keeps its 4, so a caller can hold on to the old state while saving the bumped
  // copy.
  EXPECT_EQ(state["connection_generation"], 4);
  // A missing counter counts as 0, so the first bump gives 1.
  EXPECT_EQ(bump_generation(Json::object()).dump(), R"({"connection_generation":1})");
}

TEST_F(StateFileTest, FailedWritesLeaveTheOldFile) {
  const fs::path nested = dir_.path() / "a" / "b";
  save_state(default_state(), nested);  // missing parents are created
  EXPECT_EQ(load_state(nested), default_state());

  save_state(Json{{"connection_generation", 1}, {"data_source_mode", "auto"}}, home());
  const std::string before = read_bytes(file());
  // text that is not UTF-8 cannot be encoded: nothing is written
  EXPECT_THROW(save_state(Json{{"bad", "\xff"}}, home()), InvalidValueError);
  // The old bytes are still there because encoding fails before the target is touched.
  EXPECT_EQ(read_bytes(file()), before);
  EXPECT_EQ(connections::test::temporaries(dir_.path()), 0);

  // the rename fails: the error reaches the caller and no temporary file stays
  files::testing::set_before_rename_hook([](const fs::path&) {
    // Stands in for a rename the system refuses, at the point where the new content is ready but
    // not yet in place.
    throw fs::filesystem_error("rename refused", std::make_error_code(std::errc::permission_denied));
  });
  EXPECT_THROW(save_state(default_state(), home()), fs::filesystem_error);
  // The hook is set through a free function and would outlive this test, so it has to be taken off
  // before later saves.
  files::testing::set_before_rename_hook(nullptr);
  EXPECT_EQ(read_bytes(file()), before);
  EXPECT_EQ(connections::test::temporaries(dir_.path()), 0);
}

// A state file kept as a link to a regular file (among dotfiles) is read and written through,
// and the link stays. One that is there but cannot be read is no "missing file" for the
// checked reader, which names the file and the reason.
TEST_F(StateFileTest, LinksAreReadThroughAndUnreadableFilesAreNoMissingFile) {
  const fs::path kept = dir_.path() / "dotfiles" / "state.json";
  write_bytes(kept, R"({"connection_generation": 4, "data_source_mode": "auto"})");
  fs::create_symlink(kept, file());
  EXPECT_EQ(load_state(home())["connection_generation"], 4);
  save_state(Json{{"connection_generation", 5}, {"data_source_mode", "auto"}}, home());
  // symlink_status looks at the link itself. A save that renamed onto the link's own path would
  // leave a regular file here and the old content in the dotfiles folder.
  EXPECT_TRUE(fs::is_symlink(fs::symlink_status(file())));
  EXPECT_EQ(parse(read_bytes(kept))["connection_generation"], 5);
  EXPECT_EQ(read_state_file_checked(home()), parse(read_bytes(kept)));

  write_bytes(kept, "{not json");
  EXPECT_THROW(read_state_file_checked(home()), StateFileUnreadable);
  fs::remove(file());
  // An empty optional stands for "no file" alone; the broken file two lines up had to raise.
  EXPECT_EQ(read_state_file_checked(home()), std::nullopt);  // missing

  // make puts one kind of obstacle at file(), and reason is the part of the message that has to
  // name it.
  struct Case {
    const char* name;
    std::function<void()> make;
    const char* reason;
  };
  // The type has to be checked before reading: opening a fifo for reading would wait for a writer,
  // and /dev/zero has no end. A dangling link gets a reason of its own, since to a plain existence
  // check it looks like a missing file. MAX_STATE_BYTES + 1 is the smallest size over the limit.
  const std::vector<Case> cases{
      {"folder", [&] { fs::create_directory(file()); }, "일반 파일이 아니에요"},
      {"fifo", [&] { ASSERT_EQ(::mkfifo(file().c_str(), 0600), 0); }, "일반 파일이 아니에요"},
      {"link to a device", [&] { fs::create_symlink("/dev/zero", file()); }, "일반 파일이 아니에요"},
      {"dangling link", [&] { fs::create_symlink(dir_.path() / "gone.json", file()); }, "링크가 가리키는 파일이 없어요"},
      {"too large", [&] { write_bytes(file(), std::string(MAX_STATE_BYTES + 1, ' ')); }, "파일이 너무 커요"},
  };
  for (const auto& c : cases) {
    // Clears whatever the last case left, folder or link alike. For a link only the link is
    // removed, not what it points to.
    fs::remove_all(file());
    c.make();
    try {
      (void)read_state_file_checked(home());
      ADD_FAILURE() << c.name;
    } catch (const StateFileUnreadable& e) {
      // The path in the message is the one the user knows, file(), even where it is a link to
      // something else.
      EXPECT_NE(e.message().find(file().string()), std::string::npos) << c.name << ": " << e.message();
      EXPECT_NE(e.message().find(c.reason), std::string::npos) << c.name << ": " << e.message();
    }
    // The lenient reader gives nothing for the same obstacles and does not raise.
    EXPECT_EQ(read_state_file(home()), std::nullopt) << c.name;  // the server's reader: defaults
  }
  fs::remove_all(file());
  fs::create_symlink(dir_.path() / "gone.json", file());
  // Saving refuses too: it neither creates the missing target nor replaces the link with a file.
  EXPECT_THROW(save_state(default_state(), home()), StateFileUnreadable);
  EXPECT_TRUE(fs::is_symlink(fs::symlink_status(file())));
}

// Bytes that are no state of this build (damaged, or a newer version's) are unreadable for the
// checked reader, with what is wrong; a missing file, version-1 files and version 2 read.
TEST_F(StateFileTest, DamagedAndNewerFilesAreUnreadableNotEmpty) {
  // A complete and valid version-2 text. The first cases damage it by cutting or adding bytes, and
  // it appears whole in the readable list below.
  const std::string v2 =
      R"({"state_version": 2, "routing_generation": 4, "primary_provider": "kis", "data_source_mode": "auto", "providers": {"kis": {"generation": 1, "lifecycle": "connected", "active_profile": "real", "profiles": {"real": {"credential_ref": "r1", "verified": true, "verified_at": null, "capabilities": {"auth": "ok"}}}}}, "pending_operations": []})";
  // The valid first members of a version-2 object without its braces, so a case can add its own
  // providers and journal and break just one thing.
  const std::string head = R"("state_version": 2, "routing_generation": 1, "primary_provider": null, "data_source_mode": "auto")";
  struct Case {
    const char* name;
    std::string bytes;
    const char* reason;
  };
  const std::vector<Case> cases{
      {"cut in half", v2.substr(0, v2.size() / 2), "손상된 JSON이에요: "},
      {"one byte appended", v2 + "x", "손상된 JSON이에요: Extra data: line 1 column "},
      {"last brace missing", v2.substr(0, v2.size() - 1), "손상된 JSON이에요: Expecting ',' delimiter: line 1 column "},
      {"byte order mark", "\xEF\xBB\xBF" + v2, "UTF-8 BOM"},
      {"not UTF-8", R"({"state_version": 2, "x": ")" + std::string("\xff") + "\"}", "UTF-8 텍스트가 아니에요"},
      {"empty", "", "손상된 JSON이에요: Expecting value: line 1 column 1 (char 0)"},
      {"second line", "{\n  \"state_version\": 2,\n  oops\n}", "line 3 column 3"},
      {"no object", "[1, 2]", "JSON 객체가 아니에요"},
      {"newer version", R"({"state_version": 3, "routing_generation": 0, "data_source_mode": "auto"})",
       "새로운 버전이 쓴 파일이에요: state_version 3, 이 버전은 2까지 읽어요"},
      {"unknown version", R"({"state_version": "2", "routing_generation": 0, "data_source_mode": "auto"})",
       "알 수 없는 state_version이에요: \"2\""},
      {"version-2 head", R"({"state_version": 2, "routing_generation": -1, "primary_provider": null, "data_source_mode": "auto", "providers": {}, "pending_operations": []})",
       "/routing_generation (0 이상의 정수여야 해요)"},
      {"providers no object", "{" + head + R"(, "providers": [], "pending_operations": []})", "/providers (객체여야 해요)"},
      {"journal missing", "{" + head + R"(, "providers": {}})", "/pending_operations (항목이 없어요)"},
      // a member of a known name with the wrong type, at any depth
      {"a verdict of another type", "{" + head + R"(, "providers": {"kis": {"generation": 1, "lifecycle": "connected", "active_profile": null, "profiles": {"real": {"credential_ref": null, "verified": false, "verified_at": null, "capabilities": {"auth": 5, "kr_flow": 5}}}}}, "pending_operations": []})",
       "/providers/kis/profiles/real/capabilities/auth (64자 이하 텍스트여야 해요)"},
      {"a journal op of another type", "{" + head + R"(, "providers": {}, "pending_operations": [{"op": 5, "note": "x"}]})",
       "/pending_operations/0/op (256자 이하 텍스트여야 해요)"},
      // a version-2 body is never read as version 1, whatever its state_version says
      {"version 2 without state_version", R"({"routing_generation": 1, "primary_provider": null, "data_source_mode": "auto", "providers": {}, "pending_operations": []})",
       "/state_version (항목이 없어요(버전 2 항목 routing_generation이 있어요))"},
      {"version 2 without state_version, with a generation", R"({"connection_generation": 3, "routing_generation": 1, "primary_provider": null, "data_source_mode": "auto", "providers": {}, "pending_operations": []})",
       "/state_version (항목이 없어요(버전 2 항목 routing_generation이 있어요))"},
      {"version 2 without state_version, with an active provider", R"({"active_provider": "kis", "connection_generation": 0, "primary_provider": "kis", "data_source_mode": "auto", "providers": {}})",
       "/state_version (항목이 없어요(버전 2 항목 primary_provider이 있어요))"},
      {"version 1 stated on a version-2 body", "{" + std::string(R"("state_version": 1, "connection_generation": 2, "routing_generation": 1, "primary_provider": null, "data_source_mode": "auto")") + R"(, "providers": {}, "pending_operations": []})",
       "/state_version (버전 1이라고 적혀 있지만 버전 2 항목(routing_generation)이 있어요)"},
      {"version 1 with a journal", R"({"connection_generation": 3, "data_source_mode": "auto", "pending_operations": []})",
       "/state_version (항목이 없어요(버전 2 항목 pending_operations가 있어요))"},
      {"an empty object", "{}", "/connection_generation (항목이 없어요)"},
      {"version 1 without its mode", R"({"connection_generation": 3})", "/data_source_mode (항목이 없어요)"},
      {"version 1 with a negative generation", R"({"connection_generation": -1, "data_source_mode": "auto"})",
       "/connection_generation (0 이상의 정수여야 해요)"},
      {"version 1 with a provider of another type", R"({"connection_generation": 1, "data_source_mode": "auto", "active_provider": 5})",
       "/active_provider (텍스트나 null이어야 해요)"},
      {"version 1 with capability results of another type",
       R"({"connection_generation": 1, "data_source_mode": "auto", "capability_results": {"real": "ok"}})",
       "/capability_results/real (객체여야 해요)"},
  };
  for (const auto& c : cases) {
    write_bytes(file(), c.bytes);
    try {
      (void)read_state_file_checked(home());
      ADD_FAILURE() << c.name;
    } catch (const StateFileUnreadable& e) {
      // The prefix fixes the opening words, the full path and the bracket; what follows is matched
      // by the next check.
      EXPECT_EQ(e.message().rfind("연결 상태 파일을 읽을 수 없어요: " + file().string() + " (", 0), 0u) << c.name;
      EXPECT_NE(e.message().find(c.reason), std::string::npos) << c.name << ": " << e.message();
    }
    // Reading must not repair or replace the file, so the damaged bytes stay for the user to
    // recover.
    EXPECT_EQ(read_bytes(file()), c.bytes) << c.name;
  }
  // Both versions, with and without additions. Unknown names are skipped with whatever lies below
  // them: "paper": 7 is no error although a known profile has to be an object, and the odd
  // provider id "a/b~c" may be empty.
  const std::vector<std::string> readable{
      v2,
      R"({"connection_generation": 3, "active_provider": "kis", "active_profile": "real", "data_source_mode": "auto"})",
      R"({"state_version": 1, "connection_generation": 3, "data_source_mode": "auto"})",
      R"({"connection_generation": 0, "data_source_mode": "legacy", "capability_results": {"real": {"auth": "ok"}}, "x": [1]})",
      // what a newer build adds is read past
      "{" + head + R"(, "providers": {"a/b~c": {}, "foo": 1}, "pending_operations": [{"op": "rotate", "note": [1]}], "note": 1})",
      "{" + head + R"(, "providers": {"kis": {"generation": 1, "lifecycle": "connected", "active_profile": "paper", "note": {}, "profiles": {"paper": 7, "real": {"credential_ref": null, "verified": false, "verified_at": null, "capabilities": {"kr_flow": {"v": 2}}, "label": "주계좌"}}}}, "pending_operations": []})",
  };
  for (const auto& bytes : readable) {
    write_bytes(file(), bytes);
    // The content is handed over as parsed, unknown members included; nothing is sanitised or
    // filled in at this stage.
    EXPECT_EQ(read_state_file_checked(home()), parse(bytes)) << bytes;
  }
  // the version-1 files still become version 2 as before
  write_bytes(file(), readable[1]);
  // Relies on the list's order: readable[1] is the version-1 file with kis/real active and
  // generation 3, and that 3 becomes the routing generation.
  const Json migrated = state_v2_from(read_state_file_checked(home()));
  EXPECT_EQ(migrated["providers"]["kis"]["profiles"]["real"]["credential_ref"], "legacy");
  EXPECT_EQ(migrated["routing_generation"], 3);
  fs::remove(file());
  EXPECT_EQ(read_state_file_checked(home()), std::nullopt);
}

// --- version 2 ---

class StateFileV2Test : public StateFileTest {
 protected:
  // The pairs named here are the released ones. us_intraday is left out for kis, although the
  // product's registry releases it, so that the tests can see a capability that is available but
  // not released.
  ProviderRegistry reg_ = connections::test::test_registry({{"kis", "kr_intraday"}, {"kiwoom", "kr_intraday"}, {"kiwoom", "us_intraday"}});
};

TEST_F(StateFileV2Test, DefaultsAreFresh) {
  Json a = load_state_v2(home(), reg_);
  EXPECT_EQ(a, default_state_v2());
  EXPECT_EQ(a.dump(),
            R"({"state_version":2,"routing_generation":0,"primary_provider":null,"data_source_mode":"legacy","providers":{},"pending_operations":[]})");
  // Changes the returned value and loads again: if the defaults were one shared object, "x" would
  // turn up in the second result.
  a["providers"]["x"] = 1;
  EXPECT_EQ(load_state_v2(home(), reg_)["providers"], Json::object());
}

TEST_F(StateFileV2Test, MigratesVersionOne) {
  struct Case {
    const char* file;
    const char* want;
  } cases[] = {
      {R"({"connection_generation": 7, "active_provider": "kis", "active_profile": "real", "data_source_mode": "auto",
          "capability_results": {"real": {"kr_intraday": "available"}}})",
       R"({"state_version":2,"routing_generation":7,"primary_provider":"kis","data_source_mode":"auto","providers":{"kis":{"generation":7,"lifecycle":"connected","active_profile":"real","profiles":{"real":{"credential_ref":"legacy","verified":true,"verified_at":null,"capabilities":{"kr_intraday":"available","auth":"ok"}}}}},"pending_operations":[]})"},
      // the active profile without results still becomes a profile; a kept "auth" stays
      {R"({"connection_generation": 2, "active_provider": "kis", "active_profile": "demo", "data_source_mode": "legacy",
          "capability_results": {"real": {"auth": "failed", "bogus": "x"}}})",
       R"({"state_version":2,"routing_generation":2,"primary_provider":"kis","data_source_mode":"legacy","providers":{"kis":{"generation":2,"lifecycle":"connected","active_profile":"demo","profiles":{"real":{"credential_ref":"legacy","verified":true,"verified_at":null,"capabilities":{"auth":"failed"}},"demo":{"credential_ref":"legacy","verified":true,"verified_at":null,"capabilities":{"auth":"ok"}}}}},"pending_operations":[]})"},
      {R"({"connection_generation": 3, "active_provider": null, "active_profile": null, "data_source_mode": "broker_first"})",
       R"({"state_version":2,"routing_generation":3,"primary_provider":null,"data_source_mode":"broker_first","providers":{},"pending_operations":[]})"},
      // what the version-1 file holds beside its own members goes on as found
      {R"({"connection_generation": 3, "note": {"by": "newer"}, "data_source_mode": "auto", "capability_results": {}})",
       R"({"state_version":2,"routing_generation":3,"primary_provider":null,"data_source_mode":"auto","providers":{},"pending_operations":[],"note":{"by":"newer"}})"},
      {R"({"connection_generation": 3, "active_provider": "kis", "active_profile": "paper", "data_source_mode": "auto"})",
       R"({"state_version":2,"routing_generation":3,"primary_provider":null,"data_source_mode":"auto","providers":{},"pending_operations":[]})"},
      {R"({"connection_generation": 3, "active_provider": "kiwoom", "active_profile": "real", "data_source_mode": "auto"})",
       R"({"state_version":2,"routing_generation":3,"primary_provider":null,"data_source_mode":"auto","providers":{},"pending_operations":[]})"},
      // a state_version other than the number 2 goes through the version-1 rules
      {R"({"state_version": 3, "routing_generation": 5, "data_source_mode": "auto", "providers": {}})",
       R"({"state_version":2,"routing_generation":0,"primary_provider":null,"data_source_mode":"legacy","providers":{},"pending_operations":[]})"},
      {R"({"state_version": "2", "routing_generation": 5, "data_source_mode": "auto", "providers": {}})",
       R"({"state_version":2,"routing_generation":0,"primary_provider":null,"data_source_mode":"legacy","providers":{},"pending_operations":[]})"},
      {"[1, 2]",
       R"({"state_version":2,"routing_generation":0,"primary_provider":null,"data_source_mode":"legacy","providers":{},"pending_operations":[]})"},
  };
  for (const auto& c : cases) {
    write_bytes(file(), c.file);
    // Comparing dumps checks the order of the members as well as their values.
    EXPECT_EQ(load_state_v2(home(), reg_).dump(), c.want) << c.file;
  }
}

TEST_F(StateFileV2Test, SanitiserDrops) {
  // Each text sits at a limit: references may have 128 characters, verdicts 64 and journal texts
  // 256. So 129, 65 and 257 are one too long, and the 256 characters of long256 just fit.
  const std::string ref129(129, 'r');
  const std::string verdict65(65, 'v');
  const std::string long256(256, 'x');
  const std::string long257(257, 'x');
  // What happens depends on where the bad value sits. real loses its place because of its
  // reference, and active_profile then points at nothing and becomes null. demo stays, with "yes"
  // turned into false and 5 into null. A bad generation or lifecycle removes the whole provider,
  // so kiwoom and toss go. Journal entries without a usable op go, while the one with a long
  // created_at loses only that member.
  const Json raw = parse(R"({"state_version": 2, "routing_generation": 9, "primary_provider": "ghost",
    "data_source_mode": "auto", "extra": 1,
    "providers": {
      "ghost": {"generation": 1, "lifecycle": "connected", "active_profile": null, "profiles": {}},
      "kis": {"generation": 2, "lifecycle": "connected", "active_profile": "real", "extra": true, "profiles": {
        "real": {"credential_ref": ")" + ref129 + R"(", "verified": true},
        "demo": {"credential_ref": "한글참조", "verified": "yes", "verified_at": 5,
                 "capabilities": {"auth": "ok", "kr_intraday": ")" + verdict65 + R"(", "kr_daily": "available", "other": "x"}},
        "paper": {"credential_ref": null, "verified": true}}},
      "kiwoom": {"generation": -1, "lifecycle": "connected", "profiles": {}},
      "toss": {"generation": 0, "lifecycle": "paused", "profiles": {}}},
    "pending_operations": [{"profile": "real"}, {"op": ""}, "x",
      {"op": "stage", "provider": "kis", "extra": "y", "created_at": ")" + long257 + R"(", "profile": ")" + long256 + R"("}]})");
  // known members of another type or out of range go; what this build does not know stays
  const Json want = parse(R"({"state_version": 2, "routing_generation": 9, "primary_provider": "ghost",
    "data_source_mode": "auto",
    "providers": {
      "ghost": {"generation": 1, "lifecycle": "connected", "active_profile": null, "profiles": {}},
      "kis": {"generation": 2, "lifecycle": "connected", "active_profile": null, "profiles": {
        "demo": {"credential_ref": "한글참조", "verified": false, "verified_at": null,
                 "capabilities": {"auth": "ok", "kr_daily": "available", "other": "x"}},
        "paper": {"credential_ref": null, "verified": true}}, "extra": true}},
    "pending_operations": [{"op": "stage", "provider": "kis", "extra": "y", "profile": ")" + long256 + R"("}],
    "extra": 1})");
  EXPECT_EQ(sanitize_v2(raw, reg_), want);

  for (const char* top : {R"({"state_version": 2, "routing_generation": -1, "data_source_mode": "auto"})",
                          R"({"state_version": 2, "routing_generation": 1, "data_source_mode": "fast"})",
                          R"({"state_version": 2, "routing_generation": 1.0, "data_source_mode": "auto"})"}) {
    // A bad member at the top leaves nothing to build on, so the result is the plain default. 1.0
    // fails as well, since the number has to be written as an integer.
    EXPECT_EQ(sanitize_v2(parse(top), reg_), default_state_v2()) << top;
  }
  // array or object pointers become null
  Json odd = parse(R"({"routing_generation": 1, "data_source_mode": "auto", "primary_provider": ["kis"],
    "providers": {"kis": {"generation": 0, "lifecycle": "connected", "active_profile": {"x": 1},
                          "profiles": {"real": {"credential_ref": "r1", "verified": true}}}}})");
  const Json clean = sanitize_v2(odd, reg_);
  // Only the pointer is cleared; the bad type does not cost the rest of the state.
  EXPECT_TRUE(clean["primary_provider"].is_null());
  EXPECT_TRUE(clean["providers"]["kis"]["active_profile"].is_null());
}

TEST_F(StateFileV2Test, ConnectAndPrimaryGenerations) {
  // The updates differ only in their reference, which shows later which connection a stored
  // profile came from.
  auto update = [](const char* ref) {
    return ProfileUpdate{ref, true, "2026-01-02T03:04:05Z", Json{{"auth", "ok"}, {"kr_intraday", "available"}}};
  };
  Json s = connect_profile_v2(default_state_v2(), "kis", "real", update("r1"), reg_);
  EXPECT_EQ(s["primary_provider"], "kis");
  // Both counters start at 0. Connecting raises the routing generation and the provider's own, and
  // the first connection also sets the primary.
  EXPECT_EQ(s["routing_generation"], 1);
  EXPECT_EQ(s["providers"]["kis"]["generation"], 1);
  s = connect_profile_v2(s, "kis", "demo", update("r2"), reg_);
  EXPECT_EQ(s["providers"]["kis"]["generation"], 2);
  EXPECT_EQ(s["providers"]["kis"]["active_profile"], "demo");
  EXPECT_EQ(s["providers"]["kis"]["profiles"].size(), 2u);
  s = connect_profile_v2(s, "kiwoom", "real", update("r3"), reg_);
  EXPECT_EQ(s["primary_provider"], "kis");  // only the first connected provider becomes primary
  // Three connections so far make 3, of which kis counts two for itself.
  EXPECT_EQ(s["routing_generation"], 3);
  // reconnecting a profile replaces it in its place
  const Json before = s;
  s = connect_profile_v2(s, "kis", "real", update("r4"), reg_);
  // real was connected first and is still first after the reconnection; removing and adding it
  // again would have put it behind demo.
  EXPECT_EQ(s["providers"]["kis"]["profiles"].begin().key(), "real");
  EXPECT_EQ(s["providers"]["kis"]["profiles"]["real"]["credential_ref"], "r4");
  EXPECT_EQ(before["providers"]["kis"]["profiles"]["real"]["credential_ref"], "r1");  // argument unchanged

  s = set_primary_v2(s, "kiwoom", reg_);
  EXPECT_EQ(s["primary_provider"], "kiwoom");
  // Three connections, the reconnection and this change make 5.
  EXPECT_EQ(s["routing_generation"], 5);
  // Choosing a primary is a matter of routing only, so the provider's own generation stays at 1.
  EXPECT_EQ(s["providers"]["kiwoom"]["generation"], 1);
  s = set_primary_v2(s, "kiwoom", reg_);
  // Naming the same primary again still counts as a change.
  EXPECT_EQ(s["routing_generation"], 6);

  // Returns the refusal's text, or "accepted" when nothing is thrown, so that a missing refusal
  // shows up as a plain mismatch.
  auto message = [&](const Json& state, const char* provider) {
    try {
      set_primary_v2(state, provider, reg_);
    } catch (const InvalidValueError& e) {
      return e.message();
    }
    return std::string("accepted");
  };
  EXPECT_EQ(message(s, "toss"), "연결되지 않은 공급자는 primary가 될 수 없습니다: toss");
  // An unverified profile may be connected, but it does not qualify its provider as primary.
  Json unverified = connect_profile_v2(s, "toss", "real", ProfileUpdate{"r5", false, nullptr, Json::object()}, reg_);
  EXPECT_EQ(message(unverified, "toss"), "검증된 프로필이 없는 공급자는 primary가 될 수 없습니다: toss");
  Json disabled = s;
  // kiwoom still has its verified profile here, so the "not connected" text shows that the
  // lifecycle alone is enough to refuse.
  disabled["providers"]["kiwoom"]["lifecycle"] = "disabled_pending_cleanup";
  EXPECT_EQ(message(disabled, "kiwoom"), "연결되지 않은 공급자는 primary가 될 수 없습니다: kiwoom");

  try {
    connect_profile_v2(s, "toss", "demo", update("r6"), reg_);
    ADD_FAILURE();
  } catch (const InvalidValueError& e) {
    // toss is a known provider without a demo profile, which gives a different error from the
    // unknown provider below.
    EXPECT_EQ(e.message(), "toss가 지원하지 않는 프로필: demo");
  }
  EXPECT_THROW(connect_profile_v2(s, "nobroker", "real", update("r7"), reg_), UnknownProviderError);
  // a reference longer than 128 characters disappears when written
  Json long_ref = connect_profile_v2(default_state_v2(), "kis", "real", update(std::string(129, 'x').c_str()), reg_);
  // connect_profile_v2 took the 129 characters without complaint; the limit takes effect on the
  // way through save and load.
  save_state_v2(long_ref, home(), reg_);
  const Json stored = load_state_v2(home(), reg_);
  EXPECT_TRUE(stored["providers"]["kis"]["profiles"].empty());
  // With its profile gone the pointer has nothing to name, so it is null, while the entry for kis
  // itself stays.
  EXPECT_TRUE(stored["providers"]["kis"]["active_profile"].is_null());
}

TEST_F(StateFileV2Test, CapabilityRecords) {
  // A capability is true only if its verdict is "available" and it is released. Available but not
  // released gives false with the state "verifying"; "unavailable" becomes "unsupported";
  // "unverified" or no verdict at all becomes "unknown". The daily keys have no state member, and
  // kr_daily stays false here even with an "available" verdict.
  struct Case {
    const char* caps;
    const char* want;
  } cases[] = {
      {R"({"kr_intraday": "available", "us_intraday": "available"})",
       R"({"connected":true,"kr_intraday":true,"us_intraday":false,"kr_daily":false,"us_daily":false,"kr_intraday_state":"available","us_intraday_state":"verifying"})"},
      {R"({"kr_intraday": "unavailable", "us_intraday": "unverified", "kr_daily": "available"})",
       R"({"connected":true,"kr_intraday":false,"us_intraday":false,"kr_daily":false,"us_daily":false,"kr_intraday_state":"unsupported","us_intraday_state":"unknown"})"},
      {"{}",
       R"({"connected":true,"kr_intraday":false,"us_intraday":false,"kr_daily":false,"us_daily":false,"kr_intraday_state":"unknown","us_intraday_state":"unknown"})"},
  };
  // The whole record for a provider that does not count as connected; old verdicts must not show
  // through in the states either.
  const char* all_off =
      R"({"connected":false,"kr_intraday":false,"us_intraday":false,"kr_daily":false,"us_daily":false,"kr_intraday_state":"unknown","us_intraday_state":"unknown"})";
  for (const auto& c : cases) {
    Json s = connect_profile_v2(default_state_v2(), "kis", "real", ProfileUpdate{"r1", true, nullptr, parse(c.caps)}, reg_);
    EXPECT_EQ(provider_capabilities_v2(s, "kis", reg_).dump(), c.want) << c.caps;
    Json disabled = s;
    // Each copy breaks one condition and leaves the verdicts in place: first the lifecycle, then
    // the verified flag. The last check asks for a provider that was not connected at all.
    disabled["providers"]["kis"]["lifecycle"] = "disabled_pending_cleanup";
    EXPECT_EQ(provider_capabilities_v2(disabled, "kis", reg_).dump(), all_off);
    Json unverified = s;
    unverified["providers"]["kis"]["profiles"]["real"]["verified"] = false;
    EXPECT_EQ(provider_capabilities_v2(unverified, "kis", reg_).dump(), all_off);
    EXPECT_EQ(provider_capabilities_v2(s, "kiwoom", reg_).dump(), all_off);
  }
  // the product's gate: kiwoom's us_intraday is released, every daily key is closed
  Json s = connect_profile_v2(default_state_v2(), "kiwoom", "real",
                              ProfileUpdate{"r1", true, nullptr, parse(R"({"us_intraday": "available", "us_daily": "available"})")});
  // No registry is passed here, so the product's own catalogue decides: us_intraday opens, while
  // us_daily stays false despite its verdict.
  EXPECT_EQ(provider_capabilities_v2(s, "kiwoom").dump(),
            R"({"connected":true,"kr_intraday":false,"us_intraday":true,"kr_daily":false,"us_daily":false,"kr_intraday_state":"unknown","us_intraday_state":"available"})");
}

// --- processes ---

int counter_of(const Home& home) {
  // Reads through the lenient path, so a file broken by the writers would show up as counter 0.
  const Json s = load_state_v2(home);
  return static_cast<int>(s["routing_generation"].get<std::int64_t>());
}

TEST_F(StateFileV2Test, LockedRoundsFromTwoProcessesAllCount) {
  save_state_v2(default_state_v2(), home());
  std::vector<pid_t> children;
  // Two processes and not threads, because the lock has to hold between separate programs working
  // on the same home.
  for (int c = 0; c < 2; ++c) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // The child reports through its exit code, since a failed expectation in its copy of the
      // test would not reach the parent. It leaves by _exit, which skips the destructors of the
      // inherited fixture and keeps the child from going on with the test run.
      int code = 0;
      try {
        for (int i = 0; i < 200; ++i) {
          // Taken before the load and held until the end of the round, after the save. If it
          // covered only the save, both children could read 7 and both write 8, and one round
          // would be lost.
          auto lock = lock_state(home());
          Json s = load_state_v2(home());
          s["routing_generation"] = s["routing_generation"].get<std::int64_t>() + 1;
          save_state_v2(s, home());
        }
      } catch (...) {
        code = 1;
      }
      ::_exit(code);
    }
    children.push_back(pid);
  }
  // Waits for both children before the counter is read; a child ended by a signal fails the check
  // just like one that returned 1.
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  // 2 children times 200 rounds; a lower number means an update was overwritten.
  EXPECT_EQ(counter_of(home()), 400);
}

TEST_F(StateFileV2Test, KilledWriterLeavesAWholeFile) {
  // a large state, so a save takes long enough to be interrupted in the middle
  Json big = default_state_v2();
  // Each entry needs a non-empty op, or the sanitiser would drop it and the count of 2000 at the
  // end would be wrong. created_at only has to be a short text, so a plain number will do.
  for (int i = 0; i < 2000; ++i) {
    big["pending_operations"].push_back(Json{{"op", "stage"}, {"provider", "kis"}, {"created_at", std::to_string(i)}});
  }
  save_state_v2(big, home());
  // Each round kills one save later than the round before and goes on with the file the last kill
  // left behind.
  for (int round = 0; round < 5; ++round) {
    // Carries one byte per finished save from child to parent, so the kill is timed by progress
    // and not by a sleep.
    int saved[2];
    ASSERT_EQ(::pipe(saved), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // says so after each whole save, then goes straight on to the next
      ::close(saved[0]);
      Json s = big;
      // Has no end of its own: the child stops by the kill, or by _exit when the pipe fails.
      for (std::int64_t i = 1;; ++i) {
        s["routing_generation"] = i;
        save_state_v2(s, home());
        if (::write(saved[1], "s", 1) != 1) ::_exit(1);
      }
    }
    ::close(saved[1]);
    // killed after round + 1 whole saves, somewhere in the next
    int whole = 0;
    // The count is tested before reading, so the loop takes exactly round + 1 bytes: one in round
    // 0, five in round 4. The parent has closed its own write end, so a child that dies early
    // makes read return 0 and the loop ends instead of waiting forever.
    for (char c; whole <= round && ::read(saved[0], &c, 1) == 1;) ++whole;
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ::close(saved[0]);
    // Fewer bytes mean that the child stopped before the kill, and then the round would prove
    // nothing about interrupted saves.
    EXPECT_EQ(whole, round + 1) << "the writer ended by itself";
    // Whichever save was cut short, the file has to hold either the previous state or the next one
    // in full. The reader gives nothing for broken JSON, and the entry count confirms that the
    // journal is complete.
    const auto parsed = read_state_file(home());
    ASSERT_TRUE(parsed.has_value()) << "a partly written file after round " << round;
    EXPECT_EQ((*parsed)["pending_operations"].size(), 2000u);
  }
}

}  // namespace
}  // namespace priceloom::connections
