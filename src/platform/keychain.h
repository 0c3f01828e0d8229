#pragma once
// The OS credential store: one secret text per (service, user name). Linux: the Secret
// Service through libsecret. Tests use MemoryKeychain.
//
// A failure is always a typed error and never looks like an absent entry or a done
// deletion: a locked keychain raises KeychainLocked on read, write and remove alike.
// No message or detail holds a secret or an attribute value.
#include <chrono>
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

// Throws the keychain error of that type name (one of the six above; others give KeychainError).
[[noreturn]] void throw_keychain_error(std::string_view kind, std::string detail = {});

class Keychain {  // every member is thread-safe
 public:
  virtual ~Keychain() = default;
  // nullopt: no entry
  virtual std::optional<Secret> read(std::string_view service, std::string_view user) = 0;
  // creates or overwrites
  virtual void write(std::string_view service, std::string_view user, const Secret& text) = 0;
  // deletes every entry of (service, user); none: KeychainEntryMissing
  virtual void remove(std::string_view service, std::string_view user) = 0;
  // the user names stored under `service`, sorted, each once
  virtual std::vector<std::string> users(std::string_view service) = 0;
};

// The Secret Service, matched by the attributes "service" and "username" only, so an entry
// another program stored with the same two attributes counts. Never asks to unlock; a call
// that has not finished after `deadline` is cancelled (KeychainTimeout).
std::shared_ptr<Keychain> make_libsecret_keychain(std::chrono::milliseconds deadline = std::chrono::seconds(10));
// the platform's keychain, shared by the process
std::shared_ptr<Keychain> default_keychain();

enum class KeychainOp { Read, Write, Remove, List };

struct KeychainCall {
  KeychainOp op;
  std::string service;
  std::string user;
  bool operator==(const KeychainCall&) const = default;
};

// In-memory keychain for tests: a call log, and failures injected per operation and user name.
class MemoryKeychain : public Keychain {
 public:
  std::optional<Secret> read(std::string_view service, std::string_view user) override;
  void write(std::string_view service, std::string_view user, const Secret& text) override;
  void remove(std::string_view service, std::string_view user) override;
  // logged with an empty user; a failure injected for List and any user applies
  std::vector<std::string> users(std::string_view service) override;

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
