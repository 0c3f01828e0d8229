/*
 * Drives one MemoryKeychain through overwriting, removal, its call log and injected failures;
 * later steps rely on the entries and failures that earlier ones left in it.
 */
#include <gtest/gtest.h>

#include "platform/keychain.h"

namespace priceloom {
namespace {

TEST(MemoryKeychain, StoresLogsAndFailsOnRequest) {
  MemoryKeychain kc;
  EXPECT_FALSE(kc.read("s", "u"));
  kc.write("s", "u", Secret("v1"));
  kc.write("s", "u", Secret("v2"));
  EXPECT_EQ(kc.read("s", "u")->reveal(), "v2");
  kc.remove("s", "u");
  EXPECT_THROW(kc.remove("s", "u"), KeychainEntryMissing);
  // The log is in call order and includes the read that found nothing and the remove that threw.
  EXPECT_EQ(kc.calls(), (std::vector<KeychainCall>{{KeychainOp::Read, "s", "u"},
                                                   {KeychainOp::Write, "s", "u"},
                                                   {KeychainOp::Write, "s", "u"},
                                                   {KeychainOp::Read, "s", "u"},
                                                   {KeychainOp::Remove, "s", "u"},
                                                   {KeychainOp::Remove, "s", "u"}}));

  kc.put("s", "a", "x");
  kc.put("s", "b", "y");
  // Bound to the operation and "b", so removing "a" still succeeds.
  kc.fail(KeychainOp::Remove, "b", "KeychainAccessDenied");
  kc.remove("s", "a");
  try {
    kc.remove("s", "b");
    ADD_FAILURE();
  } catch (const KeychainError& e) {
    EXPECT_EQ(e.type_name(), "KeychainAccessDenied");
  }
  EXPECT_TRUE(kc.peek("s", "b"));
  kc.fail_everything();
  EXPECT_THROW(kc.read("s", "b"), KeychainUnavailable);
  EXPECT_THROW(kc.write("s", "c", Secret("z")), KeychainUnavailable);
  // peek still answers while reads and writes fail, and shows that the refused write stored
  // nothing.
  EXPECT_FALSE(kc.peek("s", "c"));
  kc.clear_failures();
  EXPECT_EQ(kc.read("s", "b")->reveal(), "y");
}

}  // namespace
}  // namespace priceloom
