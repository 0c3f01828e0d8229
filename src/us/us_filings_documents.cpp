/*
 * Finds the documents of an EDGAR filing and picks its press release exhibits. The fetch functions
 * build their address through filing_url, which checks the accession number and document name
 * before a request is made, and then run the request under sec_guard. One yields the file list
 * from index.json, the other a map from file name to document type parsed out of the HTML index
 * page. press_release_exhibits combines the two without any request of its own. The compiled
 * patterns are the only state kept between calls.
 */
#include "us/us_filings_documents.h"

#include <fmt/format.h>

#include "platform/encoding.h"
#include "platform/error.h"
#include "platform/memory.h"
#include "platform/pytext.h"
#include "platform/read_meter.h"
#include "platform/regex.h"
#include "us/us_filings_request.h"
#include "us/us_filings_text.h"

namespace priceloom::us {
namespace {

// Each pattern is compiled on first use and then shared. The flags ignore case and let the dot
// cross line breaks, and the lazy group ends a row at its first closing tag.
const Regex& index_row_re() {
  static const Regex re("(?is)<tr[^>]*>(.*?)</tr>");
  return re;
}
const Regex& index_cell_re() {
  static const Regex re("(?is)<td[^>]*>(.*?)</td>");
  return re;
}
// The greedy part before the slash runs to the last one, so the group holds just the final path
// segment. A link without a slash does not match.
const Regex& index_href_re() {
  static const Regex re(R"re((?is)href="[^"]*/([^/"]+)")re");
  return re;
}
// Matches anywhere in the name, so "d123456dex991.htm" qualifies through its "ex99".
const Regex& ex99_name_re() {
  static const Regex re("(?i)ex[-_]?99");
  return re;
}

bool all_ascii_digits(std::string_view s) {
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// Reduces both accepted notations to the same 18 digits. The dashed form is 10 + 2 + 6 digits with
// dashes at indexes 10 and 13. Surrounding blanks are not trimmed, and empty text throws like any
// other bad form.
std::string accession_digits(std::string_view accession) {
  if (accession.size() == 18 && all_ascii_digits(accession)) return std::string(accession);
  if (accession.size() == 20 && accession[10] == '-' && accession[13] == '-' && all_ascii_digits(accession.substr(0, 10)) &&
      all_ascii_digits(accession.substr(11, 2)) && all_ascii_digits(accession.substr(14, 6)))
    return std::string(accession.substr(0, 10)) + std::string(accession.substr(11, 2)) + std::string(accession.substr(14));
  throw InvalidValueError("접수번호 형식이 아니에요: " + pytext::py_repr(accession) +
                          ". 0000000000-00-000000 형식(또는 숫자 18자리)으로 입력해 주세요.");
}

// s.split()[0], or "" when s holds no word (no list of words made)
std::string first_word(std::string_view s) {
  // Decodes whole characters so that multi-byte spaces also separate words; an invalid byte counts
  // as part of a word. At the break pos stands on the space, which makes it the word's end.
  std::size_t pos = 0, start = std::string_view::npos;
  while (pos < s.size()) {
    const pytext::Utf8Char ch = pytext::decode_utf8(s, pos);
    const bool space = ch.valid && pytext::is_space(ch.code);
    if (space && start != std::string_view::npos) break;
    if (!space && start == std::string_view::npos) start = pos;
    pos += ch.length;
  }
  return start == std::string_view::npos ? std::string() : std::string(s.substr(start, pos - start));
}

std::string text_of(const Json& value) { return value.is_string() ? value.get<std::string>() : pytext::py_str(value); }

}  // namespace

std::string accession_folder(std::string_view accession) { return accession_digits(accession); }

// The cuts rely on accession_digits returning exactly 18 digits: 000123456726000012 becomes
// 0001234567-26-000012.
std::string accession_dashed(std::string_view accession) {
  std::string d = accession_digits(accession);
  return d.substr(0, 10) + "-" + d.substr(10, 2) + "-" + d.substr(12);
}

// The name goes into the address unescaped, so slashes, percent signs, question marks and
// non-ASCII bytes are refused, as is a leading dot, which rules out "..". An empty name passes and
// stands for the folder itself.
void check_document_name(std::string_view document) {
  bool ok = document.empty() || document.front() != '.';
  for (char c : document) {
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-'))
      ok = false;
  }
  if (!ok)
    throw InvalidValueError("문서 이름이 올바르지 않아요: " + pytext::py_repr(document) +
                            ". 영문자, 숫자, '.', '_', '-'로 된 파일 이름(예: d123456dex991.htm)을 입력해 주세요.");
}

// A missing accession becomes empty text and throws InvalidValueError; a missing document gives an
// address ending in the folder's slash.
std::string filing_url(std::int64_t cik, std::optional<std::string_view> accession, std::optional<std::string_view> document) {
  std::string folder = accession_folder(accession.value_or(""));
  std::string_view doc = document.value_or("");
  check_document_name(doc);
  return fmt::format("{}/Archives/edgar/data/{}/{}/{}", sec_www_host(), cik, folder, doc);
}

Json fetch_filing_index(std::int64_t cik, std::optional<std::string_view> accession) {
  const std::string url = filing_url(cik, accession, "index.json");
  Json data = sec_guard("filing index 조회 실패: ", [&] {
    Json d = sec_get_json(url);
    // Checked inside the guarded call so that a body of the wrong shape takes the same path as
    // other failures of the request.
    if (!d.is_object()) throw UnexpectedJsonShapeError("index.json이 객체가 아니에요.");
    return d;
  });
  Json out = Json::array();
  // Once the body is an object, a missing or oddly shaped "directory" or "item" means an empty
  // list, not an error.
  auto directory = data.find("directory");
  if (directory == data.end() || !directory->is_object()) return out;
  auto items = directory->find("item");
  if (items == directory->end() || !items->is_array()) return out;
  for (const Json& item : *items) {
    if (!item.is_object()) continue;
    auto name = item.find("name");
    if (name == item.end() || !pytext::truthy(*name)) continue;
    auto size = item.find("size");
    // The size is passed on in whatever type the service sent, or null when the entry has none.
    out.push_back(Json{{"name", text_of(*name)}, {"size", size == item.end() ? Json(nullptr) : *size}});
  }
  return out;
}

Json fetch_filing_doc_types(std::int64_t cik, std::optional<std::string_view> accession) {
  // Trimmed first because accession_digits accepts no blanks. The address needs both notations:
  // the folder without dashes, the page name with them.
  const std::string acc = pytext::strip(accession.value_or(""));
  const std::string url = filing_url(cik, acc, accession_dashed(acc) + "-index.htm");
  std::string html = sec_guard("문서 유형 표 조회 실패: ", [&] { return sec_get_text(url); });
  return parse_filing_doc_types(html);
}

Json parse_filing_doc_types(std::string_view html) {
  // the map, and what reading a row takes for a while, metered against the page's size
  http::ReadMeter built(html.size());
  Json out = Json::object();
  memory::DiscardOnThrow discard(out);
  index_row_re().for_each(html, [&](const Regex::Match& row) {
    // the match's copies of the row, and the cells copied out of it
    const std::size_t reading = 3 * (row.end() - row.start());
    // Counted before the cells are copied and taken off again before either return below, so a
    // skipped row leaves nothing behind on the meter.
    built.add(reading);
    const std::string_view inner = html.substr(row.start(1), row.end(1) - row.start(1));
    // the third and fourth cells are all a row needs
    std::vector<std::string> cells;
    index_cell_re().for_each(inner, [&](const Regex::Match& cell) {
      cells.push_back(cell.str(1));
      return cells.size() < 4;
    });
    built.remove(reading);
    // Heading rows built from th cells have no td matches and are skipped here; returning true
    // moves on to the next row.
    if (cells.size() < 4) return true;
    const std::string& doc_cell = cells[2];
    const std::string& type_cell = cells[3];
    std::string name;
    // The link target is preferred to the visible text, which may carry extra words. For a viewer
    // link whose query holds a path, the segment after the last slash is still the file name.
    if (auto href = index_href_re().search(doc_cell)) {
      name = href->str(1);
    } else {
      name = pytext::strip(tag_re().sub(std::string_view(""), doc_cell));
    }
    // Cuts a query string, then anything after the first space: "a.htm?x=1" and "a.htm iXBRL" both
    // give "a.htm". With no question mark, substr takes the whole name.
    name = first_word(std::string_view(name).substr(0, name.find('?')));
    // Tags are removed before entities are decoded; the other way round, an escaped "&lt;" in the
    // text could be taken for the start of a tag.
    std::string type = pytext::strip(encoding::html_unescape(tag_re().sub(std::string_view(""), type_cell)));
    if (!name.empty() && !type.empty()) {
      built.add(2 * sizeof(Json) + 2 * sizeof(std::string) + name.size() + type.size());
      // If a name occurs in several rows, the last row's type wins.
      out[name] = type;
    }
    return true;
  });
  return out;
}

Json press_release_exhibits(const Json& docs, const Json& doc_types, std::optional<std::string_view> exclude,
                            std::optional<std::int64_t> limit) {
  Json out = Json::array();
  // A non-empty type map settles the choice alone. File names are consulted only when there are no
  // types at all, so with a map in hand "ex991.htm" is left out if the map lacks it.
  const bool have_types = doc_types.is_object() && !doc_types.empty();
  if (docs.is_array()) {
    for (const Json& entry : docs) {
      std::string name;
      if (entry.is_object()) {
        auto it = entry.find("name");
        if (it != entry.end() && pytext::truthy(*it)) name = text_of(*it);
      }
      // The exclusion compares exact names, including case.
      if (name.empty() || (exclude && name == *exclude)) continue;
      const std::string low = pytext::lower(name);
      if (!low.ends_with(".htm") && !low.ends_with(".html") && !low.ends_with(".txt")) continue;
      Json typ = nullptr;
      if (have_types) {
        auto it = doc_types.find(name);
        if (it != doc_types.end()) typ = *it;
      }
      if (pytext::truthy(typ)) {
        // The prefix test covers "EX-99" as well as numbered forms such as "EX-99.1", in either
        // case.
        if (pytext::upper(text_of(typ)).starts_with("EX-99"))
          out.push_back(Json{{"name", name}, {"type", typ}, {"basis", "index_type"}});
      } else if (!have_types && ex99_name_re().contains(name)) {
        out.push_back(Json{{"name", name}, {"type", nullptr}, {"basis", "file_name"}});
      }
    }
  }
  if (!limit) return out;
  const auto n = static_cast<std::int64_t>(out.size());
  // A negative limit drops entries from the end, as a Python slice does: with 5 found, -2 keeps 3
  // and -7 keeps none. A limit of 8 keeps all 5, and 0 gives an empty list.
  std::int64_t stop = *limit < 0 ? std::max<std::int64_t>(0, n + *limit) : std::min(n, *limit);
  Json sliced = Json::array();
  for (std::int64_t i = 0; i < stop; ++i) sliced.push_back(std::move(out[static_cast<std::size_t>(i)]));
  return sliced;
}

}  // namespace priceloom::us
