// Unpacking the master archive: the first member whatever its name, its raw DOS stamp, and
// every way an archive can fail to unpack.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "krx/krx_fixture.h"
#include "krx/ticker_marks.h"

namespace priceloom::krx {
namespace {

using testing::dos_date;
using testing::dos_time;
using testing::make_zip;

std::string failure_of(const std::string& archive) {
  try {
    read_first_member(archive);
  } catch (const BadZipFile& e) {
    return e.message();
  }
  return "<unpacked>";
}

TEST(MasterArchive, FirstMemberAndItsStoredStamp) {
  const std::string body = testing::master_file("KOSPI", 1800);
  for (bool deflate : {true, false}) {
    const std::string zip =
        make_zip({{"kospi_code.mst", body}, {"other.txt", "x"}}, dos_time(7, 35, 12), dos_date(2026, 6, 9), deflate);
    const ArchiveMember m = read_first_member(zip);
    EXPECT_EQ(m.bytes, body);
    ASSERT_TRUE(m.stamp);
    EXPECT_EQ(*m.stamp, LocalTime{date::local_days{date::year{2026} / 6 / 9}} + std::chrono::hours{7} +
                            std::chrono::minutes{35} + std::chrono::seconds{12});
  }
  // the directory's first entry, whatever it is called
  const ArchiveMember first = read_first_member(make_zip({{"zzz.bin", "first"}, {"a.mst", "second"}}, 0, dos_date(2026, 1, 2)));
  EXPECT_EQ(first.bytes, "first");
}

TEST(MasterArchive, InvalidStampsGiveNoTime) {
  struct Case {
    std::uint16_t time, date;
  };
  const std::vector<Case> cases{
      {dos_time(7, 0, 0), static_cast<std::uint16_t>((2026 - 1980) << 9 | 0 << 5 | 9)},  // month 0
      {dos_time(7, 0, 0), static_cast<std::uint16_t>((2026 - 1980) << 9 | 6 << 5 | 0)},  // day 0
      {dos_time(7, 0, 0), dos_date(2026, 2, 30)},
      {dos_time(24, 0, 0), dos_date(2026, 6, 9)},
      {dos_time(7, 60, 0), dos_date(2026, 6, 9)},
      {static_cast<std::uint16_t>(7 << 11 | 30), dos_date(2026, 6, 9)},  // 60 seconds
  };
  for (const Case& c : cases) {
    const ArchiveMember m = read_first_member(make_zip({{"m", "data"}}, c.time, c.date));
    EXPECT_EQ(m.bytes, "data");
    EXPECT_FALSE(m.stamp) << c.time << " " << c.date;
  }
}

TEST(MasterArchive, WhatDoesNotUnpack) {
  EXPECT_EQ(failure_of("<html>점검 중</html>"), "File is not a zip file");
  EXPECT_EQ(failure_of(""), "File is not a zip file");
  EXPECT_EQ(failure_of(std::string("PK\x05\x06", 4) + std::string(18, '\0')), "archive has no member");

  // damaged data: a flipped byte in the compressed stream
  std::string zip = make_zip({{"m", std::string(5000, 'a') + "끝"}}, 0, dos_date(2026, 6, 9));
  zip[40] = static_cast<char>(zip[40] ^ 0x55);
  EXPECT_THAT(failure_of(zip), ::testing::HasSubstr("while decompressing data"));

  // a member inflating past the cap (a few kilobytes packed)
  const std::string bomb = make_zip({{"m", std::string(MAX_MEMBER_BYTES + 1, '0')}}, 0, dos_date(2026, 6, 9));
  EXPECT_LT(bomb.size(), 64u * 1024);
  EXPECT_EQ(failure_of(bomb), "member inflates past 10485760 bytes");
  // exactly at the cap is fine
  EXPECT_EQ(read_first_member(make_zip({{"m", std::string(MAX_MEMBER_BYTES, '0')}}, 0, dos_date(2026, 6, 9))).bytes.size(),
            MAX_MEMBER_BYTES);
}

}  // namespace
}  // namespace priceloom::krx
