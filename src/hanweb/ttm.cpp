/*
 * Picks per-share and ratio figures out of a statements record in which each series is an array
 * lined up with the period labels, annual columns first and quarterly ones after them. Both
 * lookups split the labels with sections(), pass over columns marked "(E)" and read cells through
 * cell_value. One sums the last four quarterly EPS values found, the other takes the newest single
 * value of a series. A missing or misshapen series gives empty results, not an error.
 */
#include "hanweb/ttm.h"

#include <vector>

#include "hanweb/numbers.h"
#include "hanweb/record_read.h"
#include "platform/pytext.h"

namespace priceloom::hanweb {

namespace {

// a cell's value: text form, "," (and, when asked, "%") removed, trimmed, read as a number
std::optional<double> cell_value(const Json& cell, bool drop_percent) {
  // "1,234" reads as 1234, and "12.5%" as 12.5 when the percent sign is dropped. A lone "-" means
  // no value, while "-120" is a negative number.
  std::string text = pytext::replace_all(pytext::py_str(cell), ",", "");
  if (drop_percent) text = pytext::replace_all(text, "%", "");
  text = pytext::strip(text);
  if (text.empty() || text == "-") return std::nullopt;
  return read_decimal(text, true);
}

struct Sections {
  Json annual = Json::array();
  Json quarterly = Json::array();
};

// A missing or non-array part stays an empty array, so callers can use its size without further
// tests.
Sections sections(const Json& fin) {
  Sections s;
  const Json& periods = rec::field(fin, "_periods");
  if (rec::empty(periods)) return s;
  const Json& a = rec::field(periods, "annual");
  const Json& q = rec::field(periods, "quarterly");
  if (!rec::empty(a) && a.is_array()) s.annual = a;
  if (!rec::empty(q) && q.is_array()) s.quarterly = q;
  return s;
}

bool is_estimate(const Json& label) { return pytext::py_str(label).find("(E)") != std::string::npos; }

}  // namespace

std::optional<TtmWindow> ttm_eps_window(const Json& fin) {
  const Sections s = sections(fin);
  const Json& eps = rec::field(fin, "EPS(원)");
  if (!rec::empty(eps) && !eps.is_array()) return std::nullopt;
  if (rec::empty(eps) || s.quarterly.empty()) return std::nullopt;
  std::vector<std::pair<std::string, double>> found;
  for (std::size_t i = 0; i < s.quarterly.size(); ++i) {
    // Quarterly cells follow the annual ones: with 4 annual labels, the first quarter is at index
    // 4. The bound test covers a series shorter than its labels.
    const std::size_t idx = s.annual.size() + i;
    if (idx >= eps.size() || is_estimate(s.quarterly[i])) continue;
    auto v = cell_value(eps[idx], false);
    // A quarter without a readable value is passed over, not counted as zero.
    if (!v) continue;
    found.emplace_back(pytext::py_str(s.quarterly[i]), *v);
  }
  // Fewer than four quarters would give a sum that does not stand for a year, so there is no
  // window at all.
  if (found.size() < 4) return std::nullopt;
  TtmWindow w;
  // Relies on labels running from oldest to newest. Found values 100, 200, 300, 400, 500 give
  // 1400, named from the second label to the fifth.
  for (std::size_t i = found.size() - 4; i < found.size(); ++i) w.eps += found[i].second;
  w.from = found[found.size() - 4].first;
  w.to = found.back().first;
  return w;
}

Json ttm_window_json(const TtmWindow& window) {
  return Json{{"eps", window.eps}, {"from", window.from}, {"to", window.to}};
}

std::string ttm_basis_text(const TtmWindow& window) { return "최근 4분기 EPS 합(" + window.from + "~" + window.to + ")"; }

std::pair<std::optional<double>, std::optional<std::string>> ttm_eps(const Json& fin) {
  auto w = ttm_eps_window(fin);
  if (!w) return {std::nullopt, std::nullopt};
  // A loss keeps its closing label but has no value, which lets a caller tell it from a missing
  // window, where both are empty.
  if (w->eps <= 0) return {std::nullopt, w->to};
  return {w->eps, w->to};
}

// Quarterly columns are tried first, and the annual ones only when no confirmed quarter has a
// readable value, so the label returned may be a quarter's.
std::pair<std::optional<double>, std::optional<std::string>> latest_confirmed_annual(const Json& fin,
                                                                                    std::string_view key) {
  const Sections s = sections(fin);
  const Json& series = rec::field(fin, key);
  if (!rec::empty(series) && !series.is_array()) return {std::nullopt, std::nullopt};
  auto pick = [&](const Json& labels, std::size_t offset) -> std::pair<std::optional<double>, std::optional<std::string>> {
    if (!series.is_array()) return {std::nullopt, std::nullopt};
    // Walks from the newest label back. The test comes before the decrement takes effect, so the
    // unsigned index ends at 0 and an empty list is skipped.
    for (std::size_t i = labels.size(); i-- > 0;) {
      const std::size_t idx = offset + i;
      if (idx >= series.size() || is_estimate(labels[i])) continue;
      if (auto v = cell_value(series[idx], true)) return {*v, pytext::py_str(labels[i])};
    }
    return {std::nullopt, std::nullopt};
  };
  auto q = pick(s.quarterly, s.annual.size());
  if (q.first) return q;
  return pick(s.annual, 0);
}

}  // namespace priceloom::hanweb
