#include "platform/particle.h"

#include <cstdint>

namespace priceloom {
namespace {

enum class Final { None, Rieul, Other };

// The last code point of text before `end`, or 0.
char32_t last_code_point(std::string_view text, std::size_t& end) {
  if (end == 0) return 0;
  std::size_t start = end - 1;
  while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
  auto lead = static_cast<unsigned char>(text[start]);
  char32_t cp = 0;
  int extra = 0;
  if (lead < 0x80) {
    cp = lead;
  } else if ((lead & 0xE0) == 0xC0) {
    cp = lead & 0x1F;
    extra = 1;
  } else if ((lead & 0xF0) == 0xE0) {
    cp = lead & 0x0F;
    extra = 2;
  } else {
    cp = lead & 0x07;
    extra = 3;
  }
  for (int i = 1; i <= extra && start + i < end; ++i) cp = (cp << 6) | (static_cast<unsigned char>(text[start + i]) & 0x3F);
  end = start;
  return cp;
}

bool skipped(char32_t c) {
  switch (c) {
    case U' ': case U'\'': case U'"': case U')': case U']': case U'}': case U'>': case U'.': case U',':
    case U'\u2019': case U'\u201D': case U'\u300D': case U'\u300F': case U'\u3009': case U'\u300B':
      return true;
    default:
      return false;
  }
}

// A number read aloud ends with its last non-zero digit, or with the unit its trailing zeros make:
// 십(ㅂ) 백(ㄱ) 천(ㄴ) 만(ㄴ) 억(ㄱ) 조(none); 0 alone is 영(ㅇ).
Final number_final(std::string_view digits) {
  std::size_t zeros = 0;
  while (zeros < digits.size() && digits[digits.size() - 1 - zeros] == '0') ++zeros;
  if (zeros == digits.size()) return Final::Other;  // 영
  if (zeros == 0) {
    switch (digits.back()) {
      case '1': case '7': case '8': return Final::Rieul;  // 일 칠 팔
      case '3': case '6': return Final::Other;            // 삼 육
      default: return Final::None;                        // 이 사 오 구
    }
  }
  if (zeros >= 12) return Final::None;  // 조
  return Final::Other;                  // 십 백 천 만 억
}

Final final_sound(std::string_view value) {
  std::size_t end = value.size();
  char32_t c = 0;
  while (end > 0) {
    c = last_code_point(value, end);
    if (!skipped(c)) break;
    c = 0;
  }
  if (c == 0) return Final::None;
  if (c >= U'0' && c <= U'9') {
    // the run of digits that ends the value (a decimal point reads its digits one by one)
    std::size_t stop = end + 1;
    std::size_t start = stop - 1;
    while (start > 0 && value[start - 1] >= '0' && value[start - 1] <= '9') --start;
    if (start > 0 && value[start - 1] == '.') return number_final(value.substr(stop - 1, 1));
    return number_final(value.substr(start, stop - start));
  }
  if (c >= 0xAC00 && c <= 0xD7A3) {
    unsigned jong = (c - 0xAC00) % 28;
    if (jong == 0) return Final::None;
    return jong == 8 ? Final::Rieul : Final::Other;
  }
  if (c >= 0x3131 && c <= 0x314E) return c == 0x3139 ? Final::Rieul : Final::Other;  // a bare consonant
  if (c < 0x80 && ((c | 0x20) >= 'a' && (c | 0x20) <= 'z')) {
    switch (c | 0x20) {
      case 'l': case 'r': return Final::Rieul;  // 엘 알
      case 'm': case 'n': return Final::Other;  // 엠 엔
      default: return Final::None;
    }
  }
  return Final::None;  // other signs: '%' reads 퍼센트
}

}  // namespace

std::string_view particle_for(std::string_view value, std::string_view forms) {
  auto slash = forms.find('/');
  if (slash == std::string_view::npos) return forms;
  std::string_view consonant = forms.substr(0, slash);
  std::string_view vowel = forms.substr(slash + 1);
  Final f = final_sound(value);
  if (f == Final::None) return vowel;
  if (f == Final::Rieul && consonant == "으로") return vowel;
  return consonant;
}

std::string with_particle(std::string_view value, std::string_view forms) {
  std::string out(value);
  out += particle_for(value, forms);
  return out;
}

}  // namespace priceloom
