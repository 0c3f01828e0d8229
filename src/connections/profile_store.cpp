/*
 * Keeps one provider's keys in a keychain slot per profile and records in the home's state file
 * which provider and profile are active. The changing methods first refuse a version-2 state file,
 * then touch the keychain where keys are involved, and last load, edit and save the state with a
 * new generation. Reads go through load_profile, on which has_profile, status and switch_profile
 * rest. Only save_profile undoes its keychain change when the state cannot be saved.
 */
#include "connections/profile_store.h"

#include <algorithm>
#include <ostream>

#include "platform/pyjson.h"
#include "platform/pytext.h"
#include "surface/fault_kinds.h"

namespace priceloom::connections {
namespace {

// Being noreturn lets get_raw and delete_if_present end in a handler that calls this without
// returning a value.
[[noreturn]] void unavailable(std::string_view what, const std::exception& e) {
  // the kind only: the keychain's own message is not passed on
  throw KeychainUnavailableError(std::string(what) + surface::failure_reason(e));
}

}  // namespace

const std::vector<std::string>& profiles() {
  static const std::vector<std::string> v = {"real", "demo"};
  return v;
}

BrokerCredentials::BrokerCredentials(Secret app_key, Secret app_secret)
    : app_key_(std::move(app_key)), app_secret_(std::move(app_secret)) {
  // Tests the members, not the parameters, which have been moved from by now.
  if (app_key_.empty() || app_secret_.empty()) throw InvalidValueError("app_key와 app_secret이 모두 필요합니다");
}

const Secret& BrokerCredentials::get(std::string_view name) const {
  if (name == "app_key") return app_key_;
  if (name == "app_secret") return app_secret_;
  throw LookupFailedError("자격 증명에 없는 항목이에요: " + std::string(name));
}

std::vector<std::string> BrokerCredentials::field_names() const { return {"app_key", "app_secret"}; }

std::ostream& operator<<(std::ostream& out, const BrokerCredentials& c) { return out << to_string(c); }
std::string to_string(const BrokerCredentials&) { return "BrokerCredentials(app_key=***, app_secret=***)"; }

BrokerProfileStore::BrokerProfileStore(std::string provider, std::shared_ptr<Keychain> keychain, Home home)
    : provider_(std::move(provider)), keychain_(keychain ? std::move(keychain) : keychain_for_home(state_home(home))), home_(std::move(home)) {}

std::string BrokerProfileStore::service() const { return std::string(SERVICE_PREFIX) + "-" + provider_; }

// Provider "kis" with profile "demo" gives "kis:demo", the version-1 slot that CredentialStore
// reads for a null or "legacy" reference.
std::string BrokerProfileStore::username(std::string_view profile) const { return provider_ + ":" + std::string(profile); }

void BrokerProfileStore::check_profile(std::string_view profile) const {
  const auto& all = profiles();
  if (std::find(all.begin(), all.end(), profile) == all.end()) {
    // The supported names are written out in this text, so a change to profiles() has to be
    // repeated here.
    throw InvalidValueError("지원하지 않는 프로필: " + std::string(profile) + " (지원: ('real', 'demo'))");
  }
}

std::optional<Secret> BrokerProfileStore::get_raw(std::string_view profile) {
  try {
    // An absent slot comes back as nullopt and a failing keychain as an exception; save_profile
    // and delete_if_present rely on that difference.
    return keychain_->read(service(), username(profile));
  } catch (const std::exception& e) {
    unavailable("자격 증명 저장소를 읽을 수 없습니다: ", e);
  }
}

std::optional<BrokerCredentials> BrokerProfileStore::load_profile(std::string_view profile) {
  check_profile(profile);
  auto raw = get_raw(profile);
  if (!raw || raw->empty()) return std::nullopt;
  Json parsed;
  try {
    parsed = pyjson::loads(raw->reveal());
  } catch (const std::exception&) {
    return std::nullopt;  // a damaged entry reads as a missing one
  }
  std::optional<BrokerCredentials> out;
  const Json* key = parsed.is_object() && parsed.contains("app_key") ? &parsed["app_key"] : nullptr;
  const Json* secret = parsed.is_object() && parsed.contains("app_secret") ? &parsed["app_secret"] : nullptr;
  // Empty keys are sorted out here because the BrokerCredentials constructor throws on them; an
  // entry with app_key "" thus reads as not configured instead of raising an error.
  if (key && secret && key->is_string() && secret->is_string() && !key->get_ref<const std::string&>().empty() &&
      !secret->get_ref<const std::string&>().empty()) {
    out.emplace(Secret(key->get<std::string>()), Secret(secret->get<std::string>()));
  }
  // key and secret point into parsed, so the wipe has to come after out has taken its own copies.
  wipe_strings(parsed);
  return out;
}

bool BrokerProfileStore::has_profile(std::string_view profile) { return load_profile(profile).has_value(); }

Json BrokerProfileStore::status() {
  const Json state = load_state(home_);
  Json configured = Json::object();
  // Reads each profile's slot, so a keychain failure on one of them fails the whole status instead
  // of showing that profile as unconfigured.
  for (const auto& p : profiles()) configured[p] = Json{{"configured", has_profile(p)}};
  Json results = state.contains("capability_results") ? state["capability_results"] : Json();
  if (!pytext::truthy(results)) results = Json::object();
  // state is const, and operator[] on a const object cannot insert a missing key, so load_state
  // must supply the four members read here.
  return Json{{"provider", provider_},
              {"connection_generation", state["connection_generation"]},
              {"active_provider", state["active_provider"]},
              {"active_profile", state["active_profile"]},
              {"data_source_mode", state["data_source_mode"]},
              {"profiles", configured},
              {"capability_results", results}};
}

void BrokerProfileStore::refuse_version_2() const {
  // a file that cannot be read (damaged, newer) is not rewritten from the defaults either
  const auto parsed = read_state_file_checked(home_);
  // With no state file there is nothing to protect, and the caller goes on to create one.
  if (parsed && is_state_v2(*parsed)) {
    throw InvalidValueError("버전 2 연결 상태 파일은 이 저장소로 덮어쓸 수 없습니다");
  }
}

void BrokerProfileStore::save_bumped(const Json& state) { save_state(bump_generation(state), home_); }

void BrokerProfileStore::save_profile(std::string_view profile, const BrokerCredentials& credentials,
                                      const std::optional<Json>& capability_results) {
  check_profile(profile);
  refuse_version_2();
  // Read before the write because the rollback needs the old text. A failure here, or in the write
  // itself, leaves the state file untouched.
  const std::optional<Secret> previous = get_raw(profile);
  Json entry{{"app_key", credentials.app_key().reveal()}, {"app_secret", credentials.app_secret().reveal()}};
  const Secret text(pyjson::dumps(entry));
  wipe_strings(entry);
  keychain_->write(service(), username(profile), text);  // its own error, unchanged
  try {
    Json state = load_state(home_);
    state["active_provider"] = provider_;
    state["active_profile"] = std::string(profile);
    if (capability_results) {
      Json results = state.contains("capability_results") ? state["capability_results"] : Json();
      if (!pytext::truthy(results)) results = Json::object();
      // Null or an empty value was replaced by an object above; a non-empty array such as [1]
      // throws, and since this is inside the try, the keychain change is rolled back too.
      if (!results.is_object()) throw InvalidValueError("capability_results가 객체가 아니에요.");
      // Replaces the results of this profile only; those of the other one stay.
      results[std::string(profile)] = *capability_results;
      state["capability_results"] = std::move(results);
    }
    save_bumped(state);
  } catch (...) {
    // the keys and the state change together or not at all
    try {
      // The old text goes back as it was, even if damaged; a slot that did not exist before is
      // removed again.
      if (previous) {
        keychain_->write(service(), username(profile), *previous);
      } else {
        keychain_->remove(service(), username(profile));
      }
    } catch (...) {
    }
    // A failure of the rollback is swallowed above, so the caller sees the error that caused it.
    throw;
  }
}

void BrokerProfileStore::switch_profile(std::string_view profile) {
  check_profile(profile);
  refuse_version_2();
  // Asks for usable keys, not just an existing slot: a damaged entry cannot be made active.
  if (!has_profile(profile)) {
    throw InvalidValueError("프로필 " + std::string(profile) + "이(가) 설정되어 있지 않습니다");
  }
  Json state = load_state(home_);
  state["active_provider"] = provider_;
  state["active_profile"] = std::string(profile);
  save_bumped(state);
}

void BrokerProfileStore::delete_if_present(std::string_view profile) {
  // Looks at the raw slot rather than has_profile, so a damaged or empty entry is deleted too. An
  // absent one is skipped, which lets a disconnect be repeated.
  if (!get_raw(profile)) return;
  try {
    keychain_->remove(service(), username(profile));
  } catch (const std::exception& e) {
    unavailable("자격 증명을 삭제할 수 없습니다: ", e);
  }
}

void BrokerProfileStore::disconnect_profile(std::string_view profile) {
  check_profile(profile);
  refuse_version_2();
  delete_if_present(profile);
  Json state = load_state(home_);
  // Both must match: with "real" active, disconnecting "demo" changes neither field.
  // active_provider stays set even when the profile is cleared, unlike in disconnect_provider.
  if (state["active_profile"] == Json(std::string(profile)) && state["active_provider"] == Json(provider_)) {
    state["active_profile"] = nullptr;
  }
  // The generation is bumped even when the profile was neither stored nor active.
  save_bumped(state);
}

void BrokerProfileStore::disconnect_provider() {
  refuse_version_2();
  // If the second delete throws, the first slot is already gone and the state is unchanged; a
  // repeated call skips the missing slot and carries on.
  for (const auto& p : profiles()) delete_if_present(p);
  Json state = load_state(home_);
  if (state["active_provider"] == Json(provider_)) {
    state["active_provider"] = nullptr;
    state["active_profile"] = nullptr;
  }
  save_bumped(state);
}

void BrokerProfileStore::set_data_source_mode(std::string_view mode) {
  const auto& modes = data_source_modes();
  if (std::find(modes.begin(), modes.end(), mode) == modes.end()) {
    throw InvalidValueError("지원하지 않는 data_source_mode: " + std::string(mode) + " (지원: " + data_source_modes_text() + ")");
  }
  // The mode is checked before any file is read, so an unknown one is reported whatever the state
  // file's version.
  refuse_version_2();
  Json state = load_state(home_);
  state["data_source_mode"] = std::string(mode);
  save_bumped(state);
}

}  // namespace priceloom::connections
