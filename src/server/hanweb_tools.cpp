/*
 * Serves Korean stock data as MCP tools: a tool function checks its JSON arguments, asks a hanweb
 * fetcher, and returns the result with a ReplyMeta stating session, data date, basis and
 * completeness. Each tool body runs inside guarded(), which turns portal and transport failures
 * into tool failures and lets argument refusals through as they are. The bar tool and both chart
 * tools share bars_meta, so they describe the same bars in the same way, and both chart tools end
 * in chart_page_reply, which picks between inline text and a saved file. register_hanweb_tools
 * binds names, schemas and functions; defaults stand in both schema and function, so change them
 * together.
 */
#include "server/hanweb_tools.h"

#include <cctype>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "calendar/bourse_hours.h"
#include "hanweb/access.h"
#include "hanweb/charts.h"
#include "hanweb/flow.h"
#include "hanweb/quote.h"
#include "hanweb/search.h"
#include "hanweb/text_util.h"
#include "platform/clock.h"
#include "platform/files.h"
#include "platform/http.h"
#include "platform/log.h"
#include "platform/metrics.h"
#include "platform/parallel.h"
#include "platform/particle.h"
#include "platform/pytext.h"
#include "platform/lazy_library.h"
#include "server/reply.h"
#include "server/tool_common.h"
#include "server/watchlist_tools.h"
#include "surface/fault_kinds.h"
#include "surface/plot_page.h"

namespace priceloom::server {
namespace {

// ---- arguments ---------------------------------------------------------------------------------

// A KRX code is six ASCII letters or digits; anything else is refused before any request.
std::string code_arg(const Json& args) {
  // The refusal quotes the received text as a Python-style repr, so odd characters inside it stay
  // visible to the caller.
  std::string code = stripped_text_arg(args, "code");
  if (!hanweb::is_krx_code(code)) throw krx_code_refusal(pytext::py_repr(std::string_view(code)));
  return code;
}

// Empty text means day. The three words are matched exactly, so "Day" is refused; the word
// returned also goes to the in-progress test in bars_meta and into the chart file's name.
std::string timeframe_arg(const Json& args) {
  std::string tf = stripped_text_arg(args, "timeframe");
  if (tf.empty()) tf = "day";
  if (tf != "day" && tf != "week" && tf != "month")
    throw mcp::ToolError("timeframe은 day(일봉), week(주봉), month(월봉) 중 하나로 입력해 주세요.");
  return tf;
}

// A missing or null count takes the caller's fallback. The number is read as 64 bits and
// range-checked before it is narrowed to int, so 5000000000 is refused instead of wrapping into
// some other count.
int count_arg(const Json& args, int fallback) {
  auto it = args.find("count");
  if (it == args.end() || it->is_null()) return fallback;
  std::int64_t n = it->get<std::int64_t>();
  if (n < 1 || n > 100000) throw mcp::ToolError("count는 1 이상 100000 이하의 봉 개수로 입력해 주세요.");
  return static_cast<int>(n);
}

// YYYYMMDD from "YYYYMMDD" or "YYYY-MM-DD"; nullopt when the text is empty.
std::optional<std::string> day_arg(const Json& args, const char* key) {
  std::string text = stripped_text_arg(args, key);
  if (text.empty()) return std::nullopt;
  std::string digits;
  // Two shapes lead to digits: eight digits are taken as they are, and a dashed date is cut at
  // fixed positions, so 2026-09-01 becomes 20260901. Other text leaves digits empty and falls to
  // the refusal at the end.
  if (text.size() == 8 && hanweb::text::all_ascii_digits(text)) {
    digits = text;
  } else if (auto day = parse_iso_day(text)) {
    digits = text.substr(0, 4) + text.substr(5, 2) + text.substr(8, 2);
  }
  // Eight digits have only been checked for being digits so far. They are put back into ISO form
  // and parsed, so 20261301 is tried as 2026-13-01 and ends in the refusal when the parser turns
  // it down.
  if (!digits.empty() && parse_iso_day(digits.substr(0, 4) + "-" + digits.substr(4, 2) + "-" + digits.substr(6, 2))) {
    return digits;
  }
  throw mcp::ToolError(with_particle(key, "은/는") + " YYYYMMDD 또는 YYYY-MM-DD 형식의 날짜로 입력해 주세요(받은 값: " +
                       pytext::py_repr(std::string_view(text)) + ").");
}

// Needs the eight-digit form and does not check it; the callers pass only what day_arg or
// today_kst_digits returned. 20260901 becomes 2026-09-01.
std::string iso_of(const std::string& digits) {
  return digits.substr(0, 4) + "-" + digits.substr(4, 2) + "-" + digits.substr(6, 2);
}

// Today by the Korean calendar, whatever zone the host runs in: at 00:30 in Seoul it is already
// the new day while UTC still has the old one. The eight-digit form can be compared directly with
// what day_arg returns.
std::string today_kst_digits() {
  std::string iso = format_iso_day(day_of(clock().now(), kst_zone()));
  return iso.substr(0, 4) + iso.substr(5, 2) + iso.substr(8, 2);
}

// ---- envelope helpers ---------------------------------------------------------------------------

// the day a bar's date text starts with (YYYYMMDD, a time may follow)
std::optional<Day> day_of_digits(std::string_view digits) {
  // A text under eight characters, such as the empty string of a bar without a date, is no day.
  // The hanweb:: qualifier matters: without it the function would call itself without end.
  return digits.size() < 8 ? std::nullopt : hanweb::day_of_digits(digits.substr(0, 8));
}

// A date text that gives no day counts as regular session only.
bool bar_includes_after_market(std::string_view date_digits) {
  auto day = day_of_digits(date_digits);
  return day && krx_bar_price_session(*day) == surface::PRICE_SESSION_REGULAR_AND_AFTER;
}

// Expects bars oldest first, because the last element supplies the data date and decides whether
// the bar is still open. The basis starts as last close and is changed only for a bar in progress.
ReplyMeta bars_meta(const std::string& code, const std::string& timeframe, const Json& bars) {
  ReplyMeta meta;
  meta.session = krx_session_now_text();
  meta.entity.stock_code = code;
  meta.data_basis = std::string(surface::BASIS_LAST_CLOSE);
  // Has to return before back() is called below, which is undefined on an empty array. The chart
  // tools refuse empty bars themselves, so this warning reaches the caller through get_ohlcv.
  if (bars.empty()) {
    meta.data_completeness = std::string(surface::NONE);
    meta.warnings.push_back("조회된 시세가 없어요. 종목코드가 맞는지 search_stock 도구로 확인해 주세요.");
    return meta;
  }
  const std::string last = bars.back().value("date", "");
  meta.data_as_of = last;
  bool extended = false;
  // One bar whose day includes the after market is enough to label the whole answer, so a range
  // that mixes both kinds of day is never passed off as regular session only.
  for (const Json& bar : bars) extended = extended || bar_includes_after_market(bar.value("date", ""));
  meta.price_session = std::string(extended ? surface::PRICE_SESSION_REGULAR_AND_AFTER : surface::PRICE_SESSION_REGULAR);
  // The timeframe goes along because a weekly or monthly bar stays open longer than a daily one: a
  // week's bar can still change on the days after it began.
  if (auto day = day_of_digits(last); day && krx_bar_in_progress(*day, timeframe))
    meta.data_basis = std::string(surface::BASIS_IN_PROGRESS_BAR);
  return meta;
}

// ---- failures ------------------------------------------------------------------------------------

template <class Body>
mcp::ToolResult guarded(std::string_view tool, Body&& body) {
  // Handlers are tried from top to bottom, so the specific portal errors come before the general
  // InvalidValueError, whose text gets a prefix. The branches that call fail_portal_tool have no
  // return after it and rely on it throwing. An exception type not listed here leaves unchanged.
  try {
    return body();
  } catch (const mcp::ToolError&) {
    // Argument refusals and the tools' own messages are already worded for the user, so they pass
    // on without being reported as a portal failure.
    throw;
  } catch (const hanweb::HanwebCodeNotFoundError& e) {
    fail_portal_tool(tool, e, e.message());
  } catch (const hanweb::HanwebParseError& e) {
    fail_portal_tool(tool, e, e.message());
  } catch (const http::TransportError& e) {
    fail_portal_tool(tool, e, surface::request_failure_text("네이버 금융", e));
  } catch (const CancelledError&) {
    // A cancelled call is not a failed request; it goes on up untouched so that it is not worded
    // as a portal error.
    throw;
  } catch (const InvalidValueError& e) {
    fail_portal_tool(tool, e, "응답을 처리하지 못했어요: " + e.message());
  }
}

// ---- tools -------------------------------------------------------------------------------------

mcp::ToolResult search_stock_tool(const Json& args) {
  return guarded("search_stock", [&] {
    const std::string query = stripped_text_arg(args, "query");
    if (query.empty()) throw mcp::ToolError("검색어(query)에 종목명이나 종목코드를 입력해 주세요.");
    Json results = hanweb::search_stock(query);
    // Stays null when nothing matched, "autocomplete" for a direct hit, and becomes "former_name"
    // only when the second look-up below finds something.
    Json matched_by = results.empty() ? Json(nullptr) : Json("autocomplete");
    std::optional<std::string> note;
    // Former names are tried only after the normal search comes back empty, so a current name
    // costs one Korean look-up and is never overshadowed by an old one. The note gives the present
    // name of the first hit.
    if (results.empty()) {
      results = hanweb::search_stock_by_former_name(query);
      if (!results.empty()) {
        matched_by = "former_name";
        note = with_particle("'" + query + "'", "은/는") + " 예전 종목명이에요. 지금 이름은 " +
               with_particle("'" + results[0].value("name", "") + "'", "이에요/예요") + ".";
      }
    }
    // Asked even when Korean stocks were found, since the same name may exist on both sides. A
    // failure arrives as a flag with a stored exception rather than a throw, so the Korean results
    // are still answered.
    hanweb::UsTickerLookup us = hanweb::us_tickers_lookup(query);
    ReplyMeta meta;
    meta.data_basis = std::string(surface::BASIS_REALTIME);
    meta.session = krx_session_now_text();
    if (results.empty() && us.hits.empty()) meta.data_completeness = std::string(surface::NONE);
    // The stored exception is rethrown only to read its type and text for the log. The catch-all
    // swallows anything that is not a std::exception, so a failed US look-up cannot cost the
    // caller the whole reply.
    if (us.failed) {
      try {
        std::rethrow_exception(us.error);
      } catch (const std::exception& e) {
        log::warning(std::string("search_stock: US ticker lookup failed: ") + error_type_name(e) + ": " + e.what());
      } catch (...) {
      }
      meta.warnings.push_back("미국 종목 검색은 요청이 실패해 확인하지 못했어요. 미국 종목을 찾는다면 잠시 후 다시 검색해 주세요.");
    }
    // The entity is named only for a single hit; with several, picking one would claim a match the
    // search did not make.
    if (results.size() == 1) {
      meta.entity.stock_code = results[0].value("code", "");
      meta.entity.name = results[0].value("name", "");
    }
    const std::set<std::string> watched = watched_codes();
    // The watchlist is read once above and checked for each hit.
    for (Json& hit : results) set_watch_mark(hit, hit.value("code", ""), watched);
    Json out = Json::object();
    out["query"] = query;
    out["results"] = results;
    out["matched_by"] = matched_by;
    if (note) out["note"] = *note;
    out["us_tickers"] = us.hits;
    // Tells an empty US list that was really checked ("ok") from one that could not be checked
    // ("unavailable").
    out["us_tickers_status"] = us.failed ? "unavailable" : "ok";
    return json_reply(std::move(out), meta);
  });
}

mcp::ToolResult get_ohlcv_tool(const Json& args) {
  return guarded("get_ohlcv", [&] {
    const std::string code = code_arg(args);
    const std::string timeframe = timeframe_arg(args);
    auto start = day_arg(args, "start");
    auto end = day_arg(args, "end");
    Json out = Json::object();
    out["code"] = code;
    set_watch_mark(out, code, watched_codes());
    out["timeframe"] = timeframe;
    hanweb::ChartRows read;
    std::optional<int> count;
    // Either date switches to range mode. An end alone is refused because the range would have no
    // beginning; a start alone runs to today in Seoul, so a start in the future is refused as
    // later than the end.
    if (start || end) {
      if (!start) throw mcp::ToolError("end를 주려면 start(시작일)도 함께 입력해 주세요.");
      if (!end) end = today_kst_digits();
      // Comparing as text is right here because both sides are eight digits with the year first:
      // "20260831" sorts before "20260901".
      if (*start > *end) throw mcp::ToolError("start(시작일)가 end(종료일)보다 늦어요.");
      read = hanweb::get_ohlcv_range_rows(code, timeframe, *start, *end);
      out["start"] = iso_of(*start);
      out["end"] = iso_of(*end);
    } else {
      // Read only in latest-N mode, so a count sent along with dates is ignored. Whether this
      // optional holds a value also tells the branches below which mode was used.
      count = count_arg(args, 120);
      read = hanweb::get_ohlcv_rows(code, timeframe, *count);
    }
    // Only the rows are moved out; read.sent and read.whole are still needed below.
    Json bars = std::move(read.rows);
    ReplyMeta meta = bars_meta(code, timeframe, bars);
    // the answer is what was asked: what the portal sent beyond it was left out, and fewer is said
    const std::size_t kept = bars.size();
    std::optional<std::string> note;
    // More was sent than kept. With a count of 120 and 125 sent, the text says the latest 120 are
    // included; with a date range, 10 sent and 8 kept is told as 2 bars outside the period.
    if (read.sent > kept) {
      meta.warnings.push_back(count ? "네이버가 요청한 " + std::to_string(*count) + "개보다 많은 " +
                                          std::to_string(read.sent) + "개를 보내 최근 " + std::to_string(kept) +
                                          "개만 담았어요."
                                    : "네이버가 요청한 기간 밖의 봉 " + std::to_string(read.sent - kept) +
                                          "개를 함께 보내 빼고 담았어요.");
    } else if (count && kept > 0 && kept < static_cast<std::size_t>(*count) && read.whole) {
      // the source's whole history is shorter than asked: a whole answer, its length said
      const char* bar = timeframe == "week" ? "주봉" : timeframe == "month" ? "월봉" : "일봉";
      // Asking 120 bars of a stock with 45 in its whole history ends here: a plain note, with
      // completeness left alone, because nothing is missing.
      note = "네이버에 있는 이 종목의 " + std::string(bar) + "은 " + std::to_string(kept) + "개가 전부라 모두 담았어요(요청 " +
             std::to_string(*count) + "개).";
    } else if (count && kept > 0 && kept < static_cast<std::size_t>(*count)) {
      // The same shortfall without the source having said that this is everything: 100 bars for a
      // request of 120 is marked partial, with both numbers in the coverage. Zero bars never get
      // here, since bars_meta has already marked them.
      mark_partial(meta, "요청한 " + std::to_string(*count) + "개 중 " + std::to_string(kept) + "개만 받았어요.",
                   Json{{"reason", "source_limit"},
                        {"coverage_complete", false},
                        {"requested", {{"unit", "bars"}, {"value", *count}}},
                        {"effective", {{"unit", "bars"}, {"value", kept}}}});
    }
    // The size must be taken before the bars are moved on the next line.
    out["count"] = bars.size();
    out["bars"] = std::move(bars);
    if (note) out["note"] = std::move(*note);
    return json_reply(std::move(out), meta);
  });
}

mcp::ToolResult get_current_price_tool(const Json& args) {
  return guarded("get_current_price", [&] {
    const std::string code = code_arg(args);
    Json quote = hanweb::get_current_price(code);
    ReplyMeta meta;
    meta.session = krx_session_now_text();
    // The basis follows the market clock at the time of the call, not a field of the quote; the
    // quote's own date goes into data_as_of, or null when it has none.
    meta.data_basis = std::string(calendar::krx_quotes_live() ? surface::BASIS_REALTIME : surface::BASIS_LAST_CLOSE);
    meta.data_as_of = quote.value("quote_date", Json(nullptr));
    const Json& session = quote["price_session"];
    // Only a known session word is copied into the meta. Null or an unknown word leaves the meta's
    // session unset rather than passing on a value clients do not expect.
    if (session.is_string() && surface::VALID_PRICE_SESSIONS.count(session.get<std::string>()))
      meta.price_session = session.get<std::string>();
    meta.entity.stock_code = code;
    if (quote.contains("name")) meta.entity.name = quote["name"].get<std::string>();
    const Json& missing = quote[std::string(hanweb::PARSE_MISS_KEY)];
    // A quote with unreadable fields is still answered, but marked partial with the names of those
    // fields, so a gap is not mistaken for a real absence.
    if (!missing.empty()) {
      meta.data_completeness = std::string(surface::PARTIAL);
      std::vector<std::string> names;
      for (const Json& m : missing) names.push_back(m.get<std::string>());
      meta.warnings.push_back("네이버가 보낸 시세에서 읽지 못한 항목이 있어요: " + pytext::join(names, ", ") + ".");
    }
    // The mark writes into the quote, so it comes after the last use of the references into it
    // above and before the quote is moved into the reply.
    set_watch_mark(quote, code, watched_codes());
    return json_reply(std::move(quote), meta);
  });
}

mcp::ToolResult get_investor_flow_tool(const Json& args) {
  return guarded("get_investor_flow", [&] {
    const std::string code = code_arg(args);
    std::int64_t days = args.value("days", 20);
    if (days < 1) throw mcp::ToolError("days는 1 이상으로 입력해 주세요(최대 " + std::to_string(hanweb::FLOW_MAX_DAYS) + "일).");
    // Too many days are capped rather than refused. The minimum is taken in 64 bits, so the
    // narrowing to int cannot overflow.
    const int asked = static_cast<int>(std::min<std::int64_t>(days, hanweb::FLOW_MAX_DAYS));
    Json rows = hanweb::get_investor_flow(code, asked);
    ReplyMeta meta;
    meta.session = krx_session_now_text();
    meta.entity.stock_code = code;
    meta.data_basis = std::string(surface::BASIS_LAST_CLOSE);
    if (!rows.empty()) {
      std::string newest = rows[0].value("date", "");
      meta.data_as_of = newest;
      // Rows come newest first, so row 0 gives the data date. Anything but digits is dropped,
      // which lets 2026-09-01 and 20260901 both compare with today's eight digits.
      std::string digits;
      for (char c : newest)
        if (c >= '0' && c <= '9') digits.push_back(c);
      // Both conditions are needed: yesterday's newest row is settled even while the market is
      // live, and today's row is no longer moving once quotes have stopped.
      if (digits == today_kst_digits() && calendar::krx_quotes_live())
        meta.data_basis = std::string(surface::BASIS_REALTIME);
    } else {
      meta.data_completeness = std::string(surface::NONE);
    }
    // Compares the days asked, not the capped number. With a cap of 500, a request for 800 reports
    // 800 requested and 500 effective.
    if (days > hanweb::FLOW_MAX_DAYS) {
      meta.data_completeness = std::string(surface::PARTIAL);
      meta.coverage = Json{{"requested", {{"unit", "days"}, {"value", days}}},
                           {"effective", {{"unit", "days"}, {"value", hanweb::FLOW_MAX_DAYS}}},
                           {"coverage_complete", false},
                           {"reason", "server_cap"}};
      meta.warnings.push_back("투자자 매매동향은 한 번에 최근 " + std::to_string(hanweb::FLOW_MAX_DAYS) + "거래일까지만 조회해요.");
    }
    Json out = Json::object();
    out["code"] = code;
    set_watch_mark(out, code, watched_codes());
    // The number of rows delivered, which can be below the number asked; read before the rows are
    // moved.
    out["days"] = rows.size();
    out["rows"] = std::move(rows);
    return json_reply(std::move(out), meta);
  });
}

mcp::ToolResult get_regular_session_close_tool(const Json& args) {
  return guarded("get_regular_session_close", [&] {
    const std::string code = code_arg(args);
    auto day = day_arg(args, "day");
    // day_arg gives nullopt for empty text, which other tools accept as "not given". Here the day
    // is the question itself, so it is refused.
    if (!day) throw mcp::ToolError("day(날짜)를 YYYY-MM-DD 또는 YYYYMMDD 형식으로 입력해 주세요.");
    auto close = hanweb::get_regular_session_close(code, *day);
    ReplyMeta meta;
    meta.session = krx_session_now_text();
    meta.entity.stock_code = code;
    meta.data_as_of = iso_of(*day);
    meta.price_session = std::string(surface::PRICE_SESSION_REGULAR);
    Json out = Json::object();
    out["code"] = code;
    set_watch_mark(out, code, watched_codes());
    out["day"] = iso_of(*day);
    // The key is present either way: a close that could not be confirmed is null, with a reason
    // and a note, instead of a daily close standing in for it.
    out["regular_close"] = close ? Json(*close) : Json(nullptr);
    if (!close) {
      meta.data_completeness = std::string(surface::NONE);
      out["reason"] = std::string(hanweb::REGULAR_CLOSE_UNAVAILABLE);
      // the day's own window: 16:30~16:33 on an exam day
      const hanweb::RegularCloseWindow window = hanweb::regular_close_window(*day);
      // Takes the time out of a stamp that starts with an eight-digit date: characters 8-9 are the
      // hour and 10-11 the minute, so 1630 after the date becomes 16:30.
      const auto hhmm = [](const std::string& stamp) { return stamp.substr(8, 2) + ":" + stamp.substr(10, 2); };
      out["note"] = hhmm(window.first) + "~" + hhmm(window.last) +
                    " 종가 단일가 체결 분봉이 없어 정규장 종가를 확인하지 못했어요(체결이 없었거나, 휴장일이거나, 아직 장 마감 전이에요).";
    }
    return json_reply(std::move(out), meta);
  });
}

// The stock's name for a page title; a failed look-up leaves the title to the code.
std::string name_for(const std::string& code) {
  // The search may return other stocks too, so only a hit with exactly this code supplies the
  // name.
  try {
    for (const Json& hit : hanweb::search_stock(code))
      if (hit.value("code", "") == code) return hit.value("name", "");
  } catch (const std::exception& e) {
    // A library that cannot be loaded is not a failed look-up; it is passed on instead of being
    // hidden behind a page without a name.
    if (lazy::library_missing(e)) throw;
    log::info("chart page: name of " + code + " not found: " + e.what());
  }
  return "";
}

// file:// address of an absolute path (bytes outside the unreserved set percent-encoded)
std::string file_url(const std::string& path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out = "file://";
  // The byte is unsigned because isalnum is undefined for negative values and the shifts below
  // index the hex table. A space becomes %20, and 차 becomes %EC%B0%A8, one escape for each UTF-8
  // byte. Slashes stay so the path keeps its parts.
  for (const unsigned char c : path) {
    if (std::isalnum(c) || c == '/' || c == '-' || c == '_' || c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

// A chart page that fits a result goes as its text. A larger one would be refused by the
// client, so it is written whole (atomically) under the product home and the result says
// where it is and how to open it.
mcp::ToolResult chart_page_reply(std::string_view kind, const std::string& code, const std::string& page,
                                 ReplyMeta meta) {
  // The finished reply is built first because the estimate must cover what would really be sent,
  // the meta included. At or under the budget it is returned as it is and nothing touches the
  // disk.
  mcp::ToolResult inline_reply = text_reply(page, meta);
  const std::size_t tokens = mcp::estimate_result_tokens(inline_reply);
  if (tokens <= mcp::kResultTokenBudget) return inline_reply;
  // The stamp has whole seconds and no zone conversion, so it need not match Korean time. Two
  // pages of the same kind and code within one second get the same file name.
  const auto stamp = date::format("%Y%m%d-%H%M%S", date::floor<std::chrono::seconds>(clock().now()));
  const auto path = files::product_home() / "charts" / (std::string(kind) + "-" + code + "-" + stamp + ".html");
  try {
    files::atomic_write(path, page);
  } catch (const std::exception& e) {
    // The cause goes to the log, while the caller gets a ToolError with the path and what to
    // check; guarded passes that on unchanged.
    log::warning("chart page not written to " + path.string() + ": " + e.what());
    throw mcp::ToolError("차트 페이지가 커서(약 " + std::to_string(tokens) +
                         "토큰) 파일로 저장하려 했지만 쓰지 못했어요(" + path.string() +
                         "). PRICELOOM_HOME 폴더의 권한과 디스크 공간을 확인해 주세요.");
  }
  const std::string url = file_url(path.string());
  // The path and address go into the meta as fields as well, so a client need not pick them out of
  // the Korean text.
  meta.extra["page_file"] = path.string();
  meta.extra["page_url"] = url;
  return text_reply("차트 페이지가 커서(약 " + std::to_string(tokens) +
                        "토큰) 대화에 싣지 않고 파일로 저장했어요. 페이지 내용은 그대로예요.\n파일: " + path.string() +
                        "\n열기: 브라우저 주소창에 " + url + " 를 붙여 넣거나 파일을 두 번 눌러 열어 주세요.",
                    meta);
}

mcp::ToolResult get_chart_page_tool(const Json& args) {
  return guarded("get_chart_page", [&] {
    const std::string code = code_arg(args);
    const std::string timeframe = timeframe_arg(args);
    Json bars = hanweb::get_ohlcv(code, timeframe, count_arg(args, 120));
    // Nothing can be drawn without bars, so this is an error here, unlike get_ohlcv, which answers
    // with an empty list. It also comes before the name look-up, sparing a wrong code that extra
    // search.
    if (bars.empty())
      throw mcp::ToolError("종목코드(" + code + ")의 시세가 없어 차트를 그릴 수 없어요. 코드가 맞는지 search_stock 도구로 확인해 주세요.");
    const std::string name = name_for(code);
    surface::PlotOptions options;
    options.timeframe = timeframe;
    options.show_sr = args.value("show_sr", true);
    std::string page = surface::render_plot_page(code, name, bars, options);
    ReplyMeta meta = bars_meta(code, timeframe, bars);
    if (!name.empty()) meta.entity.name = name;
    return chart_page_reply("chart-" + timeframe, code, page, meta);
  });
}

mcp::ToolResult get_multi_chart_page_tool(const Json& args) {
  return guarded("get_multi_chart_page", [&] {
    const std::string code = code_arg(args);
    std::vector<std::pair<std::string, int>> wanted = surface::MULTI_COUNT_DEFAULTS;
    // Up to three periods are fetched at once. Results are read by index, so outcomes[i] must
    // belong to wanted[i], and the frames keep the order of the defaults.
    auto outcomes = parallel_map(
        wanted, [&](const std::pair<std::string, int>& tf) { return hanweb::get_ohlcv(code, tf.first, tf.second); }, 3);
    std::vector<surface::PlotFrame> frames;
    bool any = false;
    for (std::size_t i = 0; i < wanted.size(); ++i) {
      const Json& bars = outcomes[i].get();  // a failed frame fails the page: nothing half-drawn
      // One period with bars is enough for a page, so a young stock without monthly bars still
      // gets one; only when all are empty is it refused.
      any = any || !bars.empty();
      frames.push_back(surface::PlotFrame{wanted[i].first, bars});
    }
    if (!any)
      throw mcp::ToolError("종목코드(" + code + ")의 시세가 없어 차트를 그릴 수 없어요. 코드가 맞는지 search_stock 도구로 확인해 주세요.");
    const std::string name = name_for(code);
    surface::MultiPlotOptions options;
    options.show_sr = args.value("show_sr", true);
    std::string page = surface::render_multi_plot_page(code, name, frames, options);
    // the shortest period with bars states the data's date
    const surface::PlotFrame* lead = &frames[0];
    // Takes the first frame that has bars, which is the shortest period only as long as the
    // defaults list periods from short to long. The check above guarantees that one is found. lead
    // points into frames, so frames must not grow after this.
    for (const auto& f : frames) {
      if (!f.ohlcv.empty()) {
        lead = &f;
        break;
      }
    }
    ReplyMeta meta = bars_meta(code, lead->timeframe, lead->ohlcv);
    if (!name.empty()) meta.entity.name = name;
    return chart_page_reply("multi-chart", code, page, meta);
  });
}

}  // namespace

// Each tool is built in its own block so that the builder name can be reused. The schema name and
// the tool name are written separately and have to match.
void register_hanweb_tools(mcp::Server& server) {
  const char* code_help = "KRX stock code, six letters or digits (e.g. 005930)";
  {
    mcp::SchemaBuilder b("search_stock");
    b.required("query", "string", "stock name or code, Korean or English (e.g. 삼성전자)");
    server.add_tool(mcp::Tool{"search_stock",
                              "한국 주식을 이름이나 코드로 찾아 종목코드를 알려줘요(예전 종목명도 찾고, 같은 이름의 미국 티커는 따로 보여줘요). / "
                              "Find KRX stocks by name or code; former names too, US tickers listed apart.",
                              b.build(), std::nullopt, search_stock_tool});
  }
  {
    // The count and timeframe defaults here repeat those in count_arg's call and timeframe_arg,
    // which apply when the client leaves them out.
    mcp::SchemaBuilder b("get_ohlcv");
    b.required("code", "string", code_help)
        .choice("timeframe", {"day", "week", "month"}, Json("day"), "bar period")
        .optional("count", "integer", 120, "latest bars to return (ignored with start/end)")
        .nullable("start", "string", nullptr, "first date, YYYYMMDD or YYYY-MM-DD (with end: a date range)")
        .nullable("end", "string", nullptr, "last date, YYYYMMDD or YYYY-MM-DD (default today)");
    server.add_tool(mcp::Tool{"get_ohlcv",
                              "한국 주식의 일봉·주봉·월봉(시가·고가·저가·종가·거래량)을 최근 N개 또는 기간으로 가져와요. / "
                              "Daily, weekly or monthly OHLCV bars of a KRX stock, latest N or a date range.",
                              b.build(), std::nullopt, get_ohlcv_tool});
  }
  {
    mcp::SchemaBuilder b("get_current_price");
    b.required("code", "string", code_help);
    server.add_tool(mcp::Tool{"get_current_price",
                              "한국 주식의 현재가·등락·시가·고가·저가·거래량과 관리·경고·거래정지 상태를 보여줘요(NXT 시세는 따로 표시). / "
                              "Current quote and status flags of a KRX stock, NXT figures apart.",
                              b.build(), std::nullopt, get_current_price_tool});
  }
  {
    // The 500 in the help text is written by hand, while the function caps at
    // hanweb::FLOW_MAX_DAYS; keep the two in step.
    mcp::SchemaBuilder b("get_investor_flow");
    b.required("code", "string", code_help)
        .optional("days", "integer", 20, "business days, newest first (at most 500)");
    server.add_tool(mcp::Tool{"get_investor_flow",
                              "한국 주식의 일별 투자자별 순매수(기관·외국인·개인, 주 단위)를 보여줘요. / "
                              "Daily net buying of a KRX stock by institutions, foreigners and individuals.",
                              b.build(), std::nullopt, get_investor_flow_tool});
  }
  {
    // The day is required here, yet the function checks again because an empty string satisfies a
    // required string.
    mcp::SchemaBuilder b("get_regular_session_close");
    b.required("code", "string", code_help).required("day", "string", "trading day, YYYY-MM-DD or YYYYMMDD");
    server.add_tool(mcp::Tool{"get_regular_session_close",
                              "한국 주식의 그날 정규장 종가(15:30 종가 단일가)를 분봉에서 확인해요. 일봉 종가는 애프터마켓 20:00 체결이에요. / "
                              "Regular-session (15:30 auction) close of a KRX stock on a day.",
                              b.build(), std::nullopt, get_regular_session_close_tool});
  }
  {
    mcp::SchemaBuilder b("get_chart_page");
    b.required("code", "string", code_help)
        .choice("timeframe", {"day", "week", "month"}, Json("day"), "bar period")
        .optional("count", "integer", 120, "bars to draw")
        .optional("show_sr", "boolean", true, "draw support and resistance zones");
    server.add_tool(mcp::Tool{"get_chart_page",
                              "한국 주식의 캔들 차트를 HTML 페이지로 만들어요(이동평균·지지/저항·통계 포함). / "
                              "A self-contained HTML candle chart page of a KRX stock.",
                              b.build(), std::nullopt, get_chart_page_tool});
  }
  {
    // Takes no count: the number of bars for each period comes from surface::MULTI_COUNT_DEFAULTS.
    mcp::SchemaBuilder b("get_multi_chart_page");
    b.required("code", "string", code_help).optional("show_sr", "boolean", true, "draw support and resistance zones");
    server.add_tool(mcp::Tool{"get_multi_chart_page",
                              "한국 주식의 일봉·주봉·월봉 차트를 한 HTML 페이지에 모아 보여줘요. / "
                              "One HTML page with the daily, weekly and monthly charts of a KRX stock.",
                              b.build(), std::nullopt, get_multi_chart_page_tool});
  }
}

}  // namespace priceloom::server
