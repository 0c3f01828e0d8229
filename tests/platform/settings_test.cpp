#include "platform/settings.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>

#include "platform/error.h"

namespace priceloom::settings {
namespace {

class EnvVar {
 public:
  EnvVar(std::string name, const char* value) : name_(std::move(name)) {
    if (const char* old = std::getenv(name_.c_str())) old_ = old;
    if (value) {
      setenv(name_.c_str(), value, 1);
    } else {
      unsetenv(name_.c_str());
    }
  }
  ~EnvVar() {
    if (old_) {
      setenv(name_.c_str(), old_->c_str(), 1);
    } else {
      unsetenv(name_.c_str());
    }
  }

 private:
  std::string name_;
  std::optional<std::string> old_;
};

TEST(Settings, EnvAndEndpoint) {
  EnvVar a("PRICELOOM_TEST_SETTING", "");
  EXPECT_EQ(env("PRICELOOM_TEST_SETTING"), "");
  EXPECT_FALSE(env_nonempty("PRICELOOM_TEST_SETTING"));
  EXPECT_FALSE(env("PRICELOOM_TEST_SETTING_UNSET"));

  EnvVar b("PRICELOOM_ENDPOINT_HANWEB_API", nullptr);
  EXPECT_EQ(endpoint("HANWEB_API", "https://api.default.test"), "https://api.default.test");
  {
    EnvVar set("PRICELOOM_ENDPOINT_HANWEB_API", "http://127.0.0.1:8123/base/");
    EXPECT_EQ(endpoint("HANWEB_API", "https://api.default.test"), "http://127.0.0.1:8123/base/");
  }
  {
    EnvVar empty("PRICELOOM_ENDPOINT_HANWEB_API", "");
    EXPECT_EQ(endpoint("HANWEB_API", "https://api.default.test"), "https://api.default.test");
  }
  EXPECT_THROW(endpoint("hanweb-api", "https://x.test"), InvalidValueError);
}

TEST(Settings, EndpointOverridesAreValidated) {
  struct Case {
    const char* value;
    bool ok;
  } cases[] = {
      {"http://127.0.0.1:8123", true},
      {"https://api.example.test/path/", true},
      {"HTTPS://API.EXAMPLE.TEST", true},
      {"http://[::1]:9000/x", true},
      {"", true},  // empty counts as unset
      {"127.0.0.1:8123", false},
      {"ftp://h.test", false},
      {"http://", false},
      {"http:///path", false},
      {"http://h.test/a b", false},
      {"http://h.test/?q=1", false},
      {"http://h.test/#f", false},
      {"http://h.test:99999", false},
      {"http://h.test:", false},
      {"http://h.test:80x", false},
      {" http://h.test", false},
  };
  for (const auto& c : cases) {
    EnvVar v("PRICELOOM_ENDPOINT_ZZ_TEST", c.value);
    if (c.ok) {
      EXPECT_NO_THROW(validate_endpoint_overrides()) << c.value;
      continue;
    }
    try {
      validate_endpoint_overrides();
      ADD_FAILURE() << "accepted: " << c.value;
    } catch (const InvalidValueError& e) {
      EXPECT_NE(e.message().find("PRICELOOM_ENDPOINT_ZZ_TEST"), std::string::npos);
      EXPECT_NE(e.message().find("주소"), std::string::npos);
      if (std::string(c.value) != "http://") {
        EXPECT_EQ(e.message().find(c.value), std::string::npos);  // the value is not echoed
      }
    }
  }
}

TEST(Settings, EveryBadOverrideIsNamed) {
  EnvVar a("PRICELOOM_ENDPOINT_ZZ_B", "nope");
  EnvVar b("PRICELOOM_ENDPOINT_ZZ_A", "http://ok.test");
  EnvVar c("PRICELOOM_ENDPOINT_ZZ_C", "https://u:secret@h.test/?k=secret");
  try {
    validate_endpoint_overrides();
    ADD_FAILURE();
  } catch (const InvalidValueError& e) {
    EXPECT_EQ(e.message().rfind("환경 변수 PRICELOOM_ENDPOINT_ZZ_B, PRICELOOM_ENDPOINT_ZZ_C의 값이", 0), 0u)
        << e.message();
    EXPECT_EQ(std::string(e.what()).find("secret"), std::string::npos);
    EXPECT_EQ(e.detail().value_or("").find("secret"), std::string::npos);
  }
}

TEST(Settings, BrokerOverridesOnlyOnLoopback) {
  struct Case {
    const char* value;
    bool ok;
  } cases[] = {
      {"http://127.0.0.1:8123", true},
      {"https://127.0.0.1:8123", true},
      {"HTTP://127.0.0.1", true},
      {"http://[::1]:9000", true},
      {"https://[::1]", true},
      {"", true},  // unset: the broker's public host
      {"https://openapi.example.test:9443", false},
      {"http://localhost:8123", false},
      {"http://127.0.0.2:8123", false},
      {"http://127.0.0.1.example.test", false},
      {"http://user@127.0.0.1:8123", false},
      {"http://127.0.0.1:secret@evil.test", false},
      {"http://127.0.0.1:8123/", false},
      {"http://127.0.0.1:8123/path", false},
      {"http://[::1]x", false},
      {"ftp://127.0.0.1", false},
      {"127.0.0.1:8123", false},
  };
  for (const auto& c : cases) {
    EnvVar v("PRICELOOM_ENDPOINT_KIWOOM_DEMO", c.value);
    if (c.ok) {
      EXPECT_NO_THROW(validate_endpoint_overrides()) << c.value;
      const std::string want = *c.value ? c.value : "https://mockapi.kiwoom.com";
      EXPECT_EQ(broker_origin("KIWOOM_DEMO", "https://mockapi.kiwoom.com"), want);
      continue;
    }
    for (int round = 0; round < 2; ++round) {
      try {
        if (round == 0) {
          validate_endpoint_overrides();
        } else {
          broker_origin("KIWOOM_DEMO", "https://mockapi.kiwoom.com");
        }
        ADD_FAILURE() << "accepted: " << c.value;
      } catch (const EndpointOverrideError& e) {
        EXPECT_NE(e.message().find("PRICELOOM_ENDPOINT_KIWOOM_DEMO"), std::string::npos);
        EXPECT_NE(e.message().find("127.0.0.1"), std::string::npos);
        EXPECT_EQ(std::string(e.what()).find(c.value), std::string::npos);  // the value is not echoed
        EXPECT_EQ(e.detail().value_or("").find(c.value), std::string::npos);
      }
    }
  }
  // the same value is fine for a web source
  EnvVar web("PRICELOOM_ENDPOINT_HANWEB_API", "http://localhost:8123/x");
  EXPECT_NO_THROW(validate_endpoint_overrides());
}

TEST(Settings, BrokerDefaults) {
  std::vector<std::pair<std::string, std::string>> got;
  for (const auto& b : broker_endpoints()) got.emplace_back(b.name, b.default_origin);
  EXPECT_EQ(got, (std::vector<std::pair<std::string, std::string>>{
                     {"KIS_REAL", "https://openapi.koreainvestment.com:9443"},
                     {"KIS_DEMO", "https://openapivts.koreainvestment.com:29443"},
                     {"KIWOOM_REAL", "https://api.kiwoom.com"},
                     {"KIWOOM_DEMO", "https://mockapi.kiwoom.com"},
                     {"TOSS_REAL", "https://openapi.tossinvest.com"}}));
}

TEST(Settings, MaxInFlightPerHost) {
  struct Case {
    const char* value;
    int want;
  } cases[] = {{nullptr, 8}, {"", 8}, {"3", 3}, {" 12 ", 12}, {"0", 1}, {"-5", 1},
               {"1000", 64}, {"99999999999999999999", 64}, {"abc", 8}, {"4x", 8}};
  for (const auto& c : cases) {
    EnvVar v("PRICELOOM_HTTP_MAX_PER_HOST", c.value);
    EXPECT_EQ(http_max_in_flight_per_host(), c.want) << (c.value ? c.value : "(unset)");
  }
}

TEST(Settings, CallDeadlineIsClampedWholeSeconds) {
  struct {
    const char* value;
    int want;
  } cases[] = {{nullptr, 55}, {"", 55}, {"20", 20}, {"0", 1}, {"-3", 1}, {"99999", 3600}, {"1.5", 55}};
  for (const auto& c : cases) {
    EnvVar v("PRICELOOM_CALL_DEADLINE_SECONDS", c.value);
    EXPECT_EQ(call_deadline_seconds(), c.want) << (c.value ? c.value : "(unset)");
  }
}

TEST(Settings, AnOutOfRangeValueIsClampedWithOneWarning) {
  struct Case {
    const char* name;
    const char* value;
    std::function<long long()> read;
    long long want;
    const char* said;  // what the one warning names
  } cases[] = {
      {"PRICELOOM_RESULT_CACHE_MB", "4097", [] { return result_cache_mb(); }, 4096, "PRICELOOM_RESULT_CACHE_MB=4097"},
      {"PRICELOOM_HTTP_BODY_BUDGET_MB", "0", [] { return static_cast<long long>(http_body_budget_bytes() >> 20); }, 16,
       "PRICELOOM_HTTP_BODY_BUDGET_MB=0"},
      {"PRICELOOM_PROGRESS_CALL_DEADLINE_SECONDS", "99999999999999999999",
       [] { return progress_call_deadline_seconds(); }, 3600, "using 3600"},
  };
  for (const auto& c : cases) {
    ::testing::internal::CaptureStderr();
    long long first = 0, second = 0;
    {
      EnvVar v(c.name, c.value);
      first = c.read();
      second = c.read();
    }
    const std::string said = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(first, c.want) << c.name;
    EXPECT_EQ(second, c.want) << c.name;
    EXPECT_NE(said.find(c.said), std::string::npos) << said;
    EXPECT_EQ(said.find(c.name), said.rfind(c.name)) << "warned more than once: " << said;
  }
}

TEST(Settings, ProductVersion) {
  EXPECT_EQ(product_version(), PRICELOOM_VERSION);
  EXPECT_FALSE(product_version().empty());
}

}  // namespace
}  // namespace priceloom::settings
