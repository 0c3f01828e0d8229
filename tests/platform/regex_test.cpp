/*
 * Holds Regex to the behaviour of Python's re module in pattern syntax, flags, groups, empty
 * matches, replacement templates and splitting. A pattern is compiled once by the constructor and
 * then used through const calls, also from several threads at once. Bad patterns and templates
 * raise RegexError, while asking a match for a group the pattern doesn't have raises
 * std::out_of_range.
 */
#include "platform/regex.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace priceloom {
namespace {

// Copies just the whole-match text, so an empty match shows up as an empty string and still
// counts.
std::vector<std::string> all_text(const Regex& re, std::string_view s) {
  std::vector<std::string> out;
  for (const auto& m : re.find_all(s)) out.push_back(m.str());
  return out;
}

TEST(Regex, SearchMatchFullmatchAndGroups) {
  const Regex re(R"((?P<code>\d{6})\s*(?P<name>\w+)?)");
  auto m = re.search("종목: 005930 삼성전자 끝");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->str(), "005930 삼성전자");
  EXPECT_EQ(m->group("code"), "005930");
  EXPECT_EQ(m->group(2), "삼성전자");
  // Offsets are bytes, not characters: the four characters before the code take 8 bytes.
  EXPECT_EQ(m->start(1), std::string("종목: ").size());
  // Group 0, the whole match, is counted as well, so two groups give 3 and the highest valid index
  // is 2.
  EXPECT_EQ(m->size(), 3u);
  EXPECT_THROW((void)m->group("nope"), std::out_of_range);
  EXPECT_THROW((void)m->group(3), std::out_of_range);

  // A group that exists but took no part is no error: group gives nullopt, str an empty string and
  // start npos.
  auto unmatched = re.search("123456");
  ASSERT_TRUE(unmatched);
  EXPECT_EQ(unmatched->group("name"), std::nullopt);
  EXPECT_EQ(unmatched->str(2), "");
  EXPECT_EQ(unmatched->start(2), std::string::npos);

  EXPECT_FALSE(re.match("x 005930"));
  // match anchors at the given offset, here 2, where the digits begin.
  EXPECT_TRUE(re.match("x 005930", 2));
  // The first alternative matches only "a", so fullmatch has to go on to the second instead of
  // giving up.
  EXPECT_TRUE(Regex("a|ab").fullmatch("ab"));
  EXPECT_FALSE(Regex("a").fullmatch("ab"));
  EXPECT_FALSE(Regex("^b").search("ab", 1));  // ^ is the real start, as in Python
}

TEST(Regex, UnicodeClassesFlagsAndPythonSyntax) {
  struct Case {
    const char* pattern;
    unsigned flags;
    const char* subject;
    bool found;
  };
  const std::vector<Case> cases = {
      {R"(^\w+$)", 0, "한글abc", true},
      {R"(^\d+$)", 0, "١٢٣", true},          // Unicode digits, as Python's \d
      {R"(\s)", 0, "a\u3000b", true},         // ideographic space
      {R"(^abc$)", Regex::kIgnoreCase, "ABC", true},
      {R"(^b$)", 0, "a\nb", false},
      {R"(^b$)", Regex::kMultiline, "a\nb", true},
      {R"(a.b)", 0, "a\nb", false},
      {R"(a.b)", Regex::kDotAll, "a\nb", true},
      {R"(a b # comment)", Regex::kVerbose, "ab", true},
      {R"(abc\Z)", 0, "abc\n", false},        // Python's \Z is the very end
      {R"(abc$)", 0, "abc\n", true},
      {R"(^x{,2}$)", 0, "xx", true},
      {R"(^x{,2}$)", 0, "xxx", false},
      {R"(\uAC00\U0001F600)", 0, "가😀", true},
      {R"((?<=\d{3})원)", 0, "100원", true},   // look-behind
      {R"((?P<q>['"]).*?(?P=q))", 0, "say 'hi'", true},
  };
  // Each case builds its own Regex, since flags are fixed at construction. Among the Python
  // spellings, {,2} means zero to two, so xx matches and xxx doesn't.
  for (const auto& c : cases) {
    EXPECT_EQ(Regex(c.pattern, c.flags).contains(c.subject), c.found) << c.pattern << " on " << c.subject;
  }
}

TEST(Regex, BadPatternThrowsWithPcreMessage) {
  try {
    Regex bad("(unclosed");
    FAIL();
  } catch (const RegexError& e) {
    // "error" is the class name under which Python's re reports a bad pattern.
    EXPECT_EQ(e.type_name(), "error");
    EXPECT_NE(std::string(e.what()).find("missing closing parenthesis"), std::string::npos) << e.what();
  }
  EXPECT_THROW(Regex("[z-a]"), RegexError);
}

TEST(Regex, FindAllAndSubFollowPythonEmptyMatchRules) {
  // outputs of Python's re.findall / re.sub
  EXPECT_EQ(all_text(Regex("|a"), "a"), (std::vector<std::string>{"", "a", ""}));
  // After "ab" there is an empty match at offset 2, before the space; then come "cd" and an empty
  // match at the end.
  EXPECT_EQ(all_text(Regex(R"(\w*)"), "ab cd"), (std::vector<std::string>{"ab", "", "cd", ""}));
  EXPECT_EQ(all_text(Regex("x*"), "가나"), (std::vector<std::string>{"", "", ""}));  // advances a whole character
  // The two dashes before d come from the replaced x and from the empty match directly after it.
  EXPECT_EQ(Regex("x*").sub("-", "abxd"), "-a-b--d-");
  EXPECT_EQ(Regex(",").sub(";", "a,b,c", 1), "a;b,c");

  const Regex date(R"((?P<y>\d{4})-(\d\d)-(\d\d))");
  struct Case {
    const char* repl;
    const char* out;
  };
  // Groups can be named by number or by name. Escapes such as \n are turned into their character,
  // while \& keeps its backslash.
  const std::vector<Case> cases = {
      {R"(\3/\2/\1)", "on 16/12/2026."},
      {R"(\g<y>\g<2>\g<3>)", "on 20261216."},
      {R"([\\\n])", "on [\\\n]."},
      {R"(\&)", "on \\&."},
  };
  for (const auto& c : cases) EXPECT_EQ(date.sub(c.repl, "on 2026-12-16."), c.out) << c.repl;
  EXPECT_EQ(Regex("(a)|b").sub(R"([\1])", "ab"), "[a][]");  // unmatched group: empty
  // In order: a missing group number, an unknown name, an unknown letter escape, a lone backslash
  // and an unclosed reference.
  for (const char* bad : {R"(\4)", R"(\g<nope>)", R"(\q)", "\\", R"(\g<1)"}) {
    EXPECT_THROW(date.sub(bad, "2026-12-16"), RegexError) << bad;
  }
  EXPECT_EQ(Regex(R"(\d+)").sub([](const Regex::Match& m) { return "<" + m.str() + ">"; }, "a1b22"), "a<1>b<22>");
}

// Matches handed on one by one are the matches find_all lists, in order, with their groups and
// places; the caller stops the walk when it has what it needs.
TEST(Regex, ForEachWalksTheMatchesFindAllListsAndStopsWhenAsked) {
  struct Case {
    const char* pattern;
    const char* subject;
  } cases[] = {{"|a", "a"}, {R"(\w*)", "ab cd"}, {"x*", "가나"}, {R"((\d+)-(\d+)?)", "1-2 3- 45-6"}, {"z", "abc"}};
  // Both lists record text, last group and start offset. In a pattern without groups the last
  // group is group 0, so the whole match is simply written twice.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pattern);
    const Regex re(c.pattern);
    std::vector<std::string> listed, walked;
    for (const auto& m : re.find_all(c.subject))
      listed.push_back(m.str() + "|" + m.str(m.size() - 1) + "@" + std::to_string(m.start()));
    re.for_each(c.subject, [&](const Regex::Match& m) {
      walked.push_back(m.str() + "|" + m.str(m.size() - 1) + "@" + std::to_string(m.start()));
      return true;
    });
    EXPECT_EQ(walked, listed);
  }
  std::vector<std::string> first_two;
  Regex(R"(\d)").for_each("1a2b3c4", [&](const Regex::Match& m) {
    first_two.push_back(m.str());
    // Returning false ends the walk: after the second digit the size is 2, so 3 and 4 are never
    // handed on.
    return first_two.size() < 2;
  });
  EXPECT_EQ(first_two, (std::vector<std::string>{"1", "2"}));
}

TEST(Regex, SplitKeepsGroups) {
  using V = std::vector<std::string>;
  // Captured separators are put between the pieces. At ";" the group took no part, so an empty
  // string stands in its place and the list keeps its regular shape.
  EXPECT_EQ(Regex("(,)|;").split("a,b;c"), (V{"a", ",", "b", "", "c"}));
  EXPECT_EQ(Regex(R"(\s+)").split(" a  b "), (V{"", "a", "b", ""}));
  EXPECT_EQ(Regex(",").split("a,b,c", 1), (V{"a", "b,c"}));
  EXPECT_EQ(Regex("x*").split(""), (V{"", ""}));
}

TEST(Regex, LargeSubjectsAndThreads) {
  std::string big;
  for (int i = 0; i < 20000; ++i) big += "<td>1,234</td>\n";  // ~300 KB
  const Regex cell(R"(<td>([\d,]+)</td>)");
  EXPECT_EQ(cell.find_all(big).size(), 20000u);
  // The group repeats 20000 times here and the next pattern repeats 200000 times, so matching must
  // not run into a stack or backtracking limit.
  EXPECT_TRUE(Regex(R"(^(?:<td>[\d,]+</td>\s)+$)").fullmatch(big));
  EXPECT_TRUE(Regex(R"((?:a|b)*c)").contains(std::string(200000, 'a') + "c"));

  std::vector<std::thread> threads;
  // Sized before any thread starts, so nothing is reallocated; each thread writes only its own
  // slot, and the counts are read after the joins.
  std::vector<std::size_t> counts(4);
  for (std::size_t t = 0; t < counts.size(); ++t) {
    threads.emplace_back([&, t] { counts[t] = cell.find_all(big).size(); });
  }
  for (auto& th : threads) th.join();
  for (auto c : counts) EXPECT_EQ(c, 20000u);
}

TEST(Regex, InvalidUtf8SubjectDoesNotThrow) {
  // A bad byte must not hide the text behind it. The literal is in two parts because b would
  // otherwise be read as another hex digit.
  EXPECT_TRUE(Regex("b").contains("a\xFF" "b"));
}

}  // namespace
}  // namespace priceloom
