/*
 * Looks up a KRX stock on the company-analysis site and turns its HTML and script text into JSON,
 * in two separate cached lookups. The accounting-basis lookup loads the consensus page for two
 * tokens, then sends them with one table request for annual and one for quarterly periods, and
 * reads the column heads of each table. The consensus lookup makes one request and builds its
 * record from three script variables, each optional as long as one of them is readable. Surprise
 * figures are passed on only after their percentages have been recomputed, while target prices and
 * opinions get only checks of their shape.
 */
#include "hanweb/consensus.h"

#include <cmath>
#include <new>

#include "hanweb/access.h"
#include "hanweb/numbers.h"
#include "hanweb/research_fields.h"
#include "platform/http.h"
#include "platform/memory.h"
#include "platform/pyjson.h"
#include "platform/pytext.h"
#include "platform/read_meter.h"
#include "platform/regex.h"
#include "platform/settings.h"

namespace priceloom::hanweb {

namespace {

// Upper limit on the history list; it counts points that have a price, so gaps in the chart do not
// use up places.
constexpr std::size_t kHistoryPoints = 6;

const Regex& encparam_re() {
  static const Regex re(R"(encparam:\s*'([^']*)')");
  return re;
}
// The leading word boundary keeps longer names that end in "id", such as "cmpid:", from matching.
const Regex& id_re() {
  static const Regex re(R"(\bid:\s*'([^']*)')");
  return re;
}
// Groups are year, month, the optional "(E)" mark and the basis. The basis must begin with IFRS or
// GAAP, so a bare "2025/12" or one followed by other bracketed text is no head.
const Regex& fs_basis_head_re() {
  static const Regex re(R"((\d{4})/(\d{2})\s*(\(E\))?\s*\(((?:IFRS|GAAP)[^)]*)\))");
  return re;
}
const Regex& tag_re() {
  static const Regex re("<[^>]+>");
  return re;
}

HanwebParseError unreadable(const std::string& code, const std::string& detail) {
  return HanwebParseError("컨센서스(" + code + "): 컨센서스 화면을 읽지 못했어요.", detail);
}

// An empty object counts as no block, so it cannot by itself make a page count as read.
bool non_empty_object(const std::optional<Json>& block) { return block && block->is_object() && !block->empty(); }

// int(y or 0): fractions cut off, whole numbers written as text read as that number
std::int64_t opinion_count(const std::string& code, const Json& y) {
  // Null, zero and empty text all count as no opinions; true counts as 1 below.
  if (!pytext::truthy(y)) return 0;
  if (y.is_boolean()) return 1;
  if (y.is_number_integer()) return y.get<std::int64_t>();
  if (y.is_number_float()) {
    const double v = y.get<double>();
    // The bound lies just under the largest 64-bit integer, about 9.22e18, because casting a
    // larger double would be undefined. Truncation goes toward zero: 3.7 gives 3. NaN and infinity
    // fall through to the error.
    if (std::isfinite(v) && std::fabs(v) < 9.2e18) return static_cast<std::int64_t>(std::trunc(v));
  }
  if (y.is_string()) {
    if (auto v = read_plain_int(pytext::strip(y.get<std::string>()))) return *v;
  }
  throw unreadable(code, "opinion count not an integer: " + pyjson::dumps(y));
}

// A missing list gives an empty map, but a list of the wrong type or an entry without a name fails
// the whole page instead of giving a partial spread. If a name occurs twice, the later count
// replaces the earlier one.
Json opinion_map(const std::string& code, const Json& entries) {
  Json out = Json::object();
  if (entries.is_null()) return out;
  if (!entries.is_array()) throw unreadable(code, "opinion list type=" + fields::type_word(entries));
  for (const Json& entry : entries) {
    const Json& name = fields::member(entry, "name");
    if (!entry.is_object() || name.is_null()) throw unreadable(code, "opinion entry without a name");
    out[name.is_string() ? name.get<std::string>() : pytext::py_str(name)] = opinion_count(code, fields::member(entry, "y"));
  }
  return out;
}

// The caller must have checked that target_price exists, since indexing a const object with an
// absent key is undefined. The price is that of the last point with a non-null y, so list order
// decides what is current. When no point has a price, target_price stays out of the record and the
// history is an empty list.
void add_target_price(const std::string& code, const Json& chart, Json& record) {
  const Json& points = chart["target_price"];
  if (!points.is_array()) throw unreadable(code, "target_price type=" + fields::type_word(points));
  // Pointers into the chart avoid copying points; they hold because the chart is const and
  // outlives this call.
  std::vector<const Json*> valued;
  for (const Json& point : points) {
    if (!point.is_object()) throw unreadable(code, "target price point type=" + fields::type_word(point));
    if (!fields::member(point, "y").is_null()) valued.push_back(&point);
  }
  if (!valued.empty()) record["target_price"] = (*valued.back())["y"];
  Json history = Json::array();
  // Keeps the tail of the list in its order: with 8 priced points the start is 2 and points 2 to 7
  // are kept; with 6 or fewer it starts at 0.
  const std::size_t from = valued.size() > kHistoryPoints ? valued.size() - kHistoryPoints : 0;
  for (std::size_t i = from; i < valued.size(); ++i) {
    Json entry = Json::object();
    entry["date"] = fields::member(*valued[i], "x");
    entry["price"] = (*valued[i])["y"];
    history.push_back(std::move(entry));
  }
  record["target_price_history"] = std::move(history);
}

// The row is not bounds-checked here; parse_earnings_surprise tests the row count before its first
// call.
const Json& cell(const Json& rows, std::size_t row, const std::string& column) {
  return fields::member(rows[row], column);
}

std::string label_of(const Json& v) { return v.is_string() ? v.get<std::string>() : pytext::py_str(v); }

}  // namespace

std::string wisereport_origin() { return settings::endpoint("WISEREPORT", "https://navercomp.wisereport.co.kr"); }
std::string wisereport_consensus_url() { return wisereport_origin() + "/v2/company/c1010001.aspx"; }
std::string wisereport_fin_url() { return wisereport_origin() + "/v2/company/ajax/cF1001.aspx"; }

Json parse_fs_basis_heads(std::string_view table_html) {
  // the text without tags, then each head as it is found: both metered against the table's size
  http::ReadMeter built(table_html.size());
  // Charged before the tag-free copy is made, so an oversized table is stopped ahead of that work.
  built.add(table_html.size());
  // A blank in place of each tag keeps neighbouring texts apart, and the head pattern allows
  // blanks there: "2025/12<br>(IFRS연결)" becomes "2025/12 (IFRS연결)" and yields "2025.12" with basis
  // "IFRS연결".
  const std::string flat = tag_re().sub(std::string_view(" "), table_html);
  Json map = Json::object();
  memory::DiscardOnThrow discard(map);
  fs_basis_head_re().for_each(flat, [&](const Regex::Match& m) {
    std::string key = m.str(1) + "." + m.str(2) + m.str(3);
    std::string basis = pytext::strip(m.str(4));
    built.add(2 * sizeof(Json) + sizeof(std::string) + 2 * (m.end() - m.start()));
    // A period that appears in several heads keeps the basis read last.
    map[key] = std::move(basis);
    return true;
  });
  return map;
}

Json get_fs_basis(const std::string& code) {
  return cache::cached_krx<Json>(cache_operation("get_fs_basis"), Json::array({code}), lifetimes::get_fs_basis, [&]() {
    http::FetchOptions page_options;
    page_options.params = {{"cmp_cd", code}};
    page_options.max_retries = 0;
    const http::Response page_response = http::fetch(wisereport_consensus_url(), page_options);
    raise_if_failed(page_response, "재무제표 기준(" + code + ")");
    const std::string page = page_response.text();
    auto encparam = encparam_re().search(page);
    auto id = id_re().search(page);
    Json result = Json::object();
    // Both tokens are needed for the table requests, so without either one the answer is an empty
    // object and no table is asked for.
    if (!encparam || !id) return result;
    const std::pair<const char*, const char*> kinds[] = {{"Y", "annual"}, {"Q", "quarterly"}};
    for (const auto& [freq, key] : kinds) {
      http::FetchOptions options;
      options.params = {{"cmp_cd", code}, {"fin_typ", "0"},          {"freq_typ", freq}, {"extY", "0"},
                        {"extQ", "0"},    {"encparam", encparam->str(1)}, {"id", id->str(1)}};
      // without the tokens and this header the site answers with an empty table
      options.headers = {{"Referer", http::build_url(wisereport_consensus_url(), {{"cmp_cd", code}})}};
      options.max_retries = 0;
      const http::Response response = http::fetch(wisereport_fin_url(), options);
      raise_if_failed(response, "재무제표 기준(" + code + ")");
      Json map = parse_fs_basis_heads(response.text());
      if (!map.empty()) result[key] = std::move(map);
    }
    return result;
  });
}

std::optional<Json> extract_json_var(std::string_view page, std::string_view var_name) {
  // The lazy match stops at the first closing brace directly followed by a semicolon, so inner
  // objects closed by a comma or another brace stay inside. Dot-all lets the literal run over
  // several lines.
  const Regex re("var\\s+" + std::string(var_name) + "\\s*=\\s*(\\{.*?\\});", Regex::kDotAll);
  auto m = re.search(page);
  if (!m) return std::nullopt;
  try {
    return pyjson::loads(m->str(1));
  } catch (const http::ResponseTooLargeError&) {
    throw;  // too large to read is no missing block
  } catch (const std::bad_alloc&) {
    // Running out of memory also derives from std::exception, so without this the next handler
    // would report it as a missing block.
    throw;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::optional<Json> parse_earnings_surprise(const Json& res_data) {
  const Json& yymm = fields::member(res_data, "yymm");
  const Json& data = fields::member(res_data, "data");
  const Json periods = yymm.is_array() ? yymm : Json::array();
  const Json rows = data.is_array() ? data : Json::array();
  int largest_base = 0;
  for (const auto& [metric, base] : SURPRISE_ROW_BASE) largest_base = std::max(largest_base, base);
  // Each metric takes three consecutive rows from its base: consensus, actual, surprise. With a
  // largest base of 5, rows 5 to 7 must exist, so at least 8 rows are required.
  if (periods.empty() || rows.size() < static_cast<std::size_t>(largest_base + 3)) return std::nullopt;

  Json table = Json::object();
  int verified = 0;
  for (const auto& [metric, base] : SURPRISE_ROW_BASE) {
    Json by_period = Json::object();
    for (std::size_t i = 0; i < periods.size(); ++i) {
      // Row cells are keyed by the period's position counted from 1, as text: the first period is
      // column "1".
      const std::string column = std::to_string(i + 1);
      const Json& consensus = cell(rows, base, column);
      const Json& actual = cell(rows, base + 1, column);
      const Json& surprise = cell(rows, base + 2, column);
      // only numeric cells can be tested; a consensus of zero has no surprise
      const bool testable = consensus.is_number() && actual.is_number() && surprise.is_number() &&
                            consensus.get<double>() != 0.0;
      if (testable) {
        const double c = consensus.get<double>();
        // Dividing by the absolute consensus keeps the sign right for losses: consensus -100 and
        // actual -50 give +50. With consensus 200 and actual 230 the result is 15.0, so a stated
        // 15.3 passes, while 15.6 rejects the table for both metrics.
        const double recomputed = (actual.get<double>() - c) / std::fabs(c) * 100.0;
        if (std::fabs(recomputed - surprise.get<double>()) > SURPRISE_TOLERANCE_PCT) return std::nullopt;
        ++verified;
      }
      Json entry = Json::object();
      entry["consensus"] = consensus;
      entry["actual"] = actual;
      entry["surprise"] = surprise;
      by_period[label_of(periods[i])] = std::move(entry);
    }
    table[std::string(metric)] = std::move(by_period);
  }
  // A table in which no cell could be tested is withheld too, since nothing then shows that the
  // rows are the expected ones.
  if (verified < 1) return std::nullopt;
  return table;
}

Json consensus_from_page(const std::string& code, std::string_view page, std::string_view final_url) {
  // Tested before any parsing, so an ETF is reported as an unsuitable code and not as an
  // unreadable page. The address must be the one reached after redirects.
  if (pytext::lower(final_url).find("/etf/") != std::string::npos)
    throw HanwebCodeNotFoundError(code, "입력한 코드(" + code +
                                            ")는 ETF예요. ETF에는 증권사 컨센서스가 없어요. ETF 정보 도구로 조회해 주세요.");
  if (wisereport_bounced(page)) throw HanwebCodeNotFoundError(code);

  Json record = Json::object();
  record["code"] = code;
  // Records that a block was found, not that it added fields: a surprise table that fails its
  // check still counts as a page that was read.
  bool any_block = false;

  const auto chart2 = extract_json_var(page, "chartData2");
  if (non_empty_object(chart2)) {
    any_block = true;
    if (chart2->contains("target_price")) add_target_price(code, *chart2, record);
  }
  const auto chart3 = extract_json_var(page, "chartData3");
  if (non_empty_object(chart3)) {
    any_block = true;
    record["opinion"] = opinion_map(code, fields::member(*chart3, "today"));
    record["opinion_1m_ago"] = opinion_map(code, fields::member(*chart3, "a_month_ago"));
  }
  const auto res = extract_json_var(page, "res");
  if (non_empty_object(res)) {
    any_block = true;
    if (auto table = parse_earnings_surprise(*res)) {
      record["earnings_surprise"] = std::move(*table);
      // Indexing is sound here because a table is returned only when yymm is a non-empty array.
      record["earnings_surprise_periods"] = (*res)["yymm"];
      const Json& dates = fields::member(*res, "yymmdd");
      record["earnings_surprise_dates"] = pytext::truthy(dates) ? dates : Json::array();
    }
  }
  if (!any_block)
    throw HanwebParseError("컨센서스(" + code + "): 컨센서스 화면을 읽지 못했어요.",
                           "wisereport consensus page: no embedded chart vars (code=" + code + ")");
  return record;
}

Json get_consensus(const std::string& code) {
  return cache::cached_krx<Json>(cache_operation("get_consensus"), Json::array({code}), lifetimes::get_consensus, [&]() {
    http::FetchOptions options;
    options.params = {{"cmp_cd", code}};
    options.max_retries = 0;
    http::Response response = http::fetch(wisereport_consensus_url(), options);
    raise_if_failed(response, "컨센서스(" + code + ")");
    return consensus_from_page(code, response.text(), response.url);
  });
}

}  // namespace priceloom::hanweb
