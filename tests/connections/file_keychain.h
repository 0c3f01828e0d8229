/*
 * Keeps keychain entries as one JSON object in a file, with nothing cached in memory, so objects
 * and processes on the same path see each other's changes. Reads, writes, removals and listings
 * call the test's hook, take the lock file, then load the whole object; a change stores the whole
 * object again before the lock goes.
 */
#pragma once
// A keychain double kept in a file, so that entries survive a child process that ends in
// the middle of a flow. Test values only; the product never keeps secrets in files.
#include <algorithm>
#include <fstream>
#include <functional>
#include <sstream>

#include "platform/file_lock.h"
#include "platform/keychain.h"
#include "platform/pyjson.h"

namespace priceloom::connections::test {

class FileKeychain : public Keychain {
 public:
  explicit FileKeychain(std::filesystem::path file) : file_(std::move(file)) {}

  std::optional<Secret> read(std::string_view service, std::string_view user, const AdoptRule& = {}) override {
    enter();
    FileLock lock(lock_path(), std::chrono::seconds(10));
    const Json all = load();
    // The newline keeps the two parts apart: service "a" with user "b" becomes "a\nb".
    const std::string key = std::string(service) + "\n" + std::string(user);
    if (!all.contains(key)) return std::nullopt;
    return Secret(all[key].get<std::string>());
  }
  void write(std::string_view service, std::string_view user, const Secret& text, const AdoptRule& = {}) override {
    enter();
    FileLock lock(lock_path(), std::chrono::seconds(10));
    Json all = load();
    all[std::string(service) + "\n" + std::string(user)] = text.reveal();
    store(all);
  }
  void remove(std::string_view service, std::string_view user, const AdoptRule& = {}) override {
    enter();
    FileLock lock(lock_path(), std::chrono::seconds(10));
    Json all = load();
    // erase returns how many keys went, so 0 means there was no such entry, which is reported
    // before the file is rewritten.
    if (all.erase(std::string(service) + "\n" + std::string(user)) == 0) throw_keychain_error("KeychainEntryMissing");
    store(all);
  }
  bool claim(std::string_view, std::string_view, const AdoptRule&, bool = false) override { return false; }
  std::vector<std::string> users(std::string_view service) override {
    enter();
    FileLock lock(lock_path(), std::chrono::seconds(10));
    std::vector<std::string> out;
    const std::string prefix = std::string(service) + "\n";
    const Json all = load();
    for (auto it = all.begin(); it != all.end(); ++it) {
      // Matches at position 0 only; the newline in the prefix keeps service "a" from taking in the
      // entries of "ab".
      if (it.key().rfind(prefix, 0) == 0) out.push_back(it.key().substr(prefix.size()));
    }
    std::sort(out.begin(), out.end());
    return out;
  }
  void check_writable() override { enter(); }
  // "service\nuser" -> text
  Json entries() const { return load(); }
  // called before every operation (a test may end the process there)
  std::function<void()> before_call;

 private:
  void enter() {
    if (before_call) before_call();
  }
  // A separate file, since store() truncates the data file while the lock is held.
  std::filesystem::path lock_path() const { return file_.string() + ".lock"; }
  Json load() const {
    std::ifstream in(file_);
    if (!in) return Json::object();
    std::stringstream text;
    text << in.rdbuf();
    return text.str().empty() ? Json::object() : pyjson::loads(text.str());
  }
  // The unnamed stream closes at the end of the statement, so the text is out before the caller's
  // lock is released.
  void store(const Json& all) const { std::ofstream(file_, std::ios::trunc) << all.dump(); }
  std::filesystem::path file_;
};

}  // namespace priceloom::connections::test
