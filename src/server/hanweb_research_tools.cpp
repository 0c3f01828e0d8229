/*
 * Serves ten tools that read broker research, disclosures, news, IPO and deposit data from the
 * portal and answer as JSON. A handler checks the arguments it has rules for, makes its read
 * inside portal(), and passes the data with a ReplyMeta to json_reply. The meta tells the reader
 * how far to trust the data: its basis, newest date, completeness and warnings. Those values are
 * taken from the rows, so they must be worked out before the rows are moved into the reply.
 * Nothing is kept here between calls, and register_hanweb_research_tools ties each handler to its
 * schema.
 */
#include "server/hanweb_research_tools.h"

#include <cstdint>
#include <optional>
#include <string>

#include "hanweb/access.h"
#include "hanweb/calendars.h"
#include "hanweb/consensus.h"
#include "hanweb/disclosures.h"
#include "hanweb/news_search.h"
#include "hanweb/reports.h"
#include "hanweb/search.h"
#include "platform/clock.h"
#include "platform/http.h"
#include "platform/log.h"
#include "platform/particle.h"
#include "platform/pytext.h"
#include "server/reply.h"
#include "server/tool_common.h"
#include "surface/fault_kinds.h"

namespace priceloom::server {
namespace {

// Sent to the user word for word. It names the time_basis field and the get_article_time tool with
// its hanweb_url argument, so renaming any of these means changing this text too.
constexpr const char* kNewsTimeWarning =
    "뉴스 검색의 시각은 화면 표시(예: '3시간 전', '2026.09.04.')로 거꾸로 계산한 값이라 정확하지 않을 수 있어요. "
    "시각을 말할 때 time_basis를 함께 밝히고, 정확한 입력 시각이 필요하면 get_article_time에 hanweb_url을 넣어 "
    "확인하세요.";

// Runs a portal read; a request that got no answer becomes a Korean tool error (the portal's
// own read errors already carry Korean messages and pass unchanged).
template <class Fn>
auto portal(Fn fn) -> decltype(fn()) {
  // Handlers are tried from top to bottom, so the two specific failures stay above TransportError;
  // otherwise the no-connection text could replace what really happened.
  try {
    return fn();
  } catch (const http::ResponseTooLargeError& e) {
    // an answer too large to read came in: said as the other portal tools say it, not as no connection
    mcp::ToolError err(surface::request_failure_text("네이버 금융", e), e.detail());
    // current_exception() holds the caught error only while its handler runs, so the cause has to
    // be attached here, before the new error is thrown.
    err.set_cause(std::current_exception());
    throw err;
  } catch (const http::HttpLibraryMissing&) {
    throw;  // nothing was sent: its own text names the library to install
  } catch (const http::TransportError& e) {
    // The message shown names just the error type; the longer detail travels separately in the
    // ToolError.
    mcp::ToolError err("네이버 금융에 연결하지 못했어요(" + std::string(e.type_name()) + "). 잠시 후 다시 시도해 주세요.",
                       e.detail());
    err.set_cause(std::current_exception());
    throw err;
  }
}

// An empty value counts as not given. In reports_tool an empty date_from and date_to therefore
// select the latest reports and raise no date error.
std::optional<std::string> optional_text(const Json& args, const char* key) {
  std::string v = stripped_text_arg(args, key);
  if (v.empty()) return std::nullopt;
  return v;
}

// Both ends are allowed, and a value outside is refused, not clamped: page_size 100 passes a 1 to
// 100 range and 101 throws. at() throws on a missing key, so an optional argument must already
// hold its schema default when a handler runs.
std::int64_t int_arg(const Json& args, const char* key, std::int64_t lo, std::int64_t hi) {
  const std::int64_t v = args.at(key).get<std::int64_t>();
  if (v < lo || v > hi)
    throw mcp::ToolError(std::string(key) + "은(는) " + std::to_string(lo) + " 이상 " + std::to_string(hi) +
                         " 이하로 입력해 주세요.");
  return v;
}

// Called first in the handlers that take a stock code, so a malformed code fails with a clear
// message before any request is made.
std::string code_arg(const Json& args) {
  std::string code = stripped_text_arg(args, "code");
  if (!hanweb::is_krx_code(code))
    throw mcp::ToolError("종목코드는 6자리로 입력해 주세요 (예: 005930). 받은 값: " + pytext::py_repr(code));
  return code;
}

// Returns the text unchanged, so callers may ignore the result and use the call just for its
// check. The key is named in the error because reports_tool checks two dates.
std::string day_arg(const std::string& value, const char* key) {
  if (!parse_iso_day(value))
    throw mcp::ToolError(with_particle(key, "은/는") + " YYYY-MM-DD 형식의 날짜로 입력해 주세요. 받은 값: " + pytext::py_repr(value));
  return value;
}

// Tools that are not about a single stock leave out code, and the reply's stock_code is then null.
ReplyMeta portal_meta(std::string_view basis, const std::optional<std::string>& code = std::nullopt) {
  ReplyMeta meta;
  meta.data_basis = std::string(basis);
  meta.entity.stock_code = code;
  return meta;
}

// The newest date (any notation normalize_day reads) among the rows' `key`; null when none.
Json newest_day(const Json& rows, const char* key) {
  // Empty text sorts before any date, so the first readable day always replaces it, and if it is
  // still empty at the end no row had one.
  std::string newest;
  for (const Json& row : rows) {
    // A row without the key yields null here, and whatever does not normalize to text is skipped,
    // so one undated row does not spoil the result.
    Json day = surface::normalize_day(row.value(key, Json()));
    // Comparing as text works because both sides went through normalize_day. The rows need not be
    // sorted.
    if (day.is_string() && day.get_ref<const std::string&>() > newest) newest = day.get<std::string>();
  }
  return newest.empty() ? Json(nullptr) : Json(newest);
}

// One row whose time does not come from the article itself is enough for the warning, and it is
// added once however many such rows there are. A row with no time_basis counts as inexact.
void warn_about_news_times(const Json& rows, ReplyMeta& meta) {
  for (const Json& row : rows) {
    if (row.value("time_basis", "") != hanweb::TIME_BASIS_ARTICLE) {
      meta.warnings.emplace_back(kNewsTimeWarning);
      return;
    }
  }
}

// Edits the rows in place, so it must run before they are moved into a reply. A row without a nid
// gets no page_url key at all. The kind must be the one the rows were listed under, as it goes
// into the address.
void add_page_urls(Json& rows, std::string_view kind) {
  for (Json& row : rows) {
    const std::string nid = row.value("nid", "");
    if (!nid.empty()) row["page_url"] = hanweb::report_page_url(nid, kind);
  }
}

// The first read is required and its error ends the call. The second can fail and only lowers the
// completeness of the reply.
mcp::ToolResult consensus_tool(const Json& args) {
  const std::string code = code_arg(args);
  Json out = portal([&] { return hanweb::get_consensus(code); });
  ReplyMeta meta = portal_meta(surface::BASIS_AGGREGATE, code);
  // the statement basis is a second read; its failure must not hide the consensus
  try {
    out["fs_basis"] = portal([&] { return hanweb::get_fs_basis(code); });
  } catch (const Error& e) {
    log::warning("fs basis of " + code + " failed: " + std::string(e.type_name()) + ": " + e.message());
    // Stored as an explicit null so that the key is present in the reply whether or not the second
    // read worked.
    out["fs_basis"] = nullptr;
    meta.data_completeness = std::string(surface::PARTIAL);
    meta.warnings.push_back("재무제표 기준(연결·별도)을 읽지 못했어요: " + e.message());
  }
  // Covers both a failed read and one that succeeded with an empty answer. Only the failure also
  // marks the reply partial.
  if (!pytext::truthy(out["fs_basis"]))
    out["fs_basis_note"] = "재무제표의 연결·별도 기준을 확인하지 못했어요. 기준을 추측하지 말고 확인되지 않았다고 알려 주세요.";
  // The contains() test comes first because operator[] on a missing key would add a null
  // target_price_history to the reply.
  if (out.contains("target_price_history")) meta.data_as_of = newest_day(out["target_price_history"], "date");
  return json_reply(std::move(out), meta);
}

// Works in two modes: any date selects the range read, which uses size, and no date selects the
// latest reports, which use count. The number belonging to the other mode is not checked.
mcp::ToolResult reports_tool(const Json& args) {
  const std::string code = code_arg(args);
  const auto from = optional_text(args, "date_from");
  const auto to = optional_text(args, "date_to");
  ReplyMeta meta = portal_meta(surface::BASIS_FILING, code);
  Json out = Json::object();
  out["code"] = code;
  Json rows;
  if (from || to) {
    if (!from || !to) throw mcp::ToolError("기간으로 찾으려면 date_from과 date_to를 함께 입력해 주세요 (YYYY-MM-DD).");
    day_arg(*from, "date_from");
    day_arg(*to, "date_to");
    // Year-first, zero-padded days sort as text in calendar order. Equal dates pass and ask for a
    // single day.
    if (*from > *to) throw mcp::ToolError("date_from이 date_to보다 늦어요. 기간을 확인해 주세요.");
    const std::int64_t size = int_arg(args, "size", 1, 50);
    rows = portal([&] { return hanweb::get_reports_between(code, *from, *to, size); });
    out["date_from"] = *from;
    out["date_to"] = *to;
    // With size 20, 20 rows are marked partial even if the range holds exactly 20, since the two
    // cases look alike; 19 rows are not. Size is at least 1, so an empty result never enters here.
    if (static_cast<std::int64_t>(rows.size()) >= size) {
      // one request without paging: the range may hold more than were returned
      meta.data_completeness = std::string(surface::PARTIAL);
      meta.coverage = Json{{"reason", "source_limit"}, {"coverage_complete", false}, {"rows_shown", rows.size()}};
      meta.warnings.push_back("기간 안의 리포트가 " + std::to_string(size) +
                              "건보다 많을 수 있어요. 기간을 나누거나 size를 늘려 다시 조회하세요.");
    }
  } else {
    const std::int64_t count = int_arg(args, "count", 1, 10);
    rows = portal([&] { return hanweb::get_reports(code, count); });
  }
  // This and the two checks below need the rows in place, so they precede the move into the reply.
  add_page_urls(rows, "company");
  meta.data_as_of = newest_day(rows, "date");
  if (rows.empty()) meta.data_completeness = std::string(surface::NONE);
  out["reports"] = std::move(rows);
  return json_reply(std::move(out), meta);
}

// The nid and kind go to the portal read as given and also build page_url, so kind must be that of
// the list the nid came from.
mcp::ToolResult report_detail_tool(const Json& args) {
  const std::string nid = stripped_text_arg(args, "nid");
  const std::string kind = stripped_text_arg(args, "kind");
  Json out = portal([&] { return hanweb::get_report_detail(nid, kind); });
  out["kind"] = kind;
  out["page_url"] = hanweb::report_page_url(nid, kind);
  ReplyMeta meta = portal_meta(surface::BASIS_FILING);
  // A missed summary is not an error: the fields that were read are still returned, with a pointer
  // to the original report.
  if (out.contains(hanweb::PARSE_MISS_KEY)) {
    meta.data_completeness = std::string(surface::PARTIAL);
    meta.warnings.push_back("리포트 본문 요약을 읽지 못했어요. page_url이나 pdf_url로 원문을 확인하세요.");
  }
  return json_reply(std::move(out), meta);
}

// Whether a page follows this one: the portal's total when it gave one; else a page shorter
// than page_size is the last, and after a full one the next page is asked (it is then cached for
// the call that fetches it). A next page that holds this page's rows again, in the same order, is
// no next page: a portal that repeats its last page past the end would otherwise page forever.
// Unknown (null, with a warning) when that look fails.
template <class NextPage>
Json has_next_page(const Json& page_read, const Json& rows, std::int64_t page, std::int64_t page_size, ReplyMeta& meta,
                   NextPage next_page) {
  // One branch is a stored value and the other a temporary, so the conditional produces a new
  // Json, and binding it to this reference keeps it alive until the function returns.
  const Json& total = page_read.contains("total") ? page_read.at("total") : Json(nullptr);
  // With page 3 and page_size 20, 60 rows are covered: a total of 60 means no next page, 61 means
  // there is one.
  if (total.is_number_integer()) return page * page_size < total.get<std::int64_t>();
  // Compares the portal's entry count, not rows.size(), because a page can have entries from which
  // no rows were read; counting rows would end the paging too early.
  if (page_read.at("entries").get<std::int64_t>() < page_size) return false;
  try {
    // Costs a further portal read, made only for a full page without a total.
    const Json next = portal(next_page);
    if (next.at("entries").get<std::int64_t>() == 0) return false;
    // no rows read here proves nothing about the next page's
    return rows.empty() || next.at("rows") != rows;
  } catch (const CancelledError&) {
    // A cancelled call has to stop. Were it handled below, it would turn into an ordinary reply
    // with an unknown has_next.
    throw;
  } catch (const std::exception& e) {
    meta.warnings.push_back("다음 쪽이 있는지 확인하지 못했어요(has_next: null). page + 1로 직접 조회해 보세요.");
    note_missing_library(meta.warnings, e);
    // Null differs from false, which would tell the caller to stop paging. The rows of the current
    // page are still returned and their completeness is unchanged.
    return nullptr;
  }
}

mcp::ToolResult disclosure_list_tool(const Json& args) {
  const std::string code = code_arg(args);
  const std::int64_t page = int_arg(args, "page", 1, 1000);
  const std::int64_t page_size = int_arg(args, "page_size", 1, 100);
  Json read = portal([&] { return hanweb::get_disclosure_page(code, page, page_size); });
  // Takes only the rows out; total and entries stay in read for has_next_page, which is why the
  // rows are passed to it separately.
  Json rows = std::move(read.at("rows"));
  ReplyMeta meta = portal_meta(surface::BASIS_FILING, code);
  Json out = Json::object();
  out["code"] = code;
  out["page"] = page;
  out["page_size"] = page_size;
  // Must run before the rows are moved into the reply, as it compares them with the next page. The
  // look-ahead keeps the same page_size, or page + 1 would not begin where this page ends.
  out["has_next"] = has_next_page(read, rows, page, page_size, meta,
                                  [&] { return hanweb::get_disclosure_page(code, page + 1, page_size); });
  out["note"] = "포털 공시 목록은 날짜만 줘요(목록의 시각은 접수 시각이 아니에요). 분 단위 접수 시각은 KRX 공시 채널에서 확인하세요.";
  meta.data_as_of = newest_day(rows, "date");
  if (rows.empty()) meta.data_completeness = std::string(surface::NONE);
  out["disclosures"] = std::move(rows);
  return json_reply(std::move(out), meta);
}

mcp::ToolResult stock_news_tool(const Json& args) {
  const std::string code = code_arg(args);
  const std::int64_t page_size = int_arg(args, "page_size", 1, 100);
  const std::int64_t page = int_arg(args, "page", 1, 1000);
  // This read takes page_size before page, the reverse of get_disclosure_page. Both are integers,
  // so a swap would compile and quietly fetch the wrong page.
  Json read = portal([&] { return hanweb::get_stock_news_page(code, page_size, page); });
  Json rows = std::move(read.at("rows"));
  ReplyMeta meta = portal_meta(surface::BASIS_AGGREGATE, code);
  Json out = Json::object();
  out["code"] = code;
  out["page"] = page;
  out["page_size"] = page_size;
  // at() requires the key to be present, though its value may be null, in which case has_next_page
  // falls back to looking ahead.
  out["total_count"] = read.at("total");
  out["has_next"] = has_next_page(read, rows, page, page_size, meta,
                                  [&] { return hanweb::get_stock_news_page(code, page_size, page + 1); });
  meta.data_as_of = newest_day(rows, "datetime");
  warn_about_news_times(rows, meta);
  if (rows.empty()) meta.data_completeness = std::string(surface::NONE);
  out["items"] = std::move(rows);
  return json_reply(std::move(out), meta);
}

mcp::ToolResult search_news_tool(const Json& args) {
  const std::string query = stripped_text_arg(args, "query");
  if (query.empty()) throw mcp::ToolError("query(검색어, 보통 종목명)를 입력해 주세요.");
  const auto day = optional_text(args, "day");
  ReplyMeta meta = portal_meta(surface::BASIS_AGGREGATE);
  Json out = Json::object();
  out["query"] = query;
  // Without a day only limit applies, and sort and pages are neither checked nor used. With a day,
  // it is limit that is ignored.
  if (!day) {
    const std::int64_t limit = int_arg(args, "limit", 1, 100);
    Json rows = portal([&] { return hanweb::search_news(query, limit); });
    meta.data_as_of = newest_day(rows, "datetime");
    warn_about_news_times(rows, meta);
    if (rows.empty()) meta.data_completeness = std::string(surface::NONE);
    out["items"] = std::move(rows);
    return json_reply(std::move(out), meta);
  }
  day_arg(*day, "day");
  const std::string sort = stripped_text_arg(args, "sort");
  if (sort != "0" && sort != "1" && sort != "2")
    throw mcp::ToolError("sort는 \"0\"(관련도), \"1\"(최신순), \"2\"(오래된순) 중 하나로 입력해 주세요.");
  const std::int64_t pages = int_arg(args, "pages", 1, 10);
  Json result = portal([&] { return hanweb::search_news_on_day(query, *day, sort, pages); });
  out["day"] = *day;
  out["items"] = result["items"];
  out["pages"] = result["pages"];
  out["exhausted"] = result["exhausted"];
  // The requested day is reported even when no article was found, unlike the search without a day,
  // which takes the newest date among its rows.
  meta.data_as_of = *day;
  warn_about_news_times(out["items"], meta);
  // Tested before emptiness on purpose: if 2 pages gave no items but more remain, the day is not
  // known to be empty, so the reply is partial. Only an exhausted search without items is reported
  // as none.
  if (!result["exhausted"].get<bool>()) {
    meta.data_completeness = std::string(surface::PARTIAL);
    meta.coverage = Json{{"reason", "pagination"},
                         {"coverage_complete", false},
                         {"requested", {{"unit", "pages"}, {"value", pages}}},
                         {"effective", {{"unit", "pages"}, {"value", result["pages"]}}}};
    meta.warnings.push_back("결과를 " + std::to_string(pages) +
                            "쪽까지만 읽었어요. 이 날의 기사가 더 있을 수 있어요. pages를 늘려 다시 조회하세요.");
  } else if (out["items"].empty()) {
    meta.data_completeness = std::string(surface::NONE);
  }
  return json_reply(std::move(out), meta);
}

// Empty text from the read means the page showed no time. Then datetime stays empty, the basis is
// unknown, data_as_of is null and a message asks not to guess.
mcp::ToolResult article_time_tool(const Json& args) {
  const std::string url = stripped_text_arg(args, "hanweb_url");
  const std::string when = portal([&] { return hanweb::get_article_time(url); });
  Json out = Json::object();
  out["hanweb_url"] = url;
  out["datetime"] = when;
  out["time_basis"] = std::string(when.empty() ? hanweb::TIME_BASIS_UNKNOWN : hanweb::TIME_BASIS_ARTICLE);
  ReplyMeta meta = portal_meta(surface::BASIS_FILING);
  meta.data_as_of = when.empty() ? Json(nullptr) : Json(when);
  if (when.empty()) {
    meta.data_completeness = std::string(surface::NONE);
    out["message"] = "기사 페이지에서 입력 시각을 찾지 못했어요. 시각을 추측하지 마세요.";
  }
  return json_reply(std::move(out), meta);
}

mcp::ToolResult ipo_schedule_tool(const Json&) {
  Json out = portal([] { return hanweb::get_ipo_schedule(); });
  ReplyMeta meta = portal_meta(surface::BASIS_AGGREGATE);
  // A missing total is read as 0 and so reported as no data.
  if (out.value("total", 0) == 0) meta.data_completeness = std::string(surface::NONE);
  return json_reply(std::move(out), meta);
}

mcp::ToolResult investor_deposit_tool(const Json& args) {
  const std::int64_t days = int_arg(args, "days", 1, hanweb::DEPOSIT_MAX_DAYS);
  Json out = portal([&] { return hanweb::get_investor_deposit(days); });
  ReplyMeta meta = portal_meta(surface::BASIS_LAST_CLOSE);
  // Refers into out, so it may be used only until out is moved in the return. If the key were
  // missing, operator[] would create a null, which counts as empty.
  const Json& rows = out["rows"];
  meta.data_as_of = newest_day(rows, "date");
  if (rows.empty()) {
    meta.data_completeness = std::string(surface::NONE);
  } else if (static_cast<std::int64_t>(rows.size()) < days) {
    meta.data_completeness = std::string(surface::PARTIAL);
    meta.coverage = Json{{"reason", "source_limit"},
                         {"coverage_complete", false},
                         {"requested", {{"unit", "days"}, {"value", days}}},
                         {"effective", {{"unit", "days"}, {"value", rows.size()}}}};
    meta.warnings.push_back("요청한 " + std::to_string(days) + "일 중 " + std::to_string(rows.size()) + "일치만 받았어요.");
  }
  return json_reply(std::move(out), meta);
}

// The same kind selects the list and builds each page_url, so the links match the reports. It is
// not checked here before the read.
mcp::ToolResult research_by_kind_tool(const Json& args) {
  const std::string kind = stripped_text_arg(args, "kind");
  const std::int64_t count = int_arg(args, "count", 1, 20);
  Json out = portal([&] { return hanweb::get_research_by_kind(kind, count); });
  add_page_urls(out["reports"], kind);
  ReplyMeta meta = portal_meta(surface::BASIS_FILING);
  meta.data_as_of = newest_day(out["reports"], "date");
  if (out["reports"].empty()) meta.data_completeness = std::string(surface::NONE);
  return json_reply(std::move(out), meta);
}

// Builds "kind(label), kind(label)" from the table, so the help texts of both tools that take a
// kind follow any change to it. The comma is left out while the text is still empty.
std::string kinds_text() {
  std::string s;
  for (const auto& [kind, label] : hanweb::RESEARCH_KINDS)
    s += (s.empty() ? "" : ", ") + std::string(kind) + "(" + std::string(label) + ")";
  return s;
}

// The schema is built at this call, so every parameter must be declared on b beforehand.
void add(mcp::Server& server, const char* name, const char* description, mcp::SchemaBuilder& b, mcp::ToolFunction fn) {
  server.add_tool(mcp::Tool{name, description, b.build(), std::nullopt, std::move(fn)});
}

}  // namespace

// The ranges written in the help texts only inform the caller; the limits are enforced by int_arg
// in the handlers, so change both together. Each builder lives in its own block, which keeps one
// tool's parameters out of the next.
void register_hanweb_research_tools(mcp::Server& server) {
  const std::string code_help = "6-digit KRX code, e.g. 005930";
  {
    mcp::SchemaBuilder b("get_consensus");
    b.required("code", "string", code_help);
    add(server, "get_consensus",
        "증권사 컨센서스(목표주가와 추이, 투자의견 분포, 잠정실적 어닝 서프라이즈)와 재무제표 연결·별도 기준을 보여줘요. / "
        "Broker consensus of a KRX stock with the statement basis.",
        b, consensus_tool);
  }
  {
    mcp::SchemaBuilder b("get_reports");
    // The null defaults of both dates make the latest reports the normal mode, while count and
    // size have defaults because the handler reads them with int_arg.
    b.required("code", "string", code_help)
        .optional("count", "integer", 5, "latest reports (1-10)")
        .nullable("date_from", "string", nullptr, "range start YYYY-MM-DD (with date_to)")
        .nullable("date_to", "string", nullptr, "range end YYYY-MM-DD (with date_from)")
        .optional("size", "integer", 20, "most reports of a range (1-50)");
    add(server, "get_reports",
        "종목의 증권사 리포트 목록(최근 또는 기간)을 보여줘요. 상세는 get_report_detail에 nid로 조회해요. / Analyst "
        "reports on a KRX stock, latest or within a date range.",
        b, reports_tool);
  }
  {
    mcp::SchemaBuilder b("get_report_detail");
    // The company default suits a nid from get_reports; one from another kind of list needs its
    // kind passed along.
    b.required("nid", "string", "report number from a report list")
        .optional("kind", "string", "company", "research kind of the list that gave nid: " + kinds_text());
    add(server, "get_report_detail",
        "리포트 하나의 목표주가, 이전 목표주가, 작성일 주가, 투자의견, PDF 링크와 본문 요약을 보여줘요. / One analyst "
        "report's target price, opinion, PDF link and summary.",
        b, report_detail_tool);
  }
  {
    mcp::SchemaBuilder b("get_disclosure_list");
    b.required("code", "string", code_help)
        .optional("page", "integer", 1, "page number (1-)")
        .optional("page_size", "integer", 30, "rows per page (1-100)");
    add(server, "get_disclosure_list",
        "종목의 최근 거래소 공시 목록(제목, 제공처, 날짜)을 보여줘요. 시각은 주지 않아요. / Recent exchange disclosures "
        "of a KRX stock (dates only).",
        b, disclosure_list_tool);
  }
  {
    mcp::SchemaBuilder b("get_stock_news");
    b.required("code", "string", code_help)
        .optional("page_size", "integer", 20, "articles per page (1-100)")
        .optional("page", "integer", 1, "page number (1-)");
    add(server, "get_stock_news",
        "포털이 종목에 연결한 뉴스를 기사 입력 시각과 함께 보여줘요. / News the portal tagged with a KRX stock, with "
        "article times.",
        b, stock_news_tool);
  }
  {
    mcp::SchemaBuilder b("search_news");
    // The sort default is the text "0", not a number, because the handler compares it with text.
    b.required("query", "string", "search words, usually the stock name")
        .optional("limit", "integer", 15, "most articles (1-100), without day")
        .nullable("day", "string", nullptr, "one Korean day YYYY-MM-DD: that day's articles")
        .optional("sort", "string", "0", "with day: \"0\" relevance, \"1\" newest, \"2\" oldest")
        .optional("pages", "integer", 2, "with day: most result pages to read (1-10)");
    add(server, "search_news",
        "뉴스 검색으로 기사를 찾아요(day를 주면 그날 기사). 각 기사의 시각 근거(time_basis)를 함께 알려줘요. / News "
        "search by words, optionally for one day; every time comes with its time_basis.",
        b, search_news_tool);
  }
  {
    mcp::SchemaBuilder b("get_article_time");
    b.required("hanweb_url", "string", "hanweb_url of a search_news row");
    add(server, "get_article_time",
        "뉴스 검색 결과의 hanweb_url(네이버 뉴스 기사 주소)에서 기사 입력 시각을 분 단위로 읽어요. / Exact input time "
        "of a portal news article (its hanweb_url only).",
        b, article_time_tool);
  }
  {
    mcp::SchemaBuilder b("get_ipo_schedule");
    add(server, "get_ipo_schedule",
        "진행 중인 공모주 일정(심사부터 상장예정까지)과 공모가·경쟁률을 보여줘요. / IPOs in progress by stage, with "
        "dates, price band and competition ratio.",
        b, ipo_schedule_tool);
  }
  {
    mcp::SchemaBuilder b("get_investor_deposit");
    // The upper bound in this text is typed by hand, while the handler checks against
    // DEPOSIT_MAX_DAYS, so the two have to be kept equal.
    b.optional("days", "integer", 20, "business days (1-500)");
    add(server, "get_investor_deposit",
        "투자자예탁금·신용잔고·펀드 잔고의 일별 추이(단위 억원)를 보여줘요. / Daily investor deposits, margin loans and "
        "fund balances (100M KRW).",
        b, investor_deposit_tool);
  }
  {
    mcp::SchemaBuilder b("get_research_by_kind");
    b.optional("kind", "string", "company", "one of " + kinds_text())
        .optional("count", "integer", 5, "reports (1-20)");
    add(server, "get_research_by_kind",
        "종목·산업·시황·투자전략·경제·채권 갈래별 최신 증권사 리포트를 보여줘요. / Latest broker reports of one kind "
        "(company, industry, market, strategy, economy, bonds).",
        b, research_by_kind_tool);
  }
}

}  // namespace priceloom::server
