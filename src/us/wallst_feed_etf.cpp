// An ETF's fund data: description, overview, key figures, weights, holdings and operations.
#include "platform/cache.h"
#include "platform/pytext.h"
#include "us/wallst_feed.h"
#include "us/wallst_feed_research.h"
#include "us/wallst_feed_research_internal.h"

namespace priceloom::us {
namespace {

using research::field;

// An empty answer counts as no weights and gives {}, which is why it is tested before the type.
// Anything else that is not an object throws, which ends the caller's guarded step before its
// assignment.
Json cleaned_map(const Json& m) {
  Json out = Json::object();
  if (!pytext::truthy(m)) return out;
  if (!m.is_object()) throw InvalidValueError("fund weights are not a mapping");
  for (auto it = m.begin(); it != m.end(); ++it) out[it.key()] = clean(it.value());
  return out;
}

Json table_records(const yahoo::Table& t) {
  if (t.empty()) return Json::array();
  yahoo::Table k = research::keyed(t.reset_index());
  return df_to_records(&k, false);
}

}  // namespace

Json get_etf_info(const std::string& ticker) {
  return cache::cached_us<Json>("get_etf_info", Json{{"ticker", ticker}}, {3600, 86400}, [&]() -> Json {
    std::string norm = normalize_ticker(ticker);
    auto client = yahoo::client();
    Json info = research::quote_of(norm);
    if (!research::known(info)) return nullptr;
    const Json& kind = field(info, "quoteType");
    // A known symbol of another kind gets an object with an "error" key, returned and not thrown.
    // Callers must tell it apart from null, which means the symbol is unknown.
    if (kind != "ETF") {
      return Json{{"error", pytext::py_str(field(info, "symbol")) + "는 ETF가 아니에요(quoteType=" +
                                pytext::py_str(kind) + ")."}};
    }
    // This call is not guarded, so an error here ends the whole function; only the separate
    // readers called below can fail one by one.
    yahoo::FundData fd = client->fund_data(norm);

    Json overview = Json::object();
    Json assets = Json::object();
    Json sectors = Json::object();
    Json holdings = Json::array();
    Json operations = Json::array();
    Json description = nullptr;
    research::guarded([&] {
      // A reader may be unset, so each is tested before it is called and an empty value stands in
      // for it.
      Json o = fd.overview ? fd.overview() : Json::object();
      // An empty answer is not stored, so overview stays an object for the three lookups made on
      // it below.
      if (pytext::truthy(o)) overview = o;
    });
    // The right side is worked out in full before the assignment, so a step that throws leaves the
    // section at its empty start value.
    research::guarded([&] { assets = cleaned_map(fd.asset_classes ? fd.asset_classes() : Json::object()); });
    research::guarded([&] { sectors = cleaned_map(fd.sector_weightings ? fd.sector_weightings() : Json::object()); });
    research::guarded([&] { holdings = table_records(fd.top_holdings ? fd.top_holdings() : yahoo::Table{}); });
    research::guarded([&] { operations = table_records(fd.fund_operations ? fd.fund_operations() : yahoo::Table{}); });
    research::guarded([&] { description = fd.description ? fd.description() : Json(nullptr); });

    Json out = Json::object();
    out["ticker"] = field(info, "symbol");
    out["name"] = research::either(info, "longName", "shortName");
    out["description"] = std::move(description);
    // Category, family and legal type come from the fund overview, while the figures after them
    // come from the quote and do not depend on the fund readers.
    out["category"] = field(overview, "categoryName");
    out["family"] = field(overview, "family");
    out["legal_type"] = field(overview, "legalType");
    out["expense_ratio"] = clean(field(info, "netExpenseRatio"));
    out["total_assets"] = clean(field(info, "totalAssets"));
    out["ytd_return"] = clean(field(info, "ytdReturn"));
    out["three_year_avg_return"] = clean(field(info, "threeYearAverageReturn"));
    out["asset_classes"] = std::move(assets);
    out["sector_weightings"] = std::move(sectors);
    out["top_holdings"] = std::move(holdings);
    out["fund_operations"] = std::move(operations);
    return out;
  });
}

}  // namespace priceloom::us
