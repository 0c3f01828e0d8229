/*
 * Pages through Kiwoom's minute chart for one KRX trading day, and holds the row and page steps
 * that the US chart calls too. fetch_bars hands FetchRun a step that is repeated while it returns
 * true. The step sends one request, checks return_code, takes out the row list and sorts the rows
 * into bars, rows of another day, rows outside the session and unreadable ones. kiwoom_page_end
 * then hands the bars to the run and decides whether to go on. cont_yn and next_key live in
 * fetch_bars and are captured by reference, so what one page writes there is what the next request
 * sends.
 */
#include "brokers/kiwoom/kr_bars.h"

#include <fmt/format.h>

#include "platform/pytext.h"

namespace priceloom::brokers::kiwoom {

using bars::BarDataset;
using bars::BarRequest;
using bars::CapabilityLists;
using bars::CountWarnings;
using bars::FetchRun;
using bars::NormalizedBar;
using bars::ProviderCapabilities;
using bars::RowDay;
using bars::RowPrices;
using bars::broker_bar;
using bars::check_interval;
using bars::check_market;
using bars::check_session;
using bars::check_trading_date;
using bars::compact_date;
using bars::field_of;
using bars::frame_capabilities;
using bars::read_compact_minute;
using bars::row_day_text;
using bars::whole_number_text;
using bars::within_regular_session;
using calendar::Moment;

namespace {

constexpr const char* KR_ENDPOINT = "kr_chart";
constexpr const char* KR_API_ID = "ka10080";
constexpr const char* KR_ROWS = "stk_min_pole_chart_qry";
// Both ends count as inside, so on a day that uses these hours a bar starting at 15:30 is kept and
// one starting at 15:31 is dropped.
constexpr calendar::TimeOfDay KR_SESSION_OPEN{9, 0};
constexpr calendar::TimeOfDay KR_SESSION_CLOSE{15, 30};  // the closing auction print included

// cntr_tm as text, "" when missing or empty
std::string time_text(const Json& row) {
  const Json& value = field_of(row, "cntr_tm");
  return pytext::truthy(value) ? pytext::py_str(value) : std::string();
}

}  // namespace

// "-71500" and "+71500" both give 71500. Because a digit or a point must follow the sign, "+-5"
// and "- 5" are refused here and never reach Decimal::parse.
Decimal kiwoom_decimal_price(const Json& value) {
  std::string text = pytext::strip(pytext::py_str(value));
  if (text.empty()) throw InvalidValueError("empty price");
  std::string_view rest = text;
  if (rest.front() == '+' || rest.front() == '-') rest.remove_prefix(1);
  // one sign only: what follows must be the unsigned number itself
  if (rest.empty() || !((rest.front() >= '0' && rest.front() <= '9') || rest.front() == '.'))
    throw InvalidValueError("invalid price");
  return Decimal::parse(rest);
}

// All or nothing: one unreadable time, volume or price loses the whole row, so no bar is built
// with a gap in it. The null test comes first because py_str would turn a null time into text.
std::optional<NormalizedBar> parse_kiwoom_minute_row(const Json& row, calendar::Zone zone) {
  const Json& time = field_of(row, "cntr_tm");
  if (time.is_null()) return std::nullopt;
  auto start = read_compact_minute(pytext::py_str(time), zone);
  auto volume = whole_number_text(field_of(row, "trde_qty"));
  if (!start || !volume) return std::nullopt;
  try {
    // The order is open, high, low, then cur_prc in the last place. An InvalidValueError from any
    // of the four, or from broker_bar, becomes nullopt, so one bad row cannot end the fetch.
    RowPrices prices{kiwoom_decimal_price(field_of(row, "open_pric")),
                     kiwoom_decimal_price(field_of(row, "high_pric")),
                     kiwoom_decimal_price(field_of(row, "low_pric")), kiwoom_decimal_price(field_of(row, "cur_prc"))};
    return broker_bar(*start, 1, "1m", prices, *volume);
  } catch (const InvalidValueError&) {
    return std::nullopt;
  }
}

void take_kiwoom_minute_row(FetchRun& run, const Json& row, const KiwoomSession& session,
                            std::vector<NormalizedBar>& page, std::size_t& session_dropped) {
  auto bar = parse_kiwoom_minute_row(row, session.zone);
  if (!bar) {
    run.count_unreadable_row();
  } else if (!within_regular_session(session.market, bar->start_at, session.open, session.close)) {
    ++session_dropped;
  } else {
    page.push_back(std::move(*bar));
  }
}

std::optional<bars::WalkRow> kiwoom_walk_row(const Json& row, std::string_view day, calendar::Zone zone,
                                             std::string_view trading_date) {
  // Only an unknown day drops the row from the walk. A row with a known day but an unreadable time
  // still takes part, with an empty start.
  const std::optional<RowDay> place = row_day_text(day, trading_date);
  if (!place) return std::nullopt;
  return bars::WalkRow{*place, read_compact_minute(time_text(row), zone)};
}

// The text must be exactly "0": "00" or " 0" counts as a failure, while the number 0.0 passes.
bool kiwoom_answer_ok(const Json& payload) {
  const Json& code = field_of(payload, "return_code");
  if (code.is_null()) return true;
  if (code.is_number()) return code.get<double>() == 0;
  return code.is_string() && code.get_ref<const std::string&>() == "0";
}

const Json* kiwoom_rows(const Json& payload, const char* key) {
  const Json& rows = field_of(payload, key);
  if (!pytext::truthy(rows)) return nullptr;
  if (!rows.is_array()) throw KiwoomApiError("source_parse_error");
  for (const Json& row : rows)
    if (!row.is_object()) throw KiwoomApiError("source_parse_error");
  // The pointer leads into payload, so the answer must outlive its use. A list returned here has
  // at least one row, which the all-blank tests in the callers rely on.
  return &rows;
}

// The order of the steps matters. The walk is judged first, and even a stalled page hands over its
// bars before the run stops. The unreadable test needs page before it is moved away. accept comes
// ahead of walk_done, so the bars of the page that ends the walk are kept.
bool kiwoom_page_end(FetchRun& run, const std::vector<bars::WalkRow>& walked, std::size_t page_rows,
                     std::vector<NormalizedBar> page, bool others_seen, std::size_t session_dropped,
                     const KiwoomResponse& answer, std::optional<std::string>& cont_yn,
                     std::optional<std::string>& next_key, const std::string& cursor) {
  if (!run.walk(walked, page_rows)) {
    run.accept(std::move(page));
    run.stop_with_warning(std::string(KIWOOM_STALL_WARNING));
    return false;
  }
  if (page.empty() && !others_seen && session_dropped == 0) {
    run.unreadable_page<KiwoomApiError>(cursor);
    return false;
  }
  run.accept(std::move(page));
  // a row before the open that ends the page is confirmed by the page the broker's key asks for
  if (run.walk_done()) return false;
  if (kiwoom_continue(answer, cont_yn, next_key)) return true;
  // Reached only without a usable next page: "Y" here means the key was missing or empty, which
  // earns a warning, while any other flag is the normal end.
  if (answer.cont_yn == "Y")
    run.keyless_continuation("다음 페이지가 있다면서 next-key를 주지 않아 조회를 멈췄어요.");
  else
    run.no_more_pages();
  return false;
}

// Both the flag and a non-empty key are required. On false the pair is left as it was, so a caller
// never holds a half-updated position.
bool kiwoom_continue(const KiwoomResponse& answer, std::optional<std::string>& cont_yn,
                     std::optional<std::string>& next_key) {
  if (answer.cont_yn != "Y" || !answer.next_key || answer.next_key->empty()) return false;
  cont_yn = "Y";
  next_key = answer.next_key;
  return true;
}

bool kiwoom_blank(const Json& value) {
  if (!pytext::truthy(value)) return true;
  return value.is_string() && pytext::strip(value.get_ref<const std::string&>()).empty();
}

ProviderCapabilities KiwoomDomesticProvider::capabilities(const std::string& profile) const {
  static const CapabilityLists lists{PROVIDER_ID, {"KR"}, {"KRX"}, {"1m"}, {"1m"}, std::nullopt};
  return frame_capabilities(lists, profile);
}

BarDataset KiwoomDomesticProvider::fetch_bars(const BarRequest& request) const {
  check_interval(request, request.interval == "1m", "amber_kr_bars은 1m 원천만 반환합니다. 요청 interval: ");
  check_market(request, "KR", "amber_kr_bars은 KR 전용입니다: ");
  check_session(request);
  check_trading_date(request);

  const std::string trading_date = compact_date(*request.trading_date);
  const Json body{{"stk_cd", request.symbol}, {"tic_scope", "1"}, {"upd_stkpc_tp", "0"}, {"base_dt", trading_date}};
  std::optional<std::string> cont_yn, next_key;
  std::size_t session_dropped = 0;
  FetchRun run = start(request);

  run.run(
      [&] {
        // Copied before kiwoom_page_end can overwrite next_key: this is the key the current page
        // was asked with, "" for the first page.
        const std::string cursor = next_key.value_or("");
        auto answer = run.request<KiwoomApiError>(
            [&] { return client().request(KR_ENDPOINT, KR_API_ID, body, cont_yn, next_key); }, cursor);
        if (!answer) return false;
        if (!kiwoom_answer_ok(answer->payload)) {
          run.failure_code<KiwoomApiError>(cursor);
          return false;
        }
        const Json* rows = kiwoom_rows(answer->payload, KR_ROWS);
        if (!rows) {
          run.empty_page();
          return false;
        }
        // an empty day: the chart answers with rows whose time is blank
        if (run.accepted() == 0) {
          // A row lacking cntr_tm altogether does not count as blank, so such a page goes on to
          // the row loop. The contains test must come first, since operator[] on a const object
          // needs the key to exist.
          bool all_blank = true;
          for (const Json& row : *rows)
            if (!row.contains("cntr_tm") || !kiwoom_blank(row["cntr_tm"])) all_blank = false;
          if (all_blank) return false;
        }

        std::vector<NormalizedBar> page;
        std::vector<bars::WalkRow> walked;
        std::size_t other_day = 0;
        for (const Json& row : *rows) {
          const std::string time = time_text(row);
          // "20240105093000" gives the day "20240105". The row is offered to the walk before the
          // day filter, so the walk also sees rows of other days.
          const std::string day = pytext::slice(time, 0, 8);
          if (auto place = kiwoom_walk_row(row, day, calendar::KST(), trading_date)) walked.push_back(*place);
          // A row with no day at all is not taken for another day. It goes on to
          // take_kiwoom_minute_row, where a null time is counted as unreadable.
          if (!day.empty() && day != trading_date) {
            ++other_day;
            continue;
          }
          take_kiwoom_minute_row(run, row, {"KR", calendar::KST(), KR_SESSION_OPEN, KR_SESSION_CLOSE}, page,
                                 session_dropped);
        }
        return kiwoom_page_end(run, walked, rows->size(), std::move(page), other_day > 0, session_dropped, *answer,
                               cont_yn, next_key, cursor);
      },
      [&] { return next_key; });

  CountWarnings counts;
  if (session_dropped) counts.filters.push_back(fmt::format("정규장 밖 행 {}개를 제외했어요.", session_dropped));
  // finish consumes the run, so nothing may read it afterwards; the counts are gathered before
  // this.
  return std::move(run).finish({"KR", request.symbol, "KRX", "Asia/Seoul", "regular", "1m", "kiwoom_kr_minute", true},
                               std::move(counts));
}

}  // namespace priceloom::brokers::kiwoom
