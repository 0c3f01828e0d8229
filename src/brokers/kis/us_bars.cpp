/*
 * Collects US minute bars of a chosen interval from the KIS overseas chart, paging back in time
 * with a date-and-time key. fetch_bars resolves the symbol and exchange, starts at the midnight
 * after the trading date, or with an empty key when no date is given, and lets FetchRun drive the
 * page step. Each page is parsed by parse_kis_us_row, shown to the walk whole, and then stripped
 * of rows after the date or outside regular hours. The two drop counters live outside the step, so
 * they add up over the pages and become warnings when finish builds the dataset.
 */
#include "brokers/kis/us_bars.h"

#include <fmt/format.h>

#include "brokers/kis/venues.h"
#include "platform/pytext.h"

namespace priceloom::brokers::kis {

using bars::BarDataset;
using bars::BarRequest;
using bars::CapabilityLists;
using bars::CountWarnings;
using bars::FetchRun;
using bars::NormalizedBar;
using bars::ProviderCapabilities;
using bars::RowPrices;
using bars::SUPPORTED_INTERVALS;
using bars::WalkRow;
using bars::broker_bar;
using bars::check_interval;
using bars::check_market;
using bars::check_session;
using bars::compact_date;
using bars::compact_datetime;
using bars::field_of;
using bars::frame_capabilities;
using bars::interval_minutes;
using bars::price_of;
using bars::read_compact_minute;
using bars::walk_row;
using bars::whole_number;
using bars::within_regular_session;
using calendar::Moment;

namespace {

constexpr const char* US_MINUTE_PATH = "/uapi/overseas-price/v1/quotations/inquire-time-itemchartprice";
constexpr const char* US_MINUTE_TR_ID = "HHDFS76950200";
constexpr calendar::TimeOfDay US_REGULAR_OPEN{9, 30};
constexpr calendar::TimeOfDay US_REGULAR_CLOSE{16, 0};

// Built once from the names in SUPPORTED_INTERVALS, so the advertised list follows that table.
const std::vector<std::string>& us_native_intervals() {
  static const std::vector<std::string> names = [] {
    std::vector<std::string> out;
    for (const auto& [name, minutes] : SUPPORTED_INTERVALS) out.emplace_back(name);
    return out;
  }();
  return names;
}

// KEYB of the moment one bar before `at`
std::string keyb_before(const Moment& at, int minutes) {
  // The step is one bar, not one minute: 09:30 at 5 minutes gives 09:25. Working on the instant
  // lets it cross midnight into the day before.
  return compact_datetime(Moment{at.instant - std::chrono::minutes{minutes}, at.zone});
}

}  // namespace

std::optional<NormalizedBar> parse_kis_us_row(const Json& row, int minutes, const std::string& interval) {
  const Json &day = field_of(row, "xymd"), &time = field_of(row, "xhms");
  // Both parts are required; there is no trading date to fall back on as in the Korean parser.
  if (day.is_null() || time.is_null()) return std::nullopt;
  // The two texts are joined and read as New York time, which becomes the bar's start.
  auto start = read_compact_minute(pytext::py_str(day) + pytext::py_str(time), calendar::ET());
  auto open = price_of(row, "open"), high = price_of(row, "high"), low = price_of(row, "low"),
       close = price_of(row, "last");
  auto volume = whole_number(field_of(row, "evol"));
  if (!start || !open || !high || !low || !close || !volume) return std::nullopt;
  return broker_bar(*start, minutes, interval, RowPrices{*open, *high, *low, *close}, *volume);
}

ProviderCapabilities KisOverseasProvider::capabilities(const std::string& profile) const {
  static const CapabilityLists lists{PROVIDER_ID,           {"US"},  {"NYS", "NAS", "AMS"},
                                     us_native_intervals(), {"1m"},  KIS_US_MAX_ROWS_PER_CALL,
                                     true};
  return frame_capabilities(lists, profile);
}

BarDataset KisOverseasProvider::fetch_bars(const BarRequest& request) const {
  const std::optional<int> minutes = interval_minutes(request.interval);
  // minutes is dereferenced further down, so an unknown interval has to be turned away here.
  check_interval(request, minutes.has_value(), "cobalt_us_bars가 지원하지 않는 interval: ");
  check_market(request, "US", "cobalt_us_bars는 US 전용입니다: ");
  check_session(request);
  // The resolved names go into the query, while finish reports the symbol as it was requested.
  const auto [exchange_name, symbol_name] =
      resolve_us_symbol(request.symbol, request.venue, UsSymbolOptions{request.session});
  // plain copies: the lambdas below may not capture structured bindings (C++20 as clang 14 reads it)
  const std::string exchange = exchange_name, kis_symbol = symbol_name;

  const std::optional<Day> anchor = request.trading_date;
  std::string keyb;
  // The key is midnight after the date, so the whole day lies before it: 2024-01-31 gives
  // "20240201000000". Going through sys_days carries the month over.
  if (anchor) keyb = compact_date(Day{date::sys_days{*anchor} + date::days{1}}) + "000000";
  std::size_t out_of_session = 0, after_date = 0;
  FetchRun run = start(request);
  run.set_page_size(KIS_US_MAX_ROWS_PER_CALL);

  run.run(
      [&] {
        auto answer = run.request<KisApiError>(
            [&] {
              return client().request("GET", US_MINUTE_PATH, US_MINUTE_TR_ID,
                                      http::Fields{{"AUTH", ""},
                                                   {"EXCD", exchange},
                                                   {"SYMB", kis_symbol},
                                                   {"NMIN", std::to_string(*minutes)},
                                                   {"PINC", "1"},
                                                   {"NEXT", keyb.empty() ? "" : "1"},
                                                   {"NREC", std::to_string(KIS_US_MAX_ROWS_PER_CALL)},
                                                   {"FILL", ""},
                                                   {"KEYB", keyb}});
            },
            keyb);
        if (!answer) return false;
        const Json& rt_cd = field_of(*answer, "rt_cd");
        // A missing code becomes an empty text, which is not "0" and so fails as well.
        if ((rt_cd.is_null() ? std::string() : pytext::py_str(rt_cd)) != "0") {
          run.failure_code<KisApiError>(keyb);
          return false;
        }
        const Json& rows = field_of(*answer, "output2");
        if (!pytext::truthy(rows)) {
          run.empty_page();
          return false;
        }

        std::vector<NormalizedBar> parsed;
        if (rows.is_array()) {
          for (const Json& row : rows) {
            if (auto bar = parse_kis_us_row(row, *minutes, request.interval)) {
              parsed.push_back(std::move(*bar));
            } else {
              run.count_unreadable_row();
            }
          }
        } else {
          run.count_unreadable_row();  // rows that are no list: nothing readable
        }
        // Tested before the filters: a page holding nothing but rows outside the session was still
        // readable, and paging can go on past it to earlier bars.
        if (parsed.empty()) {
          run.unreadable_page<KisApiError>(keyb);
          return false;
        }

        // the page goes on from its last row, newest first
        const Moment last_at = parsed.back().start_at;
        std::vector<WalkRow> walked;
        // Built from all parsed bars, and before the loop below moves them out. Without the
        // filtered rows the walk would misjudge how far the page went.
        for (const auto& bar : parsed) walked.push_back(walk_row(bar.start_at, anchor));
        std::vector<NormalizedBar> page;
        for (auto& bar : parsed) {
          // Only later days are dropped here; earlier ones go on to the session test. A row that
          // is both too late and out of session is counted once, as after the date.
          if (anchor && bar.start_at.day() > *anchor) {
            ++after_date;
            continue;
          }
          if (!within_regular_session("US", bar.start_at, US_REGULAR_OPEN, US_REGULAR_CLOSE)) {
            ++out_of_session;
            continue;
          }
          page.push_back(std::move(bar));
        }

        // No progress means the next key would lead nowhere new, so the step warns, keeps the
        // page's bars and ends.
        if (!run.walk(walked, rows.size())) {
          run.stop_with_warning("KEYB가 진행되지 않아 pagination을 중단했어요.");
          run.accept(std::move(page));
          return false;
        }
        // The page may be empty here, when the filters took every row; the next key comes from
        // last_at, which was read before filtering.
        run.accept(std::move(page));
        if (run.walk_done()) return false;
        // a row before the open that ends the page is confirmed from the day's own last row
        keyb = keyb_before(run.confirming() ? *run.day_end() : last_at, *minutes);
        return true;
      },
      [&] { return run.frontier() ? std::optional<std::string>(keyb) : std::nullopt; });

  // A counter left at zero adds no message, so an unfiltered fetch carries neither of these
  // warnings.
  CountWarnings counts;
  if (out_of_session) counts.filters.push_back(fmt::format("정규장 세션 밖 행 {}개를 제외했어요.", out_of_session));
  if (after_date) counts.filters.push_back(fmt::format("기준일 이후 행 {}개를 제외했어요.", after_date));
  // The run is given up here, so the counters have to be turned into messages before this call.
  return std::move(run).finish(
      {"US", request.symbol, exchange, "America/New_York", request.session, request.interval, "overseas_minute", false},
      std::move(counts));
}

}  // namespace priceloom::brokers::kis
