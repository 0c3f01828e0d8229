/*
 * Feeds made-up portal answers to the statement readers and compares whole results. FinancialsTest
 * routes an annual table, a quarterly table and a stock summary to get_financials, which joins
 * them into one object whose row arrays hold the annual cells first and the quarterly cells after
 * them. The later tests work on that same layout without any request: fix_q4_annual_copy
 * recomputes a December quarter that repeats its year, and the trailing-earnings functions pick
 * quarters by their offset behind the annual cells. Labels in _periods and cells in a row
 * therefore have to stay in step, since position is all that links them.
 */
#include <gtest/gtest.h>

#include "hanweb/access.h"
#include "hanweb/dividend.h"
#include "hanweb/financials.h"
#include "hanweb/q4_repair.h"
#include "hanweb/ttm.h"
#include "hanweb_fixture.h"

namespace priceloom::hanweb {
namespace {

using testing::HanwebTest;
using testing::json_response;
using testing::text_response;

// Returns the keys in iteration order, so that a test can pin the order of the rows as well as
// their contents.
std::vector<std::string> row_keys(const Json& obj) {
  std::vector<std::string> keys;
  for (auto it = obj.begin(); it != obj.end(); ++it) keys.push_back(it.key());
  return keys;
}

// a statement answer: columns (title, key, estimate?) and rows (item, {key: value})
Json table(std::vector<std::tuple<std::string, std::string, bool>> columns, std::vector<std::pair<std::string, Json>> rows) {
  Json titles = Json::array();
  for (auto& [title, key, estimate] : columns) {
    Json t{{"title", title}, {"key", key}};
    // The flag is written for estimates only; a confirmed column has no isConsensus member at all.
    if (estimate) t["isConsensus"] = "Y";
    titles.push_back(t);
  }
  Json row_list = Json::array();
  for (auto& [name, values] : rows) {
    Json cols = Json::object();
    // Each figure is wrapped as {"value": v}. A key left out of the input gives no cell, which is
    // a different case from a cell holding "" or null, and the tests use all three.
    for (auto it = values.begin(); it != values.end(); ++it) cols[it.key()] = Json{{"value", it.value()}};
    row_list.push_back(Json{{"title", name}, {"columns", cols}});
  }
  return Json{{"financeInfo", {{"trTitleList", titles}, {"rowList", row_list}}}};
}

Json summary(std::string name, Json infos) { return Json{{"stockName", name}, {"totalInfos", infos}}; }

class FinancialsTest : public HanwebTest {
 protected:
  const std::string base = "/api/stock/005930";
  // Sets the three routes that get_financials reads, so it has to run before the call. The two
  // optional answers fail in different ways when absent: the quarterly table as a 500, the summary
  // as a 200 whose body is HTML instead of JSON.
  void answer(const Json& annual, std::optional<Json> quarter, std::optional<Json> summ) {
    fake->route("GET", base + "/finance/annual", json_response(annual));
    if (quarter) fake->route("GET", base + "/finance/quarter", json_response(*quarter));
    else fake->route("GET", base + "/finance/quarter", text_response("<html>error</html>", 500, "text/html"));
    if (summ) fake->route("GET", base + "/integration", json_response(*summ));
    else fake->route("GET", base + "/integration", text_response("<html>maintenance</html>", 200, "text/html"));
  }
};

TEST_F(FinancialsTest, JoinsAnnualAndQuarterlyWithLabelsAliasesAndDividend) {
  // The last two columns lack a title or a key and must not show up as periods. Three annual and
  // two quarterly columns remain, so each joined row has five cells.
  Json annual = table({{"2024.12.", "a1", false}, {"2025.12.", "a2", false}, {"2026.12.", "a3", true}, {"", "x", false},
                       {"2027.12", "", false}},
                      {{"매출액", {{"a1", "10,000"}, {"a2", "12,000"}, {"a3", "13,500"}}},
                       {"EPS", {{"a1", "1,000"}, {"a2", ""}, {"a3", nullptr}}},
                       {"주당배당금", {{"a1", "361"}, {"a2", 0}}},
                       {"매출액", {{"a1", "11,111"}}},  // repeated: first place, last figures
                       {"부채비율", {{"a3", "30.5"}}}});
  Json quarter = table({{"2026.03.", "q1", false}, {"2026.06.", "q2", true}},
                       {{"매출액", {{"q1", "3,100"}, {"q2", "3,300"}}}, {"분기전용", {{"q2", "7"}}}});
  // Only the second item carries a valueDesc, and marketValue comes twice to show which of the two
  // counts.
  Json infos = Json::array({Json{{"code", "marketValue"}, {"value", "1,000조"}},
                            Json{{"code", "dividendYieldRatio"}, {"value", "3.07%"}, {"valueDesc", "2026.02."}},
                            Json{{"code", "dividend"}, {"value", "10,000원"}},
                            Json{{"code", "marketValue"}, {"value", "1,100조"}}});
  answer(annual, quarter, summary("삼성전자", infos));

  Json fin = get_financials("005930");
  // Annual rows keep the place of their first appearance, a row known only to the quarterly table
  // follows them, and the two values taken from the summary close the object.
  EXPECT_EQ(row_keys(fin), (std::vector<std::string>{"code", "name", "_periods", "매출액", "EPS(원)", "주당배당금(원)",
                                                    "부채비율", "분기전용", "_dividend_now", "시가총액"}));
  EXPECT_EQ(fin["_periods"]["annual"], Json({"2024.12", "2025.12", "2026.12(E)"}));
  EXPECT_EQ(fin["_periods"]["quarterly"], Json({"2026.03", "2026.06(E)"}));
  // The repeated annual row replaces the first one whole: 12,000 and 13,500 are not carried over,
  // so the second and third cells become "-".
  EXPECT_EQ(fin["매출액"], Json({"11,111", "-", "-", "3,100", "3,300"}));
  // An empty string and a null both read as "-", and so do the quarters, where the row does not
  // exist.
  EXPECT_EQ(fin["EPS(원)"], Json({"1,000", "-", "-", "-", "-"}));
  // A numeric 0 in the second cell also comes out as "-", like the missing third one.
  EXPECT_EQ(fin["주당배당금(원)"], Json({"361", "-", "-", "-", "-"}));
  // A quarterly-only row is padded with three annual "-" cells; without them its 7 would sit under
  // an annual label.
  EXPECT_EQ(fin["분기전용"], Json({"-", "-", "-", "-", "7"}));
  // The later of the two marketValue items wins.
  EXPECT_EQ(fin["시가총액"], "1,100조");
  // The yield becomes a number without its percent sign, the amount stays text, and the basis
  // month loses its trailing dot.
  EXPECT_EQ(fin["_dividend_now"], Json({{"yield", 3.07}, {"dps", "10,000원"}, {"basis", "2026.02"}}));
  EXPECT_EQ(current_dividend_text(fin["_dividend_now"]), "3.07% (최근 주당배당금 10,000원 ÷ 현재가, 배당 기준 2026.02)");
  // cached: a second call makes no request
  const auto before = fake->requests().size();
  EXPECT_EQ(get_financials("005930"), fin);
  EXPECT_EQ(fake->requests().size(), before);
}

TEST_F(FinancialsTest, LostQuarterlyTableAndSummaryAreNamedAndNotCached) {
  Json annual = table({{"2025.12.", "a1", false}}, {{"매출액", {{"a1", "1"}}}});
  answer(annual, std::nullopt, std::nullopt);
  Json fin = get_financials("005930");
  // With no quarterly labels the rows shrink to the annual cells, here a single one.
  EXPECT_EQ(fin["_periods"]["quarterly"], Json::array());
  EXPECT_EQ(fin["매출액"], Json({"1"}));
  // The name comes from the summary, so losing that answer drops the key instead of leaving it
  // empty.
  EXPECT_FALSE(fin.contains("name"));
  // Each lost source is listed by name, which lets a caller tell an outage from a stock that has
  // no such figures.
  EXPECT_EQ(fin[std::string(PARSE_MISS_KEY)], Json({"quarterly_table", "stock_summary"}));
  EXPECT_EQ(row_keys(fin).back(), "_parse_miss");
  // an outage is not kept: the next call asks again
  const auto before = fake->count(base + "/finance/annual");
  get_financials("005930");
  EXPECT_EQ(fake->count(base + "/finance/annual"), before + 1);
}

TEST_F(FinancialsTest, ShortResultsWithoutPeriodLabels) {
  // Both tables parse but hold no columns, so there are no period labels to hang rows on. The
  // result stops at code, name and the miss marker, and even the market value from the summary is
  // left out.
  answer(Json::object(), Json::object(), summary("삼성전자", Json::array({Json{{"code", "marketValue"}, {"value", "1조"}}})));
  EXPECT_EQ(get_financials("005930"),
            Json({{"code", "005930"}, {"name", "삼성전자"}, {"_parse_miss", {"financial_table"}}}));
  // Clearing keeps the second half from being answered out of what the first call may have stored.
  cache::clear();
  answer(Json::object(), Json::object(), Json(nullptr));
  // With a null summary as well, nothing but the code is returned, and no miss is reported.
  EXPECT_EQ(get_financials("005930"), Json({{"code", "005930"}}));
}

// Unlike the other two sources, the annual table is required: its failure is thrown to the caller
// instead of being noted in the result.
TEST_F(FinancialsTest, AnnualFailureIsTheCallsFailure) {
  fake->route("GET", base + "/finance/annual", text_response("<html></html>", 200, "text/html"));
  fake->route("GET", base + "/finance/quarter", json_response(Json::object()));
  fake->route("GET", base + "/integration", json_response(summary("삼성전자", Json::array())));
  try {
    get_financials("005930");
    FAIL() << "no error";
  } catch (const HanwebParseError& e) {
    // The message starts with the table and the stock code, so it shows which of the three reads
    // went wrong.
    EXPECT_EQ(e.message(), "연간 재무(005930): 네이버 응답 형식이 예상과 달라요.");
  }
  // an answer of another shape is a read failure, not an empty table
  fake->route("GET", base + "/finance/annual", json_response(Json{{"financeInfo", "x"}}));
  EXPECT_THROW(get_financials("005930"), HanwebParseError);
}

// ---- fourth-quarter repair -------------------------------------------------------------------

struct Q4Case {
  // Each row holds the cells for the labels in a, then those for q, so quarter i sits at index
  // a.size() + i.
  Json result;
  std::vector<std::string> a, q;
};

// With two annual and four quarterly labels, index 1 is the year 2025.12 and index 5 its December
// quarter. Tests change single cells of this base case.
Q4Case copied_year() {
  // annual 2025.12; quarters 2025.03..2025.12, the December one a copy of the year
  Q4Case c;
  c.a = {"2024.12", "2025.12"};
  c.q = {"2025.03", "2025.06", "2025.09", "2025.12"};
  c.result = Json::object();
  c.result["매출액"] = Json({"12,000", "13,711", "3,000", "3,200", "3,400", "13,711"});
  c.result["영업이익"] = Json({"1,000", "1,301", "300", "320", "340", "1,301"});
  // The June quarter is missing here, so the December value of this row cannot be derived.
  c.result["당기순이익"] = Json({"800", "1,000", "200", "-", "250", "1,000"});
  c.result["영업이익률"] = Json({"8.3", "9.5", "10", "10", "10", "9.5"});
  c.result["순이익률"] = Json({"6.7", "7.3", "6.7", "-", "7.4", "7.3"});
  c.result["부채비율"] = Json({"30", "31", "30", "30", "30", "31"});
  // The December cell is "-" although the year has 120, to show that an empty entry is not filled
  // in.
  c.result["EPS(원)"] = Json({"100", "120", "30", "30", "30", "-"});
  return c;
}

TEST(Q4Repair, RebuildsACopiedDecemberQuarter) {
  Q4Case c = copied_year();
  Json fixed = fix_q4_annual_copy(c.result, c.a, c.q);
  // The return value maps each repaired quarter to a tag saying how it was handled; the rows
  // themselves are changed in place.
  EXPECT_EQ(fixed, Json({{"2025.12", "계산값"}}));
  EXPECT_EQ(c.result["매출액"][5], "4,111");  // 13,711 - 9,600
  // 1,301 - (300 + 320 + 340) = 341.
  EXPECT_EQ(c.result["영업이익"][5], "341");
  // The margin is recomputed from the repaired cells, as a percentage with two decimals, so it has
  // to come after both of them.
  EXPECT_EQ(c.result["영업이익률"][5], "8.29");  // 341 / 4,111
  // a missing earlier quarter of one item marks that item and its margin
  EXPECT_EQ(c.result["당기순이익"][5], "확인 불가");
  EXPECT_EQ(c.result["순이익률"][5], "확인 불가");
  // balance-sheet items, "-" entries and annual entries are left alone
  EXPECT_EQ(c.result["부채비율"][5], "31");
  EXPECT_EQ(c.result["EPS(원)"][5], "-");
  EXPECT_EQ(c.result["매출액"][1], "13,711");
}

TEST(Q4Repair, LeavesColumnsThatAreNoCopy) {
  {
    Q4Case c = copied_year();
    // One differing figure is enough: revenue still equals the year's, but 1,300 against 1,301
    // means the column is not treated as a copy and nothing in it changes.
    c.result["영업이익"][5] = "1,300";
    Json before = c.result;
    EXPECT_EQ(fix_q4_annual_copy(c.result, c.a, c.q), Json::object());
    EXPECT_EQ(c.result, before);
  }
  {  // estimates and fiscal years that end elsewhere have no twin
    Q4Case c = copied_year();
    // Labels are compared as they stand, so the estimate mark keeps this quarter from matching the
    // annual 2025.12.
    c.q[3] = "2025.12(E)";
    EXPECT_EQ(fix_q4_annual_copy(c.result, c.a, c.q), Json::object());
    c = copied_year();
    // The only label both lists now share is 2025.03, where revenue is 13,711 for the year and
    // 3,000 for the quarter.
    c.a = {"2024.03", "2025.03"};
    EXPECT_EQ(fix_q4_annual_copy(c.result, c.a, c.q), Json::object());
  }
}

TEST(Q4Repair, IncompleteYearZeroRevenueAndNegativeZero) {
  {
    Q4Case c = copied_year();
    // The derivation needs the quarters ending in 03, 06 and 09 of the same year. The relabelled
    // column still holds 3,200, but it must not stand in for June.
    c.q[1] = "2025.05";  // no 2025.06 column
    // The copy is still recognised, so its figures are replaced by the "cannot confirm" text
    // instead of being left as a false quarter.
    EXPECT_EQ(fix_q4_annual_copy(c.result, c.a, c.q), Json({{"2025.12", "확인 불가"}}));
    EXPECT_EQ(c.result["매출액"][5], "확인 불가");
    EXPECT_EQ(c.result["영업이익률"][5], "확인 불가");
  }
  {
    Q4Case c = copied_year();
    c.result["매출액"] = Json({"0", "9,600", "3,000", "3,200", "3,400", "9,600"});
    // 959.6 - 960 = -0.4, while revenue gives 9,600 - 9,600 = 0.
    c.result["영업이익"] = Json({"0", "959.6", "300", "320", "340", "959.6"});
    fix_q4_annual_copy(c.result, c.a, c.q);
    EXPECT_EQ(c.result["매출액"][5], "0");
    EXPECT_EQ(c.result["영업이익"][5], "-0");  // -0.4 rounds to "-0"
    // Zero revenue leaves nothing to divide by, so the margin is marked instead of computed.
    EXPECT_EQ(c.result["영업이익률"][5], "확인 불가");
  }
  EXPECT_EQ(fin_num(Json("13,711")), 13711.0);
  EXPECT_EQ(fin_num(Json("확인 불가")), std::nullopt);
  EXPECT_EQ(fin_num(Json(nullptr)), std::nullopt);
}

TEST(Q4Repair, TwoCopiedYearsEachHandled) {
  Q4Case c;
  c.a = {"2024.12", "2025.12"};
  c.q = {"2024.03", "2024.06", "2024.09", "2024.12", "2025.03", "2025.06", "2025.09", "2025.12"};
  c.result["매출액"] = Json({"10", "20", "1", "2", "3", "10", "4", "5", "6", "20"});
  c.result["영업이익"] = Json({"1", "2", "0", "0", "0", "1", "0", "0", "0", "2"});
  // Revenue and operating profit alone are enough here to recognise a copy; there is no net income
  // row.
  EXPECT_EQ(fix_q4_annual_copy(c.result, c.a, c.q), Json({{"2024.12", "계산값"}, {"2025.12", "계산값"}}));
  // Index 5 is 2 + 3, the quarter 2024.12: 10 - (1 + 2 + 3) = 4.
  EXPECT_EQ(c.result["매출액"][5], "4");
  // Index 9 is 2 + 7, the quarter 2025.12: 20 - (4 + 5 + 6) = 5, taken from its own year's
  // quarters only.
  EXPECT_EQ(c.result["매출액"][9], "5");
}

// ---- current dividend -------------------------------------------------------------------------

TEST(CurrentDividend, ReadsYieldDpsAndBasis) {
  auto d = [](Json infos) { return current_dividend(infos); };
  EXPECT_EQ(d(Json::array()), std::nullopt);
  // Without a readable yield there is no dividend result at all.
  for (const char* v : {"-", "N/A", ""})
    EXPECT_EQ(d(Json::array({Json{{"code", "dividendYieldRatio"}, {"value", v}}})), std::nullopt) << v;
  // Surrounding blanks and the thousands comma are accepted, and the percent sign is optional.
  EXPECT_EQ(d(Json::array({Json{{"code", "dividendYieldRatio"}, {"value", " 1,234.5 "}}})),
            Json({{"yield", 1234.5}, {"dps", nullptr}, {"basis", nullptr}}));
  // A yield of zero is a real value and must not be confused with a missing one.
  auto zero = d(Json::array({Json{{"code", "dividendYieldRatio"}, {"value", "0.00"}}}));
  ASSERT_TRUE(zero);
  EXPECT_EQ((*zero)["yield"], 0.0);
  // the dividend item's month stands in; a later item of the same code wins
  auto r = d(Json::array({Json{{"code", "dividendYieldRatio"}, {"value", "9%"}},
                          Json{{"code", "dividendYieldRatio"}, {"value", "3.0%"}},
                          Json{{"code", "dividend"}, {"value", "-"}, {"valueDesc", "2025.12."}}}));
  ASSERT_TRUE(r);
  // The yield items have no month of their own, so the basis comes from the dividend item, even
  // though that item's "-" amount gives a null dps.
  EXPECT_EQ(*r, Json({{"yield", 3.0}, {"dps", nullptr}, {"basis", "2025.12"}}));
  EXPECT_EQ(current_dividend_text(*r), "3% (최근 배당 ÷ 현재가, 배당 기준 2025.12)");
  // A null basis drops its clause from the sentence.
  EXPECT_EQ(current_dividend_text(Json({{"yield", 2.5}, {"dps", "500원"}, {"basis", nullptr}})),
            "2.5% (최근 주당배당금 500원 ÷ 현재가)");
  EXPECT_EQ(current_dividend_text(Json(nullptr)), std::nullopt);
}

// ---- trailing earnings ------------------------------------------------------------------------

Json fin_with(std::vector<std::string> annual, std::vector<std::string> quarterly, Json eps) {
  // eps has to list the annual cells before the quarterly ones, matching the two label lists.
  return Json{{"code", "000001"}, {"_periods", {{"annual", annual}, {"quarterly", quarterly}}}, {"EPS(원)", eps}};
}

TEST(Ttm, WindowOfTheLastFourConfirmedQuarters) {
  // an estimate is passed over
  auto w = ttm_eps_window(fin_with({"2025.12"}, {"2025.06", "2025.09", "2025.12", "2026.03", "2026.06(E)"},
                                   Json({"999", "100", "200", "300", "400", "500"})));
  ASSERT_TRUE(w);
  // 100 + 200 + 300 + 400 = 1000. The annual 999 is skipped by its offset and the estimated 500 by
  // its label.
  EXPECT_EQ(*w, (TtmWindow{1000, "2025.06", "2026.03"}));
  EXPECT_EQ(ttm_basis_text(*w), "최근 4분기 EPS 합(2025.06~2026.03)");
  // "-", "확인 불가" and "%" cells have no value; the window reaches further back
  w = ttm_eps_window(fin_with({}, {"a", "b", "c", "d", "e", "f"}, Json({"9", "1,200", "-300", "-", "500", "400"})));
  ASSERT_TRUE(w);
  // 400 + 500 - 300 + 1,200 = 1,800. The empty "d" is stepped over, so the window spans five
  // labels while summing four, and the 9 under "a" is no longer needed.
  EXPECT_EQ(*w, (TtmWindow{1800, "b", "f"}));
  // Fewer than four usable cells remain and there is no older quarter to reach back to.
  EXPECT_EQ(ttm_eps_window(fin_with({}, {"a", "b", "c", "d"}, Json({"1", "확인 불가", "12.5%", "4"}))), std::nullopt);
  // three quarters, a short item, a short result
  EXPECT_EQ(ttm_eps_window(fin_with({}, {"a", "b", "c"}, Json({"1", "2", "3"}))), std::nullopt);
  // Four labels but three cells: a row out of step with its labels gives no window.
  EXPECT_EQ(ttm_eps_window(fin_with({}, {"a", "b", "c", "d"}, Json({"1", "2", "3"}))), std::nullopt);
  EXPECT_EQ(ttm_eps_window(Json{{"code", "x"}}), std::nullopt);
  EXPECT_EQ(ttm_eps(Json{{"code", "x"}}), std::make_pair(std::optional<double>(), std::optional<std::string>()));
  // a loss or zero gives no EPS but the last quarter
  auto loss = ttm_eps(fin_with({}, {"a", "b", "c", "d"}, Json({"1", "-2", "-3", "4"})));
  // 1 - 2 - 3 + 4 = 0, and an EPS that is not positive is withheld; the quarter is still returned,
  // so a caller can tell this from missing data.
  EXPECT_EQ(loss.first, std::nullopt);
  EXPECT_EQ(loss.second, "d");
}

TEST(Ttm, LatestConfirmedPrefersQuarters) {
  Json fin = fin_with({"2024.12", "2025.12", "2026.12(E)"}, {"2025.09", "2025.12", "2026.03(E)"}, Json::array());
  fin["ROE(지배주주)"] = Json({"10", "11", "15", "8.5", "12.5%", "13"});
  // The 13 belongs to an estimate, so the quarter before it is used, with its percent sign
  // dropped.
  EXPECT_EQ(latest_confirmed_annual(fin, "ROE(지배주주)"), std::make_pair(std::optional<double>(12.5), std::optional<std::string>("2025.12")));
  fin["BPS(원)"] = Json({"20,000", "21,000", "25,000", "-", "-", "99"});
  // Both confirmed quarters are "-", so the search falls back to the annual cells and passes over
  // the estimated 25,000 there.
  EXPECT_EQ(latest_confirmed_annual(fin, "BPS(원)"), std::make_pair(std::optional<double>(21000), std::optional<std::string>("2025.12")));
  // A row that is not an array is handled like an absent one.
  fin["X"] = "text";
  for (const char* key : {"X", "absent"})
    EXPECT_EQ(latest_confirmed_annual(fin, key), std::make_pair(std::optional<double>(), std::optional<std::string>()));
}

}  // namespace
}  // namespace priceloom::hanweb
