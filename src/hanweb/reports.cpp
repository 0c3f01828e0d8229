/*
 * Reads analyst reports from the research interface and reshapes them into small JSON records. The
 * two list calls clamp their size, go through the cache and build rows with report_row, dropping
 * entries that have no usable nid. The detail call checks its arguments, makes one uncached
 * request and condenses the HTML body: libxml2 parses it, add_text_pieces walks the tree and
 * SummaryText gathers words until it has enough. An answer of the wrong shape raises
 * HanwebParseError, while an empty list or a missing body is a normal result.
 */
#include "hanweb/reports.h"

#include <libxml/HTMLparser.h>
#include <libxml/parser.h>
#include <libxml/tree.h>

#include <algorithm>

#include "hanweb/access.h"
#include "hanweb/numbers.h"
#include "hanweb/research_fields.h"
#include "hanweb/text_util.h"
#include "platform/error.h"
#include "platform/libxml_init.h"
#include "platform/pytext.h"

namespace priceloom::hanweb {

namespace {

// Counted in code points, not bytes, so a cut cannot split a Hangul syllable's UTF-8 sequence.
constexpr std::size_t kSummaryChars = 500;

long long clamp(long long v, long long lo, long long hi) { return v < lo ? lo : v > hi ? hi : v; }

// The nid is what report_page_url and get_report_detail need to address a report, so an entry
// whose nid is missing, null, 0 or empty text is passed over.
bool usable_nid(const Json& entry) { return entry.is_object() && pytext::truthy(fields::member(entry, "nid")); }

Json get_reports_uncached(const std::string& code, long long count) {
  const std::string what = "증권사 리포트 목록(" + code + ")";
  Json answer = api_json(research_api() + "/company/by-items", what,
                         {{"itemCodes", code}, {"size", std::to_string(count)}}, 0);
  if (!answer.is_object())
    throw HanwebParseError(what + ": 응답 형식이 예상과 달라요.", "report list payload type=" + fields::type_word(answer));
  // The answer is an object keyed by stock code, with that stock's list as the value. A missing or
  // empty member means no reports; a non-empty value that is not an array is an error.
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
    // An entry that names no stock is kept; one is dropped when its itemCode is present and
    // differs. The filter runs after the request, so fewer rows than `size` can come back.
    if (pytext::truthy(item) && pytext::py_str(item) != code) continue;
    rows.push_back(report_row(entry));
  }
  return rows;
}

// The comparison is exact because libxml2's HTML parser stores element names in lower case.
bool skipped_element(const xmlNode* node) {
  if (node->type != XML_ELEMENT_NODE || node->name == nullptr) return false;
  const std::string_view name(reinterpret_cast<const char*>(node->name));
  return name == "script" || name == "style";
}

// The summary as the page's whole text would give it (every word of the text pieces in order,
// one blank between them), read only until it is longer than the summary keeps: however long
// the page, no more than that is ever copied.
class SummaryText {
 public:
  // True from 501 code points on. A text of exactly 500 is not full, which is how finish() tells a
  // complete summary from a cut one.
  bool full() const { return chars_ > kSummaryChars; }

  // the words of one text piece (white space as str.split() sees it)
  void add_piece(std::string_view piece) {
    std::size_t pos = 0;
    std::size_t start = std::string_view::npos;
    while (pos < piece.size() && !full()) {
      const pytext::Utf8Char ch = pytext::decode_utf8(piece, pos);
      // Bytes that do not decode count as part of a word, so malformed text is carried along and
      // does not end the scan.
      const bool space = ch.valid && pytext::is_space(ch.code);
      if (space && start != std::string_view::npos) {
        add_word(piece.substr(start, pos - start));
        start = std::string_view::npos;
      } else if (!space && start == std::string_view::npos) {
        start = pos;
      }
      pos += ch.length;
    }
    // A word still open at the end of the piece is closed here, so words do not join across
    // pieces: "ab<b>cd</b>" gives "ab cd".
    if (start != std::string_view::npos && !full()) add_word(piece.substr(start, pos - start));
  }

  std::string finish() const {
    if (!full()) return text_;
    return std::string(text::first_chars(text_, kSummaryChars)) + "...";
  }

 private:
  // Adds a blank before every word but the first, then as much of the word as fits in 501 code
  // points. With 498 held, a ten-letter word adds the blank (499) and two letters (501), and
  // finish() cuts that back to 500 plus "...". With 500 held, the blank alone reaches 501 and
  // marks the cut.
  void add_word(std::string_view word) {
    if (!text_.empty()) {
      text_.push_back(' ');
      ++chars_;
    }
    // one character past the summary is enough to know it was cut
    const std::size_t room = kSummaryChars + 1 - std::min(chars_, kSummaryChars + 1);
    const std::string_view kept = text::first_chars(word, room);
    text_.append(kept);
    chars_ += pytext::length(kept);
  }

  std::string text_;
  std::size_t chars_ = 0;  // code points in text_
};

// The text pieces below `container` in document order, walked without recursion (the nesting
// depth is the page's), until the summary is full.
void add_text_pieces(const xmlNode* container, SummaryText& summary) {
  const xmlNode* node = container->children;
  while (node != nullptr && !summary.full()) {
    if ((node->type == XML_TEXT_NODE || node->type == XML_CDATA_SECTION_NODE) && node->content != nullptr)
      summary.add_piece(reinterpret_cast<const char*>(node->content));
    // Goes down before sideways, which gives document order. A script or style element is not
    // entered, so the walk moves on to its next sibling.
    if (node->type == XML_ELEMENT_NODE && node->children != nullptr && !skipped_element(node)) {
      node = node->children;
      continue;
    }
    // Climbs until an ancestor has a next sibling. Reaching the container ends the walk; without
    // that test it would go on to nodes outside the container.
    while (node != nullptr && node->next == nullptr) {
      node = node->parent;
      if (node == container) node = nullptr;
    }
    if (node != nullptr) node = node->next;
  }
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
  // The site's page path says "daily" where the research interface says "market";
  // get_report_detail therefore puts the kind into its request unchanged.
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
  // An unreadable count becomes 0, so the key is present in each row.
  out["views"] = num_int(fields::member(row, "readCount")).value_or(0);
  return out;
}

Json get_reports(const std::string& code, long long count) {
  const long long n = clamp(count, 1, 10);
  // The key holds the count as given while the fetch uses the clamped one: 10 and 50 both request
  // ten reports but have separate entries.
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
  // the HTML parser decodes character references itself; no network, no DTD loading
  const XmlDocument page =
      read_html(html, "UTF-8", HTML_PARSE_RECOVER | HTML_PARSE_NOERROR | HTML_PARSE_NOWARNING | HTML_PARSE_NONET);
  if (page.doc() == nullptr) return "";
  SummaryText summary;
  // An xmlDoc begins with the same fields as an xmlNode, and the root element's parent is the
  // document, so the document can serve as the container.
  add_text_pieces(reinterpret_cast<const xmlNode*>(page.doc()), summary);
  return summary.finish();
}

Json get_report_detail(const std::string& nid, const std::string& kind) {
  // Both arguments become path segments, so they are checked before the request is built.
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
  // A target price of 0 is kept, whereas a 0 in the next two figures counts as absent and leaves
  // the key out.
  if (auto v = num_int(fields::member(answer, "goalPrice"))) out["target_price"] = *v;
  if (auto v = num_int(fields::member(answer, "prevGoalPrice")); v && *v != 0) out["prev_target_price"] = *v;
  if (auto v = num_int(fields::member(answer, "priceAtWriteDate")); v && *v != 0) out["price_at_write"] = *v;
  if (std::string opinion = fields::stripped(answer, "opinionText"); !opinion.empty()) out["opinion"] = opinion;
  if (const Json& pdf = fields::member(answer, "attachUrl"); pytext::truthy(pdf)) out["pdf_url"] = pdf;
  const Json& content = fields::member(answer, "content");
  if (!pytext::truthy(content)) {
    // A missing body is reported by name in place of the summary. A body that is there but holds
    // no words gives an empty summary instead.
    out[std::string(PARSE_MISS_KEY)] = Json::array({"summary"});
    return out;
  }
  // read where it stands: the page is not copied
  out["summary"] = content.is_string() ? report_summary_text(content.get_ref<const std::string&>())
                                       : report_summary_text(pytext::py_str(content));
  return out;
}

}  // namespace priceloom::hanweb
