/*
 * Collects the one-minute bars of one US stock for one trading day from Kiwoom's US chart. The
 * page loop has the same shape as the KRX one and shares its row reading, answer checks and page
 * ending. What differs is the day of a row, which comes from bus_dt when the broker sends it, and
 * the handling of unknown symbols, which raise entity_not_found instead of giving an empty result.
 * Times are read in Eastern time, and rows of another business day are filtered out before they
 * are parsed.
 */
#include "brokers/kiwoom/us_bars.h"

#include <fmt/format.h>

#include "brokers/kiwoom/kr_bars.h"
#include "brokers/kiwoom/venues.h"
#include "platform/pytext.h"

namespace priceloom::brokers::kiwoom {

using bars::BarDataset;
using bars::BarRequest;
using bars::CapabilityLists;
using bars::CountWarnings;
using bars::FetchRun;
using bars::NormalizedBar;
using bars::ProviderCapabilities;
using bars::check_interval;
using bars::check_market;
using bars::check_session;
using bars::check_trading_date;
using bars::compact_date;
using bars::field_of;
using bars::frame_capabilities;

namespace {

constexpr const char* US_ENDPOINT = "us_chart";
constexpr const char* US_API_ID = "usa06011";
constexpr const char* US_ROWS = "result_list";
constexpr calendar::TimeOfDay US_SESSION_OPEN{9, 30};
constexpr calendar::TimeOfDay US_SESSION_CLOSE{16, 0};  // the closing print is a bar of its own

// return_code 7 with "[1903:" in its message: the broker has no such symbol
bool symbol_unknown(const Json& payload) {
  // The code may come as a number or as text. Code 7 alone is not enough: without the marker in
  // the message the answer is handled as an ordinary failure.
  const Json& code = field_of(payload, "return_code");
  const bool seven = (code.is_number() && code.get<double>() == 7) || (code.is_string() && code.get<std::string>() == "7");
  const Json& message = field_of(payload, "return_msg");
  return seven && !message.is_null() && pytext::py_str(message).find("[1903:") != std::string::npos;
}

// a row the broker sends when it has nothing: a blank time and no business date
bool placeholder_row(const Json& row) {
  // Both fields must be blank, so a row with a date but no time is still treated as data. contains
  // guards operator[], which on a const object needs the key to exist.
  return row.contains("cntr_tm") && kiwoom_blank(row["cntr_tm"]) && kiwoom_blank(field_of(row, "bus_dt"));
}

// the US business date of a row: bus_dt, else the date of cntr_tm
std::string business_date(const Json& row) {
  // bus_dt is taken whole and must equal the compact trading date to match. Without it,
  // "20240105093000" in cntr_tm gives "20240105". With neither, the result is "", which matches no
  // trading date, so the row is skipped.
  const Json& bus_dt = field_of(row, "bus_dt");
  if (pytext::truthy(bus_dt)) return pytext::py_str(bus_dt);
  const Json& time = field_of(row, "cntr_tm");
  return pytext::truthy(time) ? pytext::slice(pytext::py_str(time), 0, 8) : std::string();
}

}  // namespace

ProviderCapabilities KiwoomOverseasProvider::capabilities(const std::string& profile) const {
  static const CapabilityLists lists{PROVIDER_ID, {"US"}, {"NYS", "NAS", "AMS"}, {"1m"}, {"1m"}, std::nullopt};
  return frame_capabilities(lists, profile);
}

BarDataset KiwoomOverseasProvider::fetch_bars(const BarRequest& request) const {
  check_interval(request, request.interval == "1m", "amber_us_bars는 1m 원천만 반환합니다. 요청 interval: ");
  check_market(request, "US", "amber_us_bars는 US 전용입니다: ");
  check_session(request);
  check_trading_date(request);
  // Venue and ticker are converted before the run starts, so a value refused here costs no
  // request. The checked ticker goes into both the request body and the finished dataset.
  const std::string stex_tp = to_stex_tp(request.venue);
  const std::string ticker = validate_ticker(request.symbol);

  const std::string trading_date = compact_date(*request.trading_date);
  const Json body{{"stex_tp", stex_tp},  {"stk_cd", ticker},         {"strt_dt", trading_date},
                  {"tic_scope", "1"},    {"upd_stkpc_tp", "0"},     {"exrt_appl_tp", "0"}};
  std::optional<std::string> cont_yn, next_key;
  std::size_t other_day = 0, session_dropped = 0;
  bool rows_seen = false;
  FetchRun run = start(request);

  run.run(
      [&] {
        const std::string cursor = next_key.value_or("");
        auto answer = run.request<KiwoomApiError>(
            [&] { return client().request(US_ENDPOINT, US_API_ID, body, cont_yn, next_key); }, cursor);
        if (!answer) return false;
        if (!kiwoom_answer_ok(answer->payload)) {
          // Raised only while no bar has been accepted. Once there are bars, the symbol is
          // evidently known, and the same answer is handled like any other failed page.
          if (run.accepted() == 0 && symbol_unknown(answer->payload)) throw KiwoomApiError("entity_not_found");
          run.failure_code<KiwoomApiError>(cursor);
          return false;
        }
        const Json* rows = kiwoom_rows(answer->payload, US_ROWS);
        if (!rows) {
          run.empty_page();
          return false;
        }
        // kiwoom_rows never returns an empty list, so the flag can stay true only if at least one
        // placeholder was really seen. One row with a time or a business date is enough to carry
        // on.
        if (run.accepted() == 0) {
          bool all_placeholders = true;
          for (const Json& row : *rows) all_placeholders = all_placeholders && placeholder_row(row);
          if (all_placeholders) throw KiwoomApiError("entity_not_found");
        }
        // Set after the placeholder test, so it means that real rows arrived, whatever their day.
        // The warning after the loop depends on this.
        rows_seen = true;

        std::vector<NormalizedBar> page;
        std::vector<bars::WalkRow> walked;
        // the day filter comes first: a row of another day is never counted as unreadable
        for (const Json& row : *rows) {
          const std::string day = business_date(row);
          if (auto place = kiwoom_walk_row(row, day, calendar::ET(), trading_date)) walked.push_back(*place);
          if (day != trading_date) {
            ++other_day;
            continue;
          }
          take_kiwoom_minute_row(run, row, {"US", calendar::ET(), US_SESSION_OPEN, US_SESSION_CLOSE}, page,
                                 session_dropped);
        }
        // a page ending in an earlier business day: the stream has gone past the trading day
        return kiwoom_page_end(run, walked, rows->size(), std::move(page), other_day > 0, session_dropped, *answer,
                               cont_yn, next_key, cursor);
      },
      [&] { return next_key; });

  CountWarnings counts;
  // Rows came, yet none became a bar, so the result says the date lies outside what the broker
  // offers. An answer without rows leaves rows_seen false and does not get this line.
  if (rows_seen && run.accepted() == 0)
    counts.leading.push_back("기준일 " + format_iso_day(*request.trading_date) + " 데이터가 키움 제공 범위 밖이에요.");
  if (session_dropped) counts.filters.push_back(fmt::format("정규장 밖 행 {}개를 제외했어요.", session_dropped));
  return std::move(run).finish(
      {"US", ticker, request.venue, "America/New_York", "regular", "1m", "kiwoom_us_minute", true}, std::move(counts));
}

}  // namespace priceloom::brokers::kiwoom
