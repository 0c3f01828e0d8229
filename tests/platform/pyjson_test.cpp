/*
 * Compares the JSON writer and reader with Python's json module, down to the exact text and error
 * messages. Two tables, one for dumps and one for loads, are checked twice: against the C++
 * functions, and against python3 when it can be run. Further tests cover what goes beyond Python,
 * such as exact numbers that keep their digits and arrays handed out element by element. Many
 * checks pass through both loads and dumps, so a failure may come from either side.
 */
#include "platform/pyjson.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <random>
#include <limits>
#include <vector>

#include "platform/python_oracle.h"

namespace priceloom::pyjson {
namespace {

struct DumpCase {
  const char* input;  // JSON text, read with loads
  bool sort_keys;
  bool ensure_ascii;
  int indent;
  bool html_safe;
  std::string expected;
};

// The function-local static is built on first use and shared by the golden test and the Python
// test, which both index the same rows.
const std::vector<DumpCase>& dump_cases() {
  static const std::vector<DumpCase> cases = {
      {R"({"b": 1, "a": [1, 2.5, null, true, false], "c": {"z": "x", "y": {}}})", false, true, -1, false,
       R"({"b": 1, "a": [1, 2.5, null, true, false], "c": {"z": "x", "y": {}}})"},
      {R"({"b": 1, "a": [1, 2.5, null, true, false], "c": {"z": "x", "y": {}}})", true, true, -1, false,
       R"({"a": [1, 2.5, null, true, false], "b": 1, "c": {"y": {}, "z": "x"}})"},
      {R"({"b": 1, "a": [1, 2.5, null], "c": {"z": "x", "y": {}, "w": []}})", true, true, 2, false,
       "{\n  \"a\": [\n    1,\n    2.5,\n    null\n  ],\n  \"b\": 1,\n  \"c\": {\n    \"w\": [],\n"
       "    \"y\": {},\n    \"z\": \"x\"\n  }\n}"},
      {R"([[], {}, [1]])", false, true, 0, false, "[\n[],\n{},\n[\n1\n]\n]"},
      {R"([])", false, true, 2, false, "[]"},
      // float repr: exponent below 1e-4 and from 1e16, shortest digits, signed zero
      {"[1e16, 1e15, 1e-5, 1e-4, 0.1, -0.0, 0.0, 1.5e300, 123456789.125, 3.0, 5e-324, "
       "1.7976931348623157e308, 0.30000000000000004, 1e22, 12345678901234567890.0, 1234567890123456.7, "
       "-2.5e-7, 100.0]",
       false, true, -1, false,
       "[1e+16, 1000000000000000.0, 1e-05, 0.0001, 0.1, -0.0, 0.0, 1.5e+300, 123456789.125, 3.0, 5e-324, "
       "1.7976931348623157e+308, 0.30000000000000004, 1e+22, 1.2345678901234567e+19, 1234567890123456.8, "
       "-2.5e-07, 100.0]"},
      {"[NaN, Infinity, -Infinity]", false, true, -1, false, "[NaN, Infinity, -Infinity]"},
      {"[0, -1, 9223372036854775807, -9223372036854775808, 18446744073709551615]", false, true, -1, false,
       "[0, -1, 9223372036854775807, -9223372036854775808, 18446744073709551615]"},
      // escapes: surrogate pairs, lower-case hex, DEL escaped only with ensure_ascii
      {R"("한글 é 😀 \u2028 \u007f \u0001 \u001f \"\\ \n\r\t\b\f /")", false, true, -1, false,
       R"("\ud55c\uae00 \u00e9 \ud83d\ude00 \u2028 \u007f \u0001 \u001f \"\\ \n\r\t\b\f /")"},
      {R"("한글 é 😀 \u2028 \u007f \u0001 \"\\ \n")", false, false, -1, false,
       "\"한글 é 😀 \u2028 \x7f \\u0001 \\\"\\\\ \\n\""},
      {R"({"<a>": "x & y > z"})", false, true, -1, true, R"({"\u003ca\u003e": "x \u0026 y \u003e z"})"},
      {R"({"<가>": "&"})", false, false, -1, true, R"({"\u003c가\u003e": "\u0026"})"},
      // keys sort by code point (not UTF-16 order: U+FF46 before U+1F600)
      {R"({"😀": 1, "ｆ": 2, "가": 3, "é": 4, "z": 5, "a": 6, "Z": 7, "": 8})", true, false, -1, false,
       R"({"": 8, "Z": 7, "a": 6, "z": 5, "é": 4, "가": 3, "ｆ": 2, "😀": 1})"},
  };
  return cases;
}

DumpOptions options_of(const DumpCase& c) {
  DumpOptions o;
  o.sort_keys = c.sort_keys;
  o.ensure_ascii = c.ensure_ascii;
  o.indent = c.indent;
  o.html_safe = c.html_safe;
  return o;
}

TEST(PyJsonDumps, MatchesPythonGoldens) {
  for (const auto& c : dump_cases()) {
    EXPECT_EQ(dumps(loads(c.input), options_of(c)), c.expected) << c.input;
  }
}

TEST(PyJsonDumps, AgreesWithPythonWhenInstalled) {
  nlohmann::json cases = nlohmann::json::array();
  for (const auto& c : dump_cases()) {
    cases.push_back({c.input, c.sort_keys, c.ensure_ascii, c.indent, c.html_safe});
  }
  // Python asks for a single line with None, hence the mapping of negative indents. The HTML
  // escapes are replaced in the finished text, which works because these three characters occur in
  // JSON only inside strings.
  auto answers = testing::run_python(R"(
out = []
for text, sort_keys, ensure_ascii, indent, html in DATA:
    s = json.dumps(json.loads(text), sort_keys=sort_keys, ensure_ascii=ensure_ascii,
                   indent=None if indent < 0 else indent)
    if html:
        s = s.replace('<', '\\u003c').replace('>', '\\u003e').replace('&', '\\u0026')
    out.append(s)
print(json.dumps(out))
)",
                                     cases);
  // No answer skips the test instead of failing it, so without Python the golden test stands
  // alone.
  if (!answers) GTEST_SKIP() << "python3 not installed";
  ASSERT_EQ(answers->size(), dump_cases().size());
  for (std::size_t i = 0; i < dump_cases().size(); ++i) {
    // Python is compared with the expected text, not with dumps; the golden test ties dumps to
    // that same text.
    EXPECT_EQ(dump_cases()[i].expected, (*answers)[i].get<std::string>()) << dump_cases()[i].input;
  }
}

TEST(PyJsonDumps, SeparatorsAndSortedUnicode) {
  Json value = loads(R"({"b": {"d": 1, "c": "가"}, "a": [1, 2]})");
  DumpOptions compact;
  compact.item_separator = ",";
  compact.key_separator = ":";
  EXPECT_EQ(dumps(value, compact), R"({"b":{"d":1,"c":"\uac00"},"a":[1,2]})");
  EXPECT_EQ(dumps_sorted_unicode(value), R"({"a": [1, 2], "b": {"c": "가", "d": 1}})");
}

// The detail gives the number's place by keys and array indexes from the root: key a, index 1, key
// b makes /a/1/b. A bad value that is itself the root is reported at /.
TEST(PyJsonDumps, NonFiniteNumbersAreRefusedWhereJsonMustBeStrict) {
  const double inf = std::numeric_limits<double>::infinity();
  DumpOptions strict;
  strict.allow_nan = false;
  struct Case {
    Json value;
    const char* detail;
  } cases[] = {
      {Json(inf), "non-finite number inf at / is not JSON"},
      {Json{{"a", Json::array({1, Json{{"b", -inf}}})}}, "non-finite number -inf at /a/1/b is not JSON"},
      {Json::array({0.5, std::nan("")}), "non-finite number nan at /1 is not JSON"},
  };
  for (const auto& c : cases) {
    // dumps refuses these numbers because allow_nan is off; the sorted and compact writers refuse
    // them without being given an option.
    for (const auto& write : std::vector<std::function<std::string()>>{
             [&] { return dumps(c.value, strict); }, [&] { return dumps_sorted_unicode(c.value); },
             [&] { return dumps_compact(c.value); }}) {
      try {
        const std::string written = write();
        ADD_FAILURE() << "written: " << written;
      } catch (const NonFiniteNumberError& e) {
        EXPECT_EQ(e.detail(), c.detail);
        EXPECT_NE(e.message().find("NaN 또는 무한대"), std::string::npos);
      }
    }
  }
  // Python's default still writes them, and finite floats pass
  EXPECT_EQ(dumps(Json::array({inf, -inf})), "[Infinity, -Infinity]");
  EXPECT_EQ(dumps(Json::array({1.5, 1e300}), strict), "[1.5, 1e+300]");
}

// An exact number keeps its digits and is written unquoted. A double would turn
// 123456789.123456789 into 123456789.12345679, and 99999999999999999999 is past the 64-bit
// integers and would become 1e+20.
TEST(PyJsonExactNumbers, WrittenAsTheirTextAndReadBackIntact) {
  const Json value = Json{{"p", exact_number("123456789.123456789")},
                          {"rows", Json::array({exact_number("99999999999999999999"), 1.5, 7, "가"})}};
  EXPECT_EQ(dumps(value), R"({"p": 123456789.123456789, "rows": [99999999999999999999, 1.5, 7, "\uac00"]})");
  EXPECT_EQ(dumps_sorted_unicode(value), R"({"p": 123456789.123456789, "rows": [99999999999999999999, 1.5, 7, "가"]})");
  EXPECT_EQ(dumps_compact(value), R"({"p":123456789.123456789,"rows":[99999999999999999999,1.5,7,"가"]})");
  // other bytes are no exact number
  EXPECT_FALSE(exact_number_text(Json::binary(Json::binary_t::container_type{1, 2})));
  EXPECT_FALSE(exact_number_text(Json(1.5)));

  // the compact form is nlohmann's own wherever no exact number is involved
  const Json plain = Json::parse(R"({"a":[1,-2.5,1e+30,null,true,"x\u0001\"y"],"b":{"c":"한"}})");
  EXPECT_EQ(dumps_compact(plain), plain.dump());
  // nlohmann's dump throws on invalid UTF-8 by default, so this expectation is written out: the
  // byte ff becomes U+FFFD. The literals are split because b is a hex digit and would join the
  // escape.
  Json with_bad_utf8 = Json{{"k", "a\xff" "b"}, {"n", exact_number("1")}};
  EXPECT_EQ(dumps_compact(with_bad_utf8), "{\"k\":\"a\xEF\xBF\xBD" "b\",\"n\":1}");

  // what a result is read back as, when it is paged or cut, writes the same text again
  DumpOptions unicode;
  unicode.ensure_ascii = false;
  const std::string text = dumps(value, unicode);
  // The text has no mark for exact numbers, so the parser must tell from the digits. Here 1.5 and
  // 7 come back as plain numbers and the two long ones as exact.
  const Json back = parse_keeping_numbers(text);
  EXPECT_EQ(back, value);
  EXPECT_EQ(dumps(back, unicode), text);
  // numbers a double writes back unchanged stay plain numbers
  const Json plain_back = parse_keeping_numbers(R"([1.5, 1.50, 100, 1e5, -0.0, 18446744073709551615, 0.1])");
  for (const auto& item : plain_back) EXPECT_TRUE(item.is_number()) << item;
  EXPECT_EQ(plain_back, Json::parse(R"([1.5, 1.50, 100, 1e5, -0.0, 18446744073709551615, 0.1])"));
  // errors are Json::parse's
  EXPECT_THROW(parse_keeping_numbers("{"), Json::parse_error);
  EXPECT_THROW(parse_keeping_numbers("[1e400]"), Json::out_of_range);
}

// loads_keeping_numbers accepts NaN as loads does, but keeps numbers exact when a double would
// lose digits. 1e400 stays as its text here, while plain loads turns it into Infinity and
// parse_keeping_numbers throws.
TEST(PyJsonLoads, KeepingNumbersLeavesWhatNoDoubleHoldsExact) {
  const Json v = loads_keeping_numbers(
      R"({"p": 180.123456789012345678901, "q": 1.5, "r": 100, "s": 99999999999999999999, "t": 1e400, "u": NaN})");
  EXPECT_EQ(exact_number_text(v["p"]), "180.123456789012345678901");
  EXPECT_TRUE(v["q"].is_number_float());
  EXPECT_EQ(v["q"].get<double>(), 1.5);
  EXPECT_TRUE(v["r"].is_number_integer());
  EXPECT_EQ(exact_number_text(v["s"]), "99999999999999999999");
  EXPECT_EQ(exact_number_text(v["t"]), "1e400");
  EXPECT_TRUE(std::isnan(v["u"].get<double>()));
  // plain loads keeps its doubles
  EXPECT_EQ(loads(R"([180.123456789012345678901])")[0].get<double>(), 180.12345678901235);
  EXPECT_THROW(loads_keeping_numbers("[1,"), JsonDecodeError);
}

TEST(PyJsonDumps, InvalidUtf8IsWrittenAsReplacementCharacter) {
  struct Case {
    std::string raw;
    std::string ascii;
    std::string unicode;
  };
  // The strings go into Json directly because loads rejects such bytes. Bytes that form a valid
  // start share one U+FFFD: e2 82 gives one, while ed a0 80 gives three because a0 cannot follow
  // ed. c0 cannot start a character, so c0 af gives two.
  const std::vector<Case> cases = {
      {"a\xff" "b", R"("a\ufffdb")", "\"a\xEF\xBF\xBD" "b\""},
      {"\xe2\x82", R"("\ufffd")", "\"\xEF\xBF\xBD\""},                          // truncated sequence
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},  // surrogate
      {"\xc0\xaf", R"("\ufffd\ufffd")", "\"\xEF\xBF\xBD\xEF\xBF\xBD\""},         // overlong
  };
  for (const auto& c : cases) {
    EXPECT_EQ(dumps(Json(c.raw)), c.ascii);
    EXPECT_EQ(dumps_sorted_unicode(Json(c.raw)), c.unicode);
  }
}

TEST(PyJsonFloatRepr, PythonReprForms) {
  // float_repr writes nan and inf where dumps writes NaN and Infinity. 9007199254740993 is 2^53 +
  // 1, which a double cannot hold, so the literal itself is rounded to the even neighbour ending
  // in 992.
  const std::vector<std::pair<double, std::string>> cases = {
      {1.0, "1.0"},        {0.1, "0.1"},       {1e-5, "1e-05"},      {1e16, "1e+16"},
      {1e15, "1000000000000000.0"}, {-0.0, "-0.0"}, {0.0, "0.0"},     {2.5e-5, "2.5e-05"},
      {1e100, "1e+100"},   {-1.5, "-1.5"},     {std::nan(""), "nan"}, {std::numeric_limits<double>::infinity(), "inf"},
      {-std::numeric_limits<double>::infinity(), "-inf"}, {9007199254740993.0, "9007199254740992.0"},
  };
  for (const auto& [value, text] : cases) EXPECT_EQ(float_repr(value), text);
}

TEST(PyJsonFloatRepr, AgreesWithPythonOnManyValuesWhenInstalled) {
  std::mt19937_64 random(20240611);
  std::vector<double> values;
  for (int i = 0; i < 3000; ++i) {
    double v;
    // Random bit patterns reach the whole range of doubles, including subnormal ones. Patterns
    // that mean NaN or infinity are dropped, so a round may add two values instead of three.
    std::uint64_t bits = random();
    std::memcpy(&v, &bits, sizeof v);
    if (std::isfinite(v)) values.push_back(v);
    values.push_back(static_cast<double>(random() % 100000000) / 100.0);  // price-like decimals
    // A whole number up to 999 times a power of two from -70 to 69 gives values on both sides of
    // 1e-4 and 1e16, where the notation changes.
    values.push_back(std::ldexp(static_cast<double>(random() % 1000), static_cast<int>(random() % 140) - 70));
  }
  nlohmann::json hex = nlohmann::json::array();
  // Hex floats name the double exactly, so both sides format the same value; decimal text would
  // bring another number formatter into the comparison.
  for (double v : values) hex.push_back(fmt::format("{:a}", v));
  auto answers = testing::run_python("print(json.dumps([repr(float.fromhex(h)) for h in DATA]))", hex);
  if (!answers) GTEST_SKIP() << "python3 not installed";
  ASSERT_EQ(answers->size(), values.size());
  for (std::size_t i = 0; i < values.size(); ++i) {
    ASSERT_EQ(float_repr(values[i]), (*answers)[i].get<std::string>()) << hex[i];
  }
}

struct LoadCase {
  const char* input;
  std::string expected;  // dumps() of the result, or the error message
  bool error;
};

const std::vector<LoadCase>& load_cases() {
  // A leading zero or a dot without digits ends the number early: 01 is read as 0 and 1.e5 as 1,
  // and the rest is extra data at char 1. After "한글" the x is char 5, though its byte offset is 9.
  static const std::vector<LoadCase> cases = {
      {"", "Expecting value: line 1 column 1 (char 0)", true},
      {"  ", "Expecting value: line 1 column 3 (char 2)", true},
      {"<html>", "Expecting value: line 1 column 1 (char 0)", true},
      {"nul", "Expecting value: line 1 column 1 (char 0)", true},
      {"-", "Expecting value: line 1 column 1 (char 0)", true},
      {"-Inf", "Expecting value: line 1 column 1 (char 0)", true},
      {"[", "Expecting value: line 1 column 2 (char 1)", true},
      {"[1,]", "Expecting value: line 1 column 4 (char 3)", true},
      {"[1 2]", "Expecting ',' delimiter: line 1 column 4 (char 3)", true},
      {"[1,2", "Expecting ',' delimiter: line 1 column 5 (char 4)", true},
      {"{", "Expecting property name enclosed in double quotes: line 1 column 2 (char 1)", true},
      {R"({"a":1,})", "Expecting property name enclosed in double quotes: line 1 column 8 (char 7)", true},
      {"{1:2}", "Expecting property name enclosed in double quotes: line 1 column 2 (char 1)", true},
      {R"({"a" 1})", "Expecting ':' delimiter: line 1 column 6 (char 5)", true},
      {R"({"a":1 "b"})", "Expecting ',' delimiter: line 1 column 8 (char 7)", true},
      {R"({"a":)", "Expecting value: line 1 column 6 (char 5)", true},
      {R"("abc)", "Unterminated string starting at: line 1 column 1 (char 0)", true},
      {R"("\)", "Unterminated string starting at: line 1 column 1 (char 0)", true},
      {R"("\ud800x)", "Unterminated string starting at: line 1 column 1 (char 0)", true},
      {"\"a\x01" "b\"", "Invalid control character at: line 1 column 3 (char 2)", true},
      {"\"abc\n", "Invalid control character at: line 1 column 5 (char 4)", true},
      {R"("a\qb")", "Invalid \\escape: line 1 column 3 (char 2)", true},
      {R"("\u12")", "Invalid \\uXXXX escape: line 1 column 3 (char 2)", true},
      {R"("\u12zz")", "Invalid \\uXXXX escape: line 1 column 3 (char 2)", true},
      {"1 2", "Extra data: line 1 column 3 (char 2)", true},
      {"01", "Extra data: line 1 column 2 (char 1)", true},
      {"1.e5", "Extra data: line 1 column 2 (char 1)", true},
      {"[]]", "Extra data: line 1 column 3 (char 2)", true},
      {"NaNx", "Extra data: line 1 column 4 (char 3)", true},
      {"\"한글\" x", "Extra data: line 1 column 6 (char 5)", true},  // positions count characters
      {"[1,\n 2,\n x]", "Expecting value: line 3 column 2 (char 9)", true},
      {"\n\n  x", "Expecting value: line 3 column 3 (char 4)", true},
      // values: ints and floats apart, order kept, a repeated key keeps its place and the last value
      {R"( [ 1 , { "a" : null } ] )", "[1, {\"a\": null}]", false},
      {R"({"b":1,"a":2,"b":3})", R"({"b": 3, "a": 2})", false},
      {"[1, 1.0, 1e2, 1E+2, -0, -0.0, 2.50]", "[1, 1.0, 100.0, 100.0, 0, -0.0, 2.5]", false},
      {"[1e400, -1e400, 1e-400]", "[Infinity, -Infinity, 0.0]", false},
      {"[NaN, Infinity, -Infinity]", "[NaN, Infinity, -Infinity]", false},
      {R"(["\u00e9\/", "\uD83D\uDE00", "\ud55c"])", R"(["\u00e9/", "\ud83d\ude00", "\ud55c"])", false},
      {"\"한글\"", R"("\ud55c\uae00")", false},
  };
  return cases;
}

TEST(PyJsonLoads, ValuesAndPythonErrorMessages) {
  for (const auto& c : load_cases()) {
    if (c.error) {
      try {
        loads(c.input);
        // Without this a text accepted by mistake would pass unnoticed, since the checks on the
        // message sit in the handler.
        ADD_FAILURE() << "no error for " << c.input;
      } catch (const JsonDecodeError& e) {
        EXPECT_EQ(e.message(), c.expected) << c.input;
        EXPECT_EQ(e.type_name(), "JSONDecodeError");
      }
    } else {
      // Comparing text keeps 1 and 1.0 apart, which Json equality treats as the same number.
      EXPECT_EQ(dumps(loads(c.input)), c.expected) << c.input;
    }
  }
}

TEST(PyJsonLoads, AgreesWithPythonWhenInstalled) {
  nlohmann::json inputs = nlohmann::json::array();
  for (const auto& c : load_cases()) inputs.push_back(c.input);
  // The script returns a pair per input, the text and an error flag. json.dumps runs with its
  // defaults, as dumps does in the test above, and str(e) gives the message with its position.
  auto answers = testing::run_python(R"(
out = []
for text in DATA:
    try:
        out.append([json.dumps(json.loads(text)), False])
    except json.JSONDecodeError as e:
        out.append([str(e), True])
print(json.dumps(out))
)",
                                     inputs);
  if (!answers) GTEST_SKIP() << "python3 not installed";
  ASSERT_EQ(answers->size(), load_cases().size());
  for (std::size_t i = 0; i < load_cases().size(); ++i) {
    EXPECT_EQ(load_cases()[i].expected, (*answers)[i][0].get<std::string>()) << load_cases()[i].input;
    EXPECT_EQ(load_cases()[i].error, (*answers)[i][1].get<bool>()) << load_cases()[i].input;
  }
}

TEST(PyJsonLoads, NumberKindsAndOrder) {
  // 18446744073709551615 is the largest unsigned 64-bit value and still an integer; the 30-digit
  // number becomes a float. The first key is z, as in the text, where a sorted map would give a.
  Json v = loads(R"({"z": 1, "a": 1.0, "m": 18446744073709551615, "n": 123456789012345678901234567890})");
  EXPECT_TRUE(v["z"].is_number_integer());
  EXPECT_TRUE(v["a"].is_number_float());
  EXPECT_TRUE(v["m"].is_number_unsigned());
  EXPECT_TRUE(v["n"].is_number_float());  // past 64 bits: nearest float
  EXPECT_EQ(v.begin().key(), "z");
}

TEST(PyJsonLoads, OwnExtensions) {
  // a UTF-8 byte-order mark is skipped, as json.loads does for bytes
  EXPECT_EQ(loads("\xEF\xBB\xBF{\"a\": 1}"), Json({{"a", 1}}));
  // a lone surrogate escape has no UTF-8 form
  EXPECT_EQ(loads(R"("\ud800A")"), Json("\xEF\xBF\xBD" "A"));
  auto message_of = [](const std::string& text) {
    try {
      loads(text);
    } catch (const JsonDecodeError& e) {
      return e.message();
    }
    return std::string("no error");
  };
  EXPECT_EQ(message_of("\"a\xff\""), "Invalid UTF-8 in string: line 1 column 3 (char 2)");
  EXPECT_EQ(message_of("\xff"), "Expecting value: line 1 column 1 (char 0)");
  // The limit is 1000 open levels: the 1001st bracket, at char 1000, is refused where it stands,
  // while exactly 1000 levels pass and give an outer array with one element.
  EXPECT_EQ(message_of(std::string(1001, '[')), "Maximum nesting depth exceeded: line 1 column 1001 (char 1000)");
  EXPECT_EQ(loads(std::string(1000, '[') + std::string(1000, ']')).size(), 1u);
}

// Damages a good text at random and accepts two outcomes: a JsonDecodeError, or a value that can
// be written and read again. Another exception type would leave the test body and fail it.
TEST(PyJsonLoads, DamagedInputOnlyEverRaisesDecodeError) {
  const std::string good = R"({"a": [1, -2.5e3, "한\u00e9\ud83d\ude00", null, true], "b": {"c": NaN}})";
  std::mt19937 random(42);
  for (int i = 0; i < 3000; ++i) {
    std::string text = good;
    // Three edits remove at most three bytes from a much longer text, so size() cannot reach zero
    // and the remainder below stays defined.
    for (int k = 0; k < 3; ++k) {
      std::size_t at = random() % text.size();
      // Overwrites a byte, drops one, or inserts one of nine structural and escape characters.
      // Working on bytes can cut 한 apart, which tries invalid UTF-8 as well as broken structure.
      switch (random() % 3) {
        case 0: text[at] = static_cast<char>(random() % 256); break;
        case 1: text.erase(at, 1); break;
        default: text.insert(at, 1, "{}[]\",:\\u"[random() % 9]); break;
      }
    }
    try {
      Json v = loads(text);
      // Texts are compared because the input holds a NaN, which is not equal to itself, so Json
      // equality would fail on a correct round trip.
      EXPECT_EQ(dumps(loads(dumps(v))), dumps(v)) << text;
    } catch (const JsonDecodeError&) {
    }
  }
}

// Given a path and a callback, loads passes the elements of the array at that path to the callback
// in order, as rvalues it may move from, and leaves an empty array in the result.
TEST(PyJsonLoads, AnArrayAtAPathIsHandedOutElementByElement) {
  const std::string text =
      R"({"rows": [1], "payload": {"rows": [[1, "a"], {"b": [2]}, NaN], "rest": {"rows": [9]}, "n": 1}, "tail": [3]})";
  std::vector<Json> seen;
  const auto keep = [&](Json&& row) { seen.push_back(std::move(row)); };
  // The path is a list of object keys from the root, so the rows arrays at the top level and under
  // rest do not match.
  const Json v = loads(text, {"payload", "rows"}, keep);
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0], Json::array({1, "a"}));
  EXPECT_EQ(seen[1], Json({{"b", Json::array({2})}}));
  EXPECT_TRUE(std::isnan(seen[2].get<double>()));
  // only that array is left empty; one of the same name elsewhere is kept
  Json whole = loads(text);
  whole["payload"]["rows"] = Json::array();
  EXPECT_EQ(dumps(v), dumps(whole));

  // a value at the path that is no array is kept; a path that leads nowhere changes nothing
  seen.clear();
  EXPECT_EQ(loads(R"({"payload": {"rows": {"x": [1]}}})", {"payload", "rows"}, keep),
            Json({{"payload", {{"rows", {{"x", Json::array({1})}}}}}}));
  // payload is an array here, and the path does not step into array elements.
  EXPECT_EQ(loads(R"({"payload": [{"rows": [1]}]})", {"payload", "rows"}, keep),
            Json({{"payload", Json::array({Json({{"rows", Json::array({1})}})})}}));
  EXPECT_TRUE(seen.empty());

  // errors are the same as without a path, after the rows read before them
  try {
    // 1 and 2 have reached the callback before the stray brace at char 28 raises the error, so a
    // caller must expect rows from a text that fails later.
    loads(R"({"payload": {"rows": [1, 2, }})", {"payload", "rows"}, keep);
    ADD_FAILURE() << "no error";
  } catch (const JsonDecodeError& e) {
    EXPECT_EQ(e.message(), "Expecting value: line 1 column 29 (char 28)");
  }
  EXPECT_EQ(seen.size(), 2u);
}

TEST(PyJsonLoads, RoundTrip) {
  const char* text =
      R"({"name": "삼성전자", "price": 71200, "change": -0.56, "tags": ["a", "b"], "nested": {"x": null, "y": true}})";
  Json v = loads(text);
  EXPECT_EQ(dumps_sorted_unicode(v),
            R"({"change": -0.56, "name": "삼성전자", "nested": {"x": null, "y": true}, "price": 71200, "tags": ["a", "b"]})");
  // dumps without sorting is used for reading back, and the indented form below must give an equal
  // value too, since whitespace between tokens carries no meaning.
  EXPECT_EQ(loads(dumps(v)), v);
  DumpOptions pretty;
  pretty.indent = 2;
  EXPECT_EQ(loads(dumps(v, pretty)), v);
}

}  // namespace
}  // namespace priceloom::pyjson
