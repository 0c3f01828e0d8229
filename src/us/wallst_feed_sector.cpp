// A market sector's overview and its top companies.
#include "platform/cache.h"
#include "platform/pytext.h"
#include "us/wallst_feed.h"
#include "us/wallst_feed_research.h"
#include "us/wallst_feed_research_internal.h"

namespace priceloom::us {
namespace {

using research::field;

// from_failure is true only when the read itself failed, which keeps that answer out of the cache.
// An empty key and a sector without data are settled answers and may be kept.
struct Outcome {
  Json value;
  bool from_failure = false;
};
std::size_t held_bytes(const Outcome& o) { return cache::held_bytes(o.value); }

// "Financial Services", "financial_services" and "financial-services" all become
// "financial-services". A missing key becomes an empty string, which the caller answers with an
// error record.
std::string sector_key_norm(const std::optional<std::string>& key) {
  std::string k = pytext::lower(pytext::strip(key.value_or("")));
  k = pytext::replace_all(k, " ", "-");
  return pytext::replace_all(k, "_", "-");
}

}  // namespace

Json get_sector(const std::optional<std::string>& sector_key, std::int64_t top_n) {
  // The key holds the text as given, before sector_key_norm, so two spellings of one sector are
  // cached apart.
  Json key{{"sector_key", sector_key ? Json(*sector_key) : Json(nullptr)}, {"top_n", top_n}};
  Outcome o = cache::cached_us<Outcome>(
      "get_sector", key, {3600, 86400},
      [&]() -> Outcome {
        const std::string norm = sector_key_norm(sector_key);
        if (norm.empty()) return {Json{{"error", "빈 섹터 키. 예: technology, healthcare, financial-services."}}, false};
        yahoo::SectorData data;
        // Only ordinary failures come back here; a cancelled call leaves get_sector as an
        // exception and is not turned into an error record.
        std::exception_ptr failure = research::attempt([&] { data = yahoo::client()->sector(norm); });
        if (failure) {
          return {Json{{"error", "섹터 '" + norm + "' 조회 실패: " + research::failure_text(failure)}}, true};
        }
        const Json overview = data.overview.is_object() ? data.overview : Json::object();
        Json top = Json::array();
        const bool has_table = data.top_companies && !data.top_companies->empty();
        if (has_table) {
          // reset_index turns the row labels into a column; without it they would not be among the
          // columns that become records.
          yahoo::Table t = research::keyed(data.top_companies->reset_index());
          top = research::head(df_to_records(&t, false), top_n);
        }
        // Only both parts missing means no data; an overview or a table alone still gives the full
        // record.
        if (overview.empty() && !has_table) {
          return {Json{{"error", "섹터 '" + norm +
                                     "' 데이터 없음. 유효 섹터: technology, healthcare, financial-services, "
                                     "consumer-cyclical, consumer-defensive, communication-services, industrials, "
                                     "energy, basic-materials, utilities, real-estate."}},
                  false};
        }
        Json out = Json::object();
        out["sector"] = norm;
        out["description"] = field(overview, "description");
        out["companies_count"] = clean(field(overview, "companies_count"));
        out["market_cap"] = clean(field(overview, "market_cap"));
        out["market_weight"] = clean(field(overview, "market_weight"));
        out["industries_count"] = clean(field(overview, "industries_count"));
        out["employee_count"] = clean(field(overview, "employee_count"));
        out["top_companies"] = std::move(top);
        return {std::move(out), false};
      },
      [](const Outcome& r) { return r.from_failure; });
  return o.value;
}

}  // namespace priceloom::us
