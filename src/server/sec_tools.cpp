/*
 * Answers questions about US issuers' SEC filings: who a ticker belongs to, which filings exist,
 * the latest value of a reported item, and what a filing's exhibits or a single document contain.
 * Registration pairs an argument schema with a handler; the handler checks its arguments, fetches
 * through the us:: functions, and builds a JSON body plus a ReplyMeta envelope that json_reply
 * joins. Except for the plain ticker look-up, handlers start with issuer_of, so the company is
 * settled before filing data is requested. Bad arguments throw ToolError, while a look-up that
 * finds nothing returns a normal reply marked NONE. Handlers keep no state between calls.
 */
#include "server/sec_tools.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/parallel.h"
#include "platform/pytext.h"
#include "server/reply.h"
#include "server/tool_common.h"
#include "us/us_filings.h"

namespace priceloom::server {
namespace {

// Ten digits at most, which is more than 32 bits can hold, hence the 64-bit type here and in
// Issuer.
constexpr std::int64_t kMaxCik = 9'999'999'999;
constexpr std::int64_t kDefaultRowLimit = 40;
constexpr std::int64_t kMaxRowLimit = 1000;

// The company a reply is about. Ticker and name stay empty when the caller gave only a cik, so
// readers must test them before use.
struct Issuer {
  std::int64_t cik = 0;
  std::optional<std::string> ticker;
  std::optional<std::string> name;
};

// A missing key and an explicit null both come back as nullopt, so a nullable schema argument sent
// as null falls to the caller's default. Ranges are left to the caller.
std::optional<std::int64_t> int_arg(const Json& args, const char* key) {
  auto it = args.find(key);
  if (it == args.end() || it->is_null()) return std::nullopt;
  return it->get<std::int64_t>();
}

// The issuer of a call: `cik` when given, else the ticker looked up in the SEC ticker file.
Issuer issuer_of(const Json& args) {
  const auto cik = int_arg(args, "cik");
  // Checked before the ticker is looked at, so an out-of-range number is refused even when a valid
  // ticker comes with it.
  if (cik && (*cik < 1 || *cik > kMaxCik)) throw mcp::ToolError("cik는 1 이상 9999999999 이하의 정수로 입력해 주세요.");
  auto ticker = nonblank_string_arg(args, "ticker");
  // A cik alone is taken as given, with no look-up in the ticker file. The name is therefore
  // unknown here; submissions_tool fills it in later from the SEC data.
  if (cik && !ticker) return Issuer{*cik, std::nullopt, std::nullopt};
  if (!ticker) throw mcp::ToolError("ticker(미국 티커) 또는 cik(SEC 기업 번호) 중 하나를 입력해 주세요.");
  // a ticker beside a cik is checked too: the envelope must not name another company
  auto record = us::resolve_issuer(*ticker);
  if (!record)
    throw mcp::ToolError("SEC 티커 목록에 없는 티커예요: " + pytext::py_repr(std::string_view(*ticker)) +
                         ". 미국 상장 티커인지 확인해 주세요(클래스 주식은 BRK-B처럼 '-'로 적어요).");
  const std::int64_t resolved = (*record)["cik"].get<std::int64_t>();
  // With both arguments present they must name the same company. Preferring one silently could
  // label one company's filings with another's ticker.
  if (cik && *cik != resolved)
    throw mcp::ToolError("ticker " + pytext::py_repr(std::string_view(*ticker)) + "의 SEC 기업 번호(cik)는 " +
                         std::to_string(resolved) + "인데 cik " + std::to_string(*cik) +
                         "가 함께 들어왔어요. 둘 중 하나만 입력하거나 같은 회사의 값으로 맞춰 주세요.");
  return Issuer{resolved, (*record)["requested_ticker"].get<std::string>(), (*record)["name"].get<std::string>()};
}

// Builds the envelope shared by the handlers. Only ticker and name are read from the issuer, not
// the cik. The date stays null unless the caller has one, as in replies that found nothing.
ReplyMeta filing_meta(const Issuer& issuer, Json data_as_of = nullptr) {
  ReplyMeta meta;
  meta.data_basis = std::string(surface::BASIS_FILING);
  meta.market = "US";
  meta.data_as_of = std::move(data_as_of);
  meta.entity.stock_code = issuer.ticker;
  meta.entity.name = issuer.name;
  return meta;
}

// Starts a reply body. The ticker key is left out, not set to null, when the call came with a cik
// alone.
Json issuer_fields(const Issuer& issuer) {
  Json out = Json::object();
  out["cik"] = issuer.cik;
  if (issuer.ticker) out["ticker"] = *issuer.ticker;
  return out;
}

// The newest filing date among rows (dates are YYYY-MM-DD text); null when none.
Json newest_filing_date(const Json& rows) {
  std::string newest;
  for (const Json& r : rows) {
    const Json& d = r["filing_date"];
    // Plain text comparison gives date order because year, month and day are zero-padded:
    // "2024-09-30" sorts before "2024-10-01". Starting from an empty string lets the first date
    // win, and rows whose date is not text are passed over.
    if (d.is_string() && d.get_ref<const std::string&>() > newest) newest = d.get<std::string>();
  }
  return newest.empty() ? Json(nullptr) : Json(newest);
}

// Rows of one form (case-insensitive), then the first `limit` of them.
std::pair<Json, std::size_t> select_rows(const Json& rows, const std::optional<std::string>& form, std::int64_t limit) {
  Json kept = Json::array();
  std::size_t matched = 0;
  const std::string want = form ? pytext::upper(*form) : std::string();
  for (const Json& r : rows) {
    // The whole form name must match after upper-casing: "10-k" finds "10-K" but not "10-K/A". A
    // row without a text form is dropped only when a form was asked for.
    if (form && !(r["form"].is_string() && pytext::upper(r["form"].get<std::string>()) == want)) continue;
    // Counting goes on after the limit is reached, so the caller can tell that rows were cut: 60
    // matches with limit 40 give 40 kept and matched 60. Input order is preserved, so the kept
    // rows are the newest only if the source lists newest first.
    ++matched;
    if (static_cast<std::int64_t>(kept.size()) < limit) kept.push_back(r);
  }
  return {kept, matched};
}

// A list cut at `limit` says so in the envelope, never silently.
void mark_cut(ReplyMeta& meta, std::size_t shown, std::size_t matched) {
  // Nothing cut, including the case of no matches at all, leaves the envelope as it was.
  if (shown >= matched) return;
  meta.data_completeness = std::string(surface::PARTIAL);
  meta.coverage = Json{{"reason", "server_cap"}, {"coverage_complete", false}, {"rows_shown", shown}, {"rows_matched", matched}};
  meta.warnings.push_back("조건에 맞는 공시 " + std::to_string(matched) + "건 중 최근 " + std::to_string(shown) +
                          "건만 보여줘요. 더 보려면 limit을 늘리세요.");
}

std::int64_t row_limit(const Json& args) {
  std::int64_t limit = int_arg(args, "limit").value_or(kDefaultRowLimit);
  // Out-of-range values are refused, not clamped: 0 and 1001 both throw, 1 and 1000 pass. The
  // bounds are also written out in this message and in the schema text, so change them together.
  if (limit < 1 || limit > kMaxRowLimit) throw mcp::ToolError("limit은 1 이상 1000 이하로 입력해 주세요.");
  return limit;
}

// Unlike issuer_of, an unknown ticker is an answer here, not an error: the reply carries
// found=false and the upper-cased ticker.
mcp::ToolResult resolve_issuer_tool(const Json& args) {
  const std::string ticker = nonblank_string_arg(args, "ticker").value_or("");
  auto record = us::resolve_issuer(ticker);
  if (!record) {
    // The 0 is only a filler for the cik; filing_meta does not read it and the reply body below
    // does not include it.
    Issuer none{0, pytext::upper(ticker), std::nullopt};
    ReplyMeta meta = filing_meta(none);
    meta.data_completeness = std::string(surface::NONE);
    Json out = {{"found", false},
                {"requested_ticker", pytext::upper(ticker)},
                {"message", "SEC 티커 목록에 없는 티커예요. 미국 상장 티커인지 확인해 주세요(클래스 주식은 BRK-B처럼 '-'로 적어요)."}};
    return json_reply(std::move(out), meta);
  }
  Issuer issuer{(*record)["cik"].get<std::int64_t>(), (*record)["requested_ticker"].get<std::string>(),
                (*record)["name"].get<std::string>()};
  Json out = {{"found", true}};
  // Copies the whole record, so a field added to it reaches the reply without a change here. A
  // record key called "found" would overwrite the flag set above.
  for (auto it = record->begin(); it != record->end(); ++it) out[it.key()] = it.value();
  return json_reply(std::move(out), filing_meta(issuer));
}

mcp::ToolResult submissions_tool(const Json& args) {
  const Issuer issuer = issuer_of(args);
  const auto form = nonblank_string_arg(args, "form");
  const std::int64_t limit = row_limit(args);
  // A page request returns early: only that older page is read, and the company profile fields of
  // the recent list are not part of the reply.
  if (auto page = nonblank_string_arg(args, "page")) {
    Json rows = us::get_submissions_page(issuer.cik, *page);
    auto [kept, matched] = select_rows(rows, form, limit);
    Json out = issuer_fields(issuer);
    out["page"] = *page;
    out["form"] = form ? Json(*form) : Json(nullptr);
    out["rows_matched"] = matched;
    out["rows_shown"] = kept.size();
    out["truncated"] = kept.size() < matched;
    out["rows"] = kept;
    // The date comes from the rows shown, after the form filter and the limit, so it describes
    // this reply and not the company's latest filing overall.
    ReplyMeta meta = filing_meta(issuer, newest_filing_date(kept));
    mark_cut(meta, kept.size(), matched);
    return json_reply(std::move(out), meta);
  }
  Json s = us::get_submissions(issuer.cik);
  // A copy for the envelope, so that a call made with only a cik still gets a company name there.
  Issuer named = issuer;
  if (s["name"].is_string()) named.name = s["name"].get<std::string>();
  auto [kept, matched] = select_rows(s["rows"], form, limit);
  Json out = issuer_fields(issuer);
  out["name"] = s["name"];
  out["tickers"] = s["tickers"];
  out["sic"] = s["sic"];
  out["sic_description"] = s["sic_description"];
  out["recent_count"] = s["recent_count"];
  out["form"] = form ? Json(*form) : Json(nullptr);
  out["rows_matched"] = matched;
  out["rows_shown"] = kept.size();
  out["truncated"] = kept.size() < matched;
  out["rows"] = kept;
  out["has_older"] = s["has_older"];
  // The names in this list are what a later call passes as `page` to read older filings.
  out["pages"] = s["pages"];
  ReplyMeta meta = filing_meta(named, newest_filing_date(kept));
  mark_cut(meta, kept.size(), matched);
  return json_reply(std::move(out), meta);
}

mcp::ToolResult concept_tool(const Json& args) {
  const Issuer issuer = issuer_of(args);
  const std::string tag = nonblank_string_arg(args, "tag").value_or("");
  if (tag.empty()) throw mcp::ToolError("tag(us-gaap 항목 이름, 예: Revenues)를 입력해 주세요.");
  auto latest = us::get_concept_latest(issuer.cik, tag);
  // No value found is reported as a null value with completeness NONE, so that it cannot be
  // mistaken for a reported 0.
  if (!latest) {
    ReplyMeta meta = filing_meta(issuer);
    meta.data_completeness = std::string(surface::NONE);
    Json out = issuer_fields(issuer);
    out["tag"] = tag;
    out["value"] = nullptr;
    out["message"] = "이 기업의 정기 보고서(10-K·10-Q 등)에서 us-gaap:" + tag +
                     " 값을 찾지 못했어요. 0이라는 뜻이 아니라 이 이름으로는 확인할 수 없다는 뜻이에요.";
    return json_reply(std::move(out), meta);
  }
  Json out = issuer_fields(issuer);
  for (auto it = latest->begin(); it != latest->end(); ++it) out[it.key()] = it.value();
  // The as-of date is the `end` field of the value itself, not a filing date as in
  // submissions_tool.
  return json_reply(std::move(out), filing_meta(issuer, (*latest)["end"]));
}

mcp::ToolResult exhibits_tool(const Json& args) {
  const Issuer issuer = issuer_of(args);
  const std::string accession = nonblank_string_arg(args, "accession").value_or("");
  // checked here so a bad number is refused before either request
  us::accession_folder(accession);
  const auto exclude = nonblank_string_arg(args, "exclude");
  const std::int64_t limit = int_arg(args, "limit").value_or(3);
  if (limit < 1 || limit > 50) throw mcp::ToolError("limit은 1 이상 50 이하로 입력해 주세요.");
  // Part 0 is the document listing and part 1 the table of document types; the results are read
  // back by the same positions below.
  const std::vector<int> parts{0, 1};
  auto fetched = parallel_map(
      parts,
      [&](int part) { return part == 0 ? us::fetch_filing_index(issuer.cik, accession) : us::fetch_filing_doc_types(issuer.cik, accession); },
      2);
  const Json docs = fetched[0].get();  // without the listing there is nothing to choose from
  ReplyMeta meta = filing_meta(issuer);
  Json doc_types = nullptr;
  // The type table is optional. Without it doc_types stays null, exhibits are chosen by file name,
  // and the reply is marked PARTIAL with a warning.
  if (fetched[1].ok()) {
    doc_types = *fetched[1].value;
  } else {
    meta.warnings.push_back("문서 유형 표(-index.htm)를 읽지 못해 파일 이름(ex99)으로 골랐어요. 유형 확인 없이 고른 결과예요.");
    meta.data_completeness = std::string(surface::PARTIAL);
  }
  Json exhibits = us::press_release_exhibits(docs, doc_types, exclude, limit);
  for (Json& e : exhibits) e["url"] = us::filing_url(issuer.cik, accession, e["name"].get<std::string>());
  Json out = issuer_fields(issuer);
  out["accession"] = us::accession_dashed(accession);
  // Counts the filing's whole listing, not the exhibits chosen from it.
  out["documents"] = docs.size();
  out["doc_types"] = doc_types.is_null() ? Json(nullptr) : doc_types;
  out["exhibits"] = std::move(exhibits);
  return json_reply(std::move(out), meta);
}

// Fetches the whole document but returns only its length, keyword excerpts and extracted facts,
// never the full text.
mcp::ToolResult read_filing_tool(const Json& args) {
  const Issuer issuer = issuer_of(args);
  const std::string accession = nonblank_string_arg(args, "accession").value_or("");
  const std::string document = nonblank_string_arg(args, "document").value_or("");
  if (document.empty()) throw mcp::ToolError("document(문서 파일 이름, 예: d123456dex991.htm)를 입력해 주세요.");
  const auto keyword = nonblank_string_arg(args, "keyword");
  const std::string text = us::fetch_filing_text(issuer.cik, accession, document);
  Json out = issuer_fields(issuer);
  out["accession"] = us::accession_dashed(accession);
  out["document"] = document;
  out["url"] = us::filing_url(issuer.cik, accession, document);
  out["text_length"] = us::cp_length(text);
  out["keyword"] = keyword ? Json(*keyword) : Json(nullptr);
  if (keyword) {
    // The count and the excerpts are separate: `count` is the number reported, while `first` holds
    // the matches that become snippets, bounded by FIND_MAX_MATCHES.
    const us::KeywordMatches found = us::count_matches(text, *keyword, us::FIND_MAX_MATCHES);
    out["match_count"] = found.count;
    out["snippets"] = us::match_snippets(text, *keyword, found.first);
  } else {
    // Null means no search was made, which differs from a count of 0 for a keyword that does not
    // occur.
    out["match_count"] = nullptr;
    out["snippets"] = Json::array();
  }
  // Both extractions run over the full text whether or not a keyword was given.
  out["dilution"] = us::extract_dilution_facts(text);
  out["contract"] = us::extract_contract_facts(text);
  return json_reply(std::move(out), filing_meta(issuer));
}

// Both arguments are nullable because either one is enough; a schema of separate fields does not
// express that, so issuer_of enforces it. Returns the same builder so each tool can chain its own
// arguments.
mcp::SchemaBuilder& issuer_args(mcp::SchemaBuilder& b) {
  return b.nullable("ticker", "string", nullptr, "US ticker, e.g. AAPL (BRK-B for classes)")
      .nullable("cik", "integer", nullptr, "SEC CIK; used instead of ticker when given");
}

}  // namespace

// Each tool is built in its own block, so one builder's arguments cannot leak into the next tool.
// The name is given twice, to the builder and to the Tool, and the two must stay equal.
void register_sec_tools(mcp::Server& server) {
  {
    mcp::SchemaBuilder b("sec_resolve_issuer");
    b.required("ticker", "string", "US ticker, e.g. GOOGL");
    server.add_tool(mcp::Tool{"sec_resolve_issuer",
                              "미국 티커의 SEC 기업 번호(CIK)와 같은 회사의 다른 클래스 티커를 찾아요. / Map a US ticker to its "
                              "SEC issuer (CIK) and share classes.",
                              b.build(), std::nullopt, resolve_issuer_tool});
  }
  {
    mcp::SchemaBuilder b("sec_get_submissions");
    issuer_args(b)
        .nullable("form", "string", nullptr, "only this form, e.g. 8-K, 10-K (letter case ignored)")
        .optional("limit", "integer", kDefaultRowLimit, "rows to return, newest first (1-1000)")
        .nullable("page", "string", nullptr, "an older page: a pages[].name from an earlier call");
    server.add_tool(mcp::Tool{"sec_get_submissions",
                              "미국 기업의 SEC 공시 목록(최근 공시, 요청하면 과거 구간)을 보여줘요. / List an issuer's SEC "
                              "filings (recent; older pages on request).",
                              b.build(), std::nullopt, submissions_tool});
  }
  {
    mcp::SchemaBuilder b("sec_get_concept_latest");
    issuer_args(b).required("tag", "string", "us-gaap element, e.g. Revenues, NetIncomeLoss");
    server.add_tool(mcp::Tool{"sec_get_concept_latest",
                              "정기 보고서에 보고된 us-gaap XBRL 항목의 최신 값을 읽어요. / Latest reported value of a us-gaap "
                              "XBRL concept.",
                              b.build(), std::nullopt, concept_tool});
  }
  {
    // The default of 3 and the range 1-50 are repeated by hand in exhibits_tool, so a change here
    // needs the same change there.
    mcp::SchemaBuilder b("sec_press_release_exhibits");
    issuer_args(b)
        .required("accession", "string", "accession number, e.g. 0000320193-24-000123")
        .nullable("exclude", "string", nullptr, "a document name to leave out")
        .optional("limit", "integer", 3, "exhibits to return (1-50)");
    server.add_tool(mcp::Tool{"sec_press_release_exhibits",
                              "공시(주로 8-K)의 보도자료 첨부(EX-99)를 찾아요. / Find the EX-99 press-release exhibits of a "
                              "filing.",
                              b.build(), std::nullopt, exhibits_tool});
  }
  {
    mcp::SchemaBuilder b("sec_read_filing");
    issuer_args(b)
        .required("accession", "string", "accession number, e.g. 0000320193-24-000123")
        .required("document", "string", "document file name, e.g. d123456dex991.htm")
        .nullable("keyword", "string", nullptr, "word to find; all hits counted, up to 5 excerpts");
    server.add_tool(mcp::Tool{"sec_read_filing",
                              "공시 문서 하나를 읽어 키워드 발췌와 희석·계약 관련 근거를 돌려줘요(전문은 주지 않아요). / Read "
                              "one filing document: keyword excerpts plus dilution and contract evidence.",
                              b.build(), std::nullopt, read_filing_tool});
  }
}

}  // namespace priceloom::server
