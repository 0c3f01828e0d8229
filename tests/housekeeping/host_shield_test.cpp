/*
 * These tests drive block_injected_dlls through a System whose environment and policy call are
 * fakes. The fixture counts the policy calls and lets answer choose each result, which tells a new
 * attempt from a remembered success. That memory outlives a single call, so it is reset before and
 * after each test.
 */
#include <gtest/gtest.h>

#include <map>

#include "housekeeping/host_shield.h"

namespace priceloom::housekeeping::host_shield {
namespace {

class HostShieldTest : public ::testing::Test {
 protected:
  void SetUp() override { testing::reset(); }
  void TearDown() override { testing::reset(); }
  std::map<std::string, std::string> env;
  int calls = 0;
  std::function<std::optional<bool>(int)> answer = [](int) { return std::optional<bool>(true); };
  // The callbacks hold this, not copies, so later changes to env and answer reach a System already
  // made, and it must not outlive the fixture.
  System windows() {
    System s;
    s.windows = true;
    s.env = [this](std::string_view n) -> std::optional<std::string> {
      auto it = env.find(std::string(n));
      return it == env.end() ? std::nullopt : std::optional<std::string>(it->second);
    };
    s.set_policy = [this](int policy) {
      ++calls;
      EXPECT_EQ(policy, 6);
      return answer(policy);
    };
    return s;
  }
};

TEST_F(HostShieldTest, ThisSystemHasNoSuchInterface) {
  EXPECT_FALSE(block_injected_dlls());
  EXPECT_FALSE(block_injected_dlls());
  EXPECT_FALSE(testing::applied());
}

TEST_F(HostShieldTest, OnlyTheExactValueOneLeavesItOff) {
  env["HARBORLINE_ALLOW_EXTENSION_POINTS"] = "1";
  EXPECT_FALSE(block_injected_dlls(windows()));
  // The variable is looked at before the policy call, so opting out makes no call at all.
  EXPECT_EQ(calls, 0);
  for (const char* value : {"0", "true", ""}) {
    // Without this reset the first success would be remembered, and calls would end at 1 instead
    // of 3.
    testing::reset();
    env["HARBORLINE_ALLOW_EXTENSION_POINTS"] = value;
    EXPECT_TRUE(block_injected_dlls(windows())) << value;
  }
  EXPECT_EQ(calls, 3);
}

TEST_F(HostShieldTest, OnceOnStaysOn) {
  EXPECT_TRUE(block_injected_dlls(windows()));
  // Opting out now comes too late, and even the call without a System, which gives false from a
  // fresh state, reports the remembered success.
  env["HARBORLINE_ALLOW_EXTENSION_POINTS"] = "1";
  EXPECT_TRUE(block_injected_dlls(windows()));
  EXPECT_TRUE(block_injected_dlls());
  EXPECT_EQ(calls, 1);
}

TEST_F(HostShieldTest, FailuresGiveFalseAndAreRetried) {
  answer = [](int) { return std::optional<bool>(false); };  // Windows answered zero
  EXPECT_FALSE(block_injected_dlls(windows()));
  answer = [](int) { return std::optional<bool>(); };  // no such function in kernel32
  EXPECT_FALSE(block_injected_dlls(windows()));
  answer = [](int) -> std::optional<bool> { throw std::runtime_error("call failed"); };
  EXPECT_FALSE(block_injected_dlls(windows()));
  answer = [](int) { return std::optional<bool>(true); };
  EXPECT_TRUE(block_injected_dlls(windows()));
  // Three failures and one success each reached the policy call, so only success is remembered;
  // the exception counts as a failure and does not escape.
  EXPECT_EQ(calls, 4);
}

}  // namespace
}  // namespace priceloom::housekeeping::host_shield
