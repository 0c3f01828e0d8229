/*
 * Answers tool calls about US stocks, funds and the market from Yahoo data. A handler reads its
 * JSON arguments, runs a us:: operation inside with_yahoo_errors, and hands the resulting payload
 * with a ReplyMeta to json_reply. require_known and refuse_error_record sit between the fetch and
 * the first field read, so a null or an error record ends the call as mcp::ToolError instead of
 * passing for an empty result. us_meta makes the base ReplyMeta, which handlers refine with an
 * as-of date, completeness and warnings. register_us_research_tools ties the handlers to public
 * names and argument schemas; the handlers themselves keep no state between calls.
 */
#include "server/us_research_tools.h"

#include <exception>
#include <functional>
#include <string>
#include <vector>

#include "platform/cache.h"
#include "platform/http.h"
#include "platform/particle.h"
#include "platform/pytext.h"
#include "server/reply.h"
#include "server/tool_common.h"
#include "us/wallst_feed.h"
#include "us/wallst_feed_research.h"
#include "yahoo/client.h"

namespace priceloom::server {
namespace {

// A missing key and a blank value end the same way, because the fallback is an empty string and
// stripping comes before the test. The hint becomes the whole error message, so it has to tell the
// user what to type.
std::string required_text(const Json& args, const char* name, const char* hint) {
  std::string t = pytext::strip(args.value(name, std::string()));
  if (t.empty()) throw mcp::ToolError(hint);
  return t;
}

// Keeps the argument name and the Korean prompt in one place, so the ticker handlers read and
// refuse a ticker alike.
std::string ticker_of(const Json& args) { return us_ticker_arg(args, "ticker", "티커를 입력해 주세요 (예: AAPL, MSFT)."); }

// Missing and null both give the fallback, so a client may send an explicit null for an optional
// number. A float is cut toward zero (10.9 becomes 10), while a string such as "10" or a boolean
// is refused. No range is checked here: zero and negative values go on to the operation.
std::int64_t int_arg(const Json& args, const char* name, std::int64_t fallback) {
  auto it = args.find(name);
  if (it == args.end() || it->is_null()) return fallback;
  if (it->is_number_integer()) return it->get<std::int64_t>();
  if (it->is_number_float()) return static_cast<std::int64_t>(it->get<double>());
  throw mcp::ToolError(with_particle(name, "은/는") + " 정수여야 해요.");
}

// Null from an operation: Yahoo does not know the symbol.
void require_known(const Json& data, const std::string& ticker) {
  if (data.is_null()) {
    // The throw happens before a ReplyMeta exists, so the provider status has to travel inside the
    // message text.
    throw mcp::ToolError("Yahoo Finance에 '" + ticker +
                         "' 종목 데이터가 없어요. 티커를 확인해 주세요. (provider_status: entity_not_found)");
  }
}

// An error record of an operation is a failed call, not a result.
void refuse_error_record(const Json& data) {
  // The size test matters: {"error": "x"} is refused, but an object that carries an error beside
  // real fields passes through as a result. A null or an array passes too, which is why handlers
  // that can meet null call require_known first.
  if (data.is_object() && data.size() == 1 && data.contains("error")) {
    const Json& e = data["error"];
    throw mcp::ToolError(e.is_string() ? e.get<std::string>() : pytext::py_str(e));
  }
}

// The provider is filled in on each path, and paged_meta and news rely on that when they write
// through meta.provider. With the default null data the entity stays unset, as it does for
// market-wide tools; ticker and name are copied only when they are strings.
ReplyMeta us_meta(std::string_view basis, const Json& data = nullptr) {
  ReplyMeta meta;
  meta.market = "US";
  meta.data_basis = std::string(basis);
  meta.provider = yahoo_provider();
  if (data.is_object()) {
    if (data.contains("ticker") && data["ticker"].is_string()) meta.entity.stock_code = data["ticker"].get<std::string>();
    if (data.contains("name") && data["name"].is_string()) meta.entity.name = data["name"].get<std::string>();
  }
  return meta;
}

// Live quotes: realtime while the US market trades, the last close otherwise.
std::string_view quote_basis() {
  // Evaluated when the meta is built, which in its callers comes after the fetch, so the label
  // follows the market state at reply time.
  return cache::market_open(cache::Market::Us) ? surface::BASIS_REALTIME : surface::BASIS_LAST_CLOSE;
}

// Keeps data_as_of to a string or null: a number or an object in a date field counts as no date.
Json str_or_null(const Json& v) { return v.is_string() ? v : Json(nullptr); }

// ---- tools -----------------------------------------------------------------------------------

mcp::ToolResult financial_info(const Json& args) {
  std::string ticker = ticker_of(args);
  Json data = with_yahoo_errors([&] { return us::get_financial_info(ticker); });
  require_known(data, ticker);
  ReplyMeta meta = us_meta(surface::BASIS_LAST_CLOSE, data);
  // The ratios are dated by the latest reported quarter, although the basis names the last close.
  meta.data_as_of = str_or_null(data["most_recent_quarter"]);
  return json_reply(std::move(data), meta);
}

mcp::ToolResult short_interest(const Json& args) {
  std::string ticker = ticker_of(args);
  Json data = with_yahoo_errors([&] { return us::get_short_interest(ticker); });
  require_known(data, ticker);
  ReplyMeta meta = us_meta(surface::BASIS_AGGREGATE, data);
  // This date goes through epoch_day rather than str_or_null, unlike the string dates the other
  // handlers copy.
  meta.data_as_of = us::epoch_day(data["date_short_interest"]);
  return json_reply(std::move(data), meta);
}

// A company with only an upcoming date is still a full answer. Completeness becomes NONE only when
// upcoming and history are both empty.
mcp::ToolResult earnings(const Json& args) {
  std::string ticker = ticker_of(args);
  Json data = with_yahoo_errors([&] { return us::get_earnings(ticker); });
  require_known(data, ticker);
  ReplyMeta meta = us_meta(surface::BASIS_FILING, data);
  // The as-of date comes from the first history entry and never from an upcoming one, so a future
  // date cannot pose as the age of the data. The empty test guards the index.
  if (!data["history"].empty()) meta.data_as_of = str_or_null(data["history"][0].value("earnings_date", Json()));
  if (data["upcoming"].empty() && data["history"].empty()) meta.data_completeness = std::string(surface::NONE);
  return json_reply(std::move(data), meta);
}

// Leaves data_as_of unset, since no single date is picked from the events.
mcp::ToolResult earnings_events(const Json& args) {
  std::string ticker = ticker_of(args);
  Json data = with_yahoo_errors([&] { return us::get_earnings_events(ticker); });
  require_known(data, ticker);
  return json_reply(std::move(data), us_meta(surface::BASIS_FILING, data));
}

mcp::ToolResult analyst_ratings(const Json& args) {
  std::string ticker = ticker_of(args);
  Json data = with_yahoo_errors([&] { return us::get_analyst_ratings(ticker); });
  require_known(data, ticker);
  return json_reply(std::move(data), us_meta(surface::BASIS_AGGREGATE, data));
}

mcp::ToolResult analyst_estimates(const Json& args) {
  std::string ticker = ticker_of(args);
  Json data = with_yahoo_errors([&] { return us::get_analyst_estimates(ticker); });
  require_known(data, ticker);
  return json_reply(std::move(data), us_meta(surface::BASIS_AGGREGATE, data));
}

// The chain is marked delayed even when quote_basis reports realtime, so a reader must look at
// both fields. data_as_of holds the expiration that was used, not the time of the quotes.
mcp::ToolResult options(const Json& args) {
  std::string ticker = ticker_of(args);
  std::optional<std::string> expiration;
  // Null, missing and non-string values leave the optional empty. A blank string still sets it, to
  // "", which is why the warning test below also checks for emptiness.
  if (auto it = args.find("expiration"); it != args.end() && it->is_string()) expiration = pytext::strip(it->get<std::string>());
  std::int64_t around = int_arg(args, "strikes_around_spot", 10);
  Json data = with_yahoo_errors([&] { return us::get_options(ticker, expiration, around); });
  require_known(data, ticker);
  ReplyMeta meta = us_meta(quote_basis(), data);
  meta.is_delayed = true;
  meta.data_as_of = str_or_null(data["selected_expiration"]);
  if (data["expirations"].empty()) meta.data_completeness = std::string(surface::NONE);
  // Tells the user when the answer is for another date than the one asked for. A request for
  // 2025-01-18 answered with 2025-01-17 gets the warning; an exact match or no request gets none.
  if (expiration && !expiration->empty() && data["selected_expiration"] != *expiration) {
    meta.warnings.push_back("요청한 만기일(" + *expiration + ")은 목록에 없어 가장 가까운 만기일로 조회했어요.");
  }
  return json_reply(std::move(data), meta);
}

// The limit goes only to the operation; nothing is trimmed here.
mcp::ToolResult dividends(const Json& args) {
  std::string ticker = ticker_of(args);
  std::int64_t limit = int_arg(args, "limit", 20);
  Json data = with_yahoo_errors([&] { return us::get_dividends(ticker, limit); });
  require_known(data, ticker);
  ReplyMeta meta = us_meta(surface::BASIS_FILING, data);
  // Reads the last entry, where earnings and sec_filings read the first. The list therefore has to
  // run from oldest to newest, with the date as element 0 of each entry; a change of order would
  // quietly date the reply by the oldest payment.
  if (!data["all_dividends"].empty()) meta.data_as_of = data["all_dividends"].back()[0];
  return json_reply(std::move(data), meta);
}

mcp::ToolResult insider(const Json& args) {
  std::string ticker = ticker_of(args);
  Json data = with_yahoo_errors([&] { return us::get_insider(ticker); });
  require_known(data, ticker);
  return json_reply(std::move(data), us_meta(surface::BASIS_FILING, data));
}

mcp::ToolResult holders(const Json& args) {
  std::string ticker = ticker_of(args);
  Json data = with_yahoo_errors([&] { return us::get_holders(ticker); });
  require_known(data, ticker);
  return json_reply(std::move(data), us_meta(surface::BASIS_FILING, data));
}

mcp::ToolResult major_holders(const Json& args) {
  std::string ticker = ticker_of(args);
  Json data = with_yahoo_errors([&] { return us::get_major_holders(ticker); });
  require_known(data, ticker);
  return json_reply(std::move(data), us_meta(surface::BASIS_FILING, data));
}

// The operation gives bare rows rather than an object with a ticker, so the entity code is set by
// hand and the rows are wrapped under "insiders". There is no require_known step: null and an
// empty list both count as empty and are reported as completeness NONE, not as an error.
mcp::ToolResult insider_roster(const Json& args) {
  std::string ticker = ticker_of(args);
  Json rows = with_yahoo_errors([&] { return us::get_insider_roster(ticker); });
  ReplyMeta meta = us_meta(surface::BASIS_FILING);
  meta.entity.stock_code = us::normalize_ticker(ticker);
  if (rows.empty()) meta.data_completeness = std::string(surface::NONE);
  return json_reply(Json{{"ticker", us::normalize_ticker(ticker)}, {"insiders", std::move(rows)}}, meta);
}

// The date of the first filing stands for the whole list, so the operation has to put the newest
// one first.
mcp::ToolResult sec_filings(const Json& args) {
  std::string ticker = ticker_of(args);
  std::int64_t limit = int_arg(args, "limit", 15);
  Json data = with_yahoo_errors([&] { return us::get_sec_filings(ticker, limit); });
  require_known(data, ticker);
  ReplyMeta meta = us_meta(surface::BASIS_FILING, data);
  if (!data["filings"].empty()) meta.data_as_of = str_or_null(data["filings"][0]["date"]);
  return json_reply(std::move(data), meta);
}

// Only the blank test strips the query. The text is searched and echoed exactly as it was sent,
// including outer spaces.
mcp::ToolResult search(const Json& args) {
  std::string query = args.value("query", std::string());
  if (pytext::strip(query).empty()) throw mcp::ToolError("검색어를 입력해 주세요 (예: apple, NVDA).");
  std::int64_t limit = int_arg(args, "limit", 8);
  Json hits = with_yahoo_errors([&] { return us::search(query, limit); });
  ReplyMeta meta = us_meta(surface::BASIS_AGGREGATE);
  if (hits.empty()) meta.data_completeness = std::string(surface::NONE);
  return json_reply(Json{{"query", query}, {"results", std::move(hits)}}, meta);
}

mcp::ToolResult market_summary(const Json&) {
  Json data = with_yahoo_errors([] { return us::get_market_summary(); });
  ReplyMeta meta = us_meta(quote_basis());
  // This test has to come before the subscript below. On a non-const JSON object, operator[]
  // inserts a missing key as null, and null counts as empty, so an unreadable response would
  // otherwise look like a market with no indices. An "indices" list that is present but empty is a
  // valid answer with completeness NONE.
  if (!data.contains("indices")) {
    throw mcp::ToolError("Yahoo Finance의 미국 시장 요약 응답을 읽지 못했어요. 잠시 후 다시 시도해 주세요.");
  }
  if (data["indices"].empty()) meta.data_completeness = std::string(surface::NONE);
  return json_reply(std::move(data), meta);
}

// The preset is not matched against the list here. If the operation answers with an error record,
// its text becomes the tool error before "quotes" is read.
mcp::ToolResult screen(const Json& args) {
  std::string preset = required_text(args, "preset", "preset을 입력해 주세요 (예: day_gainers).");
  std::int64_t count = int_arg(args, "count", 20);
  Json data = with_yahoo_errors([&] { return us::screen(preset, count); });
  refuse_error_record(data);
  ReplyMeta meta = us_meta(quote_basis());
  if (data["quotes"].empty()) meta.data_completeness = std::string(surface::NONE);
  return json_reply(std::move(data), meta);
}

// A missing or non-string sector_key is passed on as an empty optional, not refused at this point,
// so the decision lies with the operation.
mcp::ToolResult sector(const Json& args) {
  std::optional<std::string> key;
  if (auto it = args.find("sector_key"); it != args.end() && it->is_string()) key = it->get<std::string>();
  std::int64_t top_n = int_arg(args, "top_n", 20);
  Json data = with_yahoo_errors([&] { return us::get_sector(key, top_n); });
  refuse_error_record(data);
  return json_reply(std::move(data), us_meta(surface::BASIS_AGGREGATE));
}

// Shared by the two paged screens. The result must already have passed refuse_error_record,
// because "quotes" is read through a const reference, which cannot insert a missing key.
ReplyMeta paged_meta(const us::PagedScreen& s) {
  ReplyMeta meta = us_meta(quote_basis());
  const Json& rows = s.result["quotes"];
  // A cut-short fetch outranks an empty one: zero rows after a broken page are PARTIAL, since more
  // may exist, while zero rows from a complete run are NONE. With 200 rows received before the
  // break, the warning says 200 and coverage_complete is false.
  if (s.cut_short) {
    meta.data_completeness = std::string(surface::PARTIAL);
    meta.coverage = Json{{"coverage_complete", false}, {"reason", "pagination"}};
    meta.warnings.push_back("스크리너 페이지를 끝까지 받지 못해 " + std::to_string(rows.size()) +
                            "개 종목만 담았어요. 잠시 후 다시 조회해 주세요.");
    meta.provider->provider_status = "partial";
  } else if (rows.empty()) {
    meta.data_completeness = std::string(surface::NONE);
  }
  return meta;
}

mcp::ToolResult screen_dividend(const Json& args) {
  auto it = args.find("min_yield");
  // min_yield has no sensible default, so a missing value or a string such as "3" is refused.
  // Integers and floats both pass, and the unit is percent: 3 means 3%, not 0.03.
  if (it == args.end() || !it->is_number()) throw mcp::ToolError("min_yield(최소 배당수익률)를 숫자로 입력해 주세요.");
  double min_yield = it->get<double>();
  std::optional<double> min_cap;
  // A null or non-numeric cap leaves the optional empty, so the screen is asked for without a size
  // limit.
  if (auto c = args.find("min_market_cap"); c != args.end() && c->is_number()) min_cap = c->get<double>();
  std::int64_t max_rows = int_arg(args, "max_rows", 100);
  us::PagedScreen s = with_yahoo_errors([&] { return us::screen_dividend_paged(min_yield, min_cap, max_rows); });
  refuse_error_record(s.result);
  return json_reply(std::move(s.result), paged_meta(s));
}

// Takes no filter, only a row cap; a short fetch is reported through paged_meta as in
// screen_dividend.
mcp::ToolResult screen_large_etfs(const Json& args) {
  std::int64_t max_rows = int_arg(args, "max_rows", 100);
  us::PagedScreen s = with_yahoo_errors([&] { return us::screen_large_etfs_paged(max_rows); });
  refuse_error_record(s.result);
  return json_reply(std::move(s.result), paged_meta(s));
}

// Two kinds of failure are told apart: null means the symbol is unknown, and an error record
// carries its own message. The type and period strings go on as given, and the period is also
// recorded in the meta.
mcp::ToolResult financial_statement(const Json& args) {
  std::string ticker = ticker_of(args);
  std::string type = args.value("statement_type", std::string("income"));
  std::string period = args.value("period", std::string("annual"));
  Json data = with_yahoo_errors([&] { return us::get_financial_statement(ticker, type, period); });
  require_known(data, ticker);
  refuse_error_record(data);
  ReplyMeta meta = us_meta(surface::BASIS_FILING, data);
  meta.data_period = period;
  const Json& rows = data["rows"];
  if (rows.empty()) {
    meta.data_completeness = std::string(surface::NONE);
  } else if (!rows[0]["periods"].empty()) {
    // The first period of the first row dates the whole statement, so that row's periods have to
    // start with the newest. Rows without periods leave the date unset.
    meta.data_as_of = rows[0]["periods"][0];
  }
  return json_reply(std::move(data), meta);
}

// Null is tested before the error record, so an unknown symbol gets the common ticker message.
mcp::ToolResult etf_info(const Json& args) {
  std::string ticker = ticker_of(args);
  Json data = with_yahoo_errors([&] { return us::get_etf_info(ticker); });
  require_known(data, ticker);
  refuse_error_record(data);
  return json_reply(std::move(data), us_meta(surface::BASIS_AGGREGATE, data));
}

// Unlike the other handlers that fetch for a ticker, this one can succeed with nothing to show:
// feed problems are reported in the meta and the "errors" list, not thrown.
mcp::ToolResult news(const Json& args) {
  std::string ticker = ticker_of(args);
  std::int64_t limit = int_arg(args, "limit", 10);
  Json data = with_yahoo_errors([&] { return us::get_news(ticker, limit); });
  ReplyMeta meta = us_meta(surface::BASIS_REALTIME, data);
  const Json& items = data["news"];
  for (const auto& item : items) {
    const Json& p = item.value("published", Json());
    // Finds the newest headline by comparing the strings as text, so the feed order does not
    // matter. This works only while the timestamps share one year-first layout: "2025-03-02T08:00"
    // beats "2025-03-01T23:00". Items without a string date are skipped.
    if (p.is_string() && (meta.data_as_of.is_null() || p.get<std::string>() > meta.data_as_of.get<std::string>())) {
      meta.data_as_of = p;
    }
  }
  // Keeps the first ten characters, so "2025-03-02T08:00" becomes "2025-03-02". The cut comes
  // after the loop so that items from the same day are still ranked by time.
  if (!meta.data_as_of.is_null()) meta.data_as_of = pytext::slice(meta.data_as_of.get<std::string>(), 0, 10);
  std::vector<std::string> failures;
  if (data.contains("errors")) {
    for (const auto& e : data["errors"]) {
      std::string text = e.is_string() ? e.get<std::string>() : pytext::py_str(e);
      // The marker means "empty feed". A feed that answered with no items is not a failure, so it
      // must not turn a quiet ticker into a provider outage below.
      if (text.find(": 빈 피드") == std::string::npos) failures.push_back(text);
    }
  }
  // The meta names the fallback whether or not it brought any headlines.
  if (data.value("source", Json()) == "yahoo_rss") {
    meta.provider->fallback_used = true;
    meta.provider->fallback_from = "yahoo";
  }
  if (items.empty()) {
    meta.data_completeness = std::string(surface::NONE);
    // Failures change the status only when there are no headlines; otherwise they stay in the
    // payload's "errors" list. With no items and no failures the reply is simply empty.
    if (!failures.empty()) {
      bool limited = false;
      // One rate-limit error is enough: a rate limit on one feed and a timeout on another give
      // "rate_limited", which tells the client to wait. Only when none is found does the status
      // become "provider_unavailable".
      for (const auto& f : failures) limited = limited || f.find("YahooRateLimitError") != std::string::npos;
      meta.provider->provider_status = limited ? "rate_limited" : "provider_unavailable";
      meta.warnings.push_back("뉴스를 가져오지 못했어요. errors를 확인해 주세요.");
    }
  }
  return json_reply(std::move(data), meta);
}

// ---- registration ----------------------------------------------------------------------------

mcp::Tool ticker_tool(const char* name, const char* description, mcp::ToolFunction fn) {
  // For tools whose sole argument is a required ticker. The same name goes to the tool and to its
  // schema builder, so the two cannot drift apart.
  return mcp::Tool{name, description,
                   mcp::SchemaBuilder(name).required("ticker", "string", "US ticker, e.g. AAPL, BRK.B").build(),
                   std::nullopt, std::move(fn)};
}

}  // namespace

// The names and schemas here are what clients see. The default numbers in the schemas are repeated
// as int_arg fallbacks in the handlers (limit 20 for dividends, 15 for filings, 8 for search), so
// a change must be made in both places or the documented default will differ from the one used.
void register_us_research_tools(mcp::Server& server) {
  server.add_tool(ticker_tool("us_get_financial_info",
                              "미국 기업 밸류에이션·수익성·재무 비율(PER, PBR, ROE, 마진, 성장률). / US valuation and ratios.",
                              financial_info));
  server.add_tool(ticker_tool("us_get_short_interest", "미국 종목 공매도 잔고·비율. / US short interest.", short_interest));
  server.add_tool(ticker_tool("us_get_earnings",
                              "미국 종목 실적 발표 일정(예정)과 최근 EPS 예상·실제·서프라이즈. / US earnings calendar.",
                              earnings));
  server.add_tool(ticker_tool(
      "us_get_earnings_events",
      "미국 종목 실적 이벤트와 분기 매출·영업현금흐름, 매출 컨센서스. / US earnings events with quarterly revenue.",
      earnings_events));
  server.add_tool(ticker_tool("us_get_analyst_ratings",
                              "미국 종목 애널리스트 목표가·투자의견 추이·등급 변경. / US analyst targets and ratings.",
                              analyst_ratings));
  server.add_tool(ticker_tool("us_get_analyst_estimates",
                              "미국 종목 EPS·매출 추정치, 추정 변경, 성장률 전망. / US analyst estimates.",
                              analyst_estimates));
  // expiration is nullable to match the handler, which treats null like a missing value and lets
  // the operation choose the date.
  server.add_tool(mcp::Tool{
      "us_get_options", "미국 종목 옵션 체인(현재가 근처 행사가). / US option chain around the spot price.",
      mcp::SchemaBuilder("us_get_options")
          .required("ticker", "string", "US ticker, e.g. AAPL")
          .nullable("expiration", "string", nullptr, "expiration YYYY-MM-DD; default the nearest")
          .optional("strikes_around_spot", "integer", 10, "rows per side = 2 x this")
          .build(),
      std::nullopt, options});
  server.add_tool(mcp::Tool{
      "us_get_dividends", "미국 종목 배당 요약(수익률, 배당금, 배당락일)과 배당 이력. / US dividends and history.",
      mcp::SchemaBuilder("us_get_dividends")
          .required("ticker", "string", "US ticker, e.g. KO")
          .optional("limit", "integer", 20, "recent dividends in history")
          .build(),
      std::nullopt, dividends});
  server.add_tool(ticker_tool("us_get_insider", "미국 종목 내부자 거래와 6개월 매수 요약. / US insider transactions.",
                              insider));
  server.add_tool(ticker_tool("us_get_holders", "미국 종목 기관·펀드 대주주 상위 10. / US institutional and fund holders.",
                              holders));
  server.add_tool(ticker_tool("us_get_major_holders", "미국 종목 보유 주체별 비중. / US holder breakdown.",
                              major_holders));
  server.add_tool(ticker_tool("us_get_insider_roster", "미국 종목 내부자 명단과 보유 주식. / US insider roster.",
                              insider_roster));
  server.add_tool(mcp::Tool{
      "us_get_sec_filings", "Yahoo에 있는 미국 기업 SEC 공시 목록(10-K, 10-Q, 8-K). / US filing list from Yahoo.",
      mcp::SchemaBuilder("us_get_sec_filings")
          .required("ticker", "string", "US ticker, e.g. AAPL")
          .optional("limit", "integer", 15, "filings to list")
          .build(),
      std::nullopt, sec_filings});
  server.add_tool(mcp::Tool{
      "us_search", "회사명·티커로 미국 주식·ETF 검색. / Search US stocks and ETFs by name or ticker.",
      mcp::SchemaBuilder("us_search")
          .required("query", "string", "company name or ticker")
          .optional("limit", "integer", 8, "results to consider")
          .build(),
      std::nullopt, search});
  server.add_tool(mcp::Tool{"us_get_market_summary",
                            "미국 주요 지수(S&P 500, 다우, 나스닥, 러셀 2000, VIX) 요약. / US market summary.",
                            mcp::SchemaBuilder("us_get_market_summary").build(), std::nullopt, market_summary});
  // The allowed presets are copied from the operation's own table, so a screen added there appears
  // in the schema without an edit here. The choice has no default, and the handler refuses a blank
  // one.
  std::vector<std::string> presets;
  for (auto p : us::PREDEFINED_SCREENERS) presets.emplace_back(p);
  server.add_tool(mcp::Tool{
      "us_screen", "Yahoo 기본 스크린(상승·하락 상위, 거래 활발 등). / Yahoo predefined US screens.",
      mcp::SchemaBuilder("us_screen")
          .choice("preset", presets, std::nullopt, "screen id")
          .optional("count", "integer", 20, "quotes to ask for")
          .build(),
      std::nullopt, screen});
  server.add_tool(mcp::Tool{
      "us_get_sector", "미국 섹터 개요와 상위 기업. / US sector overview and top companies.",
      mcp::SchemaBuilder("us_get_sector")
          .required("sector_key", "string", "e.g. technology, healthcare, financial-services")
          .optional("top_n", "integer", 20, "top companies to list")
          .build(),
      std::nullopt, sector});
  server.add_tool(mcp::Tool{
      "us_screen_dividend",
      "미국 거래소 상장 주식 중 선행 배당수익률 이상 종목(높은 순). / US equities by forward dividend yield.",
      mcp::SchemaBuilder("us_screen_dividend")
          .required("min_yield", "number", "minimum forward dividend yield, in Yahoo's unit (percent)")
          .nullable("min_market_cap", "number", nullptr, "minimum market cap in USD")
          .optional("max_rows", "integer", 100, "rows to return (up to 1000)")
          .build(),
      std::nullopt, screen_dividend});
  server.add_tool(mcp::Tool{
      "us_screen_large_etfs", "순자산 큰 순서의 미국 ETF 목록. / US ETFs by net assets.",
      mcp::SchemaBuilder("us_screen_large_etfs").optional("max_rows", "integer", 100, "rows to return (up to 500)").build(),
      std::nullopt, screen_large_etfs});
  // The defaults "income" and "annual" must stay equal to the fallbacks in financial_statement,
  // which apply when a client leaves the fields out.
  server.add_tool(mcp::Tool{
      "us_get_financial_statement",
      "미국 기업 손익계산서·재무상태표·현금흐름표(연간·분기) 주요 항목. / US financial statements.",
      mcp::SchemaBuilder("us_get_financial_statement")
          .required("ticker", "string", "US ticker, e.g. AAPL")
          .choice("statement_type", {"income", "balance", "cash_flow"}, Json("income"), "which statement")
          .choice("period", {"annual", "quarterly"}, Json("annual"), "annual or quarterly")
          .build(),
      std::nullopt, financial_statement});
  server.add_tool(ticker_tool("us_get_etf_info",
                              "미국 ETF 개요, 보수, 자산·섹터 비중, 상위 보유 종목. / US ETF fund data.", etf_info));
  server.add_tool(mcp::Tool{
      "us_get_news", "미국 종목 최신 뉴스 헤드라인. / Latest US headlines for a ticker.",
      mcp::SchemaBuilder("us_get_news")
          .required("ticker", "string", "US ticker, e.g. TSLA")
          .optional("limit", "integer", 10, "headlines")
          .build(),
      std::nullopt, news});
}

}  // namespace priceloom::server
