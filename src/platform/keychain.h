#pragma once
// The OS credential store: one secret text per (service, user name). Linux: the Secret
// Service through libsecret. Tests use MemoryKeychain.
//
// A failure is always a typed error and never looks like an absent entry or a done
// deletion: a locked keychain raises KeychainLocked on read, write and remove alike.
// No message or detail holds a secret or an attribute value.
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/error.h"
#include "platform/secret.h"

namespace priceloom {

PRICELOOM_ERROR_CLASS(KeychainError, Error, "KeychainError");
PRICELOOM_ERROR_CLASS(KeychainUnavailable, KeychainError, "KeychainUnavailable");  // no bus, service or collection
PRICELOOM_ERROR_CLASS(KeychainLocked, KeychainError, "KeychainLocked");
PRICELOOM_ERROR_CLASS(KeychainAccessDenied, KeychainError, "KeychainAccessDenied");
PRICELOOM_ERROR_CLASS(KeychainTimeout, KeychainError, "KeychainTimeout");
PRICELOOM_ERROR_CLASS(KeychainEntryMissing, KeychainError, "KeychainEntryMissing");  // remove of an absent entry
// libsecret itself cannot be loaded: its message names the library and the package
PRICELOOM_ERROR_CLASS(KeychainLibraryMissing, KeychainUnavailable, "KeychainLibraryMissing");

inline constexpr std::string_view KEYCHAIN_LIBRARY_MISSING =
    "자격 증명 저장소(키체인)를 쓰는 데 필요한 libsecret 라이브러리(libsecret-1.so.0)를 불러올 수 없어요. "
    "libsecret-1-0 패키지를 설치한 뒤 다시 시도하세요.";

// Throws the keychain error of that type name (one of the seven above; others give KeychainError).
[[noreturn]] void throw_keychain_error(std::string_view kind, std::string detail = {});

// Whether an item this program wrote for another product home (`mark`, that home's folder as
// it was) may be taken as this home's: the caller's own state names it, and that home no longer
// uses it. An empty rule takes none.
using AdoptRule = std::function<bool(const std::string& mark)>;
// Every other home's item: for reading a name that only one save ever made (a random slot).
AdoptRule adopt_any();

class Keychain {  // every member is thread-safe
 public:
  virtual ~Keychain() = default;
  // nullopt: no entry. An item of another home is read when `adopt` takes it and this home has
  // none of that name.
  virtual std::optional<Secret> read(std::string_view service, std::string_view user, const AdoptRule& adopt = {}) = 0;
  // creates or overwrites; the items of other homes that `adopt` takes are removed after it, so
  // the name ends up marked for this home
  virtual void write(std::string_view service, std::string_view user, const Secret& text,
                     const AdoptRule& adopt = {}) = 0;
  // deletes every entry of (service, user), with the other homes' items `adopt` takes; none:
  // KeychainEntryMissing
  virtual void remove(std::string_view service, std::string_view user, const AdoptRule& adopt = {}) = 0;
  // Marks (service, user) for this home when no item of this home holds it. With `unmarked`, the
  // item an older build wrote under this exact name without a mark (the newest of several) is
  // marked where it is, its text untouched; else items of other homes that `adopt` takes are
  // (their newest text is written as this home's, then they are removed). True when it did.
  virtual bool claim(std::string_view service, std::string_view user, const AdoptRule& adopt,
                     bool unmarked = false) = 0;
  // the user names stored under `service` by this home, sorted, each once; an item removed while
  // the keychain is searched is left out, not an error
  virtual std::vector<std::string> users(std::string_view service) = 0;
  // raises the error a write would meet (unavailable, locked, ...) without writing anything
  virtual void check_writable() = 0;
};

// The Secret Service. Every item written carries this program's schema name and `home_mark`
// (the product home that wrote it), so two homes of one user share a keychain without
// touching each other's items. A mark that names this home's folder by another spelling (a
// link to it) is this home's. A read takes this home's item, else an unmarked item of
// (service, user) that an older build wrote, else one of another home that the caller adopts;
// a remove deletes them all; `users` lists only this home's items, so nothing unmarked, of
// another home or of another program is ever found by listing. A search that meets items
// removed meanwhile skips them, and a search that fails for a moment is tried again. Never
// asks to unlock; a call that has not finished after `deadline` is cancelled (KeychainTimeout).
std::shared_ptr<Keychain> make_libsecret_keychain(std::chrono::milliseconds deadline = std::chrono::seconds(10),
                                                  std::string home_mark = {});
// the keychain of the product home, shared by the process
std::shared_ptr<Keychain> default_keychain();
// the keychain marked for one home folder (made absolute and canonical), one per folder
std::shared_ptr<Keychain> keychain_for_home(const std::filesystem::path& home);
// the mark written on the items of `home`
std::string keychain_home_mark(const std::filesystem::path& home);

enum class KeychainOp { Read, Write, Remove, List, Check };

struct KeychainCall {
  KeychainOp op;
  std::string service;
  std::string user;
  bool operator==(const KeychainCall&) const = default;
};

// In-memory keychain for tests: a call log, and failures injected per operation and user name.
class MemoryKeychain : public Keychain {
 public:
  // one home only: adoption rules are not consulted
  std::optional<Secret> read(std::string_view service, std::string_view user, const AdoptRule& adopt = {}) override;
  void write(std::string_view service, std::string_view user, const Secret& text, const AdoptRule& adopt = {}) override;
  void remove(std::string_view service, std::string_view user, const AdoptRule& adopt = {}) override;
  // false, not logged: there is no other home, and no item without a mark
  bool claim(std::string_view service, std::string_view user, const AdoptRule& adopt, bool unmarked = false) override;
  // logged with an empty user; a failure injected for List and any user applies
  std::vector<std::string> users(std::string_view service) override;
  // logged with an empty service and user; a failure injected for Write applies too
  void check_writable() override;

  // Every later `op` for `user` (empty: any user) throws the keychain error named `kind`.
  void fail(KeychainOp op, std::string user = {}, std::string kind = "KeychainLocked");
  // every operation for every user
  void fail_everything(std::string kind = "KeychainUnavailable");
  void clear_failures();
  // runs before each call is logged and served (a test may end the process there)
  void set_before_call(std::function<void(const KeychainCall&)> hook);

  std::vector<KeychainCall> calls() const;
  void clear_calls();
  // the stored entries, without logging a call
  std::map<std::pair<std::string, std::string>, Secret> entries() const;
  std::optional<Secret> peek(std::string_view service, std::string_view user) const;
  void put(std::string_view service, std::string_view user, std::string text);

 private:
  void enter(KeychainOp op, std::string_view service, std::string_view user);
  struct Failure {
    KeychainOp op;
    std::string user;
    std::string kind;
  };
  mutable std::mutex mutex_;
  std::map<std::pair<std::string, std::string>, Secret> entries_;
  std::vector<KeychainCall> calls_;
  std::vector<Failure> failures_;
  std::function<void(const KeychainCall&)> before_call_;
};

}  // namespace priceloom
