/*
 * Joins two portal answers about one ETF, its payout summary and the first page of its payout
 * history, into a single cached object. The two requests run in parallel and their shapes are
 * checked before any row is built. The summary is passed on untouched, while the history is
 * filtered, reduced to day and amount, and sorted.
 */
#include "hanweb/fund_payouts_source.h"

#include <algorithm>
#include <vector>

#include "hanweb/access.h"
#include "hanweb/etf_detail.h"
#include "hanweb/numbers.h"
#include "hanweb/record_read.h"
#include "platform/parallel.h"

namespace priceloom::hanweb {

namespace {

// The float test must stand before is_number, which is true for floats as well. Null would fall
// through to "object", but the caller lets null and objects pass before it asks for a name.
std::string json_type_name(const Json& v) {
  if (v.is_array()) return "list";
  if (v.is_string()) return "str";
  if (v.is_boolean()) return "bool";
  if (v.is_number_float()) return "float";
  if (v.is_number()) return "int";
  return "object";
}

Json read_payouts(const std::string& code) {
  const std::string what = "ETF 분배금(" + code + ")";
  const std::string base = stock_api() + "/domestic/detail/" + path_part(code);
  const std::vector<int> which = {0, 1};
  auto answers = parallel_map(
      which,
      [&](int i) {
        if (i == 0) return api_json(base + "/ETFDividend", what);
        return api_json(base + "/ETFDividendHist", what,
                        {{"startIdx", "0"}, {"pageSize", std::to_string(ETF_DISTRIBUTION_PAGE_SIZE)}});
      },
      0);
  // The answers stand in the order of `which`: index 0 is the summary, index 1 the history.
  const Json& summary = answers[0].get();
  const Json& history = answers[1].get();
  if (!summary.is_null() && !summary.is_object())
    throw HanwebParseError(what + ": 요약 형식이 예상과 달라요.", "summary type=" + json_type_name(summary));
  const Json source = api_list(history, what);

  std::vector<Json> rows;
  for (const Json& row : source) {
    const Json day = normalize_day(rec::field(rec::field(row, "id"), "exDividendAt"));
    const auto amount = num(rec::field(row, "dividendAmount"));
    // The amount is tested for presence, not value, so a readable amount of 0 is kept.
    if (day.is_null() || !amount) continue;
    Json r = Json::object();
    r["ex_date"] = day;
    r["amount"] = *amount;
    rows.push_back(std::move(r));
  }
  // The days are compared as text, newest first, and rows of the same day keep the source's order.
  std::stable_sort(rows.begin(), rows.end(), [](const Json& a, const Json& b) {
    return a["ex_date"].get_ref<const std::string&>() > b["ex_date"].get_ref<const std::string&>();
  });
  Json out = Json::object();
  out["summary"] = summary;
  out["rows"] = Json(std::move(rows));
  // a full page from the source may go on, however many of its rows were readable
  out["truncated"] = source.size() >= static_cast<std::size_t>(ETF_DISTRIBUTION_PAGE_SIZE);
  return out;
}

}  // namespace

Json get_fund_payouts(const std::string& code) {
  return cache::cached_krx<Json>(cache_operation("get_fund_payouts"), Json::array({code}), lifetimes::get_fund_payouts,
                                 [&]() { return read_payouts(code); });
}

}  // namespace priceloom::hanweb
