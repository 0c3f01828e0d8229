/*
 * Checks two dividend screens and the helpers that prepare or judge their figures. KRX rows pass
 * from raw portal text through parse_row into screen, while US rows go to screen_us as they are.
 * Both screens return the sorted survivors and a tally of skipped rows, where a row counts once
 * under the first reason that applies, so the order of the checks is part of the result. The
 * fixtures start from one well-formed row and change single fields, so a test shows just what
 * matters to it.
 */
#include <gtest/gtest.h>

#include <stdexcept>

#include "analytics/yield_sieve.h"

namespace priceloom::analytics {
namespace {

// The base row is raw on purpose of parsing: numbers are text with thousands separators, the name
// has outer spaces and the type is lower case. Changes overwrite fields before parse_row sees
// them.
Json krx_row(const Json& changes = Json::object()) {
  Json row = {{"itemcode", "005930"}, {"itemname", " 삼성전자 "}, {"market", "KOSPI"},    {"type", "st"},
              {"tradeStopYn", "N"},   {"nowPrice", "71,500"},      {"marketSum", "4,500,000,000,000"},
              {"dividend", "361"},    {"dividendRate", "2.1"},     {"eps", "4,950"}};
  for (const auto& [key, value] : changes.items()) {
    // The marker removes the key, which a null cannot express: a null stays in the row as a
    // present value.
    if (value.is_string() && value == "<absent>") {
      row.erase(key);
    } else {
      row[key] = value;
    }
  }
  return row;
}

// a parsed row with the fields the screen tests
Json screen_row(std::int64_t cap_rank, const Json& changes) {
  // Changes land after parsing, so they must already have the parsed form, such as an upper-case
  // type or a numeric yield. Unless it is changed, the yield is 2.1 and the payout 7.3. The
  // removal marker of krx_row has no effect here.
  Json row = parse_row(krx_row(), cap_rank);
  for (const auto& [key, value] : changes.items()) row[key] = value;
  return row;
}

// The rank given to parse_row comes back in the row, so it serves as the row's identity when
// checking who survived and in what order.
std::vector<std::int64_t> ranks(const std::vector<Json>& rows) {
  std::vector<std::int64_t> out;
  for (const auto& r : rows) out.push_back(r["cap_rank"].get<std::int64_t>());
  return out;
}

TEST(YieldNum, ReadsPortalTextAndNumbersNeverZeroForUnreadable) {
  struct Case {
    Json raw;
    std::optional<double> want;
  };
  // Unreadable input gives no value rather than 0, because a zero would pass for a known figure.
  // Commas and outer spaces are tolerated, but the rest must be a number as a whole, so "5%"
  // fails. The words inf and nan are refused although common number parsers accept them, and true
  // does not become 1.
  const std::vector<Case> cases = {
      {nullptr, std::nullopt}, {"", std::nullopt},      {" \t ", std::nullopt},  {"-", std::nullopt},
      {"1,234.5", 1234.5},     {7, 7.0},                {"word", std::nullopt},  {"5%", std::nullopt},
      {" -3.5 ", -3.5},        {"+2", 2.0},             {"1e3", 1000.0},         {"inf", std::nullopt},
      {"nan", std::nullopt},   {true, std::nullopt},    {0, 0.0},                {"0", 0.0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(yield_num(c.raw), c.want) << c.raw.dump();
  }
}

TEST(ParseRow, BuildsTheThirteenKeyRowInOrder) {
  const Json row = parse_row(krx_row(), 1);
  // market_cap_billion counts units of 100,000,000: 4,500,000,000,000 / 100,000,000 = 45000. The
  // payout is dividend over earnings, 361 / 4950 = 7.29 percent, rounded to 7.3.
  const Json want = {{"cap_rank", 1},         {"code", "005930"},
                     {"name", "삼성전자"},    {"market", "KOSPI"},
                     {"type", "ST"},          {"trade_stop", false},
                     {"price", 71500.0},      {"market_cap_billion", 45000},
                     {"yield", 2.1},          {"dps", 361.0},
                     {"eps", 4950.0},         {"payout", 7.3},
                     {"price_session", nullptr}};
  // The text form pins the key order and tells 361.0 from 361, which JSON equality treats as the
  // same number.
  EXPECT_EQ(row.dump(), want.dump());
  EXPECT_TRUE(row["market_cap_billion"].is_number_integer());
  EXPECT_TRUE(row["dps"].is_number_float());

  // market and price_session are copied as they are
  const Json copied = parse_row(krx_row({{"market", "<absent>"}, {"price_session", "regular"}}), 7);
  EXPECT_TRUE(copied["market"].is_null());
  EXPECT_EQ(copied["price_session"], "regular");
}

TEST(ParseRow, CodeMustBeSixCharactersAsGiven) {
  // An unusable code makes the whole result null instead of throwing. A numeric code is refused
  // too, since a number cannot carry the leading zeros.
  EXPECT_TRUE(parse_row(krx_row({{"itemcode", "5930"}}), 1).is_null());
  EXPECT_TRUE(parse_row(krx_row({{"itemcode", 5930}}), 1).is_null());
  EXPECT_EQ(parse_row(krx_row({{"itemcode", " 05930"}}), 1)["code"], " 05930");  // six characters, not trimmed
  EXPECT_TRUE(parse_row(krx_row({{"itemcode", "005930 "}}), 1).is_null());
  EXPECT_TRUE(parse_row(krx_row({{"itemcode", "<absent>"}}), 1).is_null());
  EXPECT_TRUE(parse_row(krx_row({{"itemcode", nullptr}}), 1).is_null());
  EXPECT_EQ(parse_row(krx_row({{"itemcode", "00593K"}}), 1)["code"], "00593K");
}

TEST(ParseRow, PayoutRoundsHalfToEvenOnTheBinaryValue) {
  struct Case {
    Json dividend;
    Json eps;
    Json want;
  };
  // Payout is a percentage with one decimal. 7 / 16 is exactly 43.75 and the even neighbour is
  // 43.8. A zero dividend, or earnings that are zero, negative or unreadable, gives null, so an
  // unknown payout never looks like a low one.
  const std::vector<Case> cases = {
      {"361", "4,950", 7.3},
      {1, 400, 0.2},  // 0.25 exactly: ties to even (a scaled std::round gives 0.3)
      {7, 16, 43.8},
      {1, 3, 33.3},
      {"361", 0, nullptr},
      {"361", "-120", nullptr},
      {"361", "<absent>", nullptr},
      {"361", "-", nullptr},
      {0, "4,950", nullptr},
      {"<absent>", "4,950", nullptr},
  };
  for (const auto& c : cases) {
    const Json row = parse_row(krx_row({{"dividend", c.dividend}, {"eps", c.eps}}), 1);
    EXPECT_EQ(row["payout"], c.want) << c.dividend.dump() << " / " << c.eps.dump();
  }
}

TEST(ParseRow, CapitalisationAndTradeStop) {
  // The division drops the fraction: 99,999,999 gives 0, where rounding would give 1. A
  // capitalisation of 0 counts as unknown and becomes null, so a 0 in the result means less than
  // one unit.
  const std::vector<std::pair<Json, Json>> caps = {
      {0, nullptr}, {"<absent>", nullptr}, {"99,999,999", 0}, {"4,500,000,000,000", 45000}, {"-", nullptr},
      {250000000.0, 2}};
  for (const auto& [raw, want] : caps) {
    EXPECT_EQ(parse_row(krx_row({{"marketSum", raw}}), 1)["market_cap_billion"], want) << raw.dump();
  }
  // The flag needs exactly an upper-case "Y"; anything else in these cases, even a missing key,
  // means trading is not halted.
  const std::vector<std::pair<Json, bool>> stops = {{"Y", true}, {"N", false}, {"y", false}, {"<absent>", false}};
  for (const auto& [raw, want] : stops) {
    EXPECT_EQ(parse_row(krx_row({{"tradeStopYn", raw}}), 1)["trade_stop"], want) << raw.dump();
  }
}

TEST(Screen, EachRowCountsOnceUnderTheFirstReason) {
  // Several rows would fail more than one check. Row 2 also has the default yield of 2.1, below
  // the limit of 5, yet it counts as a fund alone. One survivor and nine tallied rows account for
  // all ten.
  const std::vector<Json> rows = {
      screen_row(1, {{"trade_stop", true}, {"type", "RT"}}),   // halted REIT: 거래정지 only
      screen_row(2, {{"type", "RT"}}),                          // fund
      screen_row(3, {{"code", "005935"}}),                      // preferred by code
      screen_row(4, {{"yield", 0.0}}),                          // no record, never 수익률 미달
      screen_row(5, {{"yield", 6.0}, {"dps", nullptr}}),        // positive yield without dps
      screen_row(6, {{"yield", 4.99}}),                         // below the limit
      screen_row(7, {{"yield", 5.0}, {"payout", nullptr}}),     // loss: payout unknown
      screen_row(8, {{"yield", 5.0}, {"payout", 50.1}}),        // over the payout limit
      screen_row(9, {{"yield", 5.0}, {"payout", 50.0}}),        // both bounds inclusive
      screen_row(10, {{"type", "IF"}, {"trade_stop", false}}),  // second fund
  };
  const auto result = screen(rows, {.min_yield = 5, .max_payout = 50.0});
  EXPECT_EQ(ranks(result.rows), (std::vector<std::int64_t>{9}));
  const Json want = {{"거래정지", 1},
                     {"리츠·펀드", 2},
                     {"우선주", 1},
                     {"배당 기록 없음", 2},
                     {"수익률 미달", 1},
                     {"배당성향 계산 불가(적자·EPS 없음)", 1},
                     {"배당성향 초과", 1}};
  EXPECT_EQ(result.skipped.dump(), want.dump());

  // without a payout limit the payout is not looked at; the flags let funds and preferreds in
  const auto open = screen(rows, {.min_yield = 5, .include_funds = true, .include_preferred = true});
  EXPECT_EQ(ranks(open.rows), (std::vector<std::int64_t>{7, 8, 9}));
  const Json open_want = {{"거래정지", 1}, {"수익률 미달", 4}, {"배당 기록 없음", 2}};
  EXPECT_EQ(open.skipped.dump(), open_want.dump());
}

TEST(Screen, ReasonsInTheOrderFirstMet) {
  // The yield check runs after the halt check within a row, yet its reason leads the tally because
  // row 1 meets it first.
  const std::vector<Json> rows = {screen_row(1, {{"yield", 1.0}}), screen_row(2, {{"trade_stop", true}})};
  const auto result = screen(rows, {.min_yield = 3});
  EXPECT_EQ(result.skipped.dump(), Json({{"수익률 미달", 1}, {"거래정지", 1}}).dump());
}

TEST(Screen, SortsByYieldThenLargerCompanyStably) {
  // A smaller rank is a larger company, so among the 6.2 yields rank 3 precedes rank 12. Rows b
  // and c tie on both keys and keep their input order, which needs a stable sort.
  const std::vector<Json> rows = {
      screen_row(12, {{"yield", 6.2}, {"name", "a"}}), screen_row(3, {{"yield", 6.2}, {"name", "b"}}),
      screen_row(20, {{"yield", 7.0}}), screen_row(3, {{"yield", 6.2}, {"name", "c"}})};
  const auto result = screen(rows, {.min_yield = 1});
  ASSERT_EQ(result.rows.size(), 4u);
  EXPECT_EQ(ranks(result.rows), (std::vector<std::int64_t>{20, 3, 3, 12}));
  EXPECT_EQ(result.rows[1]["name"], "b");
  EXPECT_EQ(result.rows[2]["name"], "c");

  const auto none = screen({}, {.min_yield = 1});
  EXPECT_TRUE(none.rows.empty());
  EXPECT_TRUE(none.skipped.empty());
}

TEST(Screen, MissingKeyIsACallerError) {
  // Null and missing differ: a null dps is data and counts as no record, while a missing key means
  // the row did not come from parse_row, and it throws.
  Json row = screen_row(1, {});
  row.erase("dps");
  EXPECT_THROW(screen({row}, {.min_yield = 1}), std::out_of_range);
  Json no_payout = screen_row(1, {});
  no_payout.erase("payout");
  // The payout key is read just when a payout limit is set, so a row without it passes a screen
  // that sets none.
  EXPECT_NO_THROW(screen({no_payout}, {.min_yield = 1}));
  EXPECT_THROW(screen({no_payout}, {.min_yield = 1, .max_payout = 50.0}), std::out_of_range);
}

TEST(AnnualDps, ConfirmedYearsOnly) {
  // The value list runs over the annual periods first and the quarterly ones after, matched by
  // position. The fourth value belongs to an estimate marked (E) and the third is a dash, so two
  // years remain, and the quarterly 361s are never taken for years.
  const Json fin = {{"_periods", {{"annual", {"2022.12", "2023.12", "2024.12", "2025.12(E)"}},
                                  {"quarterly", {"2025.03", "2025.06"}}}},
                    {"주당배당금(원)", {"1,416", "1,444", "-", "1,500", "361", "361"}}};
  EXPECT_EQ(annual_dps(fin), (DividendHistory{{"2022.12", 1416.0}, {"2023.12", 1444.0}}));

  const Json zero = {{"_periods", {{"annual", {"2023.12", "2024.12", ""}}}}, {"주당배당금(원)", {"0", "100", "200"}}};
  EXPECT_EQ(annual_dps(zero), (DividendHistory{{"2023.12", 0.0}, {"2024.12", 100.0}}));

  // Missing or null parts of the statement give an empty history, not an exception.
  EXPECT_TRUE(annual_dps(Json::object()).empty());
  EXPECT_TRUE(annual_dps({{"_periods", {{"annual", {"2024.12"}}}}}).empty());
  EXPECT_TRUE(annual_dps({{"_periods", nullptr}, {"주당배당금(원)", {"100"}}}).empty());
}

TEST(DividendRatios, OneOffAndCut) {
  // The newest year is divided by the one before: 1500 / 500 = 3.0. With a single year, or with
  // 0.0 as the divisor, there is no ratio.
  EXPECT_EQ(one_off_ratio({{"2023", 500.0}, {"2024", 1500.0}}), 3.0);
  EXPECT_EQ(one_off_ratio({{"2024", 500.0}}), std::nullopt);
  EXPECT_EQ(one_off_ratio({{"2023", 0.0}, {"2024", 500.0}}), std::nullopt);

  const DividendHistory monthly = {{"2022", 1.2}, {"2023", 1.2}, {"2024", 1.1}};
  // 2024 has 11 payments against the usual 12, so the amounts are compared per payment: 1.1 / 11
  // and 1.2 / 12 are both 0.1, hence 1.0. The flag reports that this was done; without counts the
  // same history gives 1.1 / 1.2 = 0.9167, which looks like a cut.
  auto [per, per_payment] = cut_ratio(monthly, {{"2022", 12}, {"2023", 12}, {"2024", 11}});
  ASSERT_TRUE(per);
  EXPECT_DOUBLE_EQ(*per, 1.0);
  EXPECT_TRUE(per_payment);

  auto [plain, plain_flag] = cut_ratio(monthly);
  ASSERT_TRUE(plain);
  EXPECT_NEAR(*plain, 0.9167, 1e-4);
  EXPECT_FALSE(plain_flag);

  // Once counts are given, a missing or zero count leaves the ratio unknown; it does not fall back
  // to the plain one. An empty object is treated as no counts at all.
  EXPECT_EQ(cut_ratio(monthly, {{"2022", 12}, {"2023", 12}}), (std::pair<std::optional<double>, bool>{std::nullopt, false}));
  EXPECT_EQ(cut_ratio(monthly, {{"2022", 12}, {"2023", 0}, {"2024", 11}}),
            (std::pair<std::optional<double>, bool>{std::nullopt, false}));
  EXPECT_EQ(cut_ratio(monthly, Json::object()).second, false);

  // a split payment does not inflate the drop
  const DividendHistory split = {{"2022", 1.0}, {"2023", 1.0}, {"2024", 1.0}};
  // Three payments against one: dividing by the count would give a third and look like a cut, so
  // the yearly amounts are compared as they stand.
  EXPECT_EQ(cut_ratio(split, {{"2022", 1}, {"2023", 1}, {"2024", 3}}), (std::pair<std::optional<double>, bool>{1.0, false}));
  // both years at the usual count: the plain ratio
  EXPECT_EQ(cut_ratio({{"2023", 4.0}, {"2024", 2.0}}, {{"2023", 4}, {"2024", 4}}),
            (std::pair<std::optional<double>, bool>{0.5, false}));
}

// The US counterpart of krx_row, with the same removal marker. As it stands it is a common stock
// yielding 4.0, and its stored payout of 40.0 agrees with 2.0 / 5.0 from the trailing dividend and
// earnings.
Json us_row(const Json& changes = Json::object()) {
  Json row = {{"symbol", "ABC"},        {"name", "ABC Corp"},       {"sec_type", "common_stock"},
              {"market_cap", 5.0e9},    {"net_assets", nullptr},    {"dividend_yield", 4.0},
              {"dividend_rate", 2.0},   {"payout", 40.0},           {"currency", "USD"},
              {"financial_currency", "USD"}, {"trailing_dividend_rate", 2.0}, {"eps_ttm", 5.0}};
  for (const auto& [key, value] : changes.items()) {
    if (value.is_string() && value == "<absent>") {
      row.erase(key);
    } else {
      row[key] = value;
    }
  }
  return row;
}

TEST(UsPreferred, BySymbolFormOrName) {
  // The symbol counts when it ends in -P or in -P and one letter, in either case, so "A-PB-X" does
  // not. The name is tested separately and can decide alone, even when the symbol is missing.
  const std::vector<std::tuple<Json, Json, bool>> cases = {
      {"ABC-PA", "ABC", true},  {"abc-pc", "ABC", true},  {"ABC-P", "ABC", true},
      {"ABC-B", "ABC", false},  {"ABC", "ABC", false},    {"A-PB-X", "ABC", false},
      {"A-PB-X", "Series A Preferred Shares", true},      {nullptr, nullptr, false},
      {"<absent>", "PREFERRED income", true},
  };
  for (const auto& [symbol, name, want] : cases) {
    EXPECT_EQ(is_us_preferred(us_row({{"symbol", symbol}, {"name", name}})), want) << symbol.dump() << name.dump();
  }
}

TEST(UsPayout, SameCurrencyAndPositiveEarningsOnly) {
  // A payout across two currencies would be meaningless, so BRL earnings under a USD dividend give
  // none; a null currency does not block the sum. The stored payout of 40.0 is no fallback:
  // without earnings per share the result stays empty.
  const std::vector<std::pair<Json, std::optional<double>>> cases = {
      {{{"financial_currency", "BRL"}}, std::nullopt},
      {{{"financial_currency", nullptr}}, 40.0},
      {{{"currency", ""}, {"financial_currency", "BRL"}}, 40.0},
      {{{"trailing_dividend_rate", 2.0}, {"eps_ttm", 4.0}}, 50.0},
      {{{"eps_ttm", -1.0}}, std::nullopt},
      {{{"eps_ttm", 0}}, std::nullopt},
      {{{"eps_ttm", "<absent>"}}, std::nullopt},
      {{{"trailing_dividend_rate", 0}}, std::nullopt},
      {{{"trailing_dividend_rate", 1.0}, {"eps_ttm", 3.0}}, 33.3},
      {{{"trailing_dividend_rate", 1.0}, {"eps_ttm", 400.0}}, 0.2},
  };
  for (const auto& [changes, want] : cases) {
    EXPECT_EQ(us_payout(us_row(changes)), want) << changes.dump();
  }
}

TEST(ScreenUs, KindsAndRecordTests) {
  // A missing sec_type is not assumed to be common stock and is counted with the warrant, while an
  // adr passes as a stock. C1 has a yield but a dividend rate of 0, so it has no record.
  const std::vector<Json> rows = {
      us_row({{"symbol", "E1"}, {"sec_type", "etf"}, {"dividend_yield", nullptr}}),
      us_row({{"symbol", "N1"}, {"sec_type", "<absent>"}}),
      us_row({{"symbol", "P1"}, {"sec_type", "preferred"}}),
      us_row({{"symbol", "W1"}, {"sec_type", "warrant"}}),
      us_row({{"symbol", "A1"}, {"sec_type", "adr"}}),
      us_row({{"symbol", "C1"}, {"dividend_rate", 0}}),
      us_row({{"symbol", "E2"}, {"sec_type", "etf"}, {"dividend_yield", 3.5}, {"dividend_rate", 0}}),
  };
  const auto defaults = screen_us(rows, {.min_yield = 3});
  std::vector<std::string> symbols;
  for (const auto& r : defaults.rows) symbols.push_back(r["symbol"]);
  EXPECT_EQ(symbols, (std::vector<std::string>{"A1"}));
  EXPECT_EQ(defaults.skipped.dump(),
            Json({{"ETF", 2}, {"보통주 아님(워런트·유닛 등)", 2}, {"우선주", 1}, {"배당 기록 없음", 1}}).dump());

  // An ETF is judged by its yield and a stock by its rate as well: E2 passes at 3.5 with a rate of
  // 0, whereas C1 fails on the same rate.
  const auto with_etf = screen_us(rows, {.min_yield = 3, .include_etf = true});
  symbols.clear();
  for (const auto& r : with_etf.rows) symbols.push_back(r["symbol"]);
  EXPECT_EQ(symbols, (std::vector<std::string>{"A1", "E2"}));
  EXPECT_EQ(with_etf.skipped["배당 기록 없음"], 2);  // the yield-less ETF and the rate-less stock

  // Turning off the common stock rule also lets the preferred row in, so N1, P1, W1, A1 and E2
  // remain.
  const auto any_kind = screen_us(rows, {.min_yield = 3, .common_stock_only = false, .include_etf = true});
  EXPECT_EQ(any_kind.rows.size(), 5u);
  EXPECT_EQ(any_kind.skipped.dump(), Json({{"배당 기록 없음", 2}}).dump());
}

TEST(ScreenUs, InclusiveLimits) {
  const std::vector<Json> rows = {
      us_row({{"symbol", "HI"}, {"dividend_yield", 17312}}),
      us_row({{"symbol", "AT"}, {"dividend_yield", 30.0}}),
      us_row({{"symbol", "LO"}, {"dividend_yield", 2.99}}),
      us_row({{"symbol", "EQ"}, {"dividend_yield", 3.0}}),
  };
  // Both limits are inclusive, so 30.0 and 3.0 stay. A yield above the maximum is reported as data
  // to be checked, and the reason carries the limit itself, written without decimals when it is
  // whole.
  const auto limited = screen_us(rows, {.min_yield = 3, .max_yield = 30.0});
  EXPECT_EQ(limited.rows.size(), 2u);
  EXPECT_EQ(limited.skipped.dump(), Json({{"수익률 30% 초과(데이터 확인 필요)", 1}, {"수익률 미달", 1}}).dump());
  EXPECT_EQ(us_high_yield_reason(12.5), "수익률 12.5% 초과(데이터 확인 필요)");
  // A maximum of 0.0 means no maximum, the same as leaving it out; otherwise it would reject every
  // payer.
  EXPECT_EQ(screen_us(rows, {.min_yield = 3, .max_yield = 0.0}).rows.size(), 3u);
  EXPECT_EQ(screen_us(rows, {.min_yield = 3}).rows.size(), 3u);

  const std::vector<Json> sized = {
      us_row({{"symbol", "ETF"}, {"sec_type", "etf"}, {"market_cap", nullptr}, {"net_assets", 2.0e9}, {"payout", nullptr}}),
      us_row({{"symbol", "SMALL"}, {"market_cap", 999000000}}),
      us_row({{"symbol", "NONE"}, {"market_cap", nullptr}, {"net_assets", "<absent>"}}),
      us_row({{"symbol", "EDGE"}, {"market_cap", 1000000000}, {"payout", 80.0}}),
      us_row({{"symbol", "OVER"}, {"payout", 80.1}}),
  };
  // The ETF has no market cap, so its net assets of 2.0e9 stand in. NONE has neither and fails
  // under the same reason as SMALL, because an unknown size cannot meet a minimum.
  const auto by_cap = screen_us(sized, {.min_yield = 3, .min_market_cap = 1e9, .include_etf = true});
  EXPECT_EQ(by_cap.rows.size(), 3u);
  EXPECT_EQ(by_cap.skipped.dump(), Json({{"시가총액 미달", 2}}).dump());

  // This limit reads the payout stored in the row: OVER fails at 80.1 although its trailing
  // figures would give 40. A row of unknown size sorts last among equal yields.
  const auto by_payout = screen_us(sized, {.min_yield = 3, .max_payout = 80.0, .include_etf = true});
  std::vector<std::string> symbols;
  for (const auto& r : by_payout.rows) symbols.push_back(r["symbol"]);
  EXPECT_EQ(symbols, (std::vector<std::string>{"EDGE", "SMALL", "NONE"}));  // equal yields: larger first
  EXPECT_EQ(by_payout.skipped.dump(), Json({{"배당성향 계산 불가(적자·EPS 없음·ETF)", 1}, {"배당성향 초과", 1}}).dump());
}

TEST(ScreenUs, SortByYieldOrSize) {
  const std::vector<Json> rows = {
      us_row({{"symbol", "a"}, {"dividend_yield", 5}, {"market_cap", 10}}),
      us_row({{"symbol", "b"}, {"dividend_yield", 5}, {"market_cap", 20}}),
      us_row({{"symbol", "c"}, {"dividend_yield", 7}, {"market_cap", 1}}),
  };
  // An unknown sort name falls back to yield without an error. By yield, c leads at 7 and b
  // precedes a on size; by size the order is 20, 10, 1.
  auto order = [&](const std::string& sort) {
    std::string out;
    for (const auto& r : screen_us(rows, {.min_yield = 1, .sort = sort}).rows) out += r["symbol"].get<std::string>();
    return out;
  };
  EXPECT_EQ(order("yield"), "cba");
  EXPECT_EQ(order("whatever"), "cba");
  EXPECT_EQ(order("market_cap"), "bac");

  const auto none = screen_us({}, {.min_yield = 1});
  EXPECT_TRUE(none.rows.empty());
  EXPECT_TRUE(none.skipped.empty());
}

}  // namespace
}  // namespace priceloom::analytics
