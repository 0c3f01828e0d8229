/*
 * Finds stocks by name through the portal's autocomplete service, with a web search page as the
 * route for former names. Both autocomplete lookups share autocomplete_items, which separates
 * "nothing found" (an empty list) from "could not be read" (an exception), and then filter the
 * items for KRX codes or US listings. The former-name search takes a code from the result page's
 * price box and feeds it back into search_stock to get a regular hit. The KRX searches are cached;
 * the US lookup is not, and records its failures in the result.
 */
#include "hanweb/search.h"

#include "hanweb/access.h"
#include "hanweb/text_util.h"
#include "platform/cache.h"
#include "platform/error.h"
#include "platform/http.h"
#include "platform/pytext.h"
#include "platform/lazy_library.h"

namespace priceloom::hanweb {

namespace {

constexpr std::size_t kMaxHits = 5;

std::string autocomplete_url() { return mstock_origin() + "/front-api/search/autoComplete"; }

// Returns a reference into `obj`, or to a shared null, so the result must not outlive the object
// it was read from.
const Json& member(const Json& obj, const char* key) {
  static const Json null_value;
  auto it = obj.find(key);
  return it == obj.end() ? null_value : *it;
}

// Does not blank out empty values, so the callers test for null or emptiness first.
std::string text_of(const Json& v) { return v.is_string() ? v.get<std::string>() : pytext::py_str(v); }

// The item list of an autocomplete answer; a shape we cannot walk is a read failure.
Json autocomplete_items(const Json& data, std::string_view what) {
  auto shape_error = [&](const std::string& detail) {
    return HanwebParseError(std::string(what) + ": 네이버 응답 형식이 예상과 달라요.", detail);
  };
  if (!data.is_object()) throw shape_error("autocomplete payload is not an object");
  // an answer that does not say it succeeded ("{}", "isSuccess": false) is the portal failing,
  // never "no such stock" (and so never cached as one)
  // only a JSON true says so: the text "false" is not empty, yet it is no success
  if (const Json& ok = member(data, "isSuccess"); !(ok.is_boolean() && ok.get<bool>()))
    throw HanwebParseError(std::string(what) + ": 네이버 검색이 실패로 답했어요. 잠시 후 다시 시도해 주세요.",
                           "autocomplete isSuccess absent or false");
  const Json& result = member(data, "result");
  // Success with an empty result, or with empty items below, means no match and is not an error.
  if (!pytext::truthy(result)) return Json::array();
  if (!result.is_object()) throw shape_error("autocomplete result is not an object");
  const Json& items = member(result, "items");
  if (!pytext::truthy(items)) return Json::array();
  if (!items.is_array()) throw shape_error("autocomplete items is not a list");
  // One item of the wrong kind rejects the whole list, which lets the callers read members without
  // testing each item again.
  for (const Json& item : items)
    if (!item.is_object()) throw shape_error("autocomplete item is not an object");
  return items;
}

Json search_stock_uncached(const std::string& query) {
  const std::string what = "종목 검색(" + query + ")";
  Json data = api_json(autocomplete_url(), what, {{"query", query}, {"target", "stock"}});
  Json hits = Json::array();
  for (const Json& item : autocomplete_items(data, what)) {
    const Json& code = member(item, "code");
    const Json& name = member(item, "name");
    if (!pytext::truthy(code) || !pytext::truthy(name)) continue;
    std::string code_text = text_of(code);
    // Drops listings from elsewhere by the form of their code: "005930" passes, "AAPL" has four
    // characters and does not.
    if (!is_krx_code(code_text)) continue;
    Json hit = Json::object();
    hit["code"] = code_text;
    hit["name"] = text_of(name);
    const Json& market = member(item, "typeName");
    hit["market"] = market.is_null() ? std::string() : text_of(market);
    hits.push_back(std::move(hit));
    // Counts accepted hits, so items filtered out above do not use up the five places.
    if (hits.size() == kMaxHits) break;
  }
  return hits;
}

}  // namespace

// Tests form alone, not whether the stock exists. The length is in bytes, so two Hangul syllables
// also measure six; the ASCII ranges below turn them away.
bool is_krx_code(std::string_view code) {
  if (code.size() != 6) return false;
  for (char c : code) {
    bool ok = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
    if (!ok) return false;
  }
  return true;
}

Json search_stock(const std::string& query) {
  return cache::cached_krx<Json>(cache_operation("search_stock"), Json::array({query}), lifetimes::search_stock,
                                 [&]() { return search_stock_uncached(query); });
}

UsTickerLookup us_tickers_lookup(const std::string& query) {
  UsTickerLookup out;
  try {
    const std::string what = "미국 종목 검색(" + query + ")";
    Json data = api_json(autocomplete_url(), what, {{"query", query}, {"target", "stock"}});
    for (const Json& item : autocomplete_items(data, what)) {
      if (!(member(item, "nationCode").is_string() && member(item, "nationCode").get<std::string>() == "USA")) continue;
      const Json& code = member(item, "code");
      if (!pytext::truthy(code)) continue;
      Json hit = Json::object();
      hit["symbol"] = pytext::upper(text_of(code));
      const Json& name = member(item, "name");
      hit["name"] = pytext::truthy(name) ? text_of(name) : std::string();
      const Json& exchange = member(item, "typeCode");
      hit["exchange"] = pytext::truthy(exchange) ? text_of(exchange) : std::string();
      out.hits.push_back(std::move(hit));
      if (out.hits.size() == kMaxHits) break;
    }
  } catch (const CancelledError&) {
    throw;
  } catch (...) {
    lazy::rethrow_if_library_missing();  // not this lookup's own failure: the call says so
    // Hits gathered before the failure are discarded, so a failed lookup does not pass for a short
    // but complete one.
    out.hits = Json::array();
    out.failed = true;
    out.error = std::current_exception();
  }
  return out;
}

// A failed lookup looks like no match here; callers that must tell them apart need
// us_tickers_lookup.
Json us_tickers_by_name(const std::string& query) { return us_tickers_lookup(query).hits; }

const Regex& spot_title_re() {
  // kDotAll lets the dot cross line breaks. The group takes up to 3000 characters after the class
  // attribute, which keeps the code search near the price box and away from stock links further
  // down.
  static const Regex re(R"re(class="spt_tlt"(.{0,3000}))re", Regex::kDotAll);
  return re;
}

// Matches a stock page link on the configured host and captures its six-character code. ASCII
// punctuation in the host is escaped, so "a.b" becomes "a\.b" and its dot matches just a dot.
Regex spot_code_re() {
  std::string pattern;
  for (char c : stock_host()) {
    bool plain = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                 static_cast<unsigned char>(c) >= 0x80;
    if (!plain) pattern.push_back('\\');
    pattern.push_back(c);
  }
  pattern += "/domestic/stock/([A-Za-z0-9]{6})";
  return Regex(pattern);
}

std::optional<std::string> spot_code(std::string_view page) {
  auto title = spot_title_re().search(page);
  if (!title) return std::nullopt;
  // Searches the captured stretch, not the page, so a stock link ahead of the price box is not
  // picked up.
  auto code = spot_code_re().search(title->str(1));
  if (!code) return std::nullopt;
  return code->str(1);
}

Json search_stock_by_former_name(const std::string& query) {
  return cache::cached_krx<Json>(
      cache_operation("search_stock_by_former_name"), Json::array({query}), lifetimes::search_stock_by_former_name,
      [&]() -> Json {
        http::FetchOptions options;
        options.params = {{"query", query + " 주가"}};
        http::Response response = http::fetch(hanweb_search_url(), options);
        // an error page has no price box either; it must not read as "no such stock"
        raise_if_failed(response, "이전 종목명 검색(" + query + ")");
        auto code = spot_code(response.text());
        if (!code) return Json::array();
        Json out = Json::array();
        // Searching by code can return other stocks too, so the one hit whose code is identical is
        // kept. If none is, the answer is an empty list.
        for (const Json& hit : search_stock(*code)) {
          if (hit.value("code", std::string()) == *code) {
            out.push_back(hit);
            break;
          }
        }
        return out;
      });
}

}  // namespace priceloom::hanweb
