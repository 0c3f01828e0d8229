#include "us/wallst_feed.h"

#include <cmath>
#include <cstdio>

#include "platform/cache.h"
#include "platform/error.h"
#include "platform/http.h"
#include "platform/lazy_library.h"
#include "platform/parallel.h"
#include "platform/pytext.h"
#include "platform/regex.h"
#include "us/wallst_feed_research.h"
#include "yahoo/client.h"

namespace priceloom::us {
namespace {

const Regex& ticker_re() {
  static const Regex re("^[A-Z][A-Z0-9]{0,4}([-.][A-Z])?$");
  return re;
}
const Regex& share_class_re() {
  static const Regex re(R"(^([A-Z][A-Z0-9]{0,4})\.([A-Z])$)");
  return re;
}

// A quote field, null when absent.
const Json& field(const Json& info, std::string_view key) {
  static const Json null_value = nullptr;
  if (!info.is_object()) return null_value;
  auto it = info.find(std::string(key));
  return it == info.end() ? null_value : *it;
}

// "A, else B": A when truthy, else B as it is
const Json& either(const Json& info, std::string_view a, std::string_view b) {
  const Json& first = field(info, a);
  return pytext::truthy(first) ? first : field(info, b);
}

Json first_valid_price(const Json& info, std::string_view a, std::string_view b) {
  if (valid_price(field(info, a))) return field(info, a);
  if (valid_price(field(info, b))) return field(info, b);
  return nullptr;
}

const Json& quality_of(const Json& row) {
  static const Json empty = Json::object();
  if (!row.is_object()) return empty;
  auto it = row.find(std::string(QUALITY_KEY));
  return it != row.end() && it->is_object() ? *it : empty;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// core

std::string normalize_ticker(std::string_view ticker) {
  std::string t = pytext::upper(pytext::strip(ticker));
  if (auto m = share_class_re().fullmatch(t)) return m->str(1) + "-" + m->str(2);
  return t;
}

bool is_us_ticker(std::string_view symbol) {
  return ticker_re().match(pytext::upper(pytext::strip(symbol))).has_value();
}

std::string fetched_at() {
  using namespace std::chrono;
  auto t = date::floor<seconds>(clock().now()) + hours{9};
  auto day = date::floor<date::days>(t);
  date::year_month_day ymd{day};
  date::hh_mm_ss<seconds> tod{t - day};
  char buf[40];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02d+09:00", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                static_cast<int>(tod.hours().count()), static_cast<int>(tod.minutes().count()),
                static_cast<int>(tod.seconds().count()));
  return buf;
}

Json clean(const Json& value) {
  if (value.is_number_float()) {
    return std::isfinite(value.get<double>()) ? value : Json(nullptr);
  }
  // not-a-number inside lists and objects would make the result unwritable as JSON
  if (value.is_array()) {
    Json out = Json::array();
    for (const auto& v : value) out.push_back(clean(v));
    return out;
  }
  if (value.is_object()) {
    Json out = Json::object();
    for (auto it = value.begin(); it != value.end(); ++it) out[it.key()] = clean(it.value());
    return out;
  }
  return value;
}

Json clean_cell(const yahoo::Cell& cell) { return yahoo::cell_to_json(cell); }

std::string column_key(std::string_view label) { return pytext::replace_all(pytext::lower(label), " ", "_"); }

Json df_to_records(const yahoo::Table* df, bool reset_index, std::string (*key)(std::string_view)) {
  Json out = Json::array();
  if (!df || df->empty()) return out;
  // read where the table lies (its index first, as reset_index would put it), no copy of it
  std::vector<std::string> keys;
  if (reset_index) keys.push_back(df->index_name.value_or("index"));
  keys.insert(keys.end(), df->columns.begin(), df->columns.end());
  if (key)
    for (std::string& k : keys) k = key(k);
  const std::size_t first_column = reset_index ? 1 : 0;
  // each row: its slot, its member list (a header and the members, each a block with the
  // allocator's 16 bytes) and a date's text (a string object and its long text); they go on to
  // the call's answer
  constexpr std::size_t kBlock = 16;
  const std::size_t row_bytes = sizeof(Json) + (sizeof(Json::object_t) + kBlock) +
                                (keys.size() * sizeof(Json::object_t::value_type) + kBlock) +
                                (sizeof(std::string) + kBlock) + (32 + kBlock);
  http::BudgetClaim built(df->rows() * row_bytes, "the rows of an answer");
  // a row's members made at their final size: a long history's rows hold no slack
  auto& items = out.get_ref<Json::array_t&>();
  items.reserve(df->rows());
  for (std::size_t r = 0; r < df->rows(); ++r) {
    Json row(Json::value_t::object);
    row.get_ref<Json::object_t&>().reserve(keys.size());
    if (reset_index) row[keys[0]] = clean_cell(df->index[r]);
    for (std::size_t c = 0; c < df->columns.size(); ++c) row[keys[first_column + c]] = clean_cell(df->at(r, c));
    items.push_back(std::move(row));
  }
  built.keep_for_call();
  return out;
}

Json get_info_raw(const std::string& ticker) {
  return cache::cached_us<Json>(
      "get_info_raw", Json{{"ticker", ticker}}, {60, 3600},
      [&]() -> Json {
        std::string norm = normalize_ticker(ticker);
        Json info = yahoo::client()->quote(norm);
        if (!info.is_object() || !pytext::truthy(field(info, "symbol"))) return nullptr;
        return info;
      },
      // a known symbol read without any price is a broken read: the next call asks again
      [](const Json& info) {
        return info.is_object() && !valid_price(field(info, "currentPrice")) &&
               !valid_price(field(info, "regularMarketPrice"));
      });
}

// ---------------------------------------------------------------------------------------------
// price history

bool has_unfilled_close(const Json& rows) {
  if (!rows.is_array()) return false;
  for (const auto& row : rows) {
    const Json& missing = field(quality_of(row), "missing");
    if (!missing.is_array()) continue;
    for (const auto& f : missing) {
      if (f == "close") return true;
    }
  }
  return false;
}

bool has_missing_tail(const Json& rows) {
  if (!rows.is_array() || rows.empty() || !rows.back().is_object()) return false;
  return pytext::truthy(field(quality_of(rows.back()), "tail_missing"));
}

Json get_history(const std::string& ticker, const std::string& period, const std::string& interval, bool prepost,
                 const std::string& start, const std::string& end) {
  // a period runs back from today: rows past the end asked for would pass for an answer
  if (start.empty() && !end.empty()) throw InvalidValueError(std::string(yahoo::kEndWithoutStartMessage));
  Json key{{"ticker", ticker}, {"period", period}, {"interval", interval},
           {"prepost", prepost}, {"start", start},   {"end", end}};
  return cache::cached_us<Json>(
      "get_history", key, {300, 3600},
      [&]() -> Json {
        std::string norm = normalize_ticker(ticker);
        yahoo::HistoryQuery q;
        q.period = period;
        q.interval = interval;
        q.prepost = prepost;
        q.start = start;
        q.end = end;
        yahoo::History h = yahoo::client()->history(norm, q);
        Json rows = Json::array();
        Json meta = nullptr;
        if (!h.table.empty()) {
          if (h.meta.is_object()) meta = h.meta;
          rows = df_to_records(&h.table, true, &column_key);
          h.table = yahoo::Table();
          h.counted.reset();
        }
        rows = sanitize_price_rows(std::move(rows));
        std::optional<std::string> tz_name;
        if (const Json& name = field(meta, "exchangeTimezoneName"); name.is_string()) tz_name = name.get<std::string>();
        if (interval == "1d" && !rows.empty()) {
          const Json& missing = field(quality_of(rows.back()), "missing");
          if (missing.is_array() && !missing.empty()) {
            rows = fill_last_daily_from_quote(ticker, rows, std::nullopt, tz_name);
          }
        }
        return annotate_series_quality(std::move(rows), interval, meta);
      },
      [](const Json& rows) { return has_unfilled_close(rows) || has_missing_tail(rows); });
}

// ---------------------------------------------------------------------------------------------
// quote snapshots

Json quote_snapshot(const Json& info) {
  Json price = first_valid_price(info, "currentPrice", "regularMarketPrice");
  Json previous = first_valid_price(info, "regularMarketPreviousClose", "previousClose");
  Json change = nullptr;
  Json change_percent = nullptr;
  if (!price.is_null() && !previous.is_null()) {
    double p = price.get<double>(), pc = previous.get<double>();
    if (price.is_number_integer() && previous.is_number_integer()) {
      change = price.get<std::int64_t>() - previous.get<std::int64_t>();
    } else {
      change = p - pc;
    }
    change_percent = (p - pc) / pc * 100;
  }
  Json out = Json::object();
  out["ticker"] = field(info, "symbol");
  out["name"] = either(info, "longName", "shortName");
  out["price"] = clean(price);
  out["change"] = clean(change);
  out["change_percent"] = clean(change_percent);
  out["previous_close"] = clean(previous);
  out["open"] = clean(either(info, "regularMarketOpen", "open"));
  out["day_high"] = clean(either(info, "dayHigh", "regularMarketDayHigh"));
  out["day_low"] = clean(either(info, "dayLow", "regularMarketDayLow"));
  out["volume"] = clean(either(info, "regularMarketVolume", "volume"));
  out["avg_volume"] = clean(field(info, "averageVolume"));
  out["52w_high"] = clean(field(info, "fiftyTwoWeekHigh"));
  out["52w_low"] = clean(field(info, "fiftyTwoWeekLow"));
  out["beta"] = clean(field(info, "beta"));
  out["market_cap"] = clean(field(info, "marketCap"));
  out["currency"] = field(info, "currency");
  out["market_state"] = field(info, "marketState");
  out["exchange"] = field(info, "exchange");
  out["quote_time"] = clean(field(info, "regularMarketTime"));
  return out;
}

Json company_profile(const Json& info) {
  Json out = Json::object();
  out["ticker"] = field(info, "symbol");
  out["name"] = either(info, "longName", "shortName");
  out["sector"] = field(info, "sector");
  out["industry"] = field(info, "industry");
  out["country"] = field(info, "country");
  out["website"] = field(info, "website");
  out["market_cap"] = clean(field(info, "marketCap"));
  out["enterprise_value"] = clean(field(info, "enterpriseValue"));
  out["currency"] = field(info, "currency");
  out["financial_currency"] = field(info, "financialCurrency");
  out["shares_outstanding"] = clean(field(info, "sharesOutstanding"));
  out["float_shares"] = clean(field(info, "floatShares"));
  out["employees"] = clean(field(info, "fullTimeEmployees"));
  out["exchange"] = field(info, "exchange");
  out["quote_type"] = field(info, "quoteType");
  out["business_summary"] = field(info, "longBusinessSummary");
  return out;
}

Json get_price(const std::string& ticker) {
  Json info = get_info_raw(ticker);
  if (info.is_null()) return nullptr;
  return quote_snapshot(info);
}

Json get_info(const std::string& ticker) {
  Json info = get_info_raw(ticker);
  if (info.is_null()) return nullptr;
  return company_profile(info);
}

Json get_multi_prices(const std::vector<std::string>& tickers) {
  // As many at once as the client lets go to Yahoo; warm symbols answer from the cache.
  std::size_t limit = static_cast<std::size_t>(yahoo::Settings::from_environment().max_in_flight);
  auto outcomes = parallel_map(tickers, [](const std::string& t) { return get_price(t); }, limit);
  Json out = Json::array();
  for (std::size_t i = 0; i < tickers.size(); ++i) {
    const auto& o = outcomes[i];
    if (o.ok()) {
      if (o.value->is_null()) {
        out.push_back(Json{{"ticker", tickers[i]}, {"error", "not found"}});
      } else {
        out.push_back(*o.value);
      }
      continue;
    }
    try {
      std::rethrow_exception(o.error);
    } catch (const CancelledError&) {
      throw;
    } catch (const std::exception& e) {
      // a missing library would fail every row alike: the call says so once, in full
      if (lazy::library_missing(e)) throw;
      out.push_back(Json{{"ticker", tickers[i]}, {"error", short_error(e)}});
    }
  }
  return out;
}

}  // namespace priceloom::us
