// The option chain of one expiration, cut to the strikes nearest the spot price.
#include <algorithm>
#include <cmath>
#include <limits>

#include "platform/cache.h"
#include "platform/pytext.h"
#include "us/wallst_feed.h"
#include "us/wallst_feed_research.h"
#include "us/wallst_feed_research_internal.h"

namespace priceloom::us {
namespace {

using research::field;

// Name of the helper column in slice_chain. It opens with a control character so that it does not
// collide with a column of the chain.
constexpr const char* kDistance = "\x01distance";

// Doubles without signed overflow by clamping first: 10 gives 20, and the largest int64 gives that
// maximum minus one.
std::int64_t twice(std::int64_t n) {
  constexpr std::int64_t half = std::numeric_limits<std::int64_t>::max() / 2;
  return std::clamp(n, -half, half) * 2;
}

// Keeps the strikes closest to the spot and returns them in strike order. With spot 101, strikes
// 90, 95, 100, 105, 110 and strikes_around_spot 1, two rows are kept; the distances are 11, 6, 1,
// 4, 9, so 100 and 105 remain. The count is a total, not a quota for each side. Without a spot or
// a strike column the first rows are taken in table order.
Json slice_chain(const yahoo::Table& table, std::optional<double> spot, std::int64_t strikes_around_spot) {
  if (table.empty()) return Json::array();
  yahoo::Table t = table;  // the client's table stays as it is
  const std::int64_t count = twice(strikes_around_spot);
  const auto* strikes = t.column("strike");
  if (spot && strikes) {
    std::vector<yahoo::Cell> distance;
    distance.reserve(t.rows());
    for (const auto& s : *strikes) {
      auto v = yahoo::cell_number(s);
      if (v && !std::isnan(*v)) {
        distance.emplace_back(std::fabs(*v - *spot));
      } else {
        // A strike that is no number still gets a cell, an empty one, so the new column stays as
        // long as the table.
        distance.emplace_back(std::monostate{});
      }
    }
    t.set_column(kDistance, std::move(distance));
    // The order matters: sort by distance, cut, then sort by strike again. The helper column goes
    // last so that it does not show up in the records.
    t = t.sort_by({kDistance}).head(count).sort_by({"strike"}).drop_column(kDistance);
  } else {
    t = t.head(count);
  }
  return df_to_records(&t, false);
}

}  // namespace

Json get_options(const std::string& ticker, const std::optional<std::string>& expiration,
                 std::int64_t strikes_around_spot) {
  // A missing expiration is keyed as null and an empty one as "", although both select the first
  // listed date.
  Json key{{"ticker", ticker},
           {"expiration", expiration ? Json(*expiration) : Json(nullptr)},
           {"strikes_around_spot", strikes_around_spot}};
  return cache::cached_us<Json>("get_options", key, {120, 3600}, [&]() -> Json {
    std::string norm = normalize_ticker(ticker);
    auto client = yahoo::client();
    Json info = research::quote_of(norm);
    if (!research::known(info)) return nullptr;

    std::vector<std::string> expirations = client->option_expirations(norm);
    Json listed = Json::array();
    for (const auto& e : expirations) listed.push_back(e);
    // Has to come before front() is called on the list below. This record has no "spot" field.
    if (expirations.empty()) {
      return Json{{"ticker", field(info, "symbol")},
                  {"expirations", Json::array()},
                  {"selected_expiration", nullptr},
                  {"calls", Json::array()},
                  {"puts", Json::array()}};
    }
    std::string chosen = expiration && !expiration->empty() ? *expiration : expirations.front();
    // A date that is not listed, compared as exact text, falls back to the first one without an
    // error; selected_expiration tells the caller which date was used.
    if (std::find(expirations.begin(), expirations.end(), chosen) == expirations.end()) chosen = expirations.front();
    yahoo::OptionChain chain = client->option_chain(norm, chosen);

    Json spot = research::either(info, "currentPrice", "regularMarketPrice");
    std::optional<double> spot_value;
    // Without a finite number spot_value stays absent, and slice_chain then cuts by table order.
    if (spot.is_number() && !spot.is_boolean() && std::isfinite(spot.get<double>())) spot_value = spot.get<double>();

    Json out = Json::object();
    out["ticker"] = field(info, "symbol");
    out["spot"] = clean(spot);
    out["expirations"] = std::move(listed);
    out["selected_expiration"] = chosen;
    out["calls"] = slice_chain(chain.calls, spot_value, strikes_around_spot);
    out["puts"] = slice_chain(chain.puts, spot_value, strikes_around_spot);
    return out;
  });
}

}  // namespace priceloom::us
