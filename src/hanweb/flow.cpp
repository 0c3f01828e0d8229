/*
 * Pages backwards through a stock's daily trend records, then reduces the raw records to flow
 * rows. On the cached path the paging runs first and hands its whole collection to
 * build_flow_rows, which does the filtering, the one-row-per-day rule and the final cut. The
 * paging therefore counts raw records, not usable rows, so a result can hold fewer than `days`
 * rows although older days exist. day_key gives both the paging cursor and the identity of a day,
 * so a change to it affects both.
 */
#include "hanweb/flow.h"

#include <algorithm>
#include <optional>
#include <string_view>
#include <unordered_set>

#include "hanweb/access.h"
#include "hanweb/numbers.h"
#include "hanweb/text_util.h"
#include "platform/cache.h"
#include "platform/pytext.h"

namespace priceloom::hanweb {

namespace {

// A missing key yields a reference to one shared null. Otherwise the reference points into `obj`,
// which must outlive it.
const Json& member(const Json& obj, const char* key) {
  static const Json null_value;
  auto it = obj.find(key);
  return it == obj.end() ? null_value : *it;
}

// the first eight characters of a bizdate when they are all digits
std::optional<std::string> day_key(const Json& bizdate) {
  std::string text = pytext::truthy(bizdate) ? pytext::py_str(bizdate) : std::string();
  // The size test counts bytes, so eight multi-byte characters fail it as a shorter text does. The
  // digits are not checked against a calendar.
  std::string_view head = text::first_chars(text, 8);
  if (head.size() != 8 || !text::all_ascii_digits(head)) return std::nullopt;
  return std::string(head);
}

Json int_or_null(const std::optional<std::int64_t>& v) { return v ? Json(*v) : Json(nullptr); }

Json investor_flow_uncached(const std::string& code, int days) {
  days = std::max(1, std::min(days, FLOW_MAX_DAYS));
  const std::string url = mstock_api() + "/stock/" + path_part(code) + "/trend";
  const std::string what = "투자자 매매동향(" + code + ")";
  std::vector<Json> rows;
  std::optional<std::string> cursor;
  while (static_cast<int>(rows.size()) < days) {
    // For 130 days the requests ask for 60, 60 and 10 records.
    int size = std::min(FLOW_PAGE_SIZE, days - static_cast<int>(rows.size()));
    http::Fields params{{"pageSize", std::to_string(size)}};
    if (cursor) params.emplace_back("bizdate", *cursor);
    Json page = api_list(api_json(url, what, params), what);
    std::size_t got = page.size();
    // The last record is copied here because the next loop moves the page's items away. A last
    // item that is not an object becomes {}, which gives no cursor and ends the paging.
    Json last = got > 0 && page.back().is_object() ? page.back() : Json::object();
    for (Json& item : page) rows.push_back(std::move(item));
    if (static_cast<int>(got) < size) break;  // the source has no more
    // the next cursor must move backwards, or the paging would never end
    auto next = day_key(member(last, "bizdate"));
    // Both sides are eight digits, so comparing them as text is comparing dates. An equal cursor
    // stops the loop too.
    if (!next || (cursor && *next >= *cursor)) break;
    cursor = std::move(next);
  }
  return build_flow_rows(rows, days);
}

}  // namespace

// `days` is expected to be at least 1, because the limit is tested after a row has been added.
// Rows keep the order of `records`; nothing is sorted here.
Json build_flow_rows(const std::vector<Json>& records, int days) {
  Json results = Json::array();
  std::unordered_set<std::string> seen_days;
  for (const Json& item : records) {
    if (!item.is_object()) continue;
    auto day = day_key(member(item, "bizdate"));
    if (!day) continue;
    // the first record of a day decides it, even when it is dropped below
    if (!seen_days.insert(*day).second) continue;
    auto close = parse_int_strict(member(item, "closePrice"));
    auto volume = parse_int_strict(member(item, "accumulatedTradingVolume"));
    auto institutional = parse_int_strict(member(item, "organPureBuyQuant"));
    auto foreign = parse_int_strict(member(item, "foreignerPureBuyQuant"));
    // These four figures are required, and a record lacking one is dropped. The tests ask whether
    // a value was read, so a net trade of 0 stays. The change and the individual figure may be
    // missing and become null.
    if (!close || !volume || !institutional || !foreign) continue;
    auto change = parse_int_strict(member(item, "compareToPreviousClosePrice"));
    Json change_rate = nullptr;
    if (change) {
      // The rate is taken against the previous close: close 10500 and change 500 give 10000, hence
      // 5.0. If the previous close works out as 0, the rate stays null while the change is still
      // reported.
      std::int64_t prev_close = *close - *change;
      if (prev_close != 0)
        change_rate = pytext::py_round(static_cast<double>(*change) / static_cast<double>(prev_close) * 100.0, 2);
    }
    auto individual = parse_int_strict(member(item, "individualPureBuyQuant"));
    // fixed, distinct keys: appended in order without the map's look-ups
    Json row(Json::value_t::object);
    auto& fields = row.get_ref<Json::object_t&>();
    fields.reserve(8);
    fields.emplace_back("date", day->substr(0, 4) + "." + day->substr(4, 2) + "." + day->substr(6, 2));
    fields.emplace_back("close", *close);
    fields.emplace_back("change", int_or_null(change));
    fields.emplace_back("change_rate", std::move(change_rate));
    fields.emplace_back("volume", *volume);
    fields.emplace_back("institutional", *institutional);
    fields.emplace_back("foreign", *foreign);
    fields.emplace_back("individual", int_or_null(individual));
    results.push_back(std::move(row));
    if (static_cast<int>(results.size()) >= days) break;
  }
  return results;
}

Json get_investor_flow(const std::string& code, int days) {
  // The cache receives `days` as the caller gave it; the limit of 1..500 is applied inside the
  // producer. Calls for 500 and 900 thus pass different arguments but read the same range.
  return cache::cached_krx<Json>(cache_operation("get_investor_flow"), Json::array({code, days}),
                                 lifetimes::get_investor_flow, [&]() { return investor_flow_uncached(code, days); });
}

}  // namespace priceloom::hanweb
