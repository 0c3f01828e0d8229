/*
 * Collects the regular-session minute bars of one US trading day by paging backwards through Toss
 * candle answers. fetch_bars checks the request, sets the `before` bound to the day's last second
 * and gives FetchRun a step that handles one page. That step parses each candle, sorts it by day
 * and session, hands the kept bars to the run and moves the bound. The bound, the count of
 * out-of-session rows and the seen-rows flag outlive a single page, and the last two decide which
 * warnings go with the finished dataset.
 */
#include "brokers/toss/bars.h"

#include <fmt/format.h>

#include "platform/pytext.h"

namespace priceloom::brokers::toss {

using bars::BarDataset;
using bars::BarRequest;
using bars::CapabilityLists;
using bars::CountWarnings;
using bars::FetchRun;
using bars::NormalizedBar;
using bars::ProviderCapabilities;
using bars::RowPrices;
using bars::WalkRow;
using bars::broker_bar;
using bars::check_interval;
using bars::check_session;
using bars::check_trading_date;
using bars::field_of;
using bars::frame_capabilities;
using bars::price_of;
using bars::walk_row;
using bars::whole_number_text;
using bars::within_regular_session;
using calendar::Moment;

namespace {

constexpr const char* CANDLES_ENDPOINT = "candles";

// `day` at 23:59:59 in the market's zone, with the offset of that date: 2026-01-15T23:59:59-05:00
std::string day_end_bound(const TossMarket& market, Day day) {
  // `before` is inclusive, so this second still admits the day's last minute and nothing of the
  // next day.
  const LocalTime last_second{date::local_days{day}.time_since_epoch() + std::chrono::hours{23} +
                              std::chrono::minutes{59} + std::chrono::seconds{59}};
  return calendar::iso_seconds(calendar::at_local(market.tz, last_second));
}

}  // namespace

const TossMarket* toss_market(std::string_view market) {
  // Static, so the pointer handed out stays valid after the call; the table keeps ownership.
  static const TossMarket markets[] = {
      {"KR", calendar::KST(), "Asia/Seoul", {9, 0}, {15, 30}, "KRW"},
      {"US", calendar::ET(), "America/New_York", {9, 30}, {16, 0}, "USD"},
  };
  for (const auto& row : markets)
    if (row.market == market) return &row;
  return nullptr;
}

std::optional<NormalizedBar> parse_toss_candle(const Json& candle, const TossMarket& market) {
  const Json& currency = field_of(candle, "currency");
  // Currency is tested ahead of the prices, so a candle quoted in KRW can never enter a USD
  // series.
  if (currency.is_null() || pytext::py_str(currency) != market.currency) return std::nullopt;
  const Json& stamp = field_of(candle, "timestamp");
  if (stamp.is_null()) return std::nullopt;
  auto read = calendar::parse_iso_datetime(pytext::py_str(stamp));
  // Text without an offset is refused because IsoDateTime::moment() would read it as Seoul time,
  // putting a New York bar 13 or 14 hours off.
  if (!read || !read->utc_offset) return std::nullopt;
  // Worked example for the US row: 2026-01-15T23:31:20+09:00 is 09:31:20 in New York, and the
  // floor below makes the bar start at 09:31.
  const Moment at = read->moment().in(market.tz);
  // seconds and fractions off the market's wall clock (every offset of these zones is whole minutes)
  const Moment start{date::floor<std::chrono::minutes>(at.instant), market.tz};
  auto open = price_of(candle, "openPrice"), high = price_of(candle, "highPrice"), low = price_of(candle, "lowPrice"),
       close = price_of(candle, "closePrice");
  auto volume = whole_number_text(field_of(candle, "volume"));
  if (!open || !high || !low || !close || !volume) return std::nullopt;
  return broker_bar(start, 1, "1m", RowPrices{*open, *high, *low, *close}, *volume);
}

ProviderCapabilities TossBarProvider::capabilities(const std::string& profile) const {
  static const CapabilityLists lists{PROVIDER_ID, {"US"}, {"NYS", "NAS", "AMS"}, {"1m"}, {"1m"}, TOSS_PAGE_SIZE};
  return frame_capabilities(lists, profile);
}

BarDataset TossBarProvider::fetch_bars(const BarRequest& request) const {
  check_interval(request, request.interval == "1m", "jade_bars는 1m 원천만 반환합니다. 요청 interval: ");
  // Refused by name before the lookup, since toss_market does have a KR row and would let the
  // request through.
  if (request.market == "KR") throw TossApiError("unsupported");
  const TossMarket* market = toss_market(request.market);
  if (!market) throw InvalidValueError("jade_bars가 지원하지 않는 시장: " + request.market);
  check_session(request);
  check_trading_date(request);

  // Dereferenced with no test of its own, so the date must be present by this point; keep the
  // checks above ahead of it.
  const Day trading_day = *request.trading_date;
  std::string before = day_end_bound(*market, trading_day);
  std::size_t session_dropped = 0;
  bool saw_rows = false;
  FetchRun run = start(request);
  run.set_page_size(TOSS_PAGE_SIZE);

  // The first callback handles one page and returns true to ask for another. Each path that
  // returns false leaves `before` at the bound of the page just handled; only the final path moves
  // it. The second callback reports the current bound.
  run.run(
      [&] {
        const std::string cursor = before;
        auto answer = run.request<TossApiError>(
            [&] {
              return client().request(CANDLES_ENDPOINT, http::Fields{{"symbol", request.symbol},
                                                                      {"interval", "1m"},
                                                                      {"count", std::to_string(TOSS_PAGE_SIZE)},
                                                                      {"before", cursor},
                                                                      {"adjusted", "false"}});
            },
            cursor);
        if (!answer) return false;
        const Json& result = field_of(*answer, "result");
        if (!result.is_object()) {
          run.unreadable_page<TossApiError>(cursor, "페이지 {} 응답을 해석하지 못했어요. 이미 받은 구간만 돌려줘요.");
          return false;
        }
        const Json& candles = field_of(result, "candles");
        // A null or empty candle list is an ordinary end of data, whereas a non-empty value of the
        // wrong shape throws just below.
        if (!pytext::truthy(candles)) {
          run.empty_page();
          return false;
        }
        // a candle list that is no list of objects cannot be read at all
        if (!candles.is_array()) throw TossApiError("source_parse_error");
        // The whole list is checked before any candle is parsed, so a malformed page adds nothing
        // to the counts or bars.
        for (const Json& candle : candles)
          if (!candle.is_object()) throw TossApiError("source_parse_error");
        // Set even if no candle of the page turns out readable; the out-of-range warning at the
        // end needs to know that rows did arrive.
        saw_rows = true;

        std::vector<NormalizedBar> page;
        std::vector<WalkRow> walked;
        std::size_t earlier_day = 0;
        for (const Json& candle : candles) {
          auto bar = parse_toss_candle(candle, *market);
          if (!bar) {
            run.count_unreadable_row();
            continue;
          }
          // Recorded before the day and session filters, so the walk also sees the candles that
          // are then dropped. Unreadable candles are missing from this list, which is why the walk
          // is given the full row count as well.
          walked.push_back(walk_row(bar->start_at, trading_day));
          const Day day = bar->start_at.day();
          // Candles of other days are skipped without a warning; the earlier ones are counted only
          // to show that the page reached past the day.
          if (day != trading_day) {
            if (day < trading_day) ++earlier_day;
            continue;
          }
          if (!within_regular_session(market->market, bar->start_at, market->open, market->close)) {
            ++session_dropped;
            continue;
          }
          page.push_back(std::move(*bar));
        }
        // When the walk refuses the page, its usable bars are still accepted before the run stops,
        // so the caller gets them along with the warning.
        if (!run.walk(walked, candles.size())) {
          run.accept(std::move(page));
          run.stop_with_warning("nextBefore가 앞 페이지에서 이어지지 않아 조회를 멈췄어요.");
          return false;
        }
        // True only when each row was unreadable or belonged to a later day, so the page gave
        // neither bars nor a sign of having reached the day.
        if (page.empty() && earlier_day == 0 && session_dropped == 0) {
          // nothing but later-day candles on the first page is no failure
          if (run.accepted() == 0 && run.unreadable_rows() == 0) return false;
          run.unreadable_page<TossApiError>(cursor);
          return false;
        }
        // Accepted before asking whether the walk is done, otherwise the bars of the last page
        // would be lost.
        run.accept(std::move(page));
        if (run.walk_done()) return false;
        // Tested even while confirming, so an absent nextBefore ends the run either way. While
        // confirming, its value is replaced by one second below the day's end candle: 15:59:00
        // gives a bound of 15:58:59.
        const Json& next = field_of(result, "nextBefore");
        if (!pytext::truthy(next)) {
          run.no_more_pages();
          return false;
        }
        // A candle before the open that ends the page is confirmed from just below the day's own
        // last candle: nextBefore would go on from the stray candle and skip what lies between.
        before = run.confirming() ? calendar::iso_seconds(Moment{run.day_end()->instant - std::chrono::seconds{1},
                                                                 market->tz})
                                  : pytext::py_str(next);
        return true;
      },
      [&] { return std::optional<std::string>(before); });

  CountWarnings counts;
  // Needs all three: rows arrived, none was kept, and the run is complete. A run cut short proves
  // nothing about what Toss offers for the day.
  if (saw_rows && run.accepted() == 0 && run.complete())
    counts.leading.push_back("기준일 " + format_iso_day(trading_day) + " 데이터가 토스 제공 범위 밖이에요.");
  if (session_dropped) counts.filters.push_back(fmt::format("정규장 밖 행 {}개를 제외했어요.", session_dropped));
  // Both the run and the counts are moved from here, so neither may be read afterwards.
  return std::move(run).finish({request.market, request.symbol, request.venue, std::string(market->tz_name), "regular",
                                "1m", "toss_candles", true},
                               std::move(counts));
}

}  // namespace priceloom::brokers::toss
