/*
 * Builds the financial record of one stock from three requests: the annual table, the quarterly
 * table and the summary. fin_rows turns each statement answer into columns and rows, and
 * compute_financials joins the two so that an item has its annual figures first and its quarterly
 * ones after. Only the annual request is essential; the loss of either other one is noted in the
 * result. get_financials puts the cache in front and uses lost_a_table to keep such partial
 * results out of it.
 */
#include "hanweb/financials.h"

#include <array>
#include <utility>

#include "hanweb/access.h"
#include "hanweb/dividend.h"
#include "hanweb/q4_repair.h"
#include "hanweb/record_read.h"
#include "platform/cache.h"
#include "platform/parallel.h"
#include "platform/pytext.h"

namespace priceloom::hanweb {

namespace {

constexpr std::array<std::pair<std::string_view, std::string_view>, 6> FIN_ROW_ALIASES = {{
    {"ROE", "ROE(지배주주)"},
    {"EPS", "EPS(원)"},
    {"PER", "PER(배)"},
    {"BPS", "BPS(원)"},
    {"PBR", "PBR(배)"},
    {"주당배당금", "주당배당금(원)"},
}};

std::string without_trailing_points(std::string s) {
  while (!s.empty() && s.back() == '.') s.pop_back();
  return s;
}

[[noreturn]] void shape_error(std::string_view what, std::string detail) {
  throw HanwebParseError(std::string(what) + ": 네이버 응답 형식이 예상과 달라요.", std::move(detail));
}

// a list member that may be null or empty (no entries) but nothing else
const Json* list_member(const Json& obj, std::string_view key, std::string_view what) {
  const Json& v = rec::field(obj, key);
  if (rec::empty(v)) return nullptr;
  if (!v.is_array()) shape_error(what, "finance answer: " + std::string(key) + " is not a list");
  return &v;
}

// A null answer is an answer with no data, not a loss. A failed request, or an answer of another
// kind such as a list, is lost.
bool lost(const std::optional<Json>& outcome) { return !outcome || (!outcome->is_null() && !outcome->is_object()); }

}  // namespace

std::string fin_row_key(std::string_view name) {
  for (const auto& [portal, key] : FIN_ROW_ALIASES)
    if (portal == name) return std::string(key);
  return std::string(name);
}

FinColumns fin_period_labels(const Json& title_list) {
  FinColumns out;
  if (!title_list.is_array()) return out;
  for (const auto& entry : title_list) {
    if (!entry.is_object()) continue;
    // Points go before the suffix is added: "2026.12." with isConsensus "Y" becomes "2026.12(E)".
    std::string title = without_trailing_points(rec::text(rec::field(entry, "title")));
    std::string key = rec::text(rec::field(entry, "key"));
    // An entry lacking either part is dropped from both lists, so index i in labels always names
    // the column at index i in keys.
    if (title.empty() || key.empty()) continue;
    const Json& consensus = rec::field(entry, "isConsensus");
    if (consensus.is_string() && consensus.get_ref<const std::string&>() == "Y") title += ESTIMATE_SUFFIX;
    out.labels.push_back(std::move(title));
    out.keys.push_back(std::move(key));
  }
  return out;
}

// An empty payload, financeInfo or list means no figures and leaves that part of the table empty,
// while a wrong kind throws. That difference separates a stock without statements from an
// unreadable answer.
FinTable fin_rows(const Json& payload, std::string_view what) {
  FinTable table;
  if (rec::empty(payload)) return table;
  if (!payload.is_object()) shape_error(what, "finance answer is not an object");
  const Json& info = rec::field(payload, "financeInfo");
  if (rec::empty(info)) return table;
  if (!info.is_object()) shape_error(what, "finance answer: financeInfo is not an object");
  if (const Json* titles = list_member(info, "trTitleList", what)) table.columns = fin_period_labels(*titles);
  if (const Json* rows = list_member(info, "rowList", what)) {
    for (const auto& entry : *rows) {
      if (!entry.is_object()) continue;
      std::string name = rec::trimmed(rec::field(entry, "title"));
      if (name.empty()) continue;
      // A row without cells is still kept, so its name reaches the result with "-" as its figures.
      Json columns = Json::object();
      const Json& cols = rec::field(entry, "columns");
      if (!rec::empty(cols)) {
        if (!cols.is_object()) shape_error(what, "finance answer: columns of '" + name + "' is not an object");
        for (auto it = cols.begin(); it != cols.end(); ++it) {
          if (!it->is_object()) continue;
          columns[it.key()] = rec::field(*it, "value");
        }
      }
      table.rows[name] = std::move(columns);  // a repeated name keeps its place, takes the later figures
    }
  }
  return table;
}

namespace {

Json compute_financials(const std::string& code) {
  struct Ask {
    std::string url, what;
  };
  const std::string base = mstock_api() + "/stock/" + path_part(code);
  const std::vector<Ask> asks = {
      {base + "/finance/annual", "연간 재무(" + code + ")"},
      {base + "/finance/quarter", "분기 재무(" + code + ")"},
      {base + "/integration", "종목 요약(" + code + ")"},
  };
  auto outcomes = parallel_map(asks, [](const Ask& a) { return api_json(a.url, a.what); }, asks.size());
  const Json annual_answer = outcomes[0].get();  // the annual failure is the call's failure
  // Failed outcomes stay empty here instead of being rethrown, so the annual figures survive them.
  std::optional<Json> quarter_answer, summary_answer;
  if (outcomes[1].ok()) quarter_answer = *outcomes[1].value;
  if (outcomes[2].ok()) summary_answer = *outcomes[2].value;

  std::vector<std::string> missed;
  Json result = Json::object();
  result["code"] = code;
  const bool summary_ok = summary_answer && summary_answer->is_object();
  if (summary_ok) {
    const Json& name = rec::field(*summary_answer, "stockName");
    if (!rec::empty(name)) result["name"] = name;
  }

  // This stays outside the try below: an unreadable annual table fails the call, an unreadable
  // quarterly one only sets quarter_lost.
  FinTable annual = fin_rows(annual_answer, asks[0].what);
  FinTable quarter;
  bool quarter_lost = lost(quarter_answer);
  if (!quarter_lost && quarter_answer->is_object()) {
    try {
      quarter = fin_rows(*quarter_answer, asks[1].what);
    } catch (const HanwebParseError&) {
      quarter_lost = true;
    }
  }
  const bool summary_lost = lost(summary_answer);

  // Appends to missed, so each path must call it once, as its last step.
  auto finish = [&](Json& r) {
    if (quarter_lost) missed.emplace_back(MISS_QUARTERLY_TABLE);
    if (summary_lost) missed.emplace_back(MISS_SUMMARY);
    if (!missed.empty()) r[std::string(PARSE_MISS_KEY)] = missed;
    return r;
  };

  const auto& A = annual.columns;
  const auto& Q = quarter.columns;
  if (A.labels.empty() && Q.labels.empty()) {
    // The missing table is noted only when the summary named the stock; for an unnamed code the
    // result stays short without that entry.
    if (result.contains("name")) missed.emplace_back(MISS_FINANCIAL_TABLE);
    return finish(result);
  }
  result["_periods"] = Json{{"annual", A.labels}, {"quarterly", Q.labels}};

  std::vector<std::string> names;
  for (auto it = annual.rows.begin(); it != annual.rows.end(); ++it) names.push_back(it.key());
  // Annual order comes first, then the items found only in the quarterly table, so no name is
  // listed twice.
  for (auto it = quarter.rows.begin(); it != quarter.rows.end(); ++it)
    if (!annual.rows.contains(it.key())) names.push_back(it.key());
  auto figure = [](const Json& rows, const std::string& name, const std::string& key) -> Json {
    const Json& v = rec::field(rec::field(rows, name), key);
    return rec::empty(v) ? Json("-") : v;
  };
  for (const auto& name : names) {
    Json list = Json::array();
    // A list has one slot per annual and per quarterly column, in the order of _periods. With 4
    // annual and 6 quarterly columns, index 4 is the first quarter, and an item missing from the
    // annual table starts with four "-".
    for (const auto& key : A.keys) list.push_back(figure(annual.rows, name, key));
    for (const auto& key : Q.keys) list.push_back(figure(quarter.rows, name, key));
    result[fin_row_key(name)] = std::move(list);
  }

  // Needs the finished item lists together with both label lists, so it comes after the loop. The
  // key is added only when something is reported.
  Json fixed = fix_q4_annual_copy(result, A.labels, Q.labels);
  if (!fixed.empty()) result[std::string(Q4_FIX_KEY)] = std::move(fixed);

  if (summary_ok) {
    const Json& infos = rec::field(*summary_answer, "totalInfos");
    if (auto div = current_dividend(infos)) result[std::string(CURRENT_DIVIDEND_KEY)] = std::move(*div);
    if (infos.is_array()) {
      for (const auto& entry : infos) {
        if (!entry.is_object()) continue;
        const Json& c = rec::field(entry, "code");
        if (!c.is_string() || c.get_ref<const std::string&>() != "marketValue") continue;
        const Json& value = rec::field(entry, "value");
        // With several marketValue entries, the last nonempty value stays.
        if (!rec::empty(value)) result[std::string(MARKET_CAP_KEY)] = value;
      }
    }
  }
  return finish(result);
}

// MISS_FINANCIAL_TABLE alone does not count: both optional answers were then readable, so the
// short result may be stored.
bool lost_a_table(const Json& result) {
  const Json& miss = rec::field(result, PARSE_MISS_KEY);
  if (!miss.is_array()) return false;
  for (const auto& m : miss)
    if (m == MISS_QUARTERLY_TABLE || m == MISS_SUMMARY) return true;
  return false;
}

}  // namespace

Json get_financials(const std::string& code) {
  // a table lost to an outage must not be served from the cache for a day
  return cache::cached<Json>(
      cache_operation("get_financials"), Json::array({code}), lifetimes::get_financials, cache::Market::Krx,
      [&]() { return compute_financials(code); }, lost_a_table);
}

}  // namespace priceloom::hanweb
