#pragma once
// What the keychain test programs share. They run against a real Secret Service: before any
// test, an item is
// stored, read back and removed: when that does not work (no service, a locked keyring, one that
// does not answer), no test runs and the program fails at once, saying what the keychain said,
// instead of every test failing for that one reason. PRICELOOM_KEYCHAIN_TEST_PROBE=0 leaves the
// look out, so the tests themselves can be seen failing cleanly against a keychain that misbehaves.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "platform/keychain.h"

namespace priceloom::keychain_test {

class KeyringReady : public ::testing::Environment {
 public:
  void SetUp() override {
    if (const char* probe = std::getenv("PRICELOOM_KEYCHAIN_TEST_PROBE"); probe && std::string(probe) == "0") return;
    const std::string service = "priceloom-keyring-ready";
    const std::string user = "probe-" + std::to_string(::getpid());
    try {
      auto keychain = make_libsecret_keychain(std::chrono::seconds(20), "/keyring-ready");
      keychain->write(service, user, Secret("ready"));
      const auto back = keychain->read(service, user);
      keychain->remove(service, user);
      ASSERT_TRUE(back && back->reveal() == "ready") << "the keyring did not return the item just stored in it";
    } catch (const KeychainError& e) {
      FAIL() << "The keyring cannot store and read an item, so no keychain test runs: " << e.type_name() << ": "
             << e.message() << (e.detail() ? " (" + *e.detail() + ")" : std::string());
    }
  }
};

inline ::testing::Environment* const kKeyringReady = ::testing::AddGlobalTestEnvironment(new KeyringReady);

// A thread that works beside a test, told to stop and joined however the test leaves its scope
// (a failed assertion returns, a keychain error throws): never left running to end the program.
class StopAndJoin {
 public:
  StopAndJoin(std::atomic<bool>& stop, std::thread& thread) : stop_(stop), thread_(thread) {}
  ~StopAndJoin() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  StopAndJoin(const StopAndJoin&) = delete;
  StopAndJoin& operator=(const StopAndJoin&) = delete;

 private:
  std::atomic<bool>& stop_;
  std::thread& thread_;
};

}  // namespace priceloom::keychain_test
