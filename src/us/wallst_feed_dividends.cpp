// Dividend events as (ex-date, amount) pairs and the dividend summary.
#include <cmath>

#include "platform/cache.h"
#include "platform/pytext.h"
#include "us/wallst_feed.h"
#include "us/wallst_feed_research.h"
#include "us/wallst_feed_research_internal.h"

namespace priceloom::us {

using research::field;

// Unlike get_dividends, this does not look at the quote first, so there is no null result for an
// unknown symbol.
Json get_dividend_events(const std::string& ticker) {
  return cache::cached_us<Json>("get_dividend_events", Json{{"ticker", ticker}}, {3600, 86400}, [&]() -> Json {
    std::string norm = normalize_ticker(ticker);
    yahoo::Series series;
    // a symbol without dividends gives nothing; an outage or a refusal is not "no dividends"
    if (!research::guarded([&] { series = yahoo::client()->dividends(norm); }, true)) return Json::array();
    Json out = Json::array();
    // Both lengths bound the loop, so if dates and amounts differ in number the surplus is ignored
    // and not read out of range.
    for (std::size_t i = 0; i < series.index.size() && i < series.values.size(); ++i) {
      double amount = series.values[i];
      // not-a-number amounts would read as dividends paid to the yield band
      if (amount == 0 || !std::isfinite(amount)) continue;
      out.push_back(Json::array({format_iso_day(series.index[i].local_day()), amount}));
    }
    return out;
  });
}

// limit is part of the cache arguments because it changes the history rows. It does not shorten
// all_dividends.
Json get_dividends(const std::string& ticker, std::int64_t limit) {
  return cache::cached_us<Json>(
      "get_dividends", Json{{"ticker", ticker}, {"limit", limit}}, {3600, 86400}, [&]() -> Json {
        std::string norm = normalize_ticker(ticker);
        auto client = yahoo::client();
        Json info = research::quote_of(norm);
        if (!research::known(info)) return nullptr;

        Json history = Json::array();
        Json all = Json::array();
        // One read feeds both lists. The pairs are stored before the rows are built, so an error
        // in the row step can cost history but not all_dividends.
        research::guarded(
            [&] {
              yahoo::Series s = client->dividends(norm);
              if (s.empty()) return;
              const std::size_t n = std::min(s.index.size(), s.values.size());
              Json pairs = Json::array();
              for (std::size_t i = 0; i < n; ++i) {
                Json amount = clean(s.values[i]);
                // The null test has to come first, since reading null as a double throws. Amounts
                // 0.24, 0 and 0.25 give two pairs here but three rows in history.
                if (amount.is_null() || amount.get<double>() == 0) continue;
                pairs.push_back(Json::array({format_iso_day(s.index[i].local_day()), s.values[i]}));
              }
              all = std::move(pairs);

              // The row keys come from the series' own names, lower-cased, so "Date" becomes
              // "date"; the fallbacks serve a series without names.
              const std::string date_key = pytext::lower(s.index_name.value_or("date"));
              const std::string amount_key = pytext::lower(s.name.value_or("dividends"));
              Json rows = Json::array();
              // Zero and null amounts stay in these rows, and the date is the full timestamp, not
              // only its day as in the pairs.
              for (std::size_t i = 0; i < n; ++i) {
                Json row = Json::object();
                row[date_key] = s.index[i].iso();
                row[amount_key] = clean(s.values[i]);
                rows.push_back(std::move(row));
              }
              // The rows are cut from the end, so limit keeps the latest payments only as long as
              // the series runs from oldest to newest.
              history = research::tail(rows, limit);
            },
            true);

        Json out = Json::object();
        out["ticker"] = field(info, "symbol");
        out["dividend_yield"] = clean(field(info, "dividendYield"));
        out["dividend_rate"] = clean(field(info, "dividendRate"));
        out["ex_dividend_date"] = clean(field(info, "exDividendDate"));
        out["payout_ratio"] = clean(field(info, "payoutRatio"));
        out["five_year_avg_yield"] = clean(field(info, "fiveYearAvgDividendYield"));
        out["last_dividend_value"] = clean(field(info, "lastDividendValue"));
        out["last_dividend_date"] = clean(field(info, "lastDividendDate"));
        out["dividend_pay_date"] = clean(field(info, "dividendDate"));
        out["history"] = std::move(history);
        out["all_dividends"] = std::move(all);
        return out;
      });
}

}  // namespace priceloom::us
