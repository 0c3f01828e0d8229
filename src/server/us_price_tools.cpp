/*
 * Answers the US price tools: one quote, several quotes, a history of bars and a company profile.
 * Each handler checks the ticker text first, asks `us::` for the data, then builds a ReplyMeta
 * that says how current and how complete the answer is. The single-symbol handlers turn source
 * failures into tool errors, while the many-ticker one answers row by row and sums the rows up
 * into one status. The data is moved into the reply last, after the envelope has read what it
 * needs from it.
 */
#include "server/us_price_tools.h"

#include <algorithm>
#include <exception>
#include <map>
#include <string>
#include <vector>

#include "calendar/bourse_hours.h"
#include "platform/http.h"
#include "platform/pytext.h"
#include "server/reply.h"
#include "server/tool_common.h"
#include "us/wallst_feed.h"
#include "yahoo/client.h"

namespace priceloom::server {
namespace {

const std::vector<std::string> kPeriods{"1d", "5d", "1mo", "3mo", "6mo", "1y", "2y", "5y", "10y", "ytd", "max"};
// intraday() treats each entry but "1d", "1wk" and "1mo" as a bar within the day, and
// interval_length() reads the number of minutes off the rest apart from "1h", so a new interval
// must fit both.
const std::vector<std::string> kIntervals{"1m", "2m", "5m", "15m", "30m", "1h", "1d", "1wk", "1mo"};

std::string required_ticker(const Json& args) {
  return us_ticker_arg(args, "ticker", "티커를 입력해 주세요 (예: AAPL, MSFT, ^NDX).");
}

// The exchange's zone of a quote (005930.KS trades in Seoul), New York when Yahoo names none.
const date::time_zone* exchange_zone(const Json& info) {
  const Json name = info.is_object() ? info.value("exchangeTimezoneName", Json()) : Json();
  if (name.is_string()) {
    try {
      return zone(name.get<std::string>());
    } catch (const std::exception&) {
      // an unknown zone name: New York, as for the US listings
    }
  }
  return et_zone();
}

// The exchange day and moment of a quote's epoch seconds.
Json quote_day(const Json& quote_time, const date::time_zone* z = et_zone()) {
  // The zone decides the day: epoch 1700006400 is 09:00 on 2023-11-15 in Seoul but 19:00 on
  // 2023-11-14 in New York. A time that gives no day becomes null.
  auto d = us::epoch_to_day(quote_time, z);
  return d ? Json(format_iso_day(*d)) : Json(nullptr);
}
std::optional<std::string> quote_moment(const Json& quote_time, const date::time_zone* z) {
  // epoch_to_day doubles as the check of the value: the integer is read only after a day could be
  // made from it.
  if (!us::epoch_to_day(quote_time, z)) return std::nullopt;
  Instant t{std::chrono::seconds(quote_time.get<std::int64_t>())};
  return yahoo::Timestamp::in_zone(t, z).iso();
}

// Yahoo's marketState as the envelope's session word.
std::optional<std::string> session_of(const Json& market_state) {
  if (!market_state.is_string()) return std::nullopt;
  const std::string s = market_state.get<std::string>();
  if (s == "PRE") return "pre_market";
  if (s == "REGULAR") return "regular";
  if (s == "POST" || s == "POSTPOST") return "after_market";
  if (s == "CLOSED" || s == "PREPRE") return "closed";
  return std::nullopt;
}

// `snapshot` must be an object that holds `ticker` and `name`, null allowed: operator[] on a const
// Json does not add an absent key.
ReplyMeta quote_meta(const Json& snapshot, const date::time_zone* z) {
  ReplyMeta meta;
  meta.market = "US";
  // the snapshot's price is the regular market's; it is final only once that session ended
  meta.data_basis = std::string(snapshot.value("market_state", Json()) == "REGULAR" ? surface::BASIS_REALTIME
                                                                                    : surface::BASIS_LAST_CLOSE);
  meta.price_session = std::string(surface::PRICE_SESSION_REGULAR);
  meta.session = session_of(snapshot.value("market_state", Json()));
  meta.data_as_of = quote_day(snapshot.value("quote_time", Json()), z);
  if (snapshot["ticker"].is_string()) meta.entity.stock_code = snapshot["ticker"].get<std::string>();
  if (snapshot["name"].is_string()) meta.entity.name = snapshot["name"].get<std::string>();
  meta.provider = yahoo_provider(quote_moment(snapshot.value("quote_time", Json()), z));
  return meta;
}

mcp::ToolResult us_get_price(const Json& args) {
  std::string ticker = required_ticker(args);
  // the price snapshot of the raw quote, whose exchange zone dates it
  Json info = with_yahoo_errors([&] { return us::get_info_raw(ticker); });
  // Null is an answer, that the symbol is unknown, and not a failed request. with_yahoo_errors
  // lets it through, so it gets its own message and status here.
  if (info.is_null()) {
    throw mcp::ToolError("Yahoo Finance에 '" + ticker + "' 종목이 없어요. 티커를 확인해 주세요. (provider_status: entity_not_found)");
  }
  Json snapshot = us::quote_snapshot(info);
  ReplyMeta meta = quote_meta(snapshot, exchange_zone(info));
  // Here [] works on a mutable object, so an absent price reads as null too. The rest of the quote
  // is still sent, marked partial.
  if (snapshot["price"].is_null()) {
    meta.data_completeness = std::string(surface::PARTIAL);
    meta.warnings.push_back("Yahoo Finance 시세 응답에 현재가가 없어 price·change·change_percent는 비어 있어요. 잠시 후 다시 조회해 주세요.");
  }
  return json_reply(std::move(snapshot), meta);
}

mcp::ToolResult us_get_info(const Json& args) {
  std::string ticker = required_ticker(args);
  Json profile = with_yahoo_errors([&] { return us::get_info(ticker); });
  if (profile.is_null()) {
    throw mcp::ToolError("Yahoo Finance에 '" + ticker + "' 종목이 없어요. 티커를 확인해 주세요. (provider_status: entity_not_found)");
  }
  ReplyMeta meta;
  meta.market = "US";
  meta.data_basis = std::string(surface::BASIS_LAST_CLOSE);
  if (profile["ticker"].is_string()) meta.entity.stock_code = profile["ticker"].get<std::string>();
  if (profile["name"].is_string()) meta.entity.name = profile["name"].get<std::string>();
  meta.provider = yahoo_provider();
  return json_reply(std::move(profile), meta);
}

mcp::ToolResult us_get_multi_prices(const Json& args) {
  // One entry per element, in order, repeats included; Yahoo is asked once per ticker (its
  // symbols are the same in any case and around blanks). The cap counts the entries and is
  // checked before anything is sent.
  // a null element stands for a blank one: its own error row, never a reason to drop the list
  std::vector<Json> asked;
  if (args.contains("tickers") && args["tickers"].is_array()) {
    for (const auto& t : args["tickers"]) asked.push_back(t);
  }
  if (asked.size() > kMaxMultiPriceTickers)
    throw mcp::ToolError("us_get_multi_prices는 한 번에 tickers 항목 " + std::to_string(kMaxMultiPriceTickers) +
                         "개까지 조회할 수 있어요(같은 티커가 반복돼도 항목마다 세요). 목록을 나눠서 요청해 주세요.");
  // A blank or unusable entry names no symbol: it gets its own error row and nothing is sent
  // for it (an answer to it would read as a source's); the other entries are answered.
  std::vector<std::optional<std::string>> refused(asked.size());
  // For ["aapl", "", "AAPL", "MSFT"] this becomes ["aapl", "MSFT"] and `answer_of` holds 0, 0, 0,
  // 1. The second 0 is only the initial value: `refused[1]` is set, so it is never read.
  std::vector<std::string> tickers;      // distinct, trimmed, in the spelling first given
  std::vector<std::size_t> answer_of(asked.size());  // for each usable entry, its ticker's place in `tickers`
  std::map<std::string, std::size_t> place;
  std::size_t blanks = 0;
  std::vector<std::string> problems;
  for (std::size_t i = 0; i < asked.size(); ++i) {
    // An element that is not a string, null or a number alike, is read as "" and so gets the blank
    // row.
    UsTickerText read = read_us_ticker(asked[i].is_string() ? asked[i].get<std::string>() : std::string());
    if (read.blank() || read.problem) {
      refused[i] = read.blank() ? std::string("빈 항목이라 조회하지 않았어요. 티커를 넣어 주세요 (예: AAPL).")
                                : *read.problem;
      if (read.blank()) ++blanks;
      if (problems.size() < 3) problems.push_back(std::to_string(i + 1) + "번째 항목: " + *refused[i]);
      continue;
    }
    // `tickers.size()` is the index a new ticker is about to take, so `place` and `tickers` must
    // grow together. For a repeat, try_emplace leaves the first index in place and returns it.
    auto [it, fresh] = place.try_emplace(pytext::upper(read.ticker), tickers.size());
    if (fresh) tickers.push_back(read.ticker);
    answer_of[i] = it->second;
  }
  if (tickers.empty()) {
    // An empty or absent list gives 0 == 0 and gets the same request for input as a list of
    // blanks.
    if (blanks == asked.size()) throw mcp::ToolError("tickers에 티커를 하나 이상 넣어 주세요 (예: [\"AAPL\", \"MSFT\"]).");
    throw mcp::ToolError("tickers에 조회할 수 있는 티커가 없어요. " + pytext::join(problems, " "));
  }
  const std::size_t sent = static_cast<std::size_t>(std::count(refused.begin(), refused.end(), std::nullopt));
  // Called without with_yahoo_errors: a ticker's failure is read from the `error` field of its
  // row. The rows must come back in the order of `tickers`, one for each, because `answer_of`
  // indexes them.
  const Json distinct = us::get_multi_prices(tickers);
  Json results = Json::array();
  for (std::size_t i = 0; i < asked.size(); ++i) {
    if (refused[i]) {
      results.push_back(Json{{"ticker", asked[i]}, {"error", *refused[i]}});
      continue;
    }
    // A copy, since repeated entries share one answer and an error row takes the spelling of its
    // own entry.
    Json entry = distinct.at(answer_of[i]);
    // an error row names the ticker as this entry gave it
    if (entry.is_object() && entry.contains("error")) entry["ticker"] = asked[i];
    results.push_back(std::move(entry));
  }
  std::size_t failed = 0, not_found = 0, rate_limited = 0, priceless = 0;
  bool realtime = false;
  std::optional<std::string> latest_day;
  for (const auto& r : results) {
    if (r.contains("error")) {
      ++failed;
      const std::string text = r["error"].is_string() ? r["error"].get<std::string>() : std::string();
      // These two tests depend on the exact wording of the error text; a change there would make
      // an all-failed reply say "provider_unavailable" instead. The Korean refusals written above
      // match neither.
      if (text == "not found") ++not_found;
      if (text.rfind("YahooRateLimitError:", 0) == 0) ++rate_limited;
      continue;
    }
    // a row without its price is no whole answer, whatever else it holds
    if (r.value("price", Json()).is_null()) ++priceless;
    if (r.value("market_state", Json()) == "REGULAR") realtime = true;
    Json d = quote_day(r.value("quote_time", Json()));
    // ISO dates compare as text in date order, "2024-01-09" before "2024-01-10", so the latest day
    // needs no parsing.
    if (d.is_string() && (!latest_day || d.get<std::string>() > *latest_day)) latest_day = d.get<std::string>();
  }
  ReplyMeta meta;
  meta.market = "US";
  meta.data_basis = std::string(realtime ? surface::BASIS_REALTIME : surface::BASIS_LAST_CLOSE);
  meta.price_session = std::string(surface::PRICE_SESSION_REGULAR);
  meta.data_as_of = latest_day ? Json(*latest_day) : Json(nullptr);
  // Rows without a price lower the reply to partial, never to none: three rows with no error and
  // no price still give partial. `results` is not empty here, since an input without a usable
  // ticker was refused above.
  meta.data_completeness = std::string(failed + priceless == 0        ? surface::COMPLETE
                                       : failed == results.size() ? surface::NONE
                                                                  : surface::PARTIAL);
  if (failed > 0) {
    meta.warnings.push_back(std::to_string(failed) + "개 티커는 시세를 가져오지 못했어요. 각 항목의 error를 확인해 주세요.");
  }
  if (priceless > 0) {
    meta.warnings.push_back(std::to_string(priceless) +
                            "개 티커는 Yahoo Finance 시세 응답에 현재가가 없어 price·change·change_percent가 비어 있어요. "
                            "잠시 후 다시 조회해 주세요.");
  }
  surface::ProviderArgs provider = yahoo_provider();
  if (failed == results.size()) {
    // the entries refused before asking say nothing of the source
    const std::size_t unanswered = failed - (asked.size() - sent);
    provider.provider_status =
        rate_limited > 0 ? "rate_limited" : (not_found == unanswered ? "entity_not_found" : "provider_unavailable");
  } else if (failed + priceless > 0) {
    provider.provider_status = "partial";
  }
  meta.provider = provider;
  return json_reply(Json{{"results", std::move(results)}}, meta);
}

bool intraday(std::string_view interval) { return interval != "1d" && interval != "1wk" && interval != "1mo"; }

std::chrono::minutes interval_length(std::string_view interval) {
  // The unit letter is not read below, so "1h" must be answered first or it would count as one
  // minute. "15m" gives 1, then 1 * 10 + 5 = 15.
  if (interval == "1h") return std::chrono::minutes(60);
  int n = 0;
  for (char c : interval) {
    if (c < '0' || c > '9') break;
    n = n * 10 + (c - '0');
  }
  return std::chrono::minutes(std::max(1, n));
}

// Whether the series' last bar is still being traded.
bool last_bar_in_progress(const Json& last, std::string_view interval) {
  Instant now = clock().now();
  if (intraday(interval)) {
    auto it = last.find("datetime");
    if (it == last.end() || !it->is_string()) return false;
    auto read = calendar::parse_iso_datetime(it->get<std::string>());
    // Without an offset the label names no definite moment, so the bar is not claimed to be in
    // progress.
    if (!read || !read->utc_offset) return false;
    // A 5-minute bar stamped 10:30 ends at 10:35: it is in progress at 10:33 and no longer at
    // 10:35 itself, since the comparison is strict.
    return read->moment().instant + interval_length(interval) > now;
  }
  auto day = us::row_day(last);
  if (!day) return false;
  std::string_view timeframe = interval == "1wk" ? "week" : (interval == "1mo" ? "month" : "day");
  auto closed = calendar::us_calendar().is_period_closed(*day, timeframe, now);
  return closed.has_value() && !*closed;
}

mcp::ToolResult us_get_history(const Json& args) {
  std::string ticker = required_ticker(args);
  std::string period = args.value("period", std::string("1mo"));
  std::string interval = args.value("interval", std::string("1d"));
  bool prepost = args.value("prepost", false);
  std::string start = pytext::strip(args.value("start", std::string()));
  std::string end = pytext::strip(args.value("end", std::string()));
  Json rows = with_yahoo_errors([&] { return us::get_history(ticker, period, interval, prepost, start, end); });

  ReplyMeta meta;
  meta.market = "US";
  meta.data_basis = std::string(surface::BASIS_LAST_CLOSE);
  // `prepost` counts for intraday bars alone; longer bars are labelled regular even when it was
  // asked for.
  meta.price_session = std::string(intraday(interval) && prepost ? surface::PRICE_SESSION_REGULAR_AND_AFTER
                                                                 : surface::PRICE_SESSION_REGULAR);
  // A start replaces the period: start "2024-01-02" without an end gives "2024-01-02~".
  meta.data_period = start.empty() ? period : start + "~" + end;
  meta.entity.stock_code = us::normalize_ticker(ticker);
  meta.provider = yahoo_provider();
  meta.provider->requested_interval = interval;
  if (rows.empty()) {
    meta.data_completeness = std::string(surface::NONE);
  } else {
    // `last` refers into `rows` and must not be used once `rows` is moved into `data` below.
    const Json& last = rows.back();
    Json label = last.contains("date") ? last["date"] : last.value("datetime", Json());
    // The first ten characters are the day in either form of label: "2024-03-08T09:30:00-05:00"
    // gives "2024-03-08".
    meta.data_as_of = label.is_string() ? Json(pytext::slice(label.get<std::string>(), 0, 10)) : Json(nullptr);
    if (last_bar_in_progress(last, interval)) meta.data_basis = std::string(surface::BASIS_IN_PROGRESS_BAR);
    if (us::has_missing_tail(rows) || us::has_unfilled_close(rows)) {
      // the quality annotation in the rows tells which bar and why
      meta.data_completeness = std::string(surface::PARTIAL);
      meta.coverage = Json{{"coverage_complete", false}, {"reason", "incomplete_tail"}};
    }
  }
  Json data{{"ticker", us::normalize_ticker(ticker)}, {"interval", interval}, {"rows", std::move(rows)}};
  return json_reply(std::move(data), meta);
}

}  // namespace

// mark_call_limits() also goes by these names: it pages us_get_history and us_get_multi_prices,
// and queues tools by the "us_" prefix. A renamed tool must be changed there too.
void register_us_price_tools(mcp::Server& server) {
  server.add_tool(mcp::Tool{
      "us_get_price",
      "미국 주식·ETF·지수의 현재가(정규장 기준) 한 종목. / One US quote (regular market): price, change, day range, volume.",
      mcp::SchemaBuilder("us_get_price").required("ticker", "string", "US ticker, e.g. AAPL, BRK.B, ^NDX").build(),
      std::nullopt, us_get_price});
  // The defaults in this schema repeat those us_get_history falls back to: "1mo", "1d", false and
  // empty dates. Change both together, or the listing would describe a different call from the one
  // that runs.
  server.add_tool(mcp::Tool{
      "us_get_history",
      "미국 종목의 일·주·월·분봉 시세(비수정 가격)와 품질 표시(_quality). / US price history with per-bar quality notes.",
      mcp::SchemaBuilder("us_get_history")
          .required("ticker", "string", "US ticker, e.g. AAPL")
          .choice("period", kPeriods, Json("1mo"), "span back from today; ignored when start is given")
          .choice("interval", kIntervals, Json("1d"), "bar length")
          .optional("prepost", "boolean", false, "include pre- and after-market bars (intraday only)")
          .optional("start", "string", "", "first day YYYY-MM-DD")
          .optional("end", "string", "", "day YYYY-MM-DD the range stops before (exclusive); needs start")
          .build(),
      std::nullopt, us_get_history});
  server.add_tool(mcp::Tool{
      "us_get_multi_prices",
      "여러 미국 티커의 현재가를 한 번에. / Quotes of several US tickers in one call.",
      mcp::SchemaBuilder("us_get_multi_prices").array("tickers", "string", std::nullopt, false, "US tickers").build(),
      std::nullopt, us_get_multi_prices});
  // a null entry is answered with its own row like a blank one; the listing shows texts only
  server.accept_null_items("us_get_multi_prices", "tickers");
  server.add_tool(mcp::Tool{
      "us_get_info",
      "미국 기업 개요(섹터, 업종, 시가총액, 직원 수, 사업 설명). / US company profile.",
      mcp::SchemaBuilder("us_get_info").required("ticker", "string", "US ticker, e.g. MSFT").build(), std::nullopt,
      us_get_info});
}

}  // namespace priceloom::server
