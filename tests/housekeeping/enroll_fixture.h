/*
 * A test sets the public fields and then calls run, which builds a new Host from them and returns
 * the exit status with both output streams as text. The Host's callbacks hold copies of the
 * fields, so a Host taken earlier keeps its old values, while each run sees the latest ones.
 */
#pragma once
// A fake machine for the setup command: its own home folder, environment, PATH folder and
// install folder under one temporary folder, and any platform.
#include <sys/stat.h>

#include <map>
#include <sstream>
#include <string>

#include "housekeeping/desktop_enroll.h"
#include "test_files.h"

namespace priceloom::housekeeping::test {

namespace enroll = desktop_enroll;

struct FakeMachine {
  TempDir root;
  enroll::Platform platform = enroll::Platform::other;
  std::map<std::string, std::string> env;
  // The folders are built from root, so root must stay declared above them: members are
  // initialized in declaration order.
  fs::path home = root / "home";
  fs::path path_dir = root / "path";
  fs::path install = root / "install";  // where priceloom-setup lies
  bool know_self = true;

  FakeMachine() {
    fs::create_directories(home);
    fs::create_directories(path_dir);
    fs::create_directories(install);
    env["PATH"] = path_dir.string();
  }

  enroll::Host host() const {
    enroll::Host h;
    h.platform = platform;
    h.env = [env = env](std::string_view name) -> std::optional<std::string> {
      auto it = env.find(std::string(name));
      if (it == env.end()) return std::nullopt;
      return it->second;
    };
    h.home = [home = home] { return home; };
    // Only the path is made up here; a test that needs the program itself on disk has to create
    // it.
    h.self_path = [install = install, know = know_self]() -> std::optional<fs::path> {
      if (!know) return std::nullopt;
      return install / "priceloom-setup";
    };
    return h;
  }

  // The mode becomes exactly 0744, as fs::permissions replaces the old bits by default.
  static fs::path make_program(const fs::path& p) {
    write_bytes(p, "#!/bin/sh\n");
    fs::permissions(p, fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
    return p;
  }

  struct Outcome {
    int status;
    std::string out, err;
  };
  Outcome run(const std::vector<std::string>& args) const {
    std::ostringstream out, err;
    const int status = enroll::run(args, host(), out, err);
    return {status, out.str(), err.str()};
  }
};

}  // namespace priceloom::housekeeping::test
