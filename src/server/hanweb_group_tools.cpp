/*
 * Turns tool calls about statements, themes, sectors and multi-stock scans into portal reads and
 * JSON replies. A handler checks its arguments first and refuses bad ones with ToolError, then
 * fetches through hanweb, fills a ReplyMeta with the basis of the data, and passes both to
 * json_reply. The handlers that take a code list share one path: krx_codes splits the list at the
 * tool's limit, state_cut reports what fell past it, and state_missing reports codes that were
 * asked for but got no row. Gaps are told in words as warnings or partial marks, so a reader does
 * not take an unread value for an absent one. Nothing here catches the fetch errors; they leave
 * the handler as they are.
 */
#include "server/hanweb_group_tools.h"

#include <algorithm>
#include <string>
#include <vector>

#include "calendar/bourse_hours.h"
#include "hanweb/access.h"
#include "hanweb/bulk.h"
#include "hanweb/chart_stats.h"
#include "hanweb/dividend.h"
#include "hanweb/fanout.h"
#include "hanweb/financials.h"
#include "hanweb/group_changes.h"
#include "hanweb/groups.h"
#include "hanweb/search.h"
#include "hanweb/sectors.h"
#include "hanweb/snapshot.h"
#include "hanweb/themes.h"
#include "platform/call_context.h"
#include "platform/particle.h"
#include "platform/pytext.h"
#include "server/reply.h"
#include "server/tool_common.h"

namespace priceloom::server {

namespace {

using mcp::SchemaBuilder;
using mcp::ToolError;

// ---- argument checks ---------------------------------------------------------------------------

bool code_shape(const std::string& s) { return hanweb::is_krx_code(s); }

// A KRX code as given (trimmed, letters upper-cased), or a refusal naming the argument.
std::string krx_code(const Json& value, std::string_view arg) {
  // A value that is not a string becomes empty text and goes to the shape check like that. Numbers
  // are not converted, because 005930 sent as a number has already lost its leading zeros.
  std::string code = value.is_string() ? pytext::upper(pytext::strip(value.get<std::string>())) : std::string();
  // The message quotes the argument as received, before trimming and upper-casing, so the caller
  // sees the blanks or the wrong type that led to the refusal.
  if (!code_shape(code))
    throw ToolError("`" + std::string(arg) + "`에는 6자리 KRX 종목코드(예: 005930)를 넣어 주세요(받은 값: " +
                    pytext::py_repr(value) + "). 종목명만 알면 search_stock 도구로 먼저 종목코드를 찾아 주세요.");
  return code;
}

// When krx_codes returns, used and ignored together hold exactly `requested` entries, since one
// malformed code refuses the whole list. Duplicates take up places within the limit.
struct CodeList {
  std::vector<std::string> used;     // the first `limit`, in the given order (duplicates kept)
  std::vector<std::string> ignored;  // past the limit
  std::size_t requested = 0;
};

// Reads the list to its end before refusing, so one error can name several bad values. Codes past
// the limit are checked too: a malformed 31st code refuses the call even where only 30 would be
// looked up. With 32 good codes and a limit of 30, used gets 30, ignored gets 2 and requested is
// 32.
CodeList krx_codes(const Json& value, std::size_t limit) {
  if (!value.is_array() || value.empty()) throw ToolError("`codes`에 6자리 KRX 종목코드를 하나 이상 넣어 주세요.");
  std::vector<std::string> bad;
  CodeList out;
  for (const auto& item : value) {
    // Same normalising as in krx_code; keep the two alike, or a code accepted by the single-stock
    // tools could be refused in a list.
    std::string code = item.is_string() ? pytext::upper(pytext::strip(item.get<std::string>())) : std::string();
    if (!code_shape(code)) {
      bad.push_back(pytext::py_repr(item));
      continue;
    }
    (out.used.size() < limit ? out.used : out.ignored).push_back(code);
  }
  if (!bad.empty()) {
    // Keeps the message short: seven bad values are shown as the first five followed by "...".
    if (bad.size() > 5) {
      bad.resize(5);
      bad.push_back("...");
    }
    throw ToolError("`codes`에 6자리 KRX 종목코드가 아닌 값이 있어요: " + pytext::join(bad, ", ") +
                    ". 종목코드는 문자열로 넣어 주세요(예: \"005930\").");
  }
  // No bad value is left at this point, so the raw array size equals used plus ignored.
  out.requested = value.size();
  return out;
}

// Sets a lower bound only; a caller that needs an upper one checks it itself, as
// period_changes_tool does for `top`. args.at throws on an absent key, so the handlers depend on
// the schema defaults having been filled in before they run.
std::int64_t at_least_one(const Json& args, const char* name) {
  const std::int64_t v = args.at(name).get<std::int64_t>();
  if (v < 1) throw ToolError("`" + std::string(name) + "`" + std::string(particle_for(name, "은/는")) + " 1 이상이어야 해요.");
  return v;
}

// The range is checked on the 64-bit value before the cast, so a huge number is refused instead of
// wrapping into a plausible int.
int window_days(const Json& args) {
  const std::int64_t v = args.at("days").get<std::int64_t>();
  if (v < 1 || v > hanweb::MAX_WINDOW_DAYS)
    throw ToolError("`days`는 1 이상 " + std::to_string(hanweb::MAX_WINDOW_DAYS) + " 이하의 거래일 수여야 해요.");
  return static_cast<int>(v);
}

// The trimmed copy serves only the blank test. The caller gets the text as it was given, and the
// same text is used for the look-up and for the not-found warning.
std::string required_text(const Json& args, const char* name, std::string_view what) {
  std::string v = pytext::strip(args.at(name).get<std::string>());
  if (v.empty()) throw ToolError("`" + std::string(name) + "`에 " + std::string(what) + " 이름을 넣어 주세요.");
  return args.at(name).get<std::string>();
}

// ---- meta --------------------------------------------------------------------------------------

// States a cut of the code list in the data and in the envelope.
void state_cut(Json& out, ReplyMeta& meta, const CodeList& codes, std::size_t limit) {
  // Writes nothing when the list fitted, so the presence of `cut` in the data is itself the sign
  // that codes were dropped.
  if (codes.ignored.empty()) return;
  // With a limit of 30 and 32 codes, the note says that 32 were received and 2, from the 31st on,
  // were not looked up.
  const std::string note = "한 번에 " + std::to_string(limit) + "종목까지만 조회해요. 받은 " +
                           std::to_string(codes.requested) + "종목 중 " + std::to_string(codes.ignored.size()) +
                           "종목(" + std::to_string(limit + 1) + "번째부터)은 조회하지 않았어요.";
  out["cut"] = Json{{"limit", limit}, {"requested", codes.requested}, {"ignored_codes", codes.ignored}, {"note", note}};
  mark_partial(meta, note,
               Json{{"reason", "server_cap"}, {"coverage_complete", false}, {"requested", codes.requested},
                    {"limit", limit}});
}

// Codes asked for that have no row in the result, stated rather than left to be noticed.
void state_missing(Json& out, ReplyMeta& meta, const std::vector<std::string>& asked, const Json& rows, std::string why) {
  // Callers pass codes.used and not the full list, so a code already reported by state_cut is not
  // reported again as missing. The rows must be objects, because value() throws on anything else.
  std::vector<std::string> missing;
  for (const auto& code : asked) {
    const bool found = std::any_of(rows.begin(), rows.end(), [&](const Json& r) { return r.value("code", "") == code; });
    // A code that was asked for twice and has no row is listed once.
    if (!found && std::find(missing.begin(), missing.end(), code) == missing.end()) missing.push_back(code);
  }
  if (missing.empty()) return;
  // Holds both kinds of missing code; the split into skipped and failed shows only in the
  // envelope's messages.
  out["missing_codes"] = missing;
  // codes the call's deadline left unread are not unreadable: they are said apart
  std::vector<std::string> skipped, failed;
  const CallContext* call = current_call();
  // Without a current call there is no record of skipped names, and the missing codes all count as
  // failed.
  const std::vector<std::string> skipped_names = call ? call->skipped_names() : std::vector<std::string>{};
  for (const auto& code : missing)
    (std::find(skipped_names.begin(), skipped_names.end(), code) != skipped_names.end() ? skipped : failed).push_back(code);
  // The count in the message is the full one while the list stops at ten: for 12 codes it says 12,
  // names ten and ends with " 외".
  const auto listed = [](const std::vector<std::string>& codes) {
    return pytext::join(std::vector<std::string>(codes.begin(), codes.begin() + std::min<std::size_t>(codes.size(), 10)),
                        ", ") +
           (codes.size() > 10 ? " 외" : "");
  };
  if (!failed.empty())
    mark_partial(meta, std::to_string(failed.size()) + "종목은 결과에 없어요(" + why + "): " + listed(failed));
  if (!skipped.empty())
    mark_partial(meta, std::to_string(skipped.size()) + "종목은 제한 시간 안에 조회하지 못해 건너뛰었어요(다시 조회해 주세요): " +
                           listed(skipped));
}

// Compares dates as text, which gives the latest day only for year-first, zero-padded forms:
// "2024-10-01" sorts after "2024-09-30". Rows without a text value are passed over, and the result
// is null when none has one.
Json latest_date(const Json& rows, const char* key) {
  std::string best;
  for (const auto& r : rows)
    if (r.contains(key) && r[key].is_string()) best = std::max(best, r[key].get<std::string>());
  return best.empty() ? Json() : Json(best);
}

// ---- tools -------------------------------------------------------------------------------------

mcp::ToolResult financials_tool(const Json& args) {
  const std::string code = krx_code(args.at("code"), "code");
  Json fin = hanweb::get_financials(code);
  ReplyMeta meta;
  meta.data_basis = std::string(surface::BASIS_FILING);
  meta.entity = {.stock_code = code,
                 .name = fin.contains("name") ? std::optional(pytext::py_str(fin["name"])) : std::nullopt};
  // The conditional yields a copy, since its other arm is a temporary, and the reference keeps
  // that copy alive through the if. Adding a key to fin in the body therefore cannot disturb div.
  if (const Json& div = fin.contains(hanweb::CURRENT_DIVIDEND_KEY) ? fin[std::string(hanweb::CURRENT_DIVIDEND_KEY)] : Json();
      !div.is_null()) {
    if (auto text = hanweb::current_dividend_text(div)) fin["dividend_now_text"] = *text;
  }
  if (fin.contains("_periods")) {
    // the newest confirmed period the figures reach
    for (const char* part : {"quarterly", "annual"}) {
      // Labels are walked from the last one backwards. If they end with Q3, Q4 and an estimated
      // Q1, the period becomes Q4. A part that is null or has only estimates gives nothing, and
      // the search goes on to annual.
      const Json& labels = fin["_periods"][part];
      for (auto it = labels.rbegin(); it != labels.rend(); ++it) {
        const std::string label = pytext::py_str(*it);
        if (label.find(hanweb::ESTIMATE_SUFFIX) == std::string::npos) {
          meta.data_period = label;
          break;
        }
      }
      // Quarterly comes first in the loop, so an annual label is used only when no confirmed
      // quarterly one was found.
      if (meta.data_period) break;
    }
  }
  if (fin.contains(hanweb::Q4_FIX_KEY))
    meta.warnings.push_back("12월 분기 일부 수치는 연간 실적에서 1~3분기를 빼 계산한 값이거나 '확인 불가'예요(_q4_from_annual 참고).");
  // neither table gave a period: the short answer holds no figure at all
  const bool no_figures = !fin.contains("_periods");
  // Remembers that an unreadable table was already named. Without it the reply would also suggest
  // a wrong stock code, although the cause was a failed read.
  bool named_without_table = false;
  if (fin.contains(hanweb::PARSE_MISS_KEY)) {
    for (const auto& miss : fin[std::string(hanweb::PARSE_MISS_KEY)]) {
      if (miss == hanweb::MISS_FINANCIAL_TABLE) {
        named_without_table = true;
        mark_partial(meta, "재무제표 표를 읽지 못했어요. 수치가 없는 것은 '데이터 없음'이 아니에요.");
      } else if (miss == hanweb::MISS_QUARTERLY_TABLE) {
        // The wording depends on no_figures: the text that promises annual figures would be false
        // when neither table gave a period.
        mark_partial(meta, no_figures ? "분기 재무표를 읽지 못했어요. 분기 수치가 없는 것은 '데이터 없음'이 아니에요."
                                      : "분기 재무표를 읽지 못해 연간 수치만 담았어요. 분기 수치가 없는 것은 '데이터 없음'이 "
                                        "아니에요.");
      } else if (miss == hanweb::MISS_SUMMARY) {
        mark_partial(meta, "종목 요약을 읽지 못해 종목명·현재 배당수익률·시가총액이 빠졌어요.");
      }
    }
  }
  // Set after the partial marks above, so NONE is the completeness that stands in the reply.
  if (no_figures) {
    meta.data_completeness = std::string(surface::NONE);
    // Goes in front of the other warnings, because a possibly wrong code matters more to the
    // reader than the details after it.
    if (!named_without_table)
      meta.warnings.insert(meta.warnings.begin(),
                           "네이버 재무 응답에서 " + code +
                               "의 재무 수치를 찾지 못했어요. 없는 종목코드이거나 응답에 재무표가 없었어요. 종목코드가 "
                               "맞는지 search_stock 도구로 확인해 주세요.");
  }
  return json_reply(std::move(fin), meta);
}

mcp::ToolResult stock_sector_tool(const Json& args) {
  const std::string code = krx_code(args.at("code"), "code");
  Json record = hanweb::get_stock_sector(code);
  ReplyMeta meta;
  meta.data_basis = krx_day_basis();
  meta.data_as_of = format_iso_day(krx_quote_day());
  meta.entity = {.stock_code = code};
  // A record that brings its own `reason` does not get the partial mark as well.
  if (record.contains(hanweb::PARSE_MISS_KEY) && !record.contains("reason"))
    mark_partial(meta, "종목 상세를 읽지 못해 업종명과 PER·EPS가 빠졌어요.");
  return json_reply(std::move(record), meta);
}

mcp::ToolResult list_themes_tool(const Json& args) {
  const std::int64_t page = at_least_one(args, "page");
  Json rows = hanweb::list_themes(page);
  ReplyMeta meta;
  meta.data_basis = krx_day_basis();
  meta.data_as_of = format_iso_day(krx_quote_day());
  Json out{{"page", page}, {"page_size", hanweb::THEME_LIST_PAGE_SIZE}, {"themes", std::move(rows)}};
  return json_reply(std::move(out), meta);
}

// A result without a `complete` key counts as complete. One that says false must also carry
// total_count and fetched_count, which are read here without a check.
void state_range(ReplyMeta& meta, const Json& result) {
  if (result.value("complete", true)) return;
  mark_partial(meta,
               "포털이 밝힌 구성 종목 수(" + pytext::py_str(result["total_count"]) + ")보다 적은 " +
                   pytext::py_str(result["fetched_count"]) + "종목만 읽었어요.",
               Json{{"reason", "source_limit"}, {"coverage_complete", false}, {"fetched_count", result["fetched_count"]},
                    {"total_count", result["total_count"]}});
}

mcp::ToolResult theme_stocks_tool(const Json& args) {
  const std::string name = required_text(args, "theme_name", "테마");
  // The numeric checks run while the arguments are built, so a bad count or page is refused before
  // the fetch. C++ leaves their order open: if both are bad, either may be the one named.
  Json result = hanweb::get_theme_stocks(name, at_least_one(args, "count"), args.at("include_reason").get<bool>(),
                                         at_least_one(args, "page"));
  ReplyMeta meta;
  meta.data_basis = krx_day_basis();
  meta.data_as_of = format_iso_day(krx_quote_day());
  // A null id means that no theme matched the name, which is answered with a warning and not an
  // error. The completeness check applies only to a theme that was found.
  if (result["theme_id"].is_null()) {
    meta.data_completeness = std::string(surface::NONE);
    meta.warnings.push_back(with_particle("'" + name + "'", "과/와") + " 이름이 맞는 테마를 찾지 못했어요. list_themes로 테마 이름을 확인해 주세요.");
  } else {
    state_range(meta, result);
  }
  return json_reply(std::move(result), meta);
}

mcp::ToolResult list_sectors_tool(const Json&) {
  hanweb::SectorList list = hanweb::list_sectors_page();
  ReplyMeta meta;
  meta.data_basis = krx_day_basis();
  meta.data_as_of = format_iso_day(krx_quote_day());
  Json out{{"sectors", list.rows}};
  // A list that fills the page exactly looks the same as one that was cut there, so the note says
  // only that later sectors may be missing.
  if (list.page_full) {
    const std::string note = "업종 목록은 한 번에 " + std::to_string(hanweb::GROUP_PAGE_MAX) +
                             "개까지 읽어요. 목록이 가득 차서 뒤쪽 업종이 빠졌을 수 있어요.";
    out["cut"] = Json{{"limit", hanweb::GROUP_PAGE_MAX}, {"note", note}};
    mark_partial(meta, note, Json{{"reason", "source_limit"}, {"coverage_complete", false}, {"limit", hanweb::GROUP_PAGE_MAX}});
  }
  return json_reply(std::move(out), meta);
}

mcp::ToolResult sector_stocks_tool(const Json& args) {
  const std::string name = required_text(args, "sector_name", "업종");
  Json result = hanweb::get_sector_stocks(name, at_least_one(args, "count"), at_least_one(args, "page"));
  ReplyMeta meta;
  meta.data_basis = krx_day_basis();
  meta.data_as_of = format_iso_day(krx_quote_day());
  // Same rule as for themes: a null id is a name without a match, answered with a pointer to the
  // listing tool.
  if (result["sector_id"].is_null()) {
    meta.data_completeness = std::string(surface::NONE);
    meta.warnings.push_back(with_particle("'" + name + "'", "과/와") + " 이름이 맞는 업종을 찾지 못했어요. list_sectors로 업종 이름을 확인해 주세요.");
  } else {
    state_range(meta, result);
  }
  return json_reply(std::move(result), meta);
}

mcp::ToolResult period_changes_tool(const Json& args) {
  const std::string kind = args.at("kind").get<std::string>();
  const Json& given = args.at("group_ids");
  if (!given.is_array() || given.empty())
    throw ToolError("`group_ids`에 테마·업종 번호(list_themes의 theme_id, list_sectors의 sector_id)를 하나 이상 넣어 주세요.");
  std::vector<std::string> ids;
  for (const auto& item : given) {
    // Ids may come as text or as whole numbers, so 172 and " 172 " both become "172". A fraction
    // or another type becomes empty text and is refused below.
    std::string id = item.is_string() ? pytext::strip(item.get<std::string>())
                     : item.is_number_integer() ? pytext::py_str(item) : std::string();
    // Digits only, at most 12 of them; the minus sign makes -5 fail here.
    if (id.empty() || id.size() > 12 || !std::all_of(id.begin(), id.end(), [](char c) { return c >= '0' && c <= '9'; }))
      throw ToolError("`group_ids`에는 숫자로 된 그룹 번호만 넣어 주세요. 받은 값: " + pytext::py_repr(item));
    ids.push_back(id);
  }
  const int days = window_days(args);
  const std::int64_t top = at_least_one(args, "top");
  // This bound also makes the cast to int below lossless.
  if (top > 200) throw ToolError("`top`은 200 이하여야 해요.");
  Json changes = hanweb::group_period_changes(kind, ids, days, static_cast<int>(top));
  ReplyMeta meta;
  meta.data_basis = std::string(surface::BASIS_AGGREGATE);
  std::vector<std::string> unreadable;
  // Results are keyed by group, with null for a group that could not be read. The test below
  // compares with changes.size() and not ids.size(), since an object holds a key once even if an
  // id was sent twice. Its empty check keeps a result without entries from passing for an outage.
  for (auto it = changes.begin(); it != changes.end(); ++it)
    if (it->is_null()) unreadable.push_back(it.key());
  // not one group read: an outage, not a comparison of empty groups
  if (!unreadable.empty() && unreadable.size() == changes.size())
    throw ToolError("요청한 그룹의 구성 종목을 하나도 읽지 못했어요(" + pytext::join(unreadable, ", ") +
                    "). 잠시 후 다시 시도해 주세요.");
  if (!unreadable.empty())
    mark_partial(meta, "구성 종목을 읽지 못한 그룹이 있어요(값 null): " + pytext::join(unreadable, ", "));
  Json out{{"kind", kind}, {"days", days}, {"top", top}, {"groups", std::move(changes)}};
  return json_reply(std::move(out), meta);
}

mcp::ToolResult multi_stocks_tool(const Json& args) {
  const CodeList codes = krx_codes(args.at("codes"), hanweb::MULTI_STOCKS_MAX);
  Json rows = hanweb::get_multi_stocks(codes.used);
  ReplyMeta meta;
  meta.data_basis = krx_day_basis();
  meta.data_as_of = format_iso_day(krx_quote_day());
  // Copies the rows instead of moving them, because state_missing still searches them below.
  Json out{{"stocks", rows}};
  state_cut(out, meta, codes, hanweb::MULTI_STOCKS_MAX);
  state_missing(out, meta, codes.used, rows, "포털 시세 응답에 없음");
  return json_reply(std::move(out), meta);
}

mcp::ToolResult chart_stats_tool(const Json& args) {
  const CodeList codes = krx_codes(args.at("codes"), hanweb::CHART_STATS_MAX);
  const int days = window_days(args);
  Json rows = hanweb::get_multi_chart_stats(codes.used, days);
  ReplyMeta meta;
  meta.data_basis = std::string(surface::BASIS_AGGREGATE);
  // The date comes from the bars that were read, not from the quote day, and stays null when no
  // row has one.
  meta.data_as_of = latest_date(rows, "current_date");
  Json out{{"days", days}, {"rows", rows}};
  state_cut(out, meta, codes, hanweb::CHART_STATS_MAX);
  state_missing(out, meta, codes.used, rows, "일봉을 읽지 못했거나 유효한 봉이 없음");
  return json_reply(std::move(out), meta);
}

mcp::ToolResult scan_tool(const Json& args) {
  const CodeList codes = krx_codes(args.at("codes"), hanweb::SNAPSHOT_MAX);
  const int days = window_days(args);
  const bool with_fin = args.at("include_financial").get<bool>();
  Json rows = hanweb::scan_stocks_to_snapshot(codes.used, days, with_fin);
  ReplyMeta meta;
  meta.data_basis = krx_day_basis();
  meta.data_as_of = format_iso_day(krx_quote_day());
  Json out{{"days", days}, {"rows", rows}};
  state_cut(out, meta, codes, hanweb::SNAPSHOT_MAX);
  // Three limits apply to one scan. By the figures in the tool texts (500, 200 and 30), 250 codes
  // give chart statistics for the first 200 and a change rate for the first 30. Places are counted
  // in the given order, duplicates included.
  if (codes.used.size() > hanweb::CHART_STATS_MAX) {
    const std::string note = "차트 통계(고가·저가·낙폭 등)는 앞 " + std::to_string(hanweb::CHART_STATS_MAX) +
                             "종목에만 있어요. " + std::to_string(hanweb::CHART_STATS_MAX + 1) +
                             "번째 종목부터는 시세" + (with_fin ? "·재무" : "") + " 값만 있어요.";
    out["chart_stats_cut"] = Json{{"limit", hanweb::CHART_STATS_MAX}, {"note", note}};
    mark_partial(meta, note, Json{{"reason", "server_cap"}, {"coverage_complete", false}, {"limit", hanweb::CHART_STATS_MAX}});
  }
  // Given as a plain warning and not a partial mark: the rows are there, and only one field in
  // them is null.
  if (codes.used.size() > hanweb::MULTI_STOCKS_MAX)
    // past the bulk quote each row comes from a single-stock quote, which states no change rate
    meta.warnings.push_back("등락률(change_rate)은 앞 " + std::to_string(hanweb::MULTI_STOCKS_MAX) + "종목에만 있어요. " +
                            std::to_string(hanweb::MULTI_STOCKS_MAX + 1) +
                            "번째 종목부터는 null이며, 등락폭(change)은 모든 종목에 있어요.");
  state_missing(out, meta, codes.used, rows, "시세를 읽지 못함");
  return json_reply(std::move(out), meta);
}

}  // namespace

// Ties each tool name and schema to its handler. The argument names and defaults given here are
// the ones the handlers read with args.at, so a renamed argument must be changed in both places.
void register_hanweb_group_tools(mcp::Server& server) {
  server.add_tool(mcp::Tool{
      "get_financials",
      "KRX 종목의 연간·분기 재무제표 주요 항목(매출액, 영업이익, EPS, BPS, ROE, 주당배당금…)과 현재 배당수익률, 시가총액. "
      "항목 목록은 _periods의 annual 라벨 순, 이어서 quarterly 라벨 순이고 '(E)'는 추정치예요. / Annual and quarterly "
      "statement items of a KRX stock, with the current dividend yield.",
      SchemaBuilder("get_financials").required("code", "string", "6자리 종목코드").build(), std::nullopt,
      financials_tool});
  server.add_tool(mcp::Tool{
      "get_stock_sector",
      "KRX 종목이 속한 업종과 포털의 PER(최근 4분기 EPS 기준)·EPS. / The sector of a KRX stock with the portal's PER.",
      SchemaBuilder("get_stock_sector").required("code", "string", "6자리 종목코드").build(), std::nullopt,
      stock_sector_tool});
  server.add_tool(mcp::Tool{
      "list_themes",
      "네이버 증권 테마 목록 한 페이지(40개): 등락률과 상승·보합·하락 종목 수, theme_id. / One page of the portal's theme list.",
      SchemaBuilder("list_themes").optional("page", "integer", 1, "1부터 세는 페이지").build(), std::nullopt,
      list_themes_tool});
  server.add_tool(mcp::Tool{
      "get_theme_stocks",
      "테마 이름(일부도 가능)으로 구성 종목과 편입 사유, 이름이 겹치는 관련 테마를 찾아요. / Member stocks of a theme by name.",
      SchemaBuilder("get_theme_stocks")
          .required("theme_name", "string", "테마 이름 또는 그 일부(예: 조선)")
          .optional("count", "integer", 30, "한 페이지 종목 수")
          .optional("include_reason", "boolean", true, "편입 사유 포함 여부")
          .optional("page", "integer", 1, "1부터 세는 페이지")
          .build(),
      std::nullopt, theme_stocks_tool});
  server.add_tool(mcp::Tool{
      "list_sectors",
      "네이버 증권 업종 전체 목록: 등락률과 상승·보합·하락 종목 수, sector_id. / Every industry sector of the portal.",
      SchemaBuilder("list_sectors").build(), std::nullopt, list_sectors_tool});
  server.add_tool(mcp::Tool{
      "get_sector_stocks",
      "업종 이름(일부도 가능)으로 구성 종목을 찾아요. / Member stocks of a sector by name.",
      SchemaBuilder("get_sector_stocks")
          .required("sector_name", "string", "업종 이름 또는 그 일부(예: 반도체)")
          .optional("count", "integer", 30, "한 페이지 종목 수")
          .optional("page", "integer", 1, "1부터 세는 페이지")
          .build(),
      std::nullopt, sector_stocks_tool});
  server.add_tool(mcp::Tool{
      "group_period_changes",
      "테마·업종별 기간 등락률: 시가총액 상위 종목들의 시총가중·단순평균 수익률과 대장주. 번호는 list_themes/list_sectors에서. "
      "/ Period change of themes or sectors over their largest members.",
      SchemaBuilder("group_period_changes")
          .choice("kind", {"theme", "industry"}, std::nullopt, "theme(테마) 또는 industry(업종)")
          .array("group_ids", "string", std::nullopt, false, "theme_id 또는 sector_id 목록")
          .required("days", "integer", "기간(거래일 수)")
          .optional("top", "integer", hanweb::PERIOD_TOP, "계산에 넣을 시가총액 상위 종목 수")
          .build(),
      std::nullopt, period_changes_tool});
  server.add_tool(mcp::Tool{
      "get_multi_stocks",
      "KRX 종목 최대 30개의 현재 시세를 한 번에. / Quotes of up to 30 KRX stocks at once.",
      SchemaBuilder("get_multi_stocks").array("codes", "string", std::nullopt, false, "6자리 종목코드 목록(최대 30)").build(),
      std::nullopt, multi_stocks_tool});
  // The 500 in these texts is a plain literal, as are the 30 and 200 of the neighbouring tools. A
  // changed limit constant does not reach them, so they have to be edited along with it.
  server.add_tool(mcp::Tool{
      "scan_stocks_to_snapshot",
      "KRX 종목 최대 500개의 시세·52주 고저·낙폭과 PER·PBR·ROE·배당수익률(근거 포함)을 한 행씩. / A flat snapshot of "
      "up to 500 KRX stocks.",
      SchemaBuilder("scan_stocks_to_snapshot")
          .array("codes", "string", std::nullopt, false, "6자리 종목코드 목록(최대 500)")
          .optional("days", "integer", hanweb::CHART_STATS_DEFAULT_DAYS, "차트 통계 기간(거래일 수)")
          .optional("include_financial", "boolean", true, "재무 지표 포함 여부")
          .build(),
      std::nullopt, scan_tool});
  server.add_tool(mcp::Tool{
      "get_multi_chart_stats",
      "KRX 종목 최대 200개의 일봉 요약: 기간 고가·저가와 날짜, 고점 대비 낙폭, 저점 대비 반등, 기간 수익률, 평균 거래량. "
      "/ Daily-chart summary rows of up to 200 KRX stocks.",
      SchemaBuilder("get_multi_chart_stats")
          .array("codes", "string", std::nullopt, false, "6자리 종목코드 목록(최대 200)")
          .optional("days", "integer", hanweb::CHART_STATS_DEFAULT_DAYS, "기간(거래일 수, 252 = 52주)")
          .build(),
      std::nullopt, chart_stats_tool});
}

}  // namespace priceloom::server
