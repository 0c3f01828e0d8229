/*
 * Tests how a filing document becomes plain text and how keywords are found and shown in it.
 * html_to_text strips the markup, find_all_matches returns positions in the lower-cased text, and
 * match_snippets takes those positions to cut marked excerpts from the original text. Positions
 * count code points throughout, which matters for Korean text and for letters that grow when
 * lower-cased. A generated document of a megabyte then goes through these steps and through the
 * fact extractors.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/pytext.h"
#include "sec_fixture.h"

namespace priceloom::us {
namespace {

using namespace sectest;
using ::testing::ElementsAre;

// Script and style blocks go with their content before single tags are removed, or their code
// would remain as text. Some closing tags and br become line breaks, other tags a blank; runs of
// blanks and empty lines then shrink to one. In the table case two tags between the cells leave
// two blanks, which become the one in "1 2".
TEST(HtmlToText, StepsRunInOrder) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"A<br>B", "A\nB"},
      {"<p>A</p><p>B</p>", "A\n B"},  // the blank of the second opening tag stays
      {"A<br><br/><BR >B", "A\nB"},
      {"A<br> <br>B", "A\nB"},
      {"<table><tr><td>1</td><td>2</td></tr></table>", "1 2"},
      {"x<script type=\"t\">if (a < b) { c(); }</script>y", "x y"},
      {"x<STYLE>p{}</style>y<script>1</SCRIPT>z", "x y z"},
      {"x<style>p{}</style >y", "x p{} y"},  // no closing tag of the exact form: only the tags go
      {"&lt;b&gt;", "<b>"},  // decoded after tags were removed: stays text
      {"A&nbsp;&nbsp;B", "A\u00a0\u00a0B"},
      {"A<br>&nbsp;<br>B", "A\nB"},  // a line of a no-break space only is removed
      {"\n\n  A \t\f B  \n\n", "A B"},
      {"a\r\nb", "a \nb"},
      {"<div>one</div>\n\n\n<li>two", "one\n two"},
      {"&#65;&#x42;&amp;&copy", "AB&\u00a9"},
      {"", ""},
  };
  for (const auto& [html, text] : cases) EXPECT_EQ(html_to_text(html), text) << html;
}

TEST(FindAllMatches, CaseFoldedNonOverlapping) {
  // The second hit starts at 12: seven letters, a blank, three letters and a blank come before it.
  EXPECT_THAT(find_all_matches("Revenue and REVENUE", "revenue"), ElementsAre(0, 12));
  // The search goes on after the end of a hit, so the overlapping one at 1 is not reported.
  EXPECT_THAT(find_all_matches("aaaa", "aa"), ElementsAre(0, 2));
  EXPECT_TRUE(find_all_matches("text", "").empty());
  EXPECT_TRUE(find_all_matches("text", "absent").empty());
  // positions count code points, not bytes
  EXPECT_THAT(find_all_matches("매출 revenue 매출", "매출"), ElementsAre(0, 11));
}

TEST(MatchSnippets, ContextMarksAndEllipses) {
  std::string text(1000, 'x');
  text.replace(500, 7, "Keyword");
  Json s = match_snippets(text, "keyword", {500});
  ASSERT_EQ(s.size(), 1u);
  EXPECT_EQ(s[0]["pos"], 500);
  // The context is 300 code points on each side, here 200 to 500 and 507 to 807 of 1000, so both
  // ends are cut and get an ellipsis. The marked word keeps the spelling of the text, not that of
  // the query.
  EXPECT_EQ(s[0]["snippet"], "…" + std::string(300, 'x') + "**Keyword**" + std::string(300, 'x') + "…");

  Json edge = match_snippets("  Revenue grew. ", "revenue", {2});
  EXPECT_EQ(edge[0]["snippet"], "**Revenue** grew.");  // no ellipsis at either end, body trimmed

  // Positions are taken as given: a repeated one yields a repeated snippet.
  Json twice = match_snippets("abcdefghij", "fg", {5, 5});
  ASSERT_EQ(twice.size(), 2u);
  EXPECT_EQ(twice[0], twice[1]);
  EXPECT_EQ(match_snippets("abc", "b", {}), Json::array());
}

TEST(MatchSnippets, CountsCodePoints) {
  std::string text = std::string(310, 'x');
  for (int i = 0; i < 310; ++i) text += "가";
  text += "매출";
  for (int i = 0; i < 310; ++i) text += "나";
  auto pos = find_all_matches(text, "매출");
  // 310 letters and 310 syllables precede the keyword. The 300 code points before it are therefore
  // all syllables; a window measured in bytes would hold only 100 of them.
  ASSERT_THAT(pos, ElementsAre(620));
  Json s = match_snippets(text, "매출", pos);
  std::string want = "…";
  for (int i = 0; i < 300; ++i) want += "가";
  want += "**매출**";
  for (int i = 0; i < 300; ++i) want += "나";
  want += "…";
  EXPECT_EQ(s[0]["snippet"], want);
}

TEST(MatchSnippets, PositionsPastALengthenedLowerCaseAreClamped) {
  // "İ" lower-cases to two code points, so positions in the lower-cased text run past the
  // original text's end.
  std::string text;
  for (int i = 0; i < 10; ++i) text += "İ";
  text += " revenue";
  auto pos = find_all_matches(text, "REVENUE");
  // Ten letters become 20 code points and the blank makes 21, while the original text has only 18.
  // The slice for the match is thus empty, which leaves "****" behind the whole text.
  ASSERT_THAT(pos, ElementsAre(21));
  Json s = match_snippets(text, "REVENUE", pos);
  ASSERT_EQ(s.size(), 1u);
  EXPECT_EQ(s[0]["pos"], 21);
  EXPECT_EQ(s[0]["snippet"], text + "****");
  // far outside, and negative positions, slice as Python does
  EXPECT_EQ(match_snippets(text, "x", {5000})[0]["snippet"], "…****");
  // Position -5 of six letters is "b". The text before it is "a", and the text after it runs from
  // -4 to the end.
  EXPECT_EQ(match_snippets("abcdef", "b", {-5})[0]["snippet"], "a**b**cdef");
  EXPECT_EQ(match_snippets("İİ", "İ", {1})[0]["snippet"], "İ**İ**");
}

TEST_F(SecTest, FetchFilingTextConvertsTheDocument) {
  // The folder is the CIK without zero-fill, followed by the accession number without its dashes.
  html_route("/Archives/edgar/data/42/000000004224000001/dex991.htm",
             "<html><body><p>Revenue rose&nbsp;10%.</p><p>Net proceeds of $5 million.</p></body></html>");
  EXPECT_EQ(fetch_filing_text(42, "0000000042-24-000001", "dex991.htm"), "Revenue rose\u00a010%.\n Net proceeds of $5 million.");
  auto e = expect_sec_error([] { fetch_filing_text(42, "0000000042-24-000001", "missing.htm"); });
  EXPECT_EQ(e.message(), "원문 조회 실패(missing.htm): 데이터 원천이 오류로 응답했어요(HTTP 404, HTTPStatusError).");
}

// A generated document of about 1 MB: tables, paragraphs, scripts, entities, an unclosed
// script near the end, and long runs without a period.
std::string big_document() {
  std::string html = "<html><head><style>p { color: red; }</style></head><body>";
  int i = 0;
  // Each round adds one table cell with the word Revenue, and the paragraph has none, so the
  // number of hits later equals the number of rounds.
  while (html.size() < (1u << 20)) {
    html += "<p>Item " + std::to_string(i) +
            ": the Company agreed to issue 1,000 shares of common stock at a conversion price of $1.25 &amp; warrants "
            "to purchase shares exercisable until December 31, 2027; the agreement may be terminated upon notice "
            "[***] with an aggregate value of $3,000,000 under the supply agreement</p>\n";
    html += "<table><tr><td>Revenue</td><td>" + std::to_string(i * 7) + "</td></tr></table>";
    if (i % 50 == 0) html += "<script>var a = 1 < 2;</script>";
    if (i % 97 == 0) html += std::string(5000, 'q');
    ++i;
  }
  // This tag has no end, so the search for one runs through all 20000 letters in vain.
  html += "<script>never closed " + std::string(20000, 'z');
  return html;
}

TEST(LargeDocument, EveryRegexCopesWithAMegabyte) {
  const std::string html = big_document();
  const std::string text = html_to_text(html);
  EXPECT_GT(text.size(), 500'000u);
  auto pos = find_all_matches(text, "revenue");
  EXPECT_GT(pos.size(), 1000u);
  // Needs at least FIND_MAX_MATCHES hits, or the end iterator would lie past the vector. The cut
  // is made here because match_snippets builds a snippet for each position it gets.
  std::vector<std::int64_t> first(pos.begin(), pos.begin() + FIND_MAX_MATCHES);
  EXPECT_EQ(match_snippets(text, "revenue", first).size(), static_cast<std::size_t>(FIND_MAX_MATCHES));
  Json dilution = extract_dilution_facts(text);
  EXPECT_TRUE(dilution["found"].contains("잠재발행_전환"));
  // total_matches counts hits over the whole document, so it goes far beyond a handful of shown
  // examples.
  EXPECT_GT(dilution["found"]["잠재발행_전환"]["total_matches"].get<int>(), 1000);
  Json contract = extract_contract_facts(text);
  EXPECT_TRUE(contract["found"].contains("상대방_비공개"));
  EXPECT_TRUE(contract["found"].contains("기간"));
  // the index-page parser on a big page of rows
  std::string page = "<table>";
  for (int r = 0; page.size() < (1u << 20); ++r)
    page += "<tr><td>" + std::to_string(r) + "</td><td>d</td><td><a href=\"/a/b/f" + std::to_string(r) +
            ".htm\">f</a></td><td>EX-99." + std::to_string(r) + "</td></tr>";
  // A last row that never closes must not cost the complete ones. A row takes about 90 bytes, so
  // the page holds over 11,000 of them, each with its own file name.
  page += "<tr><td>unclosed";
  EXPECT_GT(parse_filing_doc_types(page).size(), 10000u);
}

}  // namespace
}  // namespace priceloom::us
