#include "connections/state_watcher.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>

#include "connections/test_util.h"
#include "platform/clock.h"
#include "platform/pyjson.h"

namespace priceloom::connections {
namespace {

using connections::test::TempDir;

Json sw_connected(const Json& state, const char* provider, const char* profile, const char* ref) {
  ProfileUpdate update;
  update.credential_ref = ref;
  update.verified = true;
  update.capabilities = Json{{"kr_intraday", "available"}, {"us_intraday", "available"}};
  Json next = connect_profile_v2(state, provider, profile, update);
  next["data_source_mode"] = "auto";
  return next;
}

Instant sw_wall_now() { return date::floor<Micros>(std::chrono::system_clock::now()); }

class StateWatchTest : public ::testing::Test {
 protected:
  fs::path file() const { return dir_.path() / "broker_state.json"; }
  // a clock far enough ahead that every file written so far counts as settled
  void settle() { clock_->set(sw_wall_now() + std::chrono::seconds(10)); }
  TempDir dir_;
  std::shared_ptr<FixedClock> clock_ = std::make_shared<FixedClock>(sw_wall_now());
  StateWatcher watcher_{dir_.path(), registry(), clock_};
};

// Rewrites the file in place (same inode) with bytes of the same length.
void sw_overwrite(const fs::path& path, const std::string& bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::pwrite(fd, bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
  ::close(fd);
}

TEST_F(StateWatchTest, EverySaveOfABurstIsSeen) {
  auto watcher = StateWatcher(dir_.path(), registry(), std::make_shared<SystemClock>());
  Json state = sw_connected(default_state_v2(), "kis", "real", "r1");
  // whole saves through a temporary file, as the command line writes them
  for (int i = 0; i < 10; ++i) {
    state["routing_generation"] = 10 + i;
    save_state_v2(state, dir_.path());
    EXPECT_EQ(watcher.poll()->state()["routing_generation"], 10 + i) << i;
  }
  // writes closer together than the file system's timestamps tell apart: same inode, same
  // size, often the same modification and change times
  const std::string saved = connections::test::read_bytes(file());
  const auto at = saved.find("\"r1\"");
  ASSERT_NE(at, std::string::npos);
  for (int i = 0; i < 200; ++i) {
    std::string bytes = saved;
    bytes[at + 2] = static_cast<char>('0' + i % 10);
    sw_overwrite(file(), bytes);
    EXPECT_EQ(watcher.poll()->connection_key("kis").credential_ref, "r" + std::to_string(i % 10)) << i;
  }
}

TEST_F(StateWatchTest, YoungFileIsReadAgainEvenWhenItsStatLooksTheSame) {
  save_state_v2(sw_connected(default_state_v2(), "kis", "real", "r1"), dir_.path());
  clock_->set(sw_wall_now());
  EXPECT_EQ(watcher_.poll()->connection_key("kis").credential_ref, "r1");
  struct stat before {};
  ASSERT_EQ(::stat(file().c_str(), &before), 0);
  // rewritten in place, same size, the old modification time put back
  std::string bytes = connections::test::read_bytes(file());
  const auto at = bytes.find("\"r1\"");
  ASSERT_NE(at, std::string::npos);
  bytes.replace(at, 4, "\"r2\"");
  {
    std::ofstream out(file(), std::ios::binary | std::ios::trunc);
    out << bytes;
  }
  ASSERT_EQ(fs::file_size(file()), static_cast<std::uintmax_t>(bytes.size()));
  const struct timespec times[2] = {before.st_atim, before.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, file().c_str(), times, 0), 0);
  clock_->set(sw_wall_now());
  EXPECT_EQ(watcher_.poll()->connection_key("kis").credential_ref, "r2");
}

TEST_F(StateWatchTest, SettledUnchangedFileIsNotReadAgain) {
  save_state_v2(sw_connected(default_state_v2(), "kis", "real", "r1"), dir_.path());
  settle();
  const auto first = watcher_.poll();
  const auto reads = watcher_.reads();
  for (int i = 0; i < 5; ++i) EXPECT_EQ(watcher_.poll(), first);
  EXPECT_EQ(watcher_.reads(), reads);
  EXPECT_EQ(watcher_.current(), first);

  // a save is seen even once settled: its stat differs
  Json next = sw_connected(first->state(), "kiwoom", "demo", "r9");
  save_state_v2(next, dir_.path());
  settle();
  const auto second = watcher_.poll();
  EXPECT_NE(second, first);
  EXPECT_EQ(second->connection_key("kiwoom").active_profile, "demo");
  EXPECT_EQ(watcher_.reads(), reads + 1);
}

TEST_F(StateWatchTest, ReReadingTheSameContentKeepsTheViewAndItsEpochs) {
  save_state_v2(sw_connected(default_state_v2(), "kis", "real", "r1"), dir_.path());
  clock_->set(sw_wall_now());  // young: every poll reads it again
  const auto first = watcher_.poll();
  const auto again = watcher_.poll();
  EXPECT_EQ(again, first);
  EXPECT_GE(watcher_.reads(), 2u);
  EXPECT_EQ(again->epoch(), first->epoch());
  EXPECT_EQ(again->provider_epoch("kis"), first->provider_epoch("kis"));
}

// A missing file is the defaults; one that is there but cannot be read holds no connection
// either and says why, naming the file, until it reads again.
TEST_F(StateWatchTest, MissingFilesAreTheDefaultsAndDamagedOnesUnreadable) {
  settle();
  const auto missing = watcher_.poll();
  EXPECT_EQ(missing->state(), default_state_v2());
  EXPECT_EQ(missing->data_source_mode(), "legacy");
  EXPECT_EQ(missing->provider_generation("kis"), -1);
  EXPECT_EQ(missing->unreadable(), std::nullopt);

  Json good = sw_connected(default_state_v2(), "kis", "real", "r1");
  std::string big = pyjson::dumps(good);
  big.insert(big.size() - 1, ", \"pad\": \"" + std::string(MAX_STATE_BYTES, 'x') + "\"");
  struct Case {
    const char* name;
    std::string bytes;
    bool connected;
    const char* unreadable;  // what the explanation says, "" when the file reads
  };
  const Case cases[] = {
      {"not json", "{\"state_version\": 2,", false, "손상된 JSON이에요: Expecting property name"},
      {"valid", pyjson::dumps(good), true, ""},
      {"over the size cap", big, false, "파일이 너무 커요"},
      {"newer version", R"({"state_version": 3, "routing_generation": 0, "data_source_mode": "auto"})", false,
       "새로운 버전이 쓴 파일이에요"},
      {"valid again", pyjson::dumps(good) + " ", true, ""},
  };
  std::uint64_t epoch = watcher_.current()->epoch();
  for (const Case& c : cases) {
    connections::test::write_bytes(file(), c.bytes);
    clock_->set(sw_wall_now());
    const auto view = watcher_.poll();
    EXPECT_EQ(view->capabilities("kis")["connected"], c.connected) << c.name;
    if (*c.unreadable) {
      ASSERT_TRUE(view->unreadable()) << c.name;
      EXPECT_EQ(view->unreadable()->rfind("연결 상태 파일을 읽을 수 없어요: " + file().string() + " (", 0), 0u) << c.name;
      EXPECT_NE(view->unreadable()->find(c.unreadable), std::string::npos) << *view->unreadable();
      EXPECT_EQ(view->state(), default_state_v2()) << c.name;
    } else {
      EXPECT_EQ(view->unreadable(), std::nullopt) << c.name;
    }
    // every change of what can be read is a change, also from the missing file's defaults to a
    // damaged file's
    EXPECT_GT(view->epoch(), epoch) << c.name;
    epoch = view->epoch();
  }
}

// The home folder renamed under a running server: its connections went with it, which is not
// "nothing connected" (nor mode "legacy"); a home that never had a file is.
TEST_F(StateWatchTest, AHomeFolderRenamedAwaySaysTheFileIsGone) {
  TempDir root;
  const fs::path home = root.path() / "home";
  fs::create_directory(home);
  StateWatcher watcher(home, registry(), clock_);
  EXPECT_EQ(watcher.poll()->unreadable(), std::nullopt);  // never had a file: nothing connected
  connections::test::write_bytes(home / "broker_state.json", pyjson::dumps(sw_connected(default_state_v2(), "kis", "real", "r1")));
  clock_->set(sw_wall_now());
  EXPECT_EQ(watcher.poll()->capabilities("kis")["connected"], true);
  fs::rename(home, root.path() / "moved");
  const auto gone = watcher.poll();
  ASSERT_TRUE(gone->unreadable());
  EXPECT_EQ(gone->unreadable()->rfind("연결 상태 파일이 있던 자리에 없어요: " + (home / "broker_state.json").string(), 0), 0u)
      << *gone->unreadable();
  EXPECT_EQ(gone->capabilities("kis")["connected"], false);
  // moved back, it reads again
  fs::rename(root.path() / "moved", home);
  clock_->set(sw_wall_now());
  EXPECT_EQ(watcher.poll()->unreadable(), std::nullopt);
  EXPECT_EQ(watcher.poll()->capabilities("kis")["connected"], true);
}

// A state file that is a FIFO or a device (also behind a link): unreadable at once for the
// watcher (the defaults, and why), the defaults for the version-1 readers, never a read that
// waits or runs until memory is gone.
// A link to a regular file (kept among dotfiles) is read through.
TEST_F(StateWatchTest, AFileThatIsNoRegularFileReadsAsTheDefaultsAtOnce) {
  const fs::path good = dir_.path() / "good.json";
  const Json connected = sw_connected(default_state_v2(), "kis", "real", "r1");
  connections::test::write_bytes(good, pyjson::dumps(connected));
  fs::create_symlink(good, file());
  EXPECT_EQ(load_state_v2(dir_.path())["providers"]["kis"]["active_profile"], "real");
  const std::function<void(const fs::path&)> kinds[] = {
      [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); },
      [](const fs::path& p) { fs::create_symlink("/dev/zero", p); },
  };
  for (const auto& make : kinds) {
    fs::remove(file());
    make(file());
    SCOPED_TRACE(fs::symlink_status(file()).type() == fs::file_type::fifo ? "fifo" : fs::read_symlink(file()).string());
    const pid_t child = ::fork();
    if (child == 0) {
      ::alarm(10);
      StateWatcher watcher(dir_.path(), registry(), clock_);
      const bool defaults = watcher.poll()->state() == default_state_v2() && watcher.poll()->unreadable() &&
                            watcher.poll()->unreadable()->find("일반 파일이 아니에요") != std::string::npos &&
                            load_state_v2(dir_.path()) == default_state_v2() && load_state(dir_.path()) == default_state();
      ::_exit(defaults ? 0 : 1);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
}

TEST(StateViewTest, EpochsFollowEachProvidersConnectionKey) {
  const Json base = sw_connected(default_state_v2(), "kis", "real", "r1");
  const auto v0 = StateView::build(base);
  EXPECT_EQ(v0->provider_epoch("kis"), 0u);
  EXPECT_EQ(v0->connection_key("kis"),
            (ConnectionKey{1, "connected", std::string("real"), std::string("r1"), true, true}));

  struct Step {
    const char* name;
    std::function<Json(const Json&)> change;
    bool kis_moves;
  };
  const Step steps[] = {
      {"primary and routing only", [](const Json& s) {
         Json n = s;
         n["routing_generation"] = n["routing_generation"].get<int>() + 1;
         return n;
       }, false},
      {"another provider connects", [](const Json& s) { return sw_connected(s, "kiwoom", "real", "k1"); }, false},
      {"profile switch", [](const Json& s) {
         Json n = sw_connected(s, "kis", "demo", "r2");
         return n;
       }, true},
      {"new keys on the same profile", [](const Json& s) { return sw_connected(s, "kis", "demo", "r3"); }, true},
      {"disabled", [](const Json& s) {
         Json n = s;
         n["providers"]["kis"]["lifecycle"] = "disabled_pending_cleanup";
         return n;
       }, true},
      {"record removed", [](const Json& s) {
         Json n = s;
         n["providers"].erase("kis");
         return n;
       }, true},
      {"re-created at generation 1", [](const Json& s) { return sw_connected(s, "kis", "real", "r4"); }, true},
  };
  Json state = base;
  auto view = v0;
  for (const Step& step : steps) {
    state = step.change(state);
    auto next = StateView::build(state, registry(), view.get());
    EXPECT_EQ(next->epoch(), view->epoch() + 1) << step.name;
    EXPECT_EQ(next->provider_epoch("kis"), view->provider_epoch("kis") + (step.kis_moves ? 1 : 0)) << step.name;
    view = next;
  }
  EXPECT_EQ(view->provider_generation("kis"), 1);
  EXPECT_EQ(view->provider_epoch("kis"), 5u);  // never back to an earlier connection's epoch
  // nothing changed: nothing moves
  auto same = StateView::build(state, registry(), view.get());
  EXPECT_EQ(same->epoch(), view->epoch());
  EXPECT_EQ(same->provider_epoch("kis"), view->provider_epoch("kis"));
}

TEST(StateViewTest, HiddenBrokerIsAllOffAndNeverPrimary) {
  connections::test::EnvGuard env("HARBORLINE_ENABLE_EXPERIMENTAL_BROKERS", nullptr);
  Json state = sw_connected(default_state_v2(), "toss", "real", "t1");
  state = set_primary_v2(state, "toss");
  auto hidden = StateView::build(state);
  EXPECT_FALSE(hidden->primary_provider());
  EXPECT_EQ(hidden->capabilities("toss")["connected"], false);
  EXPECT_FALSE(hidden->connection_key("toss").is_public);
  EXPECT_EQ(hidden->provider_generation("toss"), 1);

  connections::test::EnvGuard on("HARBORLINE_ENABLE_EXPERIMENTAL_BROKERS", "1");
  auto shown = StateView::build(state);
  EXPECT_EQ(shown->primary_provider(), "toss");
  EXPECT_EQ(shown->capabilities("toss")["connected"], true);
  EXPECT_EQ(shown->capabilities("toss"), provider_capabilities_v2(state, "toss"));
}

TEST(StateViewTest, UnknownProviderAndVersionOneFile) {
  auto view = StateView::build(Json::object());
  EXPECT_EQ(view->capabilities("nope")["connected"], false);
  EXPECT_EQ(view->provider_generation("nope"), -1);
  EXPECT_EQ(view->provider_epoch("nope"), 0u);
  // a version-1 file is read as its migration: the KIS profile on the version-1 slot
  auto v1 = StateView::build(Json{{"connection_generation", 3},
                                  {"active_provider", "kis"},
                                  {"active_profile", "real"},
                                  {"data_source_mode", "auto"}});
  EXPECT_EQ(v1->data_source_mode(), "auto");
  EXPECT_EQ(v1->connection_key("kis").credential_ref, "legacy");
  EXPECT_EQ(v1->connection_key("kis").active_profile, "real");
}

}  // namespace
}  // namespace priceloom::connections
