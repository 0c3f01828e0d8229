/*
 * Reproduces Python's text behaviour over UTF-8 bytes: repr and str of JSON values, rounding,
 * number formatting, white space, case mapping and slicing by code point. Code that looks at
 * characters steps through the text with decode_utf8, which reports a code point, the bytes it
 * took and whether they were valid; searches for a given substring compare bytes directly.
 * Rounding to digits goes through printf text that is read back as a double. ICU is asked only
 * about non-ASCII characters. No state is kept between calls, so they may come in any order.
 */
#include "platform/pytext.h"

#include <unicode/uchar.h>
#include <unicode/ustring.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>

#include <fmt/format.h>

#include "platform/error.h"
#include "platform/pyjson.h"

namespace priceloom::pytext {

namespace {

constexpr char32_t kReplacement = 0xFFFD;

bool is_continuation(unsigned char b) { return (b & 0xC0) == 0x80; }

// Byte offsets of the code point boundaries of s, plus s.size() at the end.
std::vector<std::size_t> boundaries(std::string_view s) {
  std::vector<std::size_t> out;
  // A code point takes at least one byte, so this is the most entries there can be.
  out.reserve(s.size() + 1);
  std::size_t pos = 0;
  while (pos < s.size()) {
    out.push_back(pos);
    pos += decode_utf8(s, pos).length;
  }
  // With the end offset added, code point i spans entries i to i + 1 and the count is size() - 1:
  // "a€" gives 0, 1, 4, and empty text gives just 0.
  out.push_back(s.size());
  return out;
}

// The format must take an int precision and then a double, as "%.*f" does.
std::string format_double(const char* format, int precision, double x) {
  char small[64];
  int n = std::snprintf(small, sizeof small, format, precision, x);
  if (n < 0) return {};
  // snprintf returns the length the whole text needs, even when it was cut. 1e300 with no decimals
  // needs 301 characters, so it is written again below into a buffer of the right size.
  if (static_cast<std::size_t>(n) < sizeof small) return std::string(small, static_cast<std::size_t>(n));
  // One byte more than the text, for the terminating NUL that the resize then drops.
  std::string big(static_cast<std::size_t>(n) + 1, '\0');
  std::snprintf(big.data(), big.size(), format, precision, x);
  big.resize(static_cast<std::size_t>(n));
  return big;
}

double parse_double(const std::string& text) {
  // only our own printf output comes here: digits, sign and '.', never locale-dependent
  return std::strtod(text.c_str(), nullptr);
}

// Inserts "," every three digits into the integer digits of a number text (sign and
// fraction left as they are).
std::string group_thousands(std::string_view text) {
  std::size_t begin = (!text.empty() && (text[0] == '-' || text[0] == '+')) ? 1 : 0;
  std::size_t end = begin;
  while (end < text.size() && text[end] >= '0' && text[end] <= '9') ++end;
  std::string out(text.substr(0, begin));
  std::size_t digits = end - begin;
  for (std::size_t i = 0; i < digits; ++i) {
    // A comma goes in where the digits still to come are a multiple of three: "-1234567.5" has 7
    // digits, so commas precede digits 1 and 4 (from 0), giving "-1,234,567.5".
    if (i > 0 && (digits - i) % 3 == 0) out.push_back(',');
    out.push_back(text[begin + i]);
  }
  out.append(text.substr(end));
  return out;
}

// round(x, ndigits) for ndigits < 0: the integer part is exact in a double, the fraction only
// matters as "something beyond a tie".
double round_negative_digits(double x, int ndigits) {
  // Works on decimal digits: the last `cut` digits become zeros and the digits before them go up
  // by one or stay. py_round calls this with a finite, non-zero x and ndigits from -308 to -1.
  double whole = std::trunc(x);
  // Remembers a dropped fraction, which turns an apparent tie into more than a half: 1250.5 to
  // hundreds is 1300, while 1250 is 1200.
  bool sticky = whole != x;
  std::string digits = format_double("%.*f", 0, std::fabs(whole));
  std::size_t cut = static_cast<std::size_t>(-ndigits);
  bool negative = std::signbit(x);
  if (digits.size() < cut) {
    // |x| < 10^(cut-1) rounds to zero
    return negative ? -0.0 : 0.0;
  }
  std::string head = digits.substr(0, digits.size() - cut);
  std::string tail = digits.substr(digits.size() - cut);
  // With as many digits as are cut, nothing stands before them: 700 to thousands has head "0" and
  // tail "700", and rounds up to 1000.
  if (head.empty()) head = "0";
  int first = tail[0] - '0';
  bool rest_nonzero = sticky || tail.find_first_not_of('0', 1) != std::string::npos;
  // A first cut digit of 5 with only zeros after it is an exact tie and goes to the even
  // neighbour: 1250 stays at 1200 (2 is even), 1350 goes up to 1400 (3 is odd).
  bool up = first > 5 || (first == 5 && (rest_nonzero || ((head.back() - '0') % 2 == 1)));
  if (up) {
    // Carries through trailing nines: 9960 to hundreds has head "99", which turns to "00" and then
    // gets a leading 1, so the result is 10000.
    int i = static_cast<int>(head.size()) - 1;
    while (i >= 0 && head[static_cast<std::size_t>(i)] == '9') head[static_cast<std::size_t>(i--)] = '0';
    if (i < 0) {
      head.insert(head.begin(), '1');
    } else {
      head[static_cast<std::size_t>(i)]++;
    }
  }
  std::string text = (negative ? "-" : "") + head + std::string(cut, '0');
  return parse_double(text);
}

bool printable(char32_t c) {
  // The plain space is the one space separator shown as is; others, such as U+00A0, fall to the
  // false cases below and py_repr escapes them.
  if (c == U' ') return true;
  if (c < 0x20 || c == 0x7F) return false;
  if (c < 0x7F) return true;
  // Unassigned is judged by the Unicode tables of the ICU in use, so whether a recently added
  // character is escaped depends on the ICU version.
  switch (u_charType(static_cast<UChar32>(c))) {
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:
    case U_SURROGATE:
    case U_PRIVATE_USE_CHAR:
    case U_UNASSIGNED:
    case U_LINE_SEPARATOR:
    case U_PARAGRAPH_SEPARATOR:
    case U_SPACE_SEPARATOR:
      return false;
    default:
      return true;
  }
}

std::u16string to_u16(std::string_view s) {
  std::u16string out;
  // One unit per byte is enough: even a four-byte character becomes only two UTF-16 units.
  out.reserve(s.size());
  for (std::size_t pos = 0; pos < s.size();) {
    Utf8Char ch = decode_utf8(s, pos);
    pos += ch.length;
    // Characters past the BMP become a surrogate pair: U+1F600 leaves v = 0xF600, which gives
    // 0xD83D and 0xDE00.
    if (ch.code >= 0x10000) {
      char32_t v = ch.code - 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (v >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (v & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(ch.code));
    }
  }
  return out;
}

std::string from_u16(const std::u16string& s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    char32_t c = s[i];
    // Only a high surrogate directly followed by a low one is joined. A lone surrogate goes on
    // unchanged and append_utf8 writes it as U+FFFD.
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < s.size() && s[i + 1] >= 0xDC00 && s[i + 1] <= 0xDFFF) {
      c = 0x10000 + ((c - 0xD800) << 10) + (static_cast<char32_t>(s[i + 1]) - 0xDC00);
      ++i;
    }
    append_utf8(out, c);
  }
  return out;
}

bool is_ascii(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

using CaseMapper = int32_t (*)(UChar*, int32_t, const UChar*, int32_t, const char*, UErrorCode*);

std::string map_case(std::string_view s, CaseMapper mapper) {
  std::u16string src = to_u16(s);
  // Case mapping can lengthen text ("ß" becomes "SS"), so there is some slack for the first try;
  // it also keeps the buffer from being empty.
  std::u16string dest(src.size() + 8, u'\0');
  UErrorCode status = U_ZERO_ERROR;
  // The empty locale name selects ICU's root rules, so the result does not depend on the system's
  // language, as it would for the Turkish dotted i.
  int32_t n = mapper(reinterpret_cast<UChar*>(dest.data()), static_cast<int32_t>(dest.size()),
                     reinterpret_cast<const UChar*>(src.data()), static_cast<int32_t>(src.size()), "", &status);
  if (status == U_BUFFER_OVERFLOW_ERROR) {
    // On overflow ICU returns the length it needs, so the second call fits.
    dest.assign(static_cast<std::size_t>(n), u'\0');
    // ICU functions return at once when the status passed in is already a failure, so it must be
    // reset before the retry.
    status = U_ZERO_ERROR;
    n = mapper(reinterpret_cast<UChar*>(dest.data()), static_cast<int32_t>(dest.size()),
               reinterpret_cast<const UChar*>(src.data()), static_cast<int32_t>(src.size()), "", &status);
  }
  if (U_FAILURE(status)) throw RuntimeError("문자열의 대소문자를 바꾸지 못했습니다.", u_errorName(status));
  dest.resize(static_cast<std::size_t>(n));
  return from_u16(dest);
}

// Passes its arguments on unchanged; the root rules come from the locale map_case hands in, not
// from this function.
int32_t to_lower_root(UChar* d, int32_t dc, const UChar* s, int32_t sc, const char* loc, UErrorCode* e) {
  return u_strToLower(d, dc, s, sc, loc, e);
}
int32_t to_upper_root(UChar* d, int32_t dc, const UChar* s, int32_t sc, const char* loc, UErrorCode* e) {
  return u_strToUpper(d, dc, s, sc, loc, e);
}

}  // namespace

// ---------------------------------------------------------------- UTF-8

Utf8Char decode_utf8(std::string_view s, std::size_t pos) {
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  // The first byte is read without a check, so pos must be below s.size().
  unsigned char b0 = byte(pos);
  if (b0 < 0x80) return {b0, 1, true};
  std::size_t need;
  char32_t code;
  // Narrowed below for four lead bytes; this is what keeps out overlong forms, surrogates and
  // values past U+10FFFF.
  unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
    code = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    code = b0 & 0x0F;
    // A smaller second byte would spell a code point below U+0800, which has a shorter form.
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;  // no surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    code = b0 & 0x07;
    // A smaller second byte would spell a code point below U+10000, again an overlong form.
    if (b0 == 0xF0) lo = 0x90;
    // A larger second byte would go past U+10FFFF.
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    // Stray continuation bytes, 0xC0, 0xC1 and everything from 0xF5 up can start no character, so
    // each is an invalid sequence of its own.
    return {kReplacement, 1, false};
  }
  std::size_t i = 1;
  for (; i <= need; ++i) {
    // The text ends inside a character: the bytes seen so far are taken as one invalid sequence.
    if (pos + i >= s.size()) return {kReplacement, i, false};
    unsigned char b = byte(pos + i);
    bool ok = i == 1 ? (b >= lo && b <= hi) : is_continuation(b);
    // The byte that does not fit is left for the next call: E2 82 41 gives one U+FFFD of length 2,
    // and then "A" is read normally.
    if (!ok) return {kReplacement, i, false};
    // Each continuation byte adds six bits: for "€" (E2 82 AC) code goes 0x2, 0x82, 0x20AC.
    code = (code << 6) | (b & 0x3F);
  }
  return {code, need + 1, true};
}

void append_utf8(std::string& out, char32_t c) {
  if ((c >= 0xD800 && c <= 0xDFFF) || c > 0x10FFFF) c = kReplacement;
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    // The replacement above caps c at 0x10FFFF, so the lead byte is at most 0xF4.
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

// Invalid sequences become U+FFFD here, so to_utf8 gives back the same bytes only for valid input.
std::u32string to_u32(std::string_view s) {
  std::u32string out;
  out.reserve(s.size());
  for (std::size_t pos = 0; pos < s.size();) {
    Utf8Char ch = decode_utf8(s, pos);
    out.push_back(ch.code);
    pos += ch.length;
  }
  return out;
}

std::string to_utf8(std::u32string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char32_t c : s) append_utf8(out, c);
  return out;
}

// ---------------------------------------------------------------- str / repr

std::string py_str(const Json& value) {
  // Only a string at the top goes out without quotes; strings inside an array or object are
  // reached through py_repr and are quoted.
  if (value.is_string()) return value.get_ref<const std::string&>();
  return py_repr(value);
}

std::string py_repr(std::string_view text) {
  bool has_single = text.find('\'') != std::string_view::npos;
  bool has_double = text.find('"') != std::string_view::npos;
  // Double quotes are used only when they save an escape. Text holding both kinds gets single
  // quotes, with each ' inside escaped and each " left alone.
  char quote = (has_single && !has_double) ? '"' : '\'';
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back(quote);
  for (std::size_t pos = 0; pos < text.size();) {
    Utf8Char ch = decode_utf8(text, pos);
    char32_t c = ch.code;
    if (c == static_cast<char32_t>(quote) || c == U'\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(c));
    } else if (c == U'\t') {
      out += "\\t";
    } else if (c == U'\n') {
      out += "\\n";
    } else if (c == U'\r') {
      out += "\\r";
    } else if (printable(c)) {
      // keep the original bytes of valid characters
      if (ch.valid) {
        out.append(text.substr(pos, ch.length));
      } else {
        // U+FFFD counts as printable, so an invalid sequence comes out as that character and not
        // as an escape.
        append_utf8(out, c);
      }
    } else if (c <= 0xFF) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned>(c));
    } else if (c <= 0xFFFF) {
      out += fmt::format("\\u{:04x}", static_cast<unsigned>(c));
    } else {
      out += fmt::format("\\U{:08x}", static_cast<unsigned>(c));
    }
    pos += ch.length;
  }
  out.push_back(quote);
  return out;
}

// Calls itself for array items and object members, so the stack depth follows the nesting of the
// value. Members come out in the order the object iterates them.
std::string py_repr(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
      return "None";
    case Json::value_t::boolean:
      return value.get<bool>() ? "True" : "False";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float:
      return number_str(value);
    case Json::value_t::string:
      return py_repr(std::string_view(value.get_ref<const std::string&>()));
    case Json::value_t::array: {
      std::string out = "[";
      bool first = true;
      for (const auto& item : value) {
        if (!first) out += ", ";
        first = false;
        out += py_repr(item);
      }
      return out + "]";
    }
    case Json::value_t::object: {
      std::string out = "{";
      bool first = true;
      for (const auto& [key, item] : value.items()) {
        if (!first) out += ", ";
        first = false;
        out += py_repr(std::string_view(key));
        out += ": ";
        out += py_repr(item);
      }
      return out + "}";
    }
    case Json::value_t::binary: {
      // no JSON peer produces bytes; show them as Python shows a list of byte values
      std::string out = "[";
      bool first = true;
      for (auto b : value.get_binary()) {
        if (!first) out += ", ";
        first = false;
        out += std::to_string(static_cast<unsigned>(b));
      }
      return out + "]";
    }
    case Json::value_t::discarded:
      break;
  }
  return "None";
}

std::string py_repr_tuple(const std::vector<Json>& items) {
  std::string out = "(";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ", ";
    out += py_repr(items[i]);
  }
  if (items.size() == 1) out += ",";
  return out + ")";
}

// ---------------------------------------------------------------- numbers

double py_round(double x, int ndigits) {
  // Zero is returned as it came, which keeps the sign of -0.0; NaN and infinities pass through
  // too.
  if (!std::isfinite(x) || x == 0.0) return x;
  // beyond these a double has no digits left to round (the limits Python uses)
  if (ndigits > 323) return x;
  // The rounding unit would be 10^309 or more, beyond any double, so only a signed zero is left.
  if (ndigits < -308) return std::signbit(x) ? -0.0 : 0.0;
  // printf takes a negative precision as if none were given, so these cases need their own
  // routine.
  if (ndigits < 0) return round_negative_digits(x, ndigits);
  // glibc's printf is correctly rounded on the exact binary value, ties to even
  return parse_double(format_double("%.*f", ndigits, x));
}

std::int64_t py_round_int(double x) {
  if (std::isnan(x)) throw InvalidValueError("NaN 값은 정수로 반올림할 수 없습니다.", "cannot convert float NaN to integer");
  if (std::isinf(x)) throw InvalidValueError("무한대 값은 정수로 반올림할 수 없습니다.", "cannot convert float infinity to integer");
  double r = std::round(x);  // half away from zero
  // Takes back one step when a tie landed on an odd number: 2.5 rounds to 3 and returns to 2, -2.5
  // goes to -3 and returns to -2, while 3.5 stays at 4.
  if (std::fabs(x - std::trunc(x)) == 0.5 && std::fmod(r, 2.0) != 0.0) r -= std::copysign(1.0, x);
  // 2^63 is exactly representable; anything at or past it does not fit
  if (r >= 9223372036854775808.0 || r < -9223372036854775808.0) {
    throw InvalidValueError("값이 너무 커서 정수로 바꿀 수 없습니다.", "integer out of 64-bit range");
  }
  // Converting a double outside the 64-bit range is undefined, so the check has to come first.
  // -2^63 itself fits and is let through.
  return static_cast<std::int64_t>(r);
}

std::string format_g(double x, int precision) {
  // NaN and infinity are spelled here because printf may write a sign on NaN, which Python does
  // not.
  if (std::isnan(x)) return "nan";
  if (std::isinf(x)) return x < 0 ? "-inf" : "inf";
  // A negative precision would make printf fall back to 6, so it is raised to 0, which %g treats
  // as 1.
  return format_double("%.*g", std::max(precision, 0), x);
}

std::string format_fixed(double x, int decimals, bool thousands) {
  if (std::isnan(x)) return "nan";
  if (std::isinf(x)) return x < 0 ? "-inf" : "inf";
  // Grouping touches only the integer digits: 1234.5 with two decimals and thousands gives
  // "1,234.50".
  std::string text = format_double("%.*f", std::max(decimals, 0), x);
  return thousands ? group_thousands(text) : text;
}

// Grouping works on the text, so the smallest 64-bit value needs no negation and cannot overflow.
std::string format_thousands(std::int64_t n) { return group_thousands(std::to_string(n)); }

std::string number_str(const Json& number) {
  switch (number.type()) {
    case Json::value_t::number_integer:
      return std::to_string(number.get<std::int64_t>());
    case Json::value_t::number_unsigned:
      // Read as unsigned, since values past 2^63 - 1 would turn negative as int64.
      return std::to_string(number.get<std::uint64_t>());
    case Json::value_t::number_float:
      return pyjson::float_repr(number.get<double>());
    default:
      // Values that are no numbers go to py_str. This cannot loop, as py_repr comes back here only
      // for the three number types above.
      return py_str(number);
  }
}

bool truthy(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
    case Json::value_t::discarded:
      return false;
    case Json::value_t::boolean:
      return value.get<bool>();
    case Json::value_t::number_integer:
      return value.get<std::int64_t>() != 0;
    case Json::value_t::number_unsigned:
      return value.get<std::uint64_t>() != 0;
    case Json::value_t::number_float:
      return value.get<double>() != 0.0;  // nan is true, as in Python
    case Json::value_t::string:
      // Only the length counts: "0" and "False" are true.
      return !value.get_ref<const std::string&>().empty();
    case Json::value_t::array:
    case Json::value_t::object:
      return !value.empty();
    case Json::value_t::binary:
      return !value.get_binary().empty();
  }
  return false;
}

// ---------------------------------------------------------------- white space, strip, split

bool is_space(char32_t c) {
  if (c >= 0x09 && c <= 0x0D) return true;
  // U+001C to U+001F are white space to Python, though not to C's isspace.
  if (c >= 0x1C && c <= 0x20) return true;
  if (c < 0x80) return false;
  switch (c) {
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      // The range stops at U+200A, so the zero width space U+200B is not white space.
      return c >= 0x2000 && c <= 0x200A;
  }
}

namespace {

template <typename Pred>
std::size_t left_end(std::string_view s, Pred drop) {
  // Returns the byte offset of the first character to keep, or s.size() when all of them are
  // dropped.
  std::size_t pos = 0;
  while (pos < s.size()) {
    Utf8Char ch = decode_utf8(s, pos);
    // Validity is tested on its own, so broken bytes stay even when drop would accept U+FFFD.
    if (!ch.valid || !drop(ch.code)) break;
    pos += ch.length;
  }
  return pos;
}

template <typename Pred>
std::size_t right_end(std::string_view s, std::size_t floor, Pred drop) {
  // Walks backwards from the end, but not below floor, and returns the offset just past the last
  // character to keep.
  std::size_t end = s.size();
  while (end > floor) {
    // Steps back over continuation bytes to the likely lead byte of the last character.
    std::size_t start = end - 1;
    while (start > floor && is_continuation(static_cast<unsigned char>(s[start]))) --start;
    Utf8Char ch = decode_utf8(s, start);
    // The character must end exactly at `end`; after "é" a stray 0x80 leads back to the lead byte,
    // but the length is 2 and not 3, so stripping stops.
    if (!ch.valid || start + ch.length != end || !drop(ch.code)) break;
    end = start;
  }
  return end;
}

}  // namespace

std::string strip(std::string_view s) {
  std::size_t begin = left_end(s, is_space);
  // Starting from begin as the floor makes text of nothing but white space give an empty result:
  // both offsets are then s.size().
  std::size_t end = right_end(s, begin, is_space);
  return std::string(s.substr(begin, end - begin));
}

std::string lstrip(std::string_view s) { return std::string(s.substr(left_end(s, is_space))); }

std::string rstrip(std::string_view s) { return std::string(s.substr(0, right_end(s, 0, is_space))); }

std::string strip_chars(std::string_view s, std::string_view chars) {
  // The characters form a set, not a prefix: "abcba" stripped of "ab" leaves "c". An empty set
  // removes nothing.
  std::u32string set = to_u32(chars);
  auto in_set = [&](char32_t c) { return set.find(c) != std::u32string::npos; };
  std::size_t begin = left_end(s, in_set);
  std::size_t end = right_end(s, begin, in_set);
  return std::string(s.substr(begin, end - begin));
}

std::vector<std::string> split(std::string_view s) {
  std::vector<std::string> out;
  std::size_t pos = 0;
  // npos means that no piece is open; otherwise start is where the current one began.
  std::size_t start = std::string_view::npos;
  while (pos < s.size()) {
    Utf8Char ch = decode_utf8(s, pos);
    // Invalid bytes are not white space, so they stay inside a piece with their original bytes.
    bool space = ch.valid && is_space(ch.code);
    if (space && start != std::string_view::npos) {
      out.emplace_back(s.substr(start, pos - start));
      start = std::string_view::npos;
    } else if (!space && start == std::string_view::npos) {
      start = pos;
    }
    pos += ch.length;
  }
  // A piece that reaches the end of the text has no white space after it to close it.
  if (start != std::string_view::npos) out.emplace_back(s.substr(start));
  return out;
}

std::vector<std::string> split(std::string_view s, std::string_view sep, int maxsplit) {
  // An empty separator would match at start each time without moving on, so the loop would not end
  // with no limit set.
  if (sep.empty()) throw InvalidValueError("빈 구분자로는 나눌 수 없습니다.", "empty separator");
  std::vector<std::string> out;
  std::size_t start = 0;
  int splits = 0;
  // A maxsplit of 0 skips the loop and gives the whole text as one piece.
  while (maxsplit < 0 || splits < maxsplit) {
    std::size_t hit = s.find(sep, start);
    if (hit == std::string_view::npos) break;
    out.emplace_back(s.substr(start, hit - start));
    start = hit + sep.size();
    ++splits;
  }
  // The rest is added even when empty: "a," gives "a" and "", and empty text gives one empty
  // piece.
  out.emplace_back(s.substr(start));
  return out;
}

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out.append(sep);
    out.append(parts[i]);
  }
  return out;
}

// ASCII text maps letter by letter, as ICU's root locale maps it, without loading ICU: a missing
// ICU never stops a ticker, a market name or a setting from being read
std::string lower(std::string_view s) {
  if (is_ascii(s)) {
    std::string out(s);
    for (char& c : out)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
  }
  // Text that reaches ICU is decoded and encoded again, so invalid bytes in it come back as
  // U+FFFD.
  return map_case(s, to_lower_root);
}

std::string upper(std::string_view s) {
  if (is_ascii(s)) {
    std::string out(s);
    for (char& c : out)
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return out;
  }
  return map_case(s, to_upper_root);
}

std::size_t length(std::string_view s) {
  std::size_t n = 0;
  // Ends because decode_utf8 takes at least one byte each time; an invalid sequence counts as one
  // character.
  for (std::size_t pos = 0; pos < s.size(); ++n) pos += decode_utf8(s, pos).length;
  return n;
}

std::string slice(std::string_view s, std::optional<std::int64_t> start, std::optional<std::int64_t> stop) {
  std::vector<std::size_t> bounds = boundaries(s);
  auto len = static_cast<std::int64_t>(bounds.size() - 1);
  auto clamp = [len](std::int64_t i) {
    // A negative index counts from the end and is then held to 0..len: for "hello", -3 to -1
    // becomes 2 to 4 and gives "ll", and -10 becomes 0.
    if (i < 0) i += len;
    return std::clamp<std::int64_t>(i, 0, len);
  };
  std::int64_t from = start ? clamp(*start) : 0;
  std::int64_t to = stop ? clamp(*stop) : len;
  if (from >= to) return {};
  std::size_t b = bounds[static_cast<std::size_t>(from)];
  // `to` may equal len, which is why bounds also holds the end offset.
  std::size_t e = bounds[static_cast<std::size_t>(to)];
  return std::string(s.substr(b, e - b));
}

// substr shortens to what is there, so a text shorter than the prefix simply compares unequal.
bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

bool ends_with(std::string_view s, std::string_view suffix) {
  // The size test must come first, or the subtraction would wrap round for a longer suffix.
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

std::string replace_all(std::string_view s, std::string_view from, std::string_view to) {
  std::string out;
  // Needs its own path: find matches an empty text without moving on. "ab" with "-" becomes
  // "-a-b-".
  if (from.empty()) {
    // Python inserts the replacement before every character and at the end
    std::vector<std::size_t> bounds = boundaries(s);
    for (std::size_t i = 0; i + 1 < bounds.size(); ++i) {
      out.append(to);
      out.append(s.substr(bounds[i], bounds[i + 1] - bounds[i]));
    }
    out.append(to);
    return out;
  }
  std::size_t start = 0;
  while (true) {
    std::size_t hit = s.find(from, start);
    if (hit == std::string_view::npos) break;
    out.append(s.substr(start, hit - start));
    out.append(to);
    // Goes on after the match in the source, so inserted text is not searched again: "aaa" with
    // "aa" replaced by "b" gives "ba".
    start = hit + from.size();
  }
  out.append(s.substr(start));
  return out;
}

bool is_digits(std::string_view s) {
  // all_of is true for an empty range, so empty text must be refused here.
  if (s.empty()) return false;
  // ASCII's only digits are 0-9; other text asks ICU
  if (is_ascii(s)) return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
  for (std::size_t pos = 0; pos < s.size();) {
    Utf8Char ch = decode_utf8(s, pos);
    if (!ch.valid) return false;
    int type = u_getIntPropertyValue(static_cast<UChar32>(ch.code), UCHAR_NUMERIC_TYPE);
    // Superscripts such as "²" have the digit type and pass; fractions such as "½" are only
    // numeric and do not.
    if (type != U_NT_DECIMAL && type != U_NT_DIGIT) return false;
    pos += ch.length;
  }
  return true;
}

}  // namespace priceloom::pytext
