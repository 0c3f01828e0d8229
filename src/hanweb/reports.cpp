#include "hanweb/reports.h"

#include <libxml/HTMLparser.h>
#include <libxml/parser.h>
#include <libxml/tree.h>

#include <climits>
#include <mutex>
#include <vector>

#include "hanweb/access.h"
#include "hanweb/numbers.h"
#include "hanweb/research_fields.h"
#include "hanweb/text_util.h"
#include "platform/error.h"
#include "platform/libxml_init.h"
#include "platform/pytext.h"

namespace priceloom::hanweb {

namespace {

constexpr std::size_t kSummaryChars = 500;

long long clamp(long long v, long long lo, long long hi) { return v < lo ? lo : v > hi ? hi : v; }

bool usable_nid(const Json& entry) { return entry.is_object() && pytext::truthy(fields::member(entry, "nid")); }

Json get_reports_uncached(const std::string& code, long long count) {
  const std::string what = "증권사 리포트 목록(" + code + ")";
  Json answer = api_json(research_api() + "/company/by-items", what,
                         {{"itemCodes", code}, {"size", std::to_string(count)}}, 0);
  if (!answer.is_object())
    throw HanwebParseError(what + ": 응답 형식이 예상과 달라요.", "report list payload type=" + fields::type_word(answer));
  const Json& entries = fields::member(answer, code);
  Json rows = Json::array();
  if (!pytext::truthy(entries)) return rows;
  if (!entries.is_array())
    throw HanwebParseError(what + ": 목록을 찾지 못했어요.", "report rows type=" + fields::type_word(entries));
  for (const Json& entry : entries) {
    if (!usable_nid(entry)) continue;
    rows.push_back(report_row(entry));
    if (static_cast<long long>(rows.size()) >= count) break;
  }
  return rows;
}

Json get_reports_between_uncached(const std::string& code, const std::string& date_from, const std::string& date_to,
                                  long long size) {
  Json answer = api_json(research_api() + "/company", "증권사 리포트 목록(" + code + " " + date_from + "~" + date_to + ")",
                         {{"itemCodes", code}, {"startDate", date_from}, {"endDate", date_to}, {"size", std::to_string(size)}}, 0);
  Json rows = Json::array();
  for (const Json& entry : api_list(std::move(answer), "증권사 리포트 목록(" + code + ")", "items")) {
    if (!usable_nid(entry)) continue;
    const Json& item = fields::member(entry, "itemCode");
    if (pytext::truthy(item) && pytext::py_str(item) != code) continue;
    rows.push_back(report_row(entry));
  }
  return rows;
}

bool skipped_element(const xmlNode* node) {
  if (node->type != XML_ELEMENT_NODE || node->name == nullptr) return false;
  const std::string_view name(reinterpret_cast<const char*>(node->name));
  return name == "script" || name == "style";
}

// Text pieces below `container` in document order, walked without recursion (the nesting
// depth is the page's).
std::vector<std::string> text_pieces(const xmlNode* container) {
  std::vector<std::string> pieces;
  const xmlNode* node = container->children;
  while (node != nullptr) {
    if ((node->type == XML_TEXT_NODE || node->type == XML_CDATA_SECTION_NODE) && node->content != nullptr) {
      std::string piece = pytext::strip(reinterpret_cast<const char*>(node->content));
      if (!piece.empty()) pieces.push_back(std::move(piece));
    }
    if (node->type == XML_ELEMENT_NODE && node->children != nullptr && !skipped_element(node)) {
      node = node->children;
      continue;
    }
    while (node != nullptr && node->next == nullptr) {
      node = node->parent;
      if (node == container) node = nullptr;
    }
    if (node != nullptr) node = node->next;
  }
  return pieces;
}

}  // namespace

std::optional<std::string_view> research_kind_label(std::string_view kind) {
  for (const auto& [k, label] : RESEARCH_KINDS)
    if (k == kind) return label;
  return std::nullopt;
}

std::string research_api() { return stock_api() + "/stockSecurity/researches/v2"; }
std::string report_page_list_url() { return stock_origin() + "/research/company"; }

std::string report_page_url(std::string_view nid, std::string_view kind) {
  const std::string_view slug = kind == "market" ? std::string_view("daily") : kind;
  return stock_origin() + "/research/" + path_part(slug) + "/" + path_part(nid);
}

Json report_row(const Json& row) {
  Json out = Json::object();
  out["nid"] = fields::text(row, "nid");
  out["stock"] = fields::stripped(row, "itemName");
  out["title"] = fields::stripped(row, "title");
  out["broker"] = fields::stripped(row, "brokerName");
  out["date"] = fields::stripped(row, "writeDate");
  out["views"] = num_int(fields::member(row, "readCount")).value_or(0);
  return out;
}

Json get_reports(const std::string& code, long long count) {
  const long long n = clamp(count, 1, 10);
  return cache::cached_krx<Json>(cache_operation("get_reports"), Json::array({code, count}), lifetimes::get_reports,
                                 [&]() { return get_reports_uncached(code, n); });
}

Json get_reports_between(const std::string& code, const std::string& date_from, const std::string& date_to,
                         long long size) {
  const long long n = clamp(size, 1, 50);
  return cache::cached_krx<Json>(cache_operation("get_reports_between"), Json::array({code, date_from, date_to, size}),
                                 lifetimes::get_reports_between,
                                 [&]() { return get_reports_between_uncached(code, date_from, date_to, n); });
}

std::string report_summary_text(std::string_view html) {
  init_libxml();
  if (html.size() > static_cast<std::size_t>(INT_MAX)) html = html.substr(0, INT_MAX);
  // the HTML parser decodes character references itself; no network, no DTD loading
  htmlDocPtr doc = htmlReadMemory(html.data(), static_cast<int>(html.size()), nullptr, "UTF-8",
                                  HTML_PARSE_RECOVER | HTML_PARSE_NOERROR | HTML_PARSE_NOWARNING | HTML_PARSE_NONET);
  if (doc == nullptr) return "";
  const std::vector<std::string> pieces = text_pieces(reinterpret_cast<const xmlNode*>(doc));
  xmlFreeDoc(doc);
  std::string text = pytext::join(pytext::split(pytext::join(pieces, " ")), " ");
  if (pytext::length(text) > kSummaryChars) text = std::string(text::first_chars(text, kSummaryChars)) + "...";
  return text;
}

Json get_report_detail(const std::string& nid, const std::string& kind) {
  if (!research_kind_label(kind)) throw InvalidValueError("지원하지 않는 리포트 갈래: '" + kind + "'");
  // the number goes into the request path
  if (nid.empty() || !text::all_ascii_digits(nid))
    throw InvalidValueError("리포트 번호(nid)는 숫자로만 입력해 주세요: '" + nid + "'");
  Json answer = api_json(research_api() + "/" + kind + "/" + nid, "증권사 리포트(" + kind + "/" + nid + ")", {}, 0);
  if (!answer.is_object())
    throw HanwebParseError("증권사 리포트(" + nid + "): 응답 형식이 예상과 달라요.",
                           "report detail payload type=" + fields::type_word(answer));
  Json out = Json::object();
  out["nid"] = nid;
  if (auto v = num_int(fields::member(answer, "goalPrice"))) out["target_price"] = *v;
  if (auto v = num_int(fields::member(answer, "prevGoalPrice")); v && *v != 0) out["prev_target_price"] = *v;
  if (auto v = num_int(fields::member(answer, "priceAtWriteDate")); v && *v != 0) out["price_at_write"] = *v;
  if (std::string opinion = fields::stripped(answer, "opinionText"); !opinion.empty()) out["opinion"] = opinion;
  if (const Json& pdf = fields::member(answer, "attachUrl"); pytext::truthy(pdf)) out["pdf_url"] = pdf;
  const Json& content = fields::member(answer, "content");
  if (!pytext::truthy(content)) {
    out[std::string(PARSE_MISS_KEY)] = Json::array({"summary"});
    return out;
  }
  out["summary"] = report_summary_text(content.is_string() ? content.get<std::string>() : pytext::py_str(content));
  return out;
}

}  // namespace priceloom::hanweb
