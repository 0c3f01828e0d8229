/*
 * Turns SEC submissions and company-concept JSON into the program's own rows and records. The
 * fetching functions build an address, load the document through the shared SEC request code and
 * check that it is an object. They then hand it to a parsing step that does no fetching:
 * parse_filing_rows serves both the recent filings and the older page files, and
 * select_concept_latest picks one fact. The page names that get_submissions returns are the input
 * that get_submissions_page expects.
 */
#include "us/us_filings_lists.h"

#include <fmt/format.h>

#include "platform/cache.h"
#include "platform/encoding.h"
#include "platform/error.h"
#include "platform/http.h"
#include "platform/memory.h"
#include "platform/pytext.h"
#include "platform/read_meter.h"
#include "platform/regex.h"
#include "us/us_filings_request.h"

namespace priceloom::us {
namespace {

// x.get(key) or <empty of the given kind>: a missing or falsy member gives `empty`.
Json get_or(const Json& obj, const char* key, Json empty) {
  // A value that is no object counts as having no members, so lookups can be chained without a
  // type check between them.
  if (!obj.is_object()) return empty;
  auto it = obj.find(key);
  if (it == obj.end() || !pytext::truthy(*it)) return empty;
  return *it;
}

// x.get(key): the member or null.
Json get_or_null(const Json& obj, const char* key) {
  // Unlike get_or, this keeps a falsy member as it is: an empty name stays an empty string, and
  // only a missing one becomes null.
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() ? Json(nullptr) : *it;
}

// Called inside the guarded fetches, so a document of the wrong shape is handled there like any
// other failed read.
void require_object(const Json& value) {
  if (!value.is_object()) throw UnexpectedJsonShapeError("SEC 응답이 객체가 아니에요.");
}

// The name goes into a request path, so the whole of it must match. The captured ten digits are
// compared with the caller's CIK.
const Regex& page_name_re() {
  static const Regex re(R"(CIK([0-9]{10})-submissions-[0-9]{3}\.json)");
  return re;
}

}  // namespace

std::string submissions_url(std::int64_t cik) { return sec_data_host() + "/submissions/CIK" + cik10(cik) + ".json"; }

// The tag is caller text, so it is percent-encoded before it becomes part of the path.
std::string concept_url(std::int64_t cik, std::string_view tag) {
  return sec_data_host() + "/api/xbrl/companyconcept/CIK" + cik10(cik) + "/us-gaap/" + encoding::percent_encode(tag, "") +
         ".json";
}

Json parse_filing_rows(const Json& columns) {
  // Static because the lambda below returns a reference to it, which a temporary could not
  // outlive.
  static const Json kNone = Json::array();
  // a column read where it stands (a missing, empty or non-list one as an empty list)
  auto column = [&columns](const char* key) -> const Json& {
    if (!columns.is_object()) return kNone;
    auto it = columns.find(key);
    if (it == columns.end() || !pytext::truthy(*it) || !it->is_array()) return kNone;
    return *it;
  };
  const Json& forms = column("form");
  const Json &filing_date = column("filingDate"), &report_date = column("reportDate"),
             &accession = column("accessionNumber"), &primary_document = column("primaryDocument"),
             &description = column("primaryDocDescription"), &items = column("items");
  // Columns may be shorter than the form column: with three forms and two filing dates, the third
  // row gets a null filing_date. Values beyond the last form are ignored.
  auto at = [](const Json& c, std::size_t i) { return i < c.size() ? c[i] : Json(nullptr); };
  // Used for report_date and items, where an empty string means no value and becomes null. The
  // other columns keep theirs unchanged.
  auto at_or_null = [&at](const Json& c, std::size_t i) {
    Json v = at(c, i);
    return pytext::truthy(v) ? v : Json(nullptr);
  };
  // a row per form holds seven members where the columns hold one value each: metered against
  // what the columns take
  http::ReadMeter built(cache::json_heap_bytes(columns));
  Json rows = Json::array();
  memory::DiscardOnThrow discard(rows);
  for (std::size_t i = 0; i < forms.size(); ++i) {
    Json row{{"form", forms[i]},
             {"filing_date", at(filing_date, i)},
             {"report_date", at_or_null(report_date, i)},
             {"accession", at(accession, i)},
             {"primary_document", at(primary_document, i)},
             {"primary_doc_description", at(description, i)},
             {"items", at_or_null(items, i)}};
    // Charged before the row is stored, with sizeof(Json) added for its element in the rows array.
    built.add(cache::json_heap_bytes(row) + sizeof(Json));
    rows.push_back(std::move(row));
  }
  return rows;
}

Json get_submissions(std::int64_t cik) {
  const std::string prefix = fmt::format("submissions 조회 실패(CIK {}): ", cik);
  // The guard covers the fetch and the shape check only; rows and pages are built after it from a
  // document known to be an object.
  Json doc = sec_guard(prefix, [&] {
    Json d = sec_get_json(submissions_url(cik));
    require_object(d);
    return d;
  });
  Json filings = get_or(doc, "filings", Json::object());
  Json rows = parse_filing_rows(get_or(filings, "recent", Json::object()));
  Json pages = Json::array();
  Json files = get_or(filings, "files", Json::array());
  if (files.is_array()) {
    for (const Json& f : files) {
      // An entry without a name could not be requested later, so it is dropped. The check also
      // proves that the member exists, which the const f["name"] below relies on.
      if (!pytext::truthy(get_or_null(f, "name"))) continue;
      pages.push_back(Json{{"name", f["name"]},
                           {"count", get_or_null(f, "filingCount")},
                           {"filing_from", get_or_null(f, "filingFrom")},
                           {"filing_to", get_or_null(f, "filingTo")}});
    }
  }
  Json result = Json::object();
  result["name"] = get_or_null(doc, "name");
  result["tickers"] = get_or(doc, "tickers", Json::array());
  result["sic"] = get_or_null(doc, "sic");
  result["sic_description"] = get_or_null(doc, "sicDescription");
  // Read before the move below, which leaves rows without its elements. has_older is likewise set
  // before pages is moved.
  const std::size_t recent_count = rows.size();
  result["rows"] = std::move(rows);
  result["recent_count"] = recent_count;
  result["has_older"] = !pages.empty();
  result["pages"] = std::move(pages);
  return result;
}

Json get_submissions_page(std::int64_t cik, std::optional<std::string_view> name) {
  std::string n(name.value_or(""));
  // A missing name becomes an empty string, which fails the match and ends in the same error as a
  // malformed one. For CIK 12345 the name must begin with "CIK0000012345".
  auto m = page_name_re().fullmatch(n);
  bool same_cik = false;
  if (m) {
    std::string digits = m->str(1);
    // ten ASCII digits always fit
    same_cik = std::stoll(digits) == cik;
  }
  if (!same_cik)
    throw InvalidValueError("구간 파일 이름이 아니에요: " + pytext::py_repr(std::string_view(n)) +
                            ". get_submissions의 pages[].name을 그대로 입력해 주세요.");
  return sec_guard("구간 파일 조회 실패(" + n + "): ", [&] {
    Json page = sec_get_json(sec_data_host() + "/submissions/" + n);
    require_object(page);
    // A page file holds its columns at the top level, not under filings.recent. Parsing runs
    // inside the guard here, unlike in get_submissions.
    return parse_filing_rows(page);
  });
}

// Compared exactly, case included; the order gives no form preference over another. The size also
// stands in the header's declaration, so a new form changes both.
const char* const CONCEPT_FORMS[7] = {"10-K", "10-Q", "20-F", "40-F", "6-K", "10-K/A", "10-Q/A"};

std::optional<Json> select_concept_latest(const Json& document, std::string_view tag) {
  Json units = get_or(document, "units", Json::object());
  if (!units.is_object() || units.empty()) return std::nullopt;
  // USD is preferred; otherwise the first unit in the object's order is used, and facts in the
  // remaining units are not looked at.
  std::string unit = units.contains("USD") ? std::string("USD") : units.begin().key();
  Json facts = get_or(units, unit.c_str(), Json::array());
  if (!facts.is_array()) return std::nullopt;
  std::optional<Json> best;
  std::pair<std::string, std::string> best_key{"", ""};
  for (const Json& f : facts) {
    if (!f.is_object()) continue;
    auto form = f.find("form");
    if (form == f.end() || !form->is_string()) continue;
    bool listed = false;
    for (const char* allowed : CONCEPT_FORMS) listed = listed || form->get_ref<const std::string&>() == allowed;
    if (!listed) continue;
    auto end = f.find("end");
    auto val = f.find("val");
    // Only null is refused, so a reported value of zero still counts.
    if (end == f.end() || end->is_null() || val == f.end() || val->is_null()) continue;
    Json filed = get_or(f, "filed", Json(""));
    // The period end is compared first and the filing date breaks ties: a fact for December filed
    // in March beats one for September filed in May, and of two for December the later filed wins.
    // This relies on year-first date text. A fact without a filing date sorts below dated ones of
    // the same end; on equal keys the first one stays.
    std::pair<std::string, std::string> key{pytext::py_str(*end), pytext::py_str(filed)};
    // UTF-8 byte order is code point order
    if (key > best_key) {
      best_key = key;
      best = Json{{"tag", std::string(tag)},
                  {"value", *val},
                  {"end", key.first},
                  {"form", *form},
                  {"filed", get_or_null(f, "filed")},
                  {"fy", get_or_null(f, "fy")},
                  {"fp", get_or_null(f, "fp")},
                  {"unit", unit},
                  {"start", get_or_null(f, "start")}};
    }
  }
  return best;
}

std::optional<Json> get_concept_latest(std::int64_t cik, std::string_view tag) {
  const std::string prefix = "concept 조회 실패(" + std::string(tag) + "): ";
  Json doc;
  try {
    doc = sec_get_json(concept_url(cik, tag));
    require_object(doc);
  } catch (const http::HttpStatusError& e) {
    // Tested before the general handler, because a 404 here means that the issuer has no such
    // concept, which is an answer and not a failure.
    if (e.status_code() == 404) return std::nullopt;
    throw_sec_fetch_error(prefix, e);
  } catch (const CancelledError&) {
    // Rethrown unchanged so that a cancelled call is not reported as a failed fetch.
    throw;
  } catch (const std::exception& e) {
    throw_sec_fetch_error(prefix, e);
  }
  return select_concept_latest(doc, tag);
}

}  // namespace priceloom::us
