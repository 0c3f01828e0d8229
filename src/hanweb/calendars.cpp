/*
 * Reads three market-wide lists, each through a public getter that wraps an uncached reader in the
 * shared KRX cache. The getters bring their arguments into range first, and the readers rely on
 * that. A reader checks the shape of the answer, turns source entries into rows with fixed keys of
 * our own, and skips entries that are not objects. An answer of the wrong overall shape throws, so
 * it is not mistaken for an empty list.
 */
#include "hanweb/calendars.h"

#include <set>

#include "hanweb/access.h"
#include "hanweb/numbers.h"
#include "hanweb/reports.h"
#include "hanweb/research_fields.h"
#include "hanweb/text_util.h"
#include "platform/error.h"
#include "platform/pytext.h"

namespace priceloom::hanweb {

namespace {

long long clamp(long long v, long long lo, long long hi) { return v < lo ? lo : v > hi ? hi : v; }

Json get_ipo_schedule_uncached() {
  Json answer = api_json(ipo_url(), "공모주 일정");
  if (!answer.is_object())
    throw HanwebParseError("공모주 일정: 응답 형식이 예상과 달라요.", "ipo payload type=" + fields::type_word(answer));
  Json stages = Json::object();
  long long total = 0;
  for (const auto& [key, label] : IPO_STAGES) {
    // A stage that is absent or not a list is skipped without error, so an object holding no known
    // stage gives empty stages and total 0.
    const Json& entries = fields::member(answer, key);
    if (!entries.is_array()) continue;
    Json rows = Json::array();
    for (const Json& entry : entries)
      if (entry.is_object()) rows.push_back(ipo_schedule_row(entry));
    if (rows.empty()) continue;
    // Counted before the move below, which gives the rows away.
    total += static_cast<long long>(rows.size());
    stages[std::string(label)] = std::move(rows);
  }
  Json out = Json::object();
  out["stages"] = std::move(stages);
  out["total"] = total;
  return out;
}

// Needs days >= 1: page_size is the smaller of 100 and days, and a zero would divide by zero on
// the next line. For 250 days it is 100 and page_count is (250 + 99) / 100 = 3, so up to 300
// entries are read and the row loop stops at 250. For 20 days one page of 20 is enough.
Json get_investor_deposit_uncached(long long days) {
  const long long page_size = std::min(DEPOSIT_PAGE_SIZE, days);
  const long long page_count = (days + page_size - 1) / page_size;
  std::vector<Json> entries;
  // startIdx is sent as the page number 0, 1, 2, not as a row offset.
  for (long long page = 0; page < page_count; ++page) {
    Json answer = api_json(deposit_url(), "투자자예탁금",
                           {{"pageSize", std::to_string(page_size)}, {"startIdx", std::to_string(page)}});
    Json list = api_list(std::move(answer), "투자자예탁금", "content");
    // The size is taken before the entries are moved out. A page shorter than page_size is taken
    // as the end of the series and saves the remaining requests.
    const long long got = static_cast<long long>(list.size());
    for (Json& e : list) entries.push_back(std::move(e));
    if (got < page_size) break;
  }
  Json rows = Json::array();
  std::set<std::string> seen;
  for (const Json& entry : entries) {
    if (!entry.is_object()) continue;
    const std::string bizdate = fields::text(entry, "bizdate");
    // Just the first eight bytes must be digits, so a longer text that begins with a day is
    // accepted. The size test comes first because the later substr calls count on eight
    // characters.
    if (bizdate.size() < 8 || !text::all_ascii_digits(std::string_view(bizdate).substr(0, 8))) continue;
    const std::string day = bizdate.substr(0, 8);
    // A day that comes twice, within a page or across two, keeps its first entry.
    if (!seen.insert(day).second) continue;
    Json row = Json::object();
    row["date"] = day.substr(0, 4) + "-" + day.substr(4, 2) + "-" + day.substr(6, 2);
    for (const auto& [field, label] : DEPOSIT_FIELDS) {
      auto value = num_int(fields::member(entry, field));
      // Skipping here leaves out the change as well, so a change never stands without its value. A
      // row may end up with nothing but its date and still counts toward days.
      if (!value) continue;
      row[std::string(label)] = *value;
      if (auto diff = num_int(fields::member(entry, std::string(field) + "Diff")))
        row[std::string(label) + "_전일대비"] = *diff;
    }
    rows.push_back(std::move(row));
    // The limit counts finished rows, so skipped and repeated entries do not use it up; no further
    // page is requested to make up for them.
    if (static_cast<long long>(rows.size()) >= days) break;
  }
  Json labels = Json::array();
  for (const auto& [field, label] : DEPOSIT_FIELDS) labels.push_back(std::string(label));
  Json out = Json::object();
  out["unit"] = std::string(DEPOSIT_UNIT);
  out["labels"] = std::move(labels);
  out["rows"] = std::move(rows);
  return out;
}

Json latest_report_row(const Json& entry) {
  // Returns the source value with its JSON type intact, or an empty string when it is falsy, so
  // these keys are present in every row. Industry and analyst below are instead left out when
  // falsy.
  auto unchanged_or_empty = [&](std::string_view key) {
    const Json& v = fields::member(entry, key);
    return pytext::truthy(v) ? v : Json("");
  };
  Json row = Json::object();
  row["nid"] = fields::text(entry, "nid");
  row["title"] = unchanged_or_empty("title");
  row["broker"] = unchanged_or_empty("brokerName");
  row["date"] = unchanged_or_empty("writeDate");
  row["views"] = num_int(fields::member(entry, "readCount")).value_or(0);
  if (const Json& v = fields::member(entry, "industryKoreanName"); pytext::truthy(v)) row["industry"] = v;
  if (const Json& v = fields::member(entry, "analystName"); pytext::truthy(v)) row["analyst"] = v;
  return row;
}

// The requested size is not relied on: the loop below looks at no more than the first `count`
// entries. A non-object among them is dropped without a replacement, so fewer reports may come
// back.
Json get_research_by_kind_uncached(const std::string& kind, std::string_view label, long long count) {
  Json answer = api_json(research_latest_url(), std::string(label) + " 리포트", {{"size", std::to_string(count)}});
  if (!answer.is_object())
    throw HanwebParseError("리포트 목록: 응답 형식이 예상과 달라요.", "research payload type=" + fields::type_word(answer));
  const Json& list = fields::member(answer, kind);
  // A missing list throws, whereas a list that is present but empty gives empty reports.
  if (!list.is_array())
    throw HanwebParseError("리포트 목록: 응답에서 목록을 찾지 못했어요.", "research key missing: " + kind);
  Json reports = Json::array();
  for (std::size_t i = 0; i < list.size() && static_cast<long long>(i) < count; ++i)
    if (list[i].is_object()) reports.push_back(latest_report_row(list[i]));
  Json out = Json::object();
  out["kind"] = kind;
  out["kind_label"] = std::string(label);
  out["reports"] = std::move(reports);
  return out;
}

}  // namespace

std::string ipo_url() { return stock_api() + "/domestic/market/ipo/progress"; }
std::string deposit_url() { return stock_api() + "/domestic/market/trendDeposit"; }
std::string research_latest_url() { return stock_api() + "/stockSecurity/researches/v2/latestResearch"; }

Json ipo_date(const Json& value) {
  // Text of blanks alone is truthy but strips to nothing, so it ends as null too. A number is
  // turned into its text.
  const std::string text = pytext::truthy(value) ? pytext::strip(pytext::py_str(value)) : std::string();
  return text.empty() ? Json(nullptr) : Json(text);
}

Json ipo_schedule_row(const Json& entry) {
  Json row = Json::object();
  // These descriptive fields keep the source's JSON type; dates, prices and ratios below are
  // normalized.
  row["ipo_code"] = fields::member(entry, "ipoCode");
  row["name"] = fields::member(entry, "compName");
  row["market"] = fields::member(entry, "marketType");
  row["industry"] = fields::member(entry, "compUpjong");
  row["status"] = fields::member(entry, "ipoStatus");
  row["forecast_start"] = ipo_date(fields::member(entry, "dfStartDate"));
  row["forecast_end"] = ipo_date(fields::member(entry, "dfEndDate"));
  row["subscribe_start"] = ipo_date(fields::member(entry, "poStartDate"));
  row["subscribe_end"] = ipo_date(fields::member(entry, "poEndDate"));
  row["alloc_date"] = ipo_date(fields::member(entry, "allocDate"));
  row["refund_date"] = ipo_date(fields::member(entry, "refundDate"));
  row["listing_date"] = ipo_date(fields::member(entry, "lcalDate"));
  // The null fallback keeps a price that is not yet set distinct from a real 0.
  row["hope_price_low"] = num_int(fields::member(entry, "hopePubStart"), nullptr);
  row["hope_price_high"] = num_int(fields::member(entry, "hopePubEnd"), nullptr);
  row["fixed_price"] = num_int(fields::member(entry, "fixPubPrice"), nullptr);
  row["shares"] = num_int(fields::member(entry, "poExptShares"), nullptr);
  row["forecast_competition"] = num(fields::member(entry, "fnlCmptRatio"), nullptr);
  row["underwriters"] = fields::member(entry, "orgNm");
  return row;
}

Json get_ipo_schedule() {
  return cache::cached_krx<Json>(cache_operation("get_ipo_schedule"), Json::array(), lifetimes::get_ipo_schedule,
                                 [] { return get_ipo_schedule_uncached(); });
}

Json get_investor_deposit(long long days) {
  const long long n = clamp(days, 1, DEPOSIT_MAX_DAYS);
  // The key holds days as passed, while the reader gets the clamped n.
  return cache::cached_krx<Json>(cache_operation("get_investor_deposit"), Json::array({days}),
                                 lifetimes::get_investor_deposit, [&]() { return get_investor_deposit_uncached(n); });
}

Json get_research_by_kind(const std::string& kind, long long count) {
  const auto label = research_kind_label(kind);
  // Checked ahead of the cache, so an unknown kind never becomes a key and `*label` below holds a
  // value.
  if (!label) {
    std::string keys;
    for (const auto& [k, l] : RESEARCH_KINDS) keys += (keys.empty() ? "" : ", ") + std::string(k);
    throw InvalidValueError("지원하지 않는 리포트 갈래: '" + kind + "' (지원: " + keys + ")");
  }
  const long long n = clamp(count, 1, 20);
  return cache::cached_krx<Json>(cache_operation("get_research_by_kind"), Json::array({kind, count}),
                                 lifetimes::get_research_by_kind,
                                 [&]() { return get_research_by_kind_uncached(kind, *label, n); });
}

}  // namespace priceloom::hanweb
