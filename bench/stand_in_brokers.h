/*
 * Answers bar and investor flow requests in-process with made-up data that depends on the request
 * and the KRX calendar, so runs repeat exactly. Both classes stand behind the provider interfaces:
 * SessionProvider wraps the minute bars of the test builders in a dataset marked complete, and
 * FlowAdapter builds its rows by walking back over trading days. Both read optional request fields
 * without a check, so callers must set the trading date for bars and the row limit for flow.
 */
#pragma once
// Stand-in brokers of the benchmarks: one closed KRX session of one-minute bars, and settled
// daily investor flow of every category, built without a request.
#include <atomic>
#include <string>

#include <fmt/format.h>

#include "calendar/bourse_hours.h"
#include "market_data/runtime.h"
#include "platform/decimal.h"
// the bar builders of the tests
#include "../tests/bars/test_util.h"

namespace bench_brokers {

using namespace priceloom;
using namespace priceloom::bars;
using namespace priceloom::brokers::kis;
using namespace priceloom::brokers::kiwoom;
using namespace priceloom::brokers::toss;
using namespace priceloom::connections;
using namespace priceloom::investor_flow;
using namespace priceloom::market_data;

// The coverage of SessionProvider writes this same day as text, so the two change together.
inline const Day kDay{date::year{2026}, date::month{3}, date::day{5}};

// one closed KRX session of one-minute bars
class SessionProvider : public BarProvider {
 public:
  std::string provider_id() const override { return "kis"; }
  ProviderCapabilities capabilities(const std::string&) const override { return {}; }
  BarDataset fetch_bars(const BarRequest& r) const override {
    BarDataset d = testing::minute_dataset(testing::krx_day(*r.trading_date));
    d.coverage = Json{{"requested_rows", r.row_limit}, {"returned_rows", d.bars.size()}, {"pages", 4},
                      {"complete", true}, {"trading_date", "20260305"}};
    return d;
  }
};

// settled daily investor flow of every category
class FlowAdapter : public MarketEvidenceProvider {
 public:
  std::string provider_id() const override { return "kiwoom"; }
  std::string profile() const override { return "real"; }
  InvestorFlowDataset fetch_investor_flow(const std::string& symbol, const InvestorFlowRequest& request) override {
    // Counts the fetches that reach this adapter; atomic, so that fetches from several threads are
    // all counted.
    ++calls;
    static const char* const categories[] = {
        "individual", "foreign_registered", "institution_total", "other_corporation", "domestic_foreign",
        "financial_investment", "insurance", "investment_trust", "other_financial", "bank", "pension_fund",
        "private_equity_fund", "government", "foreign"};
    InvestorFlowDataset out;
    out.symbol = symbol;
    out.provider = "kiwoom";
    out.profile = "real";
    out.market = "KR";
    out.data_state = "final";
    out.coverage = FlowFacts(Json{{"rows", *request.row_limit}, {"complete", true}});
    out.source_endpoint = "ka10059";
    // the KRX trading days ending at the base date, as a broker answers
    const calendar::MarketCalendar krx = calendar::krx_calendar();
    // A base date without trading moves back first: from a Sunday to the Friday before, if that
    // was a trading day.
    Day day = request.base_date;
    while (!krx.is_trading_day(day)) day = Day{date::sys_days{day} - date::days{1}};
    for (std::int64_t i = 0; i < *request.row_limit; ++i) {
      InvestorFlowRow row;
      row.date = day;
      // Steps back at least one day, so no date repeats, and goes through sys_days so month and
      // year ends come out right. The row took its date before this, so rows run newest first.
      do day = Day{date::sys_days{day} - date::days{1}};
      while (!krx.is_trading_day(day));
      row.close = Decimal::parse(fmt::format("{}", 71000 + i * 100));
      row.volume = 1000000 + i;
      for (const char* category : categories) {
        // Values stay within -500 to 499 and are the same for each category of a row: row 0 gives
        // 11 - 500 = -489, row 1 gives 48 - 500 = -452.
        row.values.set(category, (i * 37 + 11) % 1000 - 500);
        // The first six characters serve as the raw name; a shorter one such as "bank" stays
        // whole.
        row.raw_categories.set(category, std::string(category).substr(0, 6));
      }
      row.data_state = "final";
      // The balance fields are set directly, not worked out from the values above.
      row.balance_ok = true;
      row.principal_sum = 0;
      out.rows.push_back(std::move(row));
    }
    return out;
  }
  FlowMap<PressureBlock> fetch_supply_pressure(const std::string&, const SupplyPressureRequest&) override { return {}; }
  std::atomic<int> calls{0};
};

}  // namespace bench_brokers
