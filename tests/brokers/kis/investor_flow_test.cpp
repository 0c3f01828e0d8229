// KIS investor flow and supply pressure through the real KIS client over a scripted fake
// broker: empty same-day fields as unsettled, the fixed 30-day span, one block per kind, and
// program trading only for the latest session.
#include "brokers/kis/investor_flow.h"

#include <gtest/gtest.h>

#include <deque>
#include <map>
#include <memory>

#include "connections/client_util.h"

namespace priceloom::brokers::kis::flow {

using investor_flow::EvidenceTable;
using investor_flow::FlowMap;
using investor_flow::InvestorFlowDataset;
using investor_flow::InvestorFlowRequest;
using investor_flow::PressureBlock;
using investor_flow::SupplyPressureRequest;

namespace {

using namespace connections::test;
using http::make_response;
using http::Request;
using http::Response;

// Builds the date from its parts without checking it, so callers must pass a day that exists.
Day kis_day(int y, unsigned m, unsigned d) { return Day{date::year{y}, date::month{m}, date::day{d}}; }
// Goes through a count of days, so months are crossed correctly: 30 days before 2026-08-28 is
// 2026-07-29.
Day kis_days_before(Day d, int n) { return Day{date::sys_days{d} - date::days{n}}; }
std::string kis_compact(Day d) { return investor_flow::rows::compact_text(d); }

// a settled row: every figure of both columns present; net quantities 1..3, buys 10.., sells 20..
Json kis_settled_row(Day d, std::int64_t shift = 0) {
  // The figures use the spellings the parser must cope with: thousands commas, a plus sign, blanks
  // around a 0. The nets are not buys minus sells, and parse_row still calls the row balanced.
  // shift changes only the individual net quantity, enough to make two rows of one date conflict.
  return Json{{"stck_bsop_date", kis_compact(d)}, {"stck_clpr", "71,500"},
              {"prsn_ntby_qty", std::to_string(-3223427 - shift)}, {"frgn_ntby_qty", "+1,234"},
              {"orgn_ntby_qty", " 0 "},       {"prsn_shnu_vol", "10"},   {"frgn_shnu_vol", "11"},
              {"orgn_shnu_vol", "12"},        {"prsn_seln_vol", "20"},   {"frgn_seln_vol", "21"},
              {"orgn_seln_vol", "22"},        {"prsn_ntby_tr_pbmn", "-5"}, {"frgn_ntby_tr_pbmn", "6"},
              {"orgn_ntby_tr_pbmn", "7"},     {"prsn_shnu_tr_pbmn", "100"}, {"frgn_shnu_tr_pbmn", "101"},
              {"orgn_shnu_tr_pbmn", "102"},   {"prsn_seln_tr_pbmn", "200"}, {"frgn_seln_tr_pbmn", "201"},
              {"orgn_seln_tr_pbmn", "202"}};
}

// the same-day row: all eighteen figures empty
Json kis_unsettled_row(Day d) {
  // Starts from a settled row and blanks two fields, quantity and amount, for each of the nine
  // categories. The date and the close stay filled.
  Json row = kis_settled_row(d);
  for (const auto& c : CATEGORIES) {
    row[std::string(c.quantity_field)] = "";
    row[std::string(c.amount_field)] = "";
  }
  return row;
}

// Takes the row by value, so the caller's row is left alone. A null among the changes is stored as
// a null field; it does not remove the key.
Json kis_with(Json row, std::initializer_list<std::pair<const char*, Json>> changes) {
  for (const auto& [k, v] : changes) row[k] = v;
  return row;
}

// Keeps the map's own order, so comparing the result checks the order of the categories as well as
// their names.
std::vector<std::string> kis_names(const FlowMap<std::int64_t>& m) {
  std::vector<std::string> out;
  for (const auto& [k, v] : m) out.push_back(k);
  return out;
}

// The expected order is nets, then buys, then sells, each as individual, foreign, institution.
// Lists of unsettled categories are compared against it in order.
const std::vector<std::string> kKisAllCategories{"individual",     "foreign",         "institution_total",
                                                 "individual_buy", "foreign_buy",     "institution_total_buy",
                                                 "individual_sell", "foreign_sell",   "institution_total_sell"};

TEST(KisFlowRow, SettledEmptyAndPartlyEmptyRows) {
  const Day d = kis_day(2026, 8, 28);
  struct Case {
    const char* name;
    Json raw;
    const char* measure;
    std::vector<std::string> unsettled;
  };
  // An empty figure is not the only unsettled one: a fraction such as "12.5", letters or a null
  // also leave the category without a value, since these figures must be whole numbers.
  const std::vector<Case> cases{
      {"settled", kis_settled_row(d), "net_quantity", {}},
      {"same day, all empty", kis_unsettled_row(d), "net_quantity", kKisAllCategories},
      {"one sell field empty", kis_with(kis_settled_row(d), {{"frgn_seln_vol", ""}}), "net_quantity", {"foreign_sell"}},
      {"fraction, letters and missing",
       kis_with(kis_settled_row(d), {{"prsn_ntby_tr_pbmn", "12.5"}, {"frgn_ntby_tr_pbmn", "abc"}, {"orgn_ntby_tr_pbmn", nullptr}}),
       "net_amount", {"individual", "foreign", "institution_total"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto row = parse_row(c.raw, c.measure);
    ASSERT_TRUE(row);
    EXPECT_EQ(row->date, d);
    EXPECT_EQ(row->unsettled, c.unsettled);
    // Each of the nine categories is either in values or named in unsettled, so nothing is lost
    // without a trace and nothing is filled in with 0.
    EXPECT_EQ(row->values.size(), 9 - c.unsettled.size());
    for (const auto& name : c.unsettled) EXPECT_FALSE(row->values.contains(name)) << name;
    // One missing figure is enough to make the row provisional, and balance_ok is given only when
    // all nine are there.
    EXPECT_EQ(row->data_state, c.unsettled.empty() ? "final" : "provisional");
    EXPECT_EQ(row->balance_ok, c.unsettled.empty());
    EXPECT_EQ(row->principal_sum, std::nullopt);
    EXPECT_EQ(row->volume, std::nullopt);
    EXPECT_EQ(row->close, Decimal::from_int(71500));
    // The source field names are kept for all nine categories, unsettled ones included, so a
    // reader can still see which field came empty.
    EXPECT_EQ(row->raw_categories.size(), 9u);
  }
  const auto quantities = parse_row(kis_settled_row(d), "net_quantity");
  EXPECT_EQ(kis_names(quantities->values), kKisAllCategories);
  EXPECT_EQ(quantities->value("individual"), -3223427);
  EXPECT_EQ(quantities->value("foreign"), 1234);
  EXPECT_EQ(quantities->value("institution_total"), 0);  // a 0 is a settled figure here
  EXPECT_EQ(quantities->value("foreign_sell"), 21);
  EXPECT_EQ(quantities->raw_category("individual_buy"), "prsn_shnu_vol");
  // The same raw row read with the other measure: the category names stay and the source fields
  // switch, for example from prsn_ntby_qty to prsn_ntby_tr_pbmn.
  const auto amounts = parse_row(kis_settled_row(d), "net_amount");
  EXPECT_EQ(amounts->value("individual"), -5);
  EXPECT_EQ(amounts->value("individual_buy"), 100);
  EXPECT_EQ(amounts->raw_category("individual"), "prsn_ntby_tr_pbmn");
  EXPECT_EQ(amounts->raw_category("institution_total_sell"), "orgn_seln_tr_pbmn");
  const auto empty = parse_row(kis_unsettled_row(d), "net_quantity");
  EXPECT_EQ(empty->raw_category("foreign_sell"), "frgn_seln_vol");
}

TEST(KisFlowRow, ClosesAndDates) {
  const Day d = kis_day(2026, 8, 28);
  // The sign of a close is dropped, so "-71,500" is read as a price of 71500.
  EXPECT_EQ(parse_row(kis_with(kis_settled_row(d), {{"stck_clpr", "-71,500"}}), "net_quantity")->close,
            Decimal::from_int(71500));
  EXPECT_EQ(parse_row(kis_with(kis_settled_row(d), {{"stck_clpr", ""}}), "net_quantity")->close, std::nullopt);
  // A close that is absent altogether does not hold the row back, unlike one that is sent but
  // cannot be read, which the loop below tests.
  Json no_close = kis_settled_row(d);
  no_close.erase("stck_clpr");
  EXPECT_EQ(parse_row(no_close, "net_quantity")->data_state, "final");
  // a close sent but unreadable, past the range of a double or no number, is no settled row
  for (const char* close : {"1E+400", "-1e400", "71,5x0"}) {
    const auto row = parse_row(kis_with(kis_settled_row(d), {{"stck_clpr", close}}), "net_quantity");
    ASSERT_TRUE(row) << close;
    EXPECT_EQ(row->close, std::nullopt) << close;
    // The balance concerns only the category figures, so it stays good while the bad close alone
    // makes the row provisional.
    EXPECT_TRUE(row->balance_ok) << close;
    EXPECT_EQ(row->data_state, "provisional") << close;
  }
  // Large but within the range of a double, 1E+300 is kept as an exact decimal, while 1E+400 above
  // is dropped.
  EXPECT_EQ(parse_row(kis_with(kis_settled_row(d), {{"stck_clpr", "1E+300"}}), "net_quantity")->close,
            Decimal::parse("1E+300"));
  // A row without a real calendar date yields nothing at all: seven digits, dashes, month 13 and
  // 30 February are refused like an empty or null date.
  for (const Json& dt : {Json("2026082"), Json("2026-08-28"), Json("20261328"), Json("20260230"), Json(""), Json(nullptr)})
    EXPECT_FALSE(parse_row(kis_with(kis_settled_row(d), {{"stck_bsop_date", dt}}), "net_quantity")) << dt.dump();
  Json no_date = kis_settled_row(d);
  no_date.erase("stck_bsop_date");
  EXPECT_FALSE(parse_row(no_date, "net_quantity"));
}

TEST(KisPressureRow, ValuesTimesAndDates) {
  // A doubled minus is read as one, so "--1,234" gives -1234. Unlike the investor figures,
  // fractions are allowed here. Blanks, letters, booleans and arrays give no value instead of 0.
  const std::vector<std::pair<Json, std::optional<Decimal>>> values{
      {"--1,234", Decimal::from_int(-1234)}, {"+56", Decimal::from_int(56)}, {"-5", Decimal::from_int(-5)},
      {"1.25", Decimal::parse("1.25")},     {"", std::nullopt},             {"   ", std::nullopt},
      {"12a", std::nullopt},                {true, std::nullopt},           {Json::array({1}), std::nullopt}};
  for (const auto& [raw, want] : values) EXPECT_EQ(pressure_value(&raw), want) << raw.dump();
  // A null pointer stands for a field that the row does not have, and is treated like an empty
  // one.
  EXPECT_EQ(pressure_value(nullptr), std::nullopt);

  const Day base = kis_day(2026, 8, 28);
  const auto& program = *layout_by_kind("program_trading");
  // An intraday row carries only a time of day, so its date is taken from the base date passed in.
  const auto row = parse_pressure_row(Json{{"bsop_hour", "153000"}, {"stck_prpr", "70900"}, {"whol_smtn_ntby_qty", "--42"}},
                                      program, base);
  ASSERT_TRUE(row);
  EXPECT_EQ(row->date, base);
  ASSERT_TRUE(row->observed_at);
  // 15:30 in Seoul is nine hours ahead of UTC, so the instant is 06:30 UTC on the same day.
  EXPECT_EQ(row->observed_at->instant, Instant{date::sys_days{base} + std::chrono::hours{6} + std::chrono::minutes{30}});
  EXPECT_EQ(row->observed_at->utc_offset(), std::chrono::hours{9});
  EXPECT_EQ(row->value("net_qty"), Decimal::from_int(-42));
  // Two of the eight fields in the layout were sent, so there are two measures, while raw_fields
  // still names all eight sources.
  EXPECT_EQ(row->measures.size(), 2u);
  EXPECT_EQ(row->raw_fields.size(), 8u);
  // Hour 24, minute 60, five digits, an empty text or a null make no valid time, and the row is
  // dropped.
  for (const Json& t : {Json("240000"), Json("126000"), Json("90000"), Json(""), Json(nullptr)})
    EXPECT_FALSE(parse_pressure_row(Json{{"bsop_hour", t}}, program, base)) << t.dump();

  const auto& short_selling = *layout_by_kind("short_selling");
  // A daily row brings its own date, which wins over the base date, and it has no time of
  // observation.
  const auto daily = parse_pressure_row(Json{{"stck_bsop_date", "20260827"}}, short_selling, base);
  ASSERT_TRUE(daily);
  EXPECT_EQ(daily->date, kis_day(2026, 8, 27));
  EXPECT_EQ(daily->observed_at, std::nullopt);
  EXPECT_TRUE(daily->measures.empty());  // a row of empty figures stays
  EXPECT_EQ(daily->raw_field("cum_short_ratio"), "acml_ssts_cntg_qty_rlim");

  // a figure past the range of a double drops that measure and names it
  std::vector<std::string> unusable;
  // Only ssts_tr_pbmn is a number that is too large, so only its measure is reported in unusable.
  // The unreadable "x" in acml_vol is left out without being named.
  const auto huge = parse_pressure_row(
      Json{{"stck_bsop_date", "20260827"}, {"ssts_tr_pbmn", "1E+400"}, {"ssts_cntg_qty", "12"}, {"acml_vol", "x"}},
      short_selling, base, &unusable);
  ASSERT_TRUE(huge);
  EXPECT_FALSE(huge->measures.contains("short_value"));
  EXPECT_EQ(huge->value("short_volume"), Decimal::from_int(12));
  EXPECT_EQ(unusable, std::vector<std::string>{"short_value"});
}

TEST(KisFlowTables, FreshMappingsDerivedFromTheKinds) {
  auto caps = KisEvidenceProvider::capabilities();
  // Changes the caller's copy only. The call below must still give "available", so one caller
  // cannot alter what another sees.
  caps.set("kr.investor_flow.daily.total", "unsupported");
  EXPECT_EQ(KisEvidenceProvider::capabilities(),
            (EvidenceTable{{"kr.investor_flow.daily.total", "available"},
                           {"kr.investor_flow.daily.buy_sell", "available"},
                           {"kr.investor_flow.daily.breakdown", "unsupported"}}));
  const std::vector<std::pair<std::string, std::string>> want_caps{
      {"short_selling", "available"}, {"program_trading", "available"}, {"securities_lending", "unsupported"},
      {"foreign_holding", "unsupported"}, {"cfd", "unsupported"},         {"credit", "unverified"}};
  const auto pressure = KisEvidenceProvider::pressure_capabilities();
  // Comparing as a vector of pairs also checks the order of the kinds, which a comparison of plain
  // lookups would miss.
  EXPECT_EQ(std::vector(pressure.begin(), pressure.end()), want_caps);
  EXPECT_EQ(KisEvidenceProvider::pressure_granularity(),
            (EvidenceTable{{"short_selling", "daily"}, {"program_trading", "intraday"}}));
  const std::vector<std::pair<std::string, std::string>> want_reasons{
      {"securities_lending", "market_level_only"},
      {"foreign_holding", "not_provided_by_provider"},
      {"cfd", "not_provided_by_provider"},
      {"credit", "empty_response_not_verified"}};
  // There is a reason for each kind that is not available and for no other, so the two available
  // kinds are absent here.
  const auto reasons = KisEvidenceProvider::pressure_unavailable_reasons();
  EXPECT_EQ(std::vector(reasons.begin(), reasons.end()), want_reasons);
  EXPECT_EQ(pressure_kinds(), (std::vector<std::string>{"short_selling", "program_trading", "securities_lending",
                                                         "foreign_holding", "cfd", "credit"}));
}

// A scripted KIS: answers queued per TR id, every data request recorded; the market calendar
// sees Friday 2026-08-28, 10:00 in Seoul.
class KisFlowTest : public ::testing::Test {
 protected:
  Harness h_;
  RateLimiter no_pacing_{0};
  Creds creds_{{"app_key", "AK-secret-key"}, {"app_secret", "AS-secret-value"}};
  // Answers wait in one queue per TR id and are used up in the order they were queued, so a test
  // queues one for every request it expects.
  std::map<std::string, std::deque<Response>> answers_;
  // Holds data requests only; the token route has its own answer and is not recorded here.
  std::vector<Request> sent_;
  std::optional<KisClient> client_;
  const Day base_ = kis_day(2026, 8, 28);

  void SetUp() override {
    // 01:00 UTC is 10:00 in Seoul. The clock is shared by the whole process, so TearDown has to
    // take it off again for the tests that follow.
    set_clock(std::make_shared<FixedClock>(Instant{date::sys_days{base_} + std::chrono::hours{1}}, kst_zone()));
    h_.fake->route("POST", "/oauth2/tokenP",
                   make_response(200, R"({"access_token": "tok-1", "expires_in": 86400})"));
    for (const auto* path : {INVESTOR_PATH.data(), "/uapi/domestic-stock/v1/quotations/daily-short-sale",
                             "/uapi/domestic-stock/v1/quotations/program-trade-by-stock"}) {
      h_.fake->route("GET", path, [this](const Request& r) {
        // The request is noted before an answer is taken from the queue, so sent_ also counts
        // requests whose answer is a failure.
        sent_.push_back(r);
        return next_queued(answers_, r, "tr_id");
      });
    }
    client_.emplace(creds_, "real", h_.options(), &no_pacing_);
  }
  void TearDown() override { set_clock(nullptr); }

  // Each fetch gets a new adapter over the same client, so between two fetches only the client and
  // its token carry over.
  KisEvidenceProvider adapter() { return KisEvidenceProvider(*client_, "real"); }
  void answer(const std::string& tr_id, const Json& payload) {
    answers_[tr_id].push_back(make_response(200, payload.dump()));
  }
  void fail(const std::string& tr_id, int status) { answers_[tr_id].push_back(make_response(status, "{}")); }
  // Gives the text after the question mark. For a URL without one, find returns npos, npos + 1
  // wraps to 0, and the whole URL comes back.
  static std::string query(const Request& r) { return r.url.substr(r.url.find('?') + 1); }

  // `count` settled days, newest first, from `newest`
  static Json kis_days(Day newest, int count) {
    Json rows = Json::array();
    // Steps back by calendar days, weekends included: 30 rows from 2026-08-28 reach to 2026-07-30.
    // The adapter takes these dates as they come.
    for (int i = 0; i < count; ++i) rows.push_back(kis_settled_row(kis_days_before(newest, i)));
    return rows;
  }
  // Without a row limit the adapter asks for 30 rows, as requested_rows shows in the first test.
  // Without a base date the fixture's Friday is used.
  InvestorFlowDataset flow(std::optional<std::int64_t> row_limit, const char* measure = "net_quantity",
                           std::optional<Day> base = std::nullopt) {
    return adapter().fetch_investor_flow("005930", InvestorFlowRequest{base.value_or(base_), measure, row_limit});
  }
  FlowMap<PressureBlock> pressure(std::vector<std::string> kinds, std::optional<Day> base = std::nullopt,
                                  std::int64_t lookback = 30, std::int64_t row_limit = 30) {
    return adapter().fetch_supply_pressure(
        "005930", SupplyPressureRequest{std::move(kinds), base.value_or(base_), lookback, row_limit});
  }
};

TEST_F(KisFlowTest, OneRequestSettledAndSameDayRows) {
  Json rows = kis_days(base_, 12);
  rows[0] = kis_unsettled_row(base_);
  answer("FHKST01010900", Json{{"rt_cd", "0"}, {"output", rows}});
  const auto ds = flow(std::nullopt);
  ASSERT_EQ(sent_.size(), 1u);
  // Neither the base date nor the row limit is sent, so both can only be applied to the rows after
  // they arrive.
  EXPECT_EQ(query(sent_[0]), "FID_COND_MRKT_DIV_CODE=J&FID_INPUT_ISCD=005930");
  EXPECT_EQ(http::url_path(sent_[0].url), INVESTOR_PATH);
  EXPECT_EQ(ds.symbol, "005930");
  EXPECT_EQ(ds.provider, "kis");
  EXPECT_EQ(ds.profile, "real");
  EXPECT_EQ(ds.market, "KR");
  EXPECT_EQ(ds.measure, "net_quantity");
  EXPECT_EQ(ds.unit, "shares");
  EXPECT_EQ(ds.source_endpoint, "kis_kr_investor_daily");
  // a short history is complete
  ASSERT_EQ(ds.rows.size(), 12u);
  // Twelve rows for a request of 30 are complete because the broker sent fewer than its fixed 30,
  // which means it had no older ones.
  EXPECT_EQ(ds.coverage.value, (Json{{"rows", 12}, {"complete", true}, {"requested_rows", 30}}));
  // A single provisional row among those returned makes the whole dataset provisional, though the
  // other eleven are final.
  EXPECT_EQ(ds.data_state, "provisional");
  EXPECT_EQ(ds.rows[0].unsettled, kKisAllCategories);
  EXPECT_TRUE(ds.rows[0].values.empty());
  EXPECT_EQ(ds.rows[1].data_state, "final");
  EXPECT_EQ(ds.warnings, std::vector<std::string>{
                             "2026-08-28 는 아직 정산 전입니다. 공급자가 값을 비워 보내므로 0으로 채우지 않고 "
                             "미정산으로 표시했습니다."});

  // amounts, and any base date gives the same request
  answer("FHKST01010900", Json{{"output", kis_days(base_, 3)}});
  // This answer has no rt_cd at all and is accepted; a null rt_cd is refused in the failure test
  // below.
  const auto amounts = flow(20, "net_amount", base_);
  EXPECT_EQ(query(sent_[1]), query(sent_[0]));
  EXPECT_EQ(amounts.unit, "KRW_million");
  EXPECT_EQ(amounts.measure, "net_amount");
  EXPECT_EQ(amounts.rows[0].value("individual_sell"), 200);
  EXPECT_EQ(amounts.data_state, "final");
  EXPECT_TRUE(amounts.warnings.empty());
}

TEST_F(KisFlowTest, DaysAfterAPastBaseDateAreLeftOut) {
  // the endpoint answers with its latest days whatever the base date
  answer("FHKST01010900", Json{{"output", kis_days(base_, 30)}});
  // Of 30 rows, the two dated after 2026-08-26 are dropped first. The remaining 28 are then cut to
  // the 20 asked for, so the newest row is that of the base date.
  const auto two_back = flow(20, "net_quantity", kis_days_before(base_, 2));
  EXPECT_EQ(query(sent_[0]), "FID_COND_MRKT_DIV_CODE=J&FID_INPUT_ISCD=005930");
  ASSERT_EQ(two_back.rows.size(), 20u);
  EXPECT_EQ(two_back.rows.front().date, kis_days_before(base_, 2));
  EXPECT_EQ(two_back.coverage.value, (Json{{"rows", 20}, {"complete", true}, {"requested_rows", 20}}));
  EXPECT_EQ(two_back.warnings, std::vector<std::string>{
                                   "한국투자증권은 기준일 없이 최근 30거래일만 주므로 기준일 2026-08-26 이후 "
                                   "2거래일은 제외했습니다."});

  // a base date before the whole span: nothing of it, never the latest days instead
  answer("FHKST01010900", Json{{"output", kis_days(base_, 30)}});
  // All 30 rows are later than this base date, so none is left. As the broker sent a full span,
  // older days may exist, and the result is marked incomplete.
  const auto old = flow(20, "net_quantity", kis_day(2020, 1, 2));
  EXPECT_TRUE(old.rows.empty());
  EXPECT_EQ(old.coverage.value, (Json{{"rows", 0}, {"complete", false}, {"requested_rows", 20}}));
  // Two warnings come in a fixed order: first how many days were left out, then that the span fell
  // short of the request.
  EXPECT_EQ(old.warnings, (std::vector<std::string>{
                              "한국투자증권은 기준일 없이 최근 30거래일만 주므로 기준일 2020-01-02 이후 30거래일은 "
                              "제외했습니다.",
                              "한국투자증권은 최근 30거래일까지만 줍니다 (요청 20거래일, 받은 0거래일)."}));
}

// A result is complete when it reaches the row limit or when the broker sent fewer than 30
// elements. The elements are counted as received, so 30 sent with two unreadable give 28 rows that
// are not complete.
TEST_F(KisFlowTest, TheFixedThirtyDaySpan) {
  struct Case {
    const char* name;
    int elements;
    int unreadable;
    std::int64_t row_limit;
    std::size_t rows;
    bool complete;
    std::vector<std::string> warnings;
  };
  const std::vector<Case> cases{
      {"30 for 20", 30, 0, 20, 20, true, {}},
      {"30 for 60", 30, 0, 60, 30, false, {"한국투자증권은 최근 30거래일까지만 줍니다 (요청 60거래일, 받은 30거래일)."}},
      {"12 for 20", 12, 0, 20, 12, true, {}},
      {"two unreadable of 30", 30, 2, 30, 28, false,
       {"해석할 수 없는 행 2개를 제외했습니다.", "한국투자증권은 최근 30거래일까지만 줍니다 (요청 30거래일, 받은 28거래일)."}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Json rows = kis_days(base_, c.elements);
    // Breaks two dates in different ways, one too short and one that is 31 February. Neither is
    // the newest row, so the first date stays the base date.
    if (c.unreadable > 0) rows[3]["stck_bsop_date"] = "2026082";
    if (c.unreadable > 1) rows[5]["stck_bsop_date"] = "20260231";
    answer("FHKST01010900", Json{{"output", rows}});
    const auto ds = flow(c.row_limit);
    EXPECT_EQ(ds.rows.size(), c.rows);
    EXPECT_EQ(ds.rows.front().date, base_);
    // unreadable_rows is expected only when something was lost. The exact comparison would fail if
    // the key were written with a 0.
    Json want{{"rows", c.rows}, {"complete", c.complete}, {"requested_rows", c.row_limit}};
    if (c.unreadable > 0) want["unreadable_rows"] = c.unreadable;  // the reader learns what was lost
    EXPECT_EQ(ds.coverage.value, want);
    EXPECT_EQ(ds.warnings, c.warnings);
  }
  // nothing readable at all: an empty final dataset, still flagged short
  Json rows = kis_days(base_, 30);
  for (auto& row : rows) row["stck_bsop_date"] = "";
  answer("FHKST01010900", Json{{"output", rows}});
  const auto none = flow(30);
  EXPECT_TRUE(none.rows.empty());
  // The state turns provisional only through a provisional row that is kept, so a dataset without
  // rows is final. The two warnings are what tells the reader that something went wrong.
  EXPECT_EQ(none.data_state, "final");
  EXPECT_EQ(none.warnings.size(), 2u);
}

TEST_F(KisFlowTest, DuplicatesAndProvisionalRowsCutByTheLimit) {
  // seven dates twice with other values, one date twice alike: the later rows win
  Json rows = kis_days(base_, 10);
  // The seven repeats differ from the first rows only in the individual net quantity. The repeat
  // of day 8 added after them is identical, so it is merged without counting as a conflict.
  for (int i = 0; i < 7; ++i) rows.push_back(kis_settled_row(kis_days_before(base_, i), 1));
  rows.push_back(kis_settled_row(kis_days_before(base_, 8)));
  answer("FHKST01010900", Json{{"output", rows}});
  auto ds = flow(30);
  EXPECT_EQ(ds.rows.size(), 10u);
  // -3223428 is the value with shift 1, so the row that came later in the answer was kept.
  EXPECT_EQ(ds.rows.front().value("individual"), -3223428);
  EXPECT_EQ(ds.warnings, std::vector<std::string>{
                             "같은 날짜에 값이 다른 행이 중복으로 왔습니다: 2026-08-28, 2026-08-27, 2026-08-26, "
                             "2026-08-25, 2026-08-24. 최신 값만 남겼습니다."});
  // The warning names only the five newest dates, but the coverage lists all seven, so the full
  // set is still available to the reader.
  ASSERT_EQ(ds.coverage.value["conflicting_dates"].size(), 7u);
  EXPECT_EQ(ds.coverage.value["conflicting_dates"][0], "2026-08-28");

  // five provisional rows: the three newest are named; one cut by the limit counts for nothing
  rows = kis_days(base_, 8);
  // With a limit of 5 the rows 0 to 4 stay, of which four are provisional. The warning names three
  // and does not mention the fourth.
  for (int i : {0, 1, 2, 3, 6}) rows[i] = kis_with(rows[i], {{"orgn_seln_vol", ""}});
  answer("FHKST01010900", Json{{"output", rows}});
  ds = flow(5);
  EXPECT_EQ(ds.data_state, "provisional");
  EXPECT_EQ(ds.warnings, std::vector<std::string>{
                             "2026-08-28, 2026-08-27, 2026-08-26 는 아직 정산 전입니다. 공급자가 값을 비워 보내므로 "
                             "0으로 채우지 않고 미정산으로 표시했습니다."});
  rows = kis_days(base_, 8);
  rows[6] = kis_with(rows[6], {{"orgn_seln_vol", ""}});
  answer("FHKST01010900", Json{{"output", rows}});
  // The only provisional row is at index 6, beyond the limit of 5. State and warnings are
  // therefore worked out after the cut, and the dataset is final.
  ds = flow(5);
  EXPECT_EQ(ds.data_state, "final");
  EXPECT_TRUE(ds.warnings.empty());
}

TEST_F(KisFlowTest, FailuresLeaveNoDataset) {
  // Queues one answer and uses it up in the same call, so the cases below do not affect each
  // other.
  const auto status_of = [&](const Json& payload) {
    answer("FHKST01010900", payload);
    return caught<KisApiError>([&] { flow(30); }).provider_status();
  };
  // A failing rt_cd overrules the rows sent beside it, and a null counts as failing too.
  EXPECT_EQ(status_of(Json{{"rt_cd", "1"}, {"output", kis_days(base_, 3)}}), "provider_unavailable");
  EXPECT_EQ(status_of(Json{{"rt_cd", nullptr}, {"output", kis_days(base_, 3)}}), "provider_unavailable");
  // No output and an empty output both mean that nothing was found, while an output of the wrong
  // shape is a parse error. An rt_cd of 0 as a number passes like "0".
  EXPECT_EQ(status_of(Json{{"rt_cd", "0"}}), "entity_not_found");
  EXPECT_EQ(status_of(Json{{"rt_cd", 0}, {"output", Json::array()}}), "entity_not_found");
  EXPECT_EQ(status_of(Json{{"output", "not rows"}}), "source_parse_error");
  EXPECT_EQ(status_of(Json{{"output", Json::array({1, 2})}}), "source_parse_error");
  fail("FHKST01010900", 429);
  const auto limited = caught<KisApiError>([&] { flow(30); });
  EXPECT_EQ(limited.provider_status(), "rate_limited");
  EXPECT_EQ(limited.http_status(), 429);

  // Clears what the earlier cases sent, so the check at the end shows that a bad measure is
  // refused before any request.
  sent_.clear();
  const auto e = caught<InvalidValueError>([&] { flow(30, "net_value"); });
  EXPECT_EQ(e.message(), "지원하지 않는 measure: net_value (지원: ('net_quantity', 'net_amount'))");
  EXPECT_TRUE(sent_.empty());
}

TEST_F(KisFlowTest, StateBlocksAndRefusedKinds) {
  // Kinds that are not available are answered from the fixed tables, without asking the broker.
  auto blocks = pressure({"credit", "cfd"});
  EXPECT_TRUE(sent_.empty());
  ASSERT_EQ(blocks.size(), 2u);
  const auto& credit = *blocks.find("credit");
  EXPECT_EQ(credit.status, "unverified");
  EXPECT_EQ(credit.unavailable_reason, "empty_response_not_verified");
  EXPECT_EQ(credit.warnings, std::vector<std::string>{"credit 는 응답은 오지만 데이터를 확인하지 못했습니다."});
  const auto& cfd = *blocks.find("cfd");
  EXPECT_EQ(cfd.status, "unsupported");
  EXPECT_EQ(cfd.unavailable_reason, "not_provided_by_provider");
  EXPECT_EQ(cfd.warnings, std::vector<std::string>{"cfd 는 이 증권사가 종목 단위로 제공하지 않습니다."});
  for (const auto* block : {&credit, &cfd}) {
    EXPECT_EQ(block->provider, "kis");
    EXPECT_EQ(block->market, "KR");
    // The granularity table covers only the two available kinds, so these blocks have none to
    // show.
    EXPECT_EQ(block->granularity, "unknown");
    // Not complete, since nothing was asked. An available kind whose answer is empty also has 0
    // rows but is complete.
    EXPECT_EQ(block->coverage.value, (Json{{"rows", 0}, {"complete", false}}));
    EXPECT_EQ(block->data_completeness, "none");
    EXPECT_EQ(block->data_as_of, std::nullopt);
    EXPECT_TRUE(block->rows.empty());
    EXPECT_TRUE(block->measure_units.empty());
  }
  EXPECT_EQ(pressure({"securities_lending"}).find("securities_lending")->unavailable_reason, "market_level_only");
  EXPECT_TRUE(pressure({}).empty());
  // One unknown kind refuses the whole call, and it does so before the valid kind beside it is
  // fetched.
  const auto e = caught<InvalidValueError>([&] { pressure({"short_selling", "foo"}); });
  EXPECT_EQ(e.message(),
            "지원하지 않는 수급 종류: ['foo'] (지원: ('short_selling', 'program_trading', 'securities_lending', "
            "'foreign_holding', 'cfd', 'credit'))");
  EXPECT_TRUE(sent_.empty());
}

TEST_F(KisFlowTest, ShortSellingAndIntradayProgramTrading) {
  Json daily = Json::array();
  // The 40 rows run from the oldest to the newest, from 39 days back to the base date. The adapter
  // has to turn them round before it cuts to 30, or it would keep the oldest.
  for (int i = 0; i < 40; ++i)
    daily.push_back(Json{{"stck_bsop_date", kis_compact(kis_days_before(base_, 39 - i))}, {"ssts_cntg_qty", "--7"}});
  answer("FHPST04830000", Json{{"rt_cd", "0"}, {"output2", daily}});
  answer("FHPPG04650100",
         Json{{"rt_cd", 0},
              {"output", Json::array({Json{{"bsop_hour", "090000"}, {"whol_smtn_ntby_qty", "5"}},
                                      Json{{"bsop_hour", "153000"}, {"whol_smtn_ntby_qty", "9"}}})}});
  auto blocks = pressure({"short_selling", "program_trading"});
  ASSERT_EQ(sent_.size(), 2u);
  // The start date is the base date less the lookback of 30 days, 2026-07-29, and the end date is
  // the base date itself. Program trading below sends no dates.
  EXPECT_EQ(query(sent_[0]),
            "FID_COND_MRKT_DIV_CODE=J&FID_INPUT_ISCD=005930&FID_INPUT_DATE_1=20260729&FID_INPUT_DATE_2=20260828");
  EXPECT_EQ(query(sent_[1]), "FID_COND_MRKT_DIV_CODE=J&FID_INPUT_ISCD=005930");
  const auto& shorts = *blocks.find("short_selling");
  EXPECT_EQ(shorts.status, "ok");
  ASSERT_EQ(shorts.rows.size(), 30u);
  EXPECT_EQ(shorts.rows.front().date, base_);
  EXPECT_EQ(shorts.rows.back().date, kis_days_before(base_, 29));
  EXPECT_EQ(shorts.rows.front().value("short_volume"), Decimal::from_int(-7));
  EXPECT_EQ(shorts.data_as_of, base_);
  EXPECT_EQ(shorts.data_completeness, "complete");
  EXPECT_EQ(shorts.coverage.value, (Json{{"rows", 30}, {"complete", true}}));
  EXPECT_EQ(shorts.granularity, "daily");
  EXPECT_EQ(shorts.unavailable_reason, std::nullopt);
  // The units cover all seven measures of the kind, although these rows carry only short_volume.
  EXPECT_EQ(shorts.measure_units.size(), 7u);
  EXPECT_EQ(*shorts.measure_units.find("short_ratio"), "percent");
  EXPECT_TRUE(shorts.warnings.empty());
  const auto& program = *blocks.find("program_trading");
  ASSERT_EQ(program.rows.size(), 2u);
  // The answer came with the earliest time first; rows within a day are also put newest first.
  EXPECT_EQ(program.rows[0].value("net_qty"), Decimal::from_int(9));  // 15:30 first
  EXPECT_EQ(program.rows[1].value("net_qty"), Decimal::from_int(5));
  EXPECT_EQ(program.rows[0].date, base_);
  EXPECT_EQ(program.rows[0].observed_at->local(),
            date::local_days{base_} + std::chrono::hours{15} + std::chrono::minutes{30});
  EXPECT_EQ(program.granularity, "intraday");
  EXPECT_EQ(program.warnings,
            std::vector<std::string>{"이 증권사의 프로그램매매는 장중 시계열입니다. 일별 값과 직접 비교하지 마세요."});

  // an empty intraday answer keeps its shape label and its warning; two of three dates unreadable
  answer("FHPPG04650100", Json{{"output", Json::array()}});
  answer("FHPST04830000",
         Json{{"output2", Json::array({Json{{"stck_bsop_date", "2026082"}}, Json{{"stck_bsop_date", "20260231"}},
                                       Json{{"stck_bsop_date", "20260827"}}})}});
  // The order of the kinds is swapped against the queued answers, which does no harm because
  // answers are looked up by TR id.
  blocks = pressure({"program_trading", "short_selling"});
  const auto& empty = *blocks.find("program_trading");
  EXPECT_EQ(empty.status, "ok");
  EXPECT_EQ(empty.data_completeness, "none");
  EXPECT_EQ(empty.data_as_of, std::nullopt);
  // An empty answer that was accepted is complete with 0 rows, while data_completeness still says
  // "none".
  EXPECT_EQ(empty.coverage.value, (Json{{"rows", 0}, {"complete", true}}));
  EXPECT_EQ(empty.granularity, "intraday");
  EXPECT_EQ(empty.warnings.size(), 1u);
  const auto& partial = *blocks.find("short_selling");
  EXPECT_EQ(partial.rows.size(), 1u);
  // One row could be read and two could not, so the block keeps the good row, stays usable and is
  // marked partial.
  EXPECT_EQ(partial.data_completeness, "partial");
  EXPECT_EQ(partial.warnings, std::vector<std::string>{"해석할 수 없는 행 2개를 제외했습니다."});
}

TEST_F(KisFlowTest, FailedKindsBesideGoodOnes) {
  // find gives a pointer into a temporary map. The lambda returns the block by value, so it is
  // copied before that map is gone; returning a reference would leave it dangling.
  const auto one = [&](const Json& payload) {
    answer("FHPST04830000", payload);
    return *pressure({"short_selling"}).find("short_selling");
  };
  for (const Json& code : {Json("1"), Json(1), Json(nullptr)}) {
    const auto block = one(Json{{"rt_cd", code}, {"output2", Json::array({Json{{"stck_bsop_date", "20260828"}}})}});
    EXPECT_EQ(block.status, "provider_unavailable") << code.dump();
    EXPECT_EQ(block.unavailable_reason, "provider_error_response");
    EXPECT_EQ(block.warnings, std::vector<std::string>{"short_selling 응답이 공급자 오류였습니다."});
    EXPECT_TRUE(block.rows.empty());
    // The kind is known even though its answer was an error, so the block keeps its granularity,
    // unlike the blocks of kinds that are not available.
    EXPECT_EQ(block.granularity, "daily");
    EXPECT_EQ(block.coverage.value, (Json{{"rows", 0}, {"complete", false}}));
  }
  // As with investor flow, a payload without any rt_cd is accepted.
  EXPECT_EQ(one(Json{{"output2", Json::array({Json{{"stck_bsop_date", "20260828"}}})}}).status, "ok");

  fail("FHPST04830000", 429);
  answer("FHPPG04650100", Json{{"output", Json::array({Json{{"bsop_hour", "100000"}}})}});
  // The 429 for the first kind becomes the status of its own block. It is not thrown to the
  // caller, so the second kind is still fetched and returned.
  const auto blocks = pressure({"short_selling", "program_trading"});
  const auto& limited = *blocks.find("short_selling");
  EXPECT_EQ(limited.status, "rate_limited");
  EXPECT_EQ(limited.unavailable_reason, "rate_limited");
  EXPECT_EQ(limited.warnings, std::vector<std::string>{"short_selling 조회에 실패했습니다."});
  EXPECT_EQ(limited.data_completeness, "none");
  EXPECT_EQ(blocks.find("program_trading")->status, "ok");
}

TEST_F(KisFlowTest, ProgramTradingOnlyForTheLatestSession) {
  // a past day: no request, a block saying why; short selling of that day is still fetched
  answer("FHPST04830000", Json{{"output2", Json::array({Json{{"stck_bsop_date", "20260827"}}})}});
  // The clock says Friday 2026-08-28 during the session, so a base date of the 27th is no longer
  // the latest one for program trading.
  auto blocks = pressure({"program_trading", "short_selling"}, kis_day(2026, 8, 27));
  ASSERT_EQ(sent_.size(), 1u);
  EXPECT_EQ(header_of(sent_[0], "tr_id"), "FHPST04830000");
  const auto& past = *blocks.find("program_trading");
  // The kind itself is listed as available; it is the base date that makes this block unsupported,
  // which the reason spells out. The granularity therefore stays intraday.
  EXPECT_EQ(past.status, "unsupported");
  EXPECT_EQ(past.unavailable_reason, "latest_session_only");
  EXPECT_EQ(past.granularity, "intraday");
  EXPECT_EQ(past.warnings, std::vector<std::string>{
                               "program_trading은 이 증권사가 최근 거래일의 장중 값만 제공합니다. 기준일 "
                               "2026-08-27의 값은 드릴 수 없습니다."});
  EXPECT_EQ(past.data_completeness, "none");
  EXPECT_EQ(past.data_as_of, std::nullopt);
  EXPECT_EQ(past.coverage.value, (Json{{"rows", 0}, {"complete", false}}));
  EXPECT_TRUE(past.measure_units.empty());
  EXPECT_EQ(blocks.find("short_selling")->rows.size(), 1u);

  // before the opening bell the latest session is the previous trading day
  set_clock(std::make_shared<FixedClock>(Instant{date::sys_days{kis_day(2026, 8, 31)} - std::chrono::hours{1}},
                                         kst_zone()));  // Monday 08:00 in Seoul
  answer("FHPPG04650100", Json{{"output", Json::array({Json{{"bsop_hour", "153000"}}})}});
  // At 08:00 on Monday the last session is still Friday's, three calendar days back, so Friday is
  // accepted and its rows are dated by it.
  blocks = pressure({"program_trading"}, kis_day(2026, 8, 28));
  ASSERT_EQ(sent_.size(), 2u);
  EXPECT_EQ(blocks.find("program_trading")->status, "ok");
  EXPECT_EQ(blocks.find("program_trading")->rows.front().date, kis_day(2026, 8, 28));
  // Monday has had no session yet, so even today's date is refused, and the unchanged request
  // count shows that the broker was not asked.
  EXPECT_EQ(pressure({"program_trading"}, kis_day(2026, 8, 31)).find("program_trading")->unavailable_reason,
            "latest_session_only");
  EXPECT_EQ(sent_.size(), 2u);
}

}  // namespace
}  // namespace priceloom::brokers::kis::flow
