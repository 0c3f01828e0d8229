/*
 * Builds a price record for one stock code from the KRX detail, and adds NXT figures when the
 * market section says the stock is traded there. get_current_price goes through the cache to
 * current_price_uncached, which fetches, rejects unusable answers and then fills the record with
 * the help of rate_info, status_flags, quote_date and price_session. get_krx_sosok asks the same
 * section address on its own and keeps usable answers in a memo. Figures that do not read are left
 * out of the record, not set to 0.
 */
#include "hanweb/quote.h"

#include <algorithm>

#include "hanweb/access.h"
#include "hanweb/numbers.h"
#include "hanweb/text_util.h"
#include "platform/cache.h"
#include "platform/error.h"
#include "platform/parallel.h"
#include "platform/pytext.h"
#include "platform/lazy_library.h"

namespace priceloom::hanweb {

namespace {

// Looks up a key without ever failing: a non-object or a missing key yields a shared static null,
// so lookups need no checks. Otherwise the reference points into obj, which must outlive it.
const Json& member(const Json& obj, std::string_view key) {
  static const Json null_value;
  if (!obj.is_object()) return null_value;
  auto it = obj.find(std::string(key));
  return it == obj.end() ? null_value : *it;
}

// Matches strings only; a JSON true or a number never equals "Y".
bool equals_text(const Json& v, std::string_view text) { return v.is_string() && v.get_ref<const std::string&>() == text; }

std::string section_url(const std::string& code) { return stock_api() + "/domestic/detail/" + path_part(code) + "/sosok"; }
std::string section_label(const std::string& code) { return "시장 구분(" + code + ")"; }

std::string python_type_name(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return "NoneType";
    case Json::value_t::boolean: return "bool";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned: return "int";
    case Json::value_t::number_float: return "float";
    case Json::value_t::string: return "str";
    case Json::value_t::array: return "list";
    case Json::value_t::object: return "dict";
    default: return "bytes";
  }
}

Json current_price_uncached(const std::string& code) {
  // the detail and the market section side by side; a section failure only means "no NXT"
  std::vector<int> which{0, 1};
  auto outcomes = parallel_map(
      which,
      [&](int i) -> Json {
        return i == 0 ? stock_detail(code, "KRX") : api_json_or_unknown_code(section_url(code), section_label(code));
      },
      2);
  // The detail is indispensable, so its failure becomes the failure of the whole call.
  if (!outcomes[0].ok()) std::rethrow_exception(outcomes[0].error);
  const Json& detail = *outcomes[0].value;
  std::optional<Json> section;
  if (outcomes[1].ok()) section = *outcomes[1].value;

  // Tested before the itemcode check so that an unknown code gets its own error type and not a
  // parse error.
  if (is_unknown_code(detail, section)) throw HanwebCodeNotFoundError(code);
  if (!detail.is_object() || !pytext::truthy(member(detail, "itemcode"))) {
    std::string keys;
    if (detail.is_object()) {
      std::vector<std::string> names;
      for (auto it = detail.begin(); it != detail.end(); ++it) names.push_back(it.key());
      // Sorting and keeping at most eight names makes the error detail short and independent of
      // the order in the answer.
      std::sort(names.begin(), names.end());
      if (names.size() > 8) names.resize(8);
      keys = pytext::py_repr(Json(names));
    } else {
      keys = python_type_name(detail);
    }
    throw HanwebParseError("종목 상세(" + code + "): 시세를 읽지 못했어요.", "detail without itemcode: keys=" + keys);
  }

  Json record = Json::object();
  record["code"] = code;
  const Json& name = member(detail, "itemname");
  if (pytext::truthy(name)) record["name"] = name.is_string() ? name : Json(pytext::py_str(name));
  record["quote_date"] = quote_date(member(detail, "tradeTime"));
  record["status_flags"] = status_flags(detail);
  record["price_session"] = price_session(member(detail, "tradingSessionType"));
  // Absent from the record when it does not read, and not reported in the miss list, which covers
  // only the keys rate_info requires.
  if (auto base = num_int(member(detail, "stdPrice"))) record["base_price"] = *base;
  auto [rate, missing] = rate_info(detail);
  for (auto it = rate.begin(); it != rate.end(); ++it) record[it.key()] = it.value();

  if (section && section->is_object() && equals_text(member(*section, "isNxtYn"), "Y")) {
    std::optional<Json> nxt;
    try {
      nxt = stock_detail(code, "NXT");
    } catch (const CancelledError&) {
      // Cancellation must be caught ahead of the catch-all below, which would otherwise swallow it
      // and return a record to a cancelled caller.
      throw;
    } catch (...) {
      lazy::rethrow_if_library_missing();
      // NXT figures are an addition: without them the KRX quote still stands
    }
    if (nxt && nxt->is_object()) {
      Json nrate = rate_info(*nxt).first;
      // The prefix keeps these values from overwriting the KRX ones of the same key. The list of
      // missing NXT keys is dropped, so the record's miss list speaks for KRX alone.
      for (auto it = nrate.begin(); it != nrate.end(); ++it) record["nxt_" + it.key()] = it.value();
      // Without a single readable NXT figure the session is left out as well, so no session
      // appears without figures.
      if (!nrate.empty()) record["nxt_price_session"] = price_session(member(*nxt, "tradingSessionType"));
    }
  }
  record[std::string(PARSE_MISS_KEY)] = missing;
  return record;
}

}  // namespace

std::optional<std::string_view> market_alert_label(std::string_view code) {
  for (const auto& [k, label] : MARKET_ALERT_LABELS)
    if (k == code) return label;
  return std::nullopt;
}

Json stock_detail(const std::string& code, const std::string& code_type) {
  return api_json_or_unknown_code(stock_api() + "/domestic/detail/" + path_part(code) + "/detail",
                                  "종목 상세(" + code + ")", {{"codeType", code_type}});
}

// Reads each listed field through num_int, so "259,500" is stored as 259500 and a fraction is cut
// off. A field that does not read leaves its key absent, and the second loop reports the absent
// keys that are required.
std::pair<Json, std::vector<std::string>> rate_info(const Json& detail) {
  Json stored = Json::object();
  std::vector<std::string> missing;
  for (const auto& [key, field] : RATE_INFO_FIELDS) {
    if (auto v = num_int(member(detail, field))) stored[std::string(key)] = *v;
  }
  for (std::string_view key : RATE_INFO_REQUIRED)
    if (!stored.contains(std::string(key))) missing.emplace_back(key);
  return {std::move(stored), std::move(missing)};
}

Json status_flags(const Json& detail) {
  Json flags = Json::array();
  const Json& manage = member(detail, "manageStatusGb");
  // A null or empty value counts as "0", meaning no flag; any other text raises the flag, even if
  // isManagement is not "Y".
  std::string manage_text = pytext::truthy(manage) ? pytext::py_str(manage) : "0";
  if (manage_text != "0" || equals_text(member(detail, "isManagement"), "Y")) flags.push_back("관리종목");
  const Json& alert = member(detail, "marketAlertType");
  std::string alert_code = pytext::truthy(alert) ? pytext::py_str(alert) : "00";
  // Codes without an entry in the label table, the default "00" included if it has none, add
  // nothing.
  if (auto label = market_alert_label(alert_code)) flags.push_back(std::string(*label));
  if (equals_text(member(detail, "tradeStopYn"), "Y") || equals_text(member(detail, "isTradingHalt"), "Y"))
    flags.push_back("거래정지");
  return flags;
}

Json quote_date(const Json& trade_time) {
  std::string s = pytext::truthy(trade_time) ? pytext::py_str(trade_time) : std::string();
  std::string_view head = text::first_chars(s, 8);
  // Once all eight characters are known to be ASCII digits, the byte offsets below are also
  // character offsets: "20260904153000" gives "2026-09-04".
  if (pytext::length(head) < 8 || !text::all_ascii_digits(head)) return nullptr;
  return std::string(head.substr(0, 4)) + "-" + std::string(head.substr(4, 2)) + "-" + std::string(head.substr(6, 2));
}

Json price_session(const Json& value) {
  // No value stays null, while a value the table does not list becomes "unknown", so callers can
  // tell the two apart.
  if (value.is_null() || (value.is_string() && value.get_ref<const std::string&>().empty())) return nullptr;
  std::string label = pytext::py_str(value);
  for (const auto& [k, word] : SESSION_VALUES)
    if (k == label) return std::string(word);
  return "unknown";
}

Json get_current_price(const std::string& code) {
  // The code is the only argument in the cache key; the fetch runs inside the callback.
  return cache::cached_krx<Json>(cache_operation("get_current_price"), Json::array({code}), lifetimes::get_current_price,
                                 [&]() { return current_price_uncached(code); });
}

std::optional<std::string> get_krx_sosok(const std::string& code) {
  // A remembered section answers without a request.
  if (auto known = sosok_memo_get(code)) return known;
  Json payload;
  try {
    payload = api_json_or_unknown_code(section_url(code), section_label(code));
  } catch (const CancelledError&) {
    throw;
  } catch (...) {
    lazy::rethrow_if_library_missing();
    // A failed request yields nullopt and is not remembered, so the next call asks again.
    return std::nullopt;
  }
  const Json& value = member(payload, "sosok");
  if (!value.is_string()) return std::nullopt;
  const std::string& section = value.get_ref<const std::string&>();
  // The portal can answer with this word in place of a section; returning before the memo is
  // written keeps it from being remembered as one.
  if (section.empty() || section == "INVALID_ITEMCODE") return std::nullopt;
  sosok_memo_put(code, section);
  return section;
}

}  // namespace priceloom::hanweb
