#include "connections/credential_store.h"

#include <sys/random.h>

#include <algorithm>
#include <chrono>
#include <set>

#include <date/date.h>
#include <fmt/format.h>

#include "connections/token_cache.h"
#include "platform/log.h"
#include "platform/pyjson.h"
#include "surface/fault_kinds.h"

namespace priceloom::connections {

std::string keychain_advice(const std::exception& e) {
  if (dynamic_cast<const KeychainLibraryMissing*>(&e)) return "";
  if (dynamic_cast<const KeychainLocked*>(&e)) return "키체인 잠금을 푼 뒤 다시 시도하세요.";
  if (dynamic_cast<const KeychainAccessDenied*>(&e)) return "키체인에서 이 프로그램의 접근을 허용한 뒤 다시 시도하세요.";
  if (dynamic_cast<const KeychainTimeout*>(&e)) return "잠시 뒤 다시 시도하세요.";
  if (dynamic_cast<const KeychainUnavailable*>(&e)) {
    return "이 데스크톱 세션에는 Secret Service 키체인(GNOME Keyring, KWallet 등)이 실행 중이지 않아요. 데스크톱에 로그인해 "
           "키체인이 실행된 뒤 다시 시도하세요.";
  }
  return "키체인 상태를 확인한 뒤 다시 시도하세요.";
}

namespace {

constexpr std::string_view kLegacy = LEGACY_CREDENTIAL_REF;

std::string now_text() {
  const auto now = std::chrono::time_point_cast<std::chrono::seconds>(std::chrono::system_clock::now());
  return date::format("%Y-%m-%dT%H:%M:%SZ", now);
}

// "r" + 24 hex digits of OS randomness: never derived from a secret
std::string new_ref() {
  unsigned char bytes[12];
  std::size_t got = 0;
  while (got < sizeof bytes) {
    const ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw RuntimeError("난수를 만들 수 없어요.", "getrandom failed");
    }
    got += static_cast<std::size_t>(n);
  }
  std::string out = "r";
  for (unsigned char b : bytes) out += fmt::format("{:02x}", b);
  return out;
}

bool is_v1_ref(const Json& ref) { return !ref.is_string() || ref.get_ref<const std::string&>() == kLegacy; }

// A slot named by a random reference is made by one save only: whichever home's mark it
// carries (the home folder moved since), it holds these keys. A version-1 name is not unique.
AdoptRule adopt_for_read(std::string_view user) {
  return std::count(user.begin(), user.end(), ':') >= 2 ? adopt_any() : AdoptRule();
}

[[noreturn]] void unavailable(std::string_view what, const std::exception& e) {
  if (const auto* missing = dynamic_cast<const KeychainLibraryMissing*>(&e)) throw KeychainUnavailableError(missing->message());
  throw KeychainUnavailableError(std::string(what) + surface::failure_reason(e) + " " + keychain_advice(e));
}

Json report_entry(std::string_view provider, std::string_view profile, const Json& ref) {
  return Json{{"provider", provider}, {"profile", profile}, {"credential_ref", ref.is_string() ? ref : Json()}};
}

Json member(const Json& obj, const char* key) {
  if (!obj.is_object()) return Json();
  auto it = obj.find(key);
  return it == obj.end() ? Json() : *it;
}

// does any profile of any provider point at this slot
bool ref_in_use(const Json& state, std::string_view provider, const Json& ref) {
  const Json profiles = member(member(state["providers"], std::string(provider).c_str()), "profiles");
  if (!profiles.is_object()) return false;
  for (auto it = profiles.begin(); it != profiles.end(); ++it) {
    if (member(it.value(), "credential_ref") == ref) return true;
  }
  return false;
}

// two journal entries for the same work (their times may differ)
bool same_work(const Json& a, const Json& b) {
  for (const char* key : {"op", "provider", "profile", "credential_ref", "retired_ref"}) {
    if (member(a, key) != member(b, key)) return false;
  }
  return true;
}

void erase_work(Json& pending, const Json& entry) {
  for (auto it = pending.begin(); it != pending.end();) {
    it = same_work(*it, entry) ? pending.erase(it) : it + 1;
  }
}

}  // namespace

CleanupReport CleanupReport::operator+(const CleanupReport& other) const {
  CleanupReport out = *this;
  // a slot retried twice in one run (its journal entry, then its disabled provider) is one entry
  auto add = [](std::vector<Json>& list, const std::vector<Json>& more) {
    for (const auto& e : more) {
      if (std::find(list.begin(), list.end(), e) == list.end()) list.push_back(e);
    }
  };
  add(out.removed, other.removed);
  add(out.failed, other.failed);
  add(out.unnamed, other.unnamed);
  return out;
}

static std::string slot_user(std::string_view provider, std::string_view profile, const Json& ref) {
  std::string user = std::string(provider) + ":" + std::string(profile);
  if (!is_v1_ref(ref)) user += ":" + ref.get<std::string>();
  return user;
}

namespace {
// does a profile in use (verified, or active) of the provider name this slot as its keys
bool slot_in_use(const Json& state, std::string_view provider, std::string_view user) {
  const Json rec = member(state["providers"], std::string(provider).c_str());
  const Json profiles = member(rec, "profiles");
  if (!profiles.is_object()) return false;
  for (auto it = profiles.begin(); it != profiles.end(); ++it) {
    const bool in_use = member(it.value(), "verified") == Json(true) || member(rec, "active_profile") == Json(it.key());
    if (in_use && slot_user(provider, it.key(), member(it.value(), "credential_ref")) == user) return true;
  }
  return false;
}
}  // namespace

static std::string slot_service(std::string_view provider) { return std::string(SERVICE_PREFIX) + "-" + std::string(provider); }

// A slot is marked for this home at its first read here when it carries no mark (a build
// before the mark wrote it) or the mark of a home folder that was moved: a copy of this home
// made after that read then only forgets the slot at its disconnect. A slot another home still
// names stays that home's, shared. A version-1 name is never marked: every home still on
// version 1 reads that one item. Marking is best effort: when it fails (a locked keychain, a
// refused change) the slot stays as it was and the read says what the keychain answers.
static std::optional<Secret> read_slot(Keychain& keychain, std::string_view provider, const std::string& user) {
  const std::string service = slot_service(provider);
  const AdoptRule adopt = adopt_for_read(user);
  if (adopt) {
    try {
      keychain.claim(service, user, adopt_unused(provider, user, false), true);
    } catch (const std::exception&) {
    }
  }
  return keychain.read(service, user, adopt);
}

CredentialRead read_credentials(Keychain& keychain, std::string_view provider, std::string_view profile,
                                const Json& credential_ref, const ProviderRegistry& reg) {
  const ProviderDescriptor& desc = reg.require(provider);
  std::optional<Secret> raw;
  try {
    raw = read_slot(keychain, provider, slot_user(provider, profile, credential_ref));
  } catch (const KeychainLibraryMissing&) {
    return {std::nullopt, "keychain_library_missing"};
  } catch (const std::exception&) {
    return {std::nullopt, "keychain_unavailable"};
  }
  if (!raw || raw->empty()) return {std::nullopt, "credential_missing"};
  Json parsed;
  try {
    parsed = pyjson::loads(raw->reveal());
  } catch (const std::exception&) {
    return {std::nullopt, "credential_unreadable"};
  }
  CredentialRead out{std::nullopt, "credential_unreadable"};
  const Json* fields = nullptr;
  if (parsed.is_object() && member(parsed, "v") == Json(1) && member(parsed, "fields").is_object()) {
    fields = &parsed["fields"];
  } else if (is_v1_ref(credential_ref) && parsed.is_object()) {
    fields = &parsed;  // the version-1 layout {"app_key", "app_secret"}
  }
  if (fields) {
    try {
      out = {SecretPayload::from_request(desc.credential_schema, fields), ""};
    } catch (const SecretValidationError&) {
    }
  }
  wipe_strings(parsed);
  return out;
}

std::string credential_issue_message(std::string_view provider, const std::optional<std::string>& issue,
                                     const ProviderRegistry& reg) {
  std::string name(provider);
  try {
    name = reg.require(provider).display_name;
  } catch (const UnknownProviderError&) {
  }
  if (!issue) return name + " 연결이 없어요. 증권사 연결 후 다시 시도하세요.";
  if (*issue == "state_unreadable") {
    return "연결 상태 파일(" + std::string(STATE_FILENAME) + ")을 읽을 수 없어 " + name +
           " 연결을 쓸 수 없어요. 파일을 고치거나 옮긴 뒤 다시 시도하세요.";
  }
  if (*issue == "mode_legacy") {
    return "데이터 사용 방식(data_source_mode)이 legacy라 증권사 API를 호출하지 않아요. data_source_mode를 auto로 바꾸면 " +
           name + " 데이터를 쓸 수 있어요.";
  }
  if (*issue == "keychain_unavailable") {
    return "자격 증명 저장소(키체인)를 읽을 수 없어 " + name + " 연결을 쓸 수 없어요. 키체인이 실행 중이고 잠겨 있지 않은지 확인한 뒤 다시 시도하세요.";
  }
  if (*issue == "keychain_library_missing") return std::string(KEYCHAIN_LIBRARY_MISSING) + " 그 전에는 " + name + " 연결을 쓸 수 없어요.";
  if (*issue == "credential_missing") return name + " 자격 증명이 키체인에 없어요. 증권사 연결을 다시 해 주세요.";
  if (*issue == "credential_unreadable") return name + " 자격 증명을 읽을 수 없어요. 증권사 연결을 다시 해 주세요.";
  if (*issue == "provider_not_public") return name + " 연결은 고객용 버전에서 제공하지 않아요.";
  return name + " 연결이 없어요. 증권사 연결 후 다시 시도하세요.";
}

CredentialStore::CredentialStore(std::shared_ptr<Keychain> keychain, Home home, const ProviderRegistry& reg)
    : keychain_(keychain ? std::move(keychain) : keychain_for_home(state_home(home))), home_(std::move(home)), reg_(&reg) {}

std::string CredentialStore::username(std::string_view provider, std::string_view profile, const Json& credential_ref) const {
  return slot_user(provider, profile, credential_ref);
}

std::optional<Secret> CredentialStore::get_raw(std::string_view provider, std::string_view user) {
  try {
    return read_slot(*keychain_, provider, std::string(user));
  } catch (const std::exception& e) {
    unavailable("자격 증명 저장소를 읽을 수 없어요: ", e);
  }
}

std::vector<std::string> CredentialStore::version_1_profiles() const {
  const auto parsed = read_state_file_checked(home_);
  std::vector<std::string> out;
  if (!parsed || is_state_v2(*parsed)) return out;
  const ProviderDescriptor* kis = nullptr;
  try {
    kis = &reg_->require(std::string_view("kis"));
  } catch (const UnknownProviderError&) {
    return out;
  }
  for (const auto& name : kis->supported_profiles) {
    if (read_credentials(*keychain_, "kis", name, Json(kLegacy), *reg_).payload) out.push_back(name);
  }
  return out;
}

Json CredentialStore::load_state() const {
  // keychain reads only for a version-1 file, which the next save turns into version 2
  const std::vector<std::string> stored = version_1_profiles();
  return state_v2_from(read_state_file_checked(home_), *reg_, stored);
}

Json CredentialStore::update_state(const std::function<void(Json&)>& change) {
  const std::vector<std::string> stored = version_1_profiles();  // outside the lock
  auto lock = lock_state(home_);
  const Json before = state_v2_from(read_state_file_checked(home_), *reg_, stored);
  Json state = before;
  change(state);
  // an unchanged state is not rewritten: a running server reads every rewrite as news
  if (state != before) save_state_v2(state, home_, *reg_);
  return state;
}

std::unique_ptr<FileLock> CredentialStore::staging_lock() {
  return std::make_unique<FileLock>(state_home(home_) / ".broker_staging.lock", staging_wait);
}

void CredentialStore::save(std::string_view provider, std::string_view profile, const SecretPayload& payload,
                           const Json& verification) {
  // keys the broker did not judge never take the place of the profile's verified keys
  if (member(verification, "auth") != Json("ok")) {
    throw InvalidValueError("연결 시험에서 인증이 확인되지 않은 키는 저장하지 않아요.", "verification auth is not ok");
  }
  const auto held = staging_lock();
  commit(stage(provider, profile, payload), verification);
}

void CredentialStore::drop_journal(const Json& entry) {
  update_state([&](Json& state) { erase_work(state["pending_operations"], entry); });
}

bool CredentialStore::delete_slot(std::string_view provider, std::string_view profile, const Json& credential_ref) {
  const std::string service = slot_service(provider);
  const std::string user = slot_user(provider, profile, credential_ref);
  std::optional<Secret> raw;
  try {
    raw = keychain_->read(service, user, adopt_for_read(user));
  } catch (const std::exception& e) {
    unavailable("자격 증명 저장소를 읽을 수 없어요: ", e);
  }
  if (!raw) return false;
  // the token entry first: once the slot is gone its fingerprint cannot be known
  const CredentialRead keys = read_credentials(*keychain_, provider, profile, credential_ref, *reg_);
  try {
    if (keys.payload) {
      const std::string token_user = TokenStore::username(profile, credential_fingerprint(*keys.payload));
      keychain_->remove(TokenStore::service(provider), token_user, adopt_unused(provider, token_user, true));
    }
  } catch (const KeychainEntryMissing&) {
  } catch (const std::exception& e) {
    unavailable("자격 증명을 삭제할 수 없어요: ", e);
  }
  // a slot another home still uses (a copy of this home) stays: only this home's name of it goes
  const AdoptRule adopt = is_v1_ref(credential_ref) ? AdoptRule() : adopt_unused(provider, user, false);
  try {
    keychain_->remove(service, user, adopt);
  } catch (const KeychainEntryMissing&) {
    return false;  // gone meanwhile, or not this home's to delete
  } catch (const std::exception& e) {
    unavailable("자격 증명을 삭제할 수 없어요: ", e);
  }
  return true;
}

StagedCredential CredentialStore::stage(std::string_view provider, std::string_view profile, const SecretPayload& payload) {
  const ProviderDescriptor& desc = reg_->require(provider);
  if (!desc.supports_profile(profile)) {
    throw InvalidValueError(std::string(provider) + "가 지원하지 않는 프로필: " + std::string(profile));
  }
  StagedCredential staged{std::string(provider), std::string(profile), new_ref()};
  update_state([&](Json& state) {
    state["pending_operations"].push_back(Json{{"op", "stage"},
                                               {"provider", staged.provider},
                                               {"profile", staged.profile},
                                               {"credential_ref", staged.credential_ref},
                                               {"created_at", now_text()}});
  });
  Json fields = Json::object();
  for (const auto& f : desc.credential_schema) fields[f.name] = payload.get(f.name).reveal();
  Json slot{{"v", 1}, {"fields", std::move(fields)}};
  const Secret text(pyjson::dumps(slot));
  wipe_strings(slot);
  try {
    keychain_->write(slot_service(provider), slot_user(provider, profile, staged.credential_ref), text);
  } catch (const std::exception& e) {
    unavailable("자격 증명을 저장할 수 없어요: ", e);
  }
  return staged;
}

void CredentialStore::commit(const StagedCredential& staged, const Json& verification) {
  Json retired;
  Json retire_entry;
  update_state([&](Json& state) {
    const Json rec = member(state["providers"], staged.provider.c_str());
    retired = member(member(member(rec, "profiles"), staged.profile.c_str()), "credential_ref");
    const std::string at = now_text();
    state = connect_profile_v2(state, staged.provider, staged.profile,
                               ProfileUpdate{staged.credential_ref, true, at, verification}, *reg_);
    auto& pending = state["pending_operations"];
    for (auto it = pending.begin(); it != pending.end(); ++it) {
      if (member(*it, "op") == Json("stage") && member(*it, "credential_ref") == Json(staged.credential_ref)) {
        pending.erase(it);
        break;
      }
    }
    if (retired.is_string() && retired != Json(staged.credential_ref)) {
      retire_entry = Json{{"op", "retire"},
                          {"provider", staged.provider},
                          {"profile", staged.profile},
                          {"credential_ref", staged.credential_ref},
                          {"retired_ref", retired},
                          {"created_at", at}};
      pending.push_back(retire_entry);
    }
  });
  if (retire_entry.is_null()) return;
  try {
    delete_slot(staged.provider, staged.profile, retired);
    drop_journal(retire_entry);
  } catch (const KeychainUnavailableError& e) {
    // the new keys are in use; recover_pending deletes the old ones later
    log::warning(std::string("could not retire a replaced credential slot: ") + e.message());
  }
}

void CredentialStore::disable_profile(std::string_view provider, std::string_view profile) {
  reg_->require(provider);
  (void)profile;  // the whole provider goes out of use
  update_state([&](Json& state) {
    auto& providers = state["providers"];
    auto it = providers.find(std::string(provider));
    if (it == providers.end() || (*it)["lifecycle"] == Json("disabled_pending_cleanup")) return;
    (*it)["lifecycle"] = "disabled_pending_cleanup";
    (*it)["generation"] = (*it)["generation"].get<std::uint64_t>() + 1;
    state["routing_generation"] = state["routing_generation"].get<std::uint64_t>() + 1;
  });
}

CleanupReport CredentialStore::cleanup_disabled(std::string_view provider, const std::optional<std::string>& profile) {
  reg_->require(provider);
  const std::string p(provider);
  CleanupReport report;
  const Json state = load_state();
  const Json rec = member(state["providers"], p.c_str());
  if (profile && !member(rec, "profiles").contains(*profile)) {
    // No profile names it, yet status may show a version-1 slot of that name: an older build
    // or another home still on version 1 may use it, so it is reported, never deleted.
    try {
      const std::optional<Secret> found = keychain_->read(slot_service(p), slot_user(p, *profile, Json()));
      if (found) {
        report.unnamed.push_back(
            Json{{"provider", p}, {"profile", *profile}, {"credential_ref", nullptr}, {"entry", "credentials"}});
      }
    } catch (const std::exception&) {
      // nothing is deleted either way
    }
    return report;
  }
  if (rec.is_null()) return report;
  std::vector<std::string> names;
  if (profile) {
    names.push_back(*profile);
  } else {
    if (rec["lifecycle"] != Json("disabled_pending_cleanup")) return report;
    const Json& all = rec["profiles"];
    const ProviderDescriptor& desc = reg_->require(provider);
    for (auto it = all.begin(); it != all.end(); ++it) {
      if (desc.supports_profile(it.key())) names.push_back(it.key());  // another build's profile stays
    }
  }
  for (const auto& name : names) {
    Json ref;
    Json entry;
    // out of use first, journalled, before anything is deleted
    update_state([&](Json& s) {
      auto it = s["providers"].find(p);
      if (it == s["providers"].end() || !(*it)["profiles"].contains(name)) return;
      Json& prof = (*it)["profiles"][name];
      ref = prof["credential_ref"];
      // a retry of a profile already out of use changes nothing that routing reads
      const bool in_use = prof["verified"] == Json(true) || (*it)["active_profile"] == Json(name);
      prof["verified"] = false;
      if ((*it)["active_profile"] == Json(name)) (*it)["active_profile"] = nullptr;
      if (in_use) {
        (*it)["generation"] = (*it)["generation"].get<std::uint64_t>() + 1;
        s["routing_generation"] = s["routing_generation"].get<std::uint64_t>() + 1;
      }
      entry = Json{{"op", "delete"}, {"provider", p}, {"profile", name}};
      if (ref.is_string()) entry["credential_ref"] = ref;
      entry["created_at"] = now_text();
      bool journalled = false;
      for (const auto& e : s["pending_operations"]) journalled = journalled || same_work(e, entry);
      if (!journalled) s["pending_operations"].push_back(entry);
    });
    if (!entry.is_null()) settle(entry, p, name, ref, true, report);
  }
  if (!profile && report.failed.empty()) {
    update_state([&](Json& s) {
      auto it = s["providers"].find(p);
      if (it != s["providers"].end() && (*it)["lifecycle"] == Json("disabled_pending_cleanup") &&
          (*it)["profiles"].empty()) {
        s["providers"].erase(it);
      }
    });
  }
  return report;
}

void CredentialStore::settle(const Json& entry, const std::string& provider, const std::string& profile,
                             const Json& credential_ref, bool drop_profile, CleanupReport& report) {
  bool removed = false;
  try {
    removed = delete_slot(provider, profile, credential_ref);
  } catch (const KeychainUnavailableError&) {
    report.failed.push_back(report_entry(provider, profile, credential_ref));
    return;
  }
  update_state([&](Json& s) {
    auto it = s["providers"].find(provider);
    if (drop_profile && it != s["providers"].end() && (*it)["profiles"].contains(profile)) {
      const Json& prof = (*it)["profiles"][profile];
      // only while it still names the deleted slot and is out of use (not reconnected since)
      if (prof["credential_ref"] == credential_ref && prof["verified"] == Json(false)) (*it)["profiles"].erase(profile);
    }
    erase_work(s["pending_operations"], entry);
  });
  // a slot that was not there is settled, not removed
  if (removed) report.removed.push_back(report_entry(provider, profile, credential_ref));
}

CleanupReport CredentialStore::recover_pending(Staging staging) {
  CleanupReport report;
  // While this is held no save is between its stage and its commit, so every stage entry
  // left is one whose save has ended without committing.
  std::unique_ptr<FileLock> own;
  bool held = staging == Staging::Held;
  if (staging == Staging::Take) {
    try {
      own = staging_lock();
      held = true;
    } catch (const StateLockTimeout&) {
      log::warning("a save is still running: its staged credentials are left for a later recovery");
    }
  }
  const Json pending = load_state()["pending_operations"];
  for (const auto& entry : pending) {
    const Json op = member(entry, "op");
    const Json provider = member(entry, "provider");
    const Json profile = member(entry, "profile");
    // an entry this build cannot interpret (another build's operation, broker or profile) is
    // left as found: never acted on, never dropped
    if (!provider.is_string() || !profile.is_string() || !reg_->knows(provider.get_ref<const std::string&>()) ||
        !reg_->require(provider).supports_profile(profile.get_ref<const std::string&>())) {
      continue;
    }
    if (op != Json("stage") && op != Json("retire") && op != Json("delete")) continue;
    const std::string p = provider.get<std::string>();
    const std::string name = profile.get<std::string>();
    const Json state = load_state();
    Json target;  // the slot to delete
    if (op == Json("stage")) {
      if (!held) continue;
      target = member(entry, "credential_ref");
      if (!target.is_string() || ref_in_use(state, p, target)) {
        drop_journal(entry);  // committed, or nothing to delete
        continue;
      }
    } else if (op == Json("retire")) {
      target = member(entry, "retired_ref");
      if (!target.is_string() || ref_in_use(state, p, target)) {
        drop_journal(entry);
        continue;
      }
    } else {
      target = member(entry, "credential_ref");
      // keys a profile in use names are never deleted by a journal entry
      if (slot_in_use(state, p, slot_user(p, name, target))) {
        drop_journal(entry);
        continue;
      }
    }
    settle(entry, p, name, target, op == Json("delete"), report);
  }
  return report;
}

UnnamedItems CredentialStore::unnamed(std::string_view provider) {
  reg_->require(provider);
  const std::string p(provider);
  UnnamedItems out;
  std::vector<std::string> slots;
  std::vector<std::string> tokens;
  try {
    slots = keychain_->users(slot_service(p));
    tokens = keychain_->users(TokenStore::service(p));
  } catch (const std::exception& e) {
    out.unlisted = dynamic_cast<const KeychainLibraryMissing*>(&e) ? std::string(KEYCHAIN_LIBRARY_MISSING)
                                                                     : error_type_name(e);
    return out;
  }
  // read after listing: a slot listed was journalled before it was written
  const Json state = load_state();
  std::set<std::string> named_slots;
  std::set<std::string> named_tokens;
  bool tokens_unknown = false;
  const Json profiles = member(member(state["providers"], p.c_str()), "profiles");
  if (profiles.is_object()) {
    for (auto it = profiles.begin(); it != profiles.end(); ++it) {
      const Json ref = member(it.value(), "credential_ref");
      named_slots.insert(slot_user(p, it.key(), ref));
      const CredentialRead keys = read_credentials(*keychain_, p, it.key(), ref, *reg_);
      if (keys.payload) named_tokens.insert(TokenStore::username(it.key(), credential_fingerprint(*keys.payload)));
      // keys that cannot be read name no token entry, yet one may be theirs
      tokens_unknown = tokens_unknown || keys.issue == "keychain_unavailable" || keys.issue == "keychain_library_missing";
    }
  }
  for (const auto& op : state["pending_operations"]) {
    if (member(op, "provider") != Json(p) || !member(op, "profile").is_string()) continue;
    for (const char* key : {"credential_ref", "retired_ref"}) {
      const Json ref = member(op, key);
      if (ref.is_string()) named_slots.insert(slot_user(p, op["profile"].get<std::string>(), ref));
    }
  }
  auto item = [&](const Json& profile, const Json& ref, const char* kind) {
    return Json{{"provider", p}, {"profile", profile}, {"credential_ref", ref}, {"entry", kind}};
  };
  const std::string prefix = p + ":";
  for (const auto& user : slots) {
    if (named_slots.contains(user)) continue;
    Json profile;
    Json ref;
    if (user.rfind(prefix, 0) == 0) {
      const std::string rest = user.substr(prefix.size());
      const auto colon = rest.find(':');
      profile = rest.substr(0, colon);
      if (colon != std::string::npos) ref = rest.substr(colon + 1);
    }
    out.items.push_back(item(profile, ref, "credentials"));
  }
  if (!tokens_unknown) {
    for (const auto& user : tokens) {
      // "<profile>:<fingerprint>": the fingerprint is not reported
      if (!named_tokens.contains(user)) out.items.push_back(item(Json(user.substr(0, user.find(':'))), Json(), "token"));
    }
  }
  return out;
}

}  // namespace priceloom::connections
