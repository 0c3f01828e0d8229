/*
 * Joins quotes, chart statistics and statements into one flat row per stock. The scan fetches
 * these pieces one phase after another, stores them in maps keyed by code, and then walks the
 * codes in their given order to build the rows. A piece that was not found is passed on as null
 * and its fields stay out of the row. Valuation comes last within a row because it divides the
 * price already written there by figures from the statements.
 */
#include "hanweb/snapshot.h"

#include <unordered_map>
#include <unordered_set>

#include "hanweb/bulk.h"
#include "hanweb/chart_stats.h"
#include "hanweb/fanout.h"
#include "hanweb/financials.h"
#include "hanweb/quote.h"
#include "hanweb/record_read.h"
#include "hanweb/ttm.h"
#include "platform/call_context.h"
#include "platform/parallel.h"
#include "platform/pytext.h"

namespace priceloom::hanweb {

namespace {

// The fallback stands in for an absent key only; a key that is present with null gives null.
Json value_or(const Json& record, const char* key, Json fallback) {
  auto it = record.find(key);
  return it == record.end() ? std::move(fallback) : *it;
}

// Zero is refused too, so the default current_price of 0 never produces a PER or PBR of 0.
bool usable_price(const Json& v) { return v.is_number() && !v.is_boolean() && v.get<double>() > 0; }

// the fallback quote record from get_current_price; nullopt when it has no price
std::optional<Json> fallback_quote(const std::string& code) {
  Json q = get_current_price(code);
  // Only an absent price key rejects the record. A null price is passed on and later fails
  // usable_price.
  if (rec::empty(q) || !q.is_object() || !q.contains("price")) return std::nullopt;
  Json r = Json::object();
  r["code"] = code;
  r["name"] = value_or(q, "name", "");
  r["price"] = q["price"];
  r["volume"] = value_or(q, "volume", 0);
  r["change"] = value_or(q, "change", nullptr);
  r["price_session"] = value_or(q, "price_session", nullptr);
  return r;
}

// Reads current_price from the row, so the quote fields must be written before this runs. Figures
// that cannot be worked out leave their keys absent.
void add_valuation(Json& row, const Json& fin) {
  const Json price = value_or(row, "current_price", nullptr);
  const bool usable = usable_price(price);
  if (auto window = ttm_eps_window(fin)) {
    row["eps"] = window->eps;
    std::string basis = std::string(PER_BASIS_PREFIX) + ttm_basis_text(*window);
    // A loss still gets a PER: a price of 10000 over an EPS sum of -500 gives -20.0, with the loss
    // suffix on the basis. A sum of exactly 0 gets the suffix but no PER, as it cannot be a
    // divisor.
    if (window->eps <= 0) basis += PER_LOSS_SUFFIX;
    row["per_basis"] = basis;
    if (usable && window->eps != 0) row["per"] = pytext::py_round(price.get<double>() / window->eps, 2);
  } else {
    row["per_basis"] = std::string(PER_NOT_COMPUTED);
  }
  auto [bps, bps_label] = latest_confirmed_annual(fin, "BPS(원)");
  if (bps) {
    row["bps"] = *bps;
    // Negative or zero equity gets a basis text in place of a PBR. Otherwise a price of 10000 over
    // a BPS of 40000 gives 0.25, and without a usable price neither key is written.
    if (*bps <= 0) {
      row["pbr_basis"] = "계산 안 함 — 자본잠식(BPS " + bps_label.value_or("") + ")";
    } else if (usable) {
      row["pbr"] = pytext::py_round(price.get<double>() / *bps, 2);
      row["pbr_basis"] = "현재가 ÷ BPS(" + bps_label.value_or("") + ")";
    }
  }
  auto [roe, roe_label] = latest_confirmed_annual(fin, "ROE(지배주주)");
  if (roe) row["roe"] = *roe;
  // The period named is that of the BPS, and the ROE's label serves only when the BPS has none.
  // The two are looked up separately and can come from different periods.
  const std::string period = !bps_label.value_or("").empty() ? *bps_label : roe_label.value_or("");
  if (!period.empty()) row["fin_period"] = period;
  const Json& div = rec::field(fin, CURRENT_DIVIDEND_KEY);
  if (!rec::empty(div)) {
    row["배당수익률"] = rec::field(div, "yield");
    const Json& basis = rec::field(div, "basis");
    if (!rec::empty(basis)) row["div_period"] = basis;
  }
  const Json& cap = rec::field(fin, MARKET_CAP_KEY);
  if (!cap.is_null()) row["시가총액"] = cap;
}

}  // namespace

std::optional<Json> snapshot_row(const std::string& code, const Json& quote, const Json& stats, const Json& fin) {
  Json row = Json::object();
  row["code"] = code;
  if (quote.is_object()) {
    row["name"] = value_or(quote, "name", "");
    row["current_price"] = value_or(quote, "price", 0);
    row["volume"] = value_or(quote, "volume", 0);
    row["change"] = value_or(quote, "change", nullptr);
    row["change_rate"] = value_or(quote, "change_rate", nullptr);
    const Json& session = rec::field(quote, "price_session");
    if (!rec::empty(session)) row["price_session"] = session;
  }
  if (stats.is_object()) {
    row["high"] = value_or(stats, "high", 0);
    row["high_date"] = value_or(stats, "high_date", "");
    row["low"] = value_or(stats, "low", 0);
    row["low_date"] = value_or(stats, "low_date", "");
    row["drawdown_pct"] = value_or(stats, "drawdown_pct", 0);
    row["recovery_pct"] = value_or(stats, "recovery_pct", 0);
    row["period_return_pct"] = value_or(stats, "period_return_pct", 0);
    row["avg_volume"] = value_or(stats, "avg_volume", 0);
    row["bars_count"] = value_or(stats, "bars_count", nullptr);
    row["window_start"] = value_or(stats, "start_date", nullptr);
  }
  if (fin.is_object()) add_valuation(row, fin);
  // The name comes from the quote alone, so a code without a quote gets no row even if its
  // statistics and statements were read.
  if (rec::empty(rec::field(row, "name"))) return std::nullopt;
  return row;
}

Json scan_stocks_to_snapshot(const std::vector<std::string>& codes, int days, bool include_financial) {
  const std::vector<std::string> kept(codes.begin(), codes.begin() + std::min(codes.size(), SNAPSHOT_MAX));
  if (kept.empty()) return Json::array();

  std::unordered_map<std::string, Json> stats_by_code;
  // Joined by the code inside each record, not by position. A code given twice shares one entry
  // here but still gets two rows at the end.
  for (auto& row : get_multi_chart_stats(kept, days)) stats_by_code[row["code"].get<std::string>()] = row;

  // With 45 codes, the first 30 go into the single bulk request and the other 15 are asked one by
  // one below.
  const std::vector<std::string> first(kept.begin(), kept.begin() + std::min(kept.size(), MULTI_STOCKS_MAX));
  Json quotes;
  {
    // the names and prices of the codes done: one request, allowed in the time the call keeps
    // for handing back when its deadline stopped the phase above
    HandingBack handing_back;
    quotes = get_multi_stocks(first);
  }
  // Runs after HandingBack has gone out of scope, so these requests do not draw on the time kept
  // for handing back.
  if (kept.size() > MULTI_STOCKS_MAX) {
    const std::vector<std::string> rest(kept.begin() + MULTI_STOCKS_MAX, kept.end());
    auto basics = parallel_map(rest, [](const std::string& code) { return fallback_quote(code); }, batch_parallelism());
    // The outer value says the task succeeded, the inner one that its record had a price; both are
    // needed before the record is moved out.
    for (auto& b : basics)
      if (b.value && *b.value) quotes.push_back(std::move(**b.value));
  }
  std::unordered_map<std::string, Json> quote_by_code;
  for (auto& q : quotes) quote_by_code[q["code"].get<std::string>()] = q;

  std::unordered_map<std::string, Json> fin_by_code;
  if (include_financial) {
    auto fins = parallel_map(kept, [](const std::string& code) { return get_financials(code); }, batch_parallelism());
    // Outcomes stand in the order of the input codes, so index i names the code of each statement.
    for (std::size_t i = 0; i < kept.size(); ++i)
      if (fins[i].value && !rec::empty(*fins[i].value)) fin_by_code[kept[i]] = std::move(*fins[i].value);
  }

  // The lookup returns a reference, so its "not found" answer needs an object that outlives the
  // lambda. Being null, it makes snapshot_row pass over that piece.
  static const Json none;
  auto lookup = [](const std::unordered_map<std::string, Json>& m, const std::string& code) -> const Json& {
    auto it = m.find(code);
    return it == m.end() ? none : it->second;
  };
  // a code whose chart statistics the deadline left unread is named as missing by the call, to
  // be asked again, rather than handed back without them
  std::unordered_set<std::string> skipped;
  // Outside a call context there is no skip list and no code is held back.
  if (const CallContext* call = current_call())
    for (auto& code : call->skipped_names()) skipped.insert(std::move(code));
  Json rows = Json::array();
  for (const auto& code : kept) {
    // Both tests are needed: a code that has no statistics for another reason, such as lying past
    // the codes that phase reads, still gets its row.
    if (skipped.count(code) && !stats_by_code.count(code)) continue;
    if (auto row = snapshot_row(code, lookup(quote_by_code, code), lookup(stats_by_code, code), lookup(fin_by_code, code)))
      rows.push_back(std::move(*row));
  }
  return rows;
}

}  // namespace priceloom::hanweb
