/*
 * Collects one-minute bars of one trading day by asking the KIS minute chart for page after page,
 * from the session close back in time. fetch_bars checks the request, then gives FetchRun a page
 * step and a cursor getter that share one cursor string. The step sends the request, sets rows of
 * other days aside, turns the rest into bars through parse_kis_kr_row and moves the cursor to the
 * minute before the last bar. Accepted bars, unreadable counts and the walk's position gather in
 * the run, and finish, called last, turns them into the dataset.
 */
#include "brokers/kis/kr_bars.h"

#include <fmt/format.h>

#include "platform/pytext.h"

namespace priceloom::brokers::kis {

using bars::BarDataset;
using bars::BarRequest;
using bars::CapabilityLists;
using bars::FetchRun;
using bars::NormalizedBar;
using bars::ProviderCapabilities;
using bars::RowDay;
using bars::RowPrices;
using bars::WalkRow;
using bars::broker_bar;
using bars::check_interval;
using bars::check_market;
using bars::check_session;
using bars::check_trading_date;
using bars::compact_date;
using bars::compact_time;
using bars::field_of;
using bars::frame_capabilities;
using bars::price_of;
using bars::read_compact_minute;
using bars::regular_hours;
using bars::row_day_text;
using bars::walk_row;
using bars::whole_number;
using calendar::Moment;

namespace {

constexpr const char* KR_MINUTE_PATH = "/uapi/domestic-stock/v1/quotations/inquire-time-dailychartprice";
constexpr const char* KR_MINUTE_TR_ID = "FHKST03010230";
// Hours handed to regular_hours as the usual session; the day's own close from its answer sets the
// first cursor.
constexpr calendar::TimeOfDay KR_SESSION_OPEN{9, 0};
constexpr calendar::TimeOfDay KR_SESSION_CLOSE{15, 30};
// the most rows one chart answer holds
constexpr std::size_t KIS_KR_PAGE_ROWS = 120;

// the row's date text, or the trading date when the row has none
std::string kr_row_date(const Json& row, const std::string& trading_date) {
  const Json& value = field_of(row, "stck_bsop_date");
  return pytext::truthy(value) ? pytext::py_str(value) : trading_date;
}

// the cursor of the page before `at`: "HHMMSS" one minute earlier
std::string minute_before(const Moment& at) {
  // The step is taken on the instant and the zone is kept, so 13:31 gives "133000".
  return compact_time(Moment{at.instant - std::chrono::minutes{1}, at.zone});
}

}  // namespace

std::optional<NormalizedBar> parse_kis_kr_row(const Json& row, const std::string& trading_date) {
  const Json& hour = field_of(row, "stck_cntg_hour");
  if (hour.is_null()) return std::nullopt;
  // Date and time are joined before reading, so "20240105" and "093000" become "20240105093000" in
  // Korean time.
  auto start = read_compact_minute(kr_row_date(row, trading_date) + pytext::py_str(hour), calendar::KST());
  auto open = price_of(row, "stck_oprc"), high = price_of(row, "stck_hgpr"), low = price_of(row, "stck_lwpr"),
       close = price_of(row, "stck_prpr");
  auto volume = whole_number(field_of(row, "cntg_vol"));
  // One field that does not read drops the whole row; no bar is built with a gap in it.
  if (!start || !open || !high || !low || !close || !volume) return std::nullopt;
  return broker_bar(*start, 1, "1m", RowPrices{*open, *high, *low, *close}, *volume);
}

ProviderCapabilities KisDomesticProvider::capabilities(const std::string& profile) const {
  static const CapabilityLists lists{PROVIDER_ID, {"KR"}, {"KRX"}, {"1m"}, {"1m"}, std::nullopt};
  return frame_capabilities(lists, profile);
}

BarDataset KisDomesticProvider::fetch_bars(const BarRequest& request) const {
  // The checks stay ahead of everything else: trading_date is dereferenced right after them.
  check_interval(request, request.interval == "1m", "cobalt_kr_bars은 1m 원천만 반환합니다. 요청 interval: ");
  check_market(request, "KR", "cobalt_kr_bars은 KR 전용입니다: ");
  check_session(request);
  check_trading_date(request);

  const std::string trading_date = compact_date(*request.trading_date);
  // the session's own close: a late-start day closes later
  const calendar::TimeOfDay close = regular_hours("KR", *request.trading_date, KR_SESSION_OPEN, KR_SESSION_CLOSE).second;
  // A close of 15:30 gives "153000", so the first page starts at the end of the session.
  std::string cursor = fmt::format("{:02}{:02}00", close.hour, close.minute);
  FetchRun run = start(request);
  run.set_page_size(KIS_KR_PAGE_ROWS);

  run.run(
      [&] {
        auto answer = run.request<KisApiError>(
            [&] {
              return client().request("GET", KR_MINUTE_PATH, KR_MINUTE_TR_ID,
                                      http::Fields{{"FID_COND_MRKT_DIV_CODE", "J"},
                                                   {"FID_INPUT_ISCD", request.symbol},
                                                   {"FID_INPUT_DATE_1", trading_date},
                                                   {"FID_INPUT_HOUR_1", cursor},
                                                   {"FID_PW_DATA_INCU_YN", "Y"},
                                                   {"FID_FAKE_TICK_INCU_YN", "N"}});
            },
            cursor);
        if (!answer) return false;
        const Json& rt_cd = field_of(*answer, "rt_cd");
        // A missing rt_cd counts as a failure just like a code other than "0".
        if (rt_cd.is_null() || pytext::py_str(rt_cd) != "0") {
          run.failure_code<KisApiError>(cursor);
          return false;
        }
        const Json& rows = field_of(*answer, "output2");
        if (!pytext::truthy(rows)) {
          run.empty_page();
          return false;
        }

        std::vector<NormalizedBar> page;
        std::vector<WalkRow> walked;
        std::size_t other_day = 0;
        if (rows.is_array()) {
          for (const Json& row : rows) {
            const std::string date = kr_row_date(row, trading_date);
            const Json& hour = field_of(row, "stck_cntg_hour");
            std::optional<Moment> at;
            if (!hour.is_null()) at = read_compact_minute(date + pytext::py_str(hour), calendar::KST());
            if (at) {
              // Rows of other days are noted for the walk too, ahead of the date filter below, so
              // it sees where the page really reached.
              walked.push_back(walk_row(*at, request.trading_date));
            } else if (auto day = row_day_text(date, trading_date); day && *day != RowDay::same) {
              // A row of another day whose time does not read still tells the walk its day; one of
              // the same day adds nothing here.
              walked.push_back({*day, std::nullopt});
            }
            if (date != trading_date) {
              ++other_day;
              continue;
            }
            if (auto bar = parse_kis_kr_row(row, trading_date)) {
              page.push_back(std::move(*bar));
            } else {
              run.count_unreadable_row();
            }
          }
        } else {
          run.count_unreadable_row();  // an answer whose rows are no list holds nothing readable
        }
        if (page.empty()) {
          // rows of other days only: past the open when they are of an earlier day
          if (other_day > 0 && run.unreadable_rows() == 0) {
            // With 120 rows of the day before and no unreadable count, the walk is told and paging
            // ends without an unreadable page.
            run.walk(walked, rows.size());
            return false;
          }
          run.unreadable_page<KisApiError>(cursor);
          return false;
        }

        // When the walk reports no progress, the bars at hand are still accepted, then paging
        // stops, so the same cursor is not requested again.
        if (!run.walk(walked, rows.is_array() ? rows.size() : 0)) {
          run.accept(std::move(page));
          run.stop_with_warning("cursor가 진행되지 않아 pagination을 중단했어요.");
          return false;
        }
        // the page goes on from its last row of the day, newest first: a stray row elsewhere on
        // it neither ends paging nor moves the cursor (the walk has marked it); a row before the
        // open that ends the page is confirmed from the day's own last row
        const Moment last_at = page.back().start_at;
        // last_at is copied out first because this call moves the page away.
        run.accept(std::move(page));
        if (run.walk_done()) return false;
        // A full page from 15:30 down to 13:31 holds 120 minutes, and the next request asks from
        // "133000". day_end() is dereferenced only while confirming() holds.
        cursor = minute_before(run.confirming() ? *run.day_end() : last_at);
        return true;
      },
      [&] { return std::optional<std::string>(cursor); });

  return std::move(run).finish({"KR", request.symbol, "KRX", "Asia/Seoul", "regular", "1m", "domestic_minute", true});
}

}  // namespace priceloom::brokers::kis
