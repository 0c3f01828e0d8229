/*
 * Checks how share offerings, investor deposits and research lists are turned from portal JSON
 * into returned rows. The two pure converters are tested on values alone; the fetchers run against
 * routed answers, with the recorded requests showing how arguments were clamped and how many pages
 * were asked. Across the fetchers one rule holds: a bad entry is skipped, while a payload without
 * its expected list raises HanwebParseError with the diagnosis in the detail. Since results may be
 * cached, a test that changes a route clears the cache or asks with another argument.
 */
#include <gtest/gtest.h>

#include "hanweb/access.h"
#include "hanweb/calendars.h"
#include "hanweb_fixture.h"

namespace priceloom::hanweb {
namespace {

using testing::HanwebTest;
using testing::json_response;
using testing::param;

TEST(IpoDate, KeepsTheTextAndNullsEmptyValues) {
  EXPECT_EQ(ipo_date("2026-09-15"), "2026-09-15");
  EXPECT_EQ(ipo_date(" 2026-09-15 "), "2026-09-15");
  // A dash is kept as date text, whereas the price fields below turn the same dash into null.
  EXPECT_EQ(ipo_date("-"), "-");
  for (const Json& empty : {Json(""), Json(nullptr), Json(0), Json("  ")}) EXPECT_EQ(ipo_date(empty), nullptr);
}

TEST(IpoRow, PricesNotYetSetStayNull) {
  Json row = ipo_schedule_row(Json{{"compName", "가나다"}, {"hopePubStart", "-"}, {"hopePubEnd", "12,500"},
                                   {"fnlCmptRatio", "1,234.56"}, {"poStartDate", "2026-09-15"}, {"fixPubPrice", ""}});
  // Six input fields still give all 18 keys, so a reader can rely on a key being there and test it
  // for null.
  EXPECT_EQ(row.size(), 18u);
  EXPECT_EQ(row["ipo_code"], nullptr);
  EXPECT_EQ(row["name"], "가나다");
  EXPECT_EQ(row["hope_price_low"], nullptr);
  EXPECT_EQ(row["hope_price_high"], 12500);
  EXPECT_EQ(row["fixed_price"], nullptr);
  EXPECT_EQ(row["shares"], nullptr);
  EXPECT_EQ(row["forecast_competition"], 1234.56);
  EXPECT_EQ(row["subscribe_start"], "2026-09-15");
  // Keys keep their insertion order, so this pins the last column as well as its name.
  EXPECT_EQ(std::prev(row.end()).key(), "underwriters");
}

class CalendarsTest : public HanwebTest {};

TEST_F(CalendarsTest, IpoScheduleGroupsStagesThatHaveRows) {
  // The answer mixes good rows with a number inside a list, an empty list and a text where a list
  // belongs. Only the three objects count towards the total.
  fake->route("GET", "/api/domestic/market/ipo/progress",
              json_response(Json{{"listingList", Json::array({Json{{"compName", "A"}}, 3, Json{{"compName", "B"}}})},
                                 {"examinationList", Json::array()},
                                 {"subscriptionList", "x"},
                                 {"demandForecastingList", Json::array({Json{{"compName", "C"}}})}}));
  Json s = get_ipo_schedule();
  EXPECT_EQ(s["total"], 3);
  std::vector<std::string> stages;
  for (auto it = s["stages"].begin(); it != s["stages"].end(); ++it) stages.push_back(it.key());
  // The stages come out in a fixed order, not the payload's: the listing stage arrives first but
  // is returned last.
  EXPECT_EQ(stages, (std::vector<std::string>{"수요예측", "상장예정"}));
  EXPECT_EQ(s["stages"]["상장예정"][1]["name"], "B");

  // Without this the schedule stored above would be returned and the malformed answer would never
  // be fetched.
  cache::clear();
  fake->route("GET", "/api/domestic/market/ipo/progress", json_response(Json::array()));
  try {
    get_ipo_schedule();
    FAIL();
  } catch (const HanwebParseError& e) {
    EXPECT_EQ(e.message(), "공모주 일정: 응답 형식이 예상과 달라요.");
    EXPECT_EQ(e.detail(), "ipo payload type=list");
  }
}

// Builds one day's entry. The amount grows with `i`, so a row shows which entry it came from,
// while "N/A" and null stand for values that must be left out of the row.
Json deposit_entry(const std::string& bizdate, int i) {
  return Json{{"bizdate", bizdate},           {"customerDeposit", std::to_string(500000 + i)},
              {"customerDepositDiff", "-1,200"}, {"creditLoan", "190,000"},
              {"creditLoanDiff", "N/A"},       {"beneficiaryCertificateStock", nullptr}};
}

TEST_F(CalendarsTest, DepositPagesAndRows) {
  // pages of 100 with startIdx counting pages; the third page is short and ends the paging
  fake->route("GET", "/api/domestic/market/trendDeposit", [](const http::Request& r) {
    // The answer depends on the requested page, and page * 100 + i keeps dates from repeating
    // across pages: the last row of page 2 is 229 days before the first.
    const int page = std::stoi(param(r.url, "startIdx"));
    Json content = Json::array();
    const int n = page < 2 ? 100 : 30;
    for (int i = 0; i < n; ++i) {
      const int day = page * 100 + i;
      const date::sys_days d = date::sys_days(date::year(2026) / 9 / 15) - date::days(day);
      content.push_back(deposit_entry(date::format("%Y%m%d", d), day));
    }
    return json_response(Json{{"content", content}});
  });
  Json s = get_investor_deposit(250);
  auto reqs = fake->requests();
  // 250 days need three pages of 100; the third returns 30, giving the 230 rows checked below.
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(testing::query_of(reqs[2].url), (http::Fields{{"pageSize", "100"}, {"startIdx", "2"}}));
  EXPECT_EQ(s["unit"], "억원");
  EXPECT_EQ(s["labels"], Json::array({"고객예탁금", "신용잔고", "주식형펀드", "채권형펀드", "혼합형펀드"}));
  EXPECT_EQ(s["rows"].size(), 230u);
  // Fields that cannot be read are absent rather than null: "N/A" gives no change for the credit
  // balance, and the null fund gives no column.
  EXPECT_EQ(s["rows"][0], (Json{{"date", "2026-09-15"}, {"고객예탁금", 500000}, {"고객예탁금_전일대비", -1200}, {"신용잔고", 190000}}));

  struct C {
    long long days;
    std::string page_size;
  };
  // The page size is the day count held between 1 and 100, so 0 and -5 ask for 1 and 1000 asks for
  // 100.
  for (const auto& c : std::vector<C>{{20, "20"}, {0, "1"}, {-5, "1"}, {1000, "100"}}) {
    SCOPED_TRACE(c.days);
    fake->clear_requests();
    get_investor_deposit(c.days);
    EXPECT_EQ(param(fake->requests()[0].url, "pageSize"), c.page_size);
  }
  // 1000 counts as 500 (five pages at most); here the third page is short and ends it
  EXPECT_EQ(fake->requests().size(), 3u);
}

TEST_F(CalendarsTest, DepositSkipsBadAndRepeatedDays) {
  fake->route("GET", "/api/domestic/market/trendDeposit",
              json_response(Json{{"content", Json::array({deposit_entry("20260915", 1), deposit_entry("2026091", 2),
                                                          deposit_entry("2026-09-14", 3), deposit_entry("20260915999", 4), 7,
                                                          Json{{"bizdate", 20260913}, {"creditLoan", "5"}}})}}));
  Json rows = get_investor_deposit(20)["rows"];
  // Two of six entries survive. The 7-digit, dashed and 11-digit dates and the bare number add no
  // row, while a bizdate sent as a JSON number is accepted like text.
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0]["고객예탁금"], 500001);
  EXPECT_EQ(rows[1], (Json{{"date", "2026-09-13"}, {"신용잔고", 5}}));

  fake->route("GET", "/api/domestic/market/trendDeposit", json_response(Json{{"content", "x"}}));
  try {
    // 21 differs from the 20 asked above, so a result kept for that call cannot answer this one.
    get_investor_deposit(21);
    FAIL();
  } catch (const HanwebParseError& e) {
    EXPECT_EQ(e.message(), "투자자예탁금: 응답에서 목록을 찾지 못했어요.");
    EXPECT_EQ(e.detail(), "list key missing: content");
  }
}

TEST_F(CalendarsTest, ResearchByKind) {
  Json economy = Json::array();
  for (int i = 0; i < 25; ++i) economy.push_back(Json{{"nid", 100 + i}, {"title", " 경제 " + std::to_string(i)}, {"readCount", "7"}});
  economy[0]["analystName"] = "홍길동";
  economy[0]["industryKoreanName"] = "";
  // A text among the reports tests the order of cutting and filtering: the first 20 of 25 entries
  // are taken, then this one is dropped, which leaves 19. Filtering first would have left 20.
  economy[1] = "not a report";
  fake->route("GET", "/api/stockSecurity/researches/v2/latestResearch", json_response(Json{{"economy", economy}}));
  Json r = get_research_by_kind("economy", 50);
  EXPECT_EQ(param(fake->requests()[0].url, "size"), "20");
  EXPECT_EQ(r["kind"], "economy");
  EXPECT_EQ(r["kind_label"], "경제");
  ASSERT_EQ(r["reports"].size(), 19u);
  // The numeric nid becomes text and the view count becomes a number, while the title keeps its
  // leading space. Missing broker and date turn into empty text, but an empty industry name is
  // left out altogether.
  EXPECT_EQ(r["reports"][0],
            (Json{{"nid", "100"}, {"title", " 경제 0"}, {"broker", ""}, {"date", ""}, {"views", 7}, {"analyst", "홍길동"}}));
  get_research_by_kind("economy", 0);
  EXPECT_EQ(param(fake->requests().back().url, "size"), "1");

  try {
    // "company" is a supported kind, so the request goes out and the error comes from the answer
    // lacking that key.
    get_research_by_kind("company");
    FAIL();
  } catch (const HanwebParseError& e) {
    EXPECT_EQ(e.message(), "리포트 목록: 응답에서 목록을 찾지 못했어요.");
    EXPECT_EQ(e.detail(), "research key missing: company");
  }
  // Clearing the record here lets the zero count at the end prove that an unsupported kind is
  // refused before a request is made. The comparison is case-sensitive, so "Company" is refused.
  fake->clear_requests();
  try {
    get_research_by_kind("Company");
    FAIL();
  } catch (const InvalidValueError& e) {
    EXPECT_EQ(e.message(), "지원하지 않는 리포트 갈래: 'Company' (지원: company, industry, market, invest, economy, debenture)");
  }
  EXPECT_EQ(fake->requests().size(), 0u);
}

}  // namespace
}  // namespace priceloom::hanweb
