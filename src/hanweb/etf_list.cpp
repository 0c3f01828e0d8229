/*
 * Downloads the full ETF list and answers one query from it in memory. get_etf_list checks the
 * sort word first and then goes through the cache to build_list, which decodes the answer, judges
 * whether quotes are live, filters by category and name, ranks, cuts and shapes the rows. Rows are
 * handled as pointers into the parsed answer, which must outlive them. The live flag can change
 * the sort field and also blanks two figures of each item.
 */
#include "hanweb/etf_list.h"

#include <algorithm>
#include <vector>

#include "hanweb/access.h"
#include "hanweb/numbers.h"
#include "hanweb/record_read.h"
#include "platform/encoding.h"
#include "platform/error.h"
#include "platform/http.h"
#include "platform/pyjson.h"
#include "platform/pytext.h"
#include "platform/read_meter.h"

namespace priceloom::hanweb {

namespace {

std::optional<std::int64_t> tab_code(const Json& row) { return num_int(rec::field(row, "etfTabCode")); }

std::string category_of(const Json& row) {
  if (auto code = tab_code(row))
    for (auto [c, name] : ETF_TAB_NAMES)
      if (c == *code) return std::string(name);
  return "기타";
}

std::string sort_label(std::string_view field) {
  for (auto [f, label] : ETF_SORT_LABELS)
    if (f == field) return std::string(label);
  return "";
}

bool nonzero(const Json& v) { return num(v).value_or(0.0) != 0.0; }

std::string missing_detail(const Json& answer, const Json& result) {
  // Reports the keys of the inner object when it has some, else those of the whole answer, sorted
  // so that the message does not depend on their order.
  const Json& keyed = result.is_object() && !result.empty() ? result : answer;
  std::vector<std::string> keys;
  if (keyed.is_object())
    for (auto it = keyed.begin(); it != keyed.end(); ++it) keys.push_back(it.key());
  std::sort(keys.begin(), keys.end());
  return "etf list missing; keys=" + pytext::py_repr(Json(keys));
}

Json list_item(const Json& row, bool live) {
  // Only rows within the cut come here, so a row without a code or name fails the call only if it
  // ranks high enough to be shown.
  if (!row.contains("itemcode") || !row.contains("itemname"))
    throw HanwebParseError("ETF 목록을 읽지 못했어요.", "etf row without itemcode or itemname");
  Json item = Json::object();
  item["code"] = row["itemcode"];
  item["name"] = row["itemname"];
  item["category"] = category_of(row);
  item["price"] = rec::field(row, "nowVal");
  // Without live quotes the change rate and volume are zero or unreadable in the whole list, so
  // they become null rather than pass for a real 0.
  item["change_rate"] = live ? rec::field(row, "changeRate") : Json(nullptr);
  item["nav"] = rec::field(row, "nav");
  item["return_3m"] = rec::field(row, "threeMonthEarnRate");
  item["volume"] = live ? rec::field(row, "quant") : Json(nullptr);
  item["market_cap"] = rec::field(row, "marketSum");
  return item;
}

Json build_list(const std::optional<std::string>& category, const std::optional<std::string>& keyword,
                const std::string& requested, std::int64_t limit) {
  http::Response response = http::fetch(etf_list_api());
  raise_if_failed(response, "ETF 목록");
  // CP949 is a superset of EUC-KR: one name with an extension syllable must not fail the list.
  // The decoded copy (up to half as long again) is metered while it is made and read.
  const Json answer = [&] {
    http::ReadMeter decoded(response.content.size());
    // A two-byte CP949 syllable becomes three bytes of UTF-8, so 1,000 bytes are metered as 500 *
    // 3 = 1,500.
    decoded.add(response.content.size() / 2 * 3);
    return pyjson::loads(encoding::cp949_to_utf8(response.content, true));
  }();
  const Json& result = rec::field(answer, "result");
  const Json& list = rec::field(result, "etfItemList");
  if (!list.is_array() || list.empty()) throw HanwebParseError("ETF 목록을 읽지 못했어요.", missing_detail(answer, result));

  std::vector<const Json*> rows;
  for (const Json& row : list)
    if (row.is_object()) rows.push_back(&row);
  // Judged on the whole list before filtering: one fund with a nonzero change or volume is enough,
  // so a quiet category alone does not switch the quotes to not live.
  const bool live = std::any_of(rows.begin(), rows.end(), [](const Json* r) {
    return nonzero(rec::field(*r, "changeRate")) || nonzero(rec::field(*r, "quant"));
  });

  if (category && !category->empty()) {
    for (auto [code, name] : ETF_TAB_NAMES) {
      // A match either way round is accepted and the first tab wins: "국내" selects "국내 시장지수" only,
      // and "원자재 ETF" selects "원자재". When no tab matches, the rows stay unfiltered.
      if (name.find(*category) == std::string_view::npos && category->find(name) == std::string::npos) continue;
      std::erase_if(rows, [code = code](const Json* r) { return tab_code(*r) != code; });
      break;
    }
  }
  const std::string word = keyword ? pytext::lower(pytext::strip(*keyword)) : std::string();
  if (!word.empty()) {
    std::erase_if(rows, [&](const Json* r) {
      return pytext::lower(rec::text(rec::field(*r, "itemname"))).find(word) == std::string::npos;
    });
  }

  // With no volume to compare, a volume ranking would say nothing, so market size takes over;
  // sort_by and sort_requested then differ.
  const std::string field = requested == "quant" && !live ? "marketSum" : requested;
  std::vector<std::pair<double, const Json*>> ranked;
  std::vector<const Json*> valueless;
  for (const Json* r : rows) {
    if (auto v = num(rec::field(*r, field)))
      ranked.emplace_back(*v, r);
    else
      valueless.push_back(r);
  }
  std::stable_sort(ranked.begin(), ranked.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  std::vector<const Json*> ranking;
  for (auto& [v, r] : ranked) ranking.push_back(r);
  // a fund without a three-month return has no place in a return ranking
  if (field != "threeMonthEarnRate") ranking.insert(ranking.end(), valueless.begin(), valueless.end());

  // A negative limit gives no items, and 200 gives 50.
  const std::int64_t cut = std::clamp<std::int64_t>(limit, 0, ETF_LIST_LIMIT_MAX);
  Json items = Json::array();
  for (std::size_t i = 0; i < ranking.size() && static_cast<std::int64_t>(i) < cut; ++i)
    items.push_back(list_item(*ranking[i], live));

  Json categories = Json::object();
  for (auto [code, name] : ETF_TAB_NAMES) categories[std::to_string(code)] = std::string(name);
  Json out = Json::object();
  out["items"] = std::move(items);
  // Counts what was ranked before the cut. Of 10 funds with 3 lacking the figure, a return ranking
  // has total 7 and no_sort_value 3; another ranking has total 10.
  out["total"] = ranking.size();
  out["categories"] = std::move(categories);
  out["sort_by"] = field;
  out["sort_requested"] = requested;
  out["sort_label"] = sort_label(field);
  out["no_sort_value"] = valueless.size();
  out["quotes_live"] = live;
  return out;
}

}  // namespace

std::string etf_list_api() { return base_url() + "/api/sise/etfItemList.nhn"; }

std::optional<std::string> etf_sort_key(const std::optional<std::string>& sort_by) {
  // An absent sort word becomes "" and matches no alias, so it is rejected like an unknown one; "
  // Volume " gives "quant".
  const std::string word = pytext::lower(pytext::strip(sort_by.value_or("")));
  for (auto [alias, field] : ETF_SORT_ALIASES)
    if (word == alias) return std::string(field);
  return std::nullopt;
}

Json get_etf_list(const std::optional<std::string>& category, const std::optional<std::string>& keyword,
                  const std::optional<std::string>& sort_by, std::int64_t limit) {
  const auto requested = etf_sort_key(sort_by);
  if (!requested) {
    std::vector<std::string> fields;
    for (auto [f, label] : ETF_SORT_LABELS) fields.emplace_back(f);
    throw InvalidValueError("ETF 목록 정렬 기준이 아닙니다: " + (sort_by ? pytext::py_repr(*sort_by) : std::string("None")) +
                            " (가능: " + pytext::join(fields, ", ") + ")");
  }
  auto opt = [](const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); };
  // The key holds the arguments as given, with null for an absent one, so "volume" and "quant"
  // have separate entries.
  Json key = Json::array({opt(category), opt(keyword), opt(sort_by), limit});
  return cache::cached_krx<Json>(cache_operation("get_etf_list"), key, lifetimes::get_etf_list,
                                 [&]() { return build_list(category, keyword, *requested, limit); });
}

}  // namespace priceloom::hanweb
