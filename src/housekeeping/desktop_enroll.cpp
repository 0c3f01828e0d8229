/*
 * Registers an MCP server entry in the configuration files of Claude Desktop, Claude Code and
 * Codex, and takes it out again. run parses the command line, resolve_targets turns the target
 * argument into keys, and configure or remove leads each key through the targets table to a file
 * path. An existing file is backed up before it is rewritten; ".toml" paths are edited through
 * toml_edit, the others as JSON through json_keep. The command to record is searched for by
 * resolve_entry. Environment, home folder and program path are asked of the Host passed in, not of
 * the system directly.
 */
#include "housekeeping/desktop_enroll.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ostream>
#include <system_error>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include "housekeeping/json_keep.h"
#include "housekeeping/toml_edit.h"
#include "platform/encoding.h"
#include "platform/files.h"
#include "platform/pyjson.h"
#include "platform/pytext.h"
#include "platform/settings.h"
#include "surface/fault_kinds.h"

namespace priceloom::housekeeping::desktop_enroll {

namespace {

constexpr std::string_view kBom = "\xEF\xBB\xBF";
constexpr std::string_view kCorruptedWarning = "Existing config is corrupted. Creating new one.";
constexpr std::string_view kCorrupted = "  [WARN] Existing config is corrupted. Creating new one.";

// An empty value counts as unset, so a blank variable never turns into an empty path. A Host
// without an env function behaves as if nothing were set.
std::optional<std::string> env_nonempty(const Host& host, std::string_view name) {
  auto v = host.env ? host.env(name) : std::nullopt;
  if (!v || v->empty()) return std::nullopt;
  return v;
}

// With the error_code overload a path that cannot be examined counts as absent instead of
// throwing.
bool path_exists(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec);
}

// Compares byte by byte. The casts to unsigned char are needed because std::tolower is undefined
// for negative values, which the bytes of non-ASCII names can be where char is signed.
bool iequals_prefix(std::string_view name, std::string_view prefix, bool fold) {
  if (name.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    char a = name[i], b = prefix[i];
    if (fold) {
      a = static_cast<char>(std::tolower(static_cast<unsigned char>(a)));
      b = static_cast<char>(std::tolower(static_cast<unsigned char>(b)));
    }
    if (a != b) return false;
  }
  return true;
}

bool contains(std::string_view name, std::string_view part, bool fold) {
  // The bound is written as a sum because name.size() - part.size() would wrap around when the
  // part is longer than the name.
  for (std::size_t i = 0; i + part.size() <= name.size(); ++i) {
    if (iequals_prefix(name.substr(i), part, fold)) return true;
  }
  return false;
}

// A configuration reached through a link (a dotfiles folder) is written where the link points,
// so the link stays.
fs::path real_file(const fs::path& path) {
  std::error_code ec;
  // symlink_status looks at the link itself, where status would follow it. A path that is no link,
  // a missing file included, comes back unchanged, and so does a link that cannot be resolved.
  if (!fs::is_symlink(fs::symlink_status(path, ec))) return path;
  const fs::path resolved = fs::weakly_canonical(path, ec);
  return ec ? path : resolved;
}

// Through a temporary and a rename, keeping the file's mode and owner: killed midway, the
// assistant's configuration is the old one, never a cut one.
void write_config(const fs::path& path, std::string_view bytes) {
  files::atomic_write(real_file(path), bytes, {}, files::FileMode::kept_from_target(0644));
}

// The bytes that were there, through a temporary and a rename (a link planted at the backup's
// name is replaced, never written through).
void write_backup(const fs::path& backup, std::string_view bytes, mode_t mode) {
  files::atomic_write(backup, bytes, {}, files::FileMode::exactly(mode));
}

// The old extension stays part of the name: "config.toml" gives "config.toml.backup" and
// ".claude.json" gives ".claude.json.backup". The name is the same at each run, so a new backup
// replaces the one before it.
fs::path backup_path_of(const fs::path& config) {
  fs::path out = config;
  out.replace_extension(config.extension().string() + ".backup");
  return out;
}

// The bytes of a file that does not parse go to a backup of their own that no later run
// replaces: the next registration would otherwise back up the fresh file over them.
fs::path write_corrupted_backup(const fs::path& config, std::string_view bytes, mode_t mode) {
  return files::write_corrupted_backup(config, bytes, mode);
}

// Only the view is trimmed. The callers back up the untrimmed bytes, so the backup keeps the mark.
std::string_view without_bom(std::string_view text) {
  if (pytext::starts_with(text, kBom)) text.remove_prefix(kBom.size());
  return text;
}

// The document to edit: the file as written where it parsed (numbers keep their text, repeated
// names stay), else the configuration value.
json_keep::Node kept_document(const std::optional<std::string>& text, const Json& config) {
  if (text) {
    try {
      return json_keep::parse(without_bom(*text));
    } catch (const std::exception&) {
      // our reader took it: fall back to the value it read
    }
  }
  return json_keep::Node::from(config);
}

std::string serialize_kept(const json_keep::Node& doc, Platform platform) {
  std::string text = json_keep::dump(doc);
  // JSON strings hold their line breaks escaped, so this touches only the breaks of the layout.
  // The platform decides here, whereas the TOML functions follow what the file already used.
  if (platform == Platform::windows) text = pytext::replace_all(text, "\n", "\r\n");
  return text;
}

// An absolute command is checked on disk and any other is searched for like a program name. The
// result is only a warning; the entry is registered either way.
std::vector<std::string> command_warnings(const Host& host, const std::string& command) {
  const fs::path path(command);
  if (path.is_absolute()) {
    if (!path_exists(path)) return {"Recorded command file does not exist: " + command};
    return {};
  }
  if (!find_executable(host, command)) return {"'" + command + "' not found in PATH. Build it with 'scripts/run', then run 'priceloom-setup' again (README: Registering with an assistant)."};
  return {};
}

void print_summary(std::ostream& out, const fs::path& config, const ServerEntry& entry,
                   const std::vector<std::string>& warnings) {
  out << "  [OK] Config updated (key: " << SERVER_KEY << ")\n";
  out << "  Path:    " << config.string() << "\n";
  out << "  Command: " << entry.command << "\n";
  if (entry.args) out << "  Args:    " << pytext::join(*entry.args, " ") << "\n";
  for (const auto& w : warnings) out << "  [WARN] " << w << "\n";
}

// The corrupted-file warning the report printed as the file was read, first among the record's
// warnings: the JSON document says it too (after the summary, which must not print it twice).
void note_corrupted(RegistrationRecord& record, bool corrupted) {
  if (corrupted) record.warnings.insert(record.warnings.begin(), std::string(kCorruptedWarning));
}

std::string pylist(const std::vector<std::string>& keys) {
  Json list = Json::array();
  for (const auto& k : keys) list.push_back(k);
  return pytext::py_repr(list);
}

const Target* find_target(std::string_view key) {
  for (const auto& t : targets()) {
    if (t.key == key) return &t;
  }
  return nullptr;
}

// Collects every unknown key before throwing, so that one message names them all. configure and
// remove call it before touching a file, which is also why they may use the result of find_target
// without a null check.
void check_known(const std::vector<std::string>& keys) {
  std::vector<std::string> unknown;
  for (const auto& k : keys) {
    if (!find_target(k)) unknown.push_back(k);
  }
  if (unknown.empty()) return;
  std::vector<std::string> valid;
  for (const auto& t : targets()) valid.emplace_back(t.key);
  throw SetupError(fmt::format("Unknown target(s): {}. Valid: {}", pylist(unknown), pylist(valid)));
}

// The entry, and whether it is the preferred command found rather than the fallback.
std::pair<ServerEntry, bool> resolve_entry(const Host& host, const std::string& preferred) {
  // The order of the search is the order of preference: an existing absolute path, the uv tool
  // folders, the executable search, then the folder of this program. An absolute path that does
  // not exist falls through to the later steps.
  if (fs::path(preferred).is_absolute() && path_exists(preferred)) return {{preferred, std::nullopt}, true};
  // Within a folder the ".exe" name is tried first, whatever the platform.
  const std::vector<std::string> names{preferred + ".exe", preferred};
  for (const auto& dir : uv_tool_bin_dirs(host)) {
    for (const auto& n : names) {
      const fs::path candidate = dir / n;
      if (path_exists(candidate)) return {{candidate.string(), std::nullopt}, true};
    }
  }
  if (auto found = find_executable(host, preferred)) return {{found->string(), std::nullopt}, true};

  std::optional<fs::path> self;
  try {
    self = host.self_path ? host.self_path() : std::nullopt;
    if (self) {
      for (const auto& n : names) {
        const fs::path candidate = self->parent_path() / n;
        if (path_exists(candidate)) return {{candidate.string(), std::nullopt}, true};
      }
    }
  } catch (const std::exception&) {
    // Cleared so that the fallback below does not build a path on a value from a failed attempt.
    self.reset();
  }
  // the server program installed beside this one
  if (self) {
    // The fallback path is not checked for existence here; the false tells checked_entry that it
    // is a substitute, and command_warnings reports it if the file is missing.
    const char* server = host.platform == Platform::windows ? "priceloom.exe" : "priceloom";
    return {{(self->parent_path() / server).string(), std::nullopt}, false};
  }
  // Without any path to this program the bare name is recorded as given.
  return {{preferred, std::nullopt}, false};
}

// The entry to register and its warnings: a command that was not found and was replaced by
// the server beside this program is said, as is a registered command that is not there.
std::pair<ServerEntry, std::vector<std::string>> checked_entry(const Host& host, std::string_view preferred_command) {
  const std::string preferred(preferred_command);
  auto [entry, found] = resolve_entry(host, preferred);
  std::vector<std::string> warnings;
  const std::string registered = fs::path(entry.command).filename().string();
  // Compares file names, not paths: with "priceloom" asked for, a fallback to the "priceloom"
  // beside this program is no replacement worth a warning, but with "foo" asked for it is.
  if (!found && registered != preferred && registered != preferred + ".exe") {
    warnings.push_back("Given command not found: " + preferred + ". Registered instead: " + entry.command);
  }
  for (auto& w : command_warnings(host, entry.command)) warnings.push_back(std::move(w));
  return {std::move(entry), std::move(warnings)};
}

// The TOML counterpart of the JSON code in configure_one_target. A file that is not UTF-8 or does
// not parse is kept as a separate corrupted backup, and registration goes on from an empty
// document.
RegistrationRecord configure_toml_target(const Host& host, const fs::path& config_path, std::string_view label,
                                         std::string_view command, bool quiet, std::ostream& out) {
  if (!quiet) out << "\n  → " << label << "\n";
  fs::create_directories(config_path.parent_path());
  std::optional<std::string> backup;
  bool corrupted = false;
  const std::optional<std::string> bytes = files::read_file(config_path);
  std::string text;
  toml::table doc;
  if (bytes) {
    // The backup gets the permission bits of the configuration, so a file that only its owner can
    // read does not gain a more open copy.
    const mode_t mode = files::mode_bits(config_path);
    bool readable = encoding::is_valid_utf8(*bytes);
    if (readable) {
      // Text and table must describe the same content, since register_server receives both; the
      // table is therefore parsed from the normalised text, not from the raw bytes.
      text = toml_edit::normalize_newlines(without_bom(*bytes));
      try {
        doc = toml::parse(text);
      } catch (const toml::parse_error&) {
        readable = false;
      }
    }
    if (readable) {
      const fs::path b = backup_path_of(config_path);
      write_backup(b, *bytes, mode);
      backup = b.string();
      if (!quiet) out << "  [OK] Backup saved: " << *backup << "\n";
    } else {
      backup = write_corrupted_backup(config_path, *bytes, mode).string();
      corrupted = true;
      if (!quiet) out << "  [OK] Backup saved: " << *backup << "\n" << kCorrupted << "\n";
      // Both are emptied together, so that the edit starts from a text and a table that still
      // agree.
      text.clear();
      doc = toml::table{};
    }
  }
  const auto [entry, warnings] = checked_entry(host, command);
  const std::string edited = toml_edit::register_server(text, doc, SERVER_KEY, {entry.command, entry.args},
                                                        config_path.string());
  // One CRLF anywhere in the old file is enough to write the whole result with CRLF, so mixed line
  // ends come out uniform. A new file gets plain "\n".
  const bool crlf = bytes && bytes->find("\r\n") != std::string::npos;
  write_config(config_path, crlf ? pytext::replace_all(edited, "\n", "\r\n") : edited);

  RegistrationRecord record;
  record.target_label = std::string(label);
  record.config_path = config_path.string();
  record.backup_path = backup;
  record.command = entry.command;
  record.args = entry.args;
  record.warnings = warnings;
  if (!quiet) print_summary(out, config_path, entry, record.warnings);
  note_corrupted(record, corrupted);
  return record;
}

// A file that is missing, unreadable, not UTF-8 or not TOML is left alone and record.removed stays
// false; none of these cases throws.
void remove_toml(const fs::path& config_path, RemovalRecord& record) {
  std::optional<std::string> bytes;
  try {
    bytes = files::read_file(config_path);
  } catch (const std::exception&) {
    return;
  }
  if (!bytes || !encoding::is_valid_utf8(*bytes)) return;
  const std::string text = toml_edit::normalize_newlines(without_bom(*bytes));
  toml::table doc;
  try {
    doc = toml::parse(text);
  } catch (const toml::parse_error&) {
    return;
  }
  // Written before it is known whether there is anything to remove, so a removal that finds no
  // entry still renews the backup.
  write_backup(backup_path_of(config_path), *bytes, files::mode_bits(config_path));
  std::vector<std::string> keys{std::string(SERVER_KEY)};
  keys.insert(keys.end(), LEGACY_KEYS.begin(), LEGACY_KEYS.end());
  auto edited = toml_edit::remove_servers(text, doc, keys, config_path.string());
  // No edited text means there is nothing to write, and the configuration is not touched. The
  // removed flag is set only after the write has succeeded.
  if (!edited) return;
  const bool crlf = bytes->find("\r\n") != std::string::npos;
  write_config(config_path, crlf ? pytext::replace_all(*edited, "\n", "\r\n") : *edited);
  record.removed = true;
}

}  // namespace

// ---- host ---------------------------------------------------------------------------------

Host system_host(std::string_view argv0) {
  Host host;
#if defined(_WIN32)
  host.platform = Platform::windows;
#elif defined(__APPLE__)
  host.platform = Platform::macos;
#else
  host.platform = Platform::other;
#endif
  host.env = [](std::string_view name) { return settings::env(name); };
  host.home = [] { return files::user_home(); };
  // The argument is copied into the lambda because the Host can outlive the text that argv0 views.
  host.self_path = [arg = std::string(argv0)]() -> std::optional<fs::path> {
    std::error_code ec;
    // /proc/self/exe is the Linux way to the running program. Elsewhere argv0 serves, but only
    // with a slash in it: a bare name says nothing about the folder.
    if (auto self = fs::read_symlink("/proc/self/exe", ec); !ec) return self;
    if (arg.find('/') != std::string::npos) return fs::absolute(arg, ec);
    return std::nullopt;
  };
  return host;
}

std::optional<fs::path> search_path(const Host& host, std::string_view name) {
  const bool windows = host.platform == Platform::windows;
  auto usable = [&](const fs::path& p) {
    std::error_code ec;
    if (!fs::is_regular_file(p, ec)) return false;
    // Windows has no execute bit to ask for; there the extension decides what can be run.
    return windows || ::access(p.c_str(), X_OK) == 0;
  };
  std::vector<std::string> names{std::string(name)};
  if (windows) {
    const std::string pathext = env_nonempty(host, "PATHEXT").value_or(".COM;.EXE;.BAT;.CMD;.VBS;.JS;.WS;.MSC");
    std::vector<std::string> exts;
    for (auto& e : pytext::split(pathext, ";")) {
      if (!e.empty()) exts.push_back(e);
    }
    // With ".EXE" in the list, "tool.exe" is searched as it stands because case is ignored, while
    // "tool" is tried with each extension in turn. "tool.py" has none of the default extensions
    // and becomes "tool.py.COM" and so on.
    const bool has_ext = std::any_of(exts.begin(), exts.end(), [&](const std::string& e) {
      return name.size() >= e.size() && iequals_prefix(name.substr(name.size() - e.size()), e, true);
    });
    if (!has_ext) {
      names.clear();
      for (const auto& e : exts) names.push_back(std::string(name) + e);
    }
  }
  // A name with a folder in it is tried only at that place, not along PATH. The backslash counts
  // on Windows alone, since elsewhere it is an ordinary character in a file name.
  const bool has_folder = name.find('/') != std::string_view::npos || (windows && name.find('\\') != std::string_view::npos);
  if (has_folder) {
    for (const auto& n : names) {
      if (usable(n)) return fs::path(n);
    }
    return std::nullopt;
  }
  // The default stands in only for an unset PATH; one that is set but empty leads to no folder at
  // all.
  const std::string path = host.env ? host.env("PATH").value_or(windows ? "" : "/bin:/usr/bin") : "";
  for (const auto& dir : pytext::split(path, windows ? ";" : ":")) {
    // An empty item, which POSIX shells read as the current folder, is passed over, so a program
    // lying there is not picked up through it.
    if (dir.empty()) continue;
    // Folders form the outer loop, so an earlier folder wins over an earlier extension.
    for (const auto& n : names) {
      const fs::path candidate = fs::path(dir) / n;
      if (usable(candidate)) return candidate;
    }
  }
  return std::nullopt;
}

std::optional<fs::path> find_executable(const Host& host, std::string_view name) {
  // A which function in the Host replaces the whole search, its PATH and PATHEXT rules included.
  return host.which ? host.which(name) : search_path(host, name);
}

// ---- server entry and locations -----------------------------------------------------------

Json ServerEntry::to_json() const {
  Json out = Json::object();
  out["command"] = command;
  // This object goes into the configuration itself, so absent arguments leave no member behind;
  // RegistrationRecord::to_json writes null for them instead.
  if (args) out["args"] = *args;
  return out;
}

std::vector<fs::path> uv_tool_bin_dirs(const Host& host) {
  std::vector<fs::path> candidates;
  if (auto v = env_nonempty(host, "UV_TOOL_BIN_DIR")) candidates.emplace_back(*v);
  if (auto v = env_nonempty(host, "XDG_BIN_HOME")) candidates.emplace_back(*v);
  // home is called without a test, unlike env, which and self_path, so a Host must always provide
  // it.
  candidates.push_back(host.home() / ".local" / "bin");
  std::vector<fs::path> out;
  for (auto& c : candidates) {
    // The order stays as built above, because resolve_entry takes the first folder that holds the
    // command.
    if (path_exists(c)) out.push_back(std::move(c));
  }
  return out;
}

ServerEntry resolve_server_entry(const Host& host, std::string_view preferred_command) {
  return resolve_entry(host, std::string(preferred_command)).first;
}

std::optional<fs::path> find_store_config_path(const Host& host) {
  const auto local = env_nonempty(host, "LOCALAPPDATA");
  if (!local) return std::nullopt;
  const fs::path packages = fs::path(*local) / "Packages";
  if (!path_exists(packages)) return std::nullopt;
  std::vector<std::string> names;
  try {
    for (const auto& entry : fs::directory_iterator(packages)) names.push_back(entry.path().filename().string());
  } catch (const std::exception&) {
    return std::nullopt;
  }
  // directory_iterator gives no fixed order; sorting makes the choice the same at every run when
  // several packages match.
  std::sort(names.begin(), names.end());
  const bool fold = host.platform == Platform::windows;
  // The first pass takes names that begin with "Claude_", the second any name that contains
  // "Claude". A folder "XClaude_1" is thus chosen only when no "Claude_" package has the wanted
  // folder.
  for (int pass = 0; pass < 2; ++pass) {
    for (const auto& name : names) {
      const bool match = pass == 0 ? iequals_prefix(name, "Claude_", fold) : contains(name, "Claude", fold);
      if (!match) continue;
      const fs::path folder = packages / name / "LocalCache" / "Roaming" / "Claude";
      // The folder is required, not the file: an application that has not written its
      // configuration yet is still found.
      if (path_exists(folder)) return folder / "claude_desktop_config.json";
    }
  }
  return std::nullopt;
}

fs::path get_claude_desktop_config_path(const Host& host) {
  switch (host.platform) {
    case Platform::windows: {
      // The packaged application's own folder goes before APPDATA, which is needed, and may throw,
      // only when no such folder is found.
      if (auto store = find_store_config_path(host)) return *store;
      auto appdata = env_nonempty(host, "APPDATA");
      if (!appdata) throw SetupError("APPDATA environment variable not found.");
      return fs::path(*appdata) / "Claude" / "claude_desktop_config.json";
    }
    case Platform::macos:
      return host.home() / "Library" / "Application Support" / "Claude" / "claude_desktop_config.json";
    case Platform::other:
      break;
  }
  return host.home() / ".config" / "Claude" / "claude_desktop_config.json";
}

fs::path get_claude_code_config_path(const Host& host) { return host.home() / ".claude.json"; }
fs::path get_codex_config_path(const Host& host) { return host.home() / ".codex" / "config.toml"; }
fs::path get_config_path(const Host& host) { return get_claude_desktop_config_path(host); }

const std::vector<Target>& targets() {
  // find_target hands out pointers into this table. They stay valid because it is static and
  // const, so its elements do not move.
  static const std::vector<Target> table{
      {"claude-desktop", "Claude Desktop", &get_claude_desktop_config_path},
      {"claude-code", "Claude Code CLI", &get_claude_code_config_path},
      {"codex", "Codex CLI", &get_codex_config_path},
  };
  return table;
}

// ---- records ------------------------------------------------------------------------------

Json RegistrationRecord::to_json() const {
  Json out = Json::object();
  out["target_label"] = target_label;
  out["config_path"] = config_path;
  out["backup_path"] = backup_path ? Json(*backup_path) : Json();
  out["command"] = command;
  out["args"] = args ? Json(*args) : Json();
  out["legacy_removed"] = legacy_removed;
  out["warnings"] = warnings;
  return out;
}

Json RemovalRecord::to_json() const {
  Json out = Json::object();
  out["target_label"] = target_label;
  out["config_path"] = config_path;
  out["removed"] = removed;
  out["target"] = target;
  return out;
}

// ---- registration and removal -------------------------------------------------------------

RegistrationRecord configure_one_target(const Host& host, const fs::path& config_path, std::string_view label,
                                        std::string_view command, bool quiet, std::ostream& out) {
  // The extension alone selects the format, here and in remove_one_target.
  if (config_path.extension() == ".toml") return configure_toml_target(host, config_path, label, command, quiet, out);
  if (!quiet) out << "\n  → " << label << "\n";
  fs::create_directories(config_path.parent_path());

  std::optional<std::string> backup;
  bool corrupted = false;
  Json config = Json::object();
  std::optional<std::string> parsed_text;  // the file's text when it parsed
  if (const auto bytes = files::read_file(config_path)) {
    // Refused before any backup or write, unlike in configure_toml_target, which sets such a file
    // aside and starts afresh.
    if (!encoding::is_valid_utf8(*bytes)) {
      throw SetupError(fmt::format("설정 파일이 UTF-8 텍스트가 아니라서 읽을 수 없어요. 파일은 바꾸지 않았어요: {}",
                                   config_path.string()));
    }
    const mode_t mode = files::mode_bits(config_path);
    bool parsed = true;
    try {
      config = pyjson::loads(without_bom(*bytes));
    } catch (const pyjson::JsonDecodeError&) {
      parsed = false;
    }
    if (parsed) {
      // Left unset for a corrupted file, which makes kept_document build on the empty object below
      // and not on the broken text.
      parsed_text = *bytes;
      const fs::path b = backup_path_of(config_path);
      write_backup(b, *bytes, mode);
      backup = b.string();
      if (!quiet) out << "  [OK] Backup saved: " << *backup << "\n";
    } else {
      backup = write_corrupted_backup(config_path, *bytes, mode).string();
      corrupted = true;
      if (!quiet) out << "  [OK] Backup saved: " << *backup << "\n" << kCorrupted << "\n";
      config = Json::object();
    }
  }
  // Reached by a file such as "[]", which parses but is no object. Its backup has been made by
  // then; a corrupted file was reset to an object above and passes.
  if (!config.is_object()) {
    throw SetupError(fmt::format("설정 파일의 최상위 값이 JSON 객체가 아니라서 등록할 수 없어요. 파일은 바꾸지 않았어요: {}",
                                 config_path.string()));
  }
  // config serves for checking and for finding old entries. When the file's text can be kept,
  // these changes do not reach the disk: the edits that count are made on doc below.
  if (!config.contains("mcpServers")) config["mcpServers"] = Json::object();
  Json& servers = config["mcpServers"];
  if (!servers.is_object()) {
    throw SetupError(fmt::format("설정 파일의 mcpServers 값이 JSON 객체가 아니라서 등록할 수 없어요. 파일은 바꾸지 않았어요: {}",
                                 config_path.string()));
  }
  std::vector<std::string> legacy;
  for (const auto& key : LEGACY_KEYS) {
    if (servers.contains(key)) {
      servers.erase(key);
      legacy.push_back(key);
    }
  }
  if (!legacy.empty() && !quiet) out << "  [OK] Removed legacy entries: " << pytext::join(legacy, ", ") << "\n";

  // Resolved after the shape checks, so a configuration that is refused costs no search for the
  // command.
  const auto [entry, warnings] = checked_entry(host, command);
  // only our entry changes: the rest of the file keeps its numbers and repeated names as written
  json_keep::Node doc = kept_document(parsed_text, config);
  json_keep::Node* kept_servers = doc.last("mcpServers");
  if (!kept_servers) {
    doc.members.emplace_back("mcpServers", json_keep::Node::object());
    // The pointer leads into the members vector, so nothing may be appended to doc.members while
    // it is in use.
    kept_servers = &doc.members.back().second;
  }
  for (const auto& key : legacy) kept_servers->erase_all(key);
  kept_servers->set(SERVER_KEY, json_keep::Node::from(entry.to_json()));
  write_config(config_path, serialize_kept(doc, host.platform));

  RegistrationRecord record;
  record.target_label = std::string(label);
  record.config_path = config_path.string();
  record.backup_path = backup;
  record.command = entry.command;
  record.args = entry.args;
  record.legacy_removed = legacy;
  record.warnings = warnings;
  if (!quiet) print_summary(out, config_path, entry, record.warnings);
  note_corrupted(record, corrupted);
  return record;
}

// A missing or unreadable file is an ordinary outcome with removed left false. Content that parses
// but has the wrong shape throws, because it cannot be edited by key.
RemovalRecord remove_one_target(const Host& host, const fs::path& config_path, std::string_view label) {
  RemovalRecord record;
  record.target_label = std::string(label);
  record.config_path = config_path.string();
  if (!path_exists(config_path)) return record;
  if (config_path.extension() == ".toml") {
    remove_toml(config_path, record);
    return record;
  }
  Json config;
  std::optional<std::string> bytes;
  try {
    bytes = files::read_file(config_path);
    if (!bytes || !encoding::is_valid_utf8(*bytes)) return record;
    config = pyjson::loads(without_bom(*bytes));
  } catch (const std::exception&) {
    return record;
  }
  // Taken before the shape and content checks, so the backup is renewed even when nothing is
  // removed below.
  write_backup(backup_path_of(config_path), *bytes, files::mode_bits(config_path));
  if (!config.is_object()) {
    throw SetupError(fmt::format("설정 파일의 최상위 값이 JSON 객체가 아니라서 등록을 해제할 수 없어요. 파일은 바꾸지 않았어요: {}",
                                 config_path.string()));
  }
  // A missing, null or empty "mcpServers" means there is nothing to remove. A non-empty list is
  // truthy and goes on to the error below.
  if (!config.contains("mcpServers") || !pytext::truthy(config["mcpServers"])) return record;
  Json& servers = config["mcpServers"];
  if (!servers.is_object()) {
    throw SetupError(fmt::format("설정 파일의 mcpServers 값이 JSON 객체가 아니라서 등록을 해제할 수 없어요. 파일은 바꾸지 않았어요: {}",
                                 config_path.string()));
  }
  std::vector<std::string> keys{std::string(SERVER_KEY)};
  keys.insert(keys.end(), LEGACY_KEYS.begin(), LEGACY_KEYS.end());
  json_keep::Node doc = kept_document(bytes, config);
  json_keep::Node* kept_servers = doc.last("mcpServers");
  // Both trees are edited in step: servers, the parsed value, decides whether a key is there, and
  // kept_servers belongs to the document that gets written.
  for (const auto& key : keys) {
    if (!servers.contains(key)) continue;
    // An entry whose value is null does not count as a registration; if nothing else is found, the
    // file is not rewritten.
    const bool had_value = !servers[key].is_null();
    servers.erase(key);
    if (kept_servers && kept_servers->is_object()) kept_servers->erase_all(key);
    if (had_value) record.removed = true;
  }
  if (record.removed) write_config(config_path, serialize_kept(doc, host.platform));
  return record;
}

// No keys means Claude Desktop alone, whereas remove with no keys does nothing. Targets are
// written one after another, and a failure at a later one does not undo those before it.
std::vector<RegistrationRecord> configure(const Host& host, std::string_view command,
                                          const std::vector<std::string>& target_keys, bool quiet, std::ostream& out) {
  const std::vector<std::string> keys = target_keys.empty() ? std::vector<std::string>{"claude-desktop"} : target_keys;
  check_known(keys);
  std::vector<RegistrationRecord> records;
  for (const auto& key : keys) {
    const Target* t = find_target(key);
    records.push_back(configure_one_target(host, t->config_path(host), t->label, command, quiet, out));
  }
  return records;
}

std::vector<RemovalRecord> remove(const Host& host, const std::vector<std::string>& target_keys) {
  check_known(target_keys);
  std::vector<RemovalRecord> records;
  for (const auto& key : target_keys) {
    const Target* t = find_target(key);
    RemovalRecord record = remove_one_target(host, t->config_path(host), t->label);
    // remove_one_target knows only the path and the label, so the key is filled in here.
    record.target = key;
    records.push_back(std::move(record));
  }
  return records;
}

// ---- the command --------------------------------------------------------------------------

bool has_codex(const Host& host) {
  // Either sign is enough: the command in the search path, or the folder that holds its
  // configuration, even without the file.
  if (find_executable(host, "codex")) return true;
  return path_exists(get_codex_config_path(host).parent_path());
}

// Every key returned is in the targets table, which run relies on when it looks up the labels.
std::vector<std::string> resolve_targets(const Host& host, std::string_view arg) {
  if (arg == "both") return {"claude-desktop", "claude-code"};
  if (find_target(arg)) return {std::string(arg)};
  if (arg == "auto") {
    // The variable is read only for "auto", so an explicit target wins over it. " Codex " becomes
    // "codex".
    const std::string chosen = pytext::lower(pytext::strip(host.env ? host.env("PRICELOOM_TARGET").value_or("") : ""));
    // Recurses once at most, since "auto" is excluded; an unknown value ends in the error at the
    // bottom.
    if (!chosen.empty() && chosen != "auto") return resolve_targets(host, chosen);
    // Claude Code is recognised by its command, Claude Desktop by the folder of its configuration.
    // Both found gives both, one gives that one, and none gives Codex if has_codex finds it, else
    // Claude Desktop.
    const bool code = find_executable(host, "claude").has_value();
    const bool desktop = path_exists(get_claude_desktop_config_path(host).parent_path());
    if (desktop && code) return {"claude-desktop", "claude-code"};
    if (code) return {"claude-code"};
    if (desktop) return {"claude-desktop"};
    return {has_codex(host) ? "codex" : "claude-desktop"};
  }
  throw SetupError("Invalid target: " + std::string(arg));
}

namespace {

// The message carried by our own Error is used as it is. A file system error is worded from its
// code and first path, and the code is compared with errno values; anything else goes to
// surface::failure_reason.
std::string message_of(const std::exception& e) {
  if (const auto* error = dynamic_cast<const Error*>(&e)) return error->message();
  if (const auto* io = dynamic_cast<const fs::filesystem_error*>(&e)) {
    const std::string where = io->path1().empty() ? std::string() : "(" + io->path1().string() + ")";
    const int code = io->code().value();
    const std::string why = code == EACCES || code == EPERM ? " 권한이 없어요."
                            : code == ENOSPC || code == EDQUOT ? " 디스크 공간이 부족해요."
                            : code == EROFS                    ? " 읽기 전용 위치예요."
                                                               : "";
    return "설정 파일 작업에 실패했어요" + where + "." + why + " 폴더 권한과 디스크 공간을 확인해 주세요.";
  }
  return surface::failure_reason(e);
}

std::string one_line(const Json& doc) {
  pyjson::DumpOptions options;
  options.ensure_ascii = false;
  return pyjson::dumps(doc, options);
}

// In JSON mode the failure goes to out, where the caller reads its document, with "ok" false;
// otherwise it is a line on err.
void report_failure(const std::exception& e, bool json, std::ostream& out, std::ostream& err) {
  if (json) {
    Json doc = Json::object();
    doc["ok"] = false;
    doc["error"] = message_of(e);
    out << one_line(doc) << "\n" << std::flush;
  } else {
    err << "  [ERROR] " << message_of(e) << "\n" << std::flush;
  }
}

}  // namespace

// Returns 0 on success or after help, 1 when resolving, registering or removing fails, and 2 for
// arguments that do not parse.
int run(const std::vector<std::string>& args, const Host& host, std::ostream& out, std::ostream& err) {
  CLI::App app{"Register priceloom in Claude config (Desktop and/or Code CLI).", "priceloom-setup"};
  std::string command = "priceloom";
  std::string target = "auto";
  bool json = false, non_interactive = false, remove_flag = false;
  app.add_option("command", command, "MCP 클라이언트가 실행할 커맨드 (기본: priceloom).");
  app.add_option("--target", target,
                 "MCP 등록 대상. claude-desktop=Claude Desktop 앱, claude-code=Claude Code CLI, both=둘 다, auto=환경 자동 "
                 "감지 (기본: auto), codex=ChatGPT 앱·Codex CLI(같은 ~/.codex/config.toml 을 읽는다. auto 는 Claude 가 "
                 "하나도 없을 때 이쪽을 고른다). PRICELOOM_TARGET 환경변수로도 지정 가능.")
      ->check(CLI::IsMember({"claude-desktop", "claude-code", "both", "auto", "codex"}));
  app.add_flag("--json", json, "결과를 JSON으로 stdout에 출력 (Manager 연동용). 자동으로 --non-interactive를 겸한다.");
  app.add_flag("--non-interactive", non_interactive,
               "배너/진행 로그를 찍지 않는다 (원래 프롬프트가 없으므로 동작 자체는 동일).");
  app.add_flag("--remove", remove_flag,
               "등록을 해제한다(설정 파일에서 우리 항목만 삭제). Manager의 체크 해제가 이걸 쓴다.");
  try {
    // argv points into these strings, so argv_text must be complete before the pointers are taken
    // and must outlive the parse. Its first item stands for the program name.
    std::vector<std::string> argv_text{"priceloom-setup"};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argv_text) argv.push_back(a.data());
    app.parse(static_cast<int>(argv.size()), argv.data());
  } catch (const CLI::ParseError& e) {
    // Help also arrives as a ParseError: exit prints it and returns 0. Every other code is folded
    // into 2.
    const int code = app.exit(e, out, err);
    return code == 0 ? 0 : 2;
  }

  std::vector<std::string> chosen;
  try {
    // Done before the banner. The option's value was checked by IsMember, but PRICELOOM_TARGET was
    // not, so a wrong value there surfaces here.
    chosen = resolve_targets(host, target);
  } catch (const std::exception& e) {
    err << "priceloom-setup: " << message_of(e) << "\n" << std::flush;
    return 1;
  }
  // JSON mode has to be quiet, because progress lines would mix with the document on the same
  // stream.
  const bool quiet = json || non_interactive;
  if (!quiet) {
    std::vector<std::string> labels;
    for (const auto& key : chosen) labels.emplace_back(find_target(key)->label);
    const std::string rule(46, '=');
    out << rule << "\n  PriceLoom - MCP Setup\n" << rule << "\n  Targets: " << pytext::join(labels, ", ") << "\n";
  }

  if (remove_flag) {
    std::vector<RemovalRecord> records;
    try {
      // The command argument plays no part in a removal; entries are found by their keys alone.
      records = remove(host, chosen);
    } catch (const std::exception& e) {
      report_failure(e, json, out, err);
      return 1;
    }
    if (json) {
      Json doc = Json::object();
      doc["ok"] = true;
      doc["removed"] = Json::array();
      for (const auto& r : records) doc["removed"].push_back(r.to_json());
      out << one_line(doc) << "\n";
    } else if (!quiet) {
      // Not printed with --non-interactive, where the exit code alone tells the outcome.
      for (const auto& r : records) out << "  [OK] " << r.target_label << ": " << (r.removed ? "해제됨" : "원래 없음") << "\n";
    }
    out << std::flush;
    return 0;
  }

  std::vector<RegistrationRecord> records;
  try {
    records = configure(host, command, chosen, quiet, out);
  } catch (const std::exception& e) {
    // Progress lines of earlier targets may still be buffered; flushing puts them out before the
    // error is written to the other stream.
    out << std::flush;
    report_failure(e, json, out, err);
    return 1;
  }
  if (json) {
    Json doc = Json::object();
    doc["ok"] = true;
    doc["targets"] = Json::array();
    for (const auto& r : records) doc["targets"].push_back(r.to_json());
    out << one_line(doc) << "\n" << std::flush;
    return 0;
  }
  if (!quiet) {
    out << "\n";
    // Each Claude target gets its own closing hint, both when both were registered; Codex alone
    // ends with just the blank line.
    if (std::find(chosen.begin(), chosen.end(), "claude-desktop") != chosen.end()) {
      out << "Done! Claude Desktop 을 완전히 종료(트레이→Quit) 후 다시 실행하세요.\n";
    }
    if (std::find(chosen.begin(), chosen.end(), "claude-code") != chosen.end()) {
      out << "Done! Claude Code 새 세션부터 priceloom 도구 사용 가능.\n";
    }
  }
  out << std::flush;
  return 0;
}

}  // namespace priceloom::housekeeping::desktop_enroll
