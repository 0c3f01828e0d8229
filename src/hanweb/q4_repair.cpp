/*
 * Detects December quarter columns that repeat the annual column of the same label and overwrites
 * them in the caller's JSON. For each such column the flow rows are rebuilt first and kept
 * unrounded in a map, then the margin rows are computed from that map, so the two loops cannot be
 * swapped. Columns that fail the copy test are left untouched and get no entry in the returned
 * object.
 */
#include "hanweb/q4_repair.h"

#include <map>

#include "hanweb/numbers.h"
#include "platform/pytext.h"

namespace priceloom::hanweb {

std::optional<double> fin_num(const Json& v) {
  // Unlike num, this keeps "%", so a cell such as "12.5%" counts as not readable.
  std::string text = pytext::replace_all(pytext::py_str(v), ",", "");
  return read_decimal(pytext::strip(text), true);
}

namespace {

// the item's list when it has an entry at `index`
Json* row_with(Json& result, std::string_view key, std::size_t index) {
  auto it = result.find(key);
  if (it == result.end() || !it->is_array() || it->size() <= index) return nullptr;
  return &*it;
}

bool ends_with_december(std::string_view label) { return label.size() >= 3 && label.substr(label.size() - 3) == ".12"; }

}  // namespace

Json fix_q4_annual_copy(Json& result, const std::vector<std::string>& a_labels, const std::vector<std::string>& q_labels) {
  Json fixed = Json::object();
  const std::size_t A = a_labels.size();
  for (std::size_t qi = 0; qi < q_labels.size(); ++qi) {
    const std::string& label = q_labels[qi];
    if (label.empty() || label.find("(E)") != std::string::npos || !ends_with_december(label)) continue;
    std::size_t ai = 0;
    while (ai < A && a_labels[ai] != label) ++ai;
    if (ai == A) continue;
    const std::size_t q = A + qi;

    // a copy only when revenue and operating profit both equal the year's
    bool copy = true;
    for (std::string_view key : {std::string_view("매출액"), std::string_view("영업이익")}) {
      Json* row = row_with(result, key, q);
      if (!row) {
        copy = false;
        break;
      }
      // The annual index ai is below A and q is at least A, so a row long enough for q also holds
      // ai.
      auto annual = fin_num((*row)[ai]);
      auto quarter = fin_num((*row)[q]);
      if (!annual || !quarter || *annual != *quarter) {
        copy = false;
        break;
      }
    }
    if (!copy) continue;

    const std::string year = pytext::slice(label, 0, 4);
    // Filled in the order March, June, September with the first match of each: "2023.12" looks for
    // "2023.03", "2023.06" and "2023.09".
    std::vector<std::size_t> qpos;
    for (const char* suffix : {".03", ".06", ".09"}) {
      for (std::size_t p = 0; p < q_labels.size(); ++p) {
        if (q_labels[p] == year + suffix) {
          qpos.push_back(p);
          break;
        }
      }
    }
    const bool complete_year = qpos.size() == 3;

    std::map<std::string_view, double> comp;
    for (std::string_view item : Q4_SUM_ROWS) {
      Json* row = row_with(result, item, q);
      // A cell that holds no number, such as "-", stays as it is instead of being marked.
      if (!row || !fin_num((*row)[q])) continue;
      auto annual = fin_num((*row)[ai]);
      std::vector<std::optional<double>> parts;
      for (std::size_t p : qpos) parts.push_back(A + p < row->size() ? fin_num((*row)[A + p]) : std::nullopt);
      // complete_year is tested first because parts has three entries only then.
      const bool all_parts = complete_year && annual && parts[0] && parts[1] && parts[2];
      if (all_parts) {
        // With a year of 1000 and quarters of 200, 250 and 300, the fourth quarter becomes 250.
        double v = *annual - (*parts[0] + *parts[1] + *parts[2]);
        comp[item] = v;
        (*row)[q] = pytext::format_fixed(v, 0, true);
      } else {
        (*row)[q] = std::string(Q4_UNVERIFIABLE);
      }
    }
    for (const auto& [item, numerator, denominator] : Q4_RATIO_ROWS) {
      Json* row = row_with(result, item, q);
      if (!row || !fin_num((*row)[q])) continue;
      auto num = comp.find(numerator);
      auto den = comp.find(denominator);
      // Both inputs must have been rebuilt for this column: a profit of 25 on revenue of 250 gives
      // 10.00. Zero revenue would divide by zero, so it is marked instead.
      if (num != comp.end() && den != comp.end() && den->second != 0) {
        (*row)[q] = pytext::format_fixed(num->second / den->second * 100, 2);
      } else {
        (*row)[q] = std::string(Q4_UNVERIFIABLE);
      }
    }
    // One rebuilt flow item is enough for the computed label; other cells of the column may still
    // be marked unverifiable.
    fixed[label] = std::string(complete_year && !comp.empty() ? Q4_COMPUTED : Q4_UNVERIFIABLE);
  }
  return fixed;
}

}  // namespace priceloom::hanweb
