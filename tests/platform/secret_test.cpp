#include "platform/secret.h"

#include <gtest/gtest.h>

#include <sstream>

namespace priceloom {
namespace {

TEST(Secret, TextFormsHideTheValue) {
  Secret s("my-app-secret");
  std::ostringstream out;
  out << s;
  EXPECT_EQ(out.str(), "***");
  EXPECT_EQ(to_string(s), "***");
  EXPECT_EQ(s.reveal(), "my-app-secret");
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(::testing::PrintToString(s).find("my-app-secret"), std::string::npos);
  ::testing::internal::GetCapturedStdout();

  Secret copy = s;
  EXPECT_EQ(copy, s);
  Secret moved = std::move(copy);
  EXPECT_EQ(moved.reveal(), "my-app-secret");
  EXPECT_TRUE(copy.empty());  // NOLINT(bugprone-use-after-move): the source is wiped
  EXPECT_FALSE(Secret("a") == Secret("b"));
  EXPECT_FALSE(Secret("a") == Secret("ab"));
}

}  // namespace
}  // namespace priceloom
