// The KRX disclosure channel list: the form and its field order, reading result pages, the
// total count and the routine-report test.
#include <gtest/gtest.h>

#include "hanweb/access.h"
#include "hanweb/hanweb_fixture.h"
#include "krx/kind.h"
#include "platform/encoding.h"

namespace priceloom::krx {
namespace {

using hanweb::HanwebParseError;

// the fields of a form body, in order, decoded
http::Fields form_fields(const std::string& body) {
  http::Fields out;
  std::size_t pos = 0;
  // The test is "<=" so that an empty body still gives one empty pair, and a trailing '&' adds an
  // empty pair at the end. A stray separator therefore shows up in the comparison instead of
  // vanishing.
  while (pos <= body.size()) {
    const auto amp = body.find('&', pos);
    const std::string pair = body.substr(pos, amp == std::string::npos ? std::string::npos : amp - pos);
    // Splitting comes before decoding, so an encoded '&' or '=' inside a value stays part of that
    // value. The first '=' ends the name; a pair without one becomes a name with an empty value.
    const auto eq = pair.find('=');
    out.emplace_back(encoding::percent_decode(pair.substr(0, eq), true),
                     eq == std::string::npos ? "" : encoding::percent_decode(pair.substr(eq + 1), true));
    if (amp == std::string::npos) break;
    pos = amp + 1;
  }
  return out;
}

// Order and duplicates are kept, so comparing two results checks the sequence of the fields and
// not just which ones are present.
std::vector<std::string> names_of(const http::Fields& fields) {
  std::vector<std::string> out;
  for (const auto& [k, v] : fields) out.push_back(k);
  return out;
}

// Of the four body rows the first two are usable. Row 1 splits date and time over two spans and
// carries its number in the onclick call; row 2 has no onclick and one cell too many. Row 3 lacks
// a time and row 4 has four cells, so both must drop out.
const char* kPage = R"(<div class="info">전체 <em>2,795</em> 건</div>
<table class="list type-00">
<thead><tr><th>번호</th><th>시간</th><th>회사명</th><th>공시제목</th><th>제출인</th></tr></thead>
<tbody>
<tr class="first">
  <td class="first txc">1</td>
  <td class="txc"><span>2026-09-01</span>
      <span>17:05</span></td>
  <td><a href="#" class="company">가나전자</a></td>
  <td><a href="#viewer" onclick="openDisclsViewer('20260901000123','');return false;">&lt;정정&gt;  주요사항보고서
      (유상증자결정)</a> <img src="x.gif" alt=""/></td>
  <td class="txc">가나전자</td>
</tr>
<tr>
  <td>2</td><td>2026-09-01 09:00</td><td>가나전자</td>
  <td><a>[기재정정]임원ㆍ주요주주특정증권등소유상황보고서</a></td><td>홍길동 &amp; 김철수</td><td>extra</td>
</tr>
<tr><td>3</td><td>2026-08-31</td><td>가나전자</td><td>날짜만 있는 줄</td><td>가나전자</td></tr>
<tr><td>4</td><td>2026-08-31 08:00</td><td>가나전자</td><td>네 칸짜리 줄</td></tr>
</tbody></table>)";

TEST(KindParse, ReadsRowsWithMinuteTimes) {
  const Json rows = parse_kind_details(kPage);
  ASSERT_EQ(rows.size(), 2u) << rows.dump();
  // Comparing the dumped text fixes the key order as well as the values. The title also shows
  // escaped brackets decoded and the line break inside the link folded to one space.
  EXPECT_EQ(rows[0].dump(),
            R"x({"datetime":"2026-09-01 17:05","date":"2026-09-01","time":"17:05",)x"
            R"x("title":"<정정> 주요사항보고서 (유상증자결정)","submitter":"가나전자","acptno":"20260901000123",)x"
            R"x("url":"https://kind.krx.co.kr/common/disclsviewer.do?method=search&acptno=20260901000123",)x"
            R"x("source":"KIND"})x");
  EXPECT_EQ(rows[1]["datetime"], "2026-09-01 09:00");
  EXPECT_EQ(rows[1]["title"], "[기재정정]임원ㆍ주요주주특정증권등소유상황보고서");
  EXPECT_EQ(rows[1]["submitter"], "홍길동 & 김철수");
  // Without an onclick number both fields are empty strings. The url must not be built around a
  // blank number, which would give a link that leads nowhere.
  EXPECT_EQ(rows[1]["acptno"], "");
  EXPECT_EQ(rows[1]["url"], "");
  EXPECT_EQ(parse_kind_total(kPage), 2795);
}

// A table without usable rows is an empty result, whether it holds one message cell or a row cut
// short after two cells. A page with no table at all is an error, so a maintenance notice is not
// mistaken for "no disclosures".
TEST(KindParse, EmptyPagesAndUnreadablePages) {
  EXPECT_EQ(parse_kind_details("<table><tr><td colspan=5>조회된 결과값이 없습니다.</td></tr></table>"), Json::array());
  EXPECT_EQ(parse_kind_details("<table><tbody><tr><td>1</td><td>2026-09-01 10:00</td></tr></tbody></table>"),
            Json::array());
  try {
    parse_kind_details("<html><body>점검 중입니다</body></html>");
    FAIL() << "no error";
  } catch (const HanwebParseError& e) {
    EXPECT_EQ(e.message(), "KIND 공시 목록: 목록 표를 읽지 못했어요.");
    EXPECT_EQ(e.detail(), "kind details html: no table");
  }
}

TEST(KindParse, CleanAndTotal) {
  // tags go first, then references: an escaped tag stays as text
  EXPECT_EQ(clean_fragment("  <b>A</b>\n\t&lt;i&gt;B&nbsp;C  "), "A <i>B C");
  // A count of zero is a real answer and must stay distinct from nullopt, which the next three
  // cases expect for a missing label, an empty page and a number without digits.
  EXPECT_EQ(parse_kind_total("전체<em> 0 </em>건"), 0);
  EXPECT_EQ(parse_kind_total("<em>12</em> 건"), std::nullopt);
  EXPECT_EQ(parse_kind_total(""), std::nullopt);
  EXPECT_EQ(parse_kind_total("전체 <em>,</em> 건"), std::nullopt);
}

TEST(KindParse, RoutineTitles) {
  const std::string name = "임원ㆍ주요주주특정증권등소유상황보고서";
  struct Case {
    Json row;
    bool routine;
  };
  // Bracketed tags before the name are skipped and text after it is allowed, but other words in
  // front of it make the row not routine. A null title or a missing key gives false and must not
  // throw.
  const std::vector<Case> cases{
      {Json{{"title", name}}, true},
      {Json{{"title", "[기재정정] [첨부추가]" + name + " (자회사)"}}, true},
      {Json{{"title", "임원·주요주주특정증권등소유상황보고서"}}, false},  // U+00B7
      {Json{{"title", "주요사항보고서 " + name}}, false},
      {Json{{"title", nullptr}}, false},
      {Json::object(), false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_routine(c.row), c.routine) << c.row.dump();
}

TEST(KindForm, FieldsInOrderForEachFilter) {
  // The nine fields that open the form under each filter; what follows them depends on the filter.
  const std::vector<std::string> fixed{"method",  "currentPageSize", "pageIndex", "orderMode", "orderStat",
                                       "forward", "repIsuSrtCd",     "fromDate",  "toDate"};
  http::Fields all = kind_form("123456", "2026-08-01", "2026-08-31", 3, 50, "all");
  // The page number comes before the page size in the arguments, yet the size is sent first. The
  // code gains an "A" prefix, and "all" adds a single field after the nine fixed ones.
  EXPECT_EQ(all, (http::Fields{{"method", "searchDetailsSub"},
                               {"currentPageSize", "50"},
                               {"pageIndex", "3"},
                               {"orderMode", "1"},
                               {"orderStat", "D"},
                               {"forward", "details_sub"},
                               {"repIsuSrtCd", "A123456"},
                               {"fromDate", "2026-08-01"},
                               {"toDate", "2026-08-31"},
                               {"bfrDsclsType", "on"}}));

  http::Fields routine = kind_form("123456", "a", "b", 1, 100, "routine");
  // Nine fixed fields plus one disclosure type.
  ASSERT_EQ(routine.size(), 10u);
  EXPECT_EQ(routine.back(), (std::pair<std::string, std::string>{"disclosureType08", "0805"}));

  http::Fields except = kind_form("123456", "a", "b", 1, 100, "except_routine");
  std::vector<std::string> expected = fixed;
  // The groups are not in numeric order: 13 and 14 follow 04, and 20 stands between 09 and 10.
  // Sorting them would break the expected form.
  for (const char* g : {"01", "02", "03", "04", "13", "14", "05", "06", "07", "08", "09", "20", "10", "11"})
    expected.push_back(std::string("disclosureType") + g);
  EXPECT_EQ(names_of(except), expected);
  // The marker for a missing field differs from an empty value, so a field that was never added
  // cannot pass for one sent empty.
  auto value = [&](const std::string& name) {
    for (const auto& [k, v] : except)
      if (k == name) return v;
    return std::string("<absent>");
  };
  // 0805, the one code the "routine" filter asks for, is absent here; that is what makes this
  // filter leave routine reports out.
  EXPECT_EQ(value("disclosureType08"), "0808|0899|0807|0806|0804|0809|0802|0803");
  EXPECT_EQ(value("disclosureType10"), "1003");
  // The bars on both ends require these four codes to stand next to each other inside the list,
  // neither first nor last.
  EXPECT_NE(value("disclosureType01").find("|0139|0140|0351|0179|"), std::string::npos);
  EXPECT_EQ(value("disclosureType02").substr(0, 10), "0364|0301|");
  EXPECT_EQ(value("disclosureType03"), "0205|0299|0204|0203|0202|0201");
}

// Tests that go through get_kind_disclosure_page use this fixture, which supplies the fake
// transport.
class KindFetch : public hanweb::testing::HanwebTest {};

TEST_F(KindFetch, PostsTheFormAndReadsThePage) {
  fake->route("POST", "/disclosure/details.do", http::make_response(200, kPage, "text/html; charset=utf-8"));
  const Json page = get_kind_disclosure_page("123456", "2026-08-01", "2026-09-01", 2, 50, "except_routine");
  EXPECT_EQ(page["rows"].size(), 2u);
  EXPECT_EQ(page["total"], 2795);
  ASSERT_EQ(fake->requests().size(), 1u);
  const http::Request r = fake->requests()[0];
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(http::url_path(r.url), "/disclosure/details.do");
  // the field list written out, not rebuilt with the form builder under test
  std::vector<std::string> names{"method",  "currentPageSize", "pageIndex", "orderMode", "orderStat",
                                 "forward", "repIsuSrtCd",     "fromDate",  "toDate"};
  for (const char* g : {"01", "02", "03", "04", "13", "14", "05", "06", "07", "08", "09", "20", "10", "11"})
    names.push_back(std::string("disclosureType") + g);
  const http::Fields sent = form_fields(*r.body);
  EXPECT_EQ(names_of(sent), names);
  // Positions follow the names checked just above: 1 is the page size, 2 the page number, 6 the
  // prefixed code and 8 the end date.
  EXPECT_EQ(sent[1].second, "50");
  EXPECT_EQ(sent[2].second, "2");
  EXPECT_EQ(sent[6].second, "A123456");
  EXPECT_EQ(sent[8].second, "2026-09-01");

  fake->clear_requests();
  get_kind_disclosure_page("123456", "2026-08-01", "2026-08-31", 1, 20, "all");
  ASSERT_EQ(fake->requests().size(), 1u);
  // The raw body is compared here, which also fixes the separators and the unescaped hyphens that
  // decoding would hide.
  EXPECT_EQ(*fake->requests()[0].body,
            "method=searchDetailsSub&currentPageSize=20&pageIndex=1&orderMode=1&orderStat=D&forward=details_sub&"
            "repIsuSrtCd=A123456&fromDate=2026-08-01&toDate=2026-08-31&bfrDsclsType=on");

  // the same arguments again: from the result cache
  get_kind_disclosure_page("123456", "2026-08-01", "2026-09-01", 2, 50, "except_routine");
  // The count is still the one request from the "all" call; a cache miss would make it 2.
  EXPECT_EQ(fake->requests().size(), 1u);
}

TEST_F(KindFetch, NoCountLineGivesNullTotal) {
  fake->route("POST", "/disclosure/details.do",
              http::make_response(200, "<table><tbody>조회된 결과값이 없습니다</tbody></table>", "text/html"));
  const Json page = get_kind_disclosure_page("123456", "2026-08-01", "2026-09-01");
  // A page without a count line gives null, not 0, so the caller can tell "unknown" from "none".
  EXPECT_EQ(page.dump(), R"({"rows":[],"total":null})");
}

TEST_F(KindFetch, RefusedAnswerAndUnknownFilter) {
  // an error status is the channel's failure, said with the status, whatever the page holds: a
  // page of its own would read as a changed format, one with an empty table as "no disclosures"
  for (const int status : {400, 403, 404, 429, 500}) {
    for (const char* body : {"oops", "<table><tbody>조회된 결과값이 없습니다</tbody></table>"}) {
      SCOPED_TRACE(std::to_string(status) + " " + body);
      // Each pass uses the same arguments, so the cache is emptied to make sure the new status is
      // what gets read.
      cache::clear();
      fake->route("POST", "/disclosure/details.do", http::make_response(status, body, "text/html"));
      try {
        get_kind_disclosure_page("123456", "2026-08-01", "2026-09-01");
        // ADD_FAILURE lets the loop go on to the remaining statuses, where FAIL would leave the
        // test.
        ADD_FAILURE() << "no error";
      } catch (const http::HttpStatusError& e) {
        EXPECT_EQ(e.message(), "KIND 공시 목록: KIND가 오류로 응답했어요(HTTP " + std::to_string(status) +
                                   "). 잠시 후 다시 시도해 주세요.");
        EXPECT_EQ(e.status_code(), status);
      }
    }
  }
  // Checked before the partial answers below, so the zero speaks for the error statuses alone.
  EXPECT_EQ(anomaly_count(), 0u);
  // a success without the whole result page (no content, a part of it) is no answer either: a
  // part holding an empty table would read as "no disclosures"
  const std::pair<int, const char*> partial[] = {{204, ""}, {206, "<table><tbody>조회된 결과값이 없습니다</tbody></table>"}};
  for (const auto& [status, body] : partial) {
    SCOPED_TRACE(status);
    cache::clear();
    fake->route("POST", "/disclosure/details.do", http::make_response(status, body, "text/html"));
    try {
      get_kind_disclosure_page("123456", "2026-08-01", "2026-09-01");
      ADD_FAILURE() << "no error";
    } catch (const HanwebParseError& e) {
      EXPECT_EQ(e.message(), "KIND 공시 목록: 응답을 받지 못했어요.");
      EXPECT_EQ(e.detail(), "kind details status=" + std::to_string(status));
    }
  }
  // a busy channel is reported at once: the search form is posted once, never again
  fake->clear_requests();
  fake->route("POST", "/disclosure/details.do", http::make_response(503, "busy", "text/plain"));
  // The start date differs from the calls above, so nothing stored under their arguments can
  // answer this one.
  EXPECT_THROW(get_kind_disclosure_page("123456", "2026-08-02", "2026-09-01"), http::HttpStatusError);
  EXPECT_EQ(fake->requests().size(), 1u);
  fake->clear_requests();
  EXPECT_THROW(get_kind_disclosure_page("123456", "2026-08-01", "2026-09-01", 1, 100, "ALL"), LookupFailedError);
  EXPECT_THROW(get_kind_disclosure_page("123456", "2026-08-01", "2026-09-01", 1, 100, ""), LookupFailedError);
  // Filter names are matched exactly, case included, and a bad one is turned down before anything
  // is posted.
  EXPECT_EQ(fake->requests().size(), 0u);
}

}  // namespace
}  // namespace priceloom::krx
