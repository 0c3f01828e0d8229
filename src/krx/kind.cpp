#include "krx/kind.h"

#include <charconv>
#include <string>
#include <vector>

#include "hanweb/access.h"
#include "hanweb/text_util.h"
#include "platform/encoding.h"
#include "platform/cache.h"
#include "platform/error.h"
#include "platform/memory.h"
#include "platform/pytext.h"
#include "platform/read_meter.h"
#include "platform/regex.h"
#include "platform/settings.h"

namespace priceloom::krx {

namespace {

const Regex& row_re() {
  static const Regex re("<tr[^>]*>(.*?)</tr>", Regex::kDotAll);
  return re;
}
const Regex& cell_re() {
  static const Regex re("<td[^>]*>(.*?)</td>", Regex::kDotAll);
  return re;
}
const Regex& time_re() {
  static const Regex re(R"(^(\d{4}-\d{2}-\d{2}) (\d{2}:\d{2})$)");
  return re;
}
const Regex& acptno_re() {
  static const Regex re(R"(openDisclsViewer\('(\d+)')");
  return re;
}
const Regex& tag_re() {
  static const Regex re("<[^>]+>");
  return re;
}
const Regex& total_re() {
  static const Regex re(R"(전체\s*<em>\s*([\d,]+)\s*</em>\s*건)");
  return re;
}
// the character after 임원 is U+318D HANGUL LETTER ARAEA, not a middle dot
const Regex& routine_title_re() {
  static const Regex re(R"(^(\[[^\]]*\]\s*)*임원ㆍ주요주주특정증권등소유상황보고서)");
  return re;
}

struct TypeFilters {
  http::Fields all, routine, except_routine;
};

const TypeFilters& type_filters() {
  static const TypeFilters filters = [] {
    TypeFilters f;
    f.routine = {{"disclosureType08", std::string(ROUTINE_TYPE_CODE)}};
    for (const auto& [group, codes] : KIND_TYPE_CODES) {
      std::vector<std::string> kept;
      for (std::string& code : pytext::split(codes))
        if (code != ROUTINE_TYPE_CODE) kept.push_back(std::move(code));
      f.except_routine.emplace_back("disclosureType" + std::string(group), pytext::join(kept, "|"));
    }
    return f;
  }();
  return filters;
}

// One result row from its cells: nullopt when it is no disclosure (too few cells, no filing time).
std::optional<Json> read_row(const std::vector<std::string>& cells) {
  if (cells.size() < 5) return std::nullopt;
  const auto when = time_re().search(clean_fragment(cells[1]));
  if (!when) return std::nullopt;
  const auto acptno = acptno_re().search(cells[3]);
  const std::string number = acptno ? acptno->str(1) : std::string();
  Json r = Json::object();
  r["datetime"] = when->str(1) + " " + when->str(2);
  r["date"] = when->str(1);
  r["time"] = when->str(2);
  r["title"] = clean_fragment(cells[3]);
  r["submitter"] = clean_fragment(cells[4]);
  r["acptno"] = number;
  r["url"] = number.empty() ? std::string() : kind_viewer_url(number);
  r["source"] = std::string(KIND_SOURCE);
  return r;
}

}  // namespace

std::string kind_origin() { return settings::endpoint("KIND", "https://kind.krx.co.kr"); }
std::string kind_details_url() { return kind_origin() + "/disclosure/details.do"; }
std::string kind_viewer_url(std::string_view acptno) {
  // the number is digits only (it comes from a \d+ match), so it needs no encoding
  return kind_origin() + "/common/disclsviewer.do?method=search&acptno=" + std::string(acptno);
}

const http::Fields& type_filter_fields(std::string_view types) {
  const TypeFilters& f = type_filters();
  if (types == "all") return f.all;
  if (types == "routine") return f.routine;
  if (types == "except_routine") return f.except_routine;
  throw LookupFailedError("KIND 공시 유형을 알 수 없어요: " + pytext::py_repr(types) +
                          " (all, routine, except_routine 중 하나로 입력해 주세요)");
}

http::Fields kind_form(std::string_view code, std::string_view date_from, std::string_view date_to, int page,
                       int page_size, std::string_view types) {
  const http::Fields& extra = type_filter_fields(types);
  http::Fields form{
      {"method", "searchDetailsSub"},
      {"currentPageSize", std::to_string(page_size)},
      {"pageIndex", std::to_string(page)},
      {"orderMode", "1"},
      {"orderStat", "D"},
      {"forward", "details_sub"},
      {"repIsuSrtCd", "A" + std::string(code)},
      {"fromDate", std::string(date_from)},
      {"toDate", std::string(date_to)},
  };
  if (extra.empty()) {
    form.emplace_back("bfrDsclsType", "on");
  } else {
    form.insert(form.end(), extra.begin(), extra.end());
  }
  return form;
}

std::string clean_fragment(std::string_view fragment) {
  // tags go before references are decoded: "&lt;정정&gt;" stays as text
  const std::string untagged = tag_re().sub(" ", fragment);
  return hanweb::text::single_spaced(encoding::html_unescape(untagged));
}

Json parse_kind_details(std::string_view text) {
  // the rows, and what reading each takes for a while, metered against the page's size
  http::ReadMeter built(text.size());
  Json rows = Json::array();
  memory::DiscardOnThrow discard(rows);
  row_re().for_each(text, [&](const Regex::Match& row) {
    // the match's copies of the row and the row's cells, let go once the row is read
    const std::string_view body = text.substr(row.start(1), row.end(1) - row.start(1));
    const std::size_t reading = 2 * (row.end() - row.start());
    built.add(reading);
    std::vector<std::string> cells;
    std::size_t cell_bytes = 0;
    cell_re().for_each(body, [&](const Regex::Match& cell) {
      const std::size_t bytes = 2 * sizeof(std::string) + 2 * (cell.end() - cell.start());
      built.add(bytes);
      cell_bytes += bytes;
      cells.push_back(cell.str(1));
      return true;
    });
    std::optional<Json> read = read_row(cells);
    built.remove(reading + cell_bytes);
    if (read) {
      built.add(cache::json_heap_bytes(*read) + sizeof(Json));
      rows.push_back(std::move(*read));
    }
    return true;
  });
  if (rows.empty() && text.find(NO_RESULT) == std::string_view::npos && text.find("<tbody") == std::string_view::npos) {
    throw hanweb::HanwebParseError("KIND 공시 목록: 목록 표를 읽지 못했어요.", "kind details html: no table");
  }
  return rows;
}

std::optional<std::int64_t> parse_kind_total(std::string_view text) {
  const auto m = total_re().search(text);
  if (!m) return std::nullopt;
  std::string digits;
  for (char c : m->str(1))
    if (c != ',') digits.push_back(c);
  // only commas, digits of another script or a figure too large to hold: no readable count
  std::int64_t value = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return value;
}

bool is_routine(const Json& row) {
  std::string title;
  if (row.is_object()) {
    auto it = row.find("title");
    if (it != row.end() && pytext::truthy(*it)) title = pytext::py_str(*it);
  }
  return routine_title_re().match(title).has_value();
}

Json get_kind_disclosure_page(const std::string& code, const std::string& date_from, const std::string& date_to,
                              int page, int page_size, const std::string& types) {
  // an unknown filter fails here, before anything is sent
  http::Fields form = kind_form(code, date_from, date_to, page, page_size, types);
  const Json key = Json::array({code, date_from, date_to, page, page_size, types});
  return cache::cached_krx<Json>("kind.get_kind_disclosure_page", key, KIND_LIFETIMES, [&]() {
    http::FetchOptions options;
    options.data = form;
    // a search form: sent once, its failure reported rather than posted again
    options.max_retries = 0;
    const http::Response response = http::fetch(kind_details_url(), options);
    http::raise_if_failed(response, "KIND 공시 목록", "KIND가");
    // any other success than 200 (no content, a part) is no result page: never "no disclosures"
    if (response.status_code != 200) {
      throw hanweb::HanwebParseError("KIND 공시 목록: 응답을 받지 못했어요.",
                                     "kind details status=" + std::to_string(response.status_code));
    }
    const std::string body = response.text();
    Json out = Json::object();
    out["rows"] = parse_kind_details(body);
    const auto total = parse_kind_total(body);
    out["total"] = total ? Json(*total) : Json(nullptr);
    return out;
  });
}

}  // namespace priceloom::krx
