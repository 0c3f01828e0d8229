/*
 * Reduces the portal's summary entries to a small dividend record, and turns such a record into
 * one line of Korean text. The entries are first indexed by code, then the yield decides whether
 * there is a record at all, while the amount per share and the basis may be null. The text half
 * relies on the keys the first half writes.
 */
#include "hanweb/dividend.h"

#include <map>

#include "hanweb/numbers.h"
#include "hanweb/record_read.h"
#include "platform/pytext.h"

namespace priceloom::hanweb {

namespace {
std::string without_trailing_points(std::string s) {
  while (!s.empty() && s.back() == '.') s.pop_back();
  return s;
}
}  // namespace

std::optional<Json> current_dividend(const Json& total_infos) {
  std::map<std::string, const Json*> by_code;
  if (total_infos.is_array()) {
    for (const auto& entry : total_infos) {
      if (!entry.is_object()) continue;
      by_code[pytext::py_str(rec::field(entry, "code"))] = &entry;  // a later entry replaces
    }
  }
  // Stands in for an absent code, so the field lookups below need no null check.
  static const Json no_entry = Json::object();
  auto entry_of = [&](const char* code) -> const Json& {
    auto it = by_code.find(code);
    return it == by_code.end() ? no_entry : *it->second;
  };
  const Json& y = entry_of("dividendYieldRatio");
  std::string raw = rec::text(rec::field(y, "value"));
  // Percent sign and thousands commas go before the number is read, so "3.07%" is read as "3.07".
  raw = pytext::replace_all(pytext::replace_all(raw, "%", ""), ",", "");
  auto yield = read_decimal(pytext::strip(raw), true);
  if (!yield) return std::nullopt;

  const Json& d = entry_of("dividend");
  std::string dps = rec::trimmed(rec::field(d, "value"));
  const Json& y_desc = rec::field(y, "valueDesc");
  // The yield entry's description wins; the dividend entry's is used when that is empty.
  // "2026.02." becomes "2026.02".
  std::string basis = without_trailing_points(rec::text(rec::empty(y_desc) ? rec::field(d, "valueDesc") : y_desc));

  Json out = Json::object();
  out["yield"] = *yield;
  out["dps"] = dps.empty() || dps == "-" || dps == "N/A" ? Json(nullptr) : Json(dps);
  out["basis"] = basis.empty() ? Json(nullptr) : Json(basis);
  return out;
}

std::optional<std::string> current_dividend_text(const Json& div) {
  if (rec::empty(div) || !div.is_object()) return std::nullopt;
  const Json& dps = rec::field(div, "dps");
  const Json& basis = rec::field(div, "basis");
  std::string dividend_part = rec::empty(dps) ? "최근 배당" : "최근 주당배당금 " + pytext::py_str(dps);
  std::string basis_part = rec::empty(basis) ? "" : ", 배당 기준 " + pytext::py_str(basis);
  const Json& y = rec::field(div, "yield");
  std::string yield_text = y.is_number() ? pytext::format_g(y.get<double>()) : pytext::py_str(y);
  return yield_text + "% (" + dividend_part + " ÷ 현재가" + basis_part + ")";
}

}  // namespace priceloom::hanweb
