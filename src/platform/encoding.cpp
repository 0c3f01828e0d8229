/*
 * Converts text between UTF-8 and the Korean or other charsets iconv knows, and encodes or decodes
 * HTML entities, percent escapes and base64. UTF-8 checking, lossy repair and the entity name scan
 * share one sequence checker, while the charset decoders share one iconv loop that either throws
 * or puts U+FFFD in place of bad bytes. Percent decoding ends in the lossy UTF-8 repair, so its
 * result is well-formed even when the escapes are not. Calls keep no state between them; the
 * shared tables are constant.
 */
#include "platform/encoding.h"

#include <iconv.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <fmt/format.h>

namespace priceloom::encoding {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Expects a code point that is neither a surrogate nor above 0x10FFFF; unescape_one filters those
// out first. U+AC00 takes the three-byte branch and becomes EA B0 80.
void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Length of the well-formed UTF-8 sequence at i, or 0 when it is ill-formed. `maximal` gets the
// length of the maximal subpart to replace by one U+FFFD (as Python and the Unicode standard do).
std::size_t utf8_sequence(std::string_view s, std::size_t i, std::size_t* maximal) {
  // The caller must pass an i inside the text, as this byte is read without a check.
  const auto b0 = static_cast<unsigned char>(s[i]);
  *maximal = 1;
  if (b0 < 0x80) return 1;
  std::size_t need;
  // These bounds apply to the second byte, where some lead bytes allow less: E0 and F0 raise the
  // lower bound to refuse overlong forms, F4 lowers the upper one to stay within U+10FFFF.
  unsigned char lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 3;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;  // no surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 4;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    // Stray continuation bytes, C0 and C1 (overlong forms) and F5 upward cannot start a sequence.
    return 0;
  }
  for (std::size_t k = 1; k < need; ++k) {
    // Text cut off mid-character leaves `maximal` at the bytes accepted so far: E2 82 at the end
    // gives 2, so the pair becomes one U+FFFD.
    if (i + k >= s.size()) return 0;
    const auto b = static_cast<unsigned char>(s[i + k]);
    if (b < lo || b > hi) return 0;
    // From the third byte on, the full continuation range applies again.
    lo = 0x80;
    hi = 0xBF;
    *maximal = k + 1;
  }
  return need;
}

// Owns one conversion descriptor and closes it on destruction. Copying is disabled because two
// owners would close the same descriptor twice. Callers check ok() before converting.
class Iconv {
 public:
  Iconv(const char* to, const char* from) : cd_(iconv_open(to, from)) {}
  ~Iconv() {
    if (ok()) iconv_close(cd_);
  }
  Iconv(const Iconv&) = delete;
  Iconv& operator=(const Iconv&) = delete;
  // iconv_open reports failure as (iconv_t)-1, not as null.
  bool ok() const { return cd_ != reinterpret_cast<iconv_t>(-1); }
  iconv_t get() const { return cd_; }
  // A call without input puts the descriptor back in its initial state.
  void reset() { iconv(cd_, nullptr, nullptr, nullptr, nullptr); }

 private:
  iconv_t cd_;
};

// Decodes with iconv into UTF-8. On a bad byte: strict throws, otherwise one U+FFFD and the
// decoder restarts one byte later (what Python's CJK codecs do with errors="replace").
std::string iconv_decode(std::string_view bytes, const char* charset, std::string_view label, bool strict) {
  Iconv cd("UTF-8", charset);
  if (!cd.ok()) throw InvalidValueError(fmt::format("지원하지 않는 문자 인코딩입니다: {}", label));
  std::string out;
  // A two-byte Korean character usually takes three bytes in UTF-8, hence one and a half times the
  // input.
  out.reserve(bytes.size() * 3 / 2 + 16);
  std::array<char, 4096> buf;
  // iconv wants a non-const pointer, though it only reads the input.
  char* in = const_cast<char*>(bytes.data());
  std::size_t in_left = bytes.size();
  while (in_left > 0) {
    char* o = buf.data();
    std::size_t o_left = buf.size();
    const std::size_t rc = iconv(cd.get(), &in, &in_left, &o, &o_left);
    // Saved at once, since the append below may allocate and change errno.
    const int err = errno;
    // Appended before the result is looked at, because iconv may have converted good text ahead of
    // the error.
    out.append(buf.data(), static_cast<std::size_t>(o - buf.data()));
    if (rc != static_cast<std::size_t>(-1)) continue;
    // The output buffer is full. `in` and `in_left` have already moved on, so the next round
    // continues with an empty buffer.
    if (err == E2BIG) continue;
    if (err == EILSEQ || err == EINVAL) {
      // iconv stops at the start of the bad sequence, so the bytes consumed so far give its
      // position. EINVAL means that the input ends in the middle of a character.
      const std::size_t pos = bytes.size() - in_left;
      if (strict) {
        throw DecodeError(fmt::format("{} 텍스트를 해석할 수 없습니다 (위치 {}).", label, pos),
                          fmt::format("'{}' codec can't decode byte 0x{:02x} in position {}: {}", label,
                                      static_cast<unsigned char>(bytes[pos]), pos,
                                      err == EINVAL ? "incomplete multibyte sequence" : "illegal multibyte sequence"));
      }
      out += kReplacement;
      // Skips just one byte, so a valid character right after a broken lead byte survives.
      ++in;
      --in_left;
      cd.reset();
      continue;
    }
    throw DecodeError(fmt::format("{} 텍스트를 해석할 수 없습니다.", label), fmt::format("iconv errno {}", err));
  }
  return out;
}

// Folds A to Z by hand, so the result does not depend on the locale.
bool ascii_iequal(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; };
           return lower(x) == lower(y);
         });
}

// ---- HTML entities ----

struct Entity {
  std::string_view name;
  std::string_view value;
};

// Must stay sorted by name in byte order, because find_entity does a binary search. Names come
// without '&', and the ';' is part of the name where there is one.
constexpr Entity kEntities[] = {
#include "platform/html_entities.inc"
};

// The pointer returned refers to the constant table and stays valid; null means that there is no
// such name.
const std::string_view* find_entity(std::string_view name) {
  const auto* end = std::end(kEntities);
  const auto* it = std::lower_bound(std::begin(kEntities), end, name,
                                    [](const Entity& e, std::string_view n) { return e.name < n; });
  if (it != end && it->name == name) return &it->value;
  return nullptr;
}

// Numeric references that the HTML5 tokenizer maps elsewhere (windows-1252 for 0x80-0x9F).
char32_t invalid_charref(std::uint64_t n, bool* found) {
  // Indexed by n - 0x80, so 0x80 gives the euro sign U+20AC. Entries such as 0x81 map to
  // themselves.
  static constexpr char32_t k80[32] = {
      0x20AC, 0x81,   0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
      0x2039, 0x0152, 0x8D,   0x017D, 0x8F,   0x90,   0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
      0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x9D,   0x017E, 0x0178};
  *found = true;
  if (n == 0) return 0xFFFD;
  if (n == 0x0D) return U'\r';
  if (n >= 0x80 && n <= 0x9F) return k80[n - 0x80];
  *found = false;
  return 0;
}

// Code points that a numeric reference drops (they become nothing).
bool invalid_codepoint(std::uint64_t n) {
  // unescape_one asks invalid_charref first, which already answers for 0x80 to 0x9F, so from the
  // last range only 0x7F gets here.
  if ((n >= 0x1 && n <= 0x8) || (n >= 0xE && n <= 0x1F) || (n >= 0x7F && n <= 0x9F)) return true;
  if (n >= 0xFDD0 && n <= 0xFDEF) return true;
  if (n == 0xB) return true;
  // Matches the last two code points of each plane: 0x1FFFE and 0x1FFFF both leave 0xFFFE after
  // the mask.
  return (n & 0xFFFE) == 0xFFFE && n <= 0x10FFFF;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
// Expects a character that is_hex accepts; anything else gives a meaningless number.
int hex_value(char c) {
  if (is_digit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

// Handles the reference after '&' at text[i]; appends its replacement and returns the index
// after it, or returns i (nothing consumed) when no reference starts here.
std::size_t unescape_one(std::string_view text, std::size_t i, std::string& out) {
  const std::size_t n = text.size();
  if (i < n && text[i] == '#') {
    std::size_t j = i + 1;
    const bool hex = j < n && (text[j] == 'x' || text[j] == 'X');
    if (hex) ++j;
    const std::size_t digits_start = j;
    std::uint64_t value = 0;
    constexpr std::uint64_t kCap = 0x110000;  // anything above is U+FFFD anyway
    while (j < n && (hex ? is_hex(text[j]) : is_digit(text[j]))) {
      value = value * (hex ? 16 : 10) + static_cast<std::uint64_t>(hex ? hex_value(text[j]) : text[j] - '0');
      // Capping at every digit keeps value from overflowing however long the digits run. A capped
      // value stays above 0x10FFFF and ends as U+FFFD.
      if (value > kCap) value = kCap;
      ++j;
    }
    if (j == digits_start) return i;  // "&#" or "&#x" without digits stays as written
    // The semicolon is optional: "&#65" and "&#65;" both give A.
    if (j < n && text[j] == ';') ++j;
    bool mapped = false;
    const char32_t special = invalid_charref(value, &mapped);
    // Has to come before the other tests, or 0x80 to 0x9F would be dropped as invalid code points.
    if (mapped) {
      append_utf8(out, special);
    } else if ((value >= 0xD800 && value <= 0xDFFF) || value > 0x10FFFF) {
      out += kReplacement;
    } else if (!invalid_codepoint(value)) {
      append_utf8(out, static_cast<char32_t>(value));
    }
    // Returned for dropped code points too, so their reference disappears from the text.
    return j;
  }
  // A name: 1 to 32 characters other than tab, LF, FF, space, '<', '&', '#', ';', then maybe ';'.
  std::size_t j = i;
  int chars = 0;
  // Lets the prefix search below cut between characters and not inside one.
  std::vector<std::size_t> boundaries;  // byte offsets after each character
  while (j < n && chars < 32) {
    const char c = text[j];
    if (c == '\t' || c == '\n' || c == '\f' || c == ' ' || c == '<' || c == '&' || c == '#' || c == ';') break;
    std::size_t maximal;
    const std::size_t len = utf8_sequence(text, j, &maximal);
    // An ill-formed byte counts as one character, so the scan still moves forward.
    j += len ? len : 1;
    ++chars;
    boundaries.push_back(j);
  }
  if (chars == 0) return i;
  if (j < n && text[j] == ';') ++j;
  // Includes the ';' if there was one, as the table's names do.
  const std::string_view full = text.substr(i, j - i);
  if (const auto* value = find_entity(full)) {
    out += *value;
    return j;
  }
  // longest prefix of at least two characters that names an entity (the legacy names without ';')
  for (std::size_t k = boundaries.size(); k-- > 0;) {
    const std::size_t end = boundaries[k];
    // Skips the full text, which was just tried, and prefixes of one character. For "&notit;" the
    // prefixes get shorter until "not" matches, and "it;" is copied after its value.
    if (end >= j || k + 1 < 2) continue;
    if (const auto* value = find_entity(text.substr(i, end - i))) {
      out += *value;
      out.append(text.substr(end, j - end));
      return j;
    }
  }
  // No name matched, so the '&' and the text go out as they were. The index returned is past them,
  // so html_unescape adds no second '&'.
  out += '&';
  out.append(full);
  return j;
}

bool unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '.' ||
         c == '-' || c == '~';
}

constexpr char kHexDigits[] = "0123456789ABCDEF";
// A character's position is its six-bit value; encoding indexes the table and decoding searches
// it.
constexpr char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
  std::size_t i = 0;
  while (i < bytes.size()) {
    std::size_t maximal;
    const std::size_t len = utf8_sequence(bytes, i, &maximal);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    std::size_t maximal;
    const std::size_t len = utf8_sequence(bytes, i, &maximal);
    if (len == 0) {
      out += kReplacement;
      // `maximal` is at least 1, so the loop ends on any input.
      i += maximal;
    } else {
      out.append(bytes.substr(i, len));
      i += len;
    }
  }
  return out;
}

std::string cp949_to_utf8(std::string_view bytes, bool strict) { return iconv_decode(bytes, "CP949", "cp949", strict); }

std::string euckr_to_utf8(std::string_view bytes, bool strict) {
  // glibc's EUC-KR passes 0x80-0x9F through as C1 controls, and CP949 accepts trail bytes that
  // EUC-KR does not. Only pairs of 0xA1-0xFE bytes go to the decoder; anything else is refused.
  std::string out;
  // Start of the bytes accepted but not yet decoded. It stays 0 in strict mode, where the first
  // refusal throws, so positions reported by iconv_decode count from the start of the text.
  std::size_t run_start = 0;
  std::size_t i = 0;
  auto flush = [&](std::size_t end) {
    if (end > run_start) out += iconv_decode(bytes.substr(run_start, end - run_start), "CP949", "euc_kr", strict);
  };
  auto in_range = [&](std::size_t k) {
    const auto b = static_cast<unsigned char>(bytes[k]);
    return b >= 0xA1 && b <= 0xFE;
  };
  while (i < bytes.size()) {
    const auto b = static_cast<unsigned char>(bytes[i]);
    if (b < 0x80) {
      // ASCII and valid pairs just extend the run; decoding them together saves opening a
      // descriptor for each character.
      ++i;
    } else if (in_range(i) && i + 1 < bytes.size() && in_range(i + 1)) {
      i += 2;
    } else {
      // Decodes the run first, so the text before the bad byte comes out ahead of its replacement.
      // In strict mode an earlier unmapped pair is therefore reported before this byte.
      flush(i);
      if (strict) {
        throw DecodeError(fmt::format("euc_kr 텍스트를 해석할 수 없습니다 (위치 {}).", i),
                          fmt::format("'euc_kr' codec can't decode byte 0x{:02x} in position {}", b, i));
      }
      out += kReplacement;
      // Moves one byte, so in A1 41 the A1 is replaced and the 'A' is kept.
      ++i;
      run_start = i;
    }
  }
  // The last run has no bad byte after it to trigger its decoding.
  flush(bytes.size());
  return out;
}

std::string utf8_to_cp949(std::string_view text) {
  Iconv cd("CP949", "UTF-8");
  if (!cd.ok()) throw InvalidValueError("cp949 인코딩을 사용할 수 없습니다.");
  std::string out;
  std::array<char, 4096> buf;
  char* in = const_cast<char*>(text.data());
  std::size_t in_left = text.size();
  while (in_left > 0) {
    char* o = buf.data();
    std::size_t o_left = buf.size();
    const std::size_t rc = iconv(cd.get(), &in, &in_left, &o, &o_left);
    const int err = errno;
    out.append(buf.data(), static_cast<std::size_t>(o - buf.data()));
    // A full buffer just goes round again. Characters that CP949 lacks and malformed UTF-8 both
    // end here, and the position counts UTF-8 bytes, not characters.
    if (rc == static_cast<std::size_t>(-1) && err != E2BIG) {
      const std::size_t pos = text.size() - in_left;
      throw DecodeError(fmt::format("cp949로 바꿀 수 없는 문자가 있습니다 (위치 {}).", pos),
                        fmt::format("'cp949' codec can't encode the text at byte {}", pos));
    }
  }
  return out;
}

std::string decode_by_charset(std::string_view bytes, std::string_view charset) {
  std::string label;
  for (char c : charset) {
    // Labels may come quoted or padded, so "EUC-KR" in quotes becomes euc-kr.
    if (c == '"' || c == '\'' || c == ' ' || c == '\t') continue;
    label += (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
  }
  if (label.empty() || label == "utf-8" || label == "utf8") return utf8_lossy(bytes);
  for (std::string_view korean : {"euc-kr", "euckr", "euc_kr", "ks_c_5601-1987", "ks_c_5601", "cp949", "ms949",
                                  "x-windows-949", "windows-949", "uhc", "ksc5601"}) {
    // CP949 extends EUC-KR, so pages labelled EUC-KR that use the additional syllables still
    // decode.
    if (ascii_iequal(label, korean)) return cp949_to_utf8(bytes, false);
  }
  if (label == "us-ascii" || label == "ascii") return utf8_lossy(bytes);
  // Opened only to test the label, since iconv_decode would throw on an unknown one.
  Iconv probe("UTF-8", label.c_str());
  if (!probe.ok()) return utf8_lossy(bytes);  // an unknown label: the body is read as UTF-8
  return iconv_decode(bytes, label.c_str(), label, false);
}

std::string html_unescape(std::string_view text) {
  // Text without '&' holds no reference and is copied as it is.
  if (text.find('&') == std::string_view::npos) return std::string(text);
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t amp = text.find('&', i);
    if (amp == std::string_view::npos) {
      out.append(text.substr(i));
      break;
    }
    out.append(text.substr(i, amp - i));
    const std::size_t next = unescape_one(text, amp + 1, out);
    // An unchanged index means that no reference started here, so the '&' itself is written.
    if (next == amp + 1) {
      out += '&';
    }
    // Continues after the replacement without reading it again: "&amp;lt;" becomes "&lt;", not
    // "<".
    i = next;
  }
  return out;
}

std::string html_escape(std::string_view text, bool quote) {
  std::string out;
  out.reserve(text.size() + 16);
  // Each input character is looked at once, so the '&' of an added entity is not escaped again.
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"':
        if (quote) out += "&quot;"; else out += c;
        break;
      case '\'':
        if (quote) out += "&#x27;"; else out += c;
        break;
      default: out += c;
    }
  }
  return out;
}

std::string percent_encode(std::string_view value, std::string_view safe) {
  std::string out;
  out.reserve(value.size() * 3);
  for (char ch : value) {
    const auto c = static_cast<unsigned char>(ch);
    // Bytes from 0x80 up are escaped even if `safe` contains them, so a multibyte character is
    // escaped whole: U+AC00 gives %EA%B0%80.
    if (unreserved(c) || (c < 0x80 && safe.find(ch) != std::string_view::npos)) {
      out += ch;
    } else {
      out += '%';
      out += kHexDigits[c >> 4];
      out += kHexDigits[c & 0xF];
    }
  }
  return out;
}

std::string percent_encode_plus(std::string_view value) {
  // Spaces pass through here and become '+' below. A literal '+' is already %2B by then, so "a
  // b+c" gives "a+b%2Bc".
  std::string out = percent_encode(value, " ");
  std::replace(out.begin(), out.end(), ' ', '+');
  return out;
}

std::string percent_decode(std::string_view value, bool plus_as_space) {
  std::string bytes;
  bytes.reserve(value.size());
  for (std::size_t i = 0; i < value.size(); ++i) {
    const char c = value[i];
    // Needs two hex digits after the '%'; an incomplete escape such as "%4" at the end is kept as
    // written.
    if (c == '%' && i + 2 < value.size() && is_hex(value[i + 1]) && is_hex(value[i + 2])) {
      bytes += static_cast<char>(hex_value(value[i + 1]) * 16 + hex_value(value[i + 2]));
      i += 2;
    } else if (c == '+' && plus_as_space) {
      bytes += ' ';
    } else {
      bytes += c;
    }
  }
  // Repaired after all escapes are decoded, because one character may be spread over several of
  // them.
  return utf8_lossy(bytes);
}

std::string base64_encode(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t v = (static_cast<unsigned char>(bytes[i]) << 16) |
                            (static_cast<unsigned char>(bytes[i + 1]) << 8) | static_cast<unsigned char>(bytes[i + 2]);
    out += kB64[(v >> 18) & 63];
    out += kB64[(v >> 12) & 63];
    out += kB64[(v >> 6) & 63];
    out += kB64[v & 63];
  }
  const std::size_t rest = bytes.size() - i;
  // One byte left gives two characters and "==": 'M' (0x4D) splits into 19 and 16, hence "TQ==".
  // Two bytes give three characters and one '='.
  if (rest == 1) {
    const std::uint32_t v = static_cast<unsigned char>(bytes[i]) << 16;
    out += kB64[(v >> 18) & 63];
    out += kB64[(v >> 12) & 63];
    out += "==";
  } else if (rest == 2) {
    const std::uint32_t v = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8);
    out += kB64[(v >> 18) & 63];
    out += kB64[(v >> 12) & 63];
    out += kB64[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

std::string base64_decode(std::string_view text) {
  auto bad = [&](std::string_view why) {
    return InvalidValueError("base64 텍스트가 올바르지 않습니다.", std::string(why));
  };
  std::string clean;
  clean.reserve(text.size());
  for (char c : text) {
    // Line breaks and blanks are dropped first, so wrapped text decodes and the length test counts
    // the remaining characters.
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') continue;
    clean += c;
  }
  if (clean.size() % 4 != 0) throw bad("Incorrect padding");
  std::string out;
  out.reserve(clean.size() / 4 * 3);
  for (std::size_t i = 0; i < clean.size(); i += 4) {
    std::uint32_t v = 0;
    int pad = 0;
    for (std::size_t k = 0; k < 4; ++k) {
      const char c = clean[i + k];
      int d;
      if (c == '=') {
        // padding only in the last two places of the last group
        if (i + 4 != clean.size() || k < 2) throw bad("Invalid padding");
        ++pad;
        // Padding adds zero bits to keep the group at 24 bits; `pad` then decides how many bytes
        // are written.
        d = 0;
      } else {
        if (pad) throw bad("Data after padding");
        // strchr would also find the terminating null and give 64, so a null character is ruled
        // out first.
        const char* p = (c != '\0') ? std::strchr(kB64, c) : nullptr;
        if (!p) throw bad("Invalid character");
        d = static_cast<int>(p - kB64);
      }
      v = (v << 6) | static_cast<std::uint32_t>(d);
    }
    out += static_cast<char>((v >> 16) & 0xFF);
    // "TQ==" has two pads and yields only the first byte, 0x4D; one pad yields two bytes.
    if (pad < 2) out += static_cast<char>((v >> 8) & 0xFF);
    if (pad < 1) out += static_cast<char>(v & 0xFF);
  }
  return out;
}

}  // namespace priceloom::encoding
