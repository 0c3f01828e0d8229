/*
 * Checks the pattern search that pulls facts out of filing text. Each category has its own list of
 * patterns; its hits are counted in full, and a few are shown with a position and a snippet.
 * Categories with no shown hit are listed under `unconfirmed`. The dilution and contract functions
 * search different sets of categories, and extract_facts takes the set and the number of shown
 * hits directly.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "us/us_filings_facts.h"

namespace priceloom::us {
namespace {

// Collects positions in the order the hits are shown, so the tests can check order as well as
// choice.
std::vector<std::int64_t> positions(const Json& category) {
  std::vector<std::int64_t> out;
  for (const auto& h : category["shown"]) out.push_back(h["pos"]);
  return out;
}

// Shown places are filled pattern by pattern, and the chosen hits are then sorted by position. The
// opening sentence is 29 characters and each repeat 31, so "conversion price" starts at 33, 64, 95
// and so on. The convertible-notes hit at 10 counts towards the total of 6 but gets no place.
TEST(ExtractFacts, FirstPatternFillsThePlacesThenTextOrder) {
  std::string text = "We issued convertible notes. ";
  for (int i = 0; i < 5; ++i) text += "The conversion price is fixed. ";
  Json r = extract_dilution_facts(text);
  const Json& conv = r["found"]["잠재발행_전환"];
  EXPECT_EQ(conv["total_matches"], 6);
  // the three conversion-price hits, not the earlier convertible-notes one
  EXPECT_THAT(positions(conv), ::testing::ElementsAre(33, 64, 95));
  EXPECT_EQ(r["unconfirmed"], Json::array({"기본주식수", "확정발행", "잠재발행_워런트", "리픽싱_조정", "자금용도"}));
}

TEST(ExtractFacts, SnippetWindowAndEllipses) {
  std::string text = std::string(100, 'a') + " full ratchet " + std::string(400, 'b');
  Json hit = extract_dilution_facts(text)["found"]["리픽싱_조정"]["shown"][0];
  // The match covers 101 to 113, so the window would start before the text and ends at 273. The
  // b's begin at 114, which leaves 159 of them.
  EXPECT_EQ(hit["pos"], 101);
  // starts at 0 without an ellipsis, cut 160 after the match's end
  EXPECT_EQ(hit["snippet"], std::string(100, 'a') + " full ratchet " + std::string(159, 'b') + "…");
  std::string tail = std::string(400, 'c') + " full ratchet";
  // The match starts at 401 and the window at 241: 159 c's and the blank make up the 160
  // characters before it.
  Json hit2 = extract_dilution_facts(tail)["found"]["리픽싱_조정"]["shown"][0];
  EXPECT_EQ(hit2["snippet"], "…" + std::string(159, 'c') + " full ratchet");
  // positions and windows count code points
  std::string korean;
  for (int i = 0; i < 200; ++i) korean += "가";
  korean += "price reset";
  Json hit3 = extract_dilution_facts(korean)["found"]["리픽싱_조정"]["shown"][0];
  // Each syllable takes three bytes in UTF-8, so a byte offset would be 600 here.
  EXPECT_EQ(hit3["pos"], 200);
  std::string want = "…";
  for (int i = 0; i < 160; ++i) want += "가";
  EXPECT_EQ(hit3["snippet"], want + "price reset");
}

TEST(ExtractFacts, PatternsAsWritten) {
  struct Case {
    const char* text;
    const char* category;
    bool contract;
    bool matches;
  };
  const std::vector<Case> cases = {
      {"The Conversion\nPrice shall be", "잠재발행_전환", false, true},
      {"the aggregate value of the shares. More text", "계약금액", true, true},
      {"a $1,250,000 purchase order", "계약금액", true, true},
      {"$2.5 million supply agreement", "계약금액", true, true},
      {"a take-or-pay clause", "최소구매", true, true},
      {"a take or pay clause", "최소구매", true, true},
      {"a take+or+pay clause", "최소구매", true, true},
      {"effective through December 31, 2026", "기간", true, true},
      {"effective through Dec. 31, 2026", "기간", true, false},
      {"effective through December 31, 1999", "기간", true, false},
      {"pricing [***] per unit", "상대방_비공개", true, true},
      {"pricing [] per unit", "상대방_비공개", true, false},
      {"the customer has not been disclosed", "상대방_비공개", true, true},
      {"1,000 shares of our Class A common stock were issued and outstanding", "기본주식수", false, true},
      {"antidilution protection", "리픽싱_조정", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Json r = c.contract ? extract_contract_facts(c.text) : extract_dilution_facts(c.text);
    // Rows with `matches` false check that the category is absent, which guards against patterns
    // that are too wide. Line breaks between words are accepted, while the abbreviated month, the
    // year 1999 and empty brackets are not.
    EXPECT_EQ(r["found"].contains(c.category), c.matches);
  }
  // the aggregate-value match stops before the period and counts once
  Json agg = extract_contract_facts("the aggregate value of the shares. More text")["found"]["계약금액"];
  EXPECT_EQ(agg["total_matches"], 1);
}

// A match in one category doesn't use up the text for the others.
TEST(ExtractFacts, OneSentenceCountsInEveryCategoryItMatches) {
  Json r = extract_dilution_facts("The conversion price is subject to adjustment.");
  EXPECT_EQ(r["found"]["잠재발행_전환"]["total_matches"], 1);
  EXPECT_EQ(r["found"]["리픽싱_조정"]["total_matches"], 1);
}

TEST(ExtractFacts, MaxPerCategory) {
  const std::string text = "exercise price; exercisable; warrants to purchase; exercise price";
  Json one = extract_facts(text, DILUTION_PATTERNS, 1);
  EXPECT_EQ(one["found"]["잠재발행_워런트"]["total_matches"], 4);
  EXPECT_EQ(one["found"]["잠재발행_워런트"]["shown"].size(), 1u);
  // first found (warrants-to-purchase pattern comes first), then text order
  Json three = extract_facts(text, DILUTION_PATTERNS, 3);
  // The four hits start at 0, 16, 29 and 51. "exercisable" at 16 is the one left out, although it
  // comes before two of the shown hits in the text.
  EXPECT_THAT(positions(three["found"]["잠재발행_워런트"]), ::testing::ElementsAre(0, 29, 51));
  Json none = extract_facts(text, DILUTION_PATTERNS, 0);
  // With no places to fill, a category counts as unconfirmed even though its patterns match.
  EXPECT_TRUE(none["found"].empty());
  EXPECT_EQ(none["unconfirmed"].size(), 6u);
}

// Empty text is valid input and gives an empty `found`, with the unconfirmed names in the order of
// the pattern set.
TEST(ExtractFacts, NothingFoundListsEveryCategory) {
  EXPECT_EQ(extract_contract_facts("").dump(),
            R"({"found":{},"unconfirmed":["계약금액","기간","해지조항","최소구매","상대방_비공개"]})");
  EXPECT_EQ(extract_dilution_facts("nothing relevant here")["unconfirmed"].size(), 6u);
  EXPECT_EQ(DILUTION_PATTERNS.size(), 6u);
  EXPECT_EQ(CONTRACT_PATTERNS.size(), 5u);
}

}  // namespace
}  // namespace priceloom::us
