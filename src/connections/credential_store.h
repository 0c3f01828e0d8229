#pragma once
// The credential store of the broker command line: each verified set of keys goes into a
// keychain slot of its own (<provider>:<profile>:<ref>), and the connection state points at
// it. Every change is journalled in the state's pending_operations first, so work that a
// crash interrupted is finished by recover_pending(). Each load-modify-save of the state
// holds the state lock; keychain calls happen outside it.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "connections/profile_store.h"
#include "connections/state_file.h"
#include "connections/credentials.h"
#include "connections/registry.h"
#include "platform/file_lock.h"
#include "platform/keychain.h"

namespace priceloom::connections {

// entries are {"provider", "profile", "credential_ref"}
struct CleanupReport {
  std::vector<Json> removed;
  std::vector<Json> failed;
  // items found that the state does not name, left in place: as UnnamedItems::items
  std::vector<Json> unnamed;
  // both lists, each entry once
  CleanupReport operator+(const CleanupReport& other) const;
  bool operator==(const CleanupReport&) const = default;
};

struct StagedCredential {
  std::string provider;
  std::string profile;
  std::string credential_ref;
};

// The keys of a profile, or why they cannot be used: "keychain_unavailable",
// "keychain_library_missing" (libsecret cannot be loaded), "credential_missing" or
// "credential_unreadable".
struct CredentialRead {
  std::optional<SecretPayload> payload;
  std::string issue;
};
// `credential_ref` null or "legacy": the version-1 slot <provider>:<profile>. Another slot is
// marked for this home first when it carries no mark (a build before the mark wrote it) or only
// the mark of a home no longer using it (the home folder was moved), so that neither a copy of
// this home made later nor a home made later at the old path counts it as its own.
CredentialRead read_credentials(Keychain& keychain, std::string_view provider, std::string_view profile,
                                const Json& credential_ref, const ProviderRegistry& reg = registry());

// What to do about a keychain failure, in Korean: unlock it, start one (none runs), allow the
// access, wait; empty when the failure's own message already says it (a missing library).
std::string keychain_advice(const std::exception& e);

// the user's explanation of why a provider cannot serve (issue nullopt: not connected; also
// "state_unreadable", "mode_legacy", "provider_not_public")
std::string credential_issue_message(std::string_view provider, const std::optional<std::string>& issue,
                                     const ProviderRegistry& reg = registry());

// Who holds the staging lock for a recovery: it takes the lock itself, the caller holds it, or
// a save held it past the wait (busy: staged slots are left alone).
enum class Staging { Take, Held, Busy };

// This home's keychain items of a provider that the state does not name. They are reported,
// never deleted: "not named" cannot be proven (a damaged state, a moved or copied home).
struct UnnamedItems {
  // {"provider", "profile", "credential_ref", "entry": "credentials"|"token"}; no secret and
  // no fingerprint
  std::vector<Json> items;
  // the keychain could not be listed (the error's type name, or the missing-library text)
  std::optional<std::string> unlisted;
};

class CredentialStore {
 public:
  // keychain nullptr: the platform's keychain; home nullopt: the product home
  explicit CredentialStore(std::shared_ptr<Keychain> keychain = nullptr, Home home = std::nullopt,
                           const ProviderRegistry& reg = registry());

  // stage, then commit, holding the staging lock throughout so that no recovery takes the
  // staged slot for an abandoned one; InvalidValueError (nothing done) unless the verdicts'
  // "auth" is "ok": keys the broker did not judge never replace a profile's verified keys
  void save(std::string_view provider, std::string_view profile, const SecretPayload& payload,
            const Json& verification);
  // journals the new slot, then writes the payload into it (callers hold the staging lock)
  StagedCredential stage(std::string_view provider, std::string_view profile, const SecretPayload& payload);
  // makes the staged slot the profile's credentials (connect_profile_v2 with the verdicts),
  // then retires the slot it replaces with its token entry; a failed retire stays journalled
  void commit(const StagedCredential& staged, const Json& verification);
  // takes the provider out of use ("disabled_pending_cleanup") before anything is deleted
  void disable_profile(std::string_view provider, std::string_view profile);
  // deletes the slots (and token entries) of one profile, or (nullopt) of every profile of a
  // disabled provider; what could not be deleted stays out of use and journalled. Only what
  // the state names goes: a version-1 slot of a profile the state does not have is reported
  // under `unnamed`, and a profile this build does not know is left as found.
  CleanupReport cleanup_disabled(std::string_view provider, const std::optional<std::string>& profile);
  // finishes interrupted stage, retire and delete work; a stage is abandoned only once no
  // save holds the staging lock (one still running after `staging_wait` keeps its stages).
  // No entry deletes a slot the state names as keys in use, and an entry this build cannot
  // interpret (another operation, broker or profile) is left as found.
  CleanupReport recover_pending(Staging staging = Staging::Take);
  // Lists the provider's items this home wrote (see the keychain) that the state names
  // nowhere: slots no profile or journal entry points at, and token entries of keys no kept
  // profile holds. Nothing is deleted.
  UnnamedItems unnamed(std::string_view provider);

  // The state; a version-1 file also takes over every kis profile whose version-1 slot holds
  // keys (read from the keychain), not only those the file names.
  Json load_state() const;
  // load, change, save under the state lock; nothing is written when the change changed nothing
  Json update_state(const std::function<void(Json&)>& change);
  // held from a stage to its commit, and by recovery and the deleting actions
  std::unique_ptr<FileLock> staging_lock();
  std::chrono::milliseconds staging_wait = std::chrono::seconds(30);

  // keychain user name of a slot; "legacy" (or null) is the version-1 slot
  std::string username(std::string_view provider, std::string_view profile, const Json& credential_ref) const;
  // the slot's text (see read_credentials: a slot without a mark, or of a moved home, is marked
  // for this one)
  std::optional<Secret> get_raw(std::string_view provider, std::string_view user);
  const std::shared_ptr<Keychain>& keychain() const noexcept { return keychain_; }

 private:
  std::vector<std::string> version_1_profiles() const;
  void drop_journal(const Json& entry);
  // deletes the token entry of the slot's keys, then the slot; false when no slot was deleted
  bool delete_slot(std::string_view provider, std::string_view profile, const Json& credential_ref);
  // deletes the slot of a journal entry, then (drop_profile) the profile when it still names
  // that slot and is out of use, and the entry; the outcome goes into `report`
  void settle(const Json& entry, const std::string& provider, const std::string& profile, const Json& credential_ref,
              bool drop_profile, CleanupReport& report);

  std::shared_ptr<Keychain> keychain_;
  Home home_;
  const ProviderRegistry* reg_;
};

}  // namespace priceloom::connections
