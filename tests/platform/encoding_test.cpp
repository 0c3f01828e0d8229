/*
 * Compares the text codecs with the behaviour of Python's own: UTF-8, the Korean encodings, HTML
 * references, percent encoding and Base64. Most tests walk a table of inputs and expected outputs,
 * and one runs the installed Python to produce its expectations. Decoders are tried in a strict
 * form that throws and a lossy form that puts U+FFFD where bytes make no character, so the number
 * of replacements matters as much as their presence.
 */
#include "platform/encoding.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace priceloom::encoding {
namespace {

// UTF-8 bytes of U+FFFD, the replacement character.
const std::string kFFFD = "\xEF\xBF\xBD";

TEST(Utf8, ValidationAndLossyDecodingFollowPython) {
  struct Case {
    std::string in;
    bool valid;
    std::string lossy;  // bytes.decode("utf-8", "replace")
  };
  // A cut-off but so far legal sequence gives one replacement, as E2 82 does. When the second byte
  // is not allowed after the first, each byte is replaced separately: ED A0 80 gives three,
  // because A0 may not follow ED.
  const std::vector<Case> cases = {
      {"", true, ""},
      {"abc 한글 €", true, "abc 한글 €"},
      {"\xF0\x9F\x98\x80", true, "\xF0\x9F\x98\x80"},
      {"a\x80z", false, "a" + kFFFD + "z"},
      {"\xC0\xAF", false, kFFFD + kFFFD},                // overlong
      {"\xED\xA0\x80", false, kFFFD + kFFFD + kFFFD},    // surrogate
      {"\xE2\x82", false, kFFFD},                        // truncated: one replacement
      {"\xE2\x82x", false, kFFFD + "x"},
      {"\xF0\x80\x80", false, kFFFD + kFFFD + kFFFD},
      {"\xF4\x90\x80\x80", false, kFFFD + kFFFD + kFFFD + kFFFD},  // above U+10FFFF
      {"\xFF", false, kFFFD},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_valid_utf8(c.in), c.valid) << c.in;
    EXPECT_EQ(utf8_lossy(c.in), c.lossy) << c.in;
  }
}

TEST(Korean, Cp949AndStrictEuckrMatchPythonCodecs) {
  struct Case {
    std::string in;
    std::string cp949;   // errors="replace"
    std::string euc_kr;  // errors="replace"
  };
  // The two codecs differ where CP949 has extra syllables. 81 41 is one character in CP949, but in
  // EUC-KR 81 is replaced and 41 is read again as the letter A. A bad trail byte in the ASCII
  // range is therefore never swallowed.
  const std::vector<Case> cases = {
      {"\xB0\xA1 abc", "가 abc", "가 abc"},
      {"\xC7\xD1\xB1\xDB", "한글", "한글"},
      {"\x81\x41", "갂", kFFFD + "A"},               // UHC extension: not EUC-KR
      {"\xB0\x85x", "컚x", kFFFD + kFFFD + "x"},     // 0x80-0x9F trail refused by EUC-KR
      {"\x85", kFFFD, kFFFD},                         // glibc EUC-KR would pass this as U+0085
      {"\xB0\x20", kFFFD + " ", kFFFD + " "},
      {"\xC9\xA1", kFFFD + kFFFD, kFFFD + kFFFD},     // user-defined area
      {"\xB0", kFFFD, kFFFD},                         // truncated
      {"\xA2\xE6", "€", "€"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(cp949_to_utf8(c.in, false), c.cp949) << c.in;
    EXPECT_EQ(euckr_to_utf8(c.in, false), c.euc_kr) << c.in;
    // The strict expectation is derived from the lossy one: a result without U+FFFD must also
    // convert strictly, and one with it must throw. This holds as long as no case contains a
    // genuine U+FFFD.
    const bool cp_ok = c.cp949.find(kFFFD) == std::string::npos;
    const bool euc_ok = c.euc_kr.find(kFFFD) == std::string::npos;
    if (cp_ok) EXPECT_EQ(cp949_to_utf8(c.in), c.cp949); else EXPECT_THROW(cp949_to_utf8(c.in), DecodeError) << c.in;
    if (euc_ok) EXPECT_EQ(euckr_to_utf8(c.in), c.euc_kr); else EXPECT_THROW(euckr_to_utf8(c.in), DecodeError) << c.in;
  }
  try {
    cp949_to_utf8("ok\x80");
    // Reached only if nothing was thrown, which would otherwise pass unnoticed.
    FAIL();
  } catch (const DecodeError& e) {
    EXPECT_EQ(e.type_name(), "UnicodeDecodeError");
  }
}

TEST(Korean, EncodeAndCharsetLabels) {
  EXPECT_EQ(utf8_to_cp949("삼성전자 A"), "\xBB\xEF\xBC\xBA\xC0\xFC\xC0\xDA A");
  // The last syllable is the one encoded as 81 41 above, so the round trip needs the CP949 range
  // beyond EUC-KR.
  EXPECT_EQ(cp949_to_utf8(utf8_to_cp949("똠방각하 갂")), "똠방각하 갂");
  // An emoji has no CP949 code. Encoding reports this with the same error type as decoding.
  EXPECT_THROW(utf8_to_cp949("😀"), DecodeError);
  const std::string han = "\xC7\xD1";
  EXPECT_EQ(decode_by_charset(han, "EUC-KR"), "한");
  EXPECT_EQ(decode_by_charset(han, "ks_c_5601-1987"), "한");
  // Quotes around a label are ignored, as they may appear in a charset parameter.
  EXPECT_EQ(decode_by_charset(han, "\"cp949\""), "한");
  // An empty label falls back to lossy UTF-8, and so does an unknown one below, so neither throws.
  EXPECT_EQ(decode_by_charset("한\xFF", ""), "한" + kFFFD);
  EXPECT_EQ(decode_by_charset("한", "UTF-8"), "한");
  EXPECT_EQ(decode_by_charset("caf\xE9", "iso-8859-1"), "café");
  EXPECT_EQ(decode_by_charset("x\xFF", "no-such-charset"), "x" + kFFFD);
}

TEST(Html, UnescapeMatchesPythonGoldens) {
  // outputs of Python's html.unescape
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"no refs", "no refs"},
      {"&amp;", "&"},
      {"&amp", "&"},
      {"&ampx", "&x"},
      {"&notin", "\u00ACin"},
      {"&notin;", "\u2209"},
      {"&NotEqualTilde;", "\u2242\u0338"},
      {"&AElig", "\u00C6"},
      {"&aacute;x", "\u00E1x"},
      {"&ltX &gt &lt;;", "<X > <;"},
      {"&bogus; & amp; &&amp;", "&bogus; & amp; &&"},
      {"&#0;", "\uFFFD"},
      {"&#x80; &#128 &#X41;", "\u20AC \u20AC A"},
      {"&#xD800;|&#1114112;|&#99999999999999999999;", "\uFFFD|\uFFFD|\uFFFD"},
      {"&#x;&#&#65abc", "&#x;&#Aabc"},
      {"&#13;", "\r"},
      {"a&#1;b&#xFFFE;c&#x7f;d", "abcd"},
      {"&#xAC00;&#44033;", "가각"},
      {"&한글;", "&한글;"},
      {"&amp한", "&한"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(html_unescape(in), out) << in;
}

// Every name of the table, with and without ';' and with a trailing letter, against Python itself.
TEST(Html, UnescapeAgreesWithPythonOnTheWholeTable) {
  if (access("/usr/bin/python3", X_OK) != 0) GTEST_SKIP() << "no /usr/bin/python3";
  char in_path[] = "/tmp/priceloom-html-XXXXXX";
  const int fd = mkstemp(in_path);
  ASSERT_GE(fd, 0);
  // Only the unique name is needed, since the script is written through a stream opened by that
  // name.
  close(fd);
  const std::string out_path = std::string(in_path) + ".out";
  // The script writes one pair per line, input and expected output with a tab between.
  // unicode_escape turns tabs, newlines and backslashes inside the texts into escapes, so they
  // cannot break this format.
  const std::string script = R"PY(
import html, html.entities, sys
names = sorted(html.entities.html5)
extra = ['&#x1F600;', '&#128512', '&#x110000;', '&#xFDD0;', '&#x9F;x', '&' + 'a' * 40 + ';', '&lt' * 3,
         '&#0000065;', '&frac12x', '&#x0d;', '&copy;&reg&trade;', '&Amp;', '&AMP', '&abcd&']
with open(sys.argv[1], 'w', encoding='utf-8') as f:
    for n in names:
        for text in ('&' + n, '&' + n + 'z', '&' + n.rstrip(';') + ';q', 'x&' + n[:-1] if len(n) > 2 else n):
            f.write(text.encode('unicode_escape').decode('ascii') + '\t' +
                    html.unescape(text).encode('unicode_escape').decode('ascii') + '\n')
    for text in extra:
        f.write(text.encode('unicode_escape').decode('ascii') + '\t' +
                html.unescape(text).encode('unicode_escape').decode('ascii') + '\n')
)PY";
  {
    // The temporary stream closes at the end of the statement, so the script is complete on disk
    // before Python starts.
    std::ofstream(in_path) << script;
  }
  const std::string cmd = std::string("/usr/bin/python3 ") + in_path + " " + out_path;
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  // decode Python's unicode_escape text (\xNN, \uNNNN, \UNNNNNNNN, \\, \t, \n, \r)
  auto decode = [](const std::string& s) {
    std::string out;
    // Appends one code point as UTF-8. For 0x20AC the three-byte branch yields E2 82 AC.
    auto put = [&](unsigned long cp) {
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
    };
    for (std::size_t i = 0; i < s.size(); ++i) {
      if (s[i] != '\\') {
        out += s[i];
        continue;
      }
      const char e = s[++i];
      // Number of hex digits after the escape letter, or 0 for a one-character escape.
      const int width = e == 'x' ? 2 : e == 'u' ? 4 : e == 'U' ? 8 : 0;
      if (width) {
        put(std::stoul(s.substr(i + 1, static_cast<std::size_t>(width)), nullptr, 16));
        i += static_cast<std::size_t>(width);
      } else {
        out += e == 't' ? '\t' : e == 'n' ? '\n' : e == 'r' ? '\r' : e;
      }
    }
    return out;
  };
  std::ifstream results(out_path);
  std::string line;
  int checked = 0;
  while (std::getline(results, line)) {
    const auto tab = line.find('\t');
    ASSERT_NE(tab, std::string::npos);
    const std::string in = decode(line.substr(0, tab));
    EXPECT_EQ(html_unescape(in), decode(line.substr(tab + 1))) << line;
    ++checked;
  }
  std::remove(in_path);
  std::remove(out_path.c_str());
  // Guards against an empty or shortened results file, with which the loop would pass after
  // checking little or nothing.
  EXPECT_GT(checked, 8000);
}

TEST(Html, Escape) {
  EXPECT_EQ(html_escape("<a href=\"x\">'&'</a>"), "&lt;a href=&quot;x&quot;&gt;&#x27;&amp;&#x27;&lt;/a&gt;");
  // With false, both kinds of quote stay as they are, but the angle bracket is still escaped.
  EXPECT_EQ(html_escape("\"'<", false), "\"'&lt;");
}

TEST(Percent, QuoteQuotePlusAndUnquoteFollowUrllib) {
  struct Case {
    std::string in, quote, quote_plus;
  };
  const std::vector<Case> cases = {
      {"abcXYZ019_.-~", "abcXYZ019_.-~", "abcXYZ019_.-~"},
      {"a b/c?d=e&f+g", "a%20b%2Fc%3Fd%3De%26f%2Bg", "a+b%2Fc%3Fd%3De%26f%2Bg"},
      {"삼성", "%EC%82%BC%EC%84%B1", "%EC%82%BC%EC%84%B1"},
      {"100%", "100%25", "100%25"},
      {"", "", ""},
  };
  // Each row is checked in both directions. A space is %20 in one form and + in the other, so only
  // the plus form is decoded with the flag set.
  for (const auto& c : cases) {
    EXPECT_EQ(percent_encode(c.in), c.quote) << c.in;
    EXPECT_EQ(percent_encode_plus(c.in), c.quote_plus) << c.in;
    EXPECT_EQ(percent_decode(c.quote), c.in);
    EXPECT_EQ(percent_decode(c.quote_plus, true), c.in);
  }
  EXPECT_EQ(percent_encode("/a b/", "/"), "/a%20b/");
  // Without the flag a plus sign stays a plus sign, and an escape cut short is kept as text.
  EXPECT_EQ(percent_decode("a+b%2"), "a+b%2");
  // %zz is not hexadecimal and stays. ED 95 is the start of an unfinished character, so the two
  // bytes become one replacement.
  EXPECT_EQ(percent_decode("%zz%41%ED%95"), "%zzA" + kFFFD);
}

TEST(Base64, RoundTripAndBadInput) {
  // The last input has an explicit length because it begins with a zero byte. 00 FF FE splits into
  // the six-bit values 0, 15, 63 and 62, which are A, P, / and +.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {std::string("\0\xFF\xFE", 3), "AP/+"}};
  for (const auto& [raw, text] : cases) {
    EXPECT_EQ(base64_encode(raw), text);
    EXPECT_EQ(base64_decode(text), raw);
  }
  EXPECT_EQ(base64_decode("Zm9v\nYg=="), "foob");
  // Line breaks are skipped, as shown above, but other foreign characters, wrong padding and data
  // after the padding are errors.
  for (std::string bad : {"Zm9", "Zm=v", "Z===", "Zm9v!A==", "Zg==Zg=="}) {
    EXPECT_THROW(base64_decode(bad), InvalidValueError) << bad;
  }
}

}  // namespace
}  // namespace priceloom::encoding
