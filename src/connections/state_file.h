#pragma once
// The connection state file broker_state.json: the secret-free record of broker connections
// that the server and the broker command line share. Version 1 (one broker) and version 2
// (several brokers, generations, capability records and the credential journal).
// The version-1 reader takes a damaged file for the defaults (mode "legacy"); every reader the
// broker command line and the server use takes a file that is there but cannot be read as a
// state of this build (not a regular file, damaged JSON, a newer version, a body that cannot be
// the state at some depth) for unreadable, never for "nothing connected".
#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "connections/registry.h"
#include "platform/file_lock.h"
#include "platform/files.h"
#include "platform/json.h"

namespace priceloom::connections {

namespace fs = std::filesystem;
// an explicit product home, or nullopt for PRICELOOM_HOME (when not empty), else ~/.priceloom
using Home = std::optional<fs::path>;

inline constexpr std::string_view STATE_FILENAME = "broker_state.json";
inline constexpr int STATE_VERSION = 2;
inline constexpr std::string_view LEGACY_CREDENTIAL_REF = "legacy";
// a state file larger than this is read as damaged (the defaults)
inline constexpr std::uintmax_t MAX_STATE_BYTES = 1024 * 1024;
// How the state file is read: a regular file (a link to one is read through; no FIFO, device
// or folder) under MAX_STATE_BYTES.
files::ReadRules state_read_rules();
// The state file is there but cannot be read as a regular file: the message names the file and
// the reason. Nothing that deletes keys or rewrites the file may go on from "no connections".
PRICELOOM_ERROR_CLASS(StateFileUnreadable, Error, "StateFileUnreadable");
// "auto", "broker_first", "legacy"
const std::vector<std::string>& data_source_modes();
// ('auto', 'broker_first', 'legacy')
std::string data_source_modes_text();
// "connected", "disabled_pending_cleanup"
const std::vector<std::string>& lifecycles();
// "auth", "kr_intraday", "us_intraday", "kr_daily", "us_daily"
const std::vector<std::string>& capability_keys();
// "op", "provider", "profile", "credential_ref", "retired_ref", "created_at"
const std::vector<std::string>& pending_keys();

// --- version 1 ---
// connection_generation 0, active_provider null, active_profile null, data_source_mode "legacy"
Json default_state();
fs::path state_home(const Home& home = std::nullopt);
fs::path state_path(const Home& home = std::nullopt);
// the version-1 record of any JSON value: the four fields, then every other key in file order
Json sanitize(const Json& raw);
Json load_state(const Home& home = std::nullopt);
// Writes `state` as the whole file (indent 2, non-ASCII as is, keys in record order) through
// a fresh ".broker_state_*.tmp" sibling (mode 0600), synced, then renamed over the file. A
// link at the path is kept: the file it points to is replaced (StateFileUnreadable when it
// points at no regular file).
void save_state(const Json& state, const Home& home = std::nullopt);
// a copy with connection_generation one higher (missing: 0)
Json bump_generation(const Json& state);

// The parsed file, or nullopt when it is missing, unreadable, not a regular file, too large,
// not UTF-8 or not JSON (the version-1 reader).
// A failure to find the home folder is raised.
std::optional<Json> read_state_file(const Home& home = std::nullopt);
// The parsed file, or nullopt when it is missing. A file that is there but cannot be taken
// (see StateFileReading) raises StateFileUnreadable naming the file and what is wrong.
std::optional<Json> read_state_file_checked(const Home& home = std::nullopt);
// a parsed file that is in the version-2 layout: an object whose state_version equals 2
bool is_state_v2(const Json& parsed);
// The same for bytes already read.
std::optional<Json> parse_state_bytes(std::string_view bytes);

// Why a parsed state file is no state this build can read, or nullopt when it is one: no JSON
// object, a state_version newer than STATE_VERSION or none this build knows, a body without
// version 1's shape read as version 1 (any version-2 member makes it no version-1 file), or a
// member of a known name at any depth that is missing, of another type or out of range (the
// message names it as a JSON pointer, "/providers/kis/profiles"). Members, brokers, profiles
// and journal entries this build does not know are read past: the sanitisers keep them as
// found and every rewrite carries them.
std::optional<std::string> state_shape_fault(const Json& value, const ProviderRegistry& reg = registry());
// The same for bytes: also not UTF-8, a UTF-8 signature, damaged JSON (the parser's words with
// line and column). `parsed` receives the value when there is no problem.
std::optional<std::string> state_bytes_problem(std::string_view bytes, std::optional<Json>* parsed = nullptr,
                                               const ProviderRegistry& reg = registry());

// One look at the state file at `path`.
struct StateFileReading {
  std::optional<Json> parsed;          // nullopt: missing, or unreadable
  std::optional<std::string> problem;  // what is wrong with a file that is there but unreadable
};
// Reads `path` as the state file: a missing file gives neither; a file that is not a regular
// file, a link to nothing, unreadable, over the cap or with a problem of its bytes gives the
// problem. `status`, when given, receives the opened file's fstat (see files::read_file).
StateFileReading read_state_reading(const fs::path& path, struct ::stat* status = nullptr,
                                    const ProviderRegistry& reg = registry());
// "연결 상태 파일을 읽을 수 없어요: <path> (<problem>)."
std::string state_unreadable_text(const fs::path& path, const std::string& problem);

// Whether the product home `other` (the folder a keychain mark names) may still use an item of
// `provider` this program wrote there: a slot user name (<provider>:<profile>:<ref>) its state
// names in a profile or the journal, or (`token`) a token entry (<profile>:<fingerprint>) of a
// profile its state keeps. A home without a state file uses nothing; one whose state cannot be
// read may use anything.
bool home_may_use(const fs::path& other, std::string_view provider, std::string_view user, bool token);

// Cross-process lock around a load-modify-save of the state file (<home>/.broker_state.lock).
// Throws StateLockTimeout when another process holds it longer than `deadline`.
FileLock lock_state(const Home& home = std::nullopt, std::chrono::milliseconds deadline = std::chrono::seconds(10));

// --- version 2 ---
Json default_state_v2();
// The verdicts of known capability keys; `keep_unknown`: other members stay as found (a read
// of the file), else they go (a test's fresh verdicts).
Json clean_capabilities(const Json& raw, bool keep_unknown = false);
Json clean_profile_record(const Json& raw);  // null when dropped
Json clean_provider_record(std::string_view provider_id, const Json& raw, const ProviderRegistry& reg = registry());
Json clean_pending(const Json& raw);
Json sanitize_v2(const Json& raw, const ProviderRegistry& reg = registry());
// a version-1 file (possibly damaged) as version 2; secrets stay where they are ("legacy").
// `stored_profiles`: further kis profiles whose version-1 keychain entry holds keys, taken
// over like the profiles the file names.
Json migrate_v1(const Json& raw, const ProviderRegistry& reg = registry(),
                const std::vector<std::string>& stored_profiles = {});
// the state of a parsed file (nullopt: missing or damaged)
Json state_v2_from(const std::optional<Json>& parsed, const ProviderRegistry& reg = registry(),
                   const std::vector<std::string>& stored_profiles = {});
Json load_state_v2(const Home& home = std::nullopt, const ProviderRegistry& reg = registry());
void save_state_v2(const Json& state, const Home& home = std::nullopt, const ProviderRegistry& reg = registry());

struct ProfileUpdate {
  Json credential_ref;  // text (written only when at most 128 characters)
  bool verified = false;
  Json verified_at;  // text or null
  Json capabilities = Json::object();
};
Json connect_profile_v2(const Json& state, std::string_view provider, std::string_view profile,
                        const ProfileUpdate& update, const ProviderRegistry& reg = registry());
// what provider_capabilities_v2 gives for a provider without a usable connection
Json all_off_capabilities();
// connected, kr_intraday, us_intraday, kr_daily, us_daily, kr_intraday_state, us_intraday_state
Json provider_capabilities_v2(const Json& state, std::string_view provider, const ProviderRegistry& reg = registry());
Json set_primary_v2(const Json& state, std::string_view provider, const ProviderRegistry& reg = registry());

}  // namespace priceloom::connections
