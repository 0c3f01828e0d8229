/*
 * Provides three independent market readings: daily exchange rates, the two index quotes and one
 * market's investor trend. Each public getter wraps its own reader in the cache. The exchange-rate
 * reader fetches and checks its pages itself, while the other two go through api_json. They also
 * differ on unreadable figures: an exchange-rate row carries null for its change or rate, whereas
 * the index and trend objects leave the key out and list it under PARSE_MISS_KEY.
 */
#include "hanweb/fx_index.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <utility>
#include <vector>

#include "hanweb/access.h"
#include "hanweb/numbers.h"
#include "hanweb/record_read.h"
#include "platform/http.h"
#include "platform/pytext.h"

namespace priceloom::hanweb {

namespace {

constexpr std::string_view FX_LABEL = "환율 일별 시세";
constexpr std::string_view INDEX_LABEL = "시장 지수";

Json fx_rows(std::int64_t days, const std::string& code) {
  days = std::max<std::int64_t>(1, std::min<std::int64_t>(days, FX_DAYS_MAX));
  Json rows = Json::array();
  // `rows` holds usable rows, so skipped ones can cause a further page to be read. Ten pages of 60
  // are 600 source rows, which leaves room for 100 skipped ones at the 500-day limit. The page cap
  // also ends the loop if the source keeps sending full pages of unusable rows.
  for (int page = 1; static_cast<std::int64_t>(rows.size()) < days && page <= FX_PAGES_MAX; ++page) {
    http::FetchOptions options;
    // A page is not retried; a failed one raises below and discards the rows gathered so far.
    options.max_retries = 0;
    options.params = {{"category", "exchange"},
                      {"reutersCode", code},
                      {"page", std::to_string(page)},
                      {"pageSize", std::to_string(FX_PAGE)}};
    const http::Response response = http::fetch(fx_daily_url(), options);
    raise_if_failed(response, FX_LABEL);
    const Json answer = response.json();
    // null or empty answers carry no rows; any other shape is not the list we know
    if (!answer.is_object() && pytext::truthy(answer))
      throw HanwebParseError(std::string(FX_LABEL) + ": 응답 형식이 예상과 달라요.", "fx payload not dict");
    const Json& source = rec::field(answer, "result");
    if (!source.is_array() && pytext::truthy(source))
      throw HanwebParseError(std::string(FX_LABEL) + ": 응답에서 목록을 찾지 못했어요.", "list key missing: result");
    // An empty value in place of the list ends the paging without an error, and the rows of
    // earlier pages are kept.
    if (!source.is_array()) break;
    for (const Json& row : source) {
      auto close = fx_num(rec::field(row, "closePrice"));
      const Json& date = rec::field(row, "localTradedAt");
      if (!close || !pytext::truthy(date)) continue;
      const Json& kind = rec::field(row, "fluctuationsType");
      const Json& name = rec::field(kind, "name");
      // The direction comes from the name alone and the figures supply just the size. With
      // FALLING, both 5.2 and -5.2 become -5.2; any other name, or none, gives a positive figure.
      const double sign = name.is_string() && name.get<std::string>() == "FALLING" ? -1.0 : 1.0;
      auto change = fx_num(rec::field(row, "fluctuations"));
      auto rate = fx_num(rec::field(row, "fluctuationsRatio"));
      Json r = Json::object();
      r["date"] = date;
      r["close"] = *close;
      r["change"] = change ? Json(sign * std::fabs(*change)) : Json(nullptr);
      r["change_rate"] = rate ? Json(sign * std::fabs(*rate)) : Json(nullptr);
      rows.push_back(std::move(r));
    }
    // skipped rows count: a short page is the last one
    if (source.size() < static_cast<std::size_t>(FX_PAGE)) break;
  }
  // Whole pages are read, so the last one can overshoot: 70 days take two pages, up to 120 rows,
  // and are cut back to 70 here.
  Json out = Json::array();
  for (const Json& r : rows) {
    if (static_cast<std::int64_t>(out.size()) >= days) break;
    out.push_back(r);
  }
  return out;
}

// Reads each (key, source field) pair into `out`, naming the unreadable ones under PARSE_MISS_KEY.
void read_figures(Json& out, const Json& source, std::initializer_list<std::pair<const char*, const char*>> pairs) {
  // The miss list is written only when something was unreadable, so its absence means that the
  // pairs asked for were all read. A reader of `out` must not take an absent key for 0.
  Json missing = Json::array();
  for (auto [key, field] : pairs) {
    if (auto v = num(rec::field(source, field)))
      out[key] = *v;
    else
      missing.push_back(key);
  }
  if (!missing.empty()) out[std::string(PARSE_MISS_KEY)] = std::move(missing);
}

Json index_rows() {
  const std::string what(INDEX_LABEL);
  const Json answer = api_json(polling_api() + "/realtime/domestic/index/KOSPI,KOSDAQ", what, {}, 0);
  const Json datas = api_list(answer, what, "datas");
  // Indexing by code makes the result independent of the source's order. If a code comes twice,
  // the later row wins.
  std::map<std::string, Json> by_code;
  for (const Json& row : datas)
    if (row.is_object()) by_code[rec::text(rec::field(row, "itemCode"))] = row;
  Json out = Json::array();
  for (const char* index : {"KOSPI", "KOSDAQ"}) {
    auto it = by_code.find(index);
    // An index absent from the answer still gets its row: with an empty source its three figures
    // land in the miss list. This keeps the result at two rows in a fixed order.
    const Json source = it == by_code.end() ? Json::object() : it->second;
    Json row = Json::object();
    row["index"] = index;
    read_figures(row, source,
                 {{"value", "closePrice"}, {"change_value", "compareToPreviousClosePrice"}, {"change_rate", "fluctuationsRatio"}});
    // Read apart from read_figures, so a missing trading value is left out without being listed as
    // a miss.
    if (auto tv = num(rec::field(source, "accumulatedTradingValueRaw"))) row["trading_value"] = *tv;
    out.push_back(std::move(row));
  }
  return out;
}

// `market` goes into the request path and the "index" field as given; the public getter has
// upper-cased it before.
Json trend(const std::string& market) {
  const std::string what = market + " 투자자별 매매동향";
  const Json answer = api_json(mstock_api() + "/index/" + path_part(market) + "/trend", what, {}, 0);
  if (!answer.is_object()) throw HanwebParseError(what + ": 응답 형식이 예상과 달라요.", "trend payload not dict");
  Json out = Json::object();
  out["index"] = market;
  out["bizdate"] = rec::text(rec::field(answer, "bizdate"));
  read_figures(out, answer,
               {{"individual", "personalValue"}, {"foreign", "foreignValue"}, {"institution", "institutionalValue"}});
  return out;
}

}  // namespace

// Built on each call from mstock_origin() rather than kept as a constant.
std::string fx_daily_url() { return mstock_origin() + "/front-api/marketIndex/prices"; }

// A JSON number passes if it is finite. Text loses its commas and outer blanks first, so "
// 1,385.50 " reads as 1385.5.
std::optional<double> fx_num(const Json& value) {
  if (value.is_null() || value.is_boolean()) return std::nullopt;
  if (value.is_number()) {
    const double d = value.get<double>();
    return std::isfinite(d) ? std::optional<double>(d) : std::nullopt;
  }
  std::string text = value.is_string() ? value.get<std::string>() : pytext::py_str(value);
  text.erase(std::remove(text.begin(), text.end(), ','), text.end());
  return read_decimal(pytext::strip(text), true);
}

Json get_krw_fx_daily(std::int64_t days, const std::string& code) {
  // The cache gets `days` before it is limited, so 500 and 900 are different arguments for the
  // same rows.
  return cache::cached_krx<Json>(cache_operation("get_krw_fx_daily"), Json::array({days, code}),
                                 lifetimes::get_krw_fx_daily, [&]() { return fx_rows(days, code); });
}

Json get_market_index() {
  return cache::cached_krx<Json>(cache_operation("get_market_index"), Json::array(), lifetimes::get_market_index,
                                 index_rows);
}

Json get_market_investor_trend(std::string_view market) {
  const std::string m = pytext::upper(market);
  // The cache gets the caller's spelling while the request uses the upper-cased one: "kospi" and
  // "KOSPI" are different arguments with the same request.
  return cache::cached_krx<Json>(cache_operation("get_market_investor_trend"), Json::array({std::string(market)}),
                                 lifetimes::get_market_investor_trend, [&]() { return trend(m); });
}

}  // namespace priceloom::hanweb
