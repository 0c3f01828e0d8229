/*
 * Reads, checks, converts and writes the JSON record of broker connections, in its version-1 and
 * version-2 shapes. Bytes take one of two paths: the lenient one turns whatever it cannot use into
 * a default state, while the checked one reports the first problem so that a caller does not act
 * on a damaged file. Version-2 readers pass through state_v2_from, which either cleans the record
 * or migrates a version-1 one. Functions that change a state return a new value and write nothing;
 * saving is a separate step. No load or save takes the lock, so a caller must hold lock_state
 * across reading, changing and saving.
 */
#include "connections/state_file.h"

#include <algorithm>
#include <cstdint>
#include <cerrno>
#include <system_error>

#include "platform/error.h"
#include "platform/files.h"
#include "platform/particle.h"
#include "platform/pyjson.h"
#include "platform/pytext.h"

namespace priceloom::connections {
namespace {

// These limits are used by both ShapeCheck and the cleaners. They must stay shared: a text that
// the check accepts but a cleaner drops would be lost at the next save.
constexpr std::size_t kMaxRefLength = 128;
constexpr std::size_t kMaxVerdictLength = 64;
constexpr std::size_t kMaxPendingLength = 256;

// A value that is not a string is never in the list, so callers can pass a raw member without
// testing its type first.
bool contains(const std::vector<std::string>& list, const Json& value) {
  return value.is_string() && std::find(list.begin(), list.end(), value.get_ref<const std::string&>()) != list.end();
}

// Unsigned is tested first, so a value above the signed 64-bit range is accepted without
// conversion. Floats such as 3.0 and booleans are refused.
bool is_count(const Json& v) {
  return v.is_number_unsigned() || (v.is_number_integer() && v.get<std::int64_t>() >= 0);
}

// Returns a copy, and null both for a missing member and for a parent that is no object. Callers
// that must tell a missing member from a stored null ask contains() themselves.
Json member(const Json& obj, std::string_view key) {
  if (!obj.is_object()) return Json();
  auto it = obj.find(key);
  return it == obj.end() ? Json() : *it;
}

bool short_text(const Json& v, std::size_t limit) {
  return v.is_string() && pytext::length(v.get_ref<const std::string&>()) <= limit;
}

bool valid_utf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const auto c = pytext::decode_utf8(s, i);
    if (!c.valid) return false;
    // Steps over the whole decoded character; an empty text never enters the loop and counts as
    // valid.
    i += c.length;
  }
  return true;
}

// every key and text of a value is UTF-8 (anything else cannot be written as JSON text)
bool encodable(const Json& v) {
  if (v.is_string()) return valid_utf8(v.get_ref<const std::string&>());
  if (v.is_object()) {
    for (auto it = v.begin(); it != v.end(); ++it) {
      if (!valid_utf8(it.key()) || !encodable(it.value())) return false;
    }
  }
  if (v.is_array()) return std::all_of(v.begin(), v.end(), encodable);
  if (v.is_binary()) return false;
  return true;
}

// Needs a value that is_count has accepted: a negative one would wrap to a huge number in the
// cast.
std::uint64_t count_of(const Json& v) { return v.is_number_unsigned() ? v.get<std::uint64_t>() : static_cast<std::uint64_t>(v.get<std::int64_t>()); }

// the provider's active profile when it is one this build knows and verified, else nullptr
const Json* verified_active_profile(const Json& rec, const ProviderDescriptor& desc) {
  // rec must come from clean_provider_record, since reading a const object with [] requires the
  // key to exist.
  const Json& active = rec["active_profile"];
  // Cleaning keeps profiles this build does not know, and active_profile may name one. Their
  // records are raw and may lack "verified", so they have to be turned away before that member is
  // read.
  if (!active.is_string() || !desc.supports_profile(active.get_ref<const std::string&>())) return nullptr;
  const Json& profiles = rec["profiles"];
  auto it = profiles.find(active.get_ref<const std::string&>());
  if (it == profiles.end()) return nullptr;
  const Json& verified = (*it)["verified"];
  if (!verified.is_boolean() || !verified.get<bool>()) return nullptr;
  // Points into rec, which must outlive the result.
  return &*it;
}

}  // namespace

const std::vector<std::string>& data_source_modes() {
  static const std::vector<std::string> v = {"auto", "broker_first", "legacy"};
  return v;
}
// A hand-written copy of the list above; a new mode has to be added here and in ShapeCheck's
// message too.
std::string data_source_modes_text() { return "('auto', 'broker_first', 'legacy')"; }
const std::vector<std::string>& lifecycles() {
  static const std::vector<std::string> v = {"connected", "disabled_pending_cleanup"};
  return v;
}
// A capability named here has its verdict checked for type and length; other names are treated as
// a newer build's.
const std::vector<std::string>& capability_keys() {
  static const std::vector<std::string> v = {"auth", "kr_intraday", "us_intraday", "kr_daily", "us_daily"};
  return v;
}
const std::vector<std::string>& pending_keys() {
  static const std::vector<std::string> v = {"op", "provider", "profile", "credential_ref", "retired_ref", "created_at"};
  return v;
}

// --- version 1 ---

Json default_state() {
  return Json{{"connection_generation", 0}, {"active_provider", nullptr}, {"active_profile", nullptr},
              {"data_source_mode", "legacy"}};
}

fs::path state_home(const Home& home) { return home ? *home : files::product_home(); }

fs::path state_path(const Home& home) { return state_home(home) / std::string(STATE_FILENAME); }

// All or nothing for the version-1 members: a record with generation 5 but an unlisted mode comes
// back as the default with generation 0, not with 5 kept. A missing active_provider or
// active_profile becomes null.
Json sanitize(const Json& raw) {
  if (!raw.is_object()) return default_state();
  const Json generation = member(raw, "connection_generation");
  const Json mode = member(raw, "data_source_mode");
  const Json provider = member(raw, "active_provider");
  const Json profile = member(raw, "active_profile");
  if (!is_count(generation) || !contains(data_source_modes(), mode)) return default_state();
  if (!(provider.is_null() || provider.is_string()) || !(profile.is_null() || profile.is_string())) {
    return default_state();
  }
  Json out{{"connection_generation", generation}, {"active_provider", provider}, {"active_profile", profile},
           {"data_source_mode", mode}};
  // Members outside the four are copied as found, so that rewriting the file does not lose them.
  for (auto it = raw.begin(); it != raw.end(); ++it) {
    if (!out.contains(it.key())) out[it.key()] = it.value();
  }
  return out;
}

std::optional<Json> parse_state_bytes(std::string_view bytes) {
  // a UTF-8 signature is not JSON (Python's reader refuses it too)
  if (bytes.substr(0, 3) == "\xEF\xBB\xBF" || !valid_utf8(bytes)) return std::nullopt;
  // Any parse failure ends as nullopt, without a reason; state_bytes_problem is the variant that
  // says why. A result may still be a list or a number, which the sanitisers turn into the
  // default.
  try {
    return pyjson::loads(bytes);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

files::ReadRules state_read_rules() { return files::ReadRules{static_cast<std::size_t>(MAX_STATE_BYTES), true}; }

namespace {

std::string unreadable_reason(const fs::filesystem_error& e) {
  const int code = e.code().value();
  // The portable conditions are compared first, then raw errno values; whatever matches none falls
  // back to the system's own message.
  if (e.code() == std::errc::file_too_large) return "파일이 너무 커요";
  if (e.code() == std::errc::invalid_argument) return "일반 파일이 아니에요(폴더, FIFO, 장치 등)";
  if (code == EACCES || code == EPERM) return "읽기 권한이 없어요";
  if (code == ELOOP) return "링크가 너무 많이 이어져요";
  if (code == EISDIR) return "폴더예요";
  return e.code().message();
}

[[noreturn]] void unreadable(const fs::path& path, const std::string& reason) {
  throw StateFileUnreadable(state_unreadable_text(path, reason) +
                                " 파일을 고치거나 옮긴 뒤 다시 시도하세요. 그때까지 키 삭제와 상태 저장은 하지 않아요.",
                            "state file unreadable");
}

// a short form of a value for a message
std::string shown(const Json& value) {
  std::string text = pyjson::dumps(value);
  // A value over 40 characters is cut to 40 plus the ellipsis, so a message stays readable
  // whatever the file holds.
  if (pytext::length(text) > 40) text = pytext::slice(text, 0, 40) + "…";
  return text;
}

}  // namespace

namespace {

// One JSON pointer step: "~" and "/" escaped.
std::string step(std::string_view key) {
  std::string out = "/";
  // Escapes in one pass over the input, so the "~" that a "/" produces is not escaped again:
  // "a/b~c" becomes "/a~1b~0c".
  for (const char c : key) {
    if (c == '~') {
      out += "~0";
    } else if (c == '/') {
      out += "~1";
    } else {
      out += c;
    }
  }
  return out;
}

// Walks a parsed state and names the first member that cannot be what this build writes: a
// member missing, of another type, out of range, or unknown. What the sanitisers would drop
// or change is no state to act on (deleting keys or rewriting the file from it loses data).
class ShapeCheck {
 public:
  // Keeps only a reference, so the registry must outlive the check. One instance serves one run,
  // because fault_ is not reset.
  explicit ShapeCheck(const ProviderRegistry& reg) : reg_(reg) {}

  // Chooses the shape by state_version: missing, 1 or 1.0 is checked as version 1, and 2 as
  // version 2. A higher number such as 3 is reported as a newer program's file, and 0, "2" or true
  // as an unknown version.
  std::optional<std::string> run(const Json& value) {
    const bool has_version = value.contains("state_version");
    const Json version = member(value, "state_version");
    const bool says_v1 = version.is_number() && version.get<double>() == 1;
    if (!has_version || says_v1) {
      version_1(value, has_version);
      return fault_;
    }
    if (!is_state_v2(value)) {
      if (version.is_number() && version.get<double>() > STATE_VERSION) {
        return "이 프로그램보다 새로운 버전이 쓴 파일이에요: state_version " + shown(version) + ", 이 버전은 " +
               std::to_string(STATE_VERSION) + "까지 읽어요";
      }
      return "알 수 없는 state_version이에요: " + shown(version);
    }
    version_2(value);
    return fault_;
  }

 private:
  // Keeps the first fault only and always returns false, which lets the checks below be written as
  // "condition || fail(...)".
  bool fail(const std::string& pointer, const std::string& reason) {
    if (!fault_) fault_ = "연결 상태로 읽을 수 없는 항목이 있어요: " + pointer + " (" + reason + ")";
    return false;
  }

  // `obj` is an object holding every one of `keys`; members of other names are a newer
  // build's, read past and kept
  bool members(const Json& obj, const std::string& at, std::initializer_list<const char*> keys) {
    // The root has an empty pointer, shown as "/" in the message.
    if (!obj.is_object()) return fail(at.empty() ? "/" : at, "객체여야 해요");
    for (const char* key : keys) {
      if (!obj.contains(key)) return fail(at + step(key), "항목이 없어요");
    }
    return true;
  }

  bool count(const Json& v, const std::string& at) { return is_count(v) || fail(at, "0 이상의 정수여야 해요"); }
  bool text_or_null(const Json& v, const std::string& at, std::size_t limit, const char* reason) {
    return v.is_null() || short_text(v, limit) || fail(at, reason);
  }
  bool mode(const Json& v, const std::string& at) {
    return contains(data_source_modes(), v) || fail(at, "auto, broker_first, legacy 중 하나여야 해요");
  }

  // version 1: its four members (the two that may be missing count as null), and any other
  // member kept as it is; a body that carries version 2's members is no version-1 file
  bool version_1(const Json& value, bool has_version) {
    // a version-2 record that lost or changed its state_version is no version-1 file, whatever
    // else it holds (read as version 1 it would say nothing is connected)
    for (const char* key : {"routing_generation", "primary_provider", "providers", "pending_operations"}) {
      // Example: a record with routing_generation 3, connection_generation 1 and no state_version
      // is refused here, although its version-1 members alone would pass.
      if (!value.contains(key)) continue;
      return fail("/state_version", has_version ? "버전 1이라고 적혀 있지만 버전 2 항목(" + std::string(key) + ")이 있어요"
                                                : "항목이 없어요(버전 2 항목 " + with_particle(key, "이/가") + " 있어요)");
    }
    // Presence is tested before the [] read, which is undefined on a const object without the key.
    if (!value.contains("connection_generation")) return fail("/connection_generation", "항목이 없어요");
    if (!count(value["connection_generation"], "/connection_generation")) return false;
    if (!value.contains("data_source_mode")) return fail("/data_source_mode", "항목이 없어요");
    if (!mode(value["data_source_mode"], "/data_source_mode")) return false;
    for (const char* key : {"active_provider", "active_profile"}) {
      const Json v = member(value, key);
      if (!v.is_null() && !v.is_string()) return fail(step(key), "텍스트나 null이어야 해요");
    }
    // Optional. Only the outer shape is checked, an object of objects; the verdicts inside are
    // left to clean_capabilities during migration.
    if (!value.contains("capability_results")) return true;
    const Json& results = value["capability_results"];
    if (!results.is_object()) return fail("/capability_results", "객체여야 해요");
    for (auto it = results.begin(); it != results.end(); ++it) {
      if (!it.value().is_object()) return fail("/capability_results" + step(it.key()), "객체여야 해요");
    }
    return true;
  }

  bool version_2(const Json& v) {
    // Runs first because the reads below use [] on a const object and need each of these members
    // to exist.
    if (!members(v, "", {"state_version", "routing_generation", "primary_provider", "data_source_mode", "providers",
                         "pending_operations"})) {
      return false;
    }
    if (!count(v["routing_generation"], "/routing_generation")) return false;
    if (!mode(v["data_source_mode"], "/data_source_mode")) return false;
    const Json& providers = v["providers"];
    if (!providers.is_object()) return fail("/providers", "객체여야 해요");
    for (auto it = providers.begin(); it != providers.end(); ++it) {
      if (!provider(it.key(), it.value())) return false;
    }
    const Json& primary = v["primary_provider"];
    // The primary must name a key of providers, but that may be a broker this build does not know.
    if (!primary.is_null() && !(primary.is_string() && providers.contains(primary.get_ref<const std::string&>()))) {
      return fail("/primary_provider", "null이거나 providers에 있는 증권사여야 해요");
    }
    const Json& pending = v["pending_operations"];
    if (!pending.is_array()) return fail("/pending_operations", "목록이어야 해요");
    // The array index serves as the pointer step, so the first entry is reported under
    // "/pending_operations/0".
    for (std::size_t i = 0; i < pending.size(); ++i) {
      if (!operation(pending[i], "/pending_operations/" + std::to_string(i))) return false;
    }
    return true;
  }

  bool provider(const std::string& id, const Json& rec) {
    const std::string at = "/providers" + step(id);
    const ProviderDescriptor* desc = nullptr;
    // require reports an unregistered id by throwing; here that is no fault but the sign to skip
    // the record.
    try {
      desc = &reg_.require(std::string_view(id));
    } catch (const std::exception&) {
      return true;  // a broker this build does not know: kept as found, never used
    }
    if (!members(rec, at, {"generation", "lifecycle", "active_profile", "profiles"})) return false;
    if (!count(rec["generation"], at + "/generation")) return false;
    if (!contains(lifecycles(), rec["lifecycle"])) return fail(at + "/lifecycle", "connected 또는 disabled_pending_cleanup이어야 해요");
    const Json& profiles = rec["profiles"];
    if (!profiles.is_object()) return fail(at + "/profiles", "객체여야 해요");
    for (auto it = profiles.begin(); it != profiles.end(); ++it) {
      const std::string p_at = at + "/profiles" + step(it.key());
      // a profile this build does not know is kept as found, never used
      if (desc->supports_profile(it.key()) && !profile(it.value(), p_at)) return false;
    }
    const Json& active = rec["active_profile"];
    // Looks for the name among all stored profiles, including those skipped above, so an active
    // profile of a newer build passes.
    if (!active.is_null() && !(active.is_string() && profiles.contains(active.get_ref<const std::string&>()))) {
      return fail(at + "/active_profile", "null이거나 profiles에 있는 프로필이어야 해요");
    }
    return true;
  }

  // The four members must be present, but credential_ref and verified_at may be null. A missing
  // member is a fault while a null one is not.
  bool profile(const Json& rec, const std::string& at) {
    if (!members(rec, at, {"credential_ref", "verified", "verified_at", "capabilities"})) return false;
    if (!text_or_null(rec["credential_ref"], at + "/credential_ref", kMaxRefLength, "128자 이하 텍스트나 null이어야 해요")) {
      return false;
    }
    if (!rec["verified"].is_boolean()) return fail(at + "/verified", "true 또는 false여야 해요");
    const Json& at_time = rec["verified_at"];
    if (!at_time.is_null() && !at_time.is_string()) return fail(at + "/verified_at", "텍스트나 null이어야 해요");
    const Json& caps = rec["capabilities"];
    if (!caps.is_object()) return fail(at + "/capabilities", "객체여야 해요");
    for (auto it = caps.begin(); it != caps.end(); ++it) {
      const std::string c_at = at + "/capabilities" + step(it.key());
      // Only capabilities this build knows are held to the limit; a newer build's verdict may have
      // any type.
      if (contains(capability_keys(), Json(it.key())) && !short_text(it.value(), kMaxVerdictLength)) {
        return fail(c_at, "64자 이하 텍스트여야 해요");
      }
    }
    return true;
  }

  bool operation(const Json& entry, const std::string& at) {
    if (!entry.is_object()) return fail(at, "객체여야 해요");
    for (auto it = entry.begin(); it != entry.end(); ++it) {
      const std::string o_at = at + step(it.key());
      // Known members may be absent, but one that is present must be a short text; even null is a
      // fault here.
      if (contains(pending_keys(), Json(it.key())) && !short_text(it.value(), kMaxPendingLength)) {
        return fail(o_at, "256자 이하 텍스트여야 해요");
      }
    }
    // The one member an operation cannot lack: without op nobody can tell what was pending.
    const Json op = member(entry, "op");
    if (!op.is_string() || op.get_ref<const std::string&>().empty()) return fail(at + "/op", "비어 있지 않은 텍스트여야 해요");
    return true;
  }

  const ProviderRegistry& reg_;
  std::optional<std::string> fault_;
};

}  // namespace

std::optional<std::string> state_shape_fault(const Json& value, const ProviderRegistry& reg) {
  if (!value.is_object()) return "손상된 JSON이에요: JSON 객체가 아니에요";
  return ShapeCheck(reg).run(value);
}

std::string state_unreadable_text(const fs::path& path, const std::string& problem) {
  return "연결 상태 파일을 읽을 수 없어요: " + path.string() + " (" + problem + ").";
}

// Returns the problem, or nullopt when the bytes hold a usable state. The out value is written
// only in that last case, and a null pointer asks for the verdict alone.
std::optional<std::string> state_bytes_problem(std::string_view bytes, std::optional<Json>* parsed,
                                               const ProviderRegistry& reg) {
  // Tested apart from the next check because a byte order mark is itself valid UTF-8 and would
  // pass it.
  if (bytes.substr(0, 3) == "\xEF\xBB\xBF") return "손상된 JSON이에요: 파일 앞에 UTF-8 BOM이 있어요";
  if (!valid_utf8(bytes)) return "손상된 JSON이에요: UTF-8 텍스트가 아니에요";
  Json value;
  try {
    value = pyjson::loads(bytes);
  } catch (const pyjson::JsonDecodeError& e) {
    return "손상된 JSON이에요: " + e.message();
  } catch (const std::exception& e) {
    return "손상된 JSON이에요: " + std::string(error_type_name(e));
  }
  if (!value.is_object()) return "손상된 JSON이에요: JSON 객체가 아니에요";
  if (auto fault = state_shape_fault(value, reg)) return *fault;
  if (parsed) *parsed = std::move(value);
  return std::nullopt;
}

// Has three outcomes: a problem, a parsed state, or neither, which means that no file exists.
// Callers must look at problem first, since an empty parsed alone does not say the file is
// missing.
StateFileReading read_state_reading(const fs::path& path, struct ::stat* status, const ProviderRegistry& reg) {
  StateFileReading out;
  std::optional<std::string> bytes;
  try {
    bytes = files::read_file(path, state_read_rules(), status);
  } catch (const fs::filesystem_error& e) {
    out.problem = unreadable_reason(e);
    return out;
  }
  if (!bytes) {
    // The error_code overload keeps a failing status call from throwing while the absence is being
    // examined.
    std::error_code ec;
    // a dangling link is no missing file: what it named is gone, not "nothing connected"
    if (fs::is_symlink(fs::symlink_status(path, ec))) out.problem = "링크가 가리키는 파일이 없어요";
    return out;
  }
  out.problem = state_bytes_problem(*bytes, &out.parsed, reg);
  return out;
}

namespace {

// One reader with two attitudes: unchecked turns every file error into nullopt, checked throws
// StateFileUnreadable. In both a missing file is nullopt.
std::optional<Json> read_state(const Home& home, bool checked) {
  const fs::path path = state_path(home);  // a missing home folder is the caller's error
  if (!checked) {
    // state_path is left outside this try, so a failure to find the home folder still reaches the
    // caller.
    try {
      const auto bytes = files::read_file(path, state_read_rules());
      return bytes ? parse_state_bytes(*bytes) : std::nullopt;
    } catch (const fs::filesystem_error&) {
      return std::nullopt;
    }
  }
  StateFileReading reading = read_state_reading(path);
  if (reading.problem) unreadable(path, *reading.problem);
  return std::move(reading.parsed);
}

}  // namespace

// Nullopt covers a missing, unreadable or malformed file alike, and the shape is not checked, so
// the answer is no ground for deleting keys.
std::optional<Json> read_state_file(const Home& home) { return read_state(home, false); }

// Nullopt here means only that no file exists, because every other obstacle throws.
std::optional<Json> read_state_file_checked(const Home& home) { return read_state(home, true); }

// Answers whether another home may still refer to a stored entry. True also stands for "cannot
// tell"; false needs a home without a state file, or a readable state that does not name the
// entry.
bool home_may_use(const fs::path& other, std::string_view provider, std::string_view user, bool token) {
  // a mark that names no folder is read from nowhere: it cannot be told unused
  if (other.empty() || other.is_relative()) return true;
  std::optional<Json> parsed;
  try {
    const StateFileReading reading = read_state_reading(other / std::string(STATE_FILENAME));
    if (reading.problem) return true;
    if (!reading.parsed) return false;
    parsed = reading.parsed;
  } catch (const std::exception&) {
    return true;  // cannot tell
  }
  // A version-1 file is migrated in memory first, so one search serves both versions; nothing is
  // written back to the other home.
  const Json state = state_v2_from(parsed);
  const Json profiles = member(member(state["providers"], provider), "profiles");
  if (token) {
    // For a token, user starts with the profile: "real:x" gives "real", and a text without a colon
    // is taken whole.
    const std::string_view profile = user.substr(0, user.find(':'));
    return profiles.is_object() && profiles.contains(profile);
  }
  const std::string prefix = std::string(provider) + ":";
  // Rebuilds the entry name and compares it whole: provider "kis", profile "real" and reference
  // "r1" give "kis:real:r1". The legacy reference is left out of this comparison, so such a
  // profile never matches here.
  auto names = [&](const Json& profile, const Json& ref) {
    return profile.is_string() && ref.is_string() && ref != Json(LEGACY_CREDENTIAL_REF) &&
           prefix + profile.get<std::string>() + ":" + ref.get<std::string>() == user;
  };
  if (profiles.is_object()) {
    for (auto it = profiles.begin(); it != profiles.end(); ++it) {
      if (names(Json(it.key()), member(it.value(), "credential_ref"))) return true;
    }
  }
  // An unfinished operation can hold a reference that no profile names yet, or no longer names.
  // Both its new and its retired reference therefore count as in use.
  for (const auto& op : state["pending_operations"]) {
    if (member(op, "provider") != Json(std::string(provider))) continue;
    if (names(member(op, "profile"), member(op, "credential_ref")) || names(member(op, "profile"), member(op, "retired_ref"))) {
      return true;
    }
  }
  return false;
}

// Never fails on a bad file. A version-2 record as built here has no connection_generation, so
// sanitize answers it with the default state; version-2 callers need load_state_v2.
Json load_state(const Home& home) {
  auto parsed = read_state_file(home);
  return parsed ? sanitize(*parsed) : default_state();
}

// Writes the state as given, without checking its shape; save_state_v2 cleans first.
void save_state(const Json& state, const Home& home) {
  const fs::path path = state_path(home);
  // Checked before anything is touched, so a refused state leaves the existing file as it was.
  if (!encodable(state)) {
    throw InvalidValueError("연결 상태에 저장할 수 없는 값이 있어요.", "state holds text that is not UTF-8");
  }
  pyjson::DumpOptions options;
  options.ensure_ascii = false;
  options.indent = 2;
  const std::string text = pyjson::dumps(state, options);
  // a link (the user keeps the file among other dotfiles) stays: its file is replaced
  fs::path target = path;
  std::error_code ec;
  if (fs::is_symlink(fs::symlink_status(path, ec))) {
    // Resolves the link so that the replacement happens at its target; writing to the link's own
    // path would swap the link for a plain file.
    target = fs::weakly_canonical(path, ec);
    // A link to a folder or to nothing is refused instead of creating a file at a place the user
    // did not prepare.
    if (ec || !fs::is_regular_file(fs::status(target, ec))) unreadable(path, "링크가 일반 파일을 가리키지 않아요");
  }
  // durable: a power loss must not leave an empty file that reads as "no connections"
  files::atomic_write(target, text, files::AtomicWriteOptions{".broker_state_", true});
}

// Converts the counter much as Python's int() does, then adds one: missing gives 1, true gives 2,
// 3.9 gives 4 and " 7 " gives 8. The input state is not changed.
Json bump_generation(const Json& state) {
  if (!state.is_object()) throw InvalidValueError("연결 상태가 객체가 아니에요.");
  Json out = state;
  const Json current = member(state, "connection_generation");
  std::int64_t value = 0;
  // Only a missing member counts as 0; a stored null falls through to the last branch and is
  // refused.
  if (current.is_null() && !state.contains("connection_generation")) {
    value = 0;
  } else if (current.is_boolean()) {
    value = current.get<bool>() ? 1 : 0;
  } else if (current.is_number_integer()) {
    value = current.get<std::int64_t>();
  } else if (current.is_number_float()) {
    // The cast cuts towards zero, so the fraction is dropped and not rounded.
    value = static_cast<std::int64_t>(current.get<double>());
  } else if (current.is_string()) {
    try {
      std::size_t used = 0;
      const std::string text = pytext::strip(current.get_ref<const std::string&>());
      value = std::stoll(text, &used);
      // stoll stops at the first character that is no digit, so "7x" would read as 7; comparing
      // the consumed length refuses it. The catch below turns this throw into the
      // InvalidValueError.
      if (used != text.size()) throw std::invalid_argument("trailing");
    } catch (const std::exception&) {
      throw InvalidValueError("connection_generation을 정수로 읽을 수 없어요.");
    }
  } else {
    throw InvalidValueError("connection_generation을 정수로 읽을 수 없어요.");
  }
  out["connection_generation"] = value + 1;
  return out;
}

// Locks a separate file, because the state file itself is replaced at each save and a lock on it
// would stay with the old file.
FileLock lock_state(const Home& home, std::chrono::milliseconds deadline) {
  return FileLock(state_home(home) / ".broker_state.lock", deadline);
}

// --- version 2 ---

Json default_state_v2() {
  return Json{{"state_version", STATE_VERSION}, {"routing_generation", 0},   {"primary_provider", nullptr},
              {"data_source_mode", "legacy"},   {"providers", Json::object()}, {"pending_operations", Json::array()}};
}

namespace {

// the members of `raw` whose names are not `known`, appended to `out` as found (a newer
// build's record survives this build's rewrite)
void carry_unknown(Json& out, const Json& raw, const std::vector<std::string>& known) {
  if (!raw.is_object()) return;
  for (auto it = raw.begin(); it != raw.end(); ++it) {
    // Skips known names even when out lacks them, so a member that a cleaner dropped as invalid
    // does not return through here. What out already holds wins over raw.
    if (!contains(known, Json(it.key())) && !out.contains(it.key())) out[it.key()] = it.value();
  }
}

// This list and the two below must name each member their cleaner handles; a name left out would
// be treated as a newer build's and carried over unchecked.
const std::vector<std::string>& state_keys() {
  static const std::vector<std::string> v = {"state_version",    "routing_generation", "primary_provider",
                                             "data_source_mode", "providers",          "pending_operations"};
  return v;
}
const std::vector<std::string>& provider_keys() {
  static const std::vector<std::string> v = {"generation", "lifecycle", "active_profile", "profiles"};
  return v;
}
const std::vector<std::string>& profile_keys() {
  static const std::vector<std::string> v = {"credential_ref", "verified", "verified_at", "capabilities"};
  return v;
}

}  // namespace

// With keep_unknown, {"auth": "ok", "kr_daily": 5, "x": 1} becomes {"auth": "ok", "x": 1}; without
// it "x" goes too. Stored records are cleaned with true, while fresh or migrated verdicts use
// false.
Json clean_capabilities(const Json& raw, bool keep_unknown) {
  Json out = Json::object();
  if (!raw.is_object()) return out;
  for (auto it = raw.begin(); it != raw.end(); ++it) {
    if (!contains(capability_keys(), Json(it.key()))) {
      if (keep_unknown) out[it.key()] = it.value();
    } else if (short_text(it.value(), kMaxVerdictLength)) {
      out[it.key()] = it.value();
    }
  }
  return out;
}

Json clean_profile_record(const Json& raw) {
  if (!raw.is_object()) return Json();
  const Json ref = member(raw, "credential_ref");
  // A reference of the wrong type or length discards the whole record, as null. Other bad members
  // are only reset, because a profile can do without them.
  if (!ref.is_null() && !short_text(ref, kMaxRefLength)) return Json();
  const Json verified = member(raw, "verified");
  const Json verified_at = member(raw, "verified_at");
  Json out{{"credential_ref", ref},
           {"verified", verified.is_boolean() ? verified.get<bool>() : false},
           {"verified_at", verified_at.is_string() ? verified_at : Json()},
           {"capabilities", clean_capabilities(member(raw, "capabilities"), true)}};
  carry_unknown(out, raw, profile_keys());
  return out;
}

// Null means "drop this record": not an object, an unregistered broker, a bad generation or an
// unlisted lifecycle. A bad profile costs only that profile.
Json clean_provider_record(std::string_view provider_id, const Json& raw, const ProviderRegistry& reg) {
  if (!raw.is_object()) return Json();
  const ProviderDescriptor* desc = nullptr;
  try {
    desc = &reg.require(provider_id);
  } catch (...) {
    return Json();
  }
  const Json generation = member(raw, "generation");
  const Json lifecycle = member(raw, "lifecycle");
  if (!is_count(generation) || !contains(lifecycles(), lifecycle)) return Json();
  Json profiles = Json::object();
  const Json stored = member(raw, "profiles");
  if (stored.is_object()) {
    for (auto it = stored.begin(); it != stored.end(); ++it) {
      if (!desc->supports_profile(it.key())) {
        profiles[it.key()] = it.value();  // a profile this build does not know: kept, never used
        continue;
      }
      Json cleaned = clean_profile_record(it.value());
      if (!cleaned.is_null()) profiles[it.key()] = std::move(cleaned);
    }
  }
  // Checked after the profiles are cleaned: when the active profile's record was dropped above,
  // the name would point at nothing, so it becomes null.
  Json active = member(raw, "active_profile");
  if (!active.is_string() || !profiles.contains(active.get_ref<const std::string&>())) active = nullptr;
  Json out{{"generation", generation}, {"lifecycle", lifecycle}, {"active_profile", active}, {"profiles", profiles}};
  carry_unknown(out, raw, provider_keys());
  return out;
}

// Returns an array whatever comes in. An overlong known member is dropped from its entry, while
// the entry itself survives as long as op does.
Json clean_pending(const Json& raw) {
  Json out = Json::array();
  if (!raw.is_array()) return out;
  for (const auto& entry : raw) {
    if (!entry.is_object()) continue;
    Json kept = Json::object();
    for (auto it = entry.begin(); it != entry.end(); ++it) {
      // a member this build does not know is kept as found
      if (!contains(pending_keys(), Json(it.key())) || short_text(it.value(), kMaxPendingLength)) {
        kept[it.key()] = it.value();
      }
    }
    // Looks at the kept copy and not at the entry, so an op that was too long or no text removes
    // the whole operation.
    const Json op = member(kept, "op");
    if (op.is_string() && !op.get_ref<const std::string&>().empty()) out.push_back(std::move(kept));
  }
  return out;
}

Json sanitize_v2(const Json& raw, const ProviderRegistry& reg) {
  if (!raw.is_object()) return default_state_v2();
  const Json routing = member(raw, "routing_generation");
  const Json mode = member(raw, "data_source_mode");
  // These two members decide the whole record: if either is unusable the default comes back,
  // without the brokers. Damage inside one broker's record costs only that record.
  if (!is_count(routing) || !contains(data_source_modes(), mode)) return default_state_v2();
  Json providers = Json::object();
  const Json stored = member(raw, "providers");
  if (stored.is_object()) {
    for (auto it = stored.begin(); it != stored.end(); ++it) {
      if (!reg.knows(it.key())) {
        providers[it.key()] = it.value();  // a broker this build does not know: kept, never used
        continue;
      }
      Json rec = clean_provider_record(it.key(), it.value(), reg);
      if (!rec.is_null()) providers[it.key()] = std::move(rec);
    }
  }
  // Comes after the brokers are cleaned, so a primary whose record was dropped becomes null
  // instead of naming a missing broker.
  Json primary = member(raw, "primary_provider");
  if (!primary.is_string() || !providers.contains(primary.get_ref<const std::string&>())) primary = nullptr;
  // state_version is written as this build's constant whatever raw said, so the caller must have
  // decided already that raw is a version-2 record.
  Json out{{"state_version", STATE_VERSION}, {"routing_generation", routing},
           {"primary_provider", primary},    {"data_source_mode", mode},
           {"providers", providers},         {"pending_operations", clean_pending(member(raw, "pending_operations"))}};
  carry_unknown(out, raw, state_keys());
  return out;
}

// Example: active_provider "kis", active_profile "real" and results for "demo" only give two
// verified profiles, "demo" and "real", with "real" active and kis as primary.
Json migrate_v1(const Json& raw, const ProviderRegistry& reg, const std::vector<std::string>& stored_profiles) {
  const Json old = sanitize(raw);
  Json state = default_state_v2();
  // The version-1 counter carries on as the routing counter, so the number does not jump back to 0
  // on migration.
  state["routing_generation"] = old["connection_generation"];
  state["data_source_mode"] = old["data_source_mode"];
  // what the version-1 file holds beside its own members goes on into version 2 as found
  static const std::vector<std::string> v1_keys = {"state_version",  "connection_generation", "active_provider",
                                                   "active_profile", "data_source_mode",      "capability_results"};
  Json extra = Json::object();
  carry_unknown(extra, old, v1_keys);
  for (auto it = extra.begin(); it != extra.end(); ++it) {
    // sanitize keeps unknown members, which might bear version-2 names; those are dropped so that
    // they cannot overwrite the members built here.
    if (!contains(state_keys(), Json(it.key()))) state[it.key()] = it.value();
  }
  // Only kis has version-1 connections to carry over. For any other value the result keeps the
  // counter, the mode and the extra members, with no broker connected.
  if (old["active_provider"] != Json("kis")) return state;
  Json results = member(old, "capability_results");
  if (!results.is_object()) results = Json::object();
  // Collects profile names without duplicates from three sources: the results, the active profile
  // and the caller's stored_profiles. Any one of them is enough for a profile to migrate.
  std::vector<std::string> names;
  for (auto it = results.begin(); it != results.end(); ++it) names.push_back(it.key());
  const Json& active = old["active_profile"];
  if (active.is_string() && !active.get_ref<const std::string&>().empty() &&
      std::find(names.begin(), names.end(), active.get_ref<const std::string&>()) == names.end()) {
    names.push_back(active.get<std::string>());
  }
  for (const auto& name : stored_profiles) {
    if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
  }
  const ProviderDescriptor& desc = reg.require(std::string_view("kis"));
  Json profiles = Json::object();
  for (const auto& name : names) {
    if (!desc.supports_profile(name)) continue;
    Json caps = clean_capabilities(member(results, name), false);
    // Each migrated profile counts as verified below, so a missing auth verdict is filled in; one
    // that is present stays, even when it is not "ok".
    if (!caps.contains("auth")) caps["auth"] = "ok";
    profiles[name] = Json{{"credential_ref", LEGACY_CREDENTIAL_REF},
                          {"verified", true},
                          {"verified_at", nullptr},
                          {"capabilities", caps}};
  }
  // Without a supported profile kis is not listed at all, rather than as connected with nothing
  // behind it.
  if (profiles.empty()) return state;
  Json active_profile = active.is_string() && profiles.contains(active.get_ref<const std::string&>()) ? active : Json();
  state["primary_provider"] = "kis";
  state["providers"] = Json{{"kis", Json{{"generation", old["connection_generation"]},
                                         {"lifecycle", "connected"},
                                         {"active_profile", active_profile},
                                         {"profiles", profiles}}}};
  return state;
}

// No parsed value gives the default. Whatever is not version 2 goes to the migration, where
// sanitize turns a record without valid version-1 members into the default as well.
Json state_v2_from(const std::optional<Json>& parsed, const ProviderRegistry& reg,
                   const std::vector<std::string>& stored_profiles) {
  if (!parsed) return default_state_v2();
  return is_state_v2(*parsed) ? sanitize_v2(*parsed, reg) : migrate_v1(*parsed, reg, stored_profiles);
}

bool is_state_v2(const Json& parsed) {
  const Json version = member(parsed, "state_version");
  // Python's equality: 2 and 2.0 are version 2; "2" and true are not
  if (version.is_number_integer()) return version.get<std::int64_t>() == STATE_VERSION;
  return version.is_number_float() && version.get<double>() == STATE_VERSION;
}

// Uses the lenient reader, so an unreadable file looks the same as having no connections.
Json load_state_v2(const Home& home, const ProviderRegistry& reg) { return state_v2_from(read_state_file(home), reg); }

// Cleaning happens before the write, so members that sanitize_v2 drops do not reach the file.
// Callers must pass a valid routing_generation and mode, or the default state is what gets saved.
void save_state_v2(const Json& state, const Home& home, const ProviderRegistry& reg) {
  save_state(sanitize_v2(state, reg), home);
}

// Validates the broker and profile before building anything, then works on a cleaned copy; the
// caller's state stays as it was until the result is saved.
Json connect_profile_v2(const Json& state, std::string_view provider, std::string_view profile,
                        const ProfileUpdate& update, const ProviderRegistry& reg) {
  const ProviderDescriptor& desc = reg.require(provider);
  if (!desc.supports_profile(profile)) {
    throw InvalidValueError(std::string(provider) + "가 지원하지 않는 프로필: " + std::string(profile));
  }
  Json next = sanitize_v2(state, reg);
  Json& providers = next["providers"];
  const std::string key(provider);
  Json rec = providers.contains(key) ? providers[key]
                                     : Json{{"generation", 0}, {"lifecycle", "connected"}, {"active_profile", nullptr},
                                            {"profiles", Json::object()}};
  // A new broker starts from 0 and so gets generation 1; a reconnect at 4 gets 5. This counter
  // belongs to the broker, the routing one below to the whole state.
  rec["generation"] = count_of(rec["generation"]) + 1;
  // Also brings back a broker that was waiting for cleanup; its other profiles stay in the record.
  rec["lifecycle"] = "connected";
  rec["active_profile"] = std::string(profile);
  Json record{{"credential_ref", update.credential_ref},
              {"verified", update.verified},
              {"verified_at", update.verified_at},
              {"capabilities", clean_capabilities(update.capabilities, false)}};
  // a newer build's members of the profile stay; its verdicts were of the keys replaced here
  carry_unknown(record, member(rec["profiles"], profile), profile_keys());
  rec["profiles"][std::string(profile)] = std::move(record);
  providers[key] = std::move(rec);
  next["routing_generation"] = count_of(next["routing_generation"]) + 1;
  // The first connected broker becomes primary; connecting another one later does not displace it.
  if (next["primary_provider"].is_null()) next["primary_provider"] = key;
  return next;
}

// Has the same members as the result of provider_capabilities_v2, so readers need no presence
// checks; a capability added there belongs here too.
Json all_off_capabilities() {
  return Json{{"connected", false},  {"kr_intraday", false},        {"us_intraday", false},
              {"kr_daily", false},   {"us_daily", false},           {"kr_intraday_state", "unknown"},
              {"us_intraday_state", "unknown"}};
}

// Reports what one broker can be used for. An invalid state, an unregistered broker, one that is
// not connected, or an active profile that is not verified all give the all-off answer, never an
// exception for bad state data.
Json provider_capabilities_v2(const Json& state, std::string_view provider, const ProviderRegistry& reg) {
  // sanitize_v2 of the whole state, narrowed to the one record asked for
  if (!state.is_object() || !is_count(member(state, "routing_generation")) ||
      !contains(data_source_modes(), member(state, "data_source_mode"))) {
    return all_off_capabilities();
  }
  if (!reg.knows(provider)) return all_off_capabilities();
  const Json rec = clean_provider_record(provider, member(member(state, "providers"), provider), reg);
  if (rec.is_null() || rec["lifecycle"] != Json("connected")) return all_off_capabilities();
  // Points into the local rec, which therefore has to stay alive and unchanged until the result is
  // built.
  const Json* profile = verified_active_profile(rec, reg.require(provider));
  if (!profile) return all_off_capabilities();
  const Json& caps = (*profile)["capabilities"];
  // Needs both the account's own verdict and the release gate. The product catalogue releases no
  // kr_daily or us_daily, so with it those two are false even when the verdict is "available".
  auto usable = [&](const char* key) {
    return member(caps, key) == Json("available") && reg.is_release_verified(provider, key);
  };
  auto routing_state = [&](const char* key) -> std::string {
    const Json verdict = member(caps, key);
    // For toss an "available" kr_intraday shows as "verifying", because only its us_intraday is
    // released. A missing or other verdict is "unknown", kept apart from a definite "unsupported".
    if (verdict == Json("available")) return reg.is_release_verified(provider, key) ? "available" : "verifying";
    if (verdict == Json("unavailable")) return "unsupported";
    return "unknown";
  };
  return Json{{"connected", true},
              {"kr_intraday", usable("kr_intraday")},
              {"us_intraday", usable("us_intraday")},
              {"kr_daily", usable("kr_daily")},
              {"us_daily", usable("us_daily")},
              {"kr_intraday_state", routing_state("kr_intraday")},
              {"us_intraday_state", routing_state("us_intraday")}};
}

Json set_primary_v2(const Json& state, std::string_view provider, const ProviderRegistry& reg) {
  Json next = sanitize_v2(state, reg);
  auto it = next["providers"].find(std::string(provider));
  // knows() has to come first: an unregistered broker's record is kept raw and may have no
  // lifecycle to read.
  if (!reg.knows(provider) || it == next["providers"].end() || (*it)["lifecycle"] != Json("connected")) {
    throw InvalidValueError("연결되지 않은 공급자는 primary가 될 수 없습니다: " + std::string(provider));
  }
  // Connected is not enough; the active profile itself must be verified. A verified profile that
  // is not the active one does not count.
  if (!verified_active_profile(*it, reg.require(provider))) {
    throw InvalidValueError("검증된 프로필이 없는 공급자는 primary가 될 수 없습니다: " + std::string(provider));
  }
  next["primary_provider"] = std::string(provider);
  // Counts up even when this broker was primary already, so each successful call yields a new
  // routing generation.
  next["routing_generation"] = count_of(next["routing_generation"]) + 1;
  return next;
}

}  // namespace priceloom::connections
