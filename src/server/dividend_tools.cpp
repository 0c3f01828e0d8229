/*
 * Serves four dividend tools: a KRX screen, a US screen, a summary of a KRX ETF's distributions
 * and the yield band of a US stock. Each tool body runs inside guarded(), which turns source
 * failures into Korean tool errors. A body checks its arguments first, then reads the web sources,
 * leaves the arithmetic to the analytics functions and builds one JSON object. Next to it goes a
 * ReplyMeta, where cut-short or empty data is declared so that a thin result is not taken for a
 * full one. The tools share no mutable state here.
 */
#include "server/dividend_tools.h"

#include <algorithm>
#include <cmath>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "analytics/fund_payouts.h"
#include "analytics/yield_range.h"
#include "analytics/yield_sieve.h"
#include "hanweb/access.h"
#include "hanweb/charts.h"
#include "hanweb/financials.h"
#include "hanweb/fund_payouts_source.h"
#include "hanweb/market_list.h"
#include "hanweb/quote.h"
#include "hanweb/search.h"
#include "platform/cache.h"
#include "platform/clock.h"
#include "platform/encoding.h"
#include "platform/http.h"
#include "platform/log.h"
#include "platform/parallel.h"
#include "platform/particle.h"
#include "platform/pyjson.h"
#include "platform/pytext.h"
#include "server/reply.h"
#include "server/tool_common.h"
#include "server/watchlist_tools.h"
#include "surface/fault_kinds.h"
#include "us/wallst_feed.h"
#include "us/wallst_feed_research.h"
#include "yahoo/client.h"

namespace priceloom::server {
namespace {

using mcp::SchemaBuilder;
using mcp::ToolError;

// ---- arguments ---------------------------------------------------------------------------------

std::optional<double> opt_number(const Json& args, const char* key) {
  // Absent and null both give nullopt, which callers treat as no limit. Non-finite numbers are
  // refused because a NaN compares false with both bounds and would slip through the range tests
  // that follow.
  auto it = args.find(key);
  if (it == args.end() || it->is_null()) return std::nullopt;
  if (!it->is_number() || it->is_boolean() || !std::isfinite(it->get<double>()))
    throw ToolError("⚠️ `" + std::string(key) + "`" + std::string(particle_for(key, "은/는")) + " 숫자로 입력해 주세요(받은 값: " + pytext::py_repr(*it) + ").");
  return it->get<double>();
}

double number_in(const Json& args, const char* key, double lo, double hi) {
  // An absent or null value falls to lo, not to the default in the schema: for min_yield that
  // means 0 instead of 3.0.
  const double v = opt_number(args, key).value_or(lo);
  if (v < lo || v > hi)
    throw ToolError("⚠️ `" + std::string(key) + "`" + std::string(particle_for(key, "은/는")) + " " + pytext::format_g(lo) + " 이상 " + pytext::format_g(hi) +
                    " 이하로 입력해 주세요(받은 값: " + pytext::format_g(v) + ").");
  return v;
}

std::int64_t int_in(const Json& args, const char* key, std::int64_t lo, std::int64_t hi) {
  // There is no fallback as in number_in: at() throws when the key is absent, so the argument must
  // have been filled in before the tool body runs.
  const std::int64_t v = args.at(key).get<std::int64_t>();
  if (v < lo || v > hi)
    throw ToolError("⚠️ `" + std::string(key) + "`" + std::string(particle_for(key, "은/는")) + " " + std::to_string(lo) + " 이상 " + std::to_string(hi) +
                    " 이하로 입력해 주세요(받은 값: " + std::to_string(v) + ").");
  return v;
}

bool flag(const Json& args, const char* key) { return args.value(key, false); }

std::string text_arg(const Json& args, const char* key) {
  // Absent, null and non-text values all become the empty string. Callers decide what that means:
  // market and sort refuse it, while the ETF tool's start takes it as not given.
  auto it = args.find(key);
  if (it == args.end() || !it->is_string()) return {};
  return pytext::strip(it->get<std::string>());
}

// ---- envelope ----------------------------------------------------------------------------------

Json rounded(const std::optional<double>& v, int digits) {
  // A missing value stays null, so the reader can tell an unknown figure from a real zero.
  return v ? Json(pytext::py_round(*v, digits)) : Json(nullptr);
}

// ---- failures ----------------------------------------------------------------------------------

// Failures of the sources become Korean tool errors; the English detail goes to stderr.
template <class Body>
mcp::ToolResult guarded(std::string_view tool, Body&& body) {
  // Logs the failure and builds the error to throw. It has to be called from inside a catch
  // handler, because current_exception() is null elsewhere and the cause would be lost.
  auto failed = [&](const std::exception& e, const std::string& message) -> ToolError {
    std::string detail;
    if (auto* own = dynamic_cast<const Error*>(&e); own && own->detail()) detail = *own->detail();
    log::warning("tool " + std::string(tool) + " failed (" + surface::classify_exception(e) + "): " +
                 error_type_name(e) + ": " + e.what() + (detail.empty() ? "" : " | " + detail));
    ToolError err(message, detail.empty() ? std::nullopt : std::optional<std::string>(detail));
    err.set_cause(std::current_exception());
    return err;
  };
  // ToolError and CancelledError come first and leave unchanged: the former already carries its
  // text for the user, and the latter must stay recognizable as a cancellation instead of looking
  // like a failed source. An exception matching none of the handlers also passes through as it is.
  try {
    return body();
  } catch (const ToolError&) {
    throw;
  } catch (const CancelledError&) {
    throw;
  } catch (const yahoo::YahooError& e) {
    throw failed(e, e.message() + " (provider_status: " + std::string(e.provider_status()) + ")");
  } catch (const hanweb::HanwebCodeNotFoundError& e) {
    throw failed(e, e.message());
  } catch (const hanweb::HanwebParseError& e) {
    throw failed(e, e.message());
  } catch (const http::TransportError& e) {
    // Transport errors carry no text meant for the user, so the message is composed from the error
    // itself and a general name for the source.
    throw failed(e, surface::request_failure_text("데이터 원천", e));
  } catch (const pyjson::JsonDecodeError& e) {
    throw failed(e, "원천 응답을 읽지 못했어요(JSON이 아님). 잠시 후 다시 시도해 주세요.");
  } catch (const encoding::DecodeError& e) {
    throw failed(e, "원천 응답의 글자 인코딩을 읽지 못했어요. 잠시 후 다시 시도해 주세요.");
  }
}

// ---- KRX dividend screen -------------------------------------------------------------------------

std::string market_arg(const Json& args) {
  // Trimming and upper-casing let " kospi " pass as KOSPI, while the refusal below quotes the
  // value exactly as it was received. An empty market is refused too, not read as ALL.
  const std::string m = pytext::upper(text_arg(args, "market"));
  if (m == "KOSPI" || m == "KOSDAQ" || m == "ALL") return m;
  throw ToolError("⚠️ `market`은 KOSPI, KOSDAQ, ALL(두 시장 합산) 중 하나로 입력해 주세요(받은 값: " +
                  pytext::py_repr(args.value("market", Json())) + ").");
}

// The confirmed yearly dividends of one stock and the latest year over the year before.
Json dividend_history_of(const std::string& code) {
  // A failed read of the financials throws from here. The screen runs this once per returned code
  // and turns such a failure into a note on that row.
  const analytics::DividendHistory history = analytics::annual_dps(hanweb::get_financials(code));
  Json years = Json::array();
  for (const auto& [label, amount] : history) years.push_back(Json{{"year", label}, {"dps", amount}});
  Json out = Json::object();
  out["dps_history"] = std::move(years);
  out["dps_ratio_last_year"] = rounded(analytics::cut_ratio(history).first, 3);
  return out;
}

// Filters the whole market list first and cuts to limit afterwards, so the rows returned are the
// head of the full screened result. The optional history reads come last and touch just the rows
// that survived the cut.
mcp::ToolResult krx_screen_tool(const Json& args) {
  return guarded("screen_krx_dividends", [&] {
    const std::string market = market_arg(args);
    analytics::KrxScreenOptions options;
    options.min_yield = number_in(args, "min_yield", 0, 100);
    options.max_payout = opt_number(args, "max_payout");
    // Only a negative ceiling is refused. There is no upper bound because a payout can exceed 100:
    // a dividend of 1,500 won on an EPS of 1,000 is 150 percent.
    if (options.max_payout && *options.max_payout < 0)
      throw ToolError("⚠️ `max_payout`(배당성향 상한, %)은 0 이상으로 입력해 주세요.");
    options.include_funds = flag(args, "include_funds");
    options.include_preferred = flag(args, "include_preferred");
    const std::int64_t limit = int_in(args, "limit", 1, 200);
    const bool check_history = flag(args, "check_history");
    // The test looks at the requested limit, not at how many stocks match, so it can refuse before
    // anything is fetched. With check_history, 30 passes and 31 does not.
    if (check_history && limit > 30)
      throw ToolError("⚠️ 배당 이력 확인(check_history)은 종목마다 재무제표를 읽어서 `limit` 30 이하에서만 할 수 있어요.");

    const Json universe = hanweb::get_market_universe(market);
    std::vector<Json> parsed;
    std::int64_t rank = 0;
    std::set<std::string> sessions;
    for (const Json& raw : universe["rows"]) {
      // Counted before parsing, so rank stays the row's position in the source list even when
      // parse_row drops rows above it.
      ++rank;
      Json row = raw;
      // the list carries the trading session under the portal's own word
      row["price_session"] = hanweb::price_session(raw.value("tradingSessionType", Json()));
      // The distinct sessions are gathered from the raw list, including rows that the screen later
      // drops, because they describe the whole snapshot.
      if (row["price_session"].is_string()) sessions.insert(row["price_session"].get<std::string>());
      Json screen_row = analytics::parse_row(row, rank);
      if (!screen_row.is_null()) parsed.push_back(std::move(screen_row));
    }
    analytics::ScreenResult result = analytics::screen(parsed, options);
    // Taken before the cut: with 57 matches and a limit of 30 the reply says matched_count 57 and
    // count 30, which tells the reader that more exist.
    const auto matched = static_cast<std::int64_t>(result.rows.size());
    if (static_cast<std::int64_t>(result.rows.size()) > limit) result.rows.resize(static_cast<std::size_t>(limit));

    ReplyMeta meta = krx_day_meta();
    // One session shared by the rows labels the whole reply. Two or more make it unknown, since no
    // single label would be true, and with none found the value from krx_day_meta() stays.
    if (sessions.size() == 1) meta.price_session = *sessions.begin();
    else if (sessions.size() > 1) meta.price_session = std::string(surface::PRICE_SESSION_UNKNOWN);
    const auto total = static_cast<std::int64_t>(universe["rows"].size());
    if (!universe["complete"].get<bool>())
      mark_partial(meta,
                   "종목 목록을 끝까지 읽지 못해 읽은 " + std::to_string(total) +
                       "종목만 걸렀어요. 빠진 종목 중에 조건에 맞는 종목이 있을 수 있어요.",
                   Json{{"reason", "source_limit"}, {"coverage_complete", false}, {"fetched_count", total}});
    // An empty list gets its own warning, so zero rows here are not mistaken for a market in which
    // no stock met the conditions.
    if (total == 0) {
      meta.data_completeness = std::string(surface::NONE);
      meta.warnings.push_back("종목 목록이 비어 있어요. 잠시 후 다시 조회해 주세요.");
    }

    Json rows = Json::array();
    // Read once before the loop, so the rows are marked against the same watchlist.
    const std::set<std::string> watched = watched_codes();
    for (Json& r : result.rows) {
      set_watch_mark(r, r["code"].get<std::string>(), watched);
      // The row is moved out after its code has been used for the mark. From here on result.rows
      // holds moved-from values, and later steps must work on rows.
      rows.push_back(std::move(r));
    }
    if (check_history) {
      std::vector<std::string> codes;
      for (const Json& r : rows) codes.push_back(r["code"].get<std::string>());
      // Results are matched to rows by index: histories[i] belongs to codes[i], which was
      // collected from rows[i]. Reordering or dropping rows between these steps would attach a
      // history to the wrong stock.
      auto histories = parallel_map(codes, [](const std::string& code) { return dividend_history_of(code); }, 4);
      std::int64_t unread = 0;
      for (std::size_t i = 0; i < rows.size(); ++i) {
        if (histories[i].ok()) {
          // Copies whatever keys dividend_history_of produced, so a field added there reaches the
          // reply without a change here.
          for (auto it = histories[i].value->begin(); it != histories[i].value->end(); ++it) rows[i][it.key()] = it.value();
          continue;
        }
        ++unread;
        // The stored exception is rethrown so that its type can be told apart: a cancellation ends
        // the whole tool, while another failure costs just this row its history.
        try {
          std::rethrow_exception(histories[i].error);
        } catch (const CancelledError&) {
          throw;
        } catch (const std::exception& e) {
          log::warning("dividend history of " + codes[i] + " unread: " + error_type_name(e) + ": " + e.what());
          // Both keys are still written, as null, so a reader can distinguish an unread history
          // from an empty array, which means that no yearly dividends were found.
          rows[i]["dps_history"] = nullptr;
          rows[i]["dps_ratio_last_year"] = nullptr;
          rows[i]["dps_history_error"] = korean_failure_message(e);
        }
      }
      if (unread > 0)
        mark_partial(meta, std::to_string(unread) + "개 종목의 배당 이력(재무제표)을 읽지 못했어요. dps_history가 null인 "
                                                    "종목은 배당 삭감·일회성 여부를 확인하지 못한 거예요.");
    }

    Json out = Json::object();
    out["market"] = market;
    out["min_yield"] = options.min_yield;
    out["max_payout"] = options.max_payout ? Json(*options.max_payout) : Json(nullptr);
    out["include_funds"] = options.include_funds;
    out["include_preferred"] = options.include_preferred;
    out["universe_count"] = total;
    out["matched_count"] = matched;
    // The size must be read before rows is moved into the reply two statements below.
    out["count"] = rows.size();
    out["basis"] = "배당수익률·주당배당금은 네이버 시세 목록의 최근 결산 배당 기준이에요. 배당성향 = 주당배당금 ÷ EPS × 100.";
    out["rows"] = std::move(rows);
    out["skipped"] = std::move(result.skipped);
    return json_reply(std::move(out), meta);
  });
}

// ---- US dividend screen --------------------------------------------------------------------------

bool looks_like_non_common(const Json& row) {
  // A suffix counts only when the symbol is longer than it, so something must stand before it:
  // ABC-WT matches "-WT", but a bare "-WT" does not.
  const std::string symbol = pytext::upper(row.value("symbol", Json()).is_string() ? row["symbol"].get<std::string>() : "");
  static const std::vector<std::string> suffixes = {"-WT", "-W", "-U", "-UN", "-R", "-RT", ".WS", ".U", ".RT"};
  for (const auto& s : suffixes)
    if (symbol.size() > s.size() && symbol.compare(symbol.size() - s.size(), s.size(), s) == 0) return true;
  const std::string name = pytext::lower(row.value("name", Json()).is_string() ? row["name"].get<std::string>() : "");
  for (const char* word : {"warrant", " unit", "rights"})
    if (name.find(word) != std::string::npos) return true;
  return false;
}

// The security kind the screen tests: "etf", "preferred", "adr", "common_stock", or "other".
std::string sec_type_of(const Json& row) {
  // The order of the tests decides overlaps. An ETF stays "etf" whatever its name says, and a
  // preferred share is caught before the name is searched for "depositary", so it is not reported
  // as an ADR. An EQUITY row that looks like a warrant or unit ends as "other".
  const std::string qt = row.value("quote_type", Json()).is_string() ? pytext::upper(row["quote_type"].get<std::string>()) : "";
  if (qt == "ETF") return "etf";
  if (analytics::is_us_preferred(row)) return "preferred";
  if (qt == "EQUITY" && !looks_like_non_common(row)) {
    const std::string name = row.value("name", Json()).is_string() ? pytext::lower(row["name"].get<std::string>()) : "";
    return name.find("depositary") != std::string::npos ? "adr" : "common_stock";
  }
  return "other";
}

// Merges one or two source screens into a single row list, then lets screen_us filter and sort it.
// As in the KRX screen, the matches are counted before the cut to limit.
mcp::ToolResult us_screen_tool(const Json& args) {
  return guarded("us_screen_dividend_stocks", [&] {
    analytics::UsScreenOptions options;
    options.min_yield = number_in(args, "min_yield", 0, 100);
    options.max_payout = opt_number(args, "max_payout");
    options.min_market_cap = opt_number(args, "min_market_cap");
    options.max_yield = opt_number(args, "max_yield");
    options.include_etf = flag(args, "include_etf");
    // Defaults to true when absent, which is why flag(), whose default is false, is not used here.
    options.common_stock_only = args.value("common_stock_only", true);
    options.sort = text_arg(args, "sort");
    if (options.sort != "yield" && options.sort != "market_cap")
      throw ToolError("⚠️ `sort`는 yield(수익률 순) 또는 market_cap(규모 순)으로 입력해 주세요.");
    const std::int64_t limit = int_in(args, "limit", 1, 200);

    std::vector<us::PagedScreen> screens;
    screens.push_back(us::screen_dividend_paged(options.min_yield, options.min_market_cap, 1000));
    // This call takes no yield floor, so min_yield can act on the ETFs it adds only in screen_us
    // below.
    if (options.include_etf) screens.push_back(us::screen_large_etfs_paged(500));
    bool cut_short = false;
    std::vector<Json> rows;
    std::set<std::string> seen;
    for (const auto& s : screens) {
      const Json& r = s.result;
      // An error with no quotes beside it fails the whole tool, even if the other screen was read.
      // When quotes are present the rows are used despite the error.
      if (r.is_object() && r.contains("error") && !r.contains("quotes")) {
        const Json& e = r["error"];
        throw ToolError("미국 배당 스크리너를 읽지 못했어요: " + (e.is_string() ? e.get<std::string>() : pytext::py_str(e)));
      }
      // Once set it stays set, so one incomplete screen marks the combined result as partial.
      cut_short = cut_short || s.cut_short;
      for (const Json& q : r["quotes"]) {
        const std::string symbol = q.value("symbol", Json()).is_string() ? q["symbol"].get<std::string>() : "";
        // The first occurrence wins, so an ETF found in both lists keeps its row from the dividend
        // screen. Rows without a symbol cannot be compared, so they are passed on without this
        // check.
        if (!symbol.empty() && !seen.insert(symbol).second) continue;
        Json row = q;
        row["sec_type"] = sec_type_of(q);
        // A payout that cannot be computed stays null here, and the judgement on such a row is
        // left to screen_us.
        row["payout"] = rounded(analytics::us_payout(q), 1);
        rows.push_back(std::move(row));
      }
    }
    analytics::ScreenResult result = analytics::screen_us(rows, options);
    const auto matched = static_cast<std::int64_t>(result.rows.size());
    if (matched > limit) result.rows.resize(static_cast<std::size_t>(limit));

    ReplyMeta meta;
    meta.market = "US";
    // Quotes read during US market hours are labelled realtime, and otherwise as the last close.
    meta.data_basis = std::string(cache::market_open(cache::Market::Us) ? surface::BASIS_REALTIME : surface::BASIS_LAST_CLOSE);
    meta.provider = yahoo_provider();
    // The count given is of merged rows without repeated symbols, so it can be lower than the
    // number of quotes received.
    if (cut_short) {
      mark_partial(meta, "스크리너 페이지를 끝까지 받지 못해 받은 " + std::to_string(rows.size()) +
                             "개 종목만 걸렀어요. 잠시 후 다시 조회해 주세요.",
                   Json{{"reason", "pagination"}, {"coverage_complete", false}, {"fetched_count", rows.size()}});
      // Relies on meta.provider having been assigned above, because the optional is dereferenced
      // without a check.
      meta.provider->provider_status = "partial";
    }
    Json out = Json::object();
    out["min_yield"] = options.min_yield;
    out["max_payout"] = options.max_payout ? Json(*options.max_payout) : Json(nullptr);
    out["min_market_cap"] = options.min_market_cap ? Json(*options.min_market_cap) : Json(nullptr);
    out["max_yield"] = options.max_yield ? Json(*options.max_yield) : Json(nullptr);
    out["include_etf"] = options.include_etf;
    out["common_stock_only"] = options.common_stock_only;
    out["sort"] = options.sort;
    out["screened_count"] = rows.size();
    out["matched_count"] = matched;
    // Read before result.rows is moved into the reply. By contrast, rows was passed to screen_us
    // by name and still has its full size for screened_count.
    out["count"] = result.rows.size();
    out["basis"] = "dividend_yield는 예상(연환산) 배당수익률(%), payout은 최근 12개월 배당 ÷ 최근 12개월 EPS × 100이에요.";
    out["rows"] = std::move(result.rows);
    out["skipped"] = std::move(result.skipped);
    return json_reply(std::move(out), meta);
  });
}

// ---- ETF distribution summary --------------------------------------------------------------------

std::string code_arg(const Json& args) {
  // Codes may contain letters, so they are upper-cased before the check. A malformed code is
  // refused here, before a request is made.
  const std::string code = pytext::upper(text_arg(args, "code"));
  if (!hanweb::is_krx_code(code))
    throw ToolError("종목코드는 6자리 숫자·영문이어야 해요(받은 값: " + pytext::py_repr(args.value("code", Json())) +
                    "). ETF 이름만 알면 search_stock 도구로 먼저 종목코드를 찾아 주세요.");
  return code;
}

// Turns 2025-03-07 into 20250307, the form of the dates in the daily bars. Year first and fixed
// width make plain text comparison follow date order.
std::string bar_form(Day d) {
  std::string iso = format_iso_day(d);
  iso.erase(std::remove(iso.begin(), iso.end(), '-'), iso.end());
  return iso;
}

// Reads the distributions and the daily bars, then computes the total return from both. When the
// return cannot be computed, or rests on an incomplete history, the tool still answers:
// total_return is null and a reason is given beside it.
mcp::ToolResult etf_summary_tool(const Json& args) {
  return guarded("get_etf_distribution_summary", [&] {
    const std::string code = code_arg(args);
    // The Korean date is used because it runs ahead of UTC: at 08:00 in Seoul the UTC date is
    // still the previous day.
    const Day today = day_of(clock().now(), kst_zone());
    Day start = Day(date::sys_days(today) - date::days(365));
    if (const std::string s = text_arg(args, "start"); !s.empty()) {
      auto parsed = parse_iso_day(s);
      if (!parsed) throw ToolError("⚠️ `start`는 YYYY-MM-DD 형식의 날짜로 입력해 주세요(받은 값: " + pytext::py_repr(s) + ").");
      start = *parsed;
    }
    // Today or a later start gives a span below 1 and is refused. The upper bound of 3660 is ten
    // years of 366 days, so leap days cannot push a start of exactly ten years ago over it.
    const auto span = (date::sys_days(today) - date::sys_days(start)).count();
    if (span < 1) throw ToolError("⚠️ `start`는 오늘보다 이전 날짜여야 해요.");
    if (span > 3660) throw ToolError("⚠️ `start`는 최근 10년 안의 날짜로 입력해 주세요.");

    const Json payouts = hanweb::get_fund_payouts(code);
    if (payouts["summary"].is_null())
      throw ToolError("네이버가 " + with_particle(code, "을/를") + " ETF로 보지 않아 분배금 정보가 없어요. 주식 배당은 get_financials로 확인해 주세요.");
    const Json& rows = payouts["rows"];
    // calendar days cover more than enough trading days; a few extra reach the bar before the start
    const Json bars = hanweb::get_ohlcv(code, "day", static_cast<int>(span) + 10);

    ReplyMeta meta = krx_day_meta();
    meta.entity.stock_code = code;
    // The date comes from the last bar, not from today, so on a holiday the reply shows the day
    // its prices belong to.
    if (!bars.empty()) meta.data_as_of = bars.back()["date"];

    Json total_return = analytics::simple_total_return(bars, rows, start);
    // Computed even when the total return succeeded, because its list of missing ex-dates is part
    // of the reply in either case.
    const analytics::UnadjustedCloses rebuilt = analytics::unadjusted_closes(bars, rows);
    const std::string start_key = bar_form(start);
    Json unavailable = nullptr;
    if (total_return.is_null()) {
      // Works out why the return is missing by counting the bars on or after start and remembering
      // the first of them as start_bar.
      std::int64_t in_window = 0;
      std::string start_bar;
      for (const Json& b : bars)
        if (b["date"].get<std::string>() >= start_key) {
          if (start_bar.empty()) start_bar = b["date"].get<std::string>();
          ++in_window;
        }
      // A missing ex-date matters only after the first bar of the window. With start_bar 20250310,
      // 2025-03-28 becomes 20250328 and counts, while 2025-03-05 does not.
      bool missing_after = false;
      for (const auto& m : rebuilt.missing) {
        std::string k = m;
        k.erase(std::remove(k.begin(), k.end(), '-'), k.end());
        missing_after = missing_after || k > start_bar;
      }
      // Tested first because with no bar in the window start_bar is empty, and then every missing
      // ex-date would compare as later than it.
      if (in_window < 2) unavailable = "시작일 이후 일봉이 2개 미만이라 수익률을 계산할 수 없어요.";
      else if (missing_after)
        unavailable = "분배락일 일부가 일봉에 없어 분배 전 가격을 되살릴 수 없어요(missing_ex_dates 참고).";
      else unavailable = "시작일 가격을 되살리지 못해 수익률을 계산할 수 없어요.";
      meta.warnings.push_back("총수익률을 계산하지 못했어요: " + unavailable.get<std::string>());
    }
    if (payouts["truncated"].get<bool>()) {
      // The last row is taken as the oldest, which relies on the distributions being listed newest
      // first.
      const std::string oldest = rows.empty() ? "" : rows.back()["ex_date"].get<std::string>();
      mark_partial(meta,
                   "분배금 이력은 최근 " + std::to_string(hanweb::ETF_DISTRIBUTION_PAGE_SIZE) +
                       "건까지만 읽었어요. 그보다 오래된 분배금은 빠져 있어요.",
                   Json{{"reason", "pagination"}, {"coverage_complete", false},
                        {"limit", hanweb::ETF_DISTRIBUTION_PAGE_SIZE}});
      // older distributions are missing: their factors cannot be undone
      if (!total_return.is_null() && !oldest.empty() && oldest > format_iso_day(start)) {
        // Withdraws a return that was already computed. If the oldest distribution read is
        // 2022-06-30 and start is 2021-01-04, payouts in between may be absent, and the figure
        // would look exact without being so. ISO dates compare correctly as text.
        total_return = nullptr;
        unavailable = "분배금 이력이 시작일까지 닿지 않아 분배 전 가격을 되살릴 수 없어요.";
        meta.warnings.push_back("총수익률을 계산하지 못했어요: " + unavailable.get<std::string>());
      }
    }

    Json recent = Json::array();
    // Takes at most 12 rows from the front, the newest ones. The trailing sum and the frequency
    // below use the full list, so this cap does not affect them.
    for (std::size_t i = 0; i < rows.size() && i < 12; ++i) recent.push_back(rows[i]);
    Json out = Json::object();
    out["code"] = code;
    out["as_of"] = format_iso_day(today);
    out["trailing_12m"] = analytics::trailing_12m(rows, today);
    out["frequency"] = analytics::distribution_frequency(rows, today);
    out["total_return"] = std::move(total_return);
    // The reason appears only when there is one, so the presence of this key tells a reader that
    // total_return is null.
    if (!unavailable.is_null()) out["total_return_unavailable"] = unavailable;
    out["missing_ex_dates"] = rebuilt.missing;
    out["total_return_basis"] =
        "분배 조정된 일봉을 분배락일마다 되돌려 실제 거래 가격을 추정하고, 가격 수익률에 기간 분배금(재투자 없음)을 더했어요.";
    out["distributions_truncated"] = payouts["truncated"];
    out["recent_distributions"] = std::move(recent);
    out["summary"] = payouts["summary"];
    return json_reply(std::move(out), meta);
  });
}

// ---- US dividend-yield band ----------------------------------------------------------------------

std::string history_period(int years) {
  // a year more than the band: the first year only fills the trailing sums
  if (years + 1 <= 2) return "2y";
  // Picks the shortest range that covers years + 1: a band of 3 years needs 4 and gets 5y, one of
  // 5 needs 6 and gets 10y. A band of 10 needs 11 and falls through to max.
  if (years + 1 <= 5) return "5y";
  if (years + 1 <= 10) return "10y";
  return "max";
}

Json day_text(Day d) { return format_iso_day(d); }

// Builds a series of daily yields from trailing dividends and closes, then places the latest yield
// within the range of that series. Without dividends, or with too short a history, the reply has a
// null band and a warning instead of an error.
mcp::ToolResult yield_band_tool(const Json& args) {
  return guarded("us_get_dividend_yield_band", [&] {
    const std::string ticker = pytext::upper(us_ticker_arg(args, "ticker", "티커를 입력해 주세요 (예: KO, JNJ)."));
    const int years = static_cast<int>(int_in(args, "years", 1, 10));

    // a failed dividend read raises: an empty history here means the stock pays none
    const Json raw_events = us::get_dividend_events(ticker);
    const Json history = us::get_history(ticker, history_period(years), "1d");

    // An event is a pair of day and amount. Pairs whose day cannot be read are left out of the
    // sums.
    std::vector<analytics::DividendEvent> events;
    for (const Json& e : raw_events)
      if (auto d = analytics::parse_day(e[0])) events.emplace_back(*d, e[1].get<double>());
    // Both vectors grow together and must keep the same length, as the trailing sums are computed
    // from days and then combined with closes. A bar without a readable date is skipped in both,
    // and one without a close keeps its day with an empty price.
    std::vector<analytics::ClosePair> closes;
    std::vector<Day> days;
    for (const Json& bar : history) {
      auto d = analytics::parse_day(bar.value("date", Json()));
      if (!d) continue;
      const Json c = bar.value("close", Json());
      closes.emplace_back(*d, c.is_number() ? std::optional<double>(c.get<double>()) : std::nullopt);
      days.push_back(*d);
    }

    ReplyMeta meta;
    meta.market = "US";
    meta.data_basis = std::string(surface::BASIS_LAST_CLOSE);
    meta.entity.stock_code = ticker;
    meta.provider = yahoo_provider();
    if (!closes.empty()) meta.data_as_of = format_iso_day(closes.back().first);

    Json out = Json::object();
    out["ticker"] = ticker;
    out["years"] = years;
    // Has to come before days.front() below, which is undefined on an empty vector. It is also
    // tested before the dividends, so an unknown ticker is not reported as a stock that pays none.
    if (closes.empty()) throw ToolError("Yahoo Finance에 '" + ticker + "'의 가격 이력이 없어요. 티커를 확인해 주세요. (provider_status: entity_not_found)");
    if (events.empty()) {
      // Paying no dividend is a valid answer, so the tool returns early with a null band instead
      // of raising. This reply has just ticker, years and band, and the fields set further down
      // are absent.
      meta.data_completeness = std::string(surface::NONE);
      meta.warnings.push_back("배당 이력이 없어요. 배당을 주지 않는 종목이라 배당수익률 밴드를 만들 수 없어요.");
      out["band"] = nullptr;
      return json_reply(std::move(out), meta);
    }

    const std::vector<std::optional<double>> ttm = analytics::ttm_from_events(days, events, days.front());
    // The yield of a day is its trailing dividend sum over its close: four payments of 0.50 make
    // 2.00, which at a close of 50 is 4 percent.
    const std::vector<analytics::YieldPoint> series = analytics::yield_series(closes, ttm);
    const std::optional<analytics::YieldBand> b = analytics::band(series, years);
    // The year is taken in et_zone(), unlike the Korean date of the ETF tool: on the morning of 1
    // January in Seoul it is still the old year in the US, and that year's totals are not yet
    // complete.
    const int this_year = static_cast<int>(day_of(clock().now(), et_zone()).year());
    const analytics::YearlyTotals totals = analytics::calendar_year_totals(events, this_year);
    const Json counts = analytics::calendar_year_counts(events, this_year);
    const auto [streak, comparable] = analytics::increase_streak(totals);

    if (b) {
      Json band = Json::object();
      band["start"] = day_text(b->start);
      band["end"] = day_text(b->end);
      band["days"] = b->days;
      band["span_years"] = b->span_years;
      band["requested_years"] = b->requested_years;
      band["current_pct"] = pytext::py_round(b->current, 2);
      band["min_pct"] = pytext::py_round(b->min, 2);
      band["min_date"] = day_text(b->min_date);
      band["median_pct"] = pytext::py_round(b->median, 2);
      band["max_pct"] = pytext::py_round(b->max, 2);
      band["max_date"] = day_text(b->max_date);
      band["top_pct"] = pytext::py_round(b->top_pct, 1);
      band["position"] = analytics::position_text(*b);
      // The check below allows 0.05 of a year before calling the band short. For 5 requested years
      // a span of 4.96 passes, since 5.01 is not below 5, while 4.90 gives 4.95 and marks the
      // reply partial.
      out["band"] = std::move(band);
      if (b->span_years + 0.05 < years)
        mark_partial(meta, "가격·배당 이력이 요청한 " + std::to_string(years) + "년보다 짧아 " +
                               pytext::format_fixed(b->span_years, 1) + "년 구간으로 계산했어요.");
    } else {
      // Only the band is given up here. The trailing dividend, yearly totals and streak below are
      // still filled in, unlike in the reply for a stock without dividends.
      out["band"] = nullptr;
      meta.data_completeness = std::string(surface::NONE);
      meta.warnings.push_back("최근 12개월 배당을 셀 수 있는 1년 이상의 가격 이력이 없어 밴드를 만들 수 없어요.");
    }
    // The emptiness test must come first, since back() on an empty vector is undefined. The value
    // is the sum for the last bar's day, and null when that day has none.
    out["ttm_dividend"] = ttm.empty() || !ttm.back() ? Json(nullptr) : Json(pytext::py_round(*ttm.back(), 4));
    // Null when the newest bar has no close; an older close is not put in its place.
    out["last_close"] = closes.back().second ? Json(*closes.back().second) : Json(nullptr);
    // Totals and counts come from separate calls and are joined by year. A year without a count
    // shows null, not zero.
    Json yearly = Json::array();
    for (const auto& [year, total] : totals)
      yearly.push_back(Json{{"year", year}, {"total", total}, {"count", counts.value(year, Json(nullptr))}});
    out["yearly_dividends"] = std::move(yearly);
    out["increase_streak"] = Json{{"years", streak}, {"comparable_years", comparable}};
    out["price_change_1y_pct"] = rounded(analytics::price_change_1y(closes), 2);
    out["basis"] = "수익률 = 배당락일 기준 최근 12개월 배당 합계(특별배당 포함) ÷ 그날 종가 × 100. 연도별 배당은 완결된 달력 연도만 보여요.";
    return json_reply(std::move(out), meta);
  });
}

}  // namespace

// Declares the names, descriptions and defaults that callers see. The numeric bounds in the
// descriptions are text, and the tool bodies enforce them, so a change such as raising the limit
// of 200 must be made in both places. The names are also repeated in the guarded() calls, where
// they label the log lines.
void register_dividend_tools(mcp::Server& server) {
  server.add_tool(mcp::Tool{
      "screen_krx_dividends",
      "KRX 전 종목을 배당수익률·배당성향으로 거르는 고배당주 스크리너(빠진 이유별 개수 포함). "
      "/ Screen KRX stocks by dividend yield and payout ratio.",
      SchemaBuilder("screen_krx_dividends")
          .optional("market", "string", "ALL", "KOSPI, KOSDAQ or ALL")
          .optional("min_yield", "number", 3.0, "minimum dividend yield in percent (inclusive)")
          .nullable("max_payout", "number", nullptr, "maximum payout ratio in percent (inclusive)")
          .optional("include_funds", "boolean", false, "keep REITs and funds")
          .optional("include_preferred", "boolean", false, "keep preferred shares")
          .optional("limit", "integer", 30, "rows to return (1-200)")
          .optional("check_history", "boolean", false, "read yearly dividends of the returned rows (limit <= 30)")
          .build(),
      std::nullopt, krx_screen_tool});
  server.add_tool(mcp::Tool{
      "us_screen_dividend_stocks",
      "미국 배당주를 배당수익률·배당성향·시가총액으로 거르는 스크리너(빠진 이유별 개수 포함). "
      "/ Screen US dividend stocks (optionally ETFs) by yield, payout and size.",
      SchemaBuilder("us_screen_dividend_stocks")
          .optional("min_yield", "number", 3.0, "minimum forward dividend yield in percent (inclusive)")
          .nullable("max_payout", "number", nullptr, "maximum payout ratio in percent")
          .nullable("min_market_cap", "number", nullptr, "minimum market cap (net assets for ETFs) in dollars")
          .nullable("max_yield", "number", nullptr, "yields above this are treated as data errors")
          .optional("include_etf", "boolean", false, "also screen large ETFs by yield")
          .optional("common_stock_only", "boolean", true, "leave out preferred shares, warrants and units")
          .choice("sort", {"yield", "market_cap"}, Json("yield"), "order of the rows")
          .optional("limit", "integer", 30, "rows to return (1-200)")
          .build(),
      std::nullopt, us_screen_tool});
  // A null start is turned into the default of 365 days before today by the tool body, not by the
  // schema.
  server.add_tool(mcp::Tool{
      "get_etf_distribution_summary",
      "국내 ETF 분배금 요약: 최근 12개월 분배금, 분배 주기, 분배 전 가격 기준 총수익률. "
      "/ KRX ETF distributions: trailing 12 months, frequency, simple total return.",
      SchemaBuilder("get_etf_distribution_summary")
          .required("code", "string", "six-character ETF code, e.g. 069500")
          .nullable("start", "string", nullptr, "start of the total return, YYYY-MM-DD (default one year ago)")
          .build(),
      std::nullopt, etf_summary_tool});
  // With the default of 5 years the tool requests 10y of prices, as history_period needs one year
  // more than the band.
  server.add_tool(mcp::Tool{
      "us_get_dividend_yield_band",
      "미국 종목의 현재 배당수익률이 자기 과거 N년 범위(최저·중앙·최고)에서 어디쯤인지, 연도별 배당과 연속 증가. "
      "/ Where a US stock's dividend yield stands within its own history.",
      SchemaBuilder("us_get_dividend_yield_band")
          .required("ticker", "string", "US ticker, e.g. KO")
          .optional("years", "integer", 5, "years of the band (1-10)")
          .build(),
      std::nullopt, yield_band_tool});
}

}  // namespace priceloom::server
