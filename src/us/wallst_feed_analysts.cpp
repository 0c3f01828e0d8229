// Analyst ratings (price targets, recommendation trend, rating changes) and estimate tables.
#include "platform/cache.h"
#include "us/wallst_feed.h"
#include "us/wallst_feed_research.h"
#include "us/wallst_feed_research_internal.h"

namespace priceloom::us {
namespace {

using research::field;

// One estimate table as rows: periods first, column keys lower-cased; [] when the table does not
// read (a failure of the source itself passes).
Json estimate_rows(yahoo::Client& client, const std::string& symbol, yahoo::Estimate kind) {
  // Starts as [] and is replaced only once the whole table has been converted, so a step that ends
  // early leaves [] and not a half-built list.
  Json rows = Json::array();
  research::guarded([&] {
    yahoo::Table t = client.estimate(symbol, kind);
    if (t.empty()) return;
    // reset_index turns the period labels into an ordinary column; without it the records,
    // converted with false, would lack the period.
    yahoo::Table k = research::keyed(t.reset_index());
    rows = df_to_records(&k, false);
  }, true);
  return rows;
}

}  // namespace

// The quote is read first and settles whether the symbol exists: an unknown one gives null. The
// three analyst sections then start empty and are filled in separate guarded steps, so one that
// does not read leaves the others intact.
Json get_analyst_ratings(const std::string& ticker) {
  return cache::cached_us<Json>("get_analyst_ratings", Json{{"ticker", ticker}}, {1800, 86400}, [&]() -> Json {
    std::string norm = normalize_ticker(ticker);
    auto client = yahoo::client();
    Json info = research::quote_of(norm);
    if (!research::known(info)) return nullptr;

    Json targets = Json::object();
    research::guarded([&] {
      // The cleaned copy is built aside and moved into targets last; an answer that is not an
      // object leaves {}.
      Json pt = client->price_targets(norm);
      if (!pt.is_object()) return;
      Json copy = Json::object();
      for (auto it = pt.begin(); it != pt.end(); ++it) copy[it.key()] = clean(it.value());
      targets = std::move(copy);
    }, true);
    Json trend = Json::array();
    research::guarded([&] {
      yahoo::Table t = client->recommendations(norm);
      if (t.empty()) return;
      // The first six rows in the table's own order are kept; nothing is sorted here, so the cut
      // relies on the order the source gives.
      trend = research::head(df_to_records(&t, true), 6);
    }, true);
    Json changes = Json::array();
    research::guarded([&] {
      yahoo::Table t = client->upgrades_downgrades(norm);
      if (t.empty()) return;
      changes = research::head(df_to_records(&t, true), UPDOWN_FETCH_LIMIT);
    }, true);

    Json out = Json::object();
    out["ticker"] = field(info, "symbol");
    out["current_price"] = clean(research::either(info, "currentPrice", "regularMarketPrice"));
    out["price_targets"] = std::move(targets);
    out["recommendation_mean"] = clean(field(info, "recommendationMean"));
    out["recommendation_key"] = field(info, "recommendationKey");
    out["analyst_count"] = clean(field(info, "numberOfAnalystOpinions"));
    out["recommendations_by_month"] = std::move(trend);
    out["recent_upgrades_downgrades"] = std::move(changes);
    return out;
  });
}

// Each table goes through its own estimate_rows call, so an unreadable one becomes [] beside the
// others. A failure that estimate_rows lets pass ends the whole call with no partial result.
Json get_analyst_estimates(const std::string& ticker) {
  return cache::cached_us<Json>("get_analyst_estimates", Json{{"ticker", ticker}}, {1800, 86400}, [&]() -> Json {
    std::string norm = normalize_ticker(ticker);
    auto client = yahoo::client();
    Json info = research::quote_of(norm);
    if (!research::known(info)) return nullptr;

    Json out = Json::object();
    out["ticker"] = field(info, "symbol");
    out["currency"] = field(info, "currency");
    out["financial_currency"] = field(info, "financialCurrency");
    // Taken inside the loader, so it tells when the answer was built, not when a stored one was
    // handed out.
    out["fetched_at"] = fetched_at();
    out["earnings_estimate"] = estimate_rows(*client, norm, yahoo::Estimate::Earnings);
    out["revenue_estimate"] = estimate_rows(*client, norm, yahoo::Estimate::Revenue);
    out["eps_revisions"] = estimate_rows(*client, norm, yahoo::Estimate::EpsRevisions);
    out["eps_trend"] = estimate_rows(*client, norm, yahoo::Estimate::EpsTrend);
    out["growth_estimates"] = estimate_rows(*client, norm, yahoo::Estimate::Growth);
    return out;
  });
}

}  // namespace priceloom::us
