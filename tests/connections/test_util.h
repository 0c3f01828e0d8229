#pragma once
// Shared pieces of the broker-state tests: a temporary home, an environment guard and a
// small catalogue whose release gate can be closed.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include "connections/registry.h"
#include "support/temp_dir.h"

namespace priceloom::connections::test {

namespace fs = std::filesystem;

class EnvGuard {
 public:
  EnvGuard(std::string name, const char* value) : name_(std::move(name)) {
    if (const char* old = std::getenv(name_.c_str())) old_ = old;
    if (value) {
      ::setenv(name_.c_str(), value, 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }
  ~EnvGuard() {
    if (old_) {
      ::setenv(name_.c_str(), old_->c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }
  EnvGuard(const EnvGuard&) = delete;
  EnvGuard& operator=(const EnvGuard&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

using TempDir = fixture::TempDir;

inline std::string read_bytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

inline void write_bytes(const fs::path& p, const std::string& bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
}

// names of temporary files left in a folder
inline int temporaries(const fs::path& dir) {
  int n = 0;
  for (const auto& e : fs::directory_iterator(dir)) {
    if (e.path().filename().string().rfind(".broker_state_", 0) == 0) ++n;
  }
  return n;
}

// kis, kiwoom and toss with the product's profiles and an empty (closed) release gate,
// unless `released` opens some
inline ProviderRegistry test_registry(std::set<std::pair<std::string, std::string>> released = {}) {
  auto field = [](const char* n) { return CredentialField{n, n}; };
  std::vector<ProviderDescriptor> providers = {
      {"kis", "한국투자증권", {"real", "demo"}, {field("app_key"), field("app_secret")}, {}, {}, {}, false},
      {"kiwoom", "키움증권", {"real", "demo"}, {field("app_key"), field("secret_key")}, {}, {}, {}, false},
      {"toss", "토스증권", {"real"}, {field("client_id"), field("client_secret")}, {}, {}, {}, true},
  };
  return ProviderRegistry(std::move(providers), std::move(released));
}

}  // namespace priceloom::connections::test
