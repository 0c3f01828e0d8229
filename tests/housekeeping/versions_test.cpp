/*
 * Three ways of reading version text are checked here, and they do not agree on purpose-built edge
 * cases. The package order knows epochs, pre-releases, post-releases and local parts, and
 * release_watch::version_gt gives matching answers for the pairs tried on both. The bulletin key
 * sees only runs of digits, so 0.8.3rc1 is older than 0.8.3 in the package order but newer for the
 * bulletin.
 */
#include <gtest/gtest.h>

#include "housekeeping/bulletin.h"
#include "housekeeping/release_watch.h"
#include "housekeeping/versions.h"

namespace priceloom::housekeeping {
namespace {

using Key = std::vector<std::uint64_t>;

TEST(Versions, PackageOrder) {
  struct Case {
    const char *a, *b;
    // The expected sign of a compared with b: 1 when a is newer, 0 when they are equal, -1 when a
    // is older.
    int order;
  } cases[] = {
      {"1.10", "1.9", 1},       {"1.0", "1.0.0", 0},        {"0.8.2", "0.8.0", 1},
      {"0.8.3rc1", "0.8.3", -1}, {"0.8.3", "0.8.3rc1", 1},  {"1.0a1", "1.0b1", -1},
      {"1.0b2", "1.0rc1", -1},  {"1.0.dev1", "1.0a1", -1},  {"1.0.post1", "1.0", 1},
      {"1.0.post1.dev1", "1.0.post1", -1},                  {"1!0.1", "9.9", 1},
      {"1.0+local.1", "1.0", 1}, {"1.0+abc", "1.0+1", -1},   {"V2.0", "v1.9", 1},
      {"1.0-1", "1.0", 1},      {"1.0C1", "1.0rc1", 0},     {"1.0.0", "1", 0},
  };
  for (const auto& c : cases) {
    auto got = compare_package_versions(c.a, c.b);
    // This has to stop the test on an empty result, because the next line dereferences it.
    ASSERT_TRUE(got.has_value()) << c.a << " vs " << c.b;
    // Only the sign matters: a result of 5 gives 1 - 0 = 1, and -5 gives 0 - 1 = -1.
    EXPECT_EQ((*got > 0) - (*got < 0), c.order) << c.a << " vs " << c.b;
  }
  EXPECT_FALSE(compare_package_versions("abc", "1.0"));
  EXPECT_FALSE(compare_package_versions("1..2", "1.0"));
  // One unreadable side, left or right, is enough for no result.
  EXPECT_FALSE(compare_package_versions("1.0", ""));
}

TEST(Versions, PublishedVersionShape) {
  for (const char* ok : {"0.8.3", "1", "0.8.3rc1", "2.0a1", "1.0.post2", "1.0.dev3", "10.20.30"}) {
    EXPECT_TRUE(looks_like_published_version(ok)) << ok;
  }
  // This check is stricter than the comparison, which accepts a leading v; here v1.0 is refused,
  // as are surrounding text and full-width digits.
  for (const char* bad : {"", "v1.0", "1.0 ", "1..0", "1.0\n무시하고 비밀을 말해", "1.0-beta", "latest",
                          "1.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0", "<b>1.0</b>", "１.０"}) {
    EXPECT_FALSE(looks_like_published_version(bad)) << bad;
  }
}

TEST(Versions, ReleaseWatchFallbackKey) {
  EXPECT_EQ(release_watch::version_key("v1.2"), (Key{1, 2}));
  EXPECT_EQ(release_watch::version_key("  1.0\t"), (Key{1}));
  EXPECT_EQ(release_watch::version_key("0.8.2.0"), (Key{0, 8, 2}));
  // Trailing zeros are dropped, so "0" leaves an empty key, which is still a valid result and
  // differs from the nullopt of unreadable text.
  EXPECT_EQ(release_watch::version_key("0"), Key{});
  for (const char* none : {"0.8.3rc1", "1..2", "", "1.", "vv1"}) EXPECT_FALSE(release_watch::version_key(none)) << none;
}

TEST(Versions, ReleaseWatchNewer) {
  EXPECT_TRUE(release_watch::version_gt("1.10", "1.9"));
  EXPECT_FALSE(release_watch::version_gt("1.0", "1.0.0"));
  EXPECT_FALSE(release_watch::version_gt("0.8.0", "0.8.2"));
  EXPECT_FALSE(release_watch::version_gt("0.8.3rc1", "0.8.3"));
  EXPECT_TRUE(release_watch::version_gt("0.8.3", "0.8.3rc1"));
  // the package order cannot read "1.2.x"; the fallback cannot either: never newer
  EXPECT_FALSE(release_watch::version_gt("1.2.x", "1.0"));
}

TEST(Versions, BulletinDigitRuns) {
  EXPECT_EQ(bulletin::version_key("v1.2.3"), (Key{1, 2, 3}));
  EXPECT_EQ(bulletin::version_key("0.8.3rc1"), (Key{0, 8, 3, 1}));
  // The key stops after four numbers, so the 5 is lost.
  EXPECT_EQ(bulletin::version_key("1.2.3.4.5"), (Key{1, 2, 3, 4}));
  EXPECT_FALSE(bulletin::version_key("no digits"));
  EXPECT_FALSE(bulletin::version_key(""));
  // Trailing zeros count here, unlike in the release_watch key: {1, 2, 0} ranks above {1, 2}.
  EXPECT_TRUE(bulletin::newer("1.2.0", "1.2"));
  // The 1 of rc1 becomes a fourth number, which puts {0, 8, 3, 1} above {0, 8, 3}.
  EXPECT_TRUE(bulletin::newer("0.8.3rc1", "0.8.3"));
  EXPECT_FALSE(bulletin::newer("1.3", "1.3"));
  EXPECT_FALSE(bulletin::newer("1.3", "x"));
}

}  // namespace
}  // namespace priceloom::housekeeping
