/*
 * Trims, cuts and searches UTF-8 text, stepping over whole characters where white space or length
 * matters. Except for single_spaced, which builds a new string, the text results are views into
 * the caller's buffer and must not outlive it. The strip functions judge ASCII bytes directly and
 * decode only bytes from 0x80 up. The decoders report a length of at least 1 even for broken
 * input, which is what keeps the loops moving.
 */
#include "hanweb/text_util.h"

namespace priceloom::hanweb::text {

// Needs begin < s.size(). The lead byte sets the length, and each later byte adds six bits: EC 97
// 85 gives 0xC, then 0x317, then 0xC5C5.
char32_t decode_at(std::string_view s, std::size_t begin, std::size_t* len) {
  unsigned char c = static_cast<unsigned char>(s[begin]);
  std::size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 1;
  // A sequence cut off by the end of the text is taken as a single byte, which keeps the loop
  // below inside the view.
  if (begin + n > s.size()) n = 1;
  char32_t cp = n == 1 ? c : n == 2 ? (c & 0x1F) : n == 3 ? (c & 0x0F) : (c & 0x07);
  for (std::size_t i = 1; i < n; ++i) cp = (cp << 6) | (static_cast<unsigned char>(s[begin + i]) & 0x3F);
  *len = n;
  return cp;
}

// Needs end > 0. Steps back over at most three continuation bytes to a possible lead byte, then
// decodes forward. The result counts only if it stops exactly at end: for "A" followed by 0x97,
// "A" is one byte long and falls short, so 0x97 is returned alone.
char32_t decode_before(std::string_view s, std::size_t end, std::size_t* len) {
  std::size_t begin = end - 1;
  while (begin > 0 && end - begin < 4 && (static_cast<unsigned char>(s[begin]) & 0xC0) == 0x80) --begin;
  std::size_t n = 0;
  char32_t cp = decode_at(s, begin, &n);
  if (begin + n != end) {  // broken sequence: take the single byte
    *len = 1;
    return static_cast<unsigned char>(s[end - 1]);
  }
  *len = n;
  return cp;
}

namespace {
// Python's white space among ASCII: \t \n \v \f \r, \x1c-\x1f and the space
inline bool ascii_space(unsigned char c) { return c == ' ' || (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x1F); }
}  // namespace

std::string_view lstrip(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      if (!ascii_space(c)) break;
      ++i;
      continue;
    }
    std::size_t n = 0;
    char32_t cp = decode_at(s, i, &n);
    if (!pytext::is_space(cp)) break;
    i += n;
  }
  return s.substr(i);
}

std::string_view rstrip(std::string_view s) {
  std::size_t end = s.size();
  while (end > 0) {
    unsigned char c = static_cast<unsigned char>(s[end - 1]);
    // An ASCII byte is never part of a longer UTF-8 sequence, so the last byte alone tells whether
    // decoding backwards is needed.
    if (c < 0x80) {
      if (!ascii_space(c)) break;
      --end;
      continue;
    }
    std::size_t n = 0;
    char32_t cp = decode_before(s, end, &n);
    if (!pytext::is_space(cp)) break;
    end -= n;
  }
  return s.substr(0, end);
}

std::string_view strip(std::string_view s) { return rstrip(lstrip(s)); }

std::string_view strip_set(std::string_view s, std::string_view chars) {
  // Matching is by single bytes, which is why chars has to be ASCII. Text made up wholly of such
  // characters gives an empty view.
  std::size_t b = s.find_first_not_of(chars);
  if (b == std::string_view::npos) return s.substr(0, 0);
  std::size_t e = s.find_last_not_of(chars);
  return s.substr(b, e - b + 1);
}

std::string_view rstrip_set(std::string_view s, std::string_view chars) {
  std::size_t e = s.find_last_not_of(chars);
  if (e == std::string_view::npos) return s.substr(0, 0);
  return s.substr(0, e + 1);
}

bool has_ascii_digit(std::string_view s) {
  for (char c : s)
    if (c >= '0' && c <= '9') return true;
  return false;
}

bool all_ascii_digits(std::string_view s) {
  // Without this test the loop would accept an empty text as a number.
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

std::string single_spaced(std::string_view s) {
  std::string out;
  std::size_t pos = 0;
  // npos means no word is open; otherwise this is the byte where the current word began.
  std::size_t start = std::string_view::npos;
  const auto word = [&](std::string_view w) {
    if (!out.empty()) out.push_back(' ');
    out.append(w);
  };
  while (pos < s.size()) {
    const pytext::Utf8Char ch = pytext::decode_utf8(s, pos);
    // An invalid byte counts as part of a word and is copied unchanged.
    const bool space = ch.valid && pytext::is_space(ch.code);
    if (space && start != std::string_view::npos) {
      word(s.substr(start, pos - start));
      start = std::string_view::npos;
    } else if (!space && start == std::string_view::npos) {
      start = pos;
    }
    pos += ch.length;
  }
  // A word that runs to the end of the text has no white space after it to close it.
  if (start != std::string_view::npos) word(s.substr(start));
  return out;
}

// Counts characters but cuts at a byte position: two three-byte characters followed by "A", with n
// = 2, give 6 bytes. A text shorter than n comes back whole.
std::string_view first_chars(std::string_view s, std::size_t n) {
  std::size_t i = 0, count = 0;
  while (i < s.size() && count < n) {
    std::size_t len = 0;
    decode_at(s, i, &len);
    i += len;
    ++count;
  }
  return s.substr(0, i);
}

// Only the haystack is lowered, so a capital letter in the needle never matches.
bool contains_nocase(std::string_view haystack, std::string_view needle_lower) {
  if (needle_lower.empty()) return true;
  if (haystack.size() < needle_lower.size()) return false;
  for (std::size_t i = 0; i + needle_lower.size() <= haystack.size(); ++i) {
    std::size_t j = 0;
    for (; j < needle_lower.size(); ++j) {
      char c = haystack[i + j];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      if (c != needle_lower[j]) break;
    }
    if (j == needle_lower.size()) return true;
  }
  return false;
}

bool looks_like_markup(std::string_view body) {
  std::string_view t = lstrip(body);
  if (!t.empty() && t.front() == '<') return true;
  // The tag may stand anywhere in the body, so a page with text before its first tag is recognised
  // too.
  return contains_nocase(body, "<html");
}

}  // namespace priceloom::hanweb::text
