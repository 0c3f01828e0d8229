/*
 * Holds the text and number functions of pytext to Python's own results. Most checks compare with
 * hard-coded answers; several tests then put the same inputs through a real Python by way of
 * run_python, which gives nullopt where no interpreter is found, so those tests end early or skip.
 * Comparisons over the whole of Unicode travel as lists of inclusive [start, end] ranges, built
 * alike on both sides and expanded to one flag per code point where single characters have to be
 * left out.
 */
#include "platform/pytext.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unicode/uchar.h>
#include <unicode/ustring.h>

#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "platform/error.h"
#include "platform/python_oracle.h"

namespace priceloom::pytext {
namespace {

using Strings = std::vector<std::string>;

// [start, end] ranges of the code points for which pred holds
template <typename Pred>
nlohmann::json ranges_of(Pred pred) {
  // Starts as an array, so a predicate that never holds yields [] as the Python helper does, not
  // null.
  nlohmann::json out = nlohmann::json::array();
  for (char32_t c = 0; c <= 0x10FFFF; ++c) {
    if (!pred(c)) continue;
    // Extends the last range when c follows it directly: 9 to 13 become [9, 13], and 28 then opens
    // a new pair. The merging has to match the Python helper's, because the two lists are compared
    // as whole JSON values.
    if (!out.empty() && out.back()[1].get<std::uint32_t>() + 1 == c) {
      out.back()[1] = static_cast<std::uint32_t>(c);
    } else {
      out.push_back({static_cast<std::uint32_t>(c), static_cast<std::uint32_t>(c)});
    }
  }
  return out;
}

// Turns ranges into flags indexed by code point; [[9, 13]] sets entries 9 to 13, both ends
// included. The size 0x110000 makes U+10FFFF the last valid index, so no range may end beyond it.
std::vector<bool> flags_of(const nlohmann::json& ranges) {
  std::vector<bool> out(0x110000);
  for (const auto& r : ranges) {
    for (auto c = r[0].get<char32_t>(); c <= r[1].get<char32_t>(); ++c) out[c] = true;
  }
  return out;
}

// Put in front of scripts that need it. Each range is a two-item list, not a tuple, because its
// end is changed in place while the range grows.
constexpr const char* kPythonRanges = R"(
def ranges(pred):
    out = []
    for c in range(0x110000):
        if pred(c):
            if out and out[-1][1] + 1 == c:
                out[-1][1] = c
            else:
                out.append([c, c])
    return out
)";

// Shared by the golden check and the Python run. The order matters: entry i belongs to entry i of
// the expected list. The control-character entry passes its length of 3, since a plain literal
// would end at its leading NUL.
const Strings& repr_inputs() {
  static const Strings inputs = {
      "abc", "it's", "say \"hi\"", "both ' and \"", "back\\slash", "tab\tnl\nret\r", std::string("\x00\x1f\x7f", 3),
      "한글 삼성전자", "\u00a0\u3000\u2028\u200b\ufeff\U0001f600\U000e0001\ue000", "é\u0085", "\U0010ffff", "",
  };
  return inputs;
}

// Python changes to double quotes only when the text has a single quote and no double quote: it's
// becomes "it's", while text with both stays in single quotes and escapes the inner one.
TEST(PyTextRepr, Strings) {
  const Strings expected = {
      "'abc'", "\"it's\"", "'say \"hi\"'", "'both \\' and \"'", "'back\\\\slash'", "'tab\\tnl\\nret\\r'",
      "'\\x00\\x1f\\x7f'", "'한글 삼성전자'", "'\\xa0\\u3000\\u2028\\u200b\\ufeff\U0001f600\\U000e0001\\ue000'",
      "'é\\x85'", "'\\U0010ffff'", "''",
  };
  // An assertion rather than an expectation, as the loops below index the inputs by the size of
  // the expected list.
  ASSERT_EQ(repr_inputs().size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(py_repr(repr_inputs()[i]), expected[i]);
  // Python is compared with the expected strings, not with py_repr, so a mistaken golden shows up
  // by itself.
  auto answers = testing::run_python("print(json.dumps([repr(s) for s in DATA]))", repr_inputs());
  if (!answers) return;
  for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(expected[i], (*answers)[i].get<std::string>());
}

// Walks every code point except surrogates, using Python's printable set as the reference.
TEST(PyTextRepr, PrintableSetAgreesWithPythonWhenInstalled) {
  // where both Unicode versions know the character, py_repr escapes exactly what Python escapes
  auto answers = testing::run_python(std::string(kPythonRanges) + R"(
import unicodedata
print(json.dumps([ranges(lambda c: chr(c).isprintable()),
                  ranges(lambda c: unicodedata.category(chr(c)) != 'Cn')]))
)",
                                     nullptr);
  if (!answers) GTEST_SKIP() << "python3 not installed";
  std::vector<bool> python_printable = flags_of((*answers)[0]);
  std::vector<bool> python_assigned = flags_of((*answers)[1]);
  int mismatches = 0;
  for (char32_t c = 0; c <= 0x10FFFF; ++c) {
    // Surrogates have no valid UTF-8 form, so they can't be handed to py_repr as characters.
    if (c >= 0xD800 && c <= 0xDFFF) continue;
    // Python and ICU may carry different Unicode versions. A character that either side holds to
    // be unassigned is left out, as a difference there would say nothing about the escaping.
    if (!python_assigned[c] || u_charType(static_cast<UChar32>(c)) == U_UNASSIGNED) continue;
    std::string raw = to_utf8(std::u32string(1, c));
    // A character counts as printable when it comes back unchanged between single quotes. The
    // quote and the backslash are printable too, but repr has to alter their form, so they are
    // named apart.
    bool ours = py_repr(raw) == "'" + raw + "'" || c == U'\'' || c == U'\\';
    // The counter goes up only on a disagreement, and just the first nine are printed; the total
    // is checked after the loop.
    if (ours != python_printable[c] && ++mismatches < 10) ADD_FAILURE() << fmt::format("U+{:04X}", static_cast<unsigned>(c));
  }
  EXPECT_EQ(mismatches, 0);
}

// Strings are bare at the top level of py_str but quoted inside a container, so "a" within an
// array prints as 'a'. A tuple of one keeps its trailing comma, which sets it apart from a
// parenthesised value.
TEST(PyTextRepr, JsonValuesAndTuples) {
  Json value = Json::parse(R"({"a": [1, 2.5, null, true, false, "x"], "b": {}, "c": 3.0, "d": "it's"})");
  EXPECT_EQ(py_repr(value), R"({'a': [1, 2.5, None, True, False, 'x'], 'b': {}, 'c': 3.0, 'd': "it's"})");
  EXPECT_EQ(py_str(Json("삼성")), "삼성");
  EXPECT_EQ(py_str(Json(nullptr)), "None");
  EXPECT_EQ(py_str(Json::array({"a", 1})), "['a', 1]");
  EXPECT_EQ(py_repr_tuple({}), "()");
  EXPECT_EQ(py_repr_tuple({Json(1)}), "(1,)");
  EXPECT_EQ(py_repr_tuple({Json(1), Json("a"), Json(0.5)}), "(1, 'a', 0.5)");
}

// Rounding looks at the exact binary value, and only true ties go to the even digit. 2.675 is
// stored slightly below its decimal text and gives 2.67, while 0.125 is exact and goes to 0.12.
// Negative n rounds to tens, hundreds and so on: 1250 is 12.5 hundreds, a tie that gives 1200, but
// 1250.4 is past the tie and gives 1300.
TEST(PyTextNumbers, RoundTiesToEvenOnBinaryValue) {
  struct Case {
    double x;
    int n;
    double expected;
  };
  const std::vector<Case> cases = {
      {2.675, 2, 2.67},     {0.5, 0, 0.0},        {1.5, 0, 2.0},       {2.5, 0, 2.0},        {0.125, 2, 0.12},
      {0.375, 2, 0.38},     {1.005, 2, 1.0},      {-2.675, 2, -2.67},  {1250.0, -2, 1200.0}, {1350.0, -2, 1400.0},
      {1250.4, -2, 1300.0}, {1249.6, -2, 1200.0}, {-1250.0, -2, -1200.0}, {55.0, -2, 100.0}, {49.0, -2, 0.0},
      {50.0, -2, 0.0},      {150.0, -2, 200.0},   {123456.789, -3, 123000.0}, {1e300, -300, 1e300},
      {71234.5, -1, 71230.0}, {0.1 + 0.2, 15, 0.3}, {5e-324, 2, 0.0},  {9.5, -1, 10.0},      {999.0, -5, 0.0},
  };
  for (const auto& c : cases) EXPECT_EQ(py_round(c.x, c.n), c.expected) << c.x << " " << c.n;
  // The sign needs its own check, because 0.0 == -0.0 holds and the equality above would miss a
  // lost minus.
  EXPECT_TRUE(std::signbit(py_round(-0.5, 0)));
  EXPECT_TRUE(std::signbit(py_round(-0.001, 2)));
  EXPECT_TRUE(std::isnan(py_round(std::nan(""), 2)));

  // 1e15 + 0.5 is exactly representable, so it is a real tie and goes down to the even integer.
  const std::vector<std::pair<double, std::int64_t>> whole = {
      {0.5, 0}, {1.5, 2}, {2.5, 2}, {-0.5, 0}, {-1.5, -2}, {-2.5, -2}, {3.49, 3}, {1e15 + 0.5, 1000000000000000}, {-7.5, -8},
  };
  for (const auto& [x, expected] : whole) EXPECT_EQ(py_round_int(x), expected) << x;
  // NaN and infinity have no integer value, and 1e19 is above the int64 maximum of about 9.22e18;
  // all three must throw instead of being converted.
  EXPECT_THROW(py_round_int(std::nan("")), InvalidValueError);
  EXPECT_THROW(py_round_int(std::numeric_limits<double>::infinity()), InvalidValueError);
  EXPECT_THROW(py_round_int(1e19), InvalidValueError);
}

// The second value in the first table counts significant digits. Exponent form begins when the
// decimal exponent is below -4 or reaches that count: 0.0001 stays plain, 0.00001 becomes 1e-05,
// and 1234567 with 6 digits becomes 1.23457e+06. A count of 0 acts as 1, so 2.5 gives "2".
TEST(PyTextNumbers, Formats) {
  const double nan = std::nan("");
  const double inf = std::numeric_limits<double>::infinity();
  const std::vector<std::tuple<double, int, std::string>> g = {
      {0.0001, 6, "0.0001"}, {0.00001, 6, "1e-05"},   {123456.0, 6, "123456"}, {1234567.0, 6, "1.23457e+06"},
      {1e16, 6, "1e+16"},    {3.14159, 6, "3.14159"}, {-0.0, 6, "-0"},         {100.0, 6, "100"},
      {1.5e-7, 6, "1.5e-07"}, {123.456, 2, "1.2e+02"}, {2.5, 0, "2"},          {12345.678, 3, "1.23e+04"},
      {nan, 6, "nan"},       {-inf, 6, "-inf"},
  };
  for (const auto& [x, p, expected] : g) EXPECT_EQ(format_g(x, p), expected) << x;

  // value, decimals, with thousands, without
  const std::vector<std::tuple<double, int, std::string, std::string>> fixed = {
      {1234567.891, 2, "1,234,567.89", "1234567.89"}, {-1234567.891, 2, "-1,234,567.89", "-1234567.89"},
      {0.125, 2, "0.12", "0.12"},   {0.375, 2, "0.38", "0.38"},   {2.675, 2, "2.67", "2.67"},
      {999.995, 2, "1,000.00", "1000.00"}, {-0.001, 2, "-0.00", "-0.00"},
      {1e21, 0, "1,000,000,000,000,000,000,000", "1000000000000000000000"},
      {1234.5, 0, "1,234", "1234"}, {1235.5, 0, "1,236", "1236"}, {999999.5, 0, "1,000,000", "1000000"},
      {12.0, 3, "12.000", "12.000"}, {nan, 2, "nan", "nan"},   {inf, 2, "inf", "inf"},
  };
  // Grouping has to follow rounding: 999.995 carries over to 1000.00 and only then needs a comma.
  // A negative value that rounds to zero keeps its minus sign.
  for (const auto& [x, d, grouped, plain] : fixed) {
    EXPECT_EQ(format_fixed(x, d, true), grouped) << x;
    EXPECT_EQ(format_fixed(x, d), plain) << x;
  }

  // The smallest int64 has a magnitude one above the largest, so it can't be negated within the
  // type. -100 guards against a comma straight after the sign.
  const std::vector<std::pair<std::int64_t, std::string>> ints = {
      {0, "0"}, {999, "999"}, {1000, "1,000"}, {-1234567, "-1,234,567"}, {-100, "-100"},
      {std::numeric_limits<std::int64_t>::min(), "-9,223,372,036,854,775,808"},
      {std::numeric_limits<std::int64_t>::max(), "9,223,372,036,854,775,807"},
  };
  for (const auto& [n, expected] : ints) EXPECT_EQ(format_thousands(n), expected);

  // The stored JSON type decides the text: the double 3.0 keeps its ".0" and the integer 12 gets
  // none. The largest uint64 would turn negative if read as signed.
  EXPECT_EQ(number_str(Json(3.0)), "3.0");
  EXPECT_EQ(number_str(Json(12)), "12");
  EXPECT_EQ(number_str(Json(1e-5)), "1e-05");
  EXPECT_EQ(number_str(Json(std::numeric_limits<std::uint64_t>::max())), "18446744073709551615");
}

TEST(PyTextNumbers, AgreeWithPythonOnManyValuesWhenInstalled) {
  std::mt19937_64 random(7);
  struct Case {
    double x;
    int n;
  };
  std::vector<Case> cases;
  for (int i = 0; i < 2000; ++i) {
    // price-like values with ties in decimal text, and arbitrary magnitudes
    double x = static_cast<double>(static_cast<std::int64_t>(random() % 20000000) - 10000000) / 1000.0;
    // The first kind of value runs from -10000 to 9999.999 in steps of 0.001, with n from -2 to 3.
    cases.push_back({x, static_cast<int>(random() % 6) - 2});
    // The second kind is 0 to 99999 times a power of two from -50 to 29. The largest is near
    // 5.4e13, so py_round_int can always represent the result.
    double y = std::ldexp(static_cast<double>(random() % 100000), static_cast<int>(random() % 80) - 50);
    cases.push_back({y, static_cast<int>(random() % 8) - 1});
  }
  nlohmann::json data = nlohmann::json::array();
  // Hexadecimal text carries the double bit for bit, so both sides round the very same value.
  for (const auto& c : cases) data.push_back({fmt::format("{:a}", c.x), c.n});
  auto answers = testing::run_python(R"(
out = []
for h, n in DATA:
    x = float.fromhex(h)
    d = max(n, 0)
    out.append([repr(round(x, n)), ('%.' + str(d + 1) + 'g') % x, f"{x:,.{d}f}", round(x)])
print(json.dumps(out))
)",
                                     data);
  if (!answers) GTEST_SKIP() << "python3 not installed";
  ASSERT_EQ(answers->size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& [x, n] = cases[i];
    const auto& a = (*answers)[i];
    // Mirrors d in the script: a format can't take a negative number of decimals, so n = -2 uses 0
    // there while the rounding still gets -2.
    int d = std::max(n, 0);
    // Comparing text instead of doubles also catches a wrong sign on zero.
    ASSERT_EQ(number_str(Json(py_round(x, n))), a[0].get<std::string>()) << data[i];
    ASSERT_EQ(format_g(x, d + 1), a[1].get<std::string>()) << data[i];
    ASSERT_EQ(format_fixed(x, d, true), a[2].get<std::string>()) << data[i];
    ASSERT_EQ(py_round_int(x), a[3].get<std::int64_t>()) << data[i];
  }
}

// Containers and strings are judged by size, not content, so [0] and " " are true. NaN is true
// because it isn't equal to zero.
TEST(PyTextTruth, PythonTruthiness) {
  const std::vector<std::pair<Json, bool>> cases = {
      {Json(nullptr), false}, {Json(false), false}, {Json(0), false},  {Json(0u), false},
      {Json(0.0), false},     {Json(-0.0), false},  {Json(""), false}, {Json::array(), false},
      {Json::object(), false}, {Json(true), true},  {Json(-1), true},  {Json(0.1), true},
      {Json(std::nan("")), true}, {Json(" "), true}, {Json::array({0}), true}, {Json({{"a", nullptr}}), true},
  };
  for (const auto& [value, expected] : cases) EXPECT_EQ(truthy(value), expected) << value.dump();
}

TEST(PyTextSpace, SpaceSetAgreesWithPython) {
  // Mostly the first and last members of runs, such as 0x09 and 0x0D; the list after it holds near
  // neighbours that must stay out, such as 0x08 and 0x200B.
  const std::vector<char32_t> spaces = {0x09, 0x0D, 0x1C, 0x1F, 0x20, 0x85, 0xA0, 0x1680, 0x2000,
                                        0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000};
  for (char32_t c : spaces) EXPECT_TRUE(is_space(c)) << static_cast<unsigned>(c);
  for (unsigned c : {0x08u, 0x21u, 0x200Bu, 0xFEFFu, 0x180Eu}) EXPECT_FALSE(is_space(static_cast<char32_t>(c))) << c;
  auto answers = testing::run_python(std::string(kPythonRanges) + "print(json.dumps(ranges(lambda c: chr(c).isspace())))",
                                     nullptr);
  if (!answers) return;
  EXPECT_EQ(ranges_of(is_space), *answers);
}

TEST(PyTextSpace, StripAndSplit) {
  const std::string ws = "\u3000\u00a0 \t\n\u2028";
  EXPECT_EQ(strip(ws + "삼성 전자" + ws), "삼성 전자");
  EXPECT_EQ(lstrip(ws + "a b" + ws), "a b" + ws);
  EXPECT_EQ(rstrip(ws + "a b" + ws), ws + "a b");
  EXPECT_EQ(strip(ws), "");
  EXPECT_EQ(strip("\u200bx\u200b"), "\u200bx\u200b");  // zero-width space is not white space
  EXPECT_EQ(strip("\xff \xff"), "\xff \xff");          // invalid bytes are kept as they are
  // The second argument is a set of characters, not a prefix or suffix: any mix of - and = is
  // removed from both ends.
  EXPECT_EQ(strip_chars("--==가=-", "-="), "가");
  EXPECT_EQ(strip_chars("한글한", "한"), "글");
  EXPECT_EQ(strip_chars("xyz", ""), "xyz");

  // Without a separator, a run of white space makes one cut and the ends give no empty pieces.
  // With one, each occurrence cuts, so ",," leaves an empty piece.
  EXPECT_EQ(split("  a\u3000b \t\nc\u00a0 "), (Strings{"a", "b", "c"}));
  EXPECT_EQ(split(" \u2029 "), Strings{});
  EXPECT_EQ(split("a,b,,c", ","), (Strings{"a", "b", "", "c"}));
  // The third argument limits the cuts, not the pieces: 1 cut gives two pieces with the rest left
  // whole, and 0 returns the text as one piece.
  EXPECT_EQ(split("a,b,,c", ",", 1), (Strings{"a", "b,,c"}));
  EXPECT_EQ(split("a,b,,c", ",", 0), (Strings{"a,b,,c"}));
  EXPECT_EQ(split("", ","), (Strings{""}));
  EXPECT_EQ(split(",a,", ","), (Strings{"", "a", ""}));
  EXPECT_EQ(split("1::2::3", "::", 5), (Strings{"1", "2", "3"}));
  EXPECT_THROW(split("abc", ""), InvalidValueError);
  EXPECT_EQ(join({"a", "b", "c"}, ", "), "a, b, c");
  EXPECT_EQ(join({}, ", "), "");
}

// Mapping isn't one character to one: ß becomes SS and İ becomes i plus a combining dot. It also
// depends on place, as a sigma at the end of a word lowers to ς.
TEST(PyTextCase, FullUnicodeCaseMapping) {
  const Strings inputs = {"AbC 123", "ß", "straße", "ΑΣ ΟΔΟΣ", "İstanbul", "ﬁne", "한글 ABC", "ǅ", "Ω"};
  const Strings lowered = {"abc 123", "ß", "straße", "ας οδος", "i\u0307stanbul", "ﬁne", "한글 abc", "ǆ", "ω"};
  const Strings uppered = {"ABC 123", "SS", "STRASSE", "ΑΣ ΟΔΟΣ", "İSTANBUL", "FINE", "한글 ABC", "Ǆ", "Ω"};
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    EXPECT_EQ(lower(inputs[i]), lowered[i]) << inputs[i];
    EXPECT_EQ(upper(inputs[i]), uppered[i]) << inputs[i];
  }
  auto answers = testing::run_python("print(json.dumps([[s.lower(), s.upper()] for s in DATA]))", inputs);
  if (!answers) return;
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    EXPECT_EQ(lowered[i], (*answers)[i][0].get<std::string>());
    EXPECT_EQ(uppered[i], (*answers)[i][1].get<std::string>());
  }
}

// ASCII is mapped without ICU: every ASCII character as ICU's root locale maps it
TEST(PyTextCase, AsciiMapsAsIcuDoes) {
  std::u16string ascii;
  for (char16_t c = 0; c < 0x80; ++c) ascii.push_back(c);
  // Takes either ICU function, as both share one signature. The lengths are passed explicitly
  // because the text starts with U+0000, which would otherwise end it.
  auto icu = [&](auto mapper) {
    std::u16string out(ascii.size() + 8, u'\0');
    UErrorCode status = U_ZERO_ERROR;
    const int32_t n = mapper(reinterpret_cast<UChar*>(out.data()), static_cast<int32_t>(out.size()),
                             reinterpret_cast<const UChar*>(ascii.data()), static_cast<int32_t>(ascii.size()), "", &status);
    EXPECT_TRUE(U_SUCCESS(status));
    return std::string(out.begin(), out.begin() + n);  // ASCII in, ASCII out
  };
  const std::string text(ascii.begin(), ascii.end());
  EXPECT_EQ(lower(text), icu(u_strToLower));
  EXPECT_EQ(upper(text), icu(u_strToUpper));
  EXPECT_EQ(upper("kr"), "KR");
  EXPECT_EQ(lower(std::string("A\0B", 3)), std::string("a\0b", 3));
}

TEST(PyTextCodePoints, LengthSliceAndReplace) {
  // Lengths are in code points, and an invalid byte counts as one.
  EXPECT_EQ(length("한글abc😀"), 6u);
  EXPECT_EQ(length(""), 0u);
  EXPECT_EQ(length("a\xff" "b"), 3u);
  // Bounds follow Python slices: a negative bound counts from the end, so a stop of -2 on five
  // characters means 3. Bounds outside the text are clamped, and a start at or after the stop
  // gives an empty string.
  struct Case {
    std::optional<std::int64_t> start, stop;
    std::string expected;
  };
  const std::string s = "가나다라마";
  const std::vector<Case> cases = {
      {0, 2, "가나"},   {std::nullopt, -2, "가나다"}, {-2, std::nullopt, "라마"}, {1, 100, "나다라마"},
      {-100, 1, "가"}, {3, 1, ""},                    {5, std::nullopt, ""},      {-1, -1, ""},
      {std::nullopt, std::nullopt, s},
  };
  for (const auto& c : cases) EXPECT_EQ(slice(s, c.start, c.stop), c.expected);

  EXPECT_EQ(to_utf8(to_u32("한😀a")), "한😀a");
  // The bytes of an encoded surrogate are replaced one by one, giving three U+FFFD, so converting
  // back doesn't restore such input.
  EXPECT_EQ(to_u32("\xed\xa0\x80"), std::u32string(3, 0xFFFD));
  EXPECT_TRUE(starts_with("삼성전자", "삼성"));
  EXPECT_FALSE(starts_with("삼", "삼성"));
  EXPECT_TRUE(ends_with("삼성전자", "전자"));
  EXPECT_FALSE(ends_with("자", "전자"));
  // Inserted text must not be searched again, or "-" to "--" would never finish.
  EXPECT_EQ(replace_all("a-b-c", "-", "--"), "a--b--c");
  EXPECT_EQ(replace_all("한글한", "한", "x"), "x글x");
  // An empty pattern matches before each character and at the end, so two characters get three
  // insertions, none inside a character's bytes.
  EXPECT_EQ(replace_all("가나", "", "-"), "-가-나-");
  EXPECT_EQ(replace_all("abc", "z", "y"), "abc");
}

TEST(PyTextCodePoints, ArbitraryBytesAreHandledConsistently) {
  std::mt19937 random(3);
  // Mixes whole characters with an encoded surrogate, a cut-off sequence and bytes that UTF-8
  // never uses. No piece begins with a continuation byte, so a cut-off one is never completed by
  // its neighbour.
  const std::string pieces[] = {"가", "\xed\xa0\x80", "\xe2\x82", "\xff", " ", "\u3000", "a", "\xf0\x9f\x98\x80", "\xc0"};
  for (int i = 0; i < 2000; ++i) {
    std::string s;
    for (int k = static_cast<int>(random() % 8); k > 0; --k) s += pieces[random() % std::size(pieces)];
    std::size_t n = length(s);
    EXPECT_EQ(to_u32(s).size(), n);
    EXPECT_EQ(slice(s, std::nullopt, std::nullopt), s);
    // Slicing must hand back the original bytes, bad ones included; replacing them with U+FFFD
    // would break this equality.
    EXPECT_EQ(slice(s, 0, 1) + slice(s, 1, std::nullopt), s);
    EXPECT_EQ(join(split(s, "a"), "a"), s);
    EXPECT_LE(strip(s).size(), s.size());
    std::string lowered = lower(s);  // always valid UTF-8, bad bytes as U+FFFD
    EXPECT_EQ(to_utf8(to_u32(lowered)), lowered);
    // Holds because the characters in these pieces lower one to one; it isn't a general rule, as İ
    // grows to two.
    EXPECT_EQ(length(lowered), n);
    EXPECT_FALSE(py_repr(s).empty());
  }
}

// The set is wider than decimal digits: ² and ① count, but ½ and 一, which only have a numeric
// value, don't. Empty text is false, as there must be at least one digit.
TEST(PyTextCodePoints, IsDigits) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"005930", true}, {"", false}, {"١٢٣", true}, {"²", true}, {"①", true}, {"½", false},
      {"12a", false},   {"一", false}, {"3.5", false}, {"-1", false}, {"１２", true}, {"\xff", false},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(is_digits(text), expected) << text;

  auto answers = testing::run_python(std::string(kPythonRanges) + R"(
import unicodedata
print(json.dumps([ranges(lambda c: chr(c).isdigit()), ranges(lambda c: unicodedata.category(chr(c)) != 'Cn')]))
)",
                                     nullptr);
  if (!answers) return;
  std::vector<bool> python_digit = flags_of((*answers)[0]);
  std::vector<bool> python_assigned = flags_of((*answers)[1]);
  for (char32_t c = 0; c <= 0x10FFFF; ++c) {
    // Surrogates can't be encoded for is_digits, and code points unknown to the installed Python
    // give no useful answer.
    if ((c >= 0xD800 && c <= 0xDFFF) || !python_assigned[c]) continue;
    EXPECT_EQ(is_digits(to_utf8(std::u32string(1, c))), python_digit[c]) << fmt::format("U+{:04X}", static_cast<unsigned>(c));
  }
}

}  // namespace
}  // namespace priceloom::pytext
