/*
 * Pins how loosely typed screener input turns into canonical values: choice words, exclusion
 * lists, minute periods, moving-average lists, merged condition sets and percent rates. Bad input
 * ends either in a refusal or in an empty result, and the tests keep the two apart. The refusal()
 * helper turns a ScreenerInputError into its message, which is mostly compared whole, so a change
 * to a wording, an alias or the alias order shows up here. resolve_conditions() is held to the
 * same canonical words and refusal texts as the single-word parsers.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>

#include "analytics/pattern_sieve_grammar.h"

namespace priceloom::analytics {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Runs `fn`, expecting a ScreenerInputError, and returns its message.
template <typename Fn>
std::string refusal(Fn&& fn) {
  try {
    fn();
  } catch (const ScreenerInputError& e) {
    return e.message();
  }
  // ADD_FAILURE records the failure without returning, which FAIL() can't do in a function that
  // returns a value. The empty string returned next then fails the caller's comparison as well.
  ADD_FAILURE() << "expected ScreenerInputError";
  return {};
}

// Walks the CHOICE_ALIASES table itself, so a word added there is covered without touching this
// test. A word listed under two entries of one kind would fail for one of them.
TEST(ScreenerGrammar, EveryCanonicalAndAcceptedWordMapsToItsCanonicalWord) {
  for (const auto& kind : CHOICE_ALIASES) {
    for (const auto& word : kind.words) {
      EXPECT_EQ(parse_choice(kind.kind, std::string(word.canonical), "x"), std::string(word.canonical));
      for (auto accepted : word.accepted) {
        EXPECT_EQ(parse_choice(kind.kind, std::string(accepted), "x"), std::string(word.canonical))
            << kind.kind << ": " << accepted;
      }
    }
  }
}

// Spaces, tabs, hyphens, underscores and letter case don't count in the match, nor does the
// full-width space in the last pair.
TEST(ScreenerGrammar, WordsMatchWhateverTheirSpacingPunctuationAndCase) {
  const std::pair<const char*, const char*> crosses[] = {
      {"Golden Cross", "골든크로스"}, {"golden-cross", "골든크로스"}, {"GOLDEN_CROSS", "골든크로스"},
      {"골크", "골든크로스"},         {" Dead\tCross ", "데드크로스"}, {"골든　크로스", "골든크로스"},
  };
  for (const auto& [raw, expected] : crosses) EXPECT_EQ(parse_cross(raw), expected) << raw;
  EXPECT_EQ(parse_macd_zone("0선 위"), "0선위");
  EXPECT_EQ(parse_macd_zone("0선_아래"), "0선아래");
  EXPECT_EQ(parse_trend("Rising"), "상승");
  EXPECT_EQ(parse_ma_order("혼조"), "뒤엉킴");
  EXPECT_EQ(parse_ma_order("BULLISH"), "정배열");
  EXPECT_EQ(parse_market("kospi"), "KOSPI");
  EXPECT_EQ(parse_market("유가 증권"), "KOSPI");
  EXPECT_EQ(parse_market(nullptr), "ALL");
  EXPECT_EQ(parse_market("All"), "ALL");
}

TEST(ScreenerGrammar, NoneWordsMeanNotGivenExceptForTheMarket) {
  for (const char* raw : {"", "없음", "None", "무관", "ANY", "상관 없음", "  "}) {
    EXPECT_EQ(parse_cross(raw), std::nullopt) << raw;
    EXPECT_EQ(parse_trend(raw), std::nullopt) << raw;
  }
  EXPECT_EQ(parse_cross(nullptr), std::nullopt);
  // The market has no none-words. Null is accepted as ALL, but an empty string is a value that
  // matches nothing and is refused.
  EXPECT_EQ(refusal([] { parse_market(""); }),
            "market 값은 KOSPI(코스피·유가증권·유가), KOSDAQ(코스닥), ALL(전체·전부·모두) 중 하나로 입력해 주세요 "
            "(입력한 값: \"\").");
  EXPECT_EQ(refusal([] { parse_market("없음", "시장"); }),
            "시장 값은 KOSPI(코스피·유가증권·유가), KOSDAQ(코스닥), ALL(전체·전부·모두) 중 하나로 입력해 주세요 "
            "(입력한 값: \"없음\").");
}

// The text lists the canonical word first and its accepted words in brackets. The same strings
// reappear inside the refusal messages, so changing one alias changes both.
TEST(ScreenerGrammar, ValuesTextPerKind) {
  EXPECT_EQ(choice_values_text("cross"), "골든크로스(골든·골크·golden), 데드크로스(데드·dead)");
  EXPECT_EQ(choice_values_text("trend"), "상승(상향·up·rising), 하락(하향·down·falling)");
  EXPECT_EQ(choice_values_text("macd_zone"), "0선위(위·0선위·above), 0선아래(아래·0선아래·below)");
  EXPECT_EQ(choice_values_text("ma_order"), "정배열(bullish), 역배열(bearish), 뒤엉킴(엉킴·혼조·mixed)");
  EXPECT_EQ(choice_values_text("market"), "KOSPI(코스피·유가증권·유가), KOSDAQ(코스닥), ALL(전체·전부·모두)");
  EXPECT_THROW(choice_values_text("colour"), std::invalid_argument);
}

TEST(ScreenerGrammar, RefusalNamesTheCallersArgumentAndQuotesTheRawValue) {
  EXPECT_EQ(parse_cross("골든", "macd"), "골든크로스");
  EXPECT_EQ(parse_cross("dead", "macd"), "데드크로스");
  EXPECT_EQ(refusal([] { parse_cross("상승", "macd"); }),
            "macd 값은 골든크로스(골든·골크·golden), 데드크로스(데드·dead) 중 하나로 입력해 주세요 (입력한 값: \"상승\").");
  EXPECT_EQ(refusal([] { parse_trend("Sideways"); }),
            "ma_trend 값은 상승(상향·up·rising), 하락(하향·down·falling) 중 하나로 입력해 주세요 (입력한 값: \"Sideways\").");
  EXPECT_EQ(refusal([] { parse_macd_zone("zero"); }),
            "macd_zone 값은 0선위(위·0선위·above), 0선아래(아래·0선아래·below) 중 하나로 입력해 주세요 (입력한 값: \"zero\").");
  EXPECT_EQ(refusal([] { parse_ma_order("up"); }),
            "ma_order 값은 정배열(bullish), 역배열(bearish), 뒤엉킴(엉킴·혼조·mixed) 중 하나로 입력해 주세요 (입력한 값: \"up\").");
  // it is an invalid-value error as well
  EXPECT_THROW(parse_cross("sideways"), InvalidValueError);
}

TEST(ScreenerGrammar, ExclusionLists) {
  const std::vector<std::string> all(EXCLUDE_KINDS.begin(), EXCLUDE_KINDS.end());
  // Null and the empty string are opposites here: null excludes every kind in the table, while an
  // empty string or bare commas exclude nothing.
  EXPECT_EQ(parse_exclude(nullptr), all);
  for (const char* raw : {"기본", "all", "ALL", "전부", "Default", " default "}) EXPECT_EQ(parse_exclude(raw), all) << raw;
  for (const char* raw : {"없음", "none", "NONE", "off", "", "   ", ",", " , , "}) {
    EXPECT_THAT(parse_exclude(raw), IsEmpty()) << raw;
  }
  EXPECT_THAT(parse_exclude("우선주, 스팩"), ElementsAre("우선주", "스팩"));
  EXPECT_THAT(parse_exclude("스팩,우선주,스팩"), ElementsAre("우선주", "스팩"));  // table order, once each
  EXPECT_THAT(parse_exclude("환기종목"), ElementsAre("투자주의환기종목"));
  EXPECT_THAT(parse_exclude("투자주의환기, 정리매매"), ElementsAre("정리매매", "투자주의환기종목"));

  const std::string tail =
      "쓸 수 있는 값: 관리종목, 우선주, 거래정지, 스팩, 리츠펀드, 시장경보, 정리매매, 투자주의환기종목 "
      "(전부 빼려면 \"기본\", 안 빼려면 \"없음\")";
  // 기본 stands for the whole set when it is the entire value. Inside a list it is looked up as an
  // ordinary item and refused.
  EXPECT_EQ(refusal([] { parse_exclude("기본,우선주"); }), "모르는 제외 항목입니다: \"기본\". " + tail);
  // Commas separate items and blanks don't, so this is looked up as one item. Blanks around an
  // item are trimmed before it is quoted.
  EXPECT_EQ(refusal([] { parse_exclude("우선주 스팩"); }), "모르는 제외 항목입니다: \"우선주 스팩\". " + tail);
  EXPECT_EQ(refusal([] { parse_exclude("우선주,  ETF "); }), "모르는 제외 항목입니다: \"ETF\". " + tail);
}

TEST(ScreenerGrammar, MinutePeriods) {
  const std::vector<std::string> allowed{"5m", "60m", "120m"};
  // Minutes and hours reduce to one spelling in minutes: 1h is 1 × 60 = 60m. Leading zeros are
  // dropped and full-width digits are read as digits.
  for (const char* raw : {"60m", "60분", "60분봉", "1시간", "1h", "60min", "60 M", "1시간봉", "060m", "６０분"}) {
    EXPECT_EQ(parse_refine(raw, allowed), "60m") << raw;
  }
  EXPECT_EQ(parse_refine("2h", allowed), "120m");
  EXPECT_EQ(parse_refine("5M", allowed), "5m");
  EXPECT_EQ(parse_refine(nullptr, allowed), std::nullopt);
  EXPECT_EQ(parse_refine("없음", allowed), std::nullopt);
  // The message lists the allowed periods by length, not in the caller's order: 60m, 5m, 30m
  // becomes 5m, 30m, 60m. Sorting them as text would put 30m before 5m.
  EXPECT_EQ(refusal([] { parse_refine("90분", {"60m", "5m", "30m"}); }),
            "refine 값은 5m, 30m, 60m 중 하나로 입력해 주세요 (\"60분\"처럼 입력해도 돼요. 입력한 값: \"90분\").");
  EXPECT_EQ(refusal([] { parse_refine("daily", {"60m"}, "refine_interval"); }),
            "refine_interval 값은 60m 중 하나로 입력해 주세요 (\"60분\"처럼 입력해도 돼요. 입력한 값: \"daily\").");
  // Twenty nines don't fit in a 64-bit integer. Such a value has to end in the ordinary refusal
  // with the raw text quoted, not in a wrapped number or another exception.
  EXPECT_EQ(refusal([] { parse_refine("99999999999999999999h", {"60m"}); }),
            "refine 값은 60m 중 하나로 입력해 주세요 (\"60분\"처럼 입력해도 돼요. 입력한 값: \"99999999999999999999h\").");
}

TEST(ScreenerGrammar, MovingAverageSets) {
  EXPECT_THAT(parse_ma_set("5,20,60"), ElementsAre(5, 20, 60));
  EXPECT_THAT(parse_ma_set(" 60, 5 ,20,5,, 20 "), ElementsAre(5, 20, 60));
  EXPECT_THAT(parse_ma_set("+2,240"), ElementsAre(2, 240));
  EXPECT_THAT(parse_ma_set(Json(20)), ElementsAre(20));

  struct Case {
    Json raw;
    // Goes in front of the message as "ma_set: ". Both nullopt and an empty string leave the
    // prefix out.
    std::optional<std::string_view> name;
    std::string message;
  };
  // Items are checked from left to right, each for being a whole number and then for the range 2
  // to 240: "5,300,a" stops at 300, while "5,a,300" stops at "a". A number out of range is shown
  // as parsed, so "0300" appears as 300, whereas text that isn't a number is quoted as typed.
  const Case cases[] = {
      {nullptr, std::nullopt, "이평선을 입력해 주세요 (예: \"5,20,60\")."},
      {"  ", "ma_set", "ma_set: 이평선을 입력해 주세요 (예: \"5,20,60\")."},
      {" , ,", "ma_set", "ma_set: 이평선을 입력해 주세요 (예: \"5,20,60\")."},
      {"5,a,300", "ma_set", "ma_set: 이평선은 숫자로 입력해 주세요 (예: \"5,20,60\") (입력한 값: \"a\")."},
      {"5.5", std::nullopt, "이평선은 숫자로 입력해 주세요 (예: \"5,20,60\") (입력한 값: \"5.5\")."},
      {"5,300,a", "", "이평선은 2~240 사이로 입력해 주세요 (입력한 값: 300)."},
      {"1", "ma_set", "ma_set: 이평선은 2~240 사이로 입력해 주세요 (입력한 값: 1)."},
      {"-5", "ma_set", "ma_set: 이평선은 2~240 사이로 입력해 주세요 (입력한 값: -5)."},
      {"0300", "ma_set", "ma_set: 이평선은 2~240 사이로 입력해 주세요 (입력한 값: 300)."},
      {"5,10,20,60,120,240", "ma_set", "ma_set: 이평선은 최대 5개까지 입력할 수 있어요 (입력한 개수: 6)."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(refusal([&] { parse_ma_set(c.raw, c.name); }), c.message) << c.raw.dump();
  }
  // the minute refinement's own list is read the same way and named in its messages
  EXPECT_THAT(parse_ma_set("20, 5", "refine_ma_set"), ElementsAre(5, 20));
  EXPECT_EQ(refusal([] { parse_ma_set("5,250", "refine_ma_set"); }),
            "refine_ma_set: 이평선은 2~240 사이로 입력해 주세요 (입력한 값: 250).");
  // repeats merge before the count
  EXPECT_THAT(parse_ma_set("5,10,20,60,120,5,10"), ElementsAre(5, 10, 20, 60, 120));
}

TEST(ScreenerGrammar, MovingAveragePairs) {
  EXPECT_EQ(parse_ma_pair("20,5"), std::make_pair(5, 20));
  EXPECT_EQ(refusal([] { parse_ma_pair("20"); }),
            "cross_ma 에는 이평선 2개를 입력해 주세요 (예: \"5,20\") (입력한 값: \"20\").");
  // Repeats merge before the count, so "5,5" holds one average and fails just as "20" does.
  EXPECT_EQ(refusal([] { parse_ma_pair("5,5"); }),
            "cross_ma 에는 이평선 2개를 입력해 주세요 (예: \"5,20\") (입력한 값: \"5,5\").");
  // Faults in the list itself give the texts of parse_ma_set() with cross_ma as the prefix; the
  // pair's own message is for a wrong count.
  EXPECT_EQ(refusal([] { parse_ma_pair(""); }), "cross_ma: 이평선을 입력해 주세요 (예: \"5,20,60\").");
  EXPECT_EQ(refusal([] { parse_ma_pair("5,x"); }),
            "cross_ma: 이평선은 숫자로 입력해 주세요 (예: \"5,20,60\") (입력한 값: \"x\").");
}

TEST(ScreenerGrammar, KindTestsAndBarsNeeded) {
  // The last character tells these codes apart: 5 and K mark a preferred share and 0 doesn't, even
  // with a letter earlier in the code as in 0197V0.
  EXPECT_TRUE(is_preferred_share("005935"));
  EXPECT_TRUE(is_preferred_share("00104K"));
  EXPECT_TRUE(is_preferred_share(" 005935 "));
  EXPECT_FALSE(is_preferred_share("005930"));
  EXPECT_FALSE(is_preferred_share("0197V0"));
  EXPECT_FALSE(is_preferred_share(""));
  EXPECT_FALSE(is_preferred_share(nullptr));
  EXPECT_TRUE(is_spac("하나금융스팩25호"));
  EXPECT_TRUE(is_spac("스팩"));
  EXPECT_FALSE(is_spac("삼성전자우"));
  EXPECT_FALSE(is_spac(nullptr));
  EXPECT_EQ(bars_needed({5, 20, 60}), 120);
  EXPECT_EQ(bars_needed({5, 20, 60}, 30), 130);
}

TEST(ScreenerGrammar, ResolveConditionsMergesPresetAndExplicitValues) {
  EXPECT_EQ(resolve_conditions(nullptr, Json::object()), Json::object());
  EXPECT_EQ(resolve_conditions("", Json::object()), Json::object());
  // An explicit value replaces the preset's at the same place in the object. Comparing dump() text
  // also checks the key order and that 3 stays 3 and doesn't become 3.0.
  EXPECT_EQ(resolve_conditions("정배열", {{"dist_center_max", 3}}).dump(),
            R"({"ma_order":"정배열","dist_center_max":3})");
  EXPECT_EQ(resolve_conditions(" 정배열 ", {{"ma_order", "무관"}}).dump(), R"({"dist_center_max":5.0})");
  // a null explicit value keeps the preset's; "없음" removes it
  EXPECT_EQ(resolve_conditions("정배열", {{"ma_order", nullptr}}).dump(), R"({"ma_order":"정배열","dist_center_max":5.0})");
  EXPECT_EQ(resolve_conditions(nullptr, {{"cross", "golden"}}).dump(), R"({"cross":"골든크로스"})");
  // preset keys first, then new explicit keys in their order, choice words canonical
  EXPECT_EQ(resolve_conditions("변동성수축", {{"rsi_max", 70}, {"contraction_max", 0.5}, {"macd", "dead"},
                                              {"macd_zone", "0선 위"}, {"ma_trend", "up"}})
                .dump(),
            R"({"volatility_pct_max":20.0,"contraction_max":0.5,"rsi_max":70,"macd":"데드크로스","macd_zone":"0선위","ma_trend":"상승"})");
  EXPECT_EQ(resolve_conditions("이평수렴", Json::object()).dump(),
            R"({"ma_spread_max":2.5,"volatility_pct_max":35.0,"contraction_max":1.0,"dist_center_max":3.0})");
}

TEST(ScreenerGrammar, ResolveConditionsRefusals) {
  EXPECT_EQ(refusal([] { resolve_conditions("급등", Json::object()); }),
            "모르는 프리셋입니다: \"급등\". 쓸 수 있는 값: 이평수렴, 정배열, 역배열, 변동성수축");
  // An empty preset means none, but a string of blanks is refused and quoted untrimmed, even
  // though blanks around a known name are ignored.
  EXPECT_EQ(refusal([] { resolve_conditions("  ", Json::object()); }),
            "모르는 프리셋입니다: \"  \". 쓸 수 있는 값: 이평수렴, 정배열, 역배열, 변동성수축");
  EXPECT_EQ(refusal([] { resolve_conditions(nullptr, {{"macd", "상승"}}); }),
            "macd 값은 골든크로스(골든·골크·golden), 데드크로스(데드·dead) 중 하나로 입력해 주세요 (입력한 값: \"상승\").");
  // the trend is checked before the cross
  EXPECT_THAT(refusal([] { resolve_conditions(nullptr, {{"cross", "bad"}, {"ma_trend", "bad"}}); }),
              ::testing::StartsWith("ma_trend 값은"));
}

TEST(ScreenerGrammar, RatePercent) {
  EXPECT_EQ(parse_rate_pct("+29.99%"), 29.99);
  EXPECT_EQ(parse_rate_pct("-6.35"), -6.35);
  EXPECT_EQ(parse_rate_pct(30.0), 30.0);
  EXPECT_EQ(parse_rate_pct(3), 3.0);
  EXPECT_EQ(parse_rate_pct("1,234.5"), 1234.5);
  EXPECT_EQ(parse_rate_pct(" 1e1 % "), 10.0);
  // Unreadable rates give an empty optional, not a refusal. JSON true must not pass as 1, and " %
  // " has no number left without its sign and blanks.
  for (const Json& raw : {Json(nullptr), Json(""), Json("N/A"), Json(" % "), Json(true), Json("1.2.3")}) {
    EXPECT_EQ(parse_rate_pct(raw), std::nullopt) << raw.dump();
  }
}

TEST(ScreenerGrammar, ReferenceChangeFromTheListPrice) {
  // The arguments are the close, the list price, the day's rate in percent and the volume. The
  // reference price is worked back from the list price: 29250 / 1.30 = 22500, and 29250 / 22500 -
  // 1 is 30%.
  const auto upper = reference_change_pct(29250, 29250, "+30.00%", 1000);
  ASSERT_TRUE(upper.has_value());
  EXPECT_NEAR(*upper, 30.0, 1e-9);
  // the change is measured from the bar's close, not the list price
  const auto from_close = reference_change_pct(29300, "29250", "30", "1000");
  ASSERT_TRUE(from_close.has_value());
  // About 30.22%, where the list price would give 30%. The price, rate and volume passed as
  // strings are read as numbers.
  EXPECT_NEAR(*from_close, (29300.0 / 22500.0 - 1) * 100, 1e-9);

  EXPECT_EQ(reference_change_pct(29250, 29250, "+30.00%", 0), std::nullopt);        // no trade today
  EXPECT_EQ(reference_change_pct(29250, 29250, "+30.00%", nullptr), std::nullopt);  // volume missing
  EXPECT_EQ(reference_change_pct(29250, 29250, nullptr, 1000), std::nullopt);
  EXPECT_EQ(reference_change_pct(29250, 0, "3", 1000), std::nullopt);
  EXPECT_EQ(reference_change_pct(0, 29250, "3", 1000), std::nullopt);
  // A rate of -100 makes the divisor 1 + rate / 100 zero, and a lower one makes it negative, so no
  // reference price can be worked back.
  EXPECT_EQ(reference_change_pct(100, 100, "-100", 1000), std::nullopt);
  EXPECT_EQ(reference_change_pct(100, 100, "-150.5", 1000), std::nullopt);
  EXPECT_EQ(reference_change_pct(29250, "29,250", "3", 1000), std::nullopt);  // not a plain number
  EXPECT_EQ(reference_change_pct(29250, 29250, "3", "1,000"), std::nullopt);
  EXPECT_EQ(reference_change_pct(29250, Json::array(), "3", 1000), std::nullopt);
  // the gap between the list price and the close: 1% is too far, 0.4% and exactly 0.5% pass
  EXPECT_EQ(reference_change_pct(101, 100, "1", 1000), std::nullopt);
  EXPECT_TRUE(reference_change_pct(100.4, 100, "1", 1000).has_value());
  EXPECT_TRUE(reference_change_pct(201, 200, "1", 1000).has_value());
  // The gap is 1.01 / 200 = 0.505%, just over the limit that 201 against 200 meets exactly.
  EXPECT_EQ(reference_change_pct(201.01, 200, "1", 1000), std::nullopt);
}

}  // namespace
}  // namespace priceloom::analytics
