/*
 * Pins down Decimal as a value that keeps its written digits and exponent through parsing,
 * multiplying and printing, yet compares by numeric value. The last test follows a figure from
 * text through to_json and the pyjson writers and back to Decimal, to show that no digits are lost
 * where a double could not hold them.
 */
#include "platform/decimal.h"
#include "platform/pyjson.h"

#include <gtest/gtest.h>

#include "platform/error.h"

namespace priceloom {
namespace {

TEST(Decimal, ParseAndSciString) {
  // text, to_sci_string (as Python's str(Decimal(text)))
  struct Case {
    const char* text;
    const char* sci;
  } cases[] = {
      {"0", "0"},         {"-0", "-0"},          {"1.50", "1.50"},       {"+12", "12"},
      {"  7.25 ", "7.25"}, {".5", "0.5"},        {"5.", "5"},            {"00012.3400", "12.3400"},
      {"1e3", "1E+3"},    {"1.5E+3", "1.5E+3"},  {"123e-2", "1.23"},     {"0.000001", "0.000001"},
      {"0.0000001", "1E-7"}, {"1E-7", "1E-7"},   {"-0.00", "-0.00"},     {"0E+2", "0E+2"},
      {"12345678901234567890123456789012345678", "12345678901234567890123456789012345678"},
      {"72100", "72100"}, {"-3.0e-8", "-3.0E-8"}, {"0.0", "0.0"},
  };
  // Trailing zeros survive, while leading zeros and a plus sign do not. As in Python, an exponent
  // is written when it is above zero or when the first digit lies below the sixth decimal place:
  // 0.000001 stays plain, 0.0000001 becomes 1E-7.
  for (const auto& c : cases) EXPECT_EQ(Decimal::parse(c.text).to_sci_string(), c.sci) << c.text;

  // The last text has 39 digits, one more than the longest accepted above.
  for (const char* bad : {"", " ", ".", "-", "1..2", "1e", "1e+", "abc", "1.2.3", "NaN", "Infinity", "1 2",
                          "0x10", "1e5x", "123456789012345678901234567890123456789"}) {
    EXPECT_THROW(Decimal::parse(bad), InvalidValueError) << bad;
  }
}

TEST(Decimal, MultiplyEqualityAndJson) {
  auto d = [](const char* t) { return Decimal::parse(t); };
  // Coefficients multiply and exponents add: 15 with exponent -1 times 2 gives 30 with exponent
  // -1, printed as 3.0.
  EXPECT_EQ((d("1.5") * d("2")).to_sci_string(), "3.0");
  EXPECT_EQ((d("-0.25") * d("4.00")).to_sci_string(), "-1.0000");
  EXPECT_EQ((d("1e3") * d("1e-3")).to_sci_string(), "1");
  EXPECT_EQ((d("-2") * d("-3")).to_sci_string(), "6");
  // The product of two 20-digit nines needs 40 digits, so it is refused rather than rounded.
  EXPECT_THROW(d("99999999999999999999") * d("99999999999999999999"), InvalidValueError);
  EXPECT_EQ(d("-7.5").abs().to_sci_string(), "7.5");

  EXPECT_EQ(d("1.0"), d("1.00"));
  EXPECT_EQ(d("100"), d("1E+2"));
  // Zero equals negative zero here, although printing keeps the sign.
  EXPECT_EQ(d("0"), d("-0.000"));
  EXPECT_FALSE(d("1.0") == d("-1.0"));
  EXPECT_FALSE(d("1.01") == d("1.1"));
  EXPECT_EQ(Decimal::from_int(-42), d("-42.0"));
  // INT64_MIN has no positive int64 counterpart, so taking its magnitude in that type would
  // overflow.
  EXPECT_EQ(Decimal::from_int(INT64_MIN).to_sci_string(), "-9223372036854775808");

  // A whole number within int64 becomes a JSON integer even when it was written with decimals or
  // an exponent.
  EXPECT_EQ(d("72100.00").to_json().dump(), "72100");
  EXPECT_TRUE(d("72100.00").to_json().is_number_integer());
  EXPECT_EQ(d("-5E+2").to_json().dump(), "-500");
  EXPECT_TRUE(d("0.5").to_json().is_number_float());
  EXPECT_DOUBLE_EQ(d("0.5").to_json().get<double>(), 0.5);
  EXPECT_TRUE(d("1E+30").to_json().is_number_float());
  EXPECT_DOUBLE_EQ(d("123.456").to_double(), 123.456);
}

TEST(Decimal, JsonKeepsFiguresADoubleWouldChange) {
  struct Case {
    const char* text;
    const char* written;  // by pyjson::dumps
    bool exact;           // kept as its text rather than a double
  } cases[] = {
      {"123456789.123456789", "123456789.123456789", true},
      {"99999999999999999999", "99999999999999999999", true},
      {"-99999999999999999999.5", "-99999999999999999999.5", true},
      {"0.10000000000000000001", "0.10000000000000000001", true},
      {"1.2345678901234567891E+30", "1.2345678901234567891E+30", true},
      {"1.23456789012345678E-30", "1.23456789012345678E-30", true},
      {"9223372036854775807", "9223372036854775807", false},  // int64 still a plain integer
      {"-9223372036854775808", "-9223372036854775808", false},
      {"9223372036854775808", "9223372036854775808", true},
      {"70100.5", "70100.5", false},
      {"187.50", "187.5", false},  // the same number, as the double writes it
      {"1E+30", "1e+30", false},
      {"1.5E+3", "1500", false},
      {"-0.0", "0", false},
  };
  // The exact text is kept only when the plain JSON number would write a different value. 187.50
  // may lose its zero because 187.5 is equal, but 9223372036854775808 is one past int64 and its
  // digits do not survive as a double.
  for (const auto& c : cases) {
    const Json j = Decimal::parse(c.text).to_json();
    EXPECT_EQ(pyjson::exact_number_text(j).has_value(), c.exact) << c.text;
    EXPECT_EQ(pyjson::dumps(j), c.written) << c.text;
    EXPECT_EQ(pyjson::dumps_compact(j), c.written) << c.text;
    // what is written reads back as the same figure
    EXPECT_EQ(Decimal::parse(pyjson::dumps(j)), Decimal::parse(c.text)) << c.text;
  }
  // past the range of a double there is no number a reader could take: refused
  EXPECT_THROW(Decimal::parse("1E+400").to_json(), pyjson::NonFiniteNumberError);
  // The largest double is near 1.8E+308. Parsing accepts the exponent, so the refusal comes from
  // to_json.
  EXPECT_THROW(Decimal::parse("-1E+400").to_json(), pyjson::NonFiniteNumberError);
}

}  // namespace
}  // namespace priceloom
