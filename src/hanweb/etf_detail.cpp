/*
 * Fetches one ETF page and builds a single JSON record from the script variables embedded in it.
 * get_etf_detail puts the cache in front of read_detail, which first rejects pages that belong to
 * no ETF, then copies the summary, product and status fields by table, and finally dates, filters
 * and sorts the holdings. Status figures, the fee and dates that do not read become null instead
 * of failing the call. A descriptive block that is missing leaves its keys out.
 */
#include "hanweb/etf_detail.h"

#include <algorithm>
#include <array>
#include <utility>
#include <vector>

#include "hanweb/access.h"
#include "hanweb/consensus.h"
#include "hanweb/numbers.h"
#include "hanweb/record_read.h"
#include "platform/http.h"
#include "platform/pytext.h"

namespace priceloom::hanweb {

namespace {

// characters (code points) of the window after a section heading
constexpr std::size_t BASIS_WINDOW = 1000;

constexpr std::array<std::pair<const char*, const char*>, 5> SUMMARY_TEXT = {{
    {"name", "CMP_KOR"},
    {"name_eng", "CMP_ENG"},
    {"base_index", "BASE_IDX_NM_KOR"},
    {"issuer", "ISSUE_NM_KOR"},
    {"etf_type", "ETF_TYP_SVC_NM"},
}};
constexpr std::array<std::pair<const char*, const char*>, 6> PRODUCT_TEXT = {{
    {"listing_date", "LIST_DT"},
    {"fund_type", "FUND_TYP"},
    {"fiscal_period", "FIN_PRD"},
    {"dividend_base", "DIV_BASE_DT"},
    {"lp_list", "LP_NM_KOR"},
    {"website", "URL"},
}};
constexpr std::array<std::pair<const char*, const char*>, 13> STATUS_NUMBERS = {{
    {"price", "CLS_PRC"},
    {"price_change", "PRC_CHG"},
    {"price_change_rate", "ADJ_CHG"},
    {"year_high", "YR_HIGH"},
    {"year_low", "YR_LOW"},
    {"market_cap", "MKT_VAL"},
    {"beta", "YR_BETA"},
    {"foreign_rate", "FRG_RT"},
    {"return_1m", "ERN1"},
    {"return_3m", "ERN3"},
    {"return_6m", "ERN6"},
    {"return_1y", "ERN12"},
    {"volume_20d_avg", "AVG_TRD_QTY20"},
}};

bool leap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// The range checks come first because m - 1 indexes the table. February 2024 gives 28 + 1 = 29
// days, while 1900 stays at 28, as it divides by 100 but not by 400.
bool calendar_day(int y, int m, int d) {
  static constexpr int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (y < 1 || y > 9999 || m < 1 || m > 12 || d < 1) return false;
  return d <= days[m - 1] + (m == 2 && leap(y) ? 1 : 0);
}

// a block's value of `key`, the empty text when the key is absent
Json text_or_empty(const Json& block, const char* key) {
  auto it = block.find(key);
  return it == block.end() ? Json("") : *it;
}

bool nonempty_object(const std::optional<Json>& v) { return v && v->is_object() && !v->empty(); }

// a holding's share count or weight: the value as sent, 0 when absent or empty
Json or_zero(const Json& row, const char* key) {
  const Json& v = rec::field(row, key);
  return pytext::truthy(v) ? v : Json(0);
}

double order_key(const Json& v) { return num(v).value_or(0.0); }

Json read_detail(const std::string& code) {
  http::FetchOptions options;
  options.params = {{"cmp_cd", code}};
  const http::Response response = http::fetch(etf_wisereport_url(), options);
  raise_if_failed(response, "ETF 상세(" + code + ")");
  const std::string page = response.text();
  // The address in the response is checked, not the requested one, because a stock code ends up on
  // the company page.
  if (pytext::lower(response.url).find("/company/") != std::string::npos)
    throw HanwebCodeNotFoundError(
        code, "입력한 코드(" + code + ")는 ETF가 아니에요. 주식 종목은 현재가·재무 도구로 조회해 주세요.");
  if (wisereport_bounced(page))
    throw HanwebCodeNotFoundError(code, "ETF 종목코드(" + code + ")를 찾지 못했어요. 6자리 코드가 맞는지 확인해 주세요.");

  Json out = Json::object();
  out["code"] = code;
  const auto summary = extract_json_var(page, "summary_data");
  const auto product = extract_json_var(page, "product_summary_data");
  const auto status = extract_json_var(page, "status_data");
  const auto cu = extract_json_var(page, "CU_data");
  // CU_data does not count here: holdings without one of the three descriptive blocks are still a
  // parse error.
  if (!nonempty_object(summary) && !nonempty_object(product) && !nonempty_object(status))
    throw HanwebParseError("ETF 상세(" + code + "): 상세 화면을 읽지 못했어요.",
                           "wisereport etf page: no embedded data vars (code=" + code + ")");

  if (nonempty_object(summary)) {
    for (auto [key, src] : SUMMARY_TEXT) out[key] = text_or_empty(*summary, src);
    // The null default makes an absent or unreadable fee null, where parse_float's own default
    // would report 0.
    out["total_fee"] = parse_float(text_or_empty(*summary, "TOT_PAY"), nullptr);
  }
  if (nonempty_object(product))
    for (auto [key, src] : PRODUCT_TEXT) out[key] = text_or_empty(*product, src);
  if (nonempty_object(status))
    for (auto [key, src] : STATUS_NUMBERS) out[key] = parse_float(text_or_empty(*status, src), nullptr);
  out["status_as_of"] = wisereport_basis_day(page, "주주현황");

  const Json* grid = nullptr;
  if (nonempty_object(cu)) {
    const Json& g = rec::field(*cu, "grid_data");
    if (g.is_array()) grid = &g;
  }
  Json holdings_day = nullptr;
  if (grid) {
    std::string latest;
    for (const Json& row : *grid) {
      const Json day = normalize_day(rec::field(row, "TRD_DT"));
      // YYYY-MM-DD texts compare in date order, so the text maximum is the latest day:
      // "2026-02-13" beats "2026-01-30". Rows without a valid day are passed over.
      if (day.is_string()) latest = std::max(latest, day.get<std::string>());
    }
    if (!latest.empty()) holdings_day = latest;
  }
  // The rows' own dates win; the note near the heading is read only when there is no list or no
  // row gave a day.
  out["holdings_as_of"] = holdings_day.is_null() ? wisereport_basis_day(page, "CU당 구성종목") : holdings_day;

  if (grid) {
    std::vector<Json> holdings;
    for (const Json& row : *grid) {
      const Json& name = rec::field(row, "STK_NM_KOR");
      if (!pytext::truthy(name)) continue;
      Json h = Json::object();
      h["name"] = name;
      h["shares"] = or_zero(row, "AGMT_STK_CNT");
      h["weight"] = or_zero(row, "ETF_WEIGHT");
      holdings.push_back(std::move(h));
    }
    // One positive weight is enough to rank by weight; otherwise the share counts decide.
    // holdings_has_weight records which was used.
    const bool has_weight =
        std::any_of(holdings.begin(), holdings.end(), [](const Json& h) { return order_key(h["weight"]) > 0; });
    const char* by = has_weight ? "weight" : "shares";
    // Largest first, with equal values kept in page order. Weights 0, 12.5 and 3 end up as 12.5,
    // 3, 0.
    std::stable_sort(holdings.begin(), holdings.end(),
                     [by](const Json& a, const Json& b) { return order_key(a[by]) > order_key(b[by]); });
    const std::size_t count = holdings.size();
    out["holdings"] = Json(std::move(holdings));
    out["holdings_count"] = count;
    out["holdings_has_weight"] = has_weight;
  }
  return out;
}

}  // namespace

std::string etf_wisereport_url() {
  return wisereport_origin() + "/v2/ETF/index.aspx";
}

const Regex& wisereport_basis_re() {
  static const Regex re(R"(\[기준:\s*(\d{2})\.(\d{2})\.(\d{2})\])");
  return re;
}

Json parse_float(const Json& text, const Json& default_value) {
  if (text.is_null()) return default_value;
  if (text.is_string() && text.get_ref<const std::string&>().empty()) return default_value;
  std::string s = pytext::strip(text.is_string() ? text.get<std::string>() : pytext::py_str(text));
  // "+1,234.5" becomes "1234.5". A minus sign is kept, so negative changes still read, while a
  // lone "-" means no value.
  std::erase_if(s, [](char c) { return c == ',' || c == '+'; });
  if (s.empty() || s == "-" || s == "N/A") return default_value;
  if (auto v = read_decimal(s)) return *v;
  return default_value;
}

Json normalize_day(const Json& value) {
  const std::string text = pytext::truthy(value) ? pytext::py_str(value) : std::string();
  std::string digits;
  for (char c : text)
    if (c >= '0' && c <= '9') digits.push_back(c);
  if (digits.size() < 8) return nullptr;
  // At least eight digits are certain here, so the slices hold 4, 2 and 2 digits and stoi can
  // neither fail nor overflow. Digits after the eighth, such as a time, are ignored.
  const int y = std::stoi(digits.substr(0, 4)), m = std::stoi(digits.substr(4, 2)), d = std::stoi(digits.substr(6, 2));
  if (!calendar_day(y, m, d)) return nullptr;
  return digits.substr(0, 4) + "-" + digits.substr(4, 2) + "-" + digits.substr(6, 2);
}

Json wisereport_basis_day(std::string_view html, std::string_view section) {
  const std::size_t start = html.find(section);
  if (start == std::string_view::npos) return nullptr;
  std::size_t end = start;
  // Steps by decoded character rather than by byte, as a Korean syllable takes three bytes in
  // UTF-8. The heading itself counts towards the window.
  for (std::size_t n = 0; n < BASIS_WINDOW && end < html.size(); ++n) end += pytext::decode_utf8(html, end).length;
  const auto m = wisereport_basis_re().search(html.substr(start, end - start));
  if (!m) return nullptr;
  // The note has a two-digit year, so the century is fixed at 20: "[기준:26.02.13]" gives "20260213"
  // and then 2026-02-13. An impossible date still ends as null.
  return normalize_day("20" + m->str(1) + m->str(2) + m->str(3));
}

Json get_etf_detail(const std::string& code) {
  return cache::cached_krx<Json>(cache_operation("get_etf_detail"), Json::array({code}), lifetimes::get_etf_detail,
                                 [&]() { return read_detail(code); });
}

}  // namespace priceloom::hanweb
