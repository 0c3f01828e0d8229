// Kiwoom investor flow and supply pressure over a scripted fake broker: row settlement, paging
// and its warnings, and one block per pressure kind.
#include "brokers/kiwoom/investor_flow.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <deque>
#include <limits>
#include <map>

#include "connections/client_util.h"

namespace priceloom::brokers::kiwoom::flow {

using investor_flow::EvidenceTable;
using investor_flow::FlowMap;
using investor_flow::InvestorFlowDataset;
using investor_flow::InvestorFlowRequest;
using investor_flow::InvestorFlowRow;
using investor_flow::SupplyPressureRequest;

namespace {

using namespace connections::test;
using http::make_response;
using http::Request;
using http::Response;

Day day(int y, unsigned m, unsigned d) { return Day{date::year{y}, date::month{m}, date::day{d}}; }
std::string compact(Day d) {
  // Zero padding keeps the text at eight digits, the form the row parser accepts: 5 March 2026
  // gives 20260305.
  return fmt::format("{:04d}{:02d}{:02d}", static_cast<int>(d.year()), static_cast<unsigned>(d.month()),
                     static_cast<unsigned>(d.day()));
}
// The subtraction goes through a day count, so it crosses month ends correctly: 99 days before
// 2026-08-28 is 2026-05-21.
Day days_before(Day d, int n) { return Day{date::sys_days{d} - date::days{n}}; }

// a settled quantity row: principals sum to 0, parts sum to "orgn"; samo_fund and natn are
// genuine zeros
Json settled_row(Day d, std::int64_t shift = 0) {
  // The principals are -100 + 60 + 30 + 5 + 5 = 0 and the parts 10 + 5 + 5 + 3 + 2 + 5 + 0 + 0 =
  // 30. A shift moves the same amount from ind_invsr to natfor, so shift 1 gives -101 and 6:
  // different values, still balanced. Signs, commas and plain numbers are mixed so that the
  // readers are exercised too.
  return Json{{"dt", compact(d)},       {"cur_prc", "-61,300"},  {"acc_trde_qty", "1,234,567"},
              {"ind_invsr", -100 - shift}, {"frgnr_invsr", "+60"}, {"orgn", "30"},
              {"fnnc_invt", "10"},      {"insrnc", "5"},         {"invtrt", "5"},
              {"etc_fnnc", "3"},        {"bank", "2"},           {"penfnd_etc", "5"},
              {"samo_fund", "0"},       {"natn", "0"},           {"etc_corp", "5"},
              {"natfor", 5 + shift}};
}

// Takes the row by value, so the caller's row is untouched. A key that is already there is
// overwritten and a new one is added.
Json with(Json row, std::initializer_list<std::pair<const char*, Json>> changes) {
  for (const auto& [k, v] : changes) row[k] = v;
  return row;
}

// Keeps the map's own iteration order, so callers can check the order of the categories as well as
// their presence.
std::vector<std::string> names(const FlowMap<std::int64_t>& m) {
  std::vector<std::string> out;
  for (const auto& [k, v] : m) out.push_back(k);
  return out;
}

// A row is final when its principals add up to 0 within the tolerance and the institution parts
// match their total. If it is not, a 0 can no longer be told from a figure not yet settled, so
// zeros move from the values to the unsettled list while non-zero figures stay.
TEST(KiwoomFlowRow, SettlementTable) {
  const Day d = day(2026, 8, 28);
  // the measured current-day answer: individual not settled, principals off by 216,832
  const Json current = Json{{"dt", "20260828"}, {"ind_invsr", "0"},      {"frgnr_invsr", "150000"},
                            {"orgn", "60000"},  {"fnnc_invt", "60000"}, {"insrnc", "0"},
                            {"invtrt", "0"},    {"etc_fnnc", "0"},      {"bank", "0"},
                            {"penfnd_etc", "0"}, {"samo_fund", "0"},    {"natn", "0"},
                            {"etc_corp", "6832"}, {"natfor", "0"}};
  struct Case {
    const char* name;
    Json raw;
    // The largest distance from 0 allowed for the principal sum. With 2, sums of -2 and +2 pass
    // and +3 does not; with 0, a sum of 1 already makes the row provisional.
    std::int64_t tolerance;
    const char* state;
    // Nullopt when the sum cannot be given, either because a principal is missing or because the
    // total does not fit in int64.
    std::optional<std::int64_t> principal_sum;
    // Categories held back as not settled. A figure that was sent empty is not listed here, and it
    // is missing from the values as well.
    std::vector<std::string> unsettled;
    // Out of 14 categories. With natfor empty, three are unsettled and domestic_foreign is simply
    // absent, which leaves 10.
    std::size_t value_count;
  };
  // In the current-day case 0 + 150,000 + 60,000 + 6,832 + 0 = 216,832, so its nine zeros are held
  // back, and foreign with them because one of its two halves is unsettled. In "parts one over"
  // the principals still sum to 0, but the parts give 31 against 30, and that alone makes the row
  // provisional.
  const std::vector<Case> cases{
      {"settled", settled_row(d), 0, "final", 0, {}, 14},
      {"current day", current, 0, "provisional", 216832,
       {"individual", "insurance", "investment_trust", "other_financial", "bank", "pension_fund",
        "private_equity_fund", "government", "domestic_foreign", "foreign"},
       4},
      {"amount -2", with(settled_row(d), {{"ind_invsr", -102}}), 2, "final", -2, {}, 14},
      {"amount +2", with(settled_row(d), {{"ind_invsr", -98}}), 2, "final", 2, {}, 14},
      {"amount +3", with(settled_row(d), {{"ind_invsr", -97}}), 2, "provisional", 3,
       {"private_equity_fund", "government"}, 12},
      {"quantity +1", with(settled_row(d), {{"ind_invsr", -99}}), 0, "provisional", 1,
       {"private_equity_fund", "government"}, 12},
      {"parts one over", with(settled_row(d), {{"bank", "3"}}), 0, "provisional", 0,
       {"private_equity_fund", "government"}, 12},
      {"registered foreigners 0",
       with(settled_row(d), {{"frgnr_invsr", "0"}, {"ind_invsr", -39}}), 0, "provisional", 1,
       {"foreign_registered", "private_equity_fund", "government", "foreign"}, 10},
      {"domestic foreigners empty", with(settled_row(d), {{"natfor", ""}}), 0, "provisional", std::nullopt,
       {"private_equity_fund", "government", "foreign"}, 10},
      // four principals of 2^62 wrap to 0 in int64: they do not balance, and "foreign" (2^63)
      // cannot be given
      {"figures past int64",
       with(settled_row(d), {{"ind_invsr", "0"}, {"frgnr_invsr", "4611686018427387904"},
                             {"orgn", "4611686018427387904"}, {"fnnc_invt", "4611686018427387904"},
                             {"insrnc", "0"}, {"invtrt", "0"}, {"etc_fnnc", "0"}, {"bank", "0"},
                             {"penfnd_etc", "0"}, {"etc_corp", "4611686018427387904"},
                             {"natfor", "4611686018427387904"}}),
       0, "provisional", std::nullopt,
       {"individual", "insurance", "investment_trust", "other_financial", "bank", "pension_fund",
        "private_equity_fund", "government"},
       5},
      // institution parts summing to 2^63 against a total of -2^63: a wrapped gap of 0
      {"institution gap past int64",
       with(settled_row(d), {{"orgn", "-9223372036854775808"}, {"fnnc_invt", "9223372036854775807"},
                             {"insrnc", "1"}, {"invtrt", "0"}, {"etc_fnnc", "0"}, {"bank", "0"},
                             {"penfnd_etc", "0"}, {"ind_invsr", "9223372036854775738"}}),
       0, "provisional", 0,
       {"investment_trust", "other_financial", "bank", "pension_fund", "private_equity_fund", "government"},
       8},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto row = parse_row(c.raw, c.tolerance);
    ASSERT_TRUE(row);
    EXPECT_EQ(row->date, d);
    EXPECT_EQ(row->data_state, c.state);
    // In this table the balance flag and the final state go together; the test on unreadable
    // figures below shows a row where they part.
    EXPECT_EQ(row->balance_ok, std::string(c.state) == "final");
    EXPECT_EQ(row->principal_sum, c.principal_sum);
    EXPECT_EQ(row->unsettled, c.unsettled);
    EXPECT_EQ(row->values.size(), c.value_count);
    // A category is either given or reported as unsettled. Finding one in both places would let a
    // caller use a zero that may not be real.
    for (const auto& name : c.unsettled) EXPECT_FALSE(row->values.contains(name)) << name;
    if (row->values.contains("foreign")) {
      // The foreign total is derived, not sent: it is given when both halves are, and must equal
      // their sum.
      EXPECT_EQ(row->value("foreign"), *row->value("foreign_registered") + *row->value("domestic_foreign"));
    }
    // The mapping to the broker's field names stays complete even when values are missing, and a
    // derived category names both of its sources.
    EXPECT_EQ(row->raw_categories.size(), 14u);
    EXPECT_EQ(row->raw_category("foreign"), "frgnr_invsr+natfor");
    EXPECT_EQ(row->raw_category("pension_fund"), "penfnd_etc");
  }
  const auto settled = parse_row(settled_row(d));
  // The derived total comes after the categories that were sent.
  EXPECT_EQ(names(settled->values).back(), "foreign");
  // 60 registered plus 5 domestic.
  EXPECT_EQ(settled->value("foreign"), 65);
  EXPECT_EQ(settled->value("government"), 0);  // a settled 0 is a real figure
  // The broker puts a sign on the price, as in -61,300, and the reader drops it.
  EXPECT_EQ(settled->close, Decimal::from_int(61300));
  EXPECT_EQ(settled->volume, 1234567);
  EXPECT_FALSE(parse_row(with(settled_row(d), {{"natfor", ""}}))->values.contains("domestic_foreign"));
  // Volume is a whole number of shares, so a fraction gives no value and is not rounded.
  EXPECT_EQ(parse_row(with(settled_row(d), {{"acc_trde_qty", "12.5"}}))->volume, std::nullopt);
}

// Covers the two number readers and the date check. Text that cannot be read gives nullopt, while
// a row without a usable date is rejected as a whole because nothing could place it in the series.
TEST(KiwoomFlowRow, ReadersAndRejectedDates) {
  // Commas and outer spaces are ignored, and one plus before a minus is tolerated, so +-5 is -5. A
  // double minus is refused here, although the supply pressure reader further down accepts it.
  const std::vector<std::pair<Json, std::optional<std::int64_t>>> ints{
      {"1,234", 1234}, {" +5 ", 5}, {"-7", -7}, {"+-5", -5}, {"12.5", std::nullopt}, {"--5", std::nullopt},
      {"abc", std::nullopt}, {"", std::nullopt}, {nullptr, std::nullopt}, {42, 42}};
  for (const auto& [raw, want] : ints) EXPECT_EQ(read_int(&raw), want) << raw.dump();
  // A null pointer stands for a member that the row does not have, as opposed to a JSON null.
  EXPECT_EQ(read_int(nullptr), std::nullopt);
  // This reader returns the size without the sign, so -61,300 and +61300 give positive prices.
  // 1E+308 still fits in a double and is kept; 1E+400 does not and gives nullopt.
  const std::vector<std::pair<Json, std::optional<Decimal>>> decimals{
      {"-61,300", Decimal::from_int(61300)}, {"+61300", Decimal::from_int(61300)},
      {"1.50", Decimal::parse("1.5")},       {"abc", std::nullopt},
      {"", std::nullopt},                    {"-", std::nullopt},
      {"+1E+400", std::nullopt},             {"1E+308", Decimal::parse("1E+308")}};
  for (const auto& [raw, want] : decimals) EXPECT_EQ(read_decimal(&raw), want) << raw.dump();
  // 30 February has the right shape but is no calendar day, so the check goes beyond counting
  // digits.
  for (const Json& dt : {Json("20260230"), Json("2026-08-28"), Json(""), Json(nullptr)})
    EXPECT_FALSE(parse_row(with(settled_row(day(2026, 8, 28)), {{"dt", dt}}))) << dt.dump();
  Json no_dt = settled_row(day(2026, 8, 28));
  no_dt.erase("dt");
  EXPECT_FALSE(parse_row(no_dt));
}

// Separates a figure that was not sent from one that was sent and could not be read. An empty or
// null close or volume leaves the row final; an unreadable one makes it provisional even though
// the investor figures balance.
TEST(KiwoomFlowRow, AFigureSentButUnreadableLeavesTheRowUnsettled) {
  const Day d = day(2026, 8, 28);
  struct Case {
    const char* what;
    Json close;
    Json volume;
    // The value expected after reading. Nullopt alone does not tell the two situations apart,
    // which is why the state is checked beside it.
    std::optional<Decimal> want_close;
    std::optional<std::int64_t> want_volume;
    const char* state;
  };
  const std::vector<Case> cases{
      {"close past a double", "+1E+400", "1,234,567", std::nullopt, 1234567, "provisional"},
      {"negative close past a double", "-1e400", "1,234,567", std::nullopt, 1234567, "provisional"},
      {"close near the edge of a double", "+1E+300", "1,234,567", Decimal::parse("1E+300"), 1234567, "final"},
      {"volume past a double", "-61,300", "1E+400", Decimal::from_int(61300), std::nullopt, "provisional"},
      {"close that is no number", "abc", "1,234,567", std::nullopt, 1234567, "provisional"},
      {"nothing sent", "", nullptr, std::nullopt, std::nullopt, "final"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto row = parse_row(with(settled_row(d), {{"cur_prc", c.close}, {"acc_trde_qty", c.volume}}));
    ASSERT_TRUE(row);
    EXPECT_TRUE(row->balance_ok);  // the investor figures still add up
    EXPECT_EQ(row->close, c.want_close);
    EXPECT_EQ(row->volume, c.want_volume);
    EXPECT_EQ(row->data_state, c.state);
    // A bad close or volume costs no investor category: all 14 are still there.
    EXPECT_EQ(row->values.size(), 14u);
  }
}

// Pins the limits of int64 and the odd spellings. The largest and smallest values are read
// exactly, and one step beyond either gives nullopt instead of wrapping.
TEST(KiwoomFlowRow, IntegerTextsAtTheEdges) {
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  // Once its commas are gone +,-,5 is +-5 and so reads as -5, while -+5 and ++5 are refused.
  // Non-breaking and full-width spaces are trimmed at the ends, but a space between digits or
  // full-width digits make the text unreadable.
  const std::vector<std::pair<Json, std::optional<std::int64_t>>> ints{
      {"9,223,372,036,854,775,807", kMax}, {"9223372036854775808", std::nullopt},
      {"-9223372036854775808", kMin},      {"-9223372036854775809", std::nullopt},
      {"+,-,5", -5},                        {",5,", 5},
      {"-0", 0},                            {"007", 7},
      {",", std::nullopt},                  {"+", std::nullopt},
      {"-", std::nullopt},                  {"-,", std::nullopt},
      {"-+5", std::nullopt},                {"++5", std::nullopt},
      {"1 2", std::nullopt},                {"\u00a012\u3000", 12},
      {"\t-3,000\n", -3000},              {"\uff11\uff12", std::nullopt},
      {" ", std::nullopt},                  {"5-", std::nullopt}};
  for (const auto& [raw, want] : ints) EXPECT_EQ(read_int(&raw), want) << raw.dump();
}

TEST(KiwoomFlowRow, MemberOrderDoesNotMatter) {
  // natn and orgn are raised together so that the parts still match their total: 10 + 5 + 5 + 3 +
  // 2 + 5 + 0 + 1 = 31. pre_sig is a member outside the investor figures and must not disturb the
  // parse.
  const Json row = with(settled_row(day(2026, 8, 28)), {{"pre_sig", "5"}, {"natn", "1"}, {"orgn", "31"}});
  Json reversed = Json::object();
  for (auto it = row.rbegin(); it != row.rend(); ++it) reversed[it.key()] = it.value();
  Json shuffled = Json::object();
  // Puts seven members in first, in an arbitrary order, before the loop below supplies the full
  // row.
  for (const char* key : {"natfor", "dt", "bank", "ind_invsr", "acc_trde_qty", "orgn", "cur_prc"})
    shuffled[key] = row[key];
  for (const auto& [key, value] : row.items()) shuffled[key] = value;
  const auto want = parse_row(row);
  ASSERT_TRUE(want);
  EXPECT_EQ(want->value("government"), 1);
  EXPECT_EQ(want->value("institution_total"), 31);
  EXPECT_EQ(parse_row(reversed), want);
  EXPECT_EQ(parse_row(shuffled), want);
  // Row equality may not show the order of the categories, so the order is compared separately.
  EXPECT_EQ(names(parse_row(reversed)->values), names(want->values));
  // A row wrapped in an array is not an object and is rejected.
  EXPECT_FALSE(parse_row(Json::array({row})));
}

// The result is newest first with one row per date. The missing row is skipped, b2 replaces b for
// the same day and reports a conflict, and the second a equals the first, so it reports none.
TEST(KiwoomFlowRow, DedupeKeepsTheLaterRowAndReportsConflicts) {
  EXPECT_EQ(dedupe_rows({}), (std::pair<std::vector<InvestorFlowRow>, std::vector<Day>>{}));
  const auto a = parse_row(settled_row(day(2026, 8, 27)));
  const auto b = parse_row(settled_row(day(2026, 8, 28)));
  // Shift 1 gives a balanced row for the same day with other values, which is what makes it a
  // conflict and not a plain repeat.
  const auto b2 = parse_row(settled_row(day(2026, 8, 28), 1));
  auto [rows, conflicts] = dedupe_rows({a, std::nullopt, b, b2, a});
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0], *b2);
  EXPECT_EQ(rows[1], *a);
  EXPECT_EQ(conflicts, std::vector<Day>{day(2026, 8, 28)});
}

// A scripted Kiwoom: answers queued per API id, every data request recorded.
class KiwoomFlowTest : public ::testing::Test {
 protected:
  Harness h_;
  Creds creds_{{"app_key", "AK-secret-key"}, {"secret_key", "SK-secret-value"}};
  // Keyed by API id, not by path, with answers taken in the order they were queued. Blocks within
  // a test share these queues, so an answer left unused would be served to a later block.
  std::map<std::string, std::deque<Response>> answers_;
  // Data requests alone are recorded here. The token route has its own handler, so sent_[0] is the
  // first data request.
  std::vector<Request> sent_;
  // Optional because the client is built at the end of SetUp, once the clock and the routes are in
  // place.
  std::optional<KiwoomClient> client_;
  const Day base_ = day(2026, 8, 28);

  void SetUp() override {
    // One day before the scripted token expires, so one token can serve the whole test.
    h_.clocks.wall = 1798729199.0 - 86400;
    h_.fake->route("POST", "/oauth2/token", [](const Request&) {
      return make_response(200, R"({"token": "tok-1", "token_type": "bearer", "expires_dt": "20261231235959", "return_code": 0})");
    });
    for (const char* path : {"/api/dostk/stkinfo", "/api/dostk/mrkcond", "/api/dostk/shsa", "/api/dostk/slb",
                             "/api/dostk/frgnistt"}) {
      h_.fake->route("POST", path, [this](const Request& r) {
        // Recorded before the answer is chosen, so requests that get an error status are counted
        // as well.
        sent_.push_back(r);
        return next_queued(answers_, r, "api-id");
      });
    }
    client_.emplace(creds_, "real", h_.options(true, true));
  }
  KiwoomEvidenceProvider adapter() { return KiwoomEvidenceProvider(*client_, "real"); }

  // A null cont or key leaves the header out, while an empty string sends it with no value. The
  // paging tests depend on that difference.
  void answer(const std::string& api_id, Json payload, const char* cont = nullptr, const char* key = nullptr) {
    Response r = make_response(200, payload.dump());
    if (cont) r.headers.emplace_back("cont-yn", cont);
    if (key) r.headers.emplace_back("next-key", key);
    answers_[api_id].push_back(std::move(r));
  }
  void fail(const std::string& api_id, int status) { answers_[api_id].push_back(make_response(status, "{}")); }
  // `count` settled days, newest `newest`
  Json page(Day newest, int count, int first_offset = 0) {
    // Rows run from newest to oldest. first_offset skips days, so page(base_, 100, 100) continues
    // directly after page(base_, 100).
    Json rows = Json::array();
    for (int i = 0; i < count; ++i) rows.push_back(settled_row(days_before(newest, first_offset + i)));
    return Json{{"return_code", 0}, {"stk_invsr_orgn", rows}};
  }
  InvestorFlowDataset flow(std::int64_t row_limit, std::int64_t max_pages = 10, const char* measure = "net_quantity") {
    auto a = adapter();
    return a.fetch_investor_flow("005930", InvestorFlowRequest{base_, measure, row_limit}, max_pages);
  }
};

// The answer offers more pages, but 100 rows already cover the 60 asked for. The walk stops after
// one request, keeps the newest 60 and calls the result complete.
TEST_F(KiwoomFlowTest, OnePageMeetsTheRowLimit) {
  answer("ka10059", page(base_, 100), "Y", "k-1");
  const auto ds = flow(60);
  ASSERT_EQ(sent_.size(), 1u);
  EXPECT_EQ(*sent_[0].body,
            R"({"dt": "20260828", "stk_cd": "005930", "amt_qty_tp": "2", "trde_tp": "0", "unit_tp": "1"})");
  EXPECT_EQ(header_of(sent_[0], "cont-yn"), "");
  EXPECT_EQ(ds.rows.size(), 60u);
  EXPECT_EQ(ds.rows.front().date, base_);
  EXPECT_EQ(ds.coverage.value, (Json{{"pages", 1}, {"rows", 60}, {"complete", true}, {"requested_rows", 60}}));
  EXPECT_EQ(ds.data_state, "final");
  EXPECT_TRUE(ds.warnings.empty());
  EXPECT_EQ(ds.provider, "kiwoom");
  EXPECT_EQ(ds.profile, "real");
  EXPECT_EQ(ds.unit, "shares");
  EXPECT_EQ(ds.source_endpoint, "kiwoom_kr_investor_daily");
}

// Each block below ends the walk for a different reason and checks whether the result counts as
// complete and which single warning explains it.
TEST_F(KiwoomFlowTest, PagingWarnings) {
  // page 2 refused after rows: partial answer, W1
  answer("ka10059", page(base_, 100), "Y", "k-1");
  answer("ka10059", Json{{"return_code", 3}});
  auto ds = flow(500, 10, "net_amount");
  // The second request hands back the continuation flag and key taken from the first answer.
  EXPECT_EQ(header_of(sent_[1], "cont-yn"), "Y");
  EXPECT_EQ(header_of(sent_[1], "next-key"), "k-1");
  EXPECT_EQ(ds.rows.size(), 100u);
  EXPECT_EQ(ds.coverage.value["complete"], false);
  EXPECT_EQ(ds.warnings, std::vector<std::string>{"페이지 2에서 공급자 오류 응답. 이미 받은 구간만 반환합니다."});
  EXPECT_EQ(ds.unit, "KRW_million");

  // the budget of 10 runs out
  sent_.clear();
  // The pages cover distinct days under distinct keys, so neither duplicates nor a repeated key
  // ends the walk. Ten pages give 1000 rows, short of the 2000 asked for, which leaves the budget
  // as the reason to stop.
  for (int p = 0; p < 10; ++p) answer("ka10059", page(base_, 100, p * 100), "Y", fmt::format("k{}", p).c_str());
  ds = flow(2000);
  EXPECT_EQ(sent_.size(), 10u);
  EXPECT_EQ(ds.coverage.value["complete"], false);
  EXPECT_EQ(ds.warnings, std::vector<std::string>{"페이지 예산(10)을 소진해 중단했습니다."});

  // no budget: nothing sent
  sent_.clear();
  ds = flow(60, 0);
  EXPECT_TRUE(sent_.empty());
  EXPECT_EQ(ds.coverage.value, (Json{{"pages", 0}, {"rows", 0}, {"complete", false}, {"requested_rows", 60}}));
  EXPECT_EQ(ds.warnings, std::vector<std::string>{"페이지 예산(0)을 소진해 중단했습니다."});
  // With no rows there is no provisional one, so the state stays final; it is the coverage that
  // says the result is incomplete.
  EXPECT_EQ(ds.data_state, "final");

  // five unreadable rows, then an empty page
  sent_.clear();
  // The dashed date makes these rows unreadable. They are dropped and counted in a warning, but
  // the page they came on still counts.
  Json bad = Json::array();
  for (int i = 0; i < 5; ++i) bad.push_back(with(settled_row(base_), {{"dt", "2026-08-28"}}));
  answer("ka10059", Json{{"return_code", "0"}, {"stk_invsr_orgn", bad}}, "Y", "k");
  // This page has neither a return_code nor a continuation header: the first is not taken as an
  // error, and the second ends the walk as complete.
  answer("ka10059", Json{{"stk_invsr_orgn", Json::array()}});
  ds = flow(60);
  EXPECT_TRUE(ds.rows.empty());
  EXPECT_EQ(ds.coverage.value["pages"], 2);
  EXPECT_EQ(ds.coverage.value["complete"], true);
  EXPECT_EQ(ds.warnings, std::vector<std::string>{"해석할 수 없는 행 5개를 제외했습니다."});

  // continuation asked without a key: the walk cannot go on, and says how short it is
  sent_.clear();
  // The three rows are 28, 27 and 26 August, so the warning gives 2026-08-26 as the oldest day
  // reached.
  answer("ka10059", page(base_, 3), "Y", "");
  ds = flow(60);
  EXPECT_EQ(sent_.size(), 1u);
  EXPECT_EQ(ds.coverage.value["complete"], false);
  EXPECT_EQ(ds.warnings, std::vector<std::string>{
                             "다음 쪽이 있다는 응답에 연속 조회 키가 없어 1쪽에서 멈췄습니다. 요청한 60거래일 중 "
                             "3거래일만 받았습니다 (2026-08-26 이전은 없음)."});
  // the last page says there is no more: a short history, complete
  sent_.clear();
  // The same three rows as before. The N turns a cut-off walk into a complete one, although 3 days
  // are still fewer than 60.
  answer("ka10059", page(base_, 3), "N", "");
  ds = flow(60);
  EXPECT_EQ(ds.coverage.value["complete"], true);
  EXPECT_TRUE(ds.warnings.empty());
}

// A key is checked against those already walked, not just against the latest, so the k-1, k-2, k-1
// cycle stops as well. Otherwise the walk would keep fetching the same days until the page budget
// ran out.
TEST_F(KiwoomFlowTest, AStalledContinuationKeyIsAPartialAnswer) {
  struct Case {
    const char* name;
    std::vector<std::pair<int, const char*>> pages;  // first offset of 100 days, the answer's next-key
    std::size_t sent;
    std::size_t rows;
    const char* warning;
  };
  const std::vector<Case> cases{
      // the same page again under the same key: 100 distinct days, not 120
      {"same key", {{0, "k-1"}, {0, "k-1"}}, 2, 100,
       "연속 조회 키가 앞 쪽과 같아 더 나아가지 못해 2쪽에서 멈췄습니다. 요청한 120거래일 중 100거래일만 "
       "받았습니다 (2026-05-21 이전은 없음)."},
      {"key walked before", {{0, "k-1"}, {0, "k-2"}, {0, "k-1"}}, 3, 100,
       "연속 조회 키가 앞 쪽과 같아 더 나아가지 못해 3쪽에서 멈췄습니다. 요청한 120거래일 중 100거래일만 "
       "받았습니다 (2026-05-21 이전은 없음)."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sent_.clear();
    for (const auto& [offset, key] : c.pages) answer("ka10059", page(base_, 100, offset), "Y", key);
    // Repeated pages add no new dates, so 100 of the 120 days are reached. Counting 2026-08-28
    // itself, the hundredth day back is 2026-05-21, the date in the warning.
    const auto ds = flow(120);
    EXPECT_EQ(sent_.size(), c.sent);
    EXPECT_EQ(ds.rows.size(), c.rows);
    EXPECT_EQ(ds.coverage.value["complete"], false);
    // The whole list is compared, so the repeated but identical rows must not add a conflict
    // warning.
    EXPECT_EQ(ds.warnings, std::vector<std::string>{c.warning});
  }
}

TEST_F(KiwoomFlowTest, ConflictsAndProvisionalRows) {
  // six days on page 1; page 2 repeats them, the newest five changed and one equal
  Json first = page(base_, 6);
  Json second = Json{{"stk_invsr_orgn", Json::array()}};
  // Days 0 to 4 get shift 1 and conflict with page 1. Day 5 is unchanged and must not be reported.
  for (int i = 0; i < 6; ++i) second["stk_invsr_orgn"].push_back(settled_row(days_before(base_, i), i < 5 ? 1 : 0));
  // A seventh day that page 1 did not have, which brings the merged total to seven.
  second["stk_invsr_orgn"].push_back(settled_row(days_before(base_, 6)));
  answer("ka10059", first, "Y", "k");
  answer("ka10059", second);
  auto ds = flow(60);
  EXPECT_EQ(ds.rows.size(), 7u);
  // -100 with shift 1 is -101, the value from page 2.
  EXPECT_EQ(ds.rows.front().value("individual"), -101);  // the later row wins
  EXPECT_EQ(ds.warnings, std::vector<std::string>{
                             "같은 날짜에 값이 다른 행이 중복으로 왔습니다: 2026-08-28, 2026-08-27, 2026-08-26, "
                             "2026-08-25, 2026-08-24. 최신 값만 남겼습니다."});

  // four provisional rows: W5 names the three newest
  sent_.clear();
  Json rows = Json::array();
  // Setting ind_invsr to 0 leaves the principals at 60 + 30 + 5 + 5 = 100, so the first four days
  // are provisional and the fifth stays settled. One provisional row is enough to make the whole
  // dataset provisional.
  for (int i = 0; i < 5; ++i)
    rows.push_back(i < 4 ? with(settled_row(days_before(base_, i)), {{"ind_invsr", "0"}}) : settled_row(days_before(base_, i)));
  answer("ka10059", Json{{"stk_invsr_orgn", rows}});
  ds = flow(60);
  EXPECT_EQ(ds.data_state, "provisional");
  EXPECT_EQ(ds.warnings, std::vector<std::string>{
                             "2026-08-28, 2026-08-27, 2026-08-26 는 아직 정산 전입니다. 투자자 구분 합이 맞지 않아 "
                             "비어 있는 항목을 0으로 채우지 않고 미정산으로 표시했습니다."});
}

TEST_F(KiwoomFlowTest, FailuresLeaveNoDataset) {
  answer("ka10059", page(base_, 100), "Y", "k1");
  answer("ka10059", page(base_, 100, 100), "Y", "k2");
  // A rate limit on page 3 throws away the 200 rows already read and raises an error. That differs
  // from a refusing return_code on a later page, which keeps the rows and warns.
  fail("ka10059", 429);
  EXPECT_EQ(caught<KiwoomApiError>([&] { flow(1000); }).provider_status(), "rate_limited");

  // The same return_code 3 on the first page is an error, because there are no earlier rows to
  // give back.
  answer("ka10059", Json{{"return_code", 3}});
  EXPECT_EQ(caught<KiwoomApiError>([&] { flow(60); }).provider_status(), "provider_unavailable");
  // A successful code without the row list is reported as entity_not_found, not as an empty
  // dataset.
  answer("ka10059", Json{{"return_code", "0"}});
  EXPECT_EQ(caught<KiwoomApiError>([&] { flow(60); }).provider_status(), "entity_not_found");

  // The measure is checked before any request goes out, so clearing the record lets the emptiness
  // check below prove it.
  sent_.clear();
  const auto e = caught<InvalidValueError>([&] { flow(60, 10, "net_value"); });
  EXPECT_EQ(e.message(), "지원하지 않는 measure: net_value (지원: ('net_quantity', 'net_amount'))");
  EXPECT_TRUE(sent_.empty());
  EXPECT_EQ(std::string(e.what()).find("secret"), std::string::npos);
}

TEST(KiwoomFlowTables, FreshMappingsDerivedFromTheKinds) {
  // The table is handed out as a separate copy: changing this one must not alter what the next
  // call returns.
  auto caps = KiwoomEvidenceProvider::capabilities();
  caps.set("kr.investor_flow.daily.total", "unsupported");
  EXPECT_EQ(*KiwoomEvidenceProvider::capabilities().find("kr.investor_flow.daily.total"), "available");
  // The cfd kind is listed but unsupported. It therefore has a reason in the table further down
  // and is not among the five kinds with a granularity.
  EXPECT_EQ(KiwoomEvidenceProvider::pressure_capabilities(),
            (EvidenceTable{{"program_trading", "available"}, {"short_selling", "available"}, {"credit", "available"},
                           {"securities_lending", "available"}, {"foreign_holding", "available"}, {"cfd", "unsupported"}}));
  EXPECT_EQ(KiwoomEvidenceProvider::pressure_granularity().size(), 5u);
  EXPECT_EQ(KiwoomEvidenceProvider::pressure_unavailable_reasons(), (EvidenceTable{{"cfd", "not_provided_by_provider"}}));
  EXPECT_EQ(pressure_kinds(), (std::vector<std::string>{"program_trading", "short_selling", "credit",
                                                         "securities_lending", "foreign_holding", "cfd"}));
}

// Follows single figures through reading and scaling. Amounts are scaled to won by the factor of
// their field, and a figure that cannot be used costs its own measure, not the row.
TEST(KiwoomPressureRow, ValuesAndRows) {
  // Here the sign matters and is kept: a doubled minus counts as one, so --557431 is -557431.
  // Signs without digits give no value.
  const std::vector<std::pair<Json, std::optional<Decimal>>> values{
      {"--557431", Decimal::from_int(-557431)}, {"+1,234", Decimal::from_int(1234)}, {"-5", Decimal::from_int(-5)},
      {"", std::nullopt}, {"  ", std::nullopt}, {"abc", std::nullopt}, {"-", std::nullopt}, {"+", std::nullopt},
      {"--", std::nullopt}};
  for (const auto& [raw, want] : values) EXPECT_EQ(pressure_value(&raw), want) << raw.dump();
  EXPECT_EQ(pressure_value(nullptr), std::nullopt);

  const auto& program = *layout_by_kind("program_trading");
  const auto row = parse_pressure_row(
      Json{{"dt", "20260828"}, {"cur_prc", "-70900"}, {"prm_sell_amt", "1102042"}, {"prm_netprps_amt", "--557431"}},
      program);
  ASSERT_TRUE(row);
  // The amount is sent in millions of won: -557,431 times 1,000,000. The close drops its sign, as
  // it does in the flow rows.
  EXPECT_EQ(row->value("net_amount"), Decimal::from_int(-557431000000));
  EXPECT_EQ(row->value("close"), Decimal::from_int(70900));
  // A field that was not sent leaves its measure out instead of giving 0, yet raw_fields still
  // covers the seven fields of the layout.
  EXPECT_FALSE(row->measures.contains("buy_amount"));
  EXPECT_EQ(row->raw_fields.size(), 7u);
  // The date may come as a number as well as text. This layout scales by a thousand, so 1,234
  // becomes 1,234,000.
  const auto short_row = parse_pressure_row(Json{{"dt", 20260828}, {"shrts_trde_prica", "1,234"}},
                                            *layout_by_kind("short_selling"));
  EXPECT_EQ(short_row->value("short_value"), Decimal::from_int(1234000));
  for (const Json& dt : {Json("2026-08-28"), Json("2026082"), Json("20260230"), Json(0)})
    EXPECT_FALSE(parse_pressure_row(Json{{"dt", dt}}, program)) << dt.dump();

  // 36 digits times a million no longer fits: that measure alone goes, and is named
  std::vector<std::string> unusable;
  const auto huge = parse_pressure_row(Json{{"dt", "20260828"},
                                            {"cur_prc", "-70900"},
                                            {"prm_sell_amt", std::string(36, '9')},
                                            {"prm_buy_amt", "5"}},
                                       program, &unusable);
  ASSERT_TRUE(huge);
  EXPECT_FALSE(huge->measures.contains("sell_amount"));
  EXPECT_EQ(huge->value("buy_amount"), Decimal::from_int(5000000));
  EXPECT_EQ(huge->value("close"), Decimal::from_int(70900));
  EXPECT_EQ(unusable, std::vector<std::string>{"sell_amount"});

  // past the range of a double as sent, or once scaled to won: the measure goes, and is named
  const Json sent_huge = "--1E+400";
  // too_large separates a real figure that is out of range from text that is no figure. The first
  // is reported to the caller, and the second is treated as missing.
  EXPECT_TRUE(investor_flow::rows::pressure_figure(&sent_huge).too_large);
  const Json garbage = "abc";
  EXPECT_FALSE(investor_flow::rows::pressure_figure(&garbage).too_large);
  // Infinity and NaN count as too large whether they come as words or as a double, so they are
  // reported and not passed over in silence.
  for (const Json& word : {Json("Infinity"), Json("-inf"), Json("NaN"), Json(std::numeric_limits<double>::infinity())})
    EXPECT_TRUE(investor_flow::rows::pressure_figure(&word).too_large) << word.dump();
  // Emptied so that it holds the names from the next row alone.
  unusable.clear();
  // 1E+303 fits in a double as sent, but times a million it is 1E+309 and does not, so sell_amount
  // goes. 1E+300 becomes 1E+306 and stays. The abc quantity is missing too, but it is unreadable,
  // not too large, and so is not named.
  const auto past_double = parse_pressure_row(Json{{"dt", "20260828"},
                                                   {"cur_prc", "-1E+400"},
                                                   {"prm_sell_amt", "1E+303"},
                                                   {"prm_buy_amt", "1E+400"},
                                                   {"prm_netprps_amt", "1E+300"},
                                                   {"prm_sell_qty", "abc"}},
                                              program, &unusable);
  ASSERT_TRUE(past_double);
  for (const char* gone : {"close", "sell_amount", "buy_amount", "sell_qty"})
    EXPECT_FALSE(past_double->measures.contains(gone)) << gone;
  EXPECT_EQ(past_double->value("net_amount"), Decimal::parse("1E+306"));
  EXPECT_EQ(unusable, (std::vector<std::string>{"close", "sell_amount", "buy_amount"}));
}

// Each kind gets its own block with its own status, so one kind's failure does not spoil the
// others. A kind that does not exist is different: it rejects the whole call.
TEST_F(KiwoomFlowTest, PressureBlocks) {
  auto a = adapter();
  auto call = [&](std::vector<std::string> kinds, std::int64_t lookback = 30, std::int64_t limit = 30) {
    return a.fetch_supply_pressure("005930", SupplyPressureRequest{std::move(kinds), base_, lookback, limit});
  };
  // nothing sent for cfd, for no kinds, or for an unknown kind beside a valid one
  auto blocks = call({"cfd"});
  EXPECT_EQ(blocks.size(), 1u);
  const auto& cfd = *blocks.find("cfd");
  EXPECT_EQ(cfd.status, "unsupported");
  EXPECT_EQ(cfd.unavailable_reason, "not_provided_by_provider");
  EXPECT_EQ(cfd.warnings, std::vector<std::string>{"cfd 는 이 증권사가 제공하지 않습니다."});
  EXPECT_EQ(cfd.coverage.value, (Json{{"rows", 0}, {"complete", false}}));
  EXPECT_TRUE(call({}).empty());
  const auto e = caught<InvalidValueError>([&] { call({"short_selling", "foo"}); });
  EXPECT_EQ(e.message(),
            "지원하지 않는 수급 종류: ['foo'] (지원: ('program_trading', 'short_selling', 'credit', "
            "'securities_lending', 'foreign_holding', 'cfd'))");
  // Covers the three calls above: the list of kinds is checked as a whole before the valid
  // short_selling could be asked for.
  EXPECT_TRUE(sent_.empty());

  // credit twice: two requests, one entry
  answer("ka10013", Json{{"return_code", 0}, {"crd_trde_trend", Json::array()}});
  answer("ka10013", Json{{"return_code", 0}, {"crd_trde_trend", Json::array({Json{{"dt", "20260828"}, {"remn", "5"}}})}});
  blocks = call({"credit", "credit"});
  ASSERT_EQ(sent_.size(), 2u);
  EXPECT_EQ(*sent_[0].body, R"({"stk_cd": "005930", "qry_tp": "1", "dt": "20260828"})");
  EXPECT_EQ(blocks.size(), 1u);
  EXPECT_EQ(blocks.find("credit")->rows.size(), 1u);

  // short selling window; a rate-limited credit beside two good kinds
  sent_.clear();
  // The three rows are out of order and the middle one has a date that cannot be read. Two remain,
  // sorted newest first, and the Y header is noted in the coverage without making it incomplete.
  answer("ka90013", Json{{"return_code", 0},
                         {"stk_daly_prm_trde_trnsn",
                          Json::array({Json{{"dt", "20260827"}}, Json{{"dt", "2026-08-28"}}, Json{{"dt", "20260828"}}})}},
         "Y");
  fail("ka10013", 429);
  answer("ka10014", Json{{"shrts_trnsn", Json::array({Json{{"dt", "20260828"}}})}});
  // Successful but without a row list: the block is ok with no data, unlike the investor flow,
  // where a missing list is an error.
  answer("ka20068", Json{{"return_code", 0}});
  answer("ka10008", Json{{"return_code", "1"}});
  blocks = call({"program_trading", "credit", "short_selling", "securities_lending", "foreign_holding"});
  // Requests follow the order of the kinds, so the third one is short selling. Thirty days before
  // 28 August is 29 July.
  EXPECT_EQ(*sent_[2].body, R"({"stk_cd": "005930", "strt_dt": "20260729", "end_dt": "20260828"})");
  const auto& program = *blocks.find("program_trading");
  EXPECT_EQ(program.status, "ok");
  EXPECT_EQ(program.rows.size(), 2u);
  EXPECT_EQ(program.rows.front().date, base_);
  EXPECT_EQ(program.data_as_of, base_);
  EXPECT_EQ(program.data_completeness, "partial");
  EXPECT_EQ(program.warnings, std::vector<std::string>{"해석할 수 없는 행 1개를 제외했습니다."});
  EXPECT_EQ(program.coverage.value, (Json{{"rows", 2}, {"complete", true}, {"cont_yn", "Y"}}));
  EXPECT_EQ(program.measure_units.size(), 7u);
  // A failed request becomes a block with the status and a warning; no exception reaches the
  // caller, and the kinds after it are still asked.
  const auto& credit = *blocks.find("credit");
  EXPECT_EQ(credit.status, "rate_limited");
  EXPECT_EQ(credit.unavailable_reason, "rate_limited");
  EXPECT_EQ(credit.warnings, std::vector<std::string>{"credit 조회에 실패했습니다."});
  const auto& lending = *blocks.find("securities_lending");
  EXPECT_EQ(lending.status, "ok");
  EXPECT_EQ(lending.data_completeness, "none");
  EXPECT_EQ(lending.coverage.value, (Json{{"rows", 0}, {"complete", true}}));
  EXPECT_EQ(lending.warnings, (std::vector<std::string>{
                                  "공급자 원본에서 단위를 독립 확인하지 못한 값은 환산하지 않았습니다: balance_amount",
                                  "해당 구간 데이터가 없습니다."}));
  // An error code inside an HTTP 200 has its own reason, provider_error_response, to tell it from
  // a failed request.
  const auto& holding = *blocks.find("foreign_holding");
  EXPECT_EQ(holding.status, "provider_unavailable");
  EXPECT_EQ(holding.unavailable_reason, "provider_error_response");
  EXPECT_EQ(holding.warnings, std::vector<std::string>{"foreign_holding 응답이 공급자 오류였습니다."});
  // One request for each kind, so the 429 was not tried again.
  EXPECT_EQ(sent_.size(), 5u);

  // a figure too large to scale drops that measure of that kind only
  sent_.clear();
  // 36 digits no longer fit once multiplied by a million. The same row's buy amount of 7 still
  // gives 7,000,000, and the older row keeps its own sell amount.
  answer("ka90013", Json{{"return_code", 0},
                         {"stk_daly_prm_trde_trnsn",
                          Json::array({Json{{"dt", "20260828"}, {"prm_sell_amt", std::string(36, '9')}, {"prm_buy_amt", "7"}},
                                       Json{{"dt", "20260827"}, {"prm_sell_amt", "3"}}})}});
  answer("ka10013", Json{{"return_code", 0}, {"crd_trde_trend", Json::array({Json{{"dt", "20260828"}, {"remn", "5"}}})}});
  blocks = call({"program_trading", "credit"});
  const auto& hostile = *blocks.find("program_trading");
  EXPECT_EQ(hostile.status, "ok");
  EXPECT_EQ(hostile.rows.size(), 2u);
  EXPECT_FALSE(hostile.rows[0].measures.contains("sell_amount"));
  EXPECT_EQ(hostile.rows[0].value("buy_amount"), Decimal::from_int(7000000));
  EXPECT_EQ(hostile.rows[1].value("sell_amount"), Decimal::from_int(3000000));
  EXPECT_EQ(hostile.data_completeness, "partial");
  EXPECT_EQ(hostile.warnings,
            std::vector<std::string>{"값이 너무 커서 계산할 수 없는 항목은 해당 행에서 뺐습니다: sell_amount"});
  EXPECT_EQ(blocks.find("credit")->status, "ok");

  // row limit keeps the newest; 0 gives the empty block; no look-back means one day
  sent_.clear();
  Json five = Json::array();
  // Built oldest first, from 24 to 28 August, so taking the first rows as they came would keep the
  // wrong end.
  for (int i = 0; i < 5; ++i) five.push_back(Json{{"dt", compact(days_before(base_, 4 - i))}});
  answer("ka90013", Json{{"stk_daly_prm_trde_trnsn", five}});
  answer("ka90013", Json{{"stk_daly_prm_trde_trnsn", five}});
  answer("ka10014", Json{{"shrts_trnsn", Json::array()}});
  const auto two = call({"program_trading"}, 30, 2);
  EXPECT_EQ(two.find("program_trading")->rows.size(), 2u);
  // The limit is applied after sorting: 28 and 27 August remain, and cutting to the limit adds no
  // warning.
  EXPECT_EQ(two.find("program_trading")->rows[1].date, days_before(base_, 1));
  EXPECT_TRUE(two.find("program_trading")->warnings.empty());
  EXPECT_EQ(call({"program_trading"}, 30, 0).find("program_trading")->data_completeness, "none");
  call({"short_selling"}, 0);
  // With no look-back the start equals the end. The last recorded request is read because the two
  // program_trading calls came before it.
  EXPECT_EQ(*sent_.back().body, R"({"stk_cd": "005930", "strt_dt": "20260828", "end_dt": "20260828"})");
}

}  // namespace
}  // namespace priceloom::brokers::kiwoom::flow
