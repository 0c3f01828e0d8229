// Earnings events (with quarterly revenue, operating cash flow and revenue estimates) and the
// earnings calendar.
#include "platform/cache.h"
#include "platform/pytext.h"
#include "us/wallst_feed.h"
#include "us/wallst_feed_research.h"
#include "us/wallst_feed_research_internal.h"

namespace priceloom::us {
namespace {

using research::field;

Json cell_or_null(const yahoo::Table& t, std::string_view column, std::size_t row) {
  const auto* col = t.column(column);
  return col ? clean_cell((*col)[row]) : Json(nullptr);
}

// Period-end date (first ten characters of the column label) -> value of the named row;
// empty cells left out.
Json by_period(const yahoo::Table& t, std::string_view row_name) {
  Json out = Json::object();
  research::guarded([&] {
    if (t.empty()) return;
    std::optional<std::size_t> row;
    for (std::size_t r = 0; r < t.rows(); ++r) {
      if (research::label_text(t.index[r]) == row_name && std::holds_alternative<std::string>(t.index[r])) {
        row = r;
        break;
      }
    }
    if (!row) return;
    for (std::size_t c = 0; c < t.columns.size(); ++c) {
      Json v = clean_cell(t.at(*row, c));
      if (!v.is_null()) out[pytext::slice(t.columns[c], 0, 10)] = std::move(v);
    }
  });
  return out;
}

Json event_entry(const yahoo::Table& t, std::size_t r) {
  Json e = Json::object();
  const yahoo::Cell& label = t.index[r];
  const auto* ts = std::get_if<yahoo::Timestamp>(&label);
  // a label that is no timestamp has no date of its own: the events step ends there
  if (!ts) throw InvalidValueError("실적 발표일을 날짜로 읽을 수 없어요.", "earnings date label is not a timestamp");
  e["timestamp"] = ts->iso();
  e["date"] = format_iso_day(ts->local_day());
  e["eps_estimate"] = cell_or_null(t, "EPS Estimate", r);
  e["eps_actual"] = cell_or_null(t, "Reported EPS", r);
  e["eps_surprise_pct"] = cell_or_null(t, "Surprise(%)", r);
  return e;
}

// Today's date as the event column reads time: in the dates' own zone (its rules, not one row's
// offset, which is wrong across a daylight-saving change), at their fixed offset when that is all
// they carry, else in the viewer's zone.
std::string today_for(const yahoo::Table& t) {
  const auto* col = t.column("earnings_date");
  Instant now = clock().now();
  if (!col) return format_iso_day(Day{date::floor<date::days>(now)});
  for (const auto& c : *col) {
    if (const auto* ts = std::get_if<yahoo::Timestamp>(&c)) {
      if (ts->zone) return format_iso_day(day_of(now, ts->zone));
      if (ts->offset_seconds) return format_iso_day(yahoo::Timestamp{now, ts->offset_seconds}.local_day());
      break;
    }
  }
  return format_iso_day(day_of(now, clock().viewer_zone()));
}

}  // namespace

Json get_earnings_events(const std::string& ticker) {
  return cache::cached_us<Json>("get_earnings_events", Json{{"ticker", ticker}}, {3600, 86400}, [&]() -> Json {
    std::string norm = normalize_ticker(ticker);
    auto client = yahoo::client();
    Json info = research::quote_of(norm);
    if (!research::known(info)) return nullptr;

    Json events = Json::array();
    research::guarded([&] {
      yahoo::Table t = client->earnings_dates(norm);
      if (t.empty()) return;
      for (std::size_t r = 0; r < t.rows(); ++r) events.push_back(event_entry(t, r));
    }, true);
    // loading the statements is not guarded: only reading their rows is
    yahoo::Table income = client->statement(norm, yahoo::Statement::Income, true);
    Json revenue = by_period(income, "Total Revenue");
    yahoo::Table cash = client->statement(norm, yahoo::Statement::CashFlow, true);
    Json ocf = by_period(cash, "Operating Cash Flow");

    Json estimates = Json::object();
    research::guarded([&] {
      yahoo::Table t = client->estimate(norm, yahoo::Estimate::Revenue);
      if (t.empty()) return;
      for (std::size_t r = 0; r < t.rows(); ++r) estimates[research::label_text(t.index[r])] = cell_or_null(t, "avg", r);
    }, true);

    Json out = Json::object();
    out["ticker"] = field(info, "symbol");
    out["financial_currency"] = research::either(info, "financialCurrency", "currency");
    out["events"] = std::move(events);
    out["revenue_by_period"] = std::move(revenue);
    out["ocf_by_period"] = std::move(ocf);
    out["revenue_estimates"] = std::move(estimates);
    return out;
  });
}

Json get_earnings(const std::string& ticker) {
  return cache::cached_us<Json>("get_earnings", Json{{"ticker", ticker}}, {3600, 86400}, [&]() -> Json {
    std::string norm = normalize_ticker(ticker);
    auto client = yahoo::client();
    Json info = research::quote_of(norm);
    if (!research::known(info)) return nullptr;

    Json upcoming = Json::array();
    Json history = Json::array();
    research::guarded([&] {
      yahoo::Table raw = client->earnings_dates(norm);
      if (raw.empty()) return;
      yahoo::Table t = research::keyed(raw.reset_index());
      std::string today = today_for(t);
      Json records = df_to_records(&t, false);
      for (const auto& rec : records) {
        const Json& when = field(rec, "earnings_date");
        const Json& reported = field(rec, "reported_eps");
        bool ahead = pytext::truthy(when) &&
                     (when.is_string() ? when.get<std::string>() : pytext::py_str(when)) >= today &&
                     reported.is_null();
        (ahead ? upcoming : history).push_back(rec);
      }
    }, true);

    Json out = Json::object();
    out["ticker"] = field(info, "symbol");
    out["upcoming"] = research::head(upcoming, 4);
    out["history"] = research::head(history, 8);
    out["fetched_at"] = fetched_at();
    return out;
  });
}

}  // namespace priceloom::us
