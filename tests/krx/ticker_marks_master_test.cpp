// The stock master reader: line format, the sanity checks at their exact limits, and the JSON
// form of the record.
#include <gtest/gtest.h>

#include "krx/krx_fixture.h"
#include "krx/ticker_marks.h"

namespace priceloom::krx {
namespace {

using testing::flagged;
using testing::Line;
using testing::master_file;
using testing::master_line;

// Gives the error text, or "" when the file parses. Other exception types pass through and fail
// the calling test. The reason is written only on a format error, so after a success it still
// holds whatever the caller had in it.
std::string message_of(const std::string& raw, std::string_view market, std::string* reason = nullptr) {
  try {
    parse_master(raw, market);
  } catch (const ListingFormatError& e) {
    if (reason) *reason = e.reason();
    return e.message();
  }
  return "";
}

TEST(ParseMaster, ReadsCodesNamesAndFlagsFromTheEndOfEachLine) {
  // names of different lengths: the cells are found from the end of the line
  std::vector<Line> extra{
      {"900001", "정리될회사", {{56, 'Y'}}},
      {"900002", "아주긴이름의관리종목주식회사우선주", {{57, 'Y'}}},
      {"900003", "둘다", {{56, 'Y'}, {57, 'Y'}}},
      {"900004", "환기", {{30, 'Y'}}},
      {"900005", "멀쩡한회사", {}},
  };
  // 1795 plain lines and 5 extra ones make 1800 rows, inside the 1550 to 2100 that KOSDAQ allows.
  // A smaller file would fail the row count before any flag could be looked at.
  const MarketFlags f = parse_master(master_file("KOSDAQ", 1795, extra), "KOSDAQ");
  EXPECT_EQ(f.market, "KOSDAQ");
  EXPECT_EQ(f.rows, 1800);
  ASSERT_EQ(f.codes.size(), 3u);
  EXPECT_EQ(f.codes[0].first, "정리매매");
  EXPECT_EQ(f.codes[1].first, "관리종목");
  EXPECT_EQ(f.codes[2].first, "투자주의환기종목");
  // 900003 has both cells set and so appears under both labels.
  EXPECT_EQ(f.codes[0].second, (CodeSet{"900001", "900003"}));
  EXPECT_EQ(f.codes[1].second, (CodeSet{"900002", "900003"}));
  EXPECT_EQ(f.codes[2].second, (CodeSet{"900004"}));
  const std::vector<std::pair<std::string, std::string>> names{
      {"900001", "정리될회사"}, {"900002", "아주긴이름의관리종목주식회사우선주"}, {"900003", "둘다"}, {"900004", "환기"}};
  EXPECT_EQ(f.names, names);
  // Names are kept for flagged codes alone. 900005 counts as a row but carries no flag, so it has
  // no name here.
  EXPECT_FALSE(f.name_of("900005"));
  EXPECT_EQ(f.flags_of("900003"), (std::vector<std::string>{"정리매매", "관리종목"}));
  // No stamp was passed in, so neither the time nor the list day derived from it is set.
  EXPECT_FALSE(f.generated_at);
  EXPECT_FALSE(f.list_day);
  EXPECT_FALSE(f.from_last_good);
  EXPECT_EQ(f.days_behind, 0);
}

TEST(ParseMaster, KospiHasNoCautionLabelAndEveryLabelIsPresentWhenEmpty) {
  // KOSPI reads 61/62; a Y at the KOSDAQ caution position means nothing there
  const MarketFlags f =
      parse_master(master_file("KOSPI", 1800, {{"900001", "코스피", {{30, 'Y'}, {62, 'Y'}}}}), "KOSPI");
  ASSERT_EQ(f.codes.size(), 2u);
  EXPECT_EQ(f.codes[0].first, "정리매매");
  // A label without codes keeps its entry with an empty set, while a label the market does not
  // have gives a null pointer below. Callers must check for null before using the set.
  EXPECT_TRUE(f.codes[0].second.empty());
  EXPECT_EQ(f.codes[1].first, "관리종목");
  EXPECT_EQ(f.codes[1].second, CodeSet{"900001"});
  EXPECT_EQ(f.codes_of(CAUTION_ALERT), nullptr);
}

TEST(ParseMaster, LineLengthCodeWidthAndLineEnds) {
  const auto liq = std::map<std::size_t, char>{{56, 'Y'}};
  // tail + 21 bytes (empty name): skipped; tail + 22 (one-byte name): a row
  const std::string shortest = master_line("KOSDAQ", {"900001", "", liq});
  const std::string one_byte = master_line("KOSDAQ", {"900002", "A", liq});
  // The head of a line is 9 bytes of code and 12 of standard code, 21 in all, so 22 is the first
  // length that leaves room for a name.
  ASSERT_EQ(shortest.size(), 221u + 21);
  ASSERT_EQ(one_byte.size(), 221u + 22);
  std::string raw = master_file("KOSDAQ", 1800) + shortest + "\n" + one_byte + "\n";
  MarketFlags f = parse_master(raw, "KOSDAQ");
  // 1800 plain lines plus the one-byte name; the shortest line adds neither a row nor a flag,
  // although its cell says Y.
  EXPECT_EQ(f.rows, 1801);
  EXPECT_EQ(f.codes[0].second, CodeSet{"900002"});
  EXPECT_EQ(f.name_of("900002"), "A");

  // codes of five or seven characters are not rows
  raw = master_file("KOSDAQ", 1800, {{"90001", "다섯", liq}, {"9000001", "일곱", liq}});
  f = parse_master(raw, "KOSDAQ");
  // The two lines are left out of the count as well, not just out of the flags.
  EXPECT_EQ(f.rows, 1800);
  EXPECT_TRUE(f.codes[0].second.empty());

  // CRLF and LF, with and without a final line end, give the same record
  const std::vector<Line> extra{{"900003", "정리", liq}};
  const MarketFlags lf = parse_master(master_file("KOSDAQ", 1799, extra), "KOSDAQ");
  std::string crlf = master_file("KOSDAQ", 1799, extra, "\r\n");
  // Cells are counted from the end of the line, so a '\r' left in place would shift each of them
  // by one byte. Comparing whole records would show that.
  EXPECT_EQ(parse_master(crlf, "KOSDAQ"), lf);
  // Cuts the last "\r\n", two bytes, so the final line ends with the file.
  crlf.resize(crlf.size() - 2);
  EXPECT_EQ(parse_master(crlf, "KOSDAQ"), lf);
  EXPECT_EQ(lf.rows, 1800);
}

TEST(ParseMaster, BadCellRowsCountButAddNothing) {
  // X in one flag cell, Y in the other: counted in rows and bad, no flag, no name, no SPAC tally
  std::vector<Line> extra{{"900001", "나쁜스팩", {{56, 'X'}, {57, 'Y'}, {24, 'N'}}}};
  const MarketFlags f = parse_master(master_file("KOSDAQ", 1799, extra), "KOSDAQ");
  EXPECT_EQ(f.rows, 1800);
  // The Y in the management cell is dropped because the other flag cell is unreadable. The name
  // contains "스팩" while its SPAC cell says N, so tallying this row would count as a mismatch.
  EXPECT_TRUE(f.codes[1].second.empty());
  EXPECT_TRUE(f.names.empty());
}

TEST(ParseMaster, NonAsciiBytesKeepCellsInPlace) {
  // a byte above 0x7F just before the flag cells, and a name that is not valid cp949
  Line odd{"900001", "", {{55, '\xB0'}, {56, 'Y'}}, std::string("\xFF\xFE\xB0", 3)};
  // In cp949, 0xB0 followed by 'Y' is a valid two-byte character. Decoding the whole line before
  // cutting it would swallow the flag and move the cells, so they have to be read from the raw
  // bytes.
  const MarketFlags f = parse_master(master_file("KOSDAQ", 1799, {odd}), "KOSDAQ");
  EXPECT_EQ(f.codes[0].second, CodeSet{"900001"});
  const std::string name = *f.name_of("900001");
  // These three bytes are U+FFFD in UTF-8, the replacement character: a broken name is kept with
  // marks in it and does not cost the row.
  EXPECT_NE(name.find("\xEF\xBF\xBD"), std::string::npos) << name;

  // a code field with a non-ASCII byte: one replacement character, so 6 characters still
  Line replaced{std::string("90000\xC0", 6), "코드", {{56, 'Y'}}};
  const MarketFlags g = parse_master(master_file("KOSDAQ", 1799, {replaced}), "KOSDAQ");
  EXPECT_EQ(g.rows, 1800);
  // The stored code is 8 bytes of UTF-8 but 6 characters, so its width has to be judged in
  // characters after decoding.
  EXPECT_EQ(g.codes[0].second, CodeSet{"90000\xEF\xBF\xBD"});
}

TEST(ParseMaster, RowCountLimits) {
  struct Case {
    std::string market;
    int rows;
    bool ok;
  };
  // Both ends of each range are inclusive: KOSPI passes at 1800 and 2440 and fails one row outside
  // either, and KOSDAQ does the same at 1550 and 2100.
  const std::vector<Case> cases{{"KOSPI", 1800, true},  {"KOSPI", 2440, true},  {"KOSPI", 1799, false},
                                {"KOSPI", 2441, false}, {"KOSDAQ", 1550, true}, {"KOSDAQ", 2100, true},
                                {"KOSDAQ", 1549, false}, {"KOSDAQ", 2101, false}};
  for (const Case& c : cases) {
    std::string reason;
    const std::string message = message_of(master_file(c.market, c.rows), c.market, &reason);
    if (c.ok) {
      EXPECT_EQ(message, "") << c.market << " " << c.rows;
    } else {
      const std::string range = c.market == "KOSPI" ? "1800~2440" : "1550~2100";
      EXPECT_EQ(message, c.market + " 종목 마스터가 " + std::to_string(c.rows) + "줄입니다(평소 " + range + "줄).");
      EXPECT_EQ(reason, "count");
    }
  }
  // the row count is checked first, even when the cells are wrong as well
  std::vector<Line> bad;
  for (int i = 0; i < 100; ++i) bad.push_back({fmt::format("{:06}", 800000 + i), "나쁨", {{56, 'X'}}});
  std::string reason;
  // 1400 plain and 100 bad lines make 1500 rows. That many bad cells would fail the shape check
  // too, so the reason shows which check ran first.
  EXPECT_EQ(message_of(master_file("KOSDAQ", 1400, bad), "KOSDAQ", &reason),
            "KOSDAQ 종목 마스터가 1500줄입니다(평소 1550~2100줄).");
  EXPECT_EQ(reason, "count");
  // an empty file is too short
  EXPECT_EQ(message_of("", "KOSPI", &reason), "KOSPI 종목 마스터가 0줄입니다(평소 1800~2440줄).");
}

TEST(ParseMaster, ShareLimitsAtTheirBoundaries) {
  // 1800 counted KOSDAQ rows in each case
  struct Case {
    std::string what;
    std::vector<Line> lines;
    std::string message;  // "" = passes
  };
  // The two lists share their first 36 lines and differ by one, which puts them on either side of
  // the limit.
  std::vector<Line> bad36, bad37;
  for (int i = 0; i < 37; ++i) {
    Line l{fmt::format("{:06}", 800000 + i), "나쁨", {{57, '?'}}};
    if (i < 36) bad36.push_back(l);
    bad37.push_back(l);
  }
  // The passing counts 36, 90, 270 and 360 are 2, 5, 15 and 20 percent of 1800 rows; one line more
  // fails in each case. The codes start at 800000 to stay clear of the plain ones.
  const std::vector<Case> cases{
      {"36 bad", bad36, ""},
      {"37 bad", bad37, "KOSDAQ 종목 마스터의 플래그 칸이 Y/N 이 아닌 줄이 37개입니다."},
      {"90 liquidation", flagged("KOSDAQ", LIQUIDATION, 90, 800000), ""},
      {"91 liquidation", flagged("KOSDAQ", LIQUIDATION, 91, 800000), "KOSDAQ 정리매매 지정이 91개로 비정상적으로 많습니다."},
      {"270 management", flagged("KOSDAQ", MANAGEMENT, 270, 800000), ""},
      {"271 management", flagged("KOSDAQ", MANAGEMENT, 271, 800000), "KOSDAQ 관리종목 지정이 271개로 비정상적으로 많습니다."},
      {"360 caution", flagged("KOSDAQ", CAUTION_ALERT, 360, 800000), ""},
      {"361 caution", flagged("KOSDAQ", CAUTION_ALERT, 361, 800000),
       "KOSDAQ 투자주의환기종목 지정이 361개로 비정상적으로 많습니다."},
  };
  for (const Case& c : cases) {
    // Filler lines bring every case to 1800 rows, so the row count passes and the shares are taken
    // from the same total.
    const int plain = 1800 - static_cast<int>(c.lines.size());
    std::string reason;
    EXPECT_EQ(message_of(master_file("KOSDAQ", plain, c.lines), "KOSDAQ", &reason), c.message) << c.what;
    // On success the reason is left untouched, so there is nothing to compare.
    if (!c.message.empty()) {
      EXPECT_EQ(reason, "shape") << c.what;
    }
  }
}

TEST(ParseMaster, SpacColumnCheck) {
  // Builds rows named as SPACs, of which the first `marked` have Y in the KOSPI SPAC cell and the
  // rest N.
  auto spac_lines = [](int rows, int marked) {
    std::vector<Line> out;
    for (int i = 0; i < rows; ++i)
      out.push_back({fmt::format("{:06}", 700000 + i), fmt::format("미래스팩{}호", i), {{29, i < marked ? 'Y' : 'N'}}});
    return out;
  };
  // Nine marked out of ten pass and eight fail, so the column may disagree with a few names but
  // not with a fifth of them.
  EXPECT_EQ(message_of(master_file("KOSPI", 1790, spac_lines(10, 9)), "KOSPI"), "");
  std::string reason;
  EXPECT_EQ(message_of(master_file("KOSPI", 1790, spac_lines(10, 8)), "KOSPI", &reason),
            "KOSPI 종목 마스터의 스팩 칸이 맞지 않습니다(8/10).");
  EXPECT_EQ(reason, "shape");
  // no "스팩" name at all: the column is not checked, whatever it holds
  std::vector<Line> marked_plain{{"700000", "보통회사", {{29, 'Y'}}}};
  EXPECT_EQ(message_of(master_file("KOSPI", 1799, marked_plain), "KOSPI"), "");
}

TEST(ParseMaster, GeneratedAtGivesTheKoreanListDay) {
  // 00:30 in Seoul is still the previous day in UTC
  const calendar::IsoDateTime stamp{LocalTime{date::local_days{date::year{2026} / 6 / 9}} + std::chrono::minutes{30},
                                    std::chrono::seconds{9 * 3600}};
  const MarketFlags f = parse_master(master_file("KOSPI", 1800), "KOSPI", stamp);
  // The stamp is 15:30 on June 8 in UTC. The day must come from the local time as written, since
  // converting first would give June 8.
  EXPECT_EQ(f.list_day, Day(date::year{2026} / 6 / 9));
  EXPECT_EQ(f.generated_at, stamp);
}

TEST(ParseMaster, UnknownMarketFailsBeforeReading) {
  // An empty file under a known market gives a row count error instead, so this exception shows
  // that the market is looked up first.
  EXPECT_THROW(parse_master("", "KONEX"), LookupFailedError);
}

TEST(MarketFlagsJson, RoundTripAndExactForm) {
  const calendar::IsoDateTime stamp{LocalTime{date::local_days{date::year{2026} / 6 / 9}} + std::chrono::hours{7} +
                                        std::chrono::minutes{35},
                                    std::chrono::seconds{9 * 3600}};
  std::vector<Line> extra{{"900002", "나중", {{56, 'Y'}}}, {"900001", "먼저", {{57, 'Y'}}}};
  MarketFlags f = parse_master(master_file("KOSDAQ", 1798, extra), "KOSDAQ", stamp);
  const Json j = f.to_json();
  // Codes and names follow the file, so 900002 comes before 900001, and an empty label is written
  // as an empty array rather than left out.
  EXPECT_EQ(j.dump(),
            R"({"market":"KOSDAQ","codes":{"정리매매":["900002"],"관리종목":["900001"],"투자주의환기종목":[]},)"
            R"("names":{"900002":"나중","900001":"먼저"},"generated_at":"2026-06-09T07:35:00+09:00",)"
            R"("rows":1800,"list_day":"2026-06-09"})");
  // These two are set after the JSON was made and describe how an answer was served, not the list
  // itself. The expected record therefore goes back to false and 0.
  f.from_last_good = true;
  f.days_behind = 2;
  const MarketFlags back = MarketFlags::from_json(j);
  MarketFlags expected = f;
  expected.from_last_good = false;
  expected.days_behind = 0;
  EXPECT_EQ(back, expected);

  // fractions only when not zero; other offsets as written
  calendar::IsoDateTime fine{stamp.local + std::chrono::microseconds{1500}, std::chrono::seconds{-(4 * 3600 + 30 * 60)}};
  // 1500 microseconds are written as six digits, .001500. The offset is -16200 seconds, and its
  // sign applies to hours and minutes together: -04:30.
  EXPECT_EQ(iso_datetime_text(fine), "2026-06-09T07:35:00.001500-04:30");
  // Without an offset the text simply ends after the seconds; none is assumed.
  EXPECT_EQ(iso_datetime_text({stamp.local, std::nullopt}), "2026-06-09T07:35:00");
}

TEST(MarketFlagsJson, LenientAndStrictReading) {
  // The market is the one required field here; the sparse record below passes with null codes and
  // an empty list day, both read as absent.
  EXPECT_ANY_THROW(MarketFlags::from_json(Json{{"codes", Json::object()}}));
  const MarketFlags sparse = MarketFlags::from_json(Json{{"market", "KOSPI"}, {"codes", nullptr}, {"list_day", ""}});
  EXPECT_TRUE(sparse.codes.empty());
  EXPECT_EQ(sparse.rows, 0);
  EXPECT_FALSE(sparse.list_day);
  EXPECT_FALSE(sparse.generated_at);
  // the flags of a served answer are never read back
  const MarketFlags stored =
      MarketFlags::from_json(Json{{"market", "KOSPI"}, {"from_last_good", true}, {"days_behind", 3}, {"rows", "1900"}});
  EXPECT_FALSE(stored.from_last_good);
  EXPECT_EQ(stored.days_behind, 0);
  // A number stored as text is accepted, whereas "many" in the list below is refused.
  EXPECT_EQ(stored.rows, 1900);
  // Each entry has a valid market and one wrong field, so that field must cause the failure: text
  // that is no time, month 13, a word for a number, or a container of the wrong kind. A damaged
  // record must throw rather than load half empty.
  for (const Json& bad : {Json{{"market", "KOSPI"}, {"generated_at", "어제"}},
                          Json{{"market", "KOSPI"}, {"list_day", "2026-13-01"}},
                          Json{{"market", "KOSPI"}, {"rows", "many"}},
                          Json{{"market", "KOSPI"}, {"codes", Json::array({1})}},
                          Json{{"market", "KOSPI"}, {"codes", Json{{"정리매매", "000001"}}}},
                          Json{{"market", "KOSPI"}, {"names", Json::array({"x"})}}}) {
    EXPECT_ANY_THROW(MarketFlags::from_json(bad)) << bad.dump();
  }
}

}  // namespace
}  // namespace priceloom::krx
