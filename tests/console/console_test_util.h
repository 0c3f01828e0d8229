#pragma once
// Shared pieces of the broker command-line tests: a service over a memory keychain on a
// temporary home, credential requests and a scripted connection test.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "console/broker_service.h"
#include "console/link_dispatch.h"
#include "connections/test_util.h"
#include "connections/credentials.h"
#include "platform/keychain.h"

namespace priceloom::console::test {

using connections::test::EnvGuard;
using connections::test::TempDir;

inline const Json kConsoleOkVerdicts{{"auth", "ok"}, {"kr_intraday", "available"}, {"us_intraday", "unavailable"}};

inline Json console_request(const char* action, Json provider = "kis", Json extra = Json::object()) {
  Json r{{"contract_version", 1}, {"action", action}};
  if (!provider.is_null()) r["provider"] = provider;
  for (auto it = extra.begin(); it != extra.end(); ++it) r[it.key()] = it.value();
  return r;
}

inline Json kis_credentials(const char* key = "APPKEY-ONE", const char* secret = "APPSECRET-ONE") {
  return Json{{"app_key", key}, {"app_secret", secret}};
}

inline connections::SecretPayload console_payload(const std::string& provider, const Json& creds) {
  return connections::SecretPayload::from_request(connections::registry().require(provider).credential_schema, &creds);
}

// answers with fixed verdicts (nullopt: no test for the provider) and records each call
struct ScriptedTest {
  std::optional<Json> verdicts = kConsoleOkVerdicts;
  std::vector<std::pair<std::string, std::string>> calls;  // (provider, profile)
  Verifier verifier() {
    return [this](const std::string& provider, const std::string& profile,
                  const connections::SecretPayload&) -> std::optional<Json> {
      calls.emplace_back(provider, profile);
      return verdicts;
    };
  }
};

// a broker service over a memory keychain on its own temporary home
struct ConsoleBench {
  std::shared_ptr<MemoryKeychain> keychain = std::make_shared<MemoryKeychain>();
  TempDir dir;
  BrokerService service{keychain, dir.path()};
  const std::filesystem::path& home() const { return dir.path(); }
  Json state() const { return connections::load_state_v2(dir.path()); }
  void connect(const std::string& provider, const std::string& profile, const Json& creds = kis_credentials(),
               const Json& verdicts = kConsoleOkVerdicts) {
    service.save_verified(provider, profile, console_payload(provider, creds), verdicts);
  }
};

}  // namespace priceloom::console::test
