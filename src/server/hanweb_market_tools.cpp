/*
 * Answers tool calls about whole-market lists, rankings, alert and management codes, exchange
 * rates, index levels and ETFs. Each handler runs its body inside guarded, which lets refusals and
 * cancellations through and hands known portal failures to fail_portal_tool. Within the body the
 * arguments are checked, the data is fetched, the envelope is filled with session, date and gaps,
 * and json_reply takes both. Replies that list KRX stocks also get the user's watch star through
 * mark_watched or mark_one. The volume and change rankings share ranking_reply, which explains an
 * empty result by the state of the market.
 */
#include "server/hanweb_market_tools.h"

#include <algorithm>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "calendar/bourse_hours.h"
#include "hanweb/access.h"
#include "hanweb/etf_detail.h"
#include "hanweb/etf_list.h"
#include "hanweb/fund_payouts_source.h"
#include "hanweb/fx_index.h"
#include "hanweb/groups.h"
#include "hanweb/market_codes.h"
#include "hanweb/market_list.h"
#include "hanweb/quote.h"
#include "hanweb/rankings.h"
#include "hanweb/search.h"
#include "platform/encoding.h"
#include "platform/http.h"
#include "platform/log.h"
#include "platform/metrics.h"
#include "platform/particle.h"
#include "platform/pyjson.h"
#include "platform/pytext.h"
#include "server/reply.h"
#include "server/tool_common.h"
#include "server/watchlist_tools.h"
#include "surface/fault_kinds.h"

namespace priceloom::server {
namespace {

using mcp::SchemaBuilder;
using mcp::ToolError;

// ---- arguments ---------------------------------------------------------------------------------

std::optional<std::string> opt_text(const Json& args, const char* key) {
  // Absent and null both give nullopt, while an empty string stays a value. Other types are turned
  // into text, so a code sent as the number 5930 arrives as "5930" and is left to the shape check.
  auto it = args.find(key);
  if (it == args.end() || it->is_null()) return std::nullopt;
  return it->is_string() ? it->get<std::string>() : pytext::py_str(*it);
}

// Both ends are allowed. The key has to be present, since at() throws without it, so a default
// must be in place before the handler runs.
std::int64_t int_in(const Json& args, const char* key, std::int64_t lo, std::int64_t hi) {
  const std::int64_t v = args.at(key).get<std::int64_t>();
  if (v < lo || v > hi)
    throw ToolError("⚠️ `" + std::string(key) + "`" + std::string(particle_for(key, "은/는")) + " " + std::to_string(lo) + " 이상 " + std::to_string(hi) +
                    " 이하로 입력해 주세요(받은 값: " + std::to_string(v) + ").");
  return v;
}

// "KOSPI", "KOSDAQ" or "ALL" (any letter case, blanks around allowed); anything else refused.
std::string market_arg(const Json& args, bool allow_all) {
  // A missing market becomes empty text and is refused like a wrong one. " kospi " passes as
  // "KOSPI"; "ALL" passes only where the caller can combine both markets.
  const std::string m = pytext::upper(pytext::strip(opt_text(args, "market").value_or("")));
  if (m == "KOSPI" || m == "KOSDAQ" || (allow_all && m == "ALL")) return m;
  throw ToolError(std::string("⚠️ `market`은 KOSPI, KOSDAQ") + (allow_all ? ", ALL(두 시장 합산)" : "") +
                  " 중 하나로 입력해 주세요(받은 값: " + pytext::py_repr(args.value("market", Json())) + ").");
}

std::string code_arg(const Json& args) {
  const std::string code = pytext::upper(pytext::strip(opt_text(args, "code").value_or("")));
  // The refusal shows the argument as it was received, not the trimmed and upper-cased form that
  // was tested.
  if (!hanweb::is_krx_code(code)) throw krx_code_refusal(pytext::py_repr(args.value("code", Json())));
  return code;
}

// ---- envelope ----------------------------------------------------------------------------------

// The one session all rows traded in; "unknown" with a warning when they differ.
void rows_session(ReplyMeta& meta, const Json& rows, const char* key, bool portal_word) {
  // A set is enough, because only the number of different sessions matters and not how many rows
  // have each.
  std::set<std::string> sessions;
  for (const Json& r : rows) {
    // A row without the key adds nothing, so it neither confirms nor contradicts the session of
    // the others. The value is copied because the next step may replace it.
    Json s = r.is_object() && r.contains(key) ? r[key] : Json();
    // Raw portal rows carry the portal's own word, which has to be translated first. Rows that
    // already hold `price_session` are passed with portal_word false.
    if (portal_word) s = hanweb::price_session(s);
    if (s.is_string()) sessions.insert(s.get<std::string>());
  }
  // With no session in any row, the envelope keeps what it had and no warning is given.
  if (sessions.empty()) return;
  // One shared session is stated only if it is also among the valid names. Regular and
  // after-market rows side by side make two entries and go on to "unknown".
  if (sessions.size() == 1 && surface::VALID_PRICE_SESSIONS.count(*sessions.begin())) {
    meta.price_session = *sessions.begin();
    return;
  }
  meta.price_session = std::string(surface::PRICE_SESSION_UNKNOWN);
  meta.warnings.push_back("행마다 체결 세션(정규장·애프터마켓)이 달라요. 각 행의 세션을 확인하고 섞어 비교하지 마세요.");
}

// Each row of a KRX stock carries `watched` and its star (`watch_mark`, "★" or ""), as the other
// KRX look-ups do; the watch list is read once per call.
void mark_watched(Json& rows, const char* key) {
  const std::set<std::string> watched = watched_codes();
  for (Json& r : rows) {
    if (!r.is_object()) continue;
    // A row whose code is missing or not text is still marked, under an empty code, so that the
    // fields are set on it as well.
    const std::string code = r.contains(key) && r[key].is_string() ? r[key].get<std::string>() : std::string();
    set_watch_mark(r, code, watched);
  }
}

// Reads the watch list again on each call. It is meant for a single record; for an array use
// mark_watched, which reads the list once.
void mark_one(Json& record, const std::string& code) { set_watch_mark(record, code, watched_codes()); }

// ---- failures ----------------------------------------------------------------------------------

template <class Body>
mcp::ToolResult guarded(std::string_view tool, Body&& body) {
  // The portal branches have no return after fail_portal_tool, so this function relies on that
  // call throwing. Exception types not named here, InvalidValueError among them, pass through
  // unchanged, which is why etf_list_tool converts that one itself.
  try {
    return body();
  } catch (const ToolError&) {
    // Refusals already hold the text meant for the caller. They are passed on before the portal
    // branches are tried, so they are not reported as portal failures.
    throw;
  } catch (const CancelledError&) {
    throw;
  } catch (const hanweb::HanwebCodeNotFoundError& e) {
    fail_portal_tool(tool, e, e.message());
  } catch (const hanweb::HanwebParseError& e) {
    fail_portal_tool(tool, e, e.message());
  } catch (const http::TransportError& e) {
    // For transport, JSON and encoding errors the caller gets a prepared sentence in place of the
    // exception's own message. The exception itself still goes to fail_portal_tool.
    fail_portal_tool(tool, e, surface::request_failure_text("네이버 금융", e));
  } catch (const pyjson::JsonDecodeError& e) {
    fail_portal_tool(tool, e, "네이버 응답을 읽지 못했어요(JSON이 아님). 잠시 후 다시 시도해 주세요.");
  } catch (const encoding::DecodeError& e) {
    fail_portal_tool(tool, e, "네이버 응답의 글자 인코딩을 읽지 못했어요. 잠시 후 다시 시도해 주세요.");
  }
}

// ---- market list and rankings ----------------------------------------------------------------------

mcp::ToolResult market_universe_tool(const Json& args) {
  return guarded("get_market_universe", [&] {
    const std::string market = market_arg(args, true);
    const std::int64_t count = int_in(args, "count", 1, hanweb::MARKET_LIST_MAX);
    const std::int64_t page = int_in(args, "page", 1, 1000);
    const Json universe = hanweb::get_market_universe(market);
    // `start` is the zero-based place of the page's first row in the whole list; the fields below
    // build on it.
    auto [rows, start] = hanweb::page_slice(universe["rows"], count, page);
    // Counts the rows that were read, which is fewer than the market has when the list is
    // incomplete. The signed type matters for has_next: total - count may go below zero for a
    // short list, where an unsigned value would wrap.
    const auto total = static_cast<std::int64_t>(universe["rows"].size());
    ReplyMeta meta = krx_day_meta();
    // These rows still have the portal's field names, hence the different keys and the translation
    // of the session word; the rankings below use `price_session` and `code`.
    rows_session(meta, rows, "tradingSessionType", true);
    mark_watched(rows, "itemcode");
    if (!universe["complete"].get<bool>())
      mark_partial(meta, "종목 목록을 끝까지 읽지 못했어요. total_count는 읽은 종목 수이고 실제 종목 수보다 적을 수 있어요.",
                   Json{{"reason", "source_limit"}, {"coverage_complete", false}, {"fetched_count", total}});
    // Says NONE only when the whole list is empty. A page past the end returns no rows but still
    // states the real total.
    if (total == 0) meta.data_completeness = std::string(surface::NONE);
    Json out = Json::object();
    out["market"] = market;
    out["order"] = "market_cap";
    out["total_count"] = total;
    out["start_rank"] = start + 1;
    out["page"] = page;
    out["count"] = count;
    // Same as start + count < total, so the last page says false. With 450 rows and 200 a page,
    // starts 0 and 200 have a next page and start 400 has none.
    out["has_next"] = start < total - count;
    out["complete"] = universe["complete"];
    out["rows"] = std::move(rows);
    return json_reply(std::move(out), meta);
  });
}

// An empty ranking says whether the market has not opened yet or nothing came back.
void state_empty_ranking(Json& out, ReplyMeta& meta, const std::string& market) {
  // Asks for the market state only after an empty ranking, so a normal reply does not pay for this
  // look-up. It runs inside the caller's guarded body, and a failure here is reported in the same
  // way as one in the ranking.
  const auto status = hanweb::get_market_list_status(market);
  // The key is there even when the state is not known, then as null.
  out["market_status"] = status ? Json(*status) : Json(nullptr);
  meta.data_completeness = std::string(surface::NONE);
  if (status && *status == "PREOPEN")
    meta.warnings.push_back("장 시작 전(PREOPEN)이라 거래 기준 순위가 아직 없어요. 장이 열린 뒤 다시 조회해 주세요.");
  else
    meta.warnings.push_back("네이버가 순위 목록을 빈 목록으로 보냈어요(시장 상태: " + status.value_or("알 수 없음") + ").");
}

// The caller fills `out` with the market and the chosen order; this adds the parts that are the
// same for both rankings.
mcp::ToolResult ranking_reply(Json rows, Json out, const std::string& market) {
  ReplyMeta meta = krx_day_meta();
  rows_session(meta, rows, "price_session", false);
  mark_watched(rows, "code");
  // Both the empty test and the count must come before the rows are moved into the reply. `count`
  // is the number of rows returned, which may be below the number asked for.
  if (rows.empty()) state_empty_ranking(out, meta, market);
  out["count"] = rows.size();
  out["rows"] = std::move(rows);
  return json_reply(std::move(out), meta);
}

mcp::ToolResult volume_ranking_tool(const Json& args) {
  return guarded("get_volume_ranking", [&] {
    const std::string market = market_arg(args, true);
    const std::int64_t count = int_in(args, "count", 1, hanweb::MARKET_LIST_MAX);
    const auto sort_by = opt_text(args, "sort_by");
    Json out = Json::object();
    out["market"] = market;
    // Reports the sort key that the argument resolves to, while the fetch below gets the argument
    // as given.
    out["sort_by"] = hanweb::volume_sort_key(sort_by);
    return ranking_reply(hanweb::get_volume_ranking(market, count, sort_by), std::move(out), market);
  });
}

mcp::ToolResult change_ranking_tool(const Json& args) {
  return guarded("get_change_ranking", [&] {
    const std::string market = market_arg(args, true);
    const std::int64_t count = int_in(args, "count", 1, hanweb::MARKET_LIST_MAX);
    // Blanks and letter case are forgiven, so " UP " works. A null or missing direction becomes
    // empty text and is refused below.
    const std::string direction = pytext::lower(pytext::strip(opt_text(args, "direction").value_or("")));
    if (direction != "up" && direction != "down")
      throw ToolError("⚠️ `direction`은 up(상승률 순) 또는 down(하락률 순)으로 입력해 주세요.");
    Json out = Json::object();
    out["market"] = market;
    out["direction"] = direction;
    return ranking_reply(hanweb::get_change_ranking(direction, market, count), std::move(out), market);
  });
}

mcp::ToolResult market_cap_ranking_tool(const Json& args) {
  return guarded("get_market_cap_ranking", [&] {
    // The ranking covers one market, so ALL is refused here although the other rankings accept it.
    const std::string market = market_arg(args, false);
    const std::int64_t count = int_in(args, "count", 1, hanweb::MARKET_LIST_MAX);
    const std::int64_t page = int_in(args, "page", 1, 10000);
    Json result = hanweb::get_market_cap_page(market, count, page);
    ReplyMeta meta = krx_day_meta();
    rows_session(meta, result["rows"], "price_session", false);
    mark_watched(result["rows"], "code");
    // An incomplete list makes the totals too low as well, so the note covers total_count and
    // pages and not only the rows.
    if (!result["complete"].get<bool>())
      mark_partial(meta, "시가총액 목록을 끝까지 읽지 못했어요. total_count·pages는 읽은 종목까지만 센 값이에요.",
                   Json{{"reason", "source_limit"}, {"coverage_complete", false}, {"fetched_count", result["total_count"]}});
    // Two cases leave the page empty, and the total tells them apart. A total of 0 means the
    // portal sent nothing. With 950 stocks at 50 a page there are 19 pages, so page 20 is empty
    // with a total of 950 and gets the past-the-end text.
    if (result["rows"].empty()) {
      meta.data_completeness = std::string(surface::NONE);
      meta.warnings.push_back(result["total_count"].get<std::int64_t>() == 0
                                  ? "네이버가 시가총액 목록을 빈 목록으로 보냈어요."
                                  : "요청한 페이지가 목록 끝을 지났어요(전체 " + pytext::py_str(result["pages"]) + "페이지).");
    }
    return json_reply(std::move(result), meta);
  });
}

// ---- alert and management codes ------------------------------------------------------------------

std::string alert_label(const std::string& type) {
  // Falls back to the raw type when there is no label, so an unread list is still named in the
  // warning.
  auto label = hanweb::market_alert_label(type);
  return label ? std::string(*label) : type;
}

mcp::ToolResult alert_codes_tool(const Json&) {
  return guarded("get_alert_codes", [&] {
    const hanweb::AlertCodes alerts = hanweb::get_alert_codes();
    Json rows = Json::array();
    // Turns the map from code to labels into an array of row objects, the form that mark_watched
    // works on.
    for (auto it = alerts.codes.begin(); it != alerts.codes.end(); ++it)
      rows.push_back(Json{{"code", it.key()}, {"labels", it.value()}});
    ReplyMeta meta = krx_day_meta();
    mark_watched(rows, "code");
    Json out = Json::object();
    out["count"] = rows.size();
    out["rows"] = std::move(rows);
    // The rows cover only the lists that were read. A code's absence proves nothing about an
    // unread list, so those lists are named in the data and in the envelope.
    if (alerts.partial()) {
      std::vector<std::string> names;
      for (const auto& t : alerts.failed_types) names.push_back(alert_label(t));
      out["unread_lists"] = names;
      mark_partial(meta, "일부 시장경보 목록(" + pytext::join(names, ", ") +
                             ")을 읽지 못했어요. 그 목록의 종목은 빠져 있으니 '해당 없음'으로 말하지 마세요.");
    }
    return json_reply(std::move(out), meta);
  });
}

mcp::ToolResult management_codes_tool(const Json&) {
  return guarded("get_management_codes", [&] {
    const hanweb::ManagementCodes management = hanweb::get_management_codes();
    Json rows = Json::array();
    // Bare codes are wrapped in objects so that the watch fields can be added next to them.
    for (const auto& code : management.codes) rows.push_back(Json{{"code", code}});
    ReplyMeta meta = krx_day_meta();
    mark_watched(rows, "code");
    Json out = Json::object();
    out["count"] = rows.size();
    out["rows"] = std::move(rows);
    // Markets that failed are listed in the data too, so a reader can tell which one may lack
    // codes.
    if (management.partial()) {
      out["unread_markets"] = management.failed_markets;
      mark_partial(meta, "관리종목 목록 일부(" + pytext::join(management.failed_markets, ", ") +
                             ")를 끝까지 읽지 못했어요. 빠진 종목이 있을 수 있으니 '관리종목 아님'으로 말하지 마세요.");
    }
    return json_reply(std::move(out), meta);
  });
}

// ---- FX, indices, investor trend ------------------------------------------------------------------

mcp::ToolResult fx_daily_tool(const Json& args) {
  return guarded("get_krw_fx_daily", [&] {
    const std::int64_t days = int_in(args, "days", 1, hanweb::FX_DAYS_MAX);
    const std::string code = pytext::upper(pytext::strip(opt_text(args, "code").value_or("")));
    // Only a blank code is refused. Any other text goes to the portal, and a code without quotes
    // ends in the empty-result warning below.
    if (code.empty()) throw ToolError("⚠️ `code`에 통화 코드(예: FX_USDKRW, FX_JPYKRW, FX_EURKRW)를 넣어 주세요.");
    Json rows = hanweb::get_krw_fx_daily(days, code);
    ReplyMeta meta = krx_day_meta();
    if (rows.empty()) {
      meta.data_completeness = std::string(surface::NONE);
      meta.warnings.push_back("환율 시세가 없어요. 통화 코드(예: FX_USDKRW)가 맞는지 확인해 주세요.");
    } else {
      // Rows come newest first, so the first one dates the reply. It has to be read before the
      // rows are moved into `out`.
      meta.data_as_of = rows[0]["date"];
    }
    Json out = Json::object();
    out["code"] = code;
    // Sent with each reply because the published bank rate is easily mistaken for the market's
    // closing rate.
    out["basis"] = "은행 고시 매매기준율(그날 마지막 고시, 서울 날짜 기준). 서울 외환시장 15:30 종가가 아니에요.";
    out["count"] = rows.size();
    out["rows"] = std::move(rows);
    return json_reply(std::move(out), meta);
  });
}

// Gives the names of values that could not be read, or an empty list when the record has no such
// key. The entries must be strings, since get throws on other types.
std::vector<std::string> missed(const Json& record) {
  std::vector<std::string> out;
  auto it = record.find(std::string(hanweb::PARSE_MISS_KEY));
  if (it != record.end())
    for (const Json& m : *it) out.push_back(m.get<std::string>());
  return out;
}

mcp::ToolResult market_index_tool(const Json&) {
  return guarded("get_market_index", [&] {
    Json rows = hanweb::get_market_index();
    ReplyMeta meta = krx_day_meta();
    // Marks are made per index, so a gap in one names that index and its fields and leaves the
    // other one unmentioned.
    for (const Json& r : rows) {
      auto names = missed(r);
      if (!names.empty())
        mark_partial(meta, r["index"].get<std::string>() + " 지수에서 읽지 못한 값이 있어요: " + pytext::join(names, ", ") + ".");
    }
    return json_reply(Json{{"indices", std::move(rows)}}, meta);
  });
}

mcp::ToolResult investor_trend_tool(const Json& args) {
  return guarded("get_market_investor_trend", [&] {
    const std::string market = market_arg(args, false);
    Json trend = hanweb::get_market_investor_trend(market);
    ReplyMeta meta = krx_day_meta();
    // The trading day named in the data replaces the envelope's date; an absent or empty one
    // leaves the date as it was.
    if (trend.value("bizdate", "") != "") meta.data_as_of = trend["bizdate"];
    auto names = missed(trend);
    // The unread fields are named because a missing net purchase could otherwise be taken for
    // zero.
    if (!names.empty())
      mark_partial(meta, "투자자별 순매수 중 읽지 못한 값이 있어요: " + pytext::join(names, ", ") + ". 0으로 여기지 마세요.");
    // Only a label is added here; the figures are passed on without conversion.
    trend["unit"] = "억원";
    return json_reply(std::move(trend), meta);
  });
}

// ---- ETFs --------------------------------------------------------------------------------------

mcp::ToolResult etf_list_tool(const Json& args) {
  return guarded("get_etf_list", [&] {
    // Not read with int_in, because the upper end is treated differently: a limit above the
    // maximum is answered with a partial mark, while one below 1 is refused.
    const std::int64_t limit = args.at("limit").get<std::int64_t>();
    if (limit < 1) throw ToolError("⚠️ `limit`는 1 이상으로 입력해 주세요(최대 50).");
    const auto sort_by = opt_text(args, "sort_by");
    // The call is made only for its InvalidValueError, which guarded does not handle. Turning it
    // into a ToolError here gives the caller the list's own wording without a second copy of the
    // valid keys.
    if (!hanweb::etf_sort_key(sort_by)) {
      // the list's own refusal, raised before any request
      try {
        hanweb::get_etf_list(std::nullopt, std::nullopt, sort_by, limit);
      } catch (const InvalidValueError& e) {
        throw ToolError(e.message());
      }
    }
    Json result = hanweb::get_etf_list(opt_text(args, "category"), opt_text(args, "keyword"), sort_by, limit);
    ReplyMeta meta;
    meta.session = krx_session_now_text();
    // Without live quotes the figures are those of the last close, and the basis has to say so.
    meta.data_basis = result["quotes_live"].get<bool>() ? krx_day_basis() : std::string(surface::BASIS_LAST_CLOSE);
    mark_watched(result["items"], "code");
    // The order used can differ from the one asked for: volume needs live quotes, and without them
    // the list is sorted by market value. The warning tells the reader that this happened.
    if (result["sort_by"] != result["sort_requested"])
      meta.warnings.push_back("지금은 실시간 시세가 없어 거래량 대신 시가총액 순으로 정렬했어요.");
    // With a maximum of 50, a limit of 80 gets this note, so a reader does not take the shortened
    // list for the full one.
    if (limit > hanweb::ETF_LIST_LIMIT_MAX)
      mark_partial(meta, "ETF 목록은 한 번에 " + std::to_string(hanweb::ETF_LIST_LIMIT_MAX) + "개까지 보여줘요.",
                   Json{{"reason", "server_cap"}, {"coverage_complete", false}, {"limit", hanweb::ETF_LIST_LIMIT_MAX}});
    if (result["items"].empty()) {
      meta.data_completeness = std::string(surface::NONE);
      meta.warnings.push_back("조건에 맞는 ETF가 없어요. categories의 분류 이름이나 검색어를 바꿔 보세요.");
    }
    return json_reply(std::move(result), meta);
  });
}

mcp::ToolResult etf_detail_tool(const Json& args) {
  return guarded("get_etf_detail", [&] {
    const std::string code = code_arg(args);
    Json detail = hanweb::get_etf_detail(code);
    ReplyMeta meta;
    meta.session = krx_session_now_text();
    // The date of the price status comes first, and the holdings date is used only when that is
    // null. The two can differ, since they belong to different parts of the reply.
    meta.data_as_of = !detail["status_as_of"].is_null() ? detail["status_as_of"] : detail["holdings_as_of"];
    meta.entity.stock_code = code;
    // Only non-empty text becomes the entity's name; otherwise the entity is identified by the
    // code alone.
    if (detail.contains("name") && detail["name"].is_string() && !detail["name"].get<std::string>().empty())
      meta.entity.name = detail["name"].get<std::string>();
    // Price status and basic profile are tested apart, so a reply may carry one mark, both or
    // none, and the part that was read is still returned.
    if (!detail.contains("price")) mark_partial(meta, "ETF 화면에서 시세 현황을 읽지 못했어요. 가격·수익률 항목이 빠졌어요.");
    if (!detail.contains("name")) mark_partial(meta, "ETF 화면에서 기본 정보(이름·운용사·기초지수)를 읽지 못했어요.");
    mark_one(detail, code);
    return json_reply(std::move(detail), meta);
  });
}

mcp::ToolResult fund_payouts_tool(const Json& args) {
  return guarded("get_fund_payouts", [&] {
    const std::string code = code_arg(args);
    Json history = hanweb::get_fund_payouts(code);
    ReplyMeta meta;
    meta.session = krx_session_now_text();
    meta.data_basis = std::string(surface::BASIS_FILING);
    meta.entity.stock_code = code;
    // A reference into `history`, used again for the count at the end. `history` must therefore be
    // neither moved nor changed before then, and the loop below copies its values.
    const Json& rows = history["rows"];
    if (!rows.empty()) meta.data_as_of = rows[0]["ex_date"];
    // A null summary means that the portal does not treat the code as an ETF. Rows may exist all
    // the same, so the reply is called empty only when they are missing too.
    if (history["summary"].is_null()) {
      meta.warnings.push_back("네이버가 이 코드를 ETF로 보지 않아 분배금 요약이 없어요. 주식 배당은 get_financials로 확인해 주세요.");
      if (rows.empty()) meta.data_completeness = std::string(surface::NONE);
    }
    // Older payouts were left out at the page size, so sums over these rows do not cover the
    // fund's whole life.
    if (history["truncated"].get<bool>())
      mark_partial(meta, "분배금 이력은 최근 " + std::to_string(hanweb::ETF_DISTRIBUTION_PAGE_SIZE) +
                             "건까지만 읽었어요. 그보다 오래된 분배금은 빠져 있어요.",
                   Json{{"reason", "pagination"}, {"coverage_complete", false},
                        {"limit", hanweb::ETF_DISTRIBUTION_PAGE_SIZE}});
    Json out = Json::object();
    out["code"] = code;
    mark_one(out, code);
    // Copies the keys to the top level after the code and the star. A key of the same name in
    // `history` would replace the one set earlier, and `count` is written last so that it matches
    // the rows.
    for (auto it = history.begin(); it != history.end(); ++it) out[it.key()] = it.value();
    out["count"] = rows.size();
    return json_reply(std::move(out), meta);
  });
}

}  // namespace

// Binds names, schemas and handlers together. Defaults live only in these schemas, while the
// handlers check the ranges, so a new default has to lie within the range its handler accepts.
void register_hanweb_market_tools(mcp::Server& server) {
  // Shared by the tools that accept ALL; the single-market ones spell out their own text.
  const char* market_help = "KOSPI, KOSDAQ or ALL (both)";
  server.add_tool(mcp::Tool{
      "get_market_universe",
      "KOSPI·KOSDAQ 전체 종목 목록(시가총액 순, 리츠·ETF 등 포함)을 페이지로 보여줘요. / Every listed KRX stock in "
      "market-cap order, page by page.",
      SchemaBuilder("get_market_universe")
          .optional("market", "string", "ALL", market_help)
          .optional("count", "integer", 200, "rows per page (at most 500)")
          .optional("page", "integer", 1, "page from 1")
          .build(),
      std::nullopt, market_universe_tool});
  // The 500 in the help text is written out by hand. The handler checks against MARKET_LIST_MAX,
  // so the two must be changed together.
  server.add_tool(mcp::Tool{
      "get_volume_ranking",
      "한국 주식 거래량(또는 거래대금) 상위 순위. / KRX stocks ranked by traded shares or traded value.",
      SchemaBuilder("get_volume_ranking")
          .optional("market", "string", "ALL", market_help)
          .optional("count", "integer", 50, "rows (at most 500)")
          .choice("sort_by", {"volume", "trade_value"}, Json("volume"), "volume (shares) or trade_value (won)")
          .build(),
      std::nullopt, volume_ranking_tool});
  server.add_tool(mcp::Tool{
      "get_change_ranking",
      "한국 주식 상승률·하락률 상위 순위. / KRX stocks ranked by rise or fall.",
      SchemaBuilder("get_change_ranking")
          .choice("direction", {"up", "down"}, Json("up"), "up (largest rises) or down (largest falls)")
          .optional("market", "string", "ALL", market_help)
          .optional("count", "integer", 50, "rows (at most 500)")
          .build(),
      std::nullopt, change_ranking_tool});
  // The default is KOSPI and not ALL, since the handler refuses ALL and a call without arguments
  // would fail.
  server.add_tool(mcp::Tool{
      "get_market_cap_ranking",
      "KOSPI 또는 KOSDAQ 시가총액 순위를 페이지로(전체 종목 수·종류별 수·거래정지 수 포함). / Market-cap ranking of "
      "one KRX market, page by page.",
      SchemaBuilder("get_market_cap_ranking")
          .optional("market", "string", "KOSPI", "KOSPI or KOSDAQ")
          .optional("count", "integer", 50, "rows per page (at most 500)")
          .optional("page", "integer", 1, "page from 1")
          .build(),
      std::nullopt, market_cap_ranking_tool});
  server.add_tool(mcp::Tool{
      "get_alert_codes",
      "투자주의·투자경고·투자위험 종목 코드와 경보 종류. / KRX stocks under a market alert, with the alert kinds.",
      SchemaBuilder("get_alert_codes").build(), std::nullopt, alert_codes_tool});
  server.add_tool(mcp::Tool{
      "get_management_codes",
      "KOSPI·KOSDAQ 관리종목 코드 목록. / KRX management issues of both markets.",
      SchemaBuilder("get_management_codes").build(), std::nullopt, management_codes_tool});
  server.add_tool(mcp::Tool{
      "get_krw_fx_daily",
      "원화 환율 일별 시세(은행 고시 매매기준율, 최신순). / Daily won exchange rates, newest first.",
      SchemaBuilder("get_krw_fx_daily")
          .optional("days", "integer", 20, "days, newest first (at most 500)")
          .optional("code", "string", "FX_USDKRW", "currency pair code, e.g. FX_USDKRW, FX_JPYKRW, FX_EURKRW")
          .build(),
      std::nullopt, fx_daily_tool});
  server.add_tool(mcp::Tool{
      "get_market_index",
      "코스피·코스닥 지수 현재값과 등락. / Current KOSPI and KOSDAQ index levels and changes.",
      SchemaBuilder("get_market_index").build(), std::nullopt, market_index_tool});
  // Here the market is required and has no default, so the caller has to choose one side.
  server.add_tool(mcp::Tool{
      "get_market_investor_trend",
      "코스피 또는 코스닥 시장 전체의 개인·외국인·기관 순매수(억원). / Net buying of a whole KRX market by investor type.",
      SchemaBuilder("get_market_investor_trend").required("market", "string", "KOSPI or KOSDAQ").build(), std::nullopt,
      investor_trend_tool});
  // Category and keyword may be null, which opt_text passes on as "not given". `sort_by` is a
  // plain string and not a fixed choice, so the check on unknown keys is left to the handler.
  server.add_tool(mcp::Tool{
      "get_etf_list",
      "국내 ETF 목록을 분류·이름 검색어로 걸러 시가총액·거래량·3개월 수익률·NAV 순으로. / Domestic ETFs filtered by "
      "category or name word, ranked.",
      SchemaBuilder("get_etf_list")
          .nullable("category", "string", nullptr, "category name or part, e.g. 채권, 해외 주식")
          .nullable("keyword", "string", nullptr, "word in the ETF name, e.g. 반도체")
          .optional("sort_by", "string", "marketSum", "marketSum, quant (volume), threeMonthEarnRate (return_3m) or nav")
          .optional("limit", "integer", 20, "rows (at most 50)")
          .build(),
      std::nullopt, etf_list_tool});
  server.add_tool(mcp::Tool{
      "get_etf_detail",
      "국내 ETF의 기초지수·운용사·보수·시세 현황·수익률·구성종목(CU). / Profile, status and holdings of a domestic ETF.",
      SchemaBuilder("get_etf_detail").required("code", "string", "six-character ETF code, e.g. 069500").build(),
      std::nullopt, etf_detail_tool});
  // The code is checked for its KRX shape only, so an ordinary share's code is accepted too and
  // gets the handler's hint towards get_financials when the summary is null.
  server.add_tool(mcp::Tool{
      "get_fund_payouts",
      "국내 ETF의 분배금 요약과 이력(분배락일·금액, 최신순). / Distribution summary and history of a domestic ETF.",
      SchemaBuilder("get_fund_payouts").required("code", "string", "six-character ETF code, e.g. 069500").build(),
      std::nullopt, fund_payouts_tool});
}

}  // namespace priceloom::server
