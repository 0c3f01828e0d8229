/*
 * Screens dividend stocks of two markets by yield, payout and type, tallies dropped rows by reason
 * and sorts the rest. parse_row builds the rows that screen reads with strict key checks, while
 * screen_us mostly uses the tolerant lookup. In both screens the first failing test names the
 * reason, so a row is either kept or counted once, and reorder then sorts the kept rows. Apart
 * from the screens, annual_dps extracts a yearly dividend history, one_off_ratio compares its last
 * two years, and cut_ratio corrects that ratio for a changed number of payments.
 */
#include "analytics/yield_sieve.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "analytics/pattern_sieve_grammar.h"
#include "hanweb/numbers.h"
#include "platform/pytext.h"

namespace priceloom::analytics {
namespace {

// row.get(key): null when the key (or the row itself) is absent
const Json& lookup(const Json& row, const char* key) {
  // Static so that the reference returned for an absent key outlives the call. A reference to a
  // found value lasts only as long as the row it came from.
  static const Json kNull = nullptr;
  if (!row.is_object()) return kNull;
  auto it = row.find(key);
  return it == row.end() ? kNull : *it;
}

// row[key] of a row the caller built: a missing key is the caller's fault
const Json& field(const Json& row, const char* key) {
  if (!row.is_object() || !row.contains(key)) {
    throw std::out_of_range(std::string("screen row without key '") + key + "'");
  }
  return row.at(key);
}

double number(const Json& value) {
  // Numeric text such as "3.2" throws here too; raw source text has to go through yield_num first.
  if (!value.is_number()) throw std::invalid_argument("not a number: " + pytext::py_repr(value));
  return value.get<double>();
}

std::string text_or_empty(const Json& value) { return pytext::truthy(value) ? pytext::py_str(value) : std::string(); }

Json opt(std::optional<double> v) { return v ? Json(*v) : Json(nullptr); }

void count_skip(Json& skipped, std::string_view reason) {
  const std::string key(reason);
  if (skipped.contains(key)) {
    skipped[key] = skipped[key].get<std::int64_t>() + 1;
  } else {
    skipped[key] = 1;
  }
}

bool is_fund_type(const std::string& type) {
  // The type is upper-cased before the comparison, so entries of FUND_TYPES must be in upper case
  // to match.
  const std::string upper = pytext::upper(type);
  return std::find(FUND_TYPES.begin(), FUND_TYPES.end(), upper) != FUND_TYPES.end();
}

// (primary, secondary) sort key of each row, with the row's index.
using SortKeys = std::vector<std::pair<std::pair<double, double>, std::size_t>>;

// The rows in key order; rows with equal keys keep their order.
void reorder(std::vector<Json>& rows, SortKeys keys) {
  std::stable_sort(keys.begin(), keys.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<Json> sorted;
  sorted.reserve(keys.size());
  // Moving works because each index occurs once in keys; a repeated index would pick up a row that
  // was already moved out.
  for (const auto& k : keys) sorted.push_back(std::move(rows[k.second]));
  rows = std::move(sorted);
}

}  // namespace

// Numbers pass through unless they are infinite or NaN. Text loses its thousands commas and outer
// blanks first, so "1,234.5" is read as 1234.5, and null or blank text gives nullopt rather than
// 0.
std::optional<double> yield_num(const Json& value) {
  if (value.is_number()) {
    const double v = value.get<double>();
    return std::isfinite(v) ? std::optional<double>(v) : std::nullopt;
  }
  const std::string text = value.is_null() ? std::string() : pytext::py_str(value);
  const std::string cleaned = pytext::strip(pytext::replace_all(text, ",", ""));
  if (cleaned.empty()) return std::nullopt;
  return hanweb::read_decimal(cleaned, /*allow_plus=*/true);
}

Json parse_row(const Json& row, std::int64_t cap_rank) {
  const std::string code = text_or_empty(lookup(row, "itemcode"));
  // The result is null instead of an object here. Callers must drop such results before calling
  // screen, where field throws on anything that is not an object.
  if (pytext::length(code) != 6) return nullptr;

  const auto dps = yield_num(lookup(row, "dividend"));
  const auto eps = yield_num(lookup(row, "eps"));
  const auto yield = yield_num(lookup(row, "dividendRate"));

  Json payout = nullptr;
  // Stays null without a dividend or with zero or negative earnings, where the percentage would
  // mean nothing. A dividend of 1500 on earnings of 5000 gives 30.0.
  if (dps && *dps != 0 && eps && *eps != 0 && *eps > 0) payout = pytext::py_round(*dps / *eps * 100, 1);

  Json cap_billion = nullptr;
  const auto cap = yield_num(lookup(row, "marketSum"));
  if (cap && *cap != 0) {
    // Counts whole units of 100,000,000, cut toward zero: 1,234,567,890,000 becomes 12345. The
    // bound below keeps the cast within the int64 range; a larger figure leaves the field null.
    const double units = std::trunc(*cap / 100000000.0);
    if (std::fabs(units) < 9.2e18) cap_billion = static_cast<std::int64_t>(units);
  }

  Json out = Json::object();
  out["cap_rank"] = cap_rank;
  out["code"] = code;
  out["name"] = pytext::strip(text_or_empty(lookup(row, "itemname")));
  out["market"] = lookup(row, "market");
  out["type"] = pytext::upper(pytext::strip(text_or_empty(lookup(row, "type"))));
  // Just the exact text "Y" marks a stop; a missing flag compares as false, so the row counts as
  // tradable.
  out["trade_stop"] = lookup(row, "tradeStopYn") == "Y";
  out["price"] = opt(yield_num(lookup(row, "nowPrice")));
  out["market_cap_billion"] = cap_billion;
  out["yield"] = opt(yield);
  out["dps"] = opt(dps);
  out["eps"] = opt(eps);
  out["payout"] = payout;
  out["price_session"] = lookup(row, "price_session");
  return out;
}

ScreenResult screen(const std::vector<Json>& rows, const KrxScreenOptions& options) {
  ScreenResult result;
  for (const Json& row : rows) {
    std::optional<std::string_view> reason;
    // The order of the tests decides the tally: a stopped stock with a low yield is counted under
    // SKIP_TRADE_STOP alone.
    if (pytext::truthy(field(row, "trade_stop"))) {
      reason = SKIP_TRADE_STOP;
    } else if (!options.include_funds && is_fund_type(pytext::py_str(field(row, "type")))) {
      reason = SKIP_FUND;
    } else if (!options.include_preferred && is_preferred_share(field(row, "code"))) {
      reason = SKIP_PREFERRED;
    } else if (!pytext::truthy(field(row, "yield")) || !pytext::truthy(field(row, "dps"))) {
      // Null and 0 both end here, which also keeps a null yield from reaching number() in the next
      // test, where it would throw.
      reason = SKIP_NO_DIVIDEND;
    } else if (number(field(row, "yield")) < options.min_yield) {
      reason = SKIP_LOW_YIELD;
    } else if (options.max_payout) {
      const Json& payout = field(row, "payout");
      if (payout.is_null()) {
        // With a payout limit set, an unknown payout is dropped, and that includes the loss makers
        // for which parse_row leaves it null. Without a limit they stay. A payout equal to the
        // limit passes.
        reason = SKIP_PAYOUT_UNKNOWN;
      } else if (number(payout) > *options.max_payout) {
        reason = SKIP_PAYOUT_HIGH;
      }
    }
    if (reason) {
      count_skip(result.skipped, *reason);
    } else {
      result.rows.push_back(row);
    }
  }
  // keys read once up front, so a row without cap_rank fails before the sort
  SortKeys keys;
  keys.reserve(result.rows.size());
  for (std::size_t i = 0; i < result.rows.size(); ++i) {
    // The yield is negated so that the ascending sort puts the highest first, with the smaller
    // cap_rank first among equals. Yields 5.0, 5.0 and 6.1 with ranks 30, 4 and 90 come out as
    // ranks 90, 4, 30.
    keys.push_back({{-number(result.rows[i].at("yield")), number(field(result.rows[i], "cap_rank"))}, i});
  }
  reorder(result.rows, std::move(keys));
  return result;
}

// Labels and amounts are two separate arrays matched by index, so an entry has to be skipped in
// both at once. A missing or wrongly shaped array gives an empty history.
DividendHistory annual_dps(const Json& fin) {
  Json labels = Json::array();
  const Json& periods = lookup(fin, "_periods");
  if (pytext::truthy(periods) && periods.is_object()) {
    const Json& annual = lookup(periods, "annual");
    if (pytext::truthy(annual) && annual.is_array()) labels = annual;
  }
  Json values = Json::array();
  const Json& row = lookup(fin, "주당배당금(원)");
  if (pytext::truthy(row) && row.is_array()) values = row;

  DividendHistory history;
  const std::size_t n = std::min(labels.size(), values.size());
  for (std::size_t i = 0; i < n; ++i) {
    const Json& label = labels[i];
    if (!pytext::truthy(label)) continue;
    const std::string text = pytext::py_str(label);
    // Labels marked "(E)" are left out, as one_off_ratio would otherwise take such a column for
    // the latest year.
    if (text.find("(E)") != std::string::npos) continue;
    const auto amount = yield_num(values[i]);
    // An unreadable amount drops its year, whereas a readable 0 is kept as a year with no
    // dividend.
    if (!amount) continue;
    history.emplace_back(text, *amount);
  }
  return history;
}

std::optional<double> one_off_ratio(const DividendHistory& history) {
  if (history.size() < 2) return std::nullopt;
  const double prev = history[history.size() - 2].second;
  // Without a dividend in the previous year there is nothing to divide by. Otherwise 1000 followed
  // by 1500 gives 1.5.
  if (prev == 0) return std::nullopt;
  return history.back().second / prev;
}

// The flag tells whether the ratio was restated per payment. With totals 4, 4, 3 and counts 4, 4,
// 3 the plain ratio is 0.75, but 0.75 * 4 / 3 = 1.0, so {1.0, true} is returned: the fall comes
// from one payment fewer, not from smaller payments.
std::pair<std::optional<double>, bool> cut_ratio(const DividendHistory& history, const Json& counts) {
  const auto ratio = one_off_ratio(history);
  if (!ratio || !pytext::truthy(counts) || !counts.is_object()) return {ratio, false};

  const Json& prev_n = lookup(counts, history[history.size() - 2].first.c_str());
  const Json& cur_n = lookup(counts, history.back().first.c_str());
  // Having counts but lacking one for either compared year gives no ratio at all, unlike having no
  // counts, where the plain ratio is returned. Past this point both counts are nonzero, so the
  // division below is defined.
  if (!pytext::truthy(prev_n) || !pytext::truthy(cur_n)) return {std::nullopt, false};

  // the most frequent count over the years that have one; the first met wins a tie
  std::vector<std::pair<Json, int>> tally;
  for (const auto& [label, amount] : history) {
    (void)amount;
    if (!counts.contains(label)) continue;
    const Json& n = counts.at(label);
    auto it = std::find_if(tally.begin(), tally.end(), [&](const auto& t) { return t.first == n; });
    if (it == tally.end()) {
      tally.emplace_back(n, 1);
    } else {
      ++it->second;
    }
  }
  const Json* usual = nullptr;
  int best = 0;
  for (const auto& [n, times] : tally) {
    if (times > best) {
      best = times;
      usual = &n;
    }
  }
  // Both years have the usual number of payments, so their totals compare directly.
  if (usual && prev_n == *usual && cur_n == *usual) return {ratio, false};

  const double per_payment = *ratio * number(prev_n) / number(cur_n);
  // The restated value is used only when it is higher. Going from 4 to 5 payments with a ratio of
  // 1.25 gives 1.0 per payment, and the plain 1.25 is kept.
  if (per_payment > *ratio) return {per_payment, true};
  return {ratio, false};
}

bool is_us_preferred(const Json& row) {
  const std::string symbol = pytext::upper(text_or_empty(lookup(row, "symbol")));
  const std::string name = pytext::lower(text_or_empty(lookup(row, "name")));
  const auto parts = pytext::split(symbol, "-");
  // "ABC-PA" matches, "ABC-B" does not. Symbols with no hyphen or more than one depend on the name
  // test below.
  if (parts.size() == 2 && pytext::starts_with(parts[1], "P")) return true;
  return name.find("preferred") != std::string::npos;
}

std::optional<double> us_payout(const Json& row) {
  const Json& currency = lookup(row, "currency");
  const Json& financial = lookup(row, "financial_currency");
  // Dividends and earnings in different currencies cannot be divided. If either currency is
  // missing, the two are taken to match.
  if (pytext::truthy(currency) && pytext::truthy(financial) && currency != financial) return std::nullopt;
  const Json& dividends = lookup(row, "trailing_dividend_rate");
  const Json& eps = lookup(row, "eps_ttm");
  if (!pytext::truthy(dividends) || eps.is_null() || !(number(eps) > 0)) return std::nullopt;
  const double payout = number(dividends) / number(eps) * 100;
  // Very small earnings can push the quotient to infinity, which is reported as unknown.
  if (!std::isfinite(payout)) return std::nullopt;
  return pytext::py_round(payout, 1);
}

std::string us_high_yield_reason(double max_yield) {
  // The limit is part of the text, so the key in the skipped tally changes with max_yield.
  return "수익률 " + pytext::format_g(max_yield) + "% 초과(데이터 확인 필요)";
}

ScreenResult screen_us(const std::vector<Json>& rows, const UsScreenOptions& options) {
  ScreenResult result;
  // Runs parallel to result.rows: both are appended in the same branch, and the sort keys below
  // rely on equal indices.
  std::vector<double> sizes;
  // A limit of 0 means no limit for yield and market cap. max_payout differs: there 0 is a real
  // limit that drops every positive payout.
  const bool yield_limit = options.max_yield && *options.max_yield != 0;
  const bool cap_limit = options.min_market_cap && *options.min_market_cap != 0;
  for (const Json& row : rows) {
    const Json& sec = lookup(row, "sec_type");
    std::optional<double> size;
    // A null or zero market cap falls back to net assets; if that is empty too, the size stays
    // unknown.
    if (const Json& cap = lookup(row, "market_cap"); pytext::truthy(cap)) {
      size = number(cap);
    } else if (const Json& assets = lookup(row, "net_assets"); pytext::truthy(assets)) {
      size = number(assets);
    }
    const Json& yield = lookup(row, "dividend_yield");

    std::optional<std::string> reason;
    if (sec == "etf" && !options.include_etf) {
      reason = US_SKIP_ETF;
    } else if (sec == "preferred" && options.common_stock_only) {
      reason = SKIP_PREFERRED;
    } else if (options.common_stock_only && sec != "common_stock" && sec != "adr" && sec != "etf") {
      // A row without sec_type lands here, since null equals none of the names. ETFs are exempt
      // because include_etf alone decides about them.
      reason = US_SKIP_NOT_COMMON;
    } else if (!pytext::truthy(yield) || (sec != "etf" && !pytext::truthy(lookup(row, "dividend_rate")))) {
      // ETFs need just a yield; other types must have a dividend rate as well.
      reason = SKIP_NO_DIVIDEND;
    } else if (number(yield) < options.min_yield) {
      reason = SKIP_LOW_YIELD;
    } else if (yield_limit && number(yield) > *options.max_yield) {
      reason = us_high_yield_reason(*options.max_yield);
    } else if (cap_limit && (!size || *size < *options.min_market_cap)) {
      // An unknown size fails the minimum rather than passing unchecked.
      reason = US_SKIP_SMALL;
    } else if (options.max_payout) {
      const Json& payout = lookup(row, "payout");
      if (payout.is_null()) {
        reason = US_SKIP_PAYOUT_UNKNOWN;
      } else if (number(payout) > *options.max_payout) {
        reason = SKIP_PAYOUT_HIGH;
      }
    }
    if (reason) {
      count_skip(result.skipped, *reason);
    } else {
      result.rows.push_back(row);
      // An unknown size becomes 0, which places the row behind those with a known positive size
      // when sizes are compared.
      sizes.push_back(size.value_or(0));
    }
  }

  // Any other sort value means yield order. The measure not chosen breaks ties, and both are
  // negated so that larger values come first.
  const bool by_size = options.sort == "market_cap";
  SortKeys keys;
  keys.reserve(result.rows.size());
  for (std::size_t i = 0; i < result.rows.size(); ++i) {
    const double yield = number(result.rows[i].at("dividend_yield"));
    keys.push_back({by_size ? std::pair{-sizes[i], -yield} : std::pair{-yield, -sizes[i]}, i});
  }
  // The keys have to be complete by now: reorder rearranges the rows but not sizes, so their
  // indices no longer match afterwards.
  reorder(result.rows, std::move(keys));
  return result;
}

}  // namespace priceloom::analytics
