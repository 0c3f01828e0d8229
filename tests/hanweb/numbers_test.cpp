/*
 * Pins down how number text from the portal is read, by running tables of inputs through each
 * reader. The lenient readers num, num_int and rate_text hand back a caller's default when text is
 * unreadable, while price throws and parse_int_strict gives an empty result. signed_rate works on
 * a whole row, since the sign can sit in a separate field. The tests share no state and can run in
 * any order.
 */
#include <gtest/gtest.h>

#include "hanweb/numbers.h"
#include "platform/error.h"

namespace priceloom::hanweb {
namespace {

const Json kNull = nullptr;

// One table for the four lenient readers: input, num, num_int, rate_text.
struct Case {
  // One input carries three expectations, so the readers cannot drift apart on what counts as
  // readable.
  Json input;
  Json num;       // expected num(), null when unreadable
  Json num_int;   // expected num_int()
  std::string rate;  // expected rate_text()
};

// Fractions are cut toward zero, so "-3.9" gives -3 and not -4. rate_text takes its sign before
// rounding: "-0.001" prints as "-0.00%", although num_int gives 0 for it.
TEST(NumberReaders, ReadDisplayTextOrGiveNull) {
  const std::vector<Case> cases = {
      {"259,500", 259500.0, 259500, "+259500.00%"},
      {"+3,643,746", 3643746.0, 3643746, "+3643746.00%"},
      {"46.65%", 46.65, 46, "+46.65%"},
      {" 1,234 ", 1234.0, 1234, "+1234.00%"},
      {"\u3000" "12\u00a0", 12.0, 12, "+12.00%"},  // Unicode white space trims as in Python
      {"0", 0.0, 0, "+0.00%"},
      {"-0.5", -0.5, 0, "-0.50%"},
      {"3.9", 3.9, 3, "+3.90%"},
      {"-3.9", -3.9, -3, "-3.90%"},
      {"+1,500", 1500.0, 1500, "+1500.00%"},
      {"7.69", 7.69, 7, "+7.69%"},
      {"-3.14", -3.14, -3, "-3.14%"},
      {"-0.001", -0.001, 0, "-0.00%"},
      {"1e3", 1000.0, 1000, "+1000.00%"},
      {".5", 0.5, 0, "+0.50%"},
      {"5.", 5.0, 5, "+5.00%"},
      {42, 42.0, 42, "+42.00%"},
      {2.5, 2.5, 2, "+2.50%"},
      // unreadable: null, never 0
      {"N/A", kNull, kNull, ""},
      {"-", kNull, kNull, ""},
      {"", kNull, kNull, ""},
      {"   ", kNull, kNull, ""},
      {kNull, kNull, kNull, ""},
      {"abc", kNull, kNull, ""},
      {"1 234", kNull, kNull, ""},
      {true, kNull, kNull, ""},
      {false, kNull, kNull, ""},
      // no strtod leniency
      {"0x1A", kNull, kNull, ""},
      {"inf", kNull, kNull, ""},
      {"nan", kNull, kNull, ""},
      {"1e999", kNull, kNull, ""},
      {"--5", kNull, kNull, ""},
      {"1e", kNull, kNull, ""},
      {".", kNull, kNull, ""},
      {"١٢", kNull, kNull, ""},  // digits of another script
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input.dump());
    EXPECT_EQ(num(c.input, nullptr), c.num);
    // Json treats 42 and 42.0 as equal, so the comparison above would also pass on an integer. The
    // type needs its own check.
    if (c.num.is_number()) {
      EXPECT_TRUE(num(c.input, nullptr).is_number_float());
    }
    Json as_int = num_int(c.input, nullptr);
    EXPECT_EQ(as_int, c.num_int);
    if (!c.num_int.is_null()) {
      EXPECT_TRUE(as_int.is_number_integer());
    }
    EXPECT_EQ(rate_text(c.input), c.rate);
  }
}

TEST(NumberReaders, DefaultsComeBackExactlyAsPassed) {
  for (const Json& unreadable : {Json("N/A"), Json("-"), Json(""), Json(nullptr), Json("x")}) {
    EXPECT_EQ(num(unreadable, 0), Json(0));
    // An integer default must stay an integer; equality with 0 alone would not show a change to
    // 0.0.
    EXPECT_TRUE(num_int(unreadable, 0).is_number_integer());
    EXPECT_EQ(num_int(unreadable, ""), Json(""));
    EXPECT_EQ(rate_text(unreadable, "-"), "-");
  }
  // a readable zero is zero, not the default
  EXPECT_EQ(num("0", 7), Json(0.0));
}

// Codes 4 and 5, as text or number, make the ratio negative. They set the sign and do not flip it,
// so "-3.14" with code 5 stays "-3.14%". Code 2 leaves "-1" negative, and zero prints as "+0.00%"
// even with code 5.
TEST(NumberReaders, SignedRateFollowsTheDirectionCode) {
  struct R {
    Json row;
    std::string expected;
  };
  const std::vector<R> cases = {
      {{{"fluctuationsRatio", "3.14"}, {"compareToPreviousPrice", {{"code", "5"}}}}, "-3.14%"},
      {{{"fluctuationsRatio", "3.14"}, {"compareToPreviousPrice", {{"code", "4"}}}}, "-3.14%"},
      {{{"fluctuationsRatio", "3.14"}, {"compareToPreviousPrice", {{"code", 5}}}}, "-3.14%"},
      {{{"fluctuationsRatio", "3.14"}, {"compareToPreviousPrice", {{"code", "2"}}}}, "+3.14%"},
      {{{"fluctuationsRatio", "3.14"}}, "+3.14%"},
      {{{"fluctuationsRatio", "3.14"}, {"compareToPreviousPrice", nullptr}}, "+3.14%"},
      {{{"fluctuationsRatio", "-3.14"}, {"compareToPreviousPrice", {{"code", "5"}}}}, "-3.14%"},
      {{{"fluctuationsRatio", "-1"}, {"compareToPreviousPrice", {{"code", "2"}}}}, "-1.00%"},
      {{{"fluctuationsRatio", "0"}, {"compareToPreviousPrice", {{"code", "5"}}}}, "+0.00%"},
      {{{"compareToPreviousPrice", {{"code", "5"}}}}, ""},
      {{{"fluctuationsRatio", "N/A"}}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.row.dump());
    EXPECT_EQ(signed_rate(c.row), c.expected);
  }
}

TEST(NumberReaders, PriceIsIntegerWhenWholeAndRefusesDisplayText) {
  EXPECT_EQ(price("500"), Json(500));
  EXPECT_TRUE(price("500").is_number_integer());
  EXPECT_TRUE(price("100.0").is_number_integer());
  EXPECT_EQ(price(" 100.0 "), Json(100));
  EXPECT_EQ(price("2650.35"), Json(2650.35));
  EXPECT_TRUE(price("2650.35").is_number_float());
  EXPECT_EQ(price(812.0), Json(812));
  // "259,500" is readable to num but refused here, so display text cannot pass as a raw price.
  for (const Json& bad : {Json("259,500"), Json(""), Json("abc"), Json(nullptr), Json("inf"), Json("0x10")}) {
    SCOPED_TRACE(bad.dump());
    EXPECT_THROW(price(bad), InvalidValueError);
  }
}

// Grouping commas, a sign and outer blanks are accepted. "1.0" is refused although it is whole,
// and twenty nines are refused because they exceed 64 bits.
TEST(NumberReaders, ParseIntStrictRefusesFractionsAndPercent) {
  struct S {
    Json input;
    Json expected;
  };
  const std::vector<S> cases = {
      {"+1,234", 1234},  {"-1,234", -1234}, {"0", 0},          {" 12 ", 12},     {"", nullptr},
      {"-", nullptr},    {"1.5", nullptr},  {"1.0", nullptr},  {"12%", nullptr}, {nullptr, nullptr},
      {"1 2", nullptr},  {"abc", nullptr},  {"99999999999999999999", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input.dump());
    auto v = parse_int_strict(c.input);
    // The optional result becomes null, so one expected column covers both numbers and refusals.
    EXPECT_EQ(v ? Json(*v) : Json(nullptr), c.expected);
  }
}

}  // namespace
}  // namespace priceloom::hanweb
