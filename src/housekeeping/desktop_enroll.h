#pragma once
// The setup command: registers the server in the configuration files of the AI assistants
// (Claude Desktop, Claude Code, Codex) or removes it again. Everything the machine decides
// (platform, environment, home folder, executable search, where this program lies) comes
// through a Host, so every platform's branch runs in tests on any machine.
#include <filesystem>
#include <functional>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"
#include "platform/json.h"

namespace priceloom::housekeeping::desktop_enroll {

namespace fs = std::filesystem;

// A failure of the setup with a message for the user (some fixed English texts, the rest Korean).
PRICELOOM_ERROR_CLASS(SetupError, Error, "SetupError");

inline constexpr std::string_view SERVER_KEY = "priceloom";
inline const std::vector<std::string> LEGACY_KEYS{"stock-data"};

enum class Platform { windows, macos, other };

struct Host {
  Platform platform = Platform::other;
  std::function<std::optional<std::string>(std::string_view)> env;
  std::function<fs::path()> home;                    // may throw when there is none
  std::function<std::optional<fs::path>()> self_path;  // the running setup program
  // executable search; empty: search_path() over env's PATH (and PATHEXT on Windows)
  std::function<std::optional<fs::path>(std::string_view)> which;
};

// The machine this runs on. `argv0` is used when the running program cannot be found otherwise.
Host system_host(std::string_view argv0 = {});
// PATH search: on Windows each folder is tried with the PATHEXT extensions (a name that has one
// is tried as given); elsewhere a regular file the user may execute. A name with a folder part
// is checked as given.
std::optional<fs::path> search_path(const Host& host, std::string_view name);
std::optional<fs::path> find_executable(const Host& host, std::string_view name);

struct ServerEntry {
  std::string command;
  std::optional<std::vector<std::string>> args;
  Json to_json() const;  // {"command": ..., "args": [...]?}
  bool operator==(const ServerEntry&) const = default;
};

// The command an assistant must run: an existing absolute path as given; else the name (with
// ".exe", then as given) in the tool bin folders, on PATH, beside this program; else the
// `priceloom` server program beside this program.
ServerEntry resolve_server_entry(const Host& host, std::string_view preferred_command = "priceloom");
std::vector<fs::path> uv_tool_bin_dirs(const Host& host);
std::optional<fs::path> find_store_config_path(const Host& host);

fs::path get_claude_desktop_config_path(const Host& host);
fs::path get_claude_code_config_path(const Host& host);
fs::path get_codex_config_path(const Host& host);
fs::path get_config_path(const Host& host);

struct Target {
  std::string_view key;
  std::string_view label;
  fs::path (*config_path)(const Host&);
};
// claude-desktop, claude-code, codex
const std::vector<Target>& targets();

struct RegistrationRecord {
  std::string target_label;
  std::string config_path;
  std::optional<std::string> backup_path;
  std::string command;
  std::optional<std::vector<std::string>> args;
  std::vector<std::string> legacy_removed;
  std::vector<std::string> warnings;
  Json to_json() const;
};

struct RemovalRecord {
  std::string target_label;
  std::string config_path;
  bool removed = false;
  std::string target;
  Json to_json() const;
};

// Registers the server in each target's configuration, in order (empty: Claude Desktop).
// Progress lines go to `out` unless `quiet`. The first failure ends the work and is thrown.
std::vector<RegistrationRecord> configure(const Host& host, std::string_view command,
                                          const std::vector<std::string>& target_keys, bool quiet, std::ostream& out);
std::vector<RemovalRecord> remove(const Host& host, const std::vector<std::string>& target_keys);

RegistrationRecord configure_one_target(const Host& host, const fs::path& config_path, std::string_view label,
                                        std::string_view command, bool quiet, std::ostream& out);
RemovalRecord remove_one_target(const Host& host, const fs::path& config_path, std::string_view label);

// The target keys a --target word stands for ("auto" reads PRICELOOM_TARGET, then detects).
std::vector<std::string> resolve_targets(const Host& host, std::string_view arg);
bool has_codex(const Host& host);

// The command: parses `args` (without the program name), does the work, prints the report or
// the JSON document. Returns the exit status (0 success, 1 failure, 2 bad command line).
int run(const std::vector<std::string>& args, const Host& host, std::ostream& out, std::ostream& err);

}  // namespace priceloom::housekeeping::desktop_enroll
