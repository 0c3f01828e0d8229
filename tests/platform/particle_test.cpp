/*
 * Checks that with_particle appends the Korean particle that fits how the value is read aloud. A
 * case gives the value, a pair of forms with the one used after a final consonant first, and the
 * full text expected.
 */
#include "platform/particle.h"

#include <gtest/gtest.h>

namespace priceloom {
namespace {

TEST(Particle, FollowsTheFinalSoundAsReadAloud) {
  struct Case {
    const char* value;
    const char* forms;
    const char* expected;
  };
  // Digits are read as a number, so 500 ends in 백 and 502 in 이, and a closing quote or bracket is
  // passed over. An empty value gets the second form.
  const Case cases[] = {
      {"HTTP 503", "으로/로", "HTTP 503으로"},   // 삼
      {"HTTP 500", "으로/로", "HTTP 500으로"},   // 오백
      {"HTTP 502", "으로/로", "HTTP 502로"},     // 이
      {"HTTP 401", "으로/로", "HTTP 401로"},     // 일: ㄹ takes 로
      {"page=3", "으로/로", "page=3으로"},
      {"'005930'", "과/와", "'005930'과"},       // 오천구백삼십
      {"069500", "을/를", "069500을"},           // 백
      {"005935", "을/를", "005935를"},           // 오
      {"0", "이/가", "0이"},                     // 영
      {"1.5", "이/가", "1.5가"},                 // 오
      {"AAPL", "을/를", "AAPL을"},               // 엘
      {"AAPL", "으로/로", "AAPL로"},
      {"MSFT", "이/가", "MSFT가"},               // 티
      {"KOSPI", "은/는", "KOSPI는"},
      {"네이버", "이/가", "네이버가"},
      {"삼성전자", "과/와", "삼성전자와"},
      {"현대차", "을/를", "현대차를"},
      {"카카오뱅크(323410)", "을/를", "카카오뱅크(323410)을"},
      {"서울", "으로/로", "서울로"},
      {"한국", "으로/로", "한국으로"},
      {"", "이/가", "가"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(with_particle(c.value, c.forms), c.expected) << c.value << " " << c.forms;
  }
}

}  // namespace
}  // namespace priceloom
