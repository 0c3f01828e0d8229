// Fundamentals and short interest, cut from the cached raw quote dictionary.
#include <cmath>

#include "platform/cache.h"
#include "platform/lazy_library.h"
#include "yahoo/client.h"

#include "us/wallst_feed.h"
#include "us/wallst_feed_research.h"
#include "us/wallst_feed_research_internal.h"

namespace priceloom::us {

using research::field;

// Turns epoch seconds into a UTC calendar day. Values that are not numbers, not finite, zero,
// negative or past the last representable day give null.
Json epoch_day(const Json& value) {
  if (!value.is_number() || value.is_boolean()) return nullptr;
  double secs = value.get<double>();
  if (!std::isfinite(secs) || secs <= 0) return nullptr;
  // the last representable day ends 9999-12-31T23:59:59
  if (secs >= 253402300800.0) return nullptr;
  // The bounds above keep this conversion in range. For example, 1703980800 / 86400 is 19722 days,
  // which gives 2023-12-31; any later second of that day is floored to the same date.
  auto days = static_cast<std::int64_t>(std::floor(secs / 86400.0));
  return format_iso_day(Day{date::sys_days{date::days{days}}});
}

namespace {

// The trailing PEG ratio is its own read (only this result shows it); it is optional, so a failed
// read gives null and is not kept.
Json trailing_peg(const std::string& ticker) {
  // The try stands around the cached call, not inside its loader, so a failed read leaves the
  // loader as an exception and the null is made only here.
  try {
    return cache::cached_us<Json>("get_trailing_peg", Json{{"ticker", ticker}}, {60, 3600}, [&]() -> Json {
      auto peg = yahoo::client()->trailing_peg_ratio(normalize_ticker(ticker));
      // A read that succeeds without a ratio also gives null, but as the loader's own result.
      return peg ? Json(*peg) : Json(nullptr);
    });
  } catch (const CancelledError&) {
    throw;
  } catch (const std::exception& e) {
    if (lazy::library_missing(e)) throw;  // not a failed read: nothing could be read
    return nullptr;
  }
}

}  // namespace

Json get_financial_info(const std::string& ticker) {
  Json info = get_info_raw(ticker);
  if (info.is_null()) return nullptr;
  // Written into this function's own quote object, over any value already under that key. It must
  // come before the loop below, which reads it for peg_ratio.
  info["trailingPegRatio"] = trailing_peg(ticker);
  Json out = Json::object();
  out["ticker"] = field(info, "symbol");
  out["currency"] = field(info, "currency");
  out["financial_currency"] = field(info, "financialCurrency");
  // These two are turned into calendar days, unlike the date fields in get_short_interest, which
  // only go through clean.
  out["most_recent_quarter"] = epoch_day(field(info, "mostRecentQuarter"));
  out["last_fiscal_year_end"] = epoch_day(field(info, "lastFiscalYearEnd"));
  // Each pair is the output key and the quote key it is read from, so another plain figure needs
  // only one more pair.
  const std::pair<const char*, const char*> figures[] = {
      {"trailing_pe", "trailingPE"},
      {"forward_pe", "forwardPE"},
      {"peg_ratio", "trailingPegRatio"},
      {"price_to_book", "priceToBook"},
      {"price_to_sales", "priceToSalesTrailing12Months"},
      {"eps_trailing", "trailingEps"},
      {"eps_forward", "forwardEps"},
      {"revenue_per_share", "revenuePerShare"},
      {"book_value", "bookValue"},
      {"return_on_equity", "returnOnEquity"},
      {"return_on_assets", "returnOnAssets"},
      {"profit_margin", "profitMargins"},
      {"operating_margin", "operatingMargins"},
      {"debt_to_equity", "debtToEquity"},
      {"current_ratio", "currentRatio"},
      {"dividend_yield", "dividendYield"},
      {"payout_ratio", "payoutRatio"},
      {"revenue_growth", "revenueGrowth"},
      {"earnings_growth", "earningsGrowth"},
  };
  for (const auto& [key, src] : figures) out[key] = clean(field(info, src));
  return out;
}

// Cut from the same raw quote as get_financial_info, with no request of its own beyond that; a
// null quote gives null, not an object of empty fields.
Json get_short_interest(const std::string& ticker) {
  Json info = get_info_raw(ticker);
  if (info.is_null()) return nullptr;
  Json out = Json::object();
  out["ticker"] = field(info, "symbol");
  out["shares_short"] = clean(field(info, "sharesShort"));
  out["short_ratio"] = clean(field(info, "shortRatio"));
  out["short_percent_of_float"] = clean(field(info, "shortPercentOfFloat"));
  out["shares_short_prior_month"] = clean(field(info, "sharesShortPriorMonth"));
  out["date_short_interest"] = clean(field(info, "dateShortInterest"));
  out["prior_month_date"] = clean(field(info, "sharesShortPreviousMonthDate"));
  out["float_shares"] = clean(field(info, "floatShares"));
  return out;
}

}  // namespace priceloom::us
