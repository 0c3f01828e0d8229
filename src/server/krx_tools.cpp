/*
 * Answers two questions from KRX sources: which disclosures a stock filed in a period, and which
 * stocks carry a special designation. Both tools check their arguments first and then shape what
 * the krx functions return into JSON with a ReplyMeta. The disclosure tool works page by page and
 * has to say when more may follow; the flags tool reads one list per market and has to say how old
 * each list is. When a list cannot be read, it answers only if another list already settles the
 * question. Errors from the krx calls are not reworded here.
 */
#include "server/krx_tools.h"

#include <algorithm>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "krx/kind.h"
#include "krx/ticker_marks.h"
#include "platform/clock.h"
#include "platform/error.h"
#include "platform/particle.h"
#include "platform/pytext.h"
#include "server/reply.h"
#include "server/tool_common.h"

namespace priceloom::server {
namespace {

// Serves as the default page size, the upper limit and the schema's default. The refusal text and
// the help text spell out 100 by hand, so they must change with it.
constexpr std::int64_t kMaxPageSize = 100;

// A KRX short code: six digits or capital letters (005930, 0009K0).
std::string stock_code(const std::string& raw) {
  // Raised to capitals before the check, so 0009k0 is accepted and returned as 0009K0. A missing
  // code arrives as an empty string and fails on its length; the refusal quotes the text as it was
  // received.
  const std::string code = pytext::upper(raw);
  const bool ok = code.size() == 6 && std::all_of(code.begin(), code.end(), [](char c) {
                    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z');
                  });
  if (!ok) throw mcp::ToolError("종목코드는 6자리로 입력해 주세요(예: 005930). 받은 값: " + pytext::py_repr(raw));
  return code;
}

// YYYY-MM-DD or YYYYMMDD, as the channel's form wants it (YYYY-MM-DD)
Day day_arg(const Json& args, const char* key) {
  // A missing or blank date becomes empty text, which fails the parse below, so the caller gets
  // the same refusal as for a malformed date and a returned Day is always a parsed one.
  const std::string raw = nonblank_string_arg(args, key).value_or("");
  std::string text = raw;
  // Only eight plain digits are rewritten: 20260901 becomes 2026-09-01. Whether that is a real
  // date is left to the parser.
  if (text.size() == 8 && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
    text = text.substr(0, 4) + "-" + text.substr(4, 2) + "-" + text.substr(6, 2);
  auto day = parse_iso_day(text);
  if (!day)
    throw mcp::ToolError(with_particle(key, "은/는") + " 날짜(YYYY-MM-DD, 예: 2026-09-01)로 입력해 주세요. 받은 값: " +
                         pytext::py_repr(raw));
  return *day;
}

// Everything is checked before the request goes out. Equal dates are allowed and ask for a single
// day.
mcp::ToolResult kind_tool(const Json& args) {
  const std::string code = stock_code(nonblank_string_arg(args, "code").value_or(""));
  const Day from = day_arg(args, "date_from");
  const Day to = day_arg(args, "date_to");
  if (from > to) throw mcp::ToolError("date_from이 date_to보다 늦어요. 기간의 시작일과 끝일을 확인해 주세요.");
  const std::int64_t page = args.value("page", std::int64_t{1});
  // Both numbers are held as 64 bits until they pass the range checks, which makes the casts to
  // int in the call below lossless.
  const std::int64_t page_size = args.value("page_size", kMaxPageSize);
  if (page < 1 || page > 100000) throw mcp::ToolError("page는 1 이상으로 입력해 주세요.");
  if (page_size < 1 || page_size > kMaxPageSize) throw mcp::ToolError("page_size는 1 이상 100 이하로 입력해 주세요.");
  const std::string types = args.value("types", std::string("all"));
  // krx::KIND_TYPES decides what is accepted, while the schema's choices are written out
  // separately; a new type needs both.
  if (std::find(krx::KIND_TYPES.begin(), krx::KIND_TYPES.end(), types) == krx::KIND_TYPES.end())
    throw mcp::ToolError("types는 all, routine(임원·주요주주 소유 보고만), except_routine(그 보고 빼고) 중 하나로 입력해 주세요.");

  const Json result = krx::get_kind_disclosure_page(code, format_iso_day(from), format_iso_day(to), static_cast<int>(page),
                                                    static_cast<int>(page_size), types);
  Json rows = Json::array();
  // The result is const, so each row is copied before the routine mark is added. The mark is set
  // whatever filter was chosen, so a mixed list can still be sorted out by the client.
  for (const Json& row : result["rows"]) {
    Json r = row;
    r["routine"] = krx::is_routine(row);
    rows.push_back(std::move(r));
  }
  const Json& total = result["total"];
  // The position of the last row shown within the whole list: page 3 at 100 per page with 40 rows
  // gives 2 * 100 + 40 = 240.
  const std::int64_t shown_to = (page - 1) * page_size + static_cast<std::int64_t>(rows.size());

  Json out = Json::object();
  out["code"] = code;
  out["date_from"] = format_iso_day(from);
  out["date_to"] = format_iso_day(to);
  out["types"] = types;
  out["page"] = page;
  out["page_size"] = page_size;
  out["total"] = total;
  out["rows_shown"] = rows.size();
  // Three answers: true, false, or null when the total could not be read. Null keeps "unknown"
  // apart from "no more".
  out["has_more"] = total.is_number_integer() ? Json(shown_to < total.get<std::int64_t>()) : Json(nullptr);
  out["time_zone"] = "Asia/Seoul";
  out["rows"] = std::move(rows);

  ReplyMeta meta;
  meta.data_basis = std::string(surface::BASIS_FILING);
  // Read from out because rows has been moved there. Rows come newest first, so the first one
  // dates the page; on a later page that is the newest filing of that page, not of the period.
  meta.data_as_of = out["rows"].empty() ? Json(nullptr) : out["rows"][0]["date"];
  meta.data_period = format_iso_day(from) + "~" + format_iso_day(to);
  meta.entity.stock_code = code;
  // A null has_more does not equal true, so an unread total falls to the next branch. With 240
  // filings at 100 per page, page 1 reports 1~100 of 240 and names page 2 as next.
  if (out["has_more"] == true) {
    meta.data_completeness = std::string(surface::PARTIAL);
    meta.coverage = Json{{"reason", "pagination"}, {"coverage_complete", false}, {"next_page", page + 1}};
    meta.warnings.push_back("이 기간 공시 " + pytext::format_thousands(total.get<std::int64_t>()) + "건 중 " +
                            std::to_string((page - 1) * page_size + 1) + "~" + std::to_string(shown_to) +
                            "번째만 보여줘요. 나머지는 " + with_particle("page=" + std::to_string(page + 1), "으로/로") + " 이어서 조회하세요.");
  } else if (total.is_null() && static_cast<std::int64_t>(out["rows"].size()) >= page_size) {
    // no count line: a full page may hide later filings
    meta.data_completeness = std::string(surface::PARTIAL);
    // Same coverage as above, but worded as a possibility, since without a total nobody knows
    // whether page 2 holds anything. A page that is not full gets no such mark.
    meta.coverage = Json{{"reason", "pagination"}, {"coverage_complete", false}, {"next_page", page + 1}};
    meta.warnings.push_back("공시 건수를 읽지 못했는데 이 페이지가 " + std::to_string(page_size) +
                            "건으로 꽉 차 있어 공시가 더 있을 수 있어요. page=" + std::to_string(page + 1) +
                            "로 이어서 조회하세요.");
  }
  return json_reply(std::move(out), meta);
}

// "KOSPI 어제(6/8) 목록", with how far behind it is
std::string list_basis(const krx::MarketFlags& flags) {
  // Needs list_day to be set. A list of the current day gets no suffix; one that is a trading day
  // behind ends in "(1거래일 전)".
  std::string text = flags.market + " " + krx::list_day_label(*flags.list_day) + " 목록";
  if (flags.days_behind > 0) text += "(" + std::to_string(flags.days_behind) + "거래일 전)";
  return text;
}

// Describes the list itself rather than any stock, so a reader can judge an answer by the age of
// its source. labels_checked shows which designations this market's list covers, as the markets
// differ in that.
Json list_summary(const krx::MarketFlags& flags) {
  Json out = Json::object();
  out["market"] = flags.market;
  out["list_day"] = format_iso_day(*flags.list_day);
  out["list_day_label"] = krx::list_day_label(*flags.list_day);
  out["trading_days_behind"] = flags.days_behind;
  out["from_last_good"] = flags.from_last_good;
  out["generated_at"] = flags.generated_at ? Json(krx::iso_datetime_text(*flags.generated_at)) : Json(nullptr);
  out["rows"] = flags.rows;
  Json labels = Json::array();
  for (const auto& [label, codes] : flags.codes) labels.push_back(label);
  out["labels_checked"] = std::move(labels);
  return out;
}

void add_list_warnings(ReplyMeta& meta, const krx::MarketFlags& flags) {
  // Comes first because a kept copy is usually behind as well, and the failed download is the more
  // important thing to say. At most one warning is added per list, and none for a fresh list of
  // the day.
  if (flags.from_last_good) {
    meta.warnings.push_back(flags.market + " 종목 마스터를 새로 받지 못해 마지막으로 받은 " + list_basis(flags) +
                            "으로 답했어요. 그 뒤의 지정·해제는 반영되지 않았을 수 있어요.");
  } else if (flags.days_behind > 0) {
    meta.warnings.push_back(list_basis(flags) + " 기준이에요. 오늘 목록은 아직 나오지 않았어요.");
  }
}

mcp::ToolResult flags_tool(const Json& args) {
  // Both markets by default; a given market replaces the pair, so this is never empty.
  std::vector<std::string> markets{"KOSPI", "KOSDAQ"};
  if (auto market = nonblank_string_arg(args, "market")) {
    const std::string upper = pytext::upper(*market);
    if (upper != "KOSPI" && upper != "KOSDAQ")
      throw mcp::ToolError("market은 KOSPI 또는 KOSDAQ로 입력해 주세요(비우면 둘 다). 받은 값: " + pytext::py_repr(*market));
    markets = {upper};
  }
  std::optional<std::string> code;
  if (auto raw = nonblank_string_arg(args, "code")) code = stock_code(*raw);

  std::vector<std::shared_ptr<const krx::MarketFlags>> lists;
  std::exception_ptr unread;  // the first list that could not be given
  for (const std::string& m : markets) {
    try {
      lists.push_back(krx::get_market_flags(m));
    } catch (const CancelledError&) {
      // Must stand before the catch-all, which would otherwise store a cancellation as an unread
      // list and carry on with the next market.
      throw;
    } catch (...) {
      // a whole-market answer needs every list; one code needs only the list that holds it
      if (!code) throw;
      // Only the first failure is kept; it is the one reported if the remaining lists do not
      // settle the question.
      if (!unread) unread = std::current_exception();
    }
  }
  if (unread) {
    // Say the KOSPI list fails and KOSDAQ is read. A code flagged on KOSDAQ is answered from
    // there; one without a flag there might be flagged on KOSPI, so the KOSPI error is thrown
    // instead of a false "not designated". If no list was read, nothing is found and the error is
    // thrown too.
    const bool found = std::any_of(lists.begin(), lists.end(), [&](const auto& l) { return !l->flags_of(*code).empty(); });
    // a code flagged in a list that was read is answered from it; anything else could hide a flag
    if (!found) std::rethrow_exception(unread);
    // Lists without the code are dropped so that the answer cites only the one it rests on. At
    // least one stays, which front() below depends on.
    lists.erase(std::remove_if(lists.begin(), lists.end(), [&](const auto& l) { return l->flags_of(*code).empty(); }),
                lists.end());
  }

  ReplyMeta meta;
  meta.data_basis = std::string(surface::BASIS_LAST_CLOSE);
  Day oldest = *lists.front()->list_day;
  for (const auto& l : lists) {
    // The whole answer is dated by its oldest list: with one list of September 2 and one of
    // September 1 it says September 1, so it never looks fresher than its weakest part.
    oldest = std::min(oldest, *l->list_day);
    add_list_warnings(meta, *l);
  }
  meta.data_as_of = format_iso_day(oldest);

  Json out = Json::object();
  out["source"] = std::string(krx::SOURCE_LABEL);
  if (code) {
    meta.entity.stock_code = *code;
    std::vector<std::string> found;
    std::optional<std::string> name, market;
    std::vector<std::string> bases;
    for (const auto& l : lists) {
      // Noted before the skip below, so that a "no designation" answer names each list that was
      // checked.
      bases.push_back(list_basis(*l));
      auto labels = l->flags_of(*code);
      if (labels.empty()) continue;
      market = l->market;
      // The name is taken only from a list that flags the code. For a code without flags it stays
      // null, which does not mean that the code is unknown.
      name = l->name_of(*code);
      found.insert(found.end(), labels.begin(), labels.end());
    }
    if (name) meta.entity.name = *name;
    out["code"] = *code;
    out["name"] = name ? Json(*name) : Json(nullptr);
    out["market"] = market ? Json(*market) : Json(nullptr);
    out["flagged"] = !found.empty();
    out["flags"] = found;
    std::string message;
    if (!found.empty()) {
      message = *code + (name ? " " + *name : "") + ": " + pytext::join(found, "·") + " 지정 종목이에요(" +
                pytext::join(bases, ", ") + " 기준).";
    } else {
      message = *code + ": " + pytext::join(bases, ", ") + "에서 정리매매·관리종목·투자주의환기종목 지정이 없어요.";
      // Added only to a negative answer, where silence about the caution label could be read as a
      // clean result on KOSPI, whose list does not carry that label.
      if (std::any_of(lists.begin(), lists.end(), [](const auto& l) { return l->market == "KOSPI"; }))
        message += " KOSPI 종목 마스터에는 투자주의환기종목 칸이 없어 KOSPI는 정리매매·관리종목만 확인해요.";
    }
    out["message"] = message;
    Json summaries = Json::array();
    for (const auto& l : lists) summaries.push_back(list_summary(*l));
    out["lists"] = std::move(summaries);
    return json_reply(std::move(out), meta);
  }

  Json markets_out = Json::array();
  for (const auto& l : lists) {
    Json m = list_summary(*l);
    Json counts = Json::object();
    Json flagged = Json::object();
    // Counts and entries are built from the same map in one pass, so the number for a label always
    // equals the length of its list. A code without a name is kept with a null name.
    for (const auto& [label, codes] : l->codes) {
      counts[label] = codes.size();
      Json entries = Json::array();
      for (const std::string& c : codes) {
        auto name = l->name_of(c);
        entries.push_back(Json{{"code", c}, {"name", name ? Json(*name) : Json(nullptr)}});
      }
      flagged[label] = std::move(entries);
    }
    m["counts"] = std::move(counts);
    m["flags"] = std::move(flagged);
    markets_out.push_back(std::move(m));
  }
  out["markets"] = std::move(markets_out);
  return json_reply(std::move(out), meta);
}

}  // namespace

// The schema texts are bilingual because they are what the client reads to choose a tool and fill
// in its arguments.
void register_krx_tools(mcp::Server& server) {
  {
    mcp::SchemaBuilder b("get_kind_disclosure_page");
    b.required("code", "string", "종목코드 6자리 / 6-character KRX code, e.g. 005930")
        .required("date_from", "string", "시작일 YYYY-MM-DD / first day")
        .required("date_to", "string", "끝일 YYYY-MM-DD (포함) / last day, included")
        .optional("page", "integer", 1, "페이지 번호(최신순) / page, newest first")
        .optional("page_size", "integer", kMaxPageSize, "한 페이지 건수 1-100 / rows per page")
        .choice("types", {"all", "routine", "except_routine"}, Json("all"),
                "routine: 임원·주요주주 소유 보고만, except_routine: 그 보고 빼고 / routine ownership reports only or "
                "all but them");
    server.add_tool(mcp::Tool{"get_kind_disclosure_page",
                              "KRX 공시채널(KIND)에서 한 종목의 공시를 분 단위 제출 시각(한국 시간)과 함께 최신순으로 "
                              "보여줘요. 공시가 몇 시에 나왔는지가 중요할 때 쓰세요. / A KRX stock's disclosures with "
                              "minute-exact filing times (KST), newest first; routine ownership reports filterable.",
                              b.build(), std::nullopt, kind_tool});
  }
  {
    // Both arguments may be left out. With a code the reply is about that stock; without one it
    // lists the flagged stocks of each market asked for, so the two replies differ in shape.
    mcp::SchemaBuilder b("get_market_flags");
    b.nullable("code", "string", nullptr, "이 종목만 확인 / check one 6-character code")
        .nullable("market", "string", nullptr, "KOSPI 또는 KOSDAQ, 비우면 둘 다 / KOSPI or KOSDAQ; empty = both");
    server.add_tool(mcp::Tool{"get_market_flags",
                              "정리매매·투자주의환기종목·관리종목으로 지정된 KRX 종목을 보여주거나 한 종목이 지정됐는지 "
                              "확인해요(어느 날 목록인지 함께 알려줘요). / KRX stocks in liquidation trading, "
                              "investment-caution alert or management designation, or whether one stock is.",
                              b.build(), std::nullopt, flags_tool});
  }
}

}  // namespace priceloom::server
